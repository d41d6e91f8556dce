#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarnvold {

// A listed domain as the layers that judge names hold it (the name module's index, the kernel's
// map of connection names): ASCII letters in lower case, final dots dropped, an internationalised
// name in its ASCII form ("bücher.example" is "xn--bcher-kva.example") and also in its own
// lower-cased form, for programs that use such names as they are. Nothing for an entry that
// cannot name a domain (empty, too long, a blank or a control character in it).
namespace DomainForms {

std::vector<std::string> of(std::string_view entry);

} // namespace DomainForms
} // namespace tarnvold
