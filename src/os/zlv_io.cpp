// zlv_io.cpp -- the two connection I/O tables and the active one.
//
// The plain table serves select and WSAPoll. The completion port's table
// also fills the plain send and the chain read with overlapped operations
// of the same collect-on-completion kind, so that callers which need them
// (single-buffer writers, the event pipe's reader) work under every method.
// No datagram sends exist on this platform. zlv_io starts as the plain table
// and is replaced by the method's init.
#include "core/zlv_core.h"
#include "os/zlv_io.h"

zlv_os_io_t zlv_os_io = {
    zlv_wsarecv, zlv_wsarecv_chain, zlv_udp_wsarecv,   zlv_wsasend,
    nullptr,     nullptr,           zlv_wsasend_chain, 0,
};

zlv_os_io_t zlv_iocp_io = {
    zlv_overlapped_wsarecv,
    zlv_overlapped_wsarecv_chain,
    zlv_udp_overlapped_wsarecv,
    zlv_overlapped_wsasend,
    nullptr,
    nullptr,
    zlv_overlapped_wsasend_chain,
    0,
};

zlv_os_io_t zlv_io = {
    zlv_wsarecv, zlv_wsarecv_chain, zlv_udp_wsarecv,   zlv_wsasend,
    nullptr,     nullptr,           zlv_wsasend_chain, 0,
};
