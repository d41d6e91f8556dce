#pragma once

#include "Wire.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnvold {

// A list feed: entries to add to the blocklists, signed with Ed25519 by the holder of the
// publisher's key. One text file, lines ending in a line feed:
//
//   tarnvold-feed 1
//   sequence 42
//   made 2026-12-14T01:00:00Z
//   [domains]
//   example-casino.com
//   [doh]
//   192.0.2.53
//   [cidrs]
//   198.51.100.0/24
//   signature <base64 of the 64-byte signature of every byte before this line>
//
// A feed only ever adds: it has no way to say "remove", and it cannot name processes (a pattern
// there kills programs, which no remote party may choose). The sequence number only grows from
// one feed to the next, so that an older feed cannot be passed off as news.
namespace Feed {

inline constexpr std::string_view firstLine = "tarnvold-feed 1";
// Larger downloads are refused whole, before anything is read of them.
inline constexpr std::size_t maxBytes = 16 * 1024 * 1024;

struct Contents {
    std::int64_t sequence = 0; // at least 1
    Timestamp made{};
    std::vector<std::string> domains; // for domains.txt
    std::vector<std::string> doh;     // for doh.txt: addresses or networks
    std::vector<std::string> cidrs;   // for cidrs.txt: addresses or networks

    bool operator==(const Contents&) const = default;
};

// The feed's contents when its signature is the publisher's (publicKey: base64, as keygen prints
// it) and every line reads as the format says; otherwise why not, in words for a status line
// ("signature does not match", "the download is empty", "line 7: ...").
std::expected<Contents, std::string> verify(std::string_view bytes, std::string_view publicKey);

// Why a verified feed is not news to lists that took feed `taken` last; nothing when it is.
std::optional<std::string> staleness(const Contents& contents, std::int64_t taken);

// A new key pair: the private key in PEM (PKCS #8) and the public key in base64 (32 bytes).
struct KeyPair {
    std::string secretPem;
    std::string publicKey;
};
std::expected<KeyPair, std::string> generateKeyPair();

// The signed feed of contents under the private key in PEM; an error when the key is not an
// Ed25519 private key or an entry could not be read back from the feed.
std::expected<std::string, std::string> make(std::string_view secretPem, const Contents& contents);

// text (the lines of a feed before its signature) with the signature line under the private key
// in PEM appended; an error when the key is not an Ed25519 private key. make checks what it signs;
// this does not.
std::expected<std::string, std::string> sign(std::string_view secretPem, std::string_view text);

// Whether text is an entry of each kind: a host name of two labels or more, in lower case,
// letters, digits and hyphens (international names in their xn-- form); an IPv4 or IPv6 address
// or network that leaves out loopback and is no wider than a /8 (IPv4) or a /16 (IPv6), so that
// no feed can cut a machine off the whole network.
bool isDomain(std::string_view text);
bool isNetwork(std::string_view text);

} // namespace Feed
} // namespace tarnvold
