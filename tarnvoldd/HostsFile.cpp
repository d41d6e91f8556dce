#include "HostsFile.hpp"

#include "Files.hpp"
#include "Log.hpp"
#include "Paths.hpp"
#include "Shell.hpp"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnvold::HostsFile {
namespace {

constexpr double flushTimeout = 30;

struct Span {
    std::size_t begin;
    std::size_t end; // one past the end marker
};

std::optional<Span> locate(std::string_view text) {
    const std::size_t begin = text.find(beginMarker);
    if (begin == std::string_view::npos) {
        return std::nullopt;
    }
    const std::size_t end = text.find(endMarker, begin + beginMarker.size());
    if (end == std::string_view::npos) {
        return std::nullopt;
    }
    return Span{begin, end + endMarker.size()};
}

// The file's bytes; empty when there is no file. Nothing when a file is there but cannot be
// read: then it must not be replaced by one that holds only the block.
std::optional<std::string> currentText() {
    if (auto bytes = Files::read(Paths::hosts)) {
        return bytes;
    }
    struct stat info {};
    if (::lstat(std::string(Paths::hosts).c_str(), &info) != 0 && errno == ENOENT) {
        return std::string();
    }
    Log::error("hosts read failed: " + std::string(Paths::hosts) + " exists but cannot be read");
    return std::nullopt;
}

void flushNameCaches() {
    Shell::run("/usr/bin/dscacheutil", {"-flushcache"}, flushTimeout);
    Shell::run("/usr/bin/killall", {"-HUP", "mDNSResponder"}, flushTimeout);
}

} // namespace

std::string renderBlock(const std::vector<std::string>& hostnames) {
    std::string block(beginMarker);
    block.reserve(block.size() + hostnames.size() * 48 + endMarker.size() + 1);
    for (const std::string& name : hostnames) {
        if (name.find('#') != std::string::npos && (name.find(beginMarker) != std::string::npos ||
                                                    name.find(endMarker) != std::string::npos)) {
            continue;
        }
        block += "\n0.0.0.0\t";
        block += name;
        block += "\n::\t";
        block += name;
    }
    block += "\n";
    block += endMarker;
    return block;
}

std::optional<std::string> extractBlock(std::string_view text) {
    const auto span = locate(text);
    if (!span) {
        return std::nullopt;
    }
    return std::string(text.substr(span->begin, span->end - span->begin));
}

std::string replacingBlock(std::string_view text, const std::optional<std::string>& block) {
    std::string result;
    if (const auto span = locate(text)) {
        result.append(text.substr(0, span->begin));
        if (block) {
            result.append(*block);
        }
        result.append(text.substr(span->end));
    } else {
        result.assign(text);
        if (block) {
            if (!result.empty() && result.back() != '\n') {
                result.push_back('\n');
            }
            result.append(*block);
        }
    }
    // Runs of three or more line feeds become two, in one pass.
    std::string collapsed;
    collapsed.reserve(result.size() + 1);
    std::size_t run = 0;
    for (const char c : result) {
        run = c == '\n' ? run + 1 : 0;
        if (run <= 2) {
            collapsed.push_back(c);
        }
    }
    if (collapsed.empty() || collapsed.back() != '\n') {
        collapsed.push_back('\n');
    }
    return collapsed;
}

bool writeAtomically(std::string_view text) {
    const auto written =
        Files::replace(std::string(Paths::hosts), text,
                       {.mode = 0644,
                        .rootOwned = true,
                        .temporaryPath = "/etc/.tarnvold.hosts." + std::to_string(::getpid())});
    if (!written) {
        if (written.error().stage == Files::WriteError::Stage::write) {
            Log::error("hosts write failed: " + written.error().description);
        }
        return false;
    }
    return true;
}

bool apply(const std::vector<std::string>& hostnames) {
    const std::string block = renderBlock(hostnames);
    const auto current = currentText();
    if (!current) {
        return false;
    }
    const std::string& text = *current;
    const auto span = locate(text);
    if (span && std::string_view(text).substr(span->begin, span->end - span->begin) == block) {
        return false;
    }
    if (!writeAtomically(replacingBlock(text, block))) {
        return false;
    }
    flushNameCaches();
    return true;
}

bool remove() {
    const auto text = currentText();
    if (!text || !locate(*text)) {
        return false;
    }
    if (!writeAtomically(replacingBlock(*text, std::nullopt))) {
        return false;
    }
    flushNameCaches();
    return true;
}

} // namespace tarnvold::HostsFile
