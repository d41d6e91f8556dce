#include "Files.hpp"
#include "layers/hosts/FirstAnswer.hpp"
#include "layers/hosts/HostsFile.hpp"
#include "layers/hosts/NameIndex.hpp"
#include "layers/hosts/NameLayer.hpp"
#include "layers/hosts/NameServiceModule.hpp"
#include "layers/hosts/NameServiceSwitch.hpp"
#include "layers/hosts/PreloadedLibraries.hpp"
#include "layers/hosts/UserReadable.hpp"
#include "seal/AllowedSites.hpp"
#include "support/NameCaches.hpp"
#include "support/NetworkHelper.hpp"

#include <random>

namespace tarnvold::NameLayer {
namespace {

// What the module reads while an unlock window is open: an index that lists nothing. (A missing
// or damaged index makes the module fall back to the plain list, which blocks.)
const std::string& emptyNameIndex() {
    static const std::string index = NameIndex::build({});
    return index;
}

// A name under one of the listed domains, never the same twice, so that no answer kept for one
// name (by a cache or by whatever sits before the module) passes for the module's.
std::string probeName(const std::vector<std::string>& domains) {
    static std::mt19937_64 random{std::random_device{}()};
    const std::string& domain = domains[random() % domains.size()];
    constexpr std::string_view digits = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string label = "probe-";
    for (int i = 0; i < 12; ++i) {
        label += digits[random() % digits.size()];
    }
    return label + "." + domain;
}

class NameModuleLayer final : public Layer {
public:
    NameModuleLayer(const Installation& installation, FirstAnswer::Probe probe)
        : installation_(installation), probe_(std::move(probe)) {}

    void prepare(const Blocklist& lists) override {
        index_ = NameIndex::build(lists.baseDomains, lists.allowed);
        // The probe asks for a name that must be blocked: none that the guardian let through.
        probed_.clear();
        for (const std::string& domain : lists.baseDomains) {
            if (!AllowedSites::allows(lists.allowed, "probe." + domain)) {
                probed_.push_back(domain);
            }
        }
    }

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
        inForce_ = module.inPlace && hosts.present && line.moduleFirst && answered(report, found);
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
    // Whether a lookup without privileges gets the blocked answer, after undoing what answers
    // first. What cannot be undone is said once, not every tick, for as long as it stays.
    template <typename Found>
    bool answered(LayerReport& report, const Found& found) {
        if (!probe_ || probed_.empty()) {
            return true;
        }
        const std::string name = probeName(probed_);
        FirstAnswer::Checked checked = FirstAnswer::ensure(installation_, probe_, name);
        if (checked.blocked) {
            unanswered_.clear();
            found(checked.findings);
            return true;
        }
        // The probe's name differs each time: the lines are compared without it.
        Findings said = checked.errors;
        said.insert(said.end(), checked.findings.begin(), checked.findings.end());
        for (std::string& line : said) {
            if (const std::size_t at = line.find(name); at != std::string::npos) {
                line.erase(at, name.size());
            }
        }
        if (checked.changed || said != unanswered_) {
            unanswered_ = std::move(said);
            report.errors.insert(report.errors.end(), checked.errors.begin(), checked.errors.end());
            found(checked.findings);
        }
        return false;
    }

    const Installation installation_;
    // Looks a name up as any user's program does; none for an installation under a directory.
    const FirstAnswer::Probe probe_;
    // What the probe last found that could not be undone (or why it could not run), said once.
    Findings unanswered_;
    // The listed domains as the module reads them.
    std::string index_;
    // The listed domains whose names the guardian did not let through, for the probe.
    std::vector<std::string> probed_;
    // Whether the index this process wrote last is the empty one of an unlock window.
    bool emptyIndexWritten_ = false;
    bool inForce_ = false;
};

} // namespace

std::unique_ptr<Layer> make(const Installation& installation) {
    FirstAnswer::Probe probe;
    if (installation.root().empty()) {
        probe = [](const std::string& name) {
            return LookupProbe::run(NetworkHelper::ownProgram(), name);
        };
    }
    return std::make_unique<NameModuleLayer>(installation, std::move(probe));
}

} // namespace tarnvold::NameLayer
