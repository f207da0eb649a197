// zlv_w32_select.cpp -- select() over a readiness set kept across calls.
//
// The thread's readiness set (zlv_w32_ready.cpp) keeps the sockets of the
// previous call registered with the kernel. A call compares each of its
// three sets with the copy kept from the previous call, hands the
// differences to the readiness set, and waits; the cost of a call is a
// walk over the sets in memory plus what changed and what is ready, never
// a pass of the kernel over every socket. After the wait each set is
// rewritten to hold its ready sockets, in the order the kernel reported
// them. The timeout keeps its microseconds; an interrupted wait is resumed
// with the time that is left, since Windows select does not return early
// for signals.
#include "os/winapi/zlv_w32_select.h"
#include "os/winapi/zlv_w32_ready.h"

#include <cerrno>
#include <climits>
#include <cstring>

namespace {

// What each set asks for, and what counts as ready in it.
const unsigned ASK[3] = {W32_READY_READ, W32_READY_WRITE, W32_READY_PRI};
const unsigned READY[3] = {
    W32_READY_IN | W32_READY_HUP | W32_READY_ERR | W32_READY_RDHUP | W32_READY_INVALID,
    W32_READY_OUT | W32_READY_HUP | W32_READY_ERR | W32_READY_INVALID,
    W32_READY_PRIIN | W32_READY_ERR | W32_READY_INVALID,
};

// The sets of the previous call, as they were given.
struct copy_t {
    UINT count[3];
    SOCKET fds[3][W32_FD_SETSIZE];
};

thread_local copy_t last;

UINT
count_of(const w32_fd_set *set)
{
    if (set == nullptr) {
        return 0;
    }
    return set->fd_count < W32_FD_SETSIZE ? set->fd_count : W32_FD_SETSIZE;
}

bool
is_fd(SOCKET s)
{
    return s <= (SOCKET) INT_MAX;
}

void
forget(w32_ready_t *r)
{
    w32_ready_reset(r);
    memset(last.count, 0, sizeof(last.count));
}

// Hands the differences between the sets and the kept copy to the
// readiness set and makes the copy the sets. false: a number that cannot
// be a descriptor (the copy then holds none of that set), or no memory.
bool
update(w32_ready_t *r, w32_fd_set *sets[3], int *err)
{
    UINT n[3];
    bool same = true;
    for (int k = 0; k < 3; k++) {
        n[k] = count_of(sets[k]);
        same = same && n[k] == last.count[k]
               && (n[k] == 0 || memcmp(sets[k]->fd_array, last.fds[k], n[k] * sizeof(SOCKET)) == 0);
    }
    if (same) {
        // The sets of the previous call again, the usual case of an event
        // loop: the copy was checked when it was taken.
        return true;
    }

    for (int k = 0; k < 3; k++) {
        for (UINT i = 0; i < n[k]; i++) {
            if (!is_fd(sets[k]->fd_array[i])) {
                *err = WSAENOTSOCK;
                return false;
            }
        }
    }

    // All drops first: a socket that only moved within a set is then
    // taken again at its new place instead of being left with none.
    for (int k = 0; k < 3; k++) {
        UINT common = n[k] < last.count[k] ? n[k] : last.count[k];
        for (UINT i = 0; i < last.count[k]; i++) {
            if (i >= common || sets[k]->fd_array[i] != last.fds[k][i]) {
                w32_ready_drop(r, (int) last.fds[k][i], ASK[k]);
            }
        }
    }
    for (int k = 0; k < 3; k++) {
        UINT common = n[k] < last.count[k] ? n[k] : last.count[k];
        for (UINT i = 0; i < n[k]; i++) {
            SOCKET s = sets[k]->fd_array[i];
            if (i >= common || s != last.fds[k][i]) {
                if (!w32_ready_take(r, (int) s, ASK[k], (int) i)) {
                    forget(r);
                    *err = WSAENOBUFS;
                    return false;
                }
                last.fds[k][i] = s;
            }
        }
        last.count[k] = n[k];
    }
    return true;
}

// Rewrites a set to its ready sockets.
int
keep_ready(w32_ready_t *r, int k, w32_fd_set *set, int reported)
{
    if (set == nullptr) {
        return 0;
    }
    UINT kept = 0;
    for (int i = 0; i < reported; i++) {
        unsigned seen;
        int pos;
        int fd = w32_ready_fd(r, i, &seen, &pos);
        (void) pos;
        if (!(seen & READY[k])) {
            continue;
        }
        // Only a socket this set asked about; the readiness set answers
        // for all three sets at once.
        bool member = (w32_ready_asks(r, fd) & ASK[k]) != 0;
        if (member) {
            set->fd_array[kept++] = (SOCKET) fd;
        }
    }
    set->fd_count = kept;
    return (int) kept;
}

// Rewrites sets that are all distinct (absent ones aside) in one walk
// over the reported sockets instead of one walk per set.
int
keep_ready_apart(w32_ready_t *r, w32_fd_set *sets[3], int reported)
{
    UINT kept[3] = {0, 0, 0};
    for (int i = 0; i < reported; i++) {
        unsigned seen;
        int pos;
        int fd = w32_ready_fd(r, i, &seen, &pos);
        (void) pos;
        unsigned asks = 0;
        bool asked = false;
        for (int k = 0; k < 3; k++) {
            if (sets[k] == nullptr || !(seen & READY[k])) {
                continue;
            }
            if (!asked) {
                asks = w32_ready_asks(r, fd);
                asked = true;
            }
            if (asks & ASK[k]) {
                sets[k]->fd_array[kept[k]++] = (SOCKET) fd;
            }
        }
    }
    int total = 0;
    for (int k = 0; k < 3; k++) {
        if (sets[k] != nullptr) {
            sets[k]->fd_count = kept[k];
            total += (int) kept[k];
        }
    }
    return total;
}

bool
same_set(const w32_fd_set *a, const w32_fd_set *b)
{
    return a != nullptr && a == b;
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

    w32_ready_t *r = w32_ready_get(0);
    if (r == nullptr) {
        WSASetLastError(w32_socket_error_from_errno(errno));
        return SOCKET_ERROR;
    }

    if (!w32_ready_begin(r)) {
        forget(r);
        (void) w32_ready_begin(r);
    }

    w32_fd_set *sets[3] = {readfds, writefds, exceptfds};
    int err = 0;
    if (!update(r, sets, &err)) {
        WSASetLastError(err);
        return SOCKET_ERROR;
    }

    // A number that is no open socket fails the whole call, as on Windows.
    if (w32_ready_commit(r) > 0) {
        WSASetLastError(WSAENOTSOCK);
        return SOCKET_ERROR;
    }

    int n = w32_ready_wait(r, wait_ns);
    if (n == -1) {
        WSASetLastError(w32_socket_error_from_errno(errno));
        return SOCKET_ERROR;
    }

    int total = 0;
    if (same_set(sets[0], sets[1]) || same_set(sets[0], sets[2]) || same_set(sets[1], sets[2])) {
        // A set given twice is rewritten set by set: the later rewrite
        // wins.
        for (int k = 0; k < 3; k++) {
            total += keep_ready(r, k, sets[k], n);
        }
        return total;
    }
    return keep_ready_apart(r, sets, n);
}
