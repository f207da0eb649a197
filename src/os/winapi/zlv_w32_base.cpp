// zlv_w32_base.cpp -- standard handles, console writes, process and thread
// identity, sleeping and the C runtime's rand for the stand-in layer.
//
// A file HANDLE carries a Linux descriptor as (fd + 1), so that the null
// handle never names descriptor 0 and INVALID_HANDLE_VALUE (-1) is never a
// valid one. Objects that are more than a descriptor (searches, mappings)
// are heap records behind tagged handles; CloseHandle serves both kinds.
// Console writes are plain writes: the console code page is UTF-8 here, so
// the text needs no conversion.
#include "os/winapi/zlv_w32_types.h"
#include "os/winapi/zlv_w32_file.h"

#include <atomic>
#include <cassert>
#include <cerrno>
#include <ctime>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

HANDLE
w32_handle_from_fd(int fd)
{
    if (fd < 0) {
        return INVALID_HANDLE_VALUE;
    }
    return (HANDLE) (intptr_t) (fd + 1);
}

namespace {
// Object handles carry bit 62; user-space pointers stay below 2^47 and
// descriptor handles below 2^31, and the invalid handle (all ones) also has
// bit 63, so the three kinds never meet.
constexpr uintptr_t W32_OBJECT_BIT = (uintptr_t) 1 << 62;

bool
is_object_handle(HANDLE h)
{
    return ((uintptr_t) h >> 62) == 1;
}
} // namespace

int
w32_fd_from_handle(HANDLE h)
{
    intptr_t v = (intptr_t) h;
    if (h == INVALID_HANDLE_VALUE || h == nullptr || is_object_handle(h) || v > INT32_MAX) {
        return -1;
    }
    return (int) (v - 1);
}

HANDLE
w32_handle_from_object(w32_object_t *obj)
{
    assert(obj != nullptr && obj->magic == W32_OBJECT_MAGIC && obj->close != nullptr);
    assert(((uintptr_t) obj & W32_OBJECT_BIT) == 0);
#if defined(__SANITIZE_ADDRESS__)
    // The tag hides the record from the leak checker, which would report a
    // live object (and what it points to) held only through its handle.
    __lsan_ignore_object(obj);
#endif
    return (HANDLE) ((uintptr_t) obj | W32_OBJECT_BIT);
}

w32_object_t *
w32_object_from_handle(HANDLE h)
{
    if (!is_object_handle(h)) {
        return nullptr;
    }
    w32_object_t *obj = (w32_object_t *) ((uintptr_t) h & ~W32_OBJECT_BIT);
    if (obj->magic != W32_OBJECT_MAGIC) {
        return nullptr;
    }
    return obj;
}

namespace {
// The standard handles may be replaced (SetStdHandle); the descriptor behind
// STD_ERROR_HANDLE is then duplicated onto 2 so that child output follows.
std::atomic<HANDLE> std_handles[3] = {w32_handle_from_fd(0), w32_handle_from_fd(1),
                                      w32_handle_from_fd(2)};

int
std_index(DWORD which)
{
    switch (which) {
    case STD_INPUT_HANDLE:
        return 0;
    case STD_OUTPUT_HANDLE:
        return 1;
    case STD_ERROR_HANDLE:
        return 2;
    default:
        return -1;
    }
}
} // namespace

HANDLE
GetStdHandle(DWORD which)
{
    int i = std_index(which);
    if (i < 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return INVALID_HANDLE_VALUE;
    }
    return std_handles[i].load();
}

BOOL
SetStdHandle(DWORD which, HANDLE h)
{
    int i = std_index(which);
    int fd = w32_fd_from_handle(h);
    if (i < 0 || fd < 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (fd != i && dup2(fd, i) == -1) {
        return FALSE;
    }
    std_handles[i].store(w32_handle_from_fd(i));
    return TRUE;
}

BOOL
WriteConsoleBytes(HANDLE h, const void *buf, DWORD n, DWORD *written)
{
    int fd = w32_fd_from_handle(h);
    const char *p = (const char *) buf;
    DWORD total = 0;

    if (fd < 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }

    while (total < n) {
        ssize_t r = write(fd, p + total, n - total);
        if (r < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (written) {
                *written = total;
            }
            return FALSE;
        }
        total += (DWORD) r;
    }

    if (written) {
        *written = total;
    }
    return TRUE;
}

DWORD
GetCurrentProcessId(void)
{
    return (DWORD) getpid();
}

DWORD
GetCurrentThreadId(void)
{
    return (DWORD) syscall(SYS_gettid);
}

void
Sleep(DWORD ms)
{
    struct timespec ts;
    ts.tv_sec = ms / 1000;
    ts.tv_nsec = (long) (ms % 1000) * 1000000L;
    while (nanosleep(&ts, &ts) == -1 && errno == EINTR) {
    }
}

BOOL
SwitchToThread(void)
{
    return sched_yield() == 0;
}

namespace {
// The runtime library keeps one generator state per thread.
thread_local uint32_t rand_state = 1;
} // namespace

int
w32_rand(void)
{
    rand_state = rand_state * 214013u + 2531011u;
    return (int) ((rand_state >> 16) & W32_RAND_MAX);
}

void
w32_srand(unsigned seed)
{
    rand_state = seed;
}

BOOL
CloseHandle(HANDLE h)
{
    w32_object_t *obj = w32_object_from_handle(h);
    if (obj != nullptr) {
        // A closed record must not pass for a live one through a stale handle.
        obj->magic = 0;
        return obj->close(obj);
    }

    int fd = w32_fd_from_handle(h);
    if (fd < 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    w32_file_closing(fd);
    // Linux releases the descriptor even when close reports an error; a
    // retry could close a descriptor another thread has just been given.
    return close(fd) == 0 || errno == EINTR;
}
