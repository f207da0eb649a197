// zlv_socket.cpp -- the platform layer's socket operations over the
// Winsock calls of the stand-in layer.
//
// They are thin on purpose: the portable code logs the failures with the
// *_n names of zlv_socket.h and reads the error through zlv_socket_errno,
// so nothing here logs or changes the error.
#include "core/zlv_core.h"

zlv_socket_t
zlv_socket(int family, int type)
{
    return WSASocketW(family, type, 0, nullptr, 0, WSA_FLAG_OVERLAPPED);
}

int
zlv_close_socket(zlv_socket_t s)
{
    return closesocket(s);
}

int
zlv_shutdown_socket(zlv_socket_t s, int how)
{
    return w32_shutdown(s, how);
}

int
zlv_nonblocking(zlv_socket_t s)
{
    ULONG nb = 1;
    return ioctlsocket(s, W32_FIONBIO, &nb);
}

int
zlv_blocking(zlv_socket_t s)
{
    ULONG nb = 0;
    return ioctlsocket(s, W32_FIONBIO, &nb);
}

int
zlv_socket_nread(zlv_socket_t s, int *n)
{
    ULONG nread = 0;

    if (ioctlsocket(s, W32_FIONREAD, &nread) == SOCKET_ERROR) {
        return -1;
    }

    // The count is 32-bit; a socket buffer never holds 2 GB.
    *n = nread > (ULONG) INT32_MAX ? INT32_MAX : (int) nread;
    return 0;
}

int
zlv_tcp_push(zlv_socket_t s)
{
    return 0;
}
