// console.cpp: routes the screen operations to the model, the console and
// standard output, and paces the renderer.

#include "services/console.h"

#include "services/clock.h"
#include "services/failure.h"
#include "services/screen.h"
#include "services/glyphs.h"
#include "services/render.h"
#include "services/terminal.h"

namespace {

Screen screen;
RenderShadow shown;        // what the console shows
std::string out_buffer;    // bytes for standard output
std::string tty_buffer;    // bytes for the console
int64_t last_flush = 0;

// At most this often between waits: a person sees the counter move, the
// terminal is not flooded.
const int64_t FLUSH_INTERVAL_NS = 40000000;
const size_t OUT_BUFFER_LIMIT = 65536;

void flush_soon() {
    if (out_buffer.size() >= OUT_BUFFER_LIMIT || clock_now_ns() - last_flush >= FLUSH_INTERVAL_NS)
        console_flush();
}

// Before the first clear the screen is what the program found: lines go
// to the console as a teletype would write them, below whatever is there.
void teletype(std::string_view text) { tty_buffer += glyph_safe(text); }

void stdout_line(std::string_view text) {
    // Another terminal gets no raw control byte either; a file or a pipe
    // gets the bytes themselves.
    if (terminal_stdout_is_tty()) out_buffer += glyph_safe(text);
    else out_buffer += text;
    out_buffer += "\r\n";
}

}  // namespace

void console_start() {
    screen_init(screen, terminal_rows(), terminal_cols());
    render_reset(shown, screen);
}

bool console_stdout_is_console() { return terminal_stdout_is_console(); }
bool console_stdin_is_console() { return terminal_stdin_is_console(); }

void console_clear() {
    screen_clear(screen);
    flush_soon();
}

void console_colours(int fg, int bg) {
    if (!screen_set_colours(screen, fg, bg)) failure_raise(ERR_ILLEGAL_FUNCTION, OP_SCREEN);
}

void console_locate(int row, int col) {
    if (!screen_locate(screen, row, col)) failure_raise(ERR_ILLEGAL_FUNCTION, OP_SCREEN);
}

void console_print_line(std::string_view text) {
    if (!console_stdout_is_console()) {
        stdout_line(text);
    } else if (!screen.owned) {
        teletype(text);
        tty_buffer += "\r\n";
    } else {
        screen_print_line(screen, text);
    }
    flush_soon();
}

void console_print_number_line(int64_t n) { console_print_line(number_text(n)); }

void console_write_stdout(std::string_view bytes) {
    if (!console_stdout_is_console()) {
        out_buffer += bytes;
        return;
    }
    while (!bytes.empty()) {
        size_t crlf = bytes.find("\r\n");
        std::string_view part = bytes.substr(0, crlf);
        if (screen.owned) screen_write(screen, part);
        else teletype(part);
        if (crlf == std::string_view::npos) break;
        if (screen.owned) screen_line_end(screen);
        else tty_buffer += "\r\n";
        bytes.remove_prefix(crlf + 2);
    }
}

void console_flush() {
    last_flush = clock_now_ns();
    if (terminal_present()) render_flush(shown, screen, tty_buffer);
    if (!tty_buffer.empty()) {
        std::string bytes;
        bytes.swap(tty_buffer);
        terminal_write(bytes);
    }
    if (!out_buffer.empty()) {
        std::string bytes;
        bytes.swap(out_buffer);
        terminal_stdout_write(bytes);
    }
}

void console_end() {
    console_flush();
    if (terminal_present()) {
        render_end(shown, screen, tty_buffer);
        console_flush();
    }
    terminal_end();
}

std::string number_text(int64_t n) {
    std::string digits = n < 0 ? std::to_string(n).substr(1) : std::to_string(n);
    return (n < 0 ? "-" : " ") + digits + " ";
}
