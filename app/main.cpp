// Tarnvold: the menu bar app. Shows the daemon's state under a tray icon and offers unlock and
// re-arm; on first run it installs the protection service. It runs as the logged-in user.

#include "AppDelegate.hpp"
#include "Installer.hpp"
#include "Paths.hpp"
#include "TarnvoldApp.hpp"

#include <QApplication>
#include <QLocalServer>
#include <QLocalSocket>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

// One app per user: a second start asks the first to handle the reopen, then leaves.
QString instanceName() {
    return QStringLiteral("app.tarnvold.menubar.%1").arg(::getuid());
}

bool isRunning(QLocalSocket& socket) {
    socket.connectToServer(instanceName());
    return socket.waitForConnected(500);
}

bool handedToRunningInstance() {
    QLocalSocket socket;
    if (!isRunning(socket)) {
        return false;
    }
    socket.write("reopen\n");
    socket.waitForBytesWritten(500);
    return true;
}

// "--at-login" is how the desktop's autostart entry starts the app: it does what the launch
// agent does, so only while the protection's agent is installed, and never as a second copy
// (nor does it open the running one's window).
bool atLogin(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--at-login") == 0) {
            return true;
        }
    }
    return false;
}

bool agentInstalled() {
    return ::access(std::string(tarnvold::Paths::appAgentPlist).c_str(), F_OK) == 0;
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
    if (atLogin(argc, argv)) {
        QLocalSocket running;
        if (!agentInstalled() || isRunning(running)) {
            return 0;
        }
    } else if (handedToRunningInstance()) {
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
