// zlv_w32_wsapoll.cpp -- WSAPoll() over a readiness set kept across calls.
//
// The thread's readiness set (zlv_w32_ready.cpp) keeps the sockets of the
// previous call registered with the kernel. A call walks the array once,
// clearing the returned bits and comparing each entry with the copy kept
// from the previous call; the entries that differ are handed to the
// readiness set, and the wait then costs what is ready, not what is in
// the array. The returned bits are written only into the entries of the
// sockets the kernel reported (all entries are looked at only while a
// socket stands in the array twice, or a number no descriptor can have is
// in it). They come back in the Windows values, and the readable and
// writable ones are those of the request only: an entry asking for
// POLLRDNORM does not see POLLRDBAND, as on Windows. An interrupted wait
// resumes with the time that is left.
#include "os/winapi/zlv_w32_wsapoll.h"
#include "os/winapi/zlv_w32_ready.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <poll.h>

namespace {

constexpr int16_t REQUEST_BITS = W32_POLLIN | W32_POLLPRI | W32_POLLOUT | W32_POLLWRBAND;

// An entry as the previous call was given it.
struct kept_t {
    SOCKET fd;
    int16_t events;
};

struct copy_t {
    kept_t *entries;
    ULONG n;
    ULONG room;
    ULONG bogus; // entries whose number no descriptor can have

    ~copy_t() { free(entries); }
};

thread_local copy_t last;

bool
skipped(SOCKET s)
{
    return s == INVALID_SOCKET || (intptr_t) s < 0;
}

bool
bogus(SOCKET s)
{
    return !skipped(s) && s > (SOCKET) INT_MAX;
}

unsigned
asks(int16_t events)
{
    unsigned a = 0;
    if (events & W32_POLLRDNORM) {
        a |= W32_READY_READ;
    }
    if (events & (W32_POLLRDBAND | W32_POLLPRI)) {
        a |= W32_READY_PRI;
    }
    if (events & W32_POLLWRNORM) {
        a |= W32_READY_WRITE;
    }
    if (events & W32_POLLWRBAND) {
        a |= W32_READY_WRBAND;
    }
    return a;
}

int16_t
revents_of(unsigned seen, int16_t requested)
{
    int16_t r = 0;

    if (seen & W32_READY_IN) {
        r |= W32_POLLRDNORM;
    }
    if (seen & W32_READY_PRIIN) {
        r |= W32_POLLRDBAND | W32_POLLPRI;
    }
    if (seen & W32_READY_OUT) {
        r |= W32_POLLWRNORM;
    }
    if (seen & W32_READY_WRB) {
        r |= W32_POLLWRBAND;
    }

    r &= requested;

    if (seen & W32_READY_ERR) {
        r |= W32_POLLERR;
    }
    if (seen & W32_READY_HUP) {
        r |= W32_POLLHUP;
    }
    if (seen & W32_READY_INVALID) {
        r |= W32_POLLNVAL;
    }
    return r;
}

void
forget(w32_ready_t *r)
{
    w32_ready_reset(r);
    last.n = 0;
    last.bogus = 0;
}

void
drop(w32_ready_t *r, const kept_t &k)
{
    if (bogus(k.fd)) {
        last.bogus--;
    } else if (!skipped(k.fd)) {
        w32_ready_drop(r, (int) k.fd, asks(k.events));
    }
}

bool
take(w32_ready_t *r, const WSAPOLLFD &p, ULONG i)
{
    if (bogus(p.fd)) {
        last.bogus++;
        return true;
    }
    if (skipped(p.fd)) {
        return true;
    }
    return w32_ready_take(r, (int) p.fd, asks(p.events), (int) i);
}

// Hands the differences between the array and the kept copy to the
// readiness set and makes the copy the array; clears the returned bits.
bool
update(w32_ready_t *r, WSAPOLLFD *fds, ULONG nfds)
{
    if (nfds > last.room) {
        ULONG n = last.room ? last.room : 256;
        while (n < nfds) {
            n *= 2;
        }
        auto *t = (kept_t *) realloc(last.entries, (size_t) n * sizeof(kept_t));
        if (t == nullptr) {
            return false;
        }
        last.entries = t;
        last.room = n;
    }

    ULONG common = nfds < last.n ? nfds : last.n;
    bool changed = nfds != last.n;

    for (ULONG i = 0; i < nfds; i++) {
        fds[i].revents = 0;
        if (i < common
            && (fds[i].fd != last.entries[i].fd || fds[i].events != last.entries[i].events)) {
            changed = true;
        }
    }
    if (!changed) {
        return true;
    }

    // All drops first: a socket that only moved is then taken again at its
    // new place instead of being left with none.
    for (ULONG i = 0; i < last.n; i++) {
        if (i >= common || fds[i].fd != last.entries[i].fd
            || fds[i].events != last.entries[i].events) {
            drop(r, last.entries[i]);
        }
    }
    for (ULONG i = 0; i < nfds; i++) {
        if (i >= common || fds[i].fd != last.entries[i].fd
            || fds[i].events != last.entries[i].events) {
            if (!take(r, fds[i], i)) {
                forget(r);
                return false;
            }
            last.entries[i].fd = fds[i].fd;
            last.entries[i].events = fds[i].events;
        }
    }
    last.n = nfds;
    return true;
}

} // namespace

int16_t
w32_poll_events_to_linux(int16_t events)
{
    int16_t e = 0;

    if (events & W32_POLLRDNORM) {
        e |= POLLIN;
    }
    if (events & (W32_POLLRDBAND | W32_POLLPRI)) {
        e |= POLLPRI;
    }
    if (events & W32_POLLWRNORM) {
        e |= POLLOUT;
    }
    if (events & W32_POLLWRBAND) {
        e |= POLLWRBAND;
    }
    return e;
}

int16_t
w32_poll_revents_from_linux(int16_t revents, int16_t requested)
{
    int16_t r = 0;

    if (revents & POLLIN) {
        r |= W32_POLLRDNORM;
    }
    if (revents & POLLPRI) {
        r |= W32_POLLRDBAND | W32_POLLPRI;
    }
    if (revents & POLLOUT) {
        r |= W32_POLLWRNORM;
    }
    if (revents & POLLWRBAND) {
        r |= W32_POLLWRBAND;
    }

    r &= requested;

    if (revents & POLLERR) {
        r |= W32_POLLERR;
    }
    if (revents & POLLHUP) {
        r |= W32_POLLHUP;
    }
    if (revents & POLLNVAL) {
        r |= W32_POLLNVAL;
    }
    return r;
}

extern "C" int
WSAPoll(WSAPOLLFD *fds, ULONG nfds, int timeout)
{
    if (fds == nullptr || nfds == 0) {
        WSASetLastError(WSAEINVAL);
        return SOCKET_ERROR;
    }

    for (ULONG i = 0; i < nfds; i++) {
        if (fds[i].events & ~REQUEST_BITS) {
            WSASetLastError(WSAEINVAL);
            return SOCKET_ERROR;
        }
    }

    w32_ready_t *r = w32_ready_get(1);
    if (r == nullptr) {
        WSASetLastError(w32_socket_error_from_errno(errno));
        return SOCKET_ERROR;
    }

    if (!w32_ready_begin(r)) {
        forget(r);
        (void) w32_ready_begin(r);
    }

    if (!update(r, fds, nfds)) {
        WSASetLastError(WSAENOBUFS);
        return SOCKET_ERROR;
    }

    (void) w32_ready_commit(r);

    int n = w32_ready_wait(r, last.bogus > 0 ? 0 : timeout >= 0 ? (int64_t) timeout * 1000000 : -1);
    if (n == -1) {
        WSASetLastError(w32_socket_error_from_errno(errno));
        return SOCKET_ERROR;
    }

    int ready = 0;

    if (last.bogus == 0 && !w32_ready_has_duplicates(r)) {
        for (int i = 0; i < n; i++) {
            unsigned seen;
            int pos;
            (void) w32_ready_fd(r, i, &seen, &pos);
            WSAPOLLFD &e = fds[pos];
            e.revents = revents_of(seen, e.events);
            if (e.revents) {
                ready++;
            }
        }
        return ready;
    }

    if (n == 0 && last.bogus == 0) {
        return 0;
    }
    for (ULONG i = 0; i < nfds; i++) {
        WSAPOLLFD &e = fds[i];
        if (skipped(e.fd)) {
            continue;
        }
        unsigned seen = bogus(e.fd) ? W32_READY_INVALID : w32_ready_seen(r, (int) e.fd);
        e.revents = revents_of(seen, e.events);
        if (e.revents) {
            ready++;
        }
    }
    return ready;
}
