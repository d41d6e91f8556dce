#include "layers/connectionname/ConnectionNameLayer.hpp"

namespace tarnvold::ConnectionNameLayer {

// macOS judges a connection's name in a content filter of a network extension, which the user
// approves and which runs outside this daemon; the daemon has no layer of its own for it.
std::unique_ptr<Layer> make(const Installation&) {
    return nullptr;
}

} // namespace tarnvold::ConnectionNameLayer
