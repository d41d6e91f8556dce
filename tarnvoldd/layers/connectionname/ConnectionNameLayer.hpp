#pragma once

#include "Installation.hpp"
#include "layers/Layer.hpp"

#include <memory>

namespace tarnvold::ConnectionNameLayer {

// The kernel's judgement of the name each connection asks for (see ConnectionNameFilter), on
// the machine's own installation: lifted for an unlock window, taken out of the kernel by the
// uninstall. Its status is connectionNamesJudged, present only where the layer is. Nothing on a
// platform without it.
std::unique_ptr<Layer> make(const Installation& installation);

} // namespace tarnvold::ConnectionNameLayer
