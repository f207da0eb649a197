// zlv_w32_wsapoll.cpp -- WSAPoll() over a readiness set kept across calls.
//
// The thread's readiness set (zlv_w32_ready.cpp) keeps the sockets of the
// previous call registered with the kernel, and a copy of the array as
// that call left it (returned bits included) is kept here. A call compares
// the array with the copy a block at a time, so an array that did not
// change costs one memcmp of its bytes and nothing per entry; only the
// entries that differ are checked, cleared and handed to the readiness
// set. The returned bits are written only into the entries of the sockets
// the kernel reported, and the positions written are remembered, so the
// next call clears just those: every entry's returned bits are right on
// return without a walk over the array. All entries are looked at only
// while a socket stands in the array twice, or a number no descriptor can
// have is in it. The bits come back in the Windows values, and the
// readable and writable ones are those of the request only: an entry
// asking for POLLRDNORM does not see POLLRDBAND, as on Windows. An
// interrupted wait resumes with the time that is left.
#include "os/winapi/zlv_w32_wsapoll.h"
#include "os/winapi/zlv_w32_ready.h"

#include <cassert>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <poll.h>

namespace {

constexpr int16_t REQUEST_BITS = W32_POLLIN | W32_POLLPRI | W32_POLLOUT | W32_POLLWRBAND;

// Entries compared with one memcmp: 16 KiB, and within a part that
// differs 1 KiB, before entry by entry.
constexpr ULONG PART = 1024;
constexpr ULONG BLOCK = 64;

// The array as the previous call left it.
struct copy_t {
    WSAPOLLFD *entries;
    ULONG n;
    ULONG room;
    ULONG *changed; // positions that differ from the copy, this call
    ULONG *marked;  // positions whose returned bits the previous call set
    ULONG nmarked;
    ULONG bogus; // entries whose number no descriptor can have

    ~copy_t()
    {
        free(entries);
        free(changed);
        free(marked);
    }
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

inline int16_t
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
    last.nmarked = 0;
    last.bogus = 0;
}

bool
same_socket(const WSAPOLLFD &a, const WSAPOLLFD &b)
{
    return a.fd == b.fd && a.events == b.events;
}

bool
same_entry(const WSAPOLLFD &a, const WSAPOLLFD &b)
{
    return same_socket(a, b) && a.revents == b.revents;
}

void
drop(w32_ready_t *r, const WSAPOLLFD &k)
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

bool
fit(ULONG nfds)
{
    if (nfds <= last.room) {
        return true;
    }
    ULONG n = last.room ? last.room : 256;
    while (n < nfds) {
        n *= 2;
    }
    auto *e = (WSAPOLLFD *) realloc(last.entries, (size_t) n * sizeof(WSAPOLLFD));
    if (e != nullptr) {
        last.entries = e;
    }
    auto *c = (ULONG *) realloc(last.changed, (size_t) n * sizeof(ULONG));
    if (c != nullptr) {
        last.changed = c;
    }
    auto *m = (ULONG *) realloc(last.marked, (size_t) n * sizeof(ULONG));
    if (m != nullptr) {
        last.marked = m;
    }
    if (e == nullptr || c == nullptr || m == nullptr) {
        return false;
    }
    last.room = n;
    return true;
}

bool
same_bytes(const WSAPOLLFD *fds, ULONG from, ULONG to)
{
    return memcmp(fds + from, last.entries + from, (size_t) (to - from) * sizeof(WSAPOLLFD)) == 0;
}

// The positions where the array differs from the copy; entries past the
// copy's end all differ. Returns their number.
ULONG
differences(const WSAPOLLFD *fds, ULONG nfds)
{
    ULONG common = nfds < last.n ? nfds : last.n;
    ULONG nchanged = 0;

    for (ULONG p = 0; p < common; p += PART) {
        ULONG pend = common - p < PART ? common : p + PART;
        if (same_bytes(fds, p, pend)) {
            continue;
        }
        for (ULONG b = p; b < pend; b += BLOCK) {
            ULONG bend = pend - b < BLOCK ? pend : b + BLOCK;
            if (same_bytes(fds, b, bend)) {
                continue;
            }
            // Padding may differ where the entries do not.
            for (ULONG i = b; i < bend; i++) {
                if (!same_entry(fds[i], last.entries[i])) {
                    last.changed[nchanged++] = i;
                }
            }
        }
    }
    for (ULONG i = common; i < nfds; i++) {
        last.changed[nchanged++] = i;
    }
    return nchanged;
}

// Clears the returned bits the previous call set and those of the changed
// entries, hands the changed entries to the readiness set and makes the
// copy the array.
bool
update(w32_ready_t *r, WSAPOLLFD *fds, ULONG nfds, ULONG nchanged)
{
    for (ULONG m = 0; m < last.nmarked; m++) {
        ULONG i = last.marked[m];
        if (i < nfds) {
            fds[i].revents = 0;
        }
        if (i < last.n) {
            last.entries[i].revents = 0;
        }
    }
    last.nmarked = 0;

    ULONG common = nfds < last.n ? nfds : last.n;

    // All drops first: a socket that only moved is then taken again at its
    // new place instead of being left with none.
    for (ULONG c = 0; c < nchanged; c++) {
        ULONG i = last.changed[c];
        if (i < common && !same_socket(fds[i], last.entries[i])) {
            drop(r, last.entries[i]);
        }
    }
    for (ULONG i = nfds; i < last.n; i++) {
        drop(r, last.entries[i]);
    }
    for (ULONG c = 0; c < nchanged; c++) {
        ULONG i = last.changed[c];
        fds[i].revents = 0;
        if (i >= common || !same_socket(fds[i], last.entries[i])) {
            if (!take(r, fds[i], i)) {
                forget(r);
                return false;
            }
        }
        last.entries[i] = fds[i];
    }
    last.n = nfds;
    return true;
}

// Sets the returned bits of entry `i` and remembers it for the next call.
// Once per ready socket: kept inline.
[[gnu::always_inline]] inline int
answer(copy_t &k, WSAPOLLFD &e, ULONG i, unsigned seen)
{
    int16_t rev = revents_of(seen, e.events);
    e.revents = rev;
    k.entries[i].revents = rev;
    if (rev == 0) {
        return 0;
    }
    k.marked[k.nmarked++] = i;
    return 1;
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

    w32_ready_t *r = w32_ready_get(1);
    if (r == nullptr) {
        WSASetLastError(w32_socket_error_from_errno(errno));
        return SOCKET_ERROR;
    }

    if (!fit(nfds)) {
        WSASetLastError(WSAENOBUFS);
        return SOCKET_ERROR;
    }

    if (!w32_ready_begin(r)) {
        forget(r);
        (void) w32_ready_begin(r);
    }

    // The copy's entries were checked when they came: only the changed ones
    // can ask for bits that are refused, and nothing is touched before.
    ULONG nchanged = differences(fds, nfds);
    for (ULONG c = 0; c < nchanged; c++) {
        if (fds[last.changed[c]].events & ~REQUEST_BITS) {
            WSASetLastError(WSAEINVAL);
            return SOCKET_ERROR;
        }
    }

    bool had_duplicates = w32_ready_has_duplicates(r);
    if (!update(r, fds, nfds, nchanged)) {
        WSASetLastError(WSAENOBUFS);
        return SOCKET_ERROR;
    }
    if (had_duplicates && !w32_ready_has_duplicates(r)) {
        // The reports are found by position again: each socket's position
        // is that of its one entry, not of its last take.
        for (ULONG i = 0; i < nfds; i++) {
            if (!skipped(fds[i].fd) && !bogus(fds[i].fd)) {
                w32_ready_place(r, (int) fds[i].fd, (int) i);
            }
        }
    }

    (void) w32_ready_commit(r);

    int n = w32_ready_wait(r, last.bogus > 0 ? 0 : timeout >= 0 ? (int64_t) timeout * 1000000 : -1);
    if (n == -1) {
        WSASetLastError(w32_socket_error_from_errno(errno));
        return SOCKET_ERROR;
    }

    int ready = 0;

    copy_t &k = last;

    if (last.bogus == 0 && !w32_ready_has_duplicates(r)) {
        for (int i = 0; i < n; i++) {
            unsigned seen;
            int pos;
            (void) w32_ready_fd(r, i, &seen, &pos);
            assert(pos >= 0 && (ULONG) pos < nfds);
            ready += answer(k, fds[pos], (ULONG) pos, seen);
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
        ready += answer(k, e, i, seen);
    }
    return ready;
}
