// driver.cpp: the run driver, the program's whole top level.
//
// One pass over the listing: an entry whose source and destination share
// their drive field is renamed, any other goes through FILECOPY and is
// followed by one pause unit. Every step but the first is preceded by one
// visible check point.

#include "run/driver.h"

#include <string>

#include "mover/filecopy.h"
#include "services/brk.h"
#include "services/clock.h"
#include "services/command.h"
#include "services/console.h"
#include "services/files.h"
#include "services/settings.h"

void RUN() {
    std::string name, S, D;

    // 1. The configuration.
    TextFile config;
    files_open_text(config, "veltra2.cfg");
    // 2-3. The source and destination directories, used as read.
    break_check();
    const std::string PATHTOCOPYFROM = files_read_item(config);
    break_check();
    const std::string PATHTOCOPYTO = files_read_item(config);
    // 4.
    break_check();
    files_close(config);

    // 5. Have the source listed, oldest first.
    break_check();
    command_run("dir /b /o:d " + PATHTOCOPYFROM + " > FromPath.Dat");
    // 6.
    break_check();
    console_clear();
    // 7.
    break_check();
    TextFile listing;
    files_open_text(listing, "FromPath.Dat");

SKIPPER:
    // 8.
    break_check();
    if (files_at_end(listing)) goto walked;
    // 9.
    break_check();
    name = files_read_item(listing);
    // 10.
    break_check();
    S = files_join(PATHTOCOPYFROM, name);
    D = files_join(PATHTOCOPYTO, name);
    // 11. Same drive field: a rename, and no pause.
    break_check();
    if (files_drive_field(S) == files_drive_field(D)) {
        console_print_line("Moving " + S + " to " + D);
        files_rename(S, D);
        goto SKIPPER;
    }
    // 12.
    break_check();
    FILECOPY(S, D);
    // 13.
    break_check();
    clock_pause(SETTING_PAUSE_UNIT);
    goto SKIPPER;

walked:
    // 14.
    break_check();
    files_close(listing);
    // 15.
    break_check();
    files_delete("FromPath.Dat");
    // 16.
    break_check();
}
