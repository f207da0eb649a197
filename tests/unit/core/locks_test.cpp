// locks_test.cpp -- the cross-process mutex, the spin lock, the read-write
// lock, the cache line from the processor identification and the system
// information of the stand-in layer.
//
// Exclusion is proved by counters that are updated without atomics under
// the lock: a lost update shows up as a short count. The mutex is also run
// across real processes over a shared anonymous mapping, including an owner
// that dies holding it. Lock loops are run both as on one processor (yield
// after every failed try) and as on several (spin first).
#include "core/zlv_core.h"
#include "os/winapi/zlv_w32_sysinfo.h"

#include <atomic>
#include <new>
#include <thread>
#include <vector>

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

// Sets the process facts the locks read and restores them afterwards.
class LockTest : public ::testing::TestWithParam<zlv_uint_t> {
  protected:
    void
    SetUp() override
    {
        saved_ncpu = zlv_ncpu;
        saved_pid = zlv_pid;
        zlv_ncpu = GetParam();
        zlv_pid = GetCurrentProcessId();
    }

    void
    TearDown() override
    {
        zlv_ncpu = saved_ncpu;
        zlv_pid = saved_pid;
    }

    zlv_uint_t saved_ncpu = 1;
    zlv_pid_t saved_pid = 0;
};

INSTANTIATE_TEST_SUITE_P(Processors, LockTest, ::testing::Values(1, 8),
                         [](const auto &info) { return "ncpu" + std::to_string(info.param); });

constexpr int kThreads = 8;

int
iterations()
{
    // One processor means a yield per contended try; keep that run shorter.
    return zlv_ncpu > 1 ? 20000 : 3000;
}

// A read-modify-write that a second thread inside the lock would break.
void
bump(volatile long *counter)
{
    long v = *counter;
    v++;
    *counter = v;
}

template <typename F>
void
run_threads(int n, F f)
{
    std::vector<std::thread> threads;
    for (int i = 0; i < n; i++) {
        threads.emplace_back(f, i);
    }
    for (auto &t : threads) {
        t.join();
    }
}

TEST_P(LockTest, ShmtxCreateSetsSpinUnlessOnlyTried)
{
    zlv_shmtx_sh_t sh{};
    zlv_shmtx_t mtx{};

    ASSERT_EQ(zlv_shmtx_create(&mtx, &sh, (u_char *) "zone"), ZLV_OK);
    EXPECT_EQ(mtx.lock, &sh.lock);
    EXPECT_EQ(mtx.spin, 2048u);

    zlv_shmtx_t tried{};
    tried.spin = (zlv_uint_t) -1;
    ASSERT_EQ(zlv_shmtx_create(&tried, &sh, nullptr), ZLV_OK);
    EXPECT_EQ(tried.spin, (zlv_uint_t) -1);

    zlv_shmtx_destroy(&mtx);
}

TEST_P(LockTest, ShmtxTrylockAndUnlockOwnership)
{
    const zlv_pid_t other = zlv_pid + 1;

    struct {
        zlv_atomic_uint_t before;
        zlv_uint_t taken;
        zlv_atomic_uint_t after;
    } cases[] = {
        {0, 1, zlv_pid},       // free: taken, the word names this process
        {zlv_pid, 0, zlv_pid}, // a process does not take its own mutex twice
        {other, 0, other},     // another holder keeps it
    };

    for (const auto &c : cases) {
        zlv_shmtx_sh_t sh{c.before};
        zlv_shmtx_t mtx{};
        zlv_shmtx_create(&mtx, &sh, nullptr);

        EXPECT_EQ(zlv_shmtx_trylock(&mtx), c.taken) << "word " << c.before;
        EXPECT_EQ(sh.lock, c.after) << "word " << c.before;
    }

    // Unlock by a process that does not hold the mutex changes nothing.
    zlv_shmtx_sh_t sh{other};
    zlv_shmtx_t mtx{};
    zlv_shmtx_create(&mtx, &sh, nullptr);
    zlv_shmtx_unlock(&mtx);
    EXPECT_EQ(sh.lock, other);

    // The holder's unlock frees it; a second unlock is harmless.
    sh.lock = 0;
    ASSERT_EQ(zlv_shmtx_trylock(&mtx), 1u);
    zlv_shmtx_unlock(&mtx);
    EXPECT_EQ(sh.lock, 0u);
    zlv_shmtx_unlock(&mtx);
    EXPECT_EQ(sh.lock, 0u);
}

TEST_P(LockTest, ShmtxForceUnlockOnlyForTheGivenPid)
{
    const zlv_pid_t dead = 424242;

    zlv_shmtx_sh_t sh{dead};
    zlv_shmtx_t mtx{};
    zlv_shmtx_create(&mtx, &sh, nullptr);

    EXPECT_EQ(zlv_shmtx_force_unlock(&mtx, dead + 1), 0u);
    EXPECT_EQ(sh.lock, dead);

    EXPECT_EQ(zlv_shmtx_force_unlock(&mtx, dead), 1u);
    EXPECT_EQ(sh.lock, 0u);

    EXPECT_EQ(zlv_shmtx_trylock(&mtx), 1u);
}

TEST_P(LockTest, ShmtxBelongsToTheProcessNotTheThread)
{
    zlv_shmtx_sh_t sh{};
    zlv_shmtx_t mtx{};
    zlv_shmtx_create(&mtx, &sh, nullptr);

    zlv_shmtx_lock(&mtx);
    ASSERT_EQ(sh.lock, zlv_pid);

    // Another thread of the holding process is refused like any other.
    zlv_uint_t other_try = 2;
    std::thread([&] { other_try = zlv_shmtx_trylock(&mtx); }).join();
    EXPECT_EQ(other_try, 0u);

    // ... and any thread of the holder may release it.
    std::thread([&] { zlv_shmtx_unlock(&mtx); }).join();
    EXPECT_EQ(sh.lock, 0u);
}

TEST_P(LockTest, ShmtxExcludesThreads)
{
    zlv_shmtx_sh_t sh{};
    zlv_shmtx_t mtx{};
    zlv_shmtx_create(&mtx, &sh, nullptr);

    volatile long counter = 0;
    const int n = iterations();

    run_threads(kThreads, [&](int) {
        for (int i = 0; i < n; i++) {
            zlv_shmtx_lock(&mtx);
            bump(&counter);
            zlv_shmtx_unlock(&mtx);
        }
    });

    EXPECT_EQ(counter, (long) kThreads * n);
    EXPECT_EQ(sh.lock, 0u);
}

// A word and a counter shared with child processes.
struct shared_page_t {
    zlv_shmtx_sh_t sh;
    volatile long counter;
};

shared_page_t *
map_shared_page()
{
    void *p = mmap(nullptr, sizeof(shared_page_t), PROT_READ | PROT_WRITE,
                   MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : new (p) shared_page_t{};
}

TEST_P(LockTest, ShmtxExcludesProcesses)
{
    shared_page_t *page = map_shared_page();
    ASSERT_NE(page, nullptr);

    constexpr int kChildren = 3;
    const int n = iterations();

    auto work = [&] {
        zlv_shmtx_t mtx{};
        zlv_shmtx_create(&mtx, &page->sh, nullptr);
        for (int i = 0; i < n; i++) {
            zlv_shmtx_lock(&mtx);
            bump(&page->counter);
            zlv_shmtx_unlock(&mtx);
        }
    };

    std::vector<pid_t> children;
    for (int c = 0; c < kChildren; c++) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            zlv_pid = GetCurrentProcessId();
            work();
            _exit(0);
        }
        children.push_back(pid);
    }

    work();

    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    EXPECT_EQ(page->counter, (long) (kChildren + 1) * n);
    EXPECT_EQ(page->sh.lock, 0u);

    munmap(page, sizeof(shared_page_t));
}

TEST_P(LockTest, ShmtxOfADeadOwnerIsBrokenByItsPid)
{
    shared_page_t *page = map_shared_page();
    ASSERT_NE(page, nullptr);

    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        zlv_pid = GetCurrentProcessId();
        zlv_shmtx_t mtx{};
        zlv_shmtx_create(&mtx, &page->sh, nullptr);
        _exit(zlv_shmtx_trylock(&mtx) ? 0 : 1); // dies holding the mutex
    }

    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    zlv_shmtx_t mtx{};
    zlv_shmtx_create(&mtx, &page->sh, nullptr);

    EXPECT_EQ(page->sh.lock, (zlv_atomic_uint_t) child);
    EXPECT_EQ(zlv_shmtx_trylock(&mtx), 0u);
    EXPECT_EQ(zlv_shmtx_force_unlock(&mtx, zlv_pid), 0u);
    EXPECT_EQ(zlv_shmtx_force_unlock(&mtx, (zlv_pid_t) child), 1u);
    EXPECT_EQ(zlv_shmtx_trylock(&mtx), 1u);
    zlv_shmtx_unlock(&mtx);

    munmap(page, sizeof(shared_page_t));
}

TEST_P(LockTest, SpinlockStoresTheValueAndExcludes)
{
    zlv_atomic_t lock = 0;

    zlv_spinlock(&lock, 77, 1024);
    EXPECT_EQ(lock, 77u);
    EXPECT_EQ(zlv_trylock(&lock, 78), 0u);
    zlv_unlock(&lock);
    EXPECT_EQ(lock, 0u);

    volatile long counter = 0;
    const int n = iterations();

    run_threads(kThreads, [&](int t) {
        for (int i = 0; i < n; i++) {
            zlv_spinlock(&lock, (zlv_atomic_uint_t) t + 1, 2048);
            bump(&counter);
            zlv_unlock(&lock);
        }
    });

    EXPECT_EQ(counter, (long) kThreads * n);
    EXPECT_EQ(lock, 0u);
}

TEST_P(LockTest, RwlockCountsReaders)
{
    zlv_atomic_t lock = 0;

    for (int i = 0; i < 3; i++) {
        zlv_rwlock_rlock(&lock);
    }
    EXPECT_EQ(lock, 3u);

    for (int i = 0; i < 3; i++) {
        zlv_rwlock_unlock(&lock);
    }
    EXPECT_EQ(lock, 0u);

    zlv_rwlock_wlock(&lock);
    EXPECT_EQ(lock, ZLV_RWLOCK_WLOCK);
    zlv_rwlock_unlock(&lock);
    EXPECT_EQ(lock, 0u);
}

TEST_P(LockTest, RwlockReadersShareAcrossThreads)
{
    zlv_atomic_t lock = 0;
    std::atomic<int> inside{0};

    // Every reader waits inside its read lock until all readers are in:
    // this only finishes if they hold the lock at the same time.
    run_threads(4, [&](int) {
        zlv_rwlock_rlock(&lock);
        inside++;
        while (inside.load() < 4) {
            std::this_thread::yield();
        }
        zlv_rwlock_unlock(&lock);
    });

    EXPECT_EQ(lock, 0u);
}

TEST_P(LockTest, RwlockWriterWaitsForReaders)
{
    zlv_atomic_t lock = 0;
    std::atomic<bool> writing{false};

    for (int i = 0; i < 3; i++) {
        zlv_rwlock_rlock(&lock);
    }

    std::thread writer([&] {
        zlv_rwlock_wlock(&lock);
        writing = true;
        zlv_rwlock_unlock(&lock);
    });

    // Whatever the writer has done meanwhile, it cannot be in yet.
    for (int i = 0; i < 100; i++) {
        std::this_thread::yield();
    }
    EXPECT_FALSE(writing.load());

    for (int i = 0; i < 3; i++) {
        EXPECT_FALSE(writing.load());
        zlv_rwlock_unlock(&lock);
    }

    writer.join();
    EXPECT_TRUE(writing.load());
    EXPECT_EQ(lock, 0u);
}

TEST_P(LockTest, RwlockDowngradeLetsReadersIn)
{
    zlv_atomic_t lock = 0;

    zlv_rwlock_downgrade(&lock); // not held by a writer: nothing happens
    EXPECT_EQ(lock, 0u);

    zlv_rwlock_wlock(&lock);
    zlv_rwlock_downgrade(&lock);
    EXPECT_EQ(lock, 1u);

    std::thread([&] {
        zlv_rwlock_rlock(&lock);
        EXPECT_EQ(lock, 2u);
        zlv_rwlock_unlock(&lock);
    }).join();

    EXPECT_EQ(lock, 1u);
    zlv_rwlock_unlock(&lock);
    EXPECT_EQ(lock, 0u);
}

TEST_P(LockTest, RwlockWritersExcludeReadersAndWriters)
{
    zlv_atomic_t lock = 0;
    volatile long a = 0, b = 0;
    std::atomic<long> torn{0};
    const int n = iterations() / 4;

    // Writers keep a == b only at unlock; a reader that sees them differ
    // ran inside a write.
    run_threads(kThreads, [&](int t) {
        for (int i = 0; i < n; i++) {
            if (t % 2 == 0) {
                zlv_rwlock_wlock(&lock);
                bump(&a);
                for (int k = 0; k < 10; k++) {
                    zlv_cpu_pause();
                }
                bump(&b);
                zlv_rwlock_unlock(&lock);
            } else {
                zlv_rwlock_rlock(&lock);
                if (a != b) {
                    torn++;
                }
                zlv_rwlock_unlock(&lock);
            }
        }
    });

    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(a, (long) (kThreads / 2) * n);
    EXPECT_EQ(b, a);
    EXPECT_EQ(lock, 0u);
}

TEST(CpuInfo, CacheLineByVendorAndFamily)
{
    struct {
        const char *vendor;
        uint32_t eax;
        zlv_uint_t line;
    } cases[] = {
        {"GenuineIntel", 0x00000543, 32},  // family 5
        {"GenuineIntel", 0x000006d6, 64},  // family 6, model 0xd
        {"GenuineIntel", 0x000006c0, 32},  // family 6, model 0xc, no extended model
        {"GenuineIntel", 0x000006f0, 64},  // family 6, model 0xf
        {"GenuineIntel", 0x000106a5, 64},  // extended model 1: above 0xcf
        {"GenuineIntel", 0x00090672, 64},  // a recent Core
        {"GenuineIntel", 0x00000f29, 128}, // family 15
        {"GenuineIntel", 0x00000480, 0},   // family 4: no change
        {"AuthenticAMD", 0x00a20f10, 64},  {"AuthenticAMD", 0x00000000, 64},
        {"CentaurHauls", 0x000006d0, 0},   {"GenuineIotel", 0x000006d0, 0},
    };

    for (const auto &c : cases) {
        EXPECT_EQ(zlv_cpuinfo_cacheline((const u_char *) c.vendor, c.eax), c.line)
            << c.vendor << " " << std::hex << c.eax;
    }
}

TEST(CpuInfo, SetsAKnownLineSizeOrLeavesIt)
{
    zlv_uint_t saved = zlv_cacheline_size;

    zlv_cacheline_size = 1;
    zlv_cpuinfo();
    EXPECT_TRUE(zlv_cacheline_size == 1 || zlv_cacheline_size == 32 || zlv_cacheline_size == 64
                || zlv_cacheline_size == 128)
        << zlv_cacheline_size;

    zlv_cacheline_size = saved;
}

TEST(SystemInfo, ReportsProcessorsPagesAndGranularity)
{
    SYSTEM_INFO si{};
    GetSystemInfo(&si);

    EXPECT_GE(si.dwNumberOfProcessors, 1u);
    EXPECT_GE(si.dwPageSize, 4096u);
    EXPECT_EQ(si.dwPageSize & (si.dwPageSize - 1), 0u);
    EXPECT_EQ(si.dwAllocationGranularity, 65536u);
    EXPECT_NE(si.dwActiveProcessorMask, 0u);
    EXPECT_LT(si.lpMinimumApplicationAddress, si.lpMaximumApplicationAddress);

    int regs[4] = {-1, -1, -1, -1};
    w32_cpuid(regs, 0);
    EXPECT_GE(regs[0], 0);
}

} // namespace
