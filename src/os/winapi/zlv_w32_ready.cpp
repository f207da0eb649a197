// zlv_w32_ready.cpp -- readiness sets over epoll.
//
// A set has a table indexed by descriptor: how many entries of the caller
// ask for each condition, whether and with what mask the descriptor is in
// the kernel set, and what the last wait saw. Drops and takes only count
// and mark the descriptor dirty; the commit then changes the kernel set
// for the dirty descriptors alone. The kernel set is level-triggered, as
// select and WSAPoll are.
//
// Sets belong to the thread that waits on them. A close in the owning
// thread is handled at once; a close in another thread removes the
// descriptor from the kernel set itself (epoll_ctl may be called from any
// thread) and leaves the number in the set's list of closes, taken in by
// the owner at the start of its next call.
#include "os/winapi/zlv_w32_ready.h"

#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <sys/epoll.h>
#include <unistd.h>

struct w32_ready_fd_t {
    uint16_t refs[4];   // entries asking for read, pri, write, wrband
    uint32_t entries;   // entries of the descriptor in all
    uint32_t kmask;     // mask in the kernel set
    uint32_t dirty;     // the call that marked it, 0: clean
    uint32_t seen_call; // the call whose wait filled `seen`
    uint32_t seen;
    int32_t pos;
    bool in_kernel;
    bool invalid; // could not be registered
};

// The lists hold each descriptor at most once, so they are sized with the
// table and never grow on their own.
struct w32_ready_t {
    int epfd;
    uint32_t call;
    size_t size; // of the table and of each list
    w32_ready_fd_t *fds;
    int *dirty;
    size_t ndirty;
    int *invalid;
    size_t ninvalid;
    epoll_event *evs;
    int nevs;
    int registered;
    int duplicates; // descriptors with more than one entry

    // Closes made by other threads, under `others_lock`; when the list
    // cannot grow, `lost` has the owner start afresh.
    int *closed;
    size_t nclosed;
    size_t closed_room;
    bool lost;
    std::atomic<bool> has_closed;
    w32_ready_t *next;
};

namespace {

std::mutex others_lock;
w32_ready_t *all_sets;
std::atomic<int> nsets;

struct thread_sets_t {
    w32_ready_t *set[2] = {nullptr, nullptr};

    ~thread_sets_t()
    {
        for (w32_ready_t *&r : set) {
            if (r == nullptr) {
                continue;
            }
            {
                std::lock_guard<std::mutex> g(others_lock);
                for (w32_ready_t **p = &all_sets; *p; p = &(*p)->next) {
                    if (*p == r) {
                        *p = r->next;
                        break;
                    }
                }
                nsets--;
            }
            close(r->epfd);
            free(r->fds);
            free(r->dirty);
            free(r->invalid);
            free(r->evs);
            free(r->closed);
            delete r;
            r = nullptr;
        }
    }
};

thread_local thread_sets_t mine;
thread_local int nmine;

uint32_t
kernel_mask(const w32_ready_fd_t &e)
{
    uint32_t m = 0;
    if (e.refs[0]) {
        m |= EPOLLIN | EPOLLRDHUP;
    }
    if (e.refs[1]) {
        m |= EPOLLPRI;
    }
    if (e.refs[2]) {
        m |= EPOLLOUT;
    }
    if (e.refs[3]) {
        m |= EPOLLWRBAND;
    }
    return m;
}

unsigned
from_kernel(uint32_t ev)
{
    unsigned s = 0;
    if (ev & EPOLLIN) {
        s |= W32_READY_IN;
    }
    if (ev & EPOLLOUT) {
        s |= W32_READY_OUT;
    }
    if (ev & EPOLLERR) {
        s |= W32_READY_ERR;
    }
    if (ev & EPOLLHUP) {
        s |= W32_READY_HUP;
    }
    if (ev & EPOLLRDHUP) {
        s |= W32_READY_RDHUP;
    }
    if (ev & EPOLLPRI) {
        s |= W32_READY_PRIIN;
    }
    if (ev & EPOLLWRBAND) {
        s |= W32_READY_WRB;
    }
    return s;
}

template <typename T>
bool
grow(T **a, size_t used, size_t n)
{
    auto *t = (T *) realloc(*a, n * sizeof(T));
    if (t == nullptr) {
        return false;
    }
    memset((void *) (t + used), 0, (n - used) * sizeof(T));
    *a = t;
    return true;
}

// Makes room in the table for `fd`.
bool
fit(w32_ready_t *r, int fd)
{
    assert(fd >= 0);
    if ((size_t) fd < r->size) {
        return true;
    }
    size_t n = r->size ? r->size : 256;
    while (n <= (size_t) fd) {
        n *= 2;
    }
    if (!grow(&r->fds, r->size, n) || !grow(&r->dirty, r->size, n) || !grow(&r->invalid, r->size, n)
        || !grow(&r->evs, r->size, n))
    {
        return false;
    }
    r->size = n;
    return true;
}

void
mark(w32_ready_t *r, int fd, w32_ready_fd_t &e)
{
    if (e.dirty != r->call) {
        e.dirty = r->call;
        assert(r->ndirty < r->size);
        r->dirty[r->ndirty++] = fd;
    }
}

void
set_invalid(w32_ready_t *r, int fd, w32_ready_fd_t &e)
{
    if (!e.invalid) {
        e.invalid = true;
        assert(r->ninvalid < r->size);
        r->invalid[r->ninvalid++] = fd;
    }
}

// Puts the descriptor into the kernel set with what its entries ask for,
// or changes its mask there; false (and counted invalid) when it cannot be.
bool
enter(w32_ready_t *r, int fd, w32_ready_fd_t &e)
{
    epoll_event ev{};
    ev.events = kernel_mask(e);
    ev.data.fd = fd;
    int rc = epoll_ctl(r->epfd, e.in_kernel ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev);
    if (rc == -1 && errno == EEXIST) {
        // Registered under this number by a file the table lost track of:
        // the number now means the caller's socket.
        epoll_ctl(r->epfd, EPOLL_CTL_DEL, fd, nullptr);
        rc = epoll_ctl(r->epfd, EPOLL_CTL_ADD, fd, &ev);
    }
    if (rc == 0) {
        if (!e.in_kernel) {
            e.in_kernel = true;
            r->registered++;
        }
        e.kmask = ev.events;
        return true;
    }
    if (e.in_kernel) {
        e.in_kernel = false;
        r->registered--;
    }
    set_invalid(r, fd, e);
    return false;
}

// The descriptor left the kernel set by a close.
void
closed_here(w32_ready_t *r, int fd)
{
    if ((size_t) fd >= r->size) {
        return;
    }
    w32_ready_fd_t &e = r->fds[fd];
    if (e.in_kernel) {
        e.in_kernel = false;
        e.kmask = 0;
        r->registered--;
    }
    if (e.entries) {
        // Still in the caller's array: entered again (or found invalid)
        // by the next commit.
        set_invalid(r, fd, e);
    }
}

} // namespace

w32_ready_t *
w32_ready_get(int kind)
{
    assert(kind == 0 || kind == 1);
    w32_ready_t *r = mine.set[kind];
    if (r != nullptr) {
        return r;
    }

    int epfd = epoll_create1(EPOLL_CLOEXEC);
    if (epfd == -1) {
        return nullptr;
    }

    r = new (std::nothrow) w32_ready_t();
    if (r == nullptr) {
        close(epfd);
        return nullptr;
    }
    r->epfd = epfd;
    r->call = 1;
    r->has_closed = false;
    {
        std::lock_guard<std::mutex> g(others_lock);
        r->next = all_sets;
        all_sets = r;
        nsets++;
    }
    nmine++;
    mine.set[kind] = r;
    return r;
}

bool
w32_ready_begin(w32_ready_t *r)
{
    // 0 stays the mark of "never".
    if (++r->call == 0) {
        r->call = 1;
        for (size_t fd = 0; fd < r->size; fd++) {
            r->fds[fd].dirty = 0;
            r->fds[fd].seen_call = 0;
        }
    }
    r->ndirty = 0;
    r->nevs = 0;

    if (r->has_closed.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> g(others_lock);
        for (size_t i = 0; i < r->nclosed; i++) {
            closed_here(r, r->closed[i]);
        }
        r->nclosed = 0;
        r->has_closed = false;
        if (r->lost) {
            r->lost = false;
            return false;
        }
    }
    return true;
}

void
w32_ready_drop(w32_ready_t *r, int fd, unsigned bits)
{
    assert(fd >= 0 && (size_t) fd < r->size);
    w32_ready_fd_t &e = r->fds[fd];
    assert(e.entries > 0);
    for (int b = 0; b < 4; b++) {
        if (bits & (1u << b)) {
            assert(e.refs[b] > 0);
            e.refs[b]--;
        }
    }
    if (--e.entries == 1) {
        r->duplicates--;
    }
    mark(r, fd, e);
}

bool
w32_ready_take(w32_ready_t *r, int fd, unsigned bits, int pos)
{
    if (!fit(r, fd)) {
        return false;
    }
    w32_ready_fd_t &e = r->fds[fd];
    for (int b = 0; b < 4; b++) {
        if (bits & (1u << b)) {
            e.refs[b]++;
        }
    }
    if (++e.entries == 2) {
        r->duplicates++;
    }
    e.pos = pos;
    mark(r, fd, e);
    return true;
}

int
w32_ready_commit(w32_ready_t *r)
{
    for (size_t d = 0; d < r->ndirty; d++) {
        int fd = r->dirty[d];
        w32_ready_fd_t &e = r->fds[fd];

        if (e.entries == 0) {
            if (e.in_kernel) {
                epoll_ctl(r->epfd, EPOLL_CTL_DEL, fd, nullptr);
                e.in_kernel = false;
                r->registered--;
            }
            continue;
        }
        if (!(e.in_kernel && kernel_mask(e) == e.kmask)) {
            enter(r, fd, e);
        }
    }

    // The invalid ones that are still taken are tried again every call,
    // as poll() looks at every descriptor every time.
    size_t kept = 0;
    for (size_t i = 0; i < r->ninvalid; i++) {
        int fd = r->invalid[i];
        w32_ready_fd_t &e = r->fds[fd];
        if (e.entries == 0 || (e.dirty != r->call && enter(r, fd, e))) {
            e.invalid = false;
            continue;
        }
        if (e.in_kernel) {
            // Entered by the loop above this very call.
            e.invalid = false;
            continue;
        }
        r->invalid[kept++] = fd;
    }
    r->ninvalid = kept;
    return (int) kept;
}

int
w32_ready_wait(w32_ready_t *r, int64_t ns)
{
    // Numbers that cannot wait are ready at once, as poll() reports them.
    if (r->ninvalid > 0) {
        ns = 0;
    }

    // Room for every registered descriptor, so one wait reports them all.
    epoll_event one;
    epoll_event *evs = r->size ? r->evs : &one;
    int room = r->registered > 0 ? r->registered : 1;

    int64_t deadline = 0;
    if (ns > 0) {
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        deadline = (int64_t) now.tv_sec * 1000000000 + now.tv_nsec + ns;
    }

    int n;
    for (;;) {
        timespec ts;
        timespec *tsp = nullptr;
        if (ns >= 0) {
            int64_t left = 0;
            if (ns > 0) {
                timespec now;
                clock_gettime(CLOCK_MONOTONIC, &now);
                left = deadline - ((int64_t) now.tv_sec * 1000000000 + now.tv_nsec);
                if (left < 0) {
                    left = 0;
                }
            }
            ts.tv_sec = (time_t) (left / 1000000000);
            ts.tv_nsec = (long) (left % 1000000000);
            tsp = &ts;
        }
        n = epoll_pwait2(r->epfd, evs, room, tsp, nullptr);
        if (n == -1 && errno == ENOSYS) {
            int ms = -1;
            if (tsp != nullptr) {
                int64_t m = (tsp->tv_sec * 1000000000 + tsp->tv_nsec + 999999) / 1000000;
                ms = m > 0x7fffffff ? 0x7fffffff : (int) m;
            }
            n = epoll_wait(r->epfd, evs, room, ms);
        }
        if (n != -1 || errno != EINTR) {
            break;
        }
    }
    if (n == -1) {
        return -1;
    }

    for (int i = 0; i < n; i++) {
        w32_ready_fd_t &e = r->fds[r->evs[i].data.fd];
        e.seen_call = r->call;
        e.seen = from_kernel(r->evs[i].events);
    }
    for (size_t i = 0; i < r->ninvalid; i++) {
        w32_ready_fd_t &e = r->fds[r->invalid[i]];
        e.seen_call = r->call;
        e.seen = W32_READY_INVALID;
    }
    r->nevs = n;
    return n + (int) r->ninvalid;
}

int
w32_ready_fd(w32_ready_t *r, int i, unsigned *seen, int *pos)
{
    int fd = i < r->nevs ? r->evs[i].data.fd : r->invalid[i - r->nevs];
    const w32_ready_fd_t &e = r->fds[fd];
    *seen = e.seen;
    *pos = e.pos;
    return fd;
}

void
w32_ready_place(w32_ready_t *r, int fd, int pos)
{
    assert(fd >= 0 && (size_t) fd < r->size && r->fds[fd].entries == 1);
    r->fds[fd].pos = pos;
}

unsigned
w32_ready_seen(w32_ready_t *r, int fd)
{
    if (fd < 0 || (size_t) fd >= r->size) {
        return 0;
    }
    const w32_ready_fd_t &e = r->fds[fd];
    return e.seen_call == r->call ? e.seen : 0;
}

unsigned
w32_ready_asks(w32_ready_t *r, int fd)
{
    if (fd < 0 || (size_t) fd >= r->size) {
        return 0;
    }
    const w32_ready_fd_t &e = r->fds[fd];
    unsigned a = 0;
    for (int b = 0; b < 4; b++) {
        if (e.refs[b]) {
            a |= 1u << b;
        }
    }
    return a;
}

bool
w32_ready_has_duplicates(w32_ready_t *r)
{
    return r->duplicates > 0;
}

void
w32_ready_reset(w32_ready_t *r)
{
    for (size_t fd = 0; fd < r->size; fd++) {
        if (r->fds[fd].in_kernel) {
            epoll_ctl(r->epfd, EPOLL_CTL_DEL, (int) fd, nullptr);
        }
        r->fds[fd] = w32_ready_fd_t{};
    }
    r->ndirty = 0;
    r->ninvalid = 0;
    r->registered = 0;
    r->duplicates = 0;
    r->nevs = 0;
}

void
w32_ready_socket_closing(int fd)
{
    if (fd < 0) {
        return;
    }

    for (w32_ready_t *r : mine.set) {
        if (r == nullptr || (size_t) fd >= r->size) {
            continue;
        }
        if (r->fds[fd].in_kernel) {
            epoll_ctl(r->epfd, EPOLL_CTL_DEL, fd, nullptr);
        }
        closed_here(r, fd);
    }

    if (nsets.load(std::memory_order_relaxed) == nmine) {
        return;
    }

    std::lock_guard<std::mutex> g(others_lock);
    for (w32_ready_t *r = all_sets; r; r = r->next) {
        if (r == mine.set[0] || r == mine.set[1]) {
            continue;
        }
        // Not knowing the other thread's table, the number is taken out
        // blindly; the owner sorts out its records.
        epoll_ctl(r->epfd, EPOLL_CTL_DEL, fd, nullptr);
        if (r->nclosed == r->closed_room) {
            size_t n = r->closed_room ? 2 * r->closed_room : 64;
            if (grow(&r->closed, r->closed_room, n)) {
                r->closed_room = n;
            }
        }
        if (r->nclosed < r->closed_room) {
            r->closed[r->nclosed++] = fd;
        } else {
            r->lost = true;
        }
        r->has_closed.store(true, std::memory_order_release);
    }
}
