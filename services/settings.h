// settings.h: the build settings that tell veltra1 and veltra2 apart.
//
// They are defined in run/settings.cpp, which is compiled once for each
// program with its own compile definitions; every other file is shared.

#pragma once

#include <cstdint>

// Seconds of one pause unit: 1 in veltra1, 2 in veltra2.
extern const int SETTING_PAUSE_UNIT;

// The 8-character module name field of the failure report.
extern const char SETTING_MODULE_NAME[9];

// Length of one clock tick in nanoseconds, as the fraction NUM / DEN.
// The programs use 65536 / 1193182 seconds; test builds may shorten it.
extern const int64_t SETTING_TICK_NUM;
extern const int64_t SETTING_TICK_DEN;

// Test builds only: when true, every pause also appends a line to the file
// named by the environment variable VELTRA_PAUSE_LOG.
extern const bool SETTING_PAUSE_LOG;

// Benchmark builds only: when true, a pause returns at once.
extern const bool SETTING_NO_PAUSE;
// Benchmark builds only: a move's file service moves no bytes, so that
// what the block steps alone cost can be measured.
extern const bool SETTING_MOVE_BYTES;

// Test builds only: when true, the platform's call layer can be told to
// fail a call (VELTRA_FAULT), so that tests reach every failure path.
extern const bool SETTING_FAULTS;

// Test builds only: when true, a move can be held at its gates (gate.h).
extern const bool SETTING_GATES;
