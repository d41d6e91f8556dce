/*
 * Wraps libcurl for a GET and a POST, and looks up host addresses. perform sets up each easy
 * handle with the shared options, lets get or post add their own, runs it and reports curl's
 * result, its error text and the HTTP status. get and post turn that report into a Failure, marked
 * answered when the server replied. Global curl setup runs once, on first use. lookUp answers
 * numeric hosts itself; otherwise it uses getaddrinfo on Apple systems and the resolv.conf
 * resolvers elsewhere, keeping each address once in the order found.
 */
#include "support/Transfers.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <functional>
#include <memory>
#include <mutex>
#include <netdb.h>
#include <optional>
#include <resolv.h>
#include <sys/socket.h>
#include <vector>

namespace tarnvold::Transfers {
namespace {

constexpr long connectSeconds = 20;
constexpr long getSeconds = 60;
constexpr long postSeconds = 20;
// Only get turns redirects on, and then follows at most three.
constexpr long redirects = 3;

struct FreeEasy {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct FreeList {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// Where collect gathers a GET's body. limit is the most bytes kept, and overLimit records that
// collect refused more.
struct Download {
    std::string body;
    std::size_t limit;
    bool overLimit = false;
};

std::size_t collect(char* data, std::size_t size, std::size_t count, void* context) {
    auto* download = static_cast<Download*>(context);
    const std::size_t bytes = size * count;
    // Returning fewer bytes than offered makes curl end with a write error. get checks overLimit
    // first, so this is reported as a size failure. Example: limit 100, with 80 kept and 30
    // offered, stops here.
    if (download->body.size() + bytes > download->limit) {
        download->overLimit = true;
        return 0; // ends the transfer
    }
    download->body.append(data, bytes);
    return bytes;
}

// Drops a POST's reply; without a write callback, curl would write the body to standard output.
std::size_t discard(char*, std::size_t size, std::size_t count, void*) {
    return size * count;
}

// The answers of one DNS query of type for host, appended to addresses as numeric text.
void queryDns(res_state resolver, const std::string& host, int type,
              std::vector<std::string>& addresses) {
    std::vector<unsigned char> answer(8192);
    const int length = ::res_nquery(resolver, host.c_str(), ns_c_in, type, answer.data(),
                                    static_cast<int>(answer.size()));
    ns_msg message{};
    // A query that failed gives a length of 0 or less and adds nothing, as does an answer that
    // does not parse.
    if (length <= 0 || ::ns_initparse(answer.data(), length, &message) != 0) {
        return;
    }
    for (int i = 0; i < ns_msg_count(message, ns_s_an); ++i) {
        ns_rr record{};
        if (::ns_parserr(&message, ns_s_an, i, &record) != 0 || ns_rr_type(record) != type) {
            continue; // a CNAME on the way, or a record that does not parse
        }
        const int family = type == ns_t_a ? AF_INET : AF_INET6;
        const std::size_t size = type == ns_t_a ? 4 : 16;
        char text[INET6_ADDRSTRLEN] = {};
        // Only records whose data is exactly 4 bytes for A, or 16 for AAAA, become text. An
        // address already listed, from this query or the earlier one, is not added again.
        if (ns_rr_rdlen(record) == size &&
            ::inet_ntop(family, ns_rr_rdata(record), text, sizeof text) != nullptr &&
            std::find(addresses.begin(), addresses.end(), text) == addresses.end()) {
            addresses.emplace_back(text);
        }
    }
}

// How a transfer ended: curl's result with its error in words, and the server's status.
struct Done {
    CURLcode result;
    std::string error;
    // Stays 0 unless the transfer succeeded, since perform reads the status only then.
    long status = 0;
};

// One transfer of url over protocols within seconds, with what configure adds to the options
// every transfer has (no signals, the error in words).
Done perform(const std::string& url, const char* protocols, long seconds,
             const std::function<void(CURL*)>& configure) {
    static std::once_flag once;
    // curl_global_init is not thread-safe, so call_once makes the first transfer on any thread run
    // it exactly once.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    const std::unique_ptr<CURL, FreeEasy> curl(curl_easy_init());
    if (curl == nullptr) {
        return {CURLE_FAILED_INIT, "could not start a transfer"};
    }
    // curl writes its detailed message here during the transfer. When the buffer stays empty, the
    // generic text for the result code is used instead.
    char errorText[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, protocols);
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, seconds);
    // Stops curl from using signals for its timeouts, which matters when transfers run off the
    // main thread.
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, errorText);
    configure(curl.get());
    Done done{curl_easy_perform(curl.get()), ""};
    if (done.result != CURLE_OK) {
        done.error = errorText[0] != '\0' ? errorText : curl_easy_strerror(done.result);
    } else {
        curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &done.status);
    }
    return done;
}

} // namespace

std::string sizeText(std::size_t bytes) {
    constexpr std::size_t mebibyte = 1024 * 1024;
    return bytes % mebibyte == 0 && bytes != 0 ? std::to_string(bytes / mebibyte) + " MiB"
                                               : std::to_string(bytes) + " bytes";
}

std::expected<std::string, Failure> get(const std::string& url, std::size_t limit) {
    Download download{{}, limit};
    // The protocol list keeps the first request on https; the line below restricts redirects to
    // https separately.
    const Done done = perform(url, "https", getSeconds, [&download, limit](CURL* curl) {
        curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(curl, CURLOPT_MAXREDIRS, redirects);
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, connectSeconds);
        // Lets curl refuse a body whose announced size is already over the limit. collect catches
        // a body that grows past the limit without announcing it.
        curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limit));
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &download);
    });
    // Both ways of exceeding the limit give the same answered failure. This is checked before the
    // generic error because collect's refusal also ends in a curl error.
    if (download.overLimit || done.result == CURLE_FILESIZE_EXCEEDED) {
        return std::unexpected(Failure{true, "the download is larger than " + sizeText(limit)});
    }
    if (done.result != CURLE_OK) {
        return std::unexpected(Failure{false, "download failed: " + done.error});
    }
    // Only exactly 200 is accepted, so a 204 or 206 is also reported as an answer.
    if (done.status != 200) {
        return std::unexpected(Failure{true, "the server answered " + std::to_string(done.status)});
    }
    return std::move(download.body);
}

std::expected<void, Failure> post(const std::string& url, const std::string& body) {
    // An "Expect:" header with no value stops curl from sending Expect: 100-continue and waiting
    // for the server before the body. The list is freed on return, after perform has used it.
    curl_slist* list = curl_slist_append(nullptr, "Content-Type: application/json");
    list = curl_slist_append(list, "Expect:");
    const std::unique_ptr<curl_slist, FreeList> headers(list);
    const Done done = perform(url, "http,https", postSeconds, [&body, &headers](CURL* curl) {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        // The explicit size sends the whole body, zero bytes included, rather than stopping at the
        // first one.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
    });
    if (done.result != CURLE_OK) {
        return std::unexpected(Failure{false, done.error});
    }
    // Unlike get, any 2xx status counts as success.
    if (done.status < 200 || done.status > 299) {
        return std::unexpected(Failure{true, "the server answered " + std::to_string(done.status)});
    }
    return {};
}

std::optional<std::vector<std::string>> lookUp(const std::string& host) {
    // A numeric host is its own address, written as the system writes it.
    for (const int family : {AF_INET, AF_INET6}) {
        unsigned char bytes[16];
        char text[INET6_ADDRSTRLEN] = {};
        if (::inet_pton(family, host.c_str(), bytes) == 1 &&
            ::inet_ntop(family, bytes, text, sizeof text) != nullptr) {
            return std::vector<std::string>{text};
        }
    }
#ifdef __APPLE__
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // With SOCK_STREAM, getaddrinfo returns each address once rather than once per socket type.
    // The find below drops any repeats that remain.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* results = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &results) != 0 || results == nullptr) {
        return std::nullopt;
    }
    std::vector<std::string> addresses;
    for (const addrinfo* entry = results; entry != nullptr; entry = entry->ai_next) {
        char text[1025] = {};
        if (::getnameinfo(entry->ai_addr, entry->ai_addrlen, text, sizeof text, nullptr, 0,
                          NI_NUMERICHOST) != 0 ||
            text[0] == '\0') {
            continue;
        }
        if (std::find(addresses.begin(), addresses.end(), text) == addresses.end()) {
            addresses.emplace_back(text);
        }
    }
    ::freeaddrinfo(results);
#else
    // res_ninit reads resolv.conf into this state. A answers are added before AAAA answers.
    struct __res_state resolver {};
    if (::res_ninit(&resolver) != 0) {
        return std::nullopt;
    }
    std::vector<std::string> addresses;
    queryDns(&resolver, host, ns_t_a, addresses);
    queryDns(&resolver, host, ns_t_aaaa, addresses);
    ::res_nclose(&resolver);
#endif
    // A lookup that ran but found no address is reported the same way as one that failed.
    if (addresses.empty()) {
        return std::nullopt;
    }
    return addresses;
}

} // namespace tarnvold::Transfers
