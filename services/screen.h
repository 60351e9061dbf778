// screen.h: the text screen as a model of cells, with no I/O at all.
//
// Rows and columns count from 1 in the interface and from 0 inside. The
// window, the region that scrolls, is every row but the last. The cursor's
// column may stand one past the right edge: the wrap is deferred until a
// further character arrives. A wide character takes its cell and the next
// one, a continuation cell (SCREEN_CONTINUATION, in the same colours) that
// stands for its right half and is never drawn by itself; written with one
// column left on the row, it goes to the next row first, as terminals do,
// and the column it left keeps what it had. Writing over either half of a
// wide character blanks the other half, so a continuation cell always
// follows its wide character. The model also keeps a short journal of the
// clears and scrolls since the renderer last looked, so that the renderer
// can repeat them on a terminal instead of redrawing every cell.

#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

// The character of a wide character's continuation cell.
const char32_t SCREEN_CONTINUATION = 0;

struct ScreenCell {
    char32_t ch;
    uint8_t attr;
    bool operator==(const ScreenCell&) const = default;
};

struct Screen {
    int rows = 25, cols = 80;
    int row = 0, col = 0;
    uint8_t attr = 0x07;
    std::vector<ScreenCell> cells;
    // Where each row's cells are stored: a scroll of the window moves these
    // numbers, not the cells.
    std::vector<int> lines;
    // For each stored row, whether it may hold a wide character: a row of
    // plain text is written without looking for halves to blank.
    std::vector<uint8_t> wide;
    // False until the first clear: before it the screen is whatever the
    // program found, and the model does not pretend to know it.
    bool owned = false;
    // Journal for the renderer: a clear (with its attribute), then the
    // attributes of the scrolls since; overflow when there were too many.
    bool journal_clear = false;
    uint8_t journal_clear_attr = 0x07;
    std::vector<uint8_t> journal_scrolls;
    bool journal_overflow = false;
};

// A fresh screen of the given size (at least 2 rows and 1 column).
void screen_init(Screen& s, int rows, int cols);

// Attribute byte of a colour pair.
uint8_t screen_attr(int fg, int bg);

// Blanks every cell in the current colours, cursor to row 1, column 1.
void screen_clear(Screen& s);

// False (and nothing changes) unless fg is 0-31 and bg 0-15.
bool screen_set_colours(Screen& s, int fg, int bg);

// False (and nothing changes) unless the position lies on the screen.
bool screen_locate(Screen& s, int row, int col);

// Writes the text's cells at the cursor, with the deferred wrap.
void screen_write(Screen& s, std::string_view text);

// Cursor to column 1 of the next row, scrolling the window where needed.
void screen_line_end(Screen& s);

// The print line: ends the line first when the text does not fit on the
// rest of the row (or is 256 cells or longer) and the cursor is not in
// column 1, writes the text, then ends the line.
void screen_print_line(Screen& s, std::string_view text);

// Reading the model back (1-based).
const ScreenCell& screen_cell(const Screen& s, int row, int col);
// The cells of one row, counted from 0.
const ScreenCell* screen_row(const Screen& s, int row0);
