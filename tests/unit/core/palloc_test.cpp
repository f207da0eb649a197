// palloc_test.cpp -- pools: block search, large blocks, cleanups and the
// file cleanups.
//
// The tests look at the pool's own fields (`current`, `large`, `failed`)
// because the behaviour that matters -- which block is searched, which large
// record is reused -- is not visible through the allocation results alone.
#include "core/zlv_core.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace {

struct captured_t {
    std::vector<std::pair<zlv_uint_t, std::string>> lines;
};

void
capture_writer(zlv_log_t *log, zlv_uint_t level, u_char *buf, size_t len)
{
    static_cast<captured_t *>(log->wdata)
        ->lines.emplace_back(level, std::string((char *) buf, len));
}

class PoolTest : public ::testing::Test {
  protected:
    void
    SetUp() override
    {
        zlv_use_stderr = 0;
        log.log_level = ZLV_LOG_ERR;
        log.writer = capture_writer;
        log.wdata = &captured;
    }

    size_t
    count_large(zlv_pool_t *pool)
    {
        size_t n = 0;
        for (zlv_pool_large_t *l = pool->large; l; l = l->next) {
            n++;
        }
        return n;
    }

    zlv_log_t log{};
    captured_t captured;
};

TEST_F(PoolTest, MaxIsBoundedByBlockAndPage)
{
    ASSERT_EQ(zlv_pagesize, 4096u);

    zlv_pool_t *small = zlv_create_pool(1024, &log);
    ASSERT_NE(small, nullptr);
    EXPECT_EQ(small->max, 1024 - sizeof(zlv_pool_t));
    EXPECT_EQ(small->current, small);
    EXPECT_EQ(small->d.last, (u_char *) small + sizeof(zlv_pool_t));
    EXPECT_EQ(small->d.end, (u_char *) small + 1024);
    zlv_destroy_pool(small);

    zlv_pool_t *pool = zlv_create_pool(16 * 1024, &log);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(pool->max, 4095u);

    void *p = zlv_palloc(pool, 4095);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(pool->large, nullptr);

    p = zlv_palloc(pool, 4096);
    ASSERT_NE(p, nullptr);
    ASSERT_NE(pool->large, nullptr);
    EXPECT_EQ(pool->large->alloc, p);

    zlv_destroy_pool(pool);
}

TEST_F(PoolTest, AlignedPiecesStartAtEightAndUnalignedAreAdjacent)
{
    zlv_pool_t *pool = zlv_create_pool(1024, &log);
    ASSERT_NE(pool, nullptr);

    // Knock the free pointer off alignment first.
    ASSERT_NE(zlv_pnalloc(pool, 3), nullptr);

    for (size_t size : {1, 1, 4, 3, 8}) {
        auto *p = (u_char *) zlv_palloc(pool, size);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ((uintptr_t) p % ZLV_POOL_ALIGNMENT, 0u) << "size " << size;
        EXPECT_EQ(ZLV_POOL_ALIGNMENT, 8);
    }

    auto *a = (u_char *) zlv_pnalloc(pool, 1);
    auto *b = (u_char *) zlv_pnalloc(pool, 1);
    auto *c = (u_char *) zlv_pnalloc(pool, 4);
    EXPECT_EQ(b, a + 1);
    EXPECT_EQ(c, b + 1);

    zlv_destroy_pool(pool);
}

TEST_F(PoolTest, AlignmentNeverStepsPastTheBlockEnd)
{
    // A block size that is no multiple of the alignment: rounding up the
    // free pointer near the end must not yield a piece beyond the block.
    zlv_pool_t *pool = zlv_create_pool(1021, &log);
    ASSERT_NE(pool, nullptr);

    size_t room = (size_t) (pool->d.end - pool->d.last);
    ASSERT_NE(zlv_pnalloc(pool, room - 1), nullptr);

    ASSERT_EQ((uintptr_t) pool->d.last % ZLV_POOL_ALIGNMENT, 4u);

    auto *p = (u_char *) zlv_palloc(pool, 1);
    ASSERT_NE(p, nullptr);
    EXPECT_LE(pool->d.last, pool->d.end);
    ASSERT_NE(pool->d.next, nullptr);
    EXPECT_EQ(p, (u_char *) pool->d.next + sizeof(zlv_pool_data_t));

    zlv_destroy_pool(pool);
}

TEST_F(PoolTest, CurrentMovesOnAtTheSixthMiss)
{
    zlv_pool_t *pool = zlv_create_pool(1024, &log);
    ASSERT_NE(pool, nullptr);

    // Fill the first block exactly; every further piece of `max` bytes
    // needs a block of its own and counts a miss on each block passed.
    ASSERT_NE(zlv_palloc(pool, pool->max), nullptr);
    ASSERT_EQ(pool->d.last, pool->d.end);

    // The first addition passes no block (the last one is not counted);
    // each later one counts a miss on the first block.
    for (int addition = 1; addition <= 6; addition++) {
        ASSERT_NE(zlv_palloc(pool, pool->max), nullptr);
        EXPECT_EQ(pool->current, pool) << "after addition " << addition;
        EXPECT_EQ(pool->d.failed, (zlv_uint_t) addition - 1);
    }

    ASSERT_NE(zlv_palloc(pool, pool->max), nullptr);
    EXPECT_EQ(pool->current, pool->d.next);
    EXPECT_EQ(pool->d.failed, 6u);

    // A small piece that still fits in a skipped block no longer goes there.
    // The second block has room left; it is the new start of the search.
    u_char *second_last = pool->d.next->d.last;
    ASSERT_NE(zlv_pnalloc(pool, 1), nullptr);
    EXPECT_EQ(pool->d.next->d.last, second_last + 1);

    zlv_destroy_pool(pool);
}

TEST_F(PoolTest, LargeRecordIsReusedOnlyAmongTheFiveNewest)
{
    struct case_t {
        int allocated; // large blocks taken first, a[0] the oldest
        int freed;     // index freed before the next large allocation
        bool reused;
    };

    const case_t cases[] = {
        {1, 0, true},  {5, 0, true}, // the fifth newest record
        {5, 4, true},                // the newest
        {6, 0, false},               // the sixth newest is not looked at
        {6, 1, true},
    };

    for (const case_t &tc : cases) {
        zlv_pool_t *pool = zlv_create_pool(1024, &log);
        ASSERT_NE(pool, nullptr);

        std::vector<void *> a;
        for (int i = 0; i < tc.allocated; i++) {
            a.push_back(zlv_palloc(pool, 2000));
            ASSERT_NE(a.back(), nullptr);
        }

        ASSERT_EQ(zlv_pfree(pool, a[tc.freed]), ZLV_OK);
        void *fresh = zlv_palloc(pool, 3000);
        ASSERT_NE(fresh, nullptr);

        size_t records = count_large(pool);
        EXPECT_EQ(records, (size_t) tc.allocated + (tc.reused ? 0 : 1))
            << tc.allocated << "/" << tc.freed;

        bool found = false;
        for (zlv_pool_large_t *l = pool->large; l; l = l->next) {
            found |= (l->alloc == fresh);
        }
        EXPECT_TRUE(found);
        if (!tc.reused) {
            EXPECT_EQ(pool->large->alloc, fresh);
        }

        zlv_destroy_pool(pool);
    }
}

TEST_F(PoolTest, PfreeDeclinesWhatIsNoLiveLargeBlock)
{
    zlv_pool_t *pool = zlv_create_pool(1024, &log);
    ASSERT_NE(pool, nullptr);

    void *big = zlv_palloc(pool, 5000);
    void *small = zlv_palloc(pool, 16);
    ASSERT_NE(big, nullptr);
    ASSERT_NE(small, nullptr);

    EXPECT_EQ(zlv_pfree(pool, small), ZLV_DECLINED);
    EXPECT_EQ(zlv_pfree(pool, big), ZLV_OK);
    EXPECT_EQ(pool->large->alloc, nullptr);
    EXPECT_EQ(zlv_pfree(pool, big), ZLV_DECLINED);
    // The emptied record must not match a null pointer.
    EXPECT_EQ(zlv_pfree(pool, nullptr), ZLV_DECLINED);

    zlv_destroy_pool(pool);
}

TEST_F(PoolTest, PmemalignIsAlignedAndNeverReusesARecord)
{
    zlv_pool_t *pool = zlv_create_pool(1024, &log);
    ASSERT_NE(pool, nullptr);

    void *big = zlv_palloc(pool, 5000);
    ASSERT_EQ(zlv_pfree(pool, big), ZLV_OK);

    void *p = zlv_pmemalign(pool, 100, 4096);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ((uintptr_t) p % 4096, 0u);
    EXPECT_EQ(count_large(pool), 2u);
    EXPECT_EQ(pool->large->alloc, p);
    EXPECT_EQ(zlv_pfree(pool, p), ZLV_OK);

    zlv_destroy_pool(pool);
}

TEST_F(PoolTest, ResetRewindsBlocksAndDropsLargeBlocks)
{
    zlv_pool_t *pool = zlv_create_pool(1024, &log);
    ASSERT_NE(pool, nullptr);

    for (int i = 0; i < 10; i++) {
        ASSERT_NE(zlv_palloc(pool, pool->max), nullptr);
    }
    ASSERT_NE(zlv_palloc(pool, 9000), nullptr);

    zlv_reset_pool(pool);

    EXPECT_EQ(pool->large, nullptr);
    EXPECT_EQ(pool->current, pool);
    EXPECT_EQ(pool->d.last, (u_char *) pool + sizeof(zlv_pool_t));
    for (zlv_pool_t *p = pool->d.next; p; p = p->d.next) {
        EXPECT_EQ(p->d.failed, 0u);
        EXPECT_EQ(p->d.last, (u_char *) p + sizeof(zlv_pool_data_t));
    }

    // The first block serves again from its start.
    EXPECT_EQ(zlv_pnalloc(pool, 1), (u_char *) pool + sizeof(zlv_pool_t));

    zlv_destroy_pool(pool);
}

std::vector<int> cleanup_order;

void
record_cleanup(void *data)
{
    cleanup_order.push_back(*static_cast<int *>(data));
}

// The blocks of a destroyed pool serve the next pools and blocks of their
// size in this thread, a few at a time; other sizes come from the heap. A
// kept block is poisoned under the address sanitizer.
TEST_F(PoolTest, DestroyedBlocksServeTheNextPoolsOfTheirSize)
{
    zlv_pool_t *pool = zlv_create_pool(1000, &log);
    ASSERT_NE(pool, nullptr);
    // A second block.
    while (pool->d.next == nullptr) {
        ASSERT_NE(zlv_palloc(pool, 100), nullptr);
    }
    std::vector<void *> blocks = {pool, pool->d.next};
    zlv_destroy_pool(pool);

#if defined(__SANITIZE_ADDRESS__)
    for (void *b : blocks) {
        EXPECT_TRUE(__asan_address_is_poisoned(b));
    }
#endif

    zlv_pool_t *other = zlv_create_pool(1008, &log);
    ASSERT_NE(other, nullptr);
    EXPECT_NE((void *) other, blocks[0]);
    EXPECT_NE((void *) other, blocks[1]);

    zlv_pool_t *again = zlv_create_pool(1000, &log);
    ASSERT_NE(again, nullptr);
    EXPECT_TRUE((void *) again == blocks[0] || (void *) again == blocks[1]);
    while (again->d.next == nullptr) {
        ASSERT_NE(zlv_palloc(again, 100), nullptr);
    }
    EXPECT_TRUE((void *) again->d.next == blocks[0] || (void *) again->d.next == blocks[1]);
    EXPECT_NE((void *) again->d.next, (void *) again);

    // A reused block is a fresh pool: all of it is there to use.
    EXPECT_EQ(again->d.next->d.next, nullptr);
    memset(zlv_pnalloc(again, 100), 0xab, 100);

    // More destroyed pools than are kept: the oldest go back to the heap.
    std::vector<zlv_pool_t *> many;
    for (int i = 0; i < 20; i++) {
        many.push_back(zlv_create_pool(1000, &log));
        ASSERT_NE(many.back(), nullptr);
    }
    for (zlv_pool_t *p : many) {
        zlv_destroy_pool(p);
    }
    zlv_destroy_pool(again);
    zlv_destroy_pool(other);
}

TEST_F(PoolTest, CleanupsRunNewestFirstAndDisarmedOnesAreSkipped)
{
    cleanup_order.clear();

    zlv_pool_t *pool = zlv_create_pool(1024, &log);
    ASSERT_NE(pool, nullptr);

    zlv_pool_cleanup_t *c[4];
    for (int i = 0; i < 4; i++) {
        c[i] = zlv_pool_cleanup_add(pool, sizeof(int));
        ASSERT_NE(c[i], nullptr);
        EXPECT_EQ(c[i]->handler, nullptr);
        ASSERT_NE(c[i]->data, nullptr);
        *static_cast<int *>(c[i]->data) = i;
        c[i]->handler = record_cleanup;
    }
    EXPECT_EQ(pool->cleanup, c[3]);

    zlv_pool_cleanup_t *empty = zlv_pool_cleanup_add(pool, 0);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->data, nullptr);

    c[2]->handler = nullptr;

    zlv_destroy_pool(pool);

    EXPECT_EQ(cleanup_order, (std::vector<int>{3, 1, 0}));
}

TEST_F(PoolTest, DebugLinesOfDestructionUseALogLivingInThePool)
{
    cleanup_order.clear();

    zlv_pool_t *pool = zlv_create_pool(1024, &log);
    ASSERT_NE(pool, nullptr);

    // A cycle's log lives in the cycle's own pool: destruction must write
    // every line before it frees a block.
    auto *inner = (zlv_log_t *) zlv_pcalloc(pool, sizeof(zlv_log_t));
    ASSERT_NE(inner, nullptr);
    inner->log_level = ZLV_LOG_DEBUG_ALL;
    inner->writer = capture_writer;
    inner->wdata = &captured;
    pool->log = inner;

    zlv_pool_cleanup_t *c = zlv_pool_cleanup_add(pool, sizeof(int));
    ASSERT_NE(c, nullptr);
    *static_cast<int *>(c->data) = 7;
    c->handler = record_cleanup;

    ASSERT_NE(zlv_palloc(pool, 5000), nullptr);
    ASSERT_NE(zlv_palloc(pool, pool->max), nullptr);
    captured.lines.clear();

    zlv_destroy_pool(pool);

    EXPECT_EQ(cleanup_order, (std::vector<int>{7}));

    size_t run = 0, large = 0, blocks = 0;
    for (auto &line : captured.lines) {
        run += line.second.find("run cleanup: ") != std::string::npos;
        blocks += line.second.find(", unused: ") != std::string::npos;
        large += line.second.find("free: ") != std::string::npos
                 && line.second.find(", unused: ") == std::string::npos;
    }
    EXPECT_EQ(run, 1u);
    EXPECT_EQ(large, 1u);
    EXPECT_EQ(blocks, 2u);
}

// The file cleanups use the platform's real files.
class PoolFileTest : public PoolTest {
  protected:
    void
    SetUp() override
    {
        PoolTest::SetUp();
        dir = std::filesystem::temp_directory_path()
              / ("zlv_palloc_test_" + std::to_string(zlv_getpid()) + "_"
                 + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
    }

    void
    TearDown() override
    {
        std::filesystem::remove_all(dir);
    }

    zlv_fd_t
    open_file(const std::string &name)
    {
        return zlv_open_file((u_char *) name.c_str(), ZLV_FILE_RDWR, ZLV_FILE_CREATE_OR_OPEN,
                             ZLV_FILE_DEFAULT_ACCESS);
    }

    zlv_pool_cleanup_file_t *
    add_file_cleanup(zlv_pool_t *pool, zlv_fd_t fd, const std::string &name,
                     zlv_pool_cleanup_pt handler)
    {
        zlv_pool_cleanup_t *cln = zlv_pool_cleanup_add(pool, sizeof(zlv_pool_cleanup_file_t));
        if (cln == nullptr) {
            return nullptr;
        }
        auto *cf = static_cast<zlv_pool_cleanup_file_t *>(cln->data);
        cf->fd = fd;
        cf->name = (u_char *) zlv_pnalloc(pool, name.size() + 1);
        memcpy(cf->name, name.c_str(), name.size() + 1);
        cf->log = &log;
        cln->handler = handler;
        return cf;
    }

    size_t
    count_at_crit()
    {
        size_t n = 0;
        for (auto &line : captured.lines) {
            n += (line.first <= ZLV_LOG_CRIT);
        }
        return n;
    }

    std::filesystem::path dir;
};

TEST_F(PoolFileTest, DeleteFileCleanupRemovesTheFile)
{
    std::string name = (dir / "a.tmp").string();
    zlv_fd_t fd = open_file(name);
    ASSERT_NE(fd, ZLV_INVALID_FILE);

    zlv_pool_t *pool = zlv_create_pool(1024, &log);
    ASSERT_NE(pool, nullptr);
    ASSERT_NE(add_file_cleanup(pool, fd, name, zlv_pool_delete_file), nullptr);

    zlv_destroy_pool(pool);

    EXPECT_FALSE(std::filesystem::exists(name));
    EXPECT_TRUE(captured.lines.empty());
}

TEST_F(PoolFileTest, DeletingAnAlreadyMissingFileLogsNothingAtCrit)
{
    std::string name = (dir / "gone.tmp").string();
    zlv_fd_t fd = open_file(name);
    ASSERT_NE(fd, ZLV_INVALID_FILE);
    ASSERT_TRUE(std::filesystem::remove(name));

    zlv_pool_t *pool = zlv_create_pool(1024, &log);
    ASSERT_NE(pool, nullptr);
    ASSERT_NE(add_file_cleanup(pool, fd, name, zlv_pool_delete_file), nullptr);

    zlv_destroy_pool(pool);

    EXPECT_EQ(count_at_crit(), 0u);
}

TEST_F(PoolFileTest, OtherDeleteFailuresAreLoggedAtCrit)
{
    // A directory cannot be deleted as a file: not the "missing" error.
    std::string name = (dir / "sub").string();
    std::filesystem::create_directory(name);
    zlv_fd_t fd = open_file((dir / "held.tmp").string());
    ASSERT_NE(fd, ZLV_INVALID_FILE);

    zlv_pool_t *pool = zlv_create_pool(1024, &log);
    ASSERT_NE(pool, nullptr);
    ASSERT_NE(add_file_cleanup(pool, fd, name, zlv_pool_delete_file), nullptr);

    zlv_destroy_pool(pool);

    ASSERT_EQ(count_at_crit(), 1u);
    EXPECT_NE(captured.lines[0].second.find("DeleteFile() \"" + name + "\" failed"),
              std::string::npos)
        << captured.lines[0].second;
}

TEST_F(PoolFileTest, RunCleanupFileClosesOnceAndDisarms)
{
    std::string n1 = (dir / "one").string(), n2 = (dir / "two").string();
    zlv_fd_t fd1 = open_file(n1), fd2 = open_file(n2);
    ASSERT_NE(fd1, ZLV_INVALID_FILE);
    ASSERT_NE(fd2, ZLV_INVALID_FILE);

    zlv_pool_t *pool = zlv_create_pool(1024, &log);
    ASSERT_NE(pool, nullptr);
    ASSERT_NE(add_file_cleanup(pool, fd1, n1, zlv_pool_cleanup_file), nullptr);
    ASSERT_NE(add_file_cleanup(pool, fd2, n2, zlv_pool_cleanup_file), nullptr);

    zlv_pool_cleanup_t *second = pool->cleanup;
    zlv_pool_cleanup_t *first = second->next;

    zlv_pool_run_cleanup_file(pool, fd1);
    EXPECT_EQ(first->handler, nullptr);
    EXPECT_EQ(second->handler, zlv_pool_cleanup_file);

    // Unknown handles are left alone.
    zlv_pool_run_cleanup_file(pool, fd1);

    // Destruction closes the second file only: a second close of the first
    // would be an alert.
    zlv_destroy_pool(pool);
    EXPECT_TRUE(captured.lines.empty());

    // Both files stay: these cleanups only close.
    EXPECT_TRUE(std::filesystem::exists(n1));
    EXPECT_TRUE(std::filesystem::exists(n2));
}

TEST_F(PoolFileTest, FailedCloseIsAnAlert)
{
    zlv_pool_t *pool = zlv_create_pool(1024, &log);
    ASSERT_NE(pool, nullptr);
    ASSERT_NE(add_file_cleanup(pool, ZLV_INVALID_FILE, "bad", zlv_pool_cleanup_file), nullptr);

    zlv_destroy_pool(pool);

    ASSERT_EQ(captured.lines.size(), 1u);
    EXPECT_EQ(captured.lines[0].first, (zlv_uint_t) ZLV_LOG_ALERT);
    EXPECT_NE(captured.lines[0].second.find("CloseHandle() \"bad\" failed"), std::string::npos);
}

} // namespace
