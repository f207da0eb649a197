// open_file_cache_test.cpp -- opening files with and without the cache:
// handles tied to request pools, min_uses, validity, cached errors,
// least-recently-used eviction, files replaced or changed in place while
// requests hold them, directories, the direct-I/O user count, and that every
// handle is closed and every entry freed in the end (the sanitizer build
// reports leaked entries; open descriptors are counted in /proc/self/fd).
//
// Time is the cache's only clock: the tests point the cached time at a slot
// of their own and move it instead of sleeping.
#include "core/zlv_core.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

// Each line is kept with its level, so the checks can count by severity without searching the
// text.
struct captured_t {
    std::vector<std::pair<zlv_uint_t, std::string>> lines;
};

// The log's wdata must point at a captured_t. The text is copied by its given length, so it
// outlives the writer's buffer and needs no terminator.
void
capture_writer(zlv_log_t *log, zlv_uint_t level, u_char *buf, size_t len)
{
    static_cast<captured_t *>(log->wdata)
        ->lines.emplace_back(level, std::string((char *) buf, len));
}

// Truncating an existing path rewrites the same file, so its identity stays and only the content
// changes. A test that needs a different file under a name has to write a second one and rename it
// over. The stream closes on return, so the data is on disk and no descriptor is left when the
// caller counts them.
void
spit(const fs::path &p, const std::string &text)
{
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

// The listing itself holds a descriptor open while it runs, so the result is one higher than what
// the test has open. The excess is the same on every call, so compare two results and don't read
// one alone.
size_t
open_fds()
{
    size_t n = 0;
    for ([[maybe_unused]] auto &e : fs::directory_iterator("/proc/self/fd")) {
        n++;
    }
    return n;
}

class OpenFileCacheTest : public ::testing::Test {
  protected:
    void
    SetUp() override
    {
        zlv_use_stderr = 0;
        zlv_time_init();
        // The pointer is saved after the time is initialised and replaced last, so the
        // initialisation can't undo the test's own slot.
        saved_time = zlv_cached_time;
        // The start lies far above the longest interval used here, 60 seconds, so subtracting an
        // interval from the time stays positive.
        slot.sec = 1000000;
        zlv_cached_time = &slot;

        log.log_level = ZLV_LOG_INFO;
        log.writer = capture_writer;
        log.wdata = &captured;

        conf_pool = zlv_create_pool(4096, &log);
        ASSERT_NE(conf_pool, nullptr);

        // The process id and test name keep parallel runs apart. A directory left by an earlier
        // run with the same id is removed before the new one is made.
        dir = fs::temp_directory_path()
              / ("zlv_ofc_test_" + std::to_string(zlv_getpid()) + "_"
                 + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
    }

    // The order matters. Request pools go first, because their cleanup works on entries of the
    // cache, which belongs to conf_pool. The test's clock is put back only after both, since
    // ending a request can expire entries by the time. Alerts are counted last, so that messages
    // from the cleanups are included.
    void
    TearDown() override
    {
        for (auto *p : requests) {
            zlv_destroy_pool(p);
        }
        if (conf_pool) {
            zlv_destroy_pool(conf_pool);
        }
        zlv_cached_time = saved_time;
        fs::remove_all(dir);

        // Nothing of the cache's own bookkeeping may complain.
        EXPECT_EQ(alerts(), 0u);
    }

    // The cache is tied to conf_pool: destroying that pool runs the cache's cleanup, so the
    // returned pointer must not be used afterwards.
    zlv_open_file_cache_t *
    cache(zlv_uint_t max, zlv_time_t inactive = 60)
    {
        auto *c = zlv_open_file_cache_init(conf_pool, max, inactive);
        EXPECT_NE(c, nullptr);
        return c;
    }

    // A pool stands in for a request, since a handle's use ends with its pool. Listing it lets
    // TearDown end requests that a test leaves open, also when an ASSERT returns early.
    zlv_pool_t *
    request()
    {
        zlv_pool_t *p = zlv_create_pool(1024, &log);
        EXPECT_NE(p, nullptr);
        requests.push_back(p);
        return p;
    }

    // The pool leaves the list before it is destroyed, or TearDown would destroy it a second time.
    void
    end(zlv_pool_t *p)
    {
        for (size_t i = 0; i < requests.size(); i++) {
            if (requests[i] == p) {
                requests.erase(requests.begin() + i);
                break;
            }
        }
        zlv_destroy_pool(p);
    }

    // The structure carries both the question and the answer. Zeroing clears test_only and
    // test_dir, and the tests take a new one for each open so that results of an earlier call
    // don't become input to the next.
    zlv_open_file_info_t
    info(zlv_uint_t min_uses = 1, zlv_time_t valid = 60, bool errors = false)
    {
        zlv_open_file_info_t of;
        zlv_memzero(&of, sizeof(zlv_open_file_info_t));
        of.directio = ZLV_OPEN_FILE_DIRECTIO_OFF;
        of.valid = valid;
        of.min_uses = min_uses;
        of.errors = errors;
        return of;
    }

    // The name is copied into the request's pool because the local string dies on return. The copy
    // ends in a zero that the length leaves out: a 5-byte path takes 6 bytes and has length 5. A
    // null cache opens the file without caching.
    zlv_int_t
    open(zlv_open_file_cache_t *c, const fs::path &p, zlv_open_file_info_t *of, zlv_pool_t *pool)
    {
        std::string s = p.string();
        auto *d = (u_char *) zlv_pnalloc(pool, s.size() + 1);
        memcpy(d, s.c_str(), s.size() + 1);
        zlv_str_t name{s.size(), d};
        return zlv_open_cached_file(c, &name, of, pool);
    }

    // Reading starts at offset 0 each time, so several requests can read through one shared
    // handle. The result shrinks to what was read, and a failed read gives an empty string, which
    // then fails the caller's comparison.
    std::string
    read_all(zlv_fd_t fd, zlv_off_t size)
    {
        zlv_file_t f{};
        f.fd = fd;
        f.log = &log;
        std::string out(size, '\0');
        ssize_t n = zlv_read_file(&f, (u_char *) out.data(), out.size(), 0);
        out.resize(n > 0 ? n : 0);
        return out;
    }

    void
    advance(zlv_time_t s)
    {
        slot.sec += s;
    }

    // A lower number is a more severe level, so this counts alerts and anything worse. Ordinary
    // failures to open a file that are logged at milder levels don't count.
    size_t
    alerts()
    {
        size_t n = 0;
        for (auto &l : captured.lines) {
            n += l.first <= ZLV_LOG_ALERT;
        }
        return n;
    }

    // The global time pointer refers to this member during a test, so it must be reset before the
    // fixture is destroyed.
    zlv_time_slot_t slot{};
    zlv_time_slot_t *saved_time = nullptr;
    zlv_log_t log{};
    captured_t captured;
    // Null once a test has destroyed the pool itself, which tells TearDown to skip it.
    zlv_pool_t *conf_pool = nullptr;
    std::vector<zlv_pool_t *> requests;
    fs::path dir;
};

TEST_F(OpenFileCacheTest, WithoutCacheTheHandleLivesAsLongAsThePool)
{
    spit(dir / "a.txt", "hello");
    size_t before = open_fds();

    zlv_pool_t *r = request();
    zlv_open_file_info_t of = info();
    ASSERT_EQ(open(nullptr, dir / "a.txt", &of, r), ZLV_OK);

    EXPECT_NE(of.fd, ZLV_INVALID_FILE);
    EXPECT_EQ(of.size, 5);
    EXPECT_EQ(of.fs_size, 5);
    EXPECT_TRUE(of.is_file);
    EXPECT_FALSE(of.is_dir);
    EXPECT_FALSE(of.is_link);
    EXPECT_FALSE(of.is_exec);
    EXPECT_NE(of.uniq, 0u);
    EXPECT_GT(of.mtime, 0);
    EXPECT_EQ(read_all(of.fd, of.size), "hello");
    EXPECT_EQ(open_fds(), before + 1);

    end(r);
    EXPECT_EQ(open_fds(), before);
}

TEST_F(OpenFileCacheTest, FailuresNameTheCallAndTheError)
{
    fs::create_directories(dir / "d");
    spit(dir / "f", "x");

    struct case_t {
        const char *name;
        bool test_only, test_dir;
        zlv_int_t rc;
        zlv_err_t err;
        // Null when the open succeeds; the name of the failing call is then not compared.
        const char *failed;
        bool is_dir;
    };

    // The way of asking decides which call is reported: a plain open fails in CreateFile(), while
    // test_only and test_dir fail in GetFileAttributesEx(). A missing last component gives
    // ZLV_ENOENT, a missing or unusable parent ZLV_ENOPATH. Opening a directory succeeds in all
    // three ways.
    const case_t cases[] = {
        {"missing", false, false, ZLV_ERROR, ZLV_ENOENT, "CreateFile()", false},
        {"missing", true, false, ZLV_ERROR, ZLV_ENOENT, "GetFileAttributesEx()", false},
        {"missing", false, true, ZLV_ERROR, ZLV_ENOENT, "GetFileAttributesEx()", false},
        {"no/such/dir/x", false, false, ZLV_ERROR, ZLV_ENOPATH, "CreateFile()", false},
        // A file used as a directory on the way.
        {"f/x", false, false, ZLV_ERROR, ZLV_ENOPATH, "CreateFile()", false},
        {"d", false, false, ZLV_OK, 0, nullptr, true},
        {"d", false, true, ZLV_OK, 0, nullptr, true},
        {"d", true, false, ZLV_OK, 0, nullptr, true},
    };

    size_t before = open_fds();

    for (auto &tc : cases) {
        SCOPED_TRACE(std::string(tc.name) + (tc.test_only ? " test_only" : "")
                     + (tc.test_dir ? " test_dir" : ""));
        zlv_pool_t *r = request();
        zlv_open_file_info_t of = info();
        of.test_only = tc.test_only;
        of.test_dir = tc.test_dir;

        EXPECT_EQ(open(nullptr, dir / tc.name, &of, r), tc.rc);
        EXPECT_EQ(of.err, tc.err);
        if (tc.failed) {
            EXPECT_STREQ(of.failed, tc.failed);
        }
        EXPECT_EQ(of.is_dir, tc.is_dir);
        // No handle for directories or failures.
        EXPECT_EQ(of.fd, ZLV_INVALID_FILE);
        EXPECT_EQ(open_fds(), before);
        end(r);
    }
}

TEST_F(OpenFileCacheTest, TestOnlyReadsTheInformationWithoutOpening)
{
    spit(dir / "a", "12345678");
    size_t before = open_fds();

    zlv_pool_t *r = request();
    zlv_open_file_info_t of = info();
    of.test_only = 1;
    ASSERT_EQ(open(nullptr, dir / "a", &of, r), ZLV_OK);
    EXPECT_EQ(of.fd, ZLV_INVALID_FILE);
    EXPECT_EQ(of.size, 8);
    EXPECT_TRUE(of.is_file);
    EXPECT_EQ(open_fds(), before);
}

TEST_F(OpenFileCacheTest, MinUsesDecidesWhetherTheHandleOutlivesTheRequest)
{
    spit(dir / "a", "abc");
    zlv_open_file_cache_t *c = cache(10);
    size_t before = open_fds();

    // First use: below min_uses 2, so the handle goes with the request.
    zlv_pool_t *r1 = request();
    zlv_open_file_info_t of = info(2);
    ASSERT_EQ(open(c, dir / "a", &of, r1), ZLV_OK);
    EXPECT_EQ(open_fds(), before + 1);
    end(r1);
    EXPECT_EQ(open_fds(), before);
    // The entry stays without its handle. It has to, because it carries the use count that lets
    // the next open reach 2.
    EXPECT_EQ(c->current, 1u);

    // Second use reopens and, having reached min_uses, stays open.
    zlv_pool_t *r2 = request();
    of = info(2);
    ASSERT_EQ(open(c, dir / "a", &of, r2), ZLV_OK);
    EXPECT_EQ(read_all(of.fd, of.size), "abc");
    end(r2);
    EXPECT_EQ(open_fds(), before + 1);

    // Third use takes the kept handle: no new descriptor.
    zlv_pool_t *r3 = request();
    zlv_open_file_info_t of3 = info(2);
    ASSERT_EQ(open(c, dir / "a", &of3, r3), ZLV_OK);
    // A second descriptor beside the kept one would have a different number and raise the count to
    // before + 2.
    EXPECT_EQ(of3.fd, of.fd);
    EXPECT_EQ(open_fds(), before + 1);
    end(r3);

    // The cache's own cleanup closes what it kept.
    zlv_destroy_pool(conf_pool);
    conf_pool = nullptr;
    EXPECT_EQ(open_fds(), before);
}

TEST_F(OpenFileCacheTest, AValidEntryIsUsedWithoutLookingAtTheDisk)
{
    spit(dir / "a", "abc");
    zlv_open_file_cache_t *c = cache(10);

    zlv_pool_t *r1 = request();
    zlv_open_file_info_t of1 = info(1, 60);
    ASSERT_EQ(open(c, dir / "a", &of1, r1), ZLV_OK);

    // With the name gone, any look at the disk would fail, so a successful open can only come from
    // the entry. The open handle keeps the content readable.
    fs::remove(dir / "a");
    advance(59);

    zlv_pool_t *r2 = request();
    zlv_open_file_info_t of2 = info(1, 60);
    ASSERT_EQ(open(c, dir / "a", &of2, r2), ZLV_OK);
    EXPECT_EQ(of2.fd, of1.fd);
    EXPECT_EQ(of2.size, 3);
    EXPECT_EQ(of2.uniq, of1.uniq);

    // Past `valid` the retest finds it gone.
    advance(1);
    zlv_pool_t *r3 = request();
    zlv_open_file_info_t of3 = info(1, 60);
    EXPECT_EQ(open(c, dir / "a", &of3, r3), ZLV_ERROR);
    EXPECT_EQ(of3.err, ZLV_ENOENT);
    // The retest asks for the attributes by name, so this call is reported and not CreateFile(),
    // as on a first open.
    EXPECT_STREQ(of3.failed, "GetFileAttributesEx()");
    // The failed entry left the tree; the requests that hold it still read.
    EXPECT_EQ(c->current, 0u);
    EXPECT_EQ(read_all(of1.fd, 3), "abc");
}

TEST_F(OpenFileCacheTest, ErrorsAreCachedOnlyWhenAsked)
{
    zlv_open_file_cache_t *c = cache(10);

    for (bool errors : {true, false}) {
        SCOPED_TRACE(errors ? "errors on" : "errors off");
        // Both rounds share one cache, so each needs a path of its own; otherwise the second would
        // meet the entry of the first.
        fs::path p = dir / (errors ? "e1" : "e2");

        zlv_pool_t *r1 = request();
        zlv_open_file_info_t of = info(1, 60, errors);
        EXPECT_EQ(open(c, p, &of, r1), ZLV_ERROR);
        EXPECT_EQ(of.err, ZLV_ENOENT);
        EXPECT_STREQ(of.failed, "CreateFile()");

        spit(p, "now here");
        advance(1);

        zlv_pool_t *r2 = request();
        of = info(1, 60, errors);
        if (errors) {
            // The cached failure stands until it is retested.
            EXPECT_EQ(open(c, p, &of, r2), ZLV_ERROR);
            EXPECT_EQ(of.err, ZLV_ENOENT);
            EXPECT_STREQ(of.failed, "CreateFile()");

            // The failure is now 61 seconds old, past its 60 seconds of validity, so the file that
            // appeared meanwhile is found.
            advance(60);
            zlv_pool_t *r3 = request();
            of = info(1, 60, errors);
            EXPECT_EQ(open(c, p, &of, r3), ZLV_OK);
            EXPECT_EQ(of.size, 8);
        } else {
            EXPECT_EQ(open(c, p, &of, r2), ZLV_OK);
            EXPECT_EQ(of.size, 8);
        }
    }
}

TEST_F(OpenFileCacheTest, AFullCacheDropsTheLeastRecentlyUsedEntry)
{
    for (const char *n : {"a", "b", "c"}) {
        spit(dir / n, n);
    }
    zlv_open_file_cache_t *c = cache(2);

    // The uses fall at seconds 0, 1, 2 and 3. When "c" needs room, "a" was last used at 2 and "b"
    // at 1, so "b" goes. Dropping the oldest entry by creation would remove "a" instead. The whole
    // run takes 4 seconds, too short for anything to expire.
    for (const char *n : {"a", "b", "a", "c"}) {
        zlv_pool_t *r = request();
        zlv_open_file_info_t of = info();
        ASSERT_EQ(open(c, dir / n, &of, r), ZLV_OK) << n;
        end(r);
        advance(1);
    }
    EXPECT_EQ(c->current, 2u);

    // "b" was least recently used: it is gone, "a" and "c" are still valid
    // entries and answer without the disk.
    for (const char *n : {"a", "b", "c"}) {
        fs::remove(dir / n);
    }
    // "b" is asked for last, because opening a name that isn't cached could push a valid entry out
    // of a cache that holds only two.
    for (auto [n, rc] : {std::pair{"a", ZLV_OK}, std::pair{"c", ZLV_OK}, std::pair{"b", ZLV_ERROR}})
    {
        zlv_pool_t *r = request();
        zlv_open_file_info_t of = info();
        EXPECT_EQ(open(c, dir / n, &of, r), rc) << n;
        end(r);
    }
}

TEST_F(OpenFileCacheTest, InactiveEntriesExpireWhenRequestsEnd)
{
    spit(dir / "a", "a");
    spit(dir / "b", "b");
    zlv_open_file_cache_t *c = cache(10, 30);

    zlv_pool_t *r = request();
    zlv_open_file_info_t of = info();
    ASSERT_EQ(open(c, dir / "a", &of, r), ZLV_OK);
    end(r);
    EXPECT_EQ(c->current, 1u);

    advance(31);
    r = request();
    of = info();
    ASSERT_EQ(open(c, dir / "b", &of, r), ZLV_OK);
    // Opening "b" did not remove the stale "a", although it was idle for 31 seconds against a
    // limit of 30. The expiry happens when the request ends.
    EXPECT_EQ(c->current, 2u);
    end(r);
    // "a" was idle for longer than `inactive`; "b" was just used.
    EXPECT_EQ(c->current, 1u);
}

TEST_F(OpenFileCacheTest, AReplacedFileGetsANewEntryWhileTheOldOneIsHeld)
{
    spit(dir / "a", "old");
    zlv_open_file_cache_t *c = cache(10);
    size_t before = open_fds();

    zlv_pool_t *r1 = request();
    zlv_open_file_info_t of1 = info(1, 10);
    ASSERT_EQ(open(c, dir / "a", &of1, r1), ZLV_OK);

    spit(dir / "new", "brand new");
    // The rename puts another file under the name, so the identity changes. Writing to "a"
    // directly would keep it and test the in-place case instead.
    fs::rename(dir / "new", dir / "a");
    advance(10);

    zlv_pool_t *r2 = request();
    zlv_open_file_info_t of2 = info(1, 10);
    ASSERT_EQ(open(c, dir / "a", &of2, r2), ZLV_OK);
    EXPECT_NE(of2.uniq, of1.uniq);
    EXPECT_NE(of2.fd, of1.fd);
    EXPECT_EQ(of2.size, 9);
    // The new entry took the old one's place in the cache; the old one now lives only through the
    // request that holds it.
    EXPECT_EQ(c->current, 1u);

    // The first request keeps reading the old file.
    EXPECT_EQ(read_all(of1.fd, of1.size), "old");
    EXPECT_EQ(read_all(of2.fd, of2.size), "brand new");
    EXPECT_EQ(open_fds(), before + 2);

    // Its end frees the old entry (the sanitizer would report a leak).
    end(r1);
    EXPECT_EQ(open_fds(), before + 1);
    end(r2);
}

TEST_F(OpenFileCacheTest, ARetestKeepsTheHandleOfAnUnchangedFile)
{
    spit(dir / "a", "abc");
    zlv_open_file_cache_t *c = cache(10);

    zlv_pool_t *r1 = request();
    zlv_open_file_info_t of1 = info(1, 5);
    ASSERT_EQ(open(c, dir / "a", &of1, r1), ZLV_OK);
    end(r1);
    // Taken after the request ended, so it includes the handle the cache keeps. A retest that left
    // an extra handle open would show as kept + 1.
    size_t kept = open_fds();

    // Changed in place: same identity, new size.
    spit(dir / "a", "abcdef");
    advance(5);

    zlv_pool_t *r2 = request();
    zlv_open_file_info_t of2 = info(1, 5);
    ASSERT_EQ(open(c, dir / "a", &of2, r2), ZLV_OK);
    EXPECT_EQ(of2.fd, of1.fd);
    EXPECT_EQ(of2.uniq, of1.uniq);
    EXPECT_EQ(of2.size, 6);
    // Exactly one handle stays for the entry.
    EXPECT_EQ(open_fds(), kept);
    end(r2);
    EXPECT_EQ(open_fds(), kept);
}

TEST_F(OpenFileCacheTest, DirectoriesAreCachedWithoutHandles)
{
    fs::create_directories(dir / "d");
    zlv_open_file_cache_t *c = cache(10);
    size_t before = open_fds();

    for (int i = 0; i < 3; i++) {
        zlv_pool_t *r = request();
        zlv_open_file_info_t of = info(1, 1);
        // Only the first round asks for a directory explicitly; the others are plain opens of the
        // same name. With `valid` at 1 and a second passing after each round, rounds two and three
        // are retests.
        of.test_dir = (i == 0);
        ASSERT_EQ(open(c, dir / "d", &of, r), ZLV_OK);
        EXPECT_TRUE(of.is_dir);
        EXPECT_EQ(of.fd, ZLV_INVALID_FILE);
        EXPECT_EQ(open_fds(), before);
        end(r);
        advance(1);
    }

    // A directory that turns into a file is noticed at the retest.
    fs::remove(dir / "d");
    spit(dir / "d", "file now");
    advance(1);
    zlv_pool_t *r = request();
    zlv_open_file_info_t of = info(1, 1);
    ASSERT_EQ(open(c, dir / "d", &of, r), ZLV_OK);
    EXPECT_TRUE(of.is_file);
    EXPECT_EQ(of.size, 8);
    EXPECT_NE(of.fd, ZLV_INVALID_FILE);
    EXPECT_EQ(c->current, 1u);
}

TEST_F(OpenFileCacheTest, DirectIoIsCountedPerUser)
{
    spit(dir / "a", "abc");
    zlv_open_file_cache_t *c = cache(10);

    zlv_pool_t *r1 = request();
    zlv_pool_t *r2 = request();
    zlv_open_file_info_t of1 = info();
    zlv_open_file_info_t of2 = info();
    ASSERT_EQ(open(c, dir / "a", &of1, r1), ZLV_OK);
    ASSERT_EQ(open(c, dir / "a", &of2, r2), ZLV_OK);
    // Both requests share one descriptor, so the number can't tell them apart. The pool passed
    // along with it identifies the user in the calls below.
    ASSERT_EQ(of1.fd, of2.fd);

    // The cache has a single entry, so the head of the queue must be the one for "a".
    auto *file = zlv_queue_data(zlv_queue_head(&c->expire_queue), zlv_cached_open_file_t, queue);
    EXPECT_EQ(file->count, 2u);

    EXPECT_EQ(zlv_open_file_directio_off(of1.fd, r1), ZLV_OK);
    EXPECT_EQ(zlv_open_file_directio_off(of1.fd, r1), ZLV_OK); // counted once
    EXPECT_EQ(file->directio_off, 1u);
    EXPECT_EQ(zlv_open_file_directio_off(of2.fd, r2), ZLV_OK);
    EXPECT_EQ(file->directio_off, 2u);

    EXPECT_EQ(zlv_open_file_directio_on(of1.fd, r1), ZLV_OK);
    EXPECT_EQ(zlv_open_file_directio_on(of1.fd, r1), ZLV_OK); // not counted any more
    EXPECT_EQ(file->directio_off, 1u);

    // The second user ends without switching back: its end gives it back.
    end(r2);
    // The count went 1, 1, 2 on switching off and 1, 1 on switching back. Ending the second
    // request takes its share away and brings it to 0, while the first request still holds the
    // entry.
    EXPECT_EQ(file->directio_off, 0u);
    EXPECT_EQ(file->count, 1u);
}

TEST_F(OpenFileCacheTest, ManyNamesEachFindTheirOwnEntry)
{
    // Many entries in one tree: each lookup must find its own.
    zlv_open_file_cache_t *c = cache(1000);
    std::vector<std::string> names;
    for (int i = 0; i < 200; i++) {
        names.push_back("f" + std::to_string(i));
        // Each file contains its own name, so a lookup that landed on another entry would show in
        // the content read.
        spit(dir / names.back(), names.back());
    }

    // The first pass fills the cache and the second finds the entries again, as the time stands
    // still and they remain valid. With min_uses at 1 the cache keeps about 200 handles open at
    // once, so a much larger number of files could meet the process's descriptor limit.
    for (int pass = 0; pass < 2; pass++) {
        for (auto &n : names) {
            zlv_pool_t *r = request();
            zlv_open_file_info_t of = info();
            ASSERT_EQ(open(c, dir / n, &of, r), ZLV_OK);
            EXPECT_EQ(read_all(of.fd, of.size), n);
            end(r);
        }
    }
    // Exactly 200 entries after 400 opens: the second pass added no duplicates, and the limit of
    // 1000 evicted nothing.
    EXPECT_EQ(c->current, names.size());
}

} // namespace
