// zlv_wsasend.cpp -- plain single-buffer send.
//
// Nothing is tried while the write event is not ready: the method will say
// when room is back. A short send means the system's buffer is full, so it
// clears `ready` like a send that would block.
#include "core/zlv_core.h"
#include "event/zlv_event.h"
#include "os/zlv_io.h"

ssize_t
zlv_wsasend(zlv_connection_t *c, u_char *buf, size_t size)
{
    zlv_event_t *wev = c->write;

    if (!wev->ready) {
        return ZLV_AGAIN;
    }

    WSABUF wsabuf;
    DWORD sent = 0;

    wsabuf.buf = (char *) buf;
    wsabuf.len = size > ZLV_MAX_UINT32_VALUE ? ZLV_MAX_UINT32_VALUE : (ULONG) size;

    int rc = WSASend(c->fd, &wsabuf, 1, &sent, 0, nullptr, nullptr);

    zlv_log_debug(ZLV_LOG_DEBUG_EVENT, c->log, 0, "WSASend: fd:%d, %d, %ul of %uz", (int) c->fd, rc,
                  sent, size);

    if (rc == 0) {
        if (sent < size) {
            wev->ready = 0;
        }

        c->sent += sent;

        return (ssize_t) sent;
    }

    zlv_err_t err = zlv_socket_errno;

    if (err == WSAEWOULDBLOCK) {
        zlv_log_debug(ZLV_LOG_DEBUG_EVENT, c->log, err, "WSASend() not ready");
        wev->ready = 0;
        return ZLV_AGAIN;
    }

    wev->error = 1;
    zlv_connection_error(c, err, "WSASend() failed");

    return ZLV_ERROR;
}
