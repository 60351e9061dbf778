// gate.h: the test builds' gates in the steps of a move.
//
// A gate holds the run at one point of a move so that a test can act in
// the window that point opens (a rename over the source name after the
// copy is published, a writer's open after the source's name is gone). In
// the programs every gate is open and costs nothing.

#pragma once

// Test builds: when the environment variable names a FIFO, opens it and
// reads it to its end before going on, so that a test knows the run is
// here (its open of the FIFO for writing returns) and holds it here until
// it closes its end. A signal met meanwhile opens the gate only where
// signal_opens (the pause's gate: a writer waiting on the source's lease,
// whose break is a signal, must not wait on a pause that in the test
// builds is the gate alone).
void gate_pass(const char* variable, bool signal_opens = false);

// The platform's gate at path (gate-posix.cpp: a FIFO read to its end;
// gate-win32.cpp: files, as Wine serves no FIFO that blocks).
void gate_sys_wait(const char* path, bool signal_opens);
