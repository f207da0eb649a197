// os_init_test.cpp -- the platform start-up and the stand-ins under it: the
// system facts it records, the process role from "zlv_unique" (present,
// absent, unusable), the extension functions and their notices, the
// banner, the event-log writer (its text, cut and line ends) and the
// version, Winsock start-up, environment and module calls.
#include "core/zlv_core.h"
#include "core/zlv_cmdline.h"
#include "os/zlv_event_log.h"
#include "os/zlv_os_init.h"
#include "os/winapi/zlv_w32_env.h"
#include "os/winapi/zlv_w32_eventlog.h"
#include "os/winapi/zlv_w32_module.h"
#include "os/winapi/zlv_w32_version.h"
#include "os/winapi/zlv_w32_ws2.h"

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace {

// Holds the log lines a test provokes, each with its level. capture_writer reaches it through
// log->wdata, so the log and this object have to live equally long.
struct captured_t {
    std::vector<std::pair<zlv_uint_t, std::string>> lines;

    size_t
    count(zlv_uint_t level, const std::string &part) const
    {
        size_t n = 0;
        for (auto &l : lines) {
            // The comparison adds 0 or 1, so a line that holds the part twice still counts once.
            // The level has to match exactly; a more severe line is not counted.
            n += l.first == level && l.second.find(part) != std::string::npos;
        }
        return n;
    }
};

void
capture_writer(zlv_log_t *log, zlv_uint_t level, u_char *buf, size_t len)
{
    // The text comes with a length, so it is copied by length rather than read up to a zero. The
    // line end stays in the copy, and the banner test relies on that.
    static_cast<captured_t *>(log->wdata)
        ->lines.emplace_back(level, std::string((char *) buf, len));
}

// Gives a new TCP socket that the caller has to close. The address of this function also serves as
// a recognisable pointer value in the extension lookup test.
int
socket_fd()
{
    return socket(AF_INET, SOCK_STREAM, 0);
}

std::string
self_exe()
{
    char buf[4096];
    // readlink writes no terminating zero, so the string is built from the returned length. A
    // failed call gives an empty string.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf));
    return n > 0 ? std::string(buf, (size_t) n) : std::string();
}

// Ties an extension id to the name its notice uses and to the global pointer that start-up fills.
// The address of the global is kept, not its value, so a read after zlv_os_init sees the new
// pointer.
struct extension_t {
    const GUID *id;
    const char *name;
    void *const *var;
};

// SetUp saves the registered functions in this order and TearDown puts them back by the same
// index.
const extension_t extensions[] = {
    {&WSAID_ACCEPTEX, "WSAID_ACCEPTEX", (void *const *) &zlv_acceptex},
    {&WSAID_GETACCEPTEXSOCKADDRS, "WSAID_GETACCEPTEXSOCKADDRS",
     (void *const *) &zlv_getacceptexsockaddrs},
    {&WSAID_TRANSMITFILE, "WSAID_TRANSMITFILE", (void *const *) &zlv_transmitfile},
    {&WSAID_TRANSMITPACKETS, "WSAID_TRANSMITPACKETS", (void *const *) &zlv_transmitpackets},
    {&WSAID_CONNECTEX, "WSAID_CONNECTEX", (void *const *) &zlv_connectex},
    {&WSAID_DISCONNECTEX, "WSAID_DISCONNECTEX", (void *const *) &zlv_disconnectex},
};

// What the layer answers for `id` now (other modules register some).
void *
registered(const GUID &id)
{
    int s = socket_fd();
    GUID g = id;
    void *fn = nullptr;
    DWORD bytes;
    if (WSAIoctl((SOCKET) s, SIO_GET_EXTENSION_FUNCTION_POINTER, &g, sizeof(g), &fn, sizeof(fn),
                 &bytes, nullptr, nullptr)
        != 0)
    {
        // A failed lookup reads as null, the same value that w32_set_extension_function takes to
        // unregister an id, so the result can be saved and handed back as it is.
        fn = nullptr;
    }
    close(s);
    return fn;
}

// zlv_os_init works on globals of the whole process, so the fixture resets the role and the
// environment variable on both sides of a test and restores the extension functions that a test
// replaced.
class OsInitTest : public ::testing::Test {
  protected:
    void
    SetUp() override
    {
        zlv_time_init();
        zlv_use_stderr = 0;
        // A value inherited from the shell would turn the test process into a worker at the next
        // zlv_os_init.
        unsetenv(ZLV_UNIQUE_VAR);
        zlv_process = ZLV_PROCESS_SINGLE;

        // The info level lets through the notices of start-up and also the second banner line,
        // which is logged as info.
        log.log_level = ZLV_LOG_INFO;
        log.writer = capture_writer;
        log.wdata = &captured;

        for (const extension_t &e : extensions) {
            saved.push_back(registered(*e.id));
        }
    }

    void
    TearDown() override
    {
        unsetenv(ZLV_UNIQUE_VAR);
        zlv_process = ZLV_PROCESS_SINGLE;
        for (size_t i = 0; i < saved.size(); i++) {
            // A null saved here unregisters the id again, so a fake set by a test does not stay
            // behind for the next one.
            w32_set_extension_function(*extensions[i].id,
                                       reinterpret_cast<w32_extension_fn_pt>(saved[i]));
        }
    }

    zlv_log_t log{};
    captured_t captured;
    std::vector<void *> saved;
};

TEST_F(OsInitTest, RecordsTheSystemFacts)
{
    ASSERT_EQ(zlv_os_init(&log), ZLV_OK);

    EXPECT_EQ(zlv_pagesize, (zlv_uint_t) sysconf(_SC_PAGESIZE));
    // The shift is the base-2 logarithm of the page size: a page of 4096 bytes needs a shift of
    // 12.
    EXPECT_EQ((zlv_uint_t) 1 << zlv_pagesize_shift, zlv_pagesize);
    // This is the 64K step of Windows, not the page size of the host.
    EXPECT_EQ(zlv_allocation_granularity, 65536u);
    EXPECT_EQ(zlv_ncpu, (zlv_uint_t) sysconf(_SC_NPROCESSORS_ONLN));
    EXPECT_EQ(zlv_cacheline_size, 64u);
    EXPECT_EQ(zlv_max_wsabufs, 1048576u);

    // An NT platform numbered from the kernel's major and minor version.
    struct utsname u;
    ASSERT_EQ(uname(&u), 0);
    unsigned major = 0, minor = 0;
    // Only the two leading numbers of the release are read; whatever follows them is ignored.
    sscanf(u.release, "%u.%u", &major, &minor);
    // A release that starts with 6.8 gives 200000 + 60000 + 800 = 260800.
    EXPECT_EQ(zlv_win32_version, 200000 + major * 10000 + minor * 100);

    // Not a worker: the tag is our own process id.
    EXPECT_EQ(zlv_process, (zlv_uint_t) ZLV_PROCESS_SINGLE);
    EXPECT_EQ(std::string(zlv_unique), std::to_string(getpid()));

    // WSAPoll is found exactly when its pointer is set; what is missing is
    // only noted.
    EXPECT_EQ(zlv_have_wsapoll != 0, zlv_wsapoll != nullptr);
    for (auto &l : captured.lines) {
        EXPECT_EQ(l.first, (zlv_uint_t) ZLV_LOG_NOTICE) << l.second;
    }
}

TEST_F(OsInitTest, ProcessRoleFromTheEnvironment)
{
    // One start-up with a given value of the variable, and the return code, role and tag expected
    // after it.
    struct case_t {
        const char *value; // nullptr: absent
        zlv_int_t rc;
        zlv_uint_t process;
        std::string unique;
    };
    const case_t cases[] = {
        {"31337", ZLV_OK, ZLV_PROCESS_WORKER, "31337"},
        {"12345678901", ZLV_OK, ZLV_PROCESS_WORKER, "12345678901"}, // 11: the most
        {nullptr, ZLV_OK, ZLV_PROCESS_SINGLE, std::to_string(getpid())},
        // Too long for the tag, or empty: start-up fails instead of going on
        // with an unset tag.
        {"123456789012", ZLV_ERROR, ZLV_PROCESS_SINGLE, ""},
        {"", ZLV_ERROR, ZLV_PROCESS_SINGLE, ""},
    };

    for (const case_t &c : cases) {
        captured.lines.clear();
        // The role is put back before each case, because the first two leave the process a worker
        // and the third expects a single process.
        zlv_process = ZLV_PROCESS_SINGLE;
        if (c.value) {
            setenv(ZLV_UNIQUE_VAR, c.value, 1);
        } else {
            unsetenv(ZLV_UNIQUE_VAR);
        }

        EXPECT_EQ(zlv_os_init(&log), c.rc) << (c.value ? c.value : "(absent)");
        EXPECT_EQ(zlv_process, c.process) << (c.value ? c.value : "(absent)");
        EXPECT_EQ(std::string(zlv_unique), c.unique);
        // A refused value has to leave exactly one emergency line, and an accepted or absent one
        // none.
        EXPECT_EQ(captured.count(ZLV_LOG_EMERG, "GetEnvironmentVariable(\"zlv_unique\") failed"),
                  c.rc == ZLV_ERROR ? 1u : 0u);
    }
}

TEST_F(OsInitTest, ExtensionFunctionsAndTheirNotices)
{
    // Static because the member function of the local struct below cannot use an automatic
    // variable of the test.
    static int accept_calls;
    struct fake {
        static BOOL
        acceptex(SOCKET, SOCKET, void *, DWORD, DWORD, DWORD, DWORD *, OVERLAPPED *)
        {
            accept_calls++;
            return TRUE;
        }
    };

    // One function is registered and another removed, so the loop below meets both outcomes
    // whatever the other modules have registered.
    ASSERT_TRUE(w32_set_extension_function(WSAID_ACCEPTEX,
                                           reinterpret_cast<w32_extension_fn_pt>(fake::acceptex)));
    ASSERT_TRUE(w32_set_extension_function(WSAID_TRANSMITPACKETS, nullptr));
    // Lowering the level to notice shows that the messages about missing functions are still
    // written there.
    log.log_level = ZLV_LOG_NOTICE;

    ASSERT_EQ(zlv_os_init(&log), ZLV_OK);
    ASSERT_NE(zlv_acceptex, nullptr);
    // The arguments do not matter, since the fake only counts the call. The count proves that the
    // global really leads to the registered function.
    zlv_acceptex(0, 0, nullptr, 0, 0, 0, nullptr, nullptr);
    EXPECT_EQ(accept_calls, 1);

    // Each function is either fetched or noted as missing, never both.
    for (const extension_t &e : extensions) {
        // 10022 is WSAEINVAL, the error the lookup gives for an id that has no function.
        std::string text = std::string("WSAIoctl(SIO_GET_EXTENSION_FUNCTION_POINTER, ") + e.name
                           + ") failed (10022: ";
        // The layer is asked again instead of assuming a result, so the expectation follows what
        // is registered in this program.
        void *now = registered(*e.id);
        EXPECT_EQ(*e.var, now) << e.name;
        EXPECT_EQ(captured.count(ZLV_LOG_NOTICE, text), now ? 0u : 1u) << e.name;
    }
    EXPECT_EQ(zlv_transmitpackets, nullptr);

    if (!zlv_have_wsapoll) {
        EXPECT_EQ(captured.count(ZLV_LOG_NOTICE, "GetProcAddress(\"WSAPoll\") failed"), 1u);
    }
}

TEST_F(OsInitTest, ExtensionLookupChecksItsArguments)
{
    SOCKET s = (SOCKET) socket_fd();
    void *fn = nullptr;
    DWORD bytes = 0;
    GUID id = WSAID_CONNECTEX;

    ASSERT_TRUE(w32_set_extension_function(WSAID_CONNECTEX, nullptr));
    EXPECT_EQ(WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof(id), &fn, sizeof(fn),
                       &bytes, nullptr, nullptr),
              SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEINVAL);

    // The function is never called through this pointer, only compared, so its different signature
    // does no harm here.
    ASSERT_TRUE(w32_set_extension_function(WSAID_CONNECTEX,
                                           reinterpret_cast<w32_extension_fn_pt>(&socket_fd)));
    // The first row succeeds and each later row changes a single argument of it, so the error
    // shows which check refused the call. The last row relies on 100000 not being an open
    // descriptor.
    struct case_t {
        SOCKET s;
        DWORD code;
        DWORD in_size;
        DWORD out_size;
        int err; // 0: success
    };
    const case_t cases[] = {
        {s, SIO_GET_EXTENSION_FUNCTION_POINTER, sizeof(GUID), sizeof(void *), 0},
        {s, SIO_GET_EXTENSION_FUNCTION_POINTER, sizeof(GUID) - 1, sizeof(void *), WSAEFAULT},
        {s, SIO_GET_EXTENSION_FUNCTION_POINTER, sizeof(GUID), sizeof(void *) - 1, WSAEFAULT},
        {s, 0x98000004u, sizeof(GUID), sizeof(void *), WSAEOPNOTSUPP},
        {(SOCKET) 100000, SIO_GET_EXTENSION_FUNCTION_POINTER, sizeof(GUID), sizeof(void *),
         WSAENOTSOCK},
    };
    for (const case_t &c : cases) {
        // Cleared for each row, so a pointer left by an earlier call cannot pass for a result of
        // this one.
        fn = nullptr;
        int rc = WSAIoctl(c.s, c.code, &id, c.in_size, &fn, c.out_size, &bytes, nullptr, nullptr);
        if (c.err == 0) {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(fn, reinterpret_cast<void *>(&socket_fd));
            EXPECT_EQ(bytes, sizeof(void *));
        } else {
            EXPECT_EQ(rc, SOCKET_ERROR);
            EXPECT_EQ(WSAGetLastError(), c.err) << c.code;
        }
    }
    close((int) s);
}

TEST_F(OsInitTest, Banner)
{
    ASSERT_EQ(zlv_os_init(&log), ZLV_OK);
    // Start-up may have logged notices about missing functions; they must not count among the two
    // banner lines.
    captured.lines.clear();
    zlv_os_status(&log);

    // An assertion that stops the test, because the lines are indexed below.
    ASSERT_EQ(captured.lines.size(), 2u);
    EXPECT_EQ(captured.lines[0].first, (zlv_uint_t) ZLV_LOG_NOTICE);
    EXPECT_NE(captured.lines[0].second.find(": " ZELVA_VER "\n"), std::string::npos);

    struct utsname u;
    ASSERT_EQ(uname(&u), 0);
    // For version 260800 the line has to contain "OS: 260800 build:". The build number itself is
    // left out of the comparison.
    std::string os = "OS: " + std::to_string(zlv_win32_version) + " build:";
    const std::string &line = captured.lines[1].second;
    EXPECT_EQ(captured.lines[1].first, (zlv_uint_t) ZLV_LOG_INFO);
    EXPECT_NE(line.find(os), std::string::npos) << line;
    // The quoted field carries the kernel's version text from uname.
    EXPECT_NE(line.find(std::string(", \"") + u.version + "\", suite:0, type:3\n"),
              std::string::npos)
        << line;
}

// The event is kept in globals because the writer is a plain function that receives only the
// record, with no pointer to a test object.
std::vector<std::string> event_strings;
std::string event_line;
w32_event_record_t event_seen;
int events;

void
capture_event(const w32_event_record_t *ev)
{
    events++;
    event_seen = *ev;
    event_strings.clear();
    for (WORD i = 0; i < ev->nstrings; i++) {
        // A std::string cannot be made from a null pointer, so an absent string is stored under a
        // marker the tests can compare.
        event_strings.push_back(ev->strings[i] ? ev->strings[i] : "(absent)");
    }
    event_line = ev->line;
    // The assignment above copied only the pointers of the record. They are cleared so that a test
    // reads the copied strings and not memory that belonged to the call.
    event_seen.source = nullptr;
    event_seen.strings = nullptr;
    event_seen.line = nullptr;
}

// Sends the events to capture_event for the length of one test and starts the event count at zero.
class EventLogTest : public ::testing::Test {
  protected:
    void
    SetUp() override
    {
        events = 0;
        w32_eventlog_set_writer(capture_event);
    }
    void
    TearDown() override
    {
        w32_eventlog_set_writer(nullptr);
    }
};

TEST_F(EventLogTest, OneErrorEventWithThePathTheMessageAndTheError)
{
    zlv_event_log(ERROR_FILE_NOT_FOUND, "could not open error log file: CreateFile() \"%s\" failed",
                  "/x/logs/error.log");

    ASSERT_EQ(events, 1);
    EXPECT_EQ(event_seen.type, EVENTLOG_ERROR_TYPE);
    EXPECT_EQ(event_seen.event_id, 3299u);
    ASSERT_EQ(event_strings.size(), 9u);
    // The whole text travels in the first string; the other eight places of the record stay null.
    for (size_t i = 1; i < 9; i++) {
        EXPECT_EQ(event_strings[i], "(absent)");
    }

    // The event text is the program path, a colon and a line break, then the formatted message
    // with the error number and its text in brackets.
    std::string expect = self_exe()
                         + ":\ncould not open error log file: CreateFile() "
                           "\"/x/logs/error.log\" failed (2: No such file or directory)\n";
    EXPECT_EQ(event_strings[0], expect);

    // One syslog line.
    EXPECT_EQ(event_line, self_exe()
                              + ": could not open error log file: CreateFile() "
                                "\"/x/logs/error.log\" failed (2: No such file or "
                                "directory)");
    EXPECT_EQ(event_seen.priority, 3); // LOG_ERR
}

TEST_F(EventLogTest, LongTextIsCutAndKeepsItsLineEnd)
{
    // Longer than the 2047 bytes an event text may have, so both rounds of the loop have to cut
    // it.
    std::string big(5000, 'm');
    for (zlv_err_t err : {(zlv_err_t) 0, (zlv_err_t) ERROR_ACCESS_DENIED}) {
        zlv_event_log(err, "%s", big.c_str());

        ASSERT_EQ(event_strings.size(), 9u);
        const std::string &text = event_strings[0];
        EXPECT_EQ(text.find(self_exe() + ":\nmmm"), 0u);
        if (err == 0) {
            EXPECT_EQ(text.size(), 2047u);
            // Without an error code the message fills the text up to the line end, which takes the
            // last of the 2047 bytes.
            EXPECT_EQ(text.substr(text.size() - 3), "mm\n");
        } else {
            // The error text keeps its room, as in the error log.
            EXPECT_LE(text.size(), 2047u);
            // With an error code the message gives way: three dots mark the cut and the error text
            // follows whole.
            const std::string tail = "m... (5: Permission denied)\n";
            // Needed before the subtraction below, which is unsigned and would wrap round on a
            // shorter text.
            ASSERT_GT(text.size(), tail.size());
            EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
        }
    }
}

TEST(W32Version, Records)
{
    OSVERSIONINFOEXA ex{};
    // The size field tells the call which of the two structures it was given, so it has to be set
    // before the call.
    ex.dwOSVersionInfoSize = sizeof(ex);
    ASSERT_TRUE(GetVersionExA((OSVERSIONINFOA *) &ex));
    EXPECT_EQ(ex.dwPlatformId, (DWORD) VER_PLATFORM_WIN32_NT);
    EXPECT_EQ(ex.wProductType, VER_NT_SERVER);
    EXPECT_EQ(ex.wServicePackMajor, 0);

    OSVERSIONINFOA basic{};
    basic.dwOSVersionInfoSize = sizeof(basic);
    ASSERT_TRUE(GetVersionExA(&basic));
    EXPECT_EQ(basic.dwMajorVersion, ex.dwMajorVersion);
    EXPECT_EQ(basic.dwBuildNumber, ex.dwBuildNumber);

    OSVERSIONINFOA bad{};
    // Matches neither of the two structures, so the call has to refuse it.
    bad.dwOSVersionInfoSize = 10;
    EXPECT_FALSE(GetVersionExA(&bad));
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_INSUFFICIENT_BUFFER);
}

TEST(W32Winsock, StartupVersionsAndBalance)
{
    struct case_t {
        WORD asked;
        int rc;
        WORD got;
    };
    // MAKEWORD takes the major number first. A request above 2.2 is answered with 2.2, as for 3.0
    // and 2.9, 1.1 is granted as asked, and 0.9 is refused.
    const case_t cases[] = {
        {MAKEWORD(2, 2), 0, MAKEWORD(2, 2)},     {MAKEWORD(1, 1), 0, MAKEWORD(1, 1)},
        {MAKEWORD(3, 0), 0, MAKEWORD(2, 2)},     {MAKEWORD(2, 9), 0, MAKEWORD(2, 2)},
        {MAKEWORD(0, 9), WSAVERNOTSUPPORTED, 0},
    };
    // Each successful start needs a cleanup of its own, so the successes are counted for the check
    // at the end.
    int started = 0;
    for (const case_t &c : cases) {
        WSADATA d;
        EXPECT_EQ(WSAStartup(c.asked, &d), c.rc);
        if (c.rc == 0) {
            started++;
            EXPECT_EQ(d.wVersion, c.got);
            EXPECT_EQ(d.wHighVersion, MAKEWORD(2, 2));
        }
    }
    EXPECT_EQ(WSAStartup(MAKEWORD(2, 2), nullptr), WSAEFAULT);

    // zlv_os_init of other tests may have started it too: drain them all.
    int n = 0;
    while (WSACleanup() == 0) {
        n++;
    }
    // At least, not exactly: starts made earlier in the same process are drained by the loop as
    // well.
    EXPECT_GE(n, started);
    EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
}

TEST(W32Env, ReturnConventions)
{
    setenv("ZLV_ENV_TEST", "abcdef", 1);
    setenv("ZLV_ENV_EMPTY", "", 1);
    unsetenv("ZLV_ENV_MISSING");

    char buf[8];
    EXPECT_EQ(GetEnvironmentVariableA("ZLV_ENV_TEST", buf, sizeof(buf)), 6u);
    EXPECT_STREQ(buf, "abcdef");
    // On success the result is the length without the zero, here 6. When the buffer is too small
    // it is the size needed with the zero, here 7.
    EXPECT_EQ(GetEnvironmentVariableA("ZLV_ENV_TEST", buf, 6), 7u); // needs 7 with the zero
    EXPECT_EQ(GetEnvironmentVariableA("ZLV_ENV_TEST", nullptr, 0), 7u);

    // An empty and a missing variable both return 0, and only the last error tells them apart. A
    // stale error is planted to show that the empty case clears it.
    SetLastError(ERROR_ACCESS_DENIED);
    EXPECT_EQ(GetEnvironmentVariableA("ZLV_ENV_EMPTY", buf, sizeof(buf)), 0u);
    EXPECT_EQ(GetLastError(), 0u);

    EXPECT_EQ(GetEnvironmentVariableA("ZLV_ENV_MISSING", buf, sizeof(buf)), 0u);
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_ENVVAR_NOT_FOUND);

    unsetenv("ZLV_ENV_TEST");
    unsetenv("ZLV_ENV_EMPTY");
}

TEST(W32Module, HandlesAndFileName)
{
    EXPECT_NE(GetModuleHandleA("ws2_32.dll"), nullptr);
    EXPECT_NE(GetModuleHandleA("WS2_32.DLL"), nullptr);
    // A null name stands for the program itself.
    EXPECT_NE(GetModuleHandleA(nullptr), nullptr);

    EXPECT_EQ(GetModuleHandleA("libzlv_not_loaded.so"), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_MOD_NOT_FOUND);

    // A function the program does not export is not found.
    EXPECT_EQ(GetProcAddress(GetModuleHandleA("ws2_32.dll"), "zlv_no_such_entry"), nullptr);

    std::string exe = self_exe();
    char buf[4096];
    DWORD n = GetModuleFileNameA(nullptr, buf, sizeof(buf));
    EXPECT_EQ(std::string(buf, n), exe);

    char small[8];
    // A path that does not fit is cut to 7 characters and a zero, and the result is the buffer
    // size, 8. This needs the program's path to have at least 8 characters.
    EXPECT_EQ(GetModuleFileNameA(nullptr, small, sizeof(small)), 8u);
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(std::string(small), exe.substr(0, 7));
}

} // namespace
