#pragma once

#include <string>
#include <variant>
#include <vector>

namespace launchd {

// What the supervisor takes from a job's property list. Other keys are ignored.
struct JobSpec {
    std::string label;
    std::vector<std::string> programArguments; // the first is the program's absolute path
    bool runAtLoad = false;
    bool keepAlive = false;
    int startInterval = 0; // seconds; 0 for none
    std::string standardErrorPath;
    std::string standardOutPath;

    bool operator==(const JobSpec&) const = default;
};

// Reads an XML property list: a dictionary with Label (string), ProgramArguments (non-empty
// array of strings) or Program (string), and optionally RunAtLoad and KeepAlive (booleans),
// StartInterval (a positive integer), StandardErrorPath and StandardOutPath (strings).
// Returns the reason when the text is not such a job.
std::variant<JobSpec, std::string> parseJobPlist(const std::string& xml);

} // namespace launchd
