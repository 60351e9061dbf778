// harness-files.cpp: the part of harness.h that is the same on every
// platform: whole files written and read, the names in a directory, the
// failure report as a pattern, deterministic bytes. Names are UTF-8, as in the program; on
// POSIX they are the bytes as they stand.

#include "harness.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

fs::path native(const std::string& path) {
    return fs::path(std::u8string(path.begin(), path.end()));
}

std::string utf8(const fs::path& p) {
    std::u8string s = p.u8string();
    return std::string(s.begin(), s.end());
}

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream f(native(path), std::ios::binary | std::ios::trunc);
    f << bytes;
    if (!f) throw std::runtime_error("write " + path);
}

std::string read_file(const std::string& path) {
    std::ifstream f(native(path), std::ios::binary);
    if (!f) return "<missing>";
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

std::string report_pattern(const std::string& message, const std::string& address) {
    std::string line = message + " in line 1 of module VELTRA1  at address " + address;
    std::string quoted;
    for (char c : line) {
        if (std::strchr("\\^$.|?*+()[]{}", c)) quoted += '\\';
        quoted += c;
    }
    return quoted;
}

std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(native(dir))) names.push_back(utf8(e.path().filename()));
    std::sort(names.begin(), names.end());
    return names;
}

void make_dated_files(const std::string& dir, const std::vector<std::pair<std::string, size_t>>& list) {
    make_dir(dir);
    long long t = 1600000000;
    unsigned seed = 1;
    for (auto& [name, length] : list) {
        write_file(dir + "/" + name, pattern(length, seed++));
        set_mtime(dir + "/" + name, t++, 250000000);
    }
}

std::string pattern(size_t length, unsigned seed) {
    std::string s(length, '\0');
    uint32_t x = seed * 2654435761u + 12345u;
    for (size_t i = 0; i < length; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        s[i] = char(x);
    }
    return s;
}
