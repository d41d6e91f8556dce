/*
 * Gives Layer's optional steps defaults that do nothing; remove just calls lift unless overridden.
 */
#include "layers/Layer.hpp"

namespace tarnvold {

void Layer::prepare(const Blocklist&) {}

LayerReport Layer::lift() {
    return {};
}

LayerReport Layer::remove() {
    return lift();
}

void Layer::check() {}

void Layer::show(Status&) const {}

} // namespace tarnvold
