// Joins texts into one, for the host tools' messages.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace korva {

// Without operator+ chains, which GCC 12 misjudges at -O3.
inline std::string concat(std::initializer_list<std::string_view> parts) {
    std::string text;
    for (std::string_view p : parts) text.append(p);
    return text;
}

}  // namespace korva
