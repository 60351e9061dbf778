// harness-win32.cpp: the Windows side of the part of harness.h that the
// Windows build's unit tests use (temporary trees, entries looked at and
// made, times, open handles); harness-files.cpp has the rest. Names are
// UTF-8 here as in the program.

#include "harness.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace fs = std::filesystem;

namespace {

// Removes a tree through \\?\ names, which keep the trailing blanks and
// dots that the C++ library's names lose (it cannot remove such entries).
void remove_tree(const std::wstring& dir) {
    WIN32_FIND_DATAW d;
    HANDLE find = FindFirstFileW((dir + L"\\*").c_str(), &d);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            std::wstring name = d.cFileName;
            if (name == L"." || name == L"..") continue;
            std::wstring p = dir + L"\\" + name;
            SetFileAttributesW(p.c_str(), FILE_ATTRIBUTE_NORMAL);
            if (d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) remove_tree(p);
            else DeleteFileW(p.c_str());
        } while (FindNextFileW(find, &d));
        FindClose(find);
    }
    RemoveDirectoryW(dir.c_str());
}

std::wstring long_name(const fs::path& p) { return L"\\\\?\\" + fs::absolute(p).make_preferred().wstring(); }

}  // namespace

// A death test's statement runs in a process of its own that runs the
// test again up to it: the directory is named after the test, so that
// this process finds the tree the test made, and leaves it to the test.
TempDir::TempDir() {
    static unsigned counter = 0;
    const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
    std::string key = test ? std::string(test->test_suite_name()) + "." + test->name() : "none";
    fs::path p = fs::temp_directory_path() / ("veltra-test-" + key + "-" + std::to_string(++counter));
    if (!testing::internal::InDeathTestChild()) remove_tree(long_name(p));
    fs::create_directories(p);
    path = utf8(p);
}

TempDir::~TempDir() {
    if (testing::internal::InDeathTestChild()) return;
    remove_tree(long_name(native(path)));
}

bool exists(const std::string& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(native(path), ec));
}

void make_dir(const std::string& path) { fs::create_directories(native(path)); }

namespace {

// FILETIME counts 100 ns from 1601; the tests count ns from 1970.
const long long EPOCH_DIFFERENCE_100NS = 116444736000000000LL;

HANDLE open_for_times(const std::string& path, DWORD access) {
    return CreateFileW(native(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

}  // namespace

void set_mtime(const std::string& path, long long seconds, long nanoseconds) {
    long long t = seconds * 10000000LL + nanoseconds / 100 + EPOCH_DIFFERENCE_100NS;
    FILETIME ft = {DWORD(t & 0xFFFFFFFF), DWORD(t >> 32)};
    HANDLE h = open_for_times(path, FILE_WRITE_ATTRIBUTES);
    bool ok = h != INVALID_HANDLE_VALUE && SetFileTime(h, nullptr, &ft, &ft);
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    if (!ok) throw std::runtime_error("SetFileTime " + path);
}

long long mtime_ns(const std::string& path) {
    HANDLE h = open_for_times(path, FILE_READ_ATTRIBUTES);
    if (h == INVALID_HANDLE_VALUE) return -1;
    FILETIME ft;
    bool ok = GetFileTime(h, nullptr, nullptr, &ft);
    CloseHandle(h);
    if (!ok) return -1;
    long long t = (long long)(((unsigned long long)ft.dwHighDateTime << 32) | ft.dwLowDateTime);
    return (t - EPOCH_DIFFERENCE_100NS) * 100;
}

