#include "layers/processes/ProcessLayer.hpp"

#include "layers/processes/ProcessSweeper.hpp"

namespace tarnvold::ProcessLayer {
namespace {

class SweepLayer final : public Layer {
public:
    LayerReport apply(const LayerTick& tick) override {
        LayerReport report;
        if (tick.settings.killBlockedProcesses) {
            report.tampering = ProcessSweeper::sweep(tick.lists.processPatterns);
        }
        return report;
    }
};

} // namespace

std::unique_ptr<Layer> make() {
    return std::make_unique<SweepLayer>();
}

} // namespace tarnvold::ProcessLayer
