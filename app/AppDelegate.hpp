#pragma once

#include "OnboardingView.hpp"

#include <QObject>
#include <memory>

namespace tarnvold {

// Opens the first-run window while the product is not installed and closes it when onboarding
// is finished. The window is made at most once at a time; closing it with its close button
// keeps it, so that it comes back in its last state.
class AppDelegate : public QObject {
    Q_OBJECT

public:
    explicit AppDelegate(OnboardingView::InstallFunction install = {});

    // At launch: onboarding when nothing is installed.
    void applicationDidFinishLaunching();
    // When the user comes back to the app (its tray icon, or a second start): onboarding again
    // while nothing is installed. Always true.
    bool applicationShouldHandleReopen();

    void presentOnboarding();
    void dismissOnboarding();

    OnboardingView* onboardingWindow() const { return onboardingWindow_.get(); }

private:
    OnboardingView::InstallFunction install_;
    std::unique_ptr<OnboardingView> onboardingWindow_;
};

} // namespace tarnvold
