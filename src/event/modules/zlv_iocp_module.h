// zlv_iocp_module.h -- the completion-port notification method's
// configuration and the port it waits on.
//
// The accept path (post_acceptex operations per listening socket) and the
// HTTP block (the post-accept buffer with acceptex_read) read this record;
// the overlapped socket operations associate an outgoing socket with the
// port on its first operation, which is why the port handle is public.
#pragma once

#include "core/zlv_core.h"
#include "event/zlv_event.h"

// The values are machine words, not 32-bit fields, so that the generic
// number and flag slot setters write within them.
struct zlv_iocp_conf_t {
    zlv_int_t threads;        // concurrency of the port (iocp_threads)
    zlv_int_t post_acceptex;  // accept operations kept posted per listening socket
    zlv_flag_t acceptex_read; // receive the first request bytes with the accept
};

extern zlv_module_t zlv_iocp_module;

// The process's completion port; null until the method's init created it.
extern HANDLE zlv_iocp;

// Makes sure the connection's socket is associated with the port under
// the I/O key, so that its overlapped operations complete there, and that
// an operation that succeeds at once queues no completion (its call gives
// the result; `iocp_skip` of the connection tells). Sockets that the
// accept path associates pass through; outgoing connections are
// associated here, on their first overlapped operation. ZLV_OK or
// ZLV_ERROR (logged).
zlv_int_t zlv_iocp_associate(zlv_connection_t *c);

// For a read that finished within its call on a connection whose socket
// skips such completions: true when the caller takes the bytes now; false
// when this pass has handed out its share of such results, and the event is
// finished in the next pass as though its completion had come (the caller
// answers ZLV_AGAIN, as for a posted read).
bool zlv_iocp_read_at_once(zlv_event_t *rev);
