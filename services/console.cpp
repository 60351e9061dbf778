// console.cpp: routes the screen operations to the model, the console and
// standard output, and paces the renderer.

#include "services/console.h"

#include "services/process.h"

#include "services/clock.h"
#include "services/failure.h"
#include "services/screen.h"
#include "services/glyphs.h"
#include "services/render.h"
#include "services/terminal.h"

namespace {

// The PC's text screen, whatever the window's size.
const int SCREEN_ROWS = 25, SCREEN_COLS = 80;

Screen screen;
RenderShadow shown;        // what the console shows
std::string out_buffer;    // bytes for standard output
std::string tty_buffer;    // bytes for the console
int64_t last_flush = 0;
bool pacing = false;       // the flush is one of the paced ones

// At most this often between waits: a person sees the counter move, the
// terminal is not flooded.
const int64_t FLUSH_INTERVAL_NS = 40000000;
const size_t OUT_BUFFER_LIMIT = 65536;

// A console that shows plain lines only (TERM dumb or unset) gets the
// positioned lines (the progress line) as one line of the row they drew,
// at most this often, and before every wait and at the end.
const int64_t STATUS_INTERVAL_NS = 300000000;
bool status_dirty = false;
bool positioned = false;
int status_row = 0;
int64_t last_status = 0;

void paced_flush() {
    pacing = true;
    console_flush();
    pacing = false;
}

bool flush_due() { return clock_coarse_ns() - last_flush >= FLUSH_INTERVAL_NS; }

// A print that only blanks cells (the progress line's row before its
// text, the counter's field before the number) is not followed by a paced
// flush: the text printed over the blanks comes next, and the console
// shows the blanks only when nothing else did come (never two such prints
// in a row go unflushed). Every other print is shown at once when the
// interval is over, so that a step that takes long (a rename on a slow
// disk) shows what it is doing.
bool blank_left_out = false;

void flush_after_print(std::string_view text) {
    if (!flush_due()) return;
    if (!blank_left_out && !text.empty() && text.find_first_not_of(' ') == std::string_view::npos) {
        blank_left_out = true;
        return;
    }
    paced_flush();
}

// Writes what a buffer holds. The buffer is emptied before the write, so
// that what a failed write reports goes after it, not with it; once
// written, it takes its memory back unless the write added to it: made
// anew at every flush, it would be grown again from nothing, its memory
// given back to the system and taken again each time.
void send(std::string& buffer, void (*write)(std::string_view)) {
    if (buffer.empty()) return;
    std::string bytes;
    bytes.swap(buffer);
    write(bytes);
    if (buffer.empty()) {
        bytes.clear();
        bytes.swap(buffer);
    }
}

// Standard output's buffer is written whenever it is full.
void flush_if_full() {
    if (out_buffer.size() >= OUT_BUFFER_LIMIT) paced_flush();
}

bool plain_console() { return terminal_plain() && console_stdout_is_console(); }

// Before the first clear the screen is what the program found: lines go
// to the console as a teletype would write them, below whatever is there.
// A plain console gets every line so.
void teletype(std::string_view text) { glyph_safe(text, tty_buffer, terminal_ascii()); }

void stdout_line(std::string_view text) {
    // Another terminal gets no raw control byte either; a file or a pipe
    // gets the bytes themselves, but for the control characters, which a
    // terminal that shows the log later would take as commands.
    if (terminal_stdout_is_tty()) glyph_safe(text, out_buffer, terminal_ascii());
    else glyph_log_safe(text, out_buffer, terminal_ascii());
    out_buffer += "\r\n";
}

// The plain console's line for the row the positioned lines drew, each
// wide character once.
void emit_status(bool forced) {
    if (!status_dirty) return;
    int64_t now = clock_coarse_ns();
    if (!forced && now - last_status < STATUS_INTERVAL_NS) return;
    std::string line;
    const ScreenCell* row = screen_row(screen, status_row);
    for (int c = 0; c < screen.cols; ++c)
        if (row[c].ch != SCREEN_CONTINUATION) glyph_put(row[c].ch, line, terminal_ascii());
    line.erase(line.find_last_not_of(' ') + 1);
    tty_buffer += line + "\r\n";
    status_dirty = false;
    last_status = now;
}

// The number text written from the right into a buffer of the caller's:
// the counter is printed for every block.
const size_t NUMBER_TEXT_SIZE = 24;
std::string_view number_text_in(char (&text)[NUMBER_TEXT_SIZE], int64_t n) {
    char* end = text + NUMBER_TEXT_SIZE;
    char* p = end;
    *--p = ' ';
    uint64_t u = n < 0 ? 0 - uint64_t(n) : uint64_t(n);
    do {
        *--p = char('0' + u % 10);
        u /= 10;
    } while (u != 0);
    *--p = n < 0 ? '-' : ' ';
    return std::string_view(p, size_t(end - p));
}

}  // namespace

void console_start() {
    screen_init(screen, SCREEN_ROWS, SCREEN_COLS);
    shown.colour = terminal_colour();
    shown.ascii = terminal_ascii();
    render_reset(shown, screen);
    render_view(shown, terminal_rows(), terminal_cols());
}

bool console_stdout_is_console() { return terminal_stdout_is_console(); }
bool console_stdin_is_console() { return terminal_stdin_is_console(); }

void console_clear() {
    screen_clear(screen);
    if (flush_due()) paced_flush();
}

void console_colours(int fg, int bg) {
    if (!screen_set_colours(screen, fg, bg)) failure_raise(ERR_ILLEGAL_FUNCTION, OP_SCREEN);
}

void console_locate(int row, int col) {
    if (!screen_locate(screen, row, col)) failure_raise(ERR_ILLEGAL_FUNCTION, OP_SCREEN);
    positioned = true;
}

void console_print_line(std::string_view text) {
    if (!console_stdout_is_console()) {
        stdout_line(text);
    } else if (plain_console() && screen.owned && positioned) {
        status_row = screen.row;
        screen_print_line(screen, text);
        status_dirty = true;
    } else if (!screen.owned || plain_console()) {
        if (screen.owned) screen_print_line(screen, text);
        teletype(text);
        tty_buffer += "\r\n";
    } else {
        screen_print_line(screen, text);
    }
    positioned = false;
    flush_after_print(text);
    flush_if_full();
}

void console_print_number_line(int64_t n) {
    char text[NUMBER_TEXT_SIZE];
    console_print_line(number_text_in(text, n));
}

void console_plain_line(std::string_view text) {
    if (terminal_stdout_is_tty()) glyph_safe(text, out_buffer, terminal_ascii());
    else glyph_log_safe(text, out_buffer, terminal_ascii());
    out_buffer += terminal_line_end();
    flush_if_full();
}

void console_write_stdout(std::string_view bytes) {
    if (!console_stdout_is_console()) {
        out_buffer += bytes;
        return;
    }
    // A report or a break that the screen will never show reaches someone
    // all the same.
    if (process_ending() && !terminal_drawable()) terminal_undrawn_write(bytes);
    bool drawn = screen.owned && !plain_console();
    while (!bytes.empty()) {
        size_t crlf = bytes.find("\r\n");
        std::string_view part = bytes.substr(0, crlf);
        if (drawn) screen_write(screen, part);
        else teletype(part);
        if (crlf == std::string_view::npos) break;
        if (drawn) screen_line_end(screen);
        else tty_buffer += "\r\n";
        bytes.remove_prefix(crlf + 2);
    }
}

void console_flush() {
    last_flush = clock_coarse_ns();
    blank_left_out = false;
    if (terminal_present()) {
        if (terminal_refresh()) render_view(shown, terminal_rows(), terminal_cols());
        if (plain_console()) emit_status(!pacing);
        // In the background the model keeps everything; the window is
        // drawn afresh when the run comes back to the foreground.
        else if (terminal_drawable() && !terminal_draw(screen)) render_flush(shown, screen, tty_buffer);
    }
    send(tty_buffer, terminal_write);
    send(out_buffer, terminal_stdout_write);
}

void console_end() {
    console_flush();
    if (terminal_present() && terminal_drawable() && !plain_console() &&
        !terminal_draw_end(screen)) {
        render_end(shown, screen, tty_buffer);
        console_flush();
    }
    terminal_end();
}

