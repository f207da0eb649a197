// event_fixture.h -- a small fake worker for the event core's tests.
//
// The cycle is built by hand: a pool, a log whose writer captures every
// line, the core configuration, the events block's records and a module
// list of the core module, the events block, the event core and a fake
// notification method. The fake method records what is added and deleted,
// sets `active` like a real one, and lets a test run code inside the wait.
// A test may choose the real select method instead, for the paths that
// need a real wait on sockets.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "core/zlv_core.h"
#include "core/zlv_core_module.h"
#include "event/zlv_event.h"
#include "event/zlv_event_connect.h"
#include "os/zlv_io.h"
#include "os/zlv_socket.h"

namespace zlv_test {

// One captured log line. Tests compare msg with whole strings, so the parts that change from run
// to run have to be cut off before it is stored.
struct line_t {
    zlv_uint_t level;
    std::string msg; // without time, level, ids and line end
};

// Serves as the log's writer. It expects wdata to point to a std::vector of line_t, which SetUp
// arranges.
inline void
capture_writer(zlv_log_t *log, zlv_uint_t level, u_char *buf, size_t len)
{
    // The lazy start stops at the first bracketed level followed by two numbers, and an optional
    // connection number goes too: "... [error] 12#34: *5 connect() failed" is kept as "connect()
    // failed". A line without such a head is stored whole.
    static const std::regex head(R"(^.*?\[[a-z]+\] [0-9]+#[0-9]+: (\*[0-9]+ )?)");

    std::string line((char *) buf, len);
    if (!line.empty() && line.back() == '\n') {
        line.pop_back();
    }

    std::smatch m;
    if (std::regex_search(line, m, head)) {
        line = m.suffix();
    }

    static_cast<std::vector<line_t> *>(log->wdata)->push_back({level, line});
}

// What the fake method saw.
struct fake_method_t {
    std::vector<std::pair<zlv_event_t *, zlv_int_t>> adds;
    // Holds the flags of the deletion, where adds holds the event type, so that a test can see
    // whether ZLV_CLOSE_EVENT was handed on.
    std::vector<std::pair<zlv_event_t *, zlv_uint_t>> dels;
    std::vector<zlv_msec_t> timers; // the timer of every wait
    std::vector<zlv_uint_t> flags;  // the flags of every wait
    std::function<void()> in_wait;  // runs inside each wait
    // Copied to the global flags by fake_init, so a test has to change it before
    // zlv_event_process_init; later changes have no effect.
    zlv_uint_t event_flags = ZLV_USE_LEVEL_EVENT;
    zlv_msec_t init_timer = 0;
    int inits = 0;
};

// The method's functions take no context argument, so they reach the running test's record through
// this pointer. It is valid from SetUp to TearDown and null outside.
inline fake_method_t *fake;

// No system call is made, so a test may add an event whose descriptor is not a real socket.
// Setting active is what lets the event core see the event as watched.
inline zlv_int_t
fake_add(zlv_event_t *ev, zlv_int_t event, zlv_uint_t flags)
{
    ev->active = 1;
    fake->adds.push_back({ev, event});
    return ZLV_OK;
}

inline zlv_int_t
fake_del(zlv_event_t *ev, zlv_int_t event, zlv_uint_t flags)
{
    ev->active = 0;
    fake->dels.push_back({ev, flags});
    return ZLV_OK;
}

// Returns at once whatever the timer says and leaves the clock alone, even when the flags ask for
// a time update. Time moves only if the test changes zlv_current_msec, for instance from in_wait.
inline zlv_int_t
fake_process(zlv_cycle_t *cycle, zlv_msec_t timer, zlv_uint_t flags)
{
    fake->timers.push_back(timer);
    fake->flags.push_back(flags);
    if (fake->in_wait) {
        fake->in_wait();
    }
    return ZLV_OK;
}

// Declared ahead because the two refer to each other: the module's table holds this function's
// address, and the function copies its actions out of that table.
zlv_int_t fake_init(zlv_cycle_t *cycle, zlv_msec_t timer);

inline zlv_str_t fake_name = zlv_string("fake");

// fake_add and fake_del each fill two slots, so both ways of switching an event on or off are
// recorded alike.
inline zlv_event_module_t fake_module_ctx = {&fake_name,
                                             nullptr,
                                             nullptr,
                                             {fake_add, fake_del, fake_add, fake_del, nullptr,
                                              nullptr, nullptr, fake_process, fake_init, nullptr}};

inline zlv_command_t fake_commands[] = {zlv_null_command};

inline zlv_module_t fake_module = {ZLV_MODULE_V1,    &fake_module_ctx, fake_commands,
                                   ZLV_EVENT_MODULE, nullptr,          nullptr,
                                   nullptr,          nullptr,          nullptr,
                                   nullptr,          nullptr,          ZLV_MODULE_V1_PADDING};

inline zlv_int_t
fake_init(zlv_cycle_t *cycle, zlv_msec_t timer)
{
    // Installing the actions, the flags and the I/O functions is what makes this the method in
    // effect; calls through zlv_event_actions reach the fake from here on.
    zlv_event_actions = fake_module_ctx.actions;
    zlv_event_flags = fake->event_flags;
    zlv_io = zlv_os_io;
    fake->init_timer = timer;
    fake->inits++;
    return ZLV_OK;
}

// A listening socket on 127.0.0.1 with a port of the system's choice.
struct test_listener_t {
    zlv_listening_t ls{};
    // The copy of ls in the cycle points into sin and text. The object therefore lives on the heap
    // at a fixed address and is deleted only in TearDown, once the listening sockets are closed.
    w32_sockaddr_in sin{};
    u_char text[ZLV_SOCKADDR_STRLEN];
    zlv_in_port_t port = 0;
};

// A test first adjusts ecf, method or the listeners, then calls zlv_event_process_init, which
// builds the connection arrays. A derived class calls this SetUp before its own work and this
// TearDown after it, because the pool, the log and the cycle belong to this class.
class EventFixture : public ::testing::Test {
  protected:
    enum method_t { FAKE, SELECT };

    void
    SetUp() override
    {
        zlv_use_stderr = 0;
        zlv_time_init();

        fake = &method;

        log.log_level = ZLV_LOG_INFO;
        log.writer = capture_writer;
        log.wdata = &lines;

        pool = zlv_create_pool(ZLV_DEFAULT_POOL_SIZE, &log);
        ASSERT_NE(pool, nullptr);

        modules[0] = &zlv_core_module;
        modules[1] = &zlv_events_module;
        modules[2] = &zlv_event_core_module;
        modules[3] = &fake_module;
        modules[4] = &zlv_select_module;
        modules[5] = nullptr;

        // A module's index must equal its slot in conf_ctx: the fake module gets 3, so its
        // configuration would be conf_ctx[3].
        for (zlv_uint_t i = 0; modules[i]; i++) {
            modules[i]->index = i;
        }

        // Counted among the event modules alone: it is the slot in event_confs and also the value
        // that ecf.use holds, so 1 selects the fake method and 2 select.
        zlv_event_core_module.ctx_index = 0;
        fake_module.ctx_index = 1;
        zlv_select_module.ctx_index = 2;

        ccf = {};
        ccf.master = 0;
        ccf.worker_processes = 1;
        ccf.timer_resolution = 0;

        ecf = {};
        ecf.connections = 16;
        ecf.use = fake_module.ctx_index;
        ecf.multi_accept = 0;
        ecf.accept_mutex = 0;
        ecf.accept_mutex_delay = 500;
        ecf.name = (u_char *) "fake";
        ASSERT_EQ(zlv_array_init(&ecf.debug_connection, pool, 4, sizeof(zlv_cidr_t)), ZLV_OK);

        event_confs[0] = &ecf;
        event_confs[1] = nullptr;
        event_confs[2] = nullptr;
        event_confs[3] = nullptr;
        // The events block's entry has one more level than the others: conf_ctx[1] holds the
        // address of this pointer, which leads to the array of records.
        event_confs_p = event_confs;

        conf_ctx[0] = &ccf;
        conf_ctx[1] = &event_confs_p;
        conf_ctx[2] = nullptr;
        conf_ctx[3] = nullptr;
        conf_ctx[4] = nullptr;
        conf_ctx[5] = nullptr;

        cycle.pool = pool;
        cycle.log = &log;
        cycle.modules = modules;
        cycle.modules_n = 5;
        cycle.conf_ctx = (void ****) conf_ctx;
        cycle.connection_n = ecf.connections;
        ASSERT_EQ(zlv_array_init(&cycle.listening, pool, 4, sizeof(zlv_listening_t)), ZLV_OK);
        zlv_queue_init(&cycle.reusable_connections_queue);

        saved_cycle = zlv_cycle;
        zlv_cycle = &cycle;

        // These queues and the timer tree are process-wide, so they are reset here to drop links
        // an earlier test may have left.
        zlv_queue_init(&zlv_posted_accept_events);
        zlv_queue_init(&zlv_posted_next_events);
        zlv_queue_init(&zlv_posted_events);
        zlv_event_timer_init(&log);
        zlv_timer_resolution = 0;
    }

    void
    TearDown() override
    {
        for (zlv_socket_t s : clients) {
            zlv_close_socket(s);
        }
        clients.clear();

        // Whatever the method still watches goes with the arrays, so that a
        // method's process-wide state holds nothing of this test.
        if (cycle.connections) {
            for (zlv_uint_t i = 0; i < cycle.connection_n; i++) {
                zlv_connection_t *c = &cycle.connections[i];

                if (c->fd == ZLV_INVALID_SOCKET) {
                    continue;
                }

                // A listener's own record is recognised by the listener pointing back to it. It is
                // only taken out of the method and the timers here, because the loop over
                // cycle.listening closes the descriptor; closing it here too would close it twice.
                if (c->listening && c->listening->connection == c) {
                    if (c->read->active && zlv_event_actions.del) {
                        zlv_event_actions.del(c->read, ZLV_READ_EVENT, ZLV_CLOSE_EVENT);
                    }
                    if (c->read->timer_set) {
                        zlv_event_del_timer(c->read);
                    }
                    c->fd = ZLV_INVALID_SOCKET;
                    continue;
                }

                // The pool is read before the close hands the record back, and destroyed only
                // after it, so that its memory still exists while the close runs.
                zlv_pool_t *p = c->pool;
                zlv_close_connection(c);
                if (p) {
                    zlv_destroy_pool(p);
                }
            }
        }

        auto *ls = (zlv_listening_t *) cycle.listening.elts;
        for (zlv_uint_t i = 0; i < cycle.listening.nelts; i++) {
            if (ls[i].fd != ZLV_INVALID_SOCKET) {
                zlv_close_socket(ls[i].fd);
            }
        }

        zlv_free(cycle.connections);
        zlv_free(cycle.read_events);
        zlv_free(cycle.write_events);
        cycle.connections = nullptr;

        for (test_listener_t *l : listeners) {
            delete l;
        }
        listeners.clear();

        zlv_cycle = saved_cycle;
        zlv_destroy_pool(pool);
        fake = nullptr;
    }

    // Has to be called before zlv_event_process_init, which starts the chosen method.
    void
    use(method_t m)
    {
        ecf.use = (m == FAKE) ? fake_module.ctx_index : zlv_select_module.ctx_index;
    }

    // A listener added to the cycle; the handler gets every accepted
    // connection.
    zlv_listening_t *
    listen_on_loopback(zlv_connection_handler_pt handler, bool open = true)
    {
        auto *l = new test_listener_t;
        listeners.push_back(l);

        l->sin.sin_family = W32_AF_INET;
        l->sin.sin_addr.s_addr = htonl_loopback();
        // Port 0 makes the system choose a free one; w32_getsockname below writes the choice back
        // into sin.
        l->sin.sin_port = 0;

        zlv_socket_t s = zlv_socket(W32_AF_INET, W32_SOCK_STREAM);
        EXPECT_NE(s, ZLV_INVALID_SOCKET);

        EXPECT_EQ(w32_bind(s, (w32_sockaddr *) &l->sin, sizeof(l->sin)), 0);
        if (open) {
            EXPECT_EQ(w32_listen(s, 64), 0);
        }
        EXPECT_EQ(zlv_nonblocking(s), 0);

        int len = sizeof(l->sin);
        EXPECT_EQ(w32_getsockname(s, (w32_sockaddr *) &l->sin, &len), 0);
        l->port = zlv_inet_get_port((w32_sockaddr *) &l->sin);

        l->ls.fd = s;
        l->ls.sockaddr = (w32_sockaddr *) &l->sin;
        l->ls.socklen = sizeof(l->sin);
        l->ls.addr_text_max_len = ZLV_INET_ADDRSTRLEN;
        l->ls.addr_text.len =
            zlv_sock_ntop((w32_sockaddr *) &l->sin, sizeof(l->sin), l->text, sizeof(l->text), 1);
        l->ls.addr_text.data = l->text;
        l->ls.type = W32_SOCK_STREAM;
        l->ls.handler = handler;
        l->ls.log = log;
        l->ls.logp = &log;
        l->ls.pool_size = 512;
        l->ls.addr_ntop = 1;

        // The slot lies in an array with initial room for 4, so a later push beyond that may move
        // it. Listeners must be added before zlv_event_process_init, which arms them.
        auto *slot = (zlv_listening_t *) zlv_array_push(&cycle.listening);
        *slot = l->ls;
        // The cycle's copy is the one the event core arms.
        l->ls.fd = ZLV_INVALID_SOCKET;
        return slot;
    }

    static uint32_t
    htonl_loopback()
    {
        // 127.0.0.1 in network byte order on a little-endian machine.
        return 0x0100007f;
    }

    // A blocking client connected to the port.
    zlv_socket_t
    connect_client(zlv_in_port_t port)
    {
        w32_sockaddr_in sin{};
        sin.sin_family = W32_AF_INET;
        sin.sin_addr.s_addr = htonl_loopback();
        // Swaps the two bytes into network order: 8080 is 0x1f90 and becomes 0x901f, the cast
        // dropping the bits above 16.
        sin.sin_port = (zlv_in_port_t) ((port >> 8) | (port << 8));

        zlv_socket_t s = zlv_socket(W32_AF_INET, W32_SOCK_STREAM);
        EXPECT_NE(s, ZLV_INVALID_SOCKET);
        // The system completes the connection from the listen backlog, so this returns before
        // anyone accepts and a single thread can play both sides.
        EXPECT_EQ(w32_connect(s, (w32_sockaddr *) &sin, sizeof(sin)), 0);
        clients.push_back(s);
        return s;
    }

    // The messages at `level`, in order.
    std::vector<std::string>
    at(zlv_uint_t level) const
    {
        std::vector<std::string> v;
        for (const line_t &l : lines) {
            if (l.level == level) {
                v.push_back(l.msg);
            }
        }
        return v;
    }

    // Valid only after zlv_event_process_init, which gives the listener its connection record.
    zlv_event_t *
    accept_event(zlv_listening_t *ls)
    {
        return ls->connection->read;
    }

    fake_method_t method;
    zlv_log_t log{};
    std::vector<line_t> lines;
    zlv_pool_t *pool = nullptr;
    zlv_module_t *modules[7] = {};
    void *conf_ctx[6] = {};
    void *event_confs[4] = {};
    void **event_confs_p = nullptr;
    zlv_core_conf_t ccf{};
    zlv_event_conf_t ecf{};
    zlv_cycle_t cycle{};
    volatile zlv_cycle_t *saved_cycle = nullptr;
    std::vector<test_listener_t *> listeners;
    std::vector<zlv_socket_t> clients;
};

} // namespace zlv_test
