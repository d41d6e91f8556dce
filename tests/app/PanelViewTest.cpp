// The panel's texts and actions, driven through its real widgets (offscreen).

#include "PanelView.hpp"

#include "FakeDaemon.hpp"
#include "TarnvoldApp.hpp"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest>

using namespace std::chrono_literals;
using tarnvold::AppState;
using tarnvold::DaemonClient;
using tarnvold::Mode;
using tarnvold::PanelView;
using tarnvold::Request;
using tarnvold::Response;
using tarnvold::Status;
using tarnvold::Timestamp;
using Actions = PanelView::Actions;

Q_DECLARE_METATYPE(std::string)

namespace {

// A fixed instant that stands in for the current time in the pure formatting tests, so their
// results never depend on the wall clock. The tests that drive the panel itself use panel.now() or
// system_clock, because the panel compares deadlines against its own clock.
const Timestamp base = Timestamp(std::chrono::seconds(1765432100));

// Converts PanelView's std::string results to QString, so QCOMPARE can match them against QString
// literals and print both sides on a mismatch.
QString qt(const std::string& text) {
    return QString::fromStdString(text);
}

} // namespace

// QtTest runs each private slot as one test function. A slot ending in _data fills the rows for
// the slot of the same name without that suffix, and QFETCH reads the columns of the row being
// run. The widget tests show the panel before checking isVisible, because a widget whose window is
// not shown never reports itself visible.
class PanelViewTest : public QObject {
    Q_OBJECT

private slots:
    // The rows pin where hours start to appear: 3599 s reads 59:59 but 3600 s reads 1:00:00. As a
    // worked value, 43509 = 12·3600 + 5·60 + 9 reads 12:05:09. Below an hour the minutes are not
    // padded (0:07). Zero and negative remaining time both read 0:00.
    void countdownAtItsBoundaries_data() {
        QTest::addColumn<int>("seconds");
        QTest::addColumn<QString>("expected");
        QTest::newRow("an hour") << 3600 << "1:00:00";
        QTest::newRow("under an hour") << 3599 << "59:59";
        QTest::newRow("twelve hours") << 43509 << "12:05:09";
        QTest::newRow("seconds") << 7 << "0:07";
        QTest::newRow("now") << 0 << "0:00";
        QTest::newRow("past") << -30 << "0:00";
    }
    void countdownAtItsBoundaries() {
        QFETCH(int, seconds);
        QFETCH(QString, expected);
        // countdown(until, now) formats until minus now, so the row's seconds are added to base.
        QCOMPARE(qt(PanelView::countdown(base + std::chrono::seconds(seconds), base)), expected);
        // A fraction is dropped, not rounded up.
        if (seconds > 0) {
            // For the row with 7 seconds, until lies 7.9 s ahead and must still read 0:07. Rows at
            // zero or below skip this check.
            QCOMPARE(qt(PanelView::countdown(base + std::chrono::seconds(seconds) + 900ms, base)),
                     expected);
        }
    }

    // The rows sit on each unit boundary. Up to 89 s reads "just now" and 90 s reads 1 min.
    // Minutes are truncated, so 3599 s gives 3599/60 = 59 min. 7199 s is still 1 h, 86399 s is 23
    // h, and 86400 s becomes 1 d. A time in the future also reads "just now".
    void relativeAtItsBoundaries_data() {
        QTest::addColumn<int>("seconds");
        QTest::addColumn<QString>("expected");
        QTest::newRow("future") << -100 << "just now";
        QTest::newRow("89") << 89 << "just now";
        QTest::newRow("90") << 90 << "for 1 min";
        QTest::newRow("3599") << 3599 << "for 59 min";
        QTest::newRow("3600") << 3600 << "for 1 h";
        QTest::newRow("7199") << 7199 << "for 1 h";
        QTest::newRow("86399") << 86399 << "for 23 h";
        QTest::newRow("86400") << 86400 << "for 1 d";
        QTest::newRow("three days") << 3 * 86400 + 5 << "for 3 d";
    }
    void relativeAtItsBoundaries() {
        QFETCH(int, seconds);
        QFETCH(QString, expected);
        // The row's seconds mean "this long ago", so the start time is base minus that value.
        QCOMPARE(qt(PanelView::relative(base - std::chrono::seconds(seconds), base)), expected);
    }

    void subtitleFollowsTheStatus() {
        // With no status yet, the subtitle reports that the panel is still connecting.
        QCOMPARE(qt(PanelView::subtitle(std::nullopt, base)), QString::fromUtf8("Connecting…"));
        Status status = tarnvold::test::sampleStatus(Mode::armed);
        // Twelve minutes before base gives relative's "for 12 min", which the armed subtitle
        // prefixes with "Armed".
        status.armedSince = base - 12min;
        QCOMPARE(qt(PanelView::subtitle(status, base)), "Armed for 12 min");
        status.mode = Mode::unlocked;
        // 14 min 32 s is 872 s ahead, which the countdown writes as 14:32 after "Re-arms in".
        status.unlockedUntil = base + 14min + 32s;
        QCOMPARE(qt(PanelView::subtitle(status, base)), "Re-arms in 14:32");
        status.unlockedUntil = base - 5s; // passed, not yet re-armed by the daemon
        QCOMPARE(qt(PanelView::subtitle(status, base)), "Re-arms in 0:00");
        // When the mode is unlocked but there is no deadline, the subtitle falls back to the armed
        // text, still counted from armedSince.
        status.unlockedUntil.reset();
        QCOMPARE(qt(PanelView::subtitle(status, base)), "Armed for 12 min");
    }

    // A line of the form "timestamp<tab>text" becomes a local day, month and time, a dot, then the
    // text. Every row that breaks the form is returned unchanged: no tab, empty text after the
    // tab, no zone, an unparsable or impossible date, or an empty line.
    void prettifyShowsLocalTimeAndText_data() {
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("expected");
        // The separator holds a non-ASCII middle dot, so it is built from UTF-8.
        const QString dot = QString::fromUtf8(" · ");
        QTest::newRow("utc") << "2026-12-05T16:10:00Z\tdaemon was unloaded"
                             << "5 Dec 16:10" + dot + "daemon was unloaded";
        // 17:10 at +01:00 is 16:10 UTC, and main sets TZ to UTC, so this row reads the same as the
        // utc row.
        QTest::newRow("offset") << "2026-12-05T17:10:00+01:00\tx"
                                << "5 Dec 16:10" + dot + "x";
        // Only the first tab separates time from text; later tabs stay inside the text.
        QTest::newRow("only first tab splits") << "2026-12-05T16:10:00Z\ta\tb"
                                               << "5 Dec 16:10" + dot + "a\tb";
        QTest::newRow("no tab") << "2026-12-05T16:10:00Z daemon"
                                << "2026-12-05T16:10:00Z daemon";
        QTest::newRow("empty text") << "2026-12-05T16:10:00Z\t"
                                    << "2026-12-05T16:10:00Z\t";
        QTest::newRow("no zone") << "2026-12-05T16:10:00\tx"
                                 << "2026-12-05T16:10:00\tx";
        QTest::newRow("not a date") << "yesterday\tx"
                                    << "yesterday\tx";
        QTest::newRow("impossible date") << "2026-13-45T16:10:00Z\tx"
                                         << "2026-13-45T16:10:00Z\tx";
        QTest::newRow("empty") << ""
                               << "";
    }
    void prettifyShowsLocalTimeAndText() {
        QFETCH(QString, line);
        QFETCH(QString, expected);
        QCOMPARE(qt(PanelView::prettify(line.toStdString())), expected);
    }

    void iconFollowsTheMode() {
        // The socket path leads nowhere, so no daemon reply can change the state while the test
        // sets it.
        AppState state(DaemonClient("/nonexistent/socket"));
        // Before any status arrives, the icon is the same as when unlocked. Only the armed mode
        // gets the filled lock icon.
        QCOMPARE(tarnvold::TarnvoldApp::iconName(state), "shield.slash");
        state.setStatus(tarnvold::test::sampleStatus(Mode::armed));
        QCOMPARE(tarnvold::TarnvoldApp::iconName(state), "lock.shield.fill");
        state.setStatus(tarnvold::test::sampleStatus(Mode::unlocked));
        QCOMPARE(tarnvold::TarnvoldApp::iconName(state), "shield.slash");
    }

    // A lockout takes precedence over either mode. The value 0 leaves lockedOutUntil unset, and -5
    // puts the lockout in the past, where it no longer counts.
    void oneActionForEachModeAndLockout_data() {
        QTest::addColumn<bool>("armed");
        QTest::addColumn<int>("lockoutSeconds"); // 0: none
        QTest::addColumn<int>("expected");
        QTest::newRow("armed") << true << 0 << int(Actions::requestUnlock);
        QTest::newRow("unlocked") << false << 0 << int(Actions::rearm);
        QTest::newRow("armed, locked out") << true << 600 << int(Actions::lockout);
        QTest::newRow("unlocked, locked out") << false << 600 << int(Actions::lockout);
        QTest::newRow("armed, lockout over") << true << -5 << int(Actions::requestUnlock);
    }
    void oneActionForEachModeAndLockout() {
        QFETCH(bool, armed);
        QFETCH(int, lockoutSeconds);
        QFETCH(int, expected);
        AppState state(DaemonClient("/nonexistent/socket"));
        PanelView panel(state);
        Status status = tarnvold::test::sampleStatus(armed ? Mode::armed : Mode::unlocked);
        if (lockoutSeconds != 0) {
            // The deadline is taken from the panel's own clock, so 600 s left reads "Locked out
            // for 10:00" in the lockout label.
            status.lockedOutUntil = panel.now() + std::chrono::seconds(lockoutSeconds);
        }
        state.setStatus(status);
        // actions() is compared as an int because the data column stores the enum as an int.
        QCOMPARE(int(panel.actions()), expected);
        panel.show();
        // Exactly one of the three controls is visible, and it is the one matching actions().
        QCOMPARE(panel.requestUnlockButton()->isVisible(), expected == int(Actions::requestUnlock));
        QCOMPARE(panel.rearmButton()->isVisible(), expected == int(Actions::rearm));
        QCOMPARE(panel.lockoutLabel()->isVisible(), expected == int(Actions::lockout));
        // The password field stays hidden in every row; it only appears once the unlock form is
        // opened.
        QVERIFY(!panel.passwordField()->isVisible());
        if (expected == int(Actions::lockout)) {
            QCOMPARE(panel.lockoutLabel()->text(), "Locked out for 10:00");
        }
    }

    void unlockNeedsAPasswordAndReturnOnAnEmptyFieldDoesNothing() {
        tarnvold::test::FakeDaemon daemon;
        AppState state{DaemonClient(daemon.socketPath())};
        state.setStatus(tarnvold::test::sampleStatus(Mode::armed));
        PanelView panel(state);
        panel.show();
        // Clicking request-unlock switches the panel to the unlock form.
        QTest::mouseClick(panel.requestUnlockButton(), Qt::LeftButton);
        QCOMPARE(panel.actions(), Actions::unlockForm);
        QVERIFY(panel.passwordField()->isVisible());
        // The Unlock button stays disabled while the password field is empty.
        QVERIFY(!panel.unlockButton()->isEnabled());
        // Return is sent both to the field and to the panel. The 300 ms wait gives any request
        // time to reach the fake daemon before the recorded requests are checked.
        QTest::keyClick(panel.passwordField(), Qt::Key_Return);
        QTest::keyClick(&panel, Qt::Key_Return);
        QTest::qWait(300);
        QCOMPARE(panel.actions(), Actions::unlockForm);
        // Only Unlock requests are ruled out, so other kinds of recorded requests don't fail the
        // test.
        for (const Request& request : daemon.requests()) {
            QVERIFY(!std::holds_alternative<Request::Unlock>(request.value));
        }
        // A single typed character is enough to enable the button.
        QTest::keyClicks(panel.passwordField(), "x");
        QVERIFY(panel.unlockButton()->isEnabled());
    }

    void unlockSendsThePasswordAndMinutesAndClosesAtOnce() {
        tarnvold::test::FakeDaemon daemon;
        daemon.delay(500ms); // the form must not wait for the reply
        // The fake daemon answers with this Denied message, which must appear as the panel's
        // reply.
        daemon.reply(Response{Response::Denied{"Wrong password. Attempt 1."}});
        AppState state{DaemonClient(daemon.socketPath())};
        state.setStatus(tarnvold::test::sampleStatus(Mode::armed));
        PanelView panel(state);
        panel.show();
        QTest::mouseClick(panel.requestUnlockButton(), Qt::LeftButton);
        // The 60-minute button sets the duration that minutes() reports and that the Unlock
        // request carries.
        QTest::mouseClick(panel.durationButton(60), Qt::LeftButton);
        QCOMPARE(panel.minutes(), 60);
        QTest::keyClicks(panel.passwordField(), "GUARD-PASS 1234");
        // Return submits the form. The field is emptied and the panel is back at requestUnlock
        // before the delayed reply arrives.
        QTest::keyClick(panel.passwordField(), Qt::Key_Return);
        QCOMPARE(panel.passwordField()->text(), QString());
        QCOMPARE(panel.actions(), Actions::requestUnlock);

        // QTRY polls while processing events for up to 5000 ms, which leaves room for the 500 ms
        // reply. The reply's text then becomes both state's transient message and the transient
        // label's text.
        QTRY_VERIFY_WITH_TIMEOUT(state.transientMessage().has_value(), 5000);
        QCOMPARE(qt(*state.transientMessage()), "Wrong password. Attempt 1.");
        QCOMPARE(panel.transientLabel()->text(), "Wrong password. Attempt 1.");
        bool found = false;
        // Searches the recorded requests for the Unlock request and checks that it carried the
        // typed password and the 60 chosen minutes.
        for (const Request& request : daemon.requests()) {
            if (const auto* unlock = std::get_if<Request::Unlock>(&request.value)) {
                QCOMPARE(qt(unlock->password), "GUARD-PASS 1234");
                QCOMPARE(unlock->minutes, 60);
                found = true;
            }
        }
        QVERIFY(found);
        // The chosen duration stays for the next request; Cancel clears the reply.
        QTest::mouseClick(panel.requestUnlockButton(), Qt::LeftButton);
        QCOMPARE(panel.minutes(), 60);
        // On reopening the form, the 60-minute button is still checked, not only the stored value.
        QVERIFY(panel.durationButton(60)->isChecked());
        QTest::mouseClick(panel.cancelButton(), Qt::LeftButton);
        QVERIFY(!state.transientMessage().has_value());
        // Cancel also closes the form, back to the request-unlock action.
        QCOMPARE(panel.actions(), Actions::requestUnlock);
    }

    void allowASiteSendsTheSiteWithThePasswordAndTheStatusShowsTheSites() {
        tarnvold::test::FakeDaemon daemon;
        daemon.reply(Response{Response::Ok{"Allowed news.example.com."}});
        AppState state{DaemonClient(daemon.socketPath())};
        state.setStatus(tarnvold::test::sampleStatus(Mode::armed));
        PanelView panel(state);
        panel.show();
        // With the sample status, the allowed-sites label is hidden, while the button to allow a
        // site is shown.
        QVERIFY(!panel.allowedSitesLabel()->isVisible());
        QVERIFY(panel.allowSiteButton()->isVisible());
        // Allowing a site reuses the unlock form state. It adds the site field, hides the duration
        // buttons and labels the submit button Allow.
        QTest::mouseClick(panel.allowSiteButton(), Qt::LeftButton);
        QCOMPARE(panel.actions(), Actions::unlockForm);
        QVERIFY(panel.siteField()->isVisible());
        QVERIFY(!panel.durationButton(60)->isVisible());
        QCOMPARE(panel.unlockButton()->text(), "Allow");
        // Both the site and the password are needed.
        QTest::keyClicks(panel.passwordField(), "GUARD-PASS 1234");
        QVERIFY(!panel.unlockButton()->isEnabled());
        // The surrounding spaces are typed on purpose: the Allow request below must carry the site
        // without them.
        QTest::keyClicks(panel.siteField(), " news.example.com ");
        QVERIFY(panel.unlockButton()->isEnabled());
        // Return in the password field submits the site request. The site field is then cleared
        // and the form closes at once.
        QTest::keyClick(panel.passwordField(), Qt::Key_Return);
        QCOMPARE(panel.actions(), Actions::requestUnlock);
        QCOMPARE(panel.siteField()->text(), QString());
        QTRY_COMPARE_WITH_TIMEOUT(qt(state.transientMessage().value_or("")),
                                  QString("Allowed news.example.com."), 5000);
        bool found = false;
        for (const Request& request : daemon.requests()) {
            // No Unlock request is sent anywhere in this flow, only an Allow request.
            QVERIFY(!std::holds_alternative<Request::Unlock>(request.value));
            if (const auto* allow = std::get_if<Request::Allow>(&request.value)) {
                QCOMPARE(qt(allow->password), "GUARD-PASS 1234");
                QCOMPARE(qt(allow->site), "news.example.com");
                found = true;
            }
        }
        QVERIFY(found);
        // The unlock form is the unlock form again.
        QTest::mouseClick(panel.requestUnlockButton(), Qt::LeftButton);
        QVERIFY(!panel.siteField()->isVisible());
        QCOMPARE(panel.unlockButton()->text(), "Unlock");

        Status status = tarnvold::test::sampleStatus(Mode::armed);
        // Two sites give the counting text. The tooltip lists them one per line, in the order
        // given.
        status.allowedSites = {"*.example.org", "news.example.com"};
        state.setStatus(status);
        QVERIFY(panel.allowedSitesLabel()->isVisible());
        QCOMPARE(panel.allowedSitesLabel()->text(), "2 sites allowed by the guardian");
        QCOMPARE(panel.allowedSitesLabel()->toolTip(), "*.example.org\nnews.example.com");
    }

    void rearmClearsThePreviousReplyAtOnce() {
        tarnvold::test::FakeDaemon daemon;
        daemon.delay(500ms);
        daemon.reply(Response{Response::Ok{"Armed."}});
        AppState state{DaemonClient(daemon.socketPath())};
        state.setStatus(tarnvold::test::sampleStatus(Mode::unlocked));
        // The message is set before the panel exists, so the transient label is already visible
        // once the panel is shown.
        state.setTransientMessage("Unlocked for 15 min. Re-arms automatically.");
        PanelView panel(state);
        panel.show();
        QVERIFY(panel.transientLabel()->isVisible());
        // The reply is delayed 500 ms, yet the old message and its label are gone right after the
        // click. The "Armed." reply then becomes the new message.
        QTest::mouseClick(panel.rearmButton(), Qt::LeftButton);
        QVERIFY(!state.transientMessage().has_value());
        QVERIFY(!panel.transientLabel()->isVisible());
        QTRY_COMPARE_WITH_TIMEOUT(qt(state.transientMessage().value_or("")), QString("Armed."),
                                  5000);
        bool relocked = false;
        for (const Request& request : daemon.requests()) {
            // The rearm button's click must have produced a Relock request among those recorded.
            relocked = relocked || std::holds_alternative<Request::Relock>(request.value);
        }
        QVERIFY(relocked);
    }

    void aLockoutEndsAtTheFirstClockTickAfterIt() {
        AppState state(DaemonClient("/nonexistent/socket"));
        PanelView panel(state);
        Status status = tarnvold::test::sampleStatus(Mode::armed);
        // The deadline is 1.5 s ahead on the wall clock. The 6000 ms limit leaves time for the
        // first clock tick after it.
        status.lockedOutUntil = std::chrono::system_clock::now() + 1500ms;
        state.setStatus(status);
        panel.show();
        QVERIFY(panel.lockoutLabel()->isVisible());
        // No poll changes anything (there is no daemon): only the clock moves.
        QTRY_VERIFY_WITH_TIMEOUT(!panel.lockoutLabel()->isVisible(), 6000);
        QVERIFY(panel.requestUnlockButton()->isVisible());
        // Confirms the panel's clock had passed the deadline when the label went away.
        QVERIFY(panel.now() >= *status.lockedOutUntil);
    }

    void onlyTheFirstFourBypassAttemptsShowInTwoLinesAtMost() {
        AppState state(DaemonClient("/nonexistent/socket"));
        PanelView panel(state);
        panel.show();
        // Counts the panel's visible labels whose text contains the given part.
        const auto visibleWith = [&](const QString& part) {
            int found = 0;
            for (const QLabel* label : panel.findChildren<QLabel*>()) {
                found += label->isVisible() && label->text().contains(part) ? 1 : 0;
            }
            return found;
        };
        Status status = tarnvold::test::sampleStatus(Mode::armed);
        state.setStatus(status);
        // The header for bypass attempts is hidden while there are no tamper events.
        QCOMPARE(visibleWith("Recent bypass attempts"), 0);
        for (int i = 1; i <= 6; ++i) {
            // Six well-formed lines are added, at minute i past 16:10 with the text "entry i".
            // Entry 2 gets 400 extra 'x' characters so that it needs cutting.
            status.recentTamperEvents.push_back("2026-12-05T16:1" + std::to_string(i) +
                                                ":00Z\tentry " + std::to_string(i) +
                                                std::string(i == 2 ? 400 : 0, 'x'));
        }
        state.setStatus(status);
        // The header appears once, and only four entries are shown (the first four); entries 5 and
        // 6 are left out.
        QCOMPARE(visibleWith("Recent bypass attempts"), 1);
        QCOMPARE(visibleWith("5 Dec 16:1"), 4);
        QCOMPARE(visibleWith("entry 5"), 0);
        for (const QLabel* label : panel.findChildren<QLabel*>()) {
            if (label->isVisible() && label->text().contains("entry 2")) {
                // The long entry is cut to two lines, with an ellipsis placed before its end,
                // since the text still ends in "xxx".
                QCOMPARE(label->text().count('\n'), 1);
                QVERIFY(label->text().contains(QChar(0x2026)));
                QVERIFY(label->text().endsWith("xxx"));
            }
        }
    }

    void theListFeedsLastUpdateAndFailureShowOnlyWhenThereAreAny() {
        AppState state(DaemonClient("/nonexistent/socket"));
        PanelView panel(state);
        panel.show();
        Status status = tarnvold::test::sampleStatus(Mode::armed);
        state.setStatus(status);
        // The list-updates label is hidden while the status carries no update information.
        QVERIFY(!panel.listUpdatesLabel()->isVisible());
        // 3 h 5 min ago reads "3 h ago", so minutes are dropped. The wall clock is used because
        // the panel measures against its own clock.
        status.listsUpdatedAt = std::chrono::system_clock::now() - 3h - 5min;
        status.listFeedSequence = 42;
        status.listUpdateFailure = "signature does not match";
        state.setStatus(status);
        QVERIFY(panel.listUpdatesLabel()->isVisible());
        // The update line and the failure line are joined with a newline in the label.
        QCOMPARE(panel.listUpdatesLabel()->text(), "Lists updated 3 h ago from feed 42\n"
                                                   "List update failed: signature does not match");
    }

    // Only a daemon that judges connection names in the kernel says whether it does; an older
    // one's status has no such field, and the panel shows no indicator for it.
    void theConnectionsIndicatorShowsOnlyWhenTheDaemonReportsIt() {
        AppState state(DaemonClient("/nonexistent/socket"));
        PanelView panel(state);
        panel.show();
        Status status = tarnvold::test::sampleStatus(Mode::armed);
        state.setStatus(status);
        // The sample status leaves the field unset, and the indicator is hidden.
        QVERIFY(!panel.connectionsIndicator()->isVisible());
        status.connectionNamesJudged = true;
        state.setStatus(status);
        QVERIFY(panel.connectionsIndicator()->isVisible());
        status.connectionNamesJudged = false;
        state.setStatus(status);
        // False keeps the indicator visible; only an unset field hides it.
        QVERIFY(panel.connectionsIndicator()->isVisible());
    }

    void withoutADaemonTheErrorAndHintShow() {
        AppState state(DaemonClient("/nonexistent/socket"));
        PanelView panel(state);
        panel.show();
        // Nothing listens at the socket, so a connection error appears within 5 s. The title reads
        // "Unlocked" while the subtitle still says Connecting…, since no status ever arrived.
        QTRY_VERIFY_WITH_TIMEOUT(state.connectionError().has_value(), 5000);
        QCOMPARE(panel.titleLabel()->text(), "Unlocked");
        QCOMPARE(panel.subtitleLabel()->text(), QString::fromUtf8("Connecting…"));
        // The panel's width equals the fixed PanelView::panelWidth.
        QCOMPARE(panel.width(), PanelView::panelWidth);
#ifdef __APPLE__
        // The reinstall hint differs by platform, and the test expects the one for the platform it
        // was built on.
        const QString reinstall = "Enforcement may be off. Reinstall with scripts/install.sh.";
#else
        const QString reinstall =
            "Enforcement may be off. Reinstall the tarnvold package (sudo dpkg -i tarnvold_*.deb).";
#endif
        bool hint = false;
        for (const QLabel* label : panel.findChildren<QLabel*>()) {
            // Looks for a visible label whose text equals the hint exactly.
            hint = hint || (label->isVisible() && label->text() == reinstall);
        }
        QVERIFY(hint);
    }
};

int main(int argc, char** argv) {
    // TZ=UTC makes prettify's local time equal UTC, and the C locale gives English month names
    // like "Dec". Both are set before the application starts and before any time is formatted.
    qputenv("TZ", "UTC");
    QLocale::setDefault(QLocale::c());
    QApplication application(argc, argv);
    PanelViewTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "PanelViewTest.moc"
