/*
 * Decides when the onboarding window must appear and owns it while it exists. Launch and reopen
 * both ask onboardingNeeded, which is true while no installation is found or while a kept window
 * has not reached its done step. presentOnboarding builds the window the first time it is needed
 * and afterwards only shows and raises it. The window's finish callback later destroys it through
 * dismissOnboarding.
 */
#include "AppDelegate.hpp"

#include "Installer.hpp"

#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QTimer>

namespace tarnvold {

AppDelegate::AppDelegate(OnboardingView::InstallFunction install, std::function<bool()> installed)
    : install_(std::move(install)), installed_(std::move(installed)) {
    // An empty function is replaced by Installer::isInstalled, so installed_ can always be called
    // afterwards.
    if (!installed_) {
        installed_ = [] { return Installer::isInstalled(); };
    }
}

bool AppDelegate::onboardingNeeded() const {
    // A window kept after its close button, for example still on the password step, counts as
    // unfinished even once the product is installed.
    const bool unfinished =
        onboardingWindow_ && onboardingWindow_->step() != OnboardingView::Step::done;
    return unfinished || !installed_();
}

void AppDelegate::applicationDidFinishLaunching() {
    if (onboardingNeeded()) {
        presentOnboarding();
    }
}

bool AppDelegate::applicationShouldHandleReopen() {
    if (onboardingNeeded()) {
        presentOnboarding();
    }
    return true;
}

void AppDelegate::presentOnboarding() {
    if (!onboardingWindow_) {
        QPointer<AppDelegate> self(this);
        onboardingWindow_ = std::make_unique<OnboardingView>(
            [self] {
                // After "Done" has been handled, not inside its own click.
                QTimer::singleShot(0, self, [self] {
                    // The QPointer drops the call if the delegate was destroyed before the timer
                    // fired; dismissing at once would destroy the view while its own clicked
                    // signal is still running.
                    if (self) {
                        self->dismissOnboarding();
                    }
                });
            },
            install_);
        // Titled and closable only; an ordinary window while onboarding is open.
        onboardingWindow_->setWindowFlags(Qt::Window | Qt::WindowTitleHint |
                                          Qt::WindowCloseButtonHint | Qt::CustomizeWindowHint);
        onboardingWindow_->setWindowTitle(QStringLiteral("Tarnvold"));
        onboardingWindow_->adjustSize();
        // Centred on the primary screen's available area only when the window is created; later
        // presentations leave it where it is.
        if (QScreen* screen = QGuiApplication::primaryScreen()) {
            QRect frame = onboardingWindow_->frameGeometry();
            frame.moveCenter(screen->availableGeometry().center());
            onboardingWindow_->move(frame.topLeft());
        }
    }
    onboardingWindow_->show();
    onboardingWindow_->raise();
    onboardingWindow_->activateWindow();
}

void AppDelegate::dismissOnboarding() {
    if (onboardingWindow_) {
        onboardingWindow_->close();
        // Destroying the view means the next presentOnboarding builds a fresh one that starts at
        // the intro step.
        onboardingWindow_.reset();
    }
    // From here on only the tray icon remains.
}

} // namespace tarnvold
