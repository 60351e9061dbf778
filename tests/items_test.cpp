// items_test.cpp: the item reader and the listing lines built on it.

#include <gtest/gtest.h>

#include <random>

#include "harness.h"
#include "services/command.h"
#include "services/files.h"

namespace {

// Every item the text gives, in order, until the reader reports the end.
std::vector<std::string> items_of(const std::string& text) {
    // The reader fills the same string on each call, so push_back must copy it before the next
    // call overwrites it. A false return ends the loop and adds nothing, which is how empty text
    // gives an empty list.
    TextFile f;
    files_open_text_memory(f, text);
    std::vector<std::string> items;
    std::string item;
    while (files_try_read_item(f, item)) items.push_back(item);
    return items;
}

using Items = std::vector<std::string>;

// The text is a std::string, not a char pointer, so that a case can hold a NUL byte.
struct ItemCase {
    const char* name;
    std::string text;
    Items items;
};

// The NUL case passes its length, 5, because a plain literal would stop at the NUL. The ctrl-z
// literal is split in two because the hex escape would otherwise take the c after it as another
// digit.
const ItemCase ITEM_CASES[] = {
    {"two lines", "in\r\nout\r\n", {"in", "out"}},
    {"one line with a comma", "in,out", {"in", "out"}},
    {"lf line ends read as one item", "in\nout\n", {"inout"}},
    {"blanks around are dropped", " a  \r\nb", {"a", "b"}},
    {"quoted keeps comma and edge blanks", "\" a,b \",c", {" a,b ", "c"}},
    {"quoted then blanks then line end", "\"x\"   \r\ny", {"x", "y"}},
    {"quoted then another character starts the next item", "\"x\"y", {"x", "y"}},
    {"unterminated quote runs to the end", "\"abc", {"abc"}},
    {"quoted item keeps a cr", "\"a\rb\"", {"a\rb"}},
    {"tab before is removed, tab after stays", "\ta\t,b", {"a\t", "b"}},
    {"ctrl-z ends the text", "a\r\nb\x1a" "c\r\nd", {"a", "b"}},
    {"nul bytes are dropped", std::string("a\0b\r\n", 5), {"ab"}},
    {"empty line gives an empty item", "a\r\n\r\nb", {"a", "", "b"}},
    {"comma with nothing before", ",a", {"", "a"}},
    {"cr after dropped lf is dropped", "a\n\rb\r\nc", {"ab", "c"}},
    {"quote inside an unquoted item stays", "a\"b,c", {"a\"b", "c"}},
    {"only blanks is no item", "   ", {}},
    {"only commas", ",,,", {"", "", ""}},
    {"empty text", "", {}},
};

TEST(ReadItem, Cases) {
    for (const ItemCase& c : ITEM_CASES) EXPECT_EQ(items_of(c.text), c.items) << c.name;
}

TEST(ReadItem, LongItemsCrossBufferAndChunkEdges) {
    for (size_t n : {254u, 255u, 256u, 511u, 512u, 513u, 1200u}) {
        // The two lengths differ by 3, so the second item meets the edges at other offsets than
        // the first.
        std::string a(n, 'x'), b(n + 3, 'y');
        EXPECT_EQ(items_of(a + "\r\n" + b + "\r\n"), (Items{a, b})) << n;
    }
    // A CR LF split across the 512-byte buffer edge is still one line end.
    std::string a(511, 'a');
    // The a's fill bytes 0 to 510, so the CR is byte 511, the last in the buffer, and its LF is
    // byte 512, the first of the next.
    EXPECT_EQ(items_of(a + "\r\n\r\nb"), (Items{a, "", "b"}));
}

TEST(ReadItem, AtEnd) {
    TextFile f;
    files_open_text_memory(f, "a\r\n");
    EXPECT_FALSE(files_at_end(f));
    EXPECT_EQ(files_read_item(f), "a");
    EXPECT_TRUE(files_at_end(f));

    files_open_text_memory(f, "a\x1a\r\nb");
    EXPECT_EQ(files_read_item(f), "a");
    // Asked twice, because asking must not move the reader past the ctrl-z to the b behind it.
    EXPECT_TRUE(files_at_end(f));
    EXPECT_TRUE(files_at_end(f));
}

TEST(ReadItemDeathTest, PastTheEndEndsTheRun) {
    TextFile f;
    // A lone LF ends no item, so the first read runs to the end of the text and leaves nothing for
    // the second.
    files_open_text_memory(f, "only\n");
    EXPECT_EQ(files_read_item(f), "only");
    EXPECT_REPORT(files_read_item(f), "Input past end of file", "0103:0000");
}

struct LineCase {
    const char* name;
    std::string entry;
    std::string line;  // empty: left out
};

// A quote together with a comma has no written form: quoted, a"b,c would end at its inner quote
// and read back as a, b and c.
const LineCase LINE_CASES[] = {
    {"plain", "REPORT.TXT", "REPORT.TXT\r\n"},
    {"comma is quoted", "a,b", "\"a,b\"\r\n"},
    {"leading blank is quoted", " a", "\" a\"\r\n"},
    {"trailing blank is quoted", "a ", "\"a \"\r\n"},
    {"leading tab is quoted", "\ta", "\"\ta\"\r\n"},
    {"trailing tab is plain", "a\t", "a\t\r\n"},
    {"cr is quoted", "a\rb", "\"a\rb\"\r\n"},
    {"leading dash is plain", "-rf", "-rf\r\n"},
    {"escape sequence is plain", "\x1b[31mred", "\x1b[31mred\r\n"},
    {"quote inside is plain", "a\"b", "a\"b\r\n"},
    {"leading quote cannot be carried", "\"a", ""},
    {"quote and comma cannot be carried", "a\"b,c", ""},
    {"lf cannot be carried", "a\nb", ""},
    {"ctrl-z cannot be carried", "a\x1a", ""},
    {"invalid utf-8 is plain", "\xff\xfe", "\xff\xfe\r\n"},
};

TEST(ListingLine, Cases) {
    for (const LineCase& c : LINE_CASES) EXPECT_EQ(command_listing_line(c.entry), c.line) << c.name;
}

// Whatever the name, its line either reads back as exactly that name or
// the name is left out: the listing never names another file.
TEST(ListingLine, EveryLineReadsBackItsName) {
    // The fixed seed gives the same names on every run, so a failure can be repeated.
    std::mt19937 rng(7);
    // The length of 15 takes in the literal's closing NUL, so names with NUL bytes are tried too.
    const std::string alphabet = std::string("ab ,\"\t\r\n\x1a\x1b.-\xc3\xa9", 15);
    for (int round = 0; round < 20000; ++round) {
        std::string name;
        size_t len = 1 + rng() % 6;
        // Bytes are drawn singly, so the two halves of the last character also turn up apart, as
        // invalid UTF-8.
        for (size_t i = 0; i < len; ++i) name += alphabet[rng() % alphabet.size()];
        std::string line = command_listing_line(name);
        if (line.empty()) continue;
        // Comparing whole lists also catches a name that splits into two items.
        EXPECT_EQ(items_of(line), Items{name}) << "name [" << name << "]";
    }
}

}  // namespace
