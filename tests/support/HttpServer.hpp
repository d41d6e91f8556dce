#pragma once

// A small HTTP/1.1 server for tests, over plain TCP or TLS, that records every request it gets
// and answers each with a status of the test's choosing.

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tarnvold::test {

// A self-signed certificate (its own authority) for one host name, and its private key, in PEM.
struct TlsIdentity {
    std::string certificatePem;
    std::string keyPem;
};
TlsIdentity makeSelfSigned(const std::string& hostName);

class HttpServer {
public:
    struct Received {
        std::string method;
        std::string target;
        std::vector<std::pair<std::string, std::string>> headers; // names in lower case
        std::string body;
        // The user that owns the client's socket, as the kernel lists it (/proc/net/tcp).
        std::optional<unsigned> clientUid;

        std::string header(const std::string& lowerCaseName) const;
    };

    // How the next requests are answered: with the status and a body (the default: 200, none),
    // not at all until the server ends (silent), or with a body that never ends (endless).
    enum class Answer { status, silent, endless };

    // Listens on address:port (0: any free port); TLS with the identity when one is given.
    HttpServer(const std::string& address, int port, std::optional<TlsIdentity> tls = {});
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    int port() const { return port_; }
    // The status of the replies from now on (200 at first).
    void respondWith(int status) { status_ = status; }
    // The body of the replies from now on.
    void respondWithBody(std::string body) {
        const std::lock_guard guard(lock_);
        body_ = std::move(body);
    }
    void answer(Answer how) { answer_ = how; }
    // Every complete request so far, oldest first.
    std::vector<Received> received() const;
    // Connections accepted so far, complete requests or not.
    int connections() const { return connections_; }

private:
    void serve();
    void handle(int client);

    int fd_ = -1;
    int port_ = 0;
    void* context_ = nullptr; // SSL_CTX when serving TLS
    std::atomic<int> status_{200};
    std::atomic<Answer> answer_{Answer::status};
    std::string body_; // under lock_
    std::atomic<int> connections_{0};
    std::atomic<bool> stopping_{false};
    mutable std::mutex lock_;
    std::vector<Received> received_;
    std::thread thread_;
};

} // namespace tarnvold::test
