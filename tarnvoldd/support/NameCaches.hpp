#pragma once

#include "Installation.hpp"

#include <string>
#include <vector>

namespace tarnvold::NameCaches {

// The commands that empty the machine's name caches, program first: "dscacheutil -flushcache",
// then "killall -HUP mDNSResponder" (which finds no such process where none runs).
std::vector<std::vector<std::string>> commands(const Installation& installation);

// Runs them, each with a time limit; a failure is of no consequence.
void flush(const Installation& installation);

} // namespace tarnvold::NameCaches
