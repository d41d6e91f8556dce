#pragma once

#include <string>
#include <vector>

namespace tarnvold::PasswordGenerator {

// The 32 characters of a guardian password: digits and upper-case letters without I, L, O, U.
const std::vector<char>& alphabet();

// groups blocks of groupSize characters drawn uniformly from the alphabet, joined by "-"; for
// example 5 groups of 5 give 29 characters with 125 bits of randomness. groupSize must be at
// least 1 (std::invalid_argument otherwise); no groups give the empty text. Throws
// CredentialError (randomFailed) when the secure random source fails.
std::string generate(int groups, int groupSize);

} // namespace tarnvold::PasswordGenerator
