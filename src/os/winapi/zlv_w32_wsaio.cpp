// zlv_w32_wsaio.cpp -- WSARecv and WSASend over recvmsg and sendmsg.
//
// The buffer descriptors become an iovec array (on the stack for the usual
// 64 or fewer, on the heap beyond); Linux takes at most IOV_MAX of them in
// one call, so a longer vector is served in part, which a plain call may
// do anyway (a short read, a partial send on a non-blocking socket). A
// number that is no descriptor answers WSAENOTSOCK, as Windows does, not
// the Linux EBADF. Overlapped calls go to the completion engine.
#include "os/winapi/zlv_w32_wsaio.h"
#include "os/winapi/zlv_w32_iocp.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/uio.h>

namespace {

constexpr DWORD LOCAL_IOVS = 64;

int
failed(int e)
{
    WSASetLastError(e == EBADF ? WSAENOTSOCK : w32_socket_error_from_errno(e));
    return SOCKET_ERROR;
}

// Fills msg from the descriptors; false when memory runs out.
bool
build(msghdr &msg, iovec *local, WSABUF *bufs, DWORD n, iovec **heap)
{
    DWORD count = n < (DWORD) IOV_MAX ? n : (DWORD) IOV_MAX;
    iovec *iov = local;

    *heap = nullptr;
    if (count > LOCAL_IOVS) {
        iov = (iovec *) malloc(count * sizeof(iovec));
        if (iov == nullptr) {
            return false;
        }
        *heap = iov;
    }

    for (DWORD i = 0; i < count; i++) {
        iov[i].iov_base = bufs[i].buf;
        iov[i].iov_len = bufs[i].len;
    }

    memset(&msg, 0, sizeof(msg));
    msg.msg_iov = iov;
    msg.msg_iovlen = count;
    return true;
}

// One recvmsg or sendmsg over the descriptors, again when interrupted: the
// bytes moved, or -1 with the Winsock error set.
ssize_t
transfer(SOCKET s, WSABUF *bufs, DWORD n, int flags, bool send)
{
    msghdr msg;
    iovec local[LOCAL_IOVS];
    iovec *heap;
    if (!build(msg, local, bufs, n, &heap)) {
        WSASetLastError(WSAENOBUFS);
        return -1;
    }

    ssize_t rc;
    do {
        rc = send ? sendmsg((int) s, &msg, flags) : recvmsg((int) s, &msg, flags);
    } while (rc == -1 && errno == EINTR);

    int e = errno;
    free(heap);

    if (rc == -1) {
        failed(e);
    }
    return rc;
}

} // namespace

int
WSARecv(SOCKET s, WSABUF *bufs, DWORD n, DWORD *received, DWORD *flags, OVERLAPPED *ovlp,
        LPWSAOVERLAPPED_COMPLETION_ROUTINE routine)
{
    if (routine != nullptr) {
        WSASetLastError(WSAEINVAL);
        return SOCKET_ERROR;
    }
    if (ovlp != nullptr) {
        return w32_iocp_recv(s, bufs, n, received, flags, ovlp);
    }
    if (s > (SOCKET) INT_MAX) {
        WSASetLastError(WSAENOTSOCK);
        return SOCKET_ERROR;
    }
    if ((n > 0 && bufs == nullptr) || received == nullptr) {
        WSASetLastError(WSAEFAULT);
        return SOCKET_ERROR;
    }

    int f = flags ? (int) *flags : 0;
    if (f & ~(MSG_PEEK | MSG_OOB)) {
        WSASetLastError(WSAEOPNOTSUPP);
        return SOCKET_ERROR;
    }

    ssize_t rc = transfer(s, bufs, n, f, false);
    if (rc == -1) {
        return SOCKET_ERROR;
    }
    *received = (DWORD) rc;
    if (flags) {
        *flags = 0;
    }
    return 0;
}

int
WSASend(SOCKET s, WSABUF *bufs, DWORD n, DWORD *sent, DWORD flags, OVERLAPPED *ovlp,
        LPWSAOVERLAPPED_COMPLETION_ROUTINE routine)
{
    if (routine != nullptr) {
        WSASetLastError(WSAEINVAL);
        return SOCKET_ERROR;
    }
    if (ovlp != nullptr) {
        return w32_iocp_send(s, bufs, n, sent, flags, ovlp);
    }
    if (s > (SOCKET) INT_MAX) {
        WSASetLastError(WSAENOTSOCK);
        return SOCKET_ERROR;
    }
    if ((n > 0 && bufs == nullptr) || sent == nullptr) {
        WSASetLastError(WSAEFAULT);
        return SOCKET_ERROR;
    }
    if (flags & ~(DWORD) MSG_OOB) {
        WSASetLastError(WSAEOPNOTSUPP);
        return SOCKET_ERROR;
    }

    ssize_t rc = transfer(s, bufs, n, (int) flags | MSG_NOSIGNAL, true);
    if (rc == -1) {
        return SOCKET_ERROR;
    }
    *sent = (DWORD) rc;
    return 0;
}
