// w32_file_test.cpp -- the stand-in layer's wide-character file calls on
// real files: creation dispositions and their errors, directories opened with
// backup semantics, delete-on-close, positioned I/O, the file pointer, moves
// that refuse an existing target, 2 against 3 for missing names, searches
// with wildcards in sorted order, long names, free space, file times and
// file-backed mappings.
#include "core/zlv_core.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// A test-local UTF-8 to UTF-16 conversion, independent of the code tested.
std::u16string
W(const std::string &s)
{
    // The lead byte alone decides how long a sequence is and the bytes after it are not checked,
    // so the input must be complete, well-formed UTF-8. Tests of broken names therefore use this
    // for the directory part and spell the rest out in UTF-16 units.
    std::u16string out;
    for (size_t i = 0; i < s.size();) {
        // Plain char may be signed; without the cast a byte such as 0xc3 would be negative and
        // pass for ASCII in the first comparison.
        unsigned char c = (unsigned char) s[i];
        uint32_t cp;
        size_t n;
        if (c < 0x80) {
            cp = c;
            n = 1;
        } else if (c < 0xe0) {
            // The mask strips the length bits of the lead byte, and the loop below adds six bits
            // per following byte. For c3 a9 this is 3, then (3 << 6) | 0x29 = 0xe9.
            cp = c & 0x1f;
            n = 2;
        } else if (c < 0xf0) {
            cp = c & 0x0f;
            n = 3;
        } else {
            cp = c & 0x07;
            n = 4;
        }
        for (size_t k = 1; k < n; k++) {
            cp = (cp << 6) | ((unsigned char) s[i + k] & 0x3f);
        }
        i += n;
        // Code points beyond 16 bits become a surrogate pair carrying ten bits in each unit:
        // U+1F600 leaves 0xf600, which gives d83d and de00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out += (char16_t) (0xd800 + (cp >> 10));
            out += (char16_t) (0xdc00 + (cp & 0x3ff));
        } else {
            out += (char16_t) cp;
        }
    }
    return out;
}

// The way back from W() for zero-terminated names. A high surrogate must be followed by its low
// one, since the next unit is taken as the second half without a look at it. A low surrogate on
// its own is written as three bytes.
std::string
U8(const char16_t *w)
{
    std::string out;
    for (; *w; w++) {
        uint32_t c = *w;
        if (c >= 0xd800 && c <= 0xdbff) {
            // Joins a pair into one code point: d83d de00 gives 0x10000 + 0xf400 + 0x200 =
            // 0x1f600. The extra step over the second unit keeps the loop from encoding it again.
            c = 0x10000 + ((c - 0xd800) << 10) + (w[1] - 0xdc00u);
            w++;
        }
        if (c < 0x80) {
            out += (char) c;
        } else if (c < 0x800) {
            out += (char) (0xc0 | (c >> 6));
            out += (char) (0x80 | (c & 0x3f));
        } else if (c < 0x10000) {
            out += (char) (0xe0 | (c >> 12));
            out += (char) (0x80 | ((c >> 6) & 0x3f));
            out += (char) (0x80 | (c & 0x3f));
        } else {
            out += (char) (0xf0 | (c >> 18));
            out += (char) (0x80 | ((c >> 12) & 0x3f));
            out += (char) (0x80 | ((c >> 6) & 0x3f));
            out += (char) (0x80 | (c & 0x3f));
        }
    }
    return out;
}

// Reads a whole file as bytes. A file that can't be opened also yields an empty string, so a test
// that cares about absence asks fs::exists instead.
std::string
slurp(const fs::path &p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Creates the file or replaces its content. The stream is closed on return, so the text is visible
// to whatever opens the file next.
void
spit(const fs::path &p, const std::string &text)
{
    std::ofstream out(p, std::ios::binary);
    out << text;
}

// Gives each test an empty directory of its own and short ways to name and open files in it, so
// that tests may reuse names such as "f" without meeting each other's files.
class W32FileTest : public ::testing::Test {
  protected:
    fs::path dir;

    void
    SetUp() override
    {
        // The process id keeps test programs running side by side apart, and the test name does
        // the same for tests within one process.
        dir = fs::temp_directory_path()
              / ("zlv_w32_file_test_" + std::to_string(getpid()) + "_"
                 + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        // An aborted run never reaches TearDown, and process ids come round again, so leftovers
        // under the same name are cleared first. Otherwise CREATE_NEW would meet old files.
        fs::remove_all(dir);
        fs::create_directories(dir);
    }

    void
    TearDown() override
    {
        fs::remove_all(dir);
    }

    // The result is a temporary, so its c_str() holds only until the end of the calling
    // expression. An empty name gives the directory itself with a trailing slash, which the
    // free-space test uses.
    std::u16string
    path(const std::string &name)
    {
        return W((dir / name).string());
    }

    // Opens through the wide call, sharing reads and writes and passing no security attributes.
    // Failure is INVALID_HANDLE_VALUE, not null, and the reason is in GetLastError(), which the
    // caller must read before making another call.
    HANDLE
    open(const std::string &name, DWORD access, DWORD disposition, DWORD flags = 0)
    {
        return CreateFileW(path(name).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           disposition, flags, nullptr);
    }
};

// The rows run in order on the same directory and build on each other: "old" keeps its ten digits
// until the CREATE_ALWAYS row empties it, so rows that expect the digits must stay above that one.
TEST_F(W32FileTest, CreationDispositions)
{
    spit(dir / "old", "0123456789");

    struct {
        const char *name;
        DWORD disposition;
        bool ok;
        DWORD err;         // last error afterwards
        const char *after; // content afterwards, nullptr: no file
    } cases[] = {
        {"old", CREATE_NEW, false, ERROR_FILE_EXISTS, "0123456789"},
        {"new1", CREATE_NEW, true, 0, ""},
        {"old", OPEN_EXISTING, true, 0, "0123456789"},
        {"none", OPEN_EXISTING, false, ERROR_FILE_NOT_FOUND, nullptr},
        {"old", OPEN_ALWAYS, true, ERROR_ALREADY_EXISTS, "0123456789"},
        {"new2", OPEN_ALWAYS, true, 0, ""},
        {"old", CREATE_ALWAYS, true, ERROR_ALREADY_EXISTS, ""},
        {"new3", CREATE_ALWAYS, true, 0, ""},
        {"none", TRUNCATE_EXISTING, false, ERROR_FILE_NOT_FOUND, nullptr},
        {"missing/x", CREATE_NEW, false, ERROR_PATH_NOT_FOUND, nullptr},
        {"missing/x", OPEN_EXISTING, false, ERROR_PATH_NOT_FOUND, nullptr},
    };

    for (auto &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.disposition));
        HANDLE h = open(c.name, GENERIC_READ | GENERIC_WRITE, c.disposition);
        // Read at once, before closing or looking at files can change it. Success sets it too:
        // ERROR_ALREADY_EXISTS tells that OPEN_ALWAYS or CREATE_ALWAYS met an existing file, and 0
        // that the file is new.
        DWORD err = GetLastError();
        EXPECT_EQ(h != INVALID_HANDLE_VALUE, c.ok);
        EXPECT_EQ(err, c.err);
        if (h != INVALID_HANDLE_VALUE) {
            EXPECT_TRUE(CloseHandle(h));
        }
        // Checked after the handle is closed and also for failed opens: a refused CREATE_NEW must
        // leave the old content, and a failed open must not leave a new file behind.
        if (c.after) {
            EXPECT_EQ(slurp(dir / c.name), c.after);
        } else {
            EXPECT_FALSE(fs::exists(dir / c.name));
        }
    }

    // The table has only the failing TRUNCATE_EXISTING, so the successful one gets a file with
    // content to lose.
    spit(dir / "trunc", "abc");
    HANDLE h = open("trunc", GENERIC_WRITE, TRUNCATE_EXISTING);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    EXPECT_EQ(slurp(dir / "trunc"), "");

    // The file exists and could be read, so the error can come only from the disposition, which is
    // none of the known values.
    EXPECT_EQ(open("old", GENERIC_READ, 99), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_INVALID_PARAMETER);
}

TEST_F(W32FileTest, DirectoriesNeedBackupSemantics)
{
    fs::create_directory(dir / "sub");
    // The directory exists, so the refusal is "access denied" and not "file not found"; the flag
    // in the next open is what makes the difference.
    EXPECT_EQ(open("sub", GENERIC_READ, OPEN_EXISTING), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_ACCESS_DENIED);

    HANDLE h = open("sub", GENERIC_READ, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    BY_HANDLE_FILE_INFORMATION info;
    ASSERT_TRUE(GetFileInformationByHandle(h, &info));
    EXPECT_TRUE(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
    CloseHandle(h);

    // Writing attributes such as times opens the directory for writing.
    h = open("sub", GENERIC_WRITE, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
}

TEST_F(W32FileTest, DeleteOnCloseUnlinksAtOnce)
{
    HANDLE h = open("tmp", GENERIC_READ | GENERIC_WRITE, CREATE_NEW,
                    FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // Asked while the handle is still open: the name is gone from the moment of opening, not from
    // the close.
    EXPECT_FALSE(fs::exists(dir / "tmp"));

    // The open handle still reads and writes.
    DWORD n;
    // Both calls take their position from this zero offset, so the read starts at the first byte
    // again without moving the file pointer back.
    OVERLAPPED ov = {};
    ASSERT_TRUE(WriteFile(h, "data", 4, &n, &ov));
    char buf[8] = {};
    ASSERT_TRUE(ReadFile(h, buf, sizeof(buf), &n, &ov));
    // Eight bytes were asked for and four exist: a short read succeeds and n tells how much of the
    // buffer counts.
    EXPECT_EQ(std::string(buf, n), "data");
    CloseHandle(h);
}

TEST_F(W32FileTest, PositionedAndPlainIo)
{
    HANDLE h = open("f", GENERIC_READ | GENERIC_WRITE, CREATE_NEW);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);

    DWORD n;
    OVERLAPPED ov = {};
    // The second half is written first, five bytes past the start of an empty file. The next write
    // fills the gap, and the file is then "helloworld", ten bytes long.
    ov.Offset = 5;
    ASSERT_TRUE(WriteFile(h, "world", 5, &n, &ov));
    EXPECT_EQ(n, 5u);
    ov.Offset = 0;
    ASSERT_TRUE(WriteFile(h, "hello", 5, &n, &ov));

    // Positioned calls leave the file pointer alone: a plain write lands at 0.
    LARGE_INTEGER zero = {}, pos;
    ASSERT_TRUE(SetFilePointerEx(h, zero, &pos, FILE_CURRENT));
    EXPECT_EQ(pos.QuadPart, 0);

    char buf[16] = {};
    // Bytes 3 to 6 of "helloworld" cross the seam between the two writes.
    ov.Offset = 3;
    ASSERT_TRUE(ReadFile(h, buf, 4, &n, &ov));
    EXPECT_EQ(std::string(buf, n), "lowo");

    // Reading at the end is the system's end-of-file error.
    ov.Offset = 10;
    EXPECT_FALSE(ReadFile(h, buf, 4, &n, &ov));
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_HANDLE_EOF);
    EXPECT_EQ(n, 0u);

    LARGE_INTEGER at;
    // The plain reads that follow use the file pointer. From 7 the first gets the last three bytes
    // and moves to 10; the second, at the end, succeeds with n = 0, where the positioned read
    // above failed with an error.
    at.QuadPart = 7;
    ASSERT_TRUE(SetFilePointerEx(h, at, &pos, FILE_BEGIN));
    ASSERT_TRUE(ReadFile(h, buf, sizeof(buf), &n, nullptr));
    EXPECT_EQ(std::string(buf, n), "rld");
    ASSERT_TRUE(ReadFile(h, buf, sizeof(buf), &n, nullptr));
    EXPECT_EQ(n, 0u);

    // Three back from the end of ten bytes is 7. SetEndOfFile takes its length from the file
    // pointer, so the file is cut to its first seven bytes.
    at.QuadPart = -3;
    ASSERT_TRUE(SetFilePointerEx(h, at, &pos, FILE_END));
    EXPECT_EQ(pos.QuadPart, 7);
    ASSERT_TRUE(SetEndOfFile(h));
    EXPECT_EQ(slurp(dir / "f"), "hellowo");

    // The pointer stands at 7, so this would lead to -93.
    at.QuadPart = -100;
    EXPECT_FALSE(SetFilePointerEx(h, at, &pos, FILE_CURRENT));
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_NEGATIVE_SEEK);

    // The pointer may go past the end, and the file grows only when SetEndOfFile is called there.
    // The new position is not wanted here, so its argument may be null.
    at.QuadPart = 4096;
    ASSERT_TRUE(SetFilePointerEx(h, at, nullptr, FILE_BEGIN));
    ASSERT_TRUE(SetEndOfFile(h));
    EXPECT_EQ(fs::file_size(dir / "f"), 4096u);
    CloseHandle(h);

    EXPECT_FALSE(ReadFile(INVALID_HANDLE_VALUE, buf, 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_INVALID_HANDLE);
}

TEST_F(W32FileTest, AppendAccessWritesAtTheEnd)
{
    spit(dir / "log", "one\n");
    // Append access is asked for without GENERIC_WRITE, and OPEN_ALWAYS keeps the content. No
    // pointer is set before the plain write, so landing after "one\n" and not at 0 must come from
    // the access right.
    HANDLE h = open("log", FILE_APPEND_DATA | SYNCHRONIZE, OPEN_ALWAYS);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD n;
    ASSERT_TRUE(WriteFile(h, "two\n", 4, &n, nullptr));
    CloseHandle(h);
    EXPECT_EQ(slurp(dir / "log"), "one\ntwo\n");
}

TEST_F(W32FileTest, MoveRefusesAnExistingTarget)
{
    spit(dir / "a", "A");
    spit(dir / "b", "B");

    // POSIX rename() would silently replace the target, so the test checks both contents after the
    // refusal as well as the error.
    EXPECT_FALSE(MoveFileW(path("a").c_str(), path("b").c_str()));
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_ALREADY_EXISTS);
    EXPECT_EQ(slurp(dir / "a"), "A");
    EXPECT_EQ(slurp(dir / "b"), "B");

    EXPECT_TRUE(MoveFileW(path("a").c_str(), path("c").c_str()));
    EXPECT_FALSE(fs::exists(dir / "a"));
    EXPECT_EQ(slurp(dir / "c"), "A");

    // The two codes tell which part is missing: here the source file itself, below the directory
    // of the target while the source exists.
    EXPECT_FALSE(MoveFileW(path("none").c_str(), path("d").c_str()));
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(MoveFileW(path("c").c_str(), path("nodir/d").c_str()));
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_PATH_NOT_FOUND);
}

TEST_F(W32FileTest, DeleteAndDirectories)
{
    spit(dir / "f", "x");
    EXPECT_TRUE(DeleteFileW(path("f").c_str()));
    // The second delete meets a name that is gone in a directory that exists, which gives 2; with
    // the directory missing as well it is 3.
    EXPECT_FALSE(DeleteFileW(path("f").c_str()));
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(DeleteFileW(path("nodir/f").c_str()));
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_PATH_NOT_FOUND);

    EXPECT_TRUE(CreateDirectoryW(path("d").c_str(), nullptr));
    EXPECT_FALSE(CreateDirectoryW(path("d").c_str(), nullptr));
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_ALREADY_EXISTS);
    EXPECT_FALSE(CreateDirectoryW(path("x/y").c_str(), nullptr));
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_PATH_NOT_FOUND);

    // A directory is not deleted by the file call, and the error differs from that for a missing
    // name.
    EXPECT_FALSE(DeleteFileW(path("d").c_str()));
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_ACCESS_DENIED);

    // The directory needs an entry for the refusal. Once that entry is removed, the same call
    // succeeds, which shows that the refusal changed nothing.
    spit(dir / "d" / "inner", "x");
    EXPECT_FALSE(RemoveDirectoryW(path("d").c_str()));
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_DIR_NOT_EMPTY);
    fs::remove(dir / "d" / "inner");
    EXPECT_TRUE(RemoveDirectoryW(path("d").c_str()));
    EXPECT_FALSE(RemoveDirectoryW(path("d").c_str()));
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_FILE_NOT_FOUND);

    spit(dir / "plain", "x");
    // The opposite mix-up: the directory call on a plain file has its own error code and leaves
    // the file to DeleteFileW.
    EXPECT_FALSE(RemoveDirectoryW(path("plain").c_str()));
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_DIRECTORY);
}

TEST_F(W32FileTest, AttributesAndTimes)
{
    spit(dir / "f", "12345");
    fs::create_directory(dir / "d");

    WIN32_FILE_ATTRIBUTE_DATA fa;
    ASSERT_TRUE(GetFileAttributesExW(path("f").c_str(), GetFileExInfoStandard, &fa));
    EXPECT_FALSE(fa.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_EQ(fa.nFileSizeLow, 5u);
    EXPECT_EQ(fa.nFileSizeHigh, 0u);
    ASSERT_TRUE(GetFileAttributesExW(path("d").c_str(), GetFileExInfoStandard, &fa));
    EXPECT_TRUE(fa.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_FALSE(GetFileAttributesExW(path("none").c_str(), GetFileExInfoStandard, &fa));
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_FILE_NOT_FOUND);

    // Links are followed and marked, so that callers can leave them alone;
    // one that leads nowhere is missing.
    fs::create_directory_symlink(dir / "d", dir / "ld");
    // Made after the checks on "f" and "d", whose own attributes must stay free of the reparse
    // bit. The size seen through the link is that of the target, 5, not the length of the link's
    // text.
    fs::create_symlink(dir / "f", dir / "lf");
    fs::create_symlink(dir / "none", dir / "dangling");
    ASSERT_TRUE(GetFileAttributesExW(path("ld").c_str(), GetFileExInfoStandard, &fa));
    EXPECT_TRUE(fa.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_TRUE(fa.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
    ASSERT_TRUE(GetFileAttributesExW(path("lf").c_str(), GetFileExInfoStandard, &fa));
    EXPECT_EQ(fa.nFileSizeLow, 5u);
    EXPECT_TRUE(fa.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
    ASSERT_TRUE(GetFileAttributesExW(path("f").c_str(), GetFileExInfoStandard, &fa));
    EXPECT_FALSE(fa.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
    EXPECT_FALSE(GetFileAttributesExW(path("dangling").c_str(), GetFileExInfoStandard, &fa));
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_FILE_NOT_FOUND);

    // The narrow form answers exactly as the wide one, name by name.
    struct {
        const char *name;
        bool found;
        DWORD attrs; // directory and reparse bits
        DWORD size;
    } cases[] = {
        {"f", true, 0, 5},
        {"d", true, FILE_ATTRIBUTE_DIRECTORY, 0},
        {"ld", true, FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT, 0},
        {"lf", true, FILE_ATTRIBUTE_REPARSE_POINT, 5},
        {"none", false, 0, 0},
        {"dangling", false, 0, 0},
        {"none/x", false, 0, 0},
    };
    const DWORD bits = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
    for (const auto &c : cases) {
        WIN32_FILE_ATTRIBUTE_DATA wa{}, na{};
        BOOL w = GetFileAttributesExW(path(c.name).c_str(), GetFileExInfoStandard, &wa);
        // Kept before the narrow call, which sets the last error anew; for missing names the two
        // codes are compared below.
        DWORD werr = GetLastError();
        BOOL n = GetFileAttributesExA((dir / c.name).c_str(), GetFileExInfoStandard, &na);
        EXPECT_EQ(n != 0, c.found) << c.name;
        EXPECT_EQ(w != 0, c.found) << c.name;
        if (!c.found) {
            EXPECT_EQ(GetLastError(), werr) << c.name;
            continue;
        }
        EXPECT_EQ(na.dwFileAttributes & bits, c.attrs) << c.name;
        EXPECT_EQ(na.dwFileAttributes, wa.dwFileAttributes) << c.name;
        // The size reported for a directory depends on the file system, so it is compared for
        // files alone.
        if (!(c.attrs & FILE_ATTRIBUTE_DIRECTORY)) {
            EXPECT_EQ(na.nFileSizeLow, c.size) << c.name;
        }
        EXPECT_EQ(na.ftLastWriteTime.dwLowDateTime, wa.ftLastWriteTime.dwLowDateTime) << c.name;
    }

    HANDLE h = open("f", GENERIC_WRITE, OPEN_EXISTING);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // 2001-09-09 01:46:40 UTC, 10^9 seconds after 1970.
    uint64_t v = 1000000000ULL * 10000000 + W32_FILETIME_1970;
    // The time is a 64-bit count of 100 ns units, ten million to the second, held in two halves
    // with the low one first.
    FILETIME ft = {(DWORD) v, (DWORD) (v >> 32)};
    // The two null times are the creation and the access time, which are not to be set; the write
    // time is the one read back below.
    ASSERT_TRUE(SetFileTime(h, nullptr, nullptr, &ft));

    BY_HANDLE_FILE_INFORMATION info;
    ASSERT_TRUE(GetFileInformationByHandle(h, &info));
    CloseHandle(h);
    EXPECT_EQ(info.ftLastWriteTime.dwLowDateTime, ft.dwLowDateTime);
    EXPECT_EQ(info.ftLastWriteTime.dwHighDateTime, ft.dwHighDateTime);
    EXPECT_EQ(info.nFileSizeLow, 5u);
    // The symbolic link "lf" points here but does not count; only hard links do.
    EXPECT_EQ(info.nNumberOfLinks, 1u);
    // The helper turns the file time back into seconds since 1970, so the 10^9 that went into v
    // comes out again.
    EXPECT_EQ(zlv_file_mtime(&info), 1000000000);
    EXPECT_NE(zlv_file_uniq(&info), 0u);
}

TEST_F(W32FileTest, InformationByHandleFollowsWritesAndReopens)
{
    spit(dir / "f", "12345");
    spit(dir / "g", "1234567890");

    // What the open learned serves the first question, but a write or a
    // truncation through the handle shows at once.
    HANDLE h = open("f", GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    BY_HANDLE_FILE_INFORMATION info;
    ASSERT_TRUE(GetFileInformationByHandle(h, &info));
    EXPECT_EQ(info.nFileSizeLow, 5u);

    // The old handle is closed before the new open, and the new one is not asked anything before
    // the write. The first question thus comes after the change, when the size the open saw, 5, is
    // already out of date.
    h = (CloseHandle(h), open("f", GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING));
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD done = 0;
    OVERLAPPED at{};
    at.Offset = 5;
    ASSERT_TRUE(WriteFile(h, "678", 3, &done, &at));
    ASSERT_TRUE(GetFileInformationByHandle(h, &info));
    // Three bytes written at offset 5 make 8.
    EXPECT_EQ(info.nFileSizeLow, 8u);

    CloseHandle(h);
    // A fresh handle again, so that the truncation to 2 also falls between the open and the first
    // question.
    h = open("f", GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    LARGE_INTEGER to;
    to.QuadPart = 2;
    ASSERT_TRUE(SetFilePointerEx(h, to, nullptr, FILE_BEGIN));
    ASSERT_TRUE(SetEndOfFile(h));
    ASSERT_TRUE(GetFileInformationByHandle(h, &info));
    EXPECT_EQ(info.nFileSizeLow, 2u);

    // A file closed unasked and another opened on the same number: the
    // answer is about the file the handle now names.
    CloseHandle(h);
    HANDLE f = open("f", GENERIC_READ, OPEN_EXISTING);
    ASSERT_NE(f, INVALID_HANDLE_VALUE);
    // The value of f is used on purpose after this close: it stands for a descriptor number that
    // another file is about to get.
    CloseHandle(f);
    // Opened with the system call, not through the layer, so the layer has no chance to learn of
    // the new file. POSIX hands out the lowest free number, which is the one just closed; the
    // assertion makes sure of it, as the check below means nothing otherwise.
    int g = ::open((dir / "g").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(g, w32_fd_from_handle(f)) << "the lowest free number is given again";
    ASSERT_TRUE(GetFileInformationByHandle(f, &info));
    // "g" has ten bytes while "f" was cut to two, so an answer left over from the earlier open
    // would show.
    EXPECT_EQ(info.nFileSizeLow, 10u);
    ::close(g);
}

// The record GetFileInformationByHandle gives for what fstat(2) says now.
void
expect_info_is_fstat(HANDLE h, const char *when)
{
    // The failed assertions below return from this helper alone and the calling test goes on, so
    // the trace tells at which step it happened.
    SCOPED_TRACE(when);
    BY_HANDLE_FILE_INFORMATION info;
    ASSERT_TRUE(GetFileInformationByHandle(h, &info));
    struct stat st;
    ASSERT_EQ(fstat(w32_fd_from_handle(h), &st), 0);
    EXPECT_EQ(((uint64_t) info.nFileSizeHigh << 32) | info.nFileSizeLow, (uint64_t) st.st_size);
    EXPECT_EQ(((uint64_t) info.nFileIndexHigh << 32) | info.nFileIndexLow, (uint64_t) st.st_ino);
    EXPECT_EQ(info.nNumberOfLinks, (DWORD) st.st_nlink);
    EXPECT_EQ(info.dwVolumeSerialNumber, (DWORD) st.st_dev);
    uint64_t mtime =
        ((uint64_t) info.ftLastWriteTime.dwHighDateTime << 32) | info.ftLastWriteTime.dwLowDateTime;
    // Nanoseconds are cut down to whole units of 100: 250 ns count as 2. Both sides must round the
    // same way, or nearly every comparison would fail.
    EXPECT_EQ(mtime, W32_FILETIME_1970 + (uint64_t) st.st_mtim.tv_sec * 10000000u
                         + (uint64_t) st.st_mtim.tv_nsec / 100);
    // Read-only means that no class may write: 0444 has the attribute, while 0644 does not because
    // its owner may write.
    EXPECT_EQ((info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0, (st.st_mode & 0222) == 0);
}

// What the open learned answers the question that follows it only while
// it is still what the file says: a change this thread makes in between,
// through this handle, another one or a name, shows at once.
TEST_F(W32FileTest, InformationByHandleIsWhatFstatSays)
{
    spit(dir / "f", "12345");
    std::string name = (dir / "f").string();
    // Opens an existing file through the narrow call. Each step below opens a fresh handle, makes
    // one change and then asks, because the first question after an open is the one that could be
    // answered from what the open saw.
    auto open_a = [&](DWORD access) {
        return CreateFileA(name.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    };

    HANDLE h = open_a(GENERIC_READ | GENERIC_WRITE);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    expect_info_is_fstat(h, "just opened");

    DWORD done = 0;
    OVERLAPPED at{};
    at.Offset = 5;
    ASSERT_TRUE(WriteFile(h, "678", 3, &done, &at));
    expect_info_is_fstat(h, "after a write through the handle");
    CloseHandle(h);

    // The writing handle is opened before the one that is asked, so nothing but the write happens
    // between the second open and its question.
    HANDLE other = open_a(GENERIC_WRITE);
    ASSERT_NE(other, INVALID_HANDLE_VALUE);
    h = open_a(GENERIC_READ);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // The file has 8 bytes by now, so these four bring it to 12.
    at.Offset = 8;
    ASSERT_TRUE(WriteFile(other, "9abc", 4, &done, &at));
    expect_info_is_fstat(h, "after a write through another handle");
    CloseHandle(h);

    h = open_a(GENERIC_READ);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // This handle has made positioned writes only, so its file pointer is still at 0 and the file
    // is cut to nothing.
    ASSERT_TRUE(SetEndOfFile(other));
    expect_info_is_fstat(h, "after another handle truncated the file");
    CloseHandle(other);
    CloseHandle(h);

    // The hard link is made before the open, which therefore sees two links. Deleting "g" by name
    // leaves one, a change that touches neither the content nor this handle.
    ASSERT_EQ(link(name.c_str(), (dir / "g").c_str()), 0);
    h = open_a(GENERIC_READ);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(DeleteFileW(path("g").c_str()));
    expect_info_is_fstat(h, "after a link was deleted");
    CloseHandle(h);

    h = open_a(GENERIC_READ);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // With no write bit left, the read-only attribute must turn on, although the file was writable
    // when the handle was opened.
    w32_file_mode_t ro = {0444};
    ASSERT_TRUE(SetFileSecurityW(path("f").c_str(), DACL_SECURITY_INFORMATION, &ro));
    expect_info_is_fstat(h, "after the mode changed");
    CloseHandle(h);
}

// The narrow open takes the bytes of the name as they are: the file the
// wide form of the same name opens, also for names that are no UTF-8.
TEST_F(W32FileTest, NarrowOpenTakesTheNameBytes)
{
    // A byte that is no part of valid UTF-8 becomes the unit 0xdc00 + byte, so ff is dcff. In
    // "a\xc3" the sequence is cut short, so just its lead byte is replaced. The bytes ed b2 80
    // would decode to the surrogate dc80, which UTF-8 forbids, so each of the three is replaced by
    // itself.
    struct {
        std::string name;
        std::u16string wide; // its form under the name codec
    } cases[] = {{"plain", u"plain"},
                 {"\xc3\xa4", u"\u00e4"},
                 {"\xff", u"\xdcff"},
                 {"a\xc3", u"a\xdcc3"},
                 {"\xed\xb2\x80", u"\xdced\xdcb2\xdc80"}};
    for (const auto &c : cases) {
        const std::string &name = c.name;
        SCOPED_TRACE(name);
        std::string full = (dir / name).string();
        // CREATE_NEW fails on an existing name, so success shows that the bytes did not fall
        // together with those of an earlier row.
        HANDLE h = CreateFileA(full.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        EXPECT_TRUE(fs::exists(fs::path(full)));
        CloseHandle(h);

        // The name part comes from the table because W() can't convert broken bytes.
        std::u16string wide = W(dir.string() + "/") + c.wide;
        h = CreateFileW(wide.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        struct stat a, b;
        ASSERT_EQ(fstat(w32_fd_from_handle(h), &a), 0);
        ASSERT_EQ(stat(full.c_str(), &b), 0);
        // The same inode number shows that both forms reached one file and not two with similar
        // names.
        EXPECT_EQ(a.st_ino, b.st_ino);
        CloseHandle(h);
    }

    // Missing files and directories keep their two codes.
    std::string missing = (dir / "none").string();
    EXPECT_EQ(CreateFileA(missing.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_FILE_NOT_FOUND);
    missing = (dir / "nodir" / "x").string();
    EXPECT_EQ(CreateFileA(missing.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(CreateFileA(nullptr, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_INVALID_PARAMETER);
}

TEST_F(W32FileTest, LongPathNameIsTheNameWhenItExists)
{
    spit(dir / "f", "x");
    std::u16string name = path("f");
    char16_t buf[512];

    // When the name fits, the result is its length without the zero; when the buffer is too small,
    // it is the size needed with it. Callers tell the two apart by comparing with the size they
    // passed; 0 means failure.
    DWORD n = GetLongPathNameW(name.c_str(), buf, 512);
    EXPECT_EQ(n, name.size());
    EXPECT_EQ(std::u16string(buf, n), name);

    // Too small: the size needed with the zero.
    EXPECT_EQ(GetLongPathNameW(name.c_str(), buf, 3), name.size() + 1);

    EXPECT_EQ(GetLongPathNameW(path("none").c_str(), buf, 512), 0u);
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(GetLongPathNameW(path("nodir/x").c_str(), buf, 512), 0u);
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_PATH_NOT_FOUND);
}

// Lists the names matching a pattern in the order the search gives them. Through err the caller
// learns why the listing ended: the error of the first call if nothing was found, or else the one
// that stopped the loop.
std::vector<std::string>
find_all(const std::u16string &pattern, DWORD *err = nullptr)
{
    std::vector<std::string> names;
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW(pattern.c_str(), &fd);
    if (h == INVALID_HANDLE_VALUE) {
        if (err) {
            *err = GetLastError();
        }
        return names;
    }
    // The first call already delivers a match, so it is stored before the next one is fetched. The
    // error is read before FindClose, which could change it.
    do {
        names.push_back(U8(fd.cFileName));
    } while (FindNextFileW(h, &fd));
    if (err) {
        *err = GetLastError();
    }
    EXPECT_TRUE(FindClose(h));
    return names;
}

TEST_F(W32FileTest, FindWildcardsAndSortedOrder)
{
    for (const char *n : {"b.conf", "a.conf", "B.conf", "ab", "a", "abc.txt", "x.conf.bak",
                          "\xc3\xa9t\xc3\xa9.conf", ".hidden"})
    {
        // One byte of content, the size the record of "a.conf" is checked for at the end.
        spit(dir / n, "x");
    }
    fs::create_directory(dir / "sub.conf");

    using V = std::vector<std::string>;
    // Names are expected in byte order: dots, then capitals, then small letters, and the accented
    // name last since it starts with c3. Matching heeds case, "*.*" also takes names without a
    // dot, and '?' stands for a character and not a byte, so "?t?" fits the accented name whose
    // letters take two bytes each.
    struct {
        const char *pattern;
        V names;
    } cases[] = {
        {"*.conf", V{"B.conf", "a.conf", "b.conf", "sub.conf", "\xc3\xa9t\xc3\xa9.conf"}},
        {"a?", V{"ab"}},
        {"?.conf", V{"B.conf", "a.conf", "b.conf"}},
        {"?t?.conf", V{"\xc3\xa9t\xc3\xa9.conf"}},
        {"??t?.conf", V{}},
        {"a*", V{"a", "a.conf", "ab", "abc.txt"}},
        {"*b*", V{"ab", "abc.txt", "b.conf", "sub.conf", "x.conf.bak"}},
        {"*.*", V{".", "..", ".hidden", "B.conf", "a", "a.conf", "ab", "abc.txt", "b.conf",
                  "sub.conf", "x.conf.bak", "\xc3\xa9t\xc3\xa9.conf"}},
        {"a", V{"a"}},
        {"A", V{}},
        {"*.CONF", V{}},
        {"*.conf*",
         V{"B.conf", "a.conf", "b.conf", "sub.conf", "x.conf.bak", "\xc3\xa9t\xc3\xa9.conf"}},
    };

    for (auto &c : cases) {
        SCOPED_TRACE(c.pattern);
        DWORD err = 0;
        V got = find_all(path(c.pattern), &err);
        EXPECT_EQ(got, c.names);
        // A search that finds nothing fails at once with "file not found"; one that found
        // something ends with "no more files".
        EXPECT_EQ(err,
                  c.names.empty() ? (DWORD) ERROR_FILE_NOT_FOUND : (DWORD) ERROR_NO_MORE_FILES);
    }

    WIN32_FIND_DATAW fd;
    // Without a wildcard the search finds the one entry of that name, and its record carries the
    // attributes and size.
    HANDLE h = FindFirstFileW(path("sub.conf").c_str(), &fd);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
    FindClose(h);
    h = FindFirstFileW(path("a.conf").c_str(), &fd);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(fd.nFileSizeLow, 1u);
    FindClose(h);
}

// Names that are no UTF-8 are listed: each such byte is one character (for
// '?') and comes as the unit U+DC00 + byte, which names the file again.
TEST_F(W32FileTest, FindListsNamesThatAreNotUtf8)
{
    for (const char *n : {"\xffx", "\xc3\x28.conf", "\xe9t\xc3\xa9.conf", "ok"}) {
        spit(dir / n, n);
    }

    struct {
        const char *pattern;
        std::vector<std::u16string> units;
    } cases[] = {
        {"?x", {u"\xdcffx"}},
        {"??.conf", {u"\xdcc3(.conf"}},
        {"?t?.conf", {u"\xdce9t\u00e9.conf"}},
        {"*.conf", {u"\xdcc3(.conf", u"\xdce9t\u00e9.conf"}},
        {"??", {u"..", u"ok", u"\xdcffx"}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.pattern);
        std::vector<std::u16string> got;
        WIN32_FIND_DATAW fd;
        HANDLE h = FindFirstFileW(path(c.pattern).c_str(), &fd);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        do {
            // The raw units are kept, since U8() would write dcff as three bytes and lose the link
            // to the one byte in the name.
            got.emplace_back(fd.cFileName);
        } while (FindNextFileW(h, &fd));
        FindClose(h);
        EXPECT_EQ(got, c.units);

        // Each listed name opens the file it came from.
        for (auto &u : got) {
            // The parent directory can't be opened here, as the open below does not ask for backup
            // semantics.
            if (u == u"..") {
                continue;
            }
            std::u16string full = W(dir.string() + "/") + u;
            HANDLE f =
                CreateFileW(full.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
            EXPECT_NE(f, INVALID_HANDLE_VALUE);
            CloseHandle(f);
        }
    }
}

TEST_F(W32FileTest, FindErrors)
{
    DWORD err = 0;
    EXPECT_TRUE(find_all(path("nodir/*"), &err).empty());
    EXPECT_EQ(err, (DWORD) ERROR_PATH_NOT_FOUND);
    EXPECT_TRUE(find_all(path("*.none"), &err).empty());
    EXPECT_EQ(err, (DWORD) ERROR_FILE_NOT_FOUND);

    EXPECT_FALSE(FindClose(INVALID_HANDLE_VALUE));
    // Descriptor 1 is a file handle and not a search, so the handle must be refused; the error is
    // about the handle even though the record is null too.
    EXPECT_FALSE(FindNextFileW(w32_handle_from_fd(1), nullptr));
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_INVALID_HANDLE);
}

TEST_F(W32FileTest, FindStarIsNotExponential)
{
    // Every star can match at many places in a row of sixty equal letters, and no "b" ends the
    // name. A matcher that tried all combinations before giving up would not finish in any useful
    // time, so getting past the call is the real check.
    spit(dir / std::string(60, 'a'), "x");
    DWORD err;
    auto got = find_all(path("*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b"), &err);
    EXPECT_TRUE(got.empty());
}

TEST_F(W32FileTest, FreeSpaceAndCurrentDirectory)
{
    ULARGE_INTEGER avail, total, tfree;
    ASSERT_TRUE(GetDiskFreeSpaceExW(path("").c_str(), &avail, &total, &tfree));
    EXPECT_GT(total.QuadPart, 0u);
    // The space available to the caller may be less than the free space, because file systems can
    // hold some back for the superuser.
    EXPECT_LE(avail.QuadPart, tfree.QuadPart);
    // The totals may be null when they are not wanted, so the error is about the missing
    // directory.
    EXPECT_FALSE(GetDiskFreeSpaceExW(path("none/x").c_str(), &avail, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_PATH_NOT_FOUND);

    DWORD spc, bps, nf, nc;
    ASSERT_TRUE(GetDiskFreeSpaceW(path("").c_str(), &spc, &bps, &nf, &nc));
    EXPECT_GE((uint64_t) spc * bps, 512u);

    char16_t buf[4096];
    DWORD n = GetCurrentDirectoryW(4096, buf);
    ASSERT_GT(n, 0u);
    EXPECT_EQ(U8(buf), fs::current_path().string());
    // One unit has no room for the name, so the call returns the size needed with the zero; above,
    // with enough room, n was the length without it.
    EXPECT_EQ(GetCurrentDirectoryW(1, buf), n + 1);
}

TEST_F(W32FileTest, FileBackedMapping)
{
    HANDLE f = open("map", GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS);
    ASSERT_NE(f, INVALID_HANDLE_VALUE);

    // A writable mapping larger than its file grows the file.
    HANDLE m = CreateFileMappingA(f, nullptr, PAGE_READWRITE, 0, 8192, nullptr);
    // Here failure is null, unlike the INVALID_HANDLE_VALUE of the file calls.
    ASSERT_NE(m, nullptr);
    // The growth comes with the mapping itself, before any view is made.
    EXPECT_EQ(fs::file_size(dir / "map"), 8192u);
    // Closed before the view is mapped: the mapping must hold on to the file by itself.
    EXPECT_TRUE(CloseHandle(f));

    // A length of 0 maps everything from the offset to the end of the mapping, here all 8192
    // bytes.
    char *p = (char *) MapViewOfFile(m, FILE_MAP_WRITE, 0, 0, 0);
    ASSERT_NE(p, nullptr);
    // The view outlives the mapping handle.
    EXPECT_TRUE(CloseHandle(m));
    memcpy(p + 100, "mapped", 6);
    EXPECT_TRUE(UnmapViewOfFile(p));
    // After the first call the address belongs to no view, so a second one is an error and must
    // not unmap whatever might lie there later.
    EXPECT_FALSE(UnmapViewOfFile(p));
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_INVALID_ADDRESS);

    // The view is shared with the file, so bytes stored in memory at 100 are read back at the same
    // offset of the file.
    EXPECT_EQ(slurp(dir / "map").substr(100, 6), "mapped");
}

TEST_F(W32FileTest, MappingArguments)
{
    HANDLE f = open("empty", GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS);
    ASSERT_NE(f, INVALID_HANDLE_VALUE);
    // A size of 0 asks for the size of the file, and an empty file leaves nothing to map.
    EXPECT_EQ(CreateFileMappingA(f, nullptr, PAGE_READWRITE, 0, 0, nullptr), nullptr);
    EXPECT_EQ(CreateFileMappingA(f, nullptr, PAGE_READWRITE, 0, 4096, "Global\\x"), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_NOT_SUPPORTED);

    // Still null with read access, because the file is still empty: the refused named mapping did
    // not make it grow.
    HANDLE m = CreateFileMappingA(f, nullptr, PAGE_READONLY, 0, 0, nullptr);
    EXPECT_EQ(m, nullptr);

    m = CreateFileMappingA(f, nullptr, PAGE_READWRITE, 0, 65536 * 2, nullptr);
    ASSERT_NE(m, nullptr);
    // Offsets follow the 64 KB granularity; views stay inside the mapping.
    EXPECT_EQ(MapViewOfFile(m, FILE_MAP_WRITE, 0, 4096, 4096), nullptr);
    // The offset is allowed, but 65536 + 65537 is 131073, one byte more than the mapping has.
    EXPECT_EQ(MapViewOfFile(m, FILE_MAP_WRITE, 0, 65536, 65537), nullptr);
    // From the middle of the mapping to its end, 65536 bytes. The address is kept, as the next
    // steps ask for it while it is taken and again once it is free.
    void *v = MapViewOfFile(m, FILE_MAP_WRITE, 0, 65536, 0);
    ASSERT_NE(v, nullptr);

    // A view at a taken address is refused, never placed over it.
    EXPECT_EQ(MapViewOfFileEx(m, FILE_MAP_WRITE, 0, 0, 4096, v), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_INVALID_ADDRESS);
    EXPECT_TRUE(UnmapViewOfFile(v));

    // The same request as the refused one, now that the old view is gone; the new view must be
    // exactly at v and not merely near it.
    void *at = MapViewOfFileEx(m, FILE_MAP_WRITE, 0, 0, 4096, v);
    EXPECT_EQ(at, v);
    EXPECT_TRUE(UnmapViewOfFile(at));

    EXPECT_TRUE(CloseHandle(m));
    EXPECT_TRUE(CloseHandle(f));

    // Memory without a file.
    m = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, nullptr);
    ASSERT_NE(m, nullptr);
    int *q = (int *) MapViewOfFile(m, FILE_MAP_WRITE, 0, 0, 0);
    ASSERT_NE(q, nullptr);
    q[10] = 42;
    EXPECT_EQ(q[10], 42);
    EXPECT_TRUE(UnmapViewOfFile(q));
    EXPECT_TRUE(CloseHandle(m));
}

// The process umask for the length of a scope.
struct umask_scope {
    // Keeps what umask() returned, the mask in force before, so that the destructor can put it
    // back, also when a failed assertion leaves the test early. The mask belongs to the whole
    // process, so files created meanwhile by other threads are affected too.
    mode_t old;
    explicit umask_scope(mode_t m) : old(umask(m)) {}
    ~umask_scope() { umask(old); }
};

mode_t
mode_of(const fs::path &p)
{
    struct stat st;
    EXPECT_EQ(stat(p.c_str(), &st), 0);
    // Twelve bits are kept, not nine, so that a setuid bit that was not dropped would show in the
    // comparison.
    return st.st_mode & 07777;
}

TEST_F(W32FileTest, CreatedFilesAndDirectoriesTakeTheModeAskedFor)
{
    // Fixed so that the expected modes do not depend on the environment of the test run.
    umask_scope mask(022);

    // Files get what was asked less the umask: 0666 without 022 is 0644. The setuid bit is not
    // passed on, so 04755 gives 0755. Directories also get the search bit for each class that may
    // read: 0640 becomes 0750, and 0666 becomes 0777 and then 0755.
    struct {
        const char *name;
        bool dir;
        bool given; // with a descriptor
        DWORD asked;
        mode_t want; // after the umask
    } cases[] = {
        {"f-default", false, false, 0, 0644}, {"f-0600", false, true, 0600, 0600},
        {"f-0640", false, true, 0640, 0640},  {"f-0666", false, true, 0666, 0644},
        {"f-0604", false, true, 0604, 0604},  {"f-setuid", false, true, 04755, 0755},
        {"d-default", true, false, 0, 0755},  {"d-0600", true, true, 0600, 0700},
        {"d-0640", true, true, 0640, 0750},   {"d-0604", true, true, 0604, 0705},
        {"d-0666", true, true, 0666, 0755},
    };

    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        w32_file_mode_t m = {c.asked};
        // The attributes only point to the mode, so m must live until the creation call has
        // returned.
        SECURITY_ATTRIBUTES sa = {sizeof(sa), &m, FALSE};
        if (c.dir) {
            ASSERT_TRUE(CreateDirectoryW(path(c.name).c_str(), c.given ? &sa : nullptr));
        } else {
            HANDLE h = CreateFileW(path(c.name).c_str(), GENERIC_WRITE, 0, c.given ? &sa : nullptr,
                                   CREATE_NEW, 0, nullptr);
            ASSERT_NE(h, INVALID_HANDLE_VALUE);
            CloseHandle(h);
        }
        EXPECT_EQ(mode_of(dir / c.name), c.want);
    }

    // Attributes without a descriptor are the default, and opening an
    // existing file leaves its mode alone.
    SECURITY_ATTRIBUTES none = {sizeof(none), nullptr, FALSE};
    HANDLE h = CreateFileW(path("plain").c_str(), GENERIC_WRITE, 0, &none, CREATE_NEW, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    EXPECT_EQ(mode_of(dir / "plain"), 0644u);

    // The mode asked for differs from the 0644 the file has, so a descriptor wrongly applied to an
    // existing file would show, also when CREATE_ALWAYS empties it.
    w32_file_mode_t m = {0600};
    SECURITY_ATTRIBUTES sa = {sizeof(sa), &m, FALSE};
    for (DWORD disposition : {OPEN_ALWAYS, CREATE_ALWAYS}) {
        h = CreateFileW(path("plain").c_str(), GENERIC_WRITE, 0, &sa, disposition, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), (DWORD) ERROR_ALREADY_EXISTS);
        CloseHandle(h);
        EXPECT_EQ(mode_of(dir / "plain"), 0644u);
    }
}

TEST_F(W32FileTest, SetFileSecurityGivesTheModeOfACreation)
{
    // A different mask from the test above, taking everything from others: 0604 becomes 0600, and
    // a directory asked for with 0644 becomes 0755 and then 0750.
    umask_scope mask(027);
    spit(dir / "f", "x");
    fs::create_directory(dir / "d");

    struct {
        const char *name;
        DWORD asked;
        mode_t want;
    } cases[] = {
        {"f", 0600, 0600}, {"f", 0666, 0640}, {"f", 0604, 0600},
        {"d", 0600, 0700}, {"d", 0644, 0750},
    };
    // The rows change the same two entries in turn. Going from 0600 to 0640 shows that a mode is
    // replaced and not just narrowed.
    for (auto &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.asked));
        w32_file_mode_t m = {c.asked};
        ASSERT_TRUE(SetFileSecurityW(path(c.name).c_str(), DACL_SECURITY_INFORMATION, &m));
        EXPECT_EQ(mode_of(dir / c.name), c.want);
    }

    w32_file_mode_t m = {0600};
    EXPECT_FALSE(SetFileSecurityW(path("none").c_str(), DACL_SECURITY_INFORMATION, &m));
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(SetFileSecurityW(path("none/x").c_str(), DACL_SECURITY_INFORMATION, &m));
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_PATH_NOT_FOUND);
    // The file exists and the mode is valid, but no part of the security information is selected,
    // so the call is refused rather than passed as a change of nothing.
    EXPECT_FALSE(SetFileSecurityW(path("f").c_str(), 0, &m));
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(SetFileSecurityW(path("f").c_str(), DACL_SECURITY_INFORMATION, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_INVALID_PARAMETER);
}

TEST_F(W32FileTest, InvalidWideNamesFail)
{
    // A lone surrogate has no UTF-8 form.
    std::u16string bad = path("x");
    // This is a high surrogate with nothing after it, unlike the low units such as dcff that stand
    // for single bytes of a name. CREATE_NEW on an unused name would otherwise succeed, so the
    // failure is due to the conversion.
    bad.push_back((char16_t) 0xd800);
    EXPECT_EQ(CreateFileW(bad.c_str(), GENERIC_READ, 0, nullptr, CREATE_NEW, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_NO_UNICODE_TRANSLATION);
}

} // namespace
