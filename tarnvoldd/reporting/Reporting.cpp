/*
 * Sends the process's messages to the daemon log. A tamper finding additionally goes to the tamper
 * log and increments the telemetry counter. flush drains the log and tamper queues, each within
 * the limit.
 */
#include "reporting/Reporting.hpp"

namespace tarnvold {

Reporting::Reporting(const Installation& installation)
    : log_(logQueue_, installation.path(Log::path)),
      tamperLog_(tamperQueue_, installation.path(Paths::tamperLog)),
      telemetry_(telemetryQueue_, transferQueue_, installation), previous_(Log::attach(this)) {}

// Reattaches the previous sink before telemetry closes.
Reporting::~Reporting() {
    Log::attach(previous_);
    telemetry_.close();
}

void Reporting::report(Log::Level level, std::string_view message) {
    log_.write(level, message);
    if (level == Log::Level::tamper) {
        tamperLog_.record(message);
        telemetry_.record(Telemetry::Event::tamperDetected);
    }
}

void Reporting::tamperLogOnly(std::string_view message) {
    tamperLog_.record(message);
}

void Reporting::flush(std::chrono::milliseconds limit) {
    logQueue_.drain(limit);
    tamperQueue_.drain(limit);
}

} // namespace tarnvold
