// zlv_w32_select.h -- the Winsock select() and its descriptor sets.
//
// A set keeps the Windows layout: a count followed by room for
// W32_FD_SETSIZE socket handles, filled from the front; a socket's place in
// the set has nothing to do with its number, so any descriptor value fits
// and the limit is the number of sockets in the set, not their size.
// W32_FD_SET ignores a socket already present and one that no longer fits;
// W32_FD_CLR moves the later entries down one place, as the Windows macros
// do. Only standard headers here.
#pragma once

#include "os/winapi/zlv_w32_types.h"

#define W32_FD_SETSIZE 1024

struct w32_fd_set {
    UINT fd_count;
    SOCKET fd_array[W32_FD_SETSIZE];
};

// The 64-bit layout: the count is padded to the alignment of the handles.
static_assert(sizeof(w32_fd_set) == 8200, "documented layout");

// The Windows timeval: two 32-bit longs.
struct w32_timeval {
    LONG tv_sec;
    LONG tv_usec;
};

inline void
w32_fd_zero(w32_fd_set *set)
{
    set->fd_count = 0;
}

inline void
w32_fd_set_add(SOCKET s, w32_fd_set *set)
{
    UINT i;

    for (i = 0; i < set->fd_count; i++) {
        if (set->fd_array[i] == s) {
            return;
        }
    }
    if (i < W32_FD_SETSIZE) {
        set->fd_array[i] = s;
        set->fd_count++;
    }
}

inline void
w32_fd_clr(SOCKET s, w32_fd_set *set)
{
    for (UINT i = 0; i < set->fd_count; i++) {
        if (set->fd_array[i] == s) {
            while (i < set->fd_count - 1) {
                set->fd_array[i] = set->fd_array[i + 1];
                i++;
            }
            set->fd_count--;
            return;
        }
    }
}

// Nonzero when the socket is in the set.
int w32_wsa_fd_isset(SOCKET s, w32_fd_set *set);

#define W32_FD_ZERO(set)     w32_fd_zero(set)
#define W32_FD_SET(s, set)   w32_fd_set_add((SOCKET) (s), set)
#define W32_FD_CLR(s, set)   w32_fd_clr((SOCKET) (s), set)
#define W32_FD_ISSET(s, set) w32_wsa_fd_isset((SOCKET) (s), set)

// Waits until a socket of the sets is ready or the time runs out (a null
// timeout waits without limit). The sets come back holding only their
// ready sockets; the result is their total (a socket ready in two sets
// counts twice), 0 on timeout, or SOCKET_ERROR: WSAEINVAL when all three
// sets are empty or the timeout is negative, WSAENOTSOCK when a set holds
// a number that is no open descriptor. `nfds` is ignored, as on Windows.
//
// Readable: data, a pending connection, the peer's end of stream, or an
// error. Writable: room to send, a finished connect, or an error (a send
// then reports it). Exception: urgent data or an error, so a failed
// connect shows there.
int w32_select(int nfds, w32_fd_set *readfds, w32_fd_set *writefds, w32_fd_set *exceptfds,
               const w32_timeval *timeout);
