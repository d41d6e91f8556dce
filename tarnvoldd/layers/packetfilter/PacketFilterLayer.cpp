/*
 * Wraps the packet filter's anchor as a Layer. apply passes the tick's lists and settings to
 * PacketFilter::apply and keeps whether it is enforcing; lift empties the anchor through
 * PacketFilter::remove. Both return their findings as the report's tampering, and one Memory is
 * shared by every call.
 */
#include "layers/packetfilter/PacketFilterLayer.hpp"

namespace tarnvold::PacketFilterLayer {
namespace {

class AnchorLayer final : public Layer {
public:
    AnchorLayer(const Installation& installation, PacketFilter::Lookup lookUp)
        : installation_(installation) {
        if (lookUp) {
            // An empty lookUp leaves the Memory's default lookup in place.
            memory_.lookUp = std::move(lookUp);
        }
    }

    LayerReport apply(const LayerTick& tick) override {
        PacketFilter::Applied applied =
            PacketFilter::apply(memory_, installation_, tick.lists, tick.settings);
        // show reports this, so pfActive follows the latest apply.
        enforcing_ = applied.enforcing;
        LayerReport report;
        report.tampering = std::move(applied.findings);
        return report;
    }

    LayerReport lift() override {
        // Cleared whatever remove finds, so status reads inactive after any lift.
        enforcing_ = false;
        LayerReport report;
        report.tampering = PacketFilter::remove(memory_, installation_);
        return report;
    }

    void show(Status& status) const override { status.pfActive = enforcing_; }

private:
    const Installation installation_;
    PacketFilter::Memory memory_;
    bool enforcing_ = false;
};

} // namespace

std::unique_ptr<Layer> make(const Installation& installation, PacketFilter::Lookup lookUp) {
    return std::make_unique<AnchorLayer>(installation, std::move(lookUp));
}

} // namespace tarnvold::PacketFilterLayer
