/*
 * Turns the XML text of a job property list into a JobSpec, or into a one-line reason why the text
 * is not a job. The parsed tree is held by a unique_ptr whose deleter calls plist_free, so every
 * return path releases it. The field readers and checks throw Invalid, and parseJobPlist catches
 * it and returns its reason, so callers only ever see the variant.
 */
#include "JobPlist.hpp"

#include <plist/plist.h>

#include <cstdlib>
#include <memory>

namespace launchd {
namespace {

// Deleter for the Plist handle; it lets the parsed root be released on every return and on a
// thrown Invalid.
struct PlistFree {
    void operator()(plist_t node) const { plist_free(node); }
};
using Plist = std::unique_ptr<void, PlistFree>;

// Carries a rejection reason from the readers below up to the catch in parseJobPlist.
class Invalid {
public:
    explicit Invalid(std::string why) : reason(std::move(why)) {}
    std::string reason;
};

// key only names the field in the error text; the library hands back an allocated copy, which is
// freed after being copied into the result.
std::string stringValue(plist_t node, const char* key) {
    if (plist_get_node_type(node) != PLIST_STRING) {
        throw Invalid(std::string(key) + " must be a string");
    }
    char* raw = nullptr;
    plist_get_string_val(node, &raw);
    // A null result from the library becomes an empty string, which the Label and path checks then
    // treat as missing.
    std::string value = raw != nullptr ? raw : "";
    std::free(raw);
    return value;
}

bool boolValue(plist_t node, const char* key) {
    if (plist_get_node_type(node) != PLIST_BOOLEAN) {
        throw Invalid(std::string(key) + " must be a boolean");
    }
    std::uint8_t value = 0;
    plist_get_bool_val(node, &value);
    return value != 0;
}

} // namespace

std::variant<JobSpec, std::string> parseJobPlist(const std::string& xml) {
    // Texts over 1 MiB (1048576 bytes) are refused, which also keeps the size within the uint32
    // passed to plist_from_xml.
    if (xml.size() > 1u << 20) {
        return std::string("the property list is too large");
    }
    plist_t raw = nullptr;
    plist_from_xml(xml.data(), static_cast<std::uint32_t>(xml.size()), &raw);
    const Plist root(raw);
    // raw stays null when the text does not parse, so an empty root means the text is not a
    // property list.
    if (!root) {
        return std::string("not an XML property list");
    }
    if (plist_get_node_type(root.get()) != PLIST_DICT) {
        return std::string("the top level is not a dictionary");
    }
    // Returns null for an absent key, so each optional field below is read only when present.
    const auto item = [&](const char* key) { return plist_dict_get_item(root.get(), key); };
    try {
        JobSpec job;
        if (plist_t label = item("Label")) {
            job.label = stringValue(label, "Label");
        }
        // An absent Label and an empty Label string are both rejected here.
        if (job.label.empty()) {
            throw Invalid("Label is missing");
        }
        if (plist_t arguments = item("ProgramArguments")) {
            if (plist_get_node_type(arguments) != PLIST_ARRAY) {
                throw Invalid("ProgramArguments must be an array of strings");
            }
            // Every element must be a string. An empty array passes this loop but is rejected by
            // the absolute-path check.
            for (std::uint32_t i = 0; i < plist_array_get_size(arguments); ++i) {
                job.programArguments.push_back(
                    stringValue(plist_array_get_item(arguments, i), "ProgramArguments"));
            }
        }
        // Program overrides the first argument. For example, Program "/bin/a" with
        // ProgramArguments ["x", "-v"] gives ["/bin/a", "-v"]. Without ProgramArguments it becomes
        // the only argument.
        if (plist_t program = item("Program")) {
            const std::string path = stringValue(program, "Program");
            if (job.programArguments.empty()) {
                job.programArguments.push_back(path);
            } else {
                job.programArguments.front() = path;
            }
        }
        if (job.programArguments.empty() || job.programArguments.front().empty() ||
            job.programArguments.front().front() != '/') {
            throw Invalid("ProgramArguments must start with an absolute program path");
        }
        if (plist_t node = item("RunAtLoad")) {
            job.runAtLoad = boolValue(node, "RunAtLoad");
        }
        if (plist_t node = item("KeepAlive")) {
            job.keepAlive = boolValue(node, "KeepAlive");
        }
        if (plist_t node = item("StartInterval")) {
            if (plist_get_node_type(node) != PLIST_UINT) {
                throw Invalid("StartInterval must be an integer");
            }
            std::uint64_t seconds = 0;
            plist_get_uint_val(node, &seconds);
            // The upper bound is 86400 * 366 = 31622400 seconds, which fits the int field.
            if (seconds < 1 || seconds > 86400 * 366) {
                throw Invalid("StartInterval must be a positive number of seconds");
            }
            job.startInterval = static_cast<int>(seconds);
        }
        if (plist_t node = item("StandardErrorPath")) {
            job.standardErrorPath = stringValue(node, "StandardErrorPath");
        }
        if (plist_t node = item("StandardOutPath")) {
            job.standardOutPath = stringValue(node, "StandardOutPath");
        }
        return job;
    } catch (const Invalid& invalid) {
        return invalid.reason;
    }
}

} // namespace launchd
