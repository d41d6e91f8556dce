/*
 * Builds every widget of the tray panel once and then only updates them. The constructor calls
 * build(), whose section builders create the controls in top-to-bottom order and store a pointer
 * to each one that later changes. render() reads AppState's status, connection error and transient
 * message together with now_, and sets texts, pixmaps, visibility and enabled states. A one-second
 * QTimer moves now_ and re-renders so the countdowns advance; AppState::changed and edits in the
 * form's fields also re-render. actions() decides which single control of the actions area is
 * shown. The static text helpers can be tested without widgets.
 */
#include "PanelView.hpp"

#include "Symbols.hpp"
#include "Text.hpp"
#include "TextStyle.hpp"

#include <QApplication>
#include <QButtonGroup>
#include <QDateTime>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QTimer>
#include <QVBoxLayout>
#include <cstdio>

namespace tarnvold {
namespace {

using Clock = std::chrono::system_clock;
using TextStyle::Colour;
using TextStyle::Style;

// The minutes offered by the unlock form. Each value is also its segment's id in the button group,
// so durationButton(30) finds the "30 min" segment and idClicked hands the minutes straight to
// minutes_.
constexpr int durations[] = {5, 15, 30, 60};

QString text(const std::string& utf8) {
    return QString::fromStdString(utf8);
}

// duration_cast truncates toward zero: 1.9 s gives 1 and -0.5 s gives 0.
std::int64_t wholeSeconds(Clock::duration interval) {
    return std::chrono::duration_cast<std::chrono::seconds>(interval).count();
}

// The label is parented, so Qt deletes it together with the widget it sits in.
QLabel* label(const QString& content, Style style, Colour colour, QWidget* parent) {
    auto* result = new QLabel(content, parent);
    TextStyle::apply(result, style, colour);
    return result;
}

QFrame* divider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

// The label is fixed to the pixmap's size so the layout cannot stretch the symbol.
QLabel* symbol(const QString& name, int size, Colour colour, QWidget* parent) {
    auto* image = new QLabel(parent);
    image->setPixmap(Symbols::pixmap(name, size, TextStyle::colour(colour)));
    image->setFixedSize(size, size);
    return image;
}

// A flat, borderless button drawn in the application palette's link colour, used for the footer's
// Refresh and Quit.
QPushButton* linkButton(const QString& title, QWidget* parent) {
    auto* button = new QPushButton(title, parent);
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    TextStyle::apply(button, Style::caption);
    QPalette palette = button->palette();
    palette.setColor(QPalette::ButtonText, QApplication::palette().color(QPalette::Link));
    button->setPalette(palette);
    button->setStyleSheet(QStringLiteral("QPushButton { border: none; padding: 0; }"));
    return button;
}

// value is an out-parameter: the caller's member pointer is set to the right-hand label so
// render() can change the number later. The stretch pushes that label to the right edge.
QWidget* row(const QString& title, QLabel*& value, QWidget* parent) {
    auto* box = new QWidget(parent);
    auto* layout = new QHBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(label(title, Style::callout, Colour::secondary, box));
    layout->addStretch(1);
    value = label(QString(), Style::callout, Colour::primary, box);
    TextStyle::equalWidthDigits(value);
    layout->addWidget(value);
    return box;
}

// icon is an out-parameter, like value in row(); it stays empty until render() calls showFlag on
// it.
QWidget* indicator(const QString& title, QLabel*& icon, QWidget* parent) {
    auto* box = new QWidget(parent);
    auto* layout = new QHBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(5);
    icon = new QLabel(box);
    icon->setFixedSize(14, 14);
    layout->addWidget(icon);
    layout->addWidget(label(title, Style::caption, Colour::primary, box));
    return box;
}

// The text in at most two lines of the width: wrapped at words when that fits, otherwise cut in
// the middle and broken where the first line is full.
QString twoLines(const QString& full, const QFontMetrics& metrics, int width) {
    // A rectangle of the target width with a very large height, so the measured height is the
    // height of the full word-wrapped text.
    const QRect wrapped =
        metrics.boundingRect(QRect(0, 0, width, 100000), Qt::TextWordWrap | Qt::AlignLeft, full);
    // Two lines or fewer when wrapped at words: the text is kept as it is.
    if (wrapped.height() <= 2 * metrics.lineSpacing()) {
        return full;
    }
    // Cuts the text in the middle to two widths minus two average characters. The slack leaves
    // room because the break below falls after a whole character, not exactly at the width. With
    // width 288 and an average of 6, the text is cut to 276 px.
    const QString shortened =
        metrics.elidedText(full, Qt::ElideMiddle, 2 * width - 2 * metrics.averageCharWidth());
    // split counts the longest prefix whose advance still fits one line. If not even the first
    // character fits, split stays 0 and everything goes after the newline.
    qsizetype split = 0;
    while (split < shortened.size() &&
           metrics.horizontalAdvance(shortened.left(split + 1)) <= width) {
        ++split;
    }
    // An explicit newline places the break at the first line's end instead of leaving it to word
    // wrapping.
    return shortened.left(split) + QLatin1Char('\n') + shortened.mid(split);
}

// A green check for true and an orange triangle for false. The "flag" property records which one
// was set, so it can be read back without comparing pixmaps.
void showFlag(QLabel* icon, bool flag) {
    icon->setPixmap(
        flag ? Symbols::pixmap("checkmark.circle.fill", 14, TextStyle::colour(Colour::green))
             : Symbols::pixmap("exclamationmark.triangle.fill", 14,
                               TextStyle::colour(Colour::orange)));
    icon->setProperty("flag", flag);
}

} // namespace

// A moment already passed clamps to 0 and gives "0:00". For example, 3725 s gives "1:02:05" and
// 125 s gives "2:05". The 48-byte buffer is large enough for any int64 hour count.
std::string PanelView::countdown(Timestamp moment, Timestamp now) {
    const std::int64_t seconds = std::max<std::int64_t>(wholeSeconds(moment - now), 0);
    char buffer[48];
    if (seconds >= 3600) {
        std::snprintf(
            buffer, sizeof buffer, "%lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
            static_cast<long long>(seconds % 3600 / 60), static_cast<long long>(seconds % 60));
    } else {
        std::snprintf(buffer, sizeof buffer, "%lld:%02lld", static_cast<long long>(seconds / 60),
                      static_cast<long long>(seconds % 60));
    }
    return buffer;
}

// Integer division floors: 89 s gives "just now", 90 s "for 1 min", 3599 s "for 59 min", 7200 s
// "for 2 h", and 172800 s "for 2 d". A moment in the future gives negative seconds, which is below
// 90, so it also reads "just now".
std::string PanelView::relative(Timestamp moment, Timestamp now) {
    const std::int64_t seconds = wholeSeconds(now - moment);
    if (seconds < 90) {
        return "just now";
    }
    if (seconds < 3600) {
        return "for " + std::to_string(seconds / 60) + " min";
    }
    if (seconds < 86400) {
        return "for " + std::to_string(seconds / 3600) + " h";
    }
    return "for " + std::to_string(seconds / 86400) + " d";
}

// An unlocked status without unlockedUntil is not caught by the second branch; it reaches the last
// line and is described from armedSince.
std::string PanelView::subtitle(const std::optional<Status>& status, Timestamp now) {
    if (!status) {
        return "Connecting\u2026";
    }
    if (status->mode == Mode::unlocked && status->unlockedUntil) {
        return "Re-arms in " + countdown(*status->unlockedUntil, now);
    }
    return "Armed " + relative(status->armedSince, now);
}

// A tab at the start or at the end would leave the stamp or the text empty, so such lines are
// returned unchanged.
std::string PanelView::prettify(const std::string& line) {
    const std::size_t tab = line.find('\t');
    if (tab == std::string::npos || tab == 0 || tab + 1 == line.size()) {
        return line;
    }
    const QString stamp = text(line.substr(0, tab));
    // A full internet date-time: date, time and a zone.
    static const QRegularExpression internetDateTime(
        QStringLiteral(
            "^\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}(\\.\\d+)?(Z|[+-]\\d{2}:\\d{2})$"),
        QRegularExpression::CaseInsensitiveOption);
    // The pattern requires a zone, so a stamp without one, which QDateTime would read as local
    // time, stays as written. The case-insensitive option also accepts 't' and 'z'.
    if (!internetDateTime.match(stamp).hasMatch()) {
        return line;
    }
    // Upper-cased so that a lower-case 't' or 'z' accepted by the pattern reaches the ISO parser
    // in its usual form.
    const QDateTime moment = QDateTime::fromString(stamp.toUpper(), Qt::ISODateWithMs);
    // A stamp that matches the pattern can still be no real moment, such as month 13; the line is
    // then returned unchanged.
    if (!moment.isValid()) {
        return line;
    }
    // Converted to the local zone and written with the current locale's month names, followed by a
    // middle dot and the text after the tab.
    return QLocale().toString(moment.toLocalTime(), QStringLiteral("d MMM HH:mm")).toStdString() +
           " \u00B7 " + line.substr(tab + 1);
}

// now_ is set before build() and render() so that the first countdowns are measured from
// construction time.
PanelView::PanelView(AppState& state, QWidget* parent)
    : QWidget(parent), state_(state), now_(Clock::now()) {
    build();
    // Connected before the first render, so no change of state can slip in between.
    connect(&state_, &AppState::changed, this, &PanelView::render);
    // The timer is parented to the panel, so it stops and is deleted together with it.
    clock_ = new QTimer(this);
    clock_->setInterval(1000);
    connect(clock_, &QTimer::timeout, this, &PanelView::tick);
    clock_->start();
    // The first render sets the texts and which boxes are visible before any signal arrives.
    render();
}

void PanelView::build() {
    // With the width fixed, adjustSize() in render() changes only the height.
    setFixedWidth(panelWidth);
    auto* panel = new QVBoxLayout(this);
    panel->setContentsMargins(16, 16, 16, 16);
    panel->setSpacing(14);
    buildHeader(panel);

    // The middle when a status has arrived.
    statusBox_ = new QWidget(this);
    auto* middle = new QVBoxLayout(statusBox_);
    middle->setContentsMargins(0, 0, 0, 0);
    middle->setSpacing(14);
    middle->addWidget(divider(statusBox_));
    buildSummary(middle);
    buildTamperSection(middle);
    middle->addWidget(divider(statusBox_));
    // The actions: exactly one of four is visible.
    buildActions(middle);
    buildUnlockForm(middle);
    panel->addWidget(statusBox_);

    // The middle without a status: the connection error, or a spinner before the first answer.
    buildErrorBox(panel);

    transient_ = label(QString(), Style::caption, Colour::secondary, this);
    transient_->setWordWrap(true);
    // 32 is the 16 px left margin plus the 16 px right margin. The fixed width gives word wrap a
    // definite width.
    transient_->setFixedWidth(panelWidth - 32);
    panel->addWidget(transient_);
    panel->addWidget(divider(this));
    buildFooter(panel);
}

// The shield, the title and the subtitle.
void PanelView::buildHeader(QVBoxLayout* panel) {
    auto* header = new QHBoxLayout;
    header->setSpacing(10);
    headerIcon_ = new QLabel(this);
    headerIcon_->setFixedSize(22, 22);
    header->addWidget(headerIcon_, 0, Qt::AlignVCenter);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(2);
    title_ = label(QString(), Style::headline, Colour::primary, this);
    subtitle_ = label(QString(), Style::caption, Colour::secondary, this);
    TextStyle::equalWidthDigits(subtitle_);
    titles->addWidget(title_);
    titles->addWidget(subtitle_);
    header->addLayout(titles);
    header->addStretch(1);
    panel->addLayout(header);
}

// The counts of what is blocked and the layer indicators.
void PanelView::buildSummary(QVBoxLayout* middle) {
    auto* summary = new QVBoxLayout;
    summary->setSpacing(6);
    summary->addWidget(row(QStringLiteral("Sites blocked"), domains_, statusBox_));
    summary->addWidget(row(QStringLiteral("Networks blocked"), networks_, statusBox_));
    summary->addWidget(row(QStringLiteral("Processes watched"), processes_, statusBox_));
    auto* indicators = new QHBoxLayout;
    indicators->setContentsMargins(0, 2, 0, 0);
    indicators->setSpacing(14);
    indicators->addWidget(indicator(QStringLiteral("DNS block"), dnsIcon_, statusBox_));
    indicators->addWidget(indicator(QStringLiteral("Firewall"), firewallIcon_, statusBox_));
    // The whole indicator box is kept, not just its icon, so render() can hide the icon and its
    // title together.
    connectionsIndicator_ = indicator(QStringLiteral("Connections"), connectionsIcon_, statusBox_);
    indicators->addWidget(connectionsIndicator_);
    indicators->addStretch(1);
    summary->addLayout(indicators);
    listUpdates_ = label(QString(), Style::caption2, Colour::secondary, statusBox_);
    listUpdates_->setWordWrap(true);
    summary->addWidget(listUpdates_);
    allowedSites_ = label(QString(), Style::caption2, Colour::secondary, statusBox_);
    allowedSites_->setWordWrap(true);
    summary->addWidget(allowedSites_);
    middle->addLayout(summary);
}

// The last tamper findings, under their own divider.
void PanelView::buildTamperSection(QVBoxLayout* middle) {
    tamperDivider_ = divider(statusBox_);
    middle->addWidget(tamperDivider_);
    tamperSection_ = new QWidget(statusBox_);
    auto* tamper = new QVBoxLayout(tamperSection_);
    tamper->setContentsMargins(0, 0, 0, 0);
    tamper->setSpacing(4);
    auto* heading = new QLabel(QStringLiteral("Recent bypass attempts"), tamperSection_);
    TextStyle::apply(heading, Style::caption, Colour::secondary, true);
    tamper->addWidget(heading);
    // A reference into the array, so the assignment fills tamperLines_ itself.
    for (QLabel*& line : tamperLines_) {
        line = label(QString(), Style::caption2, Colour::secondary, tamperSection_);
        // The fixed width also makes line->width() in render() the true text width that twoLines()
        // measures against.
        line->setFixedWidth(panelWidth - 32);
        line->setWordWrap(true);
        tamper->addWidget(line);
    }
    middle->addWidget(tamperSection_);
}

// The lock-out notice, "Re-arm now" and "Request unlock…".
void PanelView::buildActions(QVBoxLayout* middle) {
    lockout_ = new QWidget(statusBox_);
    auto* lockoutRow = new QHBoxLayout(lockout_);
    lockoutRow->setContentsMargins(0, 0, 0, 0);
    lockoutRow->addWidget(symbol(QStringLiteral("hourglass"), 16, Colour::orange, lockout_));
    lockoutText_ = label(QString(), Style::callout, Colour::orange, lockout_);
    TextStyle::equalWidthDigits(lockoutText_);
    lockoutRow->addWidget(lockoutText_);
    lockoutRow->addStretch(1);
    middle->addWidget(lockout_);

    rearm_ = new QPushButton(QStringLiteral("Re-arm now"), statusBox_);
    rearm_->setIcon(QIcon(Symbols::pixmap(QStringLiteral("lock.fill"), 16,
                                          QApplication::palette().color(QPalette::ButtonText))));
    rearm_->setMinimumHeight(34);
    // As the default button, Re-arm is the one the style highlights; keyPressEvent also triggers
    // it on Return.
    rearm_->setDefault(true);
    connect(rearm_, &QPushButton::clicked, this, &PanelView::pressRearm);
    middle->addWidget(rearm_);

    requestBox_ = new QWidget(statusBox_);
    auto* request = new QVBoxLayout(requestBox_);
    request->setContentsMargins(0, 0, 0, 0);
    auto* requests = new QHBoxLayout;
    requests->setContentsMargins(0, 0, 0, 0);
    requestUnlock_ = new QPushButton(QStringLiteral("Request unlock\u2026"), requestBox_);
    // The same form serves both buttons: false asks for a duration, true asks for a site.
    connect(requestUnlock_, &QPushButton::clicked, this, [this] { openForm(false); });
    requests->addWidget(requestUnlock_);
    allowSite_ = new QPushButton(QStringLiteral("Allow a site\u2026"), requestBox_);
    connect(allowSite_, &QPushButton::clicked, this, [this] { openForm(true); });
    requests->addWidget(allowSite_);
    requests->addStretch(1);
    request->addLayout(requests);
    auto* hint =
        label(QStringLiteral(
                  "Requires the guardian password. You do not have it \u2014 that is the point."),
              Style::caption2, Colour::tertiary, requestBox_);
    hint->setWordWrap(true);
    request->addWidget(hint);
    middle->addWidget(requestBox_);
}

// The guardian password, the duration and the two buttons.
void PanelView::buildUnlockForm(QVBoxLayout* middle) {
    unlockForm_ = new QWidget(statusBox_);
    auto* form = new QVBoxLayout(unlockForm_);
    form->setContentsMargins(0, 0, 0, 0);
    form->setSpacing(8);
    site_ = new QLineEdit(unlockForm_);
    site_->setPlaceholderText(QStringLiteral("news.example.com or *.example.com"));
    // Re-rendering on every edit keeps the enabled state of the Allow button in step with the site
    // field.
    connect(site_, &QLineEdit::textChanged, this, [this] { render(); });
    form->addWidget(site_);
    password_ = new QLineEdit(unlockForm_);
    password_->setEchoMode(QLineEdit::Password);
    password_->setPlaceholderText(QStringLiteral("Guardian password"));
    connect(password_, &QLineEdit::returnPressed, this, &PanelView::submitUnlock);
    connect(password_, &QLineEdit::textChanged, this, [this] { render(); });
    form->addWidget(password_);
    durationRow_ = new QWidget(unlockForm_);
    auto* picker = new QHBoxLayout(durationRow_);
    picker->setContentsMargins(0, 0, 0, 0);
    picker->setSpacing(0);
    durations_ = new QButtonGroup(this);
    durations_->setExclusive(true);
    for (const int choice : durations) {
        auto* segment = new QPushButton(QStringLiteral("%1 min").arg(choice), durationRow_);
        segment->setCheckable(true);
        // minutes_ starts at 15, which is in durations, so exactly one segment starts checked.
        segment->setChecked(choice == minutes_);
        segment->setAutoDefault(false);
        // Four equal segments across the form, whatever the style's button padding.
        segment->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
        durations_->addButton(segment, choice);
        picker->addWidget(segment);
    }
    connect(durations_, &QButtonGroup::idClicked, this, [this](int choice) { minutes_ = choice; });
    form->addWidget(durationRow_);
    auto* buttons = new QHBoxLayout;
    cancel_ = new QPushButton(QStringLiteral("Cancel"), unlockForm_);
    cancel_->setAutoDefault(false);
    // Cancel empties both fields, hides the form and drops any transient message.
    connect(cancel_, &QPushButton::clicked, this, [this] {
        closeForm();
        state_.setTransientMessage(std::nullopt);
    });
    unlock_ = new QPushButton(QStringLiteral("Unlock"), unlockForm_);
    unlock_->setDefault(true);
    connect(unlock_, &QPushButton::clicked, this, &PanelView::submitUnlock);
    buttons->addWidget(cancel_);
    buttons->addStretch(1);
    buttons->addWidget(unlock_);
    form->addLayout(buttons);
    middle->addWidget(unlockForm_);
}

// The connection error with its hint, and the spinner.
void PanelView::buildErrorBox(QVBoxLayout* panel) {
    errorBox_ = new QWidget(this);
    auto* error = new QVBoxLayout(errorBox_);
    error->setContentsMargins(0, 0, 0, 0);
    errorText_ = label(QString(), Style::callout, Colour::secondary, errorBox_);
    errorText_->setWordWrap(true);
    error->addWidget(errorText_);
#ifdef __APPLE__
    const QString hint =
        QStringLiteral("Enforcement may be off. Reinstall with scripts/install.sh.");
#else
    // The package's installation puts the daemon back and loads its jobs again.
    const QString hint = QStringLiteral(
        "Enforcement may be off. Reinstall the tarnvold package (sudo dpkg -i tarnvold_*.deb).");
#endif
    auto* reinstall = label(hint, Style::caption, Colour::tertiary, errorBox_);
    reinstall->setWordWrap(true);
    error->addWidget(reinstall);
    panel->addWidget(errorBox_);
    spinner_ = new QProgressBar(this);
    // A range of 0 to 0 turns the QProgressBar into a busy indicator without a percentage.
    spinner_->setRange(0, 0);
    spinner_->setTextVisible(false);
    spinner_->setFixedSize(48, 8);
    panel->addWidget(spinner_);
}

// Refresh and Quit.
void PanelView::buildFooter(QVBoxLayout* panel) {
    auto* footer = new QHBoxLayout;
    auto* refresh = linkButton(QStringLiteral("Refresh"), this);
    connect(refresh, &QPushButton::clicked, &state_, &AppState::refresh);
    auto* quit = linkButton(QStringLiteral("Quit"), this);
    // Quit ends the whole application, not just the panel.
    connect(quit, &QPushButton::clicked, qApp, &QCoreApplication::quit);
    footer->addWidget(refresh);
    footer->addStretch(1);
    footer->addWidget(quit);
    panel->addLayout(footer);
}

// Returns null when no segment has that id, because button() then yields null and qobject_cast
// passes it on.
QPushButton* PanelView::durationButton(int choice) const {
    return qobject_cast<QPushButton*>(durations_->button(choice));
}

// The order of the checks is the precedence. With no status there is nothing to offer. An active
// lock-out comes before everything else, even unlocked mode. Then unlocked mode offers re-arming.
// Otherwise showingUnlock_ picks between the form and the request buttons.
PanelView::Actions PanelView::actions() const {
    const auto& status = state_.status();
    if (!status) {
        return Actions::none;
    }
    // Compared against now_, not the real clock, so a lock-out ending in 10 s gives way on the
    // first tick after that moment. showingUnlock_ is kept during a lock-out, so an open form
    // reappears afterwards.
    if (status->lockedOutUntil && *status->lockedOutUntil > now_) {
        return Actions::lockout;
    }
    if (status->mode == Mode::unlocked) {
        return Actions::rearm;
    }
    return showingUnlock_ ? Actions::unlockForm : Actions::requestUnlock;
}

void PanelView::render() {
    const auto& status = state_.status();
    // Anything other than a status in armed mode, including no status at all, shows the open lock
    // and "Unlocked".
    const bool armed = status && status->mode == Mode::armed;
    headerIcon_->setPixmap(armed ? Symbols::pixmap(QStringLiteral("lock.shield.fill"), 22,
                                                   TextStyle::colour(Colour::green))
                                 : Symbols::pixmap(QStringLiteral("lock.open"), 22,
                                                   TextStyle::colour(Colour::orange)));
    headerIcon_->setProperty("symbol", armed ? "lock.shield.fill" : "lock.open");
    title_->setText(armed ? QStringLiteral("Protected") : QStringLiteral("Unlocked"));
    subtitle_->setText(text(subtitle(status, now_)));

    // Exactly one middle part is visible: the status box when a status exists, otherwise the error
    // box when there is a connection error, otherwise the spinner.
    statusBox_->setVisible(status.has_value());
    errorBox_->setVisible(!status && state_.connectionError());
    spinner_->setVisible(!status && !state_.connectionError());
    // The error text is refreshed even while a status is shown; its box is then hidden.
    if (state_.connectionError()) {
        errorText_->setText(text(*state_.connectionError()));
    }
    if (status) {
        domains_->setText(QString::number(status->domainCount));
        networks_->setText(QString::number(status->cidrCount));
        processes_->setText(QString::number(status->processCount));
        showFlag(dnsIcon_, status->hostsApplied);
        showFlag(firewallIcon_, status->pfActive);
        connectionsIndicator_->setVisible(status->connectionNamesJudged.has_value());
        // The icon is set even while its indicator is hidden; a missing answer counts as false.
        showFlag(connectionsIcon_, status->connectionNamesJudged.value_or(false));
        const auto updates = listUpdateLines(*status, now_);
        listUpdates_->setVisible(!updates.empty());
        listUpdates_->setText(text(Text::join(updates, "\n")));
        const std::string allowed = allowedSitesLine(*status);
        allowedSites_->setVisible(!allowed.empty());
        allowedSites_->setText(text(allowed));
        allowedSites_->setToolTip(text(Text::join(status->allowedSites, "\n")));
        const auto& events = status->recentTamperEvents;
        tamperDivider_->setVisible(!events.empty());
        tamperSection_->setVisible(!events.empty());
        // There are only four lines, so events past the fourth are not shown.
        for (std::size_t i = 0; i < std::size(tamperLines_); ++i) {
            QLabel* line = tamperLines_[i];
            line->setVisible(i < events.size());
            if (i < events.size()) {
                // At most two lines, cut in the middle when longer.
                const QString full = text(prettify(events[i]));
                line->setText(twoLines(full, QFontMetrics(line->font()), line->width()));
                line->setToolTip(full);
            }
        }
        // The four action controls are all switched from one value of actions(), so exactly one of
        // them is visible.
        const Actions shown = actions();
        lockout_->setVisible(shown == Actions::lockout);
        if (shown == Actions::lockout) {
            lockoutText_->setText(QStringLiteral("Locked out for ") +
                                  text(countdown(*status->lockedOutUntil, now_)));
        }
        rearm_->setVisible(shown == Actions::rearm);
        requestBox_->setVisible(shown == Actions::requestUnlock);
        unlockForm_->setVisible(shown == Actions::unlockForm);
    }
    // The form's inner parts are updated even without a status, so they are already right when the
    // form appears.
    site_->setVisible(allowing_);
    durationRow_->setVisible(!allowing_);
    unlock_->setText(allowing_ ? QStringLiteral("Allow") : QStringLiteral("Unlock"));
    // Unlock needs a password. Allow additionally needs a site that is not blank after trimming;
    // the password itself is not trimmed.
    unlock_->setEnabled(!password_->text().isEmpty() &&
                        (!allowing_ || !site_->text().trimmed().isEmpty()));
    transient_->setVisible(state_.transientMessage().has_value());
    if (state_.transientMessage()) {
        transient_->setText(text(*state_.transientMessage()));
    }
    // The width is fixed; the height follows what is shown.
    adjustSize();
}

void PanelView::tick() {
    // Moving now_ is what makes the countdowns, the relative times and the end of a lock-out
    // advance.
    now_ = Clock::now();
    render();
}

void PanelView::openForm(bool allowing) {
    allowing_ = allowing;
    showingUnlock_ = true;
    // Rendered first so the chosen field is visible; Qt does not give focus to a hidden widget.
    render();
    if (allowing) {
        site_->setFocus();
    } else {
        password_->setFocus();
    }
}

void PanelView::submitUnlock() {
    // returnPressed and keyPressEvent call this directly, bypassing the button, so its enabled
    // rule is checked here too.
    if (!unlock_->isEnabled()) {
        return;
    }
    if (allowing_) {
        state_.perform(Request{Request::Allow{password_->text().toStdString(),
                                              site_->text().trimmed().toStdString()}});
    } else {
        state_.perform(Request{Request::Unlock{password_->text().toStdString(), minutes_}});
    }
    // The fields are cleared right after the request is handed to AppState, so the password does
    // not stay in the form.
    closeForm();
}

void PanelView::pressRearm() {
    // Clears any earlier message so it does not linger next to the re-arm's result.
    state_.setTransientMessage(std::nullopt);
    state_.perform(Request{Request::Relock{}});
}

void PanelView::closeForm() {
    // Each clear() may emit textChanged and re-render; the last render below shows the form
    // closed.
    password_->clear();
    site_->clear();
    showingUnlock_ = false;
    render();
}

void PanelView::keyPressEvent(QKeyEvent* event) {
    // Return and Enter trigger only the re-arm button or the open form. In every other state, and
    // for every other key, the event goes on to QWidget.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        // The default action: "Re-arm now" when it is offered, otherwise "Unlock" when enabled.
        if (actions() == Actions::rearm) {
            pressRearm();
            return;
        }
        if (actions() == Actions::unlockForm) {
            submitUnlock();
            return;
        }
    }
    QWidget::keyPressEvent(event);
}

} // namespace tarnvold
