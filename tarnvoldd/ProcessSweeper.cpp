#include "ProcessSweeper.hpp"

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <limits.h>
#include <optional>
#include <unistd.h>

namespace tarnvold::ProcessSweeper {
namespace {

std::string lowerCase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The executable path of a process from /proc; nothing when it has ended or has none (kernel
// threads).
std::optional<std::string> executablePath(pid_t pid) {
    char path[4096];
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    const ssize_t length = ::readlink(link.c_str(), path, sizeof path - 1);
    if (length <= 0) {
        return std::nullopt;
    }
    return std::string(path, static_cast<std::size_t>(length));
}

} // namespace

std::vector<pid_t> runningPIDs() {
    std::vector<pid_t> pids;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) {
        return pids;
    }
    while (const dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (*end == '\0' && pid > 0 && pid <= INT_MAX) {
            pids.push_back(static_cast<pid_t>(pid));
        }
    }
    ::closedir(proc);
    return pids;
}

bool matches(const std::string& path, const std::vector<std::string>& lowerCasePatterns) {
    const std::string lowered = lowerCase(path);
    const bool named = std::any_of(
        lowerCasePatterns.begin(), lowerCasePatterns.end(),
        [&](const std::string& pattern) { return lowered.find(pattern) != std::string::npos; });
    return named && !path.starts_with("/System/") && !path.starts_with("/usr/libexec/");
}

std::vector<std::string> sweep(const std::vector<std::string>& patterns) {
    std::vector<std::string> killed;
    if (patterns.empty()) {
        return killed;
    }
    std::vector<std::string> lowered;
    for (const std::string& pattern : patterns) {
        lowered.push_back(lowerCase(pattern));
    }
    const pid_t self = ::getpid();
    for (const pid_t pid : runningPIDs()) {
        if (pid == self || pid < 2) {
            continue;
        }
        const auto path = executablePath(pid);
        if (!path || !matches(*path, lowered)) {
            continue;
        }
        if (::kill(pid, SIGKILL) == 0) {
            killed.push_back(*path);
        }
    }
    return killed;
}

} // namespace tarnvold::ProcessSweeper
