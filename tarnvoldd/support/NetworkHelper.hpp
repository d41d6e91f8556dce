#pragma once

#include "support/Transfers.hpp"

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace tarnvold {

// The daemon's network work (the telemetry post, the list feed's download) runs in a helper
// process: the daemon's own program started with "--network-helper", which gives up root for the
// unprivileged user before it opens any connection and hands what it got back over a pipe. The
// root process itself opens no connection and runs no TLS code; what comes back is bytes that it
// checks as it would check anyone's.
namespace NetworkHelper {

// The program the daemon starts: the file it runs from itself, as the system names it, which no
// one can swap under it.
std::string ownProgram();
inline constexpr std::string_view mode = "--network-helper";
// The user the helper runs as when started by root.
inline constexpr std::string_view unprivilegedUser = "nobody";

// The body of an HTTPS GET of url, no larger than limit bytes; why not otherwise ("the server
// answered 404", "the download is larger than 16 MiB", the transfer's error). started is told the
// helper's pid, and 0 once it has ended.
std::expected<std::string, std::string> get(const std::string& program, const std::string& url,
                                            std::size_t limit,
                                            std::function<void(pid_t)> started = {});

// Posts body as JSON to url (http or https); nothing when the server answered 2xx, why not
// otherwise: the server's answer, or the transfer's error.
std::expected<void, Transfers::Failure> post(const std::string& program, const std::string& url,
                                             const std::string& body);

// The host's addresses from DNS (see Transfers::lookUp), each checked to be an address; nothing
// when the lookup failed or found none.
std::optional<std::vector<std::string>> lookUp(const std::string& program, const std::string& host);

// The helper's side, in its own process. Started by root, it first becomes the unprivileged
// user for good (no way back, no new privileges, no descriptor of the daemon's left open); then
// "get URL LIMIT" writes the body to standard output, "post URL" sends standard input,
// "resolve HOST" writes the host's addresses, one per line, and "probe NAME" looks a name up
// through the C library (see LookupProbe). Exit status 0 on success; otherwise the reason on
// standard error and 1 (3 for a post the server answered with other than 2xx), 2 for bad arguments
// or privileges that could not be given up.
int serve(const std::vector<std::string>& arguments);

} // namespace NetworkHelper
} // namespace tarnvold
