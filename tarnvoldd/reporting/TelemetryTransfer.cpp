#include "Text.hpp"
#include "reporting/Telemetry.hpp"
#include "support/Log.hpp"
#include "support/NetworkHelper.hpp"

#include <curl/curl.h>

// The HTTP side of telemetry: the one post a day, made by the network helper, and the URL rule
// it shares with the packet filter.
namespace tarnvold::Telemetry {

bool post(const std::string& helper, const std::string& body, const std::string& url) {
    const auto sent = NetworkHelper::post(helper, url, body);
    if (!sent && !sent.error().answered) {
        Log::info("telemetry send failed: " + sent.error().reason);
    }
    return sent.has_value();
}

bool isURL(const std::string& text) {
    CURLU* url = curl_url();
    if (url == nullptr) {
        return false;
    }
    bool valid = false;
    if (curl_url_set(url, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK) {
        char* scheme = nullptr;
        char* host = nullptr;
        if (curl_url_get(url, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
            curl_url_get(url, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
            const std::string_view schemeText(scheme);
            valid = (schemeText == "http" || schemeText == "https") && host[0] != '\0' &&
                    Text::urlHost(text).has_value();
        }
        curl_free(scheme);
        curl_free(host);
    }
    curl_url_cleanup(url);
    return valid;
}

} // namespace tarnvold::Telemetry
