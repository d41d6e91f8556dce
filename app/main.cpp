// Tarnvold: the menu bar app. Shows the daemon's state under a tray icon and offers unlock and
// re-arm; on first run it installs the protection service. It runs as the logged-in user.

#include "AppDelegate.hpp"
#include "Installer.hpp"
#include "TarnvoldApp.hpp"

#include <QApplication>
#include <QLocalServer>
#include <QLocalSocket>
#include <unistd.h>

namespace {

// One app per user: a second start asks the first to handle the reopen, then leaves.
QString instanceName() {
    return QStringLiteral("app.tarnvold.menubar.%1").arg(::getuid());
}

bool handedToRunningInstance() {
    QLocalSocket socket;
    socket.connectToServer(instanceName());
    if (!socket.waitForConnected(500)) {
        return false;
    }
    socket.write("reopen\n");
    socket.waitForBytesWritten(500);
    return true;
}

} // namespace

int main(int argc, char** argv) {
    // Before anything else, and without a window: print the install script when asked.
    if (tarnvold::InstallScriptHarness::runIfRequested(argc, argv)) {
        return 0;
    }
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Tarnvold"));
    // Only the tray icon and its panel: closing a window does not end the app.
    QApplication::setQuitOnLastWindowClosed(false);
    if (handedToRunningInstance()) {
        return 0;
    }

    tarnvold::TarnvoldApp app;
    tarnvold::AppDelegate delegate;
    QObject::connect(&app, &tarnvold::TarnvoldApp::reopened, &delegate,
                     [&delegate] { delegate.applicationShouldHandleReopen(); });
    QLocalServer reopen;
    QLocalServer::removeServer(instanceName());
    reopen.listen(instanceName());
    QObject::connect(&reopen, &QLocalServer::newConnection, &delegate, [&reopen, &delegate] {
        while (QLocalSocket* other = reopen.nextPendingConnection()) {
            other->deleteLater();
            delegate.applicationShouldHandleReopen();
        }
    });

    delegate.applicationDidFinishLaunching();
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        app.showPanel();
    }
    return QApplication::exec();
}
