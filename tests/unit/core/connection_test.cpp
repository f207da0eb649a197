// connection_test.cpp -- listening sockets and connection records: the
// listening record's defaults and text, binding with the five retries on an
// address in use (and silence under -t), who listens, no shared ports,
// inherited sockets, configuring and closing listening sockets, the free
// list, the reusable queue and its drain, closing connections, the logging
// rules for socket errors, the local address and TCP_NODELAY.
//
// The cycle is a small fake with a pool, a log whose writer captures every
// line, a listening array and, for the connection tests, worker arrays
// built the way a worker builds them. Sockets are real loopback sockets.
#include "core/zlv_core.h"
#include "core/zlv_cmdline.h"
#include "event/zlv_event.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

// The cycle builder defines the process's current cycle; this weak one
// lets the test stand alone and gives way to it when it is linked in.
__attribute__((weak)) volatile zlv_cycle_t *zlv_cycle;

namespace {

// One captured log entry, as cut up by capture_writer. The tests compare both parts exactly, so a
// change in the wording or level of a log call shows up as a failure here.
struct line_t {
    std::string level;
    std::string text; // the message with its error part, without the line end
};

// The writer is a plain function and gets no fixture, so it finds its destination through this
// pointer. SetUp points it at the fixture's lines and TearDown clears it, so nothing may log
// through capture_writer outside that span.
std::vector<line_t> *captured;

// Finds the level and the message by searching for three markers in order: " [", then "] ", then
// the first ": " after that. The line must contain all three. For "T [warn] 7: msg: x" lb is 1, rb
// is 7 and colon is 10, which gives "warn" and "msg: x". Later colons stay in the message, because
// the search stops at the first one after the level.
void
capture_writer(zlv_log_t *log, zlv_uint_t level, u_char *buf, size_t len)
{
    std::string s((char *) buf, len);
    size_t lb = s.find(" [");
    size_t rb = s.find("] ", lb);
    size_t colon = s.find(": ", rb);
    if (!s.empty() && s.back() == '\n') {
        // Dropping the last character does not move the three positions found above, so they
        // remain valid.
        s.pop_back();
    }
    captured->push_back({s.substr(lb + 2, rb - lb - 2), s.substr(colon + 2)});
}

// Builds the tail that a logged message carries for a system error: a space, then the number, a
// colon and the text in parentheses. The length comes from the end pointer that zlv_strerror
// returns, so the buffer needs no terminating zero.
std::string
error_text(zlv_err_t err)
{
    u_char buf[256];
    u_char *p = zlv_strerror(err, buf, sizeof(buf));
    return " (" + std::to_string(err) + ": " + std::string((char *) buf, p - buf) + ")";
}

// Takes a dotted IPv4 text and a port in host byte order and stores both in network order. Port 0
// lets the system choose a free port at bind time; local_port then tells which one it was. The
// result is a value, so callers keep it in a variable while they pass its address on.
zlv_sockaddr_t
inet_addr_port(const char *text, uint16_t port)
{
    zlv_sockaddr_t sa{};
    sa.sockaddr_in.sin_family = W32_AF_INET;
    sa.sockaddr_in.sin_port = w32_htons(port);
    sa.sockaddr_in.sin_addr.s_addr = zlv_inet_addr((const u_char *) text, strlen(text));
    return sa;
}

// Returns the port in host byte order, ready for inet_addr_port or for building expected text. The
// address starts zeroed, so a failed call reports a test failure and yields 0.
uint16_t
local_port(zlv_socket_t s)
{
    zlv_sockaddr_t sa{};
    int len = sizeof(sa);
    EXPECT_EQ(w32_getsockname(s, &sa.sockaddr, &len), 0);
    return w32_ntohs(sa.sockaddr_in.sin_port);
}

// A listener on 127.0.0.1 that does not let anyone share its port.
zlv_socket_t
exclusive_listener(uint16_t *port)
{
    // No address reuse option is set between creating and binding. The caller owns the returned
    // socket and has to close it, which the tests do by adding it to sockets.
    zlv_socket_t s = zlv_socket(W32_AF_INET, W32_SOCK_STREAM);
    EXPECT_NE(s, ZLV_INVALID_SOCKET);
    zlv_sockaddr_t sa = inet_addr_port("127.0.0.1", 0);
    EXPECT_EQ(w32_bind(s, &sa.sockaddr, sizeof(w32_sockaddr_in)), 0);
    EXPECT_EQ(w32_listen(s, 16), 0);
    *port = local_port(s);
    return s;
}

// A number that names no socket of the process.
constexpr zlv_socket_t junk_socket = 999999;

// Fixture that puts a fake cycle behind the process globals for one test and takes it away
// afterwards. Tests add listening records with listen_on, or connection records with make_worker,
// call the function under test, and then look at the cycle's counters and at lines. GoogleTest
// builds a new fixture object for each test, so lines and the record arrays start empty.
class ConnectionTest : public ::testing::Test {
  protected:
    void
    SetUp() override
    {
        zlv_time_init();
        zlv_pid = zlv_getpid();
        zlv_use_stderr = 0;
        zlv_test_config = 0;
        // The tests open sockets as the process that holds them.
        zlv_process = ZLV_PROCESS_MASTER;
        // The event layer starts with no method flags and an empty table of operations. A test
        // that closes a connection with a registered event installs its own del first, or sets up
        // a case in which no deletion is made.
        zlv_event_flags = 0;
        zlv_event_actions = {};

        captured = &lines;
        log.log_level = ZLV_LOG_DEBUG; // every level, no debug areas
        log.writer = capture_writer;

        // The pool comes before the listening array, which takes its memory from it. It also gets
        // the address of log, so log has to outlive it.
        pool = zlv_create_pool(4096, &log);
        ASSERT_NE(pool, nullptr);

        cycle.pool = pool;
        cycle.log = &log;
        ASSERT_EQ(zlv_array_init(&cycle.listening, pool, 4, sizeof(zlv_listening_t)), ZLV_OK);
        // An empty queue is a head linked to itself, so it has to be initialised before anything
        // is inserted or tested for emptiness.
        zlv_queue_init(&cycle.reusable_connections_queue);

        cf.cycle = &cycle;
        cf.pool = pool;
        cf.log = &log;

        // zlv_get_connection takes no cycle argument, so the functions under test reach the fake
        // cycle through this global.
        zlv_cycle = &cycle;

        // The timer tree is global while its sentinel belongs to the fixture. Initialising it for
        // each test drops any link to a node or sentinel of the previous one.
        zlv_rbtree_init(&zlv_event_timer_rbtree, &timer_sentinel, zlv_rbtree_insert_timer_value);
    }

    void
    TearDown() override
    {
        zlv_process = ZLV_PROCESS_SINGLE;
        zlv_listening_t *ls = (zlv_listening_t *) cycle.listening.elts;
        // Closes what zlv_open_listening_sockets opened. Inherited sockets are left out because
        // the test that makes them also lists them in sockets, and closing a number twice could
        // hit another socket. Ignored records may hold a number that is no socket at all.
        for (zlv_uint_t i = 0; i < cycle.listening.nelts; i++) {
            if (ls[i].fd != ZLV_INVALID_SOCKET && !ls[i].ignore && !ls[i].inherited) {
                zlv_close_socket(ls[i].fd);
            }
        }
        for (zlv_socket_t s : sockets) {
            zlv_close_socket(s);
        }
        // The listening array lives in this pool, so the loop over its records has to come first.
        zlv_destroy_pool(pool);
        // The cycle is a member of the fixture and dies with it, so the global must not keep its
        // address.
        zlv_cycle = nullptr;
        zlv_test_config = 0;
        zlv_event_flags = 0;
        zlv_event_actions = {};
        // Cleared last, because the log is still attached to the pool and the calls above may
        // write to it.
        captured = nullptr;
    }

    // The arrays and free list of a worker with n connection records.
    void
    make_worker(zlv_uint_t n)
    {
        // Refilling the three arrays makes earlier connection and event pointers stale, so a test
        // takes its records after this call and not before. From here on the arrays keep their
        // size, and the addresses handed to the cycle stay valid.
        conns.assign(n, zlv_connection_t{});
        revs.assign(n, zlv_event_t{});
        wevs.assign(n, zlv_event_t{});

        for (zlv_uint_t i = 0; i < n; i++) {
            revs[i].closed = 1;
            // Only the read event starts with instance 1. Taking a record for the first time
            // leaves 0 in both events, so the write event's bit follows the read event's.
            revs[i].instance = 1;
            wevs[i].closed = 1;
            // A free record uses data as the link to the next free one. With n = 3 the chain is
            // conns[0], conns[1], conns[2], null, so records are handed out from index 0 upwards.
            conns[i].data = i + 1 < n ? &conns[i + 1] : nullptr;
            conns[i].read = &revs[i];
            conns[i].write = &wevs[i];
            conns[i].fd = ZLV_INVALID_SOCKET;
        }

        cycle.connection_n = n;
        cycle.connections = conns.data();
        cycle.read_events = revs.data();
        cycle.write_events = wevs.data();
        // For n = 0 the list head is null, which means no free record.
        cycle.free_connections = n ? conns.data() : nullptr;
        cycle.free_connection_n = n;
    }

    // Creates a record the way the configuration does and gives it a log to be configured from. It
    // opens nothing; that is left to zlv_open_listening_sockets. The pointer refers into the
    // listening array, which is set up for four records, so treat it as valid only while the array
    // stays within that.
    zlv_listening_t *
    listen_on(const char *addr, uint16_t port)
    {
        zlv_sockaddr_t sa = inet_addr_port(addr, port);
        zlv_listening_t *ls = zlv_create_listening(&cf, &sa.sockaddr, sizeof(w32_sockaddr_in));
        EXPECT_NE(ls, nullptr);
        ls->logp = &log;
        return ls;
    }

    // Picks the messages of one level in the order they were written. Tests that care about the
    // order across levels walk lines themselves.
    std::vector<std::string>
    texts(const std::string &level) const
    {
        std::vector<std::string> t;
        for (const line_t &l : lines) {
            if (l.level == level) {
                t.push_back(l.text);
            }
        }
        return t;
    }

    zlv_log_t log{};
    std::vector<line_t> lines;
    zlv_pool_t *pool = nullptr;
    zlv_cycle_t cycle{};
    zlv_conf_t cf{};
    // Marks the end of each branch of the timer tree. The tree counts as empty when its root is
    // this node.
    zlv_rbtree_node_t timer_sentinel{};
    // Three parallel arrays: connection i uses revs[i] for reading and wevs[i] for writing.
    std::vector<zlv_connection_t> conns;
    std::vector<zlv_event_t> revs;
    std::vector<zlv_event_t> wevs;
    std::vector<zlv_socket_t> sockets; // closed at the end
};

// ---------------------------------------------------------------- listening

TEST_F(ConnectionTest, CreateListeningDefaultsAndText)
{
    struct case_t {
        bool ipv6;
        const char *addr;
        uint16_t port;
        const char *text;
        size_t max_len;
    };
    const case_t cases[] = {
        {false, "192.0.2.1", 80, "192.0.2.1:80", 15},
        {false, "0.0.0.0", 8080, "0.0.0.0:8080", 15},
        {true, "::1", 443, "[::1]:443", 45},
        {true, "2001:db8::17", 65535, "[2001:db8::17]:65535", 45},
    };

    for (const case_t &t : cases) {
        SCOPED_TRACE(t.text);

        zlv_sockaddr_t sa{};
        zlv_socklen_t len;
        if (t.ipv6) {
            sa.sockaddr_in6.sin6_family = W32_AF_INET6;
            sa.sockaddr_in6.sin6_port = w32_htons(t.port);
            ASSERT_EQ(zlv_inet6_addr((const u_char *) t.addr, strlen(t.addr),
                                     sa.sockaddr_in6.sin6_addr.w32_s6_addr),
                      ZLV_OK);
            // The length differs by family and is checked again below as the record's socklen, so
            // it must match the member of the union that was filled.
            len = sizeof(w32_sockaddr_in6);
        } else {
            sa = inet_addr_port(t.addr, t.port);
            len = sizeof(w32_sockaddr_in);
        }

        zlv_uint_t before = cycle.listening.nelts;
        zlv_listening_t *ls = zlv_create_listening(&cf, &sa.sockaddr, len);
        ASSERT_NE(ls, nullptr);
        EXPECT_EQ(cycle.listening.nelts, before + 1);

        EXPECT_EQ(std::string((char *) ls->addr_text.data, ls->addr_text.len), t.text);
        EXPECT_EQ(ls->addr_text_max_len, t.max_len);
        EXPECT_EQ(ls->fd, ZLV_INVALID_SOCKET);
        EXPECT_EQ(ls->type, W32_SOCK_STREAM);
        EXPECT_EQ(ls->backlog, 511);
        EXPECT_EQ(ls->rcvbuf, -1);
        EXPECT_EQ(ls->sndbuf, -1);
        EXPECT_EQ(ls->socklen, len);
        // The address is the record's own copy.
        EXPECT_NE((void *) ls->sockaddr, (void *) &sa);
        // Only len bytes are compared, since the union is larger than an IPv4 address and the
        // record need not hold the rest.
        EXPECT_EQ(memcmp(ls->sockaddr, &sa, len), 0);
        // The flags are added up so that one check covers all five: any flag that is set makes the
        // sum nonzero.
        EXPECT_EQ(ls->open + ls->remain + ls->ignore + ls->inherited + ls->listen, 0u);
    }

    EXPECT_EQ(zlv_clone_listening(&cf, (zlv_listening_t *) cycle.listening.elts), ZLV_OK);
}

TEST_F(ConnectionTest, CreateListeningNeverCopiesMoreThanAnAddress)
{
    // The length passed is 64 although only an IPv4 address is filled in. The record must come
    // back with ZLV_SOCKADDRLEN as its length, and the text must still be read correctly from the
    // front of the buffer.
    u_char big[64] = {};
    zlv_sockaddr_t sa = inet_addr_port("192.0.2.9", 9);
    memcpy(big, &sa, sizeof(w32_sockaddr_in));

    zlv_listening_t *ls = zlv_create_listening(&cf, (w32_sockaddr *) big, sizeof(big));
    ASSERT_NE(ls, nullptr);
    EXPECT_EQ(ls->socklen, ZLV_SOCKADDRLEN);
    EXPECT_EQ(std::string((char *) ls->addr_text.data, ls->addr_text.len), "192.0.2.9:9");
}

// The master listens on what it opens, so that clients queue while its
// workers come and go; a test only binds, so that it queues nobody; a
// worker opens nothing: it has what the master passed.
TEST_F(ConnectionTest, WhoListens)
{
    // The result column is what a client's connect returns. A bound socket that does not listen
    // refuses the client, which is how the third case tells binding from listening.
    struct {
        zlv_uint_t process;
        zlv_uint_t test;
        int result;
    } cases[] = {
        {ZLV_PROCESS_MASTER, 0, 0},
        {ZLV_PROCESS_SINGLE, 0, 0},
        {ZLV_PROCESS_MASTER, 1, SOCKET_ERROR},
    };

    for (auto &t : cases) {
        SCOPED_TRACE(std::to_string(t.process) + (t.test ? " -t" : ""));
        zlv_process = t.process;
        zlv_test_config = t.test;
        // Rewinds the array, so that the open call sees just the record added for this case.
        cycle.listening.nelts = 0;
        zlv_listening_t *ls = listen_on("127.0.0.1", 0);

        ASSERT_EQ(zlv_open_listening_sockets(&cycle), ZLV_OK);
        ASSERT_NE(ls->fd, ZLV_INVALID_SOCKET);
        // The socket passes from the record to the sockets list, which closes it at the end. The
        // record's fd is cleared after the connect so that it is not closed from both places.
        sockets.push_back(ls->fd);

        zlv_socket_t client = zlv_socket(W32_AF_INET, W32_SOCK_STREAM);
        sockets.push_back(client);
        zlv_sockaddr_t to = inet_addr_port("127.0.0.1", local_port(ls->fd));
        EXPECT_EQ(w32_connect(client, &to.sockaddr, sizeof(w32_sockaddr_in)), t.result);
        ls->fd = ZLV_INVALID_SOCKET;
    }
    cycle.listening.nelts = 0;
}

TEST_F(ConnectionTest, AWorkerOpensNoSocketOfItsOwn)
{
    // The role is changed after SetUp made the process a master. Nothing gets bound, so the
    // message shows the configured port 0 and not one chosen by the system.
    zlv_process = ZLV_PROCESS_WORKER;
    zlv_listening_t *ls = listen_on("127.0.0.1", 0);

    EXPECT_EQ(zlv_open_listening_sockets(&cycle), ZLV_ERROR);
    EXPECT_EQ(ls->fd, ZLV_INVALID_SOCKET);
    EXPECT_EQ(texts("emerg"),
              std::vector<std::string>{
                  "no listening socket for 127.0.0.1:0 was inherited from the master"});
}

TEST_F(ConnectionTest, OpenListeningSocket)
{
    zlv_listening_t *ls = listen_on("127.0.0.1", 0);
    ls->backlog = 7;

    ASSERT_EQ(zlv_open_listening_sockets(&cycle), ZLV_OK);
    EXPECT_NE(ls->fd, ZLV_INVALID_SOCKET);
    // The flag is more than a note that the socket listens: zlv_configure_listening_sockets calls
    // listen() again for a record that has it, as ConfigureFailuresAreLoggedAndIgnored shows.
    EXPECT_EQ(ls->listen, 1u);
    EXPECT_TRUE(lines.empty());

    // Non-blocking: accepting with nobody waiting does not block.
    EXPECT_EQ(w32_accept(ls->fd, nullptr, nullptr), INVALID_SOCKET);
    EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);

    // And it listens: a client gets through.
    zlv_socket_t client = zlv_socket(W32_AF_INET, W32_SOCK_STREAM);
    sockets.push_back(client);
    zlv_sockaddr_t to = inet_addr_port("127.0.0.1", local_port(ls->fd));
    EXPECT_EQ(w32_connect(client, &to.sockaddr, sizeof(w32_sockaddr_in)), 0);

    // A second call opens nothing new.
    zlv_socket_t fd = ls->fd;
    // A record that already has a socket is passed over, so the call can be repeated after more
    // records are added without disturbing the open ones.
    ASSERT_EQ(zlv_open_listening_sockets(&cycle), ZLV_OK);
    EXPECT_EQ(ls->fd, fd);
}

TEST_F(ConnectionTest, SkippedRecordsAreNotOpened)
{
    // Both records have an address that could be bound and no socket yet, so it is the flag alone
    // that keeps them from being opened.
    zlv_listening_t *ignored = listen_on("127.0.0.1", 0);
    ignored->ignore = 1;
    zlv_listening_t *inherited = listen_on("127.0.0.1", 0);
    inherited->inherited = 1;

    ASSERT_EQ(zlv_open_listening_sockets(&cycle), ZLV_OK);
    EXPECT_EQ(ignored->fd, ZLV_INVALID_SOCKET);
    EXPECT_EQ(inherited->fd, ZLV_INVALID_SOCKET);
}

// SO_REUSEADDR lets nobody join a socket that listens: not even another
// listening socket of the same process and configuration.
TEST_F(ConnectionTest, AListenedPortIsInUseForASecondSocket)
{
    zlv_listening_t *first = listen_on("127.0.0.1", 0);
    ASSERT_EQ(zlv_open_listening_sockets(&cycle), ZLV_OK);
    uint16_t port = local_port(first->fd);

    // The second record asks for the port the system gave the first. In the next open call the
    // first record is skipped because it has its socket, and only the second is tried, through all
    // its retries.
    zlv_listening_t *second = listen_on("127.0.0.1", port);
    EXPECT_EQ(zlv_open_listening_sockets(&cycle), ZLV_ERROR);
    EXPECT_EQ(second->fd, ZLV_INVALID_SOCKET);
    EXPECT_EQ(texts("emerg").back(), "still could not bind()");
}

TEST_F(ConnectionTest, BusyPortIsTriedFiveTimesThenFails)
{
    // The port is held by a socket outside the cycle for the whole test, so every retry meets the
    // same error and the number of attempts is exact.
    uint16_t port;
    zlv_socket_t holder = exclusive_listener(&port);
    sockets.push_back(holder);

    zlv_listening_t *ls = listen_on("127.0.0.1", port);
    const std::string addr = "127.0.0.1:" + std::to_string(port);

    EXPECT_EQ(zlv_open_listening_sockets(&cycle), ZLV_ERROR);
    EXPECT_EQ(ls->fd, ZLV_INVALID_SOCKET);

    // Each of the five attempts gives an emerg line and then a notice, and one final emerg line
    // follows: 5 * 2 + 1 = 11 lines.
    std::vector<std::string> expected;
    for (int i = 0; i < 5; i++) {
        expected.push_back("emerg: bind() to " + addr + " failed" + error_text(WSAEADDRINUSE));
        expected.push_back("notice: try again to bind() after 500ms");
    }
    expected.push_back("emerg: still could not bind()");

    // The level is put in front of each text so that the interleaving of emerg and notice lines is
    // checked too, which texts() would lose.
    std::vector<std::string> got;
    for (const line_t &l : lines) {
        got.push_back(l.level + ": " + l.text);
    }
    EXPECT_EQ(got, expected);
}

TEST_F(ConnectionTest, BusyPortUnderConfigurationTestIsSilent)
{
    uint16_t port;
    zlv_socket_t holder = exclusive_listener(&port);
    sockets.push_back(holder);

    zlv_listening_t *ls = listen_on("127.0.0.1", port);
    zlv_test_config = 1;

    // ZLV_OK does not mean here that every record has a socket: under a configuration test a busy
    // address is passed over and its record keeps the invalid fd.
    EXPECT_EQ(zlv_open_listening_sockets(&cycle), ZLV_OK);
    EXPECT_EQ(ls->fd, ZLV_INVALID_SOCKET);
    EXPECT_TRUE(lines.empty());
}

TEST_F(ConnectionTest, OtherBindErrorsFailAtOnce)
{
    // Not an address of this host.
    zlv_listening_t *ls = listen_on("192.0.2.1", 80);
    // A second record that could be opened follows the bad one. It stays closed, which shows that
    // the first hard failure ends the whole call.
    zlv_listening_t *after = listen_on("127.0.0.1", 0);

    EXPECT_EQ(zlv_open_listening_sockets(&cycle), ZLV_ERROR);
    // Fetched again from the array, since adding the second record may have moved the first.
    ls = (zlv_listening_t *) cycle.listening.elts;
    EXPECT_EQ(ls[0].fd, ZLV_INVALID_SOCKET);
    EXPECT_EQ(after->fd, ZLV_INVALID_SOCKET);

    // A single line means that there was no retry: retries belong to an address in use, not to an
    // address the host does not have.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, "emerg");
    EXPECT_EQ(lines[0].text, "bind() to 192.0.2.1:80 failed" + error_text(WSAEADDRNOTAVAIL));
}

TEST_F(ConnectionTest, ConfigureListeningSockets)
{
    zlv_listening_t *ls = listen_on("127.0.0.1", 0);
    ASSERT_EQ(zlv_open_listening_sockets(&cycle), ZLV_OK);

    // This log differs from the fixture's in its level, so that the check on ls->log can tell
    // which log was copied. It still writes through capture_writer, so failures would be seen.
    zlv_log_t block_log{};
    block_log.log_level = ZLV_LOG_WARN;
    block_log.writer = capture_writer;
    ls->logp = &block_log;
    ls->rcvbuf = 65536;
    ls->sndbuf = 32768;
    ls->keepalive = ZLV_KEEPALIVE_ON;
    // Raised after the socket was opened. The configuring call listens again with the new value,
    // which has to work on a socket that already listens.
    ls->backlog = 64;

    zlv_configure_listening_sockets(&cycle);

    EXPECT_EQ(ls->log.log_level, (zlv_uint_t) ZLV_LOG_WARN);
    EXPECT_TRUE(lines.empty());

    int value = 0;
    int len = sizeof(value);
    ASSERT_EQ(w32_getsockopt(ls->fd, W32_SOL_SOCKET, W32_SO_KEEPALIVE, (char *) &value, &len), 0);
    EXPECT_EQ(value, 1);
    // getsockopt also writes to len, so it is set again before each call.
    len = sizeof(value);
    ASSERT_EQ(w32_getsockopt(ls->fd, W32_SOL_SOCKET, W32_SO_RCVBUF, (char *) &value, &len), 0);
    // The system may grant a larger buffer than asked for, so this is a lower bound and not an
    // equality.
    EXPECT_GE(value, 65536);

    // Configuring may be repeated, and switching keepalive off is an action of its own: the option
    // set by the first call has to be cleared by the second.
    ls->keepalive = ZLV_KEEPALIVE_OFF;
    zlv_configure_listening_sockets(&cycle);
    len = sizeof(value);
    ASSERT_EQ(w32_getsockopt(ls->fd, W32_SOL_SOCKET, W32_SO_KEEPALIVE, (char *) &value, &len), 0);
    EXPECT_EQ(value, 0);
}

TEST_F(ConnectionTest, ConfigureFailuresAreLoggedAndIgnored)
{
    zlv_listening_t *ls = listen_on("192.0.2.5", 80);
    // Every call on this number fails with WSAENOTSOCK, so each option that is tried leaves
    // exactly one line.
    ls->fd = junk_socket;
    ls->rcvbuf = 1024;
    ls->sndbuf = 2048;
    ls->keepalive = ZLV_KEEPALIVE_OFF;
    // Without this flag the listen() call and its line would not occur.
    ls->listen = 1;
    ls->backlog = 9;

    zlv_configure_listening_sockets(&cycle);
    // The number is no socket, so it is removed before TearDown would try to close it.
    ls->fd = ZLV_INVALID_SOCKET;

    const std::string e = error_text(WSAENOTSOCK);
    // The order of the lines is the order of the calls. All four being present shows that a failed
    // call does not stop the ones after it. ZLV_KEEPALIVE_OFF reaches the system as 0.
    const std::vector<std::string> expected = {
        "setsockopt(SO_RCVBUF, 1024) 192.0.2.5:80 failed, ignored" + e,
        "setsockopt(SO_SNDBUF, 2048) 192.0.2.5:80 failed, ignored" + e,
        "setsockopt(SO_KEEPALIVE, 0) 192.0.2.5:80 failed, ignored" + e,
        "listen() to 192.0.2.5:80, backlog 9 failed, ignored" + e,
    };
    EXPECT_EQ(texts("alert"), expected);
    EXPECT_EQ(lines.size(), expected.size());
}

TEST_F(ConnectionTest, CloseListeningSockets)
{
    make_worker(4);

    zlv_listening_t *a = listen_on("127.0.0.1", 0);
    zlv_listening_t *b = listen_on("127.0.0.1", 0);
    // The pointers are fetched again after records are added, because growing the array may move
    // them.
    a = (zlv_listening_t *) cycle.listening.elts;
    zlv_listening_t *ignored = listen_on("127.0.0.1", 0);
    a = (zlv_listening_t *) cycle.listening.elts;
    b = a + 1;
    ignored->ignore = 1;
    ASSERT_EQ(zlv_open_listening_sockets(&cycle), ZLV_OK);

    // Only the first record gets a connection, so the close has to cope both with a record that
    // has one and with one that has none.
    zlv_connection_t *c = zlv_get_connection(a->fd, &log);
    ASSERT_NE(c, nullptr);
    a->connection = c;
    c->listening = a;
    EXPECT_EQ(cycle.free_connection_n, 3u);

    zlv_socket_t fa = a->fd, fb = b->fd;
    // Closing the listening sockets must also drop the accept mutex state, since there is nothing
    // left to accept on.
    zlv_use_accept_mutex = 1;
    zlv_accept_mutex_held = 1;

    zlv_close_listening_sockets(&cycle);

    // The array is emptied by its count alone. The records' memory remains in the pool, which is
    // why their fields can still be read through a and b below.
    EXPECT_EQ(cycle.listening.nelts, 0u);
    EXPECT_EQ(a->fd, ZLV_INVALID_SOCKET);
    EXPECT_EQ(b->fd, ZLV_INVALID_SOCKET);
    EXPECT_EQ(c->fd, ZLV_INVALID_SOCKET);
    // One of four records was taken, leaving 3, and the close gives it back. It goes to the head
    // of the free list, so it is the next one to be handed out.
    EXPECT_EQ(cycle.free_connection_n, 4u);
    EXPECT_EQ(cycle.free_connections, c);
    EXPECT_EQ(zlv_use_accept_mutex, 0u);
    EXPECT_EQ(zlv_accept_mutex_held, 0u);
    EXPECT_TRUE(lines.empty());

    // The sockets are gone.
    EXPECT_EQ(zlv_close_socket(fa), SOCKET_ERROR);
    EXPECT_EQ(zlv_close_socket(fb), SOCKET_ERROR);
}

// Under the completion port there is no event to delete (the method has
// no such operation): closing the socket ends its posted accepts.
TEST_F(ConnectionTest, CloseListeningSocketsUnderTheCompletionPort)
{
    make_worker(2);
    zlv_listening_t *ls = listen_on("127.0.0.1", 0);
    ASSERT_EQ(zlv_open_listening_sockets(&cycle), ZLV_OK);

    zlv_connection_t *c = zlv_get_connection(ls->fd, &log);
    ASSERT_NE(c, nullptr);
    ls->connection = c;
    c->listening = ls;
    // An active event would normally have to be deleted, but the table of operations is empty
    // here. An attempt to delete it would call a null pointer, so getting through the call shows
    // that the step is skipped.
    c->read->active = 1;
    zlv_socket_t fd = ls->fd;

    zlv_event_flags = ZLV_USE_IOCP_EVENT;
    zlv_close_listening_sockets(&cycle);

    EXPECT_EQ(cycle.listening.nelts, 0u);
    EXPECT_EQ(ls->fd, ZLV_INVALID_SOCKET);
    EXPECT_EQ(cycle.free_connection_n, 2u);
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(zlv_close_socket(fd), SOCKET_ERROR);
}

// ---------------------------------------------------------------- inherited

TEST_F(ConnectionTest, InheritedSockets)
{
    // A socket of a family the program does not serve (netlink needs no
    // privileges), a number that is no socket, and a good listener.
    zlv_socket_t odd = WSASocketW(16, 3, 0, nullptr, 0, 0);
    // Where such a socket cannot be made, the test goes on without that part.
    if (odd != INVALID_SOCKET) {
        sockets.push_back(odd);
    }

    zlv_socket_t good = zlv_socket(W32_AF_INET, W32_SOCK_STREAM);
    sockets.push_back(good);
    // A size set by the test, so that a value read back from the socket can be told from the
    // record's default of -1.
    int rcvbuf = 40000;
    ASSERT_EQ(
        w32_setsockopt(good, W32_SOL_SOCKET, W32_SO_RCVBUF, (const char *) &rcvbuf, sizeof(rcvbuf)),
        0);
    zlv_sockaddr_t sa = inet_addr_port("127.0.0.1", 0);
    ASSERT_EQ(w32_bind(good, &sa.sockaddr, sizeof(w32_sockaddr_in)), 0);
    ASSERT_EQ(w32_listen(good, 5), 0);
    uint16_t port = local_port(good);

    // The odd socket goes last because it may be absent. The junk number is then record 0 and the
    // good listener record 1 in either case.
    std::vector<zlv_socket_t> numbers = {junk_socket, good};
    if (odd != INVALID_SOCKET) {
        numbers.push_back(odd);
    }

    // What start-up makes of the ZELVA variable: zeroed records that hold
    // a socket and are marked inherited.
    for (zlv_socket_t s : numbers) {
        zlv_listening_t *ls = (zlv_listening_t *) zlv_array_push(&cycle.listening);
        ASSERT_NE(ls, nullptr);
        // The new element is cleared by hand so that fields other than fd and inherited start from
        // zero and not from whatever the memory held.
        zlv_memzero(ls, sizeof(zlv_listening_t));
        ls->fd = s;
        ls->inherited = 1;
    }

    // A bad socket does not make the call fail. Its record is marked ignore and stays in the
    // array, so the indexes below still match numbers.
    ASSERT_EQ(zlv_set_inherited_sockets(&cycle), ZLV_OK);

    zlv_listening_t *ls = (zlv_listening_t *) cycle.listening.elts;

    EXPECT_EQ(ls[0].ignore, 1u);

    EXPECT_EQ(ls[1].ignore, 0u);
    EXPECT_EQ(std::string((char *) ls[1].addr_text.data, ls[1].addr_text.len),
              "127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(ls[1].addr_text_max_len, 15u);
    EXPECT_EQ(ls[1].socklen, sizeof(w32_sockaddr_in));
    EXPECT_EQ(ls[1].type, W32_SOCK_STREAM);
    // The socket was put to listen with 5, but the record gets the default 511. The buffer sizes,
    // on the other hand, are read from the socket.
    EXPECT_EQ(ls[1].backlog, 511);
    EXPECT_GE(ls[1].rcvbuf, 40000);
    EXPECT_GT(ls[1].sndbuf, 0);

    std::vector<std::string> crit = {"getsockname() of the inherited socket #999999 failed"
                                     + error_text(WSAENOTSOCK)};
    // The lines come in record order: first the number that is no socket, then the unsupported
    // family if that socket exists.
    if (odd != INVALID_SOCKET) {
        EXPECT_EQ(ls[2].ignore, 1u);
        crit.push_back("the inherited socket #" + std::to_string((int) odd)
                       + " has an unsupported protocol family");
    }
    EXPECT_EQ(texts("crit"), crit);
    EXPECT_EQ(lines.size(), crit.size());

    // Records that are ignored or inherited are never opened again, and
    // closing leaves the ignored ones alone.
    ASSERT_EQ(zlv_open_listening_sockets(&cycle), ZLV_OK);
    EXPECT_EQ(ls[1].fd, good);
}

TEST_F(ConnectionTest, NoInheritedSockets)
{
    EXPECT_EQ(zlv_set_inherited_sockets(&cycle), ZLV_OK);
    EXPECT_TRUE(lines.empty());
}

// ---------------------------------------------------------------- records

TEST_F(ConnectionTest, GetConnectionTakesTheHeadAndFlipsInstance)
{
    make_worker(3);

    // 11 is only a number stored in the record. No socket call is made on it, and the test frees
    // the record without closing it.
    zlv_connection_t *c = zlv_get_connection(11, &log);
    ASSERT_EQ(c, &conns[0]);
    EXPECT_EQ(cycle.free_connection_n, 2u);
    EXPECT_EQ(cycle.free_connections, &conns[1]);

    EXPECT_EQ(c->fd, (zlv_socket_t) 11);
    EXPECT_EQ(c->log, &log);
    EXPECT_EQ(c->read, &revs[0]);
    EXPECT_EQ(c->write, &wevs[0]);
    // While the record was free, data linked it to conns[1]. That link has to be gone, or the new
    // owner would find a stale pointer there.
    EXPECT_EQ(c->data, nullptr);

    for (zlv_event_t *ev : {c->read, c->write}) {
        EXPECT_EQ(ev->instance, 0u); // the read event started with 1
        EXPECT_EQ(ev->index, (zlv_uint_t) ZLV_INVALID_INDEX);
        EXPECT_EQ(ev->data, c);
        EXPECT_EQ(ev->closed, 0u);
    }
    EXPECT_EQ(c->read->write, 0u);
    EXPECT_EQ(c->write->write, 1u);

    // Each reuse of the record differs from the one before.
    c->read->ready = 1;
    c->fd = ZLV_INVALID_SOCKET;
    zlv_free_connection(c);
    EXPECT_EQ(cycle.free_connections, c);
    EXPECT_EQ(cycle.free_connection_n, 3u);

    // The free list works as a stack, so the record just freed comes back first. Its instance bit
    // has gone from 1 to 0 to 1 over the two uses.
    zlv_connection_t *again = zlv_get_connection(12, &log);
    ASSERT_EQ(again, c);
    EXPECT_EQ(again->read->instance, 1u);
    EXPECT_EQ(again->write->instance, 1u);
    EXPECT_EQ(again->read->ready, 0u);
}

TEST_F(ConnectionTest, OutOfConnections)
{
    make_worker(2);

    // With two records and none reusable, the third request has nothing to reclaim. It returns
    // null and leaves one alert line, without a warning about reuse.
    ASSERT_NE(zlv_get_connection(1, &log), nullptr);
    ASSERT_NE(zlv_get_connection(2, &log), nullptr);
    EXPECT_EQ(zlv_get_connection(3, &log), nullptr);

    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, "alert");
    EXPECT_EQ(lines[0].text, "2 worker_connections are not enough");
}

// The owner of a reusable test connection: closes it when asked, and
// records the order.
std::vector<zlv_connection_t *> *closed_order;

// Called by the drain and by zlv_close_idle_connections, both of which set close before they call
// the read handler. The handler itself has to release the record. closed_order must point to a
// vector before this can run.
void
closing_handler(zlv_event_t *ev)
{
    zlv_connection_t *c = (zlv_connection_t *) ev->data;
    EXPECT_EQ(c->close, 1u);
    closed_order->push_back(c);
    zlv_close_connection(c);
}

// An owner that moves on instead of closing: it stays reusable.
void
lingering_handler(zlv_event_t *ev)
{
    zlv_connection_t *c = (zlv_connection_t *) ev->data;
    closed_order->push_back(c);
    // The request to close is withdrawn and the connection goes back into the queue, so the drain
    // finds it there again and has gained no record.
    c->close = 0;
    zlv_reusable_connection(c, 1);
}

TEST_F(ConnectionTest, ReusableQueueAndWaitingCounter)
{
    make_worker(4);
    // The counter is a global statistic that other tests may have changed, so the checks are made
    // against its value at the start.
    zlv_atomic_uint_t waiting = zlv_atomic_load(zlv_stat_waiting);

    zlv_connection_t *a = zlv_get_connection(1, &log);
    zlv_connection_t *b = zlv_get_connection(2, &log);

    zlv_reusable_connection(a, 1);
    zlv_reusable_connection(b, 1);
    EXPECT_EQ(cycle.reusable_connections_n, 2u);
    EXPECT_EQ(zlv_atomic_load(zlv_stat_waiting), waiting + 2);
    // Newest at the head.
    EXPECT_EQ(zlv_queue_head(&cycle.reusable_connections_queue), &b->queue);
    EXPECT_EQ(zlv_queue_last(&cycle.reusable_connections_queue), &a->queue);

    // Made reusable again: moved to the head, counted once.
    zlv_reusable_connection(a, 1);
    EXPECT_EQ(cycle.reusable_connections_n, 2u);
    EXPECT_EQ(zlv_queue_head(&cycle.reusable_connections_queue), &a->queue);
    EXPECT_EQ(zlv_atomic_load(zlv_stat_waiting), waiting + 2);

    // Each change undoes exactly one insertion: the queue count and the waiting counter move
    // together, and the repeated call changes neither.
    zlv_reusable_connection(a, 0);
    zlv_reusable_connection(a, 0); // not in the queue: nothing to undo
    EXPECT_EQ(a->reusable, 0u);
    EXPECT_EQ(cycle.reusable_connections_n, 1u);
    EXPECT_EQ(zlv_atomic_load(zlv_stat_waiting), waiting + 1);

    zlv_reusable_connection(b, 0);
    EXPECT_TRUE(zlv_queue_empty(&cycle.reusable_connections_queue));
    EXPECT_EQ(zlv_atomic_load(zlv_stat_waiting), waiting);
}

TEST_F(ConnectionTest, DrainClosesTheOldestReusableConnections)
{
    // The expected number is an eighth of the reusable connections, rounded down, but at least 1
    // and at most 32. So 7 / 8 = 0 becomes 1, 255 / 8 gives 31, 256 / 8 gives 32, and 1000 / 8 =
    // 125 is cut to 32.
    struct case_t {
        zlv_uint_t connections;
        zlv_uint_t reusable;
        size_t closed; // by the one call that finds records scarce
    };
    const case_t cases[] = {
        {512, 5, 1},    {512, 7, 1},    {512, 8, 1},      {512, 200, 25},
        {512, 255, 31}, {512, 256, 32}, {1100, 1000, 32},
    };

    for (const case_t &t : cases) {
        SCOPED_TRACE(std::to_string(t.connections) + "/" + std::to_string(t.reusable));
        lines.clear();
        // The time of the last warning is reset so that every case gets its own warning, even when
        // all of them run in the same second.
        cycle.connections_reuse_time = 0;
        // The old queue links into the record arrays that make_worker is about to refill, so it is
        // emptied first.
        zlv_queue_init(&cycle.reusable_connections_queue);
        cycle.reusable_connections_n = 0;
        make_worker(t.connections);

        std::vector<zlv_connection_t *> order;
        closed_order = &order;

        std::vector<zlv_connection_t *> reusable;
        for (zlv_uint_t i = 0; i < t.reusable; i++) {
            // The number only has to differ from ZLV_INVALID_SOCKET, because closing a record with
            // that value would be refused as already closed.
            zlv_connection_t *c = zlv_get_connection(ZLV_INVALID_SOCKET - 1, &log);
            ASSERT_NE(c, nullptr);
            c->shared = 1; // no socket behind it to close
            c->read->handler = closing_handler;
            zlv_reusable_connection(c, 1);
            reusable.push_back(c);
        }

        // Take records until the next one finds them scarce: at most
        // connection_n / 16 free.
        while (cycle.free_connection_n > t.connections / 16 + 1) {
            ASSERT_NE(zlv_get_connection(ZLV_INVALID_SOCKET - 1, &log), nullptr);
        }
        EXPECT_TRUE(order.empty());
        // For 512 records the limit is 512 / 16 = 32. The loop stops with 33 free, this call finds
        // 33 and leaves 32 without a drain, and the next call finds 32 and drains.
        ASSERT_NE(zlv_get_connection(ZLV_INVALID_SOCKET - 1, &log), nullptr); // free = n/16
        EXPECT_TRUE(order.empty());

        ASSERT_NE(zlv_get_connection(ZLV_INVALID_SOCKET - 1, &log), nullptr);
        ASSERT_EQ(order.size(), t.closed);
        for (size_t i = 0; i < order.size(); i++) {
            EXPECT_EQ(order[i], reusable[i]); // oldest first
        }
        // A closed connection leaves the queue as well: 1000 reusable with 32 closed leaves 968.
        EXPECT_EQ(cycle.reusable_connections_n, t.reusable - t.closed);

        const std::vector<std::string> warn = {
            std::to_string(t.connections)
            + " worker_connections are not enough, reusing connections"};
        EXPECT_EQ(texts("warn"), warn);

        // A second drain in the same second writes no second warning.
        order.clear();
        // How many calls this takes depends on what the first drain gained. After 25 were closed
        // there are 32 + 25 - 1 = 56 free, so 24 calls pass before one finds 32 and drains again.
        while (order.empty()) {
            ASSERT_NE(zlv_get_connection(ZLV_INVALID_SOCKET - 1, &log), nullptr);
        }
        EXPECT_EQ(texts("warn").size(), 1u);
    }
}

TEST_F(ConnectionTest, DrainAsksTheLastOneAgainWhenNothingWasFreed)
{
    make_worker(16);

    std::vector<zlv_connection_t *> order;
    closed_order = &order;

    zlv_connection_t *c = nullptr;
    // Takes all 16 records while nothing is reusable, so the free list is empty when the real
    // request comes.
    for (int i = 0; i < 16; i++) {
        c = zlv_get_connection(ZLV_INVALID_SOCKET - 1, &log);
        ASSERT_NE(c, nullptr);
    }
    // The first record taken is the only reusable one.
    zlv_connection_t *idle = &conns[0];
    idle->read->handler = lingering_handler;
    // One reusable connection gives a batch of 1. Its handler puts it straight back, so it is
    // still at the tail when the drain looks again.
    zlv_reusable_connection(idle, 1);

    EXPECT_EQ(zlv_get_connection(ZLV_INVALID_SOCKET - 1, &log), nullptr);

    // The handler is asked twice within one request: once in the normal batch, and once more
    // because the free list was still empty. After that the request gives up with null and an
    // alert, so a connection that will not close cannot hold it in a loop.
    ASSERT_EQ(order.size(), 2u);
    EXPECT_EQ(order[0], idle);
    EXPECT_EQ(order[1], idle);
    EXPECT_EQ(texts("alert"), std::vector<std::string>{"16 worker_connections are not enough"});
}

TEST_F(ConnectionTest, CloseIdleConnections)
{
    make_worker(4);

    std::vector<zlv_connection_t *> order;
    closed_order = &order;

    zlv_connection_t *idle = zlv_get_connection(ZLV_INVALID_SOCKET - 1, &log);
    zlv_connection_t *busy = zlv_get_connection(ZLV_INVALID_SOCKET - 1, &log);
    for (zlv_connection_t *c : {idle, busy}) {
        c->shared = 1;
        c->read->handler = closing_handler;
    }
    // Only this one is marked. The busy connection has the same closing handler, so calling it by
    // mistake would show up in order.
    idle->idle = 1;
    // A free record that still says idle is not asked.
    conns[3].idle = 1;
    conns[3].read->handler = closing_handler;

    // The free record conns[3] is passed over even though its idle bit is set; what marks it as
    // free is its invalid fd. Two of four records were taken and one comes back, which gives 3.
    zlv_close_idle_connections(&cycle);

    EXPECT_EQ(order, std::vector<zlv_connection_t *>{idle});
    EXPECT_EQ(busy->close, 0u);
    EXPECT_EQ(cycle.free_connection_n, 3u);
}

// ---------------------------------------------------------------- closing

struct del_call_t {
    // The arguments of one call to the event method's del operation, kept so that a test can check
    // which events were removed, in which order and with which flags.
    zlv_event_t *ev;
    zlv_int_t event;
    zlv_uint_t flags;
};

std::vector<del_call_t> *del_calls;
std::vector<zlv_connection_t *> *del_conn_calls;

zlv_int_t
record_del(zlv_event_t *ev, zlv_int_t event, zlv_uint_t flags)
{
    del_calls->push_back({ev, event, flags});
    // Clears the active bit, as the close may rely on the event being unregistered after a
    // successful call.
    ev->active = 0;
    return ZLV_OK;
}

zlv_int_t
record_del_conn(zlv_connection_t *c, zlv_uint_t flags)
{
    EXPECT_EQ(flags, (zlv_uint_t) ZLV_CLOSE_EVENT);
    del_conn_calls->push_back(c);
    return ZLV_OK;
}

TEST_F(ConnectionTest, CloseConnection)
{
    make_worker(2);
    std::vector<del_call_t> dels;
    del_calls = &dels;
    zlv_event_actions.del = record_del;

    zlv_socket_t s = zlv_socket(W32_AF_INET, W32_SOCK_STREAM);
    ASSERT_NE(s, ZLV_INVALID_SOCKET);

    zlv_connection_t *c = zlv_get_connection(s, &log);
    ASSERT_NE(c, nullptr);
    c->read->log = &log;
    c->write->log = &log;

    // The connection is given everything a close has to undo: two timers, a registered read event,
    // a disabled write event, a posted event and a place in the reusable queue.
    zlv_event_add_timer(c->read, 60000);
    zlv_event_add_timer(c->write, 1000);
    c->read->active = 1;
    // A disabled event still has to be deleted like an active one, which is why two deletions are
    // expected below.
    c->write->disabled = 1;
    zlv_queue_t posted;
    // The posted queue is local to the test. If the close left the write event in it, the queue
    // would keep pointing into a record that may be handed out again.
    zlv_queue_init(&posted);
    zlv_post_event(c->write, &posted);
    zlv_reusable_connection(c, 1);

    zlv_close_connection(c);

    EXPECT_EQ(c->fd, ZLV_INVALID_SOCKET);
    EXPECT_EQ(c->read->timer_set + c->write->timer_set, 0u);
    EXPECT_EQ(zlv_event_timer_rbtree.root, zlv_event_timer_rbtree.sentinel);
    EXPECT_EQ(c->write->posted, 0u);
    EXPECT_TRUE(zlv_queue_empty(&posted));
    EXPECT_EQ(c->read->closed + c->write->closed, 2u);
    EXPECT_EQ(c->reusable, 0u);
    EXPECT_EQ(cycle.reusable_connections_n, 0u);
    EXPECT_EQ(cycle.free_connections, c);
    EXPECT_EQ(cycle.free_connection_n, 2u);

    // The read event is deleted before the write event, each with its own event type, and the read
    // deletion carries ZLV_CLOSE_EVENT.
    ASSERT_EQ(dels.size(), 2u);
    EXPECT_EQ(dels[0].ev, c->read);
    EXPECT_EQ(dels[0].event, ZLV_READ_EVENT);
    EXPECT_EQ(dels[0].flags, (zlv_uint_t) ZLV_CLOSE_EVENT);
    EXPECT_EQ(dels[1].ev, c->write);
    EXPECT_EQ(dels[1].event, ZLV_WRITE_EVENT);

    // The socket is closed.
    EXPECT_EQ(zlv_close_socket(s), SOCKET_ERROR);
    EXPECT_TRUE(lines.empty());

    // A second close only complains.
    zlv_close_connection(c);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, "alert");
    EXPECT_EQ(lines[0].text, "connection already closed");
    // The invalid fd identifies a closed connection. The count stays at 2, so the record is not
    // put on the free list a second time, which would let two owners get the same one.
    EXPECT_EQ(cycle.free_connection_n, 2u);
}

TEST_F(ConnectionTest, CloseConnectionPrefersDelConn)
{
    make_worker(1);
    std::vector<del_call_t> dels;
    std::vector<zlv_connection_t *> conn_dels;
    del_calls = &dels;
    del_conn_calls = &conn_dels;
    zlv_event_actions.del = record_del;
    // Both operations are installed. del_conn covers the whole connection in one call, so del must
    // not be called for the single events.
    zlv_event_actions.del_conn = record_del_conn;

    zlv_socket_t s = zlv_socket(W32_AF_INET, W32_SOCK_STREAM);
    zlv_connection_t *c = zlv_get_connection(s, &log);
    c->read->active = 1;

    zlv_close_connection(c);

    EXPECT_EQ(conn_dels, std::vector<zlv_connection_t *>{c});
    EXPECT_TRUE(dels.empty());
}

TEST_F(ConnectionTest, SharedConnectionKeepsItsSocketAndEvents)
{
    make_worker(1);
    std::vector<del_call_t> dels;
    del_calls = &dels;
    zlv_event_actions.del = record_del;

    zlv_socket_t s = zlv_socket(W32_AF_INET, W32_SOCK_STREAM);
    // The close leaves a shared socket open, so the test has to arrange for it to be closed.
    sockets.push_back(s);
    zlv_connection_t *c = zlv_get_connection(s, &log);
    c->shared = 1;
    // Even an active event is left registered when the connection is shared, so dels stays empty
    // although del is installed.
    c->read->active = 1;

    zlv_close_connection(c);

    EXPECT_TRUE(dels.empty());
    EXPECT_EQ(c->fd, ZLV_INVALID_SOCKET);
    EXPECT_EQ(cycle.free_connection_n, 1u);
    // Still open.
    int type = 0;
    int len = sizeof(type);
    EXPECT_EQ(w32_getsockopt(s, W32_SOL_SOCKET, W32_SO_TYPE, (char *) &type, &len), 0);
}

TEST_F(ConnectionTest, CloseSocketFailureIsCritical)
{
    make_worker(1);
    // The number is not ZLV_INVALID_SOCKET, so the close goes its full way and fails only at the
    // socket call.
    zlv_connection_t *c = zlv_get_connection(junk_socket, &log);

    zlv_close_connection(c);

    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, "crit");
    EXPECT_EQ(lines[0].text, "closesocket() 999999 failed" + error_text(WSAENOTSOCK));
}

// ---------------------------------------------------------------- errors

TEST_F(ConnectionTest, ConnectionErrorLevels)
{
    // Network errors follow log_error: error by default, info for ZLV_ERROR_INFO and for the
    // ignore modes that name another error. Other errors are alerts unless the mode is
    // ZLV_ERROR_DEBUG. An ignore mode silences just its own error, except that
    // ZLV_ERROR_IGNORE_ECONNRESET covers WSAECONNABORTED too. The value 7 gives the same levels as
    // ZLV_ERROR_ERR.
    struct case_t {
        zlv_err_t err;
        unsigned log_error;
        const char *level; // nullptr: not logged
    };
    const case_t cases[] = {
        {WSAECONNRESET, ZLV_ERROR_ALERT, "error"},
        {WSAECONNRESET, ZLV_ERROR_ERR, "error"},
        {WSAECONNRESET, ZLV_ERROR_INFO, "info"},
        {WSAECONNRESET, ZLV_ERROR_IGNORE_ECONNRESET, nullptr},
        {WSAECONNRESET, ZLV_ERROR_IGNORE_EINVAL, "info"},
        {WSAECONNRESET, ZLV_ERROR_IGNORE_EMSGSIZE, "info"},
        {WSAECONNRESET, ZLV_ERROR_DEBUG, "debug"},
        {WSAECONNRESET, 7, "error"},
        {WSAECONNABORTED, ZLV_ERROR_IGNORE_ECONNRESET, nullptr},
        {WSAETIMEDOUT, ZLV_ERROR_IGNORE_ECONNRESET, "info"},
        {0, ZLV_ERROR_ALERT, "error"},
        {WSAENETDOWN, ZLV_ERROR_ERR, "error"},
        {WSAENETUNREACH, ZLV_ERROR_INFO, "info"},
        {WSAENOBUFS, ZLV_ERROR_ALERT, "error"},
        {WSAENOTCONN, ZLV_ERROR_ALERT, "error"},
        {WSAECONNREFUSED, ZLV_ERROR_ALERT, "error"},
        {WSAEHOSTDOWN, ZLV_ERROR_ALERT, "error"},
        {WSAEHOSTUNREACH, ZLV_ERROR_ALERT, "error"},
        {WSAEINVAL, ZLV_ERROR_IGNORE_EINVAL, nullptr},
        {WSAEINVAL, ZLV_ERROR_INFO, "alert"},
        {WSAEINVAL, ZLV_ERROR_IGNORE_ECONNRESET, "alert"},
        {WSAEMSGSIZE, ZLV_ERROR_IGNORE_EMSGSIZE, nullptr},
        {WSAEMSGSIZE, ZLV_ERROR_IGNORE_EINVAL, "alert"},
        {WSAEACCES, ZLV_ERROR_ERR, "alert"},
        {WSAEACCES, ZLV_ERROR_INFO, "alert"},
        {WSAEACCES, ZLV_ERROR_DEBUG, "debug"},
        {WSAEACCES, 7, "alert"},
    };

    // No record or socket is needed: the function is driven by the log and log_error of the
    // connection alone.
    zlv_connection_t c{};
    c.log = &log;

    for (const case_t &t : cases) {
        SCOPED_TRACE(std::to_string(t.err) + " with " + std::to_string(t.log_error));
        lines.clear();
        c.log_error = t.log_error;

        zlv_int_t rc = zlv_connection_error(&c, t.err, "WSARecv() failed");

        if (t.level == nullptr) {
            // An ignored error returns ZLV_OK and a logged one ZLV_ERROR, so the result also tells
            // the caller whether the error was ignored.
            EXPECT_EQ(rc, ZLV_OK);
            EXPECT_TRUE(lines.empty());
            continue;
        }
        EXPECT_EQ(rc, ZLV_ERROR);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, t.level);
        // Error number 0 adds no tail to the message.
        EXPECT_EQ(lines[0].text,
                  std::string("WSARecv() failed") + (t.err ? error_text(t.err) : ""));
    }
}

TEST_F(ConnectionTest, ConnectionErrorTextIsNotAFormat)
{
    zlv_connection_t c{};
    c.log = &log;
    // The text holds conversion marks but comes with no arguments. It has to be logged as it
    // stands, since reading it as a format would fetch arguments that were not passed.
    EXPECT_EQ(zlv_connection_error(&c, WSAECONNRESET, "100% %s %V"), ZLV_ERROR);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "100% %s %V" + error_text(WSAECONNRESET));
}

// ---------------------------------------------------------------- local address

TEST_F(ConnectionTest, LocalSockaddrOfAWildcardListen)
{
    make_worker(2);

    zlv_listening_t *ls = listen_on("0.0.0.0", 0);
    ASSERT_EQ(zlv_open_listening_sockets(&cycle), ZLV_OK);
    uint16_t port = local_port(ls->fd);

    zlv_socket_t client = zlv_socket(W32_AF_INET, W32_SOCK_STREAM);
    sockets.push_back(client);
    zlv_sockaddr_t to = inet_addr_port("127.0.0.1", port);
    ASSERT_EQ(w32_connect(client, &to.sockaddr, sizeof(w32_sockaddr_in)), 0);

    zlv_socket_t s = w32_accept(ls->fd, nullptr, nullptr);
    ASSERT_NE(s, INVALID_SOCKET);

    zlv_connection_t *c = zlv_get_connection(s, &log);
    c->pool = pool;
    // An accepted connection starts with the listen address.
    c->local_sockaddr = ls->sockaddr;
    // The connection shares the listening record's address at this point. The lookup must
    // therefore store its result elsewhere and change the pointer; writing through it would alter
    // the listener's own address.
    c->local_socklen = ls->socklen;

    u_char buf[ZLV_SOCKADDR_STRLEN];
    // The length is the room in the buffer on the way in and the length of the text on the way
    // out, so it has to be set again before the next call. The last argument decides whether the
    // port is added.
    zlv_str_t text = {sizeof(buf), buf};
    ASSERT_EQ(zlv_connection_local_sockaddr(c, &text, 1), ZLV_OK);
    EXPECT_EQ(std::string((char *) text.data, text.len), "127.0.0.1:" + std::to_string(port));
    EXPECT_NE(c->local_sockaddr, ls->sockaddr);

    // Known now: asked again, no call is made (the socket may be gone).
    zlv_socket_t fd = c->fd;
    // A getsockname() call on this number would fail, so success shows that the stored address was
    // used.
    c->fd = junk_socket;
    text.len = sizeof(buf);
    ASSERT_EQ(zlv_connection_local_sockaddr(c, &text, 0), ZLV_OK);
    EXPECT_EQ(std::string((char *) text.data, text.len), "127.0.0.1");
    // The real socket is put back so that closing the connection below closes it.
    c->fd = fd;

    // The text never outgrows its buffer.
    u_char small[4];
    zlv_str_t cut = {sizeof(small), small};
    ASSERT_EQ(zlv_connection_local_sockaddr(c, &cut, 1), ZLV_OK);
    EXPECT_LE(cut.len, sizeof(small));

    zlv_close_connection(c);
    EXPECT_TRUE(lines.empty());
}

TEST_F(ConnectionTest, LocalSockaddrOfASpecificListenNeedsNoCall)
{
    make_worker(1);
    zlv_sockaddr_t sa = inet_addr_port("192.0.2.1", 80);

    zlv_connection_t *c = zlv_get_connection(junk_socket, &log);
    c->pool = pool;
    c->local_sockaddr = &sa.sockaddr;
    c->local_socklen = sizeof(w32_sockaddr_in);

    // A null text asks for the address to be settled without being written out. The address is not
    // a wildcard, so the pointer stays as it is and the junk socket is not touched.
    EXPECT_EQ(zlv_connection_local_sockaddr(c, nullptr, 0), ZLV_OK);
    EXPECT_EQ(c->local_sockaddr, &sa.sockaddr);
    EXPECT_TRUE(lines.empty());
}

TEST_F(ConnectionTest, LocalSockaddrFailure)
{
    make_worker(1);

    // The three kinds of address that do not tell the local one: none at all, with length 0, and
    // the wildcards of both families. Each leads to getsockname(), which fails on the junk socket.
    struct case_t {
        const char *what;
        zlv_socklen_t len;
        bool ipv6;
    };
    const case_t cases[] = {
        {"unknown", 0, false},
        {"0.0.0.0", sizeof(w32_sockaddr_in), false},
        {"::", sizeof(w32_sockaddr_in6), true},
    };

    for (const case_t &t : cases) {
        SCOPED_TRACE(t.what);
        lines.clear();
        // An address of zeros is the wildcard in both families, so only the family has to be
        // filled in.
        zlv_sockaddr_t sa{};
        sa.sockaddr.sa_family = t.ipv6 ? W32_AF_INET6 : W32_AF_INET;

        zlv_connection_t c{};
        c.fd = junk_socket;
        c.log = &log;
        c.pool = pool;
        c.local_sockaddr = t.len ? &sa.sockaddr : nullptr;
        c.local_socklen = t.len;

        EXPECT_EQ(zlv_connection_local_sockaddr(&c, nullptr, 0), ZLV_ERROR);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, "alert");
        EXPECT_EQ(lines[0].text, "getsockname() failed" + error_text(WSAENOTSOCK));
    }
}

// ---------------------------------------------------------------- TCP_NODELAY

TEST_F(ConnectionTest, TcpNodelay)
{
    make_worker(1);
    zlv_socket_t s = zlv_socket(W32_AF_INET, W32_SOCK_STREAM);
    sockets.push_back(s);

    zlv_connection_t *c = zlv_get_connection(s, &log);
    ASSERT_EQ(zlv_tcp_nodelay(c), ZLV_OK);
    // The state in the record is what later calls go by; the option read back below shows that the
    // socket was really changed too.
    EXPECT_EQ(c->tcp_nodelay, (unsigned) ZLV_TCP_NODELAY_SET);

    int value = 0;
    int len = sizeof(value);
    ASSERT_EQ(w32_getsockopt(s, W32_IPPROTO_TCP, W32_TCP_NODELAY, (char *) &value, &len), 0);
    EXPECT_NE(value, 0);

    // Set or disabled: no call at all, so even a bad socket answers OK.
    for (unsigned state : {ZLV_TCP_NODELAY_SET, ZLV_TCP_NODELAY_DISABLED}) {
        c->fd = junk_socket;
        c->tcp_nodelay = state;
        EXPECT_EQ(zlv_tcp_nodelay(c), ZLV_OK);
        // The state is left as it was, so a disabled connection is not turned into one that counts
        // as set.
        EXPECT_EQ(c->tcp_nodelay, state);
    }
    EXPECT_TRUE(lines.empty());

    c->tcp_nodelay = ZLV_TCP_NODELAY_UNSET;
    EXPECT_EQ(zlv_tcp_nodelay(c), ZLV_ERROR);
    // A failed call leaves the state unset, so a later call would try again.
    EXPECT_EQ(c->tcp_nodelay, (unsigned) ZLV_TCP_NODELAY_UNSET);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, "alert");
    EXPECT_EQ(lines[0].text, "setsockopt(TCP_NODELAY) failed" + error_text(WSAENOTSOCK));
    // The record gets its own socket back; closing that socket is left to the sockets list.
    c->fd = s;
}

} // namespace
