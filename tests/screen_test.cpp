// screen_test.cpp: the screen model, and the renderer checked against a
// terminal emulator fed with its output.

#include <gtest/gtest.h>

#include <random>

#include "harness.h"
#include "services/console.h"
#include "services/glyphs.h"
#include "services/render.h"
#include "services/screen.h"

namespace {

std::string row_text(const Screen& s, int row) {
    std::string out;
    for (int c = 1; c <= s.cols; ++c) glyph_utf8(screen_cell(s, row, c).ch, out);
    return out;
}

std::string safe(std::string_view text) {
    std::string out;
    glyph_safe(text, out);
    return out;
}

std::string trimmed(std::string s) {
    s.erase(s.find_last_not_of(' ') + 1);
    return s;
}

struct ScreenTest : testing::Test {
    Screen s;
    void SetUp() override {
        screen_init(s, 25, 80);
        screen_clear(s);
    }
    void at(int row, int col) { ASSERT_TRUE(screen_locate(s, row, col)); }
    void expect_cursor(int row, int col) {
        EXPECT_EQ(s.row + 1, row);
        EXPECT_EQ(s.col + 1, col);
    }
};

TEST_F(ScreenTest, FullRowThenAnotherLineLeavesNoEmptyRow) {
    screen_print_line(s, std::string(80, 'a'));
    expect_cursor(2, 1);
    screen_print_line(s, "b");
    EXPECT_EQ(trimmed(row_text(s, 2)), "b");
    expect_cursor(3, 1);
}

TEST_F(ScreenTest, FitCheckFromColumn74) {
    at(5, 74);
    screen_print_line(s, "12345");
    EXPECT_EQ(row_text(s, 5).substr(73, 5), "12345");
    expect_cursor(6, 1);
    at(7, 74);
    screen_print_line(s, "12345678");
    EXPECT_EQ(trimmed(row_text(s, 7)), "");
    EXPECT_EQ(trimmed(row_text(s, 8)), "12345678");
    expect_cursor(9, 1);
}

TEST_F(ScreenTest, LongLineWrapsAndEndsFirstOnlyAwayFromColumn1) {
    std::string long_text(100, 'x');
    screen_print_line(s, long_text);  // from column 1: no line end first
    EXPECT_EQ(row_text(s, 1), std::string(80, 'x'));
    EXPECT_EQ(trimmed(row_text(s, 2)), std::string(20, 'x'));
    expect_cursor(3, 1);
    // 256 cells or more end the line first even where they would fit.
    Screen wide;
    screen_init(wide, 25, 400);
    screen_clear(wide);
    screen_write(wide, "ab");
    screen_print_line(wide, std::string(256, 'y'));
    EXPECT_EQ(screen_cell(wide, 2, 1).ch, U'y');
    screen_write(wide, "ab");
    screen_print_line(wide, std::string(255, 'z'));
    EXPECT_EQ(screen_cell(wide, 3, 3).ch, U'z');
}

TEST_F(ScreenTest, LineEndOnWindowLastRowScrollsAndKeepsRow25) {
    at(25, 1);
    screen_write(s, "status");
    at(1, 1);
    screen_print_line(s, "top");
    at(24, 1);
    ASSERT_TRUE(screen_set_colours(s, 14, 6));
    screen_print_line(s, "bottom");
    EXPECT_EQ(trimmed(row_text(s, 23)), "bottom");
    EXPECT_EQ(trimmed(row_text(s, 24)), "");
    EXPECT_EQ(screen_cell(s, 24, 1).attr, 0x6E);  // blanked in the colours in force
    EXPECT_EQ(trimmed(row_text(s, 25)), "status");
    EXPECT_EQ(trimmed(row_text(s, 1)), "");  // "top" scrolled away
    expect_cursor(24, 1);
}

TEST_F(ScreenTest, LineEndOnLastRowScrollsWindowAndStaysAbove) {
    at(25, 1);
    screen_print_line(s, "last");
    EXPECT_EQ(trimmed(row_text(s, 25)), "last");
    expect_cursor(24, 1);
}

TEST_F(ScreenTest, DeferredWrap) {
    at(3, 78);
    screen_write(s, "abc");
    expect_cursor(3, 81);  // past the edge
    screen_write(s, "d");
    EXPECT_EQ(screen_cell(s, 4, 1).ch, U'd');
}

TEST_F(ScreenTest, ColoursAndPositionsOutOfRangeAreRefused) {
    EXPECT_TRUE(screen_set_colours(s, 31, 15));
    EXPECT_EQ(s.attr, 0xFF);
    EXPECT_FALSE(screen_set_colours(s, 32, 0));
    EXPECT_FALSE(screen_set_colours(s, 0, 16));
    EXPECT_FALSE(screen_set_colours(s, -1, 0));
    EXPECT_EQ(screen_attr(14, 6), 0x6E);
    EXPECT_EQ(screen_attr(7, 0), 0x07);
    EXPECT_EQ(screen_attr(16 + 4, 9), 0x94);  // blink bit, background mod 8
    EXPECT_TRUE(screen_locate(s, 25, 80));
    EXPECT_FALSE(screen_locate(s, 26, 1));
    EXPECT_FALSE(screen_locate(s, 0, 1));
    Screen narrow;
    screen_init(narrow, 25, 40);
    EXPECT_FALSE(screen_locate(narrow, 12, 74));
}

TEST_F(ScreenTest, EveryByteOfANameIsOneSafeCell) {
    std::string name = "a\x1b[31m\x01\xff\xc3\xa9\x7f";
    EXPECT_EQ(glyph_count(name), 10u);  // a ESC [ 3 1 m 01 FF é DEL
    screen_print_line(s, name);
    EXPECT_EQ(screen_cell(s, 1, 2).ch, U'\u2190');  // ESC shows as its glyph
    EXPECT_EQ(screen_cell(s, 1, 7).ch, U'\u263A');
    EXPECT_EQ(screen_cell(s, 1, 8).ch, U'\u00A0');  // FF in code page 437
    EXPECT_EQ(screen_cell(s, 1, 9).ch, U'\u00E9');
    EXPECT_EQ(screen_cell(s, 1, 10).ch, U'\u2302');
    // A C1 control, a combining mark or a zero-width character takes one
    // cell, shown replaced.
    for (const char* odd : {"\xc2\x9b", "\xcc\x81", "\xe2\x80\x8b"}) {
        EXPECT_EQ(safe(odd), "\xef\xbf\xbd") << odd;
        EXPECT_EQ(glyph_count(odd), 1u) << odd;
    }
}

// Plain text (each byte its own cell, drawn as it is) is printable ASCII
// only: every byte value at every place of texts of 1 to 40 bytes, the
// rest of the text bytes on either side of the bounds.
TEST(GlyphPlain, EveryByteAtEveryPlace) {
    EXPECT_TRUE(glyph_plain(""));
    for (char fill : {' ', '~', 'a'}) {
        for (size_t n = 1; n <= 40; ++n) {
            for (size_t at = 0; at < n; ++at) {
                for (int b = 0; b < 256; ++b) {
                    std::string text(n, fill);
                    text[at] = char(b);
                    ASSERT_EQ(glyph_plain(text), b >= 0x20 && b <= 0x7E)
                        << "byte " << b << " at " << at << " of " << n;
                }
            }
        }
    }
    // Two odd bytes side by side, where one's carry could hide the other.
    for (int b = 0x80; b < 256; ++b)
        for (int c = 0; c < 256; ++c) {
            std::string text = std::string(6, 'x') + char(b) + char(c) + std::string(9, 'x');
            ASSERT_FALSE(glyph_plain(text)) << b << " " << c;
        }
}

// A row of the model with each continuation cell as "+".
std::string cells_text(const Screen& s, int row) {
    std::string out;
    for (int c = 1; c <= s.cols; ++c) {
        char32_t ch = screen_cell(s, row, c).ch;
        if (ch == SCREEN_CONTINUATION) out += '+';
        else glyph_utf8(ch, out);
    }
    return out;
}

// A wide character (CJK, an emoji beyond the plane) takes its cell and a
// continuation cell. Each case writes its texts on a screen 6 columns wide
// (row 1, at the column given) and leaves rows 1 and 2 so.
TEST(WideCharacters, TakeTwoCellsWrapFirstAndBreakWhenHalfIsOverwritten) {
    const std::string NI = "\xe6\x97\xa5", HON = "\xe6\x9c\xac", GRIN = "\xf0\x9f\x98\x80";
    struct Case {
        const char* name;
        std::vector<std::pair<int, std::string>> writes;
        const char* row1;
        const char* row2;
    };
    const Case cases[] = {
        {"two wide characters and an emoji", {{1, NI + HON + GRIN + "x"}},
         "\u65e5+\u672c+\U0001F600+", "x     "},
        {"with one column left the row ends first", {{5, "a" + NI}}, "    a ", "\u65e5+    "},
        {"ending in the last column defers the wrap", {{5, NI + "b"}}, "    \u65e5+", "b     "},
        {"over the first half", {{1, NI + HON}, {1, "x"}}, "x \u672c+  ", "      "},
        {"over the second half", {{1, NI + HON}, {2, "x"}}, " x\u672c+  ", "      "},
        {"a wide character over halves of two", {{1, NI + HON}, {2, GRIN}}, " \U0001F600+   ", "      "},
        {"plain text over halves of two", {{1, NI + HON + GRIN}, {2, "abcd"}}, " abcd ", "      "},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Screen s;
        screen_init(s, 25, 6);
        screen_clear(s);
        for (const auto& [col, text] : k.writes) {
            ASSERT_TRUE(screen_locate(s, 1, col));
            screen_write(s, text);
        }
        EXPECT_EQ(cells_text(s, 1), k.row1);
        EXPECT_EQ(cells_text(s, 2), k.row2);
    }
    EXPECT_EQ(glyph_count(NI + HON + GRIN + "x"), 7u);
    EXPECT_EQ(glyph_count("a\xcc\x81"), 2u);  // a combining mark is a cell of its own
    EXPECT_EQ(safe(NI + GRIN), NI + GRIN);
    // The fit check counts cells: 7 fit from column 74, 8 do not.
    Screen s;
    screen_init(s, 25, 80);
    screen_clear(s);
    ASSERT_TRUE(screen_locate(s, 12, 74));
    screen_print_line(s, NI + HON + GRIN + "x");
    EXPECT_EQ(screen_cell(s, 12, 80).ch, U'x');
    ASSERT_TRUE(screen_locate(s, 14, 74));
    screen_print_line(s, NI + HON + GRIN + "xy");
    EXPECT_EQ(screen_cell(s, 15, 1).ch, U'\u65e5');
}

// The terminal emulator, fed with everything the renderer sends, shows
// exactly the model: every cell's character and colours.
void expect_terminal_shows(const Terminal& t, const Screen& s, int step) {
    static const int PC_TO_INDEX[16] = {0, 4, 2, 6, 1, 5, 3, 7, 8, 12, 10, 14, 9, 13, 11, 15};
    for (int r = 1; r <= s.rows; ++r)
        for (int c = 1; c <= s.cols; ++c) {
            const ScreenCell& m = screen_cell(s, r, c);
            VTermScreenCell v = t.cell(r, c);
            // The emulator marks a wide character's second column so.
            uint32_t ch = v.chars[0] == uint32_t(-1) ? uint32_t(SCREEN_CONTINUATION) : v.chars[0] ? v.chars[0] : ' ';
            ASSERT_EQ(ch, uint32_t(m.ch)) << "step " << step << " at " << r << "," << c;
            if (m.ch == SCREEN_CONTINUATION) continue;  // its colours are its first column's
            ASSERT_EQ(t.fg(r, c), PC_TO_INDEX[m.attr & 15]) << "step " << step << " at " << r << "," << c;
            ASSERT_EQ(t.bg(r, c), PC_TO_INDEX[(m.attr >> 4) & 7]) << "step " << step << " at " << r << "," << c;
        }
}

TEST(Render, TerminalFollowsTheModelThroughRandomOperations) {
    for (unsigned seed = 1; seed <= 6; ++seed) {
        std::mt19937 rng(seed);
        Screen s;
        screen_init(s, 25, 80);
        RenderShadow shown;
        render_reset(shown, s);
        Terminal t(25, 80);
        screen_clear(s);
        for (int step = 0; step < 400; ++step) {
            switch (rng() % 7) {
            case 0: screen_set_colours(s, int(rng() % 32), int(rng() % 16)); break;
            case 1: screen_locate(s, 1 + int(rng() % 25), 1 + int(rng() % 80)); break;
            case 2: screen_print_line(s, std::string(rng() % 120, char('a' + rng() % 26))); break;
            case 3: screen_print_line(s, "x\x1b[2J\x07\xc3\xa9\xff"); break;
            case 6: screen_write(s, rng() % 2 ? "\xe6\x97\xa5\xe6\x9c\xac" : "\xf0\x9f\x98\x80y"); break;
            case 4: for (int k = int(rng() % 30); k > 0; --k) screen_line_end(s); break;
            case 5: if (rng() % 20 == 0) screen_clear(s); break;
            }
            if (rng() % 3 == 0) {
                std::string out;
                render_flush(shown, s, out);
                t.feed(out);
                expect_terminal_shows(t, s, step);
                if (HasFatalFailure()) return;
            }
        }
    }
}

// A wide character keeps its two columns where the terminal cannot show
// it: an ASCII terminal gets a stand-in for each, a window that cuts it
// in half a blank.
TEST(Render, WideCharacterWhereTheTerminalCannotShowIt) {
    struct Case {
        const char* name;
        bool ascii;
        int view_cols;
        const char* row1;  // the first 6 columns the terminal shows
    };
    const Case cases[] = {
        {"ascii", true, 80, "a??b  "},
        {"cut by the window's edge", false, 2, "a     "},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Screen s;
        screen_init(s, 25, 80);
        RenderShadow shown;
        shown.ascii = k.ascii;
        render_reset(shown, s);
        render_view(shown, 25, k.view_cols);
        screen_clear(s);
        screen_write(s, "a\xe6\x97\xa5" "b");
        std::string out;
        render_flush(shown, s, out);
        Terminal t(25, 80);
        t.feed(out);
        EXPECT_EQ(t.row_text(1).substr(0, 6), k.row1);
    }
}

TEST(Render, SendsOnlyWhatChanged) {
    Screen s;
    screen_init(s, 25, 80);
    RenderShadow shown;
    render_reset(shown, s);
    std::string out;
    render_flush(shown, s, out);
    EXPECT_EQ(out, "") << "nothing is drawn before the first clear";
    screen_clear(s);
    render_flush(shown, s, out);
    EXPECT_NE(out.find("\x1b[?25l"), std::string::npos);
    out.clear();
    render_flush(shown, s, out);
    EXPECT_EQ(out, "");
    screen_set_colours(s, 14, 6);
    screen_locate(s, 12, 74);
    screen_print_line(s, " 7 ");
    out.clear();
    render_flush(shown, s, out);
    // Between two flushes no colour stays set, and the cursor is where the
    // model has it.
    EXPECT_EQ(out, "\x1b[12;74H\x1b[0;93;43m 7 \x1b[0m\x1b[13;1H");
    screen_locate(s, 12, 74);
    screen_print_line(s, " 8 ");
    out.clear();
    render_flush(shown, s, out);
    EXPECT_EQ(out, "\x1b[12;75H\x1b[0;93;43m8\x1b[0m\x1b[13;1H");
}

TEST(Render, ScrollsAreRepeatedNotRedrawn) {
    Screen s;
    screen_init(s, 25, 80);
    RenderShadow shown;
    render_reset(shown, s);
    screen_clear(s);
    for (int i = 0; i < 24; ++i) screen_print_line(s, "line " + std::to_string(i));
    std::string out;
    render_flush(shown, s, out);
    screen_print_line(s, "one more");
    out.clear();
    render_flush(shown, s, out);
    // One line feed in the window, then the new line and the rows that
    // moved are redrawn only where they differ from what scrolled in.
    EXPECT_NE(out.find("\x1b[24;1H\n"), std::string::npos) << out;
    EXPECT_LT(out.size(), 300u);
}

TEST(Render, EndHandsTheTerminalBack) {
    Screen s;
    screen_init(s, 25, 80);
    RenderShadow shown;
    render_reset(shown, s);
    screen_clear(s);
    screen_set_colours(s, 14, 6);
    screen_print_line(s, "x");
    std::string out;
    render_flush(shown, s, out);
    out.clear();
    render_end(shown, s, out);
    EXPECT_EQ(out, "\x1b[?25h") << "colours and cursor were given back by the flush already";
    out.clear();
    render_flush(shown, s, out);
    EXPECT_EQ(out, "") << "nothing is drawn after the end";
}

}  // namespace
