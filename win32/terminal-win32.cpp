// terminal-win32.cpp: the Windows console, and standard output.
//
// The console is the one the process is attached to, opened as CONOUT$
// and CONIN$ whatever standard output and input are, so that the screen
// operations act on it even when the lines go to a file. The screen model
// is drawn with the console API, its 80 x 25 cells at the top left of the
// window's visible part (clipped to a smaller window), each cell's
// attribute byte as the cell's attribute: the PC's colour bits are the
// console's, but for bit 7 (blink on the PC), which is dropped, since the
// console can only show it as a bright background, a colour the run never
// asked for. A wide character takes two cells, marked as its leading and
// trailing halves. Nothing is sent as an escape sequence. The input mode and the
// cursor's shape and visibility are taken as found and given back by every
// end of the process: the normal end, a failure, a break, a closed window
// (the run ends itself, see brk-win32.cpp) and an unhandled exception.

#include <cstdlib>
#include <vector>

#include "services/process.h"
#include "services/syserr.h"
#include "services/terminal.h"
#include "win32/tty-win32.h"
#include "win32/held-win32.h"
#include "win32/win32.h"

namespace {

HANDLE out = INVALID_HANDLE_VALUE;
bool out_console = false, in_console = false;
bool colour = true;
bool have_mode = false, have_cursor = false;
DWORD saved_mode = 0;
CONSOLE_CURSOR_INFO saved_cursor = {};
int rows = 25, cols = 80;

// What the console is known to show: the window the cells were drawn in
// and the cells themselves.
SMALL_RECT drawn_window = {-1, -1, -1, -1};
std::vector<CHAR_INFO> shown;
bool cursor_hidden = false;

bool same_rect(const SMALL_RECT& a, const SMALL_RECT& b) {
    return a.Left == b.Left && a.Top == b.Top && a.Right == b.Right && a.Bottom == b.Bottom;
}

HANDLE open_console(const wchar_t* name) {
    return CreateFileW(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       nullptr, OPEN_EXISTING, 0, nullptr);
}

bool is_console(DWORD which) {
    DWORD mode;
    HANDLE h = GetStdHandle(which);
    return h && h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode);
}

void restore_console();

LONG WINAPI on_exception(EXCEPTION_POINTERS*) {
    held_remove_unfinished();
    restore_console();
    return EXCEPTION_CONTINUE_SEARCH;
}

WORD cell_attr(uint8_t attr) { return colour ? WORD(attr & 0x7F) : WORD(0x07); }

const WCHAR ZERO_WIDTH_SPACE = 0x200B;

// Blanks the whole visible window in attr.
void fill_window(const SMALL_RECT& w, WORD attr) {
    DWORD done;
    SHORT width = SHORT(w.Right - w.Left + 1);
    for (SHORT r = w.Top; r <= w.Bottom; ++r) {
        COORD at = {w.Left, r};
        FillConsoleOutputCharacterW(out, L' ', DWORD(width), at, &done);
        FillConsoleOutputAttribute(out, attr, DWORD(width), at, &done);
    }
}

// The console cells of a model row's first view_cols cells. A wide
// character is a leading and a trailing cell: one of the plane as itself
// and a zero-width space, which the console host leaves undrawn (it draws
// the character from its leading cell) and Wine's console, which writes
// every cell to its terminal, sends as nothing to see; one beyond the plane
// as its surrogate pair. A wide character cut by the window's edge is a
// blank.
void console_row(const ScreenCell* row, int row_cols, int view_cols, CHAR_INFO* cells) {
    for (int c = 0; c < view_cols; ++c) {
        char32_t ch = row[c].ch;
        WORD attr = cell_attr(row[c].attr);
        cells[c].Attributes = attr;
        bool wide = ch != SCREEN_CONTINUATION && c + 1 < row_cols && row[c + 1].ch == SCREEN_CONTINUATION;
        bool blank = ch == SCREEN_CONTINUATION || (wide && c + 1 >= view_cols);
        cells[c].Char.UnicodeChar = blank ? L' ' : ch > 0xFFFF ? WCHAR(0xFFFD) : WCHAR(ch);
        if (!wide || blank) continue;
        WCHAR lead = WCHAR(ch), trail = ZERO_WIDTH_SPACE;
        if (ch > 0xFFFF) {
            lead = WCHAR(0xD800 + ((ch - 0x10000) >> 10));
            trail = WCHAR(0xDC00 + ((ch - 0x10000) & 0x3FF));
        }
        cells[c].Char.UnicodeChar = lead;
        cells[c].Attributes = attr | COMMON_LVB_LEADING_BYTE;
        cells[c + 1].Char.UnicodeChar = trail;
        cells[c + 1].Attributes = cell_attr(row[c + 1].attr) | COMMON_LVB_TRAILING_BYTE;
        ++c;
    }
}

[[noreturn]] void draw_failed() { syserr_raise(OP_TERMINAL, int(GetLastError())); }

// The cursor shown again as it was found.
void restore_cursor() {
    if (have_cursor && cursor_hidden && out != INVALID_HANDLE_VALUE)
        SetConsoleCursorInfo(out, &saved_cursor);
    cursor_hidden = false;
}

// Gives the console its modes and cursor back, by any end (an unhandled
// exception, which bypasses the process service, too). Safe to call more
// than once.
void restore_console() {
    if (have_mode) SetConsoleMode(tty_input(), saved_mode);
    have_mode = false;
    restore_cursor();
}

}  // namespace

void terminal_start_plain() {
    SetUnhandledExceptionFilter(on_exception);
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
}

const char* terminal_line_end() { return "\r\n"; }

void terminal_start() {
    SetUnhandledExceptionFilter(on_exception);
    // No dialog box for a disk that is not ready: the error comes back.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    const char* no_colour = std::getenv("NO_COLOR");
    colour = !(no_colour && *no_colour);
    out = open_console(L"CONOUT$");
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (out != INVALID_HANDLE_VALUE && !GetConsoleScreenBufferInfo(out, &info)) {
        CloseHandle(out);
        out = INVALID_HANDLE_VALUE;
    }
    if (out == INVALID_HANDLE_VALUE) return;
    rows = info.srWindow.Bottom - info.srWindow.Top + 1;
    cols = info.srWindow.Right - info.srWindow.Left + 1;
    have_cursor = GetConsoleCursorInfo(out, &saved_cursor) != 0;
    out_console = is_console(STD_OUTPUT_HANDLE);
    in_console = is_console(STD_INPUT_HANDLE);
    HANDLE in = open_console(L"CONIN$");
    if (in != INVALID_HANDLE_VALUE && GetConsoleMode(in, &saved_mode)) {
        // Keys are not echoed, lines not gathered, and Ctrl+C comes as a
        // key instead of a signal.
        have_mode = true;
        DWORD mode = saved_mode & ~DWORD(ENABLE_PROCESSED_INPUT | ENABLE_LINE_INPUT |
                                         ENABLE_ECHO_INPUT);
        SetConsoleMode(in, mode);
        // Wine's console on a terminal takes in what is typed only once a
        // program has asked for input events: asked now, keys typed before
        // the first wait are waiting in the buffer when it begins (instead
        // of being echoed by the terminal and then taken as new).
        INPUT_RECORD first;
        DWORD got = 0;
        PeekConsoleInputW(in, &first, 1, &got);
        tty_set_input(in);
    } else if (in != INVALID_HANDLE_VALUE) {
        CloseHandle(in);
    }
}

bool terminal_present() { return out != INVALID_HANDLE_VALUE; }
int terminal_rows() { return rows < 1 ? 1 : rows; }
int terminal_cols() { return cols < 1 ? 1 : cols; }
bool terminal_plain() { return false; }
bool terminal_ascii() { return false; }
bool terminal_colour() { return colour; }
bool terminal_stdout_is_console() { return out_console; }
bool terminal_stdin_is_console() { return in_console; }
bool terminal_stdout_is_tty() { return out_console; }
bool terminal_drawable() { return out != INVALID_HANDLE_VALUE; }

// The window is looked at by every draw itself.
bool terminal_refresh() { return false; }
// The Windows console is always drawn on.
void terminal_undrawn_write(std::string_view) {}

bool terminal_draw(Screen& s) {
    if (!s.owned || out == INVALID_HANDLE_VALUE) return true;
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (call_fault(CALL_CONSOLE) || !GetConsoleScreenBufferInfo(out, &info)) {
        if (process_ending()) return true;
        draw_failed();
    }
    const SMALL_RECT& w = info.srWindow;
    rows = w.Bottom - w.Top + 1;
    cols = w.Right - w.Left + 1;
    int view_rows = rows < s.rows ? rows : s.rows, view_cols = cols < s.cols ? cols : s.cols;
    size_t n = size_t(view_rows) * size_t(view_cols);
    bool moved = !same_rect(w, drawn_window);
    if (s.journal_clear || s.journal_overflow || moved) {
        fill_window(w, cell_attr(s.journal_clear ? s.journal_clear_attr : uint8_t(0x07)));
        shown.assign(n, CHAR_INFO{});
        drawn_window = w;
    }
    s.journal_clear = s.journal_overflow = false;
    s.journal_scrolls.clear();
    std::vector<CHAR_INFO> cells(n);
    for (int r = 0; r < view_rows; ++r)
        console_row(screen_row(s, r), s.cols, view_cols, &cells[size_t(r) * size_t(view_cols)]);
    bool same = !moved && shown.size() == n;
    for (size_t i = 0; same && i < n; ++i)
        same = shown[i].Char.UnicodeChar == cells[i].Char.UnicodeChar &&
               shown[i].Attributes == cells[i].Attributes;
    if (!cursor_hidden && have_cursor) {
        // Some consoles (Wine's) show it all the same.
        CONSOLE_CURSOR_INFO hidden = saved_cursor;
        hidden.bVisible = FALSE;
        SetConsoleCursorInfo(out, &hidden);
        cursor_hidden = true;
    }
    if (!same) {
        SMALL_RECT region = {w.Left, w.Top, SHORT(w.Left + view_cols - 1),
                             SHORT(w.Top + view_rows - 1)};
        COORD size = {SHORT(view_cols), SHORT(view_rows)}, from = {0, 0};
        if (call_fault(CALL_CONSOLE) || !WriteConsoleOutputW(out, cells.data(), size, from, &region)) {
            if (!process_ending()) draw_failed();
        }
        shown.swap(cells);
    }
    int row = s.row < view_rows ? s.row : view_rows - 1;
    int col = s.col < s.cols ? s.col : s.cols - 1;
    if (col >= view_cols) col = view_cols - 1;
    SetConsoleCursorPosition(out, COORD{SHORT(w.Left + col), SHORT(w.Top + row)});
    return true;
}

bool terminal_draw_end(const Screen&) {
    // The cursor already stands where the model has it.
    restore_cursor();
    return true;
}

void terminal_write(std::string_view bytes) {
    if (out == INVALID_HANDLE_VALUE || bytes.empty()) return;
    int n = MultiByteToWideChar(CP_UTF8, 0, bytes.data(), int(bytes.size()), nullptr, 0);
    std::wstring w(size_t(n > 0 ? n : 0), L'\0');
    if (n > 0) MultiByteToWideChar(CP_UTF8, 0, bytes.data(), int(bytes.size()), w.data(), n);
    const wchar_t* p = w.data();
    size_t left = w.size();
    while (left > 0) {
        DWORD done = 0;
        if (!WriteConsoleW(out, p, DWORD(left), &done, nullptr) || done == 0) {
            if (process_ending()) return;
            syserr_raise(OP_TERMINAL, int(GetLastError()));
        }
        p += done;
        left -= done;
    }
}

void terminal_stdout_write(std::string_view bytes) {
    HANDLE h = GetStdHandle(STD_OUTPUT_HANDLE);
    if (h && h != INVALID_HANDLE_VALUE && call_write_all(h, bytes.data(), bytes.size())) return;
    DWORD code = h && h != INVALID_HANDLE_VALUE ? GetLastError() : ERROR_INVALID_HANDLE;
    if (!process_ending()) syserr_raise(OP_OUTPUT, int(code));
    // The last words of a run that ends reach standard error when standard
    // output does not take them.
    HANDLE e = GetStdHandle(STD_ERROR_HANDLE);
    if (e && e != INVALID_HANDLE_VALUE && e != h) call_write_all(e, bytes.data(), bytes.size());
}

void terminal_end() {
    tty_report_left_keys();
    restore_console();
}
