#include "NameServiceSwitch.hpp"

#include "Files.hpp"
#include "Log.hpp"
#include "OwnedFiles.hpp"

#include <vector>

namespace tarnvold::NameServiceSwitch {
namespace {

constexpr std::string_view blanks = " \t";

// A source or an action item ("[NOTFOUND=return]") of a line's value, with the blanks before it.
struct Token {
    std::string_view blanksBefore;
    std::string_view text;
};

std::vector<Token> tokens(std::string_view value) {
    std::vector<Token> result;
    std::size_t at = 0;
    while (at < value.size()) {
        const std::size_t start = std::min(value.find_first_not_of(blanks, at), value.size());
        if (start == value.size()) {
            break;
        }
        // An action item runs to its closing bracket, blanks and all.
        const std::size_t end = value[start] == '['
                                    ? std::min(value.find(']', start), value.size() - 1) + 1
                                    : std::min(value.find_first_of(blanks, start), value.size());
        result.push_back({value.substr(at, start - at), value.substr(start, end - start)});
        at = end;
    }
    return result;
}

bool hasSuccessAction(std::string_view item) {
    std::string upper(item);
    for (char& c : upper) {
        c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    }
    return upper.find("SUCCESS") != std::string::npos;
}

// The value of a hosts line ("dns files # note") with "files" first; nothing when it is so.
std::optional<std::string> fixedValue(std::string_view value) {
    const std::size_t hash = value.find('#');
    const std::string_view comment = hash == std::string_view::npos ? "" : value.substr(hash);
    const std::string_view sources = value.substr(0, value.size() - comment.size());
    const std::vector<Token> items = tokens(sources);
    const bool right =
        !items.empty() && items.front().text == "files" &&
        (items.size() < 2 || !items[1].text.starts_with('[') || !hasSuccessAction(items[1].text));
    if (right) {
        return std::nullopt;
    }
    std::string fixed(items.empty() ? " " : items.front().blanksBefore);
    fixed += "files";
    bool afterFiles = false;
    bool first = true;
    for (const Token& item : items) {
        if (item.text == "files") {
            afterFiles = true;
            continue;
        }
        if (afterFiles && item.text.starts_with('[')) {
            if (hasSuccessAction(item.text)) {
                continue; // would let a later source override what the hosts file says
            }
        }
        afterFiles = false;
        fixed += first ? " " : std::string(item.blanksBefore);
        first = false;
        fixed += item.text;
    }
    // Whatever followed the last source (blanks before a comment) stays.
    const std::size_t lastEnd = sources.find_last_not_of(blanks);
    fixed += sources.substr(lastEnd == std::string_view::npos ? 0 : lastEnd + 1);
    if (!comment.empty() && (fixed.empty() || (fixed.back() != ' ' && fixed.back() != '\t'))) {
        fixed += ' ';
    }
    fixed += comment;
    return fixed;
}

// "hosts" then blanks then ":"; the position after the colon, or nothing.
std::optional<std::size_t> hostsKey(std::string_view line) {
    std::size_t at = std::min(line.find_first_not_of(blanks), line.size());
    if (line.substr(at, 5) != "hosts") {
        return std::nullopt;
    }
    at = std::min(line.find_first_not_of(blanks, at + 5), line.size());
    if (at == line.size() || line[at] != ':') {
        return std::nullopt;
    }
    return at + 1;
}

} // namespace

std::optional<std::string> withFilesFirst(std::string_view text) {
    std::string result;
    result.reserve(text.size() + 8);
    bool changed = false;
    bool found = false;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        const std::string_view line = text.substr(at, end - at);
        const auto colon = hostsKey(line);
        if (colon) {
            found = true;
            if (const auto value = fixedValue(line.substr(*colon))) {
                result.append(line.substr(0, *colon));
                result += *value;
                changed = true;
            } else {
                result.append(line);
            }
        } else {
            result.append(line);
        }
        if (end < text.size()) {
            result.push_back('\n');
        }
        at = end + 1;
    }
    if (!found) {
        if (!result.empty() && result.back() != '\n') {
            result.push_back('\n');
        }
        result += "hosts: files dns\n";
        changed = true;
    }
    if (!changed) {
        return std::nullopt;
    }
    return result;
}

std::optional<std::string> apply(const Installation& installation) {
    const std::string file = installation.path(path);
    if (const auto found = Files::makeWay(file)) {
        Log::tamper(file + " was " + *found + "; moved aside and replaced");
    }
    const auto bytes = Files::read(file);
    if (!bytes && Files::exists(file)) {
        Log::error("nsswitch.conf update failed: " + file + " exists but cannot be read");
        return std::nullopt;
    }
    const auto fixed = withFilesFirst(bytes.value_or(""));
    if (!fixed) {
        return std::nullopt;
    }
    const auto written = OwnedFiles::replace(file, *fixed, {.mode = 0644, .rootOwned = true});
    if (!written) {
        Log::error("nsswitch.conf update failed: " + written.error().description);
        return std::nullopt;
    }
    std::string before;
    for (std::size_t at = 0; bytes && at < bytes->size();) {
        const std::size_t end = std::min(bytes->find('\n', at), bytes->size());
        const std::string_view line = std::string_view(*bytes).substr(at, end - at);
        if (hostsKey(line)) {
            before += (before.empty() ? "" : " | ") + std::string(line);
        }
        at = end + 1;
    }
    return before;
}

} // namespace tarnvold::NameServiceSwitch
