// filecopy.cpp: the copy-then-delete of one file.
//
// The source is read and the copy written strictly in sequence, one
// 16384-byte block at a time, then the tail. The copy is made as a new,
// unfinished file beside the destination and put under the destination's
// name only once it holds every byte, carries the source's time and
// metadata and is on the disk; the source is deleted only after that, and
// only if it is still the file that was copied. At every moment the file is
// whole in one of the two places. Each check point is one visible
// break_check().

#include "mover/filecopy.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "services/brk.h"
#include "services/console.h"
#include "services/files.h"
#include "services/pause.h"
#include "services/rehearsal.h"
#include "services/settings.h"

namespace {

const int PROGRESS_ROW = 12;
const int COUNTER_COLUMN = 74;
// Printed for every block: views, whose length is not counted each time.
constexpr std::string_view BLANK_LINE =
    "                                                                      ";  // 70
const char MESSAGE_TAIL[] = "       ";                                        // 7
constexpr std::string_view COUNTER_BLANK = "     ";                           // 5

static_assert(BLANK_LINE.size() == 70 && sizeof MESSAGE_TAIL - 1 == 7 && COUNTER_BLANK.size() == 5);

}  // namespace

void FILECOPY(const std::string& SOURCE, const std::string& DEST) {
    // The plain colours, before anything is opened.
    console_colours(7, 0);

    // Open the source. When the two names are one file, the move is
    // already done: copying it onto itself would empty it.
    break_check();
    BinaryFile source;
    files_open_source(source, SOURCE);
    if (files_same_file(source, DEST)) {
        files_close(source);
        if (rehearsing()) console_plain_line("would leave " + SOURCE + " where it is: it is " + DEST);
        files_record_in_place(SOURCE, DEST);
        return;
    }
    EntryLook look;
    files_source_look(source, look);

    // Start the copy: a new file of its own, beside the destination.
    break_check();
    BinaryFile dest;
    files_open_replacing(dest, DEST);

    // The number of full blocks, taken once.
    break_check();
    const int64_t L = files_length(source);
    const int64_t A = L / COPY_BLOCK;

    // A rehearsal ends the move here, nothing made: it tells the copy, and
    // counts the throttle's pauses the copy would make.
    if (rehearsing()) {
        console_plain_line("would copy " + SOURCE + " to " + DEST + " (" + std::to_string(L) + " bytes)");
        if (rehearsal_would_replace()) console_plain_line("would replace " + DEST);
        if (files_verifying()) console_plain_line("would verify");
        for (int64_t I = THROTTLE_EVERY; I <= A && I <= THROTTLE_LAST; I += THROTTLE_EVERY)
            pause_wait(SETTING_PAUSE_UNIT);
        files_close(source);
        files_record_copied(SOURCE, DEST, look);
        files_record_done();
        return;
    }

    // Copy them. Each block is read, announced on the progress line (its
    // row cleared, the message, the counter from column 74) and written;
    // then the throttle.
    break_check();
    std::vector<unsigned char> buffer;
    if (A > 0) {
        buffer.assign(COPY_BLOCK, ' ');
        const std::string message = "Moving " + SOURCE + " to " + DEST + MESSAGE_TAIL;
        for (int64_t I = 1; I <= A; ++I) {
            break_check();
            files_read_bytes(source, buffer.data(), COPY_BLOCK);
            break_check();
            console_colours(14, 6);
            break_check();
            console_locate(PROGRESS_ROW, 1);
            console_print_line(BLANK_LINE);
            break_check();
            console_locate(PROGRESS_ROW, 1);
            console_print_line(message);
            console_locate(PROGRESS_ROW, COUNTER_COLUMN);
            console_print_line(COUNTER_BLANK);
            console_locate(PROGRESS_ROW, COUNTER_COLUMN);
            console_print_number_line(I);
            break_check();
            files_write_bytes(dest, buffer.data(), COPY_BLOCK);
            // Nothing happens between the throttle's comparisons, so one
            // check point after its pause stops the run where a check
            // before each comparison would.
            if (I % THROTTLE_EVERY == 0 && I <= THROTTLE_LAST) pause_wait(SETTING_PAUSE_UNIT);
            break_check();
        }
    }

    // The tail: what is left after the full blocks, with no progress line.
    break_check();
    const int64_t T = files_length(source) % COPY_BLOCK;
    break_check();
    if (T > 0) {
        buffer.assign(size_t(T), ' ');
        files_read_bytes(source, buffer.data(), size_t(T));
        files_write_bytes(dest, buffer.data(), size_t(T));
    }

    // The last-write time and the rest of the metadata go over; then the
    // copy goes to the disk.
    break_check();
    files_copy_time(source, dest);
    files_copy_mode(source, dest);
    files_sync(dest);
    // With --verify, the copy read back before it is published.
    files_verify(source, dest);

    // Close both, and put the copy under the destination's name, on the
    // disk, unless the source has changed meanwhile.
    break_check();
    files_close(source);
    files_close(dest);
    files_publish(SOURCE, DEST);
    // With a record, the move's line goes to the disk before the source
    // goes.
    files_record_copied(SOURCE, DEST, look);

    // Only now, with the copy whole on the disk, the source goes, if it is
    // still the file that was copied.
    break_check();
    files_delete_source(SOURCE, DEST);
    files_record_done();

    break_check();
}
