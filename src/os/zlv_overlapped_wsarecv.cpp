// zlv_overlapped_wsarecv.cpp -- overlapped reads: one buffer, a chain of
// buffers, and datagrams.
//
// A read is collected in two calls. The first posts the operation with the
// read event's overlapped record and answers ZLV_AGAIN; the completion-port
// method then marks the event `complete` and `ready` and calls its handler,
// whose next call takes the bytes that the completion reported (kept in
// `available`). A read that finishes at once gives its bytes right away:
// under the completion port the connection's socket queues no completion
// for it (zlv_iocp_associate), and only beyond a pass's share of such reads
// the method hands the result over in the next pass instead.
//
// Posting clears `ready`, so that a second call while the operation runs is
// refused ("second wsa post") instead of posting again with an overlapped
// record that is still in use; the completion sets `ready` again. A socket
// that the accept path did not associate with the port (an outgoing
// connection) is associated on its first read.
#include "core/zlv_core.h"
#include "event/zlv_event.h"
#include "event/modules/zlv_iocp_module.h"
#include "os/zlv_io.h"
#include "os/winapi/zlv_w32_iocp.h"

namespace {

enum zlv_recv_kind_t { ZLV_RECV_STREAM, ZLV_RECV_CHAIN, ZLV_RECV_DGRAM };

ssize_t
zlv_overlapped_recv(zlv_connection_t *c, WSABUF *wsabufs, DWORD n, size_t size,
                    zlv_recv_kind_t kind)
{
    zlv_event_t *rev = c->read;
    bool iocp = (zlv_event_flags & ZLV_USE_IOCP_EVENT) != 0;

    if (!rev->ready) {
        zlv_log_error(ZLV_LOG_ALERT, c->log, 0, "second wsa post");
        return ZLV_AGAIN;
    }

    zlv_log_debug(ZLV_LOG_DEBUG_EVENT, c->log, 0, "rev->complete: %d", (int) rev->complete);

    if (rev->complete) {
        rev->complete = 0;
        rev->active = 0;

        if (iocp) {
            if (rev->ovlp.error) {
                rev->error = 1;
                zlv_connection_error(c, rev->ovlp.error, "WSARecv() failed");
                return ZLV_ERROR;
            }

            zlv_log_debug(ZLV_LOG_DEBUG_EVENT, c->log, 0, "WSARecv ovlp: fd:%d %ul of %z",
                          (int) c->fd, (DWORD) rev->available, (ssize_t) size);

            if (rev->available == 0 && kind != ZLV_RECV_DGRAM) {
                rev->eof = 1;
            }

            return rev->available;
        }

        DWORD bytes = 0;
        DWORD flags = 0;

        if (WSAGetOverlappedResult(c->fd, &rev->ovlp.ovlp, &bytes, 0, &flags) == 0) {
            rev->error = 1;
            zlv_connection_error(c, zlv_socket_errno,
                                 "WSARecv() or WSAGetOverlappedResult() failed");
            return ZLV_ERROR;
        }

        zlv_log_debug(ZLV_LOG_DEBUG_EVENT, c->log, 0, "WSARecv: fd:%d %ul of %z", (int) c->fd,
                      bytes, (ssize_t) size);

        return (ssize_t) bytes;
    }

    if (iocp && zlv_iocp_associate(c) != ZLV_OK) {
        rev->error = 1;
        return ZLV_ERROR;
    }

    assert(!iocp || c->iocp_skip);

    zlv_memzero(&rev->ovlp.ovlp, sizeof(OVERLAPPED));
    rev->ovlp.event = rev;
    rev->ovlp.error = 0;

    DWORD bytes = 0;
    DWORD flags = 0;

    int rc = WSARecv(c->fd, wsabufs, n, &bytes, &flags, &rev->ovlp.ovlp, nullptr);

    rev->complete = 0;

    zlv_log_debug(ZLV_LOG_DEBUG_EVENT, c->log, 0, "WSARecv ovlp: fd:%d rc:%d %ul of %z",
                  (int) c->fd, rc, bytes, (ssize_t) size);

    if (rc == -1) {
        zlv_err_t err = zlv_socket_errno;

        if (err == WSA_IO_PENDING) {
            rev->active = 1;
            rev->ready = 0;
            zlv_log_debug(ZLV_LOG_DEBUG_EVENT, c->log, err, "WSARecv() posted");
            return ZLV_AGAIN;
        }

        if (kind == ZLV_RECV_STREAM) {
            zlv_int_t verdict = zlv_connection_error(c, err, "WSARecv() failed");
            if (verdict == ZLV_ERROR) {
                rev->error = 1;
            }
            return verdict;
        }

        // A chain or datagram reader fails whatever the policy's verdict.
        rev->error = 1;
        zlv_connection_error(c, err, "WSARecv() failed");
        return ZLV_ERROR;
    }

    if (iocp && !zlv_iocp_read_at_once(rev)) {
        return ZLV_AGAIN;
    }

    // Finished at once. `ready` stays set after bytes: nothing is posted,
    // so the next call must be free to post.
    if (kind != ZLV_RECV_DGRAM) {
        if (bytes == 0) {
            rev->eof = 1;
            rev->ready = 0;
        } else {
            rev->ready = 1;
        }
    }

    rev->active = 0;

    return (ssize_t) bytes;
}

ULONG
zlv_wsabuf_len(size_t size)
{
    return size > ZLV_MAX_UINT32_VALUE ? ZLV_MAX_UINT32_VALUE : (ULONG) size;
}

} // namespace

ssize_t
zlv_overlapped_wsarecv(zlv_connection_t *c, u_char *buf, size_t size)
{
    WSABUF wsabuf;
    wsabuf.buf = (char *) buf;
    wsabuf.len = zlv_wsabuf_len(size);

    return zlv_overlapped_recv(c, &wsabuf, 1, size, ZLV_RECV_STREAM);
}

ssize_t
zlv_udp_overlapped_wsarecv(zlv_connection_t *c, u_char *buf, size_t size)
{
    WSABUF wsabuf;
    wsabuf.buf = (char *) buf;
    wsabuf.len = zlv_wsabuf_len(size);

    return zlv_overlapped_recv(c, &wsabuf, 1, size, ZLV_RECV_DGRAM);
}

// The chain read of the completion port: the buffers' room must stay as it
// was described until the completion is collected, which holds because a
// reader does not touch the room it offered before it has its bytes.
ssize_t
zlv_overlapped_wsarecv_chain(zlv_connection_t *c, zlv_chain_t *chain, zlv_off_t limit)
{
    WSABUF wsabufs[ZLV_IOVS];
    zlv_wsabufs_t vec = {wsabufs, 0, ZLV_IOVS};
    size_t size = 0;

    // Only a new operation needs the vector; collecting does not.
    if (!c->read->complete) {
        size = zlv_wsarecv_vector(&vec, chain, limit);

        zlv_log_debug(ZLV_LOG_DEBUG_EVENT, c->log, 0, "WSARecv: %d:%d", (int) vec.count,
                      vec.count ? (int) wsabufs[vec.count - 1].len : 0);
    }

    return zlv_overlapped_recv(c, wsabufs, vec.count, size, ZLV_RECV_CHAIN);
}
