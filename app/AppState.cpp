#include "AppState.hpp"

#include <QCoreApplication>
#include <QPointer>
#include <QThreadPool>
#include <algorithm>

namespace tarnvold {
namespace {

// Runs the request on a pool thread (the client blocks for up to the time-out) and hands the
// result to apply on the interface thread, unless the state is gone by then. The application
// waits for the pool's work before it ends.
template <class Apply>
void sendInBackground(QPointer<AppState> state, DaemonClient client, Request request, Apply apply) {
    QThreadPool::globalInstance()->start(
        [state, client = std::move(client), request = std::move(request), apply] {
            auto result = client.send(request, AppState::requestTimeout);
            QCoreApplication* application = QCoreApplication::instance();
            if (application == nullptr) {
                return;
            }
            QMetaObject::invokeMethod(
                application,
                [state, result = std::move(result), apply] {
                    if (state) {
                        apply(*state, result);
                    }
                },
                Qt::QueuedConnection);
        });
}

} // namespace

AppState::AppState(DaemonClient client, QObject* parent)
    : QObject(parent), client_(std::move(client)) {
    // Polls are not serialised: a slow daemon must not make requests queue behind them.
    QThreadPool* pool = QThreadPool::globalInstance();
    pool->setMaxThreadCount(std::max(pool->maxThreadCount(), 16));
    refresh();
    // The timer belongs to this object: it stops when the object goes.
    timer_.setInterval(pollInterval);
    connect(&timer_, &QTimer::timeout, this, &AppState::refresh);
    timer_.start();
}

void AppState::refresh() {
    sendInBackground(this, client_, Request{Request::Status{}},
                     [](AppState& state, const Result& result) { state.applyPoll(result); });
}

void AppState::perform(Request request) {
    sendInBackground(this, client_, std::move(request), [](AppState& state, const Result& result) {
        state.applyReply(result);
        state.refresh();
    });
}

void AppState::applyPoll(const Result& result) {
    if (!result) {
        setConnectionError(result.error().description());
        return;
    }
    if (const auto* snapshot = std::get_if<Status>(&result->value)) {
        status_ = *snapshot;
        connectionError_.reset();
        emit changed();
    } else if (const auto* denied = std::get_if<Response::Denied>(&result->value)) {
        setConnectionError(denied->reason);
    } else {
        setConnectionError(std::nullopt);
    }
}

void AppState::applyReply(const Result& result) {
    if (!result) {
        setTransientMessage(result.error().description());
    } else if (const auto* ok = std::get_if<Response::Ok>(&result->value)) {
        setTransientMessage(ok->message);
    } else if (const auto* denied = std::get_if<Response::Denied>(&result->value)) {
        setTransientMessage(denied->reason);
    }
}

void AppState::setStatus(std::optional<Status> status) {
    status_ = std::move(status);
    emit changed();
}

void AppState::setConnectionError(std::optional<std::string> error) {
    connectionError_ = std::move(error);
    emit changed();
}

void AppState::setTransientMessage(std::optional<std::string> message) {
    transientMessage_ = std::move(message);
    emit changed();
}

} // namespace tarnvold
