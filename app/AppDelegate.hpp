#pragma once

#include "OnboardingView.hpp"

#include <QObject>
#include <functional>
#include <memory>

namespace tarnvold {

// Opens the first-run window while the product is not installed, and brings back an onboarding
// that is not finished whatever is installed (closed on the password screen, the password must
// still be handed over). Closes it when onboarding is finished. The window is made at most once
// at a time; closing it with its close button keeps it, so that it comes back in its last state.
class AppDelegate : public QObject {
    Q_OBJECT

public:
    // installed defaults to Installer::isInstalled.
    explicit AppDelegate(OnboardingView::InstallFunction install = {},
                         std::function<bool()> installed = {});

    // At launch: onboarding when nothing is installed.
    void applicationDidFinishLaunching();
    // When the user comes back to the app (its tray icon, or a second start): onboarding again
    // while nothing is installed or onboarding is unfinished. Always true.
    bool applicationShouldHandleReopen();

    void presentOnboarding();
    void dismissOnboarding();

    OnboardingView* onboardingWindow() const { return onboardingWindow_.get(); }

private:
    bool onboardingNeeded() const;

    OnboardingView::InstallFunction install_;
    std::function<bool()> installed_;
    std::unique_ptr<OnboardingView> onboardingWindow_;
};

} // namespace tarnvold
