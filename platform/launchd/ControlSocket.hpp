#pragma once

// The supervisor's control socket: launchctl sends one JSON line {"arguments": [...]}, the
// supervisor answers one JSON line {"status": N, "stdout": "...", "stderr": "..."} and closes.
// The supervisor learns the caller's user id from the socket itself.

#include <optional>
#include <string>
#include <vector>

namespace launchd {

inline constexpr const char* controlSocketPath = "/var/run/launchd.sock";

struct Reply {
    int status = 0;
    std::string out;
    std::string err;
};

std::string encodeRequest(const std::vector<std::string>& arguments);
std::optional<std::vector<std::string>> decodeRequest(const std::string& line);
std::string encodeReply(const Reply& reply);
std::optional<Reply> decodeReply(const std::string& line);

// A connection to the supervisor's socket, or -1 (errno set) when none accepts it.
int connectToSupervisor();

// Writes all of text; false on failure.
bool writeAll(int fd, const std::string& text);
// Reads up to and including the first line feed (at most limit bytes); nothing on error, end of
// stream before a line feed, or an over-long line. The socket's receive time-out applies.
std::optional<std::string> readLine(int fd, std::size_t limit);

} // namespace launchd
