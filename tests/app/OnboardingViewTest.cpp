// The first-run window, driven through its real widgets (offscreen), with a stand-in installer.

#include "OnboardingView.hpp"

#include "AppDelegate.hpp"
#include "Installer.hpp"
#include "PasswordGenerator.hpp"

#include <QCheckBox>
#include <QClipboard>
#include <QDesktopServices>
#include <QDirIterator>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>
#include <atomic>
#include <mutex>

using tarnvold::OnboardingView;
using tarnvold::Installer::InstallError;
using Step = OnboardingView::Step;

namespace {

// Returned by FakeInstaller as the new guardian password in most tests. The mail test generates
// its own secret instead, because this literal is in the test's binary and so could be found on
// disk.
const std::string password = "ABCDE-FGHJK-MNPQR-STVWX-YZ234";

// Answers each installation with the next of its results and remembers the choices it got.
struct FakeInstaller {
    // Held while the returned function touches either vector. The view may call the function away
    // from the test's thread, since the tests wait for the install's answer.
    std::mutex lock;
    // Answers consumed front to back, one per install call. A value holding a string is a new
    // password, an empty optional means the guardian's password was kept, and an error leads to
    // the failed step.
    std::vector<std::expected<std::optional<std::string>, InstallError>> results;
    // The telemetry argument of each call, in call order. For example, {true, true} after a
    // failure and a retry shows the retry reused the checked box.
    std::vector<bool> telemetryChoices;

    // The lambda captures this, so the FakeInstaller must outlive the view holding it. Each test
    // declares it before the view, so it is destroyed after the view.
    OnboardingView::InstallFunction function() {
        return [this](bool telemetryEnabled) {
            const std::lock_guard guard(lock);
            telemetryChoices.push_back(telemetryEnabled);
            // Takes the first queued answer and drops it, so a second call gets the next one. In
            // the failure test, the second call gets the password after the authorizationDenied
            // error.
            auto result = results.front();
            results.erase(results.begin());
            return result;
        };
    }
};

} // namespace

// QTEST_MAIN runs each private slot as a test case. openMail is a public slot so QDesktopServices
// can call it by name for mailto URLs.
class OnboardingViewTest : public QObject {
    Q_OBJECT

public slots:
    // The stand-in for the desktop's mail handler.
    void openMail(const QUrl& url) { opened_.push_back(url); }

private slots:
    void installShowsThePasswordOnceAndDoneWaitsForTheHandOver() {
        FakeInstaller installer;
        installer.results = {password};
        int finished = 0;
        // The first argument counts the view's finish callbacks. The test checks it stays 0 until
        // Done is accepted.
        OnboardingView view([&finished] { ++finished; }, installer.function());
        view.show();
        QCOMPARE(view.step(), Step::intro);
        QCOMPARE(view.width(), OnboardingView::viewWidth);
        // Unchecked by default, so installing straight away passes false to the installer.
        QVERIFY(!view.shareCountersBox()->isChecked());
        QTest::keyClick(&view, Qt::Key_Return); // the default action installs
        // Polled for up to 5 s, because the step changes only once the install answers.
        QTRY_COMPARE_WITH_TIMEOUT(view.step(), Step::password, 5000);
        QCOMPARE(installer.telemetryChoices, std::vector<bool>{false});

        QCOMPARE(view.passwordLabel()->text(), QString::fromStdString(password));
        QVERIFY(QFontInfo(view.passwordLabel()->font()).fixedPitch());
        QVERIFY(view.passwordLabel()->textInteractionFlags() & Qt::TextSelectableByMouse);

        // Before the hand-over box is checked, neither Return nor a click on Done leaves the
        // password step or calls the finish callback.
        QVERIFY(!view.doneButton()->isEnabled());
        QTest::keyClick(&view, Qt::Key_Return);
        QTest::mouseClick(view.doneButton(), Qt::LeftButton);
        QCOMPARE(view.step(), Step::password);
        QCOMPARE(finished, 0);

        // Checking the box enables Done, and Return then reaches it as the default action.
        view.handedOverBox()->click();
        QVERIFY(view.doneButton()->isEnabled());
        QTest::keyClick(&view, Qt::Key_Return);
        QCOMPARE(view.step(), Step::done);
        QCOMPARE(finished, 1);
    }

    void copyPutsExactlyThePasswordOnTheClipboard() {
        FakeInstaller installer;
        installer.results = {password};
        OnboardingView view([] {}, installer.function());
        view.show();
        QTest::mouseClick(view.installButton(), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(view.step(), Step::password, 5000);
        // Seeded with other text, so the comparison proves the copy button wrote the clipboard.
        QApplication::clipboard()->setText(QStringLiteral("something else"));
        QCOMPARE(view.copyButton()->text(), "Copy");
        QTest::mouseClick(view.copyButton(), Qt::LeftButton);
        QCOMPARE(QApplication::clipboard()->text(), QString::fromStdString(password));
        QCOMPARE(view.copyButton()->text(), "Copied");
    }

    void aFailureOffersTryAgainWithTheSameChoice() {
        FakeInstaller installer;
        // The first call fails and the retry gets the password. Two answers are therefore needed,
        // and the retry must pass the same choice.
        installer.results = {
            std::unexpected(InstallError{InstallError::Kind::authorizationDenied, ""}), password};
        OnboardingView view([] {}, installer.function());
        view.show();
        view.shareCountersBox()->click();
        QTest::mouseClick(view.installButton(), Qt::LeftButton);
        // The installing step is entered on the click itself, before any answer arrives.
        QCOMPARE(view.step(), Step::installing); // at once, before the installer answers
        QTRY_COMPARE_WITH_TIMEOUT(view.step(), Step::failed, 5000);
        QCOMPARE(view.failureLabel()->text(),
                 "Administrator approval is required to install the protection service.");
        QTest::keyClick(&view, Qt::Key_Return); // "Try again" is the default action
        QTRY_COMPARE_WITH_TIMEOUT(view.step(), Step::password, 5000);
        QCOMPARE(installer.telemetryChoices, (std::vector<bool>{true, true}));
    }

    void anInstallationThatKeptTheGuardiansPasswordShowsNoPassword() {
        FakeInstaller installer;
        // An empty optional models an install that kept the existing guardian password. The kept
        // step hides the label and leaves it empty, and Return finishes without a hand-over box.
        installer.results = {std::optional<std::string>()};
        int finished = 0;
        OnboardingView view([&finished] { ++finished; }, installer.function());
        view.show();
        QTest::mouseClick(view.installButton(), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(view.step(), Step::kept, 5000);
        QVERIFY(!view.passwordLabel()->isVisible());
        QVERIFY(view.passwordLabel()->text().isEmpty());
        QTest::keyClick(&view, Qt::Key_Return);
        QCOMPARE(view.step(), Step::done);
        QCOMPARE(finished, 1);
    }

    void nothingCanBePressedWhileInstalling() {
        FakeInstaller installer;
        std::atomic<bool> release{false};
        // Blocks until release is set at the end of the test, holding the view in the installing
        // step meanwhile.
        auto slow = [&](bool) -> std::expected<std::optional<std::string>, InstallError> {
            // release is atomic because this loop reads it while the test's thread writes it.
            while (!release) {
                QThread::msleep(10);
            }
            return password;
        };
        int installs = 0;
        OnboardingView view([] {},
                            [&](bool choice) {
                                ++installs;
                                return slow(choice);
                            });
        view.show();
        QTest::mouseClick(view.installButton(), Qt::LeftButton);
        // The click and the key press both arrive while the first install is still running.
        // installs staying 1 shows neither started a second install.
        QTest::keyClick(&view, Qt::Key_Return);
        // Gives the event loop time to handle the key press before the step is checked.
        QTest::qWait(100);
        QCOMPARE(view.step(), Step::installing);
        QVERIFY(!view.installButton()->isVisible());
        release = true;
        QTRY_COMPARE_WITH_TIMEOUT(view.step(), Step::password, 5000);
        QCOMPARE(installs, 1);
    }

    void theWindowComesBackInItsLastStateUntilOnboardingIsFinished() {
        // The delegate would not open onboarding on an installed machine, so the test cannot run
        // there.
        if (tarnvold::Installer::isInstalled()) {
            QSKIP("Tarnvold is installed on this machine: the app would not offer onboarding");
        }
        FakeInstaller installer;
        installer.results = {password};
        tarnvold::AppDelegate delegate(installer.function());
        delegate.applicationDidFinishLaunching();
        OnboardingView* window = delegate.onboardingWindow();
        QVERIFY(window != nullptr);
        QVERIFY(window->isVisible());
        QCOMPARE(window->windowTitle(), "Tarnvold");
        window->shareCountersBox()->click();
        window->close();
        // Reopening returns the same window, shown again with the box still checked.
        QVERIFY(delegate.applicationShouldHandleReopen());
        QCOMPARE(delegate.onboardingWindow(), window);
        QVERIFY(window->isVisible());
        QVERIFY(window->shareCountersBox()->isChecked());

        window->runInstall();
        QTRY_COMPARE_WITH_TIMEOUT(window->step(), Step::password, 5000);
        window->handedOverBox()->click();
        QTest::mouseClick(window->doneButton(), Qt::LeftButton);
        // Polled for up to 2 s until the delegate drops its window after Done. A later
        // presentOnboarding then builds a new one in the intro step.
        QTRY_VERIFY_WITH_TIMEOUT(delegate.onboardingWindow() == nullptr, 2000);
        // A later onboarding starts afresh.
        delegate.presentOnboarding();
        QCOMPARE(delegate.onboardingWindow()->step(), Step::intro);
        QVERIFY(!delegate.onboardingWindow()->shareCountersBox()->isChecked());
    }

    void aPasswordScreenClosedAfterTheInstallComesBack() {
        FakeInstaller installer;
        installer.results = {password};
        bool installed = false;
        // The second argument tells the delegate whether the protection is in place. It reads
        // installed by reference, so setting it after the install takes effect.
        tarnvold::AppDelegate delegate(installer.function(), [&installed] { return installed; });
        delegate.applicationDidFinishLaunching();
        OnboardingView* window = delegate.onboardingWindow();
        QVERIFY(window != nullptr);
        window->runInstall();
        QTRY_COMPARE_WITH_TIMEOUT(window->step(), Step::password, 5000);
        installed = true; // the protection is in place; the password is not handed over yet
        window->close();
        // Even once installed, reopening shows the unfinished password step with the same
        // password.
        QVERIFY(delegate.applicationShouldHandleReopen());
        QCOMPARE(delegate.onboardingWindow(), window);
        QVERIFY(window->isVisible());
        QCOMPARE(window->step(), Step::password);
        QCOMPARE(window->passwordLabel()->text(), QString::fromStdString(password));
        // Finished, it stays away.
        window->handedOverBox()->click();
        QTest::mouseClick(window->doneButton(), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(delegate.onboardingWindow() == nullptr, 2000);
        // After Done, reopen still returns true but creates no window.
        QVERIFY(delegate.applicationShouldHandleReopen());
        QVERIFY(delegate.onboardingWindow() == nullptr);
    }
    // The desktop's mail handler is a stand-in that records what it is handed (all that any
    // opener's command line could be made of): the mail carries no password, which is on the
    // clipboard instead, and no file that other users can read holds it.
    void sendingPutsThePasswordOnNoCommandLineAndInNoFileOthersCanRead() {
        QTemporaryDir home;
        QVERIFY(home.isValid());
        // A fresh HOME, so anything the send path writes under it lands in a directory the scan
        // below covers.
        qputenv("HOME", home.path().toUtf8());
        // Routes mailto URLs to openMail, so only opened_ receives them. It is unset straight
        // after the click.
        QDesktopServices::setUrlHandler(QStringLiteral("mailto"), this, "openMail");
        opened_.clear();

        // Made now, so that no file on the disk can hold it by chance (the test's binary holds
        // the other one).
        const std::string secret = tarnvold::PasswordGenerator::generate(5, 5);
        FakeInstaller installer;
        installer.results = {secret};
        OnboardingView view([] {}, installer.function());
        view.show();
        view.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&view));
        QTest::mouseClick(view.installButton(), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(view.step(), Step::password, 5000);
        // The hint appears only after Send, saying the password is on the clipboard.
        QVERIFY(!view.sendHintLabel()->isVisible());
        QTest::mouseClick(view.sendButton(), Qt::LeftButton);

        QDesktopServices::unsetUrlHandler(QStringLiteral("mailto"));
        QCOMPARE(opened_.size(), 1);
        const QString line = opened_.front().toString(QUrl::FullyEncoded);
        QVERIFY2(line.startsWith(QStringLiteral("mailto:?subject=")), qPrintable(line));
        // Checked in both encodings, because percent-encoding could hide the secret from the
        // encoded form alone.
        for (const auto form : {QUrl::FullyEncoded, QUrl::FullyDecoded}) {
            QVERIFY2(!opened_.front().toString(form).contains(QString::fromStdString(secret)),
                     qPrintable(line));
        }
        QCOMPARE(QApplication::clipboard()->text(), QString::fromStdString(secret));
        QVERIFY(view.sendHintLabel()->isVisible());
        QVERIFY(view.sendHintLabel()->text().contains(QStringLiteral("clipboard")));

        // Scans every file under the temporary HOME and the temp directory. Files others cannot
        // read, and files over 1 << 20 = 1,048,576 bytes, are skipped.
        const QByteArray needle = QByteArray::fromStdString(secret);
        for (const QString& top : {home.path(), QDir::tempPath()}) {
            QDirIterator files(top, QDir::Files | QDir::Hidden | QDir::System,
                               QDirIterator::Subdirectories);
            while (files.hasNext()) {
                const QFileInfo file(files.next());
                if (!file.permission(QFile::ReadOther) || file.size() > (1 << 20)) {
                    continue;
                }
                QFile candidate(file.filePath());
                // A file that cannot be opened is skipped rather than failed.
                if (candidate.open(QIODevice::ReadOnly)) {
                    QVERIFY2(!candidate.readAll().contains(needle), qPrintable(file.filePath()));
                }
            }
        }
    }

private:
    // URLs handed to openMail, in order; cleared at the start of the mail test.
    std::vector<QUrl> opened_;
};

// The moc include supplies the Q_OBJECT code for a class declared in this .cpp.
QTEST_MAIN(OnboardingViewTest)
#include "OnboardingViewTest.moc"
