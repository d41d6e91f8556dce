/*
 * Checks and produces signed list feeds. verify first refuses empty or oversized input and a bad
 * key. It then splits off the last line as the signature, checks it with Ed25519 over every byte
 * before it, and only then parses those bytes. make renders contents and parses the text back
 * under the same rules that verify applies before signing it. OpenSSL objects are held in
 * unique_ptrs with matching free functions, so every return path releases them.
 */
#include "Feed.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <arpa/inet.h>
#include <charconv>
#include <memory>

namespace tarnvold::Feed {
namespace {

// Sizes of a raw Ed25519 public key and signature.
constexpr std::size_t publicKeyBytes = 32;
constexpr std::size_t signatureBytes = 64;
constexpr std::string_view signaturePrefix = "signature ";
constexpr std::string_view sequencePrefix = "sequence ";
constexpr std::string_view madePrefix = "made ";

struct FreeKey {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct FreeContext {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
struct FreeBio {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using Key = std::unique_ptr<EVP_PKEY, FreeKey>;
using Context = std::unique_ptr<EVP_MD_CTX, FreeContext>;
using Bio = std::unique_ptr<BIO, FreeBio>;

std::string base64(std::string_view bytes) {
    // Room for 4 characters per started group of 3 bytes: 32 bytes need 44 characters, 64 bytes
    // need 88.
    std::string text(4 * ((bytes.size() + 2) / 3), '\0');
    const int written =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                        reinterpret_cast<const unsigned char*>(bytes.data()), int(bytes.size()));
    text.resize(static_cast<std::size_t>(std::max(written, 0)));
    return text;
}

// Strict base64: the standard alphabet, padded, nothing else (no spaces, no line breaks), and
// one text per value. The decoder refuses other characters inside; what it would skip or leave
// unread shows as a text that encodes back differently.
std::optional<std::string> fromBase64(std::string_view text) {
    // 4096 characters leaves ample room for the longest value read here, an 88-character
    // signature.
    if (text.empty() || text.size() % 4 != 0 || text.size() > 4096) {
        return std::nullopt;
    }
    // EVP_DecodeBlock counts padding as zero bytes, so its output is always a multiple of 3. An
    // 88-character signature ending in "==" decodes to 66 bytes, less 2 gives 64.
    const std::size_t padding = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
    std::string bytes(text.size() / 4 * 3, '\0');
    const int decoded =
        EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                        reinterpret_cast<const unsigned char*>(text.data()), int(text.size()));
    if (decoded < 0 || static_cast<std::size_t>(decoded) < padding) {
        return std::nullopt;
    }
    bytes.resize(static_cast<std::size_t>(decoded) - padding);
    // Re-encoding also catches stray bits in the last character before padding: "AB==" decodes to
    // the same single byte as "AA==" but encodes back as "AA==", so each value has exactly one
    // accepted text.
    if (base64(bytes) != text) {
        return std::nullopt;
    }
    return bytes;
}

Key publicKeyFrom(std::string_view base64Text) {
    const auto raw = fromBase64(base64Text);
    // Null unless the text is strict Base64 of exactly 32 bytes that OpenSSL takes as an Ed25519
    // key.
    if (!raw || raw->size() != publicKeyBytes) {
        return nullptr;
    }
    return Key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                           reinterpret_cast<const unsigned char*>(raw->data()),
                                           raw->size()));
}

bool signatureHolds(std::string_view signed_, std::string_view signature, EVP_PKEY* key) {
    const Context context(EVP_MD_CTX_new());
    // Ed25519 is verified in one shot with no separate digest, hence the null digest and the
    // single EVP_DigestVerify call. A failure at any step reads as a mismatch.
    return context != nullptr &&
           EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key) == 1 &&
           EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                            signature.size(),
                            reinterpret_cast<const unsigned char*>(signed_.data()),
                            signed_.size()) == 1;
}

// A line as a status may quote it: at most 60 characters, anything but printable ASCII as "?".
std::string quoted(std::string_view line) {
    // For example, a tab becomes "?", and a 70-character line shows its first 60 characters
    // followed by "...".
    std::string text = "\"";
    for (const char c : line.substr(0, 60)) {
        text += (c >= 0x20 && c < 0x7f) ? c : '?';
    }
    return text + (line.size() > 60 ? "...\"" : "\"");
}

std::string atLine(std::size_t number, const std::string& what) {
    return "line " + std::to_string(number) + ": " + what;
}

bool allDigits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The lines of text, which ends in a line feed.
std::vector<std::string_view> linesOf(std::string_view text) {
    // Each line without its line feed. Callers pass text that is empty or ends in a line feed:
    // verify cuts signed_ just after one, and render ends every line with one.
    std::vector<std::string_view> lines;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = text.find('\n', at);
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

// The signed part's lines read as the format says.
std::expected<Contents, std::string> parse(std::string_view signed_) {
    const auto lines = linesOf(signed_);
    // An empty signed part, which is what a feed holding only a signature line leaves, fails here.
    if (lines.empty() || lines[0] != firstLine) {
        return std::unexpected("the feed's format is not " + std::string(firstLine));
    }
    Contents contents;
    // The count is checked first so that lines[2] below exists.
    if (lines.size() < 3 || !lines[1].starts_with(sequencePrefix) ||
        !allDigits(lines[1].substr(sequencePrefix.size()))) {
        return std::unexpected(atLine(2, "no sequence number"));
    }
    const std::string_view number = lines[1].substr(sequencePrefix.size());
    const auto [end, error] =
        std::from_chars(number.data(), number.data() + number.size(), contents.sequence);
    // An overflowing number is refused by from_chars. A leading zero is refused so that each
    // number has one spelling: "042" fails, and "0" already fails as less than 1.
    if (error != std::errc{} || contents.sequence < 1 || number.starts_with('0')) {
        return std::unexpected(atLine(2, "no sequence number"));
    }
    const auto made = lines[2].starts_with(madePrefix)
                          ? Wire::parseTimestamp(lines[2].substr(madePrefix.size()))
                          : std::nullopt;
    if (!made) {
        return std::unexpected(atLine(3, "no time of making"));
    }
    contents.made = *made;
    // Set at each section header. Entries are checked with valid and stored in section, and a null
    // section means no header has been read yet.
    std::vector<std::string>* section = nullptr;
    bool (*valid)(std::string_view) = nullptr;
    std::vector<std::string_view> seen;
    for (std::size_t i = 3; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        const std::size_t number1 = i + 1;
        // Any line starting with "[" is a header, so "[domains] " with a trailing space is an
        // unknown section. A repeated header is refused rather than merged.
        if (line.starts_with('[')) {
            if (std::find(seen.begin(), seen.end(), line) != seen.end()) {
                return std::unexpected(atLine(number1, "section " + quoted(line) + " again"));
            }
            seen.push_back(line);
            if (line == "[domains]") {
                section = &contents.domains;
                valid = isDomain;
            } else if (line == "[doh]") {
                section = &contents.doh;
                valid = isNetwork;
            } else if (line == "[cidrs]") {
                section = &contents.cidrs;
                valid = isNetwork;
            } else if (line == "[processes]") {
                return std::unexpected(atLine(number1, "a feed cannot name processes"));
            } else {
                return std::unexpected(atLine(number1, "unknown section " + quoted(line)));
            }
            continue;
        }
        if (section == nullptr) {
            return std::unexpected(atLine(number1, quoted(line) + " before any section"));
        }
        // Checked before validation, so these lines get this message rather than a bad-entry one.
        if (line.starts_with('-') || line.starts_with('!') || line.starts_with("remove")) {
            return std::unexpected(atLine(number1, "a feed cannot remove entries"));
        }
        if (!valid(line)) {
            // The word is chosen by comparing the function pointer with isDomain.
            return std::unexpected(atLine(number1, quoted(line) + " is not a " +
                                                       (valid == isDomain ? "domain" : "network")));
        }
        // Copied into a string, because line views the caller's bytes.
        section->emplace_back(line);
    }
    // Sections may come in any order, be absent or be empty, so a feed with no entries is valid.
    return contents;
}

// Always writes all three headers in a fixed order, empty or not. Entries go out unchanged, so
// parsing the result gives back contents whose entries pass the checks. formatTimestamp may throw,
// which make catches.
std::string render(const Contents& contents) {
    std::string text = std::string(firstLine) + "\n";
    text += std::string(sequencePrefix) + std::to_string(contents.sequence) + "\n";
    text += std::string(madePrefix) + Wire::formatTimestamp(contents.made) + "\n";
    const std::pair<const char*, const std::vector<std::string>*> sections[] = {
        {"[domains]", &contents.domains}, {"[doh]", &contents.doh}, {"[cidrs]", &contents.cidrs}};
    for (const auto& [header, entries] : sections) {
        text += std::string(header) + "\n";
        for (const std::string& entry : *entries) {
            text += entry + "\n";
        }
    }
    return text;
}

int noPassphrase(char*, int, int, void*) {
    return 0; // an encrypted key is refused, never prompted for
}

} // namespace

bool isDomain(std::string_view text) {
    if (text.empty() || text.size() > 253) {
        return false;
    }
    // Labels are split at dots. The loop runs to at == size so the last label is checked too, and
    // a trailing dot yields an empty last label: "example.com." and "a..b" are refused.
    std::size_t labels = 0;
    std::string_view last;
    for (std::size_t at = 0; at <= text.size();) {
        const std::size_t end = std::min(text.find('.', at), text.size());
        const std::string_view label = text.substr(at, end - at);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-' ||
            !std::all_of(label.begin(), label.end(), [](char c) {
                return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
            })) {
            return false;
        }
        ++labels;
        last = label;
        at = end + 1;
    }
    return labels >= 2 && !allDigits(last);
}

bool isNetwork(std::string_view text) {
    const std::size_t slash = text.find('/');
    const std::string address(text.substr(0, slash));
    // A colon alone picks the family, and inet_pton then refuses anything that is not an address
    // of that family.
    const bool v6 = address.find(':') != std::string::npos;
    unsigned char bytes[16] = {};
    if (::inet_pton(v6 ? AF_INET6 : AF_INET, address.c_str(), bytes) != 1) {
        return false;
    }
    const int width = v6 ? 128 : 32;
    int prefix = width;
    if (slash != std::string_view::npos) {
        const std::string_view digits = text.substr(slash + 1);
        // The prefix is 1 to 3 digits with no leading zero, so "/08" and "/" fail. Without a slash
        // the entry is one address at full width.
        if (!allDigits(digits) || digits.size() > 3 || (digits.size() > 1 && digits[0] == '0')) {
            return false;
        }
        std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
    }
    if (prefix > width || prefix < (v6 ? 16 : 8)) {
        return false;
    }
    // Loopback and "this network" (IPv4); the block of ::, ::1 and mapped IPv4 (IPv6).
    return v6 ? (bytes[0] != 0 || bytes[1] != 0) : (bytes[0] != 127 && bytes[0] != 0);
}

std::expected<Contents, std::string> verify(std::string_view bytes, std::string_view publicKey) {
    if (bytes.empty()) {
        return std::unexpected("the download is empty");
    }
    // Size is checked before the key or the signature is touched.
    if (bytes.size() > maxBytes) {
        return std::unexpected("the feed is larger than 16 MiB");
    }
    const Key key = publicKeyFrom(publicKey);
    if (key == nullptr) {
        return std::unexpected("the public key is not an Ed25519 key in base64");
    }
    // The signature's line is the last one, whole: a download cut short has none.
    const std::size_t lastStart =
        bytes.ends_with('\n') ? bytes.rfind('\n', bytes.size() - 2) + 1 : std::string_view::npos;
    if (lastStart == std::string_view::npos ||
        !bytes.substr(lastStart).starts_with(signaturePrefix)) {
        return std::unexpected("the feed is truncated or unsigned");
    }
    const std::string_view signed_ = bytes.substr(0, lastStart);
    // The signature line without its closing line feed.
    const std::string_view line = bytes.substr(lastStart, bytes.size() - 1 - lastStart);
    const auto signature = fromBase64(line.substr(signaturePrefix.size()));
    if (!signature || signature->size() != signatureBytes ||
        !signatureHolds(signed_, *signature, key.get())) {
        return std::unexpected("signature does not match");
    }
    // Contents are parsed only after the signature has held.
    return parse(signed_);
}

std::optional<std::string> staleness(const Contents& contents, std::int64_t taken) {
    // Strictly greater is needed. With taken 42, feed 43 is news, and feed 42 gets "feed 42 is not
    // newer than feed 42".
    if (contents.sequence > taken) {
        return std::nullopt;
    }
    return "feed " + std::to_string(contents.sequence) + " is not newer than feed " +
           std::to_string(taken);
}

std::expected<KeyPair, std::string> generateKeyPair() {
    const Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    const Bio bio(BIO_new(BIO_s_mem()));
    if (key == nullptr || bio == nullptr ||
        PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) !=
            1) {
        return std::unexpected("could not make an Ed25519 key");
    }
    char* data = nullptr;
    // data points into the memory BIO and is copied into the result before the BIO is freed.
    const long size = BIO_get_mem_data(bio.get(), &data);
    std::string raw(publicKeyBytes, '\0');
    std::size_t rawSize = raw.size();
    if (EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(raw.data()),
                                    &rawSize) != 1 ||
        rawSize != publicKeyBytes) {
        return std::unexpected("could not read the new key's public half");
    }
    return KeyPair{std::string(data, static_cast<std::size_t>(size)), base64(raw)};
}

std::expected<std::string, std::string> sign(std::string_view secretPem, std::string_view text) {
    const Bio bio(BIO_new_mem_buf(secretPem.data(), int(secretPem.size())));
    const Key key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr)
                      : nullptr);
    // A PEM that needs a passphrase yields no key here and gets this error.
    if (key == nullptr || !EVP_PKEY_is_a(key.get(), "ED25519")) {
        return std::unexpected("the private key is not an Ed25519 key in PEM");
    }
    std::string signature(signatureBytes, '\0');
    std::size_t size = signature.size();
    const Context context(EVP_MD_CTX_new());
    if (context == nullptr ||
        EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                       reinterpret_cast<const unsigned char*>(text.data()), text.size()) != 1) {
        return std::unexpected("could not sign the feed");
    }
    signature.resize(size);
    // verify treats everything before the last line as signed, which is exactly text when text
    // ends in a line feed.
    return std::string(text) + std::string(signaturePrefix) + base64(signature) + "\n";
}

std::expected<std::string, std::string> make(std::string_view secretPem, const Contents& contents) {
    // A sequence below 1 is refused before rendering.
    if (contents.sequence < 1) {
        return std::unexpected("the sequence number must be 1 or more");
    }
    std::string text;
    try {
        text = render(contents);
    } catch (const Wire::EncodingError&) {
        return std::unexpected("the time of making cannot be written");
    }
    if (const auto parsed = parse(text); !parsed) {
        return std::unexpected(parsed.error());
    }
    return sign(secretPem, text);
}

} // namespace tarnvold::Feed
