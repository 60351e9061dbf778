// main.cpp: the program's entry. It takes no arguments and asks nothing.

#include "run/driver.h"
#include "services/console.h"
#include "services/failure.h"
#include "services/terminal.h"

int main() {
    terminal_start();
    console_start();
    RUN();
    process_end(0);
}
