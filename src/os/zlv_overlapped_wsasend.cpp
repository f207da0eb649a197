// zlv_overlapped_wsasend.cpp -- overlapped sends: a chain of buffers and
// one buffer.
//
// Like the overlapped read, a send that cannot finish at once is collected
// in two calls: the first posts it with the write event's overlapped
// record and returns the chain untouched (or ZLV_AGAIN); the completion
// marks the event `complete` and `ready` and calls its handler, whose next
// call (with the same data) advances by the bytes the completion reported.
// Posting clears `ready`, so a call while the operation runs changes
// nothing. A send that finishes at once counts right away: under the
// completion port the connection's socket queues no completion for it
// (zlv_iocp_associate).
//
// An overlapped send finishes only when all it was given is taken, so
// data is left after one only when the chain was longer than one vector
// (ZLV_IOVS pieces) or the limit. Under the completion port no other event
// would ever come for that rest, so the call posts the rest at once,
// within what is left of its limit. With nothing posted, `ready` stays
// set, so a later call (after a rate limit's pause, for example) can post.
#include "core/zlv_core.h"
#include "event/zlv_event.h"
#include "event/modules/zlv_iocp_module.h"
#include "os/zlv_io.h"
#include "os/zlv_os_init.h"
#include "os/winapi/zlv_w32_iocp.h"

namespace {

// Takes the result of the finished operation: the bytes, or -1 after the
// error was logged.
zlv_off_t
zlv_overlapped_send_result(zlv_connection_t *c, bool iocp)
{
    zlv_event_t *wev = c->write;
    DWORD sent;

    wev->complete = 0;
    wev->active = 0;

    if (iocp) {
        if (wev->ovlp.error) {
            wev->error = 1;
            zlv_connection_error(c, wev->ovlp.error, "WSASend() failed");
            return -1;
        }
        sent = (DWORD) wev->available;

    } else {
        DWORD flags = 0;

        if (WSAGetOverlappedResult(c->fd, &wev->ovlp.ovlp, &sent, 0, &flags) == 0) {
            wev->error = 1;
            zlv_connection_error(c, zlv_socket_errno,
                                 "WSASend() or WSAGetOverlappedResult() failed");
            return -1;
        }
    }

    zlv_log_debug(ZLV_LOG_DEBUG_EVENT, c->log, 0, "WSASend ovlp: fd:%d, s:%ul", (int) c->fd, sent);

    c->sent += sent;

    return sent;
}

// Posts one send of the vector: ZLV_OK with *sent when it finished at
// once, ZLV_AGAIN when it was posted, ZLV_ERROR after an error was logged.
zlv_int_t
zlv_overlapped_send_post(zlv_connection_t *c, WSABUF *wsabufs, DWORD n, bool iocp, DWORD *sent)
{
    zlv_event_t *wev = c->write;

    if (iocp && zlv_iocp_associate(c) != ZLV_OK) {
        wev->error = 1;
        return ZLV_ERROR;
    }

    assert(!iocp || c->iocp_skip);

    zlv_memzero(&wev->ovlp.ovlp, sizeof(OVERLAPPED));
    wev->ovlp.event = wev;
    wev->ovlp.error = 0;

    *sent = 0;
    int rc = WSASend(c->fd, wsabufs, n, sent, 0, &wev->ovlp.ovlp, nullptr);

    wev->complete = 0;

    if (rc == -1) {
        zlv_err_t err = zlv_socket_errno;

        if (err == WSA_IO_PENDING) {
            zlv_log_debug(ZLV_LOG_DEBUG_EVENT, c->log, err, "WSASend() posted");
            wev->active = 1;
            wev->ready = 0;
            return ZLV_AGAIN;
        }

        wev->error = 1;
        zlv_connection_error(c, err, "WSASend() failed");
        return ZLV_ERROR;
    }

    zlv_log_debug(ZLV_LOG_DEBUG_EVENT, c->log, 0, "WSASend ovlp: fd:%d, s:%ul", (int) c->fd,
                  *sent);

    c->sent += *sent;

    return ZLV_OK;
}

} // namespace

zlv_chain_t *
zlv_overlapped_wsasend_chain(zlv_connection_t *c, zlv_chain_t *in, zlv_off_t limit)
{
    zlv_event_t *wev = c->write;
    bool iocp = (zlv_event_flags & ZLV_USE_IOCP_EVENT) != 0;

    if (!wev->ready) {
        return in;
    }

    zlv_log_debug(ZLV_LOG_DEBUG_EVENT, c->log, 0, "wev->complete: %d", (int) wev->complete);

    limit = zlv_wsasend_limit(limit);

    if (wev->complete) {
        zlv_off_t sent = zlv_overlapped_send_result(c, iocp);
        if (sent == -1) {
            return ZLV_CHAIN_ERROR;
        }

        in = zlv_chain_update_sent(in, sent);

        if (!iocp) {
            wev->ready = in ? 0 : 1;
            return in;
        }

        if (in == nullptr || sent >= limit) {
            return in;
        }

        limit -= sent;
    }

    WSABUF wsabufs[ZLV_IOVS];
    // Before the platform start-up set the system's limit, the vector's own.
    DWORD max =
        zlv_max_wsabufs ? (DWORD) zlv_min(zlv_max_wsabufs, (zlv_uint_t) ZLV_IOVS) : ZLV_IOVS;

    for (;;) {
        zlv_wsabufs_t vec = {wsabufs, 0, max};

        zlv_wsasend_vector(&vec, in, limit);

        // Only markers and empty buffers are left.
        if (vec.count == 0) {
            return nullptr;
        }

        DWORD sent;
        zlv_int_t rc = zlv_overlapped_send_post(c, wsabufs, vec.count, iocp, &sent);

        if (rc == ZLV_ERROR) {
            return ZLV_CHAIN_ERROR;
        }

        if (rc == ZLV_AGAIN) {
            return in;
        }

        in = zlv_chain_update_sent(in, sent);

        if (!iocp) {
            wev->ready = in ? 0 : 1;
            return in;
        }

        if (in == nullptr || (zlv_off_t) sent >= limit) {
            return in;
        }

        limit -= sent;
    }
}

// The single-buffer send of the completion port: the count of a send that
// finished at once; after ZLV_AGAIN the caller offers the same bytes again
// and gets the count of the finished operation.
ssize_t
zlv_overlapped_wsasend(zlv_connection_t *c, u_char *buf, size_t size)
{
    zlv_event_t *wev = c->write;
    bool iocp = (zlv_event_flags & ZLV_USE_IOCP_EVENT) != 0;

    if (!wev->ready) {
        return ZLV_AGAIN;
    }

    if (wev->complete) {
        zlv_off_t sent = zlv_overlapped_send_result(c, iocp);
        return sent == -1 ? ZLV_ERROR : (ssize_t) sent;
    }

    WSABUF wsabuf;
    wsabuf.buf = (char *) buf;
    wsabuf.len = size > ZLV_MAX_UINT32_VALUE ? ZLV_MAX_UINT32_VALUE : (ULONG) size;

    DWORD sent;
    zlv_int_t rc = zlv_overlapped_send_post(c, &wsabuf, 1, iocp, &sent);

    if (rc != ZLV_OK) {
        return rc;
    }

    return (ssize_t) sent;
}
