// gate-win32.cpp: a test build's gate on Windows, made of files (Wine
// serves no FIFO that blocks): at its k-th arrival at the gate named path
// the run makes the file path.here-k and waits until path.go-k is there,
// which the test makes once it has acted.

#include <string>

#include "services/gate.h"
#include "win32/win32.h"

void gate_sys_wait(const char* path, bool) {
    static int arrivals = 0;
    const std::string k = std::to_string(++arrivals);
    HANDLE here = CreateFileA((std::string(path) + ".here-" + k).c_str(), GENERIC_WRITE, 0, nullptr,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (here == INVALID_HANDLE_VALUE) return;
    CloseHandle(here);
    const std::string go = std::string(path) + ".go-" + k;
    while (GetFileAttributesA(go.c_str()) == INVALID_FILE_ATTRIBUTES) Sleep(5);
}
