#pragma once

// A stand-in for the daemon's socket in the app's tests: records each request and answers it
// with the reply of the test's choosing, after a delay when asked.

#include "Messages.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarnvold::test {

class FakeDaemon {
public:
    // Listens on a fresh socket in a temporary directory of its own.
    FakeDaemon();
    ~FakeDaemon();
    FakeDaemon(const FakeDaemon&) = delete;
    FakeDaemon& operator=(const FakeDaemon&) = delete;

    const std::string& socketPath() const { return socketPath_; }

    void reply(Response response);
    void delay(std::chrono::milliseconds wait) { delay_ = wait.count(); }
    std::vector<Request> requests() const;

private:
    void serve();

    std::string directory_;
    std::string socketPath_;
    int fd_ = -1;
    std::atomic<bool> stopping_{false};
    std::atomic<long long> delay_{0};
    mutable std::mutex lock_;
    Response reply_{Response::Ok{"ok"}};
    std::vector<Request> requests_;
    std::thread thread_;
};

// A status snapshot with plausible numbers.
Status sampleStatus(Mode mode = Mode::armed);

} // namespace tarnvold::test
