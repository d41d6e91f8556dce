// Renders the panel in each state that matters to PNG files, for a reviewer to look at:
//   panelScreenshots OUTPUT-DIRECTORY
// Exits non-zero when an image is missing, empty or blank.

#include "FakeDaemon.hpp"
#include "PanelView.hpp"

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QLineEdit>
#include <QPushButton>
#include <QSet>
#include <cstdio>
#include <functional>

using namespace std::chrono_literals;
using namespace tarnvold;

namespace {

using Clock = std::chrono::system_clock;

struct Scene {
    const char* name;
    std::function<void(AppState&, PanelView&)> set;
};

std::vector<std::string> tamperLines() {
    const auto stamp = [](std::chrono::minutes ago) {
        return Wire::formatTimestamp(Clock::now() - ago) + "\t";
    };
    return {stamp(3min) + "/etc/hosts block was missing or altered; restored",
            stamp(9min) + "terminated /Applications/Some VPN.app/Contents/MacOS/Some VPN Helper "
                          "with a very long path that needs eliding in the middle",
            stamp(40min) + "wrong guardian password (attempt 2)",
            "a line that is not in the tamper-log form",
            stamp(90min) + "fifth entry, not shown",
            stamp(95min) + "sixth entry, not shown"};
}

// Whether the image holds a drawing: not null and more than a handful of colours.
bool drawn(const QImage& image) {
    if (image.isNull() || image.width() == 0 || image.height() == 0) {
        return false;
    }
    QSet<QRgb> colours;
    for (int y = 0; y < image.height(); y += 2) {
        for (int x = 0; x < image.width(); x += 2) {
            colours.insert(image.pixel(x, y));
        }
    }
    return colours.size() > 8;
}

} // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: panelScreenshots OUTPUT-DIRECTORY\n");
        return 2;
    }
    const QDir output(QString::fromLocal8Bit(argv[1]));
    if (!output.mkpath(QStringLiteral("."))) {
        std::fprintf(stderr, "cannot create %s\n", argv[1]);
        return 1;
    }
    // A daemon that never answers in time: only the scenes decide what the panel shows.
    test::FakeDaemon daemon;
    daemon.delay(60s);

    const std::vector<Scene> scenes{
        {"connecting", [](AppState&, PanelView&) {}},
        {"daemon-not-running",
         [](AppState& state, PanelView&) {
             state.setConnectionError("Tarnvold daemon is not running");
         }},
        {"armed",
         [](AppState& state, PanelView&) { state.setStatus(test::sampleStatus(Mode::armed)); }},
        {"armed-with-bypass-attempts",
         [](AppState& state, PanelView&) {
             Status status = test::sampleStatus(Mode::armed);
             status.recentTamperEvents = tamperLines();
             status.pfActive = false;
             state.setStatus(status);
         }},
        {"unlock-form",
         [](AppState& state, PanelView& panel) {
             state.setStatus(test::sampleStatus(Mode::armed));
             panel.requestUnlockButton()->click();
             panel.durationButton(30)->click();
             panel.passwordField()->setText(QStringLiteral("secret"));
         }},
        {"wrong-password-reply",
         [](AppState& state, PanelView&) {
             state.setStatus(test::sampleStatus(Mode::armed));
             state.setTransientMessage("Wrong password. Attempt 2.");
         }},
        {"unlocked-countdown",
         [](AppState& state, PanelView& panel) {
             Status status = test::sampleStatus(Mode::unlocked);
             status.unlockedUntil = panel.now() + 14min + 32s;
             state.setStatus(status);
             state.setTransientMessage("Unlocked for 15 min. Re-arms automatically.");
         }},
        {"locked-out",
         [](AppState& state, PanelView& panel) {
             Status status = test::sampleStatus(Mode::armed);
             status.lockedOutUntil = panel.now() + 29min + 5s;
             status.failedAttempts = 5;
             state.setStatus(status);
             state.setTransientMessage("Locked out for another 29 min.");
         }},
    };

    int failures = 0;
    for (const Scene& scene : scenes) {
        AppState state{DaemonClient(daemon.socketPath())};
        PanelView panel(state);
        scene.set(state, panel);
        panel.show();
        panel.adjustSize();
        QApplication::processEvents();
        const QString path = output.filePath(QString::fromLatin1(scene.name) + ".png");
        const QImage image = panel.grab().toImage();
        const bool saved = image.save(path);
        const QImage reread(path);
        if (!saved || !drawn(reread)) {
            std::fprintf(stderr, "%s: missing, empty or blank image\n", qPrintable(path));
            ++failures;
        } else {
            std::printf("%s (%dx%d)\n", qPrintable(path), reread.width(), reread.height());
        }
    }
    return failures == 0 ? 0 : 1;
}
