/*
 * Validates, repairs and trims UTF-8 text with one decoder. next reads a single sequence and
 * reports how many bytes it consumed. isValid, decodeLossy and trimHorizontalWhitespace each walk
 * their input by calling it and dropping that many bytes. An invalid result still consumes at
 * least one byte, so every loop advances and ends.
 */
#include "Utf8.hpp"

#include <cstdint>

namespace tarnvold::Utf8 {
namespace {

constexpr std::string_view replacementCharacter = "\xEF\xBF\xBD";

struct Sequence {
    std::size_t length; // bytes consumed
    bool valid;         // false: the consumed bytes are one maximal ill-formed subpart
    char32_t codePoint; // meaningful only when valid
};

bool inRange(unsigned char byte, unsigned char low, unsigned char high) {
    return byte >= low && byte <= high;
}

// Reads one sequence at the start of bytes (which must not be empty), following the
// well-formed byte sequences table of the Unicode standard.
Sequence next(std::string_view bytes) {
    const auto lead = static_cast<unsigned char>(bytes[0]);
    if (lead < 0x80) {
        return {1, true, lead};
    }
    std::size_t length = 0;
    unsigned char secondLow = 0x80;
    unsigned char secondHigh = 0xBF;
    char32_t value = 0;
    if (inRange(lead, 0xC2, 0xDF)) {
        length = 2;
        value = lead & 0x1Fu;
    } else if (inRange(lead, 0xE0, 0xEF)) {
        length = 3;
        value = lead & 0x0Fu;
        // After E0 the second byte must be at least A0, which excludes overlong three-byte forms;
        // after ED it must be at most 9F, which excludes surrogates.
        if (lead == 0xE0) {
            secondLow = 0xA0;
        } else if (lead == 0xED) {
            secondHigh = 0x9F;
        }
    } else if (inRange(lead, 0xF0, 0xF4)) {
        length = 4;
        value = lead & 0x07u;
        // After F0 the second byte must be 90 or more, which excludes overlong forms; after F4 it
        // must be at most 8F, which stays at or below U+10FFFF.
        if (lead == 0xF0) {
            secondLow = 0x90;
        } else if (lead == 0xF4) {
            secondHigh = 0x8F;
        }
    } else {
        return {1, false, 0};
    }
    for (std::size_t i = 1; i < length; ++i) {
        // In a truncated sequence, the lead and the continuation bytes seen so far form one
        // ill-formed subpart: E2 82 at the end of the input gives length 2.
        if (i >= bytes.size()) {
            return {i, false, 0};
        }
        const auto byte = static_cast<unsigned char>(bytes[i]);
        const unsigned char low = i == 1 ? secondLow : 0x80;
        const unsigned char high = i == 1 ? secondHigh : 0xBF;
        if (!inRange(byte, low, high)) {
            // The offending byte is not consumed, so it starts the next sequence.
            return {i, false, 0};
        }
        value = (value << 6) | (byte & 0x3Fu);
    }
    return {length, true, value};
}

bool isHorizontalWhitespace(char32_t c) {
    return c == U'\t' || c == U' ' || c == 0x00A0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

} // namespace

bool isValid(std::string_view bytes) {
    while (!bytes.empty()) {
        const Sequence sequence = next(bytes);
        if (!sequence.valid) {
            return false;
        }
        bytes.remove_prefix(sequence.length);
    }
    return true;
}

std::string decodeLossy(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    while (!bytes.empty()) {
        const Sequence sequence = next(bytes);
        if (sequence.valid) {
            text.append(bytes.substr(0, sequence.length));
        } else {
            text.append(replacementCharacter);
        }
        bytes.remove_prefix(sequence.length);
    }
    return text;
}

std::string_view trimHorizontalWhitespace(std::string_view text) {
    while (!text.empty()) {
        const Sequence first = next(text);
        if (!first.valid || !isHorizontalWhitespace(first.codePoint)) {
            break;
        }
        text.remove_prefix(first.length);
    }
    while (!text.empty()) {
        std::size_t start = text.size() - 1;
        // Steps back over continuation bytes to the last lead byte; if the sequence read from
        // there does not reach the end exactly, the tail is not a whole character and trimming
        // stops.
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0u) == 0x80u) {
            --start;
        }
        const Sequence last = next(text.substr(start));
        if (!last.valid || last.length != text.size() - start ||
            !isHorizontalWhitespace(last.codePoint)) {
            break;
        }
        text.remove_suffix(last.length);
    }
    return text;
}

} // namespace tarnvold::Utf8
