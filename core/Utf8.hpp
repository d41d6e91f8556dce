#pragma once

#include <string>
#include <string_view>

namespace tarnvold::Utf8 {

// True when the bytes are well-formed UTF-8 (no overlong forms, no surrogates, nothing above
// U+10FFFF).
bool isValid(std::string_view bytes);

// Decodes bytes as UTF-8, replacing each maximal ill-formed subpart with U+FFFD. Valid input is
// returned unchanged.
std::string decodeLossy(std::string_view bytes);

// Strips tabs and Unicode space separators (category Zs: U+0020, U+00A0, U+1680, U+2000-U+200A,
// U+202F, U+205F, U+3000) from both ends. Line breaks are kept. The input must be valid UTF-8.
std::string_view trimHorizontalWhitespace(std::string_view text);

} // namespace tarnvold::Utf8
