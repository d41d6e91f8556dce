/*
 * Runs the daemon's network work in a child started in helper mode and reads its results back.
 * get, post and lookUp each start the program with a subcommand, a time limit and an output cap,
 * then turn the exit status and output into a value or a reason. serve is the child's entry point.
 * It gives up root for good, dispatches on its arguments to Transfers or the lookup probe, and
 * writes the result to standard output. Both sides read exit codes 1, 2 and 3 the same way, so
 * they must agree on them.
 */
#include "support/NetworkHelper.hpp"

#include "Files.hpp"
#include "Shell.hpp"
#include "support/LookupProbe.hpp"
#include "support/NetworkHelperPlatform.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <optional>
#include <pwd.h>
#include <unistd.h>

namespace tarnvold::NetworkHelper {
namespace {

// Longer than the helper's own limits (20 s to connect, 60 s in all), so that it ends first.
constexpr double getTimeout = 75;
constexpr double postTimeout = 30;
constexpr double lookUpTimeout = 15;
// Exit statuses shared by serve and the parent's checks; post reads notAnswered2xx as a server
// that answered.
constexpr int failed = 1;
constexpr int misused = 2;
constexpr int notAnswered2xx = 3;
// Used as both uid and gid when the password database has no entry for the unprivileged user.
constexpr uid_t fallbackNobody = 65534;

std::string firstLine(const std::string& text) {
    // An empty stderr gets a fixed reason, so a failure always comes with words.
    const std::string line = text.substr(0, text.find('\n'));
    return line.empty() ? "the helper ended without a word" : line;
}

std::string ended(const CommandResult& result) {
    // A negative status has its stderr passed on whole; otherwise only the first line is kept.
    if (result.status < 0) {
        return result.stderr;
    }
    return firstLine(result.stderr);
}

// Becomes the unprivileged user for good. Nothing when it went as it should.
std::optional<std::string> dropPrivileges() {
    // Runs before the uid check, so even a helper not started as root keeps no descriptor above
    // standard error.
    closeInheritedDescriptors();
    if (::geteuid() != 0) {
        return std::nullopt; // already unprivileged
    }
    uid_t uid = fallbackNobody;
    gid_t gid = fallbackNobody;
    if (const passwd* entry = ::getpwnam(std::string(unprivilegedUser).c_str())) {
        uid = entry->pw_uid;
        gid = entry->pw_gid;
    }
    // An entry that maps the user to uid 0 would leave the helper as root, so it is refused.
    if (uid == 0) {
        return "cannot become " + std::string(unprivilegedUser);
    }
    if (const auto problem = becomeForGood(uid, gid)) {
        return *problem;
    }
    // After the drop, setuid(0) must fail; success, or an effective id still 0, means root was
    // kept.
    if (::setuid(0) == 0 || ::geteuid() == 0) {
        return "root could be regained";
    }
    if (::chdir("/") != 0) {
        return "cannot leave the working directory";
    }
    return std::nullopt;
}

int fail(int status, const std::string& reason) {
    std::fprintf(stderr, "%s\n", reason.c_str());
    return status;
}

} // namespace

std::expected<std::string, std::string> get(const std::string& program, const std::string& url,
                                            std::size_t limit, std::function<void(pid_t)> started) {
    RunOptions options;
    options.outputLimit = limit;
    options.rawOutput = true;
    options.started = std::move(started);
    // The child receives the limit as text and enforces it too; outputLimit catches any overrun on
    // the parent's side.
    const CommandResult result = Shell::run(
        program, {std::string(mode), "get", url, std::to_string(limit)}, getTimeout, options);
    // The limit is checked before the status, since a child cut off at the limit may end with any
    // status.
    if (result.overLimit) {
        return std::unexpected("the download is larger than " + Transfers::sizeText(limit));
    }
    if (result.status != 0) {
        return std::unexpected(ended(result));
    }
    return result.stdout;
}

std::expected<void, Transfers::Failure> post(const std::string& program, const std::string& url,
                                             const std::string& body) {
    RunOptions options;
    options.input = body;
    options.outputLimit = 4096;
    // The output is capped at 4096 bytes; post reads only the status and stderr.
    const CommandResult result =
        Shell::run(program, {std::string(mode), "post", url}, postTimeout, options);
    if (result.status == 0) {
        return {};
    }
    // answered is true only for status 3, the child's code for a server that replied outside 2xx.
    return std::unexpected(Transfers::Failure{result.status == notAnswered2xx, ended(result)});
}

std::optional<std::vector<std::string>> lookUp(const std::string& program,
                                               const std::string& host) {
    RunOptions options;
    options.outputLimit = 65536;
    const CommandResult result =
        Shell::run(program, {std::string(mode), "resolve", host}, lookUpTimeout, options);
    if (result.status != 0 || result.overLimit) {
        return std::nullopt;
    }
    std::vector<std::string> addresses;
    // Each line must be a numeric address, and one other line, an empty one included, rejects the
    // whole output. A final line feed ends the loop because at then equals the size.
    for (std::size_t at = 0; at < result.stdout.size();) {
        const std::size_t end = std::min(result.stdout.find('\n', at), result.stdout.size());
        const std::string line = result.stdout.substr(at, end - at);
        unsigned char bytes[16];
        if (::inet_pton(line.contains(':') ? AF_INET6 : AF_INET, line.c_str(), bytes) != 1) {
            return std::nullopt; // not what the helper writes
        }
        addresses.push_back(line);
        at = end + 1;
    }
    // Empty output counts as a failed lookup, even with status 0.
    if (addresses.empty()) {
        return std::nullopt;
    }
    return addresses;
}

int serve(const std::vector<std::string>& arguments) {
    // Privileges are dropped before the arguments are looked at, so every branch, the usage error
    // included, runs unprivileged.
    if (const auto problem = dropPrivileges()) {
        return fail(misused, "network helper: " + *problem);
    }
    if (arguments.size() == 3 && arguments[0] == "get") {
        std::size_t limit = 0;
        const std::string& text = arguments[2];
        // from_chars must consume the whole text, so "12x" or an empty limit is a misuse, and so
        // is a value too large for size_t.
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), limit);
        if (error != std::errc{} || end != text.data() + text.size()) {
            return fail(misused, "network helper: the limit is not a number");
        }
        const auto body = Transfers::get(arguments[1], limit);
        if (!body) {
            return fail(failed, body.error().reason);
        }
        return Files::writeAll(STDOUT_FILENO, *body) ? 0 : failed;
    }
    if (arguments.size() == 2 && arguments[0] == "post") {
        std::string body;
        // The whole body is read from standard input before Transfers::post is called.
        if (!Files::readAll(STDIN_FILENO, body)) {
            return fail(failed, "cannot read what to post");
        }
        const auto sent = Transfers::post(arguments[1], body);
        if (!sent) {
            return fail(sent.error().answered ? notAnswered2xx : failed, sent.error().reason);
        }
        return 0;
    }
    if (arguments.size() == 2 && arguments[0] == "resolve") {
        const auto addresses = Transfers::lookUp(arguments[1]);
        if (!addresses) {
            return fail(failed, arguments[1] + ": no address");
        }
        std::string text;
        for (const std::string& address : *addresses) {
            text += address + "\n";
        }
        return Files::writeAll(STDOUT_FILENO, text) ? 0 : failed;
    }
    // Unlike resolve, which goes through Transfers, probe asks the C library's resolver.
    if (arguments.size() == 2 && arguments[0] == LookupProbe::command) {
        return LookupProbe::serve(arguments[1]);
    }
    return fail(misused, "usage: tarnvoldd --network-helper get URL LIMIT | post URL | resolve "
                         "HOST | probe NAME");
}

} // namespace tarnvold::NetworkHelper
