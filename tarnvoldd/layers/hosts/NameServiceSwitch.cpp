#include "layers/hosts/NameServiceSwitch.hpp"

#include "Files.hpp"
#include "support/Log.hpp"
#include "support/OwnedFiles.hpp"

#include <functional>
#include <vector>

namespace tarnvold::NameServiceSwitch {
namespace {

// C's isspace in the C locale; a line feed never occurs inside a line.
bool blank(char c) {
    return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == '\n';
}

// A source and the action item after it ("[NOTFOUND=return]"), as the C library splits them.
struct Source {
    std::string_view name;
    std::string_view action; // empty, or from "[" through "]"
};

// The sources of a value; stops where the C library stops (a "[" where a source should begin).
std::vector<Source> sourcesOf(std::string_view value) {
    std::vector<Source> result;
    std::size_t at = 0;
    const auto skipBlanks = [&] {
        while (at < value.size() && blank(value[at])) {
            ++at;
        }
    };
    for (;;) {
        skipBlanks();
        const std::size_t start = at;
        while (at < value.size() && !blank(value[at]) && value[at] != '[') {
            ++at;
        }
        if (at == start) {
            return result;
        }
        Source source{value.substr(start, at - start), {}};
        skipBlanks();
        if (at < value.size() && value[at] == '[') {
            const std::size_t close = value.find(']', at);
            const std::size_t end = close == std::string_view::npos ? value.size() : close + 1;
            source.action = value.substr(at, end - at);
            at = end;
        }
        result.push_back(source);
    }
}

// Where a hosts line's value begins, as the C library finds it; nothing for any other line.
std::optional<std::size_t> hostsValue(std::string_view line) {
    line = line.substr(0, line.find('\0'));
    std::size_t at = 0;
    while (at < line.size() && blank(line[at])) {
        ++at;
    }
    const std::size_t name = at;
    while (at < line.size() && !blank(line[at]) && line[at] != ':') {
        ++at;
    }
    if (line.substr(name, at - name) != "hosts") {
        return std::nullopt;
    }
    // "hosts" at the very end of the file, with nothing after it, is no line to the C library.
    while (at < line.size() && (blank(line[at]) || line[at] == ':')) {
        ++at;
    }
    return at;
}

// The value with the module first, nothing when it is so already.
std::optional<std::string> moduleFirst(std::string_view value) {
    const std::string_view read = value.substr(0, value.find('\0'));
    const std::vector<Source> sources = sourcesOf(read);
    if (!sources.empty() && sources.front().name == module && sources.front().action.empty()) {
        return std::nullopt;
    }
    if (sources.empty()) {
        return std::string(module) + " files dns";
    }
    std::string rest(read);
    if (sources.front().name == module) {
        // The module with an action of the owner's: the action goes, the module stays first.
        const std::size_t end =
            sources.front().action.data() + sources.front().action.size() - read.data();
        rest.erase(0, end);
        const std::size_t first = rest.find_first_not_of(" \t\v\f\r");
        rest.erase(0, first == std::string::npos ? rest.size() : first);
        return rest.empty() ? std::string(module) : std::string(module) + " " + rest;
    }
    const std::size_t first = rest.find_first_not_of(" \t\v\f\r");
    return std::string(module) + " " + rest.substr(first);
}

// The value without the module; nothing when it does not name it.
std::optional<std::string> moduleTakenOut(std::string_view value) {
    const std::string_view read = value.substr(0, value.find('\0'));
    const std::vector<Source> sources = sourcesOf(read);
    bool named = false;
    std::string kept;
    for (const Source& source : sources) {
        if (source.name == module) {
            named = true;
            continue;
        }
        kept += kept.empty() ? "" : " ";
        kept += source.name;
        kept += source.action.empty() ? "" : " ";
        kept += source.action;
    }
    if (!named) {
        return std::nullopt;
    }
    return kept.empty() ? std::string("files dns") : kept;
}

// Applies fix to the value of every hosts line; nothing when no line changed.
std::optional<std::string>
eachHostsLine(std::string_view text,
              const std::function<std::optional<std::string>(std::string_view)>& fix,
              bool* found = nullptr) {
    std::string result;
    result.reserve(text.size() + 16);
    bool changed = false;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        const std::string_view line = text.substr(at, end - at);
        const bool lastWithoutLineFeed = end == text.size();
        const auto value = hostsValue(line);
        // Without a line feed after it, a bare "hosts" is no line to the C library.
        const bool counts = value && !(lastWithoutLineFeed && *value == line.size() &&
                                       line.find_first_of(" \t\v\f\r:") == std::string::npos);
        std::optional<std::string> fixed;
        if (counts) {
            if (found) {
                *found = true;
            }
            fixed = fix(line.substr(*value));
        }
        if (fixed) {
            std::string prefix(line.substr(0, *value));
            if (*value == line.size() ||
                prefix.find_first_of(" \t\v\f\r:", prefix.find("hosts") + 5) == std::string::npos) {
                prefix += " ";
            }
            result += prefix + *fixed;
            changed = true;
        } else {
            result.append(line);
        }
        if (end < text.size()) {
            result.push_back('\n');
        }
        at = end + 1;
    }
    if (!changed) {
        return std::nullopt;
    }
    return result;
}

std::string hostsLines(std::string_view text) {
    std::string lines;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        const std::string_view line = text.substr(at, end - at);
        if (hostsValue(line)) {
            lines += (lines.empty() ? "" : " | ") + std::string(line);
        }
        at = end + 1;
    }
    return lines;
}

std::optional<std::string> readFile(const std::string& file, Findings& findings) {
    return OwnedFiles::readText(file, "nsswitch.conf update failed", findings);
}

bool write(const std::string& file, std::string_view text, Findings& findings) {
    const auto written =
        OwnedFiles::replace(file, text, {.mode = 0644, .rootOwned = true}, findings);
    if (!written) {
        Log::error("nsswitch.conf update failed: " + written.error().description);
    }
    return written.has_value();
}

} // namespace

std::optional<std::string> withModuleFirst(std::string_view text) {
    bool found = false;
    auto fixed = eachHostsLine(text, moduleFirst, &found);
    if (found) {
        return fixed;
    }
    std::string result(fixed.value_or(std::string(text)));
    if (!result.empty() && result.back() != '\n') {
        result.push_back('\n');
    }
    result += "hosts: " + std::string(module) + " files dns\n";
    return result;
}

std::optional<std::string> withoutModule(std::string_view text) {
    return eachHostsLine(text, moduleTakenOut);
}

Applied apply(const Installation& installation) {
    Applied applied;
    const std::string file = installation.path(path);
    const auto bytes = readFile(file, applied.findings);
    if (!bytes) {
        return applied;
    }
    const auto fixed = withModuleFirst(*bytes);
    if (!fixed) {
        applied.moduleFirst = true;
        return applied;
    }
    if (!write(file, *fixed, applied.findings)) {
        return applied;
    }
    applied.before = hostsLines(*bytes);
    applied.moduleFirst = true;
    applied.findings.push_back(
        "/etc/nsswitch.conf: host lookups did not ask Tarnvold's module first (" +
        (applied.before->empty() ? std::string("no hosts line") : *applied.before) +
        "); put first");
    return applied;
}

bool removeModule(const Installation& installation, Findings& findings) {
    const std::string file = installation.path(path);
    const auto bytes = readFile(file, findings);
    if (!bytes) {
        return false;
    }
    const auto fixed = withoutModule(*bytes);
    return !fixed || write(file, *fixed, findings);
}

} // namespace tarnvold::NameServiceSwitch
