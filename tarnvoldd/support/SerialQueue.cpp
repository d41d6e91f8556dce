/*
 * Runs each queue's work on one thread that drives an asio io_context. The work guard keeps run()
 * from returning while the queue is idle. The destructor drops the guard so run() returns once the
 * posted work is done.
 */
#include "support/SerialQueue.hpp"

#include <memory>
#include <pthread.h>

namespace tarnvold {

SerialQueue::SerialQueue(std::string label)
    : label_(std::move(label)), guard_(asio::make_work_guard(context_)) {
    thread_ = std::thread([this] {
        // Thread names are limited to 15 characters: keep the end ("enforcer", "tamper").
        const std::string name = label_.size() > 15 ? label_.substr(label_.size() - 15) : label_;
        ::pthread_setname_np(::pthread_self(), name.c_str());
        context_.run();
    });
}

SerialQueue::~SerialQueue() {
    guard_.reset();
    if (thread_.joinable()) {
        thread_.join();
    }
}

bool SerialQueue::drain(std::chrono::milliseconds limit) {
    auto done = std::make_shared<std::promise<void>>();
    auto reached = done->get_future();
    // The promise is shared with the handler because drain may give up first, and the handler must
    // still find a live promise when it runs.
    asio::post(context_, [done] { done->set_value(); });
    return reached.wait_for(limit) == std::future_status::ready;
}

} // namespace tarnvold
