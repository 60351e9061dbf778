// win32_test.cpp: the Win32 platform layer, run under Wine (or Windows):
// names at the system's edge, the error mapping, the listing, the rename
// and the copy road, the run lock.

#include <gtest/gtest.h>

#include <windows.h>
#include <sddl.h>

#include "harness.h"
#include "mover/filecopy.h"
#include "services/command.h"
#include "services/failure.h"
#include "services/glyphs.h"
#include "services/files.h"
#include "services/syserr.h"
#include "win32/copy-win32.h"
#include "win32/files-win32.h"
#include "win32/win32.h"

namespace {

// Calls the Win32 layer's functions directly and compares what they return, report or leave on
// disk with fixed expectations, often as a table of rows run by one loop. Tests that touch the
// disk build a small tree in a temporary directory, act on it, then read back contents, times and
// names. Expected failures are matched by message and by an address whose second half carries the
// system's error code in hexadecimal. The working directory, the locks and the fault setting
// belong to a whole process, so in the tests that use them it matters which process runs a step,
// and in what order.
std::wstring wide(const std::string& s) {
    std::wstring w;
    win_wide(s, w);
    return w;
}

// A file made through the program's own names, so that a name keeps its
// trailing blanks and dots (the C++ library's would lose them).
void make_file(const std::string& path, const std::string& bytes) {
    BinaryFile f;
    files_create_listing(f, path);
    files_write_bytes(f, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    files_close(f);
}

void set_time(const std::string& path, long long seconds, long nanoseconds) {
    std::string p = path;
    for (char& c : p)
        if (c == '/') c = '\\';
    // The prefix also stops Windows from trimming the last name: without it the time for " edge "
    // would be set on " edge", which does not exist.
    set_mtime("\\\\?\\" + p, seconds, nanoseconds);
}

// For a missing entry the system returns a value with every bit set, so a check that some
// attribute is clear fails on a missing file too instead of passing by accident.
DWORD attributes_of(const std::string& path) { return GetFileAttributesW(wide(path).c_str()); }

// The listing that the run would read, as items.
std::vector<std::string> listed(const std::string& dir, const std::string& listing) {
    // The names go out to the listing file and come back through the item reader, so a name that
    // either side damages (a comma, an outer blank, a non-ASCII letter) shows up as a difference.
    command_write_listing(dir, listing);
    TextFile f;
    files_open_text(f, listing);
    std::vector<std::string> items;
    std::string item;
    while (files_try_read_item(f, item)) items.push_back(item);
    files_close(f);
    return items;
}

TEST(Win32ErrorMapping, Codes) {
    struct Row {
        DWORD code;
        FailOp op;
        FailErr err;
    };
    const Row rows[] = {
        {ERROR_FILE_NOT_FOUND, OP_OPEN_TEXT, ERR_FILE_NOT_FOUND},
        {ERROR_PATH_NOT_FOUND, OP_RENAME, ERR_PATH_NOT_FOUND},
        {ERROR_TOO_MANY_OPEN_FILES, OP_OPEN_BINARY, ERR_TOO_MANY_FILES},
        {ERROR_ACCESS_DENIED, OP_DELETE, ERR_ACCESS},
        {ERROR_INVALID_DRIVE, OP_OPEN_TEXT, ERR_PATH_NOT_FOUND},
        {ERROR_NOT_SAME_DEVICE, OP_RENAME, ERR_RENAME_ACROSS_DISKS},
        {ERROR_WRITE_PROTECT, OP_WRITE_BYTES, ERR_PERMISSION_DENIED},
        {ERROR_NOT_READY, OP_OPEN_BINARY, ERR_DISK_NOT_READY},
        {ERROR_CRC, OP_READ_BYTES, ERR_MEDIA},
        {ERROR_SECTOR_NOT_FOUND, OP_READ_BYTES, ERR_MEDIA},
        {ERROR_OUT_OF_PAPER, OP_WRITE_BYTES, ERR_OUT_OF_PAPER},
        {ERROR_SHARING_VIOLATION, OP_OPEN_BINARY, ERR_PERMISSION_DENIED},
        {ERROR_LOCK_VIOLATION, OP_READ_BYTES, ERR_PERMISSION_DENIED},
        {ERROR_FILE_EXISTS, OP_RENAME, ERR_FILE_EXISTS},
        {ERROR_ALREADY_EXISTS, OP_RENAME, ERR_FILE_EXISTS},
        {ERROR_DISK_FULL, OP_WRITE_BYTES, ERR_DISK_FULL},
        {ERROR_HANDLE_DISK_FULL, OP_WRITE_BYTES, ERR_DISK_FULL},
        {ERROR_INVALID_NAME, OP_PUBLISH, ERR_BAD_FILE_NAME},
        {ERROR_BAD_PATHNAME, OP_RENAME, ERR_BAD_FILE_NAME},
        {ERROR_FILENAME_EXCED_RANGE, OP_OPEN_REPLACING, ERR_BAD_FILE_NAME},
        {ERROR_NOT_ENOUGH_MEMORY, OP_RUN_COMMAND, ERR_OUT_OF_MEMORY},
        {ERROR_OUTOFMEMORY, OP_RUN_COMMAND, ERR_OUT_OF_MEMORY},
        {ERROR_WRITE_FAULT, OP_WRITE_BYTES, ERR_DEVICE_FAULT},
        {ERROR_BAD_UNIT, OP_OPEN_BINARY, ERR_DEVICE_UNAVAILABLE},
        {ERROR_DIR_NOT_EMPTY, OP_RENAME, ERR_FILE_EXISTS},
        // Anything else: "Illegal function call" for a rename, as the
        // rename of MS-DOS reports it, else a device error.
        {ERROR_INVALID_FUNCTION, OP_RENAME, ERR_ILLEGAL_FUNCTION},
        {ERROR_INVALID_FUNCTION, OP_READ_BYTES, ERR_DEVICE_IO},
    };
    // The null path leaves the mapping no directory to look at, so ERROR_FILE_NOT_FOUND stays
    // "file not found" here; the next test covers the case that depends on a path.
    for (const Row& r : rows)
        EXPECT_EQ(syserr_number(r.op, int(r.code), nullptr), r.err) << "code " << r.code;
}

TEST(Win32ErrorMapping, AMissingEntryIsPathNotFoundWhenItsDirectoryIsMissingToo) {
    TempDir t;
    // Both calls below pass the same code and neither x exists. Only the parent differs: "here" is
    // there and "gone" is not, so the answer has to come from looking at the disk.
    make_dir(t / "here");
    EXPECT_EQ(syserr_number(OP_RENAME, ERROR_FILE_NOT_FOUND, (t / "here/x").c_str()), ERR_FILE_NOT_FOUND);
    EXPECT_EQ(syserr_number(OP_RENAME, ERROR_FILE_NOT_FOUND, (t / "gone/x").c_str()), ERR_PATH_NOT_FOUND);
}

TEST(Win32Names, PathsKeepTheLastNameExactlyAndTakeTheLongPrefix) {
    struct Row {
        const char* name;
        std::string path;
        std::wstring ends_with;
    };
    // Ordinary Win32 normalising would resolve ".." but also cut "x ." down to "x". The rows ask
    // for the first without the second, so the directory part and the last name cannot be treated
    // alike.
    const Row rows[] = {
        {"trailing blank and dot kept", "C:\\in\\x .", L"C:\\in\\x ."},
        {"leading blank kept", "C:\\in\\ y", L"C:\\in\\ y"},
        {"the directory normalised", "C:\\in\\sub\\..\\z", L"C:\\in\\z"},
        {"a root with its separator", "D:\\\\f", L"D:\\f"},
        {"forward separators", "C:/in/w", L"C:\\in\\w"},
    };
    for (const Row& r : rows) {
        std::wstring p = win_path(r.path, OP_OPEN_BINARY);
        // A search from the end limited to position 0 succeeds only if the text begins with the
        // prefix.
        EXPECT_EQ(p.rfind(L"\\\\?\\", 0), 0u) << r.name;
        // This must stop the test before the subtraction below: with a result shorter than the
        // expected ending, the unsigned difference would wrap and substr would throw.
        ASSERT_GE(p.size(), r.ends_with.size()) << r.name;
        EXPECT_EQ(p.substr(p.size() - r.ends_with.size()), r.ends_with) << r.name;
    }
    EXPECT_EQ(win_path("\\\\server\\share\\f", OP_OPEN_BINARY), L"\\\\?\\UNC\\server\\share\\f");
}

TEST(Win32NamesDeathTest, TextThatIsNotUtf8IsABadFileName) {
    // The bytes FF and FE occur in no valid UTF-8 text, so the conversion must fail rather than
    // put some substitute character into a name.
    EXPECT_REPORT(win_path("C:\\in\\\xff\xfe", OP_RENAME), "Bad file name", "0301:0459");
}

TEST(Win32Names, DriveFieldsAndJoin) {
    // The drive letter's case must not matter, or a move from C: to c: would look like one between
    // two drives.
    EXPECT_EQ(files_drive_field("c:\\OUT"), files_drive_field("C:\\in"));
    EXPECT_NE(files_drive_field("C:\\in"), files_drive_field("D:\\out"));
    EXPECT_EQ(files_drive_field("\\\\server\\share"), "\\\\");
    // The join adds its separator even after a root that already ends in one, giving two in a row.
    // That is harmless because win_path folds them: the row "a root with its separator" above
    // takes this same text to D:\f.
    EXPECT_EQ(files_join("D:\\", "f"), "D:\\\\f");
    EXPECT_EQ(files_join("in", "a b"), "in\\a b");
}

// The console's cells: a wide character two (one beyond the plane among
// them, as a surrogate pair), a combining mark, a zero-width character and
// one beyond the plane that is not wide none of their own.
TEST(Win32Glyphs, WidthsInTheConsolesCells) {
    const std::pair<char32_t, int> cases[] = {
        {U'a', 1},      {0x00E9, 1},  {0x65E5, 2},  {0xAC00, 2},  {0xFF21, 2},  {0x231A, 2},
        {0x1F600, 2},   {0x20000, 2}, {0x0301, 0},  {0x200B, 0},  {0xFEFF, 0},  {0x1D400, 0},
        {0x1F321, 0},   {0x2764, 1},
    };
    for (const auto& [ch, cells] : cases) EXPECT_EQ(glyph_width(ch), cells) << std::hex << uint32_t(ch);
}

TEST(Win32Files, LongPathsWork) {
    TempDir t;
    // Each round adds 32 characters until the directory has at least 300, past the classic limit
    // of 260 (MAX_PATH), while each added name stays far below the 255 allowed for one. Creating,
    // renaming and reading back then work only if the long form of the path is used.
    std::string dir = t.path;
    while (dir.size() < 300) dir += "\\a-directory-name-of-some-length";
    make_dir(dir);
    BinaryFile f;
    files_create_listing(f, dir + "\\file");
    files_write_bytes(f, reinterpret_cast<const unsigned char*>("abc"), 3);
    files_close(f);
    files_rename(dir + "\\file", dir + "\\moved");
    EXPECT_EQ(read_file(dir + "\\moved"), "abc");
}

TEST(Win32Listing, OldestFirstTiesByNameNamesExactHiddenAndSystemLeftOut) {
    TempDir t;
    make_dir(t / "in");
    // These names share one time, so only the tie rule orders them. Each also tests the listing's
    // text: a comma, outer blanks, a two-byte letter, and percent signs that a command shell would
    // expand.
    const std::string names[] = {"b", "a", "c, d", " edge ", "h\xc3\xa9llo", "100%PATH%x"};
    for (const std::string& n : names) {
        make_file(t / "in\\" + n, n);
        set_time(t / "in\\" + n, 1700000000, 0);
    }
    write_file(t / "in/newest", "n");
    // Only 100 nanoseconds later than the tied names, which is one tick of a Windows file time; an
    // order that compared whole seconds would put "newest" among the ties.
    set_mtime(t / "in/newest", 1700000000, 100);
    write_file(t / "in/oldest", "o");
    set_mtime(t / "in/oldest", 1600000000, 0);
    make_dir(t / "in/sub");
    set_mtime(t / "in/sub", 1650000000, 0);
    write_file(t / "in/hidden", "h");
    SetFileAttributesW(wide(t / "in/hidden").c_str(), FILE_ATTRIBUTE_HIDDEN);
    write_file(t / "in/system", "s");
    SetFileAttributesW(wide(t / "in/system").c_str(), FILE_ATTRIBUTE_SYSTEM);
    // The two older entries come first, the directory among them by its own time. The ties follow
    // in byte order: blank (20), digit (31), then the letters, so " edge " precedes "100%PATH%x".
    std::vector<std::string> expected = {"oldest", "sub",   " edge ", "100%PATH%x",
                                         "a",      "b",     "c, d",   "h\xc3\xa9llo", "newest"};
    // The listing is written beside "in", not inside it, so it cannot appear among its own items.
    EXPECT_EQ(listed(t / "in", t / "FromPath.Dat"), expected);
}

TEST(Win32Listing, AMissingDirectoryIsNoListing) {
    TempDir t;
    std::vector<DirEntry> entries;
    EXPECT_FALSE(files_list_directory(t / "nothing", entries));
    write_file(t / "file", "x");
    // The path exists but is a plain file, so a check for mere existence would not be enough.
    EXPECT_FALSE(files_list_directory(t / "file", entries));
}

TEST(Win32RenameDeathTest, Failures) {
    TempDir t;
    make_dir(t / "in");
    make_dir(t / "out");
    write_file(t / "in/a", "a");
    write_file(t / "out/a", "other");
    struct Row {
        const char* name;
        std::string from, to, message, address;
    };
    // The code half tells the causes apart: 00B7 is 183, ERROR_ALREADY_EXISTS, while 0003 and 0002
    // are the missing path and the missing file. In the last row both directories exist, so the
    // report stays "File not found".
    const Row rows[] = {
        {"an existing name is never replaced", t / "in\\a", t / "out\\a", "File already exists", "0301:00B7"},
        {"a missing destination directory", t / "in\\a", t / "none\\a", "Path not found", "0301:0003"},
        {"a vanished entry", t / "in\\gone", t / "out\\gone", "File not found", "0301:0002"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_REPORT(files_rename(r.from, r.to), r.message, r.address);
    }
    // Both files must still hold their own text; a rename that replaced the target and reported
    // afterwards would fail here.
    EXPECT_EQ(read_file(t / "in/a"), "a");
    EXPECT_EQ(read_file(t / "out/a"), "other");
}

TEST(Win32RenameDeathTest, AFileTheRunHoldsOpenIsAlreadyOpen) {
    TempDir t;
    write_file(t / "held", "x");
    // Opening and renaming stand in one statement so that the same process does both. The code
    // half is 0000: this report carries no system error.
    EXPECT_REPORT(
        {
            TextFile f;
            files_open_text(f, t / "held");
            files_rename(t / "held", t / "other");
        },
        "File already open", "0301:0000");
}

TEST(Win32Copy, ReplacesAForeignFileKeepsTimeAndAttributesAndLeavesNothingBehind) {
    TempDir t;
    make_dir(t / "in");
    make_dir(t / "out");
    // Three full blocks of 16384 and a tail of 5 bytes, 49157 in all, so the copy has to handle a
    // short last read.
    std::string bytes = pattern(3 * 16384 + 5, 1);
    write_file(t / "in/f", bytes);
    // The fraction is a multiple of 100 nanoseconds, the step of a Windows file time, so the exact
    // comparison below loses nothing to rounding.
    set_mtime(t / "in/f", 1500000000, 123456700);
    SetFileAttributesW(wide(t / "in/f").c_str(), FILE_ATTRIBUTE_ARCHIVE);
    // Longer than the source on purpose: if the copy wrote over this file without cutting it, old
    // bytes would remain after the new ones.
    write_file(t / "out/f", std::string(200000, 'x'));
    FILECOPY(t / "in\\f", t / "out\\f");
    EXPECT_FALSE(exists(t / "in/f"));
    EXPECT_EQ(read_file(t / "out/f"), bytes);
    EXPECT_EQ(mtime_ns(t / "out/f"), 1500000000LL * 1000000000LL + 123456700);
    EXPECT_EQ(names_in(t / "out"), std::vector<std::string>{"f"});
    EXPECT_FALSE(attributes_of(t / "out/f") & FILE_ATTRIBUTE_HIDDEN);
}

TEST(Win32CopyDeathTest, ASecondSourceFoldedOntoADeliveredNameIsRefused) {
    TempDir t;
    make_dir(t / "in1");
    make_dir(t / "in2");
    make_dir(t / "out");
    write_file(t / "in1/Name", "first");
    write_file(t / "in2/name", "second");
    // Both copies run in one statement, hence in one process, because the refusal depends on what
    // this run has already delivered. A file that was there beforehand is replaced, as the test
    // above shows; one delivered as "Name" must not be lost to "name".
    EXPECT_REPORT(
        {
            FILECOPY(t / "in1\\Name", t / "out\\Name");
            FILECOPY(t / "in2\\name", t / "out\\name");
        },
        "File already exists", "0202:0050");
    EXPECT_EQ(read_file(t / "in2/name"), "second");
}

TEST(Win32CopyDeathTest, ASourceOpenForWritingElsewhereIsLeftWhole) {
    TempDir t;
    make_dir(t / "in");
    make_dir(t / "out");
    write_file(t / "in/f", "data");
    // The writer shares reading, writing and deleting, so it blocks nobody. The sharing violation
    // (0020 is 32) can therefore only come from the copy's own open, which does not tolerate a
    // writer.
    HANDLE writer = CreateFileW(wide(t / "in/f").c_str(), GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    EXPECT_REPORT(FILECOPY(t / "in\\f", t / "out\\f"), "Permission denied", "0201:0020");
    CloseHandle(writer);
    EXPECT_EQ(read_file(t / "in/f"), "data");
    EXPECT_TRUE(names_in(t / "out").empty());
}

TEST(Win32CopyDeathTest, FailuresLeaveTheSourceWholeAndNoUnfinishedCopy) {
    TempDir t;
    make_dir(t / "in");
    make_dir(t / "out");
    std::string bytes = pattern(2 * 16384 + 7, 2);
    write_file(t / "in/f", bytes);
    write_file(t / "out/f", "old");
    struct Row {
        const char* fault;
        const char* message;
        const char* address;
    };
    // A fault reads call, which call of that kind fails, and error code; the code returns in the
    // address, as 112 does in 0070. Failing the second WriteFile, not the first, leaves a partly
    // written copy to clean up.
    const Row rows[] = {
        {"WriteFile:2:112", "Disk full", "0205:0070"},
        {"ReadFile:1:23", "Disk-media error", "0204:0017"},
        {"FlushFileBuffers:1:29", "Device fault", "0206:001D"},
        {"MoveFileExW:1:5", "Path/File access error", "0209:0005"},
        {"SetFileInformationByHandle:1:5", "Path/File access error", "0302:0005"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.fault);
        // The fault is set inside the statement, so it reaches the process that makes the copy and
        // not the test's own file calls.
        EXPECT_REPORT(
            {
                _putenv_s("VELTRA_FAULT", r.fault);
                FILECOPY(t / "in\\f", t / "out\\f");
            },
            r.message, r.address);
        EXPECT_EQ(read_file(t / "in/f"), bytes);
        std::string out = read_file(t / "out/f");
        // A fault may strike before or after the new file takes the name, so either content is
        // accepted; a truncated or mixed file is neither and fails.
        EXPECT_TRUE(out == "old" || out == bytes);
        EXPECT_EQ(names_in(t / "out"), std::vector<std::string>{"f"});
    }
}

// The run holds its two directories: while it runs, neither can be
// renamed away or replaced, and entries still come and go in them. (In a
// process of its own, which holds them until it ends.) Each test works
// in a directory of its own: the run locks its working directory too, and
// the tests run at once.
TEST(Win32LockDeathTest, TheDirectoriesCannotBeRenamedWhileTheRunHoldsThem) {
    TempDir t;
    make_dir(t / "in");
    make_dir(t / "out");
    auto held = [&] {
        // This must come before the lock, which also takes the working directory; otherwise tests
        // running side by side would contend for the same one.
        SetCurrentDirectoryW(wide(t.path).c_str());
        files_lock_run(t / "in", t / "out");
        bool ok = true;
        for (const char* dir : {"in", "out"}) {
            // Here the rename has to fail for the check to hold.
            ok = ok && !MoveFileW(wide(t / dir).c_str(), wide(t / dir + ".old").c_str());
            make_file(t / dir + "/f", "x");
            // The delete succeeds only if the file was really created, so this one result proves
            // that entries can both come and go.
            ok = ok && DeleteFileW(wide(t / dir + "/f").c_str());
        }
        // The result leaves the process as its exit code, since the parent sees nothing of the
        // variable ok.
        std::exit(ok ? 0 : 1);
    };
    EXPECT_EXIT(held(), testing::ExitedWithCode(0), "");
    EXPECT_TRUE(exists(t / "in") && exists(t / "out"));
}

TEST(Win32LockDeathTest, ASecondRunOnTheSameDirectoriesStops) {
    TempDir t;
    make_dir(t / "in");
    wchar_t old[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, old);
    SetCurrentDirectoryW(wide(t.path).c_str());
    // Held by this process; the death test's own process is the second run.
    if (!testing::internal::InDeathTestChild()) files_lock_run(t / "in", t / "out");
    EXPECT_REPORT(files_lock_run(t / "in", t / "out"), "Permission denied", "0403:0021");
    // Later tests in this process must not inherit the directory, and Windows will not remove one
    // that is some process's current directory.
    SetCurrentDirectoryW(old);
}

// The copy road's fold is the file system's: letters of the first plane
// fold together, characters beyond it (the Deseret pair U+10400 and
// U+10428, which NTFS keeps apart) do not.
TEST(Win32Names, TheFoldIsTheFileSystemsFirstPlaneOnly) {
    EXPECT_EQ(folded(L"abc\\Z\u00e9"), folded(L"ABC\\z\u00c9"));
    EXPECT_NE(folded(L"\U00010400"), folded(L"\U00010428"));
    // The fold goes to capitals, and the surrogate pair between the two letters passes through
    // unchanged.
    EXPECT_EQ(folded(L"x\U00010428y"), L"X\U00010428Y");
}

// Who an elevated run trusts with its configuration, judged from the
// owner and access list alone (Wine keeps no access lists of its own, so
// the descriptors are written out). U is the run's user, another user is
// S-1-5-21-1-2-3-1001; SY SYSTEM, BA the Administrators, BU the Users,
// WD everyone, OW the owner's own rights.
TEST(Win32Trust, OnlyTheRunsUserSystemAndAdministratorsMayChangeWhatItTrusts) {
    const std::string U = "S-1-5-21-1-2-3-1000", other = "S-1-5-21-1-2-3-1001";
    struct Case {
        const char* what;
        std::string sddl;
        bool trusted;
    };
    // An entry reads type, flags, rights and, last, whom it is for; WD is everyone in the last
    // field but "write the access list" among the rights. IO makes an entry apply to children
    // only, so the Users' full access with OICIIO is harmless to the object itself, while CI alone
    // applies to it as well. The mask 0x116 is 0x100 + 0x10 + 0x4 + 0x2 and so contains three of
    // the rights refused singly below; 0x88 contains none of them.
    const Case cases[] = {
        {"owned by the user, only the three may write", "O:" + U + "D:(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;" + U + ")", true},
        {"owned by SYSTEM", "O:SYD:(A;;FA;;;SY)", true},
        {"owned by the Administrators", "O:BAD:(A;;FA;;;BA)", true},
        {"everyone may read and run", "O:" + U + "D:(A;;FA;;;" + U + ")(A;;0x1200a9;;;WD)", true},
        {"another user denied everything", "O:" + U + "D:(D;;FA;;;" + other + ")(A;;FA;;;" + U + ")", true},
        {"the Users' write only for children", "O:BAD:(A;;FA;;;BA)(A;OICIIO;FA;;;BU)", true},
        {"the owner's own rights", "O:" + U + "D:(A;;FA;;;OW)", true},
        {"owned by another user", "O:" + other + "D:(A;;FA;;;SY)", false},
        {"owned by the Users", "O:BUD:(A;;FA;;;SY)", false},
        {"no access list: everyone everything", "O:" + U, false},
        {"the Users may add files (ProgramData's inherited entry)", "O:BAD:(A;;FA;;;BA)(A;CI;0x116;;;BU)", false},
        {"everyone may write data", "O:" + U + "D:(A;;0x2;;;WD)", false},
        {"everyone may append", "O:" + U + "D:(A;;0x4;;;WD)", false},
        {"another may write attributes", "O:" + U + "D:(A;;0x100;;;" + other + ")", false},
        {"another may delete", "O:" + U + "D:(A;;SD;;;" + other + ")", false},
        {"another may write the access list", "O:" + U + "D:(A;;WD;;;" + other + ")", false},
        {"another may take ownership", "O:" + U + "D:(A;;WO;;;" + other + ")", false},
        {"another has the generic write", "O:" + U + "D:(A;;GW;;;" + other + ")", false},
        {"another has the generic all", "O:" + U + "D:(A;;GA;;;" + other + ")", false},
        {"another may only read attributes and extended ones", "O:" + U + "D:(A;;0x88;;;" + other + ")", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PSECURITY_DESCRIPTOR sd = nullptr;
        ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA(c.sddl.c_str(), SDDL_REVISION_1, &sd,
                                                                          nullptr))
            << c.sddl;
        // The owner and the access list point into the descriptor and are not freed by themselves,
        // so the descriptor must outlive the check. The user's SID is an allocation of its own.
        PSID owner = nullptr, user = nullptr;
        PACL dacl = nullptr;
        BOOL defaulted = FALSE, present = FALSE;
        GetSecurityDescriptorOwner(sd, &owner, &defaulted);
        GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
        ASSERT_TRUE(ConvertStringSidToSidA(U.c_str(), &user));
        // An absent list and a null one both mean that everyone has full access, so both are
        // passed as null and must be judged untrusted, as the row with only an owner expects.
        EXPECT_EQ(win_trusted_security(owner, present ? dacl : nullptr, user), c.trusted) << c.sddl;
        LocalFree(user);
        LocalFree(sd);
    }
}

}  // namespace
