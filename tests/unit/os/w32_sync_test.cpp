// w32_sync_test.cpp -- the synchronisation stand-ins: manual-reset events
// (named ones shared through the runtime directory, unnamed ones private),
// the named mutex with thread ownership, recursion and release by the
// kernel when its holder dies, and the waits over events, mutexes and
// threads (lowest signalled index, timeouts, invalid handles).
//
// Other processes are made with fork: a child only opens names and exits,
// which is all these tests need from it.
#include "core/zlv_core.h"
#include "os/winapi/zlv_w32_sync.h"
#include "os/winapi/zlv_w32_thread.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

class Sync : public ::testing::Test {
  protected:
    void
    SetUp() override
    {
        char tmpl[] = "/tmp/zlv-sync-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        setenv("ZLV_RUNTIME_DIR", dir_.c_str(), 1);
    }
    void
    TearDown() override
    {
        unsetenv("ZLV_RUNTIME_DIR");
        std::filesystem::remove_all(dir_);
    }
    size_t
    entries() const
    {
        size_t n = 0;
        for (auto &e : std::filesystem::directory_iterator(dir_)) {
            (void) e;
            n++;
        }
        return n;
    }
    std::string dir_;
};

// Runs `body` in a forked child and returns its exit status.
template <class F>
int
in_child(F body)
{
    pid_t pid = fork();
    if (pid == 0) {
        _exit(body());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST_F(Sync, NamedEventIsManualResetAndShared)
{
    HANDLE a = CreateEventA(nullptr, TRUE, FALSE, "Global\\zlv_stop_1");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(GetLastError(), 0u);

    HANDLE b = CreateEventA(nullptr, TRUE, TRUE, "Global\\zlv_stop_1");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_ALREADY_EXISTS);
    // An existing event keeps its state: the initial state is not applied.
    EXPECT_EQ(WaitForSingleObject(a, 0), (DWORD) WAIT_TIMEOUT);

    HANDLE c = OpenEventA(EVENT_MODIFY_STATE, FALSE, "Global\\zlv_stop_1");
    ASSERT_NE(c, nullptr);

    ASSERT_TRUE(SetEvent(c));
    ASSERT_TRUE(SetEvent(c)); // setting twice is still one state
    for (int i = 0; i < 3; i++) {
        // Waiting does not consume the state.
        EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_OBJECT_0);
        EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_OBJECT_0);
    }
    ASSERT_TRUE(ResetEvent(b));
    EXPECT_EQ(WaitForSingleObject(a, 0), (DWORD) WAIT_TIMEOUT);
    EXPECT_TRUE(ResetEvent(a)); // resetting a reset event is fine

    CloseHandle(a);
    CloseHandle(b);
    CloseHandle(c);
}

TEST_F(Sync, OpenEventOfANameNobodyHoldsFails)
{
    SetLastError(0);
    EXPECT_EQ(OpenEventA(EVENT_MODIFY_STATE, FALSE, "zlv_master_42"), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_FILE_NOT_FOUND);

    HANDLE a = CreateEventA(nullptr, TRUE, FALSE, "zlv_master_42");
    ASSERT_NE(a, nullptr);
    CloseHandle(a);

    // The name went with its last handle, and so did its file.
    EXPECT_EQ(OpenEventA(EVENT_MODIFY_STATE, FALSE, "zlv_master_42"), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(entries(), 0u);
}

TEST_F(Sync, EventSetInAnotherProcessIsSeen)
{
    HANDLE a = CreateEventA(nullptr, TRUE, FALSE, "zlv_worker_quit_7");
    ASSERT_NE(a, nullptr);

    int code = in_child([] {
        HANDLE h = OpenEventA(EVENT_MODIFY_STATE, FALSE, "zlv_worker_quit_7");
        return h != nullptr && SetEvent(h) ? 0 : 1;
    });
    ASSERT_EQ(code, 0);

    // The child's handle is gone, ours keeps the name and its state.
    EXPECT_EQ(WaitForSingleObject(a, 5000), WAIT_OBJECT_0);
    CloseHandle(a);
}

TEST_F(Sync, EventOfADeadHolderIsMadeAnew)
{
    // A holder that dies without closing leaves a file nobody holds.
    int code = in_child([] {
        HANDLE h = CreateEventA(nullptr, TRUE, TRUE, "zlv_stale");
        return h != nullptr ? 0 : 1;
    });
    ASSERT_EQ(code, 0);

    EXPECT_EQ(OpenEventA(EVENT_MODIFY_STATE, FALSE, "zlv_stale"), nullptr);

    HANDLE a = CreateEventA(nullptr, TRUE, FALSE, "zlv_stale");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(GetLastError(), 0u);
    EXPECT_EQ(WaitForSingleObject(a, 0), (DWORD) WAIT_TIMEOUT);
    CloseHandle(a);
}

TEST_F(Sync, UnnamedEvent)
{
    HANDLE a = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(WaitForSingleObject(a, 0), (DWORD) WAIT_TIMEOUT);
    ASSERT_TRUE(SetEvent(a));
    ASSERT_TRUE(SetEvent(a));
    EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_OBJECT_0);
    ASSERT_TRUE(ResetEvent(a));
    EXPECT_EQ(WaitForSingleObject(a, 0), (DWORD) WAIT_TIMEOUT);
    CloseHandle(a);

    HANDLE b = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_OBJECT_0);
    CloseHandle(b);

    EXPECT_EQ(CreateEventA(nullptr, FALSE, FALSE, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_NOT_SUPPORTED);
}

TEST_F(Sync, WaitReturnsTheLowestSignalledIndex)
{
    HANDLE ev[4];
    for (auto &h : ev) {
        h = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        ASSERT_NE(h, nullptr);
    }

    EXPECT_EQ(WaitForMultipleObjects(4, ev, FALSE, 0), (DWORD) WAIT_TIMEOUT);

    SetEvent(ev[3]);
    EXPECT_EQ(WaitForMultipleObjects(4, ev, FALSE, 0), WAIT_OBJECT_0 + 3);
    SetEvent(ev[1]);
    EXPECT_EQ(WaitForMultipleObjects(4, ev, FALSE, INFINITE), WAIT_OBJECT_0 + 1);
    SetEvent(ev[0]);
    EXPECT_EQ(WaitForMultipleObjects(4, ev, FALSE, 10), WAIT_OBJECT_0);

    for (auto h : ev) {
        CloseHandle(h);
    }
}

TEST_F(Sync, WaitRefusesBadArguments)
{
    HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE bad[2] = {ev, INVALID_HANDLE_VALUE};
    HANDLE many[MAXIMUM_WAIT_OBJECTS + 1];
    for (auto &h : many) {
        h = ev;
    }

    struct {
        DWORD n;
        const HANDLE *handles;
        BOOL all;
        DWORD error;
    } cases[] = {
        {0, &ev, FALSE, ERROR_INVALID_PARAMETER},
        {MAXIMUM_WAIT_OBJECTS + 1, many, FALSE, ERROR_INVALID_PARAMETER},
        {1, &ev, TRUE, ERROR_INVALID_PARAMETER},
        {2, bad, FALSE, ERROR_INVALID_HANDLE},
        {1, &bad[1], FALSE, ERROR_INVALID_HANDLE},
    };
    for (auto &c : cases) {
        SetLastError(0);
        EXPECT_EQ(WaitForMultipleObjects(c.n, c.handles, c.all, 0), WAIT_FAILED) << c.n;
        EXPECT_EQ(GetLastError(), c.error) << c.n;
    }

    // A plain file descriptor handle is not waitable.
    HANDLE fd = w32_handle_from_fd(0);
    EXPECT_EQ(WaitForSingleObject(fd, 0), WAIT_FAILED);

    // The full count is allowed.
    EXPECT_EQ(WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS, many, FALSE, 0), (DWORD) WAIT_TIMEOUT);

    EXPECT_FALSE(SetEvent(fd));
    CloseHandle(ev);
}

DWORD
set_after(LPVOID arg)
{
    Sleep(50);
    SetEvent((HANDLE) arg);
    return 7;
}

DWORD
return_value(LPVOID arg)
{
    return (DWORD) (uintptr_t) arg;
}

TEST_F(Sync, ThreadsAreWaitableAndReportTheirResult)
{
    HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    DWORD tid = 0;
    HANDLE t = CreateThread(nullptr, 0, set_after, ev, 0, &tid);
    ASSERT_NE(t, nullptr);
    EXPECT_NE(tid, 0u);
    EXPECT_NE(tid, GetCurrentThreadId());

    HANDLE both[2] = {ev, t};
    // The event is set before the routine returns; the thread comes next.
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);

    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, 7u);
    CloseHandle(t);
    CloseHandle(ev);

    // A handle closed while the thread still runs is fine.
    HANDLE u = CreateThread(nullptr, 0, return_value, (LPVOID) 3, 0, nullptr);
    ASSERT_NE(u, nullptr);
    CloseHandle(u);

    EXPECT_EQ(CreateThread(nullptr, 0, return_value, nullptr, CREATE_SUSPENDED, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_NOT_SUPPORTED);
}

struct mutex_arg_t {
    HANDLE mutex;
    HANDLE wake;
    std::atomic<int> result;
};

DWORD
take_mutex(LPVOID p)
{
    mutex_arg_t *a = (mutex_arg_t *) p;
    HANDLE h[2] = {a->wake, a->mutex};
    DWORD r = WaitForMultipleObjects(2, h, FALSE, INFINITE);
    a->result = (int) r;
    if (r == WAIT_OBJECT_0 + 1) {
        ReleaseMutex(a->mutex);
    }
    return 0;
}

TEST_F(Sync, MutexBelongsToOneThreadAtATime)
{
    HANDLE m = CreateMutexA(nullptr, FALSE, "zlv_cache_manager_mutex_9");
    ASSERT_NE(m, nullptr);
    HANDLE o = OpenMutexA(SYNCHRONIZE, FALSE, "zlv_cache_manager_mutex_9");
    ASSERT_NE(o, nullptr);

    EXPECT_FALSE(ReleaseMutex(m)); // nobody owns it
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_NOT_OWNER);

    ASSERT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
    ASSERT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0); // recursion
    // Another handle of the same name is another holder, even here.
    EXPECT_EQ(WaitForSingleObject(o, 0), (DWORD) WAIT_TIMEOUT);

    // Another thread through the same handle must wait too.
    mutex_arg_t a;
    a.mutex = m;
    a.wake = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    a.result = -1;
    HANDLE t = CreateThread(nullptr, 0, take_mutex, &a, 0, nullptr);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(WaitForSingleObject(t, 100), (DWORD) WAIT_TIMEOUT);

    ASSERT_TRUE(ReleaseMutex(m));
    EXPECT_EQ(WaitForSingleObject(t, 100), (DWORD) WAIT_TIMEOUT); // still owned once
    ASSERT_TRUE(ReleaseMutex(m));
    EXPECT_EQ(WaitForSingleObject(t, 10000), WAIT_OBJECT_0);
    EXPECT_EQ(a.result.load(), (int) (WAIT_OBJECT_0 + 1));
    CloseHandle(t);

    // A waiter for the mutex and an event leaves on the event.
    ASSERT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
    a.result = -1;
    t = CreateThread(nullptr, 0, take_mutex, &a, 0, nullptr);
    SetEvent(a.wake);
    EXPECT_EQ(WaitForSingleObject(t, 10000), WAIT_OBJECT_0);
    EXPECT_EQ(a.result.load(), (int) WAIT_OBJECT_0);
    CloseHandle(t);
    ASSERT_TRUE(ReleaseMutex(m));

    EXPECT_EQ(WaitForSingleObject(o, 0), WAIT_OBJECT_0);
    ASSERT_TRUE(ReleaseMutex(o));

    // A new mutex asked to be owned is owned by its creator.
    HANDLE own = CreateMutexA(nullptr, TRUE, "zlv_owned_at_start");
    ASSERT_NE(own, nullptr);
    EXPECT_TRUE(ReleaseMutex(own));
    CloseHandle(own);

    CloseHandle(a.wake);
    CloseHandle(m);
    CloseHandle(o);
    EXPECT_EQ(OpenMutexA(SYNCHRONIZE, FALSE, "zlv_cache_manager_mutex_9"), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_FILE_NOT_FOUND);
}

TEST_F(Sync, MutexOfADeadOwnerIsFree)
{
    HANDLE m = CreateMutexA(nullptr, FALSE, "zlv_cache_manager_mutex_5");
    ASSERT_NE(m, nullptr);

    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    pid_t pid = fork();
    if (pid == 0) {
        HANDLE h = OpenMutexA(SYNCHRONIZE, FALSE, "zlv_cache_manager_mutex_5");
        char c = h != nullptr && WaitForSingleObject(h, 0) == WAIT_OBJECT_0 ? 'y' : 'n';
        (void) !write(pipefd[1], &c, 1);
        pause();
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(pipefd[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');

    EXPECT_EQ(WaitForSingleObject(m, 50), (DWORD) WAIT_TIMEOUT);

    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);

    EXPECT_EQ(WaitForSingleObject(m, 10000), WAIT_OBJECT_0);
    ReleaseMutex(m);

    // An existing mutex is only opened, never taken at creation.
    HANDLE n = CreateMutexA(nullptr, TRUE, "zlv_cache_manager_mutex_5");
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_ALREADY_EXISTS);
    EXPECT_FALSE(ReleaseMutex(n));

    close(pipefd[0]);
    close(pipefd[1]);
    CloseHandle(n);
    CloseHandle(m);
}

} // namespace
