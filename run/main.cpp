// main.cpp: the program's entry. It takes no arguments and asks nothing.

#include "run/driver.h"
#include "services/brk.h"
#include "services/console.h"
#include "services/process.h"
#include "services/terminal.h"

int main() {
    terminal_start();
    break_start();
    console_start();
    RUN();
    process_end(0);
}
