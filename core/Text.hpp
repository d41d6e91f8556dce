#pragma once

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnvold::Text {

// The items with the separator between each two of them.
inline std::string join(const std::vector<std::string>& items, std::string_view separator) {
    std::string text;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) {
            text += separator;
        }
        text += items[i];
    }
    return text;
}

// Whether the occurrence of a line's text at at, length size, is a whole line.
inline bool wholeLine(std::string_view text, std::size_t at, std::size_t size) {
    const std::size_t after = at + size;
    return (at == 0 || text[at - 1] == '\n') && (after == text.size() || text[after] == '\n');
}

// Where a line that is exactly line (without its line feed) starts, at or after from.
inline std::size_t findLine(std::string_view text, std::string_view line, std::size_t from = 0) {
    for (std::size_t at = text.find(line, from); at != std::string_view::npos;
         at = text.find(line, at + 1)) {
        if (wholeLine(text, at, line.size())) {
            return at;
        }
    }
    return std::string_view::npos;
}

// The same, searching backwards for a line that starts before until. Steps from line start to
// line start: a block of many lines costs one pass, not one comparison per character.
inline std::size_t findLineBefore(std::string_view text, std::string_view line, std::size_t until) {
    for (std::size_t next = std::min(until, text.size()); next > 0;) {
        const void* feed = ::memrchr(text.data(), '\n', next - 1);
        const std::size_t start =
            feed ? static_cast<std::size_t>(static_cast<const char*>(feed) - text.data()) + 1 : 0;
        if (text.substr(start, line.size()) == line && wholeLine(text, start, line.size())) {
            return start;
        }
        next = start;
    }
    return std::string_view::npos;
}

struct Span {
    std::size_t begin; // the first character of the begin line
    std::size_t end;   // one past the last character of the end line (its line feed excluded)
};

// A managed block: the first end line, with the nearest begin line before it. A line that merely
// holds a marker's text is no marker, and a stray begin line above the owner's lines, or a lone
// end line, never makes the owner's lines part of a block.
inline std::optional<Span> lineSpan(std::string_view text, std::string_view begin,
                                    std::string_view end) {
    for (std::size_t from = 0;;) {
        const std::size_t stop = findLine(text, end, from);
        if (stop == std::string_view::npos) {
            return std::nullopt;
        }
        if (const std::size_t start = findLineBefore(text, begin, stop);
            start != std::string_view::npos) {
            return Span{start, stop + end.size()};
        }
        from = stop + 1;
    }
}

// The host of a URL ("https://host:port/path" gives "host", "https://[::1]/" gives "::1"), or
// nothing when it has none. The packet filter lets the telemetry endpoint's host through, and the
// telemetry sends only to an endpoint with a host: both read it here.
inline std::optional<std::string> urlHost(std::string_view url) {
    const std::size_t scheme = url.find("://");
    if (scheme == std::string_view::npos || scheme == 0) {
        return std::nullopt;
    }
    std::string_view rest = url.substr(scheme + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) {
        rest.remove_prefix(at + 1);
    }
    std::string_view host;
    if (rest.starts_with('[')) {
        const std::size_t close = rest.find(']');
        if (close == std::string_view::npos) {
            return std::nullopt;
        }
        host = rest.substr(1, close - 1);
    } else {
        host = rest.substr(0, rest.find(':'));
    }
    if (host.empty()) {
        return std::nullopt;
    }
    return std::string(host);
}

} // namespace tarnvold::Text
