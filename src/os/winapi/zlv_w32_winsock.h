// zlv_w32_winsock.h -- the stand-in layer's socket calls: creating and
// closing sockets, bind, listen, accept and connect, socket options, the
// ioctlsocket controls, local and peer names and shutdown. (Data transfer,
// plain and overlapped, is in zlv_w32_wsaio.h.)
//
// A SOCKET is the Linux descriptor itself, so a socket number can be handed
// to OpenSSL or written into the ZELVA variable as it is. Address records
// are those of zlv_w32_netdb.h (the Linux layouts). Failures return
// SOCKET_ERROR (or INVALID_SOCKET) and leave a Winsock code for
// WSAGetLastError(); a number that names no socket answers WSAENOTSOCK, as
// Windows does.
//
// What differs from plain Linux on purpose, so that the program sees the
// Windows behaviour it is written for:
// - an accepted socket inherits the listener's non-blocking mode;
// - unix-domain sockets are refused (WSAEAFNOSUPPORT);
// - a socket is close-on-exec, so a started process receives it only once
//   SetHandleInformation (zlv_w32_process.h) has made it inheritable: the
//   master's listening sockets reach its workers that way. SO_REUSEADDR
//   keeps its Linux meaning and nothing sets SO_REUSEPORT, so an address
//   another process listens on answers WSAEADDRINUSE.
//
// Option levels and names keep their Linux numbers (like AF_* and SOCK_*)
// and pass through unchanged, except the Windows-only options, which carry
// their Windows numbers. The ioctlsocket command codes are the Windows ones.
// Names the C library also defines carry a w32_/W32_ prefix. Only standard
// headers here.
#pragma once

#include <cstdint>

#include "os/winapi/zlv_w32_types.h"
#include "os/winapi/zlv_w32_netdb.h"

// Socket-level options (Linux numbers).
#define W32_SOL_SOCKET   1
#define W32_SO_REUSEADDR 2
#define W32_SO_TYPE      3
#define W32_SO_ERROR     4
#define W32_SO_KEEPALIVE 9
#define W32_SO_SNDBUF    7
#define W32_SO_RCVBUF    8
#define W32_SO_LINGER    13
#define W32_SO_RCVLOWAT  18
#define W32_SO_SNDLOWAT  19

// Options of Windows alone (Windows numbers, far from the Linux ones). The
// context updates after AcceptEx and ConnectEx have nothing to do on
// Linux, where an accepted or connected socket is complete at once.
#define W32_SO_UPDATE_ACCEPT_CONTEXT  0x700b
#define W32_SO_UPDATE_CONNECT_CONTEXT 0x7010

// Protocol-level options (Linux numbers).
#define W32_TCP_NODELAY 1
#define W32_IPV6_V6ONLY 26

#define W32_SOMAXCONN 0x7fffffff

// The record of SO_LINGER (Linux layout).
struct w32_linger {
    int l_onoff;
    int l_linger;
};

// ioctlsocket commands (Windows codes: _IOW('f', 126, u_long) and
// _IOR('f', 127, u_long)).
#define W32_FIONBIO  ((LONG) 0x8004667eu)
#define W32_FIONREAD ((LONG) 0x4004667fu)

// recv and send flags (the same numbers on both systems).
#define W32_MSG_OOB  0x1
#define W32_MSG_PEEK 0x2

// shutdown directions.
#define SD_RECEIVE 0
#define SD_SEND    1
#define SD_BOTH    2

// WSASocketW flags.
#define WSA_FLAG_OVERLAPPED        0x01
#define WSA_FLAG_NO_HANDLE_INHERIT 0x80

typedef unsigned int GROUP;
struct WSAPROTOCOL_INFOW; // protocol selection is not served: pass null

// `info` must be null and `g` 0 (WSAEINVAL otherwise). Overlapped and
// plain sockets are the same thing here: the completion engine works on any
// descriptor.
SOCKET WSASocketW(int af, int type, int protocol, WSAPROTOCOL_INFOW *info, GROUP g, DWORD flags);
// The BSD call: an overlapped socket, as on Windows.
SOCKET w32_socket(int af, int type, int protocol);
// Pending overlapped operations of the socket complete with 995 first.
int closesocket(SOCKET s);

int w32_bind(SOCKET s, const w32_sockaddr *name, int namelen);
int w32_listen(SOCKET s, int backlog);
// The new socket is non-blocking exactly when the listener is.
SOCKET w32_accept(SOCKET s, w32_sockaddr *addr, int *addrlen);
// A non-blocking connect that has started answers WSAEWOULDBLOCK.
int w32_connect(SOCKET s, const w32_sockaddr *name, int namelen);

int w32_setsockopt(SOCKET s, int level, int optname, const char *optval, int optlen);
int w32_getsockopt(SOCKET s, int level, int optname, char *optval, int *optlen);

// FIONBIO (nonzero *argp: non-blocking) and FIONREAD (bytes waiting);
// other commands answer WSAEINVAL.
int ioctlsocket(SOCKET s, LONG cmd, ULONG *argp);

// As on Windows, a buffer too small for the address answers WSAEFAULT
// instead of being filled with a cut address.
int w32_getsockname(SOCKET s, w32_sockaddr *name, int *namelen);
int w32_getpeername(SOCKET s, w32_sockaddr *name, int *namelen);

int w32_shutdown(SOCKET s, int how);
