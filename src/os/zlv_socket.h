// zlv_socket.h -- the platform layer's socket handle and its small
// operations: creating, closing and shutting down sockets, blocking mode,
// the count of bytes waiting, and the push that this platform lacks.
//
// A socket handle is the system's SOCKET (a 64-bit word); the closed or
// absent socket is all ones, which the portable code writes as -1. Each
// operation answers the system call's result (0 or -1, the socket or
// ZLV_INVALID_SOCKET) and leaves the error for zlv_socket_errno; the *_n
// names are the call names that messages show.
#pragma once

#include "core/zlv_config.h"
#include "os/zlv_os.h"
#include "os/winapi/zlv_w32_winsock.h"

typedef SOCKET zlv_socket_t;

#define ZLV_INVALID_SOCKET ((zlv_socket_t) -1)
static_assert(ZLV_INVALID_SOCKET == INVALID_SOCKET);

#define ZLV_WRITE_SHUTDOWN SD_SEND
#define ZLV_READ_SHUTDOWN  SD_RECEIVE
#define ZLV_RDWR_SHUTDOWN  SD_BOTH

// An overlapped socket of the family and type, usable with every
// notification method.
zlv_socket_t zlv_socket(int family, int type);
#define zlv_socket_n "WSASocketW()"

int zlv_close_socket(zlv_socket_t s);
#define zlv_close_socket_n "closesocket()"

int zlv_shutdown_socket(zlv_socket_t s, int how);
#define zlv_shutdown_socket_n "shutdown()"

int zlv_nonblocking(zlv_socket_t s);
#define zlv_nonblocking_n "ioctlsocket(FIONBIO)"

int zlv_blocking(zlv_socket_t s);
#define zlv_blocking_n "ioctlsocket(!FIONBIO)"

// Bytes waiting to be read, into *n.
int zlv_socket_nread(zlv_socket_t s, int *n);
#define zlv_socket_nread_n "ioctlsocket(FIONREAD)"

// There is no corking option to release on this platform: always 0.
int zlv_tcp_push(zlv_socket_t s);
#define zlv_tcp_push_n "tcp_push()"
