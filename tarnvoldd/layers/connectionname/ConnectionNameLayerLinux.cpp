/*
 * Runs the kernel connection-name filter as a layer on the machine's own kernel. Prepare turns the
 * lists into map entries and allowed sites, and each tick hands these to
 * ConnectionNameFilter::apply together with the memory kept between ticks. The status then reports
 * whether that tick found the filter enforcing.
 */
#include "layers/connectionname/ConnectionNameFilter.hpp"
#include "layers/connectionname/ConnectionNameLayer.hpp"
#include "layers/connectionname/ConnectionNameMap.hpp"

#include <optional>

namespace tarnvold::ConnectionNameLayer {
namespace {

class KernelLayer final : public Layer {
public:
    // Apply compares these vectors with what it last loaded and reloads the program only when they
    // differ, so the hashing stays here.
    void prepare(const Blocklist& lists) override {
        entries_ = ConnectionNameMap::build(lists.baseDomains);
        allowed_ = lists.allowed;
    }

    LayerReport apply(const LayerTick&) override {
        ConnectionNameFilter::Applied applied =
            ConnectionNameFilter::apply(memory_, entries_, allowed_);
        judged_ = applied.enforcing;
        LayerReport report;
        report.tampering = std::move(applied.findings);
        report.notices = std::move(applied.notices);
        report.errors = std::move(applied.errors);
        return report;
    }

    LayerReport lift() override {
        judged_ = false;
        LayerReport report;
        report.errors = ConnectionNameFilter::lift(memory_);
        return report;
    }

    // Setting judged_ to false rather than leaving it empty makes the status show the layer as off
    // after a lift or an uninstall.
    LayerReport remove() override {
        judged_ = false;
        LayerReport report;
        report.errors = ConnectionNameFilter::remove(memory_);
        return report;
    }

    void show(Status& status) const override { status.connectionNamesJudged = judged_; }

private:
    ConnectionNameFilter::Memory memory_;
    std::vector<std::uint64_t> entries_;
    std::vector<std::string> allowed_;
    // Nothing until the first tick has read the kernel.
    std::optional<bool> judged_;
};

} // namespace

std::unique_ptr<Layer> make(const Installation& installation) {
    if (!installation.root().empty()) {
        return nullptr; // an installation under a directory has no kernel of its own to judge in
    }
    return std::make_unique<KernelLayer>();
}

} // namespace tarnvold::ConnectionNameLayer
