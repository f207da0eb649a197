// zlv_w32_wsaio.h -- WSARecv and WSASend: vectored socket I/O, plain or
// overlapped.
//
// Without an overlapped record the calls are the plain vectored recvmsg and
// sendmsg, following the socket's blocking mode (sends never raise
// SIGPIPE); with one they hand the operation to the completion engine
// (zlv_w32_iocp.h) and answer 0 when it finished at once or SOCKET_ERROR
// with WSA_IO_PENDING while it runs. A zero-byte plain read answers 0 bytes
// at once, as on Windows. Completion routines are not served (WSAEINVAL).
// Only standard headers here.
#pragma once

#include "os/winapi/zlv_w32_types.h"

// The Windows buffer descriptor: a 32-bit length, then the pointer.
struct WSABUF {
    ULONG len;
    char *buf;
};

static_assert(sizeof(WSABUF) == 16, "documented layout");

#define WSA_IO_PENDING        ERROR_IO_PENDING
#define WSA_IO_INCOMPLETE     ERROR_IO_INCOMPLETE
#define WSA_OPERATION_ABORTED ERROR_OPERATION_ABORTED

typedef void (*LPWSAOVERLAPPED_COMPLETION_ROUTINE)(DWORD error, DWORD bytes, OVERLAPPED *ovlp,
                                                   DWORD flags);

// 0 with *received set (0 at the end of the stream), or SOCKET_ERROR with
// the Winsock error (WSAEWOULDBLOCK on a non-blocking socket with nothing
// to read, WSA_IO_PENDING for an overlapped read that waits). *flags goes
// in (W32_MSG_PEEK, W32_MSG_OOB) and comes back 0.
int WSARecv(SOCKET s, WSABUF *bufs, DWORD n, DWORD *received, DWORD *flags, OVERLAPPED *ovlp,
            LPWSAOVERLAPPED_COMPLETION_ROUTINE routine);

// 0 with *sent set, or SOCKET_ERROR with the Winsock error. A plain send
// on a non-blocking socket may take only part of the data.
int WSASend(SOCKET s, WSABUF *bufs, DWORD n, DWORD *sent, DWORD flags, OVERLAPPED *ovlp,
            LPWSAOVERLAPPED_COMPLETION_ROUTINE routine);
