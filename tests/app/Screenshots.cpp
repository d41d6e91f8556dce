// Renders the panel and the onboarding window in each state that matters to PNG files, for a
// reviewer to look at:
//   panelScreenshots OUTPUT-DIRECTORY
// Exits non-zero when an image is missing, empty or blank.

#include "Drawn.hpp"
#include "FakeDaemon.hpp"
#include "OnboardingView.hpp"
#include "PanelView.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QLineEdit>
#include <QPushButton>
#include <cstdio>
#include <functional>
#include <thread>

using namespace std::chrono_literals;
using namespace tarnvold;

namespace {

using Clock = std::chrono::system_clock;

// name becomes the PNG file's name. set puts the fresh state and panel into the scene before the
// panel is shown.
struct Scene {
    const char* name;
    std::function<void(AppState&, PanelView&)> set;
};

// The times are relative to now, so the panel's ages look current. One line breaks the tamper-log
// form, a long path shows eliding, and the fifth and sixth lines fall beyond the four the panel
// shows.
std::vector<std::string> tamperLines() {
    const auto stamp = [](std::chrono::minutes ago) {
        // The formatted time plus a tab gives the "timestamp<tab>text" form that the panel parses.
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

// Saves the widget's picture and checks what was written.
bool save(QWidget& widget, const QString& path) {
    const QImage image = widget.grab().toImage();
    const bool saved = image.save(path);
    // The file is read back from disk, so the check covers what was written rather than the image
    // in memory. A failed save or a reread that test::drawn rejects both count as failures.
    const QImage reread(path);
    if (!saved || !test::drawn(reread)) {
        std::fprintf(stderr, "%s: missing, empty or blank image\n", qPrintable(path));
        return false;
    }
    // Each image that passes is reported with its path and size.
    std::printf("%s (%dx%d)\n", qPrintable(path), reread.width(), reread.height());
    return true;
}

// Lets the interface thread run until the onboarding view reaches the step.
bool reach(OnboardingView& view, OnboardingView::Step step) {
    QElapsedTimer clock;
    clock.start();
    // Processes events in slices of at most 20 ms until the view reaches the step or 5000 ms pass.
    while (view.step() != step && clock.elapsed() < 5000) {
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return view.step() == step;
}

struct OnboardingScene {
    const char* name;
    OnboardingView::Step step;
    // A null installer means the install is never started, which leaves the view at its first
    // step.
    std::function<std::expected<std::string, Installer::InstallError>()> installer;
};

} // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    // The argument count is checked after QApplication exists, because its constructor takes Qt's
    // own options out of argc and argv.
    if (argc != 2) {
        std::fprintf(stderr, "usage: panelScreenshots OUTPUT-DIRECTORY\n");
        return 2;
    }
    const QDir output(QString::fromLocal8Bit(argv[1]));
    // mkpath(".") creates the output directory and any missing parents. Failing to create it exits
    // with 1, while a usage error exits with 2.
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
             // pfActive is also set to false, so the picture shows that state together with the
             // bypass attempts.
             status.pfActive = false;
             state.setStatus(status);
         }},
        {"unlock-form",
         [](AppState& state, PanelView& panel) {
             state.setStatus(test::sampleStatus(Mode::armed));
             // Opens the form and picks 30 minutes by clicking, as a user would. The password is
             // set directly, not typed.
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
             // 14 min 32 s ahead gives the subtitle "Re-arms in 14:32".
             status.unlockedUntil = panel.now() + 14min + 32s;
             state.setStatus(status);
             state.setTransientMessage("Unlocked for 15 min. Re-arms automatically.");
         }},
        {"locked-out",
         [](AppState& state, PanelView& panel) {
             Status status = test::sampleStatus(Mode::armed);
             // 29 min 5 s ahead gives a lockout countdown of 29:05.
             status.lockedOutUntil = panel.now() + 29min + 5s;
             status.failedAttempts = 5;
             state.setStatus(status);
             state.setTransientMessage("Locked out for another 29 min.");
         }},
    };

    int failures = 0;
    for (const Scene& scene : scenes) {
        // Each scene gets a fresh state and panel, so nothing carries over between pictures.
        // adjustSize and processEvents let the layout settle before the grab.
        AppState state{DaemonClient(daemon.socketPath())};
        PanelView panel(state);
        scene.set(state, panel);
        panel.show();
        panel.adjustSize();
        QApplication::processEvents();
        failures += save(panel, output.filePath(QString::fromLatin1(scene.name) + ".png")) ? 0 : 1;
    }

    const std::vector<OnboardingScene> onboarding{
        {"onboarding-intro", OnboardingView::Step::intro, nullptr},
        {"onboarding-installing", OnboardingView::Step::installing,
         [] {
             // The 300 ms sleep keeps the install running long enough for the view to be caught in
             // the installing step.
             std::this_thread::sleep_for(300ms);
             return std::expected<std::string, Installer::InstallError>("unused");
         }},
        {"onboarding-password", OnboardingView::Step::password,
         [] {
             // A fixed string as the installer's result, so the password step has something to
             // show.
             return std::expected<std::string, Installer::InstallError>(
                 "7KQ2M-X9RTB-4HNWC-PD3FV-J8ZEA");
         }},
        {"onboarding-done", OnboardingView::Step::done,
         [] {
             return std::expected<std::string, Installer::InstallError>(
                 "7KQ2M-X9RTB-4HNWC-PD3FV-J8ZEA");
         }},
        {"onboarding-failed", OnboardingView::Step::failed,
         [] {
             // An authorizationDenied error drives the view to its failed step.
             return std::expected<std::string, Installer::InstallError>(std::unexpected(
                 Installer::InstallError{Installer::InstallError::Kind::authorizationDenied, ""}));
         }},
    };
    for (const OnboardingScene& scene : onboarding) {
        // The installer wrapper ignores its bool argument. It captures scene by reference, which
        // holds because the view is destroyed at the end of this iteration.
        OnboardingView view([] {}, [&scene](bool) { return scene.installer(); });
        view.show();
        if (scene.installer) {
            // The counters box is checked before runInstall, so it shows as checked in the later
            // steps.
            view.shareCountersBox()->setChecked(true);
            view.runInstall();
        }
        // The done step needs the user's steps: wait for the password step, tick the handed-over
        // box, then click done.
        if (scene.step == OnboardingView::Step::done &&
            reach(view, OnboardingView::Step::password)) {
            view.handedOverBox()->click();
            view.doneButton()->click();
        }
        // A view that misses its step counts as a failure and is not saved.
        if (!reach(view, scene.step)) {
            std::fprintf(stderr, "%s: the view did not reach its step\n", scene.name);
            ++failures;
            continue;
        }
        QApplication::processEvents();
        failures += save(view, output.filePath(QString::fromLatin1(scene.name) + ".png")) ? 0 : 1;
    }
    // Exits with 1 if any picture or step failed, otherwise with 0.
    return failures == 0 ? 0 : 1;
}
