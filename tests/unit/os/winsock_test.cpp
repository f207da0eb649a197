// winsock_test.cpp -- the Winsock socket calls of the stand-in layer and the
// platform layer's socket operations over them: the Windows error codes
// (WSAENOTSOCK for numbers that name no socket, WSAEFAULT for short
// buffers), SO_REUSEADDR sharing no listened port, accepted
// sockets inheriting the listener's non-blocking mode, refused unix-domain
// sockets, the ioctlsocket controls and connect results.
//
// The descriptor flags are checked with fcntl directly: that is what the
// layer promises to set, and no Winsock call reports it.
#include "core/zlv_core.h"

#include <cstdio>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

namespace {

// The port is given in host order and stored in network order. Port 0 lets bind pick a free port,
// which port_of then reads back.
zlv_sockaddr_t
loopback(uint16_t port)
{
    zlv_sockaddr_t sa{};
    sa.sockaddr_in.sin_family = W32_AF_INET;
    sa.sockaddr_in.sin_port = w32_htons(port);
    sa.sockaddr_in.sin_addr.s_addr = w32_htonl(W32_INADDR_LOOPBACK);
    return sa;
}

// Works on a socket that has a port already, through bind or connect. The length goes in as the
// size of the whole address union and must come back as the size of the IPv4 part alone. The
// checks are EXPECT because gtest's ASSERT macros only work in functions returning void.
uint16_t
port_of(zlv_socket_t s)
{
    zlv_sockaddr_t sa{};
    int len = sizeof(sa);
    EXPECT_EQ(w32_getsockname(s, &sa.sockaddr, &len), 0);
    EXPECT_EQ(len, (int) sizeof(w32_sockaddr_in));
    return w32_ntohs(sa.sockaddr_in.sin_port);
}

// Needs an open descriptor: fcntl returns -1 for a closed one, and -1 has the O_NONBLOCK bit set,
// so it would read as non-blocking.
bool
nonblocking(zlv_socket_t s)
{
    return (fcntl((int) s, F_GETFL) & O_NONBLOCK) != 0;
}

// Hands the int over as raw bytes, the way Winsock takes option values, and returns the call's
// result so that the caller decides whether a failure ends the test.
int
set_int(zlv_socket_t s, int level, int name, int value)
{
    return w32_setsockopt(s, level, name, (const char *) &value, sizeof(value));
}

// Sockets recorded in owned are closed in TearDown, which also runs when an ASSERT leaves a test
// early. make() records its own; a socket returned by w32_accept has to be pushed by the test
// itself.
class WinsockTest : public ::testing::Test {
  protected:
    // A failed creation is reported but does not stop the test, and the invalid value is kept out
    // of owned so that TearDown never tries to close it.
    zlv_socket_t
    make(int af = W32_AF_INET, int type = W32_SOCK_STREAM)
    {
        zlv_socket_t s = zlv_socket(af, type);
        EXPECT_NE(s, ZLV_INVALID_SOCKET);
        if (s != ZLV_INVALID_SOCKET) {
            owned.push_back(s);
        }
        return s;
    }

    // A listener on 127.0.0.1 with an ephemeral port.
    zlv_socket_t
    listener(bool reuse, uint16_t port = 0)
    {
        zlv_socket_t s = make();
        // The option has to be set before bind, since bind is where address conflicts are decided.
        if (reuse) {
            EXPECT_EQ(set_int(s, W32_SOL_SOCKET, W32_SO_REUSEADDR, 1), 0);
        }
        zlv_sockaddr_t sa = loopback(port);
        // The length is that of the IPv4 structure, not of the union that holds it.
        EXPECT_EQ(w32_bind(s, &sa.sockaddr, sizeof(w32_sockaddr_in)), 0);
        EXPECT_EQ(w32_listen(s, 16), 0);
        return s;
    }

    void
    TearDown() override
    {
        for (zlv_socket_t s : owned) {
            (void) zlv_close_socket(s);
        }
    }

    std::vector<zlv_socket_t> owned;
};

// Fits in an int, but lies far above the descriptors a test process normally has open.
constexpr zlv_socket_t junk = 999999;
// 2^40 does not fit in an int, and its low 32 bits are zero. A plain cast to int would turn it
// into descriptor 0, so the range has to be checked before the number is narrowed.
constexpr zlv_socket_t huge = ((zlv_socket_t) 1 << 40);

TEST_F(WinsockTest, NumbersThatAreNoSocket)
{
    // The other arguments are valid, so the socket number is the only reason left for a call to
    // fail.
    zlv_sockaddr_t sa = loopback(0);
    int len = sizeof(sa);
    int value = 1;
    ULONG arg = 1;

    for (zlv_socket_t s : {junk, huge}) {
        SCOPED_TRACE(std::to_string(s));
        EXPECT_EQ(closesocket(s), SOCKET_ERROR);
        EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
        EXPECT_EQ(w32_bind(s, &sa.sockaddr, sizeof(w32_sockaddr_in)), SOCKET_ERROR);
        EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
        EXPECT_EQ(w32_listen(s, 1), SOCKET_ERROR);
        EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
        EXPECT_EQ(w32_getsockname(s, &sa.sockaddr, &len), SOCKET_ERROR);
        EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
        EXPECT_EQ(w32_setsockopt(s, W32_SOL_SOCKET, W32_SO_KEEPALIVE, (const char *) &value,
                                 sizeof(value)),
                  SOCKET_ERROR);
        EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
        EXPECT_EQ(ioctlsocket(s, W32_FIONBIO, &arg), SOCKET_ERROR);
        EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
        // Null address and length are allowed for accept, so they do not cause this refusal.
        EXPECT_EQ(w32_accept(s, nullptr, nullptr), INVALID_SOCKET);
        EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
        EXPECT_EQ(w32_shutdown(s, SD_SEND), SOCKET_ERROR);
        EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
    }
}

TEST_F(WinsockTest, FilesAreNeitherClosedNorChangedAsSockets)
{
    // Unlike junk and huge, this is an open descriptor, on which a plain close() would succeed.
    // The layer has to find out that it is no socket before acting on it.
    FILE *fp = tmpfile();
    ASSERT_NE(fp, nullptr);
    zlv_socket_t s = (zlv_socket_t) fileno(fp);

    EXPECT_EQ(closesocket(s), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);

    ULONG nb = 1;
    EXPECT_EQ(ioctlsocket(s, W32_FIONBIO, &nb), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
    // The refused call must not have touched the file's flags on its way to the error.
    EXPECT_FALSE(nonblocking(s));

    // Still open.
    EXPECT_NE(fcntl((int) s, F_GETFD), -1);
    // The FILE owns the descriptor, so it is closed here and never put in owned.
    fclose(fp);
}

TEST_F(WinsockTest, UnixDomainSocketsAreRefused)
{
    // Linux itself can create unix-domain sockets, so the refusal has to come from the layer. It
    // is checked on the Winsock call and again through zlv_socket, with the error read from
    // WSAGetLastError both times.
    EXPECT_EQ(WSASocketW(W32_AF_UNIX, W32_SOCK_STREAM, 0, nullptr, 0, WSA_FLAG_OVERLAPPED),
              INVALID_SOCKET);
    EXPECT_EQ(WSAGetLastError(), WSAEAFNOSUPPORT);
    EXPECT_EQ(zlv_socket(W32_AF_UNIX, W32_SOCK_DGRAM), ZLV_INVALID_SOCKET);
    EXPECT_EQ(WSAGetLastError(), WSAEAFNOSUPPORT);
}

TEST_F(WinsockTest, SocketsAreCloseOnExecAndBlockingAtFirst)
{
    zlv_socket_t s = make();
    // Close-on-exec is a descriptor flag, read with F_GETFD, while the blocking mode is a status
    // flag, read with F_GETFL in nonblocking().
    EXPECT_NE(fcntl((int) s, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_FALSE(nonblocking(s));

    // Switched on and off again, so that both directions are seen to change the descriptor and not
    // just to return 0.
    EXPECT_EQ(zlv_nonblocking(s), 0);
    EXPECT_TRUE(nonblocking(s));
    EXPECT_EQ(zlv_blocking(s), 0);
    EXPECT_FALSE(nonblocking(s));

    EXPECT_EQ(zlv_tcp_push(s), 0);
}

// SO_REUSEADDR keeps its Linux meaning (nothing sets SO_REUSEPORT): a port
// that a socket listens on is in use for every other socket, reuse or not.
TEST_F(WinsockTest, ReuseAddrSharesNoListenedPort)
{
    zlv_socket_t a = listener(true);
    uint16_t port = port_of(a);

    zlv_socket_t b = make();
    // Both sockets carry the option. On Linux that lets two sockets bind the same port only while
    // neither listens, and a is already listening, so the bind below fails.
    ASSERT_EQ(set_int(b, W32_SOL_SOCKET, W32_SO_REUSEADDR, 1), 0);
    zlv_sockaddr_t sa = loopback(port);
    EXPECT_EQ(w32_bind(b, &sa.sockaddr, sizeof(w32_sockaddr_in)), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEADDRINUSE);

    // The option reads back as set.
    int value = 0;
    int len = sizeof(value);
    ASSERT_EQ(w32_getsockopt(b, W32_SOL_SOCKET, W32_SO_REUSEADDR, (char *) &value, &len), 0);
    // Any non-zero value means the option is on, so the exact number is not compared.
    EXPECT_NE(value, 0);
}

TEST_F(WinsockTest, AddressHeldWithoutReuseIsInUse)
{
    // Here only the newcomer sets the option; the holder of the port was bound without it.
    zlv_socket_t a = listener(false);
    uint16_t port = port_of(a);

    zlv_socket_t b = make();
    ASSERT_EQ(set_int(b, W32_SOL_SOCKET, W32_SO_REUSEADDR, 1), 0);
    zlv_sockaddr_t sa = loopback(port);
    EXPECT_EQ(w32_bind(b, &sa.sockaddr, sizeof(w32_sockaddr_in)), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEADDRINUSE);
}

// On Linux an accepted socket does not take over the listener's O_NONBLOCK, so the layer has to
// carry the mode across itself. Both modes are tried, since a fixed setting would pass one of
// them.
TEST_F(WinsockTest, AcceptedSocketsInheritTheListenersMode)
{
    for (bool nb : {true, false}) {
        SCOPED_TRACE(nb ? "non-blocking" : "blocking");

        zlv_socket_t ls = listener(true);
        if (nb) {
            ASSERT_EQ(zlv_nonblocking(ls), 0);
        }

        zlv_socket_t client = make();
        zlv_sockaddr_t to = loopback(port_of(ls));
        // The kernel completes the connection from the listen backlog, so connect returns before
        // accept is called and one thread can play both sides.
        ASSERT_EQ(w32_connect(client, &to.sockaddr, sizeof(w32_sockaddr_in)), 0);

        zlv_sockaddr_t peer{};
        int len = sizeof(peer);
        zlv_socket_t s = w32_accept(ls, &peer.sockaddr, &len);
        ASSERT_NE(s, INVALID_SOCKET);
        // w32_accept does not go through make(), so the socket is recorded here for TearDown.
        owned.push_back(s);

        EXPECT_EQ(nonblocking(s), nb);
        EXPECT_NE(fcntl((int) s, F_GETFD) & FD_CLOEXEC, 0);
        EXPECT_EQ(len, (int) sizeof(w32_sockaddr_in));
        // The client never called bind; its port was picked during connect, and port_of asks for
        // it.
        EXPECT_EQ(w32_ntohs(peer.sockaddr_in.sin_port), port_of(client));

        // The peer name agrees.
        zlv_sockaddr_t name{};
        len = sizeof(name);
        ASSERT_EQ(w32_getpeername(s, &name.sockaddr, &len), 0);
        // Both structures start zeroed, so bytes that neither call writes compare equal. Only the
        // IPv4 part of the union is compared.
        EXPECT_EQ(memcmp(&name, &peer, sizeof(w32_sockaddr_in)), 0);
    }

    // Nobody waiting on a non-blocking listener.
    zlv_socket_t ls = listener(true);
    // Without this the accept below would wait for a client that never comes.
    ASSERT_EQ(zlv_nonblocking(ls), 0);
    EXPECT_EQ(w32_accept(ls, nullptr, nullptr), INVALID_SOCKET);
    EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
}

TEST_F(WinsockTest, ShortAddressBuffersAreRefused)
{
    zlv_socket_t s = listener(true);

    w32_sockaddr_in sin{};
    // One byte short of an IPv4 address. Plain Linux getsockname would cut the address to fit and
    // succeed, while Winsock reports WSAEFAULT.
    int len = sizeof(sin) - 1;
    EXPECT_EQ(w32_getsockname(s, (w32_sockaddr *) &sin, &len), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEFAULT);

    // A negative length must be refused as too short; read as unsigned it would look like a huge
    // buffer.
    len = -1;
    EXPECT_EQ(w32_getsockname(s, (w32_sockaddr *) &sin, &len), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEFAULT);

    // The listener is bound already, which is an error of its own for bind, so WSAEFAULT shows
    // that the address is checked first.
    EXPECT_EQ(w32_bind(s, nullptr, 0), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
}

TEST_F(WinsockTest, IoctlControls)
{
    zlv_socket_t ls = listener(true);
    zlv_socket_t client = make();
    zlv_sockaddr_t to = loopback(port_of(ls));
    ASSERT_EQ(w32_connect(client, &to.sockaddr, sizeof(w32_sockaddr_in)), 0);
    zlv_socket_t s = w32_accept(ls, nullptr, nullptr);
    ASSERT_NE(s, INVALID_SOCKET);
    owned.push_back(s);

    // Starts at -1 so that the 0 expected next must have been written by the call.
    int n = -1;
    ASSERT_EQ(zlv_socket_nread(s, &n), 0);
    EXPECT_EQ(n, 0);

    // Data written from the other side is counted once it has arrived.
    ASSERT_EQ(write((int) client, "hello", 5), 5);
    // Closing the sending side adds nothing to the count: the end of the stream is not a byte, so
    // five stays the final number.
    ASSERT_EQ(zlv_shutdown_socket(client, ZLV_WRITE_SHUTDOWN), 0);
    // Waits for the data for up to 1000 rounds of about a millisecond each. If it never arrives
    // the loop just ends, and the check after it fails with the last count.
    for (int i = 0; i < 1000; i++) {
        ASSERT_EQ(zlv_socket_nread(s, &n), 0);
        if (n == 5) {
            break;
        }
        Sleep(1);
    }
    EXPECT_EQ(n, 5);

    ULONG arg = 0;
    EXPECT_EQ(ioctlsocket(s, 0x12345678, &arg), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
    // A known control with a null argument gives WSAEFAULT, where the unknown control above gives
    // WSAEINVAL.
    EXPECT_EQ(ioctlsocket(s, W32_FIONREAD, nullptr), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEFAULT);

    // Winsock defines 0, 1 and 2 as the ways to shut down, so 7 is none of them.
    EXPECT_EQ(w32_shutdown(s, 7), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
}

TEST_F(WinsockTest, ConnectToAClosedPort)
{
    // Find a port nobody listens on: bind one and close it again.
    zlv_socket_t probe = zlv_socket(W32_AF_INET, W32_SOCK_STREAM);
    zlv_sockaddr_t sa = loopback(0);
    ASSERT_EQ(w32_bind(probe, &sa.sockaddr, sizeof(w32_sockaddr_in)), 0);
    uint16_t port = port_of(probe);
    // The probe came straight from zlv_socket, not make(), so TearDown does not close its number
    // again after a later socket has reused it.
    ASSERT_EQ(zlv_close_socket(probe), 0);

    zlv_sockaddr_t to = loopback(port);

    zlv_socket_t blocking = make();
    EXPECT_EQ(w32_connect(blocking, &to.sockaddr, sizeof(w32_sockaddr_in)), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAECONNREFUSED);

    // Non-blocking: started, then the pending error reads as a Winsock code.
    zlv_socket_t s = make();
    ASSERT_EQ(zlv_nonblocking(s), 0);
    int rc = w32_connect(s, &to.sockaddr, sizeof(w32_sockaddr_in));
    // A non-blocking connect may report that it has started or fail at once; both are accepted as
    // long as the final error is the refusal.
    if (rc == SOCKET_ERROR && WSAGetLastError() == WSAEWOULDBLOCK) {
        int err = 0;
        int len;
        // SO_ERROR reads 0 while the connect is pending, so the loop polls until the refusal shows
        // up. The length is set anew each round because the call writes to it.
        do {
            len = sizeof(err);
            ASSERT_EQ(w32_getsockopt(s, W32_SOL_SOCKET, W32_SO_ERROR, (char *) &err, &len), 0);
        } while (err == 0);
        EXPECT_EQ(err, WSAECONNREFUSED);
    } else {
        EXPECT_EQ(rc, SOCKET_ERROR);
        EXPECT_EQ(WSAGetLastError(), WSAECONNREFUSED);
    }
}

TEST_F(WinsockTest, WindowsOnlyContextOptionsAreAccepted)
{
    zlv_socket_t ls = listener(true);
    zlv_socket_t s = make();

    // Linux has no such option, so the layer answers it itself. The value is a listening socket,
    // though s was not accepted from it.
    EXPECT_EQ(w32_setsockopt(s, W32_SOL_SOCKET, W32_SO_UPDATE_ACCEPT_CONTEXT, (const char *) &ls,
                             sizeof(ls)),
              0);
    // A null value is refused even for an option that needs no work from the kernel.
    EXPECT_EQ(w32_setsockopt(s, W32_SOL_SOCKET, W32_SO_UPDATE_CONNECT_CONTEXT, nullptr, 0),
              SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
    // The value is valid here and only the socket is not, so the socket must be checked for these
    // options too.
    EXPECT_EQ(w32_setsockopt(junk, W32_SOL_SOCKET, W32_SO_UPDATE_CONNECT_CONTEXT,
                             (const char *) &ls, sizeof(ls)),
              SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
}

TEST_F(WinsockTest, WsaSocketRefusesWhatIsNotServed)
{
    // The fifth argument is the socket group, and a non-zero group is refused.
    EXPECT_EQ(WSASocketW(W32_AF_INET, W32_SOCK_STREAM, 0, nullptr, 1, 0), INVALID_SOCKET);
    EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
    // Linux type flags are no Windows type.
    EXPECT_EQ(WSASocketW(W32_AF_INET, W32_SOCK_STREAM | 04000, 0, nullptr, 0, 0), INVALID_SOCKET);
    EXPECT_EQ(WSAGetLastError(), WSAESOCKTNOSUPPORT);
    // The same family check seen through w32_socket, with a number that is no known address
    // family.
    EXPECT_EQ(w32_socket(12345, W32_SOCK_STREAM, 0), INVALID_SOCKET);
    EXPECT_EQ(WSAGetLastError(), WSAEAFNOSUPPORT);
}

} // namespace
