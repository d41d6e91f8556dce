/*
 * Ties the app state to the tray icon and the panel. Every change of state picks the icon name
 * again, and a click or context request on the tray drops the panel down and emits reopened.
 * Without a tray, the panel is a plain window that resizes itself after each change.
 */
#include "TarnvoldApp.hpp"

#include "Symbols.hpp"

#include <QGuiApplication>
#include <QScreen>
#include <QTimer>

namespace tarnvold {

// The panel is given state_ while being built, which relies on state_ being declared before
// panel_.
TarnvoldApp::TarnvoldApp() : panel_(std::make_unique<PanelView>(state_)) {
    panel_->setWindowTitle(QStringLiteral("Tarnvold"));
    const bool tray = QSystemTrayIcon::isSystemTrayAvailable();
    panel_->setWindowFlags(tray ? Qt::Popup : Qt::Window);
    if (!tray) {
        // Without a tray the panel stays open as a window: it follows its content as states
        // come and go, instead of spreading a short state over the height of a longer one.
        connect(&state_, &AppState::changed, panel_.get(), [panel = panel_.get()] {
            // Deferred to the event loop, so the size is taken only after the current change has
            // finished being handled.
            QTimer::singleShot(0, panel, [panel] { panel->adjustSize(); });
        });
    }
    connect(&state_, &AppState::changed, this, &TarnvoldApp::updateIcon);
    connect(&tray_, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::Context) {
                    showPanel();
                    emit reopened();
                }
            });
    tray_.setToolTip(QStringLiteral("Tarnvold"));
    // Called once directly so the tray has an icon before it is shown. Because shownIcon_ starts
    // empty, this first call always sets one.
    updateIcon();
    tray_.show();
}

QString TarnvoldApp::iconName(const AppState& state) {
    const auto& status = state.status();
    return status && status->mode == Mode::armed ? QStringLiteral("lock.shield.fill")
                                                 : QStringLiteral("shield.slash");
}

void TarnvoldApp::updateIcon() {
    const QString name = iconName(state_);
    // The icon is only rebuilt when the name changes, not on every state change.
    if (name != shownIcon_) {
        shownIcon_ = name;
        tray_.setIcon(Symbols::icon(name));
    }
}

void TarnvoldApp::showPanel() {
    panel_->adjustSize();
    const QRect anchor = tray_.geometry();
    QScreen* screen = anchor.isValid() ? QGuiApplication::screenAt(anchor.center())
                                       : QGuiApplication::primaryScreen();
    // Without a valid tray geometry the panel is not moved, and the window system places it.
    if (anchor.isValid() && screen != nullptr) {
        const QRect available = screen->availableGeometry();
        // Centred under the tray with a 4-pixel gap. For example, a tray centre at x 500 and a
        // panel 300 wide give x 350.
        QPoint corner(anchor.center().x() - panel_->width() / 2, anchor.bottom() + 4);
        if (corner.y() + panel_->height() > available.bottom()) {
            corner.setY(anchor.top() - panel_->height() - 4); // a tray at the bottom
        }
        // std::max keeps the upper bound from falling below the lower one when the panel is wider
        // than the screen, which std::clamp requires.
        corner.setX(std::clamp(corner.x(), available.left(),
                               std::max(available.left(), available.right() - panel_->width())));
        panel_->move(corner);
    }
    panel_->show();
    panel_->raise();
    panel_->activateWindow();
}

} // namespace tarnvold
