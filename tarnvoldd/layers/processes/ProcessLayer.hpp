#pragma once

#include "layers/Layer.hpp"

#include <memory>

namespace tarnvold::ProcessLayer {

// The sweep of listed programs (see ProcessSweeper), every armed tick while the settings ask for
// it. Nothing to lift or remove: it leaves nothing behind.
std::unique_ptr<Layer> make();

} // namespace tarnvold::ProcessLayer
