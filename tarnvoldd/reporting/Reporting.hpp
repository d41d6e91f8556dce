#pragma once

#include "Installation.hpp"
#include "Paths.hpp"
#include "reporting/TamperLog.hpp"
#include "reporting/Telemetry.hpp"
#include "support/Log.hpp"
#include "support/SerialQueue.hpp"

#include <string>

namespace tarnvold {

// The reports of one process and the queues that write them: the daemon log, the tamper log and
// the telemetry counters, each on a serial queue of its own, all owned here. While it lives it is
// where the layers' messages go (one made while another lives takes over until it ends); a
// tamper finding fans out to the daemon log, the tamper log and
// the telemetry counter. Its end finishes the work its queues hold, then joins their threads.
class Reporting final : public Log::Sink {
public:
    // The daemon log, the tamper log and the counters of the installation.
    explicit Reporting(const Installation& installation);
    ~Reporting() override;
    Reporting(const Reporting&) = delete;
    Reporting& operator=(const Reporting&) = delete;

    void report(Log::Level level, std::string_view message) override;
    void tamperLogOnly(std::string_view message) override;
    void flush(std::chrono::milliseconds limit) override;
    std::string logFile() const override { return log_.path(); }
    std::string tamperLogFile() const override { return tamperLog_.path(); }

    TamperLog& tamperLog() { return tamperLog_; }
    Telemetry::Reporter& telemetry() { return telemetry_; }

private:
    // Destroyed in the reverse order: the counter's transfers outlive its queue, which may still
    // start one; a transfer that ends after that reports nothing back (see Reporter::close).
    SerialQueue logQueue_{"tarnvold.log"};
    SerialQueue tamperQueue_{"tarnvold.tamper"};
    SerialQueue transferQueue_{"tarnvold.telemetry.http"};
    SerialQueue telemetryQueue_{"tarnvold.telemetry"};
    Log::File log_;
    TamperLog tamperLog_;
    Telemetry::Reporter telemetry_;
    Log::Sink* previous_; // the sink before this one, attached again at the end
};

} // namespace tarnvold
