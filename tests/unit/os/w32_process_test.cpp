// w32_process_test.cpp -- the process and console stand-ins: the command
// line quoting both ways, SetEnvironmentVariableA, CreateProcessA of the
// program itself (arguments, environment, the child's session, streams,
// signal state and descriptors, inheritable handles), exit codes of ended and killed children,
// TerminateProcess, waiting on a process, and the console control handler
// and FreeConsole in children.
//
// The children are this test program started again: a constructor below
// runs before main and, when W32T_CHILD names a role, plays it and exits,
// writing what it found into the file named by W32T_OUT.
#include "core/zlv_core.h"
#include "os/winapi/zlv_w32_console.h"
#include "os/winapi/zlv_w32_env.h"
#include "os/winapi/zlv_w32_process.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Writes under a temporary name and renames the finished file to the W32T_OUT path, so a parent
// polling in wait_output never finds it half written. Without W32T_OUT nothing is written.
void
child_write(const std::string &text)
{
    const char *out = getenv("W32T_OUT");
    if (out == nullptr) {
        return;
    }
    std::string tmp = std::string(out) + ".tmp";
    FILE *f = fopen(tmp.c_str(), "w");
    if (f != nullptr) {
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
        rename(tmp.c_str(), out);
    }
}

// Names what a descriptor points to by reading its /proc/self/fd link, such as "/dev/null" or
// "socket:[123]". A link that cannot be read gives "closed".
std::string
describe_fd(int fd)
{
    char path[64], target[256];
    snprintf(path, sizeof(path), "/proc/self/fd/%d", fd);
    // readlink adds no terminating zero, so one byte of the buffer is held back for it.
    ssize_t n = readlink(path, target, sizeof(target) - 1);
    if (n < 0) {
        return "closed";
    }
    target[n] = '\0';
    return target;
}

// Descriptors above the standard streams, but for the directory listing
// itself and the layer's own descriptor of the executable.
std::string
open_fds(void)
{
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string list;
    for (auto &e : std::filesystem::directory_iterator("/proc/self/fd")) {
        int fd = std::stoi(e.path().filename().string());
        std::string what = describe_fd(fd);
        // The listing's own descriptor resolves to something like /proc/123/fd and is caught by
        // the "/proc/" search. Each entry kept ends in a space, as in "5:socket:[77] ", and the
        // inheritance test matches that space too.
        if (fd > 2 && what.find("/proc/") == std::string::npos && what != self) {
            list += std::to_string(fd) + ":" + what + " ";
        }
    }
    return list;
}

// Appends the event number as a line to the ".seen" file, then claims only Ctrl-C and Ctrl-Break.
// FALSE for any other event leaves it to the default action, which is how a shutdown still ends
// the child.
BOOL
child_ctrl_handler(DWORD type)
{
    const char *out = getenv("W32T_OUT");
    std::string seen = out ? std::string(out) + ".seen" : "";
    FILE *f = fopen(seen.c_str(), "a");
    if (f != nullptr) {
        fprintf(f, "%u\n", (unsigned) type);
        fclose(f);
    }
    return type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT ? TRUE : FALSE;
}

// Returns at once when W32T_CHILD is unset, so an ordinary run goes on to main. Otherwise no
// branch returns: each ends in _exit or in an endless pause, so a child never starts the tests
// itself.
__attribute__((constructor)) void
child_role(void)
{
    const char *role = getenv("W32T_CHILD");
    if (role == nullptr) {
        return;
    }
    std::string r = role;

    // rfind with position 0 is a prefix test. For "exit:255" the five characters of "exit:" are
    // skipped and the child ends with 255.
    if (r.rfind("exit:", 0) == 0) {
        _exit(atoi(r.c_str() + 5));
    }

    if (r == "args") {
        std::string text;
        // The kernel keeps the arguments here with a zero byte after each. They are copied raw, so
        // the parent can also tell empty arguments and embedded blanks apart.
        std::ifstream in("/proc/self/cmdline", std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        child_write(ss.str());
        _exit(0);
    }

    if (r == "env") {
        const char *v = getenv("W32T_VALUE");
        child_write(v ? v : "(none)");
        _exit(0);
    }

    if (r == "state") {
        sigset_t mask;
        // With no new mask given this only reads the current one; the sigaction call below reads
        // the SIGINT disposition in the same way.
        sigprocmask(SIG_SETMASK, nullptr, &mask);
        struct sigaction sa;
        sigaction(SIGINT, nullptr, &sa);
        char cwd[4096];
        // sid is 1 when the session id equals the child's own pid, that is, when it leads its
        // session. ChildRunsAloneWithNothingInherited compares this text as a whole, so the order
        // and spelling of the lines must match there.
        std::string text =
            "sid=" + std::to_string(getsid(0) == getpid()) + "\n" + "in=" + describe_fd(0)
            + "\nout=" + describe_fd(1) + "\nerr=" + describe_fd(2) + "\n"
            + "blocked=" + std::to_string(sigismember(&mask, SIGINT)) + "\n"
            + "sigint_ignored=" + std::to_string(sa.sa_handler == SIG_IGN) + "\n"
            + "fds=" + open_fds() + "\n" + "cwd=" + (getcwd(cwd, sizeof(cwd)) ? cwd : "?") + "\n";
        child_write(text);
        _exit(0);
    }

    if (r == "sleep") {
        child_write("ready");
        for (;;) {
            pause();
        }
    }

    if (r == "console" || r == "detached") {
        // The console is given up before the handler is installed. Exit codes 4 and 3 tell which
        // of the two calls failed.
        if (r == "detached" && !FreeConsole()) {
            _exit(4);
        }
        if (!SetConsoleCtrlHandler(child_ctrl_handler, TRUE)) {
            _exit(3);
        }
        // Reported only once the handler is in place, so a parent that signals after wait_output
        // cannot reach the child too early.
        child_write("ready");
        // pause returns after a handler has run, so the loop is what keeps the child alive past a
        // handled event.
        for (;;) {
            pause();
        }
    }

    // A role that matches nothing above ends with 99 instead of falling through into the tests.
    _exit(99);
}

// ---------------------------------------------------------------------------

std::vector<std::string>
split(const char *line)
{
    int argc = -1;
    char **argv = w32_split_command_line(line, &argc);
    std::vector<std::string> v;
    for (int i = 0; i < argc; i++) {
        // Each argument is copied, so the vector stays valid after argv is freed.
        v.push_back(argv[i]);
    }
    EXPECT_EQ(argv[argc], nullptr);
    free(argv);
    return v;
}

// Joins in two passes: a null buffer of size 0 yields the size needed with the terminating zero,
// then the second call fills the buffer and returns the length without it. For {"a", "b c"} that
// is 8 and then 7.
std::string
join(const std::vector<std::string> &args)
{
    std::vector<char *> argv;
    for (auto &a : args) {
        argv.push_back((char *) a.c_str());
    }
    argv.push_back(nullptr);
    size_t need = w32_join_command_line(argv.data(), nullptr, 0);
    std::string buf(need, '\0');
    size_t n = w32_join_command_line(argv.data(), buf.data(), need);
    EXPECT_EQ(n + 1, need);
    // Cuts off the terminating zero, which would otherwise count as a character when strings are
    // compared.
    buf.resize(n);
    return buf;
}

// Backslashes matter only in front of a quote: each pair gives one backslash, and an odd one left
// over makes the quote literal. An empty line gives no arguments, while a bare pair of quotes
// gives one empty argument.
TEST(CommandLine, SplitFollowsTheQuotingRules)
{
    struct {
        const char *line;
        std::vector<std::string> args;
    } cases[] = {
        {"a b\tc", {"a", "b", "c"}},
        {"  lead   trail  ", {"lead", "trail"}},
        {"", {}},
        {"\"a b\" c", {"a b", "c"}},
        {"x\"a b\"y", {"xa by"}},
        {"\"\"", {""}},
        {"a\\b c\\\\", {"a\\b", "c\\\\"}}, // backslashes alone are literal
        {"\\\"a", {"\"a"}},                // \" is a quote
        {"\\\\\"a b\"", {"\\a b"}},        // \\" is a backslash and a delimiter
        {"\\\\\\\"a", {"\\\"a"}},          // \\\" is a backslash and a quote
        {"\"a \"\"b\"", {"a \"b"}},        // "" inside quotes
        {"\"unterminated arg", {"unterminated arg"}},
        {"-p \"/srv/my site/\" -g \"daemon off;\"", {"-p", "/srv/my site/", "-g", "daemon off;"}},
    };
    for (auto &c : cases) {
        EXPECT_EQ(split(c.line), c.args) << c.line;
    }
}

TEST(CommandLine, JoinAndSplitRoundTrip)
{
    std::vector<std::vector<std::string>> cases = {
        {"/work/zelva", "-p", "/tmp/p/"},
        {"prog", "", "a b", "tab\there", "q\"uote", "end\\", "two\\\\", "\\\"", "x\\\"y"},
        {"prog", "-g", "error_log logs/e.log; pid \"logs/z z.pid\";"},
        {"prog", "new\nline", "vt\vtab"},
    };
    for (auto &args : cases) {
        // Only the round trip is required here, so the joined form may use any quoting that the
        // splitter undoes. Empty arguments and backslashes at the end of an argument are the
        // delicate cases.
        EXPECT_EQ(split(join(args).c_str()), args) << join(args);
    }
    EXPECT_EQ(join({"a", "b c"}), "a \"b c\"");

    // A buffer that is too small asks for the size with the zero.
    char small[4];
    char *argv[] = {(char *) "abcdef", nullptr};
    // Six characters and the zero make 7, more than the 4 bytes on offer.
    EXPECT_EQ(w32_join_command_line(argv, small, sizeof(small)), 7u);
}

TEST(CommandLine, OwnCommandLineSplitsBackToOwnArguments)
{
    char *line = GetCommandLineA();
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line, GetCommandLineA()); // kept, the same every time

    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string raw = ss.str();
    std::vector<std::string> own;
    // Each string stops at its zero byte and the step skips past it: "a\0bc\0" is read at 0 and 2,
    // and the loop ends at 5. The step runs after the body, so own is not empty when back() is
    // called.
    for (size_t i = 0; i < raw.size(); i += own.back().size() + 1) {
        own.push_back(raw.c_str() + i);
    }
    EXPECT_EQ(split(line), own);
}

TEST(Environment, SetAndRemove)
{
    ASSERT_TRUE(SetEnvironmentVariableA("zlv_unique", "1234"));
    char buf[16];
    // The returned length does not count the terminating zero.
    EXPECT_EQ(GetEnvironmentVariableA("zlv_unique", buf, sizeof(buf)), 4u);
    EXPECT_STREQ(buf, "1234");
    ASSERT_TRUE(SetEnvironmentVariableA("zlv_unique", nullptr));
    EXPECT_EQ(GetEnvironmentVariableA("zlv_unique", buf, sizeof(buf)), 0u);
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_ENVVAR_NOT_FOUND);

    // An equals sign separates name from value in an environment entry, so it cannot be part of a
    // name.
    EXPECT_FALSE(SetEnvironmentVariableA("a=b", "c"));
    EXPECT_FALSE(SetEnvironmentVariableA("", "c"));
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_INVALID_PARAMETER);
}

// ---------------------------------------------------------------------------

class Process : public ::testing::Test {
  protected:
    void
    SetUp() override
    {
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable
        // array.
        char tmpl[] = "/tmp/zlv-proc-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        out_ = dir_ + "/out";
        setenv("W32T_OUT", out_.c_str(), 1);
    }
    // The variables belong to the whole test process; left set, they would leak into later tests
    // and their children.
    void
    TearDown() override
    {
        unsetenv("W32T_CHILD");
        unsetenv("W32T_OUT");
        unsetenv("W32T_VALUE");
        std::filesystem::remove_all(dir_);
    }

    // Starts this program in `role` with the given command line.
    HANDLE
    start(const char *role, std::string cmdline = "", const char *app = nullptr,
          void *env = nullptr, const char *cwd = nullptr, BOOL inherit = FALSE)
    {
        // The role is in our environment only around CreateProcessA, and children that inherit the
        // environment pick it up there. A caller that passes its own env block must put W32T_CHILD
        // and W32T_OUT into it. The caller owns the returned handle and has to close it, usually
        // through finish.
        setenv("W32T_CHILD", role, 1);
        if (cmdline.empty()) {
            cmdline = "self";
        }
        PROCESS_INFORMATION pi;
        memset(&pi, 0, sizeof(pi));
        STARTUPINFOA si;
        memset(&si, 0, sizeof(si));
        si.cb = sizeof(si);
        // CreateProcessA takes a writable command line, which is why cmdline is a copy passed by
        // value.
        BOOL ok = CreateProcessA(app, cmdline.data(), nullptr, nullptr, inherit, CREATE_NO_WINDOW,
                                 env, cwd, &si, &pi);
        // Done before the result is looked at, so a failed start does not leave the role set
        // either.
        unsetenv("W32T_CHILD");
        if (!ok) {
            return nullptr;
        }
        EXPECT_NE(pi.dwProcessId, 0u);
        EXPECT_TRUE(CloseHandle(pi.hThread));
        pid_ = pi.dwProcessId;
        return pi.hProcess;
    }

    // Waits up to 30 seconds, reads the exit code and closes the handle, in that order because the
    // code is read through the handle. The handle must not be used afterwards.
    DWORD
    finish(HANDLE h)
    {
        EXPECT_EQ(WaitForSingleObject(h, 30000), WAIT_OBJECT_0);
        DWORD code = 0;
        EXPECT_TRUE(GetExitCodeProcess(h, &code));
        EXPECT_TRUE(CloseHandle(h));
        return code;
    }

    // A missing file reads as an empty string, so a test can poll ".seen" before the child has
    // created it.
    std::string
    output(const std::string &suffix = "")
    {
        std::ifstream in(out_ + suffix, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    bool
    wait_output(const std::string &suffix = "")
    {
        // 3000 rounds of 10 ms give the child about 30 seconds.
        for (int i = 0; i < 3000; i++) {
            if (std::filesystem::exists(out_ + suffix)) {
                return true;
            }
            usleep(10000);
        }
        return false;
    }

    std::string dir_;
    std::string out_;
    // Process id of the latest successful start only; a second start overwrites it.
    DWORD pid_ = 0;
};

TEST_F(Process, ExitCodesOfEndedChildren)
{
    // 255 is the largest value the eight bits of an exit status can carry.
    for (int code : {0, 1, 2, 255}) {
        HANDLE h = start(("exit:" + std::to_string(code)).c_str());
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(finish(h), (DWORD) code);
    }
}

TEST_F(Process, ChildGetsTheSplitArguments)
{
    // The first entry becomes the child's argv[0], so the child shows "zelva" there although it is
    // this test program.
    std::vector<std::string> args = {"zelva", "-p", "/tmp/a b/", "-g", "x \"y\" \\z\\"};
    HANDLE h = start("args", join(args));
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(finish(h), 0u);

    std::string raw = output();
    std::vector<std::string> got;
    for (size_t i = 0; i < raw.size(); i += got.back().size() + 1) {
        got.push_back(raw.c_str() + i);
    }
    EXPECT_EQ(got, args);
}

TEST_F(Process, ChildRunsAloneWithNothingInherited)
{
    // A descriptor of ours without close-on-exec must not reach the child.
    int leak = open("/dev/zero", O_RDONLY);
    ASSERT_GE(leak, 3);
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    pthread_sigmask(SIG_BLOCK, &block, &old);
    // A blocked signal and an ignored one both survive exec. Without a reset by CreateProcessA the
    // child would report blocked=1 and sigint_ignored=1.
    signal(SIGINT, SIG_IGN);

    HANDLE h = start("state", "", nullptr, nullptr, "/");

    // Our own signal state is put back before the assertions, so that a failed one does not leave
    // it changed for later tests.
    signal(SIGINT, SIG_DFL);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    close(leak);

    ASSERT_NE(h, nullptr);
    EXPECT_EQ(finish(h), 0u);
    EXPECT_EQ(output(), "sid=1\nin=/dev/null\nout=/dev/null\nerr=/dev/null\nblocked=0\n"
                        "sigint_ignored=0\nfds=\ncwd=/\n");
}

TEST_F(Process, OnlyInheritableHandlesAreInherited)
{
    int passed = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int kept = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(passed, 3);
    ASSERT_GE(kept, 3);
    // For a socket the handle is the descriptor number itself. Only this one is marked; the other
    // stays close-on-exec and must not show up in either child.
    ASSERT_TRUE(SetHandleInformation((HANDLE) (uintptr_t) passed, HANDLE_FLAG_INHERIT,
                                     HANDLE_FLAG_INHERIT));
    std::string socket_name = describe_fd(passed);

    // Without inheritance not even the inheritable one goes.
    HANDLE h = start("state", "", nullptr, nullptr, "/");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(finish(h), 0u);
    EXPECT_NE(output().find("fds=\n"), std::string::npos) << output();

    // Removes the first child's report, so it cannot be taken for the second one's.
    std::filesystem::remove(out_);
    h = start("state", "", nullptr, nullptr, "/", TRUE);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(finish(h), 0u);
    // With descriptor 5 this looks for "fds=5:socket:[77] " and a line end. Since the entry must
    // fill the whole line, the match also shows that the number is unchanged and that the other
    // socket was left out.
    EXPECT_NE(output().find("fds=" + std::to_string(passed) + ":" + socket_name + " \n"),
              std::string::npos)
        << output();

    // And back: no longer inheritable.
    ASSERT_TRUE(SetHandleInformation((HANDLE) (uintptr_t) passed, HANDLE_FLAG_INHERIT, 0));
    EXPECT_EQ(fcntl(passed, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    close(passed);
    close(kept);

    // The descriptor has just been closed, so its number no longer names anything open.
    EXPECT_FALSE(SetHandleInformation((HANDLE) (uintptr_t) passed, HANDLE_FLAG_INHERIT,
                                      HANDLE_FLAG_INHERIT));
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_INVALID_HANDLE);
    HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    EXPECT_FALSE(SetHandleInformation(ev, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT));
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_NOT_SUPPORTED);
    CloseHandle(ev);
}

TEST_F(Process, EnvironmentIsInheritedOrGiven)
{
    setenv("W32T_VALUE", "inherited", 1);
    HANDLE h = start("env");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(finish(h), 0u);
    EXPECT_EQ(output(), "inherited");

    std::filesystem::remove(out_);
    // The block is a run of name=value strings, each ended by a zero, with one more zero to close
    // it. The zeros are appended as characters because a string literal would be cut at the first.
    // Our own W32T_VALUE is still "inherited", so "given" can only come from the block.
    std::string block = "W32T_CHILD=env";
    block += '\0';
    block += "W32T_OUT=" + out_;
    block += '\0';
    block += "W32T_VALUE=given";
    block += '\0';
    block += '\0';
    h = start("env", "", nullptr, block.data());
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(finish(h), 0u);
    EXPECT_EQ(output(), "given");
}

TEST_F(Process, OwnModuleNameStartsTheProgramItself)
{
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';

    // Naming the executable explicitly must start the same program as leaving the application name
    // null.
    HANDLE h = start("exit:5", "", self);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(finish(h), 5u);

    SetLastError(0);
    EXPECT_EQ(start("exit:5", "", "/nonexistent/zelva"), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_FILE_NOT_FOUND);

    // A directory cannot be executed; the failure is reported, the child gone.
    EXPECT_EQ(start("exit:5", "", "/"), nullptr);
    EXPECT_NE(GetLastError(), 0u);

    PROCESS_INFORMATION pi;
    EXPECT_FALSE(CreateProcessA(nullptr, nullptr, nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                nullptr, &pi));
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_INVALID_PARAMETER);
}

TEST_F(Process, TerminatedChildReportsTheSignal)
{
    HANDLE h = start("sleep");
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(wait_output());

    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeProcess(h, &code));
    EXPECT_EQ(code, (DWORD) STILL_ACTIVE);
    EXPECT_EQ(WaitForSingleObject(h, 0), (DWORD) WAIT_TIMEOUT);

    ASSERT_TRUE(TerminateProcess(h, 2));
    EXPECT_EQ(WaitForSingleObject(h, 30000), WAIT_OBJECT_0);
    ASSERT_TRUE(GetExitCodeProcess(h, &code));
    // The 2 passed to TerminateProcess is not what comes back: the child died by signal 9 and is
    // reported as 128 + 9 = 137.
    EXPECT_EQ(code, 128u + 9);
    // The code stays readable, and an ended child cannot be terminated.
    ASSERT_TRUE(GetExitCodeProcess(h, &code));
    EXPECT_EQ(code, 128u + 9);
    EXPECT_FALSE(TerminateProcess(h, 2));
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_ACCESS_DENIED);
    EXPECT_TRUE(CloseHandle(h));

    // Reaped: no zombie is left behind.
    EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid_)));
}

TEST_F(Process, ClosingTheHandleOfAKilledChildReapsIt)
{
    HANDLE h = start("sleep");
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(wait_output());
    ASSERT_TRUE(TerminateProcess(h, 0));
    // Nothing has waited for the child yet, so the close has to collect it before returning; the
    // /proc check follows at once.
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid_)));
}

TEST_F(Process, WaitCoversProcessesAndEvents)
{
    HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE slow = start("sleep");
    ASSERT_TRUE(wait_output());
    HANDLE quick = start("exit:3");
    ASSERT_NE(slow, nullptr);
    ASSERT_NE(quick, nullptr);

    HANDLE all[3] = {ev, slow, quick};
    // The event is never set and the slow child sleeps on, so only index 2 can end the wait. The
    // exit code can still be read afterwards through finish.
    EXPECT_EQ(WaitForMultipleObjects(3, all, FALSE, 30000), WAIT_OBJECT_0 + 2);
    EXPECT_EQ(finish(quick), 3u);

    TerminateProcess(slow, 0);
    EXPECT_EQ(finish(slow), 128u + 9);
    CloseHandle(ev);
}

TEST_F(Process, ConsoleHandlerTakesTheConsoleSignals)
{
    HANDLE h = start("console");
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(wait_output());

    // Ctrl-C and Ctrl-Break are handled; the process goes on.
    kill((pid_t) pid_, SIGINT);
    kill((pid_t) pid_, SIGQUIT);
    // Each event adds a digit and a line end, so 4 bytes mean both were handled. Only then does
    // the check that the child still runs prove anything, and SIGTERM cannot overtake them.
    for (int i = 0; i < 3000 && output(".seen").size() < 4; i++) {
        usleep(10000);
    }
    EXPECT_EQ(WaitForSingleObject(h, 0), (DWORD) WAIT_TIMEOUT);

    // Shutdown is not handled: the default ends the process by the signal.
    kill((pid_t) pid_, SIGTERM);
    // The handler returned FALSE for this event, so the status is that of a death by signal: 128 +
    // 15 = 143.
    EXPECT_EQ(finish(h), 128u + SIGTERM);

    std::string seen = output(".seen");
    // The two handled events in either order, then shutdown.
    EXPECT_TRUE(seen == "0\n1\n6\n" || seen == "1\n0\n6\n") << seen;
}

TEST_F(Process, WithoutAConsoleOnlyTheShutdownIsHandled)
{
    HANDLE h = start("detached");
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(wait_output());

    // Sent before the shutdown and taken first if taken at all.
    kill((pid_t) pid_, SIGINT);
    kill((pid_t) pid_, SIGHUP);
    kill((pid_t) pid_, SIGTERM);
    EXPECT_EQ(finish(h), 128u + SIGTERM);
    // Neither SIGINT nor SIGHUP may leave a line or end the child; only the shutdown event reaches
    // the handler.
    EXPECT_EQ(output(".seen"), "6\n");
}

TEST_F(Process, OpenedProcessCanOnlyBeWaitedFor)
{
    HANDLE child = start("sleep");
    ASSERT_NE(child, nullptr);
    ASSERT_TRUE(wait_output());

    // This handle can be waited on, but reading the exit code or terminating through it is
    // refused, even though the same process allows both through the handle from CreateProcessA.
    HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, pid_);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(WaitForSingleObject(h, 0), (DWORD) WAIT_TIMEOUT);

    DWORD code = 0;
    EXPECT_FALSE(GetExitCodeProcess(h, &code));
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_ACCESS_DENIED);
    EXPECT_FALSE(TerminateProcess(h, 0));
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_ACCESS_DENIED);

    ASSERT_TRUE(TerminateProcess(child, 0));
    // Sees the end of the process without collecting it, so that finish can still read the code
    // through the other handle.
    EXPECT_EQ(WaitForSingleObject(h, 30000), WAIT_OBJECT_0);
    EXPECT_TRUE(CloseHandle(h));
    // The child is still the starter's to reap.
    EXPECT_EQ(finish(child), 128u + 9);

    // finish has collected the child, so its id no longer names a process. The next call fails for
    // another reason: our own process exists, but no access right is asked for.
    EXPECT_EQ(OpenProcess(SYNCHRONIZE, FALSE, pid_), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_INVALID_PARAMETER);
    EXPECT_EQ(OpenProcess(0, FALSE, (DWORD) getpid()), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_ACCESS_DENIED);
}

TEST(Console, FreeConsoleLeavesRedirectedStreams)
{
    // In a child of this process, whose streams are those this program was
    // started with; stderr is redirected first, the way the error log takes it.
    char tmpl[] = "/tmp/zlv-console-XXXXXX";
    int log = mkstemp(tmpl);
    ASSERT_GE(log, 0);
    std::string out_before = describe_fd(1);

    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    // FreeConsole changes the streams and signal state of the process that calls it, so it runs in
    // a forked copy that reports through a pipe. The copy leaves with _exit so that it does not go
    // on with the remaining tests.
    pid_t pid = fork();
    if (pid == 0) {
        dup2(log, 2);
        BOOL ok = FreeConsole();
        struct sigaction sa;
        sigaction(SIGINT, nullptr, &sa);
        std::string text = "ok=" + std::to_string(ok) + "\nout=" + describe_fd(1)
                           + "\nerr=" + describe_fd(2)
                           + "\nsigint_ignored=" + std::to_string(sa.sa_handler == SIG_IGN) + "\n";
        (void) !write(pipefd[1], text.data(), text.size());
        _exit(0);
    }
    // Unless the parent closes its own write end, the read loop below never sees the end of the
    // data.
    close(pipefd[1]);
    std::string text;
    char buf[512];
    ssize_t n;
    while ((n = read(pipefd[0], buf, sizeof(buf))) > 0) {
        text.append(buf, (size_t) n);
    }
    close(pipefd[0]);
    waitpid(pid, nullptr, 0);
    close(log);
    unlink(tmpl);

    // stderr must still be the log file it was pointed at before FreeConsole, while stdout now
    // leads to /dev/null and SIGINT is ignored.
    EXPECT_EQ(text, std::string("ok=1\nout=/dev/null\nerr=") + tmpl + "\nsigint_ignored=1\n")
        << "stdout was " << out_before;
}

TEST(Console, NullHandlerIsRefused)
{
    // In Win32 a null handler with TRUE makes the process ignore Ctrl-C; here the request is
    // turned down as a bad parameter.
    EXPECT_FALSE(SetConsoleCtrlHandler(nullptr, TRUE));
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_INVALID_PARAMETER);
}

} // namespace
