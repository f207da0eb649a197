// zlv_w32_wsapoll.h -- the Winsock WSAPoll() and its bits.
//
// The bits keep their Windows values, which differ from the Linux ones
// (readable is 0x0300 here, 0x0001 there), because the event kinds of the
// notification methods are these very bit sets; WSAPoll translates both
// ways. The function is exported under its plain name so that the platform
// start-up finds it through GetProcAddress("WSAPoll") as on Windows. Only
// standard headers here.
#pragma once

#include "os/winapi/zlv_w32_types.h"

#define W32_POLLRDNORM 0x0100
#define W32_POLLRDBAND 0x0200
#define W32_POLLIN     (W32_POLLRDNORM | W32_POLLRDBAND)
#define W32_POLLPRI    0x0400
#define W32_POLLWRNORM 0x0010
#define W32_POLLOUT    W32_POLLWRNORM
#define W32_POLLWRBAND 0x0020
#define W32_POLLERR    0x0001
#define W32_POLLHUP    0x0002
#define W32_POLLNVAL   0x0004

struct WSAPOLLFD {
    SOCKET fd;
    int16_t events;
    int16_t revents;
};

static_assert(sizeof(WSAPOLLFD) == 16, "documented layout");

// Waits until an entry is ready or `timeout` ms pass (negative: no limit).
// An entry whose socket is negative (INVALID_SOCKET) is skipped and gets
// revents 0; a number that is no open descriptor gets W32_POLLNVAL. The
// result is the number of entries with revents set, 0 on timeout, or
// SOCKET_ERROR: WSAEINVAL for no entries, a null array or requested bits
// other than the readable, priority and writable ones.
extern "C" int WSAPoll(WSAPOLLFD *fds, ULONG nfds, int timeout);

// The translations, for the tests and for anyone mirroring the bits.
int16_t w32_poll_events_to_linux(int16_t events);
int16_t w32_poll_revents_from_linux(int16_t revents, int16_t requested);
