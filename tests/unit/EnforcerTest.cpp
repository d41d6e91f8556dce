/*
 * Tests the enforcer against an installation built in a temporary directory, driving it the way
 * the daemon does: `tickNow` runs one enforcement pass, `handle` (through `decide`) answers a
 * request, and `status` reports the result for a given peer. Each test builds a fresh installation
 * in `SetUp`, with its lists written, sealed and a guardian credential saved, so every test starts
 * armed from the same files. The tests check four things: the lists are expanded only when they
 * change; altered or removed files are put back by the next tick and reported in the tamper log; a
 * repair that cannot be written is logged as failed; and decisions show in the status without
 * waiting for a tick.
 */
#include "daemon/Enforcer.hpp"

#include "Credential.hpp"
#include "Files.hpp"
#include "NameLookup.h"
#include "Paths.hpp"
#include "TempDirectory.hpp"
#include "daemon/CredentialStore.hpp"
#include "daemon/PersistedState.hpp"
#include "layers/hosts/NameServiceModule.hpp"
#include "layers/hosts/NameServiceSwitch.hpp"
#include "seal/Integrity.hpp"
#include "seal/KeyedDigest.hpp"
#include "support/Directories.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <future>
#include <unistd.h>

namespace tarnvold {
namespace {

// Below 60 seconds the text is whole seconds and below an hour whole minutes, truncated, so 299 s
// reads "4 min". From 3600 s it is hours with one decimal, rounded, so 21599 s, about 5.9997 h,
// reads "6.0 h" like 21600.
TEST(Enforcer, LockoutDurationsReadAsTheUserSeesThem) {
    const std::vector<std::pair<std::int64_t, std::string>> cases{
        {0, "0s"},       {45, "45s"},      {59, "59s"},      {60, "1 min"},
        {299, "4 min"},  {1799, "29 min"}, {3599, "59 min"}, {3600, "1.0 h"},
        {5400, "1.5 h"}, {21599, "6.0 h"}, {21600, "6.0 h"}};
    for (const auto& [seconds, text] : cases) {
        EXPECT_EQ(Enforcer::formatDuration(seconds), text) << seconds;
    }
}

// The result always lies in 1..maximum, and a maximum below 1 still gives 1, as in the {30, 0} and
// {5, -3} cases. The INT64_MIN and INT64_MAX cases show that extreme requests clamp rather than
// overflow.
TEST(Enforcer, UnlockMinutesAreClampedNeverRefused) {
    const std::vector<std::tuple<std::int64_t, std::int64_t, std::int64_t>> cases{
        {15, 60, 15}, {0, 60, 1}, {-5, 60, 1}, {500, 60, 60},      {1000, 60, 60},
        {30, 0, 1},   {1, 1, 1},  {5, -3, 1},  {INT64_MIN, 60, 1}, {INT64_MAX, 60, 60}};
    for (const auto& [requested, maximum, minutes] : cases) {
        EXPECT_EQ(Enforcer::clampMinutes(requested, maximum), minutes)
            << requested << " with maximum " << maximum;
    }
}

// An installation in a temporary directory: its lists, settings, guardian credential and hosts
// file, and none of the platform's programs (pf is never reported active there). The enforcer
// works on it as on the machine.
class EnforcerOnATemporaryInstallation : public ::testing::Test {
protected:
    // The password `SetUp` builds the saved credential from, so an unlock that sends it is
    // accepted.
    static constexpr std::string_view guardian = "GUARD-PASS-1234";

    // The lists are written before `Integrity::seal`, so the seal covers exactly these contents.
    // The credential is saved last, after the seal.
    void SetUp() override {
        ensureDirectories(installation);
        for (const auto* fixed : {"/etc", "/var/log", "/Library/LaunchDaemons"}) {
            std::filesystem::create_directories(installation.path(fixed));
        }
        // The single domain `casino.test`, together with the prefix `www`, is what the tests later
        // expect the module to block.
        writeList("domains.txt", "casino.test\n");
        writeList("prefixes.txt", "www\n");
        writeList("doh.txt", "");
        writeList("cidrs.txt", "");
        writeList("processes.txt", "no-program-is-called-this\n");
        write(Config::path, R"({"tickInterval": 1})");
        write(Paths::hosts, "127.0.0.1\tlocalhost\n");
        // The switch starts without the module, so a tick must put it first, as the first test
        // expects.
        write(NameServiceSwitch::path, "hosts: files dns\n");
        // Only the module's directory is created, not the module itself; the first tick has to
        // write the module image there.
        std::filesystem::create_directories(
            std::filesystem::path(installation.path(NameServiceModule::modulePath)).parent_path());
        Integrity::seal(Integrity::Layout::of(installation));
        ASSERT_TRUE(CredentialStore::save(installation, Credential::make(guardian)));
    }

    // Every path passed here is fixed, in the machine's layout; `installation.path` maps it under
    // the temporary root.
    void write(std::string_view fixed, std::string_view text) {
        ASSERT_TRUE(Files::replace(installation.path(fixed), text, {}).has_value()) << fixed;
    }
    void writeList(const std::string& name, std::string_view text) {
        write(std::string(Paths::blocklists) + "/" + name, text);
    }
    std::string hosts() const { return Files::read(installation.path(Paths::hosts)).value_or(""); }
    std::string read(std::string_view fixed) const {
        return Files::read(installation.path(fixed)).value_or("");
    }
    // What the name-service module answers on this installation.
    bool blocked(const std::string& name) const {
        // The C lookup reads the built index and the domains file directly. Any result other than
        // 1 counts as not blocked.
        return tarnvold_name_blocked(installation.path(NameServiceModule::indexPath).c_str(),
                                     installation.path(Paths::domainsFile).c_str(),
                                     name.c_str()) == 1;
    }

    // `handle` answers through a callback. The promise carries the response back, and `get` blocks
    // until the callback has run, so the captured `reply` is still alive when it is set. `peer`
    // identifies the asking user (0 by default), and per-user state such as failed attempts is
    // kept under it. The `Hold` is ignored.
    Response decide(Enforcer& enforcer, Request request, std::uint32_t peer = 0) {
        std::promise<Response> reply;
        enforcer.handle(std::move(request), peer, [&reply](Response response, Enforcer::Hold) {
            reply.set_value(std::move(response));
        });
        return reply.get_future().get();
    }

    // Members are initialised in declaration order: `installation` needs `root`'s path and
    // `reporting` needs `installation`, so this order must stay.
    test::TempDirectory root;
    const Installation installation = Installation::under(root.path());
    Reporting reporting{installation};
};

// `preparations()` counts list expansions. It is 1 after the first tick, stays there while nothing
// changes, and rises once when a list changes.
TEST_F(EnforcerOnATemporaryInstallation, ASteadyTickExpandsNothingAndAListChangeIsPickedUp) {
    Enforcer enforcer(reporting, installation);
    enforcer.tickNow();
    EXPECT_TRUE(blocked("www.casino.test"));
    EXPECT_TRUE(blocked("a.b.c.casino.test"));
    EXPECT_FALSE(blocked("poker.test"));
    EXPECT_EQ(hosts(), "127.0.0.1\tlocalhost\n") << "the hosts file carries no block";
    // The tick puts the module first in the switch's hosts line and keeps the other sources in
    // order.
    EXPECT_EQ(read(NameServiceSwitch::path), "hosts: tarnvold files dns\n");
    EXPECT_EQ(read(NameServiceModule::modulePath), NameServiceModule::image());
    EXPECT_EQ(enforcer.preparations(), 1);
    for (int tick = 0; tick < 3; ++tick) {
        enforcer.tickNow();
    }
    EXPECT_EQ(enforcer.preparations(), 1) << "steady ticks expanded the lists again";

    // A list that grew is taken up by the next tick, and once.
    writeList("domains.txt", "casino.test\npoker.test\n");
    enforcer.tickNow();
    EXPECT_EQ(enforcer.preparations(), 2);
    EXPECT_TRUE(blocked("poker.test"));
    // `domainCount` follows the new list: two base domains.
    EXPECT_EQ(enforcer.status(0).domainCount, 2);
    enforcer.tickNow();
    EXPECT_EQ(enforcer.preparations(), 2);
    EXPECT_TRUE(enforcer.status(0).hostsApplied);
    EXPECT_FALSE(enforcer.status(0).pfActive);
}

TEST_F(EnforcerOnATemporaryInstallation, AStatusShowsEveryDecisionWithoutWaitingForATick) {
    Enforcer enforcer(reporting, installation);
    // The test waits past the first ticks before checking the mode.
    for (int tick = 0; tick < 3; ++tick) { // past the first ticks, whose findings are no tampering
        enforcer.tickNow();
    }
    ASSERT_EQ(enforcer.status(0).mode, Mode::armed);
    ASSERT_TRUE(enforcer.status(0).hostsApplied);

    // No tick runs in between (none was started): the status is what the decision left.
    const auto before = std::chrono::system_clock::now();
    // No tick runs after this, so everything the status shows below comes from the decision
    // itself.
    const Response unlocked = decide(enforcer, Request{Request::Unlock{std::string(guardian), 5}});
    ASSERT_TRUE(std::holds_alternative<Response::Ok>(unlocked.value));
    Status status = enforcer.status(0);
    EXPECT_EQ(status.mode, Mode::unlocked);
    ASSERT_TRUE(status.unlockedUntil.has_value());
    // The window end must fall five minutes after the request. Two seconds of slack before and one
    // after absorb the time the call takes.
    EXPECT_GE(*status.unlockedUntil, before + std::chrono::minutes(5) - std::chrono::seconds(2));
    EXPECT_LE(*status.unlockedUntil,
              std::chrono::system_clock::now() + std::chrono::minutes(5) + std::chrono::seconds(1));
    // While unlocked the hosts block is not applied, and the module lets listed names through.
    EXPECT_FALSE(status.hostsApplied);
    EXPECT_FALSE(blocked("casino.test")) << "the module still blocks in the window";

    // A status handed to the decisions is none of them: it neither arms nor unlocks.
    const Response misrouted = decide(enforcer, Request{Request::Status{}});
    ASSERT_TRUE(std::holds_alternative<Response::Denied>(misrouted.value));
    EXPECT_EQ(enforcer.status(0).mode, Mode::unlocked);

    // Relock re-arms at once: the window is cleared, hosts are applied and the module blocks
    // again.
    ASSERT_TRUE(
        std::holds_alternative<Response::Ok>(decide(enforcer, Request{Request::Relock{}}).value));
    status = enforcer.status(0);
    EXPECT_EQ(status.mode, Mode::armed);
    EXPECT_FALSE(status.unlockedUntil.has_value());
    EXPECT_TRUE(status.hostsApplied);
    EXPECT_TRUE(blocked("casino.test"));
    // The log is flushed, with a two-second bound, so the tamper log on disk holds everything
    // written so far.
    Log::flush(std::chrono::seconds(2));
    // Re-arming rewrites the index itself, and that rewrite must not be reported as tampering.
    EXPECT_EQ(Files::read(reporting.tamperLogFile()).value_or("").find("names.index"),
              std::string::npos)
        << "arming again is no tampering";

    // A wrong guess shows at once, to the user who made it only.
    EXPECT_EQ(std::get<Response::Denied>(
                  decide(enforcer, Request{Request::Unlock{"wrong", 5}}, 1000).value)
                  .reason,
              "Wrong password. Attempt 1.");
    EXPECT_EQ(enforcer.status(1000).failedAttempts, 1);
    EXPECT_EQ(enforcer.status(0).failedAttempts, 0);
}

// The status sends a lock-out's end as the credential stores it, also once it has passed, and
// the same on every poll; whether the lock-out still holds is decided by the daemon's own clock.
TEST_F(EnforcerOnATemporaryInstallation, ALockoutsEndIsShownAsStored) {
    // A fixed timestamp, already past when the test runs, so the lock-out no longer holds.
    const Timestamp ended = *Wire::parseTimestamp("2026-01-02T03:04:05Z");
    Credential credential = Credential::make(guardian);
    credential.failedAttempts = 3;
    credential.lockedOutUntil = ended;
    ASSERT_TRUE(CredentialStore::save(installation, credential));
    Enforcer enforcer(reporting, installation);
    EXPECT_EQ(enforcer.status(0).lockedOutUntil, ended);
    EXPECT_EQ(enforcer.status(0).failedAttempts, 3);
    // The lock-out belongs to the credential's user (peer 0), so peer 1000 sees none.
    EXPECT_EQ(enforcer.status(1000).lockedOutUntil, std::nullopt) << "another user's";
    ASSERT_TRUE(std::holds_alternative<Response::Ok>(
        decide(enforcer, Request{Request::Unlock{std::string(guardian), 5}}).value))
        << "the lock-out is over";
    // A successful unlock clears the stored lock-out.
    EXPECT_EQ(enforcer.status(0).lockedOutUntil, std::nullopt);
}

// The state and the credential as another writer spelled them (the keys in another order, an
// empty window written as null; the state's keyed digest made for those bytes) are the records
// this process holds: no tick rewrites them or calls them tampered with.
TEST_F(EnforcerOnATemporaryInstallation, StateFilesAreComparedByWhatTheyHold) {
    // The keys are in an order other than the program's and the window is null. Both must still
    // read as the state this process holds.
    const std::string state = R"({"unlockedUntil": null, "armedSince": "2026-01-02T03:04:05Z"})";
    write(PersistedState::path, state);
    // A digest is recorded for exactly these bytes, so the state passes the keyed check without
    // the program writing it.
    ASSERT_TRUE(KeyedDigest::record(installation.path(KeyedDigest::keyFile),
                                    installation.path(PersistedState::path), state));
    // nlohmann::json sorts the keys, where this program writes them in its own order.
    const std::string credential =
        nlohmann::json::parse(read(Paths::credentialFile)).dump(1) + "\n";
    ASSERT_NE(credential, read(Paths::credentialFile));
    write(Paths::credentialFile, credential);

    Enforcer enforcer(reporting, installation);
    for (int tick = 0; tick < 4; ++tick) {
        enforcer.tickNow();
    }
    Log::flush(std::chrono::seconds(2));
    const std::string tampering = Files::read(reporting.tamperLogFile()).value_or("");
    EXPECT_EQ(tampering.find("state.json"), std::string::npos) << tampering;
    EXPECT_EQ(tampering.find("credential.json"), std::string::npos) << tampering;
    // No tick rewrote either file: their bytes are unchanged.
    EXPECT_EQ(read(PersistedState::path), state);
    EXPECT_EQ(read(Paths::credentialFile), credential);
    EXPECT_EQ(enforcer.status(0).mode, Mode::armed);

    // Another value is still an edit, whatever its spelling.
    write(PersistedState::path,
          R"({"unlockedUntil": "2099-01-01T00:00:00Z", "armedSince": "2026-01-02T03:04:05Z"})");
    enforcer.tickNow();
    Log::flush(std::chrono::seconds(2));
    EXPECT_NE(Files::read(reporting.tamperLogFile())
                  .value_or("")
                  .find("state.json was changed or removed; restored"),
              std::string::npos);
    EXPECT_EQ(enforcer.status(0).mode, Mode::armed);
}

// A repair that does not reach the disk is said to have failed, and the next tick tries again.
TEST_F(EnforcerOnATemporaryInstallation, ARepairThatCannotBeWrittenIsNotSaidToBeDone) {
    Enforcer enforcer(reporting, installation);
    for (int tick = 0; tick < 3; ++tick) {
        enforcer.tickNow();
    }
    const std::string state = read(PersistedState::path);
    const std::string credential = read(Paths::credentialFile);
    // The replacement is written beside the file first: a directory in the way stops it.
    std::vector<std::string> blockers;
    for (const std::string_view path : {PersistedState::path, Paths::credentialFile}) {
        write(path, "{}");
        // The temporary name is the file's path plus `.tmp.` and this process id, which is the
        // process running the enforcer. A non-empty directory at that name makes the write fail.
        blockers.push_back(installation.path(path) + ".tmp." + std::to_string(::getpid()));
        std::filesystem::create_directories(blockers.back() + "/in-the-way");
    }
    enforcer.tickNow();
    Log::flush(std::chrono::seconds(2));
    std::string tampering = Files::read(reporting.tamperLogFile()).value_or("");
    EXPECT_NE(tampering.find("state.json was changed or removed; could not be restored ("),
              std::string::npos)
        << tampering;
    EXPECT_NE(tampering.find("credential.json was changed or removed; could not be restored ("),
              std::string::npos)
        << tampering;
    // Neither file may be reported as restored while its write failed.
    EXPECT_EQ(tampering.find("; restored"), std::string::npos) << tampering;

    // With the blockers removed, the next tick retries and reports the same files as restored.
    // Their bytes then match what they held before.
    for (const std::string& blocker : blockers) {
        std::filesystem::remove_all(blocker);
    }
    enforcer.tickNow();
    Log::flush(std::chrono::seconds(2));
    tampering = Files::read(reporting.tamperLogFile()).value_or("");
    EXPECT_NE(tampering.find("state.json was changed or removed; restored"), std::string::npos)
        << tampering;
    EXPECT_NE(tampering.find("credential.json was changed or removed; restored"), std::string::npos)
        << tampering;
    EXPECT_EQ(read(PersistedState::path), state);
    EXPECT_EQ(read(Paths::credentialFile), credential);
}

TEST_F(EnforcerOnATemporaryInstallation, TheNextTickPutsBackWhatWasTakenAway) {
    Enforcer enforcer(reporting, installation);
    for (int tick = 0; tick < 3; ++tick) {
        enforcer.tickNow();
    }
    const std::string index = read(NameServiceModule::indexPath);
    // The first line's name is listed exactly. The second line holds a listed name in mixed case
    // with a trailing dot, next to an unlisted one.
    write(Paths::hosts, "127.0.0.1\tlocalhost\n1.2.3.4\twww.casino.test\n"
                        "5.6.7.8 Shop.Casino.Test. mine.test\n");
    write(NameServiceModule::indexPath, "");
    write(NameServiceSwitch::path, "hosts: files dns\n");
    // The module file is removed outright, so the tick must report it as missing rather than
    // altered.
    ASSERT_EQ(::unlink(installation.path(NameServiceModule::modulePath).c_str()), 0);
    // The list is emptied, yet after the tick the domains file holds `casino.test` again.
    writeList("domains.txt", "");
    enforcer.tickNow();
    EXPECT_EQ(read(NameServiceModule::indexPath), index);
    EXPECT_EQ(read(NameServiceModule::modulePath), NameServiceModule::image());
    EXPECT_EQ(read(NameServiceSwitch::path), "hosts: tarnvold files dns\n");
    // A line left with no names becomes a comment. A line with other names keeps them, rewritten
    // with a tab.
    EXPECT_EQ(hosts(), "127.0.0.1\tlocalhost\n# 1.2.3.4\twww.casino.test\n5.6.7.8\tmine.test\n");
    EXPECT_TRUE(enforcer.status(0).hostsApplied);
    EXPECT_EQ(Files::read(installation.path(Paths::domainsFile)), "casino.test\n");
    Log::flush(std::chrono::seconds(2));
    const std::string tampers = Files::read(reporting.tamperLogFile()).value_or("");
    // Each repair is written to the tamper log with its own wording. The host names are listed as
    // they were spelled in the owner's lines.
    for (const std::string& finding :
         {installation.path(NameServiceModule::indexPath) + " was altered; restored",
          installation.path(NameServiceModule::modulePath) + " was missing; restored",
          std::string("/etc/nsswitch.conf: host lookups did not ask Tarnvold's module first "
                      "(hosts: files dns); put first"),
          std::string("listed names taken out of the owner's lines: www.casino.test, "
                      "Shop.Casino.Test.")}) {
        EXPECT_NE(tampers.find(finding), std::string::npos) << finding << "\n" << tampers;
    }
}

} // namespace
} // namespace tarnvold
