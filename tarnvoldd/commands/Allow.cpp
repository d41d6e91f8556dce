#include "DaemonClient.hpp"
#include "commands/Commands.hpp"
#include "commands/PasswordPrompt.hpp"
#include "daemon/InstanceLock.hpp"
#include "seal/AllowedSites.hpp"
#include "support/Log.hpp"

#include <algorithm>
#include <cstdio>
#include <unistd.h>

namespace tarnvold::Commands {
namespace {

// Seconds to wait for the daemon's answer; a key derivation takes well under one.
constexpr double daemonTimeout = 10;

void say(std::FILE* to, const std::string& text) {
    std::fputs((text + "\n").c_str(), to);
}

// The site named on the command line, or nothing (said on standard error).
std::optional<std::string> siteOf(const Arguments& arguments, std::string_view mode) {
    if (arguments.size() != 2) {
        say(stderr, "usage: tarnvoldd " + std::string(mode) +
                        " NAME   (a name, or \"*.\" and a domain for the domain and every name "
                        "under it)");
        return std::nullopt;
    }
    auto site = AllowedSites::parse(arguments[1]);
    if (!site) {
        say(stderr, "Not a site: " + site.error() + ".");
        return std::nullopt;
    }
    return *site;
}

// The running daemon's answer to request: its message on standard output (0), or its refusal
// on standard error (1).
int askDaemon(const Installation& installation, const Request& request) {
    const auto reply = DaemonClient(installation).send(request, daemonTimeout);
    if (!reply) {
        say(stderr, "The running daemon did not answer (" + reply.error().description() +
                        "); nothing was changed. Try again.");
        return 1;
    }
    if (const auto* ok = std::get_if<Response::Ok>(&reply->value)) {
        say(stdout, ok->message);
        return 0;
    }
    const auto* denied = std::get_if<Response::Denied>(&reply->value);
    say(stderr, denied ? denied->reason : "Malformed reply.");
    return 1;
}

// Whether the change is the running daemon's to make. Only root may make it on the files, and
// only while no daemon holds them; any other user asks the daemon (which says so when it is not
// there).
bool throughDaemon(const Installation& installation) {
    return ::getuid() != 0 || InstanceLock::held(installation);
}

} // namespace

int allow(const Arguments& arguments) {
    const auto site = siteOf(arguments, "--allow");
    if (!site) {
        return 2;
    }
    const Installation installation = Installation::system();
    if (throughDaemon(installation)) {
        // The daemon holds the file it last wrote and would take out a site written behind its
        // back: it checks the password itself, with the same counter and lock-out. No password
        // read (no terminal) is a wrong one there too.
        const auto password = PasswordPrompt::read("Guardian password: ");
        return askDaemon(installation, Request{Request::Allow{password.value_or(""), *site}});
    }
    auto credential = credentialToCheck(installation);
    if (!credential) {
        return 1;
    }
    const auto password = PasswordPrompt::read("Guardian password: ");
    if (!rightWithoutDaemon(installation, *credential, password,
                            "wrong guardian password on --allow")) {
        return 1;
    }
    std::vector<std::string> sites =
        AllowedSites::trusted(installation).value_or(std::vector<std::string>{});
    sites.push_back(*site);
    if (!AllowedSites::write(installation, sites)) {
        say(stderr, "allowed.txt could not be written; " + *site + " stays blocked.");
        return 1;
    }
    Log::info("the guardian allowed " + *site);
    say(stdout, "Allowed " + *site + ".");
    return 0;
}

int disallow(const Arguments& arguments) {
    const auto site = siteOf(arguments, "--disallow");
    if (!site) {
        return 2;
    }
    const Installation installation = Installation::system();
    if (throughDaemon(installation)) {
        return askDaemon(installation, Request{Request::Disallow{*site}});
    }
    std::vector<std::string> sites =
        AllowedSites::trusted(installation).value_or(std::vector<std::string>{});
    if (std::erase(sites, *site) == 0) {
        say(stderr, *site + " is not among the allowed sites.");
        return 1;
    }
    if (!AllowedSites::write(installation, sites)) {
        say(stderr, "allowed.txt could not be written; " + *site + " is still allowed.");
        return 1;
    }
    Log::info(*site + " is no longer allowed");
    say(stdout, *site + " is blocked again.");
    return 0;
}

} // namespace tarnvold::Commands
