// zlv_os_init.h -- the platform start-up and the system facts it records.
//
// zlv_os_init runs once in every process (master, worker, signaller and
// single process) before the configuration is read: it records the system
// version, the memory page size and allocation granularity, the processor
// count and cache line, starts the sockets library, fetches the socket
// extension functions, looks up WSAPoll and decides from the environment
// whether this process is a worker. The page size, its shift, the processor
// count and the cache line are the globals of os/zlv_os.h.
#pragma once

#include "core/zlv_core.h"
#include "os/winapi/zlv_w32_ws2.h"

struct WSAPOLLFD;
typedef int (*zlv_wsapoll_pt)(WSAPOLLFD *fds, ULONG n, int timeout);

// Platform id x 100000 + major x 10000 + minor x 100 (+ service pack
// major x 10 + minor when the extended record was read).
extern zlv_uint_t zlv_win32_version;
extern zlv_uint_t zlv_allocation_granularity;
// Buffers one gathering socket call takes.
extern zlv_uint_t zlv_max_wsabufs;

// The socket extension functions; null when the system did not give one.
extern LPFN_ACCEPTEX zlv_acceptex;
extern LPFN_GETACCEPTEXSOCKADDRS zlv_getacceptexsockaddrs;
extern LPFN_TRANSMITFILE zlv_transmitfile;
extern LPFN_TRANSMITPACKETS zlv_transmitpackets;
extern LPFN_CONNECTEX zlv_connectex;
extern LPFN_DISCONNECTEX zlv_disconnectex;

extern zlv_wsapoll_pt zlv_wsapoll;
extern zlv_uint_t zlv_have_wsapoll;

// The instance tag: the master's process id in decimal (inherited by its
// workers through the "zlv_unique" environment variable), at most 11
// characters and a zero.
#define ZLV_UNIQUE_LEN 12
extern char zlv_unique[ZLV_UNIQUE_LEN];

#define ZLV_UNIQUE_VAR "zlv_unique"

// ZLV_OK, or ZLV_ERROR after an emerg message (start-up then ends).
zlv_int_t zlv_os_init(zlv_log_t *log);
// The start-up banner: the version of the program and of the system.
void zlv_os_status(zlv_log_t *log);
