// files_test.cpp -- the platform's file functions over real files: name
// conversions in both directions (stack and heap buffers, names that are
// no UTF-8 and their round trip),
// the alias check, opens, positioned reads and writes and their offsets,
// chains written as gathered runs, replacing a file through a ".DELETE"
// name (also when the new file cannot be moved in), directory listings,
// wildcard searches, file information and times, mappings, free space and
// the current directory.
#include "core/zlv_core.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

// Keeps what the code under test logs, one entry per writer call with its level, so a test can
// check both that a failure was reported and that a normal path stayed silent.
struct captured_t {
    std::vector<std::pair<zlv_uint_t, std::string>> lines;

    // Counts lines, not occurrences: a line that holds the part twice still adds 1. An empty part
    // would match each line.
    size_t
    count(const std::string &part) const
    {
        size_t n = 0;
        for (auto &l : lines) {
            n += l.second.find(part) != std::string::npos;
        }
        return n;
    }
};

// Runs as the log's writer, so log->wdata must point to a live captured_t. The text is copied by
// its length, so the buffer needs no terminating zero and may be reused after the call.
void
capture_writer(zlv_log_t *log, zlv_uint_t level, u_char *buf, size_t len)
{
    static_cast<captured_t *>(log->wdata)
        ->lines.emplace_back(level, std::string((char *) buf, len));
}

// Reads in binary mode, so bytes come back unchanged. A file that cannot be opened gives an empty
// string and no error, so a failed comparison with "" as the result can also mean a missing file.
std::string
slurp(const fs::path &p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Creates the file or truncates an old one. The stream is closed by its destructor on return, so
// the content is there for the next open. A missing directory makes it write nothing without a
// message, so tests create directories first.
void
spit(const fs::path &p, const std::string &text)
{
    std::ofstream out(p, std::ios::binary);
    out << text;
}

// Only borrows the string's storage: the pointer holds as long as the string lives and is not
// changed. A temporary passed here lasts to the end of the full expression, which is enough for a
// single call but not for a stored pointer.
u_char *
cs(const std::string &s)
{
    return (u_char *) s.c_str();
}

// The wide form through the function under test, in a vector.
std::u16string
wide(const std::string &s)
{
    WCHAR buf[ZLV_UTF16_BUFLEN];
    // In: the room in units. Out: the units written, counting the terminating zero, hence the len
    // - 1 below.
    size_t len = ZLV_UTF16_BUFLEN;
    WCHAR *w = zlv_utf8_to_wide(buf, cs(s), &len, 0);
    EXPECT_NE(w, nullptr);
    if (w == nullptr) {
        return u"";
    }
    std::u16string r(w, len - 1);
    // A result other than the caller's buffer was allocated because the name did not fit, and the
    // caller must free it. The copy in r is made before that.
    if (w != buf) {
        free(w);
    }
    return r;
}

// Gives each test an empty directory of its own and a log that writes into memory. SetUp ties the
// log to the fixture's captured lines, and file_record hands the same log to the file records, so
// messages from reads and writes end up in captured.
class FilesTest : public ::testing::Test {
  protected:
    fs::path dir;
    std::string d; // dir as text with a trailing '/'
    zlv_log_t log{};
    captured_t captured;

    void
    SetUp() override
    {
        // Keeps messages from going to the standard error stream as well; the tests look at
        // captured only.
        zlv_use_stderr = 0;
        // Notices and more severe lines are let through. A test that needs debug lines raises the
        // level itself, as the chain test does.
        log.log_level = ZLV_LOG_NOTICE;
        log.writer = capture_writer;
        log.wdata = &captured;

        // The process id and the test's name keep test programs that run at the same time out of
        // each other's files.
        dir = fs::temp_directory_path()
              / ("zlv_files_test_" + std::to_string(getpid()) + "_"
                 + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        // A run that was killed may have left a directory under the same process id, and old files
        // in it would disturb the listings and the existence checks.
        fs::remove_all(dir);
        fs::create_directories(dir);
        d = dir.string() + "/";
    }

    void
    TearDown() override
    {
        fs::remove_all(dir);
    }

    // The record points into name, so the caller's string must outlive it. The rest is zero, which
    // makes f.offset start at 0; the offset checks count from there.
    zlv_file_t
    file_record(const std::string &name, zlv_fd_t fd)
    {
        zlv_file_t f{};
        f.fd = fd;
        f.name.data = cs(name);
        f.name.len = name.size();
        f.log = &log;
        return f;
    }
};

// ---- conversions ---------------------------------------------------------

TEST(Utf16Decode, Cases)
{
    // n is how many units the decoder may read and advance how many it must consume. 0xffffffff
    // marks a unit that is no character, consumed as one unit; 0xfffffffe marks a high surrogate
    // at the end of the input, where nothing is consumed so that the caller can come back with
    // more. A pair is combined as 0xd83d, 0xde00: (0x3d << 10) + 0x200 + 0x10000 = 0x1f600.
    struct {
        std::u16string in;
        size_t n;
        uint32_t cp;
        size_t advance;
    } cases[] = {
        {u"A", 1, 'A', 1},
        {u"\u00e9", 1, 0xe9, 1},
        {u"\uffff", 1, 0xffff, 1},
        {std::u16string{(char16_t) 0xdc00, 'x'}, 2, 0xffffffff, 1},
        {std::u16string{(char16_t) 0xd83d}, 1, 0xfffffffe, 0},
        {std::u16string{(char16_t) 0xd83d, (char16_t) 0xde00}, 2, 0x1f600, 2},
        {std::u16string{(char16_t) 0xd800, (char16_t) 0xdc00}, 2, 0x10000, 2},
        {std::u16string{(char16_t) 0xdbff, (char16_t) 0xdfff}, 2, 0x10ffff, 2},
        {std::u16string{(char16_t) 0xd83d, 'x'}, 2, 0xffffffff, 1},
    };
    for (auto &c : cases) {
        const WCHAR *p = c.in.c_str();
        EXPECT_EQ(zlv_utf16_decode(&p, c.n), c.cp);
        // The decoder moves the caller's pointer, so the distance from the start is the number of
        // units it took. A wrong distance would make a loop over a name skip a character or never
        // end.
        EXPECT_EQ((size_t) (p - c.in.c_str()), c.advance);
    }
}

TEST(Utf8ToWide, StackBufferBoundary)
{
    // 255 characters and the zero fill the 256 units exactly.
    std::string s(255, 'a');
    WCHAR buf[ZLV_UTF16_BUFLEN];
    size_t len = ZLV_UTF16_BUFLEN;
    EXPECT_EQ(zlv_utf8_to_wide(buf, cs(s), &len, 0), buf);
    EXPECT_EQ(len, 256u);

    // One more moves to the heap, keeping what was converted.
    s += 'b';
    // The call before replaced len with the units it wrote, so the room has to be set again before
    // each conversion.
    len = ZLV_UTF16_BUFLEN;
    WCHAR *w = zlv_utf8_to_wide(buf, cs(s), &len, 0);
    ASSERT_NE(w, nullptr);
    EXPECT_NE(w, buf);
    EXPECT_EQ(len, 257u);
    EXPECT_EQ(w[0], u'a');
    // Units 0 to 254 were converted into the stack buffer before the room ran out and must have
    // been copied. Unit 255 is the first one that could not stay there, since the zero needs a
    // place after it.
    EXPECT_EQ(w[255], u'b');
    EXPECT_EQ(w[256], 0);
    free(w);

    // A pair that would take the last unit moves to the heap too.
    s = std::string(254, 'a') + "\xf0\x9f\x98\x80";
    // 254 letters, 2 units for the pair and the zero make 257, one more than the buffer holds. The
    // pair must not be split between the two buffers.
    len = ZLV_UTF16_BUFLEN;
    w = zlv_utf8_to_wide(buf, cs(s), &len, 0);
    ASSERT_NE(w, nullptr);
    EXPECT_NE(w, buf);
    EXPECT_EQ(len, 257u);
    EXPECT_EQ(w[254], 0xd83d);
    EXPECT_EQ(w[255], 0xde00);
    free(w);
}

TEST(Utf8ToWide, HeapBufferKeepsTheReserve)
{
    // A directory name converted with 2 units reserved for "/*".
    std::string s(300, 'x');
    WCHAR buf[ZLV_UTF16_BUFLEN];
    // The room passed in leaves out the 2 reserved units, so a name that fits the stack buffer has
    // space for the suffix too. The last argument asks for the same reserve when the name moves to
    // the heap.
    size_t len = ZLV_UTF16_BUFLEN - 2;
    WCHAR *w = zlv_utf8_to_wide(buf, cs(s), &len, 2);
    ASSERT_NE(w, nullptr);
    ASSERT_NE(w, buf);
    // 300 characters and the zero; the reserve is not counted in len.
    EXPECT_EQ(len, 301u);
    // The slash replaces the zero at w[300], the star goes to w[301] and the new zero to w[302],
    // so the allocation has to hold at least 303 units.
    w[len - 1] = u'/';
    w[len] = u'*';
    w[len + 1] = 0; // within the allocation (checked by the sanitizer)
    free(w);
}

// Names are byte strings: valid UTF-8 maps to its characters, any other
// byte to the lone surrogate U+DC00 + byte, and every name comes back.
TEST(NameMapping, RoundTripTable)
{
    // Each row gives a name's bytes and the units they must become. A broken sequence is not
    // swallowed whole: in c3 28 the byte c3 lacks its continuation and becomes U+DCC3, while 28 is
    // read afresh as "(". The same goes for e9 74 c3 a9, where only e9 is stray and the last two
    // bytes still form one character.
    struct {
        std::string bytes;
        std::u16string units;
    } cases[] = {
        {"plain", u"plain"},
        {"caf\xc3\xa9", u"caf\u00e9"},
        {"\xf0\x9f\x98\x80", u"\U0001f600"},
        {"\xef\xbf\xbf", u"\uffff"},
        {"\xf4\x8f\xbf\xbf", u"\U0010ffff"},
        {"\xff", u"\xdcff"},
        {"\x80", u"\xdc80"},
        {"ab\xc3", u"ab\xdcc3"},
        {"\xc3\x28", u"\xdcc3("},
        {"\xc0\xaf", u"\xdcc0\xdcaf"},                     // overlong
        {"\xe0\x80\xaf", u"\xdce0\xdc80\xdcaf"},           // overlong
        {"\xe2\x82", u"\xdce2\xdc82"},                     // cut short
        {"\xf4\x90\x80\x80", u"\xdcf4\xdc90\xdc80\xdc80"}, // above U+10FFFF
        {"\xf8\x88\x80\x80\x80", u"\xdcf8\xdc88\xdc80\xdc80\xdc80"},
        {"\xed\xa0\x80", u"\xdced\xdca0\xdc80"}, // a surrogate
        {"\xed\xb2\x80", u"\xdced\xdcb2\xdc80"}, // the one of byte 0x80
        {"\xe9t\xc3\xa9", u"\xdce9t\u00e9"},     // Latin-1 and UTF-8
        {"nothere\xff", u"nothere\xdcff"},
    };

    for (auto &c : cases) {
        // Without a prefix the name stays in the stack buffer. 300 letters in front push the same
        // bytes past 256 units, so the heap path of the conversion has to treat them alike.
        for (size_t prefix : {0u, 300u}) {
            SCOPED_TRACE(std::to_string(prefix) + " " + c.bytes);
            std::string in = std::string(prefix, 'a') + c.bytes;
            std::u16string want = std::u16string(prefix, u'a') + c.units;

            WCHAR buf[ZLV_UTF16_BUFLEN];
            size_t len = ZLV_UTF16_BUFLEN;
            WCHAR *w = zlv_utf8_to_wide(buf, cs(in), &len, 0);
            ASSERT_NE(w, nullptr);
            EXPECT_EQ(std::u16string(w, len - 1), want);

            u_char out[1024];
            size_t olen = sizeof(out);
            u_char *b = zlv_wide_to_utf8(out, w, &olen, nullptr);
            ASSERT_NE(b, nullptr);
            // olen counts the terminating zero, like len in the other direction.
            EXPECT_EQ(std::string((char *) b, olen - 1), in);

            // The stand-in's own way back, used for every Linux call.
            char pbuf[16];
            // Ownership is told by this flag here, while the two conversions above tell it by
            // returning a pointer other than the buffer. The small buffer makes the long names
            // need an allocation.
            bool heap;
            char *path = w32_wide_to_path(w, pbuf, sizeof(pbuf), &heap);
            ASSERT_NE(path, nullptr);
            EXPECT_EQ(std::string(path), in);

            if (heap) {
                free(path);
            }
            if (b != out) {
                free(b);
            }
            if (w != buf) {
                free(w);
            }
        }
    }
}

// Every string of one and two bytes, and random longer ones, come back.
TEST(NameMapping, EveryShortByteStringRoundTrips)
{
    // Returns a result instead of using EXPECT, so that tens of thousands of cases end in one
    // number and not in a flood of messages. Both buffers are released on each way out that got
    // one; a null from the way back counts as a failure.
    auto round_trip = [](const std::string &in) {
        WCHAR buf[ZLV_UTF16_BUFLEN];
        size_t len = ZLV_UTF16_BUFLEN;
        WCHAR *w = zlv_utf8_to_wide(buf, cs(in), &len, 0);
        if (w == nullptr) {
            return false;
        }
        u_char out[64];
        size_t olen = sizeof(out);
        u_char *b = zlv_wide_to_utf8(out, w, &olen, nullptr);
        // The null check comes first, because the string would otherwise be built from a null
        // pointer.
        bool ok = b != nullptr && std::string((char *) b, olen - 1) == in;
        if (b != nullptr && b != out) {
            free(b);
        }
        if (w != buf) {
            free(w);
        }
        return ok;
    };

    size_t failed = 0;
    // Starts at 1 since a zero byte ends a name. With 255 values for each place this gives 255 +
    // 255 * 255 = 65280 names.
    for (int i = 1; i < 256; i++) {
        failed += !round_trip(std::string(1, (char) i));
        for (int j = 1; j < 256; j++) {
            failed += !round_trip(std::string{(char) i, (char) j});
        }
    }
    // A fixed start value gives the same names in each run, so a failure can be repeated.
    uint32_t seed = 12345;
    for (int n = 0; n < 20000; n++) {
        std::string s;
        // Lengths run from 1 to 12 in turn, enough for several multi-byte sequences, whole or cut
        // short, in one name.
        for (int k = 0; k < 1 + n % 12; k++) {
            // Unsigned arithmetic, so the product wraps at 32 bits by definition.
            seed = seed * 1103515245 + 12345;
            // Mostly bytes that start or continue sequences, some ASCII.
            unsigned b = (seed >> 16) & 0xff;
            // Three of the four remainders turn an ASCII byte into one from 0x80 up, as 0x41 into
            // 0xc1. The remaining ones stay plain, so that broken sequences also meet ASCII bytes.
            if (b < 0x80 && (seed >> 24) % 4 != 0) {
                b |= 0x80;
            }
            // A zero byte would cut the name short in the conversion and make the comparison fail
            // for no good reason.
            s += (char) (b == 0 ? 'x' : b);
        }
        failed += !round_trip(s);
    }
    EXPECT_EQ(failed, 0u);
}

TEST(WideToUtf8, RoundTripAndHeapMove)
{
    // Holds characters of one, two, three and four bytes, so each length is written both into the
    // buffer and on the heap.
    std::string s = "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 end";
    std::u16string w = wide(s);

    u_char buf[64];
    size_t len = sizeof(buf);
    size_t allocated = 0;
    u_char *p = zlv_wide_to_utf8(buf, w.c_str(), &len, &allocated);
    ASSERT_EQ(p, buf);
    EXPECT_EQ(std::string((char *) p, len - 1), s);
    // 0 tells that nothing was allocated and the result lies in the caller's buffer.
    EXPECT_EQ(allocated, 0u);

    // Fewer than 5 bytes before a non-ASCII character: the heap.
    len = 6;
    p = zlv_wide_to_utf8(buf, w.c_str(), &len, &allocated);
    ASSERT_NE(p, nullptr);
    ASSERT_NE(p, buf);
    EXPECT_EQ(std::string((char *) p, len - 1), s);
    // The allocation is sized for the worst case, 4 bytes for each unit and the zero. The text has
    // 13 units, so 4 * 13 + 1 = 53.
    EXPECT_EQ(allocated, 4 * w.size() + 1);
    free(p);

    // No buffer at all.
    len = 0;
    p = zlv_wide_to_utf8(nullptr, w.c_str(), &len, &allocated);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string((char *) p, len - 1), s);
    free(p);

    // The mapping uses U+DC80 to U+DCFF for stray bytes. U+DC01 would stand for byte 0x01, which
    // is ASCII and maps to itself, so no name produces this unit and the way back must refuse it.
    std::u16string bad = u"ab";
    bad.push_back((char16_t) 0xdc01);
    len = sizeof(buf);
    EXPECT_EQ(zlv_wide_to_utf8(buf, bad.c_str(), &len, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_NO_UNICODE_TRANSLATION);

    // A high surrogate cut by the terminator.
    bad = u"ab";
    // The unit after it is the zero, which is no low surrogate. The conversion must stop with an
    // error there and not read on past the end of the string.
    bad.push_back((char16_t) 0xd801);
    len = sizeof(buf);
    EXPECT_EQ(zlv_wide_to_utf8(buf, bad.c_str(), &len, nullptr), nullptr);
}

// ---- the alias check -----------------------------------------------------

TEST_F(FilesTest, AliasNamesAreRefused)
{
    fs::create_directories(dir / "html");
    spit(dir / "html" / "index.html", "index");
    // On Linux these names are files of their own; they must still not open.
    spit(dir / "html" / "index.html.", "dot");
    spit(dir / "html" / "index.html ", "space");
    spit(dir / "html" / "file.txt:stream", "stream");
    fs::create_directories(dir / "d.");
    spit(dir / "d." / "x", "x");

    // Windows drops dots and spaces at the end of a name and reads what follows a colon as a
    // stream, so each of these could reach a file by a second name there. The list has them in the
    // last component and in a directory, alone and mixed. Some exist here and some do not; the
    // answer must be the same.
    const char *refused[] = {"html/index.html.",
                             "html/index.html ",
                             "html/index.html. .",
                             "html/file.txt:stream",
                             "d./x",
                             "html./index.html",
                             "html/index.html::$DATA"};
    for (const char *name : refused) {
        // Clears what an earlier call left, so the code read after the open comes from that open.
        SetLastError(0);
        std::string full = d + name;
        EXPECT_EQ(zlv_open_file(cs(full), ZLV_FILE_RDONLY, ZLV_FILE_OPEN, 0), ZLV_INVALID_FILE)
            << name;
        EXPECT_EQ(GetLastError(), (DWORD) ERROR_FILE_NOT_FOUND) << name;

        zlv_file_info_t fi;
        EXPECT_EQ(zlv_file_info(cs(full), &fi), 0) << name;
        // Deleting goes through the same check as opening; without it a second name could remove
        // the file.
        EXPECT_EQ(zlv_delete_file(cs(full)), 0) << name;
        EXPECT_EQ(GetLastError(), (DWORD) ERROR_FILE_NOT_FOUND) << name;
    }
    // The refused delete must have left the file alone: an error code alone would not show that.
    EXPECT_TRUE(fs::exists(dir / "html" / "index.html."));

    // The components "." and ".." end in a dot but are path steps, not trailing dots, and a
    // doubled slash leaves an empty component. None of them may be taken for an alias.
    const char *allowed[] = {"html/index.html", "html/./index.html", "html//index.html",
                             "html/../html/index.html"};
    for (const char *name : allowed) {
        std::string full = d + name;
        zlv_fd_t fd = zlv_open_file(cs(full), ZLV_FILE_RDONLY, ZLV_FILE_OPEN, 0);
        EXPECT_NE(fd, ZLV_INVALID_FILE) << name;
        zlv_close_file(fd);
    }

    // Case matters: another case is another (missing) file.
    std::string other = d + "HTML/index.html";
    EXPECT_EQ(zlv_open_file(cs(other), ZLV_FILE_RDONLY, ZLV_FILE_OPEN, 0), ZLV_INVALID_FILE);
}

// The open scans the UTF-8 bytes, the other calls the wide form: every
// file name of up to three characters from an alphabet of the characters
// the scan acts on, others, and bytes of multi-byte sequences or of no
// UTF-8, exists here, and opens exactly when the wide scan lets it pass.
TEST_F(FilesTest, OpenRefusesWhatTheWideScanRefuses)
{
    // 8 pieces give 8 + 64 + 512 = 584 names. c3 followed by a4 forms one valid character, while
    // in other orders the same bytes are stray, so both kinds of high bytes meet the dots, spaces
    // and colons.
    const std::string alphabet[] = {"a", ".", " ", ":", "\\", "\xff", "\xc3", "\xa4"};
    std::vector<std::string> names;
    for (const std::string &a : alphabet) {
        names.push_back(a);
        for (const std::string &b : alphabet) {
            names.push_back(a + b);
            for (const std::string &c : alphabet) {
                names.push_back(a + b + c);
            }
        }
    }
    // Through directories too: the state a slash leaves matters.
    fs::create_directories(dir / "x:" / "y");
    spit(dir / "x:" / "y" / "f", "x");
    // Slashes cannot be part of the generated names, so these four bring in directories: a colon
    // before a slash, "." and ".." steps after it, and a dot at the very end.
    for (const char *n : {"x:/y/f", "x:/y/../y/f", "x:/./y/f", "x:/y/f."}) {
        names.emplace_back(n);
    }

    size_t passed = 0;
    for (const std::string &name : names) {
        std::string full = d + name;
        // "." and ".." are directories that exist already and cannot be written as files. The
        // names with a slash use the file made above.
        if (name != "." && name != ".." && name.find('/') == std::string::npos) {
            spit(full, "x");
        }
        std::u16string w = wide(full);
        // The wide scan supplies the expected answer, so the test holds the two scans together
        // instead of repeating their rules. The length passed includes the terminating zero.
        bool pass =
            zlv_win32_refuse_alias_name(w.data(), w.size() + 1, ZLV_ALIAS_SCAN_ONLY) == ZLV_OK;

        SetLastError(0);
        zlv_fd_t fd = zlv_open_file(cs(full), ZLV_FILE_RDONLY, ZLV_FILE_OPEN, 0);
        // Because the names that may pass exist, a failed open means a refusal and not a missing
        // file.
        EXPECT_EQ(fd != ZLV_INVALID_FILE, pass) << full;
        if (fd != ZLV_INVALID_FILE) {
            zlv_close_file(fd);
            passed++;
        } else {
            // A refused name must look like a file that is not there, so a caller handles both in
            // one way.
            EXPECT_EQ(GetLastError(), (DWORD) ERROR_FILE_NOT_FOUND) << full;
        }
    }
    // Both kinds are among the cases.
    EXPECT_GT(passed, names.size() / 4);
    EXPECT_LT(passed, names.size());
}

// The byte scan passes over plain runs a word at a time: a character it
// acts on, alone or as a pair, at every place of names longer than a word
// gets the answer of the wide scan, and so does the file name after it.
TEST_F(FilesTest, OpenScanFindsCharactersAtEveryPlace)
{
    // Single marks, pairs that change the meaning of their neighbour, and a two-byte character
    // that may fall across the border between two words.
    const std::string marks[] = {".", " ", ":", "\\", ". ", " .", "..", ":\\", "\xc3\xa4"};
    size_t passed = 0, cases = 0;
    // The lengths lie around multiples of 8, where a scan by 8-byte words changes from whole words
    // to the remaining bytes.
    for (size_t len : {7, 8, 9, 16, 17, 23}) {
        // at == len puts the mark behind the last letter, the place where a dot or a space counts
        // as trailing; at == 0 puts it right after the directory's slash.
        for (size_t at = 0; at <= len; at++) {
            for (const std::string &m : marks) {
                std::string name(len, 'a');
                name.insert(at, m);
                std::string full = d + name;
                spit(full, "x");
                std::u16string w = wide(full);
                bool pass = zlv_win32_refuse_alias_name(w.data(), w.size() + 1,
                                                        ZLV_ALIAS_SCAN_ONLY) == ZLV_OK;
                zlv_fd_t fd = zlv_open_file(cs(full), ZLV_FILE_RDONLY, ZLV_FILE_OPEN, 0);
                EXPECT_EQ(fd != ZLV_INVALID_FILE, pass) << full;
                if (fd != ZLV_INVALID_FILE) {
                    zlv_close_file(fd);
                    passed++;
                }
                cases++;
            }
        }
    }
    EXPECT_GT(passed, cases / 4);
    EXPECT_LT(passed, cases);
}

TEST_F(FilesTest, AliasCheckScansFromTheFirstSlash)
{
    fs::create_directories(dir / "c:html");
    spit(dir / "c:html" / "file", "x");

    // The current directory belongs to the whole process. It is restored at the end, before
    // TearDown removes the directory it points to, so later tests with relative names are not
    // affected.
    fs::path saved = fs::current_path();
    fs::current_path(dir);

    std::u16string ok = wide("c:html/file");
    // The colon stands before the first slash, where the scan has not started yet, so the name
    // passes. The next name has the same start but a dot at its end, after the slash, and is
    // refused.
    EXPECT_EQ(zlv_win32_refuse_alias_name(ok.data(), ok.size() + 1, 0), ZLV_OK);
    std::u16string bad = wide("c:html/file.");
    EXPECT_EQ(zlv_win32_refuse_alias_name(bad.data(), bad.size() + 1, 0), ZLV_ERROR);

    // A directory name without a slash lives in the current directory.
    std::u16string rel = wide("newdir");
    // With 1 as the last argument the final component need not exist yet: the name passes here and
    // is created only in the next line.
    EXPECT_EQ(zlv_win32_refuse_alias_name(rel.data(), rel.size() + 1, 1), ZLV_OK);
    EXPECT_NE(zlv_create_dir(cs(std::string("newdir")), 0755), 0);
    EXPECT_TRUE(fs::is_directory(dir / "newdir"));

    fs::current_path(saved);
}

TEST_F(FilesTest, AliasCheckOfDirectoryParts)
{
    // The only slash is the first character, so the directory part is the root itself and must not
    // become an empty name when it is cut off.
    std::u16string root = wide("/tmp");
    EXPECT_EQ(zlv_win32_refuse_alias_name(root.data(), root.size() + 1, 1), ZLV_OK);

    // The check works in this string's own buffer and shortens it for a while to look at the
    // directory part, so the string must be writable. The lines below make sure that it comes back
    // whole on the error path too.
    std::u16string missing = wide(d + "nodir/x");
    EXPECT_EQ(zlv_win32_refuse_alias_name(missing.data(), missing.size() + 1, 1), ZLV_ERROR);
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_PATH_NOT_FOUND);
    // The name is restored after the cut.
    EXPECT_EQ(missing, wide(d + "nodir/x"));

    // A missing directory gives the same answer whether the last component is to be looked at or
    // not.
    EXPECT_EQ(zlv_win32_refuse_alias_name(missing.data(), missing.size() + 1, 0), ZLV_ERROR);
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_PATH_NOT_FOUND);
}

// ---- names through the heap ----------------------------------------------

TEST_F(FilesTest, LongUtf8NameOpensNormally)
{
    // About 300 characters: two components of two-byte letters and an
    // emoji, so that the name takes the heap buffer.
    std::string c1, c2;
    // 125 letters of 2 bytes make 250 bytes, and with the 4-byte character the second component
    // has 254, just under the limit of 255 bytes that common Linux file systems set for a
    // component.
    for (int i = 0; i < 125; i++) {
        c1 += "\xc3\xa4"; // ä
    }
    for (int i = 0; i < 125; i++) {
        c2 += "\xc3\xb6"; // ö
    }
    c2 += "\xf0\x9f\x90\xa2";
    fs::create_directories(dir / c1);
    std::string full = d + c1 + "/" + c2;
    // The components give 125 + 1 + 127 = 253 units, so the directory in front must add at least 4
    // for the name to exceed 256. This makes sure that the heap path is really taken.
    ASSERT_GT(wide(full).size(), (size_t) ZLV_UTF16_BUFLEN);

    zlv_fd_t fd = zlv_open_file(cs(full), ZLV_FILE_RDWR, ZLV_FILE_CREATE_OR_OPEN, 0);
    ASSERT_NE(fd, ZLV_INVALID_FILE);
    EXPECT_EQ(zlv_write_fd(fd, (void *) "turtle", 6), 6);
    zlv_close_file(fd);
    EXPECT_EQ(slurp(fs::path(full)), "turtle");

    fd = zlv_open_file(cs(full), ZLV_FILE_RDONLY, ZLV_FILE_OPEN, 0);
    ASSERT_NE(fd, ZLV_INVALID_FILE);
    zlv_close_file(fd);

    zlv_file_info_t fi;
    ASSERT_NE(zlv_file_info(cs(full), &fi), 0);
    EXPECT_EQ(zlv_file_size(&fi), 6);
    EXPECT_NE(zlv_delete_file(cs(full)), 0);
    EXPECT_FALSE(fs::exists(fs::path(full)));
}

// A name that is not UTF-8 is a name like any other: it is created,
// opened, listed (under its own bytes) and deleted.
TEST_F(FilesTest, NamesThatAreNotUtf8)
{
    // The parent of the last name in the list below, which puts the stray byte after a long
    // directory part.
    fs::create_directory(dir / std::string(200, 'a'));
    for (std::string tail : {std::string("\xff"), std::string("a\xc3"), std::string("\xc3\x28"),
                             std::string(200, 'a') + "/\xfe"})
    {
        SCOPED_TRACE(tail);
        std::string full = d + tail;
        // Creates the file, while the second open asks for an existing one, so both must map the
        // bytes to the same name.
        zlv_fd_t fd = zlv_open_file(cs(full), ZLV_FILE_RDWR, ZLV_FILE_CREATE_OR_OPEN, 0);
        ASSERT_NE(fd, ZLV_INVALID_FILE);
        zlv_close_file(fd);
        EXPECT_TRUE(fs::exists(fs::path(full)));

        fd = zlv_open_file(cs(full), ZLV_FILE_RDONLY, ZLV_FILE_OPEN, 0);
        ASSERT_NE(fd, ZLV_INVALID_FILE);
        zlv_close_file(fd);
    }

    zlv_str_t name = {dir.string().size(), cs(d)};
    std::string dname = dir.string();
    // The listing is given the directory without the trailing slash. dname has to live until the
    // directory is closed, as name only points into it.
    name.data = cs(dname);
    zlv_dir_t dd;
    ASSERT_EQ(zlv_open_dir(&name, &dd), ZLV_OK);
    std::vector<std::string> got;
    while (zlv_read_dir(&dd) == ZLV_OK) {
        got.emplace_back((char *) zlv_de_name(&dd), zlv_de_namelen(&dd));
    }
    EXPECT_EQ(zlv_close_dir(&dd), ZLV_OK);
    // The entries come sorted, with the bytes from 0x80 up after ASCII. The file "\xfe" is missing
    // from the list since it lies in the subdirectory.
    EXPECT_EQ(got, (std::vector<std::string>{".", "..", std::string(200, 'a'), "a\xc3", "\xc3\x28",
                                             "\xff"}));

    for (std::string tail : {std::string("\xff"), std::string("a\xc3"), std::string("\xc3\x28"),
                             std::string(200, 'a') + "/\xfe"})
    {
        std::string full = d + tail;
        EXPECT_NE(zlv_delete_file(cs(full)), 0) << tail;
        EXPECT_FALSE(fs::exists(fs::path(full)));
    }
}

// ---- opening, reading and writing ----------------------------------------

TEST_F(FilesTest, OpenModes)
{
    std::string f = d + "f";
    zlv_fd_t fd = zlv_open_file(cs(f), ZLV_FILE_RDONLY, ZLV_FILE_OPEN, 0);
    EXPECT_EQ(fd, ZLV_INVALID_FILE);
    EXPECT_EQ(GetLastError(), (DWORD) ZLV_ENOENT);

    std::string nodir = d + "nodir/f";
    EXPECT_EQ(zlv_open_file(cs(nodir), ZLV_FILE_WRONLY, ZLV_FILE_TRUNCATE, 0), ZLV_INVALID_FILE);
    // A missing directory is told apart from a missing file, so a caller can create the path and
    // try again.
    EXPECT_EQ(GetLastError(), (DWORD) ZLV_ENOPATH);

    fd = zlv_open_file(cs(f), ZLV_FILE_APPEND, ZLV_FILE_CREATE_OR_OPEN, 0);
    ASSERT_NE(fd, ZLV_INVALID_FILE);
    EXPECT_EQ(zlv_write_fd(fd, (void *) "one\n", 4), 4);
    zlv_close_file(fd);
    // The second open must neither truncate nor start at 0: "two" has to land after "one".
    fd = zlv_open_file(cs(f), ZLV_FILE_APPEND, ZLV_FILE_CREATE_OR_OPEN, 0);
    EXPECT_EQ(zlv_write_fd(fd, (void *) "two\n", 4), 4);
    zlv_close_file(fd);
    EXPECT_EQ(slurp(dir / "f"), "one\ntwo\n");

    fd = zlv_open_file(cs(f), ZLV_FILE_RDONLY, ZLV_FILE_OPEN, 0);
    char buf[16];
    EXPECT_EQ(zlv_read_fd(fd, buf, sizeof(buf)), 8);
    // The end of the file is a result of 0 and not an error.
    EXPECT_EQ(zlv_read_fd(fd, buf, sizeof(buf)), 0);
    zlv_close_file(fd);

    // Directories open too (times, information).
    fd = zlv_open_file(cs(d), ZLV_FILE_RDONLY, ZLV_FILE_OPEN, 0);
    ASSERT_NE(fd, ZLV_INVALID_FILE);
    zlv_file_info_t fi;
    ASSERT_NE(zlv_fd_info(fd, &fi), 0);
    EXPECT_TRUE(zlv_is_dir(&fi));
    zlv_close_file(fd);
}

TEST_F(FilesTest, PositionedReadWriteAndOffsets)
{
    std::string name = d + "data";
    zlv_fd_t fd = zlv_open_file(cs(name), ZLV_FILE_RDWR, ZLV_FILE_TRUNCATE, 0);
    ASSERT_NE(fd, ZLV_INVALID_FILE);
    // The record only refers to the descriptor; closing it remains the test's job.
    zlv_file_t f = file_record(name, fd);

    EXPECT_EQ(zlv_write_file(&f, cs("hello"), 5, 0), 5);
    EXPECT_EQ(f.offset, 5);
    EXPECT_EQ(zlv_write_file(&f, cs("world"), 5, 10), 5);
    // The offset grows by the bytes moved and is not set to the position: 5 + 5 = 10, although the
    // write ended at 15.
    EXPECT_EQ(f.offset, 10);
    // A write of nothing succeeds, leaves the offset alone and does not touch the file at position
    // 3.
    EXPECT_EQ(zlv_write_file(&f, cs(""), 0, 3), 0);
    EXPECT_EQ(f.offset, 10);

    std::string content = slurp(dir / "data");
    // The gap from 5 to 9 reads as zeros. The length is given because the literal would otherwise
    // end at its first zero.
    EXPECT_EQ(content, std::string("hello\0\0\0\0\0world", 15));

    u_char buf[32];
    f.offset = 0;
    EXPECT_EQ(zlv_read_file(&f, buf, 4, 2), 4);
    EXPECT_EQ(std::string((char *) buf, 4), std::string("llo\0", 4));
    EXPECT_EQ(f.offset, 4);
    // Only 3 of the 32 bytes asked for exist from position 12 on. The offset grows by what was
    // read, 4 + 3 = 7.
    EXPECT_EQ(zlv_read_file(&f, buf, sizeof(buf), 12), 3);
    EXPECT_EQ(std::string((char *) buf, 3), "rld");
    EXPECT_EQ(f.offset, 7);

    // At and past the end: 0, no error.
    EXPECT_EQ(zlv_read_file(&f, buf, sizeof(buf), 15), 0);
    EXPECT_EQ(zlv_read_file(&f, buf, sizeof(buf), 1000), 0);
    EXPECT_EQ(captured.lines.size(), 0u);

    // Beyond 4 GB: the high word of the offset is used.
    zlv_off_t far = ((zlv_off_t) 1 << 32) + 7;
    EXPECT_EQ(zlv_write_file(&f, cs("far"), 3, far), 3);
    EXPECT_EQ(zlv_read_file(&f, buf, 3, far), 3);
    EXPECT_EQ(std::string((char *) buf, 3), "far");
    zlv_file_info_t fi;
    ASSERT_NE(zlv_fd_info(fd, &fi), 0);
    EXPECT_EQ(zlv_file_size(&fi), far + 3);

    zlv_close_file(fd);
}

TEST_F(FilesTest, ReadAndWriteFailuresAreLogged)
{
    std::string name = d + "ro";
    spit(dir / "ro", "x");
    zlv_fd_t fd = zlv_open_file(cs(name), ZLV_FILE_RDONLY, ZLV_FILE_OPEN, 0);
    ASSERT_NE(fd, ZLV_INVALID_FILE);
    zlv_file_t f = file_record(name, fd);

    EXPECT_EQ(zlv_write_file(&f, cs("abc"), 3, 0), ZLV_ERROR);
    EXPECT_EQ(captured.count("WriteFile() \"" + name + "\" failed"), 1u);
    // A failed write must not move the offset, or later writes by offset would leave a hole.
    EXPECT_EQ(f.offset, 0);
    zlv_close_file(fd);

    fd = zlv_open_file(cs(name), ZLV_FILE_WRONLY, ZLV_FILE_OPEN, 0);
    // The record is built again for the new descriptor; the old one still names the closed file.
    f = file_record(name, fd);
    u_char buf[4];
    EXPECT_EQ(zlv_read_file(&f, buf, 4, 0), ZLV_ERROR);
    EXPECT_EQ(captured.count("ReadFile() \"" + name + "\" failed"), 1u);
    zlv_close_file(fd);
}

TEST_F(FilesTest, ChainIsWrittenInGatheredRuns)
{
    std::string name = d + "chain";
    zlv_fd_t fd = zlv_open_file(cs(name), ZLV_FILE_RDWR, ZLV_FILE_TRUNCATE, 0);
    ASSERT_NE(fd, ZLV_INVALID_FILE);
    zlv_file_t f = file_record(name, fd);
    // The "write: " lines counted below are debug lines and would not be captured at the fixture's
    // level.
    log.log_level = ZLV_LOG_NOTICE | ZLV_LOG_DEBUG_CORE;

    // "abcdef" in one block split over three buffers, then "XYZ" elsewhere,
    // an empty buffer, then "12".
    u_char block[] = "abcdef";
    u_char other[] = "XYZ";
    u_char tail[] = "12";
    // The first three buffers touch, each last being the next pos, so they can go out as one run.
    // The terminating zeros in the arrays, which no buffer covers, keep the end of "abcdef" from
    // ever touching the start of "XYZ" wherever the arrays are placed in memory.
    zlv_buf_t b[5] = {};
    b[0].pos = block;
    b[0].last = block + 2;
    b[1].pos = block + 2;
    b[1].last = block + 4;
    b[2].pos = block + 4;
    b[2].last = block + 6;
    b[3].pos = other;
    b[3].last = other + 3;
    b[4].pos = tail;
    b[4].last = tail + 2;
    zlv_buf_t empty = {};
    zlv_chain_t cl[6];
    // The empty buffer has null pointers and stands between two runs; it must add neither bytes
    // nor a write of its own.
    zlv_buf_t *order[] = {&b[0], &b[1], &b[2], &b[3], &empty, &b[4]};
    for (int i = 0; i < 6; i++) {
        cl[i].buf = order[i];
        cl[i].next = i < 5 ? &cl[i + 1] : nullptr;
    }

    EXPECT_EQ(zlv_write_chain_to_file(&f, cl, 100, nullptr), 11);
    // One line for each run: 6, 3 and 2 bytes, 11 in all. Writing buffer by buffer would give
    // five.
    EXPECT_EQ(captured.count("write: "), 3u);
    EXPECT_EQ(f.offset, 11);
    EXPECT_EQ(slurp(dir / "chain").substr(100), "abcdefXYZ12");

    // An empty chain is no error and writes nothing.
    EXPECT_EQ(zlv_write_chain_to_file(&f, nullptr, 0, nullptr), 0);
    zlv_close_file(fd);
}

TEST_F(FilesTest, TempFiles)
{
    std::string t1 = d + "t1";
    zlv_fd_t fd = zlv_open_tempfile(cs(t1), 0, 0600);
    ASSERT_NE(fd, ZLV_INVALID_FILE);
    // With 0 as the second argument the name is gone while the file is open, and only the
    // descriptor reaches the data, so nothing is left behind when it is closed.
    EXPECT_FALSE(fs::exists(dir / "t1"));
    EXPECT_EQ(zlv_write_fd(fd, (void *) "body", 4), 4);
    zlv_close_file(fd);

    std::string t2 = d + "t2";
    // With 1 the file keeps its name and outlives the descriptor.
    fd = zlv_open_tempfile(cs(t2), 1, 0600);
    ASSERT_NE(fd, ZLV_INVALID_FILE);
    EXPECT_TRUE(fs::exists(dir / "t2"));
    zlv_close_file(fd);

    // A temporary file is only ever created new: a name that exists is refused, which lets a
    // caller try the next name instead of sharing a file.
    EXPECT_EQ(zlv_open_tempfile(cs(t2), 1, 0600), ZLV_INVALID_FILE);
    EXPECT_EQ(GetLastError(), (DWORD) ZLV_EEXIST_FILE);
    std::string t3 = d + "lvl/t3";
    EXPECT_EQ(zlv_open_tempfile(cs(t3), 0, 0600), ZLV_INVALID_FILE);
    EXPECT_EQ(GetLastError(), (DWORD) ZLV_ENOPATH);
}

mode_t
mode_of(const std::string &p)
{
    struct stat st;
    EXPECT_EQ(stat(p.c_str(), &st), 0);
    // Drops the file type bits, so files and directories can be compared with plain permission
    // numbers.
    return st.st_mode & 07777;
}

TEST_F(FilesTest, AccessIsTheModeOfWhatIsCreated)
{
    // The expected modes depend on the process's umask, so it is set to a known value and put back
    // at the end.
    mode_t old = umask(022);

    // Access 0 takes a default for its kind: 0644 for files, 0600 for temporary files, 0755 for
    // directories. Other values lose the umask bits, as 0660 without 022 gives 0640. A directory
    // also gets the search bit wherever it has the read bit, so 0640 becomes 0750; without it the
    // files inside could not be reached.
    struct {
        const char *name;
        int kind; // 0 file, 1 temporary file, 2 directory
        zlv_uint_t access;
        mode_t want;
    } cases[] = {
        {"f0", 0, 0, 0644},    {"f1", 0, ZLV_FILE_DEFAULT_ACCESS, 0644},
        {"f2", 0, 0600, 0600}, {"f3", 0, 0660, 0640},
        {"t0", 1, 0, 0600},    {"t1", 1, 0660, 0640},
        {"t2", 1, 0644, 0644}, {"d0", 2, 0, 0755},
        {"d1", 2, 0700, 0700}, {"d2", 2, 0600, 0700},
        {"d3", 2, 0640, 0750},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string name = d + c.name;
        if (c.kind == 2) {
            ASSERT_NE(zlv_create_dir(cs(name), c.access), 0);
        } else {
            zlv_fd_t fd =
                c.kind == 0 ? zlv_open_file(cs(name), ZLV_FILE_WRONLY, ZLV_FILE_TRUNCATE, c.access)
                            : zlv_open_tempfile(cs(name), 1, c.access);
            ASSERT_NE(fd, ZLV_INVALID_FILE);
            zlv_close_file(fd);
        }
        EXPECT_EQ(mode_of(name), c.want);
    }

    // A later change of access gives what the creation would have given.
    std::string f = d + "f0";
    // Unlike a plain chmod, the change honours the umask: 0666 without 022 gives 0644.
    EXPECT_NE(zlv_change_file_access(cs(f), 0666), 0);
    EXPECT_EQ(mode_of(f), 0644u);
    EXPECT_NE(zlv_change_file_access(cs(f), 0600), 0);
    EXPECT_EQ(mode_of(f), 0600u);
    std::string missing = d + "none";
    EXPECT_EQ(zlv_change_file_access(cs(missing), 0600), 0);
    EXPECT_EQ(GetLastError(), (DWORD) ZLV_ENOENT);
    // The alias check covers this call too, and the refusal looks like a missing file.
    std::string alias = d + "f0.";
    EXPECT_EQ(zlv_change_file_access(cs(alias), 0600), 0);
    EXPECT_EQ(GetLastError(), (DWORD) ZLV_ENOENT);

    umask(old);
}

// ---- moving, replacing, deleting -----------------------------------------

TEST_F(FilesTest, RenameFailsWhenTargetExists)
{
    spit(dir / "a", "A");
    spit(dir / "b", "B");
    std::string a = d + "a", b = d + "b", c = d + "c", nd = d + "nodir/c";

    // A POSIX rename would silently replace b. Callers rely on the failure to start the
    // replacement through a ".DELETE" name.
    EXPECT_EQ(zlv_rename_file(cs(a), cs(b)), 0);
    EXPECT_EQ(GetLastError(), (DWORD) ZLV_EEXIST);
    EXPECT_NE(zlv_rename_file(cs(a), cs(c)), 0);
    EXPECT_EQ(slurp(dir / "c"), "A");
    EXPECT_EQ(zlv_rename_file(cs(c), cs(nd)), 0);
    EXPECT_EQ(GetLastError(), (DWORD) ZLV_ENOPATH);
}

// Puts a counter and a step of its own behind the globals that number the ".DELETE" names, so the
// names are known in advance. The fixture's directory and log are used as they are.
class ReplaceTest : public FilesTest {
  protected:
    zlv_atomic_t counter = 0;
    zlv_atomic_t *saved_counter;
    zlv_atomic_int_t saved_step;

    void
    SetUp() override
    {
        // The base class comes first here and last in TearDown, so the directory and the log exist
        // as long as the replaced globals are in use.
        FilesTest::SetUp();
        saved_counter = zlv_temp_number;
        saved_step = zlv_random_number;
        zlv_temp_number = &counter;
        zlv_random_number = 100;
    }

    void
    TearDown() override
    {
        // The global pointer must leave the member counter before the fixture is destroyed, or
        // later users would write to freed memory.
        zlv_temp_number = saved_counter;
        zlv_random_number = saved_step;
        FilesTest::TearDown();
    }

    std::vector<std::string>
    names()
    {
        std::vector<std::string> v;
        for (auto &e : fs::directory_iterator(dir / "logs")) {
            v.push_back(e.path().filename().string());
        }
        // The iterator gives the entries in no particular order, and the tests compare whole
        // lists.
        std::sort(v.begin(), v.end());
        return v;
    }
};

TEST_F(ReplaceTest, ReplacesThroughADeleteName)
{
    fs::create_directories(dir / "logs");
    spit(dir / "logs" / "a.log", "old");
    spit(dir / "logs" / "new", "new");
    // The counter gives 1 first, and that name is taken.
    spit(dir / "logs" / "a.log.00000000001.DELETE", "stale");

    std::string from = d + "logs/new", to = d + "logs/a.log";
    zlv_str_t sfrom = {from.size(), cs(from)}, sto = {to.size(), cs(to)};

    // The old file steps aside under a ".DELETE" name, the new one takes its place, and then the
    // old one is deleted. The first number, 1, is taken, so the move is tried again with 101.
    EXPECT_EQ(zlv_win32_rename_file(&sfrom, &sto, &log), 0u);
    EXPECT_EQ(slurp(dir / "logs" / "a.log"), "new");
    // After the collision the counter moved on by the step: 1 + 100.
    EXPECT_EQ(counter, 101u);
    // The stale file must survive: a name that is taken is neither overwritten nor deleted. The
    // one built from 101 must be gone.
    EXPECT_EQ(names(), (std::vector<std::string>{"a.log", "a.log.00000000001.DELETE"}));
    EXPECT_EQ(captured.lines.size(), 0u);
}

TEST_F(ReplaceTest, FailedMoveRestoresTheOldFile)
{
    fs::create_directories(dir / "logs");
    spit(dir / "logs" / "a.log", "old");

    std::string from = d + "logs/missing", to = d + "logs/a.log";
    zlv_str_t sfrom = {from.size(), cs(from)}, sto = {to.size(), cs(to)};

    // a.log has already stepped aside when the move of the missing source fails. The old file must
    // be moved back, and the error returned is that of the failed move, not the result of the
    // restoring.
    EXPECT_EQ(zlv_win32_rename_file(&sfrom, &sto, &log), (zlv_err_t) ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(slurp(dir / "logs" / "a.log"), "old");
    // No ".DELETE" name remains after the way back.
    EXPECT_EQ(names(), (std::vector<std::string>{"a.log"}));
}

TEST_F(ReplaceTest, TargetThatCannotStepAsideIsReported)
{
    std::string from = d + "x", to = d + "nodir/a.log";
    spit(dir / "x", "x");
    zlv_str_t sfrom = {from.size(), cs(from)}, sto = {to.size(), cs(to)};

    // The target's directory is missing, so even the first move, which sets the old file aside,
    // fails. The work stops there and the source keeps its name.
    EXPECT_EQ(zlv_win32_rename_file(&sfrom, &sto, &log), (zlv_err_t) ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(
        captured.count("MoveFile() \"" + to + "\" to \"" + to + ".00000000001.DELETE\" failed"),
        1u);
    EXPECT_TRUE(fs::exists(dir / "x"));
}

TEST_F(FilesTest, DirectoriesCreateAndDelete)
{
    std::string sub = d + "sub", deep = d + "x/y";
    EXPECT_NE(zlv_create_dir(cs(sub), 0700), 0);
    // A directory that exists is an error here and not a silent success; callers that accept it
    // have to look at the code.
    EXPECT_EQ(zlv_create_dir(cs(sub), 0700), 0);
    EXPECT_EQ(GetLastError(), (DWORD) ZLV_EEXIST);
    // Only the last component is created; missing parents are not.
    EXPECT_EQ(zlv_create_dir(cs(deep), 0700), 0);
    EXPECT_EQ(GetLastError(), (DWORD) ZLV_ENOPATH);

    spit(dir / "sub" / "f", "x");
    // A directory with entries stays, so its files have to be deleted first.
    EXPECT_EQ(zlv_delete_dir(cs(sub)), 0);
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_DIR_NOT_EMPTY);
    std::string f = d + "sub/f";
    EXPECT_NE(zlv_delete_file(cs(f)), 0);
    EXPECT_NE(zlv_delete_dir(cs(sub)), 0);
    EXPECT_FALSE(fs::exists(dir / "sub"));
}

// ---- information and times -----------------------------------------------

TEST_F(FilesTest, FileInfoByNameKeepsTheOtherFields)
{
    spit(dir / "f", "12345");
    std::string f = d + "f";

    zlv_file_info_t fi;
    // Fills the record with a pattern, so that fields the call does not write can be recognised
    // afterwards.
    memset(&fi, 0xab, sizeof(fi));
    ASSERT_NE(zlv_file_info(cs(f), &fi), 0);
    EXPECT_EQ(zlv_file_size(&fi), 5);
    EXPECT_TRUE(zlv_is_file(&fi));
    // A lookup by name does not supply the link count and the volume number. They keep their old
    // bytes, so a caller must not read them unless they came from an open descriptor.
    EXPECT_EQ(fi.nNumberOfLinks, 0xababababu);
    EXPECT_EQ(fi.dwVolumeSerialNumber, 0xababababu);

    // The time is set through the descriptor; the name alone is not enough and gives -1.
    EXPECT_EQ(zlv_set_file_time(cs(f), ZLV_INVALID_FILE, 1000), -1);

    zlv_fd_t fd = zlv_open_file(cs(f), ZLV_FILE_WRONLY, ZLV_FILE_OPEN, 0);
    ASSERT_NE(fd, ZLV_INVALID_FILE);
    EXPECT_EQ(zlv_set_file_time(cs(f), fd, 1700000000), 0);
    zlv_close_file(fd);

    ASSERT_NE(zlv_file_info(cs(f), &fi), 0);
    EXPECT_EQ(zlv_file_mtime(&fi), 1700000000);
    EXPECT_EQ(fs::last_write_time(dir / "f").time_since_epoch().count() != 0, true);

    std::string none = d + "none";
    EXPECT_EQ(zlv_file_info(cs(none), &fi), 0);
    EXPECT_EQ(GetLastError(), (DWORD) ZLV_ENOENT);
}

TEST_F(FilesTest, FreeSpaceAndBlockSize)
{
    std::string none = d + "none/deeper";
    // Free space that cannot be determined reads as the largest value, so a check for too little
    // space does not fire on an unknown path. The block size falls back to 512.
    EXPECT_EQ(zlv_fs_available(cs(none)), INT64_MAX);
    EXPECT_EQ(zlv_fs_bsize(cs(none)), 512u);

    EXPECT_GT(zlv_fs_available(cs(d)), 0);
    EXPECT_LT(zlv_fs_available(cs(d)), INT64_MAX);
    EXPECT_GE(zlv_fs_bsize(cs(d)), 512u);
    EXPECT_EQ(zlv_fs_bsize(cs(d)) % 512, 0u);
}

TEST_F(FilesTest, Getcwd)
{
    u_char buf[4096];
    size_t n = zlv_getcwd(buf, sizeof(buf));
    ASSERT_GT(n, 0u);
    // The result is the length without the zero, which is written all the same.
    EXPECT_EQ(std::string((char *) buf, n), fs::current_path().string());
    EXPECT_EQ(buf[n], 0);

    // Two bytes hold one character and the zero, enough for the root only. A buffer that is too
    // small gives 0 and no partial path.
    EXPECT_EQ(zlv_getcwd(buf, 2), 0u);
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_INSUFFICIENT_BUFFER);

    u_char r[] = "x/y";
    // Hands back its argument unchanged: nothing is resolved or allocated, so the result must not
    // be freed separately.
    EXPECT_EQ(zlv_realpath(r, nullptr), r);
}

TEST_F(FilesTest, NotAvailableOnThisPlatform)
{
    // These calls have nothing to do here and report failure at once, even with an invalid
    // descriptor or null entries, so callers need a way to go on without them.
    EXPECT_EQ(zlv_read_ahead(ZLV_INVALID_FILE, 4096), -1);
    EXPECT_EQ(zlv_directio_on(ZLV_INVALID_FILE), -1);
    EXPECT_EQ(zlv_directio_off(ZLV_INVALID_FILE), -1);
    EXPECT_EQ(zlv_de_info(nullptr, nullptr), 0);
    EXPECT_EQ(zlv_de_link_info(nullptr, nullptr), 0);
}

// ---- mappings ------------------------------------------------------------

TEST_F(FilesTest, FileMapping)
{
    std::string name = d + "zone";
    // The old file is longer than the mapping and full of 'z', so both a leftover length and
    // leftover content would show.
    spit(dir / "zone", std::string(100000, 'z'));

    zlv_file_mapping_t fm{};
    fm.name = cs(name);
    // Not a multiple of the page size: with pages of 4096 bytes, 17 pages end at 69632. The file
    // must still get exactly this size, and the write at 69990 falls into the last, partly used
    // page.
    fm.size = 70000;
    fm.log = &log;
    ASSERT_EQ(zlv_create_file_mapping(&fm), ZLV_OK);
    // Created afresh: truncated, then sized.
    EXPECT_EQ(fs::file_size(dir / "zone"), 70000u);
    EXPECT_EQ(((u_char *) fm.addr)[0], 0);
    memcpy((u_char *) fm.addr + 69990, "end", 3);
    zlv_close_file_mapping(&fm);
    // Read after the mapping is closed, so the bytes must have gone to the file and not to a
    // private copy.
    EXPECT_EQ(slurp(dir / "zone").substr(69990, 3), "end");
    EXPECT_EQ(captured.lines.size(), 0u);

    std::string bad = d + "nodir/zone";
    // Reuses the record with a directory that is missing: the failure has to be logged with the
    // file's name, as the caller only gets ZLV_ERROR.
    fm.name = cs(bad);
    EXPECT_EQ(zlv_create_file_mapping(&fm), ZLV_ERROR);
    EXPECT_EQ(captured.count("CreateFile() \"" + bad + "\" failed"), 1u);
}

// ---- directory listings --------------------------------------------------

TEST_F(FilesTest, DirectoryListing)
{
    spit(dir / "b", "bb");
    spit(dir / "a", "a");
    std::string longname(200, 'L');
    spit(dir / longname, "");
    fs::create_directory(dir / "sub");

    zlv_str_t name = {dir.string().size(), cs(dir.string())};
    std::string dname = dir.string();
    // The pointer set above belongs to a temporary that is gone by now. dname lives through the
    // whole listing.
    name.data = cs(dname);

    zlv_dir_t dd;
    ASSERT_EQ(zlv_open_dir(&name, &dd), ZLV_OK);
    EXPECT_TRUE(dd.valid_info);
    EXPECT_TRUE(dd.ready);

    std::vector<std::string> got;
    std::vector<bool> types;
    while (zlv_read_dir(&dd) == ZLV_OK) {
        std::string n((char *) zlv_de_name(&dd), zlv_de_namelen(&dd));
        // The name has a length and a terminating zero as well, so it can be passed on as a C
        // string.
        EXPECT_EQ(zlv_de_name(&dd)[zlv_de_namelen(&dd)], 0);
        types.push_back(dd.type);
        got.push_back(n);
        if (n == "b") {
            EXPECT_EQ(zlv_de_size(&dd), 2);
            EXPECT_TRUE(zlv_de_is_file(&dd));
        }
        if (n == "sub") {
            EXPECT_TRUE(zlv_de_is_dir(&dd));
        }
    }
    // The loop ends on any result other than ZLV_OK. Only this code tells the end of the listing
    // from a read that failed.
    EXPECT_EQ(GetLastError(), (DWORD) ZLV_ENOMOREFILES);
    // Sorted by character value, so 'L' comes before the lower case names, whatever the order of
    // creation was.
    EXPECT_EQ(got, (std::vector<std::string>{".", "..", longname, "a", "b", "sub"}));
    // The flag is not set for the first entry but is set for the second, so a caller must not
    // count on it for each entry.
    EXPECT_FALSE(types[0]);
    EXPECT_TRUE(types[1]);
    EXPECT_EQ(zlv_close_dir(&dd), ZLV_OK);

    std::string none = d + "none";
    name = {none.size(), cs(none)};
    EXPECT_EQ(zlv_open_dir(&name, &dd), ZLV_ERROR);
    EXPECT_EQ(GetLastError(), (DWORD) ZLV_ENOENT);

    spit(dir / "plain", "x");
    std::string plain = d + "plain";
    name = {plain.size(), cs(plain)};
    // A plain file exists but cannot be listed, so the open has to fail instead of giving an empty
    // listing.
    EXPECT_EQ(zlv_open_dir(&name, &dd), ZLV_ERROR);
}

TEST_F(FilesTest, DirectoryWithALongName)
{
    std::string c1(200, 'd');
    fs::create_directories(dir / c1 / c1);
    spit(dir / c1 / c1 / "f", "x");
    // The two components alone make 401 characters, more than the 256 units of the stack buffer,
    // so the name and the search suffix behind it need the heap.
    std::string full = d + c1 + "/" + c1;
    zlv_str_t name = {full.size(), cs(full)};

    zlv_dir_t dd;
    ASSERT_EQ(zlv_open_dir(&name, &dd), ZLV_OK);
    std::vector<std::string> got;
    while (zlv_read_dir(&dd) == ZLV_OK) {
        got.emplace_back((char *) zlv_de_name(&dd), zlv_de_namelen(&dd));
    }
    EXPECT_EQ(got, (std::vector<std::string>{".", "..", "f"}));
    zlv_close_dir(&dd);
}

// ---- wildcard searches ---------------------------------------------------

std::vector<std::string>
glob_all(zlv_glob_t *gl, zlv_int_t *last)
{
    std::vector<std::string> v;
    zlv_str_t name;
    zlv_int_t rc;
    // The code that ends the loop goes to the caller through last, who can then tell ZLV_DONE from
    // an error.
    while ((rc = zlv_read_glob(gl, &name)) == ZLV_OK) {
        EXPECT_EQ(name.data[name.len], 0);
        v.emplace_back((char *) name.data, name.len);
    }
    *last = rc;
    return v;
}

TEST_F(FilesTest, GlobSortedWithWildcards)
{
    fs::create_directories(dir / "conf.d");
    // Created out of order, so a sorted result cannot come from the order of creation.
    for (const char *n : {"z.conf", "m.conf", "a.conf", "a.txt", "b1.conf", "b22.conf"}) {
        spit(dir / "conf.d" / n, "x");
    }

    using V = std::vector<std::string>;
    std::string p = d + "conf.d/";
    // "?" stands for exactly one character, so b22.conf does not match "b?.conf". A pattern
    // without wildcards gives the one file of that name.
    struct {
        std::string pattern;
        V names;
    } cases[] = {
        {p + "*.conf", V{p + "a.conf", p + "b1.conf", p + "b22.conf", p + "m.conf", p + "z.conf"}},
        {p + "b?.conf", V{p + "b1.conf"}},
        {p + "b*.conf", V{p + "b1.conf", p + "b22.conf"}},
        {p + "a.*", V{p + "a.conf", p + "a.txt"}},
        {p + "m.conf", V{p + "m.conf"}},
        // The directory itself and its parent are no matches.
        {p + "*",
         V{p + "a.conf", p + "a.txt", p + "b1.conf", p + "b22.conf", p + "m.conf", p + "z.conf"}},
    };

    for (auto &c : cases) {
        SCOPED_TRACE(c.pattern);
        zlv_glob_t gl{};
        gl.pattern = cs(c.pattern);
        gl.log = &log;
        ASSERT_EQ(zlv_open_glob(&gl), ZLV_OK);
        // last is the length of the directory part with its slash. That part is put before each
        // name found, which is why the expected names start with p.
        EXPECT_EQ(gl.last, p.size());
        zlv_int_t last;
        EXPECT_EQ(glob_all(&gl, &last), c.names);
        EXPECT_EQ(last, ZLV_DONE);
        zlv_close_glob(&gl);
    }
    EXPECT_EQ(captured.lines.size(), 0u);
}

TEST_F(FilesTest, GlobWithoutMatch)
{
    // One pattern finds nothing in a directory that exists, the other names a directory that does
    // not. Both count as no match.
    std::string patterns[] = {d + "*.none", d + "nodir/*.conf"};
    for (auto &pattern : patterns) {
        SCOPED_TRACE(pattern);

        zlv_glob_t gl{};
        gl.pattern = cs(pattern);
        gl.log = &log;
        // With test set, finding nothing is no error: the open succeeds and the first read reports
        // the end.
        gl.test = 1;
        ASSERT_EQ(zlv_open_glob(&gl), ZLV_OK);
        zlv_str_t name;
        EXPECT_EQ(zlv_read_glob(&gl, &name), ZLV_DONE);
        // Reading on after the end must give the same answer again.
        EXPECT_EQ(zlv_read_glob(&gl, &name), ZLV_DONE);
        zlv_close_glob(&gl);

        zlv_glob_t strict{};
        strict.pattern = cs(pattern);
        strict.log = &log;
        // Without test the missing match is already an error at the open.
        EXPECT_EQ(zlv_open_glob(&strict), ZLV_ERROR);
        // Closing has to cope with a search that never started, so callers can close on the error
        // path too.
        zlv_close_glob(&strict);
    }
}

TEST_F(FilesTest, GlobOfARelativePattern)
{
    spit(dir / "one.conf", "x");
    fs::path saved = fs::current_path();
    // The pattern has no directory part, so the search runs in the current directory, which must
    // be the test's own.
    fs::current_path(dir);

    std::string pattern = "*.conf";
    zlv_glob_t gl{};
    gl.pattern = cs(pattern);
    gl.log = &log;
    ASSERT_EQ(zlv_open_glob(&gl), ZLV_OK);
    // Without a slash there is nothing to put before the names, and they come back bare, as
    // "one.conf".
    EXPECT_EQ(gl.last, 0u);
    zlv_int_t last;
    EXPECT_EQ(glob_all(&gl, &last), (std::vector<std::string>{"one.conf"}));
    zlv_close_glob(&gl);

    // Restored before TearDown removes the directory, and for the tests that follow in the same
    // process.
    fs::current_path(saved);
}

} // namespace
