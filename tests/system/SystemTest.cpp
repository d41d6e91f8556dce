/*
 * Gives the system tests direct control of the sandbox machine. Commands run through Shell in one
 * of three ways: plainly, as the nobody user through setpriv, or on a terminal of their own
 * through script. Files are written and read at their real paths, and conditions are polled.
 * Listeners, connection probes, network namespaces and a /proc scan check what the network and
 * processes do. Failures come back as exceptions from writeFile, editFile and Listener, as false
 * from the probes, and as empty text from readFile.
 */
#include "SystemTest.hpp"

#include "Files.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace tarnvold::system {

CommandResult run(const std::string& program, const std::vector<std::string>& arguments,
                  double timeout) {
    return Shell::run(program, arguments, timeout);
}

CommandResult runAsNobody(const std::string& program, const std::vector<std::string>& arguments) {
    // setpriv sets real and effective user and group to 65534 and drops supplementary groups, then
    // runs program with the caller's arguments after it. For example, runAsNobody("/bin/id",
    // {"-u"}) runs setpriv --reuid=65534 --regid=65534 --clear-groups /bin/id -u.
    std::vector<std::string> wrapped{"--reuid=65534", "--regid=65534", "--clear-groups", program};
    wrapped.insert(wrapped.end(), arguments.begin(), arguments.end());
    return Shell::run("/usr/bin/setpriv", wrapped, 30);
}

CommandResult runAtTerminal(const std::string& command, const std::string& prompt,
                            const std::string& typed) {
    // script(1) gives the command a terminal and copies what it shows to a file as it comes
    // (-f), where the prompt is looked for; its input is a pipe held open until it ends, since
    // the pipe's end would hang the command up. When the command ends before it asks, nothing
    // waits for the prompt, and what is typed goes nowhere.
    constexpr const char* session = R"(
trap '' PIPE
dir=$(mktemp -d)
mkfifo "$dir/typed"
{ script -qfec "$1" "$dir/shown"; echo $? > "$dir/ended"; } < "$dir/typed" &
exec 3> "$dir/typed"
until grep -qF -- "$2" "$dir/shown" 2> /dev/null || [ -e "$dir/ended" ]; do sleep 0.05; done
printf '%s\n' "$3" >&3
wait
exec 3>&-
status=$(cat "$dir/ended")
rm -rf "$dir"
exit "$status"
)";
    // The script goes in as the -c text and "sh" fills $0, so command, prompt and typed arrive as
    // $1, $2 and $3 and are never spliced into shell source. The 60 s limit covers both the wait
    // for the prompt and the command's run.
    return Shell::run("/bin/sh", {"-c", session, "sh", command, prompt, typed}, 60);
}

void writeFile(const std::string& path, const std::string& text, mode_t mode) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    // close flushes the stream, so checking it afterwards also catches a failed write. chmod runs
    // on every call because an existing file keeps its old mode and a new one gets 0666 less the
    // umask.
    if (!out || ::chmod(path.c_str(), mode) != 0) {
        throw std::runtime_error("cannot write " + path);
    }
}

void editFile(const std::string& path, const std::string& text, mode_t mode) {
    if (!Files::replace(path, text, {.mode = mode})) {
        throw std::runtime_error("cannot replace " + path);
    }
}

std::string readFile(const std::string& path) {
    return Files::read(path).value_or("");
}

void trustCertificate(const std::string& pem) {
    ::mkdir("/etc/ssl", 0755);
    ::mkdir("/etc/ssl/certs", 0755);
    // The PEM is appended to whatever bundle is there, so authorities already trusted stay
    // trusted, and a missing bundle starts as the PEM alone; a mkdir that fails because the
    // directory exists does no harm.
    writeFile("/etc/ssl/certs/ca-certificates.crt",
              readFile("/etc/ssl/certs/ca-certificates.crt") + pem);
}

bool exists(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    // Searching again from at + 1 instead of past the whole match counts overlaps: "aa" occurs
    // twice in "aaa". An empty part matches at each position 0 through text.size(), so it counts
    // text.size() + 1.
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The condition is tried before the clock, so it runs at least once even with a zero limit.
    // The whole wait can overrun limit by one 50 ms sleep plus one call.
    for (;;) {
        if (condition()) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

Listener::Listener(const std::string& on, int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET, on.c_str(), &address.sin_addr) != 1) {
        throw std::runtime_error("not an address: " + on);
    }
    // getsockname reads back the bound address, so port 0, where the kernel picks a free port,
    // becomes the real number in port_.
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("cannot listen");
    }
    port_ = ntohs(address.sin_port);
    // The thread captures the descriptor and its own copy of the shared counter, not this, so the
    // counter it increments stays alive as long as the thread holds it.
    acceptor_ = std::thread([fd = fd_, connections = connections_] {
        for (;;) {
            const int connection = ::accept(fd, nullptr, nullptr);
            if (connection >= 0) {
                ++*connections;
                ::close(connection);
            } else if (errno == EINVAL || errno == EBADF) {
                return; // shut down
            }
            // Otherwise a connection aborted before it was taken, or the like: go on.
        }
    });
}

Listener::~Listener() {
    ::shutdown(fd_, SHUT_RDWR);
    // shutdown wakes the thread blocked in accept. It is joined before close so the descriptor
    // number cannot go to a new file while accept might still use it.
    acceptor_.join();
    ::close(fd_);
}

bool canConnect(const std::string& address, int port, std::chrono::milliseconds limit) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, address.c_str(), &target.sin_addr);
    // The socket is non-blocking, so poll bounds the wait rather than the kernel's own connect
    // timeout. A connect that completes at once counts as connected. EINPROGRESS is followed by a
    // wait for writability within limit, and SO_ERROR then tells an established connection from a
    // refused one. A poll timeout or any other connect error leaves the result false.
    bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0;
    if (!connected && errno == EINPROGRESS) {
        pollfd wait{fd, POLLOUT, 0};
        if (::poll(&wait, 1, static_cast<int>(limit.count())) == 1) {
            int error = 0;
            socklen_t length = sizeof error;
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
            connected = error == 0;
        }
    }
    ::close(fd);
    return connected;
}

bool inNetworkNamespace(const std::string& name, const std::function<void()>& function) {
    bool entered = false;
    std::thread([&] {
        const int target = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        // setns with CLONE_NEWNET moves only the calling thread, so a new thread does the work and
        // the test's thread stays in its own namespace. join waits for function before entered is
        // read.
        entered = target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
        if (target >= 0) {
            ::close(target);
        }
        if (entered) {
            function();
        }
    }).join();
    return entered;
}

bool routeGuestToFar() {
    return run("/bin/sh",
               {"-c",
                "ip netns add guest && ip netns add far && "
                "ip link add lan1 type veth peer name g0 && ip link set g0 netns guest && "
                "ip link add wan1 type veth peer name f0 && ip link set f0 netns far && "
                "ip addr add 10.97.0.1/24 dev lan1 && ip link set lan1 up && "
                "ip addr add 10.96.0.1/24 dev wan1 && ip link set wan1 up && "
                "ip netns exec guest sh -c 'ip link set lo up && ip addr add 10.97.0.2/24 dev g0 "
                "&& "
                "ip link set g0 up && ip route add default via 10.97.0.1' && "
                "ip netns exec far sh -c 'ip link set lo up && ip addr add 10.96.0.2/24 dev f0 && "
                "ip link set f0 up && ip route add default via 10.96.0.1' && "
                "echo 1 > /proc/sys/net/ipv4/ip_forward"})
        .succeeded();
}

std::vector<pid_t> processesWithArgument(const std::string& argument) {
    std::vector<pid_t> found;
    DIR* proc = ::opendir("/proc");
    while (const dirent* entry = proc != nullptr ? ::readdir(proc) : nullptr) {
        const pid_t pid = std::atoi(entry->d_name);
        if (pid <= 0) {
            continue;
        }
        const std::string commandLine =
            Files::read("/proc/" + std::string(entry->d_name) + "/cmdline").value_or("");
        std::size_t start = 0;
        while (start < commandLine.size()) {
            const std::size_t end = commandLine.find('\0', start);
            if (commandLine.substr(start, end - start) == argument) {
                found.push_back(pid);
                break;
            }
            // A last argument without a trailing NUL gives end npos, so substr takes the rest and
            // start jumps to the end. Each argument is compared whole, so "abc" does not match
            // "xabc".
            start = end == std::string::npos ? commandLine.size() : end + 1;
        }
    }
    if (proc != nullptr) {
        ::closedir(proc);
    }
    return found;
}

} // namespace tarnvold::system

// These tests change /etc, pf and the job supervisor: refuse to run anywhere but the sandbox.
int main(int argc, char** argv) {
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    if (std::string(host) != "tarnvold-sandbox") {
        std::fputs("system tests run only inside scripts/sandbox\n", stderr);
        // Status 2 sets a refusal apart from RUN_ALL_TESTS, which returns 0 or 1.
        return 2;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
