/*
 * Checks and counts guesses at the guardian password in a credential and words the tamper line for
 * a wrong one; check sends a wrong guess through countWrong, so every wrong guess is counted in
 * the same place.
 */
#include "daemon/GuardianPassword.hpp"

namespace tarnvold::GuardianPassword {

bool check(Credential& credential, const std::string& password, std::uint32_t user, Timestamp now) {
    if (credential.verify(password)) {
        credential.recordSuccess(user);
        return true;
    }
    // The failure is recorded with now, which the credential may use to start a lock-out.
    countWrong(credential, user, now);
    return false;
}

void countWrong(Credential& credential, std::uint32_t user, Timestamp now) {
    credential.recordFailure(user, now);
}

std::string wrongGuess(const Credential& credential, std::uint32_t user,
                       std::string_view wrongPasswordText) {
    return std::string(wrongPasswordText) + " (attempt " +
           std::to_string(credential.attemptsOf(user).failedAttempts) +
           (user == 0 ? "" : ", user " + std::to_string(user)) + ")";
}

} // namespace tarnvold::GuardianPassword
