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

// The time of a copy goes by between its steps (a block read or written),
// not within one, where the row is blanked and then printed over: what the
// console shows is the row as it stood meanwhile, never blanked.
TEST(Pacing, AProgressLineIsNeverShownHalfDrawn) {
    console_start();
    console_clear();
    Terminal t(25, 80);
    size_t fed = fake.shown.size();
    int before = fake.writes, checked = 0;
    for (int block = 1; block <= 100; ++block) {
        console_locate(12, 1);
        console_print_line(std::string(70, ' '));
        console_locate(12, 1);
        console_print_line("Moving in/a to out/a");
        console_locate(12, 74);
        console_print_line("     ");
        console_locate(12, 74);
        console_print_number_line(block);
        t.feed(fake.shown.substr(fed));
        fed = fake.shown.size();
        if (block > 1 && fake.writes != before) {
            EXPECT_EQ(t.row_text(12).substr(0, 20), "Moving in/a to out/a") << "flush " << block;
            const std::string counter = " " + std::to_string(block - 1) + " ";
            EXPECT_EQ(t.row_text(12).substr(73, counter.size()), counter)
                << "the counter as it stood while the time went by";
            ++checked;
        }
        before = fake.writes;
        fake.now_ns += 15000000;  // the block's read and write
    }
    EXPECT_GE(checked, 30);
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
