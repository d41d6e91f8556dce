#pragma once

#include "Text.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace tarnvold {

// Lines of the daemon's own inside a file that is otherwise someone else's (the hosts file,
// pf.conf, and the previous product's blocks in both), from a begin marker line through an end
// marker line. Only whole lines count as markers, and the block is the first end line with the
// nearest begin line before it, so a stray or moved marker never takes the owner's lines with it.
class ManagedBlock {
public:
    constexpr ManagedBlock(std::string_view begin, std::string_view end)
        : begin_(begin), end_(end) {}

    // Where the block stands in text.
    std::optional<Text::Span> locate(std::string_view text) const {
        return Text::lineSpan(text, begin_, end_);
    }

    // The block's lines, markers included, without the end line's line feed; nothing when text
    // holds none.
    std::optional<std::string> extract(std::string_view text) const;

    // text with block (markers included, no last line feed) in place of the block there, or,
    // where there is none, after text's last line; with block nothing, the block there is taken
    // out (its end line's line feed stays). Everything else is kept byte for byte.
    std::string replacing(std::string_view text, const std::optional<std::string>& block) const;

private:
    std::string_view begin_;
    std::string_view end_;
};

// text with each run of blank lines made one (three or more line feeds in a row become two).
std::string collapseBlankLines(std::string_view text);

} // namespace tarnvold
