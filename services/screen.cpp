// screen.cpp: the screen model. Nothing here touches a terminal.

#include "services/screen.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>

#include "services/glyphs.h"

namespace {

ScreenCell blank(const Screen& s) { return ScreenCell{U' ', s.attr}; }

ScreenCell* row_cells(Screen& s, int r) { return &s.cells[size_t(s.lines[size_t(r)]) * size_t(s.cols)]; }

int window_last(const Screen& s) { return s.rows - 2; }

void scroll_window(Screen& s) {
    int last = window_last(s);
    std::rotate(s.lines.begin(), s.lines.begin() + 1, s.lines.begin() + last + 1);
    std::fill_n(row_cells(s, last), s.cols, blank(s));
    s.wide[size_t(s.lines[size_t(last)])] = 0;
    if (s.journal_overflow) return;
    if (int(s.journal_scrolls.size()) >= last + 1) {
        s.journal_overflow = true;
        s.journal_scrolls.clear();
        return;
    }
    s.journal_scrolls.push_back(s.attr);
}

// A wide character that column c is half of loses its other half, which
// becomes a blank in its colours.
void split_wide(Screen& s, ScreenCell* row, int c) {
    if (row[c].ch == SCREEN_CONTINUATION && c > 0) row[c - 1].ch = U' ';
    if (c + 1 < s.cols && row[c + 1].ch == SCREEN_CONTINUATION) row[c + 1].ch = U' ';
}

// One character of 1 or 2 cells at the cursor.
void put(Screen& s, char32_t ch, int cells) {
    if (cells == 2 && s.cols < 2) {
        ch = 0xFFFD;  // it fits on no row
        cells = 1;
    }
    if (s.col >= s.cols || (cells == 2 && s.col == s.cols - 1)) screen_line_end(s);
    ScreenCell* row = row_cells(s, s.row);
    split_wide(s, row, s.col);
    if (cells == 2) split_wide(s, row, s.col + 1);
    row[s.col] = ScreenCell{ch, s.attr};
    if (cells == 2) {
        row[s.col + 1] = ScreenCell{SCREEN_CONTINUATION, s.attr};
        s.wide[size_t(s.lines[size_t(s.row)])] = 1;
    }
    s.col += cells;
}

}  // namespace

void screen_init(Screen& s, int rows, int cols) {
    s = Screen{};
    s.rows = std::max(rows, 2);
    s.cols = std::max(cols, 1);
    s.cells.assign(size_t(s.rows) * size_t(s.cols), ScreenCell{U' ', s.attr});
    s.lines.resize(size_t(s.rows));
    for (int r = 0; r < s.rows; ++r) s.lines[size_t(r)] = r;
    s.wide.assign(size_t(s.rows), 0);
}

uint8_t screen_attr(int fg, int bg) {
    return uint8_t((bg % 8) * 16 + fg % 16 + (fg >= 16 ? 128 : 0));
}

void screen_clear(Screen& s) {
    std::fill(s.cells.begin(), s.cells.end(), blank(s));
    std::fill(s.wide.begin(), s.wide.end(), 0);
    s.row = 0;
    s.col = 0;
    s.owned = true;
    s.journal_clear = true;
    s.journal_clear_attr = s.attr;
    s.journal_scrolls.clear();
    s.journal_overflow = false;
}

bool screen_set_colours(Screen& s, int fg, int bg) {
    if (fg < 0 || fg > 31 || bg < 0 || bg > 15) return false;
    s.attr = screen_attr(fg, bg);
    return true;
}

bool screen_locate(Screen& s, int row, int col) {
    if (row < 1 || row > s.rows || col < 1 || col > s.cols) return false;
    s.row = row - 1;
    s.col = col - 1;
    return true;
}

namespace {

// n cells of printable ASCII in one colour. A cell is written as one
// 64-bit word (its character, its attribute above it, the padding zero),
// which the compiler turns into a few wide stores per 8 cells; member by
// member it takes two narrow stores a cell, most of the cost of a progress
// line that is drawn for every block.
void fill_plain(ScreenCell* row, const char* text, size_t n, uint8_t attr) {
    if constexpr (std::endian::native == std::endian::little && sizeof(ScreenCell) == 8 &&
                  offsetof(ScreenCell, attr) == 4) {
        const uint64_t high = uint64_t(attr) << 32;
        unsigned char* out = reinterpret_cast<unsigned char*>(row);
        for (size_t k = 0; k < n; ++k) {
            uint64_t word = uint64_t((unsigned char)text[k]) | high;
            std::memcpy(out + 8 * k, &word, 8);
        }
    } else {
        for (size_t k = 0; k < n; ++k) row[k] = ScreenCell{(unsigned char)text[k], attr};
    }
}

// Printable ASCII: each byte is its own cell, written a row at a time.
void write_plain(Screen& s, std::string_view text) {
    while (!text.empty()) {
        if (s.col >= s.cols) screen_line_end(s);
        size_t n = std::min(text.size(), size_t(s.cols - s.col));
        ScreenCell* line = row_cells(s, s.row);
        if (s.wide[size_t(s.lines[size_t(s.row)])]) {
            split_wide(s, line, s.col);
            split_wide(s, line, s.col + int(n) - 1);
        }
        fill_plain(line + s.col, text.data(), n, s.attr);
        s.col += int(n);
        text.remove_prefix(n);
    }
}

void write_cells(Screen& s, std::string_view text) {
    char32_t ch;
    int cells;
    for (size_t i = 0; i < text.size();) {
        i += glyph_next(text, i, &ch, &cells);
        put(s, ch, cells);
    }
}

}  // namespace

void screen_write(Screen& s, std::string_view text) {
    if (glyph_plain(text)) write_plain(s, text);
    else write_cells(s, text);
}

void screen_line_end(Screen& s) {
    s.col = 0;
    if (s.row == window_last(s)) {
        scroll_window(s);
    } else if (s.row == s.rows - 1) {
        scroll_window(s);
        s.row = window_last(s);
    } else {
        ++s.row;
    }
}

void screen_print_line(Screen& s, std::string_view text) {
    bool plain = glyph_plain(text);
    size_t cells = plain ? text.size() : glyph_count(text);
    size_t left = size_t(s.cols - std::min(s.col, s.cols));
    if ((cells >= 256 || cells > left) && s.col != 0) screen_line_end(s);
    if (plain) write_plain(s, text);
    else write_cells(s, text);
    screen_line_end(s);
}

const ScreenCell* screen_row(const Screen& s, int row0) {
    return &s.cells[size_t(s.lines[size_t(row0)]) * size_t(s.cols)];
}

const ScreenCell& screen_cell(const Screen& s, int row, int col) {
    return screen_row(s, row - 1)[col - 1];
}
