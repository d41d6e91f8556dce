#pragma once

#include "Credential.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace tarnvold::GuardianPassword {

// Checks a guess at the guardian password for user (0: root, as at the terminal) and counts it
// in credential: a right guess clears the user's failures; a wrong one adds one (and may start a
// lock-out) and is reported as tampering, "<wrongPasswordText> (attempt N)", with ", user U"
// before the parenthesis closes for a user other than root. The caller saves the credential.
// Whether the guess was right.
bool check(Credential& credential, const std::string& password, std::uint32_t user, Timestamp now,
           std::string_view wrongPasswordText);

// Counts a wrong guess, as check does: also for a guess that could not be read at all.
void countWrong(Credential& credential, std::uint32_t user, Timestamp now,
                std::string_view wrongPasswordText);

} // namespace tarnvold::GuardianPassword
