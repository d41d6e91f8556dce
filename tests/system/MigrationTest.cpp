// A user of the previous product (brenmoor) moves over: the old guardian password, state and
// hand-added list entries arrive, and the old installation is stopped and removed.

#include "Blocklist.hpp"
#include "Credential.hpp"
#include "Tarnvold.hpp"
#include "seal/Integrity.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <thread>

namespace tarnvold::system {
namespace {

using namespace std::chrono_literals;

// The guardian password the old credential is made from; the tests unlock with it to show that
// this credential, and not the new one, is the one in use after the migration.
const std::string oldGuardian = "OLD-GUARDIAN-PASS";
// An em dash (U+2014) with a space on each side, as used in the expected report and log texts, so
// the expected strings match byte for byte.
const std::string dash = " \u2014 ";
// Marker lines that wrapped the old installation's blocks in the hosts file and pf.conf; the
// fixture writes them so the retirement has something to strip, and the tests check that no line
// naming the old product survives.
const std::string hostsBegin =
    "# >>> brenmoor begin \u2014 managed by com.brenmoor.daemon, edits are reverted >>>";
const std::string pfBegin = "# >>> brenmoor begin \u2014 managed by com.brenmoor.daemon >>>";
const std::string legacyEnd = "# <<< brenmoor end <<<";
const std::string daemonLog = "/var/log/tarnvold.log";
// The report's opening for a user who cannot read the old state directory.
const std::string headForAnOrdinaryUser =
    "Previous installation found at /usr/local/brenmoor.\n\n"
    "State that would be carried over:\n"
    "  /var/db/brenmoor is root-only" +
    dash +
    "re-run with sudo to inspect it.\n"
    "  (credential.json lives here; losing it would mean a new password,\n"
    "   held by you instead of your guardian.)\n";

// Builds a minimal launchd property list that runs the old daemon binary (a copy of /bin/sleep)
// with the given number as its one argument. RunAtLoad and KeepAlive make launchd start it at
// bootstrap and keep it running. The distinct numbers let a test find each process by its
// argument.
std::string jobPlist(const std::string& label, const std::string& argument) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
           "  <key>Label</key><string>" +
           label +
           "</string>\n"
           "  <key>ProgramArguments</key><array><string>/usr/local/brenmoor/bin/brenmoord"
           "</string><string>" +
           argument +
           "</string></array>\n"
           "  <key>RunAtLoad</key><true/>\n  <key>KeepAlive</key><true/>\n</dict>\n</plist>\n";
}

// launchctl print exits with status 0 only while the target is loaded in that domain, so the exit
// status alone answers the question.
bool loaded(const std::string& target) {
    return run("/bin/launchctl", {"print", target}).status == 0;
}

// Runs the migration dry run either as root or as the unprivileged user nobody. A nonzero exit
// fails the test, but the output is still returned so that the caller's comparison shows what was
// printed.
std::string dryRun(bool asRoot) {
    const std::vector<std::string> arguments{"--migration-dry-run"};
    const CommandResult result =
        asRoot ? run(daemonExecutable, arguments) : runAsNobody(daemonExecutable, arguments);
    EXPECT_EQ(result.status, 0) << result.stderr;
    return result.stdout;
}

// A first line of the shipped list, which the new installation already has.
std::string shippedDomain() {
    // Returns the first entry that parseLines yields from the shipped list, or an empty string if
    // it yields none. The fixture puts this entry into the old domains.txt, so the migration must
    // tell shipped entries apart from hand-added ones.
    for (const std::string& entry :
         Blocklist::parseLines(readFile(TARNVOLD_SOURCE_DIR "/blocklists/domains.txt"))) {
        return entry;
    }
    return "";
}

// Lays out a running old installation and then a new one without a credential of its own, so that
// each test starts from the state just before the first start after upgrading.
class LegacyInstallation : public ::testing::Test {
protected:
    void SetUp() override {
        layLegacyInstallation();
        // The new program and its lists are in place, without a guardian password of its own.
        install("UNUSED-NEW-PASSWORD", R"({"tickInterval": 1})");
        // With the new credential removed, the only password that can work afterwards is the one
        // carried over from the old state directory; the assertion also requires that the file
        // existed.
        ASSERT_EQ(::unlink("/var/db/tarnvold/credential.json"), 0);
    }

    void layLegacyInstallation() {
        // The old state directory gets mode 700, which is why the dry run as nobody cannot read
        // it. /bin/sleep is installed as the old daemon so that launchd has a real program to keep
        // alive.
        const CommandResult made =
            run("/bin/sh", {"-c", "install -d -m 755 /usr/local/brenmoor/bin "
                                  "/usr/local/brenmoor/blocklists && install -d -m 700 "
                                  "/var/db/brenmoor && install -d -m 755 /etc/pf.anchors && "
                                  "install -m 755 /bin/sleep "
                                  "/usr/local/brenmoor/bin/brenmoord"});
        ASSERT_EQ(made.status, 0) << made.stderr;
        writeFile("/var/db/brenmoor/credential.json", Wire::encode(Credential::make(oldGuardian)),
                  0600);
        writeFile("/var/db/brenmoor/state.json", R"({"armedSince":"2026-01-02T03:04:05Z"})", 0600);
        writeFile("/var/db/brenmoor/tamper.log", "2026-01-02T03:04:05Z old finding\n", 0600);
        // The old domains.txt holds a comment, the first shipped entry and two hand-added entries,
        // the second padded with spaces. Only the two hand-added entries, trimmed, are expected to
        // be carried over; custom.txt is expected to arrive unchanged.
        writeFile("/usr/local/brenmoor/blocklists/domains.txt",
                  "# old list\n" + shippedDomain() +
                      "\nhandadded-casino.example\n  my-bookie.example  \n");
        writeFile("/usr/local/brenmoor/blocklists/custom.txt", "# my own\nlocal-poker.example\n");
        writeFile("/Library/LaunchDaemons/com.brenmoor.daemon.plist",
                  jobPlist("com.brenmoor.daemon", "100001"));
        writeFile("/Library/LaunchDaemons/com.brenmoor.watchdog.plist",
                  jobPlist("com.brenmoor.watchdog", "100002"));
        writeFile("/Library/LaunchAgents/com.brenmoor.app.plist",
                  jobPlist("com.brenmoor.app", "100003"));
        // Only the two daemons are bootstrapped; the agent plist is just written, so the tests
        // check that its file is deleted but never ask launchd about it.
        for (const char* plist : {"/Library/LaunchDaemons/com.brenmoor.daemon.plist",
                                  "/Library/LaunchDaemons/com.brenmoor.watchdog.plist"}) {
            ASSERT_EQ(run("/bin/launchctl", {"bootstrap", "system", plist}).status, 0);
        }
        // An empty file at the old socket path, there so the tests can check that it is deleted.
        writeFile("/var/run/brenmoor.sock", "");
        // The old block sits among the owner's lines, and three blank lines follow its end marker.
        // The first test checks that the block is gone, that no run of three newlines remains, and
        // that the owner's last line is kept.
        writeFile("/etc/hosts", "127.0.0.1 localhost\n\n" + hostsBegin +
                                    "\n0.0.0.0 old-blocked.example\n" + legacyEnd +
                                    "\n\n\n\n10.9.9.9 keep-me.example\n");
        // pf is enabled and this anchor is loaded, and the last assertion proves the anchor holds
        // rules, so the later check that it is empty means something.
        writeFile("/etc/pf.anchors/brenmoor", "table <bm_v4> persist { 127.0.0.4/32 }\n"
                                              "block drop out quick inet from any to <bm_v4>\n");
        writeFile("/etc/pf.conf", "# the machine's own rules\n" + pfBegin +
                                      "\nanchor \"brenmoor\"\nload anchor \"brenmoor\" from "
                                      "\"/etc/pf.anchors/brenmoor\"\n" +
                                      legacyEnd + "\n");
        ASSERT_EQ(run("/sbin/pfctl", {"-E"}).status, 0);
        const CommandResult loadedRules = run("/sbin/pfctl", {"-f", "/etc/pf.conf"});
        ASSERT_EQ(loadedRules.status, 0) << loadedRules.stderr;
        ASSERT_NE(run("/sbin/pfctl", {"-a", "brenmoor", "-s", "rules"}).stdout, "");
    }

    // Waits up to 30 seconds for the log to record the end of the retirement and prints the whole
    // log on timeout. It is called even where the carry-over fails, because that line is logged
    // there too.
    void waitForRetirement() {
        ASSERT_TRUE(waitUntil(
            [] {
                return readFile(daemonLog).find("INFO  legacy installation retired") !=
                       std::string::npos;
            },
            30s))
            << readFile(daemonLog);
    }
};

TEST_F(LegacyInstallation, OldGuardianPasswordListsAndStateCarryOverAndTheOldInstallationGoes) {
    startDaemonJob();
    waitForRetirement();

    // The guardian keeps the only key.
    EXPECT_EQ(denial(Request{Request::Unlock{"UNUSED-NEW-PASSWORD", 5}}),
              "Wrong password. Attempt 1.");
    // The new password was refused as the first attempt, and the old guardian password unlocks.
    EXPECT_EQ(okMessage(Request{Request::Unlock{oldGuardian, 5}}),
              "Unlocked for 5 min. Re-arms automatically.");
    // The carried credential keeps mode 0600, armedSince is taken from the old state.json, and the
    // old tamper log opens the new one.
    struct stat info {};
    ASSERT_EQ(::stat("/var/db/tarnvold/credential.json", &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(Wire::formatTimestamp(status().armedSince), "2026-01-02T03:04:05Z");
    EXPECT_EQ(
        readFile("/var/db/tarnvold/tamper.log").rfind("2026-01-02T03:04:05Z old finding\n", 0), 0u);

    // Hand-added entries sit under the header, and the seal holds them.
    const std::string domains = readFile("/usr/local/tarnvold/blocklists/domains.txt");
    // The trimmed hand-added entries must follow the header at the end of the file, and the
    // shipped entry must not be carried in front of them. The sealed copy must equal the list. On
    // failure, at most the last 400 characters are shown.
    const std::string carried = "handadded-casino.example\nmy-bookie.example\n";
    EXPECT_TRUE(domains.ends_with("# allowed, and a rename must not quietly undo your own "
                                  "decisions.\n" +
                                  carried))
        << domains.substr(domains.size() > 400 ? domains.size() - 400 : 0);
    EXPECT_EQ(domains.find(shippedDomain() + "\n" + carried), std::string::npos);
    EXPECT_EQ(readFile("/usr/local/tarnvold/.sealed/domains.txt"), domains);
    EXPECT_EQ(readFile("/usr/local/tarnvold/blocklists/custom.txt"),
              "# my own\nlocal-poker.example\n");
    const std::string log = readFile(daemonLog);
    EXPECT_NE(log.find("INFO  legacy installation detected; migrating to /usr/local/tarnvold\n"),
              std::string::npos);
    // The count is 2: the shipped entry in the old list is not counted.
    EXPECT_NE(log.find("INFO  carried 2 custom entries into domains.txt\n"), std::string::npos);

    // Nothing of the old installation is left running or on disk.
    for (const char* path :
         {"/usr/local/brenmoor", "/var/db/brenmoor", "/var/run/brenmoor.sock",
          "/etc/pf.anchors/brenmoor", "/Library/LaunchDaemons/com.brenmoor.daemon.plist",
          "/Library/LaunchDaemons/com.brenmoor.watchdog.plist",
          "/Library/LaunchAgents/com.brenmoor.app.plist"}) {
        EXPECT_FALSE(exists(path)) << path;
    }
    // Both old jobs must also be unloaded, and no process may remain with the old daemon's
    // argument, so the daemon was stopped and not only its plist deleted.
    EXPECT_FALSE(loaded("system/com.brenmoor.daemon"));
    EXPECT_FALSE(loaded("system/com.brenmoor.watchdog"));
    EXPECT_TRUE(processesWithArgument("100001").empty());
    const std::string hosts = readFile("/etc/hosts");
    // The hosts file and pf.conf lose every trace of the old blocks while the owner's text stays;
    // the running filter's old anchor must hold no rules.
    EXPECT_EQ(hosts.find("brenmoor"), std::string::npos);
    EXPECT_EQ(hosts.find("\n\n\n"), std::string::npos);
    EXPECT_NE(hosts.find("10.9.9.9 keep-me.example\n"), std::string::npos);
    const std::string pfConf = readFile("/etc/pf.conf");
    EXPECT_EQ(pfConf.find("brenmoor"), std::string::npos);
    EXPECT_EQ(pfConf.rfind("# the machine's own rules\n", 0), 0u);
    EXPECT_EQ(run("/sbin/pfctl", {"-a", "brenmoor", "-s", "rules"}).stdout, "");
}

// After the retirement the files are snapshotted and the daemon is killed with SIGKILL. Once a new
// pid answers status requests and its ticks have passed, the files must be byte-identical.
TEST_F(LegacyInstallation, ASecondStartChangesNothing) {
    startDaemonJob();
    waitForRetirement();
    const std::vector<std::string> watched{
        "/usr/local/tarnvold/blocklists/domains.txt", "/usr/local/tarnvold/blocklists/custom.txt",
        "/var/db/tarnvold/credential.json", "/var/db/tarnvold/state.json",
        "/usr/local/tarnvold/config.json"};
    std::vector<std::string> before;
    for (const std::string& path : watched) {
        before.push_back(readFile(path));
    }
    const auto first = daemonPid();
    ASSERT_TRUE(first);
    ::kill(*first, SIGKILL);
    ASSERT_TRUE(waitUntil([&] { return daemonPid() && daemonPid() != first; }, 15s));
    ASSERT_TRUE(waitUntil([] { return request(Request{Request::Status{}}).has_value(); }, 10s));
    std::this_thread::sleep_for(3s); // past the second tick of the new process
    for (std::size_t i = 0; i < watched.size(); ++i) {
        EXPECT_EQ(readFile(watched[i]), before[i]) << watched[i];
    }
    const std::string log = readFile(daemonLog);
    const std::string detected = "legacy installation detected";
    // find and rfind agree only if the text occurs at most once, so the detection ran once across
    // both processes.
    EXPECT_EQ(log.find(detected), log.rfind(detected));
    // The old password still unlocks after the restart, so the credential was not replaced.
    EXPECT_EQ(okMessage(Request{Request::Unlock{oldGuardian, 1}}),
              "Unlocked for 1 min. Re-arms automatically.");
}

// A FIFO at the credential's path makes the copy fail. The daemon must log an error and keep both
// old directories, yet still unload the old jobs and strip the hosts block.
TEST_F(LegacyInstallation, OldFilesStayWhenTheirCredentialCouldNotBeCarried) {
    // Something that is not a regular file cannot be copied; its stand-in for a failed copy.
    ASSERT_EQ(::unlink("/var/db/brenmoor/credential.json"), 0);
    ASSERT_EQ(::mkfifo("/var/db/brenmoor/credential.json", 0600), 0);
    startDaemonJob();
    waitForRetirement();
    EXPECT_NE(readFile(daemonLog).find("ERROR legacy state not fully carried over; keeping "
                                       "/usr/local/brenmoor and /var/db/brenmoor\n"),
              std::string::npos);
    EXPECT_TRUE(exists("/var/db/brenmoor/credential.json"));
    EXPECT_TRUE(exists("/usr/local/brenmoor/bin/brenmoord"));
    // The rest of the retirement went ahead: the old jobs and blocks are gone.
    EXPECT_FALSE(loaded("system/com.brenmoor.daemon"));
    EXPECT_EQ(readFile("/etc/hosts").find("brenmoor"), std::string::npos);
}

// As root, the report lists each old state file as present or absent. As nobody, a root-only
// notice takes the place of those lines. Both list the same custom entries, counting only the
// hand-added domains. After the retirement, both report nothing to migrate.
TEST_F(LegacyInstallation, DryRunReportsBeforeAndNothingAfter) {
    const std::string stateLines = "State that would be carried over:\n"
                                   "  credential.json: present\n"
                                   "  state.json: present\n"
                                   "  manifest.json: absent\n"
                                   "  tamper.log: present\n"
                                   "  telemetry-identity.json: absent\n"
                                   "  telemetry-counters.json: absent\n"
                                   "  telemetry-last-sent: absent\n";
    const std::string entryLines = "\nCustom blocklist entries that would be preserved:\n"
                                   "  custom.txt: 1" +
                                   dash +
                                   "local-poker.example\n"
                                   "  domains.txt: 2" +
                                   dash + "handadded-casino.example, my-bookie.example\n";
    EXPECT_EQ(dryRun(true),
              "Previous installation found at /usr/local/brenmoor.\n\n" + stateLines + entryLines);
    EXPECT_EQ(dryRun(false), headForAnOrdinaryUser + entryLines);
    // Reading changed nothing.
    EXPECT_TRUE(exists("/var/db/brenmoor/credential.json"));
    // The new credential was removed in SetUp, so its absence shows that the dry run copied
    // nothing.
    EXPECT_FALSE(exists("/var/db/tarnvold/credential.json"));

    startDaemonJob();
    waitForRetirement();
    const std::string nothing =
        "No previous installation found at /usr/local/brenmoor" + dash + "nothing to migrate.\n";
    EXPECT_EQ(dryRun(true), nothing);
    EXPECT_EQ(dryRun(false), nothing);
}

// With the new blocklists directory removed there is nothing to compare against, so all three old
// domains.txt entries are listed, the shipped one first.
TEST_F(LegacyInstallation, BeforeInstallingEveryOldEntryIsListed) {
    ASSERT_EQ(run("/bin/rm", {"-rf", "/usr/local/tarnvold/blocklists"}).status, 0);
    EXPECT_EQ(dryRun(false),
              headForAnOrdinaryUser +
                  "\n"
                  "/usr/local/tarnvold/blocklists does not exist yet, so every entry below\n"
                  "carries over. After installing, re-run this to see only your own additions.\n"
                  "\n"
                  "Entries in the previous installation:\n"
                  "  custom.txt: 1" +
                  dash +
                  "local-poker.example\n"
                  "  domains.txt: 3" +
                  dash + shippedDomain() + ", handadded-casino.example, my-bookie.example\n");
}

} // namespace
} // namespace tarnvold::system
