// log_test.cpp -- the error log: line format and its limits, chain order,
// rate limits, memory rings, console echo, disk-full silencing and the
// built-in log.
//
// Lines are caught by a writer of the test, or read back from temporary
// files. The cached clock is driven directly (the time slot and the
// millisecond counter) so that the rate limit is tested without sleeping.
#include "core/zlv_core.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Each writer call adds one string, so the size of `lines` counts deliveries and the last element
// is the newest line.
struct captured_t {
    std::vector<std::string> lines;
};

void
capture_writer(zlv_log_t *log, zlv_uint_t level, u_char *buf, size_t len)
{
    // Builds the string from pointer and length, so no terminating zero is needed, and the copy
    // outlives the caller's buffer.
    static_cast<captured_t *>(log->wdata)->lines.emplace_back((char *) buf, len);
}

// Adds context to a line: writes at most `len` bytes at `buf` and returns the new end of the text.
// `log->data` must point to a zero-terminated string.
u_char *
client_handler(zlv_log_t *log, u_char *buf, size_t len)
{
    return zlv_snprintf(buf, len, ", client: %s", (const char *) log->data);
}

// Uses up every byte it is offered and adds no line end, so a line that still ends in a newline
// proves that the logger kept a byte back.
u_char *
flooding_handler(zlv_log_t *log, u_char *buf, size_t len)
{
    zlv_memset(buf, 'h', len);
    return buf + len;
}

// Takes the expected wording from the same function the logger's error text is checked against, so
// the tests don't depend on the system's messages.
std::string
error_text(zlv_err_t err)
{
    u_char buf[256];
    u_char *p = zlv_strerror(err, buf, sizeof(buf));
    return std::string((char *) buf, p - buf);
}

std::string
read_file(const std::filesystem::path &path)
{
    std::ifstream in(path, std::ios::binary);
    // Reads unformatted bytes in binary mode, so carriage returns survive for the comparisons. A
    // file that can't be opened gives an empty string.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A file of the test behind a platform handle.
struct temp_file_t {
    std::filesystem::path path;
    FILE *fp = nullptr;

    explicit temp_file_t(const std::string &name)
    {
        // The process id keeps parallel runs apart, and `name` keeps apart the files of one run.
        path = std::filesystem::temp_directory_path()
               / ("zlv_log_test_" + std::to_string(GetCurrentProcessId()) + "_" + name);
        // Opening for writing creates or empties the file. On failure `fp` stays null, which the
        // tests assert on before they ask for a handle.
        fp = std::fopen(path.c_str(), "wb");
    }

    ~temp_file_t()
    {
        if (fp) {
            std::fclose(fp);
        }
        std::filesystem::remove(path);
    }

    zlv_fd_t
    fd() const
    {
        // The handle is made from the descriptor of `fp`, so it is usable only while this object
        // lives, and `fp` must not be null.
        return w32_handle_from_fd(fileno(fp));
    }
    // Reads through the path with a separate stream. Nothing is written through `fp` itself, so no
    // stdio buffer can hold back bytes that were logged through the handle.
    std::string
    text() const
    {
        return read_file(path);
    }
};

// Gives each test a log at error level whose lines land in `captured`. Tests raise the level or
// add a chain, a limit or a handler as they need.
class LogTest : public ::testing::Test {
  protected:
    void
    SetUp() override
    {
        // Time and process id are cached globals that the line prefix is compared with, so they
        // are set before anything is logged.
        zlv_time_init();
        zlv_pid = zlv_getpid();
        zlv_use_stderr = 0;

        log.log_level = ZLV_LOG_ERR;
        log.writer = capture_writer;
        log.wdata = &captured;
    }

    void
    TearDown() override
    {
        // The flag is global to the process. Left on, it would make later tests echo to the
        // console.
        zlv_use_stderr = 0;
    }

    // Uses EXPECT because ASSERT can't be used in a function that returns a value, and returns an
    // empty string when nothing was captured. It doesn't clear the capture, so a test that logs
    // again must do that first.
    std::string
    only_line()
    {
        EXPECT_EQ(captured.lines.size(), 1u);
        return captured.lines.empty() ? std::string() : captured.lines.back();
    }

    zlv_log_t log{};
    captured_t captured;
};

TEST_F(LogTest, LineFormat)
{
    // `tail` is a borrowed pointer. One case points into `tail_err`, so that string has to outlive
    // the table.
    struct case_t {
        zlv_uint_t level;
        zlv_uint_t connection;
        zlv_err_t err;
        bool handler;
        const char *tail; // what follows "<pid>#<tid>: "
    };

    const std::string enoent = " (2: " + error_text(2) + ")";
    const std::string tail_err = "*42 hello 7" + enoent + ", client: 10.0.0.1\n";

    // Connection 0 prints no number, while 42 prints "*42 " before the message. Error code 0
    // prints no parenthesis, and code 2 puts " (2: text)" between the message and the client
    // context.
    const std::vector<case_t> cases = {
        {ZLV_LOG_ERR, 0, 0, false, "hello 7\n"},
        {ZLV_LOG_ERR, 42, 2, true, tail_err.c_str()},
        {ZLV_LOG_WARN, 7, 0, true, "*7 hello 7, client: 10.0.0.1\n"},
        // No context for debug lines, but the connection number stays.
        {ZLV_LOG_DEBUG, 7, 0, true, "*7 hello 7\n"},
        {ZLV_LOG_STDERR, 0, 0, false, "hello 7\n"},
    };

    // Group 7 is the level name, 8 the process id and 9 the thread id. The name may match as
    // empty, which leaves its check to the comparison with the level table.
    const std::regex head(R"(^(\d{4})/(\d{2})/(\d{2}) (\d{2}):(\d{2}):(\d{2}) \[([a-z]*)\] )"
                          R"((\d+)#(\d+): )");

    for (const case_t &c : cases) {
        captured.lines.clear();
        // The level is opened to all debug bits because the table includes a debug line as well as
        // the graver levels.
        log.log_level = ZLV_LOG_DEBUG_ALL;
        log.connection = (zlv_atomic_uint_t) c.connection;
        log.handler = c.handler ? client_handler : nullptr;
        log.data = (void *) "10.0.0.1";

        zlv_log_error_core(c.level, &log, c.err, "hello %d", 7);

        std::string line = only_line();
        std::smatch m;
        ASSERT_TRUE(std::regex_search(line, m, head)) << line;

        // 19 characters are the whole time stamp: 10 for the date, one space and 8 for the time.
        EXPECT_EQ(line.substr(0, 19),
                  std::string((char *) zlv_cached_err_log_time.data, zlv_cached_err_log_time.len));
        EXPECT_EQ(m[7].str(),
                  std::string((char *) zlv_log_levels[c.level].data, zlv_log_levels[c.level].len));
        EXPECT_EQ(std::stoul(m[8].str()), zlv_pid);
        EXPECT_EQ(std::stoul(m[9].str()), GetCurrentThreadId());
        // The pattern is anchored at the start, so the length of the match is the offset at which
        // the message begins.
        EXPECT_EQ(line.substr(m.length(0)), c.tail) << "level " << c.level;
    }
}

TEST_F(LogTest, NegativeCodeIsHex)
{
    // The top bit of this code is set, and it appears as bare hex digits, where code 2 appears in
    // decimal. The text after the colon is left unchecked because it depends on the system.
    zlv_log_error_core(ZLV_LOG_ERR, &log, (zlv_err_t) 0xC0000005, "x");
    EXPECT_NE(only_line().find("x (C0000005: "), std::string::npos) << only_line();
}

TEST_F(LogTest, LevelFilterUsesFirstObject)
{
    // The limit is inclusive: at warn level a warning passes, while a notice and a debug line are
    // dropped.
    log.log_level = ZLV_LOG_WARN;

    zlv_log_error(ZLV_LOG_NOTICE, &log, 0, "dropped");
    zlv_log_error(ZLV_LOG_WARN, &log, 0, "kept");
    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, &log, 0, "dropped");

    // A single debug bit as the level also admits the ordinary levels down to info. Debug lines
    // need their own bit, so the event line is dropped while the http line passes.
    log.log_level = ZLV_LOG_DEBUG_HTTP;
    zlv_log_error(ZLV_LOG_INFO, &log, 0, "kept");
    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, &log, 0, "kept");
    zlv_log_debug(ZLV_LOG_DEBUG_EVENT, &log, 0, "dropped");

    // One line comes from the first half and two from the second.
    ASSERT_EQ(captured.lines.size(), 3u);
    for (const std::string &line : captured.lines) {
        EXPECT_NE(line.find("kept"), std::string::npos) << line;
    }
}

TEST_F(LogTest, LongLinesKeepErrorTextAndLineEnd)
{
    std::string big(3000, 'x');
    const std::string tail = "... (2: " + error_text(2) + ")\n";

    // With an error code the message is cut 50 bytes before the end.
    zlv_log_error_core(ZLV_LOG_ERR, &log, 2, "%s", big.c_str());
    std::string line = only_line();
    ASSERT_GE(line.size(), tail.size());
    // The tail starts exactly 50 bytes before the limit, so the line is as long as that offset
    // plus the tail. This stays within the limit as long as the tail itself fits into 50 bytes.
    EXPECT_EQ(line.size(), ZLV_MAX_ERROR_STR - 50 + tail.size());
    EXPECT_EQ(line.substr(line.size() - tail.size()), tail);
    EXPECT_EQ(line[line.size() - tail.size() - 1], 'x');

    // Without one the message fills the line up to its line end.
    captured.lines.clear();
    zlv_log_error_core(ZLV_LOG_ERR, &log, 0, "%s", big.c_str());
    line = only_line();
    // The limit counts the line end too, so the message gets one byte less than the limit.
    EXPECT_EQ(line.size(), (size_t) ZLV_MAX_ERROR_STR);
    EXPECT_EQ(line.substr(line.size() - 2), "x\n");

    // Context that overflows the line is cut too.
    captured.lines.clear();
    log.handler = flooding_handler;
    zlv_log_error_core(ZLV_LOG_ERR, &log, 0, "short");
    line = only_line();
    EXPECT_EQ(line.size(), (size_t) ZLV_MAX_ERROR_STR);
    EXPECT_EQ(line.substr(line.size() - 2), "h\n");
}

TEST_F(LogTest, ErrnoKeepsRoomForTheText)
{
    u_char buf[100];
    // The filler stands for message text already in the buffer, which the second call has to
    // overwrite.
    zlv_memset(buf, 'm', sizeof(buf));

    // 60 bytes left: appended as is.
    u_char *p = zlv_log_errno(buf + 40, buf + sizeof(buf), 2);
    EXPECT_EQ(std::string((char *) buf + 40, 5), " (2: ");
    EXPECT_LE(p, buf + sizeof(buf));

    // 10 bytes left: cut back to leave 50.
    p = zlv_log_errno(buf + 90, buf + sizeof(buf), 2);
    // The text would start at offset 90 of 100. It moves back to 100 - 50 = 50, and the dots mark
    // where the message was cut.
    EXPECT_EQ(std::string((char *) buf + 50, 8), "... (2: ");
    EXPECT_LE(p, buf + sizeof(buf));
}

TEST(LogInsert, ChainIsSortedMostVerboseFirst)
{
    // The files are never opened; their addresses only identify which record a chain entry
    // carries.
    zlv_open_file_t warn_file{}, debug_file{}, error_file{}, warn2_file{};

    zlv_log_t head{};
    head.log_level = ZLV_LOG_WARN;
    head.file = &warn_file;

    zlv_log_t debug{};
    debug.log_level = ZLV_LOG_DEBUG_ALL;
    debug.file = &debug_file;

    zlv_log_t error{};
    error.log_level = ZLV_LOG_ERR;
    error.file = &error_file;

    zlv_log_t warn2{};
    warn2.log_level = ZLV_LOG_WARN;
    warn2.file = &warn2_file;

    // A more verbose object takes the head record's place.
    zlv_log_insert(&head, &debug);
    // The contents of the two records are exchanged rather than the pointers, so code that holds
    // `&head` still starts at the most verbose entry. `debug` now carries the warn level and the
    // warn file.
    EXPECT_EQ(head.log_level, (zlv_uint_t) ZLV_LOG_DEBUG_ALL);
    EXPECT_EQ(head.file, &debug_file);
    ASSERT_EQ(head.next, &debug);
    EXPECT_EQ(debug.log_level, (zlv_uint_t) ZLV_LOG_WARN);
    EXPECT_EQ(debug.file, &warn_file);

    // The error record is less verbose than both others and goes last. `warn2` must then land
    // between the first warn entry and this one.
    zlv_log_insert(&head, &error);
    // Among equal levels the earlier directive stays first.
    zlv_log_insert(&head, &warn2);

    std::vector<zlv_open_file_t *> order;
    for (zlv_log_t *l = &head; l; l = l->next) {
        order.push_back(l->file);
    }

    EXPECT_EQ(order,
              (std::vector<zlv_open_file_t *>{&debug_file, &warn_file, &warn2_file, &error_file}));
}

TEST_F(LogTest, DeliveryStopsAtTheFirstLessVerboseObject)
{
    captured_t second, third;

    zlv_log_t l2{}, l3{};
    l2.log_level = ZLV_LOG_WARN;
    l2.writer = capture_writer;
    l2.wdata = &second;
    l3.log_level = ZLV_LOG_ERR;
    l3.writer = capture_writer;
    l3.wdata = &third;

    log.log_level = ZLV_LOG_INFO;
    log.next = &l2;
    l2.next = &l3;

    // Info reaches only the first log, warn the first two and error all three, which gives the
    // counts 3, 2 and 1. The walk relies on the chain being sorted, since it ends at the first log
    // that doesn't accept the level.
    zlv_log_error(ZLV_LOG_INFO, &log, 0, "info");
    zlv_log_error(ZLV_LOG_WARN, &log, 0, "warn");
    zlv_log_error(ZLV_LOG_ERR, &log, 0, "error");

    EXPECT_EQ(captured.lines.size(), 3u);
    EXPECT_EQ(second.lines.size(), 2u);
    EXPECT_EQ(third.lines.size(), 1u);

    // A debugged connection's lines reach every object.
    log.log_level = ZLV_LOG_INFO | ZLV_LOG_DEBUG_CONNECTION | ZLV_LOG_DEBUG_ALL;
    zlv_log_debug_core(&log, 0, "debug");
    // The third log is at error level and would normally refuse a debug line. The connection flag
    // on the first log lifts that stop, so its count goes from 1 to 2.
    EXPECT_EQ(third.lines.size(), 2u);
}

TEST_F(LogTest, GetFileLogSkipsWriters)
{
    zlv_open_file_t file{};
    zlv_log_t second{};
    second.file = &file;
    log.next = &second;

    // The head has a writer but a null `file`, so the search moves on to the first entry with a
    // file. It begins with the entry it is given and yields null at the end of the chain.
    EXPECT_EQ(zlv_log_get_file_log(&log), &second);
    EXPECT_EQ(zlv_log_get_file_log(&second), &second);

    log.next = nullptr;
    EXPECT_EQ(zlv_log_get_file_log(&log), nullptr);
}

// Tests the leaky bucket with a clock that moves only when a test moves it, so a burst happens
// within one millisecond, however long it really takes.
class LogLimitTest : public LogTest {
  protected:
    void
    SetUp() override
    {
        LogTest::SetUp();
        set_msec(5000000);

        // The rate is held in thousandths of a message per second. At 1000 messages per second,
        // one millisecond drains one whole message.
        limit.rate = ZLV_LOG_DEFAULT_RATE * 1000;
        // `last` has to equal the driven clock, so that the first message sees no elapsed time and
        // the bucket starts out empty.
        limit.last = (zlv_atomic_uint_t) zlv_current_msec;
        log.limit = &limit;
    }

    void
    TearDown() override
    {
        // Brings the cached clock back to real time, so that later tests in the process don't
        // inherit the driven value.
        zlv_time_update();
        LogTest::TearDown();
    }

    static void
    set_msec(zlv_msec_t msec)
    {
        zlv_current_msec = msec;
    }
    // `ms` may be negative: advance(-10) takes the clock from 5000000 to 4999990.
    static void
    advance(int64_t ms)
    {
        zlv_current_msec = zlv_current_msec + ms;
    }

    // Logs n messages at `level`; returns how many lines were written.
    size_t
    burst(size_t n, zlv_uint_t level)
    {
        // The difference also counts the limiting notice, so a result of 1 can mean a notice
        // instead of a message. Tests tell the two apart with limiting_lines().
        size_t before = captured.lines.size();
        for (size_t i = 0; i < n; i++) {
            zlv_log_error(level, &log, 0, "message %uz", i);
        }
        return captured.lines.size() - before;
    }

    // Counts over everything captured since the test began, not just the last burst.
    size_t
    limiting_lines()
    {
        size_t n = 0;
        for (const std::string &line : captured.lines) {
            if (line.find("too many log messages, limiting") != std::string::npos) {
                n++;
            }
        }
        return n;
    }

    zlv_log_limit_t limit{};
};

TEST_F(LogLimitTest, DefaultRateAtErrorLevel)
{
    EXPECT_EQ(burst(1000, ZLV_LOG_ERR), 1000u);
    EXPECT_EQ(limiting_lines(), 0u);

    // The first message over the burst becomes the notice, once.
    EXPECT_EQ(burst(1, ZLV_LOG_ERR), 1u);
    EXPECT_EQ(limiting_lines(), 1u);
    EXPECT_NE(captured.lines.back().find("[error] "), std::string::npos);

    // Once the notice is out, further messages vanish silently and don't add to the bucket.
    // Otherwise the two milliseconds below would not be enough to recover.
    EXPECT_EQ(burst(500, ZLV_LOG_ERR), 0u);

    // The notice counted as a message too: one millisecond drains it, the
    // next one makes room for one message.
    advance(1);
    // The bucket holds 1001 messages after the notice. One millisecond leaves 1000, and one more
    // message would exceed the burst of 1000; the second leaves 999, so one fits.
    EXPECT_EQ(burst(1, ZLV_LOG_ERR), 0u);
    advance(1);
    EXPECT_EQ(burst(1, ZLV_LOG_ERR), 1u);
    EXPECT_EQ(limiting_lines(), 1u);

    // A second of silence empties the bucket.
    advance(1000);
    // The bucket held 1000 messages and 1000 milliseconds drain exactly that many, so the full
    // burst is available again.
    EXPECT_EQ(burst(1000, ZLV_LOG_ERR), 1000u);
}

TEST_F(LogLimitTest, GraverMessagesBurstMore)
{
    // Crit may fill the bucket to 2000, twice the burst of error. Of the two messages that follow,
    // the first becomes the notice and the second is dropped.
    EXPECT_EQ(burst(2000, ZLV_LOG_CRIT), 2000u);
    EXPECT_EQ(limiting_lines(), 0u);
    EXPECT_EQ(burst(2, ZLV_LOG_CRIT), 1u);
    EXPECT_EQ(limiting_lines(), 1u);
    EXPECT_NE(captured.lines.back().find("[crit] "), std::string::npos);
}

TEST_F(LogLimitTest, ErrorsFillWhatCritMayStillUse)
{
    EXPECT_EQ(burst(1000, ZLV_LOG_ERR), 1000u);
    EXPECT_EQ(burst(1000, ZLV_LOG_CRIT), 1000u);
    // Both levels share one bucket, which now holds 2000. That was already past the error burst of
    // 1000 before this message, and the notice is due only when a message takes the bucket across
    // its own level's burst, so the drop is silent.
    EXPECT_EQ(burst(1, ZLV_LOG_ERR), 0u);
    EXPECT_EQ(limiting_lines(), 0u);
}

TEST_F(LogLimitTest, NoticeIsUndecoratedAndReachesOnlyThisLog)
{
    captured_t second;
    zlv_log_t next{};
    next.log_level = ZLV_LOG_ERR;
    next.writer = capture_writer;
    next.wdata = &second;

    log.next = &next;
    // Connection and handler are set so that their absence from the notice means something:
    // ordinary messages of this log carry both.
    log.connection = 9;
    log.handler = client_handler;
    log.data = (void *) "1.2.3.4";

    // 1000 messages plus the notice that replaces the last one.
    EXPECT_EQ(burst(1001, ZLV_LOG_ERR), 1001u);

    const std::string &notice = captured.lines.back();
    EXPECT_EQ(notice.find("*9 "), std::string::npos) << notice;
    EXPECT_EQ(notice.find("client:"), std::string::npos) << notice;
    // The notice has 31 characters and the line end makes 32, so nothing may follow its text.
    EXPECT_EQ(notice.substr(notice.size() - 32), "too many log messages, limiting\n");

    // The next log has no limit: it got every message and no notice.
    EXPECT_EQ(second.lines.size(), 1001u);
    EXPECT_EQ(second.lines.back().find("too many"), std::string::npos);
}

TEST_F(LogLimitTest, DebugConnectionBypassesTheLimit)
{
    log.log_level = ZLV_LOG_ERR | ZLV_LOG_DEBUG_CONNECTION;
    // 3000 messages are three times the error burst, so an active limit would show.
    EXPECT_EQ(burst(3000, ZLV_LOG_ERR), 3000u);
    EXPECT_EQ(limiting_lines(), 0u);
}

TEST_F(LogLimitTest, SmallStepBackIsTheSameMillisecond)
{
    EXPECT_EQ(burst(1000, ZLV_LOG_ERR), 1000u);

    advance(-10);
    // The step back counts as no time passed, so this is message 1001 and it becomes the notice.
    EXPECT_EQ(burst(1, ZLV_LOG_ERR), 1u);
    EXPECT_EQ(limiting_lines(), 1u);
    // `last` stays at the later time. Had it moved back, the same 10 milliseconds would drain the
    // bucket a second time once the clock caught up.
    EXPECT_EQ(limit.last, 5000000u);
}

TEST_F(LogLimitTest, LargeJumpBackRestartsTheClock)
{
    EXPECT_EQ(burst(500, ZLV_LOG_ERR), 500u);

    // Counted as one millisecond passed; `last` follows the clock back.
    advance(-120000);
    EXPECT_EQ(burst(1, ZLV_LOG_ERR), 1u);
    // `last` is now 4880000. Left at 5000000, it would keep the bucket from draining until the
    // clock had made up two minutes.
    EXPECT_EQ(limit.last, (zlv_atomic_uint_t) zlv_current_msec);

    // The bucket went from 500 to 499 and back to 500 with the message above. 500 more reach 1000
    // exactly, and the one after that gives the notice.
    EXPECT_EQ(burst(500, ZLV_LOG_ERR), 500u);
    EXPECT_EQ(limiting_lines(), 0u);
    EXPECT_EQ(burst(1, ZLV_LOG_ERR), 1u);
    EXPECT_EQ(limiting_lines(), 1u);
}

class LogMemoryTest : public LogTest {
  protected:
    void
    SetUp() override
    {
        LogTest::SetUp();
        // The pool reports to `log`, not to `mlog`, so its own messages can't end up in the ring
        // under test.
        pool = zlv_create_pool(ZLV_DEFAULT_POOL_SIZE, &log);
        ASSERT_NE(pool, nullptr);

        mlog.log_level = ZLV_LOG_DEBUG_ALL;
    }

    void
    TearDown() override
    {
        // The pool is null if its creation failed, or if the test has already destroyed it.
        if (pool) {
            zlv_destroy_pool(pool);
        }
        LogTest::TearDown();
    }

    // `pos` marks the fixed start of the ring, right behind the header; the place of the next
    // write follows from `written`. Must not be called once the pool is gone, because `wdata` is
    // null then.
    std::string
    ring() const
    {
        auto *mem = (zlv_log_memory_buf_t *) mlog.wdata;
        return std::string((char *) mem->pos, mem->end - mem->pos);
    }

    zlv_pool_t *pool = nullptr;
    zlv_log_t mlog{};
    zlv_str_t conf = zlv_string("/etc/zelva/zelva.conf");
};

TEST_F(LogMemoryTest, HeaderThenSpaces)
{
    // The smallest accepted size: the minimum plus the length of the configuration file name,
    // which the header has to hold.
    size_t size = conf.len + ZLV_LOG_MEMORY_MIN_SIZE;
    ASSERT_EQ(zlv_log_memory_init(&mlog, pool, size, &conf, 12), ZLV_OK);
    EXPECT_EQ(mlog.writer, zlv_log_memory_writer);

    auto *mem = (zlv_log_memory_buf_t *) mlog.wdata;
    ASSERT_NE(mem, nullptr);

    std::string header = "MEMLOG " + std::to_string(size) + " /etc/zelva/zelva.conf:12\n";
    // The requested size covers header and ring together, so the ring gets what the header leaves.
    EXPECT_EQ((size_t) (mem->end - mem->start), size);
    EXPECT_EQ(std::string((char *) mem->start, mem->pos - mem->start), header);
    EXPECT_EQ(ring(), std::string(size - header.size(), ' '));
    EXPECT_EQ(mem->written, 0u);
}

TEST_F(LogMemoryTest, TooSmallIsDeclined)
{
    // One byte below the minimum is refused, and the log must stay without a writer.
    EXPECT_EQ(zlv_log_memory_init(&mlog, pool, conf.len + ZLV_LOG_MEMORY_MIN_SIZE - 1, &conf, 1),
              ZLV_DECLINED);
    EXPECT_EQ(mlog.writer, nullptr);
}

TEST_F(LogMemoryTest, LinesWrapAroundTheRing)
{
    ASSERT_EQ(zlv_log_memory_init(&mlog, pool, conf.len + ZLV_LOG_MEMORY_MIN_SIZE, &conf, 1),
              ZLV_OK);
    auto *mem = (zlv_log_memory_buf_t *) mlog.wdata;
    size_t size = mem->end - mem->pos;

    // Write lines of 100 bytes until one straddles the end.
    std::string model(size, ' ');
    uint64_t total = 0;
    // Going 250 bytes past the ring size makes the writes run over the end and overwrite the
    // oldest lines.
    for (int i = 0; total < size + 250; i++) {
        // Neighbouring lines use different letters, so a piece in the wrong place shows up in the
        // comparison.
        std::string line(99, (char) ('a' + i % 26));
        line += "\n";
        zlv_log_memory_writer(&mlog, ZLV_LOG_ERR, (u_char *) line.data(), line.size());
        for (size_t k = 0; k < line.size(); k++) {
            // Byte number n of the whole stream belongs at n modulo the ring size. With a ring of
            // 1000 bytes and 950 written, a line of 100 puts 50 bytes at the end and 50 at the
            // start.
            model[(total + k) % size] = line[k];
        }
        total += line.size();
    }

    EXPECT_EQ(mem->written, total);
    EXPECT_EQ(ring(), model);
}

TEST_F(LogMemoryTest, CountPastFourGigabytesKeepsPlace)
{
    ASSERT_EQ(zlv_log_memory_init(&mlog, pool, conf.len + ZLV_LOG_MEMORY_MIN_SIZE, &conf, 1),
              ZLV_OK);
    auto *mem = (zlv_log_memory_buf_t *) mlog.wdata;
    size_t size = mem->end - mem->pos;

    // A count beyond 32 bits must still place the line by the full count.
    const uint64_t start = (1ull << 32) + 17;
    mem->written = start;
    zlv_log_memory_writer(&mlog, ZLV_LOG_ERR, (u_char *) "XYZ", 3);

    EXPECT_EQ(mem->written, start + 3);
    // A count cut to 32 bits would be 17 and would place the text by 17 instead of by the full
    // count. The check expects the three bytes not to be split at the ring end.
    EXPECT_EQ(ring().substr(start % size, 3), "XYZ");
}

TEST_F(LogMemoryTest, ErrorCoreWritesWholeLines)
{
    ASSERT_EQ(zlv_log_memory_init(&mlog, pool, conf.len + ZLV_LOG_MEMORY_MIN_SIZE, &conf, 1),
              ZLV_OK);

    zlv_log_error(ZLV_LOG_ERR, &mlog, 0, "first");
    std::string r = ring();
    size_t end = r.find("first\n");
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(r.substr(0, 19),
              std::string((char *) zlv_cached_err_log_time.data, zlv_cached_err_log_time.len));
    // The first line starts at offset 0 of the ring, so the count is the position of "first\n"
    // plus its 6 bytes.
    EXPECT_EQ(((zlv_log_memory_buf_t *) mlog.wdata)->written, end + 6);
}

TEST_F(LogMemoryTest, PoolDestructionDisarms)
{
    ASSERT_EQ(zlv_log_memory_init(&mlog, pool, conf.len + ZLV_LOG_MEMORY_MIN_SIZE, &conf, 1),
              ZLV_OK);

    zlv_destroy_pool(pool);
    // Keeps TearDown from destroying the pool a second time.
    pool = nullptr;

    EXPECT_EQ(mlog.wdata, nullptr);

    // A disarmed target writes nothing (and touches no freed memory).
    zlv_log_error(ZLV_LOG_ERR, &mlog, 0, "after");
}

class LogConsoleTest : public LogTest {
  protected:
    // Captures standard error around a single message, so the result holds just what that message
    // printed there.
    std::string
    run(zlv_uint_t level, zlv_log_t *target)
    {
        ::testing::internal::CaptureStderr();
        zlv_log_error(level, target, 0, "console %d", 5);
        return ::testing::internal::GetCapturedStderr();
    }
};

TEST_F(LogConsoleTest, EchoWhileStarting)
{
    zlv_use_stderr = 1;
    log.log_level = ZLV_LOG_INFO;

    EXPECT_EQ(run(ZLV_LOG_ERR, &log), "zelva: [error] console 5\n");
    EXPECT_EQ(run(ZLV_LOG_WARN, &log), "zelva: [warn] console 5\n");
    // The log accepts the notice at info level, but the echo stops at warnings.
    EXPECT_EQ(run(ZLV_LOG_NOTICE, &log), "");

    // The file log still got every line.
    EXPECT_EQ(captured.lines.size(), 3u);

    zlv_use_stderr = 0;
    EXPECT_EQ(run(ZLV_LOG_EMERG, &log), "");
}

TEST_F(LogConsoleTest, NoEchoWhenAChainLogWritesToTheConsole)
{
    zlv_open_file_t console{};
    // This log has no writer, so its lines go to the file, which here is standard error.
    console.fd = zlv_stderr;

    zlv_log_t err_log{};
    err_log.log_level = ZLV_LOG_ERR;
    err_log.file = &console;

    log.log_level = ZLV_LOG_INFO;
    log.next = &err_log;
    zlv_use_stderr = 1;

    // Written once, by the console log itself, with the whole line.
    std::string out = run(ZLV_LOG_ERR, &log);
    // Only the echo starts with the program name, so its absence shows that the message wasn't
    // printed twice.
    EXPECT_EQ(out.find("zelva: "), std::string::npos) << out;
    EXPECT_NE(out.find(" [error] "), std::string::npos) << out;
    EXPECT_EQ(out.substr(out.size() - 10), "console 5\n");
}

TEST_F(LogConsoleTest, LogStderr)
{
    ::testing::internal::CaptureStderr();
    zlv_log_stderr(2, "cannot %s", "start");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "zelva: cannot start (2: " + error_text(2) + ")\n");

    ::testing::internal::CaptureStderr();
    zlv_log_stderr(0, "%s", std::string(5000, 'y').c_str());
    std::string out = ::testing::internal::GetCapturedStderr();
    // The limit includes the program name in front and the line end, so the message gets what is
    // left.
    EXPECT_EQ(out.size(), (size_t) ZLV_MAX_ERROR_STR);
    EXPECT_EQ(out.substr(out.size() - 2), "y\n");
}

TEST_F(LogTest, DiskFullSilencesTheFileForTheSecond)
{
    // Every write to this device fails for lack of space, which gives a real disk-full error
    // without filling a disk.
    FILE *full = std::fopen("/dev/full", "wb");
    if (full == nullptr) {
        GTEST_SKIP() << "no /dev/full";
    }

    temp_file_t spare("diskfull");
    ASSERT_NE(spare.fp, nullptr);

    zlv_open_file_t file{};
    file.fd = w32_handle_from_fd(fileno(full));

    zlv_log_t flog{};
    flog.log_level = ZLV_LOG_ERR;
    flog.file = &file;

    zlv_log_error(ZLV_LOG_ERR, &flog, 0, "lost");
    EXPECT_EQ(file.disk_full_time, zlv_time());

    // Within the same cached second the file is not tried again.
    file.fd = spare.fd();
    zlv_log_error(ZLV_LOG_ERR, &flog, 0, "skipped");
    EXPECT_EQ(spare.text(), "");

    // The next second it is.
    file.disk_full_time = zlv_time() - 1;
    // Setting the stamp back by one second stands in for waiting until the cached clock moves on.
    zlv_log_error(ZLV_LOG_ERR, &flog, 0, "written");
    std::string text = spare.text();
    EXPECT_NE(text.find("written\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("skipped"), std::string::npos);

    std::fclose(full);
}

TEST_F(LogTest, OtherWriteErrorsDoNotSilence)
{
    zlv_open_file_t file{};
    file.fd = w32_handle_from_fd(1000000); // no such descriptor

    zlv_log_t flog{};
    flog.log_level = ZLV_LOG_ERR;
    flog.file = &file;

    zlv_log_error(ZLV_LOG_ERR, &flog, 0, "lost");
    // Only a full disk sets the stamp. After any other failure the next line is tried as usual.
    EXPECT_EQ(file.disk_full_time, 0);
}

class LogInitTest : public LogTest {
  protected:
    void
    SetUp() override
    {
        LogTest::SetUp();
        dir = std::filesystem::temp_directory_path()
              / ("zlv_log_init_" + std::to_string(GetCurrentProcessId()));
        // Opening the log doesn't create directories, so the "logs" directory has to exist
        // beforehand.
        std::filesystem::create_directories(dir / "logs");
    }

    void
    TearDown() override
    {
        std::filesystem::remove_all(dir);
        LogTest::TearDown();
    }

    std::filesystem::path dir;
};

TEST_F(LogInitTest, DefaultNameUnderThePrefix)
{
    // The prefix may come with or without its closing slash, and both forms must lead to the same
    // file.
    for (std::string prefix : {dir.string(), dir.string() + "/"}) {
        // Removed in each round, so the text found below can't be left over from the round before.
        std::filesystem::remove(dir / "logs" / "error.log");

        zlv_log_t *builtin = zlv_log_init((u_char *) prefix.c_str(), nullptr);
        ASSERT_NE(builtin, nullptr);
        EXPECT_EQ(builtin->log_level, (zlv_uint_t) ZLV_LOG_NOTICE);
        ASSERT_NE(builtin->file, nullptr);
        EXPECT_NE(builtin->file->fd, zlv_stderr);

        zlv_log_error(ZLV_LOG_NOTICE, builtin, 0, "started");
        zlv_log_error(ZLV_LOG_INFO, builtin, 0, "not at notice");

        std::string text = read_file(dir / "logs" / "error.log");
        EXPECT_NE(text.find(" [notice] "), std::string::npos) << prefix;
        EXPECT_NE(text.find("started\n"), std::string::npos);
        EXPECT_EQ(text.find("not at notice"), std::string::npos);

        CloseHandle(builtin->file->fd);
    }
}

TEST_F(LogInitTest, AbsoluteNameAndAppend)
{
    std::string name = (dir / "abs.log").string();
    {
        std::ofstream(dir / "abs.log") << "old\r\n";
    }

    // The prefix names no real directory, so the call can only succeed if an absolute name is used
    // without it.
    zlv_log_t *builtin = zlv_log_init((u_char *) "/nonexistent/", (u_char *) name.c_str());
    ASSERT_NE(builtin, nullptr);
    zlv_log_error(ZLV_LOG_ERR, builtin, 0, "new");
    CloseHandle(builtin->file->fd);

    std::string text = read_file(dir / "abs.log");
    // The old content must stay in front of the new line: the file is opened for appending, not
    // emptied.
    EXPECT_EQ(text.substr(0, 5), "old\r\n");
    EXPECT_NE(text.find("new\n"), std::string::npos);
}

TEST_F(LogInitTest, EmptyNameIsTheConsole)
{
    zlv_log_t *builtin = zlv_log_init((u_char *) dir.c_str(), (u_char *) "");
    ASSERT_NE(builtin, nullptr);
    EXPECT_EQ(builtin->file->fd, zlv_stderr);
}

TEST_F(LogInitTest, FailureFallsBackToTheConsole)
{
    // This directory is never created, so opening the log below it has to fail.
    std::string prefix = (dir / "missing").string();

    ::testing::internal::CaptureStderr();
    zlv_log_t *builtin = zlv_log_init((u_char *) prefix.c_str(), nullptr);
    std::string out = ::testing::internal::GetCapturedStderr();

    ASSERT_NE(builtin, nullptr);
    EXPECT_EQ(builtin->file->fd, zlv_stderr);

    // The comparison ends at the opening parenthesis because the error code and text after it
    // depend on the system.
    std::string expected = "zelva: [alert] could not open error log file: CreateFile() \"" + prefix
                           + "/logs/error.log\" failed (";
    EXPECT_EQ(out.substr(0, expected.size()), expected) << out;
}

TEST_F(LogTest, RedirectStderr)
{
    temp_file_t target("redirect");
    ASSERT_NE(target.fp, nullptr);

    zlv_open_file_t file{};
    file.fd = target.fd();

    zlv_cycle_t cycle{};
    zlv_log_t flog{};
    flog.log_level = ZLV_LOG_ERR;
    flog.file = &file;
    cycle.log = &flog;

    // With "stderr" among the targets the console stays.
    cycle.log_use_stderr = 1;
    EXPECT_EQ(zlv_log_redirect_stderr(&cycle), ZLV_OK);
    EXPECT_EQ(target.text(), "");

    // Keep a way back to the real standard error.
    FILE *saved = std::fopen("/proc/self/fd/2", "ab");
    if (saved == nullptr) {
        // Skipping here is harmless to later tests, since standard error hasn't been redirected
        // yet.
        GTEST_SKIP() << "cannot reopen standard error";
    }

    cycle.log_use_stderr = 0;
    EXPECT_EQ(zlv_log_redirect_stderr(&cycle), ZLV_OK);
    zlv_write_stderr("to the log\r\n");

    // Standard error is put back before the file is checked, so that a failure message reaches the
    // console and not the test file.
    ASSERT_TRUE(SetStdHandle(STD_ERROR_HANDLE, w32_handle_from_fd(fileno(saved))));
    std::fclose(saved);

    EXPECT_EQ(target.text(), "to the log\r\n");

    // A log that already is the console needs nothing.
    file.fd = zlv_stderr;
    EXPECT_EQ(zlv_log_redirect_stderr(&cycle), ZLV_OK);
}

} // namespace
