#include "DaemonClient.hpp"
#include "Paths.hpp"
#include "commands/Commands.hpp"
#include "commands/PasswordPrompt.hpp"
#include "daemon/InstanceLock.hpp"
#include "seal/Integrity.hpp"
#include "support/Log.hpp"

#include <cstdio>
#include <optional>
#include <string>

namespace tarnvold::Commands {
namespace {

// Seconds to wait for the daemon's answer; a key derivation takes well under one.
constexpr double daemonTimeout = 10;

} // namespace

int seal() {
    const Installation installation = Installation::system();
    auto credential = credentialToCheck(installation);
    if (!credential) {
        return 1;
    }
    const auto password = PasswordPrompt::read("Guardian password: ");
    // A running daemon holds the seal it last wrote and would revert one written behind its
    // back, the credential's count with it: it checks the password itself and seals, with the
    // same counter and lock-out. No password read (no terminal) is a wrong one there too.
    if (InstanceLock::held(installation)) {
        const auto reply = DaemonClient(installation)
                               .send(Request{Request::Seal{password.value_or("")}}, daemonTimeout);
        if (!reply) {
            std::fputs(("The running daemon did not answer (" + reply.error().description() +
                        "); nothing was sealed. Try again.\n")
                           .c_str(),
                       stderr);
            return 1;
        }
        if (const auto* ok = std::get_if<Response::Ok>(&reply->value)) {
            std::fputs((ok->message + "\n").c_str(), stdout);
            return 0;
        }
        const auto* denied = std::get_if<Response::Denied>(&reply->value);
        const std::string reason = denied ? denied->reason : "Malformed request.";
        std::fputs((reason.starts_with("Wrong password.") ? std::string("Wrong password.\n")
                                                          : reason + "\n")
                       .c_str(),
                   stderr);
        return 1;
    }
    // No daemon runs: nothing holds another seal, and the decision is made here.
    if (!rightWithoutDaemon(installation, *credential, password,
                            "wrong guardian password on --seal")) {
        return 1;
    }
    Integrity::seal(Integrity::Layout::of(installation));
    Log::info("blocklists re-sealed with guardian authorisation");
    std::fputs("Blocklists re-sealed.\n", stdout);
    return 0;
}

} // namespace tarnvold::Commands
