#pragma once

#include <string>

namespace tarnvold::test {

// The daemon log as the code under test has written it so far in this test program, in the
// temporary directory that stands for /var/log: every line reported until now included.
std::string loggedText();

} // namespace tarnvold::test
