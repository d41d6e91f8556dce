/*
 * Makes a self-signed TLS identity for tests and runs a one-thread HTTP/1.1 server over plain TCP
 * or TLS. The constructor loads any identity into an SSL_CTX, binds and listens, reads back the
 * real port, and only then starts the thread that runs serve. serve takes connections one at a
 * time through acceptConnections, gives each 5 s read and write time-outs, and passes it to
 * handle. handle finishes the handshake, reads until the headers and a Content-Length body are
 * complete, records the request under lock_, then answers as answer_ says. The destructor stops
 * and joins that thread before closing the socket and freeing the context it uses.
 */
#include "HttpServer.hpp"

#include "AcceptLoop.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <functional>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace tarnvold::test {
namespace {

// Lets a unique_ptr call the OpenSSL free function given as a template argument, so keys,
// certificates and BIOs are freed on every exit, including when check throws.
template <class T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* pointer) const { Free(pointer); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Certificate = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

void check(bool ok, const char* what) {
    if (!ok) {
        throw std::runtime_error(std::string("test certificate: ") + what + " failed");
    }
}

// The certificate is both issuer and subject in the context because it signs itself; value uses
// OpenSSL's configuration syntax, such as "critical,CA:TRUE", and the extension is appended at the
// end (-1).
void addExtension(X509* certificate, int nid, const std::string& value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    check(extension != nullptr, "extension");
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
}

// The callback writes into a memory BIO and must return 1; the BIO's data is not NUL-terminated,
// so exactly size bytes are copied.
std::string pem(const std::function<int(BIO*)>& write) {
    Bio bio(BIO_new(BIO_s_mem()));
    check(write(bio.get()) == 1, "PEM");
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

// Whether an SSL call's result is a read or write that was interrupted before its time limit
// (EINTR). A socket with a receive or send time-out is never resumed after an interruption, not
// even by SA_RESTART: the call is made again. A time-out itself (EAGAIN) ends the connection.
bool interrupted(SSL* ssl, int result) {
    // errno counts only because every caller sets it to 0 right before the SSL call, so an EINTR
    // left over from an earlier call cannot make a failure look interrupted.
    const int error = SSL_get_error(ssl, result);
    return (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) && errno == EINTR;
}

// Reads or writes all of a buffer through the connection; false when it breaks.
struct Connection {
    // Used directly only when ssl is null; otherwise the SSL object reads and writes it.
    int fd;
    SSL* ssl;

    // Returns the first result that is not an interrupted failure: a byte count, 0 when the peer
    // closed, or a negative value on error or time-out. It makes one successful call and does not
    // fill the buffer.
    long read(char* buffer, int size) const {
        long count = 0;
        do {
            // Cleared so again sees errno from this call only.
            errno = 0;
            count = ssl != nullptr ? SSL_read(ssl, buffer, size) : ::read(fd, buffer, size);
        } while (count <= 0 && again(count));
        return count;
    }
    // True only when a single successful call took every byte; a short write gives false.
    bool write(const std::string& bytes) const {
        long written = 0;
        do {
            errno = 0;
            written = ssl != nullptr ? SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size()))
                                     : ::write(fd, bytes.data(), bytes.size());
        } while (written <= 0 && again(written));
        return written == static_cast<long>(bytes.size());
    }
    // Whether a call that gave result was interrupted, and is made again.
    bool again(long result) const {
        // On a plain socket only a negative result with EINTR repeats; 0 (closed) and EAGAIN
        // (time-out) end the loop.
        return ssl != nullptr ? interrupted(ssl, static_cast<int>(result))
                              : result < 0 && errno == EINTR;
    }
};

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Strips spaces and tabs at both ends: "  a b \t" gives "a b"; an all-blank text gives "".
std::string trim(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) {
        return "";
    }
    return text.substr(first, text.find_last_not_of(" \t") + 1 - first);
}

} // namespace

TlsIdentity makeSelfSigned(const std::string& hostName) {
    // A P-256 key, which also signs the certificate below with SHA-256.
    Key key(EVP_EC_gen("P-256"));
    check(key != nullptr, "key generation");
    Certificate certificate(X509_new());
    // Version value 2 is X.509 v3, which the extensions need.
    X509_set_version(certificate.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 1);
    // Valid from an hour before now to a day after now, in seconds from the current time.
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 86400);
    X509_set_pubkey(certificate.get(), key.get());
    X509_NAME* name = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(hostName.c_str()), -1, -1, 0);
    // Issuer equals subject (CN = hostName); with CA:TRUE and keyCertSign the certificate can be
    // trusted as its own authority, and the DNS subject alternative name is what clients match the
    // host name against.
    X509_set_issuer_name(certificate.get(), name);
    addExtension(certificate.get(), NID_basic_constraints, "critical,CA:TRUE");
    addExtension(certificate.get(), NID_key_usage, "critical,digitalSignature,keyCertSign");
    addExtension(certificate.get(), NID_subject_alt_name, "DNS:" + hostName);
    check(X509_sign(certificate.get(), key.get(), EVP_sha256()) > 0, "signing");
    return {pem([&](BIO* bio) { return PEM_write_bio_X509(bio, certificate.get()); }),
            pem([&](BIO* bio) {
                // No cipher and no password: the key PEM is unencrypted.
                return PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr,
                                                nullptr);
            })};
}

// The owner of the peer's end of a TCP connection on this machine, from the kernel's table of
// IPv4 sockets: the row whose local port is the peer's and whose remote port is ours.
std::optional<unsigned> peerUid(int client) {
    sockaddr_in peer{};
    sockaddr_in self{};
    socklen_t length = sizeof peer;
    // Only the peer's and our ports are compared below, not the addresses.
    if (::getpeername(client, reinterpret_cast<sockaddr*>(&peer), &length) != 0) {
        return std::nullopt;
    }
    length = sizeof self;
    ::getsockname(client, reinterpret_cast<sockaddr*>(&self), &length);
    std::FILE* table = std::fopen("/proc/net/tcp", "r");
    if (table == nullptr) {
        return std::nullopt;
    }
    std::optional<unsigned> uid;
    char line[512];
    while (std::fgets(line, sizeof line, table) != nullptr) {
        unsigned localAddress = 0, localPort = 0, remoteAddress = 0, remotePort = 0, state = 0;
        unsigned owner = 0;
        // Ports in the table are hexadecimal. For a client on port 40000 talking to our port 8443,
        // the client's row has local port 9C40 and remote port 20FB; its uid column is the owner.
        // The heading line does not parse and is skipped, and no matching row leaves nullopt.
        if (std::sscanf(line, " %*d: %8X:%4X %8X:%4X %2X %*s %*s %*s %u", &localAddress, &localPort,
                        &remoteAddress, &remotePort, &state, &owner) == 6 &&
            localPort == ntohs(peer.sin_port) && remotePort == ntohs(self.sin_port)) {
            uid = owner;
            break;
        }
    }
    std::fclose(table);
    return uid;
}

// Linear search with an exact compare, so the name must already be in lower case; the first match
// wins, and a missing header reads as "".
std::string HttpServer::Received::header(const std::string& lowerCaseName) const {
    for (const auto& [name, value] : headers) {
        if (name == lowerCaseName) {
            return value;
        }
    }
    return "";
}

HttpServer::HttpServer(const std::string& address, int port, std::optional<TlsIdentity> tls) {
    // A client that leaves before its answer is written (a browser that is ended, say) must not
    // end the test with SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    if (tls) {
        SSL_CTX* context = SSL_CTX_new(TLS_server_method());
        check(context != nullptr, "TLS context");
        context_ = context;
        Bio certificateBio(BIO_new_mem_buf(tls->certificatePem.data(),
                                           static_cast<int>(tls->certificatePem.size())));
        Certificate certificate(PEM_read_bio_X509(certificateBio.get(), nullptr, nullptr, nullptr));
        Bio keyBio(BIO_new_mem_buf(tls->keyPem.data(), static_cast<int>(tls->keyPem.size())));
        Key key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
        check(certificate && key && SSL_CTX_use_certificate(context, certificate.get()) == 1 &&
                  SSL_CTX_use_PrivateKey(context, key.get()) == 1,
              "loading the identity");
    }
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int yes = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, address.c_str(), &where.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 ||
        ::listen(fd_, 16) != 0) {
        ::close(fd_);
        throw std::runtime_error("test server: cannot listen on " + address + ":" +
                                 std::to_string(port));
    }
    // With port 0 the kernel chooses the port; it is read back here, before the thread starts.
    socklen_t length = sizeof where;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&where), &length);
    port_ = ntohs(where.sin_port);
    thread_ = std::thread([this] { serve(); });
}

HttpServer::~HttpServer() {
    // The accept loop and the silent answer notice stopping within 50 ms, and the endless answer
    // at its next write, so join returns before fd_ and context_ are released; SSL_CTX_free does
    // nothing for a plain server's null context.
    stopping_ = true;
    thread_.join();
    ::close(fd_);
    SSL_CTX_free(static_cast<SSL_CTX*>(context_));
}

std::vector<HttpServer::Received> HttpServer::received() const {
    // A copy taken under the lock, so the caller can use it while the server thread appends.
    const std::lock_guard guard(lock_);
    return received_;
}

void HttpServer::serve() {
    acceptConnections(fd_, stopping_, [this](int client) {
        // Counted before any reading, so connections that fail the handshake or send an incomplete
        // request count too.
        ++connections_;
        // With these time-outs a stalled read or write fails after 5 s with EAGAIN, which ends the
        // connection rather than repeating.
        timeval limit{5, 0};
        ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        handle(client);
    });
}

void HttpServer::handle(int client) {
    SSL* ssl = nullptr;
    if (context_ != nullptr) {
        ssl = SSL_new(static_cast<SSL_CTX*>(context_));
        SSL_set_fd(ssl, client);
        int accepted = 0;
        do {
            errno = 0;
            accepted = SSL_accept(ssl);
        } while (accepted != 1 && interrupted(ssl, accepted));
        // A failed handshake records nothing.
        if (accepted != 1) {
            SSL_free(ssl);
            return;
        }
    }
    const Connection connection{client, ssl};
    std::string bytes;
    char buffer[4096];
    std::size_t headerEnd = std::string::npos;
    std::size_t contentLength = 0;
    Received request;
    request.clientUid = peerUid(client);
    // Gathers bytes until the headers end, parses them once, then waits for the body. Example: a
    // blank line found at offset 40 with Content-Length 5 needs 49 bytes, and the body is bytes 44
    // to 48; any further bytes are ignored.
    for (;;) {
        if (headerEnd == std::string::npos) {
            headerEnd = bytes.find("\r\n\r\n");
            if (headerEnd != std::string::npos) {
                std::size_t start = 0;
                std::size_t end = bytes.find("\r\n");
                const std::string requestLine = bytes.substr(0, end);
                const auto space = requestLine.find(' ');
                request.method = requestLine.substr(0, space);
                // The target lies between the first and last space: in "GET /a HTTP/1.1" the
                // spaces are at 3 and 6, giving substr(4, 2) = "/a".
                request.target = requestLine.substr(space + 1, requestLine.rfind(' ') - space - 1);
                // Each header line runs from just after the previous CRLF up to headerEnd; it is
                // split at its first colon, the name lowered and the value trimmed.
                for (start = end + 2; start < headerEnd; start = end + 2) {
                    end = bytes.find("\r\n", start);
                    const std::string line = bytes.substr(start, end - start);
                    const auto colon = line.find(':');
                    request.headers.emplace_back(lower(line.substr(0, colon)),
                                                 trim(line.substr(colon + 1)));
                }
                const std::string length = request.header("content-length");
                contentLength = length.empty() ? 0 : std::stoul(length);
            }
        }
        if (headerEnd != std::string::npos && bytes.size() >= headerEnd + 4 + contentLength) {
            request.body = bytes.substr(headerEnd + 4, contentLength);
            break;
        }
        const long count = connection.read(buffer, sizeof buffer);
        // The client left or timed out before a complete request: nothing is recorded and no TLS
        // shutdown is sent.
        if (count <= 0) {
            if (ssl != nullptr) {
                SSL_free(ssl);
            }
            return;
        }
        bytes.append(buffer, static_cast<std::size_t>(count));
    }
    {
        // Recorded before answering, so a test sees the request even while a silent or endless
        // answer holds the connection.
        const std::lock_guard guard(lock_);
        received_.push_back(request);
    }
    // Read once per request, so a change applies from the next connection on.
    switch (answer_.load()) {
    case Answer::status: {
        std::string body;
        {
            const std::lock_guard guard(lock_);
            body = body_;
        }
        // Every answer closes the connection, so each connection carries at most one request.
        connection.write("HTTP/1.1 " + std::to_string(status_.load()) +
                         " Test\r\nContent-Length: " + std::to_string(body.size()) +
                         "\r\nConnection: close\r\n\r\n" + body);
        break;
    }
    case Answer::silent:
        // Waits until the client closes or errors (a readable socket whose read gives 0 or less)
        // or the server stops; bytes the client sends meanwhile are discarded.
        while (!stopping_) {
            pollfd waiting{client, POLLIN, 0};
            if (::poll(&waiting, 1, 50) > 0 && connection.read(buffer, sizeof buffer) <= 0) {
                break; // the client has gone
            }
        }
        break;
    case Answer::endless: {
        // Without Content-Length the body lasts until the connection closes; 64 KiB chunks are
        // written until a write fails (client gone or the 5 s send time-out) or the server stops.
        connection.write("HTTP/1.1 200 Test\r\nConnection: close\r\n\r\n");
        const std::string chunk(65536, 'x');
        while (!stopping_ && connection.write(chunk)) {
        }
        break;
    }
    }
    if (ssl != nullptr) {
        SSL_shutdown(ssl);
        SSL_free(ssl);
    }
}

} // namespace tarnvold::test
