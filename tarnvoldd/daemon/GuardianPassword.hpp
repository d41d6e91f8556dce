#pragma once

#include "Credential.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace tarnvold::GuardianPassword {

// Checks a guess at the guardian password for user (0: root, as at the terminal) and counts it
// in credential: a right guess clears the user's failures; a wrong one adds one (and may start a
// lock-out). Whether the guess was right. The caller saves the credential, and then reports a
// wrong guess (see wrongGuess): the count is on the disk before anyone reads of it.
bool check(Credential& credential, const std::string& password, std::uint32_t user, Timestamp now);

// Counts a wrong guess, as check does: also for a guess that could not be read at all.
void countWrong(Credential& credential, std::uint32_t user, Timestamp now);

// The tamper line for user's last wrong guess: "<wrongPasswordText> (attempt N)", with ", user U"
// before the parenthesis closes for a user other than root.
std::string wrongGuess(const Credential& credential, std::uint32_t user,
                       std::string_view wrongPasswordText);

} // namespace tarnvold::GuardianPassword
