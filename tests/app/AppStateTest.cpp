// The app's state object against a real socket: an in-process stand-in for the daemon.

#include "AppState.hpp"

#include "FakeDaemon.hpp"

#include <QElapsedTimer>
#include <QtTest>

using namespace std::chrono_literals;
using tarnvold::AppState;
using tarnvold::DaemonClient;
using tarnvold::Mode;
using tarnvold::Request;
using tarnvold::Response;

namespace {

QString qt(const std::optional<std::string>& text) {
    return text ? QString::fromStdString(*text) : QStringLiteral("<none>");
}

// Counts the recorded requests whose variant holds the alternative at index; the tests pass 0 for
// the polls. A line the daemon could not decode is never recorded, so it is never counted.
std::size_t count(const tarnvold::test::FakeDaemon& daemon, std::size_t index) {
    std::size_t total = 0;
    for (const Request& request : daemon.requests()) {
        total += request.value.index() == index ? 1 : 0;
    }
    return total;
}

} // namespace

class AppStateTest : public QObject {
    Q_OBJECT

private slots:
    // The reply is set before the state exists, so the very first poll already gets a status. The
    // error set beforehand shows that a good reply clears it. Under 2500 ms means the poll did not
    // wait for the three-second timer.
    void aStatusReplyIsShownAndClearsTheError() {
        tarnvold::test::FakeDaemon daemon;
        daemon.reply(Response{tarnvold::test::sampleStatus(Mode::armed)});
        QElapsedTimer clock;
        clock.start();
        AppState state{DaemonClient(daemon.socketPath())};
        state.setConnectionError("earlier failure");
        QTRY_VERIFY_WITH_TIMEOUT(state.status().has_value(), 5000);
        // The first poll comes at once, not with the timer.
        QVERIFY2(clock.elapsed() < 2500, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(state.status()->domainCount, 1463);
        QCOMPARE(qt(state.connectionError()), "<none>");
    }

    // After a first status arrives, every later request is denied. refresh forces a poll at once,
    // and the denial's text becomes the connection error. The status from before, unlocked, is
    // kept rather than dropped.
    void aDenialIsAConnectionErrorAndTheStatusStays() {
        tarnvold::test::FakeDaemon daemon;
        daemon.reply(Response{tarnvold::test::sampleStatus(Mode::unlocked)});
        AppState state{DaemonClient(daemon.socketPath())};
        QTRY_VERIFY_WITH_TIMEOUT(state.status().has_value(), 5000);
        daemon.reply(Response{Response::Denied{"Malformed request."}});
        state.refresh();
        QTRY_COMPARE_WITH_TIMEOUT(qt(state.connectionError()), QString("Malformed request."), 5000);
        QCOMPARE(state.status()->mode, Mode::unlocked);
    }

    // Nothing listens at this path, so connecting fails and no status is ever set.
    void noDaemonIsReportedAsNotRunning() {
        AppState state{DaemonClient("/nonexistent/tarnvold.sock")};
        QTRY_COMPARE_WITH_TIMEOUT(qt(state.connectionError()),
                                  QString("Tarnvold daemon is not running"), 5000);
        QVERIFY(!state.status().has_value());
    }

    // A reply held back seven seconds must turn into an error within nine, and never into a
    // status.
    void aDaemonThatAnswersTooLateIsAnError() {
        tarnvold::test::FakeDaemon daemon;
        daemon.delay(7s);
        daemon.reply(Response{tarnvold::test::sampleStatus(Mode::armed)});
        AppState state{DaemonClient(daemon.socketPath())};
        QTRY_VERIFY_WITH_TIMEOUT(state.connectionError().has_value(), 9000);
        QVERIFY(!state.status().has_value());
    }

    // Waiting for the first poll to be recorded first keeps the unlock from racing it. The denial
    // comes back as the transient message, and a second poll must follow within 2 s.
    void aRequestShowsItsReplyThenPolls() {
        tarnvold::test::FakeDaemon daemon;
        daemon.reply(Response{Response::Denied{"Locked out for another 29 min."}});
        AppState state{DaemonClient(daemon.socketPath())};
        QTRY_VERIFY_WITH_TIMEOUT(daemon.requests().size() >= 1, 5000);
        state.perform(Request{Request::Unlock{"guess", 15}});
        QTRY_COMPARE_WITH_TIMEOUT(qt(state.transientMessage()),
                                  QString("Locked out for another 29 min."), 5000);
        // A fresh poll follows the reply without waiting for the timer.
        QTRY_VERIFY_WITH_TIMEOUT(count(daemon, 0) >= 2, 2000);
    }

    // A request that cannot reach the socket shows the same not-running text, but as the transient
    // message.
    void aTransportFailureOfARequestIsShown() {
        AppState state{DaemonClient("/nonexistent/tarnvold.sock")};
        state.perform(Request{Request::Relock{}});
        QTRY_COMPARE_WITH_TIMEOUT(qt(state.transientMessage()),
                                  QString("Tarnvold daemon is not running"), 5000);
    }

    // Each reply waits 300 ms, so the poll and the relock are both answered after the state's
    // scope has ended. The one-second wait runs the event loop so any late callback fires. At
    // least two requests prove that both reached the daemon.
    void resultsForAStateThatIsGoneAreDropped() {
        tarnvold::test::FakeDaemon daemon;
        daemon.delay(300ms);
        daemon.reply(Response{tarnvold::test::sampleStatus(Mode::armed)});
        {
            AppState state{DaemonClient(daemon.socketPath())};
            state.perform(Request{Request::Relock{}});
        }
        // The replies arrive after the state is destroyed; nothing may touch it.
        QTest::qWait(1000);
        QVERIFY(daemon.requests().size() >= 2);
    }

    // The clock starts before the state, so 2500 ms or more means the second poll came from the
    // timer.
    void pollsRepeatEveryThreeSeconds() {
        tarnvold::test::FakeDaemon daemon;
        daemon.reply(Response{tarnvold::test::sampleStatus(Mode::armed)});
        QElapsedTimer clock;
        clock.start();
        AppState state{DaemonClient(daemon.socketPath())};
        QTRY_VERIFY_WITH_TIMEOUT(count(daemon, 0) >= 2, 10000);
        // The second poll is the timer's, not an early one (a coarse timer may fire up to 5 %
        // before its interval).
        QVERIFY2(clock.elapsed() >= 2500, qPrintable(QString::number(clock.elapsed())));
    }
};

// Supplies main and the application object whose event loop the QTRY macros spin while they wait.
QTEST_MAIN(AppStateTest)
#include "AppStateTest.moc"
