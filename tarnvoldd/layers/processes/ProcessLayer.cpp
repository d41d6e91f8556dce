#include "layers/processes/ProcessLayer.hpp"

#include "layers/processes/ProcessSweeper.hpp"

namespace tarnvold::ProcessLayer {
namespace {

class SweepLayer final : public Layer {
public:
    LayerReport apply(const LayerTick& tick) override {
        LayerReport report;
        if (tick.settings.killBlockedProcesses) {
            report.tampering = ProcessSweeper::sweep(tick.lists.processPatterns, &programs_);
        }
        return report;
    }

private:
    // The listed programs found on this machine, by their bytes.
    ListedPrograms programs_;
};

} // namespace

std::unique_ptr<Layer> make() {
    return std::make_unique<SweepLayer>();
}

} // namespace tarnvold::ProcessLayer
