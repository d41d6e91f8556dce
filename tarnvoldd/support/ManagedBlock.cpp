/*
 * Reads and rewrites the daemon's marked block inside a file's text, using locate's span for both,
 * and squeezes runs of blank lines.
 */
#include "support/ManagedBlock.hpp"

namespace tarnvold {

std::optional<std::string> ManagedBlock::extract(std::string_view text) const {
    const auto span = locate(text);
    if (!span) {
        return std::nullopt;
    }
    return std::string(text.substr(span->begin, span->end - span->begin));
}

std::string ManagedBlock::replacing(std::string_view text,
                                    const std::optional<std::string>& block) const {
    std::string result;
    // Only the span is swapped; the text from span->end on, the end line's line feed included, is
    // kept.
    if (const auto span = locate(text)) {
        result.append(text.substr(0, span->begin));
        if (block) {
            result.append(*block);
        }
        result.append(text.substr(span->end));
        return result;
    }
    result.assign(text);
    if (block) {
        // A line feed is added only to nonempty text that lacks one, so "a" becomes "a\n" plus the
        // block, and empty text becomes just the block.
        if (!result.empty() && result.back() != '\n') {
            result.push_back('\n');
        }
        result.append(*block);
    }
    return result;
}

std::string collapseBlankLines(std::string_view text) {
    std::string collapsed;
    collapsed.reserve(text.size() + 1);
    std::size_t run = 0;
    for (const char c : text) {
        // run counts line feeds in a row; the third and later are dropped, so "a\n\n\n\nb" becomes
        // "a\n\nb".
        run = c == '\n' ? run + 1 : 0;
        if (run <= 2) {
            collapsed.push_back(c);
        }
    }
    return collapsed;
}

} // namespace tarnvold
