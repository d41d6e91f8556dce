#pragma once

#include "DaemonClient.hpp"
#include "Messages.hpp"

#include <QObject>
#include <QTimer>
#include <chrono>
#include <optional>
#include <string>

namespace tarnvold {

// The app's one state object: polls the daemon every three seconds and keeps what the panel
// shows. Lives on the interface thread; daemon calls run on threads of their own and their
// results come back to the interface thread in the order they arrive. A result that arrives
// after the object is gone is dropped.
class AppState : public QObject {
    Q_OBJECT

public:
    static constexpr double requestTimeout = 5.0;
    static constexpr std::chrono::milliseconds pollInterval{3000};

    // Starts the first poll at once and the timer. The client's socket is the daemon's unless a
    // test gives another.
    explicit AppState(DaemonClient client = DaemonClient(), QObject* parent = nullptr);

    // The last snapshot received; never cleared once set.
    const std::optional<Status>& status() const { return status_; }
    // Why the last poll failed; nothing after a successful one.
    const std::optional<std::string>& connectionError() const { return connectionError_; }
    // The reply to the last user request, or why it failed.
    const std::optional<std::string>& transientMessage() const { return transientMessage_; }

    // One status poll.
    void refresh();
    // Sends a user request (unlock, re-arm), shows its reply, then polls.
    void perform(Request request);

    void setStatus(std::optional<Status> status);
    void setConnectionError(std::optional<std::string> error);
    void setTransientMessage(std::optional<std::string> message);

signals:
    // Any of the three fields changed.
    void changed();

private:
    using Result = std::expected<Response, DaemonClient::Error>;
    void applyPoll(const Result& result);
    void applyReply(const Result& result);

    std::optional<Status> status_;
    std::optional<std::string> connectionError_;
    std::optional<std::string> transientMessage_;
    DaemonClient client_;
    QTimer timer_;
};

} // namespace tarnvold
