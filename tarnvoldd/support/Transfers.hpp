#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace tarnvold {

// HTTP transfers through libcurl, with certificate verification on, and DNS lookups. Only the
// network helper runs them in the daemon, after it has given up root (see NetworkHelper).
namespace Transfers {

// Why a transfer failed: the server answered, but not as asked (answered), or the transfer's own
// error; in words.
struct Failure {
    bool answered = false;
    std::string reason;
};

// "16 MiB", or the number of bytes where it is no whole number of MiB.
std::string sizeText(std::size_t bytes);

// The body of a GET of an https URL: redirects followed to https URLs only, 20 seconds to
// connect, 60 for the whole transfer, no more than limit bytes.
std::expected<std::string, Failure> get(const std::string& url, std::size_t limit);

// Posts body as JSON to an http or https URL (20-second limit); nothing for a 2xx answer.
std::expected<void, Failure> post(const std::string& url, const std::string& body);

// The host's addresses from DNS alone, asked directly of the resolvers in resolv.conf (the
// name-service switch would answer from the owner's lines in /etc/hosts first), each once;
// nothing when the lookup failed or found none. A numeric host is its own address.
std::optional<std::vector<std::string>> lookUp(const std::string& host);

} // namespace Transfers
} // namespace tarnvold
