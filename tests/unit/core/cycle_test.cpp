// cycle_test.cpp -- the parts of the cycle and the error_log directive that
// the end-to-end tests cannot see: how zones declared by several directives
// are shared, how error_log objects are ordered in a chain (and that a
// memory ring stays attached to the record that ends up holding it), the
// rate limits attached, and the pid file written and read back.
//
// The cycle is a small fake (pool, lists, a capturing log); the real
// builder is exercised end to end.
#include "core/zlv_core.h"
#include "core/zlv_cmdline.h"
#include "core/zlv_core_module.h"
#include "os/zlv_os_init.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

// A log writer is a plain function with no link to the fixture, so it finds the running test's
// lines through this pointer, which SetUp sets anew for each test.
std::vector<std::string> *captured;

// Stores one string per call, cut by len rather than by a terminator, so lines.size() counts the
// records logged and a test can require exactly one message.
void
capture_writer(zlv_log_t *log, zlv_uint_t level, u_char *buf, size_t len)
{
    captured->emplace_back((char *) buf, len);
}

// GoogleTest builds a new fixture object for each test, so cycle, cf and log start zeroed. They
// point at one another: cf refers to cycle, pool and log, and cycle refers to pool, log and the
// bytes of prefix_text.
class CycleTest : public ::testing::Test {
  protected:
    void
    SetUp() override
    {
        captured = &lines;
        zlv_time_init();
        (void) zlv_preinit_modules();

        // The process id keeps two test programs running at the same time out of each other's
        // directory.
        dir = fs::temp_directory_path() / ("zlv_cycle_test_" + std::to_string(zlv_getpid()));
        fs::create_directories(dir);
        prefix_text = dir.string() + "/";

        // Records less severe than notice stay out of lines, so the tests that count messages see
        // only the ones they provoke.
        log.log_level = ZLV_LOG_NOTICE;
        zlv_use_stderr = 0;
        log.writer = capture_writer;

        pool = zlv_create_pool(ZLV_DEFAULT_POOL_SIZE, &log);
        ASSERT_NE(pool, nullptr);

        cycle.pool = pool;
        cycle.log = &log;
        cycle.prefix.len = prefix_text.size();
        // The prefix borrows the string's buffer, so prefix_text must not change while the cycle
        // is in use.
        cycle.prefix.data = (u_char *) prefix_text.data();
        cycle.conf_prefix = cycle.prefix;
        ASSERT_EQ(zlv_list_init(&cycle.open_files, pool, 4, sizeof(zlv_open_file_t)), ZLV_OK);
        // Room for one zone at first, so the second zone in ZoneSharedByName also makes the list
        // grow.
        ASSERT_EQ(zlv_list_init(&cycle.shared_memory, pool, 1, sizeof(zlv_shm_zone_t)), ZLV_OK);

        cf.cycle = &cycle;
        cf.pool = pool;
        cf.log = &log;
        cf.args = zlv_array_create(pool, 8, sizeof(zlv_str_t));
        ASSERT_NE(cf.args, nullptr);
    }

    void
    TearDown() override
    {
        // The pool is null when a test has destroyed it already. TearDown also runs after a failed
        // assertion in SetUp, when there may be no pool yet.
        if (pool) {
            zlv_destroy_pool(pool);
        }
        fs::remove_all(dir);
        // These two are process-wide and outlive the fixture, so a value left by one pid file test
        // would change what the next one does.
        zlv_test_config = 0;
        zlv_process = ZLV_PROCESS_SINGLE;
    }

    // Stands in for the parser: each word gets its own copy in the pool with a terminator that len
    // does not count, so "warn" takes five bytes and has length 4.
    void
    set_args(std::vector<std::string> words)
    {
        // Only the array slots are reused. The bytes of earlier words stay in the pool, so a name
        // kept from an earlier directive is not overwritten by the next one.
        cf.args->nelts = 0;
        for (auto &w : words) {
            auto *s = (zlv_str_t *) zlv_array_push(cf.args);
            s->len = w.size();
            s->data = (u_char *) zlv_pnalloc(pool, w.size() + 1);
            memcpy(s->data, w.c_str(), w.size() + 1);
        }
    }

    // Runs the directive's handler directly. The directive name goes in as word 0, as in a parsed
    // line, so the target is word 1 and the options follow it.
    char *
    error_log(std::vector<std::string> words)
    {
        words.insert(words.begin(), "error_log");
        set_args(words);
        // Each call starts from the head embedded in the cycle, so repeated calls build one chain,
        // and the tests read the result from cycle.new_log.
        zlv_log_t *head = &cycle.new_log;
        return zlv_log_set_log(&cf, &head);
    }

    // Gives an empty string for a record without a file, such as a memory ring, so whole chains
    // can be compared without null checks.
    std::string
    file_of(zlv_log_t *l)
    {
        return l->file ? std::string((char *) l->file->name.data, l->file->name.len) : "";
    }

    // Size 0 means the directive names the zone without giving a size. The name's bytes are not
    // copied here; the tests pass literals, which last as long as the program.
    zlv_shm_zone_t *
    zone(const char *name, size_t size, void *tag)
    {
        zlv_str_t n = {strlen(name), (u_char *) name};
        return zlv_shared_memory_add(&cf, &n, size, tag);
    }

    std::vector<std::string> lines;
    fs::path dir;
    std::string prefix_text;
    zlv_log_t log{};
    zlv_pool_t *pool = nullptr;
    zlv_cycle_t cycle{};
    zlv_conf_t cf{};
};

// Only the addresses matter: two distinct objects stand for two different users of a zone, and
// their values are never read.
int tag_a, tag_b;

TEST_F(CycleTest, ZoneSharedByName)
{
    zlv_shm_zone_t *z1 = zone("one", 0, &tag_a);
    ASSERT_NE(z1, nullptr);
    EXPECT_EQ(z1->shm.size, 0u);
    EXPECT_EQ(z1->init, nullptr);
    EXPECT_EQ(z1->noreuse, 0u);

    // A later directive gives the size of a zone named earlier.
    EXPECT_EQ(zone("one", 65536, &tag_a), z1);
    // Read through the pointer from the first call, which shows that the existing record was
    // updated in place.
    EXPECT_EQ(z1->shm.size, 65536u);

    // Size 0 or the same size: still the same zone.
    EXPECT_EQ(zone("one", 0, &tag_a), z1);
    EXPECT_EQ(zone("one", 65536, &tag_a), z1);

    // Another name is another zone; a prefix of a name is another name.
    zlv_shm_zone_t *z2 = zone("on", 4096, &tag_a);
    ASSERT_NE(z2, nullptr);
    EXPECT_NE(z2, z1);
    // None of the accepted declarations above may log anything.
    EXPECT_TRUE(lines.empty());
}

TEST_F(CycleTest, ZoneConflicts)
{
    ASSERT_NE(zone("one", 65536, &tag_a), nullptr);

    // Name and size match the first declaration, so the tag alone causes the refusal.
    EXPECT_EQ(zone("one", 65536, &tag_b), nullptr);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("[emerg]"), std::string::npos);
    EXPECT_NE(lines[0].find("the shared memory zone \"one\" is already declared for a different "
                            "use"),
              std::string::npos);

    // Now the tag matches and two nonzero sizes differ. The refused call before it must have left
    // the zone's tag and size as they were, since the message still quotes 65536.
    EXPECT_EQ(zone("one", 8192, &tag_a), nullptr);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find("the size 8192 of shared memory zone \"one\" conflicts with already "
                            "declared size 65536"),
              std::string::npos);
}

TEST_F(CycleTest, FirstErrorLogFillsTheHead)
{
    ASSERT_EQ(error_log({"logs/a.log", "warn"}), ZLV_CONF_OK);

    EXPECT_EQ(cycle.new_log.log_level, (zlv_uint_t) ZLV_LOG_WARN);
    EXPECT_EQ(file_of(&cycle.new_log), prefix_text + "logs/a.log");
    EXPECT_EQ(cycle.new_log.next, nullptr);
    ASSERT_NE(cycle.new_log.limit, nullptr);
    // The limit holds a thousand times the rate per second, so the default here is 1000 messages a
    // second. RateForms uses the same scale.
    EXPECT_EQ(cycle.new_log.limit->rate, 1000u * 1000);
}

TEST_F(CycleTest, ChainSortedMostVerboseFirst)
{
    ASSERT_EQ(error_log({"logs/warn.log", "warn"}), ZLV_CONF_OK);
    ASSERT_EQ(error_log({"logs/crit.log", "crit"}), ZLV_CONF_OK);
    // More verbose than the current head. The head is embedded in the cycle and cannot be
    // relinked, so its settings have to move to another record to make room.
    ASSERT_EQ(error_log({"logs/debug.log", "debug"}), ZLV_CONF_OK);
    // Equal levels keep the order of their directives: this one must land after warn.log but still
    // before crit.log.
    ASSERT_EQ(error_log({"logs/warn2.log", "warn"}), ZLV_CONF_OK);

    std::vector<std::pair<zlv_uint_t, std::string>> chain;
    for (zlv_log_t *l = &cycle.new_log; l; l = l->next) {
        chain.emplace_back(l->log_level, file_of(l));
    }

    // The word "debug" is expected to turn on the whole set of debug levels, hence
    // ZLV_LOG_DEBUG_ALL in the first entry.
    std::vector<std::pair<zlv_uint_t, std::string>> want = {
        {ZLV_LOG_DEBUG_ALL, prefix_text + "logs/debug.log"},
        {ZLV_LOG_WARN, prefix_text + "logs/warn.log"},
        {ZLV_LOG_WARN, prefix_text + "logs/warn2.log"},
        {ZLV_LOG_CRIT, prefix_text + "logs/crit.log"},
    };
    EXPECT_EQ(chain, want);

    // Debug logs are never limited.
    EXPECT_EQ(cycle.new_log.limit, nullptr);
}

// The relative name is completed with the prefix before the lookup, so both spellings give the
// same full name and both records share one open file entry. The comparison holds whichever record
// ends up first.
TEST_F(CycleTest, SameFileIsOneOpenFile)
{
    ASSERT_EQ(error_log({"logs/a.log", "warn"}), ZLV_CONF_OK);
    ASSERT_EQ(error_log({prefix_text + "logs/a.log", "info"}), ZLV_CONF_OK);
    EXPECT_EQ(cycle.new_log.file, cycle.new_log.next->file);
}

TEST_F(CycleTest, RateForms)
{
    struct {
        const char *arg;
        // In thousandths, as the limit stores it: "rate=7" without a unit means 7 a second and is
        // kept as 7000.
        zlv_uint_t rate; // 0: no limit
    } cases[] = {
        {"rate=100m/s", 100 * 1000},
        {"rate=7", 7 * 1000},
        {"rate=0", 0},
        {"rate=0m/s", 0},
    };

    for (auto &c : cases) {
        // Without a fresh head the next record, being of equal level, would be chained after the
        // first, and the check would read the first case's limit again.
        cycle.new_log = zlv_log_t{};
        ASSERT_EQ(error_log({"logs/a.log", "error", c.arg}), ZLV_CONF_OK) << c.arg;
        if (c.rate == 0) {
            EXPECT_EQ(cycle.new_log.limit, nullptr) << c.arg;
        } else {
            ASSERT_NE(cycle.new_log.limit, nullptr) << c.arg;
            EXPECT_EQ(cycle.new_log.limit->rate, c.rate) << c.arg;
        }
    }
}

// 9223372036854776 times 1000 is 9223372036854776000, which is 193 above the largest signed 64-bit
// value, 9223372036854775807. One less in the argument would fit.
TEST_F(CycleTest, HugeRateRefused)
{
    // A thousandfold that does not fit the limit's word must not wrap.
    EXPECT_EQ(error_log({"logs/a.log", "rate=9223372036854776"}), ZLV_CONF_ERROR);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("invalid rate \"rate=9223372036854776\""), std::string::npos);
}

TEST_F(CycleTest, MemoryRingFollowsItsSettingsIntoTheHead)
{
    ASSERT_EQ(error_log({"logs/a.log", "warn"}), ZLV_CONF_OK);
    // The file record already fills the head, so the ring's writer and buffer have to take its
    // place there, and the file's settings have to move to the next record.
    ASSERT_EQ(error_log({"memory:64k", "debug"}), ZLV_CONF_OK);

    // The debug ring is the most verbose: its settings are in the head now.
    zlv_log_t *head = &cycle.new_log;
    ASSERT_EQ(head->writer, zlv_log_memory_writer);
    ASSERT_NE(head->wdata, nullptr);
    EXPECT_EQ(head->file, nullptr);
    ASSERT_NE(head->next, nullptr);
    // The displaced file record must not keep the ring's writer, or its messages would go to
    // memory instead of the file.
    EXPECT_EQ(head->next->writer, nullptr);
    EXPECT_EQ(file_of(head->next), prefix_text + "logs/a.log");

    auto *mem = (zlv_log_memory_buf_t *) head->wdata;
    EXPECT_EQ(mem->end - mem->start, 65536);
    // The buffer opens with a readable header giving its size in bytes; 13 is the length of that
    // text including the space after the number.
    EXPECT_EQ(std::string((char *) mem->start, 13), "MEMLOG 65536 ");

    // Destroying the pool disarms exactly the record that holds the ring.
    zlv_destroy_pool(pool);
    // Keeps TearDown from destroying the pool a second time.
    pool = nullptr;
    // The head lies in the fixture and not in the pool, so it can still be read here. The cleanup
    // must clear this record, where the ring ended up, so that nothing later logs into freed
    // memory.
    EXPECT_EQ(head->wdata, nullptr);
}

TEST_F(CycleTest, StderrTargetMarksTheCycle)
{
    ASSERT_EQ(error_log({"stderr"}), ZLV_CONF_OK);
    EXPECT_EQ(cycle.log_use_stderr, 1u);
    ASSERT_NE(cycle.new_log.file, nullptr);
    EXPECT_EQ(cycle.new_log.file->fd, zlv_stderr);
    // The entry for the standard error stream has no path, so it is recognised by its descriptor.
    EXPECT_EQ(cycle.new_log.file->name.len, 0u);
    // With no level word the directive falls back to err.
    EXPECT_EQ(cycle.new_log.log_level, (zlv_uint_t) ZLV_LOG_ERR);
}

TEST_F(CycleTest, OpenDefaultOnlyWithoutAFile)
{
    // The name used when the configuration gives no file; zlv_log_open_default completes it with
    // the prefix like any other.
    zlv_str_set(&cycle.error_log, "logs/default.log");

    // A memory ring alone: the default file is added beside it.
    ASSERT_EQ(error_log({"memory:64k", "info"}), ZLV_CONF_OK);
    ASSERT_EQ(zlv_log_open_default(&cycle), ZLV_OK);
    ASSERT_NE(cycle.new_log.next, nullptr);
    // The ring at info is more verbose than the default err, so the ring keeps the head and the
    // file comes second.
    EXPECT_EQ(cycle.new_log.next->log_level, (zlv_uint_t) ZLV_LOG_ERR);
    EXPECT_EQ(file_of(cycle.new_log.next), prefix_text + "logs/default.log");

    // With a file already there, nothing more.
    zlv_log_t *second = cycle.new_log.next;
    ASSERT_EQ(zlv_log_open_default(&cycle), ZLV_OK);
    EXPECT_EQ(cycle.new_log.next, second);
    EXPECT_EQ(second->next, nullptr);
}

// With no directive at all the head itself is filled, and no second record is chained to an empty
// one.
TEST_F(CycleTest, OpenDefaultFillsAnEmptyHead)
{
    zlv_str_set(&cycle.error_log, "logs/default.log");
    ASSERT_EQ(zlv_log_open_default(&cycle), ZLV_OK);
    EXPECT_EQ(cycle.new_log.log_level, (zlv_uint_t) ZLV_LOG_ERR);
    EXPECT_EQ(file_of(&cycle.new_log), prefix_text + "logs/default.log");
    EXPECT_EQ(cycle.new_log.next, nullptr);
}

std::string
slurp(const fs::path &p)
{
    // Binary mode keeps "\r\n" visible, which the pid file checks depend on. A missing file reads
    // as an empty string, so a test that must tell the two apart also asks fs::exists.
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(CycleTest, PidFileWritten)
{
    std::string name = (dir / "zelva.pid").string();
    zlv_str_t pid = {name.size(), (u_char *) name.c_str()};

    {
        // The temporary stream closes at the end of the statement, before the pid file is opened.
        // The old text is 27 bytes and the new one 6, so any failure to truncate would show.
        std::ofstream(dir / "zelva.pid") << "a much longer old content\r\n";
    }

    zlv_pid = 31337;
    ASSERT_EQ(zlv_create_pidfile(&pid, &log), ZLV_OK);
    EXPECT_EQ(slurp(dir / "zelva.pid"), "31337\n");
}

TEST_F(CycleTest, PidFileUnderTestOnlyOpened)
{
    std::string name = (dir / "zelva.pid").string();
    zlv_str_t pid = {name.size(), (u_char *) name.c_str()};

    // With this set the pid file is opened, to prove that it can be, but no pid is written:
    // existing content survives, and a missing file is created empty.
    zlv_test_config = 1;

    {
        std::ofstream(dir / "zelva.pid") << "4242\r\n";
    }
    ASSERT_EQ(zlv_create_pidfile(&pid, &log), ZLV_OK);
    EXPECT_EQ(slurp(dir / "zelva.pid"), "4242\r\n");

    fs::remove(dir / "zelva.pid");
    ASSERT_EQ(zlv_create_pidfile(&pid, &log), ZLV_OK);
    EXPECT_TRUE(fs::exists(dir / "zelva.pid"));
    EXPECT_EQ(slurp(dir / "zelva.pid"), "");
}

TEST_F(CycleTest, PidFileNotWrittenBySignallerOrWorker)
{
    std::string name = (dir / "zelva.pid").string();
    zlv_str_t pid = {name.size(), (u_char *) name.c_str()};

    // Both kinds must report success while leaving the disk untouched, so the caller needs no
    // special case for them.
    for (zlv_uint_t kind : {ZLV_PROCESS_SIGNALLER, ZLV_PROCESS_WORKER}) {
        zlv_process = kind;
        ASSERT_EQ(zlv_create_pidfile(&pid, &log), ZLV_OK);
        EXPECT_FALSE(fs::exists(dir / "zelva.pid"));
    }

    zlv_str_t off = zlv_null_string;
    // A kind outside the loop above, so that here the empty name is what is under test.
    zlv_process = ZLV_PROCESS_MASTER;
    EXPECT_EQ(zlv_create_pidfile(&off, &log), ZLV_OK);
}

TEST_F(CycleTest, PidFileInMissingDirectory)
{
    // The directory "nodir" is never created, so opening the file fails with Windows error 3, path
    // not found. The check stops after the code because the system's text depends on its language.
    std::string name = (dir / "nodir" / "zelva.pid").string();
    zlv_str_t pid = {name.size(), (u_char *) name.c_str()};

    EXPECT_EQ(zlv_create_pidfile(&pid, &log), ZLV_ERROR);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("[emerg]"), std::string::npos);
    EXPECT_NE(lines[0].find("CreateFile() \"" + name + "\" failed (3: "), std::string::npos);
}

// Whole builds from files: the first from a start-up cycle, then reloads
// from the running cycle, as the master does. No process model runs;
// `master_process off` keeps the event core from mapping its counters.
class BuildTest : public ::testing::Test {
  protected:
    void
    SetUp() override
    {
        zlv_use_stderr = 0;
        zlv_time_init();
        (void) zlv_preinit_modules();

        dir = fs::temp_directory_path() / ("zlv_build_test_" + std::to_string(zlv_getpid()));
        fs::create_directories(dir / "conf");
        // Made before zlv_log_init and the builds, which open files below it.
        fs::create_directories(dir / "logs");
        prefix = dir.string() + "/";
        conf = prefix + "conf/zelva.conf";

        log = zlv_log_init((u_char *) prefix.c_str(), nullptr);
        ASSERT_NE(log, nullptr);
        ASSERT_EQ(zlv_os_init(log), ZLV_OK);
        ASSERT_EQ(zlv_crc32_table_init(), ZLV_OK);

        init = zlv_cycle_t{};
        init.log = log;
        init.pool = zlv_create_pool(1024, log);
        ASSERT_NE(init.pool, nullptr);
        init.prefix = {prefix.size(), (u_char *) prefix.c_str()};
        // The 5 is the length of "conf/": the string starts at the same bytes as the full file
        // name and ends just after that directory.
        init.conf_prefix = {prefix.size() + 5, (u_char *) conf.c_str()};
        init.conf_file = {conf.size(), (u_char *) conf.c_str()};
        zlv_str_set(&init.error_log, "logs/error.log");
    }

    void
    TearDown() override
    {
        // Only the newest cycle that was built is released here. Its files are closed before the
        // tree is removed, as Windows may refuse to delete a file that is still open.
        if (last) {
            release(last);
        }
        fs::remove_all(dir);
    }

    // What the process would keep until it ends: its files and its pool.
    static void
    release(zlv_cycle_t *c)
    {
        for (zlv_list_part_t *part = &c->open_files.part; part; part = part->next) {
            auto *file = (zlv_open_file_t *) part->elts;
            for (zlv_uint_t i = 0; i < part->nelts; i++) {
                // The standard error handle belongs to the whole process and later tests may need
                // it, so it is left open.
                if (file[i].fd != ZLV_INVALID_FILE && file[i].fd != zlv_stderr) {
                    (void) zlv_close_file(file[i].fd);
                }
            }
        }
        // The pool's own log may write to a file closed just above, so another log takes its place
        // before the pool is destroyed.
        c->pool->log = zlv_log_init(nullptr, (u_char *) "");
        zlv_destroy_pool(c->pool);
    }

    zlv_cycle_t *
    build(zlv_cycle_t *old)
    {
        zlv_cycle_t *c = zlv_init_cycle(old);
        // A failed build leaves last at the cycle that is still running, so TearDown still
        // releases that one.
        if (c) {
            last = c;
        }
        return c;
    }

    // Replaces the whole configuration. The stream is closed on return, so the next build reads
    // the complete text.
    void
    write_conf(const std::string &text)
    {
        std::ofstream(dir / "conf/zelva.conf", std::ios::binary | std::ios::trunc) << text;
    }

    std::string
    error_log()
    {
        return slurp(dir / "logs/error.log");
    }

    fs::path dir;
    std::string prefix, conf;
    zlv_log_t *log = nullptr;
    zlv_cycle_t init{};
    zlv_cycle_t *last = nullptr;
};

// The tests append their own directives to this; SettledCoreValues spells out its whole
// configuration instead.
const char *const base = "master_process off;\nevents {\n}\n";

TEST_F(BuildTest, PidFileFollowsItsNameOnReload)
{
    write_conf(std::string(base) + "pid logs/a.pid;\n");
    zlv_cycle_t *c1 = build(&init);
    ASSERT_NE(c1, nullptr);
    // After the first build the pid file is written by the caller. On a reload zlv_init_cycle
    // handles it, as the steps below show.
    ASSERT_EQ(zlv_create_pidfile(&zlv_get_core_conf(c1)->pid, c1->log), ZLV_OK);
    ASSERT_TRUE(fs::exists(dir / "logs/a.pid"));

    // The same name: the file is left alone.
    {
        // Not a pid, so any rewrite during the reload would be noticed.
        std::ofstream(dir / "logs/a.pid", std::ios::trunc) << "marker";
    }
    zlv_cycle_t *c2 = build(c1);
    ASSERT_NE(c2, nullptr);
    EXPECT_EQ(slurp(dir / "logs/a.pid"), "marker");

    // Another name: the new file is written, the old one deleted.
    zlv_pid = 777;
    {
        // The old file has to name this process again, or the reload would leave it in place as
        // somebody else's.
        std::ofstream(dir / "logs/a.pid", std::ios::trunc) << "777\n";
    }
    write_conf(std::string(base) + "pid logs/b.pid;\n");
    zlv_cycle_t *c3 = build(c2);
    ASSERT_NE(c3, nullptr);
    EXPECT_FALSE(fs::exists(dir / "logs/a.pid"));
    EXPECT_EQ(slurp(dir / "logs/b.pid"), "777\n");

    // Only while it names this process: another one's file stays.
    {
        // 7770 begins with 777, so comparing only the leading digits would delete the wrong file.
        std::ofstream(dir / "logs/b.pid", std::ios::trunc) << "7770\n";
    }
    zlv_delete_pidfile(c3);
    EXPECT_EQ(slurp(dir / "logs/b.pid"), "7770\n");

    {
        std::ofstream(dir / "logs/b.pid", std::ios::trunc) << "777\n";
    }
    zlv_delete_pidfile(c3);
    EXPECT_FALSE(fs::exists(dir / "logs/b.pid"));
}

TEST_F(BuildTest, FailedReloadKeepsTheRunningCycle)
{
    write_conf(std::string(base) + "error_log logs/run.log info;\npid logs/a.pid;\n");
    zlv_cycle_t *c1 = build(&init);
    ASSERT_NE(c1, nullptr);

    // A reload that fails after its files were opened (the new pid file's
    // directory is missing) and one that fails while parsing.
    write_conf(std::string(base) + "error_log logs/new.log info;\npid nodir/b.pid;\n");
    // The running cycle stays valid after a failure, so the next attempts can start from c1 again.
    EXPECT_EQ(build(c1), nullptr);
    write_conf(std::string(base) + "bogus;\n");
    EXPECT_EQ(build(c1), nullptr);

    // The failures went to the running cycle's log, which still works.
    zlv_log_error(ZLV_LOG_INFO, c1->log, 0, "still here");
    std::string run = slurp(dir / "logs/run.log");
    EXPECT_NE(run.find("nodir/b.pid\" failed"), std::string::npos) << run;
    EXPECT_NE(run.find("unknown directive \"bogus\""), std::string::npos) << run;
    EXPECT_NE(run.find("still here"), std::string::npos) << run;
    // The failed reload had already opened this file, so it must also have removed it.
    EXPECT_FALSE(fs::exists(dir / "logs/new.log"));

    // And a good reload still succeeds after them.
    write_conf(std::string(base) + "error_log logs/run.log info;\npid logs/a.pid;\n");
    // Built from c1, the last cycle that succeeded; the two failures left nothing to build on.
    zlv_cycle_t *c2 = build(c1);
    ASSERT_NE(c2, nullptr);
    zlv_log_error(ZLV_LOG_INFO, c2->log, 0, "after reload");
    EXPECT_NE(slurp(dir / "logs/run.log").find("after reload"), std::string::npos);
}

TEST_F(BuildTest, SettledCoreValues)
{
    write_conf("events {\n}\nmaster_process off;\nworker_processes 3;\nworker_priority -5;\n"
               "env TZ=UTC;\nenv LANG;\nworking_directory work;\ntimer_resolution 100ms;\n");
    zlv_cycle_t *c = build(&init);
    ASSERT_NE(c, nullptr);

    zlv_core_conf_t *ccf = zlv_get_core_conf(c);
    // The configuration does not mention daemon, so this is the default. The shutdown timeout and
    // debug points below are defaults too.
    EXPECT_EQ(ccf->daemon, 1);
    EXPECT_EQ(ccf->master, 0);
    EXPECT_EQ(ccf->worker_processes, 3);
    EXPECT_EQ(ccf->priority, -5);
    EXPECT_EQ(ccf->timer_resolution, 100u);
    EXPECT_EQ(ccf->shutdown_timeout, 0u);
    EXPECT_EQ(ccf->debug_points, 0u);
    // The two resource limits stay unset rather than becoming 0, which keeps "not configured"
    // distinct from a limit of zero.
    EXPECT_EQ(ccf->rlimit_nofile, ZLV_CONF_UNSET);
    EXPECT_EQ(ccf->rlimit_core, (zlv_off_t) ZLV_CONF_UNSET);

    std::string pid((char *) ccf->pid.data, ccf->pid.len);
    EXPECT_EQ(pid, prefix + "logs/zelva.pid");
    // The sister name counts its terminator.
    ASSERT_EQ(ccf->oldpid.len, pid.size() + sizeof(".oldbin"));
    // Comparing as a C string works because the terminator is stored: sizeof(".oldbin") is 8,
    // seven characters and the final zero.
    EXPECT_STREQ((char *) ccf->oldpid.data, (pid + ".oldbin").c_str());

    EXPECT_EQ(std::string((char *) ccf->working_directory.data, ccf->working_directory.len),
              prefix + "work");

    ASSERT_EQ(ccf->env.nelts, 2u);
    auto *env = (zlv_str_t *) ccf->env.elts;
    // The length stops before the equals sign: "TZ=UTC" is listed under its name alone, just like
    // LANG, which was given without a value.
    EXPECT_EQ(std::string((char *) env[0].data, env[0].len), "TZ");
    EXPECT_EQ(std::string((char *) env[1].data, env[1].len), "LANG");

    std::string host((char *) c->hostname.data, c->hostname.len);
    EXPECT_FALSE(host.empty());
    // The host name must arrive in lower case. Only the letters A to Z are checked, so digits and
    // hyphens pass.
    for (char ch : host) {
        EXPECT_FALSE(ch >= 'A' && ch <= 'Z') << host;
    }
}

TEST_F(BuildTest, PidOff)
{
    write_conf(std::string(base) + "pid off;\n");
    zlv_cycle_t *c = build(&init);
    ASSERT_NE(c, nullptr);
    zlv_core_conf_t *ccf = zlv_get_core_conf(c);
    // "off" becomes an empty name, which zlv_create_pidfile accepts without writing anything. The
    // second name must be empty as well, and not just ".oldbin".
    EXPECT_EQ(ccf->pid.len, 0u);
    EXPECT_EQ(ccf->oldpid.len, 0u);
}

} // namespace
