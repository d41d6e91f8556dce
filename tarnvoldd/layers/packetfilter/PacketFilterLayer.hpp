#pragma once

#include "Installation.hpp"
#include "layers/Layer.hpp"
#include "layers/packetfilter/PacketFilter.hpp"

#include <memory>

namespace tarnvold::PacketFilterLayer {

// The packet filter's anchor (see PacketFilter): applied every armed tick, emptied for an unlock
// window and by the uninstall. lookUp finds the telemetry endpoint's addresses (none: in this
// process). Its status is pfActive.
std::unique_ptr<Layer> make(const Installation& installation, PacketFilter::Lookup lookUp = {});

} // namespace tarnvold::PacketFilterLayer
