#pragma once

// XML property lists through libplist: the launchd job files and the browser policies.

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tarnvold::PropertyList {

struct Free {
    void operator()(void* node) const;
};
// An owned property-list node (plist_t).
using Node = std::unique_ptr<void, Free>;

// Parses an XML property list; nothing when the text is not one.
Node fromXml(std::string_view xml);
std::string toXml(const Node& node);

// Same type and value, recursively; dictionaries compare without regard to key order.
bool equal(const void* left, const void* right);

// The node as JSON: booleans, integers, strings, arrays and dictionaries (sorted keys); null for
// any other type.
nlohmann::json toJson(const void* node);

} // namespace tarnvold::PropertyList
