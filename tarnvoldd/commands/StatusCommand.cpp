/*
 * Asks the system daemon for its status, waiting up to five seconds, and prints the answer to
 * standard output as labelled lines. An Ok or Denied reply is printed as its own message and still
 * exits 0; only an unreachable daemon exits 1. Optional values, the unlock end and whether names
 * are judged, print only when present. The list-update lines, the allowed sites and the recent
 * tamper events follow, the sites and events as indented lists.
 */
#include "DaemonClient.hpp"
#include "commands/Commands.hpp"

#include <cstdio>
#include <string>

namespace tarnvold::Commands {
namespace {

// "2026-03-01 14:05:09 +0000"
std::string utcDate(Timestamp moment) {
    std::string text = Wire::formatTimestamp(moment); // 2026-03-01T14:05:09Z
    // Index 10 holds the 'T' between date and time, and pop_back drops the trailing 'Z', so
    // 2026-03-01T14:05:09Z becomes 2026-03-01 14:05:09 before the offset is appended.
    text[10] = ' ';
    text.pop_back();
    return text + " +0000";
}

void line(const std::string& label, const std::string& value) {
    std::fputs((label + value + "\n").c_str(), stdout);
}

} // namespace

int status() {
    const auto reply = DaemonClient(Installation::system()).send(Request{Request::Status{}}, 5.0);
    if (!reply) {
        line("daemon unreachable: ", reply.error().description());
        return 1;
    }
    if (const auto* ok = std::get_if<Response::Ok>(&reply->value)) {
        line("ok(message: \"" + ok->message + "\")", "");
        return 0;
    }
    if (const auto* denied = std::get_if<Response::Denied>(&reply->value)) {
        line("denied(reason: \"" + denied->reason + "\")", "");
        return 0;
    }
    // Any reply that is neither Ok nor Denied is taken to be a Status; std::get throws
    // std::bad_variant_access if it is not.
    const Status& status = std::get<Status>(reply->value);
    line("mode:           ", modeText(status.mode));
    if (status.unlockedUntil) {
        line("unlocked until: ", utcDate(*status.unlockedUntil));
    }
    line("domains:        ", std::to_string(status.domainCount) + " base domains");
    line("networks:       ", std::to_string(status.cidrCount));
    line("pf active:      ", status.pfActive ? "true" : "false");
    line("hosts applied:  ", status.hostsApplied ? "true" : "false");
    if (status.connectionNamesJudged) {
        line("names judged:   ", *status.connectionNamesJudged ? "true" : "false");
    }
    for (const std::string& update : listUpdateLines(status, std::chrono::system_clock::now())) {
        line(update, "");
    }
    // An empty heading from allowedSitesLine skips the whole section, the sites included.
    if (const std::string allowed = allowedSitesLine(status); !allowed.empty()) {
        line(allowed + ":", "");
        for (const std::string& site : status.allowedSites) {
            line("  ", site);
        }
    }
    if (!status.recentTamperEvents.empty()) {
        line("recent tamper events:", "");
        for (const std::string& event : status.recentTamperEvents) {
            line("  ", event);
        }
    }
    return 0;
}

} // namespace tarnvold::Commands
