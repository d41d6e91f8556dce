/*
 * Builds the byte image of the index that the name-service module reads, and answers lookups
 * against such an image held in memory. build expands each domain into its forms and adds one
 * record per allowed site as an exception. It sorts and deduplicates all names and hashes them
 * into a power-of-two number of buckets. It then writes a header, a fixed-size table of bucket
 * entries and the records each bucket holds. answer normalizes a name and hands it to the module's
 * own lookup through a read callback over the bytes, so the daemon judges names the way the module
 * does.
 */
#include "layers/hosts/NameIndex.hpp"

#include "NameLookup.h"
#include "seal/AllowedSites.hpp"
#include "support/DomainForms.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>

namespace tarnvold::NameIndex {
namespace {

// Little-endian whatever the host's byte order: 0x01020304 is stored as 04 03 02 01. The four
// bytes at at must already exist, since bytes is not grown here.
void putLe32(std::string& bytes, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        bytes[at + static_cast<std::size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xff);
    }
}

// Low half first, so a 64-bit field is two little-endian 32-bit halves.
void putLe64(std::string& bytes, std::size_t at, std::uint64_t value) {
    putLe32(bytes, at, static_cast<std::uint32_t>(value));
    putLe32(bytes, at + 4, static_cast<std::uint32_t>(value >> 32));
}

std::uint64_t hashOf(std::string_view name) {
    return tarnvold_name_hash(TARNVOLD_HASH_SEED, name.data(), name.size());
}

std::uint32_t labelCount(std::string_view name) {
    return 1 + static_cast<std::uint32_t>(std::count(name.begin(), name.end(), '.'));
}

struct MemorySource {
    std::string_view bytes;
};

// Read callback for the module's lookup over bytes in memory. An offset past the end is an error
// (-1), an offset at the end reads 0 bytes, and otherwise at most the bytes that are left are
// copied.
ssize_t readMemory(void* source, void* buffer, std::size_t size, std::uint64_t offset) {
    const std::string_view bytes = static_cast<MemorySource*>(source)->bytes;
    if (offset > bytes.size()) {
        return -1;
    }
    const std::size_t count = std::min<std::size_t>(size, bytes.size() - offset);
    std::memcpy(buffer, bytes.data() + offset, count);
    return static_cast<ssize_t>(count);
}

} // namespace

std::string build(const std::vector<std::string>& domains,
                  const std::vector<std::string>& allowed) {
    std::vector<std::string> names;
    names.reserve(domains.size() + allowed.size());
    for (const std::string& domain : domains) {
        for (std::string& form : DomainForms::of(domain)) {
            names.push_back(std::move(form));
        }
    }
    // An exception's record starts with a byte that no name holds (DomainForms keeps none).
    for (const std::string& site : allowed) {
        // Exception record: a zero byte, the under or exact marker, then the name. Names that are
        // empty, longer than TARNVOLD_NAME_MAX or that hold a zero byte are skipped.
        const auto [name, under] = AllowedSites::partsOf(site);
        if (name.empty() || name.size() > TARNVOLD_NAME_MAX || name.find('\0') != name.npos) {
            continue;
        }
        names.push_back(std::string(1, '\0') +
                        (under ? TARNVOLD_EXCEPTION_UNDER : TARNVOLD_EXCEPTION_EXACT) +
                        std::string(name));
    }
    // Sorting and dropping duplicates make the bytes depend only on the set of names, not on input
    // order or repeats. They also fix the order of records inside each bucket.
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    std::uint32_t maxLabels = 0;
    for (const std::string& name : names) {
        maxLabels = std::max(maxLabels, labelCount(name));
    }
    // Half the buckets empty on average; more buckets whenever one would overflow its limit.
    std::uint64_t buckets = std::bit_ceil(std::max<std::uint64_t>(2 * names.size(), 1));
    std::vector<std::vector<const std::string*>> table;
    // Example: 3 names give bit_ceil(6) = 8 buckets. Doubling keeps the count a power of two, so
    // buckets - 1 stays a valid mask. No names gives 1 bucket and mask 0.
    for (;;) {
        table.assign(buckets, {});
        std::vector<std::size_t> sizes(buckets, 0);
        bool fits = true;
        for (const std::string& name : names) {
            const std::uint64_t bucket = hashOf(name) & (buckets - 1);
            table[bucket].push_back(&name);
            // Each record costs one length byte plus its name, and the bucket's total is checked
            // against the limit.
            sizes[bucket] += 1 + name.size();
            fits = fits && sizes[bucket] <= TARNVOLD_INDEX_BUCKET_LIMIT;
        }
        if (fits) {
            break;
        }
        buckets *= 2;
    }
    // The records start right after the header and the bucket table. Each bucket's entry holds its
    // records' absolute start offset, their length and a check computed over them.
    const std::uint64_t recordsAt =
        TARNVOLD_INDEX_HEADER_SIZE + buckets * TARNVOLD_INDEX_BUCKET_SIZE;
    std::string bytes(recordsAt, '\0');
    for (std::uint64_t bucket = 0; bucket < buckets; ++bucket) {
        const std::uint64_t start = bytes.size();
        for (const std::string* name : table[bucket]) {
            bytes.push_back(static_cast<char>(name->size()));
            bytes += *name;
        }
        const std::uint64_t size = bytes.size() - start;
        const std::size_t entry = TARNVOLD_INDEX_HEADER_SIZE + bucket * TARNVOLD_INDEX_BUCKET_SIZE;
        putLe64(bytes, entry, start);
        putLe32(bytes, entry + 8, static_cast<std::uint32_t>(size));
        putLe32(bytes, entry + 12, tarnvold_bucket_check(bucket, bytes.data() + start, size));
    }
    // Header fields that are not set here stay zero.
    std::memcpy(bytes.data(), TARNVOLD_INDEX_MAGIC, 8);
    putLe32(bytes, 8, TARNVOLD_INDEX_VERSION);
    putLe32(bytes, 12, static_cast<std::uint32_t>(buckets));
    putLe32(bytes, 16, maxLabels);
    putLe64(bytes, 24, names.size());
    putLe64(bytes, 32, bytes.size());
    putLe64(bytes, 40, recordsAt);
    // The header hash covers bytes 0 to 59, so it is written last, after every other header field.
    putLe32(bytes, 60,
            static_cast<std::uint32_t>(tarnvold_name_hash(TARNVOLD_HASH_SEED, bytes.data(), 60)));
    return bytes;
}

// A name holding a zero byte is refused before c_str, which would cut it short. A negative length
// from normalization means the text is no name.
int answer(std::string_view index, std::string_view name) {
    char normalizedName[TARNVOLD_NAME_MAX + 1];
    const std::string given(name);
    if (given.find('\0') != std::string::npos) {
        return -1;
    }
    const int length = tarnvold_name_normalize(given.c_str(), normalizedName);
    if (length < 0) {
        return -1;
    }
    MemorySource source{index};
    return tarnvold_index_lookup(readMemory, &source, index.size(), normalizedName,
                                 static_cast<std::size_t>(length));
}

// Every answer other than listed, including a damaged index and -1, counts as not blocked.
bool blocks(std::string_view index, std::string_view name) {
    return answer(index, name) == TARNVOLD_LISTED;
}

} // namespace tarnvold::NameIndex
