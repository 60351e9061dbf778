// settings.cpp: the values of the build settings, from compile definitions.
//
// VELTRA_PAUSE_UNIT and VELTRA_MODULE_NAME tell the two programs apart;
// VELTRA_TEST_TICK_NS (test builds only) shortens the clock tick so that
// tests can count pauses without sitting through them, lets them fail the
// platform's calls on purpose and hold a move at its gates.

#include "services/settings.h"

#ifndef VELTRA_PAUSE_UNIT
#define VELTRA_PAUSE_UNIT 1
#endif
#ifndef VELTRA_MODULE_NAME
#define VELTRA_MODULE_NAME "VELTRA1 "
#endif

static_assert(sizeof(VELTRA_MODULE_NAME) == 9, "the module name field is 8 characters");

const int SETTING_PAUSE_UNIT = VELTRA_PAUSE_UNIT;
const char SETTING_MODULE_NAME[9] = VELTRA_MODULE_NAME;

// Benchmark builds only: a pause returns at once (after its flush).
#ifdef VELTRA_BENCH_NO_PAUSE
const bool SETTING_NO_PAUSE = true;
#else
const bool SETTING_NO_PAUSE = false;
#endif

#ifdef VELTRA_BENCH_NO_BYTES
const bool SETTING_MOVE_BYTES = false;
#else
const bool SETTING_MOVE_BYTES = true;
#endif

#ifdef VELTRA_TEST_TICK_NS
const int64_t SETTING_TICK_NUM = VELTRA_TEST_TICK_NS;
const int64_t SETTING_TICK_DEN = 1;
const bool SETTING_PAUSE_LOG = true;
const bool SETTING_FAULTS = true;
const bool SETTING_GATES = true;
#else
// 65536 periods of the PC's 1193182 Hz timer: 18.2 ticks a second.
const int64_t SETTING_TICK_NUM = 65536LL * 1000000000LL;
const int64_t SETTING_TICK_DEN = 1193182;
const bool SETTING_PAUSE_LOG = false;
const bool SETTING_FAULTS = false;
const bool SETTING_GATES = false;
#endif
