// accept_test.cpp -- accepting on a loopback listener: one connection per
// readiness or all of them with multi_accept, what each new connection
// carries, running out of connection records, and the pause after a hard
// accept error (which must not leave the socket watched, or a level method
// would report it again on every pass).
#include <thread>

#include "event_fixture.h"
#include "event/modules/zlv_iocp_module.h"
#include "os/winapi/zlv_w32_wsaio.h"
#include "os/zlv_os_init.h"

using namespace zlv_test;

namespace {

struct accepted_t {
    zlv_atomic_uint_t number;
    std::string addr;
    bool write_ready;
    bool read_ready;
    bool own_log;
    bool has_pool;
    bool local_is_listen;
    zlv_uint_t log_level;
};

std::vector<accepted_t> accepted;
bool keep_open;

void
test_handler(zlv_connection_t *c)
{
    accepted.push_back(
        {c->number, std::string((char *) c->addr_text.data, c->addr_text.len),
         (bool) c->write->ready, (bool) c->read->ready,
         c->log != &c->listening->log && c->read->log == c->log && c->write->log == c->log,
         c->pool != nullptr, c->local_sockaddr == c->listening->sockaddr, c->log->log_level});

    if (keep_open) {
        return;
    }

    zlv_pool_t *pool = c->pool;
    zlv_close_connection(c);
    zlv_destroy_pool(pool);
    zlv_atomic_fetch_add(zlv_stat_active, -1);
}

class AcceptTest : public EventFixture {
  protected:
    void
    SetUp() override
    {
        EventFixture::SetUp();
        accepted.clear();
        keep_open = false;
    }

    // Clients connected and queued on the listener before it is read.
    void
    connect_clients(zlv_listening_t *ls, int n)
    {
        for (int i = 0; i < n; i++) {
            connect_client(port_of(ls));
        }
    }

    zlv_in_port_t
    port_of(zlv_listening_t *ls)
    {
        return zlv_inet_get_port(ls->sockaddr);
    }
};

TEST_F(AcceptTest, OneConnectionPerReadinessWithoutMultiAccept)
{
    zlv_listening_t *ls = listen_on_loopback(test_handler);
    ASSERT_EQ(zlv_event_process_init(&cycle), ZLV_OK);

    connect_clients(ls, 5);

    zlv_uint_t accepted_before = zlv_atomic_load(zlv_stat_accepted);
    zlv_uint_t handled_before = zlv_atomic_load(zlv_stat_handled);

    zlv_event_t *rev = accept_event(ls);

    for (size_t i = 1; i <= 5; i++) {
        rev->ready = 1;
        rev->handler(rev);
        ASSERT_EQ(accepted.size(), i);
        EXPECT_FALSE(rev->ready);
    }

    // Nothing more is queued: the accept would block and nothing happens.
    rev->handler(rev);
    EXPECT_EQ(accepted.size(), 5u);

    for (size_t i = 0; i < accepted.size(); i++) {
        const accepted_t &a = accepted[i];
        EXPECT_EQ(a.addr, "127.0.0.1");
        EXPECT_TRUE(a.write_ready);
        EXPECT_FALSE(a.read_ready);
        EXPECT_TRUE(a.own_log);
        EXPECT_TRUE(a.has_pool);
        EXPECT_TRUE(a.local_is_listen);
        if (i > 0) {
            EXPECT_EQ(a.number, accepted[i - 1].number + 1) << "numbers come from one counter";
        }
    }

    EXPECT_EQ(zlv_atomic_load(zlv_stat_accepted) - accepted_before, 5u);
    EXPECT_EQ(zlv_atomic_load(zlv_stat_handled) - handled_before, 5u);
    EXPECT_EQ(cycle.free_connection_n, cycle.connection_n - 1) << "every record came back";
    EXPECT_TRUE(at(ZLV_LOG_ALERT).empty());
}

TEST_F(AcceptTest, MultiAcceptTakesEverythingQueuedInOneCall)
{
    ecf.multi_accept = 1;
    zlv_listening_t *ls = listen_on_loopback(test_handler);
    ASSERT_EQ(zlv_event_process_init(&cycle), ZLV_OK);

    connect_clients(ls, 8);

    zlv_event_t *rev = accept_event(ls);
    rev->handler(rev);

    EXPECT_EQ(accepted.size(), 8u);
}

TEST_F(AcceptTest, DeferredAcceptStartsTheReadEventReady)
{
    zlv_listening_t *ls = listen_on_loopback(test_handler);
    ASSERT_EQ(zlv_event_process_init(&cycle), ZLV_OK);
    accept_event(ls)->deferred_accept = 1;

    connect_clients(ls, 1);
    accept_event(ls)->handler(accept_event(ls));

    ASSERT_EQ(accepted.size(), 1u);
    EXPECT_TRUE(accepted[0].read_ready);
}

TEST_F(AcceptTest, DebugConnectionAppliesToTheNewConnectionsLogOnly)
{
    zlv_str_t cidr_text = zlv_string("127.0.0.1/32");
    auto *cidr = (zlv_cidr_t *) zlv_array_push(&ecf.debug_connection);
    ASSERT_EQ(zlv_ptocidr(&cidr_text, cidr), ZLV_OK);

    zlv_listening_t *ls = listen_on_loopback(test_handler);
    ASSERT_EQ(zlv_event_process_init(&cycle), ZLV_OK);

    connect_clients(ls, 1);
    accept_event(ls)->handler(accept_event(ls));

    ASSERT_EQ(accepted.size(), 1u);
    EXPECT_EQ(accepted[0].log_level, 0xfffffff0u);
    EXPECT_EQ(ls->log.log_level, (zlv_uint_t) ZLV_LOG_INFO);
}

// With every record taken the accepted socket is closed at once: the
// client sees the end of the stream.
TEST_F(AcceptTest, NoFreeRecordClosesTheNewSocket)
{
    cycle.connection_n = 2; // the listener's and one more
    keep_open = true;

    zlv_listening_t *ls = listen_on_loopback(test_handler);
    ASSERT_EQ(zlv_event_process_init(&cycle), ZLV_OK);

    connect_clients(ls, 2);

    zlv_event_t *rev = accept_event(ls);
    rev->handler(rev);
    ASSERT_EQ(accepted.size(), 1u);

    zlv_uint_t active = zlv_atomic_load(zlv_stat_active);
    rev->handler(rev);
    EXPECT_EQ(accepted.size(), 1u);
    EXPECT_EQ(zlv_atomic_load(zlv_stat_active), active);

    char byte;
    WSABUF buf = {1, &byte};
    DWORD received = 1, flags = 0;
    ASSERT_EQ(WSARecv(clients[1], &buf, 1, &received, &flags, nullptr, nullptr), 0);
    EXPECT_EQ(received, 0u) << "closed by the server";

    EXPECT_EQ(at(ZLV_LOG_ALERT), (std::vector<std::string>{"2 worker_connections are not enough"}));
}

// A hard accept error pauses the listening sockets for accept_mutex_delay
// instead of returning to a socket that reports itself ready again at once;
// the timer re-arms them.
TEST_F(AcceptTest, HardAcceptErrorPausesAndTheTimerRearms)
{
    ecf.accept_mutex_delay = 700;
    zlv_listening_t *ls = listen_on_loopback(test_handler, false); // never listens
    zlv_listening_t *other = listen_on_loopback(test_handler);
    ASSERT_EQ(zlv_event_process_init(&cycle), ZLV_OK);

    zlv_event_t *rev = accept_event(ls);
    ASSERT_TRUE(rev->active);
    ASSERT_TRUE(accept_event(other)->active);

    rev->ready = 1;
    rev->handler(rev);

    ASSERT_EQ(at(ZLV_LOG_ALERT).size(), 1u);
    EXPECT_EQ(at(ZLV_LOG_ALERT)[0].rfind("accept() failed (10022: ", 0), 0u)
        << at(ZLV_LOG_ALERT)[0];

    EXPECT_FALSE(rev->active) << "not watched while paused";
    EXPECT_FALSE(accept_event(other)->active) << "every listening socket pauses";
    EXPECT_TRUE(rev->timer_set);
    EXPECT_EQ(zlv_event_find_timer(), 700u);

    // The pause ends: both are watched again, this one fails again and
    // the sockets pause once more.
    size_t adds = method.adds.size();
    size_t dels = method.dels.size();

    zlv_current_msec = zlv_current_msec + 700;
    zlv_event_expire_timers();

    ASSERT_EQ(method.adds.size(), adds + 2);
    EXPECT_EQ(method.adds[adds].second, ZLV_READ_EVENT);
    EXPECT_EQ(method.dels.size(), dels + 2);
    EXPECT_EQ(method.dels.back().second, (zlv_uint_t) ZLV_DISABLE_EVENT);
    EXPECT_EQ(at(ZLV_LOG_ALERT).size(), 2u);
    EXPECT_TRUE(rev->timer_set);
    EXPECT_FALSE(rev->timedout);
}

// Running out of descriptors is logged at crit and pauses accepting for
// accept_mutex_delay; the queued client is taken once the pause is over.
TEST_F(AcceptTest, RunningOutOfDescriptorsPausesAccepting)
{
    zlv_listening_t *ls = listen_on_loopback(test_handler);
    ASSERT_EQ(zlv_event_process_init(&cycle), ZLV_OK);

    connect_clients(ls, 1);

    // Take every descriptor left (within a bound: a huge limit skips).
    std::vector<zlv_socket_t> filler;
    for (int i = 0; i < 200000; i++) {
        zlv_socket_t s = zlv_socket(W32_AF_INET, W32_SOCK_STREAM);
        if (s == ZLV_INVALID_SOCKET) {
            break;
        }
        filler.push_back(s);
    }

    bool exhausted = filler.size() < 200000;
    zlv_event_t *rev = accept_event(ls);

    if (exhausted) {
        rev->handler(rev);
    }

    for (zlv_socket_t s : filler) {
        zlv_close_socket(s);
    }

    if (!exhausted) {
        GTEST_SKIP() << "the descriptor limit is too high to reach";
    }

    ASSERT_EQ(at(ZLV_LOG_CRIT).size(), 1u);
    EXPECT_EQ(at(ZLV_LOG_CRIT)[0].rfind("accept() failed (10024: ", 0), 0u) << at(ZLV_LOG_CRIT)[0];
    EXPECT_TRUE(accepted.empty());
    EXPECT_FALSE(rev->active);
    EXPECT_EQ(zlv_event_find_timer(), 500u) << "the default accept_mutex_delay";

    zlv_current_msec = zlv_current_msec + 500;
    zlv_event_expire_timers();

    EXPECT_TRUE(rev->active) << "watched again";
    EXPECT_EQ(accepted.size(), 1u) << "the queued client is accepted after the pause";
    EXPECT_FALSE(rev->timer_set);
}

TEST_F(AcceptTest, AcceptLogContextNamesTheListeningAddress)
{
    zlv_listening_t *ls = listen_on_loopback(test_handler);

    zlv_log_t l = log;
    l.handler = zlv_accept_log_error;
    l.data = ls;
    zlv_log_error(ZLV_LOG_ERR, &l, 0, "something");

    l.handler = zlv_acceptex_log_error;
    zlv_log_error(ZLV_LOG_ERR, &l, 0, "else");

    std::string addr((char *) ls->addr_text.data, ls->addr_text.len);
    EXPECT_EQ(at(ZLV_LOG_ERR),
              (std::vector<std::string>{"something while accepting new connection on " + addr,
                                        "else while posting AcceptEx() on " + addr}));
}

// Under the completion port every listening socket keeps accept operations
// posted; each completion becomes a connection and is replaced at once.
TEST_F(AcceptTest, CompletionPortAcceptsThroughPostedOperations)
{
    ASSERT_EQ(zlv_os_init(&log), ZLV_OK);
    if (zlv_acceptex == nullptr || zlv_getacceptexsockaddrs == nullptr) {
        GTEST_SKIP() << "no accept extension here";
    }

    modules[5] = &zlv_iocp_module;
    modules[6] = nullptr;
    zlv_iocp_module.index = 5;
    zlv_iocp_module.ctx_index = 3;

    auto iocp = (zlv_event_module_t *) zlv_iocp_module.ctx;
    auto icf = (zlv_iocp_conf_t *) iocp->create_conf(&cycle);
    ASSERT_NE(icf, nullptr);
    ASSERT_EQ(iocp->init_conf(&cycle, icf), ZLV_CONF_OK);
    icf->post_acceptex = 3;
    event_confs[3] = icf;
    ecf.use = 3;

    zlv_listening_t *ls = listen_on_loopback(test_handler);
    ASSERT_EQ(zlv_event_process_init(&cycle), ZLV_OK);

    EXPECT_EQ(accept_event(ls)->handler, zlv_event_acceptex);
    EXPECT_EQ(cycle.free_connection_n, cycle.connection_n - 1 - 3) << "three accepts posted";

    connect_clients(ls, 2);

    for (int pass = 0; pass < 40 && accepted.size() < 2; pass++) {
        zlv_process_events_and_timers(&cycle);
    }

    ASSERT_EQ(accepted.size(), 2u);
    for (const accepted_t &a : accepted) {
        EXPECT_EQ(a.addr, "127.0.0.1");
        EXPECT_TRUE(a.write_ready);
        EXPECT_TRUE(a.own_log);
    }
    EXPECT_EQ(accepted[1].number, accepted[0].number + 1);

    // Each accepted connection was replaced by a fresh operation.
    EXPECT_EQ(cycle.free_connection_n, cycle.connection_n - 1 - 3);
    EXPECT_TRUE(at(ZLV_LOG_ALERT).empty());
    EXPECT_TRUE(at(ZLV_LOG_CRIT).empty());
}

} // namespace
