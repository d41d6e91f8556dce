/*
 * Wraps libplist so the daemon handles property lists as owned Node handles. fromXml parses text
 * into a node that Free releases, and toXml writes one back. equal compares two trees, and toJson
 * turns one into JSON. Dictionaries are walked through eachEntry, which owns the iterator and the
 * key strings it hands out, so callers never free them.
 */
#include "support/PropertyList.hpp"

#include <plist/plist.h>

#include <cstdlib>
#include <functional>

namespace tarnvold::PropertyList {
namespace {

// Calls visit with each key and value of a dictionary until it returns false; whether it never
// did.
bool eachEntry(plist_t dict, const std::function<bool(const char*, plist_t)>& visit) {
    // The library hands out each key as a copy, which this loop frees after the visit. A null key
    // marks the end of the dictionary.
    plist_dict_iter iterator = nullptr;
    plist_dict_new_iter(dict, &iterator);
    bool all = true;
    for (;;) {
        char* key = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(dict, iterator, &key, &value);
        if (key == nullptr) {
            break;
        }
        all = visit(key, value);
        std::free(key);
        if (!all) {
            break;
        }
    }
    std::free(iterator);
    return all;
}

} // namespace

void Free::operator()(void* node) const {
    plist_free(static_cast<plist_t>(node));
}

Node fromXml(std::string_view xml) {
    // Empty text and text over 16 MiB (1 << 24 bytes) give an empty Node without reaching the
    // parser. The cap also keeps the size within the uint32_t the parser takes.
    if (xml.empty() || xml.size() > (1u << 24)) {
        return Node();
    }
    plist_t node = nullptr;
    // Text the parser rejects leaves node null, so the caller gets an empty Node.
    plist_from_xml(xml.data(), static_cast<std::uint32_t>(xml.size()), &node);
    return Node(node);
}

std::string toXml(const Node& node) {
    char* xml = nullptr;
    std::uint32_t length = 0;
    plist_to_xml(static_cast<plist_t>(node.get()), &xml, &length);
    // When nothing is produced, xml stays null and the result is an empty string.
    std::string text = xml != nullptr ? std::string(xml, length) : std::string();
    plist_to_xml_free(xml);
    return text;
}

bool equal(const void* leftNode, const void* rightNode) {
    const auto left = static_cast<plist_t>(const_cast<void*>(leftNode));
    const auto right = static_cast<plist_t>(const_cast<void*>(rightNode));
    // Two nulls are equal; a null and a node are not.
    if (left == nullptr || right == nullptr) {
        return left == right;
    }
    const plist_type type = plist_get_node_type(left);
    if (type != plist_get_node_type(right)) {
        return false;
    }
    if (type == PLIST_DICT) {
        // With the sizes equal, it is enough that every left key is found in right with an equal
        // value. A key missing from right gives a null item, which fails the null check above.
        // Because right is looked up by key, order never matters.
        if (plist_dict_get_size(left) != plist_dict_get_size(right)) {
            return false;
        }
        return eachEntry(left, [&](const char* key, plist_t value) {
            return equal(value, plist_dict_get_item(right, key));
        });
    }
    if (type == PLIST_ARRAY) {
        const std::uint32_t size = plist_array_get_size(left);
        if (size != plist_array_get_size(right)) {
            return false;
        }
        for (std::uint32_t i = 0; i < size; ++i) {
            if (!equal(plist_array_get_item(left, i), plist_array_get_item(right, i))) {
                return false;
            }
        }
        return true;
    }
    // Leaf values such as numbers, strings and data go to the library's comparison, and a non-zero
    // answer counts as equal here.
    return plist_compare_node_value(left, right) != 0;
}

nlohmann::json toJson(const void* constNode) {
    const auto node = static_cast<plist_t>(const_cast<void*>(constNode));
    // A null node takes the default branch, as every type not listed does, so reals, dates and
    // data also come out as JSON null.
    switch (node == nullptr ? PLIST_NONE : plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
        std::uint8_t value = 0;
        plist_get_bool_val(node, &value);
        return value != 0;
    }
    case PLIST_UINT: {
        std::uint64_t value = 0;
        plist_get_uint_val(node, &value);
        return value;
    }
    case PLIST_STRING: {
        char* text = nullptr;
        plist_get_string_val(node, &text);
        // A string node with no text becomes "" rather than JSON null.
        nlohmann::json value = text != nullptr ? text : "";
        std::free(text);
        return value;
    }
    case PLIST_ARRAY: {
        nlohmann::json array = nlohmann::json::array();
        for (std::uint32_t i = 0; i < plist_array_get_size(node); ++i) {
            array.push_back(toJson(plist_array_get_item(node, i)));
        }
        return array;
    }
    case PLIST_DICT: {
        nlohmann::json object = nlohmann::json::object();
        eachEntry(node, [&](const char* key, plist_t value) {
            // nlohmann::json keeps object keys sorted, so the result does not depend on the
            // dictionary's order.
            object[key] = toJson(value);
            return true;
        });
        return object;
    }
    default:
        return nullptr;
    }
}

} // namespace tarnvold::PropertyList
