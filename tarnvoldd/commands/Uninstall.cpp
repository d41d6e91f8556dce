#include "DaemonClient.hpp"
#include "commands/Commands.hpp"
#include "commands/PasswordPrompt.hpp"

#include <cstdio>
#include <string>

namespace tarnvold::Commands {

int uninstall() {
    const auto password = PasswordPrompt::read("Guardian password: ");
    if (!password) {
        std::fputs("tarnvoldd: --uninstall needs the guardian password, typed at a terminal\n",
                   stderr);
        return 1;
    }
    // The daemon checks the password, with the same counter and lock-out as an unlock, and
    // removes everything itself; a key derivation takes well under a second.
    const auto reply =
        DaemonClient(Installation::system()).send(Request{Request::Uninstall{*password}}, 10.0);
    if (!reply) {
        std::fputs(("daemon unreachable: " + reply.error().description() + "\n").c_str(), stderr);
        return 1;
    }
    if (const auto* ok = std::get_if<Response::Ok>(&reply->value)) {
        std::fputs((ok->message + "\n").c_str(), stdout);
        return 0;
    }
    const auto* denied = std::get_if<Response::Denied>(&reply->value);
    std::fputs(((denied ? denied->reason : std::string("Malformed reply.")) + "\n").c_str(),
               stderr);
    return 1;
}

} // namespace tarnvold::Commands
