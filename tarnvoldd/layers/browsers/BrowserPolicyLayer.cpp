/*
 * Wraps the browser policy files as a layer. Each tick writes the Chromium policies and then the
 * Firefox ones while the settings enforce them, a lift leaves them in place, and a removal deletes
 * the files.
 */
#include "layers/browsers/BrowserPolicyLayer.hpp"

#include "layers/browsers/BrowserPolicy.hpp"

namespace tarnvold::BrowserPolicyLayer {
namespace {

class PolicyLayer final : public Layer {
public:
    explicit PolicyLayer(const Installation& installation) : installation_(installation) {}

    // Both sets of findings count as tampering, Chromium's first. With enforcement switched off
    // the report stays empty, and files written earlier are not deleted.
    LayerReport apply(const LayerTick& tick) override {
        LayerReport report;
        if (tick.settings.enforceBrowserPolicy) {
            report.tampering = BrowserPolicy::applyChromiumPolicy(installation_);
            const Findings firefox = BrowserPolicy::applyFirefoxPolicy(installation_);
            report.tampering.insert(report.tampering.end(), firefox.begin(), firefox.end());
        }
        return report;
    }

    // A window lifts the block on names and addresses; the policies cost nothing to keep.
    LayerReport lift() override { return {}; }

    LayerReport remove() override {
        BrowserPolicy::remove(installation_);
        return {};
    }

private:
    const Installation installation_;
};

} // namespace

std::unique_ptr<Layer> make(const Installation& installation) {
    return std::make_unique<PolicyLayer>(installation);
}

} // namespace tarnvold::BrowserPolicyLayer
