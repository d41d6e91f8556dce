#pragma once

#include "Installation.hpp"
#include "support/Findings.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace tarnvold {

// On Linux the C library asks the sources of the "hosts" line of /etc/nsswitch.conf in turn; the
// hosts layer keeps Tarnvold's module the first of them on every line the C library would read,
// with nothing after it that changes what its answer means. The rest of the file, and of the
// line, is kept as it was. The file is read as the C library reads it: lines end at a line feed
// (or at a zero byte), leading blanks are skipped, the name ends at a blank (any of C's six) or a
// colon, blanks and colons separate it from the sources, "hosts" is compared exactly, the last
// hosts line counts, and "#" starts nothing on a line that names a database.
namespace NameServiceSwitch {

inline constexpr std::string_view path = "/etc/nsswitch.conf";
inline constexpr std::string_view module = "tarnvold";

// The text with the module first on every hosts line (an action right after it dropped: the C
// library's defaults are what the module's answers rely on); a line whose sources the C library
// could not read gets "tarnvold files dns"; "hosts: tarnvold files dns" is appended when there
// is no hosts line (the built-in default would skip the module). Nothing when no change is needed.
std::optional<std::string> withModuleFirst(std::string_view text);

// The text without the module on any hosts line (a line left with no source gets "files dns").
// Nothing when no line names it.
std::optional<std::string> withoutModule(std::string_view text);

// What apply found and did.
struct Applied {
    // The hosts lines as they were when they had to be changed ("" for a file without one).
    std::optional<std::string> before;
    bool moduleFirst = false; // the file asks the module first now
    Findings findings;        // the lines found without it first, what stood in the file's way
};

// Puts the module first.
Applied apply(const Installation& installation);

// Takes the module out of every hosts line; false when it is still named there.
bool removeModule(const Installation& installation, Findings& findings);

} // namespace NameServiceSwitch
} // namespace tarnvold
