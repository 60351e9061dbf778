// driver.cpp: the run driver, the program's whole top level.
//
// One pass over the listing: an entry whose source and destination share
// their drive field is renamed, any other goes through FILECOPY and is
// followed by one pause unit. Every step but the first is preceded by one
// visible check point, where a break asked for meanwhile stops the run.

#include "run/driver.h"

#include <string>

#include "mover/filecopy.h"
#include "services/brk.h"
#include "services/command.h"
#include "services/console.h"
#include "services/files.h"
#include "services/pause.h"
#include "services/record.h"
#include "services/rehearsal.h"
#include "services/settings.h"

void RUN() {
    std::string name, S, D;

    // The configuration: the source directory, then the destination, both
    // used exactly as read for the whole run.
    TextFile config;
    files_open_text(config, "veltra2.cfg");
    files_require_own("FromPath.Dat");
    break_check();
    const std::string PATHTOCOPYFROM = files_read_item(config);
    break_check();
    const std::string PATHTOCOPYTO = files_read_item(config);
    break_check();
    files_close(config);
    // Both directories must be named: an empty item would be the root.
    break_check();
    files_check_directory_item(PATHTOCOPYFROM);
    files_check_directory_item(PATHTOCOPYTO);

    // Open the two directories for the whole run, and lock the working
    // directory (where the listing lives) and the source, so that a second
    // run at once stops before it changes anything. It belongs with making
    // the listing: no check point of its own.
    files_lock_run(PATHTOCOPYFROM, PATHTOCOPYTO);
    // The record, when one is asked for, is resolved in the same step, and
    // its first line says what the run is to do.
    if (record_asked()) {
        files_open_record(record_path(), PATHTOCOPYFROM, PATHTOCOPYTO);
        files_record_start(PATHTOCOPYFROM, PATHTOCOPYTO,
                           files_drive_field(PATHTOCOPYFROM) == files_drive_field(PATHTOCOPYTO));
    }

    // What an earlier run was killed in the middle of goes first, each said
    // on a line of its own before the screen is cleared.
    for (const Leftover& left : files_leftovers(PATHTOCOPYTO)) {
        const std::string path = files_join(PATHTOCOPYTO, left.name);
        const char* verb = rehearsing() ? (left.kept ? "would keep " : "would remove ")
                                        : (left.kept ? "Kept " : "Removed ");
        const std::string line =
            verb + path + " (" + (left.kept ? left.kept : "left unfinished by an earlier run") + ")";
        if (rehearsing()) console_plain_line(line);
        else console_print_line(line);
        if (!left.kept) files_record_removed(path, left.name);
    }

    // The listing: the source's entries, oldest first, into FromPath.Dat.
    break_check();
    command_run("dir /b /o:d " + PATHTOCOPYFROM + " > FromPath.Dat");
    // Whatever the listing wrote to the screen is wiped.
    break_check();
    console_clear();
    break_check();
    TextFile listing;
    files_open_text(listing, "FromPath.Dat");
    // A rehearsal says once what only writing would show.
    if (rehearsing()) console_plain_line(files_untold(PATHTOCOPYFROM, PATHTOCOPYTO));

SKIPPER:
    // The walk, one entry at a time, until the listing ends.
    break_check();
    if (files_at_end(listing)) goto walked;
    break_check();
    name = files_read_item(listing);
    files_record_entry(name);
    break_check();
    S = files_join(PATHTOCOPYFROM, name);
    D = files_join(PATHTOCOPYTO, name);
    rehearsal_entry(S);
    // Same drive field: a rename, and no pause.
    break_check();
    if (files_drive_field(S) == files_drive_field(D)) {
        if (rehearsing()) console_plain_line("would rename " + S + " to " + D);
        else console_print_line("Moving " + S + " to " + D);
        // Its line and the rename are one step: no check point between.
        files_record_rename(S, D);
        files_rename(S, D);
        files_record_renamed();
        goto SKIPPER;
    }
    // Another drive field: copy, then delete the source; one pause after.
    break_check();
    FILECOPY(S, D);
    break_check();
    pause_wait(SETTING_PAUSE_UNIT);
    goto SKIPPER;

walked:
    // The walk is done: the listing goes.
    break_check();
    files_close(listing);
    break_check();
    files_delete("FromPath.Dat");
    break_check();
    rehearsal_entry("");
    if (rehearsing())
        console_plain_line("would pause " + std::to_string(rehearsal_pauses()) + " times (at least " +
                           std::to_string(rehearsal_pauses() * SETTING_PAUSE_UNIT) + " s)");
}
