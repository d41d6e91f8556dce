#include "Files.hpp"
#include "layers/hosts/HostsFile.hpp"
#include "layers/hosts/NameIndex.hpp"
#include "layers/hosts/NameLayer.hpp"
#include "layers/hosts/NameServiceModule.hpp"
#include "layers/hosts/NameServiceSwitch.hpp"
#include "layers/hosts/PreloadedLibraries.hpp"
#include "layers/hosts/UserReadable.hpp"
#include "support/NameCaches.hpp"

namespace tarnvold::NameLayer {
namespace {

// What the module reads while an unlock window is open: an index that lists nothing. (A missing
// or damaged index makes the module fall back to the plain list, which blocks.)
const std::string& emptyNameIndex() {
    static const std::string index = NameIndex::build({});
    return index;
}

class NameModuleLayer final : public Layer {
public:
    explicit NameModuleLayer(const Installation& installation) : installation_(installation) {}

    void prepare(const Blocklist& lists) override { index_ = NameIndex::build(lists.baseDomains); }

    LayerReport apply(const LayerTick& tick) override {
        LayerReport report;
        // The module's own files are the installation's first write in the first ticks.
        const auto found = [&report, &tick](const Findings& findings) {
            Findings& to = tick.starting ? report.notices : report.tampering;
            to.insert(to.end(), findings.begin(), findings.end());
        };
        const NameServiceModule::Applied module = NameServiceModule::apply(
            installation_, index_, emptyIndexWritten_ ? emptyNameIndex() : std::string_view());
        emptyIndexWritten_ = false;
        found(module.restored);
        found(NameServiceModule::displaceImpostors(installation_));
        const NameServiceSwitch::Applied line = NameServiceSwitch::apply(installation_);
        found(line.findings);
        // What every user's lookups read must be readable by every user, and no preloaded
        // library may answer lookups before the module is asked.
        found(UserReadable::ensure(installation_,
                                   {NameServiceSwitch::path, NameServiceModule::modulePath,
                                    NameServiceModule::indexPath}));
        found(PreloadedLibraries::apply(installation_));
        const std::string& index = index_;
        const HostsFile::Applied hosts =
            HostsFile::applyWithoutBlock(installation_, [&index](std::string_view name) {
                return NameIndex::blocks(index, name);
            });
        report.tampering.insert(report.tampering.end(), hosts.findings.begin(),
                                hosts.findings.end());
        if (module.indexWritten || line.before) {
            NameCaches::flush(installation_);
        }
        inForce_ = module.inPlace && hosts.present && line.moduleFirst;
        report.wroteMuch = hosts.rewritten || module.indexWritten;
        return report;
    }

    LayerReport lift() override {
        LayerReport report;
        HostsFile::remove(installation_, report.tampering);
        if (NameServiceModule::apply(installation_, emptyNameIndex()).indexWritten) {
            NameCaches::flush(installation_);
        }
        // Arming again replaces this index, which is no tampering.
        emptyIndexWritten_ = true;
        check();
        return report;
    }

    LayerReport remove() override {
        LayerReport report = lift();
        // Out of the hosts line before its files go: a line naming a module that is not there
        // is passed over, but nothing should depend on that.
        if (NameServiceSwitch::removeModule(installation_, report.tampering)) {
            NameServiceModule::remove(installation_);
        }
        return report;
    }

    // The module, a non-empty index and the hosts line that puts the module first.
    void check() override {
        const auto index = Files::read(installation_.path(NameServiceModule::indexPath));
        inForce_ = Files::read(installation_.path(NameServiceModule::modulePath)) ==
                       NameServiceModule::image() &&
                   index && *index != emptyNameIndex() &&
                   !NameServiceSwitch::withModuleFirst(
                       Files::read(installation_.path(NameServiceSwitch::path)).value_or(""));
    }

    void show(Status& status) const override { status.hostsApplied = inForce_; }

private:
    const Installation installation_;
    // The listed domains as the module reads them.
    std::string index_;
    // Whether the index this process wrote last is the empty one of an unlock window.
    bool emptyIndexWritten_ = false;
    bool inForce_ = false;
};

} // namespace

std::unique_ptr<Layer> make(const Installation& installation) {
    return std::make_unique<NameModuleLayer>(installation);
}

} // namespace tarnvold::NameLayer
