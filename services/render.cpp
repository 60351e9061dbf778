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
    if (shadow.attr == attr) return;
    out += render_sgr(attr);
    shadow.attr = attr;
}

void fill_shadow(RenderShadow& shadow, int from_row, int to_row, uint8_t attr) {
    for (int r = from_row; r < to_row; ++r)
        for (int c = 0; c < shadow.cols; ++c)
            shadow.cells[size_t(r) * size_t(shadow.cols) + size_t(c)] = ScreenCell{U' ', attr};
}

void start(RenderShadow& shadow, const Screen& s, std::string& out) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "\x1b[1;%dr", s.rows - 1);
    out += "\x1b[?25l";
    out += buf;
    shadow.row = shadow.col = -1;  // setting the region homes the cursor
    shadow.started = true;
}

void replay_clear(RenderShadow& shadow, std::string& out, uint8_t attr) {
    use_attr(shadow, out, attr);
    out += "\x1b[2J";
    fill_shadow(shadow, 0, shadow.rows, attr);
}

void replay_scroll(RenderShadow& shadow, std::string& out, uint8_t attr) {
    int last = shadow.rows - 2;
    use_attr(shadow, out, attr);
    move_to(shadow, out, last, 0);
    out += '\n';
    shadow.col = -1;  // where a line feed leaves the column depends on the tty
    std::copy(shadow.cells.begin() + shadow.cols,
              shadow.cells.begin() + size_t(last + 1) * size_t(shadow.cols), shadow.cells.begin());
    fill_shadow(shadow, last, last + 1, attr);
}

void draw_cells(RenderShadow& shadow, const Screen& s, std::string& out) {
    for (int r = 0; r < s.rows; ++r) {
        const ScreenCell* row = screen_row(s, r);
        for (int c = 0; c < s.cols; ++c) {
            size_t i = size_t(r) * size_t(s.cols) + size_t(c);
            const ScreenCell& m = row[c];
            if (shadow.cells[i] == m) continue;
            move_to(shadow, out, r, c);
            use_attr(shadow, out, m.attr);
            glyph_utf8(m.ch, out);
            shadow.cells[i] = m;
            // After the last column the terminal's wrap state is its own
            // affair: position afresh rather than rely on it.
            shadow.col = c + 1 < s.cols ? c + 1 : -1;
            if (shadow.col < 0) shadow.row = -1;
        }
    }
}

}  // namespace


void render_reset(RenderShadow& shadow, const Screen& s) {
    shadow = RenderShadow{};
    shadow.rows = s.rows;
    shadow.cols = s.cols;
    shadow.cells.assign(s.cells.size(), ScreenCell{UNKNOWN, 0});
}

void render_flush(RenderShadow& shadow, Screen& s, std::string& out) {
    if (!s.owned || shadow.ended) return;
    if (!shadow.started) start(shadow, s, out);
    if (s.journal_clear) replay_clear(shadow, out, s.journal_clear_attr);
    if (s.journal_overflow) replay_clear(shadow, out, s.attr);
    for (uint8_t attr : s.journal_scrolls) replay_scroll(shadow, out, attr);
    s.journal_clear = false;
    s.journal_overflow = false;
    s.journal_scrolls.clear();
    draw_cells(shadow, s, out);
}

void render_end(RenderShadow& shadow, const Screen& s, std::string& out) {
    if (!shadow.started) return;
    out += "\x1b[r\x1b[0m";
    shadow.row = shadow.col = -1;
    shadow.attr = -1;
    move_to(shadow, out, s.row, s.col < s.cols ? s.col : s.cols - 1);
    out += "\x1b[?25h";
    shadow.ended = true;
}
