/*
 * Frames the control socket's messages as one compact JSON object per line and carries them over a
 * Unix stream socket. A client connects with connectToSupervisor, sends an encoded request with
 * writeAll, then reads the answer with readLine and decodes it; the supervisor reads with
 * readLine, decodes the request and writes back an encoded reply. Both decoders turn malformed
 * input into an empty optional instead of an exception.
 */
#include "ControlSocket.hpp"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace launchd {

std::string encodeRequest(const std::vector<std::string>& arguments) {
    // dump() with no indent gives one line, and JSON escapes any line feed inside a string, so the
    // final "\n" is the only one and marks the end of the message.
    return nlohmann::json{{"arguments", arguments}}.dump() + "\n";
}

std::optional<std::vector<std::string>> decodeRequest(const std::string& line) {
    try {
        // Bad JSON, a missing "arguments" key and a value that is not a list of strings all throw
        // json exceptions, which become nullopt.
        return nlohmann::json::parse(line).at("arguments").get<std::vector<std::string>>();
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

std::string encodeReply(const Reply& reply) {
    // Replace rather than throw on output that is not UTF-8 (a job's arguments, say).
    return nlohmann::json{{"status", reply.status}, {"stdout", reply.out}, {"stderr", reply.err}}
               .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
           "\n";
}

std::optional<Reply> decodeReply(const std::string& line) {
    try {
        const auto json = nlohmann::json::parse(line);
        return Reply{json.at("status").get<int>(), json.at("stdout").get<std::string>(),
                     json.at("stderr").get<std::string>()};
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

int connectToSupervisor() {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copying at most size - 1 bytes into the zeroed address keeps sun_path zero-terminated.
    std::strncpy(address.sun_path, controlSocketPath, sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // close may change errno, so it is saved and restored for the caller.
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

bool writeAll(int fd, const std::string& text) {
    std::size_t sent = 0;
    while (sent < text.size()) {
        // MSG_NOSIGNAL makes a peer that has gone away an error return instead of a SIGPIPE that
        // would end the process.
        const ssize_t count = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            return false;
        }
        sent += static_cast<std::size_t>(count);
    }
    return true;
}

std::optional<std::string> readLine(int fd, std::size_t limit) {
    std::string line;
    char chunk[4096];
    while (line.size() < limit) {
        const ssize_t count = ::recv(fd, chunk, sizeof chunk, 0);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            return std::nullopt;
        }
        line.append(chunk, static_cast<std::size_t>(count));
        if (const auto end = line.find('\n'); end != std::string::npos) {
            // Bytes after the first line feed are dropped, since each side sends only one line.
            line.resize(end + 1);
            return line;
        }
    }
    return std::nullopt;
}

} // namespace launchd
