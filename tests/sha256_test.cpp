// sha256_test.cpp: the standard test vectors on both ways to the digest,
// and the two ways agreeing on every length and every split of the input.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "services/sha256.h"

namespace {

// Hashes text handed over in pieces of at most step bytes, the last one shorter if need be, and
// returns the digest in hex. The step must not be 0, or the loop never advances on non-empty text;
// empty text makes no sha256_add call at all. Which way computes the digest is set beforehand
// through sha256_use.
std::string digest_of(const std::string& text, size_t step) {
    Sha256 h;
    sha256_start(h);
    for (size_t at = 0; at < text.size(); at += step) sha256_add(h, text.data() + at, std::min(step, text.size() - at));
    unsigned char d[32];
    sha256_finish(h, d);
    return sha256_hex(d);
}

}  // namespace

TEST(Sha256, TheStandardVectorsOnBothWays) {
    const struct {
        std::string text, digest;
    } vectors[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrst"
         "nopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (int way : {1, 2}) {
        if (way == 2 && !sha256_has_instructions()) continue;
        sha256_use(way);
        // Steps 1 and 63 split the 64-byte blocks, 64 matches them, 1000 spans 15 blocks and 40
        // bytes, and size + 1 passes the text whole while staying nonzero for the empty one.
        for (const auto& v : vectors)
            for (size_t step : {size_t(1), size_t(63), size_t(64), size_t(1000), v.text.size() + 1})
                EXPECT_EQ(digest_of(v.text, step), v.digest) << "way " << way << ", step " << step << ", "
                                                             << v.text.size() << " bytes";
    }
    // A failed EXPECT_EQ does not leave the test, so this still runs after a mismatch.
    sha256_use(0);
}

TEST(Sha256, BothWaysAgreeOnEveryLength) {
    if (!sha256_has_instructions()) GTEST_SKIP() << "no SHA instructions here";
    std::string text;
    // 131 is odd, so the bytes (7, 138, 13, ...) run through all 256 values before repeating.
    for (int i = 0; i < 300; ++i) text += char((i * 131 + 7) & 0xFF);
    for (size_t n = 0; n <= text.size(); ++n) {
        sha256_use(1);
        std::string portable = digest_of(text.substr(0, n), 17);
        sha256_use(2);
        EXPECT_EQ(digest_of(text.substr(0, n), 17), portable) << n;
    }
    sha256_use(0);
}
