// files.cpp: the text reader (items, at end) and the portable name rules.

#include "services/files.h"
#include "services/ascii.h"

#include "services/failure.h"
#include "services/files-sys.h"

#include <utility>

namespace {

// Splits a text into comma- or line-separated items, tells which file names belong to the run
// itself, and carries the verify switch. Item readers sit on peek and take, which filter the
// stored bytes that raw_peek supplies, refilling one buffer from either a handle or memory. The
// position, end flag and after_lf in TextFile carry over from one item to the next, so calls must
// follow one another on the same object.
const int END = -1;
const unsigned char CTRL_Z = 0x1A;

// The next byte as stored, or END; 1Ah is the end and stays the end.
int raw_peek(TextFile& f) {
    if (f.eof) return END;
    if (f.pos == f.len) {
        if (f.in_memory) {
            // Memory is fed through the same buffer in pieces, so a 600-byte text arrives as 512
            // bytes, then 88, then 0, which ends it as a file read would.
            size_t n = f.memory.size() < sizeof f.buf ? f.memory.size() : sizeof f.buf;
            f.memory.copy(reinterpret_cast<char*>(f.buf), n);
            f.memory.remove_prefix(n);
            f.len = n;
        } else {
            f.len = files_sys_read(f.handle, f.buf, sizeof f.buf);
        }
        f.pos = 0;
        if (f.len == 0) {
            f.eof = true;
            return END;
        }
    }
    // The position stays on the 1Ah byte; the eof flag keeps later calls from reading past it.
    if (f.buf[f.pos] == CTRL_Z) {
        f.eof = true;
        return END;
    }
    return f.buf[f.pos];
}

// Valid only after raw_peek has returned a byte: a step beyond len would slip past the pos == len
// test that triggers the refill.
void raw_take(TextFile& f) { ++f.pos; }

// The next character of the text: NUL bytes and LFs are dropped, and so is
// a CR that directly follows dropped LFs.
int peek(TextFile& f) {
    for (;;) {
        int b = raw_peek(f);
        if (b == 0) {
            raw_take(f);
        } else if (b == '\n') {
            raw_take(f);
            f.after_lf = true;
        } else if (b == '\r' && f.after_lf) {
            raw_take(f);
            // Only one CR is forgiven: in LF CR CR the second one ends a line.
            f.after_lf = false;
        } else {
            return b;
        }
    }
}

void take(TextFile& f) {
    raw_take(f);
    f.after_lf = false;
}

// A CR ends the line together with one LF right after it.
void take_line_end(TextFile& f) {
    take(f);
    // Looks with raw_peek because peek would drop this LF and set after_lf, and the next CR would
    // vanish with it: "a", CR LF, CR LF must give "a" and then an empty item.
    if (raw_peek(f) == '\n') raw_take(f);
}

// Expects peek to be at the opening quote. Commas and spaces inside are kept, and there is no
// escape for a quote; a missing closing quote lets the item run to the end of the text.
std::string quoted_item(TextFile& f) {
    std::string item;
    take(f);
    for (int c = peek(f); c != END && c != '"'; c = peek(f)) {
        item += char(c);
        take(f);
    }
    if (peek(f) == '"') take(f);
    while (peek(f) == ' ') take(f);
    // Anything else after the closing quote stays unread and begins the next item: "a"b,c gives a,
    // b and c.
    int c = peek(f);
    if (c == ',') take(f);
    else if (c == '\r') take_line_end(f);
    return item;
}

// True for a byte that the reader takes as it is inside an unquoted item.
bool ordinary(unsigned char b) {
    // Must exclude each byte that peek, raw_peek or plain_item treats specially, since the bulk
    // copy bypasses them.
    return b != 0 && b != '\n' && b != '\r' && b != ',' && b != CTRL_Z;
}

std::string plain_item(TextFile& f) {
    std::string item;
    for (int c = peek(f); c != END; c = peek(f)) {
        // A run of ordinary bytes already in the buffer goes in at once.
        size_t end = f.pos;
        while (end < f.len && ordinary(f.buf[end])) ++end;
        if (end > f.pos) {
            item.append(reinterpret_cast<const char*>(f.buf + f.pos), end - f.pos);
            f.pos = end;
            // Does what take would have done. After LF, "ab", CR, a flag still set would make peek
            // swallow the CR and join the next line to this item.
            f.after_lf = false;
            continue;
        }
        if (c == ',') {
            take(f);
            break;
        }
        if (c == '\r') {
            take_line_end(f);
            break;
        }
        item += char(c);
        take(f);
    }
    // Tabs are trimmed only in front: space, tab, "a b", tab, space becomes "a b" and a tab. An
    // item of nothing but blanks is empty.
    size_t first = item.find_first_not_of(" \t");
    if (first == std::string::npos) return std::string();
    size_t last = item.find_last_not_of(' ');
    return item.substr(first, last - first + 1);
}

}  // namespace

namespace {

// A rehearsal's listing, made in memory under the listing's name.
std::string held_name, held_text;

}  // namespace

namespace {

bool verify_asked = false;

}  // namespace

void files_verify_ask() { verify_asked = true; }
bool files_verifying() { return verify_asked; }

void files_hold_text(const std::string& name, std::string text) {
    held_name = name;
    held_text = std::move(text);
}

void files_open_text(TextFile& f, const std::string& name) {
    // An empty held name means that nothing is held. The reader views held_text without copying
    // it, so the held text must not be replaced while it is being read.
    if (!held_name.empty() && name == held_name) {
        files_open_text_memory(f, held_text);
        return;
    }
    // Overwrites the handle without closing it, so an earlier file must be closed first.
    f = TextFile{};
    f.handle = files_sys_open_read(name);
}

void files_open_text_memory(TextFile& f, std::string_view bytes) {
    f = TextFile{};
    f.memory = bytes;
    f.in_memory = true;
}

// Judges the stored bytes: a leftover space or LF counts as not at the end, although
// files_try_read_item would find no item there.
bool files_at_end(TextFile& f) { return raw_peek(f) == END; }

bool files_try_read_item(TextFile& f, std::string& item) {
    while (peek(f) == ' ') take(f);
    int c = peek(f);
    // At the end, item keeps its old value. "a," yields only "a", while "a,,b" yields an empty
    // item in the middle.
    if (c == END) return false;
    item = c == '"' ? quoted_item(f) : plain_item(f);
    return true;
}

std::string files_read_item(TextFile& f) {
    std::string item;
    if (!files_try_read_item(f, item)) failure_raise(ERR_PAST_END, OP_READ_ITEM);
    return item;
}

void files_close(TextFile& f) {
    if (f.handle != FileHandle::NONE) files_sys_close(f.handle);
    f.handle = FileHandle::NONE;
}

std::string files_untold(const std::string& source, const std::string& dest) {
    // Compares two characters only, ignoring ASCII case: c:\in and C:\out match and get the
    // shorter line.
    if (files_drive_field(source) == files_drive_field(dest))
        return "cannot tell without writing: whether the destination takes every name";
    return "cannot tell without writing: whether the destination is the source reached another way "
           "(the run's probe file), whether it folds two names into one, whether it takes every name "
           "and has room for every copy";
}

std::string files_drive_field(const std::string& path) {
    return ascii_upper(path.substr(0, 2));
}

void files_check_directory_item(const std::string& item) {
    if (item.empty()) failure_raise(ERR_BAD_FILE_NAME, OP_CHECK_CONFIG);
    files_sys_check_directory(item);
}

namespace {

const std::string PART = ".veltra-part-", PROBE = ".veltra-probe-";

// Tests the half-open range from..to; an empty range is false, so a missing number is refused.
bool digits(const std::string& s, size_t from, size_t to) {
    if (from >= to) return false;
    for (size_t i = from; i < to; ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

}  // namespace

bool files_leftover_like(const std::string& name) { return name.rfind(PART, 0) == 0 || name.rfind(PROBE, 0) == 0; }

bool files_run_given_name(const std::string& name) {
    if (name.rfind(PART, 0) == 0) {
        size_t dash = name.find('-', PART.size());
        // The first dash after the prefix splits the two numbers: .veltra-part-12-3 passes, but
        // .veltra-part-12-3-4 fails, as "3-4" is not all digits.
        return dash != std::string::npos && digits(name, PART.size(), dash) && digits(name, dash + 1, name.size());
    }
    // The exact length leaves just 16 characters for the loop, which refuses upper-case digits A
    // to F.
    if (name.rfind(PROBE, 0) != 0 || name.size() != PROBE.size() + 16) return false;
    for (size_t i = PROBE.size(); i < name.size(); ++i)
        if (!((name[i] >= '0' && name[i] <= '9') || (name[i] >= 'a' && name[i] <= 'f'))) return false;
    return true;
}
