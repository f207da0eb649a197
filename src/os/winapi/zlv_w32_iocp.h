// zlv_w32_iocp.h -- the completion engine: I/O completion ports,
// overlapped socket operations, AcceptEx and the calls around them.
//
// A real completion engine over epoll. An overlapped operation is tried at
// once (never blocking, whatever the socket's mode); when it cannot finish
// it waits in the socket's queue until epoll reports the socket, and the
// thread that waits in GetQueuedCompletionStatus carries it out. Either
// way, a socket associated with a port gets exactly one completion packet
// per operation that did not fail at once: an operation that finishes at
// once returns success and still queues its completion, as on Windows.
// A socket put into FILE_SKIP_COMPLETION_PORT_ON_SUCCESS mode
// (SetFileCompletionNotificationModes) queues nothing for an operation
// that succeeds at once: the call's result is all there is.
// A receive on a socket whose last receive took less than it asked for is
// not tried within its call until epoll has reported the socket again: the
// socket was empty, and the try would only fail; it is pending and
// completes through the port (at the next wait, when data came meanwhile).
// Closing a socket (closesocket calls w32_iocp_socket_closing) completes its
// pending operations with ERROR_OPERATION_ABORTED (995), and so does
// CancelIo; packets of the socket still waiting in a queue are turned into
// 995 too, so that a completion never reaches a record that was reused
// after the close.
//
// What the engine decides where Windows leaves it to the system:
// - a socket's HANDLE is its SOCKET value cast (as Windows programs pass
//   it); only sockets can be associated;
// - an OVERLAPPED's Internal holds W32_STATUS_PENDING while the operation
//   runs and then the operation's error code (0 for success), InternalHigh
//   the bytes moved; hEvent is not signalled;
// - completion errors use the codes the system reports for them: a reset
//   connection is ERROR_NETNAME_DELETED (64), a refused one
//   ERROR_CONNECTION_REFUSED (1225); WSAGetOverlappedResult gives the
//   Winsock code (10054, 10061, ...);
// - a zero-byte receive completes when data (or the end of the stream)
//   is there, without taking any; a zero-byte send when the socket can
//   send, so after a connect has finished;
// - AcceptEx accepts into the pre-created socket's number (the accepted
//   descriptor is duplicated onto it, keeping that socket's blocking mode
//   and its association with a port); with a receive length it completes
//   only when the first data, the end of the stream or an error arrives;
//   the listening socket is switched to non-blocking mode underneath so
//   that accepting never blocks;
// - the concurrency value of a port is kept but does not limit anything.
// Only standard headers here.
#pragma once

#include "os/winapi/zlv_w32_types.h"
#include "os/winapi/zlv_w32_netdb.h"
#include "os/winapi/zlv_w32_wsaio.h"

#ifndef INFINITE
#define INFINITE 0xffffffffu
#endif

#define W32_STATUS_PENDING 0x103

// Completion error codes that have no place in the base table.
#ifndef ERROR_SEM_TIMEOUT
#define ERROR_SEM_TIMEOUT 121
#endif
#ifndef ERROR_NETWORK_UNREACHABLE
#define ERROR_NETWORK_UNREACHABLE 1231
#endif
#ifndef ERROR_HOST_UNREACHABLE
#define ERROR_HOST_UNREACHABLE 1232
#endif
#ifndef ERROR_NOT_FOUND
#define ERROR_NOT_FOUND 1168
#endif

// `file` INVALID_HANDLE_VALUE with `port` null creates a port; a socket
// with a port associates it under `key` (and returns the port); a socket
// with a null port creates a port and associates the socket with it.
// nullptr on failure: ERROR_INVALID_HANDLE for what is no socket or no
// port, ERROR_INVALID_PARAMETER for a socket already associated.
HANDLE CreateIoCompletionPort(HANDLE file, HANDLE port, ULONG_PTR key, DWORD threads);

// Takes one completion, waiting up to `ms` (INFINITE: no limit). TRUE for
// a successful operation; FALSE with *ovlp set and the operation's error
// in GetLastError() for a failed one; FALSE with *ovlp null and
// WAIT_TIMEOUT (258) when the time ran out, or ERROR_INVALID_HANDLE for a
// bad port.
BOOL GetQueuedCompletionStatus(HANDLE port, DWORD *bytes, ULONG_PTR *key, OVERLAPPED **ovlp,
                               DWORD ms);
// One entry of GetQueuedCompletionStatusEx: key, overlapped record,
// the operation's error code (0 for success; Windows leaves this field to
// the system) and the bytes moved.
struct OVERLAPPED_ENTRY {
    ULONG_PTR lpCompletionKey;
    OVERLAPPED *lpOverlapped;
    ULONG_PTR Internal;
    DWORD dwNumberOfBytesTransferred;
};

// Takes up to `count` completions at once, waiting up to `ms` for the
// first; *removed tells how many. TRUE when at least one was taken; FALSE
// with WAIT_TIMEOUT (258) or ERROR_INVALID_HANDLE otherwise. `alertable`
// is ignored (no APCs here). Entries of a socket that the same thread
// closes before it has reached them get ERROR_OPERATION_ABORTED in
// Internal, as a completion still queued does: the array stays the
// caller's until that thread's next call to any port.
BOOL GetQueuedCompletionStatusEx(HANDLE port, OVERLAPPED_ENTRY *entries, ULONG count,
                                 ULONG *removed, DWORD ms, BOOL alertable);
BOOL PostQueuedCompletionStatus(HANDLE port, DWORD bytes, ULONG_PTR key, OVERLAPPED *ovlp);

// Ends every operation pending on the socket with ERROR_OPERATION_ABORTED.
BOOL CancelIo(HANDLE file);

#define FILE_SKIP_COMPLETION_PORT_ON_SUCCESS 0x1
#define FILE_SKIP_SET_EVENT_ON_HANDLE        0x2

// Adds notification modes to a socket (a mode is never taken back; it ends
// with the socket). With FILE_SKIP_COMPLETION_PORT_ON_SUCCESS an overlapped
// call on the socket (WSARecv, WSASend, AcceptEx on a listening socket)
// that succeeds at once returns its result and queues no completion;
// one that is pending, or that finishes later, completes through the port
// as before, and one that fails at once queues nothing either way.
// FILE_SKIP_SET_EVENT_ON_HANDLE is accepted and changes nothing: no
// handle here has an event of its own. FALSE with ERROR_INVALID_HANDLE for
// what is no socket, ERROR_INVALID_PARAMETER for unknown bits.
BOOL SetFileCompletionNotificationModes(HANDLE file, UCHAR flags);

// The result of an overlapped operation of `s`: TRUE with the bytes; FALSE
// with WSA_IO_INCOMPLETE while it runs and `wait` is FALSE, or with the
// operation's Winsock error. With `wait` it carries the operation out and
// blocks until it is done.
BOOL WSAGetOverlappedResult(SOCKET s, OVERLAPPED *ovlp, DWORD *bytes, BOOL wait, DWORD *flags);

// The extension functions, registered for WSAIoctl lookup at start-up.
// The address blocks of the output buffer need 16 bytes more than the
// longest address of the family, as on Windows.
BOOL AcceptEx(SOCKET listen, SOCKET accept, void *output, DWORD receive_length, DWORD local_length,
              DWORD remote_length, DWORD *received, OVERLAPPED *ovlp);
void GetAcceptExSockaddrs(void *output, DWORD receive_length, DWORD local_length,
                          DWORD remote_length, w32_sockaddr **local, int *local_len,
                          w32_sockaddr **remote, int *remote_len);

// For the layer: the overlapped halves of WSARecv and WSASend, and the hook
// of closesocket (called before the descriptor is closed).
int w32_iocp_recv(SOCKET s, WSABUF *bufs, DWORD n, DWORD *received, DWORD *flags, OVERLAPPED *ovlp);
int w32_iocp_send(SOCKET s, WSABUF *bufs, DWORD n, DWORD *sent, DWORD flags, OVERLAPPED *ovlp);
void w32_iocp_socket_closing(SOCKET s);
// The port the socket is associated with, or nullptr.
HANDLE w32_iocp_socket_port(SOCKET s);
