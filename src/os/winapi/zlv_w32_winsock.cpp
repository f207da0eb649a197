// zlv_w32_winsock.cpp -- the Winsock socket calls over Linux sockets.
//
// Each call is the Linux call on the descriptor that the SOCKET carries;
// errno stays the carrier of the error and WSAGetLastError() reads it
// through the socket table. What needs care:
// - Linux answers EBADF for a number that is no descriptor, Windows
//   WSAENOTSOCK; closesocket and FIONBIO also refuse descriptors that are
//   not sockets, so a wrong number never closes or changes a file;
// - SO_REUSEPORT is never set: the workers share the master's listening
//   sockets, so an address another process listens on stays in use;
// - accept4 is given the listener's O_NONBLOCK, since Linux does not
//   inherit it and Windows does;
// - closesocket first lets the completion engine finish the socket's
//   pending overlapped operations (with 995), as closing does on Windows,
//   and takes it out of the readiness sets of select and WSAPoll.
#include "os/winapi/zlv_w32_winsock.h"
#include "os/winapi/zlv_w32_iocp.h"
#include "os/winapi/zlv_w32_ready.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

static_assert(W32_SOL_SOCKET == SOL_SOCKET && W32_SO_REUSEADDR == SO_REUSEADDR
                  && W32_SO_TYPE == SO_TYPE && W32_SO_ERROR == SO_ERROR
                  && W32_SO_KEEPALIVE == SO_KEEPALIVE && W32_SO_SNDBUF == SO_SNDBUF
                  && W32_SO_RCVBUF == SO_RCVBUF && W32_SO_LINGER == SO_LINGER
                  && W32_SO_RCVLOWAT == SO_RCVLOWAT && W32_SO_SNDLOWAT == SO_SNDLOWAT,
              "socket options keep their Linux numbers");
static_assert(W32_TCP_NODELAY == TCP_NODELAY && W32_IPV6_V6ONLY == IPV6_V6ONLY);
static_assert(W32_MSG_OOB == MSG_OOB && W32_MSG_PEEK == MSG_PEEK);
static_assert(SD_RECEIVE == SHUT_RD && SD_SEND == SHUT_WR && SD_BOTH == SHUT_RDWR);
static_assert(sizeof(w32_linger) == sizeof(struct linger)
              && offsetof(w32_linger, l_linger) == offsetof(struct linger, l_linger));
static_assert(W32_SO_UPDATE_ACCEPT_CONTEXT > 0x1000 && W32_SO_UPDATE_CONNECT_CONTEXT > 0x1000,
              "the Windows-only options stay clear of the Linux numbers");

namespace {

// The descriptor of a socket number, or -1 after leaving WSAENOTSOCK.
int
socket_fd(SOCKET s)
{
    if (s > (SOCKET) INT_MAX) {
        WSASetLastError(WSAENOTSOCK);
        return -1;
    }
    return (int) s;
}

// Leaves the Windows code for the errno of a failed call.
int
failed(void)
{
    if (errno == EBADF) {
        WSASetLastError(WSAENOTSOCK);
    }
    return SOCKET_ERROR;
}

SOCKET
failed_socket(void)
{
    (void) failed();
    return INVALID_SOCKET;
}

// A descriptor that is a socket; else -1 with WSAENOTSOCK.
int
checked_socket_fd(SOCKET s)
{
    int fd = socket_fd(s);
    if (fd == -1) {
        return -1;
    }

    int type;
    socklen_t len = sizeof(type);
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == -1) {
        WSASetLastError(errno == ENOTSOCK || errno == EBADF ? WSAENOTSOCK
                                                            : w32_socket_error_from_errno(errno));
        return -1;
    }
    return fd;
}

// Copies an address the kernel gave into the caller's record, refusing a
// record too small for it as Windows does.
int
copy_name(const sockaddr_storage &ss, socklen_t len, w32_sockaddr *name, int *namelen)
{
    if (name == nullptr || namelen == nullptr || *namelen < 0 || (socklen_t) *namelen < len
        || len > sizeof(ss))
    {
        WSASetLastError(WSAEFAULT);
        return SOCKET_ERROR;
    }
    memcpy(name, &ss, len);
    *namelen = (int) len;
    return 0;
}

// bind and connect differ only in the kernel call.
int
give_name(SOCKET s, int (*call)(int, const sockaddr *, socklen_t), const w32_sockaddr *name,
          int namelen)
{
    int fd = socket_fd(s);
    if (fd == -1) {
        return SOCKET_ERROR;
    }
    if (name == nullptr || namelen < (int) sizeof(w32_sa_family_t)) {
        WSASetLastError(WSAEFAULT);
        return SOCKET_ERROR;
    }
    if (call(fd, (const sockaddr *) name, (socklen_t) namelen) == -1) {
        return failed(); // a connect's EINPROGRESS reads as WSAEWOULDBLOCK
    }
    return 0;
}

// getsockname and getpeername differ only in the kernel call.
int
query_name(SOCKET s, int (*query)(int, sockaddr *, socklen_t *), w32_sockaddr *name, int *namelen)
{
    int fd = socket_fd(s);
    if (fd == -1) {
        return SOCKET_ERROR;
    }
    sockaddr_storage ss;
    socklen_t len = sizeof(ss);
    if (query(fd, (sockaddr *) &ss, &len) == -1) {
        return failed();
    }
    return copy_name(ss, len, name, namelen);
}

} // namespace

SOCKET
WSASocketW(int af, int type, int protocol, WSAPROTOCOL_INFOW *info, GROUP g, DWORD flags)
{
    if (info != nullptr || g != 0) {
        WSASetLastError(WSAEINVAL);
        return INVALID_SOCKET;
    }

    // Unix-domain sockets are not part of this platform.
    if (af == W32_AF_UNIX) {
        WSASetLastError(WSAEAFNOSUPPORT);
        return INVALID_SOCKET;
    }

    // Only the plain types: the Linux type flags have no Windows meaning.
    if ((type & ~0xf) != 0) {
        WSASetLastError(WSAESOCKTNOSUPPORT);
        return INVALID_SOCKET;
    }

    (void) flags; // overlapped or not; inherited only when made so
    int fd = socket(af, type | SOCK_CLOEXEC, protocol);
    if (fd == -1) {
        return failed_socket();
    }
    return (SOCKET) fd;
}

SOCKET
w32_socket(int af, int type, int protocol)
{
    return WSASocketW(af, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED);
}

int
closesocket(SOCKET s)
{
    int fd = checked_socket_fd(s);
    if (fd == -1) {
        return SOCKET_ERROR;
    }
    // The completion engine finishes what is pending on the socket before
    // the number can be given out again.
    w32_iocp_socket_closing(s);
    // select and WSAPoll keep it registered with the kernel across calls.
    w32_ready_socket_closing(fd);
    // Linux releases the descriptor even when close reports an error, so a
    // retry after EINTR could close a descriptor given out meanwhile.
    if (close(fd) == -1 && errno != EINTR) {
        return failed();
    }
    return 0;
}

int
w32_bind(SOCKET s, const w32_sockaddr *name, int namelen)
{
    return give_name(s, bind, name, namelen);
}

int
w32_listen(SOCKET s, int backlog)
{
    int fd = socket_fd(s);
    if (fd == -1) {
        return SOCKET_ERROR;
    }
    if (listen(fd, backlog) == -1) {
        return failed();
    }
    return 0;
}

SOCKET
w32_accept(SOCKET s, w32_sockaddr *addr, int *addrlen)
{
    int fd = socket_fd(s);
    if (fd == -1) {
        return INVALID_SOCKET;
    }

    int fl = fcntl(fd, F_GETFL);
    if (fl == -1) {
        return failed_socket();
    }

    sockaddr_storage ss;
    socklen_t len = sizeof(ss);
    int nfd;
    do {
        nfd = accept4(fd, (sockaddr *) &ss, &len,
                      SOCK_CLOEXEC | ((fl & O_NONBLOCK) ? SOCK_NONBLOCK : 0));
    } while (nfd == -1 && errno == EINTR);

    if (nfd == -1) {
        return failed_socket();
    }

    if (addr != nullptr && copy_name(ss, len, addr, addrlen) == SOCKET_ERROR) {
        // The caller's record cannot take the peer: the connection is lost.
        close(nfd);
        WSASetLastError(WSAEFAULT);
        return INVALID_SOCKET;
    }
    return (SOCKET) nfd;
}

int
w32_connect(SOCKET s, const w32_sockaddr *name, int namelen)
{
    return give_name(s, connect, name, namelen);
}

int
w32_setsockopt(SOCKET s, int level, int optname, const char *optval, int optlen)
{
    int fd = socket_fd(s);
    if (fd == -1) {
        return SOCKET_ERROR;
    }
    if (optlen < 0 || (optval == nullptr && optlen > 0)) {
        WSASetLastError(WSAEFAULT);
        return SOCKET_ERROR;
    }

    if (level == W32_SOL_SOCKET
        && (optname == W32_SO_UPDATE_ACCEPT_CONTEXT || optname == W32_SO_UPDATE_CONNECT_CONTEXT))
    {
        // The value is a socket handle; the socket itself must be one.
        if (optlen < (int) sizeof(SOCKET)) {
            WSASetLastError(WSAEFAULT);
            return SOCKET_ERROR;
        }
        return checked_socket_fd(s) == -1 ? SOCKET_ERROR : 0;
    }

    if (setsockopt(fd, level, optname, optval, (socklen_t) optlen) == -1) {
        return failed();
    }
    return 0;
}

int
w32_getsockopt(SOCKET s, int level, int optname, char *optval, int *optlen)
{
    int fd = socket_fd(s);
    if (fd == -1) {
        return SOCKET_ERROR;
    }
    if (optval == nullptr || optlen == nullptr || *optlen < 0) {
        WSASetLastError(WSAEFAULT);
        return SOCKET_ERROR;
    }

    socklen_t len = (socklen_t) *optlen;
    if (getsockopt(fd, level, optname, optval, &len) == -1) {
        return failed();
    }
    *optlen = (int) len;

    // SO_ERROR hands back an errno value; the program expects Winsock codes.
    if (level == W32_SOL_SOCKET && optname == W32_SO_ERROR && len >= sizeof(int)) {
        int e;
        memcpy(&e, optval, sizeof(e));
        e = w32_socket_error_from_errno(e);
        memcpy(optval, &e, sizeof(e));
    }
    return 0;
}

int
ioctlsocket(SOCKET s, LONG cmd, ULONG *argp)
{
    if (argp == nullptr) {
        WSASetLastError(WSAEFAULT);
        return SOCKET_ERROR;
    }

    if (cmd == W32_FIONBIO) {
        int fd = checked_socket_fd(s);
        if (fd == -1) {
            return SOCKET_ERROR;
        }
        int fl = fcntl(fd, F_GETFL);
        if (fl == -1) {
            return failed();
        }
        fl = *argp ? (fl | O_NONBLOCK) : (fl & ~O_NONBLOCK);
        if (fcntl(fd, F_SETFL, fl) == -1) {
            return failed();
        }
        return 0;
    }

    if (cmd == W32_FIONREAD) {
        int fd = socket_fd(s);
        if (fd == -1) {
            return SOCKET_ERROR;
        }
        int n = 0;
        if (ioctl(fd, FIONREAD, &n) == -1) {
            return failed();
        }
        *argp = n < 0 ? 0 : (ULONG) n;
        return 0;
    }

    WSASetLastError(WSAEINVAL);
    return SOCKET_ERROR;
}

int
w32_getsockname(SOCKET s, w32_sockaddr *name, int *namelen)
{
    return query_name(s, getsockname, name, namelen);
}

int
w32_getpeername(SOCKET s, w32_sockaddr *name, int *namelen)
{
    return query_name(s, getpeername, name, namelen);
}

int
w32_shutdown(SOCKET s, int how)
{
    int fd = socket_fd(s);
    if (fd == -1) {
        return SOCKET_ERROR;
    }
    if (how != SD_RECEIVE && how != SD_SEND && how != SD_BOTH) {
        WSASetLastError(WSAEINVAL);
        return SOCKET_ERROR;
    }
    if (shutdown(fd, how) == -1) {
        return failed();
    }
    return 0;
}
