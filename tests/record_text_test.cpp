// record_text_test.cpp: the record's texts: a name as JSON whatever its
// bytes, a time as RFC 3339.

#include <gtest/gtest.h>

#include <string>

#include "services/record.h"

TEST(RecordText, ANameIsValidJsonTextWhateverItsBytes) {
    const struct {
        std::string bytes, json;
        bool exact;
    } cases[] = {
        {"plain", "\"plain\"", true},
        {"caf\xc3\xa9", "\"caf\xc3\xa9\"", true},
        {"q\"b\\", "\"q\\\"b\\\\\"", true},
        {"tab\tnl\nesc\x1b", "\"tab\\u0009nl\\u000aesc\\u001b\"", true},
        {"del\x7f", "\"del\\u007f\"", true},
        {"c1\xc2\x85", "\"c1\\u0085\"", true},
        {"nbsp\xc2\xa0", "\"nbsp\xc2\xa0\"", true},
        {"caf\xe9", "\"caf\xef\xbf\xbd\"", false},
        {"\xff\xfe", "\"\xef\xbf\xbd\xef\xbf\xbd\"", false},
        // An unpaired surrogate as Windows' names spell it: one U+FFFD.
        {"a\xed\xa0\x80z", "\"a\xef\xbf\xbdz\"", false},
        // Overlong, past U+10FFFF, cut short at the end.
        {"\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\"", false},
        {"\xf4\x90\x80\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\"", false},
        {"\xe6\x97", "\"\xef\xbf\xbd\xef\xbf\xbd\"", false},
        {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\"", true},
    };
    for (const auto& c : cases) {
        bool exact = true;
        EXPECT_EQ(record_json_text(c.bytes, &exact), c.json) << c.bytes;
        EXPECT_EQ(exact, c.exact) << c.bytes;
    }
}

TEST(RecordText, TimesAreRfc3339InUtcToTheNanosecond) {
    const struct {
        int64_t seconds, nanoseconds;
        const char* text;
    } cases[] = {
        {0, 0, "1970-01-01T00:00:00.000000000Z"},
        {951782400, 5, "2000-02-29T00:00:00.000000005Z"},
        {1798938123, 123456789, "2027-01-03T01:02:03.123456789Z"},
        {1798938124, 1, "2027-01-03T01:02:04.000000001Z"},
        {1798938123, 999999999, "2027-01-03T01:02:03.999999999Z"},
        {-1, 999999999, "1969-12-31T23:59:59.999999999Z"},
        {4102444800, 0, "2100-01-01T00:00:00.000000000Z"},
    };
    // Forwards, then backwards: each second comes again after others, as
    // the clock's and a file's alternate on a record's lines, and a text
    // kept for one second must never stand for another.
    const size_t n = sizeof cases / sizeof cases[0];
    for (int pass = 0; pass < 2; ++pass)
        for (size_t i = 0; i < n; ++i) {
            const auto& c = cases[pass == 0 ? i : n - 1 - i];
            EXPECT_EQ(record_time_text(c.seconds, c.nanoseconds), c.text) << c.seconds;
        }
}
