// Tarnvold: the menu bar app. Shows the daemon's state under a tray icon and offers unlock and
// re-arm; it runs as the logged-in user and holds no privileges.

#include "TarnvoldApp.hpp"

#include <QApplication>

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Tarnvold"));
    // Only the tray icon and its panel: closing the panel does not end the app.
    QApplication::setQuitOnLastWindowClosed(false);
    tarnvold::TarnvoldApp app;
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        app.showPanel();
    }
    return QApplication::exec();
}
