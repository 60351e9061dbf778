// ascii.h: the letters A to Z and a to z turned to the other case, and
// nothing else: how the drive field, a folding destination, a locale's
// name and the program's own name compare, whatever the locale.

#pragma once

#include <string>
#include <string_view>

inline std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return out;
}

inline std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}
