// pfctl: control of the packet filter. Keeps pf's state (enabled, the main ruleset, each
// anchor's tables and rules) in a root-only directory and, while pf is enabled, enforces the
// loaded rules through nftables.
//
//   pfctl -s info              "Status: Enabled" or "Status: Disabled"; then, where nftables no
//                              longer holds what was last loaded (its table flushed, deleted
//                              or edited by hand), the mirror is loaded again and one more line
//                              says so: "Mirror: restored: ..." or "Mirror: not enforced: ..."
//   pfctl -E | -d              enable | disable
//   pfctl -f FILE              load the main configuration and the anchors it loads
//   pfctl [-a NAME] -s rules   the rules of an anchor (or of the main ruleset)
//   pfctl [-a NAME] -F all     flush an anchor's (or the main ruleset's) rules and tables

#include "Files.hpp"
#include "NftMirror.hpp"
#include "NftTable.hpp"
#include "PfConfiguration.hpp"
#include "PfRules.hpp"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace pfctl {
namespace {

constexpr const char* stateDirectory = "/var/db/pfctl";
constexpr const char* stateFile = "/var/db/pfctl/state.json";
constexpr const char* lockFile = "/var/db/pfctl/lock";
constexpr const char* scriptFile = "/var/db/pfctl/ruleset.nft";

void say(const std::string& text) {
    std::fputs(text.c_str(), stderr);
}

int usage() {
    say("usage: pfctl [-a anchor] (-s info | -s rules | -F all | -f file | -E | -d)\n");
    return 1;
}

// ---- state ----

PfState loadState() {
    PfState state;
    const auto bytes = tarnvold::Files::read(stateFile);
    if (!bytes) {
        return state;
    }
    try {
        const auto json = nlohmann::json::parse(*bytes);
        state.enabled = json.at("enabled").get<bool>();
        if (auto main = parseMain(json.at("main").get<std::string>());
            std::holds_alternative<MainConfig>(main)) {
            state.main = std::get<MainConfig>(std::move(main));
        }
        for (const auto& [name, text] : json.at("anchors").items()) {
            if (auto rules = parseRuleset(text.get<std::string>());
                std::holds_alternative<Ruleset>(rules)) {
                state.anchors[name] = std::get<Ruleset>(std::move(rules));
            }
        }
        if (const auto mirror = json.find("mirror"); mirror != json.end()) {
            state.mirror = mirror->get<std::string>();
        }
    } catch (const nlohmann::json::exception&) {
        return PfState{}; // unreadable state: as after a boot
    }
    return state;
}

// Replaced in one step: an interrupted write must not leave a torn state behind. Says why on
// standard error when it cannot.
bool writeAtomically(const std::string& path, const std::string& bytes) {
    const auto written = tarnvold::Files::replace(path, bytes, {.mode = 0600});
    if (!written) {
        say("pfctl: cannot write " + path + ": " + written.error().description + "\n");
    }
    return written.has_value();
}

bool saveState(const PfState& state) {
    nlohmann::json json;
    json["enabled"] = state.enabled;
    json["main"] = state.main.text();
    json["anchors"] = nlohmann::json::object();
    for (const auto& [name, rules] : state.anchors) {
        json["anchors"][name] = rules.text();
    }
    if (state.mirror) {
        json["mirror"] = *state.mirror;
    }
    return writeAtomically(stateFile, json.dump(2) + "\n");
}

// ---- enforcement ----

// Makes nftables enforce the state and records in it what nftables then holds. The script is
// kept where root can read what was loaded last.
bool enforce(PfState& state) {
    const std::string script = renderNft(state);
    if (!writeAtomically(scriptFile, script)) {
        return false;
    }
    if (const auto refused = NftTable::load(script)) {
        say("pfctl: " + *refused);
        return false;
    }
    state.mirror = NftTable::listing();
    return true;
}

// Enforces and saves the new state; on failure the previous state stays in force.
int commit(const PfState& previous, PfState next) {
    if (!enforce(next)) {
        PfState restored = previous;
        enforce(restored);
        return 1;
    }
    return saveState(next) ? 0 : 1;
}

// Loads the mirror again where nftables no longer holds what was last loaded. Returns the line
// that says so, or nothing when the mirror is as it was.
std::optional<std::string> checkMirror(PfState state) {
    if (state.mirror && NftTable::listing() == *state.mirror) {
        return std::nullopt;
    }
    const bool known = state.mirror.has_value();
    if (!enforce(state) || !saveState(state)) {
        return "Mirror: not enforced: nftables does not hold the loaded rules\n";
    }
    if (!known) {
        return std::nullopt; // a state from before the mirror was recorded
    }
    return std::string("Mirror: restored: nftables table ") + mirrorTable +
           " did not hold the loaded rules\n";
}

// ---- actions ----

int showInfo(const PfState& state) {
    std::printf("Status: %s\n", state.enabled ? "Enabled" : "Disabled");
    if (const auto line = checkMirror(state)) {
        std::fputs(line->c_str(), stdout);
    }
    return 0;
}

int setEnabled(const PfState& state, bool enabled) {
    if (state.enabled == enabled) {
        say(enabled ? "pf already enabled\n" : "pf not enabled\n");
        return 1;
    }
    PfState next = state;
    next.enabled = enabled;
    const int status = commit(state, next);
    if (status == 0) {
        say(enabled ? "pf enabled\n" : "pf disabled\n");
    }
    return status;
}

int load(const PfState& state, const std::string& file) {
    const auto text = tarnvold::Files::read(file);
    if (!text) {
        say("pfctl: cannot open " + file + ": " + std::strerror(errno) + "\n");
        return 1;
    }
    auto next = loadConfiguration(
        state, file, *text, [](const std::string& path) { return tarnvold::Files::read(path); });
    if (const auto* failure = std::get_if<LoadFailure>(&next)) {
        say(failure->message);
        return 1;
    }
    return commit(state, std::get<PfState>(std::move(next)));
}

int showRules(const PfState& state, const std::optional<std::string>& anchor) {
    std::string text;
    if (!anchor) {
        text = state.main.text();
    } else if (const auto found = state.anchors.find(*anchor); found != state.anchors.end()) {
        for (const Rule& rule : found->second.rules) {
            text += rule.text() + "\n";
        }
    }
    std::fputs(text.c_str(), stdout);
    return 0;
}

int flush(const PfState& state, const std::optional<std::string>& anchor) {
    PfState next = state;
    if (anchor) {
        next.anchors.erase(*anchor);
    } else {
        next.main = MainConfig{};
    }
    const int status = commit(state, next);
    if (status == 0) {
        say("rules cleared\ntables deleted\n");
    }
    return status;
}

// Holds the state lock for the life of the process, so that invocations do not interleave.
bool lockState() {
    if (::mkdir(stateDirectory, 0700) != 0 && errno != EEXIST) {
        say(std::string("pfctl: cannot create ") + stateDirectory + ": " + std::strerror(errno) +
            "\n");
        return false;
    }
    const int fd = ::open(lockFile, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) {
        say(std::string("pfctl: cannot lock ") + lockFile + ": " + std::strerror(errno) + "\n");
        return false;
    }
    return true; // the descriptor stays open until exit
}

} // namespace
} // namespace pfctl

int main(int argc, char** argv) {
    using namespace pfctl;
    std::optional<std::string> anchor;
    std::optional<std::string> show;
    std::optional<std::string> flushWhat;
    std::optional<std::string> file;
    std::optional<bool> enable;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        const auto value = [&]() -> std::optional<std::string> {
            return i + 1 < argc ? std::optional<std::string>(argv[++i]) : std::nullopt;
        };
        if (option == "-a") {
            anchor = value();
            if (!anchor) {
                return usage();
            }
        } else if (option == "-s") {
            show = value();
        } else if (option == "-F") {
            flushWhat = value();
        } else if (option == "-f") {
            file = value();
        } else if (option == "-E" || option == "-e") {
            enable = true;
        } else if (option == "-d") {
            enable = false;
        } else {
            return usage();
        }
    }
    const int actions = (show ? 1 : 0) + (flushWhat ? 1 : 0) + (file ? 1 : 0) + (enable ? 1 : 0);
    if (actions != 1) {
        return usage();
    }
    if (::geteuid() != 0) {
        say("pfctl: /dev/pf: Permission denied\n");
        return 1;
    }
    if (!lockState()) {
        return 1;
    }
    const PfState state = loadState();
    if (show) {
        if (*show == "info") {
            return showInfo(state);
        }
        if (*show == "rules") {
            return showRules(state, anchor);
        }
        return usage();
    }
    if (flushWhat) {
        return *flushWhat == "all" ? flush(state, anchor) : usage();
    }
    if (file) {
        return anchor ? usage() : load(state, *file);
    }
    return setEnabled(state, *enable);
}
