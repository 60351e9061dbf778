// hash_speed.cpp: the SHA-256 of --verify, alone: gigabytes a second over
// a buffer in memory, on each way to the digest this processor has.
//
//     hash_speed [MIB]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "services/sha256.h"

int main(int argc, char** argv) {
    const size_t mib = argc > 1 ? size_t(std::atol(argv[1])) : 512;
    std::vector<unsigned char> buf(1 << 20);
    for (size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<unsigned char>(i * 131);
    for (int way : {1, 2}) {
        if (way == 2 && !sha256_has_instructions()) {
            std::printf("instructions: not on this processor\n");
            continue;
        }
        sha256_use(way);
        Sha256 h;
        sha256_start(h);
        auto start = std::chrono::steady_clock::now();
        for (size_t i = 0; i < mib; ++i) sha256_add(h, buf.data(), buf.size());
        unsigned char d[32];
        sha256_finish(h, d);
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("%s: %.2f GB/s\n", way == 1 ? "portable" : "instructions", double(mib << 20) / s / 1e9);
    }
    return 0;
}
