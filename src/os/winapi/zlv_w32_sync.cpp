// zlv_w32_sync.cpp -- events, the named mutex and the waits over poll().
//
// A named event's state is the FIFO's pipe buffer, which the kernel keeps
// while any holder has the FIFO open; every holder opens it for reading and
// writing, so opening never blocks and the buffer never loses its last
// reader. Setting writes one byte when the buffer is empty (two racing
// setters may leave two, which a reset drains alike), resetting reads until
// nothing is left; waiting only polls and never consumes, which is exactly
// manual-reset.
//
// The mutex lock is an OFD lock (fcntl F_OFD_SETLK) on byte 0 of the mutex
// file. It is independent of the shared flock that the runtime directory
// uses for the name's liveness on the same descriptor, and it belongs to
// the open file description, so two handles of one process contend like two
// processes. Within one handle the owning thread is recorded, because the
// kernel would let a second thread of the same description through.
#include "os/winapi/zlv_w32_sync.h"
#include "os/winapi/zlv_w32_runtime.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct w32_event_t {
    w32_waitable_t w;
    bool named;
    w32_named_file_t nf;
};

struct w32_mutex_t {
    w32_waitable_t w;
    w32_named_file_t nf;
    std::atomic<uint32_t> owner; // thread id of the owner, 0 when free here
    uint32_t count;              // recursion of the owner
};

BOOL
waitable_close(w32_object_t *obj)
{
    w32_waitable_t *w = (w32_waitable_t *) obj;
    w->destroy(w);
    return TRUE;
}

uint64_t
now_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t) ts.tv_sec * 1000 + (uint64_t) ts.tv_nsec / 1000000;
}

int
make_fifo(int dirfd, const char *entry, void *arg)
{
    if (mkfifoat(dirfd, entry, 0600) == -1) {
        return -1;
    }
    int fd = openat(dirfd, entry, O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    if (fd == -1) {
        int e = errno;
        unlinkat(dirfd, entry, 0);
        errno = e;
    }
    return fd;
}

void
event_destroy(w32_waitable_t *w)
{
    w32_event_t *ev = (w32_event_t *) w;
    if (ev->named) {
        (void) w32_named_file_close(&ev->nf);
    } else {
        close(ev->w.fd);
    }
    free(ev);
}

void
mutex_destroy(w32_waitable_t *w)
{
    w32_mutex_t *m = (w32_mutex_t *) w;
    // Closing the descriptor drops the lock of an owner that did not release.
    (void) w32_named_file_close(&m->nf);
    m->~w32_mutex_t();
    free(m);
}

w32_event_t *
event_from_handle(HANDLE h)
{
    w32_waitable_t *w = w32_waitable_from_handle(h);
    if (w == nullptr || w->kind != W32_WAIT_EVENT) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return (w32_event_t *) w;
}

w32_mutex_t *
mutex_from_handle(HANDLE h)
{
    w32_waitable_t *w = w32_waitable_from_handle(h);
    if (w == nullptr || w->kind != W32_WAIT_MUTEX) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return (w32_mutex_t *) w;
}

bool
event_set(w32_event_t *ev)
{
    w32_waitable_signal(&ev->w);

    if (!ev->named) {
        uint64_t one = 1;
        // A full counter is still signalled.
        return write(ev->w.fd, &one, sizeof(one)) == sizeof(one) || errno == EAGAIN;
    }

    int queued = 0;
    if (ioctl(ev->w.fd, FIONREAD, &queued) == 0 && queued > 0) {
        return true;
    }
    char b = 1;
    return write(ev->w.fd, &b, 1) == 1 || errno == EAGAIN;
}

bool
event_reset(w32_event_t *ev)
{
    char buf[64];

    for (;;) {
        ssize_t n = read(ev->w.fd, buf, ev->named ? sizeof(buf) : sizeof(uint64_t));
        if (n > 0) {
            if (!ev->named) {
                return true;
            }
            continue;
        }
        if (n == -1 && errno == EINTR) {
            continue;
        }
        return n == 0 || errno == EAGAIN;
    }
}

enum try_result_t { TRY_TAKEN, TRY_BUSY, TRY_FAILED };

try_result_t
mutex_try(w32_mutex_t *m)
{
    uint32_t me = GetCurrentThreadId();
    uint32_t cur = m->owner.load();

    if (cur == me) {
        m->count++;
        return TRY_TAKEN;
    }
    if (cur != 0 || !m->owner.compare_exchange_strong(cur, me)) {
        return TRY_BUSY;
    }

    struct flock fl;
    memset(&fl, 0, sizeof(fl));
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 1;

    if (fcntl(m->w.fd, F_OFD_SETLK, &fl) == 0) {
        m->count = 1;
        return TRY_TAKEN;
    }

    int e = errno;
    m->owner.store(0);
    errno = e;
    return (e == EAGAIN || e == EACCES || e == EINTR) ? TRY_BUSY : TRY_FAILED;
}

HANDLE
named_open(w32_wait_kind_t kind, const char *name, bool create, bool initial)
{
    bool existed = false;

    if (kind == W32_WAIT_EVENT) {
        w32_event_t *ev = (w32_event_t *) calloc(1, sizeof(w32_event_t));
        if (ev == nullptr) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
        if (!w32_named_file_open(&ev->nf, "event", name, create, make_fifo, nullptr, &existed)) {
            int e = errno;
            free(ev);
            errno = e;
            return nullptr;
        }
        ev->named = true;
        HANDLE h = w32_waitable_handle(&ev->w, W32_WAIT_EVENT, ev->nf.fd, event_destroy);
        if (!existed && initial) {
            (void) event_set(ev);
        }
        SetLastError(existed && create ? ERROR_ALREADY_EXISTS : 0);
        return h;
    }

    void *mem = calloc(1, sizeof(w32_mutex_t));
    if (mem == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    w32_mutex_t *m = new (mem) w32_mutex_t();
    if (!w32_named_file_open(&m->nf, "mutex", name, create, nullptr, nullptr, &existed)) {
        int e = errno;
        m->~w32_mutex_t();
        free(m);
        errno = e;
        return nullptr;
    }
    // The descriptor carries the ownership lock; it is never polled.
    HANDLE h = w32_waitable_handle(&m->w, W32_WAIT_MUTEX, m->nf.fd, mutex_destroy);
    // An existing mutex is only opened: its initial owner was set before.
    if (initial && !existed) {
        (void) mutex_try(m);
    }
    SetLastError(existed && create ? ERROR_ALREADY_EXISTS : 0);
    return h;
}

} // namespace

HANDLE
w32_waitable_handle(w32_waitable_t *w, w32_wait_kind_t kind, int fd,
                    void (*destroy)(w32_waitable_t *w))
{
    w->obj.magic = W32_OBJECT_MAGIC;
    w->obj.close = waitable_close;
    w->kind = kind;
    w->fd = fd;
    w->destroy = destroy;
    w->signals = 0;
    return w32_handle_from_object(&w->obj);
}

w32_waitable_t *
w32_waitable_from_handle(HANDLE h)
{
    w32_object_t *obj = w32_object_from_handle(h);
    if (obj == nullptr || obj->close != waitable_close) {
        return nullptr;
    }
    return (w32_waitable_t *) obj;
}

HANDLE
CreateEventA(SECURITY_ATTRIBUTES *sa, BOOL manual_reset, BOOL initial_state, const char *name)
{
    if (!manual_reset) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }

    if (name != nullptr) {
        return named_open(W32_WAIT_EVENT, name, true, initial_state != 0);
    }

    w32_event_t *ev = (w32_event_t *) calloc(1, sizeof(w32_event_t));
    if (ev == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    int fd = eventfd(initial_state ? 1 : 0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd == -1) {
        int e = errno;
        free(ev);
        errno = e;
        return nullptr;
    }
    ev->named = false;
    HANDLE h = w32_waitable_handle(&ev->w, W32_WAIT_EVENT, fd, event_destroy);
    SetLastError(0);
    return h;
}

HANDLE
OpenEventA(DWORD access, BOOL inherit, const char *name)
{
    if (name == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return named_open(W32_WAIT_EVENT, name, false, false);
}

BOOL
SetEvent(HANDLE event)
{
    w32_event_t *ev = event_from_handle(event);
    return ev != nullptr && event_set(ev);
}

BOOL
ResetEvent(HANDLE event)
{
    w32_event_t *ev = event_from_handle(event);
    return ev != nullptr && event_reset(ev);
}

HANDLE
CreateMutexA(SECURITY_ATTRIBUTES *sa, BOOL initial_owner, const char *name)
{
    if (name == nullptr) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    return named_open(W32_WAIT_MUTEX, name, true, initial_owner != 0);
}

HANDLE
OpenMutexA(DWORD access, BOOL inherit, const char *name)
{
    if (name == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return named_open(W32_WAIT_MUTEX, name, false, false);
}

BOOL
ReleaseMutex(HANDLE mutex)
{
    w32_mutex_t *m = mutex_from_handle(mutex);
    if (m == nullptr) {
        return FALSE;
    }
    if (m->owner.load() != GetCurrentThreadId()) {
        SetLastError(ERROR_NOT_OWNER);
        return FALSE;
    }
    if (--m->count > 0) {
        return TRUE;
    }

    struct flock fl;
    memset(&fl, 0, sizeof(fl));
    fl.l_type = F_UNLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 1;

    BOOL ok = fcntl(m->w.fd, F_OFD_SETLK, &fl) == 0;
    m->owner.store(0);
    return ok;
}

DWORD
WaitForMultipleObjects(DWORD n, const HANDLE *handles, BOOL wait_all, DWORD ms)
{
    struct pollfd pfd[MAXIMUM_WAIT_OBJECTS];
    w32_waitable_t *obj[MAXIMUM_WAIT_OBJECTS];
    bool have_mutex = false;

    if (n == 0 || n > MAXIMUM_WAIT_OBJECTS || handles == nullptr || wait_all) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }

    for (DWORD i = 0; i < n; i++) {
        obj[i] = w32_waitable_from_handle(handles[i]);
        if (obj[i] == nullptr) {
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        // A mutex is tried, not polled: a negative descriptor is skipped.
        pfd[i].fd = obj[i]->kind == W32_WAIT_MUTEX ? -1 : obj[i]->fd;
        pfd[i].events = POLLIN;
        pfd[i].revents = 0;
        have_mutex |= obj[i]->kind == W32_WAIT_MUTEX;
    }

    uint64_t deadline = ms == INFINITE ? 0 : now_ms() + ms;
    int slice = 1; // ms between tries of a mutex; grows to 100
    bool first = true;

    for (;;) {
        int timeout;

        if (ms == INFINITE) {
            timeout = -1;
        } else {
            uint64_t now = now_ms();
            timeout = now >= deadline ? 0 : (int) (deadline - now);
        }

        if (have_mutex) {
            // The first look does not wait, so a free mutex is taken at once.
            int cap = first ? 0 : slice;
            if (timeout == -1 || timeout > cap) {
                timeout = cap;
            }
            if (!first && slice < 100) {
                slice *= 2;
            }
        }
        first = false;

        int r = poll(pfd, n, timeout);
        if (r == -1) {
            if (errno == EINTR) {
                continue;
            }
            return WAIT_FAILED;
        }

        for (DWORD i = 0; i < n; i++) {
            if (obj[i]->kind == W32_WAIT_MUTEX) {
                try_result_t t = mutex_try((w32_mutex_t *) obj[i]);
                if (t == TRY_TAKEN) {
                    return WAIT_OBJECT_0 + i;
                }
                if (t == TRY_FAILED) {
                    return WAIT_FAILED;
                }
                continue;
            }
            if (pfd[i].revents & POLLNVAL) {
                SetLastError(ERROR_INVALID_HANDLE);
                return WAIT_FAILED;
            }
            if (pfd[i].revents & (POLLIN | POLLHUP | POLLERR)) {
                (void) __atomic_load_n(&obj[i]->signals, __ATOMIC_ACQUIRE);
                return WAIT_OBJECT_0 + i;
            }
        }

        if (ms != INFINITE && now_ms() >= deadline) {
            return WAIT_TIMEOUT;
        }
    }
}

DWORD
WaitForSingleObject(HANDLE h, DWORD ms)
{
    return WaitForMultipleObjects(1, &h, FALSE, ms);
}
