// zlv_w32_process.cpp -- CreateProcessA over fork and execveat of the
// program's own executable, process handles over pidfds.
//
// Everything the child needs (arguments, environment, /dev/null, the pipe
// that reports a failed exec) is prepared before fork, because between
// fork and exec the child of a threaded parent may only make
// async-signal-safe calls. The report pipe is close-on-exec: reading end of
// file means the exec succeeded, an errno value means it did not.
//
// A child is reaped (waitid) when its exit code is read after it ended or
// when its handle is closed. A handle closed while its child still runs
// leaves the pid on a short list that later calls sweep, so an instance
// that closes handles of running children does not collect zombies.
#include "os/winapi/zlv_w32_process.h"
#include "os/winapi/zlv_w32_module.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <malloc.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

int self_exe_fd = -1;

__attribute__((constructor)) void
process_start(void)
{
    // What the process received is not inheritable until it says so: only
    // the handles it makes inheritable reach its children.
    (void) syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */);

    self_exe_fd = open("/proc/self/exe", O_PATH | O_CLOEXEC);

    // A process heap keeps what was freed for the next allocation. The C
    // library hands the free top of a thread's heap back to the system once
    // 128 KiB lie there, so a worker whose responses come and go faults the
    // same pages in again every few requests. Fixing that threshold also
    // fixes the one above which blocks are mapped one by one: it is raised
    // as well.
    (void) mallopt(M_TRIM_THRESHOLD, 32 * 1024 * 1024);
    (void) mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024);
}

struct w32_process_t {
    w32_waitable_t w;
    pid_t pid;
    std::mutex lock;
    bool child; // started by this process: it reaps it
    bool ended;
    bool killed;
    DWORD code;
};

// The thread handle of a started process: nothing to hold, only closed.
BOOL
remote_thread_close(w32_object_t *obj)
{
    free(obj);
    return TRUE;
}

constexpr int W32_MAX_ORPHANS = 64;
std::mutex orphans_lock;
pid_t orphans[W32_MAX_ORPHANS];
int norphans;

void
sweep_orphans(void)
{
    std::lock_guard<std::mutex> guard(orphans_lock);

    for (int i = 0; i < norphans; /* void */) {
        pid_t r = waitpid(orphans[i], nullptr, WNOHANG);
        if (r == 0) {
            i++;
            continue;
        }
        orphans[i] = orphans[--norphans];
    }
}

void
add_orphan(pid_t pid)
{
    std::lock_guard<std::mutex> guard(orphans_lock);
    if (norphans < W32_MAX_ORPHANS) {
        orphans[norphans++] = pid;
    }
}

DWORD
exit_code(const siginfo_t &si)
{
    if (si.si_code == CLD_EXITED) {
        return (DWORD) si.si_status;
    }
    return 128 + (DWORD) si.si_status;
}

// Reaps the child when it has ended; the lock is held. False on a failed
// call (the last error set).
bool
try_reap(w32_process_t *p)
{
    if (p->ended) {
        return true;
    }

    siginfo_t si;
    memset(&si, 0, sizeof(si));

    while (waitid(P_PID, (id_t) p->pid, &si, WEXITED | WNOHANG) == -1) {
        if (errno != EINTR) {
            return false;
        }
    }
    if (si.si_pid == p->pid) {
        p->ended = true;
        p->code = exit_code(si);
    }
    return true;
}

void
process_destroy(w32_waitable_t *w)
{
    w32_process_t *p = (w32_process_t *) w;

    if (p->child) {
        std::lock_guard<std::mutex> guard(p->lock);

        (void) try_reap(p);

        if (!p->ended && p->killed) {
            // Killed by us: it is about to end, so wait for that briefly.
            struct pollfd pfd = {p->w.fd, POLLIN, 0};
            (void) poll(&pfd, 1, 2000);
            (void) try_reap(p);
        }
        if (!p->ended) {
            add_orphan(p->pid);
        }
    }

    close(p->w.fd);
    p->~w32_process_t();
    free(p);
}

w32_process_t *
process_from_handle(HANDLE h)
{
    w32_waitable_t *w = w32_waitable_from_handle(h);
    if (w == nullptr || w->kind != W32_WAIT_PROCESS) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return (w32_process_t *) w;
}

bool
is_own_module(const char *app)
{
    char self[4096];
    DWORD n = GetModuleFileNameA(nullptr, self, sizeof(self));
    return n > 0 && n < sizeof(self) && strcmp(self, app) == 0;
}

// The pointer array of a Windows environment block; the strings stay in it.
char **
split_env_block(const char *block)
{
    size_t n = 0;
    for (const char *p = block; *p; p += strlen(p) + 1) {
        n++;
    }
    char **envp = (char **) calloc(n + 1, sizeof(char *));
    if (envp == nullptr) {
        return nullptr;
    }
    size_t i = 0;
    for (const char *p = block; *p; p += strlen(p) + 1) {
        envp[i++] = (char *) p;
    }
    return envp;
}

bool
needs_quotes(const char *arg)
{
    if (*arg == '\0') {
        return true;
    }
    for (const char *p = arg; *p; p++) {
        if (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\v' || *p == '"') {
            return true;
        }
    }
    return false;
}

struct out_t {
    char *buf;
    size_t size;
    size_t len;

    void
    put(char c)
    {
        if (len < size) {
            buf[len] = c;
        }
        len++;
    }
};

// The child between fork and exec: async-signal-safe calls only.
[[noreturn]] void
child(int exefd, char **argv, char **envp, int devnull, int report, const char *cwd, bool inherit)
{
    sigset_t none;
    sigemptyset(&none);
    (void) sigprocmask(SIG_SETMASK, &none, nullptr);

    struct sigaction dfl;
    memset(&dfl, 0, sizeof(dfl));
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; sig++) {
        if (sig != SIGKILL && sig != SIGSTOP) {
            (void) sigaction(sig, &dfl, nullptr);
        }
    }

    (void) setsid();

    int err = 0;
    for (int fd = 0; fd < 3; fd++) {
        if (dup2(devnull, fd) == -1) {
            err = errno;
        }
    }
    if (err == 0 && cwd != nullptr && chdir(cwd) == -1) {
        err = errno;
    }
    if (err == 0) {
        if (!inherit) {
            // No handle inheritance: nothing beyond the standard streams.
            (void) syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */);
        }
        (void) syscall(SYS_execveat, exefd, "", argv, envp, AT_EMPTY_PATH);
        err = errno;
    }

    while (write(report, &err, sizeof(err)) == -1 && errno == EINTR) {
    }
    _exit(127);
}

} // namespace

size_t
w32_join_command_line(char *const *argv, char *buf, size_t size)
{
    out_t out{buf, size, 0};

    for (int i = 0; argv[i] != nullptr; i++) {
        const char *arg = argv[i];

        if (i > 0) {
            out.put(' ');
        }
        if (!needs_quotes(arg)) {
            for (const char *p = arg; *p; p++) {
                out.put(*p);
            }
            continue;
        }

        out.put('"');
        for (const char *p = arg;; p++) {
            size_t slashes = 0;
            while (*p == '\\') {
                slashes++;
                p++;
            }
            if (*p == '\0') {
                // Before the closing quote every backslash is doubled.
                for (size_t k = 0; k < slashes * 2; k++) {
                    out.put('\\');
                }
                break;
            }
            if (*p == '"') {
                for (size_t k = 0; k < slashes * 2 + 1; k++) {
                    out.put('\\');
                }
            } else {
                for (size_t k = 0; k < slashes; k++) {
                    out.put('\\');
                }
            }
            out.put(*p);
        }
        out.put('"');
    }

    if (out.len < size) {
        buf[out.len] = '\0';
        return out.len;
    }
    if (size > 0) {
        buf[0] = '\0';
    }
    return out.len + 1;
}

char **
w32_split_command_line(const char *cmdline, int *argc)
{
    // At most one argument per two bytes plus one, and the bytes themselves.
    size_t len = strlen(cmdline);
    size_t max_args = len / 2 + 2;
    size_t bytes = (max_args + 1) * sizeof(char *) + len + max_args;

    char **argv = (char **) malloc(bytes);
    if (argv == nullptr) {
        return nullptr;
    }
    char *out = (char *) (argv + max_args + 1);
    int n = 0;
    const char *p = cmdline;

    for (;;) {
        while (*p == ' ' || *p == '\t') {
            p++;
        }
        if (*p == '\0') {
            break;
        }

        argv[n++] = out;
        bool quoted = false;

        while (*p != '\0' && (quoted || (*p != ' ' && *p != '\t'))) {
            size_t slashes = 0;
            while (*p == '\\') {
                slashes++;
                p++;
            }
            if (*p == '"') {
                for (size_t k = 0; k < slashes / 2; k++) {
                    *out++ = '\\';
                }
                if (slashes % 2 == 1) {
                    *out++ = '"';
                    p++;
                } else if (quoted && p[1] == '"') {
                    // "" inside quotes is one literal quote.
                    *out++ = '"';
                    p += 2;
                } else {
                    quoted = !quoted;
                    p++;
                }
                continue;
            }
            for (size_t k = 0; k < slashes; k++) {
                *out++ = '\\';
            }
            if (*p == '\0' || (!quoted && (*p == ' ' || *p == '\t'))) {
                break;
            }
            *out++ = *p++;
        }
        *out++ = '\0';
    }

    argv[n] = nullptr;
    *argc = n;
    return argv;
}

char *
GetCommandLineA(void)
{
    static std::once_flag once;
    static char *line;

    std::call_once(once, [] {
        // The arguments as the kernel keeps them, each ended by a zero.
        size_t size = 4096, len = 0;
        char *buf = (char *) malloc(size);
        int fd = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);

        while (buf != nullptr && fd != -1) {
            if (len == size) {
                char *more = (char *) realloc(buf, size * 2);
                if (more == nullptr) {
                    break;
                }
                buf = more;
                size *= 2;
            }
            ssize_t n = read(fd, buf + len, size - len);
            if (n == -1 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                break;
            }
            len += (size_t) n;
        }
        if (fd != -1) {
            close(fd);
        }

        size_t argc = 0;
        for (size_t i = 0; i < len; i++) {
            argc += buf[i] == '\0';
        }
        char **args = (char **) calloc(argc + 1, sizeof(char *));

        if (buf != nullptr && args != nullptr) {
            size_t k = 0;
            for (size_t i = 0; i < len && k < argc; i += strlen(buf + i) + 1) {
                args[k++] = buf + i;
            }
            size_t need = w32_join_command_line(args, nullptr, 0);
            line = (char *) malloc(need);
            if (line != nullptr) {
                (void) w32_join_command_line(args, line, need);
            }
        }
        free(args);
        free(buf);

        if (line == nullptr) {
            static char empty[1];
            line = empty;
        }
    });

    return line;
}

BOOL
SetEnvironmentVariableA(const char *name, const char *value)
{
    if (name == nullptr || *name == '\0' || strchr(name, '=') != nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    int r = value != nullptr ? setenv(name, value, 1) : unsetenv(name);
    return r == 0;
}

BOOL
SetHandleInformation(HANDLE h, DWORD mask, DWORD flags)
{
    uintptr_t v = (uintptr_t) h;

    if (v > (uintptr_t) INT_MAX) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }

    int fd = (int) v;
    int fl = fcntl(fd, F_GETFD);
    if (fl == -1) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }

    if (mask & HANDLE_FLAG_INHERIT) {
        fl = (flags & HANDLE_FLAG_INHERIT) ? (fl & ~FD_CLOEXEC) : (fl | FD_CLOEXEC);
        if (fcntl(fd, F_SETFD, fl) == -1) {
            SetLastError(w32_file_error_from_errno(errno));
            return FALSE;
        }
    }
    return TRUE;
}

BOOL
CreateProcessA(const char *app, char *cmdline, SECURITY_ATTRIBUTES *process_sa,
               SECURITY_ATTRIBUTES *thread_sa, BOOL inherit_handles, DWORD flags, void *env,
               const char *cwd, STARTUPINFOA *si, PROCESS_INFORMATION *pi)
{
    sweep_orphans();

    if (pi == nullptr || (app == nullptr && cmdline == nullptr)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }

    int argc;
    char **argv = w32_split_command_line(cmdline != nullptr ? cmdline : app, &argc);
    if (argv == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    if (argc == 0) {
        free(argv);
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }

    char **envp = environ;
    if (env != nullptr) {
        envp = split_env_block((const char *) env);
    }

    void *mem = calloc(1, sizeof(w32_process_t));
    w32_object_t *thread = (w32_object_t *) calloc(1, sizeof(w32_object_t));
    int exefd = -1;
    int devnull = -1;
    int report[2] = {-1, -1};
    bool own_exefd = false;
    int err = 0;
    pid_t pid = -1;

    if (envp == nullptr || mem == nullptr || thread == nullptr) {
        err = ENOMEM;
        goto failed;
    }

    if (app == nullptr || is_own_module(app)) {
        exefd = self_exe_fd;
    } else {
        exefd = open(app, O_PATH | O_CLOEXEC);
        own_exefd = true;
    }
    if (exefd == -1) {
        err = own_exefd ? errno : ENOENT;
        goto failed;
    }

    devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devnull == -1 || pipe2(report, O_CLOEXEC) == -1) {
        err = errno;
        goto failed;
    }

    pid = fork();
    if (pid == -1) {
        err = errno;
        goto failed;
    }
    if (pid == 0) {
        child(exefd, argv, envp, devnull, report[1], cwd, inherit_handles != 0);
    }

    close(report[1]);
    report[1] = -1;

    {
        int child_err;
        ssize_t n;
        while ((n = read(report[0], &child_err, sizeof(child_err))) == -1 && errno == EINTR) {
        }
        if (n == (ssize_t) sizeof(child_err)) {
            while (waitpid(pid, nullptr, 0) == -1 && errno == EINTR) {
            }
            err = child_err;
            goto failed;
        }
    }

    {
        int pidfd = (int) syscall(SYS_pidfd_open, pid, 0);
        if (pidfd == -1) {
            err = errno;
            kill(pid, SIGKILL);
            while (waitpid(pid, nullptr, 0) == -1 && errno == EINTR) {
            }
            goto failed;
        }
        fcntl(pidfd, F_SETFD, FD_CLOEXEC);

        w32_process_t *p = new (mem) w32_process_t();
        p->pid = pid;
        p->child = true;
        pi->hProcess = w32_waitable_handle(&p->w, W32_WAIT_PROCESS, pidfd, process_destroy);
    }

    thread->magic = W32_OBJECT_MAGIC;
    thread->close = remote_thread_close;
    pi->hThread = w32_handle_from_object(thread);
    pi->dwProcessId = (DWORD) pid;
    pi->dwThreadId = (DWORD) pid; // a process's first thread has its id

    close(report[0]);
    close(devnull);
    if (own_exefd) {
        close(exefd);
    }
    if (envp != environ) {
        free(envp);
    }
    free(argv);
    SetLastError(0);
    return TRUE;

failed:
    for (int fd : {report[0], report[1], devnull}) {
        if (fd != -1) {
            close(fd);
        }
    }
    if (own_exefd && exefd != -1) {
        close(exefd);
    }
    if (envp != environ) {
        free(envp);
    }
    free(argv);
    free(mem);
    free(thread);
    errno = err;
    return FALSE;
}

HANDLE
OpenProcess(DWORD access, BOOL inherit, DWORD pid)
{
    (void) inherit; // no child is started with a handle of this kind

    if (!(access & SYNCHRONIZE)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    if (pid == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }

    int pidfd = (int) syscall(SYS_pidfd_open, (pid_t) pid, 0);
    if (pidfd == -1) {
        SetLastError(errno == ESRCH ? ERROR_INVALID_PARAMETER : w32_file_error_from_errno(errno));
        return nullptr;
    }
    fcntl(pidfd, F_SETFD, FD_CLOEXEC);

    void *mem = calloc(1, sizeof(w32_process_t));
    if (mem == nullptr) {
        close(pidfd);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }

    w32_process_t *p = new (mem) w32_process_t();
    p->pid = (pid_t) pid;
    return w32_waitable_handle(&p->w, W32_WAIT_PROCESS, pidfd, process_destroy);
}

BOOL
GetExitCodeProcess(HANDLE process, DWORD *code)
{
    w32_process_t *p = process_from_handle(process);
    if (p == nullptr || code == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!p->child) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }

    std::lock_guard<std::mutex> guard(p->lock);
    if (!try_reap(p)) {
        return FALSE;
    }
    *code = p->ended ? p->code : STILL_ACTIVE;
    return TRUE;
}

BOOL
TerminateProcess(HANDLE process, UINT code)
{
    w32_process_t *p = process_from_handle(process);
    if (p == nullptr) {
        return FALSE;
    }
    if (!p->child) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }

    std::lock_guard<std::mutex> guard(p->lock);
    if (p->ended) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (syscall(SYS_pidfd_send_signal, p->w.fd, SIGKILL, nullptr, 0) == -1) {
        if (errno == ESRCH) {
            SetLastError(ERROR_ACCESS_DENIED);
        }
        return FALSE;
    }
    p->killed = true;
    return TRUE;
}
