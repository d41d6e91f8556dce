// A list feed's lines, as a publisher could sign them: whatever they say, the feed either is
// refused with a reason or gives entries that are each a domain or a network of the kinds a feed
// may carry, and what it gives, made into a feed again, reads back the same. The bytes as they
// come, unsigned, are refused.

#include "Feed.hpp"
#include "Fuzz.hpp"

using namespace tarnvold;

namespace {

// A key for this target alone, so that every input reaches the parser behind the signature.
constexpr std::string_view secret =
    "-----BEGIN PRIVATE KEY-----\n"
    "MC4CAQAwBQYDK2VwBCIEIOYxJrEldFBnyMi2J3YLuZQD7aEDerc6TuXmfZbzfCvs\n"
    "-----END PRIVATE KEY-----\n";
constexpr std::string_view publicKey = "JmUoNT7ctDFPxAjHhqkcmnzyLyzQaQmPdO1Xa/pjkNY=";

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body = fuzz::bytes(data, size);
    const auto unsigned_ = Feed::verify(body, publicKey);
    fuzz::require(!unsigned_ || body.find("\nsignature ") != std::string_view::npos,
                  "a feed without a signature line is refused");

    const auto signedFeed = Feed::sign(secret, body);
    fuzz::require(signedFeed.has_value(), "the target's key signs");
    const auto contents = Feed::verify(*signedFeed, publicKey);
    if (!contents) {
        fuzz::require(!contents.error().empty(), "a refusal has a reason");
        return 0;
    }
    fuzz::require(contents->sequence >= 1, "a sequence number of 1 or more");
    for (const std::string& domain : contents->domains) {
        fuzz::require(Feed::isDomain(domain), "every domain is a domain");
    }
    for (const auto* networks : {&contents->doh, &contents->cidrs}) {
        for (const std::string& network : *networks) {
            fuzz::require(Feed::isNetwork(network), "every network is a network");
        }
    }
    const auto again = Feed::make(secret, *contents);
    fuzz::require(again.has_value(), "what a feed gave makes a feed");
    const auto back = Feed::verify(*again, publicKey);
    fuzz::require(back && back->sequence == contents->sequence &&
                      back->domains == contents->domains && back->doh == contents->doh &&
                      back->cidrs == contents->cidrs,
                  "a feed made of it reads back the same");
    return 0;
}
