/*
 * Builds the first-run window as six pages stacked in one column, one page per Step, of which
 * showStep keeps just one visible. "Install protection" and "Try again" both run the install
 * function on a pool thread and route its result back to the interface thread. A new password
 * leads to the password page, an empty result to the kept page, and an error to the failed page.
 * On the password page, Done is enabled only while the hand-over box is ticked. Both Done buttons
 * end in complete, which shows the done step and calls onFinish. Return and Enter trigger the
 * visible page's default action.
 */
#include "OnboardingView.hpp"

#include "TextStyle.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDesktopServices>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QThreadPool>
#include <QUrl>
#include <QUrlQuery>
#include <QVBoxLayout>

namespace tarnvold {
namespace {

using TextStyle::Colour;
using TextStyle::Style;

// The words for the machine and for where the shield sits, as the person's system names them.
#ifdef __APPLE__
constexpr const char* thisComputer = "this Mac";
constexpr const char* shieldPlace = "menu bar";
#else
constexpr const char* thisComputer = "this computer";
constexpr const char* shieldPlace = "panel's tray";
#endif

QLabel* title(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    TextStyle::apply(label, Style::title2);
    return label;
}

QLabel* paragraph(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    TextStyle::apply(label, Style::body, Colour::secondary);
    // Wrapping lets long sentences fit the fixed view width instead of demanding a wider window.
    label->setWordWrap(true);
    return label;
}

QVBoxLayout* column(QWidget* page, int spacing) {
    auto* layout = new QVBoxLayout(page);
    // No margins of its own: the window's outer layout already supplies 32 pixels on each side.
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    return layout;
}

// A button at the trailing end of its row.
QHBoxLayout* trailing(QPushButton* button) {
    auto* row = new QHBoxLayout;
    // The stretch takes all free space before the button, pushing the button to the row's far end.
    row->addStretch(1);
    row->addWidget(button);
    return row;
}

QPushButton* largeButton(const QString& text, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    button->setMinimumHeight(34);
    // Outside a dialog the default flag mainly changes how the button is drawn; Return and Enter
    // are routed by keyPressEvent instead.
    button->setDefault(true);
    return button;
}

} // namespace

OnboardingView::OnboardingView(std::function<void()> onFinish, InstallFunction install,
                               QWidget* parent)
    : QWidget(parent), onFinish_(std::move(onFinish)), installer_(std::move(install)) {
    if (!installer_) {
        // An empty function falls back to Installer::install with the running app's environment.
        installer_ = [](bool telemetryEnabled) { return Installer::install(telemetryEnabled); };
    }
    // Only the width is fixed; the height follows the visible page through adjustSize in showStep.
    setFixedWidth(viewWidth);
    auto* window = new QVBoxLayout(this);
    window->setContentsMargins(32, 32, 32, 32);
    window->setSpacing(20);
    // One page per step, in the order of Step.
    pages_[0] = introPage();
    pages_[1] = installingPage();
    pages_[2] = passwordPage();
    pages_[3] = failedPage();
    pages_[4] = donePage();
    pages_[5] = keptPage();
    for (QWidget* page : pages_) {
        window->addWidget(page);
    }
    // All six pages are in the layout by now; this hides every page but the intro page and sets
    // step_.
    showStep(Step::intro);
}

// What Tarnvold does, the counters choice and "Install protection".
QWidget* OnboardingView::introPage() {
    auto* intro = new QWidget(this);
    auto* layout = column(intro, 16);
    layout->addWidget(title(QStringLiteral("Set up Tarnvold"), intro));
    layout->addWidget(
        paragraph(QStringLiteral("Tarnvold blocks gambling sites across four layers of %1 and "
                                 "rebuilds the block every five seconds.")
                      .arg(QLatin1String(thisComputer)),
                  intro));
    layout->addWidget(paragraph(
        QStringLiteral("Setting it up needs your administrator password once, to install the "
                       "background service. After that, unlocking needs a different password "
                       "\u2014 one you are about to give away."),
        intro));
    auto* counters = new QHBoxLayout;
    counters->setSpacing(6);
    shareCounters_ = new QCheckBox(intro);
    // The visible title is a separate label rather than the box's own text, so the name for
    // accessibility tools is set here.
    shareCounters_->setAccessibleName(QStringLiteral("Send anonymous usage counters"));
    counters->addWidget(shareCounters_, 0, Qt::AlignTop);
    auto* labels = new QVBoxLayout;
    labels->setSpacing(2);
    auto* countersTitle = new QLabel(QStringLiteral("Send anonymous usage counters"), intro);
    TextStyle::apply(countersTitle, Style::body);
    auto* countersHint =
        new QLabel(QStringLiteral("How many people are protected and whether the block held "
                                  "\u2014 never which sites you visited or tried to."),
                   intro);
    TextStyle::apply(countersHint, Style::caption, Colour::secondary);
    countersHint->setWordWrap(true);
    labels->addWidget(countersTitle);
    labels->addWidget(countersHint);
    // A stretch factor of 1 gives the labels the rest of the row, so the hint wraps beside the
    // box.
    counters->addLayout(labels, 1);
    layout->addLayout(counters);
    install_ = largeButton(QStringLiteral("Install protection"), intro);
    // The same slot as "Try again", so a retry repeats the whole installation from the start.
    connect(install_, &QPushButton::clicked, this, &OnboardingView::runInstall);
    layout->addLayout(trailing(install_));
    return intro;
}

// Installing: nothing to press.
QWidget* OnboardingView::installingPage() {
    auto* installing = new QWidget(this);
    installing->setFixedHeight(120);
    auto* installingRow = new QHBoxLayout(installing);
    installingRow->setContentsMargins(0, 0, 0, 0);
    installingRow->setSpacing(14);
    installingRow->addStretch(1);
    auto* spinner = new QProgressBar(installing);
    // A range of 0 to 0 makes the bar show a busy indicator instead of a percentage.
    spinner->setRange(0, 0);
    spinner->setTextVisible(false);
    spinner->setFixedSize(48, 8);
    installingRow->addWidget(spinner);
    auto* installingText =
        new QLabel(QStringLiteral("Installing the protection service\u2026"), installing);
    TextStyle::apply(installingText, Style::body, Colour::secondary);
    installingRow->addWidget(installingText);
    installingRow->addStretch(1);
    return installing;
}

// The guardian password, shown once, with Copy, Send and the hand-over box.
QWidget* OnboardingView::passwordPage() {
    auto* page = new QWidget(this);
    auto* layout = column(page, 16);
    layout->addWidget(title(QStringLiteral("Give this password away"), page));
    layout->addWidget(paragraph(
        QStringLiteral("This is the only way to unlock the block. It is shown once and is not "
                       "stored anywhere in readable form \u2014 if you keep it to yourself, "
                       "Tarnvold is decoration."),
        page));
    password_ = new QLabel(page);
    QFont monospaced = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    // Four points larger than the application font.
    monospaced.setPointSizeF(QApplication::font().pointSizeF() + 4);
    monospaced.setWeight(QFont::Medium);
    password_->setFont(monospaced);
    password_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    // The password is shown as plain text, never interpreted as markup.
    password_->setTextFormat(Qt::PlainText);
    QColor shade = TextStyle::colour(Colour::primary);
    // shade.alpha() passes this opacity to the style sheet as an integer on the 0–255 scale, about
    // 15.
    shade.setAlphaF(0.06f);
    password_->setStyleSheet(QStringLiteral("QLabel { background: rgba(%1, %2, %3, %4); "
                                            "border-radius: 8px; padding: 14px; }")
                                 .arg(shade.red())
                                 .arg(shade.green())
                                 .arg(shade.blue())
                                 .arg(shade.alpha()));
    layout->addWidget(password_);
    auto* passOn = new QHBoxLayout;
    passOn->setSpacing(10);
    copy_ = new QPushButton(QStringLiteral("Copy"), page);
    copy_->setAutoDefault(false);
    connect(copy_, &QPushButton::clicked, this, [this] {
        QClipboard* clipboard = QApplication::clipboard();
        clipboard->clear();
        clipboard->setText(QString::fromStdString(passwordText_));
        // The button keeps saying "Copied" from now on.
        copy_->setText(QStringLiteral("Copied"));
    });
    send_ = new QPushButton(QStringLiteral("Send to someone\u2026"), page);
    send_->setAutoDefault(false);
    // passwordText_ holds the same value as the label, set together when the install result
    // arrives.
    connect(send_, &QPushButton::clicked, this, [this] { share(passwordText_); });
    passOn->addWidget(copy_);
    passOn->addWidget(send_);
    passOn->addStretch(1);
    layout->addLayout(passOn);
    sendHint_ = new QLabel(QStringLiteral("The password is on the clipboard: paste it into the "
                                          "message."),
                           page);
    TextStyle::apply(sendHint_, Style::body, Colour::secondary);
    // Hidden until share has put the password on the clipboard.
    sendHint_->setVisible(false);
    layout->addWidget(sendHint_);
    handedOver_ =
        new QCheckBox(QStringLiteral("I have given this password to someone I trust"), page);
    connect(handedOver_, &QCheckBox::toggled, this,
            [this](bool ticked) { done_->setEnabled(ticked); });
    layout->addWidget(handedOver_);
    done_ = largeButton(QStringLiteral("Done"), page);
    done_->setEnabled(false);
    connect(done_, &QPushButton::clicked, this, &OnboardingView::finish);
    layout->addLayout(trailing(done_));
    return page;
}

// Why the installation stopped, and "Try again".
QWidget* OnboardingView::failedPage() {
    auto* page = new QWidget(this);
    auto* layout = column(page, 16);
    layout->addWidget(title(QStringLiteral("Installation stopped"), page));
    // Empty until runInstall fills it with the error's description.
    failure_ = paragraph(QString(), page);
    layout->addWidget(failure_);
    tryAgain_ = new QPushButton(QStringLiteral("Try again"), page);
    tryAgain_->setDefault(true);
    connect(tryAgain_, &QPushButton::clicked, this, &OnboardingView::runInstall);
    layout->addLayout(trailing(tryAgain_));
    return page;
}

// Protected.
QWidget* OnboardingView::donePage() {
    auto* page = new QWidget(this);
    auto* layout = column(page, 12);
    layout->addWidget(title(QStringLiteral("Protected"), page));
    layout->addWidget(paragraph(QStringLiteral("The shield in your %1 shows the current status.")
                                    .arg(QLatin1String(shieldPlace)),
                                page));
    return page;
}

// Installed again over an installation whose guardian password stays in force.
QWidget* OnboardingView::keptPage() {
    auto* page = new QWidget(this);
    auto* layout = column(page, 16);
    layout->addWidget(title(QStringLiteral("Repaired"), page));
    layout->addWidget(paragraph(
        QStringLiteral("Tarnvold was already set up here, and the guardian's password stays in "
                       "force: no new password was made. Everything else was repaired. Ask your "
                       "guardian when the block needs to be lifted."),
        page));
    keptDone_ = largeButton(QStringLiteral("Done"), page);
    // This path skips the hand-over check, since no new password was shown.
    connect(keptDone_, &QPushButton::clicked, this, &OnboardingView::complete);
    layout->addLayout(trailing(keptDone_));
    return page;
}

void OnboardingView::showStep(Step step) {
    step_ = step;
    for (std::size_t i = 0; i < std::size(pages_); ++i) {
        pages_[i]->setVisible(i == static_cast<std::size_t>(step));
    }
    // Each page is visible only when its index equals the step's value; with the pages in Step's
    // order, the password step leaves only pages_[2] visible. adjustSize then fits the height to
    // that page.
    adjustSize();
}

void OnboardingView::runInstall() {
    // The installing page hides both buttons that start an installation while one is running.
    showStep(Step::installing);
    // Read here on the interface thread, before the worker starts.
    const bool telemetryEnabled = shareCounters_->isChecked();
    QPointer<OnboardingView> self(this);
    // The install function is copied into the task, so the worker never touches the view itself.
    QThreadPool::globalInstance()->start([self, install = installer_, telemetryEnabled] {
        auto result = install(telemetryEnabled);
        // Queued onto the application object, so the result is applied on the interface thread;
        // self makes the result drop silently if the view was destroyed meanwhile.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, result = std::move(result)] {
                if (!self) {
                    return;
                }
                // A value holding an empty optional means the earlier credential was kept; a value
                // holding a string is the new password; anything else is an error.
                if (result && !*result) {
                    self->showStep(Step::kept);
                } else if (result) {
                    self->passwordText_ = **result;
                    self->password_->setText(QString::fromStdString(**result));
                    self->showStep(Step::password);
                } else {
                    self->failure_->setText(QString::fromStdString(result.error().description()));
                    self->showStep(Step::failed);
                }
            },
            Qt::QueuedConnection);
    });
}

void OnboardingView::share(const std::string& password) {
    // Only from the window the user is looking at.
    if (!isActiveWindow()) {
        // Nothing at all happens, clipboard included, unless this window is active.
        return;
    }
    // The password never goes into the mail link: it travels through the clipboard, and the hint
    // tells the user to paste it into the message.
    QApplication::clipboard()->setText(QString::fromStdString(password));
    copy_->setText(QStringLiteral("Copied"));
    sendHint_->setVisible(true);
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("subject"), QStringLiteral("Tarnvold guardian password"));
    query.addQueryItem(
        QStringLiteral("body"),
        QStringLiteral("This is the guardian password of Tarnvold, the blocker of gambling sites "
                       "on my computer. Please keep it for me, and use it only when we agree "
                       "that the block may be lifted:\n\n"));
    QUrl mail(QStringLiteral("mailto:"));
    mail.setQuery(query);
    // QUrlQuery encodes the subject and body; openUrl hands the mailto link to the system's mail
    // handler.
    QDesktopServices::openUrl(mail);
}

void OnboardingView::finish() {
    if (!handedOver_->isChecked()) {
        // This guard matters for Enter on the password page, which calls finish directly even
        // while Done is disabled.
        return;
    }
    complete();
}

void OnboardingView::complete() {
    // The step becomes done before onFinish runs, so anything checking step() during or after the
    // callback sees it as finished.
    showStep(Step::done);
    if (onFinish_) {
        onFinish_();
    }
}

void OnboardingView::keyPressEvent(QKeyEvent* event) {
    // Covers both the main Return key and the keypad Enter key; every other key goes to QWidget's
    // default handling.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        // The default action of the screen shown; nothing while installing or when done.
        if (step_ == Step::intro || step_ == Step::failed) {
            runInstall();
        } else if (step_ == Step::password) {
            finish();
        } else if (step_ == Step::kept) {
            // click() emits clicked, reaching complete the same way as a mouse press.
            keptDone_->click();
        }
        // The key is consumed even on the installing and done steps, where it does nothing.
        return;
    }
    QWidget::keyPressEvent(event);
}

} // namespace tarnvold
