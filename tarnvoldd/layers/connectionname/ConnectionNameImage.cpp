// The kernel program's bytes, taken into the daemon when it is built (the build makes this file
// depend on the program, so that the two always match).
#include "layers/connectionname/ConnectionNameFilter.hpp"
#include "support/EmbeddedFile.hpp"

TARNVOLD_EMBED(tarnvoldConnectionNameProgram, TARNVOLD_CONNECTION_NAME_PROGRAM_FILE);

namespace tarnvold {

std::string_view ConnectionNameFilter::image() {
    return TARNVOLD_EMBEDDED(tarnvoldConnectionNameProgram);
}

} // namespace tarnvold
