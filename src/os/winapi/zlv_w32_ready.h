// zlv_w32_ready.h -- the kernel readiness set behind select() and WSAPoll().
//
// Both calls are stateless: the caller hands over every socket on every
// call. A readiness set remembers what the previous call of its thread was
// given and what is registered with the kernel (an epoll set), so that a
// call only registers what changed and the wait costs what is ready, not
// what is watched. The calls compare their arrays with the remembered copy
// and report each difference as a drop of the old entry and a take of the
// new one (all drops of a call before its takes).
//
// A socket closed while registered would leave the kernel set silently
// (or, when its file lives on elsewhere, stay in it under a number that is
// given out again): closesocket therefore tells every readiness set first,
// through w32_ready_socket_closing.
//
// Internal to the layer; only standard headers here.
#pragma once

#include "os/winapi/zlv_w32_types.h"

// What an entry asks for; a socket's registration is the union of its
// entries. An entry asking for nothing still hears errors and hang-ups.
#define W32_READY_READ   0x1u
#define W32_READY_PRI    0x2u
#define W32_READY_WRITE  0x4u
#define W32_READY_WRBAND 0x8u

// What the kernel reported for a socket.
#define W32_READY_IN    0x01u
#define W32_READY_OUT   0x04u
#define W32_READY_ERR   0x08u
#define W32_READY_HUP   0x10u
#define W32_READY_RDHUP 0x20u
#define W32_READY_PRIIN 0x40u
#define W32_READY_WRB   0x80u
// The number could not be registered: no descriptor, or none that can wait.
#define W32_READY_INVALID 0x100u

struct w32_ready_t;

// The calling thread's set for one kind of caller (0 select, 1 WSAPoll),
// created on first use; nullptr when the kernel set cannot be created.
w32_ready_t *w32_ready_get(int kind);

// Starts a call: takes in the closes other threads reported. false when
// some were lost: the caller resets (w32_ready_reset) and starts afresh.
bool w32_ready_begin(w32_ready_t *r);

// The entry of `fd` (at position `pos` of the caller's array) is gone or
// has come; `bits` is what it asks for.
void w32_ready_drop(w32_ready_t *r, int fd, unsigned bits);
// A take fails only when memory runs out (the caller then resets).
bool w32_ready_take(w32_ready_t *r, int fd, unsigned bits, int pos);

// Brings the kernel set up to date. Returns the number of sockets that
// could not be registered (they report W32_READY_INVALID, and are tried
// again on every call while they are taken).
int w32_ready_commit(w32_ready_t *r);

// Waits up to `ns` nanoseconds (negative: no limit); an interrupted wait
// resumes with the time left. Returns the number of sockets reported
// (invalid ones included), -1 with errno on failure.
int w32_ready_wait(w32_ready_t *r, int64_t ns);

// The i-th socket reported by the last wait, what was seen on it, and the
// position its entry was taken at (valid while the socket has a single
// entry).
int w32_ready_fd(w32_ready_t *r, int i, unsigned *seen, int *pos);

// The socket's single entry is at `pos` now: a socket that stood in the
// array twice keeps the position of its last take, which may be the one
// that went.
void w32_ready_place(w32_ready_t *r, int fd, int pos);

// What the entries of `fd` ask for, all together.
unsigned w32_ready_asks(w32_ready_t *r, int fd);

// What the last wait saw on `fd`, 0 when nothing.
unsigned w32_ready_seen(w32_ready_t *r, int fd);

// Whether some socket has more than one entry in the caller's array.
bool w32_ready_has_duplicates(w32_ready_t *r);

// Forgets everything: kernel set, counts and the copy of the caller's
// array (which the caller empties too); the next call starts afresh.
void w32_ready_reset(w32_ready_t *r);

// closesocket calls this before the descriptor is closed.
void w32_ready_socket_closing(int fd);
