/*
 * Turns one list entry into the forms the name module matches. An empty entry or one with a byte
 * at or below space or DEL gives nothing; a non-ASCII entry is first converted to its ASCII form
 * with libidn2. Both the converted and the given spelling go through the module's own normaliser,
 * duplicates are dropped, and the ASCII form comes first.
 */
#include "support/DomainForms.hpp"

#include "NameLookup.h"

#include <algorithm>
#include <idn2.h>
#include <optional>

namespace tarnvold::DomainForms {
namespace {

// The name module's own reading of an entry, so that what it compares is what the lists give.
std::optional<std::string> normalized(const std::string& entry) {
    char out[TARNVOLD_NAME_MAX + 1];
    const int length = tarnvold_name_normalize(entry.c_str(), out);
    // A length of zero or less is the normaliser's rejection; the entry then yields no form.
    if (length <= 0) {
        return std::nullopt;
    }
    return std::string(out, static_cast<std::size_t>(length));
}

} // namespace

std::vector<std::string> of(std::string_view entry) {
    std::vector<std::string> result;
    const bool blankOrControl = std::any_of(entry.begin(), entry.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte <= 0x20 || byte == 0x7f;
    });
    if (entry.empty() || blankOrControl) {
        return result;
    }
    const std::string given(entry);
    const bool ascii = std::all_of(given.begin(), given.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (!ascii) {
        char* converted = nullptr;
        // Nontransitional processing is tried first and transitional only when it fails, so a name
        // the two map differently gets the nontransitional form.
        if (idn2_to_ascii_8z(given.c_str(), &converted, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT) ==
                IDN2_OK ||
            idn2_to_ascii_8z(given.c_str(), &converted, IDN2_TRANSITIONAL | IDN2_NFC_INPUT) ==
                IDN2_OK) {
            if (const auto form = normalized(converted)) {
                result.push_back(*form);
            }
        }
        // Freed on every path once conversion was attempted.
        idn2_free(converted);
    }
    if (const auto form = normalized(given)) {
        // For a plain ASCII entry both spellings normalise alike, so it yields one form.
        if (std::find(result.begin(), result.end(), *form) == result.end()) {
            result.push_back(*form);
        }
    }
    return result;
}

} // namespace tarnvold::DomainForms
