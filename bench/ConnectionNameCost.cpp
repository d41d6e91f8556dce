// What the connection-name program costs per packet, run by the kernel on packets made here
// (BPF_PROG_TEST_RUN): an acknowledgement, a data segment of a connection under way, and a TLS
// ClientHello for an unlisted name, read to its end against a map of the shipped lists. Prints the
// median of seven runs of each, in nanoseconds per packet. Needs root (it loads a program);
// bench/connection-name.sh runs it in the sandbox.
#include "Blocklist.hpp"
#include "layers/connectionname/ConnectionNameFilter.hpp"
#include "layers/connectionname/ConnectionNameMap.hpp"

#include <openssl/ssl.h>

#include <algorithm>
#include <arpa/inet.h>
#include <bpf/bpf.h>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// The first record a TLS client sends for serverName, as OpenSSL makes it.
Bytes clientHello(const char* serverName) {
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(context);
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl, in, out);
    SSL_set_tlsext_host_name(ssl, serverName);
    SSL_set_connect_state(ssl);
    SSL_do_handshake(ssl); // wants to read the answer; the hello is written by then
    Bytes hello(static_cast<std::size_t>(BIO_pending(out)));
    BIO_read(out, hello.data(), static_cast<int>(hello.size()));
    SSL_free(ssl);
    SSL_CTX_free(context);
    return hello;
}

// An Ethernet frame with an IPv4 TCP segment from 10.0.0.1:40000 to 10.0.0.2:443 carrying payload.
Bytes frame(const Bytes& payload, std::uint8_t flags) {
    Bytes packet(14 + 20 + 20);
    packet[12] = 0x08; // IPv4
    unsigned char* ip = packet.data() + 14;
    ip[0] = 0x45;
    const std::uint16_t total = htons(static_cast<std::uint16_t>(40 + payload.size()));
    std::memcpy(ip + 2, &total, 2);
    ip[8] = 64;
    ip[9] = 6; // TCP
    const std::uint32_t source = htonl(0x0a000001), destination = htonl(0x0a000002);
    std::memcpy(ip + 12, &source, 4);
    std::memcpy(ip + 16, &destination, 4);
    unsigned char* tcp = ip + 20;
    const std::uint16_t sourcePort = htons(40000), destinationPort = htons(443);
    std::memcpy(tcp, &sourcePort, 2);
    std::memcpy(tcp + 2, &destinationPort, 2);
    const std::uint32_t sequence = htonl(1000);
    std::memcpy(tcp + 4, &sequence, 4);
    tcp[12] = 5 << 4;
    tcp[13] = flags;
    tcp[14] = 0xff;
    tcp[15] = 0xff;
    packet.insert(packet.end(), payload.begin(), payload.end());
    return packet;
}

// The median of seven runs, each the kernel's mean over many packets, in ns; -1 when it failed.
long long nanoseconds(int program, const Bytes& packet) {
    std::vector<long long> runs;
    for (int run = 0; run < 7; ++run) {
        LIBBPF_OPTS(bpf_test_run_opts, options, .data_in = packet.data(),
                    .data_size_in = static_cast<std::uint32_t>(packet.size()), .repeat = 100000);
        if (bpf_prog_test_run_opts(program, &options) != 0) {
            return -1;
        }
        runs.push_back(options.duration);
    }
    std::sort(runs.begin(), runs.end());
    return runs[runs.size() / 2];
}

} // namespace

int main() {
    using namespace tarnvold;
    const Blocklist lists =
        Blocklist::parse(Blocklist::readFiles(TARNVOLD_SOURCE_DIR "/blocklists"));
    const std::vector<std::uint64_t> entries = ConnectionNameMap::build(lists.baseDomains);
    ConnectionNameFilter::Memory memory;
    const auto program = ConnectionNameFilter::loadDetached(memory, entries);
    if (!program) {
        std::fprintf(stderr, "connectionNameCost: %s (root?)\n", program.error().c_str());
        return 1;
    }
    const Bytes hello = clientHello("unlisted-site.example");
    const struct {
        const char* what;
        Bytes packet;
    } cases[] = {
        {"an acknowledgement", frame({}, 0x10)},
        {"a data segment of a connection under way", frame(Bytes(1400, 'x'), 0x18)},
        {"a ClientHello for an unlisted name", frame(hello, 0x18)},
    };
    std::printf("program cost per packet (%zu names in the map, medians of 7 x 100000):\n",
                entries.size() - 1);
    for (const auto& c : cases) {
        std::printf("  %-42s %lld ns (%zu bytes)\n", c.what, nanoseconds(*program, c.packet),
                    c.packet.size());
    }
    return 0;
}
