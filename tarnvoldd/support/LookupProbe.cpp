/*
 * Runs a name lookup in a separate process and reads back what it found. run starts the daemon's
 * program in helper mode with the probe command and a trimmed environment. On that side, serve
 * asks the C library for the name's addresses, scans its own memory map for files of the module's
 * name, and writes both through describe. run reads that output back with parse, which accepts
 * only lines describe writes, and blocked judges the answer. A nonzero exit, output over 64 KiB or
 * any unknown line leaves ended false with problem set.
 */
#include "support/LookupProbe.hpp"

#include "Files.hpp"
#include "Shell.hpp"
#include "support/NetworkHelper.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

extern char** environ;

namespace tarnvold::LookupProbe {
namespace {

// Long enough for a loaded machine to start a program; a lookup that the module answers takes
// microseconds, and the resolver's own waits are cut short below.
constexpr double timeout = 10;
// Matched as a prefix of the last path component of each mapped file.
constexpr std::string_view moduleName = "libnss_tarnvold";

// Only what a lookup needs: the daemon's own environment (and whatever root put into it) does
// not reach the probe. One short try per server: when the module answers, no server is asked.
// A sanitizer's settings, in a build made with one, stay as the daemon's.
std::vector<std::string> environment() {
    std::vector<std::string> variables{"PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                                       "RES_OPTIONS=timeout:1 attempts:1", "LC_ALL=C"};
    for (char** variable = environ; *variable != nullptr; ++variable) {
        const std::string_view text(*variable);
        // The name is the text before the first '=' (the whole text when there is none), so
        // ASAN_OPTIONS or UBSAN_OPTIONS is kept.
        if (text.substr(0, text.find('=')).ends_with("SAN_OPTIONS")) {
            variables.emplace_back(text);
        }
    }
    return variables;
}

std::vector<std::string> lookUp(const std::string& name) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* results = nullptr;
    std::vector<std::string> addresses;
    // Any failure, a name not found included, gives an empty list, which the answer reads as not
    // found.
    if (::getaddrinfo(name.c_str(), nullptr, &hints, &results) != 0) {
        return addresses;
    }
    // The duplicate check keeps each numeric address once, in the resolver's order, even when
    // several entries carry the same address.
    for (const addrinfo* entry = results; entry != nullptr; entry = entry->ai_next) {
        char text[NI_MAXHOST] = {};
        if (::getnameinfo(entry->ai_addr, entry->ai_addrlen, text, sizeof text, nullptr, 0,
                          NI_NUMERICHOST) == 0 &&
            std::find(addresses.begin(), addresses.end(), text) == addresses.end()) {
            addresses.emplace_back(text);
        }
    }
    ::freeaddrinfo(results);
    return addresses;
}

// The files of the module's name in /proc/self/maps: the sixth field on, as the kernel writes it.
std::vector<std::string> mappedModules() {
    std::vector<std::string> files;
    // An unreadable maps file reads as empty and gives no module files.
    const std::string maps = Files::read("/proc/self/maps").value_or("");
    for (std::size_t at = 0; at < maps.size();) {
        // The last line may lack a line feed; min turns npos into the end so that line still
        // counts.
        const std::size_t end = std::min(maps.find('\n', at), maps.size());
        const std::string_view line = std::string_view(maps).substr(at, end - at);
        at = end + 1;
        // The path starts at the first '/', so lines without one (anonymous memory, [heap],
        // [stack]) are skipped, and a path with blanks stays whole.
        const std::size_t path = line.find('/');
        if (path == std::string_view::npos) {
            continue;
        }
        const std::string_view file = line.substr(path);
        // file starts with '/', so rfind always finds one and base is the last component;
        // starts_with also matches versioned names such as libnss_tarnvold.so.2.
        const std::string_view base = file.substr(file.rfind('/') + 1);
        if (base.starts_with(moduleName) &&
            std::find(files.begin(), files.end(), file) == files.end()) {
            files.emplace_back(file);
        }
    }
    return files;
}

bool isAddress(const std::string& text) {
    unsigned char bytes[16];
    // A colon selects IPv6, anything else IPv4; inet_pton returns 1 only for a whole valid
    // address, and 16 bytes fit either family.
    return ::inet_pton(text.contains(':') ? AF_INET6 : AF_INET, text.c_str(), bytes) == 1;
}

} // namespace

bool blocked(const Answer& answer) {
    return answer.ended && !answer.addresses.empty() &&
           std::all_of(
               answer.addresses.begin(), answer.addresses.end(),
               [](const std::string& address) { return address == "0.0.0.0" || address == "::"; });
}

std::string describe(const Answer& answer) {
    std::string text;
    for (const std::string& address : answer.addresses) {
        text += "address " + address + "\n";
    }
    for (const std::string& file : answer.moduleFiles) {
        text += "module " + file + "\n";
    }
    return text;
}

// ended starts true because only output that reads back whole returns an answer; empty output is a
// valid answer with nothing found.
std::optional<Answer> parse(std::string_view output) {
    Answer answer;
    answer.ended = true;
    for (std::size_t at = 0; at < output.size();) {
        const std::size_t end = output.find('\n', at);
        if (end == std::string_view::npos) {
            return std::nullopt; // cut off
        }
        const std::string_view line = output.substr(at, end - at);
        at = end + 1;
        // An address line whose text is not a numeric address is rejected like any unknown line.
        if (line.starts_with("address ") && isAddress(std::string(line.substr(8)))) {
            answer.addresses.emplace_back(line.substr(8));
        } else if (line.starts_with("module /")) {
            // substr(7) keeps the leading '/', so every file is an absolute path.
            answer.moduleFiles.emplace_back(line.substr(7));
        } else {
            return std::nullopt;
        }
    }
    return answer;
}

Answer run(const std::string& program, const std::string& name) {
    RunOptions options;
    // 64 KiB is far above what describe writes for one name; more is a fault and is not parsed.
    options.outputLimit = 65536;
    options.environment = environment();
    const CommandResult result = Shell::run(
        program, {std::string(NetworkHelper::mode), std::string(command), name}, timeout, options);
    Answer answer;
    if (result.status != 0 || result.overLimit) {
        // For a negative status, stderr is used whole; for a positive status, only its first line
        // is kept.
        answer.problem = result.status < 0 ? result.stderr
                         : result.overLimit
                             ? "it wrote more than a probe writes"
                             : "it ended with status " + std::to_string(result.status) + ": " +
                                   result.stderr.substr(0, result.stderr.find('\n'));
        return answer;
    }
    if (auto parsed = parse(result.stdout)) {
        return *parsed;
    }
    answer.problem = "it wrote what a probe does not write";
    return answer;
}

// Addresses are looked up before the maps are read, so a module the lookup loaded is already
// mapped. The status is 1 only when writing standard output fails.
int serve(const std::string& name) {
    Answer answer;
    answer.addresses = lookUp(name);
    answer.moduleFiles = mappedModules();
    return Files::writeAll(STDOUT_FILENO, describe(answer)) ? 0 : 1;
}

} // namespace tarnvold::LookupProbe
