#include "Files.hpp"
#include "Paths.hpp"
#include "layers/hosts/HostsFile.hpp"
#include "layers/hosts/NameLayer.hpp"
#include "seal/AllowedSites.hpp"

#include <optional>

namespace tarnvold::NameLayer {
namespace {

class HostsBlockLayer final : public Layer {
public:
    explicit HostsBlockLayer(const Installation& installation) : installation_(installation) {}

    // The block is rendered only when a tick finds it missing or altered.
    void prepare(const Blocklist& lists) override {
        block_.emplace([&lists] {
            // The names the guardian let through are answered as the owner's files say.
            std::vector<std::string> names = lists.expandedHostnames();
            std::erase_if(names, [&lists](const std::string& name) {
                return AllowedSites::allows(lists.allowed, name);
            });
            return HostsFile::renderBlock(names);
        });
        listed_.emplace(lists);
    }

    LayerReport apply(const LayerTick& tick) override {
        LayerReport report;
        const HostsFile::Applied hosts = HostsFile::apply(installation_, *block_, *listed_);
        report.tampering = hosts.findings;
        // The first ticks after a start write the block as a matter of course: silently.
        if (hosts.rewritten && !tick.starting) {
            report.tampering.push_back("/etc/hosts block was missing or altered; restored");
        }
        inForce_ = hosts.present;
        report.wroteMuch = hosts.rewritten;
        return report;
    }

    LayerReport lift() override {
        LayerReport report;
        HostsFile::remove(installation_, report.tampering);
        check();
        return report;
    }

    void check() override {
        inForce_ =
            HostsFile::extractBlock(Files::read(installation_.path(Paths::hosts)).value_or(""))
                .has_value();
    }

    void show(Status& status) const override { status.hostsApplied = inForce_; }

private:
    const Installation installation_;
    std::optional<HostsFile::ExpectedBlock> block_;
    std::optional<HostsFile::ListedNames> listed_;
    bool inForce_ = false;
};

} // namespace

std::unique_ptr<Layer> make(const Installation& installation) {
    return std::make_unique<HostsBlockLayer>(installation);
}

} // namespace tarnvold::NameLayer
