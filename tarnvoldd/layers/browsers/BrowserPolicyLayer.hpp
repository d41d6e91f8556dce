#pragma once

#include "Installation.hpp"
#include "layers/Layer.hpp"

#include <memory>

namespace tarnvold::BrowserPolicyLayer {

// The browsers' managed policies (see BrowserPolicy), written every armed tick while the
// settings enforce them. An unlock window leaves them in place; the uninstall takes them away.
std::unique_ptr<Layer> make(const Installation& installation);

} // namespace tarnvold::BrowserPolicyLayer
