// zlv_wsarecv.cpp -- plain single-buffer reads: zlv_wsarecv for stream
// connections and zlv_udp_wsarecv for datagrams.
//
// The read event's `available` carries what is known to wait: -1 after
// select or WSAPoll reported the socket (unknown, read as much as wanted),
// otherwise a count that this function keeps. A read that fills the buffer
// asks the system how much more is waiting, so that the caller knows
// whether to read again without another wait; a read that was short, or
// took more than was announced, clears `ready`. The single-buffer read
// returns the connection's log_error verdict for a hard error: 0 when the
// policy ignores it (callers treat that like the end of the stream).
#include "core/zlv_core.h"
#include "event/zlv_event.h"
#include "os/zlv_io.h"
#include "os/winapi/zlv_w32_wsaio.h"

namespace {

// A descriptor holds at most 4 GB less one byte.
ULONG
zlv_wsabuf_len(size_t size)
{
    return size > ZLV_MAX_UINT32_VALUE ? ZLV_MAX_UINT32_VALUE : (ULONG) size;
}

// One non-blocking WSARecv into buf, shared by the stream and datagram
// reads; returns its rc and leaves the count in *bytes.
int
zlv_wsarecv_once(zlv_connection_t *c, u_char *buf, size_t size, DWORD *bytes)
{
    WSABUF wsabuf;
    DWORD flags = 0;

    wsabuf.buf = (char *) buf;
    wsabuf.len = zlv_wsabuf_len(size);

    int rc = WSARecv(c->fd, &wsabuf, 1, bytes, &flags, nullptr, nullptr);

    zlv_log_debug(ZLV_LOG_DEBUG_EVENT, c->log, 0, "WSARecv: fd:%d rc:%d %ul of %z", (int) c->fd, rc,
                  *bytes, (ssize_t) size);

    return rc;
}

} // namespace

ssize_t
zlv_wsarecv(zlv_connection_t *c, u_char *buf, size_t size)
{
    DWORD bytes = 0;

    int rc = zlv_wsarecv_once(c, buf, size, &bytes);

    zlv_event_t *rev = c->read;

    if (rc == -1) {
        rev->ready = 0;
        zlv_err_t err = zlv_socket_errno;

        if (err == WSAEWOULDBLOCK) {
            zlv_log_debug(ZLV_LOG_DEBUG_EVENT, c->log, err, "WSARecv() not ready");
            return ZLV_AGAIN;
        }

        zlv_int_t n = zlv_connection_error(c, err, "WSARecv() failed");
        if (n == ZLV_ERROR) {
            rev->error = 1;
        }
        return n;
    }

    if (rev->available >= 0 && bytes > 0) {
        rev->available -= (int32_t) bytes;

        // More arrived than was announced: what is left is unknown now.
        if (rev->available < 0) {
            rev->available = 0;
            rev->ready = 0;
        }

        zlv_log_debug(ZLV_LOG_DEBUG_EVENT, c->log, 0, "WSARecv: avail:%d", rev->available);

    } else if (bytes == size) {
        int nread;

        if (zlv_socket_nread(c->fd, &nread) == -1) {
            zlv_int_t n = zlv_connection_error(c, zlv_socket_errno, zlv_socket_nread_n " failed");
            if (n == ZLV_ERROR) {
                rev->ready = 0;
                rev->error = 1;
            }
            return n;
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

ssize_t
zlv_udp_wsarecv(zlv_connection_t *c, u_char *buf, size_t size)
{
    DWORD bytes = 0;

    int rc = zlv_wsarecv_once(c, buf, size, &bytes);

    if (rc == -1) {
        zlv_event_t *rev = c->read;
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

    return (ssize_t) bytes;
}
