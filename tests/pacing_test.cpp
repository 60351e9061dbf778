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

// A number is printed as its sign (a blank or "-"), its digits and one
// blank, from the cursor, whatever its size.
TEST(Pacing, ANumberIsItsSignDigitsAndOneBlank) {
    const std::pair<int64_t, std::string> cases[] = {
        {123, " 123 "},  {0, " 0 "}, {-45, "-45 "}, {100000, " 100000 "},
        {INT32_MIN, "-2147483648 "}, {INT64_MAX, " 9223372036854775807 "},
        {INT64_MIN, "-9223372036854775808 "},
    };
    for (const auto& [n, want] : cases) {
        console_start();
        console_clear();
        Terminal t(25, 80);
        size_t fed = fake.shown.size();
        console_locate(3, 5);
        console_print_line("#");
        console_locate(3, 6);
        console_print_number_line(n);
        console_flush();
        t.feed(fake.shown.substr(fed));
        EXPECT_EQ(t.row_text(3).substr(4, want.size() + 2), "#" + want + " ") << n;
    }
}

// A copy's steps blank the progress line's row, then print its text, then
// blank the counter's field, then print the number. Whether the time goes
// by between the steps (a block read or written) or in them (the prints
// themselves, on a copy that waits for nothing), what the console shows is
// never a row or a counter blanked for what is printed over it next.
TEST(Pacing, AProgressLineIsNeverShownHalfDrawn) {
    for (int64_t per_print : {int64_t(0), int64_t(3700000)}) {
        console_start();
        console_clear();
        Terminal t(25, 80);
        size_t fed = fake.shown.size();
        int before = fake.writes, checked = 0;
        auto print_at = [&](int col, std::string_view text) {
            console_locate(12, col);
            console_print_line(text);
            fake.now_ns += per_print;
        };
        for (int block = 1; block <= 200; ++block) {
            print_at(1, std::string(70, ' '));
            print_at(1, "Moving in/a to out/a");
            print_at(74, "     ");
            console_locate(12, 74);
            console_print_number_line(block);
            fake.now_ns += per_print == 0 ? 15000000 : per_print;  // the block's read and write
            t.feed(fake.shown.substr(fed));
            fed = fake.shown.size();
            if (block > 1 && fake.writes != before) {
                EXPECT_EQ(t.row_text(12).substr(0, 20), "Moving in/a to out/a")
                    << "flush at block " << block << ", " << per_print << " ns a print";
                std::string counter = t.row_text(12).substr(73, 6);
                EXPECT_TRUE(counter.find_first_not_of(' ') != std::string::npos &&
                            std::stoi(counter) >= block - 1 && std::stoi(counter) <= block)
                    << "the counter shown at block " << block << ": '" << counter << "'";
                ++checked;
            }
            before = fake.writes;
        }
        EXPECT_GE(checked, 60) << per_print << " ns a print";
    }
}

// A line printed when the interval is over is shown at once, before the
// step it announces (a rename on a slow disk) takes its time; blanks over
// it wait for what is printed over them.
TEST(Pacing, ALineIsShownBeforeTheStepItAnnounces) {
    console_start();
    console_clear();
    auto print_at = [](int col, std::string_view text) {
        console_locate(5, col);
        console_print_line(text);
    };
    fake.now_ns += 50000000;
    int before = fake.writes;
    print_at(1, "Moving in/a to in2/a");
    EXPECT_EQ(fake.writes, before + 1);
    fake.now_ns += 50000000;
    print_at(1, std::string(70, ' '));
    EXPECT_EQ(fake.writes, before + 1) << "the blanks alone are not shown";
    print_at(1, "Moving in/b to in2/b");
    EXPECT_EQ(fake.writes, before + 2);
    fake.now_ns += 50000000;
    print_at(1, "    ");
    print_at(5, "    ");
    EXPECT_EQ(fake.writes, before + 3) << "never two prints of blanks in a row left unshown";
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
