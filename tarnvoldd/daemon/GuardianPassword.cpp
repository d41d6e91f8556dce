#include "daemon/GuardianPassword.hpp"

#include "support/Log.hpp"

namespace tarnvold::GuardianPassword {

bool check(Credential& credential, const std::string& password, std::uint32_t user, Timestamp now,
           std::string_view wrongPasswordText) {
    if (credential.verify(password)) {
        credential.recordSuccess(user);
        return true;
    }
    countWrong(credential, user, now, wrongPasswordText);
    return false;
}

void countWrong(Credential& credential, std::uint32_t user, Timestamp now,
                std::string_view wrongPasswordText) {
    credential.recordFailure(user, now);
    Log::tamper(std::string(wrongPasswordText) + " (attempt " +
                std::to_string(credential.attemptsOf(user).failedAttempts) +
                (user == 0 ? "" : ", user " + std::to_string(user)) + ")");
}

} // namespace tarnvold::GuardianPassword
