// zlv_w32_thread.cpp -- CreateThread over detached pthreads.
//
// The creator waits until the new thread has published its id, so that the
// id can be returned like on Windows; the record is shared by the handle
// and the running thread and freed by whichever lets go last. The exit
// descriptor is written only after the routine's result is stored, so a
// waiter that saw it readable reads the final result.
#include "os/winapi/zlv_w32_thread.h"
#include "os/winapi/zlv_w32_console.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <new>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {

struct w32_thread_t {
    w32_waitable_t w;
    std::atomic<int> refs;
    LPTHREAD_START_ROUTINE start;
    LPVOID arg;
    std::atomic<uint32_t> tid; // 0 until the thread runs
    std::atomic<bool> done;
    DWORD code;
};

void
thread_release(w32_thread_t *t)
{
    if (t->refs.fetch_sub(1) == 1) {
        close(t->w.fd);
        t->~w32_thread_t();
        free(t);
    }
}

void
thread_destroy(w32_waitable_t *w)
{
    thread_release((w32_thread_t *) w);
}

void *
thread_main(void *p)
{
    w32_thread_t *t = (w32_thread_t *) p;

    w32_console_block_signals();

    t->tid.store(GetCurrentThreadId());
    t->tid.notify_all();

    DWORD code = t->start(t->arg);

    t->code = code;
    t->done.store(true);
    w32_waitable_signal(&t->w);

    uint64_t one = 1;
    while (write(t->w.fd, &one, sizeof(one)) == -1 && errno == EINTR) {
    }

    thread_release(t);
    return nullptr;
}

} // namespace

HANDLE
CreateThread(SECURITY_ATTRIBUTES *sa, size_t stack, LPTHREAD_START_ROUTINE start, LPVOID arg,
             DWORD flags, DWORD *tid)
{
    if (start == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (flags != 0) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }

    void *mem = calloc(1, sizeof(w32_thread_t));
    if (mem == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    w32_thread_t *t = new (mem) w32_thread_t();

    int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd == -1) {
        int e = errno;
        t->~w32_thread_t();
        free(t);
        errno = e;
        return nullptr;
    }

    t->start = start;
    t->arg = arg;
    t->refs.store(2); // the handle and the thread
    HANDLE h = w32_waitable_handle(&t->w, W32_WAIT_THREAD, fd, thread_destroy);

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (stack != 0) {
        (void) pthread_attr_setstacksize(&attr, stack < 65536 ? 65536 : stack);
    }

    pthread_t pt;
    int err = pthread_create(&pt, &attr, thread_main, t);
    pthread_attr_destroy(&attr);

    if (err != 0) {
        close(fd);
        t->~w32_thread_t();
        free(t);
        errno = err;
        return nullptr;
    }

    t->tid.wait(0);
    if (tid != nullptr) {
        *tid = t->tid.load();
    }
    SetLastError(0);
    return h;
}

BOOL
GetExitCodeThread(HANDLE thread, DWORD *code)
{
    w32_waitable_t *w = w32_waitable_from_handle(thread);
    if (w == nullptr || w->kind != W32_WAIT_THREAD || code == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    w32_thread_t *t = (w32_thread_t *) w;
    *code = t->done.load() ? t->code : STILL_ACTIVE;
    return TRUE;
}
