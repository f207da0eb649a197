// zlv_io.h -- the connection I/O table and the socket operations behind it.
//
// Every connection copies recv, send, recv_chain and send_chain from the
// active table `zlv_io` when it is set up; the notification method picks
// the table in its init: `zlv_os_io` (plain non-blocking calls) for select
// and WSAPoll, `zlv_iocp_io` (overlapped calls that finish through the
// completion port) for iocp. Each operation keeps the connection's events
// truthful: `ready` is cleared when the system has no more data or room,
// `eof` is set on a zero-byte read, `error` on a hard failure, and what was
// sent is added to the connection's `sent`.
//
// A gathering or scattering call takes at most ZLV_IOVS buffer descriptors,
// built on the stack; buffers adjacent in memory share one descriptor.
// There is no sendfile: file data reaches the socket as memory buffers.
#pragma once

#include "core/zlv_core.h"
#include "os/winapi/zlv_w32_wsaio.h"

// Descriptors in one vectored call.
#define ZLV_IOVS 64

// Set on a table whose send_chain can send file buffers itself; never here.
#define ZLV_IO_SENDFILE 0x1

struct zlv_os_io_t {
    zlv_recv_pt recv;
    zlv_recv_chain_pt recv_chain;
    zlv_recv_pt udp_recv;
    zlv_send_pt send;
    zlv_send_pt udp_send;
    zlv_send_chain_pt udp_send_chain;
    zlv_send_chain_pt send_chain;
    zlv_uint_t flags;
};

// The active table (a copy of one of the two below).
extern zlv_os_io_t zlv_io;
extern zlv_os_io_t zlv_os_io;
extern zlv_os_io_t zlv_iocp_io;

// Plain non-blocking operations (select and WSAPoll).
ssize_t zlv_wsarecv(zlv_connection_t *c, u_char *buf, size_t size);
ssize_t zlv_wsarecv_chain(zlv_connection_t *c, zlv_chain_t *chain, zlv_off_t limit);
ssize_t zlv_udp_wsarecv(zlv_connection_t *c, u_char *buf, size_t size);
ssize_t zlv_wsasend(zlv_connection_t *c, u_char *buf, size_t size);
zlv_chain_t *zlv_wsasend_chain(zlv_connection_t *c, zlv_chain_t *in, zlv_off_t limit);

// Overlapped operations (the completion port). One operation at a time per
// event: its overlapped record is the operation's identity. A call that
// posts answers ZLV_AGAIN (or the untouched chain); the event's handler
// runs when the operation finishes, and the next call collects the result.
ssize_t zlv_overlapped_wsarecv(zlv_connection_t *c, u_char *buf, size_t size);
ssize_t zlv_udp_overlapped_wsarecv(zlv_connection_t *c, u_char *buf, size_t size);
ssize_t zlv_overlapped_wsarecv_chain(zlv_connection_t *c, zlv_chain_t *chain, zlv_off_t limit);
ssize_t zlv_overlapped_wsasend(zlv_connection_t *c, u_char *buf, size_t size);
zlv_chain_t *zlv_overlapped_wsasend_chain(zlv_connection_t *c, zlv_chain_t *in, zlv_off_t limit);

// The descriptors of one vectored call, shared by the plain and the
// overlapped operations.
struct zlv_wsabufs_t {
    WSABUF *bufs;
    DWORD count;
    DWORD nalloc; // room in bufs
};

// Describes the free room of the chain's buffers, at most `limit` bytes in
// all (0: no limit); returns the bytes described.
size_t zlv_wsarecv_vector(zlv_wsabufs_t *vec, zlv_chain_t *chain, zlv_off_t limit);
// Describes the data of the chain's buffers, at most `limit` bytes (which
// must be positive), passing over buffers without data; returns the bytes
// described.
zlv_off_t zlv_wsasend_vector(zlv_wsabufs_t *vec, zlv_chain_t *in, zlv_off_t limit);
// The byte limit of one chain send: 0 and anything larger than a 32-bit
// count less a page become that count less a page.
zlv_off_t zlv_wsasend_limit(zlv_off_t limit);
