// zlv_wsarecv_chain.cpp -- plain scattering read into the free room of a
// chain of buffers.
//
// The vector describes each buffer's room from `last` to `end`; room that
// starts where the previous entry's room ended joins that entry, so a
// buffer split into adjacent pieces costs one descriptor. Unlike the
// single-buffer read, a hard error always fails with ZLV_ERROR (after the
// log_error policy decided whether to log it): a chain reader has no use
// for an "ignored" error that looks like the end of the stream.
#include "core/zlv_core.h"
#include "event/zlv_event.h"
#include "os/zlv_io.h"

size_t
zlv_wsarecv_vector(zlv_wsabufs_t *vec, zlv_chain_t *chain, zlv_off_t limit)
{
    u_char *prev = nullptr;
    WSABUF *wsabuf = nullptr;
    size_t total = 0;

    vec->count = 0;

    for (; chain; chain = chain->next) {
        size_t size = (size_t) (chain->buf->end - chain->buf->last);

        if (limit) {
            if ((zlv_off_t) total >= limit) {
                break;
            }
            if ((zlv_off_t) (total + size) > limit) {
                size = (size_t) (limit - (zlv_off_t) total);
            }
        }

        // A descriptor counts 32 bits; room beyond that is left for later.
        if (wsabuf != nullptr && prev == chain->buf->last
            && (size_t) wsabuf->len + size <= ZLV_MAX_UINT32_VALUE)
        {
            wsabuf->len += (ULONG) size;

        } else {
            if (vec->count == vec->nalloc) {
                break;
            }
            if (size > ZLV_MAX_UINT32_VALUE) {
                size = ZLV_MAX_UINT32_VALUE;
            }
            wsabuf = &vec->bufs[vec->count++];
            wsabuf->buf = (char *) chain->buf->last;
            wsabuf->len = (ULONG) size;
        }

        prev = chain->buf->last + size;
        total += size;
    }

    return total;
}

ssize_t
zlv_wsarecv_chain(zlv_connection_t *c, zlv_chain_t *chain, zlv_off_t limit)
{
    WSABUF wsabufs[ZLV_IOVS];
    zlv_wsabufs_t vec = {wsabufs, 0, ZLV_IOVS};

    size_t size = zlv_wsarecv_vector(&vec, chain, limit);

    zlv_log_debug(ZLV_LOG_DEBUG_EVENT, c->log, 0, "WSARecv: %d:%d", (int) vec.count,
                  vec.count ? (int) wsabufs[vec.count - 1].len : 0);

    DWORD bytes = 0;
    DWORD flags = 0;
    zlv_event_t *rev = c->read;

    int rc = WSARecv(c->fd, wsabufs, vec.count, &bytes, &flags, nullptr, nullptr);

    if (rc == -1) {
        rev->ready = 0;
        zlv_err_t err = zlv_socket_errno;

        if (err == WSAEWOULDBLOCK) {
            zlv_log_debug(ZLV_LOG_DEBUG_EVENT, c->log, err, "WSARecv() not ready");
            return ZLV_AGAIN;
        }

        rev->error = 1;
        zlv_connection_error(c, err, "WSARecv() failed");
        return ZLV_ERROR;
    }

    if (rev->available >= 0 && bytes > 0) {
        rev->available -= (int32_t) bytes;

        if (rev->available < 0) {
            rev->available = 0;
            rev->ready = 0;
        }

        zlv_log_debug(ZLV_LOG_DEBUG_EVENT, c->log, 0, "WSARecv: avail:%d", rev->available);

    } else if (bytes == size) {
        int nread;

        if (zlv_socket_nread(c->fd, &nread) == -1) {
            rev->ready = 0;
            rev->error = 1;
            zlv_connection_error(c, zlv_socket_errno, zlv_socket_nread_n " failed");
            return ZLV_ERROR;
        }

        rev->available = nread;

        zlv_log_debug(ZLV_LOG_DEBUG_EVENT, c->log, 0, "WSARecv: avail:%d", rev->available);
    }

    if (bytes < size) {
        rev->ready = 0;
    }

    if (bytes == 0) {
        rev->ready = 0;
        rev->eof = 1;
    }

    return (ssize_t) bytes;
}
