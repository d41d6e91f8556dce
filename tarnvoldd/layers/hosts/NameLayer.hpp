#pragma once

#include "Installation.hpp"
#include "layers/Layer.hpp"

#include <memory>

namespace tarnvold::NameLayer {

// The layer that answers a listed name with no address: on macOS the managed block of
// /etc/hosts; on Linux the name-service module first on the hosts line of nsswitch.conf, with
// its index of the listed domains, what keeps it first (every user can read it, no preloaded
// library answers before it) and the owner's /etc/hosts lines without the listed names. What it
// finds of its own files in the first ticks after a start is the installation's own first write,
// said as information; later it is tampering. Its status is hostsApplied.
std::unique_ptr<Layer> make(const Installation& installation);

} // namespace tarnvold::NameLayer
