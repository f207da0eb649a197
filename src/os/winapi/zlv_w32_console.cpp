// zlv_w32_console.cpp -- console events as signals taken by one thread.
//
// The signals are taken synchronously (sigwaitinfo) on a thread of the
// layer, so a handler runs as ordinary code that may log and set events,
// which a signal handler could not. The identity (device and inode) of the
// standard streams is recorded before main runs; FreeConsole compares with
// it to tell the console from a later redirection.
#include "os/winapi/zlv_w32_console.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int W32_MAX_CTRL_HANDLERS = 16;

std::mutex handlers_lock;
PHANDLER_ROUTINE handlers[W32_MAX_CTRL_HANDLERS];
int nhandlers;
bool console_thread_started;
// Set by FreeConsole: the console's own events no longer come.
std::atomic<bool> detached;

struct std_identity_t {
    bool open;
    dev_t dev;
    ino_t ino;
};
std_identity_t start_streams[3];

void
console_signals(sigset_t *set)
{
    sigemptyset(set);
    sigaddset(set, SIGINT);
    sigaddset(set, SIGQUIT);
    sigaddset(set, SIGHUP);
    sigaddset(set, SIGTERM);
}

__attribute__((constructor)) void
console_start(void)
{
    struct sigaction sa = {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    (void) sigaction(SIGPIPE, &sa, nullptr);

    for (int fd = 0; fd < 3; fd++) {
        struct stat st;
        start_streams[fd].open = fstat(fd, &st) == 0;
        if (start_streams[fd].open) {
            start_streams[fd].dev = st.st_dev;
            start_streams[fd].ino = st.st_ino;
        }
    }
}

DWORD
ctrl_type(int sig)
{
    switch (sig) {
    case SIGINT:
        return CTRL_C_EVENT;
    case SIGQUIT:
        return CTRL_BREAK_EVENT;
    case SIGHUP:
        return CTRL_CLOSE_EVENT;
    default:
        return CTRL_SHUTDOWN_EVENT;
    }
}

[[noreturn]] void
default_handling(int sig)
{
    struct sigaction sa = {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    (void) sigaction(sig, &sa, nullptr);

    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    (void) pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    (void) raise(sig);
    _exit(128 + sig); // only if the signal did not end the process
}

void *
console_thread(void *arg)
{
    sigset_t set;
    console_signals(&set);

    for (;;) {
        siginfo_t info;
        int sig = sigwaitinfo(&set, &info);
        if (sig == -1) {
            continue; // EINTR
        }
        // Linux keeps a blocked signal pending even while it is ignored.
        if (detached && sig != SIGTERM) {
            continue;
        }

        PHANDLER_ROUTINE list[W32_MAX_CTRL_HANDLERS];
        int n;
        {
            std::lock_guard<std::mutex> guard(handlers_lock);
            n = nhandlers;
            for (int i = 0; i < n; i++) {
                list[i] = handlers[i];
            }
        }

        bool handled = false;
        for (int i = n - 1; i >= 0 && !handled; i--) {
            handled = list[i](ctrl_type(sig)) != 0;
        }
        if (!handled) {
            default_handling(sig);
        }
    }
    return nullptr;
}

} // namespace

void
w32_console_block_signals(void)
{
    sigset_t set;
    console_signals(&set);
    (void) pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

BOOL
SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add)
{
    if (handler == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }

    std::lock_guard<std::mutex> guard(handlers_lock);

    if (!add) {
        for (int i = nhandlers - 1; i >= 0; i--) {
            if (handlers[i] == handler) {
                for (int j = i; j + 1 < nhandlers; j++) {
                    handlers[j] = handlers[j + 1];
                }
                nhandlers--;
                return TRUE;
            }
        }
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }

    if (nhandlers == W32_MAX_CTRL_HANDLERS) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }

    if (!console_thread_started) {
        // Blocked before the thread exists, so it inherits the mask too.
        w32_console_block_signals();

        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        pthread_t pt;
        int err = pthread_create(&pt, &attr, console_thread, nullptr);
        pthread_attr_destroy(&attr);
        if (err != 0) {
            errno = err;
            return FALSE;
        }
        console_thread_started = true;
    }

    handlers[nhandlers++] = handler;
    return TRUE;
}

BOOL
FreeConsole(void)
{
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null == -1) {
        return FALSE;
    }

    BOOL ok = TRUE;

    for (int fd = 0; fd < 3; fd++) {
        struct stat st;
        bool is_open = fstat(fd, &st) == 0;
        bool console = !is_open
                       || (start_streams[fd].open && st.st_dev == start_streams[fd].dev
                           && st.st_ino == start_streams[fd].ino);
        if (console && dup2(null, fd) == -1) {
            ok = FALSE;
        }
    }
    close(null);

    struct sigaction sa = {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    (void) sigaction(SIGINT, &sa, nullptr);
    (void) sigaction(SIGQUIT, &sa, nullptr);
    (void) sigaction(SIGHUP, &sa, nullptr);
    detached = true;

    return ok;
}
