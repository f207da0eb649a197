// connect_test.cpp -- outgoing connections: a refused peer is declined with
// its message and leaves nothing behind, an open one connects (at once or
// in progress, then reported through the write event), the result of get
// is passed on, and a peer request of type 0 makes a stream socket.
#include <chrono>
#include <thread>

#include "event_fixture.h"

using namespace zlv_test;

namespace {

class ConnectTest : public EventFixture {
  protected:
    void
    SetUp() override
    {
        EventFixture::SetUp();
        pc = {};
        pc.get = zlv_event_get_peer;
        pc.log = &log;
        pc.log_error = ZLV_ERROR_ERR;
    }

    void
    TearDown() override
    {
        if (server != ZLV_INVALID_SOCKET) {
            zlv_close_socket(server);
        }
        EventFixture::TearDown();
    }

    // The peer: 127.0.0.1 at `port`, named as messages show it.
    void
    peer(zlv_in_port_t port)
    {
        sin = {};
        sin.sin_family = W32_AF_INET;
        sin.sin_addr.s_addr = htonl_loopback();
        zlv_inet_set_port((w32_sockaddr *) &sin, port);

        name_text = "127.0.0.1:" + std::to_string(port);
        name = zlv_str_t{name_text.size(), (u_char *) name_text.data()};

        pc.sockaddr = (w32_sockaddr *) &sin;
        pc.socklen = sizeof(sin);
        pc.name = &name;
    }

    // A port on which nothing listens: bound once, then closed.
    zlv_in_port_t
    closed_port()
    {
        zlv_socket_t s = zlv_socket(W32_AF_INET, W32_SOCK_STREAM);
        w32_sockaddr_in a{};
        a.sin_family = W32_AF_INET;
        a.sin_addr.s_addr = htonl_loopback();
        EXPECT_EQ(w32_bind(s, (w32_sockaddr *) &a, sizeof(a)), 0);
        int len = sizeof(a);
        EXPECT_EQ(w32_getsockname(s, (w32_sockaddr *) &a, &len), 0);
        zlv_close_socket(s);
        return zlv_inet_get_port((w32_sockaddr *) &a);
    }

    // A listening socket (blocking) that is no part of the cycle.
    zlv_in_port_t
    open_port()
    {
        server = zlv_socket(W32_AF_INET, W32_SOCK_STREAM);
        w32_sockaddr_in a{};
        a.sin_family = W32_AF_INET;
        a.sin_addr.s_addr = htonl_loopback();
        EXPECT_EQ(w32_bind(server, (w32_sockaddr *) &a, sizeof(a)), 0);
        EXPECT_EQ(w32_listen(server, 16), 0);
        int len = sizeof(a);
        EXPECT_EQ(w32_getsockname(server, (w32_sockaddr *) &a, &len), 0);
        return zlv_inet_get_port((w32_sockaddr *) &a);
    }

    static bool
    connected(zlv_socket_t s)
    {
        w32_sockaddr_in a{};
        int len = sizeof(a);
        int err = -1;
        int elen = sizeof(err);
        return w32_getsockopt(s, W32_SOL_SOCKET, W32_SO_ERROR, (char *) &err, &elen) == 0
               && err == 0 && w32_getpeername(s, (w32_sockaddr *) &a, &len) == 0;
    }

    zlv_peer_connection_t pc{};
    w32_sockaddr_in sin{};
    std::string name_text;
    zlv_str_t name{};
    zlv_socket_t server = ZLV_INVALID_SOCKET;
};

// A network that cannot be reached answers at once, under any method.
TEST_F(ConnectTest, UnreachablePeerIsDeclinedAndLeavesNothingBehind)
{
    ASSERT_EQ(zlv_event_process_init(&cycle), ZLV_OK);

    // A multicast group is no TCP peer: the system refuses the route.
    peer(80);
    sin.sin_addr.s_addr = 0x010000e0; // 224.0.0.1
    name_text = "224.0.0.1:80";
    name = zlv_str_t{name_text.size(), (u_char *) name_text.data()};

    zlv_uint_t free_before = cycle.free_connection_n;

    EXPECT_EQ(zlv_event_connect_peer(&pc), ZLV_DECLINED);

    EXPECT_EQ(pc.connection, nullptr);
    EXPECT_EQ(cycle.free_connection_n, free_before);
    EXPECT_EQ(at(ZLV_LOG_ERR),
              (std::vector<std::string>{
                  "connect() to 224.0.0.1:80 failed (10051: Network is unreachable)"}));
    EXPECT_TRUE(method.adds.empty());
}

// Under a level method a refusal arrives after the connect started; the
// completion port waits for the connect, so there the refusal is the answer.
TEST_F(ConnectTest, RefusedPeerIsDeclinedWhereTheConnectIsWaitedFor)
{
    method.event_flags = ZLV_USE_IOCP_EVENT;
    ASSERT_EQ(zlv_event_process_init(&cycle), ZLV_OK);
    peer(closed_port());

    zlv_uint_t free_before = cycle.free_connection_n;

    EXPECT_EQ(zlv_event_connect_peer(&pc), ZLV_DECLINED);

    EXPECT_EQ(pc.connection, nullptr);
    EXPECT_EQ(cycle.free_connection_n, free_before);
    EXPECT_EQ(at(ZLV_LOG_ERR), (std::vector<std::string>{"connect() to " + name_text
                                                         + " failed (10061: Connection refused)"}));
    EXPECT_TRUE(at(ZLV_LOG_CRIT).empty());
}

TEST_F(ConnectTest, RefusedPeerUnderALevelMethodIsReportedThroughTheWriteEvent)
{
    ASSERT_EQ(zlv_event_process_init(&cycle), ZLV_OK);
    peer(closed_port());

    zlv_int_t rc = zlv_event_connect_peer(&pc);

    if (rc == ZLV_DECLINED) {
        EXPECT_EQ(pc.connection, nullptr);
        EXPECT_EQ(at(ZLV_LOG_ERR),
                  (std::vector<std::string>{"connect() to " + name_text
                                            + " failed (10061: Connection refused)"}));
        return;
    }

    ASSERT_EQ(rc, ZLV_AGAIN);
    ASSERT_NE(pc.connection, nullptr);
    EXPECT_TRUE(pc.connection->write->active);

    // What the caller finds once the write event fires.
    int err = 0;
    for (int i = 0; i < 1000 && err == 0; i++) {
        int len = sizeof(err);
        ASSERT_EQ(
            w32_getsockopt(pc.connection->fd, W32_SOL_SOCKET, W32_SO_ERROR, (char *) &err, &len),
            0);
        if (err == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    EXPECT_EQ(err, WSAECONNREFUSED);
}

// Errors that are no fault of the peer are logged at crit, and still
// declined so that another peer may be tried.
TEST_F(ConnectTest, OtherConnectErrorsAreCritical)
{
    ASSERT_EQ(zlv_event_process_init(&cycle), ZLV_OK);

    zlv_socket_t probe = zlv_socket(W32_AF_INET6, W32_SOCK_STREAM);
    if (probe == ZLV_INVALID_SOCKET) {
        GTEST_SKIP() << "no IPv6 here";
    }
    zlv_close_socket(probe);

    // A link-local peer without an interface cannot be addressed at all.
    zlv_addr_t a{};
    ASSERT_EQ(zlv_parse_addr_port(pool, &a, (const u_char *) "[fe80::1]:80", 12), ZLV_OK);
    name_text = "[fe80::1]:80";
    name = zlv_str_t{name_text.size(), (u_char *) name_text.data()};
    pc.sockaddr = a.sockaddr;
    pc.socklen = a.socklen;
    pc.name = &name;

    EXPECT_EQ(zlv_event_connect_peer(&pc), ZLV_DECLINED);
    EXPECT_EQ(pc.connection, nullptr);
    EXPECT_EQ(at(ZLV_LOG_CRIT), (std::vector<std::string>{
                                    "connect() to [fe80::1]:80 failed (10022: Invalid argument)"}));
}

TEST_F(ConnectTest, OpenPeerConnectsAtOnceOrInProgress)
{
    ASSERT_EQ(zlv_event_process_init(&cycle), ZLV_OK);
    peer(open_port());
    pc.type = 0;

    zlv_int_t rc = zlv_event_connect_peer(&pc);
    ASSERT_TRUE(rc == ZLV_OK || rc == ZLV_AGAIN) << rc;

    zlv_connection_t *c = pc.connection;
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->type, W32_SOCK_STREAM) << "type 0 is a stream";
    EXPECT_EQ(c->recv, zlv_io.recv);
    EXPECT_EQ(c->send_chain, zlv_io.send_chain);
    EXPECT_EQ(c->log_error, (unsigned) ZLV_ERROR_ERR);
    EXPECT_EQ(c->read->log, &log);
    EXPECT_TRUE(c->read->active) << "the read event is watched in both cases";

    if (rc == ZLV_AGAIN) {
        EXPECT_TRUE(c->write->active) << "the write event reports the end";
        EXPECT_FALSE(c->write->ready);
    } else {
        EXPECT_TRUE(c->write->ready);
    }

    // The server side sees the connection; the client is connected.
    zlv_socket_t s = w32_accept(server, nullptr, nullptr);
    ASSERT_NE(s, ZLV_INVALID_SOCKET);
    zlv_close_socket(s);

    bool ok = false;
    for (int i = 0; i < 1000 && !ok; i++) {
        ok = connected(c->fd);
        if (!ok) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    EXPECT_TRUE(ok);
}

// The whole road under select: the write event of a connect in progress is
// posted by the wait and its handler runs in the pass.
TEST_F(ConnectTest, InProgressConnectIsReportedByTheLoop)
{
    use(SELECT);
    ASSERT_EQ(zlv_event_process_init(&cycle), ZLV_OK);
    peer(open_port());

    zlv_int_t rc = zlv_event_connect_peer(&pc);
    ASSERT_TRUE(rc == ZLV_OK || rc == ZLV_AGAIN) << rc;
    zlv_connection_t *c = pc.connection;
    ASSERT_NE(c, nullptr);

    if (rc == ZLV_AGAIN) {
        static bool reported;
        reported = false;
        c->write->handler = [](zlv_event_t *ev) { reported = true; };

        for (int pass = 0; pass < 20 && !reported; pass++) {
            zlv_process_events_and_timers(&cycle);
        }

        ASSERT_TRUE(reported);
        EXPECT_TRUE(c->write->ready);
    }

    EXPECT_TRUE(connected(c->fd));
}

zlv_int_t
busy_get(zlv_peer_connection_t *pc, void *data)
{
    return ZLV_BUSY;
}

zlv_int_t
done_get(zlv_peer_connection_t *pc, void *data)
{
    return ZLV_DONE;
}

TEST_F(ConnectTest, ResultsOfGetOtherThanOkArePassedOn)
{
    ASSERT_EQ(zlv_event_process_init(&cycle), ZLV_OK);
    zlv_uint_t free_before = cycle.free_connection_n;

    pc.get = busy_get;
    EXPECT_EQ(zlv_event_connect_peer(&pc), ZLV_BUSY);
    pc.get = done_get;
    EXPECT_EQ(zlv_event_connect_peer(&pc), ZLV_DONE);

    EXPECT_EQ(cycle.free_connection_n, free_before);
    EXPECT_TRUE(lines.empty());
}

TEST_F(ConnectTest, NoFreeRecordIsALocalError)
{
    cycle.connection_n = 1;
    ASSERT_EQ(zlv_event_process_init(&cycle), ZLV_OK);
    zlv_connection_t *hold = zlv_get_connection(ZLV_INVALID_SOCKET - 1, &log);
    ASSERT_NE(hold, nullptr);

    peer(open_port());
    EXPECT_EQ(zlv_event_connect_peer(&pc), ZLV_ERROR);
    EXPECT_EQ(pc.connection, nullptr);

    hold->fd = ZLV_INVALID_SOCKET;
    zlv_free_connection(hold);
}

TEST_F(ConnectTest, LocalBindFailureIsAnError)
{
    ASSERT_EQ(zlv_event_process_init(&cycle), ZLV_OK);
    zlv_in_port_t port = open_port();
    peer(port);

    // The server's own address and port are taken.
    zlv_addr_t local{};
    std::string text = "127.0.0.1:" + std::to_string(port);
    ASSERT_EQ(zlv_parse_addr_port(pool, &local, (u_char *) text.data(), text.size()), ZLV_OK);
    local.name = zlv_str_t{text.size(), (u_char *) text.data()};
    pc.local = &local;

    zlv_uint_t free_before = cycle.free_connection_n;
    EXPECT_EQ(zlv_event_connect_peer(&pc), ZLV_ERROR);
    EXPECT_EQ(pc.connection, nullptr);
    EXPECT_EQ(cycle.free_connection_n, free_before);

    ASSERT_EQ(at(ZLV_LOG_CRIT).size(), 1u);
    EXPECT_EQ(at(ZLV_LOG_CRIT)[0].rfind("bind(" + text + ") failed (10048: ", 0), 0u)
        << at(ZLV_LOG_CRIT)[0];
}

} // namespace
