// command.cpp: the listing command, parsed and carried out.

#include "services/command.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "services/failure.h"
#include "services/files.h"
#include "services/glyphs.h"
#include "services/record.h"
#include "services/rehearsal.h"

namespace {

// The longest command text that runs.
const size_t COMMAND_LIMIT = 124;

const std::string_view PREFIX = "dir /b /o:d ";
const std::string_view REDIRECT = " > ";

// True when reading one item from line gives exactly name and nothing is
// left over.
bool reads_back(const std::string& line, const std::string& name) {
    TextFile f;
    files_open_text_memory(f, line);
    std::string item;
    return files_try_read_item(f, item) && item == name && files_at_end(f);
}

// The bytes no line of the listing can hold: its line end, the text's end
// (1Ah) and NUL.
bool uncarried(const std::string& name) { return name.find_first_of(std::string("\n\x1a\0", 3)) != std::string::npos; }

// Why a name has no line in the listing.
const char* unlisted_reason(const std::string& name) {
    if (uncarried(name))
        return "a line end, 1Ah or NUL in the name";
    return "no item of the listing reads back as the name";
}

}  // namespace

std::string command_listing_line(const std::string& name) {
    if (uncarried(name)) return std::string();
    std::string line = name + "\r\n";
    if (reads_back(line, name)) return line;
    line = "\"" + name + "\"\r\n";
    if (reads_back(line, name)) return line;
    return std::string();
}

void command_write_listing(const std::string& directory, const std::string& listing) {
    // The listing file is made first, as a redirection would make it; a
    // rehearsal makes it in memory.
    const bool rehearsed = rehearsing();
    BinaryFile out;
    if (!rehearsed) files_create_listing(out, listing);
    std::vector<DirEntry> entries;
    // A source directory that is not there (a typo, a share not mounted
    // under a name of its own) is a failure, not an empty run; the empty
    // listing stays, as after any failure.
    if (!files_list_directory(directory, entries)) {
        files_close(out);
        failure_raise(ERR_PATH_NOT_FOUND, OP_LISTING);
    }
    std::sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) {
        if (a.seconds != b.seconds) return a.seconds < b.seconds;
        if (a.nanoseconds != b.nanoseconds) return a.nanoseconds < b.nanoseconds;
        return a.name < b.name;
    });
    std::string text;
    for (const DirEntry& e : entries) {
        std::string line = e.unlisted ? std::string() : command_listing_line(e.name);
        if (line.empty()) files_record_skipped(e.name, e.unlisted ? e.unlisted : unlisted_reason(e.name));
        else record_listed(e.name, e.look);
        text += line;
        if (text.size() >= 65536 && !rehearsed) {
            files_write_bytes(out, reinterpret_cast<const unsigned char*>(text.data()), text.size());
            text.clear();
        }
    }
    if (rehearsed) {
        files_hold_text(listing, std::move(text));
        return;
    }
    files_write_bytes(out, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    files_close(out);
}

void command_run(std::string_view text) {
    if (glyph_characters(text) > COMMAND_LIMIT) failure_raise(ERR_ILLEGAL_FUNCTION, OP_RUN_COMMAND);
    size_t redirect = text.rfind(REDIRECT);
    if (text.substr(0, PREFIX.size()) != PREFIX || redirect == std::string_view::npos ||
        redirect < PREFIX.size())
        failure_raise(ERR_ILLEGAL_FUNCTION, OP_RUN_COMMAND);
    std::string directory(text.substr(PREFIX.size(), redirect - PREFIX.size()));
    std::string listing(text.substr(redirect + REDIRECT.size()));
    command_write_listing(directory, listing);
}
