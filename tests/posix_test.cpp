// posix_test.cpp: ticks, error mapping, the failure report, names, and
// the copy routine's promises where a whole run cannot reach them.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "harness.h"
#include "mover/filecopy.h"
#include "services/clock.h"
#include "services/settings.h"
#include "services/console.h"
#include "services/failure.h"
#include "services/files.h"
#include "posix/files-posix.h"
#include "services/syserr.h"

namespace {

TEST(Clock, TicksForSeconds) {
    struct {
        int64_t seconds, ticks;
    } cases[] = {{1, 18}, {2, 36}, {3, 55}, {4, 73}, {5, 91}, {8, 146}, {131071, 2385492},
                 {0, -1}, {-1, -1}, {131072, -1}};
    for (auto c : cases) EXPECT_EQ(clock_ticks_for(c.seconds), c.ticks) << c.seconds;
}

TEST(Clock, PauseEndsOnATickBoundaryAtAFixedPhase) {
    const double tick_ns = 65536.0 * 1e9 / 1193182.0;
    for (int64_t now : {int64_t(0), int64_t(1), int64_t(54925438), int64_t(987654321987),
                        int64_t(int64_t(3600) * 24 * 365 * 1000000000LL),
                        int64_t(int64_t(3600) * 24 * 365 * 200 * 1000000000LL)}) {
        int64_t end = clock_deadline(now, 18);
        double length = double(end - now) / 1e9;
        EXPECT_GT(length, 0.934) << now;
        EXPECT_LE(length, 0.98877) << now;
        // On a boundary: end is the first nanosecond of a tick, so end
        // ticks fall short of a whole number by less than one nanosecond's.
        __extension__ typedef __int128 wide;
        wide over = wide(end) * SETTING_TICK_DEN % SETTING_TICK_NUM;
        EXPECT_TRUE(over == 0 || over > SETTING_TICK_NUM - SETTING_TICK_DEN) << now;
        EXPECT_EQ(clock_deadline(end - 1, 18) <= end + int64_t(tick_ns * 18 + 1), true);
    }
    EXPECT_NEAR(double(clock_deadline(0, 36)) / 1e9, 36 * tick_ns / 1e9, 1e-6);
}

// A missing entry is "File not found" in a directory that is there, and
// "Path not found" in one that is gone (removed while the run held it).
TEST(ErrorMappingDeathTest, AMissingEntryIsSplitByItsDirectory) {
    TempDir d;
    make_dir(d / "here");
    make_dir(d / "gone");
    int here = open((d / "here").c_str(), O_RDONLY | O_DIRECTORY);
    int gone = open((d / "gone").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_EQ(rmdir((d / "gone").c_str()), 0);
    EXPECT_REPORT(files_raise(OP_OPEN_REPLACING, ENOENT, At{here, "x"}), "File not found", "0202:0002");
    EXPECT_REPORT(files_raise(OP_OPEN_REPLACING, ENOENT, At{gone, "x"}), "Path not found", "0202:0002");
    close(here);
    close(gone);
}

TEST(ErrorMapping, Codes) {
    const char* present = nullptr;
    struct {
        int code;
        FailOp op;
        const char* path;
        FailErr err;
    } cases[] = {
        {ENOENT, OP_OPEN_TEXT, present, ERR_FILE_NOT_FOUND},
        {ENOENT, OP_DELETE, nullptr, ERR_FILE_NOT_FOUND},
        {ENOTDIR, OP_OPEN_TEXT, nullptr, ERR_PATH_NOT_FOUND},
        {EEXIST, OP_RENAME, nullptr, ERR_FILE_EXISTS},
        {ENOTEMPTY, OP_RENAME, nullptr, ERR_FILE_EXISTS},
        {EXDEV, OP_RENAME, nullptr, ERR_RENAME_ACROSS_DISKS},
        {ENOSPC, OP_WRITE_BYTES, nullptr, ERR_DISK_FULL},
        {EDQUOT, OP_WRITE_BYTES, nullptr, ERR_DISK_FULL},
        {EFBIG, OP_WRITE_BYTES, nullptr, ERR_DISK_FULL},  // over 4 GiB to FAT
        {EACCES, OP_OPEN_BINARY, nullptr, ERR_ACCESS},
        {EPERM, OP_DELETE, nullptr, ERR_ACCESS},
        {EISDIR, OP_OPEN_REPLACING, nullptr, ERR_ACCESS},
        {ELOOP, OP_OPEN_BINARY, nullptr, ERR_ACCESS},
        {EBADF, OP_CLOSE, nullptr, ERR_ACCESS},
        {EROFS, OP_OPEN_REPLACING, nullptr, ERR_PERMISSION_DENIED},
        {EBUSY, OP_RENAME, nullptr, ERR_PERMISSION_DENIED},
        {ETXTBSY, OP_OPEN_REPLACING, nullptr, ERR_PERMISSION_DENIED},
        {EMFILE, OP_OPEN_TEXT, nullptr, ERR_TOO_MANY_FILES},
        {ENFILE, OP_OPEN_TEXT, nullptr, ERR_TOO_MANY_FILES},
        {ENAMETOOLONG, OP_OPEN_TEXT, nullptr, ERR_BAD_FILE_NAME},
        {EILSEQ, OP_RENAME, nullptr, ERR_BAD_FILE_NAME},
        {EIO, OP_READ_BYTES, nullptr, ERR_DEVICE_IO},
        {ENOMEM, OP_RUN_COMMAND, nullptr, ERR_OUT_OF_MEMORY},
        {ENXIO, OP_READ_BYTES, nullptr, ERR_DEVICE_UNAVAILABLE},
        {ENODEV, OP_OPEN_BINARY, nullptr, ERR_DEVICE_UNAVAILABLE},
        {EAGAIN, OP_READ_BYTES, nullptr, ERR_DEVICE_TIMEOUT},
        {EPIPE, OP_WRITE_BYTES, nullptr, ERR_DEVICE_FAULT},
        {ENOMEDIUM, OP_READ_BYTES, nullptr, ERR_DISK_NOT_READY},
        {EMEDIUMTYPE, OP_READ_BYTES, nullptr, ERR_MEDIA},
        {EINVAL, OP_RENAME, nullptr, ERR_ILLEGAL_FUNCTION},
        {EINVAL, OP_READ_BYTES, nullptr, ERR_DEVICE_IO},
    };
    for (auto c : cases)
        EXPECT_EQ(syserr_number(c.op, c.code, c.path), c.err) << c.code << " op " << c.op;
}

// Whatever the system says, the report has a message of its own.
TEST(ErrorMapping, EverySystemCodeGivesAnErrorWithAMessage) {
    const FailOp ops[] = {OP_OPEN_TEXT, OP_READ_TEXT, OP_READ_ITEM, OP_CLOSE, OP_OPEN_BINARY,
                          OP_OPEN_REPLACING, OP_LENGTH, OP_READ_BYTES, OP_WRITE_BYTES, OP_SYNC,
                          OP_COPY_MODE, OP_CHECK_SOURCE, OP_RENAME, OP_DELETE, OP_JOIN,
                          OP_RUN_COMMAND, OP_LISTING, OP_LOCK, OP_CREATE_LISTING, OP_SCREEN,
                          OP_TERMINAL, OP_OUTPUT};
    for (FailOp op : ops)
        for (int code = 1; code < 200; ++code) {
            if (code == EINTR) continue;  // a stop, not a failure
            EXPECT_STRNE(failure_message(syserr_number(op, code, "/nonexistent/x")),
                         "Unprintable error")
                << code << " op " << op;
        }
}

TEST(FailureReport, Text) {
    EXPECT_EQ(failure_text(ERR_FILE_NOT_FOUND, OP_OPEN_TEXT, 2, "VELTRA1 "),
              "File not found in line 1 of module VELTRA1  at address 0101:0002");
    EXPECT_EQ(failure_text(ERR_ACCESS, OP_DELETE, 13, "VELTRA2 "),
              "Path/File access error in line 1 of module VELTRA2  at address 0302:000D");
    EXPECT_EQ(failure_text(ERR_DEVICE_IO, OP_WRITE_BYTES, 0x12345, "VELTRA1 "),
              "Device I/O error in line 1 of module VELTRA1  at address 0205:2345");
}

// The message texts are the system's own, byte for byte.
TEST(FailureReport, EveryMessageText) {
    const struct {
        FailErr err;
        const char* text;
    } cases[] = {
        {ERR_ILLEGAL_FUNCTION, "Illegal function call"},
        {ERR_OVERFLOW, "Overflow"},
        {ERR_OUT_OF_MEMORY, "Out of memory"},
        {ERR_DEVICE_TIMEOUT, "Device timeout"},
        {ERR_DEVICE_FAULT, "Device fault"},
        {ERR_OUT_OF_PAPER, "Out of paper"},
        {ERR_FILE_NOT_FOUND, "File not found"},
        {ERR_FILE_ALREADY_OPEN, "File already open"},
        {ERR_DEVICE_IO, "Device I/O error"},
        {ERR_FILE_EXISTS, "File already exists"},
        {ERR_DISK_FULL, "Disk full"},
        {ERR_PAST_END, "Input past end of file"},
        {ERR_BAD_FILE_NAME, "Bad file name"},
        {ERR_TOO_MANY_FILES, "Too many files"},
        {ERR_DEVICE_UNAVAILABLE, "Device unavailable"},
        {ERR_PERMISSION_DENIED, "Permission denied"},
        {ERR_DISK_NOT_READY, "Disk not ready"},
        {ERR_MEDIA, "Disk-media error"},
        {ERR_RENAME_ACROSS_DISKS, "Rename across disks"},
        {ERR_ACCESS, "Path/File access error"},
        {ERR_PATH_NOT_FOUND, "Path not found"},
    };
    for (auto c : cases) EXPECT_STREQ(failure_message(c.err), c.text) << int(c.err);
    EXPECT_STREQ(failure_message(FailErr(99)), "Unprintable error");
}

// a to z are upper-cased, and nothing else: the letters at both ends, and
// the characters just outside them in both cases, stay as they are.
TEST(Names, DriveField) {
    const struct {
        const char* path;
        const char* field;
    } cases[] = {
        {"c:\\in", "C:"}, {"C:\\OUT", "C:"}, {"in", "IN"}, {"out", "OU"}, {"x", "X"},
        {"\xe9x", "\xe9X"}, {"a:", "A:"},   {"A:", "A:"},   {"z:", "Z:"},   {"Z:", "Z:"},
        {"az", "AZ"},       {"alpha/x", "AL"}, {"zulu", "ZU"}, {"`a", "`A"},  {"{z", "{Z"},
        {"@[", "@["},       {"`{", "`{"},     {"", ""},
    };
    for (auto c : cases) EXPECT_EQ(files_drive_field(c.path), c.field) << c.path;
}

TEST(Names, JoinPutsOneSeparator) {
    EXPECT_EQ(files_join("in", "a"), "in/a");
    EXPECT_EQ(files_join("out/", "a"), "out//a");
    EXPECT_EQ(files_join("", "a"), "/a");
}

TEST(NamesDeathTest, JoinRefusesWhatIsNotOneEntryName) {
    for (const char* name : {"", ".", "..", "a/b", "/etc"})
        EXPECT_REPORT(files_join("in", name), "Bad file name", "0303:0000") << name;
}

// The copy routine, run in a child process: it ends the process on a
// failure, so each case is a death test of its own.
struct FileCopyTest : testing::Test {
    TempDir d;
    void SetUp() override {
        make_dir(d / "in");
        make_dir(d / "out");
    }
    static void copy(const std::string& from, const std::string& to) {
        console_start();
        FILECOPY(from, to);
        std::exit(0);
    }
};

// A source listed and then deleted by someone else is not created empty
// and copied over what the destination holds.
TEST_F(FileCopyTest, VanishedSourceFailsAndLeavesTheDestinationAlone) {
    write_file(d / "in/gone", "listed");
    write_file(d / "out/gone", "precious");
    ASSERT_EQ(unlink((d / "in/gone").c_str()), 0);
    EXPECT_REPORT(copy(d / "in/gone", d / "out/gone"), "File not found", "0201:0002");
    EXPECT_EQ(read_file(d / "out/gone"), "precious");
    EXPECT_EQ(names_in(d / "in"), std::vector<std::string>{}) << "the source was made again";
}

TEST_F(FileCopyTest, SameFileTwiceIsLeftAsItIs) {
    write_file(d / "in/f", pattern(40000, 1));
    EXPECT_EXIT(copy(d / "in/f", d / "in/../in/f"), testing::ExitedWithCode(0), "");
    EXPECT_EQ(names_in(d / "in"), std::vector<std::string>{"f"});
    EXPECT_EQ(read_file(d / "in/f"), pattern(40000, 1));
}

TEST_F(FileCopyTest, ReplacesALongerDestinationAndKeepsTimeAndMode) {
    write_file(d / "in/f", pattern(16385, 2));
    set_mtime(d / "in/f", 1234567890, 123456789);
    chmod((d / "in/f").c_str(), 0640);
    write_file(d / "out/f", pattern(100000, 3));
    EXPECT_EXIT(copy(d / "in/f", d / "out/f"), testing::ExitedWithCode(0), "");
    EXPECT_EQ(read_file(d / "out/f"), pattern(16385, 2));
    EXPECT_EQ(mtime_ns(d / "out/f"), 1234567890123456789LL);
    struct stat st;
    stat((d / "out/f").c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_FALSE(exists(d / "in/f"));
}

// A source whose access time is older than its last write gets a new one
// when it is read (relatime): the copy gets the one it had before. (Read
// from another device, where no copy is made in the kernel.)
TEST_F(FileCopyTest, TheCopyGetsTheAccessTimeOfTheSourceBeforeItWasRead) {
    struct stat shm, here;
    if (stat("/dev/shm", &shm) != 0 || stat(d.path.c_str(), &here) != 0 || shm.st_dev == here.st_dev)
        GTEST_SKIP() << "/dev/shm is no second device here";
    char tmpl[] = "/dev/shm/veltra-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string src = std::string(tmpl) + "/f";
    write_file(src, pattern(40000, 4));
    const struct timespec times[2] = {{1000000000, 5}, {1234567890, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, src.c_str(), times, 0), 0);
    EXPECT_EXIT(copy(src, d / "out/f"), testing::ExitedWithCode(0), "");
    struct stat st;
    ASSERT_EQ(stat((d / "out/f").c_str(), &st), 0);
    EXPECT_EQ(st.st_atim.tv_sec, 1000000000);
    EXPECT_EQ(st.st_atim.tv_nsec, 5);
    EXPECT_EQ(st.st_mtim.tv_sec, 1234567890);
    std::filesystem::remove_all(tmpl);
}

TEST_F(FileCopyTest, SourceThatIsNotARegularFileIsRefused) {
    make_dir(d / "in/sub");
    mkfifo((d / "in/fifo").c_str(), 0644);
    ASSERT_EQ(symlink("/etc/hostname", (d / "in/link").c_str()), 0);
    const struct {
        const char* name;
        const char* address;
    } cases[] = {// the run's own finding (0000); the link is refused by the open (ELOOP)
                 {"sub", "0201:0000"}, {"fifo", "0201:0000"}, {"link", "0201:0028"}};
    for (auto c : cases) {
        EXPECT_REPORT(copy(d / "in" + "/" + c.name, d / "out" + "/" + c.name),
                      "Path/File access error", c.address)
            << c.name;
        EXPECT_TRUE(exists(d / "in" + "/" + c.name)) << c.name;
    }
    EXPECT_EQ(names_in(d / "out"), std::vector<std::string>{});
}

// Refused before anything is written: what the name stands for is left as
// it was, and no unfinished copy stays behind.
TEST_F(FileCopyTest, DestinationThatIsNotARegularFileIsNotEmptied) {
    write_file(d / "in/f", "data");
    write_file(d / "elsewhere", "kept");
    mkfifo((d / "out/fifo").c_str(), 0644);
    make_dir(d / "out/dir");
    ASSERT_EQ(symlink((d / "elsewhere").c_str(), (d / "out/link").c_str()), 0);
    for (const char* name : {"fifo", "dir", "link"})
        EXPECT_REPORT(copy(d / "in/f", d / "out" + "/" + name), "Path/File access error",
                      "0202:0000")
            << name;
    EXPECT_EQ(read_file(d / "in/f"), "data");
    EXPECT_EQ(read_file(d / "elsewhere"), "kept");
    EXPECT_EQ(names_in(d / "out/dir"), std::vector<std::string>{});
    EXPECT_EQ(names_in(d / "out"), (std::vector<std::string>{"dir", "fifo", "link"}));
}

// The copy's permissions are its source's, within the run's umask.
TEST_F(FileCopyTest, TheCopysModeIsItsSourcesWithinTheUmask) {
    write_file(d / "in/f", pattern(100, 6));
    ASSERT_EQ(chmod((d / "in/f").c_str(), 0666), 0);
    EXPECT_EXIT((umask(027), copy(d / "in/f", d / "out/f")), testing::ExitedWithCode(0), "");
    struct stat st;
    ASSERT_EQ(stat((d / "out/f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// An access control list as the system stores it: a version word, then
// (tag, permissions, id) entries in the order of their tags.
std::string acl_bytes(std::initializer_list<std::array<uint32_t, 3>> entries) {
    std::string bytes;
    auto put = [&](uint32_t v, size_t n) {
        for (size_t i = 0; i < n; ++i) bytes += char((v >> (8 * i)) & 0xff);
    };
    put(2, 4);
    for (auto& e : entries) {
        put(e[0], 2);
        put(e[1], 2);
        put(e[2], 4);
    }
    return bytes;
}

// The copy's list is its source's, never the one its directory's default
// list would give a new file there: a copy of a source without one has
// none, and grants the named user nothing.
TEST_F(FileCopyTest, TheCopyHasItsSourcesAccessListNotItsDirectorysDefault) {
    const uint32_t ANY = 0xffffffff;
    const std::string inherited = acl_bytes({{1, 7, ANY}, {2, 7, 4242}, {4, 5, ANY}, {0x10, 7, ANY}, {0x20, 5, ANY}});
    if (setxattr((d / "out").c_str(), "system.posix_acl_default", inherited.data(), inherited.size(), 0) != 0)
        GTEST_SKIP() << "no access control lists here: " << std::strerror(errno);
    const std::string own = acl_bytes({{1, 6, ANY}, {2, 4, 4343}, {4, 4, ANY}, {0x10, 4, ANY}, {0x20, 0, ANY}});
    const struct {
        const char* what;
        std::string source_acl;  // "" for none
    } rows[] = {{"a source without a list", ""}, {"a source with a list of its own", own}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        write_file(d / "in/f", pattern(20000, 5));
        ASSERT_EQ(chmod((d / "in/f").c_str(), 0640), 0);
        if (!row.source_acl.empty()) {
            ASSERT_EQ(setxattr((d / "in/f").c_str(), "system.posix_acl_access", row.source_acl.data(),
                               row.source_acl.size(), 0), 0);
        }
        EXPECT_EXIT(copy(d / "in/f", d / "out/f"), testing::ExitedWithCode(0), "");
        std::string got(4096, '\0');
        ssize_t n = getxattr((d / "out/f").c_str(), "system.posix_acl_access", got.data(), got.size());
        if (row.source_acl.empty()) {
            EXPECT_LT(n, 0) << "the copy took its directory's default list";
            EXPECT_EQ(errno, ENODATA);
        } else {
            ASSERT_GT(n, 0);
            EXPECT_TRUE(got.substr(0, size_t(n)) == row.source_acl);
        }
        struct stat st;
        ASSERT_EQ(stat((d / "out/f").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        EXPECT_EQ(read_file(d / "out/f"), pattern(20000, 5));
    }
}

}  // namespace


namespace {

// A read that delivers less than asked (a pipe, a slow device) is read
// again until the block is full: the copy never takes a short read for
// the end of the file.
TEST(ShortTransfers, ReadsAreRetriedUntilTheBlockIsFull) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    const std::string data = pattern(16384, 9);
    pid_t writer = fork();
    if (writer == 0) {
        for (size_t at = 0; at < data.size(); at += 1000) {
            ssize_t n = write(p[1], data.data() + at, std::min<size_t>(1000, data.size() - at));
            (void)n;
            usleep(1000);
        }
        _exit(0);
    }
    close(p[1]);
    BinaryFile f;
    f.handle = handle_of(p[0]);
    std::string got(16384, '\0');
    files_read_bytes(f, reinterpret_cast<unsigned char*>(got.data()), got.size());
    EXPECT_TRUE(got == data);
    close(p[0]);
    waitpid(writer, nullptr, 0);
}

}  // namespace
