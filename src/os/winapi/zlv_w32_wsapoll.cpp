// zlv_w32_wsapoll.cpp -- WSAPoll() over poll().
//
// The request bits are translated to the Linux ones, the array is copied
// into a poll array (on the stack for up to 256 entries, on the heap
// beyond), and the returned bits come back in the Windows values. The
// returned readable and writable bits are those of the request only: an
// entry asking for POLLRDNORM does not see POLLRDBAND, as on Windows. An
// interrupted wait resumes with the time that is left.
#include "os/winapi/zlv_w32_wsapoll.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <poll.h>

namespace {

constexpr int16_t REQUEST_BITS = W32_POLLIN | W32_POLLPRI | W32_POLLOUT | W32_POLLWRBAND;

int64_t
now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t) ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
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

    pollfd local[256];
    pollfd *p = local;
    if (nfds > 256) {
        p = (pollfd *) malloc(nfds * sizeof(pollfd));
        if (p == nullptr) {
            WSASetLastError(WSAENOBUFS);
            return SOCKET_ERROR;
        }
    }

    for (ULONG i = 0; i < nfds; i++) {
        SOCKET s = fds[i].fd;
        // poll skips negative descriptors; a number beyond the descriptor
        // range names no socket and must come back invalid, not skipped.
        if (s == INVALID_SOCKET || (intptr_t) s < 0) {
            p[i].fd = -1;
        } else if (s > (SOCKET) INT_MAX) {
            p[i].fd = INT_MAX;
        } else {
            p[i].fd = (int) s;
        }
        p[i].events = w32_poll_events_to_linux(fds[i].events);
        p[i].revents = 0;
    }

    int64_t deadline = timeout >= 0 ? now_ms() + timeout : 0;
    int rc;

    for (;;) {
        int wait = -1;
        if (timeout >= 0) {
            int64_t left = deadline - now_ms();
            wait = left > 0 ? (int) left : 0;
        }
        rc = poll(p, (nfds_t) nfds, wait);
        if (rc != -1 || errno != EINTR) {
            break;
        }
    }

    int err = errno;

    if (rc != -1) {
        for (ULONG i = 0; i < nfds; i++) {
            fds[i].revents = p[i].fd == -1
                                 ? 0
                                 : w32_poll_revents_from_linux(p[i].revents, fds[i].events);
        }
    }

    if (p != local) {
        free(p);
    }

    if (rc == -1) {
        WSASetLastError(w32_socket_error_from_errno(err));
        return SOCKET_ERROR;
    }
    return rc;
}
