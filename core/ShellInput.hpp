#pragma once

#include <string>

namespace tarnvold::Shell {

// A descriptor that reads input from its start to its end, for a started program's standard
// input, open only on this side of an exec (close-on-exec: the program gets it through a dup).
// -1 with errno set when it cannot be made. The caller closes it once the program has started.
int inputDescriptor(const std::string& input);

} // namespace tarnvold::Shell
