// sha256.h: SHA-256 (FIPS 180-4), for the read-back of a copy (--verify).
//
// Two ways to the same digest: the portable rounds, and the x86 SHA
// instructions where the processor has them (chosen once, at the first
// block). Tests may ask for either.

#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct Sha256 {
    uint32_t state[8];
    unsigned char pending[64];
    size_t pending_len = 0;
    uint64_t length = 0;  // bytes taken
};

void sha256_start(Sha256& h);
void sha256_add(Sha256& h, const void* data, size_t n);
// The digest, 32 bytes; h is spent.
void sha256_finish(Sha256& h, unsigned char digest[32]);
// The digest as 64 lower-case hexadecimal digits.
std::string sha256_hex(const unsigned char digest[32]);

// Which rounds run: 0 the processor's choice, 1 the portable ones, 2 the
// SHA instructions (only where sha256_has_instructions()).
void sha256_use(int way);
bool sha256_has_instructions();
