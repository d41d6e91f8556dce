// The module's bytes, taken into the daemon when it is built (the build makes this file depend on
// the module, so that the two always match).
#include "layers/hosts/NameServiceModule.hpp"
#include "support/EmbeddedFile.hpp"

TARNVOLD_EMBED(tarnvoldNssModule, TARNVOLD_NSS_MODULE_FILE);

namespace tarnvold {

std::string_view NameServiceModule::image() {
    return TARNVOLD_EMBEDDED(tarnvoldNssModule);
}

} // namespace tarnvold
