/*
 * Tests parseJobPlist, which returns either a JobSpec or an error string in a variant. plist()
 * wraps a dictionary body in the XML property-list header and closing tags, so each case writes
 * only its keys. The first test reads a daemon job and a watchdog job. The parameterised suite
 * feeds malformed documents and checks that each error contains a phrase naming the fault.
 */
#include "JobPlist.hpp"

#include "CaseName.hpp"

#include <gtest/gtest.h>

namespace launchd {
namespace {

using tarnvold::test::PrintTo;

std::string plist(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\">\n<dict>\n" +
           body + "</dict>\n</plist>\n";
}

TEST(JobPlist, ReadsTheDaemonAndWatchdogJobs) {
    const auto daemon = parseJobPlist(
        plist("<key>Label</key><string>app.tarnvold.daemon</string>\n"
              "<key>ProgramArguments</key><array><string>/usr/local/tarnvold/bin/tarnvoldd</string>"
              "<string>--daemon</string></array>\n"
              "<key>RunAtLoad</key><true/>\n<key>KeepAlive</key><true/>\n"
              "<key>ProcessType</key><string>Background</string>\n"
              "<key>StandardErrorPath</key><string>/var/log/tarnvold.daemon.err</string>\n"));
    ASSERT_TRUE(std::holds_alternative<JobSpec>(daemon)) << std::get<std::string>(daemon);
    // With no StartInterval key, the fifth member is 0, and the last string is empty.
    EXPECT_EQ(std::get<JobSpec>(daemon), (JobSpec{"app.tarnvold.daemon",
                                                  {"/usr/local/tarnvold/bin/tarnvoldd", "--daemon"},
                                                  true,
                                                  true,
                                                  0,
                                                  "/var/log/tarnvold.daemon.err",
                                                  ""}));

    const auto watchdog = parseJobPlist(
        plist("<key>Label</key><string>app.tarnvold.watchdog</string>\n"
              "<key>ProgramArguments</key><array><string>/usr/local/tarnvold/bin/tarnvoldd</string>"
              "<string>--watchdog</string></array>\n"
              "<key>RunAtLoad</key><true/>\n<key>StartInterval</key><integer>30</integer>\n"));
    ASSERT_TRUE(std::holds_alternative<JobSpec>(watchdog)) << std::get<std::string>(watchdog);
    EXPECT_EQ(std::get<JobSpec>(watchdog).startInterval, 30);
    // KeepAlive is absent here, which gives false.
    EXPECT_FALSE(std::get<JobSpec>(watchdog).keepAlive);
}

struct BadJob {
    const char* name;
    std::string text;
    const char* reason;
};

class RejectedJob : public ::testing::TestWithParam<BadJob> {};

TEST_P(RejectedJob, SaysWhatIsWrong) {
    const auto parsed = parseJobPlist(GetParam().text);
    ASSERT_TRUE(std::holds_alternative<std::string>(parsed));
    // A substring match: the expected reason need only appear somewhere in the message.
    EXPECT_NE(std::get<std::string>(parsed).find(GetParam().reason), std::string::npos)
        << std::get<std::string>(parsed);
}

// A minimal valid ProgramArguments, so each bad case differs from a good job by a single fault.
const std::string program =
    "<key>ProgramArguments</key><array><string>/bin/true</string></array>\n";

// A relative program and no program at all give the same error. A StartInterval of 0 fails on
// being positive, not on its type.
INSTANTIATE_TEST_SUITE_P(
    Files, RejectedJob,
    ::testing::Values(
        BadJob{"not_xml", "Label=x", "not an XML property list"},
        BadJob{"array_at_top", "<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>",
               "not a dictionary"},
        BadJob{"no_label", plist(program), "Label is missing"},
        BadJob{"label_not_string", plist("<key>Label</key><true/>" + program),
               "Label must be a string"},
        BadJob{"arguments_not_array",
               plist("<key>Label</key><string>x</string><key>ProgramArguments</key>"
                     "<string>/bin/true</string>"),
               "array of strings"},
        BadJob{"relative_program",
               plist("<key>Label</key><string>x</string><key>ProgramArguments</key>"
                     "<array><string>true</string></array>"),
               "absolute program path"},
        BadJob{"no_program", plist("<key>Label</key><string>x</string>"), "absolute program path"},
        BadJob{"keepalive_not_boolean",
               plist("<key>Label</key><string>x</string>" + program +
                     "<key>KeepAlive</key><string>yes</string>"),
               "KeepAlive must be a boolean"},
        BadJob{"interval_not_integer",
               plist("<key>Label</key><string>x</string>" + program +
                     "<key>StartInterval</key><string>30</string>"),
               "StartInterval must be an integer"},
        BadJob{"interval_zero",
               plist("<key>Label</key><string>x</string>" + program +
                     "<key>StartInterval</key><integer>0</integer>"),
               "positive"}),
    tarnvold::test::CaseName{});

} // namespace
} // namespace launchd
