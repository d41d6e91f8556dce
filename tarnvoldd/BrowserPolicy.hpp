#pragma once

#include "Installation.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace tarnvold {

// The third layer: the browsers' own enterprise policies switch off their encrypted DNS and
// private windows (and, for Firefox, proxy changes and about:config). Files are rewritten only
// where they differ. Called from the enforcer's queue only; nothing fails outward.
namespace BrowserPolicy {

inline constexpr std::string_view managedPreferences = "/Library/Managed Preferences";

inline constexpr std::string_view chromiumBrowsers[] = {
    "com.google.Chrome",   "com.google.Chrome.beta", "com.google.Chrome.canary",
    "com.brave.Browser",   "com.microsoft.edgemac",  "org.chromium.Chromium",
    "com.vivaldi.Vivaldi", "com.operasoftware.Opera"};

inline constexpr std::string_view firefoxApplications[] = {
    "/Applications/Firefox.app",         "/Applications/Firefox Developer Edition.app",
    "/Applications/Firefox Nightly.app", "/Applications/Librewolf.app",
    "/Applications/Waterfox.app",        "/Applications/Zen Browser.app"};

// The Chromium policy as an XML property list, and the Firefox policies.json text (sorted keys,
// the same bytes on every run).
std::string chromiumPolicyXml();
std::string firefoxPolicyText();

void applyChromiumPolicy(const Installation& installation);
void applyFirefoxPolicy(const Installation& installation);

// The policies.json paths of the Firefox-family applications that are installed.
std::vector<std::string> firefoxPolicyPaths(const Installation& installation);

// Deletes every policy file; the directories stay.
void remove(const Installation& installation);

} // namespace BrowserPolicy
} // namespace tarnvold
