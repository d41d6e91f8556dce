#pragma once

#include "AppState.hpp"
#include "PanelView.hpp"

#include <QObject>
#include <QString>
#include <QSystemTrayIcon>
#include <memory>

namespace tarnvold {

// The application: the tray icon, whose shield shows the daemon's mode, and the panel that drops
// down under it. There is no main window.
class TarnvoldApp : public QObject {
    Q_OBJECT

public:
    TarnvoldApp();

    // "lock.shield.fill" while the daemon reports armed; "shield.slash" without a status or
    // while unlocked.
    static QString iconName(const AppState& state);

    AppState& state() { return state_; }
    PanelView& panel() { return *panel_; }

    // Drops the panel down under the tray icon (or shows it as a small window where the desktop
    // has no tray).
    void showPanel();

signals:
    // The user came back to the app through its tray icon.
    void reopened();

private:
    void updateIcon();

    AppState state_;
    std::unique_ptr<PanelView> panel_;
    QSystemTrayIcon tray_;
    QString shownIcon_;
};

} // namespace tarnvold
