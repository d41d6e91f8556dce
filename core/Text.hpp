#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarnvold::Text {

// The items with the separator between each two of them.
inline std::string join(const std::vector<std::string>& items, std::string_view separator) {
    std::string text;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) {
            text += separator;
        }
        text += items[i];
    }
    return text;
}

} // namespace tarnvold::Text
