/*
 * Checks the guardian's password on the files when no daemon runs. credentialToCheck loads the
 * stored credential and refuses, with a message, when there is none or it is locked out.
 * rightWithoutDaemon then checks a password against that credential and stores the result.
 */
#include "commands/Commands.hpp"
#include "daemon/CredentialStore.hpp"
#include "daemon/GuardianPassword.hpp"
#include "support/Log.hpp"

#include <chrono>
#include <cstdio>

namespace tarnvold::Commands {

std::optional<Credential> credentialToCheck(const Installation& installation) {
    auto credential = CredentialStore::load(installation);
    if (!credential) {
        std::fputs("No guardian password is set. Run --install first.\n", stderr);
        return std::nullopt;
    }
    if (const auto remaining = credential->lockoutRemaining(std::chrono::system_clock::now())) {
        std::fprintf(stderr, "Locked out for another %llds.\n", static_cast<long long>(*remaining));
        return std::nullopt;
    }
    return credential;
}

bool rightWithoutDaemon(const Installation& installation, Credential& credential,
                        const std::optional<std::string>& password, std::string_view wrong) {
    const auto now = std::chrono::system_clock::now();
    bool right = false;
    if (password) {
        right = GuardianPassword::check(credential, *password, 0, now);
    } else {
        // No terminal to read a password from counts as a wrong one.
        GuardianPassword::countWrong(credential, 0, now);
    }
    // Saved whether the password was right or wrong, so whatever check or countWrong changed in
    // the credential persists for the next run.
    CredentialStore::save(installation, credential);
    if (!right) {
        Log::tamper(GuardianPassword::wrongGuess(credential, 0, wrong));
        std::fputs("Wrong password.\n", stderr);
    }
    return right;
}

} // namespace tarnvold::Commands
