#pragma once

#include "Installer.hpp"

#include <QWidget>
#include <expected>
#include <functional>
#include <string>

class QCheckBox;
class QLabel;
class QPushButton;

namespace tarnvold {

// The first-run window's content: explains the product, offers the anonymous counters,
// installs with one administrator approval, shows the guardian password once with Copy and
// Send, and cannot be finished until the user confirms the password was given away. The
// password lives only in this view.
class OnboardingView : public QWidget {
    Q_OBJECT

public:
    static constexpr int viewWidth = 460;

    // kept: an earlier installation's guardian password was found and stays in force.
    enum class Step { intro, installing, password, failed, done, kept };
    using InstallFunction =
        std::function<std::expected<std::optional<std::string>, Installer::InstallError>(
            bool telemetryEnabled)>;

    // onFinish runs when the user presses "Done"; install defaults to the real installer.
    explicit OnboardingView(std::function<void()> onFinish, InstallFunction install = {},
                            QWidget* parent = nullptr);

    Step step() const { return step_; }

    // Starts the installation off the interface thread with the counters choice.
    void runInstall();
    // Opens a new mail in the desktop's mail program with a subject and a few words for the
    // guardian, and puts the password on the clipboard to be pasted into it. The password is
    // never part of the mail's address: that would put it on the command lines of the opener
    // and the mail program, which every local user can read.
    void share(const std::string& password);

    // The controls, for tests and screenshots.
    QCheckBox* shareCountersBox() const { return shareCounters_; }
    QPushButton* installButton() const { return install_; }
    QLabel* passwordLabel() const { return password_; }
    QPushButton* copyButton() const { return copy_; }
    QPushButton* sendButton() const { return send_; }
    QLabel* sendHintLabel() const { return sendHint_; }
    QCheckBox* handedOverBox() const { return handedOver_; }
    QPushButton* doneButton() const { return done_; }
    QPushButton* tryAgainButton() const { return tryAgain_; }
    QPushButton* keptDoneButton() const { return keptDone_; }
    QLabel* failureLabel() const { return failure_; }

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    // One builder per page.
    QWidget* introPage();
    QWidget* installingPage();
    QWidget* passwordPage();
    QWidget* failedPage();
    QWidget* donePage();
    QWidget* keptPage();
    void showStep(Step step);
    void finish();
    // The last step of either ending: the done page, then onFinish.
    void complete();

    std::function<void()> onFinish_;
    InstallFunction installer_;
    Step step_ = Step::intro;
    std::string passwordText_;
    QWidget* pages_[6] = {}; // one per step, in the order of Step
    QCheckBox* shareCounters_ = nullptr;
    QPushButton* install_ = nullptr;
    QLabel* password_ = nullptr;
    QPushButton* copy_ = nullptr;
    QPushButton* send_ = nullptr;
    QLabel* sendHint_ = nullptr;
    QCheckBox* handedOver_ = nullptr;
    QPushButton* done_ = nullptr;
    QLabel* failure_ = nullptr;
    QPushButton* tryAgain_ = nullptr;
    QPushButton* keptDone_ = nullptr;
};

} // namespace tarnvold
