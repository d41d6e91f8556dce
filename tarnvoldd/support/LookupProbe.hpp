#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnvold {

// A name looked up as any user's program looks it up: through the C library, in a process of
// the daemon's own program that has given up root for the unprivileged user (see NetworkHelper),
// with an environment of its own. What it answered and which file of the name-service module's
// name the loader mapped for it tell what really answers a user's lookups, whatever the files
// that should decide it say.
namespace LookupProbe {

inline constexpr std::string_view command = "probe";

struct Answer {
    bool ended = false;                 // the probe ran and said what it saw
    std::vector<std::string> addresses; // what the C library answered, numeric; none: not found
    // The files mapped into the probe whose name starts with the module's ("libnss_tarnvold"),
    // as the kernel names them.
    std::vector<std::string> moduleFiles;
    std::string problem; // why the probe said nothing, when it did not end
};

// Whether the answer is the module's for a listed name: addresses, all of them 0.0.0.0 or ::.
bool blocked(const Answer& answer);

// What the probe writes: "address A" for each address, then "module PATH" for each file.
std::string describe(const Answer& answer);
// The probe's output read back; nothing when it is not what the probe writes.
std::optional<Answer> parse(std::string_view output);

// Starts program (the daemon's own) to look name up and waits for its answer.
Answer run(const std::string& program, const std::string& name);

// The probe's side, already unprivileged: looks name up and writes what it saw. Exit status 0.
int serve(const std::string& name);

} // namespace LookupProbe
} // namespace tarnvold
