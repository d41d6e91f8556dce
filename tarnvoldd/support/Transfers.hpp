#pragma once

#include <cstddef>
#include <expected>
#include <string>

namespace tarnvold {

// HTTP transfers through libcurl, with certificate verification on. Only the network helper
// runs them, after it has given up root (see NetworkHelper).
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

} // namespace Transfers
} // namespace tarnvold
