// zlv_wsasend_chain.cpp -- plain gathering send of a chain of buffers.
//
// Each pass describes at most min(zlv_max_wsabufs, ZLV_IOVS) pieces of
// data, sends them in one call and advances the chain past what went out;
// passes go on while the system takes everything it was given, so a long
// chain needs few calls and a full socket stops the loop at once. The byte
// limit never exceeds a 32-bit count less a page, so every count fits the
// system's lengths. Markers (flush, sync, the last-buffer mark) and empty
// buffers contribute nothing and are passed over.
#include "core/zlv_core.h"
#include "event/zlv_event.h"
#include "os/zlv_io.h"
#include "os/zlv_os_init.h"

zlv_off_t
zlv_wsasend_limit(zlv_off_t limit)
{
    zlv_off_t max = (zlv_off_t) (ZLV_MAX_UINT32_VALUE - zlv_pagesize);

    return (limit == 0 || limit > max) ? max : limit;
}

zlv_off_t
zlv_wsasend_vector(zlv_wsabufs_t *vec, zlv_chain_t *in, zlv_off_t limit)
{
    assert(limit > 0);

    u_char *prev = nullptr;
    WSABUF *wsabuf = nullptr;
    zlv_off_t send = 0;

    vec->count = 0;

    for (zlv_chain_t *cl = in; cl && send < limit; cl = cl->next) {
        if (zlv_buf_special(cl->buf)) {
            continue;
        }

        // File data reaches the socket as memory buffers on this platform.
        assert(zlv_buf_in_memory(cl->buf) || !cl->buf->in_file);

        zlv_off_t size = cl->buf->last - cl->buf->pos;
        if (size <= 0) {
            continue;
        }

        if (send + size > limit) {
            size = limit - send;
        }

        if (wsabuf != nullptr && prev == cl->buf->pos) {
            wsabuf->len += (ULONG) size;

        } else {
            if (vec->count == vec->nalloc) {
                break;
            }
            wsabuf = &vec->bufs[vec->count++];
            wsabuf->buf = (char *) cl->buf->pos;
            wsabuf->len = (ULONG) size;
        }

        prev = cl->buf->pos + size;
        send += size;
    }

    return send;
}

zlv_chain_t *
zlv_wsasend_chain(zlv_connection_t *c, zlv_chain_t *in, zlv_off_t limit)
{
    zlv_event_t *wev = c->write;

    if (!wev->ready) {
        return in;
    }

    limit = zlv_wsasend_limit(limit);

    WSABUF wsabufs[ZLV_IOVS];
    // Before the platform start-up set the system's limit, the vector's own.
    DWORD max =
        zlv_max_wsabufs ? (DWORD) zlv_min(zlv_max_wsabufs, (zlv_uint_t) ZLV_IOVS) : ZLV_IOVS;
    zlv_wsabufs_t vec = {wsabufs, 0, max};
    zlv_off_t send = 0;

    for (;;) {
        zlv_off_t counted = zlv_wsasend_vector(&vec, in, limit - send);

        // Nothing but markers and empty buffers is left: all is sent.
        if (vec.count == 0) {
            return nullptr;
        }

        send += counted;

        DWORD sent = 0;
        int rc = WSASend(c->fd, wsabufs, vec.count, &sent, 0, nullptr, nullptr);

        if (rc == -1) {
            zlv_err_t err = zlv_socket_errno;

            if (err == WSAEWOULDBLOCK) {
                zlv_log_debug(ZLV_LOG_DEBUG_EVENT, c->log, err, "WSASend() not ready");
                sent = 0;

            } else {
                wev->error = 1;
                zlv_connection_error(c, err, "WSASend() failed");
                return ZLV_CHAIN_ERROR;
            }
        }

        zlv_log_debug(ZLV_LOG_DEBUG_EVENT, c->log, 0, "WSASend: fd:%d, s:%ul", (int) c->fd, sent);

        c->sent += sent;

        in = zlv_chain_update_sent(in, sent);

        if ((zlv_off_t) sent < counted) {
            wev->ready = 0;
            return in;
        }

        if (send >= limit || in == nullptr) {
            return in;
        }
    }
}
