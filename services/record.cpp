// record.cpp: the record's lines, made and written.

#include "services/record.h"

#include <cstdint>
#include <cstdio>
#include <deque>
#include <utility>

#include "services/rehearsal.h"

namespace {

struct Record {
    std::string path, program, version;
    bool asked = false;
    FileHandle file = FileHandle(0);  // none
    bool needs_line_end = false;
    bool write_failed = false;  // the last write failed, perhaps in part
    std::string run;           // "<pid>-<start time>"
    std::string entry;         // the entry under way, "" between entries
    // The listing's entries not yet reached, with their looks, and the
    // look of the one under way.
    std::deque<std::pair<std::string, EntryLook>> listed;
    EntryLook entry_look;
    bool entry_looked = false;
    bool started = false;      // its start line written
    bool ended = false;
    int64_t moved = 0, bytes = 0;
    std::string sha256;        // the copy under way read back
    std::string line;          // the line being made
    bool shared = false;
    bool pending = false;      // the entry under way has its moved line
    int64_t pending_bytes = 0;
    int64_t last_sync_s = 0;   // the time of day it last went to the disk
    bool unsynced = false;
};

Record record;

std::string civil_time_text(int64_t seconds);

void add_hex(std::string& out, unsigned char c) {
    const char* digits = "0123456789abcdef";
    out += digits[c >> 4];
    out += digits[c & 15];
}

// The length of the UTF-8 sequence at s[i], 0 when none begins there. A
// UTF-16 surrogate's three bytes (as a name with an unpaired one is spelt
// on Windows) count as one sequence, shown as one U+FFFD.
size_t sequence(std::string_view s, size_t i, bool* valid) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    *valid = true;
    if (c < 0x80) return 1;
    size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
    if (n == 0 || c > 0xF4 || i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k)
        if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
    unsigned char d = static_cast<unsigned char>(s[i + 1]);
    if ((c == 0xE0 && d < 0xA0) || (c == 0xF0 && d < 0x90) || (c == 0xF4 && d > 0x8F)) return 0;
    if (c == 0xED && d >= 0xA0) *valid = false;  // a surrogate
    return n;
}

// "key":"text" with the exact bytes beside it ("key_hex") when they are
// not UTF-8.
void add_name(std::string& out, const char* key, std::string_view bytes) {
    bool exact = true;
    out += ",\"";
    out += key;
    out += "\":";
    record_json_append(out, bytes, &exact);
    if (exact) return;
    out += ",\"";
    out += key;
    out += "_hex\":\"";
    for (char c : bytes) add_hex(out, static_cast<unsigned char>(c));
    out += '"';
}

void add_text(std::string& out, const char* key, std::string_view text) { add_name(out, key, text); }

void add_number(std::string& out, const char* key, int64_t n) {
    out += ",\"";
    out += key;
    out += "\":";
    out += std::to_string(n);
}

// The text of a time up to its second, kept for the last two seconds
// asked for: a line asks for the clock's and often for a file's last
// write, and each repeats from line to line.
struct SecondText {
    int64_t seconds = INT64_MIN;
    std::string text;
};
SecondText seconds_kept[2];
size_t seconds_next = 0;

void add_time(std::string& out, int64_t seconds, int64_t nanoseconds) {
    SecondText* kept = nullptr;
    for (SecondText& k : seconds_kept)
        if (k.seconds == seconds) kept = &k;
    if (!kept) {
        kept = &seconds_kept[seconds_next];
        seconds_next = (seconds_next + 1) % 2;
        kept->seconds = seconds;
        kept->text = civil_time_text(seconds);
    }
    out += kept->text;
    char fraction[11];
    fraction[0] = '.';
    for (int k = 9; k >= 1; --k) {
        fraction[k] = char('0' + nanoseconds % 10);
        nanoseconds /= 10;
    }
    fraction[10] = 'Z';
    out.append(fraction, sizeof fraction);
}

void add_now(std::string& out) {
    int64_t s = 0, ns = 0;
    record_sys_now(&s, &ns);
    add_time(out, s, ns);
}

// A line's start: its event, time and run, made in the one buffer the
// lines share.
std::string& line_of(const char* event) {
    std::string& out = record.line;
    out.clear();
    out += "{\"event\":\"";
    out += event;
    out += "\",\"time\":\"";
    add_now(out);
    out += "\",\"run\":\"";
    out += record.run;
    out += '"';
    return out;
}

const char* road(bool renamed) { return renamed ? "rename" : "copy"; }

int write_line(std::string& line) {
    line += "}\n";
    // After a write that failed, the record may end in the part of a line
    // it took (a full disk's): the next line begins on a line of its own.
    if (record.write_failed && record_sys_ends_line(record.file) != 1) record.needs_line_end = true;
    if (record.needs_line_end) {
        line.insert(line.begin(), '\n');
        record.needs_line_end = false;
    }
    record.unsynced = true;
    const int code = record_sys_write(record.file, line);
    record.write_failed = code != 0;
    return code;
}

}  // namespace

std::string record_json_text(std::string_view s, bool* exact) {
    std::string out;
    record_json_append(out, s, exact);
    return out;
}

void record_json_append(std::string& out, std::string_view s, bool* exact) {
    out += '"';
    *exact = true;
    for (size_t i = 0; i < s.size();) {
        // A run of plain characters goes in at once.
        size_t plain = i;
        while (plain < s.size() && s[plain] >= 0x20 && s[plain] < 0x7F && s[plain] != '"' && s[plain] != '\\')
            ++plain;
        if (plain > i) {
            out.append(s.substr(i, plain - i));
            i = plain;
            continue;
        }
        bool valid = true;
        size_t n = sequence(s, i, &valid);
        if (n == 0 || !valid) {
            out += "\xEF\xBF\xBD";
            *exact = false;
            i += n == 0 ? 1 : n;
            continue;
        }
        unsigned char c = static_cast<unsigned char>(s[i]);
        // U+0080 to U+009F: C2 80 to C2 9F.
        bool c1 = c == 0xC2 && static_cast<unsigned char>(s[i + 1]) < 0xA0;
        if (c < 0x20 || c == 0x7F || c1) {
            out += "\\u00";
            add_hex(out, c1 ? static_cast<unsigned char>(s[i + 1]) : c);
        } else if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else {
            out.append(s.substr(i, n));
        }
        i += n;
    }
    out += '"';
}

std::string record_time_text(int64_t seconds, int64_t nanoseconds) {
    std::string out;
    add_time(out, seconds, nanoseconds);
    return out;
}

namespace {

std::string civil_time_text(int64_t seconds) {
    // Days since 1970-01-01 to a civil date (the proleptic Gregorian
    // calendar), then the time of day.
    int64_t days = seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
    int64_t rest = seconds - days * 86400;
    int64_t z = days + 719468;
    int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    int64_t doe = z - era * 146097;
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    int64_t mp = (5 * doy + 2) / 153;
    int64_t day = doy - (153 * mp + 2) / 5 + 1;
    int64_t month = mp < 10 ? mp + 3 : mp - 9;
    int64_t year = yoe + era * 400 + (month <= 2);
    char text[64];
    std::snprintf(text, sizeof text, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld",
                  static_cast<long long>(year), static_cast<long long>(month),
                  static_cast<long long>(day), static_cast<long long>(rest / 3600),
                  static_cast<long long>(rest / 60 % 60), static_cast<long long>(rest % 60));
    return text;
}

}  // namespace

void record_ask(const std::string& path, const std::string& program, const std::string& version) {
    record.path = path;
    record.program = program;
    record.version = version;
    record.asked = true;
    record.run = std::to_string(record_sys_pid()) + "-";
    add_now(record.run);
}

bool record_asked() { return record.asked; }
const std::string& record_path() { return record.path; }

void record_opened(FileHandle h, bool needs_line_end) {
    record.file = h;
    record.needs_line_end = needs_line_end;
}

bool record_on() { return record.file != FileHandle(0) && !record.ended; }

int record_start(const std::string& source, const std::string& destination, bool renames) {
    if (!record_on()) return 0;
    std::string& line = line_of("start");
    add_text(line, "program", record.program);
    add_text(line, "version", record.version);
    add_name(line, "source", source);
    add_name(line, "destination", destination);
    add_text(line, "road", road(renames));
    if (rehearsing()) line += ",\"dry_run\":true";
    int code = write_line(line);
    record.started = code == 0;
    return code;
}

void record_verified(const std::string& sha256, bool shared) {
    record.sha256 = sha256;
    record.shared = shared;
}

void record_entry(const std::string& name) {
    record.entry = name;
    record.entry_looked = false;
    // The listing's order is the walk's: what lies before the name was
    // never reached by it (a name the walk could not read back).
    while (!record.listed.empty() && record.listed.front().first != name) record.listed.pop_front();
    if (record.listed.empty()) return;
    record.entry_look = record.listed.front().second;
    record.entry_looked = true;
    record.listed.pop_front();
}

void record_listed(const std::string& name, const EntryLook& look) {
    if (record_on()) record.listed.emplace_back(name, look);
}

const EntryLook* record_listed_look() { return record.entry_looked ? &record.entry_look : nullptr; }

void record_entry_done() {
    if (record.pending) {
        ++record.moved;
        record.bytes += record.pending_bytes;
    }
    record.pending = false;
    record.pending_bytes = 0;
    record.entry.clear();
}

int record_moved(const std::string& source, const std::string& destination, bool renamed,
                 const EntryLook& look) {
    if (!record_on()) return 0;
    // A rehearsal's entries are what the run would move.
    std::string& line = line_of(rehearsing() ? "would-move" : "moved");
    add_name(line, "name", record.entry);
    add_name(line, "source", source);
    add_name(line, "destination", destination);
    add_text(line, "road", road(renamed));
    add_text(line, "kind", look.kind);
    if (look.regular) {
        add_number(line, "bytes", look.bytes);
        line += ",\"mtime\":\"";
        add_time(line, look.mtime_seconds, look.mtime_nanoseconds);
        line += '"';
    }
    if (!record.sha256.empty()) add_text(line, "sha256", record.sha256);
    if (record.shared) add_text(line, "verified", "shared");
    record.sha256.clear();
    record.shared = false;
    record.pending = true;
    record.pending_bytes = look.regular ? look.bytes : 0;
    return write_line(line);
}

int record_in_place(const std::string& source, const std::string& destination, bool renamed) {
    if (!record_on()) return 0;
    std::string& line = line_of("in-place");
    add_name(line, "name", record.entry);
    add_name(line, "source", source);
    add_name(line, "destination", destination);
    add_text(line, "road", road(renamed));
    return write_line(line);
}

int record_skipped(const std::string& name, const char* reason) {
    if (!record_on()) return 0;
    std::string& line = line_of("skipped");
    add_name(line, "name", name);
    add_text(line, "reason", reason);
    return write_line(line);
}

int record_removed(const std::string& path, const std::string& name) {
    if (!record_on()) return 0;
    std::string& line = line_of(rehearsing() ? "would-remove" : "removed");
    add_name(line, "name", name);
    add_name(line, "path", path);
    add_text(line, "reason", "left unfinished by an earlier run");
    return write_line(line);
}

int record_sync(bool sync_now) {
    if (!record_on() || !record.unsynced) return 0;
    int64_t s = 0, ns = 0;
    record_sys_now(&s, &ns);
    if (!sync_now && s - record.last_sync_s < 1) return 0;
    record.last_sync_s = s;
    record.unsynced = false;
    return record_sys_sync(record.file);
}

int record_end(int status, std::string_view report, bool stopped) {
    if (!record_on() || !record.started) return 0;
    std::string& line = line_of("end");
    add_number(line, "status", status);
    add_number(line, "moved", record.moved);
    add_number(line, "bytes", record.bytes);
    if (rehearsing()) line += ",\"dry_run\":true";
    if (stopped) {
        line += ",\"break\":true";
    } else if (!report.empty()) {
        add_text(line, "report", report);
    }
    if (!record.entry.empty() && (stopped || !report.empty())) add_name(line, "at", record.entry);
    int code = write_line(line);
    if (code == 0) code = record_sync(true);
    // Once: a failure of the end line itself ends the run with nothing
    // more written.
    record.ended = true;
    return code;
}
