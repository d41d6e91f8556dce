#include "PropertyList.hpp"

#include <plist/plist.h>

#include <cstdlib>

namespace tarnvold::PropertyList {

void Free::operator()(void* node) const {
    plist_free(static_cast<plist_t>(node));
}

Node fromXml(std::string_view xml) {
    if (xml.empty() || xml.size() > (1u << 24)) {
        return Node();
    }
    plist_t node = nullptr;
    plist_from_xml(xml.data(), static_cast<std::uint32_t>(xml.size()), &node);
    return Node(node);
}

std::string toXml(const Node& node) {
    char* xml = nullptr;
    std::uint32_t length = 0;
    plist_to_xml(static_cast<plist_t>(node.get()), &xml, &length);
    std::string text = xml != nullptr ? std::string(xml, length) : std::string();
    plist_to_xml_free(xml);
    return text;
}

bool equal(const void* leftNode, const void* rightNode) {
    const auto left = static_cast<plist_t>(const_cast<void*>(leftNode));
    const auto right = static_cast<plist_t>(const_cast<void*>(rightNode));
    if (left == nullptr || right == nullptr) {
        return left == right;
    }
    const plist_type type = plist_get_node_type(left);
    if (type != plist_get_node_type(right)) {
        return false;
    }
    if (type == PLIST_DICT) {
        if (plist_dict_get_size(left) != plist_dict_get_size(right)) {
            return false;
        }
        plist_dict_iter iterator = nullptr;
        plist_dict_new_iter(left, &iterator);
        bool same = true;
        for (;;) {
            char* key = nullptr;
            plist_t value = nullptr;
            plist_dict_next_item(left, iterator, &key, &value);
            if (key == nullptr) {
                break;
            }
            same = equal(value, plist_dict_get_item(right, key));
            std::free(key);
            if (!same) {
                break;
            }
        }
        std::free(iterator);
        return same;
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
    return plist_compare_node_value(left, right) != 0;
}

} // namespace tarnvold::PropertyList
