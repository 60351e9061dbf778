// fake_platform.h: what the fake clock, terminal and keyboard record.

#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct FakePlatform {
    int64_t now_ns = 1000000000;
    int writes = 0;                          // terminal writes: flushes
    std::string shown;                       // every byte the terminal got
    std::vector<std::string> shown_at_wait;  // what it had when a wait began
};

extern FakePlatform fake;
