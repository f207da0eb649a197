// event_test.cpp -- the event core: the events block and its directives,
// the defaults and load checks, the shared counters, the worker's arrays
// and armed listening sockets, one pass of the loop, and the helpers that
// keep events registered while wanted.
//
// The configuration text is written to a file of a private directory and
// parsed from there, so every message ends in " in FILE:LINE".
#include <cstdlib>
#include <filesystem>

#include "core/zlv_cmdline.h"
#include "os/zlv_process_cycle.h"
#include "event_fixture.h"

using namespace zlv_test;

namespace fs = std::filesystem;

namespace {

// --- the events block ---

class EventsBlockTest : public EventFixture {
  public:
    // Prepares what the parser needs on top of the fixture's cycle: a configuration context, a
    // second pool and a private directory for the text.
    void
    SetUp() override
    {
        EventFixture::SetUp();

        temp_pool = zlv_create_pool(ZLV_DEFAULT_POOL_SIZE, &log);
        ASSERT_NE(temp_pool, nullptr);

        // The block creates its own records.
        conf_ctx[1] = nullptr;

        cf.args = zlv_array_create(pool, 10, sizeof(zlv_str_t));
        ASSERT_NE(cf.args, nullptr);
        cf.cycle = &cycle;
        cf.pool = pool;
        cf.temp_pool = temp_pool;
        cf.log = &log;
        cf.ctx = conf_ctx;
        // Together these put the parser at the top level of the main configuration, where the
        // events directive belongs.
        cf.module_type = ZLV_CORE_MODULE;
        cf.command_type = ZLV_MAIN_CONF;

        // The fixture's cycle leaves these containers zeroed; they are initialised so that code
        // run by the parser can add to them.
        ASSERT_EQ(zlv_array_init(&cycle.config_dump, pool, 1, sizeof(zlv_conf_dump_t)), ZLV_OK);
        zlv_rbtree_init(&cycle.config_dump_rbtree, &cycle.config_dump_sentinel,
                        zlv_str_rbtree_insert_value);
        ASSERT_EQ(zlv_list_init(&cycle.open_files, pool, 2, sizeof(zlv_open_file_t)), ZLV_OK);

        // The test's name in the path keeps tests apart when they run as parallel processes, and
        // removing the directory first clears what an aborted run left.
        dir = fs::temp_directory_path()
              / ("zlv_events_test_"
                 + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        file = (dir / "main.conf").string();

        // Clears the 16 set by the fixture, so that a later value can only come from the events
        // block.
        cycle.connection_n = 0;
        saved_process = zlv_process;
    }

    void
    TearDown() override
    {
        zlv_process = saved_process;
        zlv_destroy_pool(temp_pool);
        fs::remove_all(dir);
        EventFixture::TearDown();
    }

    // Parses the text and, when that succeeded, runs the block's check.
    char *
    load(const std::string &text)
    {
        // Binary mode writes the text byte for byte, without line end translation.
        FILE *f = fopen(file.c_str(), "wb");
        EXPECT_NE(f, nullptr);
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);

        zlv_str_t name = {file.size(), (u_char *) file.data()};
        char *rv = zlv_conf_parse(&cf, &name);
        if (rv != ZLV_CONF_OK) {
            return rv;
        }
        // Parsing only runs the directives it meets. Defaults, the check against listening sockets
        // and the complaint about an absent block come from init_conf, so it is called by hand,
        // and only after a successful parse, as its result would otherwise hide the first error.
        auto core = (zlv_core_module_t *) zlv_events_module.ctx;
        return core->init_conf(&cycle, nullptr);
    }

    // The place parser messages name.
    std::string
    where() const
    {
        // The line is 1 because the texts given to load are written without line breaks.
        return " in " + file + ":1";
    }

    // Use it after a successful load only: SetUp cleared the events slot of conf_ctx, and this
    // lookup goes through it.
    zlv_event_conf_t *
    conf()
    {
        return (zlv_event_conf_t *) zlv_event_get_conf(cycle.conf_ctx, zlv_event_core_module);
    }

    void
    add_listening(zlv_uint_t n)
    {
        for (zlv_uint_t i = 0; i < n; i++) {
            auto *ls = (zlv_listening_t *) zlv_array_push(&cycle.listening);
            *ls = zlv_listening_t{};
            // A zeroed record would have descriptor 0, which TearDown would take for an open
            // socket and close.
            ls->fd = ZLV_INVALID_SOCKET;
        }
    }

    zlv_pool_t *temp_pool = nullptr;
    zlv_conf_t cf{};
    fs::path dir;
    std::string file;
    zlv_uint_t saved_process = 0;
};

TEST_F(EventsBlockTest, DefaultsOfAnEmptyBlock)
{
    ASSERT_EQ(load("events { }"), ZLV_CONF_OK);

    zlv_event_conf_t *e = conf();
    EXPECT_EQ(e->connections, 512u);
    // The block's number is also copied to the cycle, which is what sizes the worker's arrays.
    EXPECT_EQ(cycle.connection_n, 512u);
    // With no use directive the choice falls on select, although the fake method comes before it
    // in the module list.
    EXPECT_EQ(e->use, zlv_select_module.ctx_index);
    EXPECT_STREQ((char *) e->name, "select");
    EXPECT_EQ(e->multi_accept, 0);
    EXPECT_EQ(e->accept_mutex, 0);
    EXPECT_EQ(e->accept_mutex_delay, 500u);
    EXPECT_EQ(e->debug_connection.nelts, 0u);
}

TEST_F(EventsBlockTest, DirectivesSetTheirValues)
{
    ASSERT_EQ(load("events { worker_connections 64; use fake; multi_accept on;"
                   " accept_mutex on; accept_mutex_delay 2s; }"),
              ZLV_CONF_OK);

    zlv_event_conf_t *e = conf();
    EXPECT_EQ(e->connections, 64u);
    EXPECT_EQ(cycle.connection_n, 64u);
    EXPECT_EQ(e->use, fake_module.ctx_index);
    EXPECT_STREQ((char *) e->name, "fake");
    EXPECT_EQ(e->multi_accept, 1);
    EXPECT_EQ(e->accept_mutex, 1);
    // Times are kept in milliseconds, so 2s reads back as 2000.
    EXPECT_EQ(e->accept_mutex_delay, 2000u);
}

TEST_F(EventsBlockTest, NoEventsSection)
{
    // Parsing an empty file succeeds and the error comes from init_conf. That is why this message
    // carries no file and line, unlike those of the parser.
    ASSERT_EQ(load(""), ZLV_CONF_ERROR);
    EXPECT_EQ(at(ZLV_LOG_EMERG),
              (std::vector<std::string>{"no \"events\" section in configuration"}));
}

// Every listening socket takes a record; at least one must be left over.
TEST_F(EventsBlockTest, ConnectionsMustOutnumberListeningSockets)
{
    struct {
        zlv_uint_t listening;
        const char *text;
        bool ok;
    } cases[] = {
        {2, "events { worker_connections 2; }", false},
        {1, "events { worker_connections 2; }", true},
        {3, "events { worker_connections 2; }", false},
        {0, "events { worker_connections 1; }", true},
    };

    for (const auto &c : cases) {
        lines.clear();
        // Each case needs an empty slot, or the second events block would be refused as a
        // duplicate. The listening array is emptied for the same reason: its entries would add up
        // over the cases.
        conf_ctx[1] = nullptr;
        cycle.listening.nelts = 0;
        add_listening(c.listening);

        char *rv = load(c.text);

        if (c.ok) {
            EXPECT_EQ(rv, ZLV_CONF_OK) << c.listening;
        } else {
            EXPECT_EQ(rv, ZLV_CONF_ERROR) << c.listening;
            // The 2 can be written out because both failing cases ask for 2 connections. Equality
            // already fails: 2 records for 2 listening sockets leave none for a client, while 1
            // socket leaves one.
            EXPECT_EQ(
                at(ZLV_LOG_EMERG),
                (std::vector<std::string>{"2 worker_connections are not enough for "
                                          + std::to_string(c.listening) + " listening sockets"}));
        }
    }
}

TEST_F(EventsBlockTest, RefusedValues)
{
    struct {
        const char *text;
        const char *message;
    } cases[] = {
        {"events { use epoll; }", "invalid event type \"epoll\""},
        {"events { worker_connections many; }", "invalid number \"many\""},
        {"events { } events { }", "\"events\" directive is duplicate"},
        {"events { worker_connections 8; worker_connections 9; }",
         "\"worker_connections\" directive is duplicate"},
        {"events { use select; use select; }", "\"use\" directive is duplicate"},
        {"events { multi_accept maybe; }",
         "invalid value \"maybe\" in \"multi_accept\" directive, it must be \"on\" or \"off\""},
    };

    // Cases share one cycle, so the messages and the events slot are reset before each. The
    // duplicate cases rely on that: their error must come from the text itself and not from the
    // case before.
    for (const auto &c : cases) {
        lines.clear();
        conf_ctx[1] = nullptr;

        EXPECT_EQ(load(c.text), ZLV_CONF_ERROR) << c.text;
        EXPECT_EQ(at(ZLV_LOG_EMERG), (std::vector<std::string>{c.message + where()})) << c.text;
    }
}

TEST_F(EventsBlockTest, ASingleProcessCannotChangeItsMethodOnReload)
{
    // The previous configuration is a copy of the fixture's record with another method, wrapped in
    // the same levels of pointers as the real one so that the lookup through the old cycle works.
    zlv_event_conf_t old_ecf = ecf;
    old_ecf.use = zlv_select_module.ctx_index;
    old_ecf.name = (u_char *) "select";
    void *old_confs[3] = {&old_ecf, nullptr, nullptr};
    void **old_confs_p = old_confs;
    void *old_ctx[5] = {&ccf, &old_confs_p, nullptr, nullptr, nullptr};

    zlv_cycle_t old{};
    old.conf_ctx = (void ****) old_ctx;
    cycle.old_cycle = &old;

    // The method is compared with the old one only in a process that runs without a master. Under
    // a master, new workers are started for a new configuration and can take another method.
    zlv_process = ZLV_PROCESS_SINGLE;
    ASSERT_EQ(load("events { use fake; }"), ZLV_CONF_ERROR);
    EXPECT_EQ(at(ZLV_LOG_EMERG),
              (std::vector<std::string>{
                  "when the server runs without a master process the \"fake\" event type must "
                  "be the same as in previous configuration - \"select\" and it cannot be "
                  "changed on the fly, to change it you need to stop server and start it "
                  "again"
                  + where()}));

    // The same method is fine, and so is a change under a master.
    lines.clear();
    conf_ctx[1] = nullptr;
    EXPECT_EQ(load("events { use select; }"), ZLV_CONF_OK);

    lines.clear();
    conf_ctx[1] = nullptr;
    zlv_process = ZLV_PROCESS_MASTER;
    EXPECT_EQ(load("events { use fake; }"), ZLV_CONF_OK);

    // The old cycle is a local variable, so the pointer to it must not remain once the test
    // returns.
    cycle.old_cycle = nullptr;
}

TEST_F(EventsBlockTest, DebugConnectionTakesMasksAndHostNames)
{
    ASSERT_EQ(load("events { debug_connection 192.168.1.7/24; debug_connection 10.0.0.1;"
                   " debug_connection ::1; debug_connection localhost; }"),
              ZLV_CONF_OK);

    EXPECT_EQ(
        at(ZLV_LOG_WARN),
        (std::vector<std::string>{"low address bits of 192.168.1.7/24 are meaningless" + where()}));

    zlv_event_conf_t *e = conf();
    // At least four and not exactly four, because localhost may resolve to several addresses and
    // each becomes an entry.
    ASSERT_GE(e->debug_connection.nelts, 4u);
    auto *cidr = (zlv_cidr_t *) e->debug_connection.elts;

    EXPECT_EQ(cidr[0].family, (zlv_uint_t) W32_AF_INET);
    // Addresses are held in network order and read here as a little-endian number: the bytes c0 a8
    // 01 00 give 0x0001a8c0. The host part 7 was cleared by the /24 mask, which is what the
    // warning is about.
    EXPECT_EQ(cidr[0].u.in.addr, 0x0001a8c0u); // 192.168.1.0
    EXPECT_EQ(cidr[0].u.in.mask, 0x00ffffffu);
    EXPECT_EQ(cidr[1].u.in.mask, 0xffffffffu);
    EXPECT_EQ(cidr[2].family, (zlv_uint_t) W32_AF_INET6);

    // localhost resolves to at least the IPv4 loopback, with a full mask.
    bool loopback = false;
    // The first three entries come from the literal addresses; whatever follows belongs to
    // localhost. Its order is up to the resolver, so the loop searches instead of looking at one
    // index.
    for (zlv_uint_t i = 3; i < e->debug_connection.nelts; i++) {
        if (cidr[i].family == W32_AF_INET && cidr[i].u.in.addr == htonl_loopback()) {
            loopback = cidr[i].u.in.mask == 0xffffffffu;
        }
    }
    EXPECT_TRUE(loopback);
}

// --- debug_connection on accepted connections ---

class DebugConnectionTest : public EventFixture {
  public:
    // Puts an entry straight into the fixture's record, without going through the parser. Results
    // other than ZLV_ERROR are accepted.
    void
    add(const char *text)
    {
        zlv_str_t s = {strlen(text), (u_char *) text};
        auto *cidr = (zlv_cidr_t *) zlv_array_push(&ecf.debug_connection);
        ASSERT_NE(zlv_ptocidr(&s, cidr), ZLV_ERROR) << text;
    }

    // The level a connection from `addr` gets.
    zlv_uint_t
    level_for(const char *addr)
    {
        zlv_addr_t a{};
        EXPECT_EQ(zlv_parse_addr(pool, &a, (const u_char *) addr, strlen(addr)), ZLV_OK) << addr;

        // The connection gets its own copy of the log, because a match changes the level in place
        // and would otherwise alter the fixture's log for the following calls.
        zlv_log_t clog = log;
        clog.log_level = ZLV_LOG_ERR;

        // A bare record is enough: only the address and the log are filled in, and no socket is
        // involved.
        zlv_connection_t c{};
        c.sockaddr = a.sockaddr;
        c.socklen = a.socklen;
        c.log = &clog;

        zlv_debug_accepted_connection(&ecf, &c);
        return clog.log_level;
    }
};

TEST_F(DebugConnectionTest, MatchingClientsGetEveryDebugBit)
{
    add("192.168.1.0/24");
    add("2001:db8::/32");

    struct {
        const char *addr;
        bool debug;
    } cases[] = {
        {"192.168.1.7", true},  {"192.168.2.7", false},        {"2001:db8:1::5", true},
        {"2001:db9::5", false}, {"::ffff:192.168.1.7", false}, // another family: no IPv4 entry
                                                               // applies
    };

    // An address matches if it equals the entry under its mask. 2001:db8:1::5 has the first 32
    // bits 2001:0db8 and matches, whereas 2001:db9::5 differs in the last of them. The expected
    // value on a match has each bit set except the lowest four; without a match the level stays as
    // level_for set it.
    for (const auto &c : cases) {
        EXPECT_EQ(level_for(c.addr), c.debug ? 0xfffffff0u : (zlv_uint_t) ZLV_LOG_ERR) << c.addr;
    }
}

TEST_F(DebugConnectionTest, NoEntriesLeaveTheLevelAlone)
{
    EXPECT_EQ(level_for("192.168.1.7"), (zlv_uint_t) ZLV_LOG_ERR);
}

// --- the shared counters ---

// The counters zone stays mapped for the life of the process, as in a
// worker; the stand-in layer's record of the mapping is not a leak.
extern "C" const char *
__lsan_default_suppressions()
{
    return "leak:open_named\n";
}

TEST_F(EventFixture, CountersAreProcessWordsWithoutAMasterAndSharedWithOne)
{
    char dir[] = "/tmp/zlv_event_shm_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    // Must be set before the first init_module call with a master, which is the one that creates
    // the shared zone.
    setenv("ZLV_RUNTIME_DIR", dir, 1);

    zlv_atomic_t *process_counter = zlv_connection_counter;
    zlv_uint_t before = zlv_atomic_load(zlv_connection_counter);
    // Not an exact comparison, since tests that ran earlier in this process may already have taken
    // numbers.
    EXPECT_GE(before, 1u) << "numbering starts at 1";

    ccf.master = 0;
    ASSERT_EQ(zlv_event_core_module.init_module(&cycle), ZLV_OK);
    EXPECT_EQ(zlv_connection_counter, process_counter);

    // From here on the counters have to be visible to several workers, so init_module moves the
    // pointers from the process's own words into a shared zone.
    ccf.master = 1;
    ccf.timer_resolution = 100;
    ASSERT_EQ(zlv_event_core_module.init_module(&cycle), ZLV_OK);
    EXPECT_EQ(zlv_timer_resolution, 100u);

    ASSERT_NE(zlv_connection_counter, process_counter);
    // The accept mutex sits at the start of the zone, so its address serves as the base for the
    // offsets below.
    auto *base = (u_char *) zlv_accept_mutex_ptr;
    ASSERT_NE(base, nullptr);

    struct {
        zlv_atomic_t *word;
        size_t offset;
    } slots[] = {
        {zlv_connection_counter, 128}, {zlv_temp_number, 256},   {zlv_stat_accepted, 384},
        {zlv_stat_handled, 512},       {zlv_stat_requests, 640}, {zlv_stat_active, 768},
        {zlv_stat_reading, 896},       {zlv_stat_writing, 1024}, {zlv_stat_waiting, 1152},
    };

    for (const auto &s : slots) {
        EXPECT_EQ((u_char *) s.word - base, (ptrdiff_t) s.offset);
    }

    EXPECT_EQ(zlv_atomic_load(zlv_connection_counter), 1u) << "a new zone starts at 1";

    // Mapped once per process: a reload keeps the numbers going.
    zlv_atomic_fetch_add(zlv_connection_counter, 5);
    // If this call mapped or cleared the zone again, the counter would read 1 and not 1 + 5 = 6,
    // and connection numbers would repeat after a reload.
    ASSERT_EQ(zlv_event_core_module.init_module(&cycle), ZLV_OK);
    EXPECT_EQ(zlv_atomic_load(zlv_connection_counter), 6u);

    // One notice for each of the three init_module calls.
    EXPECT_EQ(at(ZLV_LOG_NOTICE), (std::vector<std::string>{"using the \"fake\" event method",
                                                            "using the \"fake\" event method",
                                                            "using the \"fake\" event method"}));

    unsetenv("ZLV_RUNTIME_DIR");
    fs::remove_all(dir);
}

// --- the worker's arrays ---

void
never_called(zlv_connection_t *c)
{
    // Given to listeners that no client connects to, so that an unexpected accept shows up as a
    // failure.
    ADD_FAILURE() << "no connection expected";
}

TEST_F(EventFixture, ProcessInitBuildsTheFreeListAndArmsListeningSockets)
{
    zlv_listening_t *ls = listen_on_loopback(never_called);

    ASSERT_EQ(zlv_event_process_init(&cycle), ZLV_OK);
    EXPECT_EQ(method.inits, 1);

    // One record went to the listening socket.
    EXPECT_EQ(cycle.free_connection_n, cycle.connection_n - 1);

    zlv_uint_t n = 0;
    // Free records are chained through their data field, which holds the connection's owner data
    // while a record is in use. Walking the chain and comparing the count shows that list and
    // counter agree.
    for (auto *c = cycle.free_connections; c; c = (zlv_connection_t *) c->data) {
        EXPECT_EQ(c->fd, ZLV_INVALID_SOCKET);
        EXPECT_TRUE(c->read->closed);
        EXPECT_TRUE(c->write->closed);
        EXPECT_TRUE(c->read->instance);
        // Connection, read event and write event share one index: record 3 has read_events[3] and
        // write_events[3]. Code that goes from one to the other depends on this.
        EXPECT_EQ(c->read, &cycle.read_events[c - cycle.connections]);
        EXPECT_EQ(c->write, &cycle.write_events[c - cycle.connections]);
        n++;
    }
    EXPECT_EQ(n, cycle.free_connection_n);

    zlv_connection_t *lc = ls->connection;
    ASSERT_NE(lc, nullptr);
    EXPECT_EQ(lc->listening, ls);
    EXPECT_EQ(lc->fd, ls->fd);
    // The record logs through the log inside the cycle's listening entry, so that entry must stay
    // in place while the socket is armed.
    EXPECT_EQ(lc->log, &ls->log);
    EXPECT_TRUE(lc->read->accept);
    EXPECT_EQ(lc->read->handler, zlv_event_accept);
    EXPECT_TRUE(lc->read->active);

    // A single add: only reading is watched on a listening socket, and the free records are not
    // registered at all.
    ASSERT_EQ(method.adds.size(), 1u);
    EXPECT_EQ(method.adds[0].first, lc->read);
    EXPECT_EQ(method.adds[0].second, ZLV_READ_EVENT);
}

TEST_F(EventFixture, TimerResolutionIsIgnoredWithoutAClockThread)
{
    ccf.timer_resolution = 100;
    zlv_timer_resolution = 100;

    ASSERT_EQ(zlv_event_process_init(&cycle), ZLV_OK);

    // The method is started before the resolution is dropped, so it still gets 100. Only its
    // flags, known after the start, tell whether it has a clock of its own.
    EXPECT_EQ(method.init_timer, 100u) << "the method is told the resolution";
    EXPECT_EQ(zlv_timer_resolution, 0u);
    EXPECT_EQ(at(ZLV_LOG_WARN),
              (std::vector<std::string>{
                  "the \"timer_resolution\" directive is not supported with the configured "
                  "event method, ignored"}));

    // A method with a clock thread keeps it.
    zlv_free(cycle.connections);
    // A second process init allocates new arrays and overwrites these pointers, so the first set
    // is released by hand. That is possible here because no connection was taken from it.
    zlv_free(cycle.read_events);
    zlv_free(cycle.write_events);
    lines.clear();
    // The timer flag is what says that the method keeps the clock itself; fake_init passes it to
    // the global flags.
    method.event_flags = ZLV_USE_IOCP_EVENT | ZLV_USE_TIMER_EVENT;
    zlv_timer_resolution = 100;

    ASSERT_EQ(zlv_event_process_init(&cycle), ZLV_OK);
    EXPECT_EQ(zlv_timer_resolution, 100u);
    EXPECT_TRUE(at(ZLV_LOG_WARN).empty());
    zlv_timer_resolution = 0;
}

// --- graceful quit ---

std::vector<std::string> closed_by;

// Plays the owner of a connection that is told to close: it has to close the connection itself.
// The reason is read from the marks on the record, with idle tested first, and noted before the
// close gives the record back.
void
closing_read_handler(zlv_event_t *rev)
{
    auto c = (zlv_connection_t *) rev->data;
    closed_by.push_back(c->idle ? "idle" : (c->error ? "shutdown timeout" : "other"));
    EXPECT_TRUE(c->close);
    zlv_close_connection(c);
}

TEST_F(EventFixture, GracefulQuitLeavesOnlyCancelableTimersToWaitFor)
{
    closed_by.clear();
    // Ten seconds, after which connections that are still open are closed by force.
    ccf.shutdown_timeout = 10000;
    // A fixed clock makes the remaining times below exact numbers.
    zlv_current_msec = 9000000;

    listen_on_loopback(never_called);
    ASSERT_EQ(zlv_event_process_init(&cycle), ZLV_OK);

    // The sockets are real though unconnected, because the handler closes them through the system.
    zlv_connection_t *idle = zlv_get_connection(zlv_socket(W32_AF_INET, W32_SOCK_STREAM), &log);
    zlv_connection_t *busy = zlv_get_connection(zlv_socket(W32_AF_INET, W32_SOCK_STREAM), &log);
    ASSERT_NE(idle, nullptr);
    ASSERT_NE(busy, nullptr);

    // The two differ in this mark alone: a graceful quit closes the idle connection at once and
    // lets the other go on.
    idle->idle = 1;
    for (zlv_connection_t *c : {idle, busy}) {
        c->read->handler = closing_read_handler;
        c->read->log = &log;
        c->write->log = &log;
    }

    // The busy connection waits for its peer with an ordinary timer.
    zlv_event_add_timer(busy->read, 60000);

    zlv_exiting = 0;
    zlv_event_quit_gracefully(&cycle);

    EXPECT_EQ(zlv_exiting, 1u);
    EXPECT_EQ(cycle.listening.nelts, 0u) << "listening sockets are closed";
    EXPECT_EQ(closed_by, (std::vector<std::string>{"idle"}));

    // The 60-second timer of the busy connection is an ordinary one, and a single timer that is
    // not cancelable is enough to keep the worker running.
    EXPECT_EQ(zlv_event_no_timers_left(), ZLV_AGAIN) << "the busy connection keeps it alive";

    // A second quit changes nothing.
    zlv_event_quit_gracefully(&cycle);
    // Still one entry: the first quit has already done the closing, so the handler is not run
    // again.
    EXPECT_EQ(closed_by.size(), 1u);

    // Only the shutdown timer left: the loop may end.
    zlv_event_del_timer(busy->read);
    // The shutdown timer is still armed, but it is cancelable and therefore does not count.
    EXPECT_EQ(zlv_event_no_timers_left(), ZLV_OK);
    // The clock still stands where it was at the first quit, so the full 10000 ms remain. This
    // also shows that the second quit did not add to or restart the timeout.
    EXPECT_EQ(zlv_event_find_timer(), 10000u);

    // Unless the busy connection finishes first, the timer closes it.
    zlv_current_msec = zlv_current_msec + 10000;
    // The clock now stands at 9010000, exactly the shutdown timer's time. Its handler marks the
    // busy connection with error and close and calls its read handler, hence the second entry.
    zlv_event_expire_timers();
    EXPECT_EQ(closed_by, (std::vector<std::string>{"idle", "shutdown timeout"}));

    // The flag is process-wide and would make later tests run as if the worker were quitting.
    zlv_exiting = 0;
}

// --- one pass ---

struct order_event_t {
    // The event's data points back to this struct, which is how order_handler finds the name. The
    // struct must therefore stay where it is once SetUp has linked it.
    zlv_event_t ev{};
    std::string name;
};

std::vector<std::string> order;

void
order_handler(zlv_event_t *ev)
{
    order.push_back(((order_event_t *) ev->data)->name);
}

// Runs single passes of the loop with a controlled clock and four named events. The worker is
// already initialised when a test body starts, so changes to ecf or method.event_flags come too
// late there.
class PassTest : public EventFixture {
  public:
    void
    SetUp() override
    {
        EventFixture::SetUp();
        order.clear();
        ASSERT_EQ(zlv_event_process_init(&cycle), ZLV_OK);
        // Set after the init, so that timers count from this fixed value.
        zlv_current_msec = 5000000;

        for (auto *e : {&accept_ev, &timer_ev, &posted_ev, &next_ev}) {
            e->ev.data = e;
            e->ev.log = &log;
            e->ev.handler = order_handler;
        }
        accept_ev.name = "accept";
        timer_ev.name = "timer";
        posted_ev.name = "posted";
        next_ev.name = "next";
    }

    void
    TearDown() override
    {
        // The timer tree and the queues are global and link to events inside this object, so
        // whatever a failed test left there is unlinked before the object goes away.
        for (auto *e : {&accept_ev, &timer_ev, &posted_ev, &next_ev}) {
            if (e->ev.timer_set) {
                zlv_event_del_timer(&e->ev);
            }
            if (e->ev.posted) {
                zlv_delete_posted_event(&e->ev);
            }
        }
        EventFixture::TearDown();
    }

    order_event_t accept_ev, timer_ev, posted_ev, next_ev;
};

TEST_F(PassTest, TheWaitIsCappedAtHalfASecond)
{
    struct {
        zlv_msec_t timer; // 0: no timer armed
        zlv_msec_t wait;
    } cases[] = {
        {0, 500}, {120, 120}, {499, 499}, {501, 500}, {60000, 500},
    };

    for (const auto &c : cases) {
        // Emptied for each case so that index 0 is this case's wait; the flags are not cleared,
        // but they are the same for each pass.
        method.timers.clear();
        if (c.timer) {
            zlv_event_add_timer(&timer_ev.ev, c.timer);
        }

        // The wait is the nearest timer cut to 500: a timer at 499 gives 499, one at 501 gives
        // 500, and without a timer the wait is also 500 and not endless.
        zlv_process_events_and_timers(&cycle);

        ASSERT_EQ(method.timers.size(), 1u);
        EXPECT_EQ(method.timers[0], c.wait) << c.timer;
        EXPECT_EQ(method.flags[0], (zlv_uint_t) ZLV_UPDATE_TIME);

        // The fake wait does not advance the clock, so the timer has not expired and must be
        // removed before the next case arms it again.
        if (timer_ev.ev.timer_set) {
            zlv_event_del_timer(&timer_ev.ev);
        }
    }
}

// With a clock thread the wait still ends after one resolution: an endless
// wait would let no timer expire and hide the main thread's flags while no
// I/O completes.
TEST_F(PassTest, WithAClockThreadTheWaitIsOneResolution)
{
    zlv_timer_resolution = 100;
    zlv_event_add_timer(&timer_ev.ev, 60000);

    zlv_process_events_and_timers(&cycle);

    EXPECT_EQ(method.timers, (std::vector<zlv_msec_t>{100}));
    // No ZLV_UPDATE_TIME here: the clock is kept elsewhere in this mode, so the wait is not asked
    // to refresh it.
    EXPECT_EQ(method.flags, (std::vector<zlv_uint_t>{0}));
    zlv_timer_resolution = 0;
}

TEST_F(PassTest, EventsForTheNextPassMeanNoWait)
{
    zlv_post_event(&next_ev.ev, &zlv_posted_next_events);

    zlv_process_events_and_timers(&cycle);

    // A wait of 0 still polls the method once, and the event then runs within this same pass
    // instead of staying behind for half a second.
    EXPECT_EQ(method.timers, (std::vector<zlv_msec_t>{0}));
    EXPECT_EQ(order, (std::vector<std::string>{"next"}));
    // The event was posted without being ready; the loop sets the mark before it calls the
    // handler.
    EXPECT_TRUE(next_ev.ev.ready);
}

// Accept events run before the timers, the timers before the other events,
// and time that passed in the wait counts for the timers.
TEST_F(PassTest, AcceptThenTimersThenPostedEvents)
{
    zlv_event_add_timer(&timer_ev.ev, 200);

    // The lambda captures nothing and reaches the fixture through this static pointer. It is
    // assigned anew on each run, because a static initialiser would keep the first run's object.
    static PassTest *self;
    self = this;
    method.in_wait = [] {
        // Posted in the reverse of the expected order, so that the result shows the order of the
        // queues and not that of posting.
        zlv_post_event(&self->posted_ev.ev, &zlv_posted_events);
        zlv_post_event(&self->accept_ev.ev, &zlv_posted_accept_events);
        // The timer was armed at 5000000 for 200 ms, and the clock now reads 5000200. It is due
        // exactly, and it expires in the pass whose wait used up the time.
        zlv_current_msec = zlv_current_msec + 200;
    };

    zlv_process_events_and_timers(&cycle);

    EXPECT_EQ(order, (std::vector<std::string>{"accept", "timer", "posted"}));
    EXPECT_TRUE(timer_ev.ev.timedout);
    EXPECT_TRUE(zlv_queue_empty(&zlv_posted_events));
    EXPECT_TRUE(zlv_queue_empty(&zlv_posted_accept_events));
}

// --- keeping events registered while wanted ---

TEST_F(EventFixture, HandleReadAndWriteEventsUnderALevelMethod)
{
    ASSERT_EQ(zlv_event_process_init(&cycle), ZLV_OK);

    // The descriptor is one below the invalid value: the record counts as in use, yet no real
    // socket is behind it. This works because the fake method makes no system calls.
    zlv_connection_t *c = zlv_get_connection(ZLV_INVALID_SOCKET - 1, &log);
    ASSERT_NE(c, nullptr);

    // Not ready and not watched: watched.
    ASSERT_EQ(zlv_handle_read_event(c->read, 0), ZLV_OK);
    EXPECT_TRUE(c->read->active);

    // Watched and not ready: left alone.
    ASSERT_EQ(zlv_handle_read_event(c->read, 0), ZLV_OK);
    // Still the one add from the first call; a second registration of a watched event would show
    // up here as 2.
    EXPECT_EQ(method.adds.size(), 1u);
    EXPECT_TRUE(method.dels.empty());

    // Ready: no longer watched, since a level method would report it again.
    c->read->ready = 1;
    ASSERT_EQ(zlv_handle_read_event(c->read, 0), ZLV_OK);
    EXPECT_FALSE(c->read->active);

    // About to close: deleted with the flag passed on.
    c->read->ready = 0;
    // With ready cleared, this call registers the event again. The next one needs that, since
    // there must be a watched event for it to delete.
    ASSERT_EQ(zlv_handle_read_event(c->read, 0), ZLV_OK);
    ASSERT_EQ(zlv_handle_read_event(c->read, ZLV_CLOSE_EVENT), ZLV_OK);
    EXPECT_FALSE(c->read->active);
    // Taken from the end of the list because the ready case above has already recorded a deletion.
    EXPECT_EQ(method.dels.back().second, (zlv_uint_t) ZLV_CLOSE_EVENT);

    ASSERT_EQ(zlv_handle_write_event(c->write, 0), ZLV_OK);
    EXPECT_TRUE(c->write->active);
    c->write->ready = 1;
    ASSERT_EQ(zlv_handle_write_event(c->write, 0), ZLV_OK);
    EXPECT_FALSE(c->write->active);

    // The completion port needs none of it.
    method.adds.clear();
    // Set directly in the global, since method.event_flags is read only when the method starts.
    zlv_event_flags = ZLV_USE_IOCP_EVENT;
    // Neither ready nor watched, the very state that led to an add under the level method, so the
    // empty list is due to the changed flag.
    c->read->ready = 0;
    ASSERT_EQ(zlv_handle_read_event(c->read, 0), ZLV_OK);
    EXPECT_TRUE(method.adds.empty());
    zlv_event_flags = ZLV_USE_LEVEL_EVENT;

    // Marks the record as free for TearDown, which would otherwise try to close a descriptor that
    // is no socket. The record is then handed back without a close.
    c->fd = ZLV_INVALID_SOCKET;
    zlv_free_connection(c);
}

} // namespace
