// pacing_test.cpp: how often the console is brought up to date, on a fake
// clock: a stream of prints reaches the terminal at most 25 times a
// second, and everything printed is there before every wait and at the end.

#include <gtest/gtest.h>

#include "harness.h"
#include "services/console.h"
#include "services/pause.h"
#include "services/process.h"
#include "tests/fake_platform.h"

namespace {

TEST(Pacing, AStreamOfPrintsIsFlushedAtMost25TimesASecond) {
    console_start();
    console_clear();
    int before = fake.writes;
    // Two seconds of prints, one every 0.1 ms (the rate of a fast copy).
    for (int i = 0; i < 20000; ++i) {
        console_print_line("block " + std::to_string(i));
        fake.now_ns += 100000;
    }
    int flushes = fake.writes - before;
    EXPECT_LE(flushes, 51);
    EXPECT_GE(flushes, 45) << "a person must see the counter move";
}

TEST(Pacing, EverythingPrintedIsShownBeforeAWait) {
    console_start();
    console_clear();
    console_print_line("first");
    fake.now_ns += 1000;  // well within one interval: not flushed yet
    console_print_line("just before the pause");
    fake.shown_at_wait.clear();
    pause_wait(1);
    ASSERT_EQ(fake.shown_at_wait.size(), 1u);
    Terminal t(25, 80);
    t.feed(fake.shown_at_wait[0]);
    EXPECT_EQ(t.row_text(2).substr(0, 21), "just before the pause");
}

// The fake terminal copies what it gets to standard error, where the death
// test looks; the row as drawn skips the blanks that are already there.
TEST(PacingDeathTest, EverythingPrintedIsShownAtTheEnd) {
    EXPECT_EXIT(
        {
            console_start();
            console_clear();
            console_print_line("first");
            console_print_line("the_last_line");
            process_end(0);
        },
        testing::ExitedWithCode(0), "\\[2;1Hthe_last_line");
}

}  // namespace
