#include "layers/browsers/BrowserPolicy.hpp"

#include "Files.hpp"
#include "support/Log.hpp"
#include "support/OwnedFiles.hpp"
#include "support/PropertyList.hpp"

#include <nlohmann/json.hpp>
#include <plist/plist.h>

#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnvold::BrowserPolicy {
namespace {

constexpr std::string_view firefoxPolicyFile = "/Contents/Resources/distribution/policies.json";

PropertyList::Node chromiumPolicy() {
    plist_t policy = plist_new_dict();
    plist_dict_set_item(policy, "DnsOverHttpsMode", plist_new_string("off"));
    plist_dict_set_item(policy, "DnsOverHttpsTemplates", plist_new_string(""));
    plist_dict_set_item(policy, "BuiltInDnsClientEnabled", plist_new_bool(0));
    plist_dict_set_item(policy, "IncognitoModeAvailability", plist_new_uint(1));
    plist_t blocklist = plist_new_array();
    for (const char* pattern : {"*.onion", "chrome://net-internals", "chrome://flags"}) {
        plist_array_append_item(blocklist, plist_new_string(pattern));
    }
    plist_dict_set_item(policy, "URLBlocklist", blocklist);
    return PropertyList::Node(policy);
}

// Clears the way for a policy file or directory; what stood in it is a finding.
void makeWay(const std::string& path, bool directory, Findings& findings) {
    if (const auto found = Files::makeWay(path, directory)) {
        findings.push_back(path + " was " + *found + "; moved aside");
    }
}

std::string chromiumPath(const Installation& installation, std::string_view bundle) {
    return installation.path(managedPreferences) + "/" + std::string(bundle) + ".plist";
}

// A policy file at a fixed place: its directory made (0755) where missing, anything that is
// not a directory or a file moved out of the way, and the file rewritten only when its bytes
// differ, so that an unchanged file keeps its modification time.
void writePolicyFile(const std::string& path, const std::string& text, Findings& findings) {
    const std::filesystem::path directory = std::filesystem::path(path).parent_path();
    makeWay(directory.string(), true, findings);
    std::error_code ignored;
    if (!std::filesystem::is_directory(directory, ignored)) {
        std::filesystem::create_directories(directory, ignored);
        ::chmod(directory.c_str(), 0755);
    }
    makeWay(path, false, findings);
    if (Files::read(path) == text) {
        return;
    }
    // Replaced in one step, so that a browser starting up never reads half a policy.
    [[maybe_unused]] const auto written = OwnedFiles::replace(path, text, {.mode = 0644}, findings);
}

} // namespace

std::string chromiumPolicyXml() {
    return PropertyList::toXml(chromiumPolicy());
}

std::string chromiumPolicyJson() {
    nlohmann::json policy = PropertyList::toJson(chromiumPolicy().get());
    // On Linux Chromium's own resolver reads /etc/hosts and asks DNS itself, past the name-service
    // module that blocks listed names: it must resolve through the C library.
    policy["BuiltInDnsClientEnabled"] = false;
    // The kernel judges the name each connection asks for: the encrypted ClientHello would hide
    // it, and so would HTTP/3, whose hello is sealed with keys any observer can derive but the
    // kernel does not.
    policy["EncryptedClientHelloEnabled"] = false;
    policy["QuicAllowed"] = false;
    // nlohmann::json keeps object keys sorted.
    return policy.dump(2);
}

std::string firefoxPolicyText() {
    // nlohmann::json keeps object keys sorted.
    const nlohmann::json document = {{"policies",
                                      {{"DNSOverHTTPS", {{"Enabled", false}, {"Locked", true}}},
                                       {"Proxy", {{"Mode", "system"}, {"Locked", true}}},
                                       {"DisableFirefoxAccounts", false},
                                       {"BlockAboutConfig", true},
                                       {"DisablePrivateBrowsing", true}}}};
    return document.dump(2);
}

std::string linuxFirefoxPolicyText() {
    nlohmann::json document = nlohmann::json::parse(firefoxPolicyText());
    const nlohmann::json off = {{"Value", false}, {"Status", "locked"}};
    document["policies"]["Preferences"] = {{"network.dns.echconfig.enabled", off},
                                           {"network.dns.http3_echconfig.enabled", off},
                                           {"network.http.http3.enable", off}};
    return document.dump(2);
}

std::string firefoxPolicyTextFor(std::string_view path) {
    return path.ends_with(firefoxPolicyFile) ? firefoxPolicyText() : linuxFirefoxPolicyText();
}

Findings applyChromiumPolicy(const Installation& installation) {
    Findings findings;
    const PropertyList::Node policy = chromiumPolicy();
    const std::string xml = PropertyList::toXml(policy);
    const std::string directory = installation.path(managedPreferences);
    std::error_code ignored;
    makeWay(directory, true, findings);
    if (std::filesystem::create_directories(directory, ignored)) {
        ::chmod(directory.c_str(), 0755);
    }
    for (const std::string_view bundle : chromiumBrowsers) {
        const std::string path = chromiumPath(installation, bundle);
        makeWay(path, false, findings);
        const auto current = Files::read(path);
        if (current) {
            const PropertyList::Node existing = PropertyList::fromXml(*current);
            if (existing && PropertyList::equal(existing.get(), policy.get())) {
                continue;
            }
        }
        [[maybe_unused]] const auto written =
            OwnedFiles::replace(path, xml, {.mode = 0644}, findings);
    }
    const std::string json = chromiumPolicyJson();
    for (const std::string& path : linuxChromiumPolicyPaths(installation)) {
        writePolicyFile(path, json, findings);
    }
    return findings;
}

std::string flatpakChromiumPolicyFile() {
    return std::string(flatpakInstallation) +
           "/extension/org.chromium.Chromium.Extension.tarnvold/" +
           std::string(flatpakArchitecture) + "/1/policies/managed/" +
           std::string(linuxChromiumPolicyName);
}

std::string flatpakFirefoxPolicyFile() {
    return std::string(flatpakInstallation) + "/extension/org.mozilla.firefox.systemconfig/" +
           std::string(flatpakArchitecture) + "/stable/policies/policies.json";
}

namespace {

bool flatpakInstalled(const Installation& installation) {
    std::error_code ignored;
    return !flatpakArchitecture.empty() &&
           std::filesystem::is_directory(installation.path(flatpakInstallation), ignored);
}

} // namespace

std::vector<std::string> linuxChromiumPolicyPaths(const Installation& installation) {
    std::vector<std::string> paths;
    for (const std::string_view directory : linuxChromiumPolicyDirectories) {
        paths.push_back(installation.path(directory) + "/" + std::string(linuxChromiumPolicyName));
    }
    if (flatpakInstalled(installation)) {
        paths.push_back(installation.path(flatpakChromiumPolicyFile()));
    }
    return paths;
}

std::vector<std::string> firefoxPolicyPaths(const Installation& installation) {
    std::vector<std::string> paths;
    for (const std::string_view application : firefoxApplications) {
        if (const std::string bundle = installation.path(application); Files::exists(bundle)) {
            paths.push_back(bundle + std::string(firefoxPolicyFile));
        }
    }
    for (const std::string_view file : linuxFirefoxPolicyFiles) {
        paths.push_back(installation.path(file));
    }
    for (const std::string_view prefix : linuxFirefoxInstallations) {
        if (const std::string directory = installation.path(prefix);
            std::filesystem::is_directory(directory)) {
            paths.push_back(directory + "/distribution/policies.json");
        }
    }
    if (flatpakInstalled(installation)) {
        paths.push_back(installation.path(flatpakFirefoxPolicyFile()));
    }
    return paths;
}

Findings applyFirefoxPolicy(const Installation& installation) {
    Findings findings;
    for (const std::string& path : firefoxPolicyPaths(installation)) {
        // In an application bundle, Contents and Resources must be directories too.
        const std::filesystem::path distribution = std::filesystem::path(path).parent_path();
        for (const auto& directory :
             {distribution.parent_path().parent_path(), distribution.parent_path()}) {
            makeWay(directory.string(), true, findings);
        }
        writePolicyFile(path, firefoxPolicyTextFor(path), findings);
    }
    return findings;
}

void remove(const Installation& installation) {
    for (const std::string_view bundle : chromiumBrowsers) {
        ::unlink(chromiumPath(installation, bundle).c_str());
    }
    for (const std::string& path : linuxChromiumPolicyPaths(installation)) {
        ::unlink(path.c_str());
    }
    for (const std::string& path : firefoxPolicyPaths(installation)) {
        ::unlink(path.c_str());
    }
}

} // namespace tarnvold::BrowserPolicy
