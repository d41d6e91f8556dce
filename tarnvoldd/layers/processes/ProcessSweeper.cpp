#include "layers/processes/ProcessSweeper.hpp"

#include "Files.hpp"

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <filesystem>
#include <limits.h>
#include <map>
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

// Whether the ELF file open as fd names no interpreter: a static program, or the dynamic loader
// itself. A file that is no ELF file counts as one that does.
template <typename Header, typename ProgramHeader>
bool withoutInterpreter(int fd) {
    Header header{};
    if (::pread(fd, &header, sizeof header, 0) != static_cast<ssize_t>(sizeof header) ||
        header.e_phentsize != sizeof(ProgramHeader)) {
        return false;
    }
    for (unsigned i = 0; i < header.e_phnum; ++i) {
        ProgramHeader program{};
        const auto at = static_cast<off_t>(header.e_phoff + i * sizeof program);
        if (::pread(fd, &program, sizeof program, at) != static_cast<ssize_t>(sizeof program) ||
            program.p_type == PT_INTERP) {
            return false;
        }
    }
    return true;
}

bool runsWithoutInterpreter(pid_t pid) {
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    const int fd = ::open(link.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        return false;
    }
    unsigned char identity[EI_NIDENT] = {};
    bool without = false;
    if (::pread(fd, identity, sizeof identity, 0) == static_cast<ssize_t>(sizeof identity) &&
        std::equal(identity, identity + SELFMAG, ELFMAG)) {
        without = identity[EI_CLASS] == ELFCLASS64
                      ? withoutInterpreter<Elf64_Ehdr, Elf64_Phdr>(fd)
                      : identity[EI_CLASS] == ELFCLASS32 &&
                            withoutInterpreter<Elf32_Ehdr, Elf32_Phdr>(fd);
    }
    ::close(fd);
    return without;
}

// The files a process has mapped executable, other than its executable: for the dynamic loader
// run as a program ("ld.so /usr/sbin/openvpn"), the program it runs and that program's
// libraries, as the kernel names them.
std::vector<std::string> executableMappings(pid_t pid, const std::string& executable) {
    std::vector<std::string> paths;
    const auto maps = Files::read("/proc/" + std::to_string(pid) + "/maps");
    if (!maps) {
        return paths;
    }
    // "start-end perms offset dev inode   path"
    for (std::size_t at = 0; at < maps->size();) {
        const std::size_t end = std::min(maps->find('\n', at), maps->size());
        const std::string_view line = std::string_view(*maps).substr(at, end - at);
        at = end + 1;
        const std::size_t perms = line.find(' ');
        const std::size_t path = line.find('/');
        if (perms == std::string_view::npos || path == std::string_view::npos ||
            line.substr(perms + 1, 4).find('x') == std::string_view::npos) {
            continue;
        }
        std::string mapped(line.substr(path));
        if (mapped != executable && std::find(paths.begin(), paths.end(), mapped) == paths.end()) {
            paths.push_back(std::move(mapped));
        }
    }
    return paths;
}

std::vector<std::string> argumentsOf(pid_t pid) {
    std::vector<std::string> arguments;
    const std::string text = Files::read("/proc/" + std::to_string(pid) + "/cmdline").value_or("");
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = std::min(text.find('\0', at), text.size());
        arguments.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return arguments;
}

std::string baseName(std::string_view path) {
    return std::string(path.substr(path.rfind('/') + 1));
}

// Whether the interpreter that a script's first line names is the program running: the named
// one itself, or, through env, the one named after it.
bool interprets(std::string_view firstLine, const std::string& executable) {
    std::vector<std::string> words;
    for (std::size_t at = 2; at < firstLine.size();) {
        const std::size_t start = firstLine.find_first_not_of(" \t", at);
        if (start == std::string_view::npos) {
            break;
        }
        const std::size_t end = std::min(firstLine.find_first_of(" \t", start), firstLine.size());
        words.emplace_back(firstLine.substr(start, end - start));
        at = end;
    }
    if (words.empty()) {
        return false;
    }
    std::string interpreter = words.front();
    if (baseName(interpreter) == "env") {
        const auto named =
            std::find_if(words.begin() + 1, words.end(), [](const std::string& word) {
                return !word.starts_with('-') && word.find('=') == std::string::npos;
            });
        if (named == words.end()) {
            return false;
        }
        interpreter = *named;
    }
    std::error_code error;
    const auto real = std::filesystem::canonical(interpreter, error);
    return (!error && real.string() == executable) ||
           baseName(executable).starts_with(baseName(interpreter));
}

// The script a process runs: the first argument after the interpreter's options, when it names
// a file whose first line ("#!") names the running program as its interpreter. As the process
// gave it, made absolute from the process's working directory.
std::optional<std::string> scriptRun(pid_t pid, const std::string& executable) {
    const std::vector<std::string> arguments = argumentsOf(pid);
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument.empty() || argument.starts_with('-')) {
            continue; // the interpreter's own options
        }
        std::string path = argument;
        if (!path.starts_with('/')) {
            char directory[4096];
            const std::string link = "/proc/" + std::to_string(pid) + "/cwd";
            const ssize_t length = ::readlink(link.c_str(), directory, sizeof directory - 1);
            if (length <= 0) {
                return std::nullopt;
            }
            path = std::string(directory, static_cast<std::size_t>(length)) + "/" + path;
        }
        // Any user names any path here: only the start of a regular file is read.
        const auto head = Files::readStart(path, 256);
        if (!head) {
            return std::nullopt;
        }
        const std::string_view text(*head);
        if (!text.starts_with("#!") || !interprets(text.substr(0, text.find('\n')), executable)) {
            return std::nullopt;
        }
        return std::filesystem::path(path).lexically_normal().string();
    }
    return std::nullopt;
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
#ifdef __APPLE__
    // The system protects these directories on macOS; on Linux root writes where it likes.
    return named && !path.starts_with("/System/") && !path.starts_with("/usr/libexec/");
#else
    return named;
#endif
}

namespace {

// The path of the listed program that a process runs: its executable's, or, for the dynamic
// loader run as a program (which shows as the executable), the program the loader mapped.
// Nothing when it runs none.
std::optional<std::string> matchingProgram(pid_t pid, const std::string& executable,
                                           const std::vector<std::string>& lowerCasePatterns,
                                           std::map<std::string, bool>& loaders,
                                           ListedPrograms* programs) {
    if (matches(executable, lowerCasePatterns)) {
        return executable;
    }
    if (const auto script = scriptRun(pid, executable);
        script && matches(*script, lowerCasePatterns)) {
        return script;
    }
    if (programs != nullptr) {
        if (const auto program = programs->programOf("/proc/" + std::to_string(pid) + "/exe")) {
            return executable + " (the same program as " + *program + ")";
        }
    }
    auto [loader, added] = loaders.try_emplace(executable, false);
    if (added) {
        loader->second = runsWithoutInterpreter(pid);
    }
    if (loader->second) {
        for (const std::string& mapped : executableMappings(pid, executable)) {
            if (matches(mapped, lowerCasePatterns)) {
                return mapped;
            }
        }
    }
    return std::nullopt;
}

} // namespace

Findings sweep(const std::vector<std::string>& patterns, ListedPrograms* programs) {
    std::vector<std::string> killed;
    if (patterns.empty()) {
        return killed;
    }
    std::vector<std::string> lowered;
    for (const std::string& pattern : patterns) {
        lowered.push_back(lowerCase(pattern));
    }
    if (programs != nullptr) {
        programs->refresh(lowered, ListedPrograms::Clock::now());
    }
    const pid_t self = ::getpid();
    // Whether an executable names no interpreter, asked once per path in a sweep.
    std::map<std::string, bool> loaders;
    for (const pid_t pid : runningPIDs()) {
        if (pid == self || pid < 2) {
            continue;
        }
        const auto path = executablePath(pid);
        if (!path) {
            continue;
        }
        const auto judged = matchingProgram(pid, *path, lowered, loaders, programs);
        if (judged && ::kill(pid, SIGKILL) == 0) {
            killed.push_back("terminated " + *judged);
        }
    }
    return killed;
}

} // namespace tarnvold::ProcessSweeper
