#pragma once

#include "AppState.hpp"

#include <QWidget>
#include <chrono>
#include <optional>
#include <string>

class QButtonGroup;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QTimer;
class QVBoxLayout;

namespace tarnvold {

// The panel under the tray icon: whether protection is on and for how long, what is enforced,
// recent bypass attempts, and the only actions of the running system (unlock with the guardian
// password, allow a site with it, re-arm, refresh, quit). Every widget is made once; a change of
// the state or a tick of the one-second clock only updates texts and what is shown.
class PanelView : public QWidget {
    Q_OBJECT

public:
    static constexpr int panelWidth = 320;

    explicit PanelView(AppState& state, QWidget* parent = nullptr);

    // "1:00:00", "59:59", "0:00": the time from now to the moment, never negative.
    static std::string countdown(Timestamp moment, Timestamp now);
    // "just now", "for 12 min", "for 3 h", "for 1 d": the time since the moment.
    static std::string relative(Timestamp moment, Timestamp now);
    // "Connecting…", "Re-arms in 14:32", "Armed for 3 d".
    static std::string subtitle(const std::optional<Status>& status, Timestamp now);
    // "5 Dec 16:10 · text" in local time for "timestamp<TAB>text"; other lines unchanged.
    static std::string prettify(const std::string& line);

    // The moment the countdowns are measured against; moved by the clock every second.
    Timestamp now() const { return now_; }

    // What the actions area offers, for tests and screenshots.
    enum class Actions { none, lockout, rearm, requestUnlock, unlockForm };
    Actions actions() const;

    // The widgets a user touches, for tests.
    QLineEdit* passwordField() const { return password_; }
    QPushButton* unlockButton() const { return unlock_; }
    QPushButton* cancelButton() const { return cancel_; }
    QPushButton* requestUnlockButton() const { return requestUnlock_; }
    // "Allow a site…": the same form with a site's field in place of the durations.
    QPushButton* allowSiteButton() const { return allowSite_; }
    QLineEdit* siteField() const { return site_; }
    QLabel* allowedSitesLabel() const { return allowedSites_; }
    QPushButton* rearmButton() const { return rearm_; }
    QPushButton* durationButton(int minutes) const;
    QLabel* lockoutLabel() const { return lockoutText_; }
    QLabel* transientLabel() const { return transient_; }
    QLabel* subtitleLabel() const { return subtitle_; }
    QLabel* titleLabel() const { return title_; }
    QLabel* listUpdatesLabel() const { return listUpdates_; }
    QWidget* connectionsIndicator() const { return connectionsIndicator_; }
    int minutes() const { return minutes_; }

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void build();
    // One builder per section of the panel, from the top.
    void buildHeader(QVBoxLayout* panel);
    void buildSummary(QVBoxLayout* middle);
    void buildTamperSection(QVBoxLayout* middle);
    void buildActions(QVBoxLayout* middle);
    void buildUnlockForm(QVBoxLayout* middle);
    void buildErrorBox(QVBoxLayout* panel);
    void buildFooter(QVBoxLayout* panel);
    void render();
    void tick();
    // Sends the form: an unlock, or (opened by "Allow a site…") the guardian's exception.
    void submitUnlock();
    void openForm(bool allowing);
    void pressRearm();
    void closeForm();

    AppState& state_;
    bool showingUnlock_ = false;
    bool allowing_ = false; // the form asks for a site to let through, not for an unlock
    int minutes_ = 15;
    Timestamp now_;
    QTimer* clock_ = nullptr;

    QLabel* headerIcon_ = nullptr;
    QLabel* title_ = nullptr;
    QLabel* subtitle_ = nullptr;
    QWidget* statusBox_ = nullptr;
    QLabel* domains_ = nullptr;
    QLabel* networks_ = nullptr;
    QLabel* processes_ = nullptr;
    QLabel* dnsIcon_ = nullptr;
    QLabel* firewallIcon_ = nullptr;
    // Whether the kernel judges each connection's name; shown by a daemon that has the layer.
    QWidget* connectionsIndicator_ = nullptr;
    QLabel* connectionsIcon_ = nullptr;
    QLabel* listUpdates_ = nullptr;  // the list feed's last update and failure
    QLabel* allowedSites_ = nullptr; // "1 site allowed by the guardian", the sites in its tip
    QWidget* tamperDivider_ = nullptr;
    QWidget* tamperSection_ = nullptr;
    QLabel* tamperLines_[4] = {};
    QWidget* lockout_ = nullptr;
    QLabel* lockoutText_ = nullptr;
    QPushButton* rearm_ = nullptr;
    QWidget* requestBox_ = nullptr;
    QPushButton* requestUnlock_ = nullptr;
    QPushButton* allowSite_ = nullptr;
    QWidget* unlockForm_ = nullptr;
    QLineEdit* password_ = nullptr;
    QLineEdit* site_ = nullptr;
    QWidget* durationRow_ = nullptr;
    QButtonGroup* durations_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QPushButton* unlock_ = nullptr;
    QWidget* errorBox_ = nullptr;
    QLabel* errorText_ = nullptr;
    QProgressBar* spinner_ = nullptr;
    QLabel* transient_ = nullptr;
};

} // namespace tarnvold
