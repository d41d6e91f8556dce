// tarnvold-feed: the publisher's side of a list feed.
//   tarnvold-feed keygen SECRET                      a new private key in SECRET (mode 0600); the
//                                                    public key printed in base64 on one line
//   tarnvold-feed make SECRET LISTDIR SEQUENCE OUT   the signed feed of LISTDIR's domains.txt,
//                                                    doh.txt and cidrs.txt, written to OUT
//   tarnvold-feed check PUBLIC FEED                  verifies FEED against PUBLIC (the base64
//                                                    key, or a file holding it) and prints what
//                                                    it would add; exit 0 when it verifies

#include "Blocklist.hpp"
#include "Feed.hpp"
#include "Files.hpp"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

using namespace tarnvold;

namespace {

constexpr int usageStatus = 2;

int usage() {
    std::cerr << "usage: tarnvold-feed keygen SECRET\n"
                 "       tarnvold-feed make SECRET LISTDIR SEQUENCE OUT\n"
                 "       tarnvold-feed check PUBLIC FEED\n";
    return usageStatus;
}

int fail(const std::string& message) {
    std::cerr << "tarnvold-feed: " << message << "\n";
    return 1;
}

int keygen(const std::string& secretPath) {
    const auto pair = Feed::generateKeyPair();
    if (!pair) {
        return fail(pair.error());
    }
    // Never over an existing key: a lost private key cannot be made again.
    const auto written =
        Files::replace(secretPath, pair->secretPem, {.mode = 0600, .keepExisting = true});
    if (!written) {
        return fail(secretPath + ": " + written.error().description);
    }
    std::cout << pair->publicKey << "\n";
    return 0;
}

// The entries of LISTDIR's file that a feed can carry, each checked as the daemon will.
std::expected<std::vector<std::string>, std::string>
listed(const std::string& directory, const std::string& name, bool (*valid)(std::string_view)) {
    const std::string path = directory + "/" + name;
    const auto bytes = Files::read(path);
    if (!bytes) {
        return std::vector<std::string>{}; // a list the directory does not have adds nothing
    }
    const auto entries = Blocklist::entries(*bytes);
    if (!entries) {
        return std::unexpected(path + " is not UTF-8");
    }
    for (const std::string& entry : *entries) {
        if (!valid(entry)) {
            return std::unexpected(path + ": \"" + entry + "\" cannot be carried by a feed");
        }
    }
    return *entries;
}

int make(const std::string& secretPath, const std::string& directory, const std::string& number,
         const std::string& out) {
    Feed::Contents contents;
    const auto [end, error] =
        std::from_chars(number.data(), number.data() + number.size(), contents.sequence);
    if (error != std::errc{} || end != number.data() + number.size() || contents.sequence < 1) {
        return fail("the sequence number must be a whole number of 1 or more");
    }
    const auto secret = Files::read(secretPath);
    if (!secret) {
        return fail(secretPath + ": cannot be read");
    }
    const auto domains = listed(directory, "domains.txt", Feed::isDomain);
    const auto doh = listed(directory, "doh.txt", Feed::isNetwork);
    const auto cidrs = listed(directory, "cidrs.txt", Feed::isNetwork);
    for (const auto* list : {&domains, &doh, &cidrs}) {
        if (!*list) {
            return fail(list->error());
        }
    }
    contents.domains = *domains;
    contents.doh = *doh;
    contents.cidrs = *cidrs;
    contents.made = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    const auto feed = Feed::make(*secret, contents);
    if (!feed) {
        return fail(feed.error());
    }
    if (const auto written = Files::replace(out, *feed, {.mode = 0644}); !written) {
        return fail(out + ": " + written.error().description);
    }
    return 0;
}

int check(const std::string& publicKey, const std::string& path) {
    std::string key = publicKey;
    if (const auto file = Files::read(publicKey)) {
        key = file->substr(0, file->find('\n'));
    }
    const auto bytes = Files::read(path);
    if (!bytes) {
        return fail(path + ": cannot be read");
    }
    const auto contents = Feed::verify(*bytes, key);
    if (!contents) {
        return fail(contents.error());
    }
    std::string made;
    try {
        made = Wire::formatTimestamp(contents->made);
    } catch (const Wire::EncodingError&) {
        made = "at a time that cannot be written";
    }
    std::cout << "feed " << contents->sequence << ", made " << made << ": "
              << contents->domains.size() << " domains, "
              << contents->doh.size() + contents->cidrs.size() << " networks\n";
    const std::pair<const char*, const std::vector<std::string>*> lists[] = {
        {"domains.txt", &contents->domains},
        {"doh.txt", &contents->doh},
        {"cidrs.txt", &contents->cidrs}};
    for (const auto& [name, entries] : lists) {
        for (const std::string& entry : *entries) {
            std::cout << name << " " << entry << "\n";
        }
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    if (arguments.size() == 2 && arguments[0] == "keygen") {
        return keygen(arguments[1]);
    }
    if (arguments.size() == 5 && arguments[0] == "make") {
        return make(arguments[1], arguments[2], arguments[3], arguments[4]);
    }
    if (arguments.size() == 3 && arguments[0] == "check") {
        return check(arguments[1], arguments[2]);
    }
    return usage();
}
