// sha256.cpp: SHA-256, the portable rounds and the x86 SHA instructions.

#include "services/sha256.h"

#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// These compilers supply cpuid.h and the per-function target attribute used below, so the SHA code
// builds without enabling those instructions for the whole file.
#define SHA256_X86 1
#include <cpuid.h>
#include <immintrin.h>
#else
#define SHA256_X86 0
#endif

namespace {

const uint32_t K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// n must stay between 1 and 31: at 0 the left shift would be by 32, which is undefined for a
// 32-bit value. The callers pass 2 to 25.
inline uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

void compress_portable(uint32_t state[8], const unsigned char* data, size_t blocks) {
    for (; blocks > 0; --blocks, data += 64) {
        uint32_t w[64];
        for (int i = 0; i < 16; ++i)
            w[i] = uint32_t(data[4 * i]) << 24 | uint32_t(data[4 * i + 1]) << 16 |
                   uint32_t(data[4 * i + 2]) << 8 | uint32_t(data[4 * i + 3]);
        // Each further word depends on those 2, 7, 15 and 16 places back, so the schedule has to
        // be filled in rising order. Sums wrap modulo 2^32, as the algorithm requires.
        for (int i = 16; i < 64; ++i) {
            uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
        uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
        for (int i = 0; i < 64; ++i) {
            uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + K[i] + w[i];
            uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
            // The variables shift down from h to a, so each is read before it is overwritten; t1
            // and t2 were taken from the old values first.
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
        state[5] += f;
        state[6] += g;
        state[7] += h;
    }
}

#if SHA256_X86

bool cpu_has_sha() {
    unsigned a, b, c, d;
    // The instruction path also uses SSSE3 byte shuffles and alignment and an SSE4.1 blend, so the
    // SHA bit alone would not be enough.
    if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & bit_SSE4_1) || !(c & bit_SSSE3)) return false;
    // Leaf 7 may be read only if the processor reports it; beyond the highest leaf the returned
    // bits do not describe features.
    if (__get_cpuid_max(0, nullptr) < 7) return false;
    __cpuid_count(7, 0, a, b, c, d);
    return (b & (1u << 29)) != 0;  // SHA
}

// The rounds four at a time in the instructions' order: the state as
// ABEF and CDGH, the message schedule in four registers that take turns.
__attribute__((target("sha,sse4.1,ssse3"))) void compress_instructions(uint32_t state[8],
                                                                        const unsigned char* data,
                                                                        size_t blocks) {
    // Reverses the bytes within each 32-bit word, since the message is big-endian and the
    // registers are little-endian.
    const __m128i mask = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    __m128i tmp = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[0]));
    __m128i state1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[4]));
    tmp = _mm_shuffle_epi32(tmp, 0xB1);           // CDAB
    state1 = _mm_shuffle_epi32(state1, 0x1B);     // EFGH
    __m128i state0 = _mm_alignr_epi8(tmp, state1, 8);  // ABEF
    state1 = _mm_blend_epi16(state1, tmp, 0xF0);  // CDGH
    for (; blocks > 0; --blocks, data += 64) {
        // Kept for the addition after the 64 rounds, which chains this block to the one before.
        const __m128i abef = state0, cdgh = state1;
        __m128i m[4];
        for (int i = 0; i < 4; ++i)
            m[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i)), mask);
        for (int g = 0; g < 16; ++g) {
            const __m128i cur = m[g & 3];
            __m128i msg = _mm_add_epi32(cur, _mm_loadu_si128(reinterpret_cast<const __m128i*>(&K[4 * g])));
            // Two rounds use the low two words of msg and return the new ABEF; the old ABEF serves
            // as the new CDGH. The two variables therefore swap roles here and swap back at the
            // second call.
            state1 = _mm_sha256rnds2_epu32(state1, state0, msg);
            if (g >= 3 && g < 15) {
                // Finishes the four words of the next group, begun by msg1 two groups earlier. At
                // g = 3, m[0] becomes words 16 to 19: the alignment supplies words 9 to 12, the
                // ones 7 back, and msg2 adds the part that depends on the words 2 back.
                __m128i& next = m[(g + 1) & 3];
                next = _mm_add_epi32(next, _mm_alignr_epi8(cur, m[(g + 3) & 3], 4));
                next = _mm_sha256msg2_epu32(next, cur);
            }
            msg = _mm_shuffle_epi32(msg, 0x0E);
            state0 = _mm_sha256rnds2_epu32(state0, state1, msg);
            // Starts the words needed three groups later, overwriting the previous group's. It
            // must follow the alignment above, which still reads them unchanged.
            if (g >= 1 && g < 13) m[(g + 3) & 3] = _mm_sha256msg1_epu32(m[(g + 3) & 3], cur);
        }
        state0 = _mm_add_epi32(state0, abef);
        state1 = _mm_add_epi32(state1, cdgh);
    }
    // Puts the words back in a to h order, so state has the same layout after either path.
    tmp = _mm_shuffle_epi32(state0, 0x1B);        // FEBA
    state1 = _mm_shuffle_epi32(state1, 0xB1);     // DCHG
    state0 = _mm_blend_epi16(tmp, state1, 0xF0);  // DCBA
    state1 = _mm_alignr_epi8(state1, tmp, 8);     // ABEF
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[0]), state0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[4]), state1);
}

#else

bool cpu_has_sha() { return false; }
void compress_instructions(uint32_t state[8], const unsigned char* data, size_t blocks) {
    compress_portable(state, data, blocks);
}

#endif

int chosen = 0;  // 0 not yet, 1 portable, 2 instructions
int asked = 0;

void compress(uint32_t state[8], const unsigned char* data, size_t blocks) {
    if (chosen == 0) chosen = asked ? asked : (cpu_has_sha() ? 2 : 1);
    if (chosen == 2) compress_instructions(state, data, blocks);
    else compress_portable(state, data, blocks);
}

}  // namespace

void sha256_use(int way) {
    // A request for the instructions falls back to the portable rounds where the processor lacks
    // them.
    asked = way == 2 && !cpu_has_sha() ? 1 : way;
    chosen = 0;
}

bool sha256_has_instructions() { return cpu_has_sha(); }

void sha256_start(Sha256& h) {
    const uint32_t initial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    std::memcpy(h.state, initial, sizeof initial);
    h.pending_len = 0;
    h.length = 0;
}

void sha256_add(Sha256& h, const void* data, size_t n) {
    const unsigned char* p = static_cast<const unsigned char*>(data);
    h.length += n;
    if (h.pending_len > 0) {
        // Tops up a partial block first. With 10 bytes pending and 200 added, 54 complete it, two
        // whole blocks are compressed straight from data, and 18 bytes stay pending.
        size_t take = 64 - h.pending_len < n ? 64 - h.pending_len : n;
        std::memcpy(h.pending + h.pending_len, p, take);
        h.pending_len += take;
        p += take;
        n -= take;
        if (h.pending_len < 64) return;
        compress(h.state, h.pending, 1);
        h.pending_len = 0;
    }
    if (n >= 64) {
        compress(h.state, p, n / 64);
        p += n / 64 * 64;
        n %= 64;
    }
    std::memcpy(h.pending, p, n);
    h.pending_len = n;
}

void sha256_finish(Sha256& h, unsigned char digest[32]) {
    // Taken before the padding is added, because sha256_add counts those bytes in length too.
    const uint64_t bits = h.length * 8;
    unsigned char tail[72] = {0x80};
    // Zeros reach to 8 bytes short of a block end. With 3 bytes pending, pad is 53 and one block
    // results; with 56 there is no room for the length, so pad is 64 and two blocks result,
    // filling all 72 bytes of tail.
    size_t pad = h.pending_len < 56 ? 56 - h.pending_len : 120 - h.pending_len;
    for (int i = 0; i < 8; ++i) tail[pad + i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
    sha256_add(h, tail, pad + 8);
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 4; ++j) digest[4 * i + j] = static_cast<unsigned char>(h.state[i] >> (24 - 8 * j));
}

std::string sha256_hex(const unsigned char digest[32]) {
    const char* digits = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 32; ++i) {
        out += digits[digest[i] >> 4];
        out += digits[digest[i] & 15];
    }
    return out;
}
