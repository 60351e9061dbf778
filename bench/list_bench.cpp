// list_bench.cpp: the listing step alone, as the run does it: the
// program's command carried out for DIR into OUT.

#include <string>

#include "services/command.h"

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    command_run(std::string("dir /b /o:d ") + argv[1] + " > " + argv[2]);
    return 0;
}
