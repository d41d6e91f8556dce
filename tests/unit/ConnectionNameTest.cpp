// How the kernel program reads the start of a connection: the server name of a TLS ClientHello
// and the host of an HTTP/1 request, judged as the name module judges a lookup, however the
// hello is split; and what it does with what it cannot read. The program's own parser, compiled
// as plain C (ServerNameHarness.c).
#include "ConnectionName.h"

#include "NameCases.hpp"
#include "ServerNameHarness.h"
#include "layers/connectionname/ConnectionNameMap.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace tarnvold {
namespace {

std::string number(std::size_t value, int bytes) {
    std::string out;
    for (int i = bytes - 1; i >= 0; --i) {
        out += static_cast<char>((value >> (8 * i)) & 0xff);
    }
    return out;
}

std::string extension(unsigned type, const std::string& body) {
    return number(type, 2) + number(body.size(), 2) + body;
}

// A ClientHello as browsers send them: a GREASE extension, the supported versions, a key share
// as large as a post-quantum one, and the server name (none when name is empty) first or last.
std::string handshake(const std::string& name, bool nameLast = true, std::size_t padding = 0) {
    const std::string serverName = extension(0, number(name.size() + 3, 2) + std::string(1, '\0') +
                                                    number(name.size(), 2) + name);
    std::string extensions = extension(0x0a0a, "");
    if (!nameLast && !name.empty()) {
        extensions += serverName;
    }
    extensions += extension(43, "\x02\x03\x04");
    extensions += extension(51, number(1220, 2) + number(0x11ec, 2) + number(1216, 2) +
                                    std::string(1216, '\x5a'));
    if (padding > 0) {
        extensions += extension(21, std::string(padding, '\0'));
    }
    if (nameLast && !name.empty()) {
        extensions += serverName;
    }
    const std::string body = "\x03\x03" + std::string(32, '\x11') + "\x20" +
                             std::string(32, '\x22') + number(4, 2) + "\x13\x01\x13\x02" +
                             std::string("\x01\x00", 2) + number(extensions.size(), 2) + extensions;
    return "\x01" + number(body.size(), 3) + body;
}

// The handshake in TLS records of at most fragment bytes each.
std::string records(const std::string& message, std::size_t fragment = 16384) {
    std::string out;
    for (std::size_t at = 0; at < message.size(); at += fragment) {
        const std::string part = message.substr(at, fragment);
        out += "\x16\x03\x01" + number(part.size(), 2) + part;
    }
    return out;
}

std::string hello(const std::string& name) {
    return records(handshake(name));
}

class ConnectionNameReading : public ::testing::Test {
protected:
    int read(const std::string& bytes) const {
        return tarnvold_test_read_start(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                        bytes.size(), entries_.data(), entries_.size());
    }

    const std::vector<std::uint64_t> entries_ = ConnectionNameMap::build(test::listed);
};

// The table the name module is held to: a connection that asks for a name gets the module's
// answer, where the table gives no reason for another.
TEST_F(ConnectionNameReading, ANameIsJudgedAsTheNameModuleJudgesIt) {
    for (const test::Case& each : test::cases()) {
        const bool refused = each.inConnection.value_or(each.blocked);
        const int expected = refused ? TARNVOLD_READ_REFUSE : TARNVOLD_READ_PASS;
        EXPECT_EQ(read(hello(each.name)), expected) << "server name " << each.name;
        EXPECT_EQ(read("GET / HTTP/1.1\r\nHost: " + each.name + "\r\nAccept: */*\r\n\r\n"),
                  expected)
            << "Host " << each.name;
    }
}

// The guardian's exceptions let a connection through exactly where the name module answers the
// name: the kernel compares whole names, never hashes.
TEST_F(ConnectionNameReading, TheGuardiansExceptionsPassWhatTheNameModuleAnswers) {
    const std::vector<tarnvold_allowed_key> keys = ConnectionNameMap::allowedKeys(test::allowed);
    ASSERT_EQ(keys.size(), test::allowed.size());
    const auto read = [&](const std::string& bytes) {
        return tarnvold_test_read_start_allowing(
            reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), entries_.data(),
            entries_.size(), keys.data(), keys.size());
    };
    for (const test::Case& each : test::allowedCases()) {
        const int expected = each.blocked ? TARNVOLD_READ_REFUSE : TARNVOLD_READ_PASS;
        EXPECT_EQ(read(hello(each.name)), expected) << "server name " << each.name;
        EXPECT_EQ(read("GET / HTTP/1.1\r\nHost: " + each.name + "\r\n\r\n"), expected)
            << "Host " << each.name;
    }
    EXPECT_EQ(ConnectionNameMap::allowedKeys({"a.b", "a.b", "*.a.b"}).size(), 2u);
}

// However the hello is split over segments, the program holds what came and reads it again:
// every part of it short of the name waits, none lets the connection go.
TEST_F(ConnectionNameReading, EveryStartOfAHelloShortOfItsNameWaitsForMore) {
    for (const std::size_t fragment : {std::size_t{16384}, std::size_t{700}, std::size_t{97}}) {
        for (const auto& [name, whole] :
             std::vector<std::pair<std::string, int>>{{"www.polymarket.com", TARNVOLD_READ_REFUSE},
                                                      {"example.org", TARNVOLD_READ_PASS}}) {
            const std::string bytes = records(handshake(name), fragment);
            ASSERT_LT(bytes.size(), TARNVOLD_FLOW_BYTES);
            for (std::size_t length = 1; length < bytes.size(); ++length) {
                ASSERT_EQ(read(bytes.substr(0, length)), TARNVOLD_READ_MORE)
                    << name << " in records of " << fragment << ", " << length << " bytes";
            }
            EXPECT_EQ(read(bytes), whole) << name << " in records of " << fragment;
        }
    }
    // A name sent first is judged as soon as it is all there.
    const std::string early = records(handshake("polymarket.com", false));
    EXPECT_EQ(read(early.substr(0, early.find("polymarket.com") + 14)), TARNVOLD_READ_REFUSE);
}

TEST_F(ConnectionNameReading, WhatNamesNoSiteGoesOn) {
    const std::vector<std::pair<std::string, std::string>> starts{
        {"a hello without a server name", hello("")},
        {"another handshake message", records("\x02" + number(4, 3) + "abcd")},
        {"a TLS alert", "\x15\x03\x03\x00\x02\x02\x28"},
        {"SSH", "SSH-2.0-OpenSSH_9.2p1 Debian-2\r\n"},
        {"HTTP/2 with prior knowledge", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"},
        {"a request of HTTP/1.0 without Host", "GET / HTTP/1.0\r\n\r\n"},
        {"an address in brackets", "GET / HTTP/1.1\r\nHost: [2001:db8::1]:80\r\n\r\n"},
        {"binary", std::string("\x00\xff\x10\x16", 4)},
    };
    for (const auto& [what, bytes] : starts) {
        EXPECT_EQ(read(bytes), TARNVOLD_READ_PASS) << what;
    }
    EXPECT_EQ(read("GE"), TARNVOLD_READ_MORE);
    EXPECT_EQ(read("\x16"), TARNVOLD_READ_MORE);
    EXPECT_EQ(read("GET / HTTP/1.1\r\nHost: example.org\r\n"), TARNVOLD_READ_MORE);
}

TEST_F(ConnectionNameReading, EveryWayAnHttpRequestNamesItsSiteIsJudged) {
    const std::vector<std::string> requests{
        "GET / HTTP/1.1\r\nHost: polymarket.com:8080\r\n\r\n",
        "GET / HTTP/1.1\r\nhost:POLYMARKET.COM.\r\n\r\n",
        "GET / HTTP/1.1\r\nHOST: \t polymarket.com \t\r\n\r\n",
        "GET / HTTP/1.1\nHost: polymarket.com\n\n",
        "GET / HTTP/1.1\r\nAccept: */*\r\nHost: example.org\r\nHost: polymarket.com\r\n\r\n",
        "GET http://polymarket.com/markets HTTP/1.1\r\nHost: example.org\r\n\r\n",
        "GET HTTPS://user:secret@Polymarket.com:443/x HTTP/1.1\r\nHost: example.org\r\n\r\n",
        "CONNECT polymarket.com:443 HTTP/1.1\r\n\r\n",
        "OPTIONS * HTTP/1.1\r\nHost: sports.polymarket.com\r\n\r\n",
        // Named before the bound, however much follows.
        "POST / HTTP/1.1\r\nHost: polymarket.com\r\nCookie: " + std::string(9000, 'c'),
    };
    for (const std::string& request : requests) {
        EXPECT_EQ(read(request), TARNVOLD_READ_REFUSE) << request.substr(0, 80);
    }
    EXPECT_EQ(read("GET / HTTP/1.1\r\nHost: polymarket.com.example.org\r\n\r\n"),
              TARNVOLD_READ_PASS);
    EXPECT_EQ(read("CONNECT example.org:443 HTTP/1.1\r\n\r\n"), TARNVOLD_READ_PASS);
}

// Past the bound the program cannot read on: a connection that has hidden its name beyond it is
// refused, one that named an unlisted site before it goes on.
TEST_F(ConnectionNameReading, ANameHiddenBeyondTheBoundIsRefused) {
    EXPECT_EQ(read(records(handshake("example.org", true, 9000))), TARNVOLD_READ_BOUND);
    EXPECT_EQ(read(records(handshake("example.org"), 20)), TARNVOLD_READ_BOUND); // 90 records
    EXPECT_EQ(read("GET / HTTP/1.1\r\nCookie: " + std::string(9000, 'c') +
                   "\r\nHost: example.org\r\n\r\n"),
              TARNVOLD_READ_BOUND);
    EXPECT_EQ(read("GET / HTTP/1.1\r\nHost: example.org\r\nCookie: " + std::string(9000, 'c')),
              TARNVOLD_READ_PASS);
    // A record of another type inside the hello hides the rest of it.
    std::string interleaved = records(handshake("example.org"), 300);
    interleaved.insert(305, "\x14\x03\x03\x00\x01\x01");
    EXPECT_EQ(read(interleaved), TARNVOLD_READ_BOUND);
}

TEST(ConnectionNameMap, HoldsEachFormOnceInOrderWithItsCountFirst) {
    const auto entries =
        ConnectionNameMap::build({"polymarket.com", "POLYMARKET.com.", "bücher.example", "  "});
    // polymarket.com once; bücher.example in its ASCII and its own form.
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0], 3u);
    EXPECT_TRUE(std::is_sorted(entries.begin() + 1, entries.end()));
    EXPECT_TRUE(std::adjacent_find(entries.begin() + 1, entries.end()) == entries.end());
    EXPECT_EQ(ConnectionNameMap::build({"bücher.example", "polymarket.com"}), entries);
    EXPECT_EQ(ConnectionNameMap::build({}), std::vector<std::uint64_t>{0});
}

} // namespace
} // namespace tarnvold
