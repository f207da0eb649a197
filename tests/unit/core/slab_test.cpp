// slab_test.cpp -- the slab allocator of shared zones: the layout of a fresh
// zone, which path and chunk each size takes, filling and draining every
// slot, reuse of freed chunks, page runs split and merged back, the alerts
// for bad pointers (which change nothing), exhaustion with and without its
// message, zeroed allocations, and a zone used by two processes.
//
// Expectations are written for 4096-byte pages; the tests that depend on it
// are skipped elsewhere.
#include "core/zlv_core.h"

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct captured_t {
    std::vector<std::pair<zlv_uint_t, std::string>> lines;

    size_t
    count(zlv_uint_t level, const std::string &part) const
    {
        size_t n = 0;
        for (auto &l : lines) {
            n += l.first == level && l.second.find(part) != std::string::npos;
        }
        return n;
    }

    size_t
    graver_than_debug() const
    {
        size_t n = 0;
        for (auto &l : lines) {
            n += l.first < ZLV_LOG_DEBUG;
        }
        return n;
    }
};

void
capture_writer(zlv_log_t *log, zlv_uint_t level, u_char *buf, size_t len)
{
    static_cast<captured_t *>(log->wdata)
        ->lines.emplace_back(level, std::string((char *) buf, len));
}

constexpr size_t PAGE = 4096;

// Header, 9 slot heads and 9 statistics records with 4096-byte pages.
constexpr size_t HEAD = 144 + 9 * 24 + 9 * 32;

class SlabTest : public ::testing::Test {
  protected:
    void
    SetUp() override
    {
        if (zlv_pagesize != PAGE) {
            GTEST_SKIP() << "the expectations are for 4096-byte pages";
        }
        zlv_time_init();
        zlv_use_stderr = 0;
        zlv_pid = getpid();
        zlv_slab_sizes_init();

        log.log_level = ZLV_LOG_DEBUG_ALL;
        log.writer = capture_writer;
        log.wdata = &captured;
        cycle.log = &log;
        saved_cycle = zlv_cycle;
        zlv_cycle = &cycle;
    }

    void
    TearDown() override
    {
        zlv_cycle = saved_cycle;
        if (mem) {
            munmap(mem, size);
        }
    }

    // A zone of `bytes` laid out as the cycle does it.
    zlv_slab_pool_t *
    zone(size_t bytes, bool shared = false)
    {
        size = bytes;
        mem = (u_char *) mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                              (shared ? MAP_SHARED : MAP_PRIVATE) | MAP_ANONYMOUS, -1, 0);
        EXPECT_NE(mem, MAP_FAILED);
        pool = (zlv_slab_pool_t *) mem;
        pool->end = mem + bytes;
        pool->min_shift = 3;
        pool->addr = mem;
        zlv_shmtx_create(&pool->mutex, &pool->lock, nullptr);
        zlv_slab_init(pool);
        return pool;
    }

    zlv_uint_t
    npages() const
    {
        return (zlv_uint_t) (pool->last - pool->pages);
    }

    zlv_slab_page_t *
    page_of(void *p) const
    {
        return &pool->pages[((u_char *) p - pool->start) / PAGE];
    }

    uintptr_t
    type_of(void *p) const
    {
        return page_of(p)->prev & ZLV_SLAB_PAGE_MASK;
    }

    // The free runs as (first page index, length), in list order.
    std::vector<std::pair<zlv_uint_t, zlv_uint_t>>
    runs() const
    {
        std::vector<std::pair<zlv_uint_t, zlv_uint_t>> r;
        for (zlv_slab_page_t *p = pool->free.next; p != &pool->free; p = p->next) {
            r.emplace_back((zlv_uint_t) (p - pool->pages), (zlv_uint_t) p->slab);
            if (r.size() > 100000) {
                break;
            }
        }
        return r;
    }

    void
    expect_pristine()
    {
        auto r = runs();
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0], std::make_pair((zlv_uint_t) 0, npages()));
        EXPECT_EQ(pool->pfree, npages());
        for (zlv_uint_t i = 0; i < 9; i++) {
            EXPECT_EQ(pool->stats[i].total, 0u) << i;
            EXPECT_EQ(pool->stats[i].used, 0u) << i;
        }
    }

    zlv_log_t log{};
    captured_t captured;
    zlv_cycle_t cycle{};
    volatile zlv_cycle_t *saved_cycle = nullptr;
    u_char *mem = nullptr;
    size_t size = 0;
    zlv_slab_pool_t *pool = nullptr;
};

TEST_F(SlabTest, SizesFollowThePage)
{
    EXPECT_EQ(zlv_slab_max_size, 2048u);
    EXPECT_EQ(zlv_slab_exact_size, 64u);
    EXPECT_EQ(zlv_slab_exact_shift, 6u);
}

TEST_F(SlabTest, FreshZoneLayout)
{
    struct case_t {
        size_t bytes;
        zlv_uint_t pages;
    };
    const case_t cases[] = {
        {64 * PAGE, 63},
        // Counted 10 pages, but the padding to the page boundary costs one.
        {HEAD + 10 * (PAGE + 24), 9},
        {HEAD + 24 + 2 * PAGE, 1},
    };

    for (const case_t &c : cases) {
        zone(c.bytes);
        EXPECT_EQ((u_char *) pool->stats, mem + 144 + 9 * 24);
        EXPECT_EQ((u_char *) pool->pages, mem + HEAD);
        EXPECT_EQ(npages(), c.pages) << c.bytes;
        EXPECT_EQ(pool->pfree, c.pages);
        EXPECT_EQ((uintptr_t) pool->start % PAGE, 0u);
        EXPECT_GE(pool->start, (u_char *) (pool->pages + c.pages));
        EXPECT_LE(pool->start + c.pages * PAGE, pool->end);
        EXPECT_EQ(pool->min_size, 8u);
        EXPECT_EQ(pool->log_nomem, 1u);
        EXPECT_EQ(pool->log_ctx, &pool->zero);
        EXPECT_EQ(pool->zero, 0);
        expect_pristine();

        zlv_slab_page_t *slots = (zlv_slab_page_t *) (mem + 144);
        for (int i = 0; i < 9; i++) {
            EXPECT_EQ(slots[i].next, &slots[i]);
        }
        munmap(mem, size);
        mem = nullptr;
    }
}

TEST_F(SlabTest, EachSizeTakesItsPath)
{
    zone(64 * PAGE);

    struct case_t {
        size_t size;
        uintptr_t type;
        zlv_uint_t slot;  // for chunks
        size_t offset;    // of the first chunk in its page
        zlv_uint_t pages; // for whole pages
    };
    const case_t cases[] = {
        {1, ZLV_SLAB_SMALL, 0, 64, 0},  {8, ZLV_SLAB_SMALL, 0, 64, 0},
        {9, ZLV_SLAB_SMALL, 1, 32, 0},  {16, ZLV_SLAB_SMALL, 1, 32, 0},
        {17, ZLV_SLAB_SMALL, 2, 32, 0}, {32, ZLV_SLAB_SMALL, 2, 32, 0},
        {33, ZLV_SLAB_EXACT, 3, 0, 0},  {64, ZLV_SLAB_EXACT, 3, 0, 0},
        {65, ZLV_SLAB_BIG, 4, 0, 0},    {2048, ZLV_SLAB_BIG, 8, 0, 0},
        {2049, ZLV_SLAB_PAGE, 0, 0, 1}, {4096, ZLV_SLAB_PAGE, 0, 0, 1},
        {8193, ZLV_SLAB_PAGE, 0, 0, 3},
    };

    for (const case_t &c : cases) {
        zlv_uint_t free_before = pool->pfree;
        void *p = zlv_slab_alloc(pool, c.size);
        ASSERT_NE(p, nullptr) << c.size;
        EXPECT_EQ(type_of(p), c.type) << c.size;
        EXPECT_EQ(pool->lock.lock, 0u);

        if (c.type == ZLV_SLAB_PAGE) {
            EXPECT_EQ(((u_char *) p - pool->start) % PAGE, 0u);
            EXPECT_EQ(page_of(p)->slab, ZLV_SLAB_PAGE_START | c.pages) << c.size;
            for (zlv_uint_t i = 1; i < c.pages; i++) {
                EXPECT_EQ(page_of(p)[i].slab, ZLV_SLAB_PAGE_BUSY);
            }
            EXPECT_EQ(pool->pfree, free_before - c.pages);
            zlv_slab_free(pool, p);
            EXPECT_EQ(pool->pfree, free_before);
            continue;
        }

        EXPECT_EQ(((u_char *) p - pool->start) % PAGE, c.offset) << c.size;
        EXPECT_EQ(pool->stats[c.slot].used, 1u) << c.size;
        EXPECT_GE(pool->stats[c.slot].reqs, 1u) << c.size;
        memset(p, 0xee, c.size);
        zlv_slab_free(pool, p);
        EXPECT_EQ(pool->stats[c.slot].used, 0u);
        EXPECT_EQ(pool->stats[c.slot].total, 0u);
    }

    EXPECT_EQ(captured.count(ZLV_LOG_DEBUG, "slab alloc: 9 slot: 1"), 1u);
    EXPECT_EQ(captured.count(ZLV_LOG_DEBUG, "slab alloc: 8193\n"), 1u);
    EXPECT_EQ(captured.graver_than_debug(), 0u);
    expect_pristine();
}

TEST_F(SlabTest, EverySlotFillsAndDrains)
{
    zone(64 * PAGE);

    for (zlv_uint_t slot = 0; slot < 9; slot++) {
        size_t chunk = (size_t) 8 << slot;
        // Small pages give their first chunks to the bitmap.
        size_t bitmap = chunk < 64 ? std::max<size_t>(1, (PAGE / chunk) / (chunk * 8)) : 0;
        size_t per_page = PAGE / chunk - bitmap;

        std::vector<u_char *> got;
        for (size_t i = 0; i < per_page + 1; i++) {
            u_char *p = (u_char *) zlv_slab_alloc(pool, chunk);
            ASSERT_NE(p, nullptr);
            EXPECT_EQ((uintptr_t) p % chunk, 0u);
            got.push_back(p);
        }

        // Two pages: the first is full and off the list, the second listed.
        EXPECT_EQ(pool->pfree, npages() - 2) << chunk;
        zlv_slab_page_t *first = page_of(got[0]);
        EXPECT_EQ(first->next, nullptr) << chunk;
        EXPECT_NE(page_of(got[per_page]), first);
        EXPECT_EQ(pool->stats[slot].total, 2 * per_page);
        EXPECT_EQ(pool->stats[slot].used, per_page + 1);

        std::set<u_char *> distinct(got.begin(), got.end());
        EXPECT_EQ(distinct.size(), got.size());

        // A chunk freed in the full page is the next one handed out.
        zlv_slab_free(pool, got[per_page / 2]);
        EXPECT_NE(first->next, nullptr);
        u_char *again = (u_char *) zlv_slab_alloc(pool, chunk);
        EXPECT_EQ(again, got[per_page / 2]) << chunk;
        EXPECT_EQ(first->next, nullptr);

        for (u_char *p : got) {
            zlv_slab_free(pool, p);
        }
        EXPECT_EQ(pool->stats[slot].used, 0u);
        EXPECT_EQ(pool->stats[slot].total, 0u);
        EXPECT_EQ(pool->stats[slot].reqs, per_page + 2);
    }

    EXPECT_EQ(captured.graver_than_debug(), 0u);
    expect_pristine();
}

TEST_F(SlabTest, PageRunsSplitAndMerge)
{
    zone(64 * PAGE);
    const zlv_uint_t total = npages();

    std::vector<u_char *> one;
    for (int i = 0; i < 5; i++) {
        one.push_back((u_char *) zlv_slab_alloc(pool, PAGE));
        ASSERT_NE(one.back(), nullptr);
        EXPECT_EQ(page_of(one.back()) - pool->pages, i);
    }
    ASSERT_EQ(runs().size(), 1u);
    EXPECT_EQ(runs()[0], std::make_pair((zlv_uint_t) 5, total - 5));

    // B and D free: two runs of one page besides the tail.
    zlv_slab_free(pool, one[1]);
    zlv_slab_free(pool, one[3]);
    EXPECT_EQ(runs().size(), 3u);

    // C joins both neighbours into one run of three.
    zlv_slab_free(pool, one[2]);
    auto r = runs();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0], std::make_pair((zlv_uint_t) 1, (zlv_uint_t) 3));
    EXPECT_EQ(pool->pages[3].prev, (uintptr_t) &pool->pages[1]); // back link of the last

    // The run fits a three-page request exactly at B.
    u_char *three = (u_char *) zlv_slab_alloc(pool, 3 * PAGE);
    EXPECT_EQ(three, one[1]);
    zlv_slab_free(pool, three);

    // E joins the tail behind it, A the run behind it: everything is one run.
    zlv_slab_free(pool, one[4]);
    zlv_slab_free(pool, one[0]);
    expect_pristine();

    // Two adjacent multi-page runs freed one after the other.
    u_char *x = (u_char *) zlv_slab_alloc(pool, 2 * PAGE);
    u_char *y = (u_char *) zlv_slab_alloc(pool, 3 * PAGE);
    u_char *z = (u_char *) zlv_slab_alloc(pool, PAGE);
    EXPECT_EQ(y, x + 2 * PAGE);
    zlv_slab_free(pool, x);
    zlv_slab_free(pool, y);
    r = runs();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0], std::make_pair((zlv_uint_t) 0, (zlv_uint_t) 5));
    zlv_slab_free(pool, z);
    expect_pristine();

    // A split run keeps a correct back link: the page behind it, freed
    // later, still finds and joins the remainder.
    u_char *a = (u_char *) zlv_slab_alloc(pool, PAGE);
    u_char *b = (u_char *) zlv_slab_alloc(pool, 3 * PAGE);
    u_char *c = (u_char *) zlv_slab_alloc(pool, PAGE);
    zlv_slab_free(pool, b);
    u_char *b1 = (u_char *) zlv_slab_alloc(pool, PAGE);
    EXPECT_EQ(b1, b);
    EXPECT_EQ(pool->pages[3].prev, (uintptr_t) &pool->pages[2]);
    zlv_slab_free(pool, c);
    r = runs();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0], std::make_pair((zlv_uint_t) 2, total - 2));
    zlv_slab_free(pool, a);
    zlv_slab_free(pool, b1);
    expect_pristine();

    // The whole zone in single pages, freed in a random order, is one run
    // again and fits one request of every page.
    std::vector<u_char *> all;
    for (zlv_uint_t i = 0; i < total; i++) {
        all.push_back((u_char *) zlv_slab_alloc(pool, PAGE));
        ASSERT_NE(all.back(), nullptr);
    }
    EXPECT_EQ(pool->pfree, 0u);
    std::mt19937 rng(7);
    std::shuffle(all.begin(), all.end(), rng);
    for (u_char *p : all) {
        zlv_slab_free(pool, p);
    }
    expect_pristine();
    u_char *everything = (u_char *) zlv_slab_alloc(pool, total * PAGE);
    EXPECT_EQ(everything, pool->start);
    zlv_slab_free(pool, everything);

    EXPECT_EQ(captured.graver_than_debug(), 0u);
}

TEST_F(SlabTest, ChunkPagesReturnToTheFreeRuns)
{
    zone(16 * PAGE);

    // A chunk page between two whole-page allocations merges both ways
    // once its last chunk is freed.
    u_char *a = (u_char *) zlv_slab_alloc(pool, PAGE);
    u_char *c = (u_char *) zlv_slab_alloc(pool, 100);
    u_char *b = (u_char *) zlv_slab_alloc(pool, PAGE);
    EXPECT_EQ(page_of(c) - pool->pages, 1);

    zlv_slab_free(pool, a);
    zlv_slab_free(pool, b);
    EXPECT_EQ(runs().size(), 2u);
    zlv_slab_free(pool, c);
    expect_pristine();
}

TEST_F(SlabTest, BadPointersAreReportedAndChangeNothing)
{
    // Not a whole number of pages: the tail behind the last page is no
    // page of the pool.
    zone(32 * PAGE + 2000);
    pool->log_ctx = (u_char *) " in slab \"test\"";
    log.log_level = ZLV_LOG_ERR;

    u_char *small = (u_char *) zlv_slab_alloc(pool, 8);
    u_char *small2 = (u_char *) zlv_slab_alloc(pool, 8);
    u_char *exact = (u_char *) zlv_slab_alloc(pool, 64);
    u_char *big = (u_char *) zlv_slab_alloc(pool, 1024);
    u_char *run = (u_char *) zlv_slab_alloc(pool, 3 * PAGE);
    u_char *gone = (u_char *) zlv_slab_alloc(pool, PAGE);
    zlv_slab_free(pool, gone);

    u_char *tail = pool->start + npages() * PAGE;

    struct case_t {
        void *p;
        const char *text;
    };
    const case_t cases[] = {
        {small + 1, "zlv_slab_free(): pointer to wrong chunk"},
        {small - 64, "zlv_slab_free(): pointer to wrong chunk"}, // the page's bitmap
        {small + 16, "zlv_slab_free(): chunk is already free"},
        {exact + 8, "zlv_slab_free(): pointer to wrong chunk"},
        {exact + 64, "zlv_slab_free(): chunk is already free"},
        {big + 512, "zlv_slab_free(): pointer to wrong chunk"},
        {big + 1024, "zlv_slab_free(): chunk is already free"},
        {run + 100, "zlv_slab_free(): pointer to wrong chunk"},
        {run + PAGE, "zlv_slab_free(): pointer to wrong page"},
        {run + 2 * PAGE, "zlv_slab_free(): pointer to wrong page"},
        {gone, "zlv_slab_free(): page is already free"},
        {pool->start - 1, "zlv_slab_free(): outside of pool"},
        {mem, "zlv_slab_free(): outside of pool"},
        {tail, "zlv_slab_free(): outside of pool"},
        {pool->end, "zlv_slab_free(): outside of pool"},
    };

    // The state that no bad pointer may change.
    std::vector<u_char> before(mem, pool->start);
    std::vector<u_char> bitmap(small - 64, small);

    for (const case_t &c : cases) {
        captured.lines.clear();
        zlv_slab_free(pool, c.p);
        ASSERT_EQ(captured.lines.size(), 1u) << c.text;
        EXPECT_EQ(captured.lines[0].first, (zlv_uint_t) ZLV_LOG_ALERT);
        EXPECT_NE(captured.lines[0].second.find(std::string(c.text) + " in slab \"test\"\n"),
                  std::string::npos)
            << captured.lines[0].second;
        EXPECT_TRUE(std::equal(before.begin(), before.end(), mem)) << c.text;
        EXPECT_TRUE(std::equal(bitmap.begin(), bitmap.end(), small - 64)) << c.text;
    }

    // A double free is reported once per call and leaves the counts alone.
    zlv_slab_free(pool, small2);
    zlv_slab_stat_t s = pool->stats[0];
    captured.lines.clear();
    zlv_slab_free(pool, small2);
    EXPECT_EQ(captured.count(ZLV_LOG_ALERT, "zlv_slab_free(): chunk is already free"), 1u);
    EXPECT_EQ(pool->stats[0].used, s.used);
    EXPECT_EQ(pool->stats[0].total, s.total);

    // Everything still frees cleanly afterwards.
    for (u_char *p : {small, exact, big, run}) {
        zlv_slab_free(pool, p);
    }
    expect_pristine();
}

TEST_F(SlabTest, ExhaustionReturnsNullWithAndWithoutItsMessage)
{
    zone(8 * PAGE);
    log.log_level = ZLV_LOG_ERR;
    const zlv_uint_t total = npages();

    EXPECT_EQ(zlv_slab_alloc(pool, (total + 1) * PAGE), nullptr);
    EXPECT_EQ(captured.count(ZLV_LOG_CRIT, "zlv_slab_alloc() failed: no memory\n"), 1u);

    std::vector<void *> held;
    for (zlv_uint_t i = 0; i < total; i++) {
        held.push_back(zlv_slab_alloc(pool, PAGE));
        ASSERT_NE(held.back(), nullptr);
    }

    captured.lines.clear();
    EXPECT_EQ(zlv_slab_alloc(pool, 16), nullptr);
    EXPECT_EQ(captured.count(ZLV_LOG_CRIT, "zlv_slab_alloc() failed: no memory"), 1u);
    EXPECT_EQ(pool->stats[1].fails, 1u);

    pool->log_nomem = 0;
    captured.lines.clear();
    EXPECT_EQ(zlv_slab_alloc(pool, 16), nullptr);
    EXPECT_EQ(zlv_slab_alloc(pool, PAGE), nullptr);
    EXPECT_EQ(zlv_slab_calloc(pool, 100), nullptr);
    EXPECT_TRUE(captured.lines.empty());
    EXPECT_EQ(pool->stats[1].fails, 2u);
    EXPECT_EQ(pool->stats[4].fails, 1u);

    for (void *p : held) {
        zlv_slab_free(pool, p);
    }
    expect_pristine();
}

TEST_F(SlabTest, CallocZeroesAndLockedVariantsNeedTheHeldMutex)
{
    zone(16 * PAGE);

    for (size_t n : {8u, 48u, 64u, 300u, 2048u, 5000u}) {
        u_char *p = (u_char *) zlv_slab_alloc(pool, n);
        memset(p, 0xff, n);
        zlv_slab_free(pool, p);

        zlv_shmtx_lock(&pool->mutex);
        EXPECT_EQ(pool->lock.lock, (zlv_atomic_uint_t) zlv_pid);
        u_char *q = (u_char *) zlv_slab_calloc_locked(pool, n);
        zlv_shmtx_unlock(&pool->mutex);

        EXPECT_EQ(q, p) << n;
        EXPECT_TRUE(std::all_of(q, q + n, [](u_char c) { return c == 0; })) << n;

        zlv_shmtx_lock(&pool->mutex);
        zlv_slab_free_locked(pool, q);
        zlv_shmtx_unlock(&pool->mutex);
    }
    EXPECT_EQ(pool->lock.lock, 0u);
    expect_pristine();
}

TEST_F(SlabTest, TwoProcessesShareOneZone)
{
    zone(32 * PAGE, true);

    pid_t pid = fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
        zlv_pid = getpid();
        for (int i = 0; i < 100; i++) {
            u_char *p = (u_char *) zlv_slab_alloc(pool, 24);
            if (p == nullptr) {
                _exit(1);
            }
            memset(p, 'c', 24);
        }
        _exit(0);
    }

    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);

    EXPECT_EQ(pool->stats[2].used, 100u);
    EXPECT_EQ(pool->lock.lock, 0u);

    // What this process gets next overlaps nothing the child took.
    for (int i = 0; i < 20; i++) {
        u_char *p = (u_char *) zlv_slab_alloc(pool, 24);
        ASSERT_NE(p, nullptr);
        for (int k = 0; k < 32; k++) {
            ASSERT_EQ(p[k], 0) << i;
        }
    }
    EXPECT_EQ(pool->stats[2].used, 120u);
}

} // namespace
