// zlv_w32_select.cpp -- select() over poll().
//
// The three sets are merged into one poll array: a socket that stands in
// several sets gets one entry asking for the union of its conditions, found
// again through a small open-addressing table, so a call costs a few
// thousand steps at most and no descriptor value is too large. After the
// wait each set is compacted in place to its ready sockets, keeping their
// order. ppoll keeps the microseconds of the timeout; an interrupted wait
// is resumed with the time that is left, since Windows select does not
// return early for signals.
#include "os/winapi/zlv_w32_select.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <poll.h>

namespace {

constexpr int MAX_ENTRIES = 3 * W32_FD_SETSIZE;
constexpr int HASH_SIZE = 8192;   // a power of two, above twice MAX_ENTRIES
static_assert(HASH_SIZE >= 2 * MAX_ENTRIES && (HASH_SIZE & (HASH_SIZE - 1)) == 0);

struct merge_t {
    pollfd   fds[MAX_ENTRIES];
    int16_t  slot[HASH_SIZE];     // index into fds + 1, 0 for an empty slot
    int      n;
};

unsigned
hash_fd(int fd)
{
    return ((unsigned) fd * 2654435761u) & (HASH_SIZE - 1);
}

// The entry of `fd`, created when absent.
pollfd *
entry(merge_t &m, int fd)
{
    unsigned h = hash_fd(fd);

    for (;;) {
        int16_t i = m.slot[h];
        if (i == 0) {
            pollfd *p = &m.fds[m.n];
            p->fd = fd;
            p->events = 0;
            p->revents = 0;
            m.slot[h] = (int16_t) ++m.n;
            return p;
        }
        if (m.fds[i - 1].fd == fd) {
            return &m.fds[i - 1];
        }
        h = (h + 1) & (HASH_SIZE - 1);
    }
}

pollfd *
find(merge_t &m, int fd)
{
    unsigned h = hash_fd(fd);

    for (;;) {
        int16_t i = m.slot[h];
        if (i == 0) {
            return nullptr;
        }
        if (m.fds[i - 1].fd == fd) {
            return &m.fds[i - 1];
        }
        h = (h + 1) & (HASH_SIZE - 1);
    }
}

constexpr short READ_READY = POLLIN | POLLHUP | POLLERR | POLLRDHUP;
constexpr short WRITE_READY = POLLOUT | POLLHUP | POLLERR;
constexpr short EXCEPT_READY = POLLPRI | POLLERR;

// Adds a set's sockets; false when one cannot be a descriptor.
bool
merge(merge_t &m, w32_fd_set *set, short events)
{
    if (set == nullptr) {
        return true;
    }
    UINT count = set->fd_count < W32_FD_SETSIZE ? set->fd_count : W32_FD_SETSIZE;
    for (UINT i = 0; i < count; i++) {
        SOCKET s = set->fd_array[i];
        if (s > (SOCKET) INT_MAX) {
            return false;
        }
        entry(m, (int) s)->events |= events;
    }
    return true;
}

// Keeps the ready sockets of a set; returns how many there are.
int
compact(merge_t &m, w32_fd_set *set, short ready)
{
    if (set == nullptr) {
        return 0;
    }
    UINT count = set->fd_count < W32_FD_SETSIZE ? set->fd_count : W32_FD_SETSIZE;
    UINT kept = 0;
    for (UINT i = 0; i < count; i++) {
        SOCKET s = set->fd_array[i];
        pollfd *p = find(m, (int) s);
        if (p != nullptr && (p->revents & ready)) {
            set->fd_array[kept++] = s;
        }
    }
    set->fd_count = kept;
    return (int) kept;
}

int64_t
now_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t) ts.tv_sec * 1000000000 + ts.tv_nsec;
}

} // namespace

int
w32_wsa_fd_isset(SOCKET s, w32_fd_set *set)
{
    for (UINT i = 0; i < set->fd_count && i < W32_FD_SETSIZE; i++) {
        if (set->fd_array[i] == s) {
            return 1;
        }
    }
    return 0;
}

int
w32_select(int nfds, w32_fd_set *readfds, w32_fd_set *writefds, w32_fd_set *exceptfds,
           const w32_timeval *timeout)
{
    (void) nfds;

    if ((readfds == nullptr || readfds->fd_count == 0)
        && (writefds == nullptr || writefds->fd_count == 0)
        && (exceptfds == nullptr || exceptfds->fd_count == 0))
    {
        WSASetLastError(WSAEINVAL);
        return SOCKET_ERROR;
    }

    int64_t wait_ns = -1;
    if (timeout != nullptr) {
        if (timeout->tv_sec < 0 || timeout->tv_usec < 0) {
            WSASetLastError(WSAEINVAL);
            return SOCKET_ERROR;
        }
        wait_ns = (int64_t) timeout->tv_sec * 1000000000 + (int64_t) timeout->tv_usec * 1000;
    }

    // About 40 KB: kept per thread rather than on the caller's stack.
    static thread_local merge_t m;
    m.n = 0;
    memset(m.slot, 0, sizeof(m.slot));

    if (!merge(m, readfds, POLLIN | POLLRDHUP) || !merge(m, writefds, POLLOUT)
        || !merge(m, exceptfds, POLLPRI))
    {
        WSASetLastError(WSAENOTSOCK);
        return SOCKET_ERROR;
    }

    int64_t deadline = wait_ns >= 0 ? now_ns() + wait_ns : 0;
    int rc;

    for (;;) {
        timespec ts;
        timespec *tsp = nullptr;
        if (wait_ns >= 0) {
            int64_t left = deadline - now_ns();
            if (left < 0) {
                left = 0;
            }
            ts.tv_sec = (time_t) (left / 1000000000);
            ts.tv_nsec = (long) (left % 1000000000);
            tsp = &ts;
        }

        rc = ppoll(m.fds, (nfds_t) m.n, tsp, nullptr);
        if (rc != -1 || errno != EINTR) {
            break;
        }
    }

    if (rc == -1) {
        WSASetLastError(w32_socket_error_from_errno(errno));
        return SOCKET_ERROR;
    }

    for (int i = 0; i < m.n; i++) {
        if (m.fds[i].revents & POLLNVAL) {
            WSASetLastError(WSAENOTSOCK);
            return SOCKET_ERROR;
        }
    }

    return compact(m, readfds, READ_READY) + compact(m, writefds, WRITE_READY)
           + compact(m, exceptfds, EXCEPT_READY);
}
