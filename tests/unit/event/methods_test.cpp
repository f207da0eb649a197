// methods_test.cpp -- the three notification methods: select's sets and
// limit, its counting and repair; WSAPoll's bits, its one entry per
// connection and its compaction; the completion port's handling of
// finished, aborted and reset operations, with the accept that a reset
// must give back.
#include <filesystem>
#include <fstream>
#include <thread>

#include "../os/io_fixture.h"
#include "core/zlv_cmdline.h"
#include "event/modules/zlv_iocp_module.h"
#include "os/winapi/zlv_w32_iocp.h"
#include "os/winapi/zlv_w32_select.h"
#include "os/winapi/zlv_w32_wsapoll.h"

#include <poll.h>

using namespace zlv_io_test;

// Drives the event methods one pass at a time, mostly over real loopback sockets, and compares
// what they post, store and log with what is expected. MethodsTest builds a cycle by hand and
// points the global zlv_cycle at it; start() then initialises one method, and the tests go through
// zlv_add_event, zlv_del_event and zlv_process_events to reach it. The completion port fixtures
// build on that with a counting handler and, for accepts, a small table of connection records.
// MethodDirectivesTest stands apart: it feeds configuration text to the parser and reads back the
// records. The posted queues and zlv_io are globals, so events are unlinked and unregistered
// before the objects holding them go away.
extern zlv_module_t zlv_select_module;
extern zlv_module_t zlv_poll_module;

namespace {

// A cycle with the events block's records: the event core, iocp, select
// and poll at context indexes 0 to 3.
class MethodsTest : public ::testing::Test {
  protected:
    // Fills in by hand what a parsed configuration would supply. No method is started here; a test
    // picks one with start(), or calls a module's functions without starting it.
    void
    SetUp() override
    {
        zlv_use_stderr = 0;
        zlv_time_init();
        platform_defaults();

        pool = zlv_create_pool(ZLV_DEFAULT_POOL_SIZE, &tlog.log);
        ASSERT_NE(pool, nullptr);

        // The indexes choose the slots in the configuration arrays below, so they must agree:
        // index 0 is the slot in conf_ctx, and the context indexes are the slots in event_confs.
        zlv_events_module.index = 0;
        zlv_event_core_module.ctx_index = 0;
        zlv_iocp_module.ctx_index = 1;
        zlv_select_module.ctx_index = 2;
        zlv_poll_module.ctx_index = 3;

        // More than select's 1024, so that the test that fills the read set runs into select's own
        // limit and not into the number of connections.
        ecf.connections = 1100;
        ecf.use = zlv_select_module.ctx_index;
        icf.threads = 0;
        icf.post_acceptex = 1;
        icf.acceptex_read = 1;

        // Only the event core and iocp have records. Slots 2 and 3, for select and poll, stay
        // null.
        event_confs[0] = &ecf;
        event_confs[1] = &icf;
        event_confs_p = event_confs;
        // A record is reached in steps: conf_ctx[0] gives event_confs_p, that gives event_confs,
        // and the module's ctx_index picks the entry. With ctx_index 1 the walk ends at icf.
        conf_ctx[0] = &event_confs_p;

        cycle.pool = pool;
        cycle.log = &tlog.log;
        cycle.conf_ctx = (void ****) conf_ctx;
        cycle.connection_n = ecf.connections;
        zlv_queue_init(&cycle.reusable_connections_queue);

        // The cycle is a member of the fixture and dies with it, so the global must get its former
        // value back in TearDown.
        saved_cycle = zlv_cycle;
        zlv_cycle = &cycle;
        zlv_process = ZLV_PROCESS_SINGLE;

        // The queues are globals that outlive a test. Starting them empty keeps a link into an
        // earlier test's freed event from being followed here.
        zlv_queue_init(&zlv_posted_accept_events);
        zlv_queue_init(&zlv_posted_next_events);
        zlv_queue_init(&zlv_posted_events);
        zlv_event_timer_init(&tlog.log);
    }

    // The method is shut down first, while the cycle it is handed, the pool and the global pointer
    // are all still in place. A test that never called start() leaves `method` null and skips that
    // step.
    void
    TearDown() override
    {
        if (method) {
            method->actions.done(&cycle);
        }
        zlv_cycle = saved_cycle;
        zlv_destroy_pool(pool);
    }

    // Calls init through the module's own table, because no event core start-up runs here to
    // choose a method. `method` is set before the check, so TearDown calls done even if init
    // failed.
    void
    start(zlv_module_t &m, zlv_msec_t timer = 0)
    {
        method = (zlv_event_module_t *) m.ctx;
        ASSERT_EQ(method->actions.init(&cycle, timer), ZLV_OK);
    }

    // `n` socket pairs whose connections wait for reading; nothing ready.
    void
    add_readers(int n)
    {
        // The loop indexes both vectors from 0 while appending, so it may be called only once per
        // test, with the vectors still empty.
        for (int i = 0; i < n; i++) {
            pairs.push_back(std::make_unique<tcp_pair_t>());
            conns.push_back(std::make_unique<test_conn_t>(pairs[i]->b, &tlog.log));
            // Cleared so that a flag found set after a pass was set by that pass.
            conns[i]->rev.ready = 0;
            conns[i]->wev.ready = 0;
            ASSERT_EQ(zlv_add_event(&conns[i]->rev, ZLV_READ_EVENT, 0), ZLV_OK);
        }
    }

    // Sends a byte to the given readers and waits until each has it.
    void
    make_readable(std::initializer_list<int> which)
    {
        // Sending follows the order of the list, which lets a caller make the sockets readable in
        // another order than that of their registration.
        for (int i : which) {
            send_all(pairs[i]->a, "r");
            int nread = 0;
            // The send may return before the byte can be read at the other end. Without this wait
            // a pass could start early and find only some of the sockets ready.
            while (nread < 1) {
                ASSERT_EQ(zlv_socket_nread(pairs[i]->b, &nread), 0);
            }
        }
    }

    // Goes from the last reader to the first. Where the readers hold the last entries in the same
    // order, each deletion then removes the final entry and nothing has to be moved into a hole.
    void
    del_readers()
    {
        for (int i = (int) conns.size() - 1; i >= 0; i--) {
            zlv_del_event(&conns[i]->rev, ZLV_READ_EVENT, 0);
        }
    }

    // Compares addresses: the link is embedded in the event, and zlv_queue_data gets from the link
    // back to the event. The queue is left as it was, and an empty one gives false at once because
    // its head is the sentinel.
    static bool
    posted_on(zlv_queue_t *q, zlv_event_t *ev)
    {
        for (zlv_queue_t *l = zlv_queue_head(q); l != zlv_queue_sentinel(q); l = zlv_queue_next(l))
        {
            if (zlv_queue_data(l, zlv_event_t, queue) == ev) {
                return true;
            }
        }
        return false;
    }

    test_log_t tlog{ZLV_LOG_INFO};
    zlv_pool_t *pool = nullptr;
    zlv_event_conf_t ecf{};
    zlv_iocp_conf_t icf{};
    void *event_confs[4] = {};
    void **event_confs_p = nullptr;
    void *conf_ctx[1] = {};
    zlv_cycle_t cycle{};
    volatile zlv_cycle_t *saved_cycle = nullptr;
    // Null until start() has run; TearDown relies on that.
    zlv_event_module_t *method = nullptr;
    // The vectors hold pointers so that growing them does not move the objects. The method has
    // been given the addresses of events in earlier entries while later ones are still being
    // added.
    std::vector<std::unique_ptr<tcp_pair_t>> pairs;
    std::vector<std::unique_ptr<test_conn_t>> conns;
};

// --- select ---

TEST(W32Select, SetKeepsTheWindowsLayoutAndRoomFor1024)
{
    w32_fd_set set;
    W32_FD_ZERO(&set);

    // Descriptor values are not limited, only the number of sockets.
    for (SOCKET s = 5000; s < 5000 + W32_FD_SETSIZE; s++) {
        // The values run from 5000 to 6023, which is 1024 sockets and fills the set exactly.
        W32_FD_SET(s, &set);
    }
    W32_FD_SET((SOCKET) 5000, &set);
    EXPECT_EQ(set.fd_count, 1024u) << "a socket already there is not added again";

    W32_FD_SET((SOCKET) 99999, &set);
    EXPECT_EQ(set.fd_count, 1024u) << "the 1025th does not fit";
    EXPECT_FALSE(W32_FD_ISSET(99999, &set));

    // 5001 sits in slot 1. Its removal shifts 5002 into that slot and brings 6023, the last one,
    // down from slot 1023 to 1022, where it must still be found.
    W32_FD_CLR((SOCKET) 5001, &set);
    EXPECT_EQ(set.fd_count, 1023u);
    EXPECT_EQ(set.fd_array[1], (SOCKET) 5002) << "later entries move down";
    EXPECT_TRUE(W32_FD_ISSET(6023, &set));
}

// Two different refusals: with no socket in any set the call fails with WSAEINVAL, and with a
// closed one it fails with WSAENOTSOCK. The select method has to avoid the first and recover from
// the second.
TEST(W32Select, EmptySetsAndBadSocketsAreRefused)
{
    w32_fd_set r;
    W32_FD_ZERO(&r);
    w32_timeval tv{0, 1000};
    EXPECT_EQ(w32_select(0, &r, nullptr, nullptr, &tv), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEINVAL);

    // Opening and closing a socket yields a number that was valid a moment ago and no longer names
    // one.
    zlv_socket_t s = zlv_socket(W32_AF_INET, W32_SOCK_STREAM);
    zlv_close_socket(s);
    W32_FD_SET(s, &r);
    EXPECT_EQ(w32_select(0, &r, nullptr, nullptr, &tv), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
}

// Fills the read direction to its limit, then checks that a refused event stays inactive, that the
// write direction has a limit of its own, and that a deletion makes room again.
TEST_F(MethodsTest, SelectRefusesThe1025thReadRegistration)
{
    start(zlv_select_module);
    // Starting the method also installs its table of socket calls and its flags in globals, which
    // these two checks read.
    EXPECT_EQ(zlv_io.recv, zlv_wsarecv);
    EXPECT_EQ(zlv_event_flags, (zlv_uint_t) ZLV_USE_LEVEL_EVENT);

    // Hides the fixture's vector of the same name. These objects are gone before TearDown runs, so
    // the test has to unregister them itself.
    std::vector<std::unique_ptr<test_conn_t>> conns;
    for (int i = 0; i < 1025; i++) {
        // The descriptors are made-up numbers, not open sockets. That is enough because
        // registering only files them and this test never runs a pass.
        conns.push_back(std::make_unique<test_conn_t>((zlv_socket_t) (100000 + i), &tlog.log));
    }

    for (int i = 0; i < 1024; i++) {
        ASSERT_EQ(zlv_add_event(&conns[i]->rev, ZLV_READ_EVENT, 0), ZLV_OK);
    }
    EXPECT_EQ(zlv_add_event(&conns[1024]->rev, ZLV_READ_EVENT, 0), ZLV_ERROR);
    EXPECT_TRUE(
        tlog.has(ZLV_LOG_ERR, "maximum number of descriptors supported by select() is 1024"));
    // A refused event must not look registered, or a later delete would try to take out an entry
    // that was never made.
    EXPECT_FALSE(conns[1024]->rev.active);

    // The limit is per direction.
    EXPECT_EQ(zlv_add_event(&conns[1024]->wev, ZLV_WRITE_EVENT, 0), ZLV_OK);

    // One freed place takes one more.
    ASSERT_EQ(zlv_del_event(&conns[0]->rev, ZLV_READ_EVENT, 0), ZLV_OK);
    // The deletion brought the read set from 1024 down to 1023 sockets, so the one refused before
    // now fits as the 1024th.
    EXPECT_EQ(zlv_add_event(&conns[1024]->rev, ZLV_READ_EVENT, 0), ZLV_OK);

    // The `active` flags decide what to delete: the first connection has lost its read event by
    // now, and the last one holds both a read and a write event.
    for (auto &c : conns) {
        if (c->rev.active) {
            zlv_del_event(&c->rev, ZLV_READ_EVENT, 0);
        }
        if (c->wev.active) {
            zlv_del_event(&c->wev, ZLV_WRITE_EVENT, 0);
        }
    }
}

// Read and write events share one index without gaps. Deleting an entry moves the last one into
// its place, and the moved event's own `index` has to follow, or its later deletion would hit the
// wrong entry.
TEST_F(MethodsTest, SelectIndexStaysDense)
{
    start(zlv_select_module);

    test_conn_t a(200, &tlog.log), b(201, &tlog.log), c(202, &tlog.log);
    ASSERT_EQ(zlv_add_event(&a.rev, ZLV_READ_EVENT, 0), ZLV_OK);
    ASSERT_EQ(zlv_add_event(&b.rev, ZLV_READ_EVENT, 0), ZLV_OK);
    ASSERT_EQ(zlv_add_event(&c.wev, ZLV_WRITE_EVENT, 0), ZLV_OK);
    // a, b and c got 0, 1 and 2 in the order of registration, although c is a write event.
    EXPECT_EQ(c.wev.index, 2u);

    ASSERT_EQ(zlv_del_event(&a.rev, ZLV_READ_EVENT, 0), ZLV_OK);
    EXPECT_EQ(a.rev.index, (zlv_uint_t) ZLV_INVALID_INDEX);
    EXPECT_EQ(c.wev.index, 0u) << "the last entry moved into the hole";
    EXPECT_EQ(b.rev.index, 1u);

    // Deleting what is not registered is harmless.
    EXPECT_EQ(zlv_del_event(&a.rev, ZLV_READ_EVENT, 0), ZLV_OK);

    // A second registration logs an alert but still returns ZLV_OK. The 768 in the message is
    // 0x300, the value of ZLV_READ_EVENT, which equals W32_POLLIN.
    EXPECT_EQ(zlv_add_event(&b.rev, ZLV_READ_EVENT, 0), ZLV_OK);
    EXPECT_TRUE(tlog.has(ZLV_LOG_ALERT, "select event fd:201 ev:768 is already set"));

    // The event is a read event but the kind asked for is write, 16 or 0x10 in the message. Such a
    // mismatch is an error and registers nothing, so a needs no deletion below.
    EXPECT_EQ(zlv_add_event(&a.rev, ZLV_WRITE_EVENT, 0), ZLV_ERROR);
    EXPECT_TRUE(tlog.has(ZLV_LOG_ALERT, "invalid select read event fd:200 ev:16"));

    zlv_del_event(&b.rev, ZLV_READ_EVENT, 0);
    zlv_del_event(&c.wev, ZLV_WRITE_EVENT, 0);
}

// select itself refuses empty sets, so with nothing registered the method has to wait out the 20
// ms in another way. A quiet log shows that the refused call was not made.
TEST_F(MethodsTest, SelectWithNothingRegisteredWaitsForTheTimer)
{
    start(zlv_select_module);

    EXPECT_EQ(zlv_process_events(&cycle, 20, ZLV_UPDATE_TIME), ZLV_OK);
    EXPECT_TRUE(zlv_queue_empty(&zlv_posted_events));
    EXPECT_TRUE(tlog.lines.empty());
}

TEST_F(MethodsTest, SelectPostsReadyEvents)
{
    start(zlv_select_module);

    tcp_pair_t p;
    test_conn_t tc(p.b, &tlog.log);
    tc.rev.ready = 0;
    tc.wev.ready = 0;
    // A value no pass would leave behind, so the -1 expected below must have been written by the
    // pass.
    tc.rev.available = 5;

    zlv_in_port_t port;
    zlv_socket_t ls = listen_loopback(&port);
    test_conn_t lc(ls, &tlog.log);
    // This flag decides the queue: the listening socket's event goes to zlv_posted_accept_events
    // and the others to zlv_posted_events.
    lc.rev.accept = 1;
    lc.rev.ready = 0;
    // Connected before the pass, so that the listening socket is already readable when select
    // looks.
    zlv_socket_t client = connect_loopback(port);

    ASSERT_EQ(zlv_add_event(&tc.rev, ZLV_READ_EVENT, 0), ZLV_OK);
    ASSERT_EQ(zlv_add_event(&tc.wev, ZLV_WRITE_EVENT, 0), ZLV_OK);
    ASSERT_EQ(zlv_add_event(&lc.rev, ZLV_READ_EVENT, 0), ZLV_OK);

    send_all(p.a, "x");
    int nread = 0;
    while (nread < 1) {
        ASSERT_EQ(zlv_socket_nread(p.b, &nread), 0);
    }

    // The 1000 ms are only an upper bound; the sockets are ready, so the pass returns early.
    EXPECT_EQ(zlv_process_events(&cycle, 1000, 0), ZLV_OK);

    EXPECT_TRUE(posted_on(&zlv_posted_events, &tc.rev));
    EXPECT_TRUE(posted_on(&zlv_posted_events, &tc.wev));
    EXPECT_TRUE(posted_on(&zlv_posted_accept_events, &lc.rev)) << "accept events apart";
    EXPECT_TRUE(tc.rev.ready);
    EXPECT_EQ(tc.rev.available, -1);
    EXPECT_TRUE(tc.wev.ready);
    EXPECT_FALSE(tlog.has(ZLV_LOG_ALERT, "select ready != events"));

    // The events live on this test's stack while the queues are global, so they are unlinked
    // first. The sockets are closed only after their events are unregistered, since a closed
    // socket left in a set makes the next pass fail.
    zlv_delete_posted_event(&tc.rev);
    zlv_delete_posted_event(&tc.wev);
    zlv_delete_posted_event(&lc.rev);
    zlv_del_event(&tc.rev, ZLV_READ_EVENT, 0);
    zlv_del_event(&tc.wev, ZLV_WRITE_EVENT, 0);
    zlv_del_event(&lc.rev, ZLV_READ_EVENT, 0);
    zlv_close_socket(client);
    zlv_close_socket(ls);
}

// Among many registered events, exactly the ready ones are posted, in the
// order of the index (not the order select reported them in), the write
// events by the write set and the read events by the read set alone.
TEST_F(MethodsTest, SelectPostsTheReadyEventsAmongIdleOnesInIndexOrder)
{
    start(zlv_select_module);

    // A fatal assertion inside a helper leaves only the helper. The wrapper ends the test as well,
    // before it indexes vectors that were not filled.
    ASSERT_NO_FATAL_FAILURE(add_readers(40));
    // Writable, with nothing to read: only its write event may be posted.
    ASSERT_EQ(zlv_add_event(&conns[3]->wev, ZLV_WRITE_EVENT, 0), ZLV_OK);

    // Made readable last first, so that the kernel's order is not the index's.
    ASSERT_NO_FATAL_FAILURE(make_readable({37, 21, 5, 30}));

    // Nothing is read between the rounds, so level-triggered select must report the same sockets
    // again, and `ready` flags left set by the first round must not keep the events from being
    // posted.
    for (int round = 0; round < 2; round++) {
        tlog.lines.clear();
        EXPECT_EQ(zlv_process_events(&cycle, 1000, 0), ZLV_OK);

        // The readers hold indexes 0 to 39 and the write event was added after them at 40, so it
        // comes last even though it belongs to connection 3.
        std::vector<zlv_event_t *> want = {&conns[5]->rev, &conns[21]->rev, &conns[30]->rev,
                                           &conns[37]->rev, &conns[3]->wev};
        std::vector<zlv_event_t *> got;
        for (zlv_queue_t *q = zlv_queue_head(&zlv_posted_events);
             q != zlv_queue_sentinel(&zlv_posted_events); q = zlv_queue_next(q))
        {
            got.push_back(zlv_queue_data(q, zlv_event_t, queue));
        }
        EXPECT_EQ(got, want) << "round " << round;
        // Connection 3 is registered for reading too and is only writable, so its read event must
        // stay untouched.
        EXPECT_FALSE(conns[3]->rev.ready);
        EXPECT_FALSE(tlog.has(ZLV_LOG_ALERT, "select ready != events"));

        // Emptying the queue makes the second round's list show only what that round posted.
        for (zlv_event_t *ev : got) {
            zlv_delete_posted_event(ev);
        }
    }

    // The write event holds the last index, so it goes first; del_readers() then finds the readers
    // in their original order.
    zlv_del_event(&conns[3]->wev, ZLV_WRITE_EVENT, 0);
    del_readers();
}

// A failed connect shows in the write and the exception set: two toward
// select's total, and the recount agrees.
TEST_F(MethodsTest, SelectCountsWritableAndExceptionTwice)
{
    start(zlv_select_module);

    // Listening on a port and closing it again gives a number with no listener behind it, so a
    // connect to it is refused.
    zlv_in_port_t port;
    zlv_socket_t ls = listen_loopback(&port);
    zlv_close_socket(ls);

    zlv_socket_t s = zlv_socket(W32_AF_INET, W32_SOCK_STREAM);
    ASSERT_EQ(zlv_nonblocking(s), 0);
    w32_sockaddr_in sin = loopback(port);
    int rc = w32_connect(s, (w32_sockaddr *) &sin, sizeof(sin));
    // The test needs a connect that fails after the call has returned. If it succeeds or fails
    // within the call, nothing is left for select to report and the case is skipped.
    if (rc == 0 || WSAGetLastError() != WSAEWOULDBLOCK) {
        zlv_close_socket(s);
        GTEST_SKIP() << "the connect did not stay in progress";
    }

    test_conn_t tc(s, &tlog.log);
    tc.wev.ready = 0;
    ASSERT_EQ(zlv_add_event(&tc.wev, ZLV_WRITE_EVENT, 0), ZLV_OK);

    // Raised only now, because the lines checked below are debug lines and the fixture's level
    // leaves them out.
    tlog.log.log_level = ZLV_LOG_INFO | ZLV_LOG_DEBUG_EVENT;
    EXPECT_EQ(zlv_process_events(&cycle, 1000, 0), ZLV_OK);

    EXPECT_TRUE(posted_on(&zlv_posted_events, &tc.wev));
    // One socket, counted once in the write set and once in the exception set. A recount that took
    // each socket only once would give 1 and raise the alert checked below.
    EXPECT_TRUE(tlog.has(ZLV_LOG_DEBUG, "select ready 2"));
    EXPECT_TRUE(tlog.has(ZLV_LOG_DEBUG, "select except " + std::to_string((int) s)));
    EXPECT_FALSE(tlog.has(ZLV_LOG_ALERT, "select ready != events"));

    zlv_delete_posted_event(&tc.wev);
    zlv_del_event(&tc.wev, ZLV_WRITE_EVENT, 0);
    zlv_close_socket(s);
}

// A socket closed without being unregistered makes the whole select call fail. The method must
// then find the culprit and drop it, or every later pass would fail the same way.
TEST_F(MethodsTest, SelectDropsSocketsThatAreGone)
{
    start(zlv_select_module);

    zlv_socket_t s = zlv_socket(W32_AF_INET, W32_SOCK_STREAM);
    test_conn_t tc(s, &tlog.log);
    ASSERT_EQ(zlv_add_event(&tc.rev, ZLV_READ_EVENT, 0), ZLV_OK);
    zlv_close_socket(s); // behind the method's back

    // The pass that meets the bad socket still reports an error, even though it repairs the sets.
    // The 10038 in the message is WSAENOTSOCK.
    EXPECT_EQ(zlv_process_events(&cycle, 10, 0), ZLV_ERROR);
    EXPECT_TRUE(tlog.has(ZLV_LOG_ALERT, "select() failed (10038: "));
    EXPECT_TRUE(tlog.has(ZLV_LOG_ALERT,
                         "invalid descriptor #" + std::to_string((int) s) + " in read fd_set"));

    // Nothing is left to wait on: the next pass waits for its timer.
    tlog.lines.clear();
    // The only socket was dropped, so this pass finds nothing registered and ends with its timer,
    // logging nothing.
    EXPECT_EQ(zlv_process_events(&cycle, 10, 0), ZLV_OK);
    EXPECT_TRUE(tlog.lines.empty());

    // The repair may have unregistered the event already; deleting it again does no harm.
    zlv_del_event(&tc.rev, ZLV_READ_EVENT, 0);
}

// --- WSAPoll ---

TEST(W32Poll, BitsAreTranslatedBothWays)
{
    // Requests going in: W32_POLLIN stands for normal and priority data together, so it becomes
    // two bits, while W32_POLLRDNORM alone becomes POLLIN only.
    struct {
        int16_t w32;
        int16_t linux_bits;
    } requests[] = {
        {W32_POLLRDNORM, POLLIN},
        {W32_POLLIN, POLLIN | POLLPRI},
        {W32_POLLPRI, POLLPRI},
        {W32_POLLOUT, POLLOUT},
        {W32_POLLWRBAND, POLLWRBAND},
        {W32_POLLIN | W32_POLLOUT, POLLIN | POLLPRI | POLLOUT},
        {0, 0},
    };
    for (auto &r : requests) {
        EXPECT_EQ(w32_poll_events_to_linux(r.w32), r.linux_bits) << std::hex << r.w32;
    }

    // Results coming back are cut down to what was asked. POLLPRI gives W32_POLLRDBAND to a caller
    // that asked for W32_POLLIN, but 0 to one that asked only for W32_POLLRDNORM.
    struct {
        int16_t linux_bits;
        int16_t requested;
        int16_t w32;
    } results[] = {
        {POLLIN, W32_POLLIN, W32_POLLRDNORM},
        {POLLIN, W32_POLLRDNORM, W32_POLLRDNORM},
        {POLLPRI, W32_POLLIN, W32_POLLRDBAND},
        {POLLPRI, W32_POLLRDNORM, 0},
        {POLLOUT, W32_POLLOUT, W32_POLLWRNORM},
        {POLLIN | POLLOUT, W32_POLLOUT, W32_POLLOUT},
        // Error, hang-up and invalid come whatever was asked.
        {POLLERR, W32_POLLIN, W32_POLLERR},
        {POLLHUP, W32_POLLOUT, W32_POLLHUP},
        {POLLNVAL, W32_POLLIN, W32_POLLNVAL},
        {POLLIN | POLLHUP | POLLERR, W32_POLLIN, W32_POLLRDNORM | W32_POLLHUP | W32_POLLERR},
    };
    for (auto &r : results) {
        EXPECT_EQ(w32_poll_revents_from_linux(r.linux_bits, r.requested), r.w32)
            << std::hex << r.linux_bits << " asked " << r.requested;
    }

    // The event kinds are these very bit sets.
    EXPECT_EQ(ZLV_READ_EVENT, W32_POLLIN);
    // The methods can put the event kind into a poll entry as it is, and the kinds printed in log
    // messages are these same values.
    EXPECT_EQ(ZLV_WRITE_EVENT, W32_POLLOUT);
}

// One bad request bit refuses the whole call, whereas a bad socket is reported only in its own
// entry and the other entries are still served.
TEST(W32Poll, ArgumentsAndEntries)
{
    WSAPOLLFD none[1];
    EXPECT_EQ(WSAPoll(none, 0, 0), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEINVAL);

    tcp_pair_t p;
    WSAPOLLFD bad{p.b, W32_POLLERR, 0};
    EXPECT_EQ(WSAPoll(&bad, 1, 0), SOCKET_ERROR) << "only request bits may be asked";
    EXPECT_EQ(WSAGetLastError(), WSAEINVAL);

    zlv_socket_t gone = zlv_socket(W32_AF_INET, W32_SOCK_STREAM);
    zlv_close_socket(gone);

    // The first two entries start with 0x7f in `revents`, so the values checked below must have
    // been written by the call, including the 0 of the skipped one.
    WSAPOLLFD fds[3] = {
        {p.b, W32_POLLOUT, 0x7f},
        {INVALID_SOCKET, W32_POLLIN, 0x7f},
        {gone, W32_POLLIN, 0},
    };
    // The result counts entries that have something to report: the writable socket and the invalid
    // one. The skipped entry does not count.
    EXPECT_EQ(WSAPoll(fds, 3, 1000), 2);
    EXPECT_EQ(fds[0].revents, W32_POLLWRNORM);
    EXPECT_EQ(fds[1].revents, 0) << "a negative socket is skipped";
    EXPECT_EQ(fds[2].revents, W32_POLLNVAL);
}

TEST_F(MethodsTest, PollWithNothingRegisteredWaitsForTheTimer)
{
    // The method calls WSAPoll through this pointer, so it has to be set before the first pass.
    zlv_wsapoll = WSAPoll;
    start(zlv_poll_module);
    EXPECT_EQ(zlv_io.recv, zlv_wsarecv);
    EXPECT_EQ(zlv_event_flags, (zlv_uint_t) ZLV_USE_LEVEL_EVENT);

    // WSAPoll refuses a count of 0, so the method must sleep through the 20 ms by other means.
    // Passing the empty array on would show up as a logged failure.
    EXPECT_EQ(zlv_process_events(&cycle, 20, ZLV_UPDATE_TIME), ZLV_OK);
    EXPECT_FALSE(tlog.has(ZLV_LOG_ALERT, "WSAPoll() failed"));
    EXPECT_TRUE(tlog.lines.empty());
}

// Where select keeps an entry per event, this method keeps one per connection and merges the bits
// of both events in it. Deleting one event must clear only its own bits.
TEST_F(MethodsTest, PollSharesOneEntryPerConnection)
{
    zlv_wsapoll = WSAPoll;
    start(zlv_poll_module);

    tcp_pair_t p;
    test_conn_t tc(p.b, &tlog.log);
    tc.rev.ready = 0;
    tc.wev.ready = 0;

    ASSERT_EQ(zlv_add_event(&tc.rev, ZLV_READ_EVENT, 0), ZLV_OK);
    ASSERT_EQ(zlv_add_event(&tc.wev, ZLV_WRITE_EVENT, 0), ZLV_OK);
    // Both events carry the number of the shared entry, 0, and the second registration adds no
    // entry.
    EXPECT_EQ(tc.rev.index, 0u);
    EXPECT_EQ(tc.wev.index, 0u);

    // Deleting the read event keeps the entry for the write event.
    ASSERT_EQ(zlv_del_event(&tc.rev, ZLV_READ_EVENT, 0), ZLV_OK);
    EXPECT_EQ(tc.rev.index, (zlv_uint_t) ZLV_INVALID_INDEX);
    EXPECT_EQ(tc.wev.index, 0u);

    // Real data waits on the socket, so the read event stays unposted only because its bits were
    // taken out, not for want of something to read. The loop waits for all 8 bytes.
    send_all(p.a, "readable");
    int nread = 0;
    while (nread < 8) {
        ASSERT_EQ(zlv_socket_nread(p.b, &nread), 0);
    }

    EXPECT_EQ(zlv_process_events(&cycle, 1000, 0), ZLV_OK);
    EXPECT_TRUE(posted_on(&zlv_posted_events, &tc.wev));
    EXPECT_FALSE(tc.rev.posted) << "its readable bits are gone from the entry";
    EXPECT_FALSE(tlog.has(ZLV_LOG_ALERT, "poll"));

    zlv_delete_posted_event(&tc.wev);
    zlv_del_event(&tc.wev, ZLV_WRITE_EVENT, 0);
    EXPECT_EQ(tc.wev.index, (zlv_uint_t) ZLV_INVALID_INDEX);

    // A second deletion logs an alert but returns ZLV_OK, so a caller does not have to treat it as
    // a failure.
    EXPECT_EQ(zlv_del_event(&tc.wev, ZLV_WRITE_EVENT, 0), ZLV_OK);
    EXPECT_TRUE(tlog.has(ZLV_LOG_ALERT, " is already deleted"));
}

// A hang-up is reported without being asked for and belongs to neither direction. With no read
// event registered it has to reach the write event, or the connection would never hear of it.
TEST_F(MethodsTest, PollHangupWithOnlyTheWriteEventPostsIt)
{
    zlv_wsapoll = WSAPoll;
    start(zlv_poll_module);

    tcp_pair_t p;
    test_conn_t tc(p.b, &tlog.log);
    tc.wev.ready = 0;

    // Make the socket unwritable first, so that only the hang-up tells.
    ASSERT_EQ(zlv_nonblocking(p.b), 0);
    std::string big(1 << 20, 'f');
    WSABUF wb{(ULONG) big.size(), big.data()};
    DWORD sent;
    // Sends until the call fails because the buffers are full; the other end never reads. The
    // socket must be non-blocking for this, or the last send would hang.
    while (WSASend(p.b, &wb, 1, &sent, 0, nullptr, nullptr) == 0) {
    }

    ASSERT_EQ(zlv_add_event(&tc.wev, ZLV_WRITE_EVENT, 0), ZLV_OK);
    // Done after the registration and with the socket still full, so it is the reset that ends the
    // wait in the pass below.
    p.reset_a();

    EXPECT_EQ(zlv_process_events(&cycle, 1000, 0), ZLV_OK);
    EXPECT_TRUE(posted_on(&zlv_posted_events, &tc.wev));
    EXPECT_TRUE(tc.wev.ready);
    EXPECT_FALSE(tc.rev.posted);

    zlv_delete_posted_event(&tc.wev);
    zlv_del_event(&tc.wev, ZLV_WRITE_EVENT, 0);
}

// Deleting a's entry 0 moves the last one, c's entry 2, into its place, while b keeps 1. Since c
// has two events on that entry, both indexes have to change together.
TEST_F(MethodsTest, PollMovesTheLastEntryIntoAFreedOne)
{
    zlv_wsapoll = WSAPoll;
    start(zlv_poll_module);

    tcp_pair_t p1, p2, p3;
    test_conn_t a(p1.b, &tlog.log), b(p2.b, &tlog.log), c(p3.b, &tlog.log);
    a.rev.ready = b.rev.ready = c.rev.ready = 0;
    c.wev.ready = 0;

    ASSERT_EQ(zlv_add_event(&a.rev, ZLV_READ_EVENT, 0), ZLV_OK);
    ASSERT_EQ(zlv_add_event(&b.rev, ZLV_READ_EVENT, 0), ZLV_OK);
    ASSERT_EQ(zlv_add_event(&c.rev, ZLV_READ_EVENT, 0), ZLV_OK);
    ASSERT_EQ(zlv_add_event(&c.wev, ZLV_WRITE_EVENT, 0), ZLV_OK);
    EXPECT_EQ(c.rev.index, 2u);

    ASSERT_EQ(zlv_del_event(&a.rev, ZLV_READ_EVENT, 0), ZLV_OK);
    EXPECT_EQ(c.rev.index, 0u);
    EXPECT_EQ(c.wev.index, 0u) << "both events of the moved connection follow";
    EXPECT_EQ(b.rev.index, 1u);

    // The moved entry still works.
    send_all(p3.a, "c");
    int nread = 0;
    while (nread < 1) {
        ASSERT_EQ(zlv_socket_nread(p3.b, &nread), 0);
    }
    // Shows that the entry was moved whole: its socket and bits must still lead to c, and b next
    // to it must stay quiet.
    EXPECT_EQ(zlv_process_events(&cycle, 1000, 0), ZLV_OK);
    EXPECT_TRUE(posted_on(&zlv_posted_events, &c.rev));
    EXPECT_FALSE(b.rev.posted);

    zlv_delete_posted_event(&c.rev);
    // The write event is registered as well and may have been posted in the same pass. The test
    // does not insist on it, but must not leave it linked.
    if (c.wev.posted) {
        zlv_delete_posted_event(&c.wev);
    }
    zlv_del_event(&b.rev, ZLV_READ_EVENT, 0);
    zlv_del_event(&c.rev, ZLV_READ_EVENT, 0);
    zlv_del_event(&c.wev, ZLV_WRITE_EVENT, 0);
}

// Ready entries among idle ones are posted in array order, whether the walk
// logs every entry it passes (debugging events) or passes the idle ones
// over quietly.
TEST_F(MethodsTest, PollPostsTheReadyEntriesAmongIdleOnesInOrder)
{
    zlv_wsapoll = WSAPoll;
    start(zlv_poll_module);

    // Nine entries, 0 to 8, with 6 and 8 ready. The last ready entry is also the last of the
    // array, so a walk that logs each entry it passes writes nine lines.
    constexpr int n = 9;
    ASSERT_NO_FATAL_FAILURE(add_readers(n));
    ASSERT_NO_FATAL_FAILURE(make_readable({6, 8}));

    for (bool debug : {false, true}) {
        // Cleared in each round so that the count of "poll: " lines below covers one pass only.
        tlog.lines.clear();
        tlog.log.log_level = debug ? ZLV_LOG_INFO | ZLV_LOG_DEBUG_EVENT : ZLV_LOG_INFO;
        EXPECT_EQ(zlv_process_events(&cycle, 1000, 0), ZLV_OK);

        zlv_queue_t *q = zlv_queue_head(&zlv_posted_events);
        ASSERT_NE(q, zlv_queue_sentinel(&zlv_posted_events));
        EXPECT_EQ(zlv_queue_data(q, zlv_event_t, queue), &conns[6]->rev);
        q = zlv_queue_next(q);
        ASSERT_NE(q, zlv_queue_sentinel(&zlv_posted_events));
        EXPECT_EQ(zlv_queue_data(q, zlv_event_t, queue), &conns[8]->rev);
        // The queue must end after the second event, so no idle entry was posted along with the
        // ready ones.
        EXPECT_EQ(zlv_queue_next(q), zlv_queue_sentinel(&zlv_posted_events));
        EXPECT_FALSE(tlog.has(ZLV_LOG_ALERT, "poll ready != events"));
        EXPECT_EQ(tlog.count(ZLV_LOG_DEBUG, "poll: "), debug ? (size_t) n : 0u)
            << "debugging, every entry up to the last ready one is logged";

        // The same two sockets are still readable in the next round, and their events have to be
        // off the queue to be posted afresh.
        zlv_delete_posted_event(&conns[6]->rev);
        zlv_delete_posted_event(&conns[8]->rev);
    }

    tlog.log.log_level = ZLV_LOG_INFO;
    del_readers();
}

TEST_F(MethodsTest, PollIsRefusedWithoutWSAPoll)
{
    // Calls init_conf directly and never starts the method, so TearDown has nothing to shut down.
    // The refusal depends on two things: `use` naming poll, and zlv_have_wsapoll being 0.
    auto poll = (zlv_event_module_t *) zlv_poll_module.ctx;
    zlv_uint_t saved = zlv_have_wsapoll;

    ecf.use = zlv_poll_module.ctx_index;
    zlv_have_wsapoll = 0;
    EXPECT_EQ(poll->init_conf(&cycle, nullptr), ZLV_CONF_ERROR);
    EXPECT_TRUE(tlog.has(ZLV_LOG_EMERG, "poll is not available on this platform"));

    zlv_have_wsapoll = 1;
    EXPECT_EQ(poll->init_conf(&cycle, nullptr), ZLV_CONF_OK);

    // Not chosen: no matter.
    ecf.use = zlv_select_module.ctx_index;
    zlv_have_wsapoll = 0;
    EXPECT_EQ(poll->init_conf(&cycle, nullptr), ZLV_CONF_OK);

    // A global that other tests read as well, so it is put back.
    zlv_have_wsapoll = saved;
}

// --- the completion port ---

int handled;

// Only counts and takes nothing from the connection, so the finished result stays there for the
// test to fetch with its own call.
void
count_handler(zlv_event_t *ev)
{
    handled++;
}

// Starts the completion port method for each test. Unlike the other two it does not post ready
// events here: a pass takes a finished operation from the port and calls the event's handler
// itself.
class IocpMethodTest : public MethodsTest {
  protected:
    void
    SetUp() override
    {
        // Must come first: it builds the cycle that start() hands to the method, and the iocp
        // record in it.
        MethodsTest::SetUp();
        handled = 0;
        start(zlv_iocp_module);
    }
};

TEST_F(IocpMethodTest, InitInstallsTheOverlappedTable)
{
    EXPECT_NE(zlv_iocp, nullptr);
    EXPECT_EQ(zlv_io.recv, zlv_overlapped_wsarecv);
    EXPECT_EQ(zlv_io.send_chain, zlv_overlapped_wsasend_chain);
    EXPECT_EQ(zlv_event_flags, (zlv_uint_t) ZLV_USE_IOCP_EVENT);
    // There is no deletion of single events with this method, which is why the tests below end
    // without zlv_del_event; del_conn is there for whole connections.
    EXPECT_EQ(zlv_event_actions.del, nullptr);
    EXPECT_NE(zlv_event_actions.del_conn, nullptr);

    // Nothing finished: the wait times out quietly.
    EXPECT_EQ(zlv_process_events(&cycle, 10, ZLV_UPDATE_TIME), ZLV_OK);
    EXPECT_TRUE(tlog.lines.empty());
}

// create_conf leaves the values unset and init_conf replaces only those that still are. The second
// half sets one value and unsets the other two to tell the cases apart.
TEST_F(IocpMethodTest, DefaultsOfTheDirectives)
{
    auto iocp = (zlv_event_module_t *) zlv_iocp_module.ctx;
    auto cf = (zlv_iocp_conf_t *) iocp->create_conf(&cycle);
    ASSERT_NE(cf, nullptr);
    EXPECT_EQ(cf->threads, ZLV_CONF_UNSET);
    EXPECT_EQ(iocp->init_conf(&cycle, cf), ZLV_CONF_OK);
    EXPECT_EQ(cf->threads, 0);
    EXPECT_EQ(cf->post_acceptex, 10);
    EXPECT_EQ(cf->acceptex_read, 1);

    cf->post_acceptex = 3;
    cf->acceptex_read = ZLV_CONF_UNSET;
    cf->threads = ZLV_CONF_UNSET;
    EXPECT_EQ(iocp->init_conf(&cycle, cf), ZLV_CONF_OK);
    EXPECT_EQ(cf->post_acceptex, 3) << "a set value stays";
    EXPECT_EQ(cf->acceptex_read, 1);
}

// The order is the reverse of select's: the read is posted first and the data comes later. The
// pass then reports the finished operation, and a second call to recv collects its result.
TEST_F(IocpMethodTest, FinishedReadCallsTheHandlerOnce)
{
    tcp_pair_t p;
    test_conn_t tc(p.b, &tlog.log);
    tc.rev.handler = count_handler;

    u_char buf[16];
    tc.c.recv = zlv_io.recv;
    ASSERT_EQ(tc.c.recv, zlv_overlapped_wsarecv);
    EXPECT_EQ(tc.c.recv(&tc.c, buf, sizeof(buf)), ZLV_AGAIN) << "posted";
    send_all(p.a, "ready now");

    EXPECT_EQ(zlv_process_events(&cycle, 1000, 0), ZLV_OK);
    EXPECT_EQ(handled, 1);
    EXPECT_TRUE(tc.rev.complete);
    EXPECT_TRUE(tc.rev.ready);
    // The length of "ready now", 9 bytes, known from the completion before recv is called.
    EXPECT_EQ(tc.rev.available, 9);

    EXPECT_EQ(tc.c.recv(&tc.c, buf, sizeof(buf)), 9);

    // The result was taken once and must not be announced again, so this short pass leaves the
    // count at 1.
    EXPECT_EQ(zlv_process_events(&cycle, 10, 0), ZLV_OK);
    EXPECT_EQ(handled, 1);
}

// Reads that finish within their call are taken at once up to a share per
// pass; the next one waits for the next pass, which hands it over like a
// completion, so a client that always has data waiting cannot keep the
// worker from its other work.
TEST_F(IocpMethodTest, AtOnceReadsBeyondThePassShareWaitForTheNextPass)
{
    tcp_pair_t p;
    test_conn_t tc(p.b, &tlog.log);
    tc.rev.handler = count_handler;
    tc.c.recv = zlv_io.recv;
    u_char buf[16];

    // A pass begins: the share is whole.
    EXPECT_EQ(zlv_process_events(&cycle, 0, 0), ZLV_OK);

    // Makes sure the bytes have arrived before recv is called, so that the read can finish within
    // the call. A read that came too early would return ZLV_AGAIN for the wrong reason and end the
    // count below.
    auto wait_bytes = [&](int want) {
        int nread = 0;
        while (nread < want) {
            ASSERT_EQ(zlv_socket_nread(p.b, &nread), 0);
        }
    };

    // Each read fills the buffer, so the socket may hold more and the next
    // read is tried at once too (after a short one it would wait for epoll).
    const char *full = "aaaaaaaaaaaaaaaa";
    // The text must be as long as the buffer, 16 bytes, for each read to be a full one.
    ASSERT_EQ(strlen(full), sizeof(buf));
    int taken = 0;
    for (;;) {
        send_all(p.a, full);
        wait_bytes((int) sizeof(buf));
        ssize_t n = tc.c.recv(&tc.c, buf, sizeof(buf));
        if (n == ZLV_AGAIN) {
            break;
        }
        ASSERT_EQ(n, (ssize_t) sizeof(buf));
        // Ends the test if the share never runs out; otherwise the loop would go on for good.
        ASSERT_LT(++taken, 1000);
    }
    // 64 reads were served at once and the 65th got ZLV_AGAIN, although its 16 bytes were there.
    // None of them went through the handler.
    EXPECT_EQ(taken, 64);
    EXPECT_EQ(handled, 0);
    EXPECT_TRUE(tc.rev.active);
    EXPECT_FALSE(tc.rev.ready);
    // The 65th read counts as posted, so `active` is set and another one may not be started before
    // its result is handed over.
    EXPECT_EQ(tc.c.recv(&tc.c, buf, sizeof(buf)), ZLV_AGAIN);
    EXPECT_TRUE(tlog.has(ZLV_LOG_ALERT, "second wsa post")) << "its result is still to come";

    // The next pass does not wait for it.
    zlv_msec_t before = zlv_current_msec;
    // The timer allows 5000 ms but the held result is already there. Less than 4000 ms on the
    // clock shows that the pass did not sleep; ZLV_UPDATE_TIME makes it refresh that clock.
    EXPECT_EQ(zlv_process_events(&cycle, 5000, ZLV_UPDATE_TIME), ZLV_OK);
    EXPECT_LT(zlv_current_msec - before, (zlv_msec_t) 4000);
    EXPECT_EQ(handled, 1);
    EXPECT_TRUE(tc.rev.complete);
    EXPECT_TRUE(tc.rev.ready);
    EXPECT_EQ(tc.rev.available, (int32_t) sizeof(buf));
    EXPECT_EQ(tc.c.recv(&tc.c, buf, sizeof(buf)), (ssize_t) sizeof(buf));
    EXPECT_EQ(buf[0], 'a');

    // And that pass has its share again.
    send_all(p.a, "bc");
    wait_bytes(2);
    // Served within the call again, with the 2 bytes that were sent, because the pass before it
    // renewed the share.
    EXPECT_EQ(tc.c.recv(&tc.c, buf, sizeof(buf)), 2);
}

// An operation cancelled on this side still sends a packet to the port. The pass must consume it
// without calling the handler and without treating it as a failure.
TEST_F(IocpMethodTest, AbortedOperationIsDroppedWithoutTheHandler)
{
    tcp_pair_t p;
    test_conn_t tc(p.b, &tlog.log);
    tc.rev.handler = count_handler;
    u_char buf[16];

    EXPECT_EQ(zlv_overlapped_wsarecv(&tc.c, buf, sizeof(buf)), ZLV_AGAIN);
    // CancelIo cancels only operations that the calling thread started, which holds here because
    // the read was posted from this same thread.
    ASSERT_TRUE(CancelIo((HANDLE) p.b));

    tlog.log.log_level = ZLV_LOG_INFO | ZLV_LOG_DEBUG_EVENT;
    EXPECT_EQ(zlv_process_events(&cycle, 1000, 0), ZLV_OK);
    EXPECT_EQ(handled, 0);
    EXPECT_TRUE(tlog.has(ZLV_LOG_DEBUG, "iocp: aborted event"));
    EXPECT_FALSE(tc.rev.complete) << "an aborted completion touches nothing";
    EXPECT_FALSE(tlog.has(ZLV_LOG_ALERT, "GetQueuedCompletionStatus"));
}

// The owner hears of a reset at once, and its read fails with the reset
// as the socket call reports it, logged by the connection's rules.
TEST_F(IocpMethodTest, ResetCallsTheHandlerWhoseReadFails)
{
    tcp_pair_t p;
    test_conn_t tc(p.b, &tlog.log);
    tc.rev.handler = count_handler;
    // Makes the connection log a reset at the info level, which is the level the message is looked
    // for below.
    tc.c.log_error = ZLV_ERROR_INFO;
    u_char buf[16];

    EXPECT_EQ(zlv_overlapped_wsarecv(&tc.c, buf, sizeof(buf)), ZLV_AGAIN);
    // The reset meets a read that is already pending, so it arrives as a failed completion and not
    // as the result of a new call.
    p.reset_a();

    EXPECT_EQ(zlv_process_events(&cycle, 1000, 0), ZLV_OK);
    EXPECT_EQ(handled, 1);
    EXPECT_TRUE(tc.rev.ready);
    EXPECT_TRUE(tc.rev.complete);
    // The pass keeps the error in the operation, and the read that follows returns it. The 10054
    // logged then is the same WSAECONNRESET.
    EXPECT_EQ(tc.rev.ovlp.error, (uint32_t) WSAECONNRESET);

    EXPECT_EQ(zlv_overlapped_wsarecv(&tc.c, buf, sizeof(buf)), ZLV_ERROR);
    EXPECT_TRUE(tc.rev.error);
    EXPECT_TRUE(tlog.has(ZLV_LOG_INFO, "WSARecv() failed (10054: "));
    EXPECT_FALSE(tlog.has(ZLV_LOG_ALERT, "GetQueuedCompletionStatus"));
}

// The operation in a packet is what leads to its event. With a null one there is no handler to
// call, so the pass logs an alert and returns ZLV_ERROR.
TEST_F(IocpMethodTest, PacketWithoutAnOperationIsAnError)
{
    EXPECT_TRUE(PostQueuedCompletionStatus(zlv_iocp, 0, ZLV_IOCP_IO, nullptr));

    EXPECT_EQ(zlv_process_events(&cycle, 1000, 0), ZLV_ERROR);
    EXPECT_TRUE(tlog.has(ZLV_LOG_ALERT, "GetQueuedCompletionStatus() returned no operation"));
    EXPECT_EQ(handled, 0);
}

// --- the accept that a reset must give back ---

std::vector<zlv_connection_t *> accepted;

// Keeps the connection that the engine hands over. From then on the fixture owns it, and TearDown
// closes it and destroys its pool.
void
accepted_handler(zlv_connection_t *c)
{
    accepted.push_back(c);
}

// Adds what an accept needs: a table of eight connection records and a listening socket with one
// accept already posted. The number of free records tells the tests whether one was lost or given
// back.
class IocpAcceptTest : public IocpMethodTest {
  protected:
    void
    SetUp() override
    {
        IocpMethodTest::SetUp();
        accepted.clear();

        // What the platform start-up fetches through WSAIoctl.
        zlv_acceptex = AcceptEx;
        zlv_getacceptexsockaddrs = GetAcceptExSockaddrs;

        constexpr zlv_uint_t N = 8;
        // Replaces the 1100 set by the base fixture, since the arrays here hold only 8 records.
        cycle.connection_n = N;
        cycle.connections = conns;
        cycle.read_events = revs;
        cycle.write_events = wevs;
        for (zlv_uint_t i = 0; i < N; i++) {
            conns[i] = {};
            revs[i] = {};
            wevs[i] = {};
            revs[i].closed = 1;
            revs[i].instance = 1;
            wevs[i].closed = 1;
            // While a record is free, `data` links it to the next one: 0 leads to 1, and so on up
            // to 7, which ends the list with null.
            conns[i].data = i + 1 < N ? &conns[i + 1] : nullptr;
            conns[i].read = &revs[i];
            conns[i].write = &wevs[i];
            conns[i].fd = ZLV_INVALID_SOCKET;
        }
        cycle.free_connections = conns;
        cycle.free_connection_n = N;

        ls.fd = listen_loopback(&port);
        sin = loopback(port);
        ls.sockaddr = (w32_sockaddr *) &sin;
        ls.socklen = sizeof(sin);
        ls.type = W32_SOCK_STREAM;
        ls.pool_size = 512;
        // Room for the first data of a client, which the accept receives together with the
        // connection.
        ls.post_accept_buffer_size = 64;
        ls.addr_text.data = (u_char *) "127.0.0.1:test";
        ls.addr_text.len = 14;
        // A copy, not a reference: a later change to tlog's level does not reach messages logged
        // through ls.log.
        ls.log = tlog.log;
        ls.handler = accepted_handler;

        lc = zlv_get_connection(ls.fd, &ls.log);
        ASSERT_NE(lc, nullptr);
        lc->listening = &ls;
        ls.connection = lc;
        lc->read->accept = 1;
        lc->read->log = &ls.log;
        // Ties the listening socket to the port. This has to happen before the accept is posted,
        // or its completion would not arrive there.
        ASSERT_EQ(zlv_add_event(lc->read, 0, ZLV_IOCP_ACCEPT), ZLV_OK);

        ASSERT_EQ(zlv_event_post_acceptex(&ls, 1), ZLV_OK);
        // One record went to the listening socket and one to the posted accept, so 6 of 8 are
        // free.
        ASSERT_EQ(cycle.free_connection_n, N - 2);
    }

    void
    TearDown() override
    {
        for (zlv_connection_t *c : accepted) {
            // Read before the close, because afterwards the record is back on the free list and
            // its fields may no longer be relied on. The close does not destroy the pool; that is
            // done here.
            zlv_pool_t *p = c->pool;
            zlv_close_connection(c);
            zlv_destroy_pool(p);
        }
        for (zlv_uint_t i = 0; i < cycle.connection_n; i++) {
            zlv_connection_t *c = &conns[i];
            // What still has a socket now is an accept that was posted and never finished. The
            // listening connection is passed over because its socket is closed on its own below.
            if (c->fd != ZLV_INVALID_SOCKET && c != lc) {
                zlv_pool_t *p = c->pool;
                zlv_close_socket(c->fd);
                c->fd = ZLV_INVALID_SOCKET;
                if (p) {
                    zlv_destroy_pool(p);
                }
            }
        }
        // Packets that the closes turned into 995 go with the port.
        zlv_close_socket(ls.fd);
        // Last, because it shuts the method down, and the port must outlive the operations that
        // the closes above have aborted.
        IocpMethodTest::TearDown();
    }

    // Hides the base fixture's vector of the same name; the cycle points into these arrays.
    zlv_connection_t conns[8];
    zlv_event_t revs[8];
    zlv_event_t wevs[8];
    zlv_listening_t ls{};
    w32_sockaddr_in sin{};
    zlv_in_port_t port = 0;
    zlv_connection_t *lc = nullptr;
};

// A client that connects and resets before sending anything would use up the one posted accept. If
// it were not replaced, no later client could be taken.
TEST_F(IocpAcceptTest, ResetBeforeTheFirstDataPutsAFreshAcceptBack)
{
    zlv_socket_t c1 = connect_loopback(port);
    // The accept is done and waits for data: let the engine take it.
    EXPECT_EQ(zlv_process_events(&cycle, 100, 0), ZLV_OK);
    // Linger switched on with a time of zero turns the close into a reset instead of an orderly
    // shutdown.
    w32_linger l{1, 0};
    w32_setsockopt(c1, W32_SOL_SOCKET, W32_SO_LINGER, (const char *) &l, sizeof(l));
    zlv_close_socket(c1);

    EXPECT_EQ(zlv_process_events(&cycle, 1000, 0), ZLV_OK);
    EXPECT_TRUE(accepted.empty());
    // 6 before and 6 after: the failed accept returned its record, making 7, and the new accept
    // took one again.
    EXPECT_EQ(cycle.free_connection_n, cycle.connection_n - 2)
        << "the record went back and a fresh accept took one";
    EXPECT_FALSE(tlog.has(ZLV_LOG_CRIT, "AcceptEx()"));

    // The fresh accept serves the next client.
    zlv_socket_t c2 = connect_loopback(port);
    // The accept finishes only when first data arrives, so the client has to send something before
    // the pass can hand it over.
    send_all(c2, "GET /");
    EXPECT_EQ(zlv_process_events(&cycle, 1000, 0), ZLV_OK);
    ASSERT_EQ(accepted.size(), 1u);
    zlv_connection_t *c = accepted[0];
    ASSERT_NE(c->buffer, nullptr);
    // The bytes came in with the accept itself and lie in the connection's buffer before the
    // handler has read anything.
    EXPECT_EQ(std::string((char *) c->buffer->pos, c->buffer->last - c->buffer->pos), "GET /");

    zlv_close_socket(c2);
}

// --- the directives, through the parser ---

class MethodDirectivesTest : public ::testing::Test {
  protected:
    // Sets every member again instead of trusting its initial value, because fresh() runs this
    // several times on the same object.
    void
    SetUp() override
    {
        zlv_use_stderr = 0;
        zlv_time_init();

        tlog.lines.clear();
        cycle = {};
        cf = {};
        for (void *&p : conf_ctx) {
            p = nullptr;
        }

        pool = zlv_create_pool(ZLV_DEFAULT_POOL_SIZE, &tlog.log);
        temp_pool = zlv_create_pool(ZLV_DEFAULT_POOL_SIZE, &tlog.log);
        ASSERT_NE(pool, nullptr);
        ASSERT_NE(temp_pool, nullptr);

        modules[0] = &zlv_events_module;
        modules[1] = &zlv_event_core_module;
        modules[2] = &zlv_iocp_module;
        modules[3] = &zlv_select_module;
        modules[4] = &zlv_poll_module;
        modules[5] = nullptr;
        // A module's index is its place in this list, and the null entry ends the walk. modules_n
        // is 5 and leaves that null out.
        for (zlv_uint_t i = 0; modules[i]; i++) {
            modules[i]->index = i;
        }

        cycle.pool = pool;
        cycle.log = &tlog.log;
        cycle.modules = modules;
        cycle.modules_n = 5;
        cycle.conf_ctx = (void ****) conf_ctx;
        ASSERT_EQ(zlv_array_init(&cycle.listening, pool, 1, sizeof(zlv_listening_t)), ZLV_OK);
        ASSERT_EQ(zlv_array_init(&cycle.config_dump, pool, 1, sizeof(zlv_conf_dump_t)), ZLV_OK);
        zlv_rbtree_init(&cycle.config_dump_rbtree, &cycle.config_dump_sentinel,
                        zlv_str_rbtree_insert_value);
        ASSERT_EQ(zlv_list_init(&cycle.open_files, pool, 2, sizeof(zlv_open_file_t)), ZLV_OK);

        cf.args = zlv_array_create(pool, 10, sizeof(zlv_str_t));
        cf.cycle = &cycle;
        cf.pool = pool;
        cf.temp_pool = temp_pool;
        cf.log = &tlog.log;
        // The same array that the cycle uses, so records created while parsing are found later
        // through cycle.conf_ctx.
        cf.ctx = conf_ctx;
        // Makes the parser start at the top level of a file, where the events block is allowed.
        cf.module_type = ZLV_CORE_MODULE;
        cf.command_type = ZLV_MAIN_CONF;

        saved_cycle = zlv_cycle;
        zlv_cycle = &cycle;
        saved_wsapoll = zlv_have_wsapoll;

        // The test's name is part of the directory, so two tests do not write the same file.
        // Removing it first clears away what an interrupted run left behind.
        dir = std::filesystem::temp_directory_path()
              / ("zlv_methods_test_"
                 + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        file = (dir / "main.conf").string();
    }

    void
    TearDown() override
    {
        zlv_have_wsapoll = saved_wsapoll;
        zlv_cycle = saved_cycle;
        std::filesystem::remove_all(dir);
        zlv_destroy_pool(temp_pool);
        zlv_destroy_pool(pool);
    }

    // A new cycle for the next case of a table.
    void
    fresh()
    {
        // TearDown puts the globals back before SetUp saves them again, so the values from before
        // the test are not lost however often this is called. The framework's own TearDown closes
        // the last round.
        TearDown();
        SetUp();
    }

    char *
    load(const std::string &text)
    {
        // The stream is a temporary and is closed at the end of this statement, so the text is in
        // the file before the parser opens it.
        std::ofstream(file, std::ios::binary) << text;
        // Points into `file` without copying, so that string must not change while the name is in
        // use.
        zlv_str_t name = {file.size(), (u_char *) file.data()};
        char *rv = zlv_conf_parse(&cf, &name);
        if (rv != ZLV_CONF_OK) {
            return rv;
        }
        auto core = (zlv_core_module_t *) zlv_events_module.ctx;
        // Checks and defaults that need the whole block run here, after a parse without errors. A
        // test therefore sees one result, whichever of the two steps refused the text.
        return core->init_conf(&cycle, nullptr);
    }

    // Meaningful only after load() has succeeded, since the parsed block is what creates the
    // record.
    zlv_iocp_conf_t *
    iocp()
    {
        return (zlv_iocp_conf_t *) zlv_event_get_conf(cycle.conf_ctx, zlv_iocp_module);
    }

    zlv_event_conf_t *
    core()
    {
        return (zlv_event_conf_t *) zlv_event_get_conf(cycle.conf_ctx, zlv_event_core_module);
    }

    test_log_t tlog{ZLV_LOG_INFO};
    zlv_pool_t *pool = nullptr;
    zlv_pool_t *temp_pool = nullptr;
    zlv_module_t *modules[6] = {};
    // One slot for each of the five modules, picked by the index that SetUp gives them.
    void *conf_ctx[5] = {};
    zlv_cycle_t cycle{};
    zlv_conf_t cf{};
    volatile zlv_cycle_t *saved_cycle = nullptr;
    zlv_uint_t saved_wsapoll = 0;
    std::filesystem::path dir;
    std::string file;
};

// Each row lists all three values, so a directive that also changed a neighbour would show. The
// first row gives the defaults 0, 10 and 1, and the last one names the directives in reverse
// order.
TEST_F(MethodDirectivesTest, EachDirectiveSetsOnlyItsOwnValue)
{
    struct {
        const char *text;
        zlv_int_t threads;
        zlv_int_t post_acceptex;
        zlv_flag_t acceptex_read;
    } cases[] = {
        {"events { }", 0, 10, 1},
        {"events { iocp_threads 4; }", 4, 10, 1},
        {"events { post_acceptex 3; }", 0, 3, 1},
        {"events { acceptex_read off; }", 0, 10, 0},
        {"events { acceptex_read on; post_acceptex 1; iocp_threads 2; }", 2, 1, 1},
    };

    for (auto &k : cases) {
        // A new cycle for each row, or the values set by one row would still stand in the next.
        fresh();
        ASSERT_EQ(load(k.text), ZLV_CONF_OK) << k.text;
        EXPECT_EQ(iocp()->threads, k.threads) << k.text;
        EXPECT_EQ(iocp()->post_acceptex, k.post_acceptex) << k.text;
        EXPECT_EQ(iocp()->acceptex_read, k.acceptex_read) << k.text;
    }
}

// Covers a repeated directive, a value that is no number, a flag that is neither on nor off, and a
// missing argument. The message is checked too, so that a refusal for another reason does not
// pass.
TEST_F(MethodDirectivesTest, BadValuesAreRefused)
{
    struct {
        const char *text;
        const char *message;
    } cases[] = {
        {"events { post_acceptex 3; post_acceptex 4; }",
         "\"post_acceptex\" directive is duplicate"},
        {"events { iocp_threads many; }", "invalid number"},
        {"events { acceptex_read maybe; }", "it must be \"on\" or \"off\""},
        {"events { post_acceptex; }", "invalid number of arguments in \"post_acceptex\""},
    };

    for (auto &k : cases) {
        fresh();
        EXPECT_EQ(load(k.text), ZLV_CONF_ERROR) << k.text;
        EXPECT_TRUE(tlog.has(ZLV_LOG_EMERG, k.message)) << k.text;
    }
}

TEST_F(MethodDirectivesTest, UseFindsTheMethodsByName)
{
    for (const char *name : {"select", "poll", "iocp"}) {
        fresh();
        // Set after fresh(), which restores the saved value, and needed so that poll is accepted
        // on any system.
        zlv_have_wsapoll = 1;
        ASSERT_EQ(load(std::string("events { use ") + name + "; }"), ZLV_CONF_OK) << name;
        EXPECT_STREQ((char *) core()->name, name);
    }

    fresh();
    zlv_have_wsapoll = 0;
    // The same refusal that PollIsRefusedWithoutWSAPoll gets from init_conf directly, here reached
    // from the text of a configuration.
    EXPECT_EQ(load("events { use poll; }"), ZLV_CONF_ERROR);
    EXPECT_TRUE(tlog.has(ZLV_LOG_EMERG, "poll is not available on this platform"));
}

} // namespace
