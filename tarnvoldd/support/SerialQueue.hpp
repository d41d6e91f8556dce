#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <functional>
#include <future>
#include <string>
#include <thread>

namespace tarnvold {

// A serial work queue: one thread runs posted work in order. Blocking work on one queue never
// holds up another. Destroying the queue finishes the work already posted, then joins.
class SerialQueue {
public:
    explicit SerialQueue(std::string label);
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    void post(std::function<void()> work) { asio::post(context_, std::move(work)); }

    // Runs work on the queue and waits for it. Must not be called from the queue itself.
    template <class Work>
    auto sync(Work work) -> decltype(work()) {
        std::packaged_task<decltype(work())()> task(std::move(work));
        auto result = task.get_future();
        asio::post(context_, [&task] { task(); });
        return result.get();
    }

    // Waits until the work posted so far has run, or the time is up.
    bool drain(std::chrono::milliseconds limit);

    bool isCurrent() const { return std::this_thread::get_id() == thread_.get_id(); }
    asio::io_context& context() { return context_; }
    const std::string& label() const { return label_; }

private:
    std::string label_;
    asio::io_context context_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::thread thread_;
};

} // namespace tarnvold
