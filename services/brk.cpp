// brk.cpp: what a check point does once a break has been asked for.

#include "services/brk.h"

#include "services/console.h"
#include "services/failure.h"
#include "services/files.h"
#include "services/keyboard.h"

void break_stop() {
    break_flag = 0;
    failure_begin_end();
    keyboard_discard();
    console_write_stdout("*Break*");
    files_close_all();
    failure_prompt();
    process_end(0);
}
