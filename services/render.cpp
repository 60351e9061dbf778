// render.cpp: the terminal writer. It works on absolute coordinates from 0;
// the sequences it sends count from 1.

#include "services/render.h"

#include <cstdio>

#include "services/glyphs.h"

namespace {

const char32_t UNKNOWN = 0xFFFFFFFF;

// Text-mode colour number to ANSI colour number (blue and red swap, and so
// do cyan and brown/yellow).
const int ANSI[8] = {0, 4, 2, 6, 1, 5, 3, 7};

// The drawing-colour sequence for an attribute byte.
std::string render_sgr(uint8_t attr) {
    int fg = attr & 15, bg = (attr >> 4) & 7;
    char buf[40];
    std::snprintf(buf, sizeof buf, "\x1b[0;%d;%d%sm", fg < 8 ? 30 + ANSI[fg] : 90 + ANSI[fg - 8],
                  40 + ANSI[bg], (attr & 128) ? ";5" : "");
    return buf;
}

void move_to(RenderShadow& shadow, std::string& out, int row, int col) {
    if (shadow.row == row && shadow.col == col) return;
    char buf[40];
    std::snprintf(buf, sizeof buf, "\x1b[%d;%dH", row + 1, col + 1);
    out += buf;
    shadow.row = row;
    shadow.col = col;
}

void use_attr(RenderShadow& shadow, std::string& out, uint8_t attr) {
    if (!shadow.colour || shadow.attr == attr) return;
    out += render_sgr(attr);
    shadow.attr = attr;
}

void fill_shadow(RenderShadow& shadow, int from_row, int to_row, ScreenCell cell) {
    for (int r = from_row; r < to_row; ++r)
        for (int c = 0; c < shadow.cols; ++c)
            shadow.cells[size_t(r) * size_t(shadow.cols) + size_t(c)] = cell;
}

void replay_clear(RenderShadow& shadow, std::string& out, uint8_t attr) {
    use_attr(shadow, out, attr);
    out += "\x1b[2J";
    fill_shadow(shadow, 0, shadow.rows, ScreenCell{U' ', shadow.colour ? attr : uint8_t(0x07)});
}

// The window's scrolls, in the scroll region of its rows, set for them
// alone: setting and resetting the region homes the cursor.
void replay_scrolls(RenderShadow& shadow, std::string& out, const std::vector<uint8_t>& scrolls) {
    int last = shadow.rows - 2;
    char buf[40];
    std::snprintf(buf, sizeof buf, "\x1b[1;%dr", last + 1);
    out += buf;
    shadow.row = shadow.col = -1;
    for (uint8_t attr : scrolls) {
        use_attr(shadow, out, attr);
        move_to(shadow, out, last, 0);
        out += '\n';
        shadow.col = -1;  // where a line feed leaves the column depends on the tty
        std::copy(shadow.cells.begin() + shadow.cols,
                  shadow.cells.begin() + size_t(last + 1) * size_t(shadow.cols),
                  shadow.cells.begin());
        fill_shadow(shadow, last, last + 1, ScreenCell{U' ', shadow.colour ? attr : uint8_t(0x07)});
    }
    out += "\x1b[r";
    shadow.row = shadow.col = -1;
}

// True when column c of the row holds a wide character: the next cell is
// its continuation.
bool wide_at(const ScreenCell* row, int c, int cols) {
    return row[c].ch != SCREEN_CONTINUATION && c + 1 < cols && row[c + 1].ch == SCREEN_CONTINUATION;
}

// Draws the character that covers column c of row r, a wide one from its
// first column even where the difference begins on its continuation cell,
// and returns the column after it. A wide character whose right half lies
// beyond the window is drawn as a blank; a terminal that shows ASCII only
// gets a stand-in for each of its columns.
int draw_at(RenderShadow& shadow, const ScreenCell* row, int r, int c, std::string& out) {
    if (row[c].ch == SCREEN_CONTINUATION && c > 0 && wide_at(row, c - 1, shadow.cols)) --c;
    bool wide = wide_at(row, c, shadow.cols);
    bool clipped = wide && c + 1 >= shadow.view_cols;
    size_t i = size_t(r) * size_t(shadow.cols) + size_t(c);
    ScreenCell m = row[c];
    if (!shadow.colour) m.attr = 0x07;
    move_to(shadow, out, r, c);
    use_attr(shadow, out, m.attr);
    if (m.ch == SCREEN_CONTINUATION || clipped) {
        out += ' ';
    } else {
        glyph_put(m.ch, out, shadow.ascii);
        if (wide && shadow.ascii) out += '?';
    }
    shadow.cells[i] = m;
    if (wide)
        shadow.cells[i + 1] = ScreenCell{SCREEN_CONTINUATION, shadow.colour ? row[c + 1].attr : uint8_t(0x07)};
    // After the last column the terminal's wrap state is its own affair:
    // position afresh rather than rely on it.
    int next = c + (wide && !clipped ? 2 : 1);
    shadow.col = next < shadow.view_cols ? next : -1;
    if (shadow.col < 0) shadow.row = -1;
    return c + (wide ? 2 : 1);
}

void draw_cells(RenderShadow& shadow, const Screen& s, std::string& out) {
    for (int r = 0; r < shadow.view_rows; ++r) {
        const ScreenCell* row = screen_row(s, r);
        for (int c = 0; c < shadow.view_cols;) {
            ScreenCell m = row[c];
            if (!shadow.colour) m.attr = 0x07;
            if (shadow.cells[size_t(r) * size_t(s.cols) + size_t(c)] == m) {
                ++c;
                continue;
            }
            c = draw_at(shadow, row, r, c, out);
        }
    }
}

// The cursor where the model has it, as far as the window shows.
void place_cursor(RenderShadow& shadow, const Screen& s, std::string& out) {
    int row = s.row < shadow.view_rows ? s.row : shadow.view_rows - 1;
    int col = s.col < s.cols ? s.col : s.cols - 1;
    if (col >= shadow.view_cols) col = shadow.view_cols - 1;
    move_to(shadow, out, row, col);
}

}  // namespace

void render_reset(RenderShadow& shadow, const Screen& s) {
    bool colour = shadow.colour, ascii = shadow.ascii;
    shadow = RenderShadow{};
    shadow.colour = colour;
    shadow.ascii = ascii;
    shadow.rows = shadow.view_rows = s.rows;
    shadow.cols = shadow.view_cols = s.cols;
    shadow.cells.assign(s.cells.size(), ScreenCell{UNKNOWN, 0});
}

void render_view(RenderShadow& shadow, int rows, int cols) {
    shadow.view_rows = rows < shadow.rows ? (rows < 1 ? 1 : rows) : shadow.rows;
    shadow.view_cols = cols < shadow.cols ? (cols < 1 ? 1 : cols) : shadow.cols;
    shadow.repaint = true;
    shadow.started = false;  // the cursor is hidden again, whoever showed it
}

void render_flush(RenderShadow& shadow, Screen& s, std::string& out) {
    if (!s.owned || shadow.ended) return;
    std::string body;
    bool whole_window = shadow.view_rows == shadow.rows;
    if (shadow.repaint || !whole_window) {
        // A window shorter than the model cannot repeat its scrolls: what
        // the window shows is drawn from the model instead.
        if (shadow.repaint) {
            // Origin mode and a scroll region that an earlier program left
            // would move every row: off and reset, the rows are absolute.
            body += "\x1b[?6l\x1b[r";
            body += shadow.colour ? "\x1b[0m\x1b[2J" : "\x1b[2J";
            shadow.attr = -1;
            shadow.row = shadow.col = -1;
        }
        if (shadow.repaint || s.journal_clear || s.journal_overflow || !s.journal_scrolls.empty())
            fill_shadow(shadow, 0, shadow.rows, ScreenCell{UNKNOWN, 0});
        shadow.repaint = false;
    } else {
        if (s.journal_clear) replay_clear(shadow, body, s.journal_clear_attr);
        if (s.journal_overflow) replay_clear(shadow, body, s.attr);
        if (!s.journal_scrolls.empty()) replay_scrolls(shadow, body, s.journal_scrolls);
    }
    s.journal_clear = false;
    s.journal_overflow = false;
    s.journal_scrolls.clear();
    draw_cells(shadow, s, body);
    if (body.empty()) return;
    if (!shadow.started) {
        out += "\x1b[?25l";
        shadow.started = true;
    }
    out += body;
    if (shadow.attr != -1) {
        out += "\x1b[0m";
        shadow.attr = -1;
    }
    place_cursor(shadow, s, out);
}

void render_end(RenderShadow& shadow, const Screen& s, std::string& out) {
    if (!shadow.started) return;
    if (shadow.attr != -1) out += "\x1b[0m";
    shadow.attr = -1;
    place_cursor(shadow, s, out);
    out += "\x1b[?25h";
    shadow.ended = true;
}
