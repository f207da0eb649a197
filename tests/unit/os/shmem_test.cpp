// shmem_test.cpp -- shared zones and the named mappings under them: the
// placement of zones from the next base, a taken address, kernel names with
// the instance tag, two processes sharing one zone at one address, names
// that outlive a crashed holder only as stale files that the next creator
// replaces, the runtime directory (its override, the default's creation and
// its safety check), views at a taken address, remapping, and a zone name
// whose object has another size.
//
// Every test runs in a runtime directory of its own (ZLV_RUNTIME_DIR) and
// resets the next base, so tests see neither each other nor other runs.
#include "core/zlv_core.h"
#include "os/zlv_os_init.h"
#include "os/winapi/zlv_w32_file.h"
#include "os/winapi/zlv_w32_runtime.h"
#include "os/winapi/zlv_w32_shm.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Log lines with their levels, filled by capture_writer. The tests use the level to tell an
// expected retry, logged as debug, from a failure, logged as an alert.
struct captured_t {
    std::vector<std::pair<zlv_uint_t, std::string>> lines;

    bool
    has(zlv_uint_t level, const std::string &part) const
    {
        for (auto &l : lines) {
            if (l.first == level && l.second.find(part) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
};

void
capture_writer(zlv_log_t *log, zlv_uint_t level, u_char *buf, size_t len)
{
    static_cast<captured_t *>(log->wdata)
        ->lines.emplace_back(level, std::string((char *) buf, len));
}

std::string
make_temp_dir()
{
    // mkdtemp replaces the six X in place, so the string needs writable storage and holds the real
    // name afterwards. The caller has to remove the directory.
    std::string tmpl = (fs::temp_directory_path() / "zlv_shm_test_XXXXXX").string();
    char *p = mkdtemp(tmpl.data());
    EXPECT_NE(p, nullptr);
    return tmpl;
}

// The step in which zones are placed; the expected addresses below are multiples of it from
// ZLV_SHM_BASE.
constexpr uintptr_t K64 = 65536;

// Gives each test its own runtime directory, a fixed instance tag and a fresh placement base. The
// memory objects lie outside that directory, so removing it does not remove them and a test has to
// release its own handles.
class ShmTest : public ::testing::Test {
  protected:
    void
    SetUp() override
    {
        zlv_time_init();
        zlv_use_stderr = 0;
        dir = make_temp_dir();
        setenv(W32_RUNTIME_ENV, dir.c_str(), 1);
        // The tag becomes part of the kernel name: a zone "left" is the mapping "left_4242".
        strcpy(zlv_unique, "4242");
        // zlv_shm_alloc moves this global forward, so without the reset the addresses would depend
        // on the tests that ran before.
        zlv_shm_next_base = ZLV_SHM_BASE;

        // Debug lines are captured too, because some tests have to prove that a message was debug
        // and nothing higher.
        log.log_level = ZLV_LOG_DEBUG_ALL;
        log.writer = capture_writer;
        log.wdata = &captured;
    }

    void
    TearDown() override
    {
        unsetenv(W32_RUNTIME_ENV);
        std::error_code ec;
        // The form with an error code does not throw, so a directory that cannot be removed does
        // not disturb the end of the test.
        fs::remove_all(dir, ec);
    }

    zlv_shm_t
    zone(const char *name, size_t size)
    {
        zlv_shm_t shm{};
        shm.name.len = strlen(name);
        // The name is not copied: the zone points at the caller's characters, which have to
        // outlive it. The literals used by the tests do.
        shm.name.data = (u_char *) name;
        shm.size = size;
        shm.log = &log;
        return shm;
    }

    // Where the object of a mapping name lives (with the runtime directory
    // that the environment names now).
    static std::string
    object_path(const std::string &name)
    {
        char buf[8192];
        // The path depends on the runtime directory set at this moment, so a test that switches
        // the variable takes the path it needs before the switch.
        size_t n = w32_named_object_path("map", name.c_str(), true, buf, sizeof(buf));
        EXPECT_NE(n, 0u);
        return std::string(buf, n);
    }

    std::string dir;
    zlv_log_t log{};
    captured_t captured;
};

TEST_F(ShmTest, ZonesArePlacedFromTheNextBaseByGranularity)
{
    zlv_shm_t a = zone("one", 10000);
    zlv_shm_t b = zone("two", 10000);
    // One byte over three steps takes four. With one step each for the first two zones, this one
    // starts at step 2, the fourth zone at step 6, and the next base ends at step 7.
    zlv_shm_t c = zone("three", 3 * K64 + 1);
    zlv_shm_t d = zone("four", K64);

    ASSERT_EQ(zlv_shm_alloc(&a), ZLV_OK);
    ASSERT_EQ(zlv_shm_alloc(&b), ZLV_OK);
    ASSERT_EQ(zlv_shm_alloc(&c), ZLV_OK);
    ASSERT_EQ(zlv_shm_alloc(&d), ZLV_OK);

    EXPECT_EQ((uintptr_t) a.addr, ZLV_SHM_BASE);
    EXPECT_EQ((uintptr_t) b.addr, ZLV_SHM_BASE + K64);
    EXPECT_EQ((uintptr_t) c.addr, ZLV_SHM_BASE + 2 * K64);
    EXPECT_EQ((uintptr_t) d.addr, ZLV_SHM_BASE + 6 * K64);
    EXPECT_EQ(zlv_shm_next_base, ZLV_SHM_BASE + 7 * K64);
    EXPECT_EQ(a.exists, 0u);

    // The memory is there, writable and zero-filled.
    EXPECT_EQ(c.addr[3 * K64], 0);
    memset(c.addr, 0x5a, c.size);

    for (zlv_shm_t *z : {&a, &b, &c, &d}) {
        zlv_shm_free(z);
        EXPECT_EQ(z->addr, nullptr);
    }
    // A normal round of creating and freeing has to stay silent above the debug level.
    for (auto &l : captured.lines) {
        EXPECT_EQ(l.first, (zlv_uint_t) ZLV_LOG_DEBUG) << l.second;
    }
}

TEST_F(ShmTest, TakenAddressMapsElsewhereAndKeepsTheNextBase)
{
    // This flag makes mmap fail instead of replacing a mapping, so the next check also proves that
    // the base was free before the test took it.
    void *blocker = mmap((void *) ZLV_SHM_BASE, K64, PROT_READ,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    ASSERT_EQ(blocker, (void *) ZLV_SHM_BASE);

    zlv_shm_t a = zone("displaced", 10000);
    ASSERT_EQ(zlv_shm_alloc(&a), ZLV_OK);
    EXPECT_NE(a.addr, nullptr);
    EXPECT_NE((uintptr_t) a.addr, ZLV_SHM_BASE);
    // A zone that landed elsewhere used no room at the base, so the base stays put and the next
    // zone tries the same address again.
    EXPECT_EQ(zlv_shm_next_base, ZLV_SHM_BASE);
    EXPECT_TRUE(captured.has(ZLV_LOG_DEBUG, "MapViewOfFileEx(10000, "));
    EXPECT_TRUE(captured.has(ZLV_LOG_DEBUG, "of file mapping \"displaced\" failed, "
                                            "retry without a base address"));
    a.addr[0] = 1;

    // With the blocker gone the unchanged base is usable, and the next zone has to land exactly
    // there.
    ASSERT_EQ(munmap(blocker, K64), 0);

    zlv_shm_t b = zone("next", 10000);
    ASSERT_EQ(zlv_shm_alloc(&b), ZLV_OK);
    EXPECT_EQ((uintptr_t) b.addr, ZLV_SHM_BASE);

    zlv_shm_free(&a);
    zlv_shm_free(&b);
}

TEST_F(ShmTest, KernelNameCarriesTheInstanceTagAndGoesWithTheLastHandle)
{
    zlv_shm_t a = zone("zelva_shared_zone", 1280);
    ASSERT_EQ(zlv_shm_alloc(&a), ZLV_OK);
    EXPECT_TRUE(fs::exists(object_path("zelva_shared_zone_4242")));

    // Another handle of the same name in this process sees the same object.
    HANDLE h = OpenFileMappingA(FILE_MAP_WRITE, FALSE, "zelva_shared_zone_4242");
    ASSERT_NE(h, nullptr);
    // Offset 0 and length 0 map the whole object.
    u_char *view = (u_char *) MapViewOfFile(h, FILE_MAP_WRITE, 0, 0, 0);
    ASSERT_NE(view, nullptr);
    // Written through one view and read through the other: both show the same memory, not a copy.
    a.addr[100] = 77;
    EXPECT_EQ(view[100], 77);

    zlv_shm_free(&a);
    EXPECT_TRUE(fs::exists(object_path("zelva_shared_zone_4242")));

    // This was the last open handle, so the name goes with it.
    ASSERT_TRUE(CloseHandle(h));
    EXPECT_FALSE(fs::exists(object_path("zelva_shared_zone_4242")));

    // A view outlives every handle.
    EXPECT_EQ(view[100], 77);
    EXPECT_TRUE(UnmapViewOfFile(view));

    EXPECT_EQ(OpenFileMappingA(FILE_MAP_WRITE, FALSE, "zelva_shared_zone_4242"), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_FILE_NOT_FOUND);
}

TEST_F(ShmTest, TwoProcessesShareOneZoneAtOneAddress)
{
    int to_child[2], to_parent[2];
    ASSERT_EQ(pipe(to_child), 0);
    ASSERT_EQ(pipe(to_parent), 0);

    // The fork comes before the zone is made, so the child inherits neither view nor handle and
    // its next base is still the start. It has to find the zone by name, as a separate process
    // would.
    pid_t pid = fork();
    ASSERT_NE(pid, -1);

    if (pid == 0) {
        // The child maps the zone only after the parent made it.
        char c;
        // Blocks until the parent has created the zone and written its text; otherwise the child
        // could become the creator and see exists as 0.
        if (read(to_child[0], &c, 1) != 1) {
            // The child reports through its exit status, since a failed expectation in it would
            // not reach the parent. Each step has its own code, 10 to 14, and _exit skips the exit
            // handlers inherited from the test program.
            _exit(10);
        }
        zlv_shm_t z = zone("shared", 20000);
        if (zlv_shm_alloc(&z) != ZLV_OK) {
            _exit(11);
        }
        if (z.exists != 1) {
            _exit(12);
        }
        if ((uintptr_t) z.addr != ZLV_SHM_BASE) {
            _exit(13);
        }
        if (strcmp((char *) z.addr, "from the master") != 0) {
            _exit(14);
        }
        // Offset 10000 lies inside the 20000 bytes and well clear of the parent's text at the
        // start.
        strcpy((char *) z.addr + 10000, "from a worker");
        zlv_shm_free(&z);
        _exit(0);
    }

    zlv_shm_t z = zone("shared", 20000);
    ASSERT_EQ(zlv_shm_alloc(&z), ZLV_OK);
    EXPECT_EQ(z.exists, 0u);
    EXPECT_EQ((uintptr_t) z.addr, ZLV_SHM_BASE);
    strcpy((char *) z.addr, "from the master");

    ASSERT_EQ(write(to_child[1], "x", 1), 1);

    int status = 0;
    // Waiting for the child comes before the read of its text, so the text is complete by then.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_STREQ((char *) z.addr + 10000, "from a worker");

    // The child's handle is gone, ours keeps the name.
    EXPECT_TRUE(fs::exists(object_path("shared_4242")));
    zlv_shm_free(&z);
    EXPECT_FALSE(fs::exists(object_path("shared_4242")));

    for (int fd : {to_child[0], to_child[1], to_parent[0], to_parent[1]}) {
        close(fd);
    }
}

TEST_F(ShmTest, NameOfACrashedHolderIsMadeAnew)
{
    pid_t pid = fork();
    ASSERT_NE(pid, -1);

    if (pid == 0) {
        zlv_shm_t z = zone("crashed", 8192);
        if (zlv_shm_alloc(&z) != ZLV_OK) {
            _exit(11);
        }
        // A pattern other than zero, so that old contents would show up in the zero check below.
        memset(z.addr, 0xab, z.size);
        _exit(0); // no zlv_shm_free: the holder dies with its handle open
    }

    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);

    struct stat before;
    // The file is still there after the holder has died: the end of a process does not remove the
    // name.
    ASSERT_EQ(stat(object_path("crashed_4242").c_str(), &before), 0);

    // Nobody holds it: opening fails, and the stale file is cleared away.
    EXPECT_EQ(OpenFileMappingA(FILE_MAP_WRITE, FALSE, "crashed_4242"), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_FILE_NOT_FOUND);

    zlv_shm_t z = zone("crashed", 8192);
    ASSERT_EQ(zlv_shm_alloc(&z), ZLV_OK);
    EXPECT_EQ(z.exists, 0u);
    // Looks at one byte in every 512, which makes 16 samples over the 8192 bytes.
    for (size_t i = 0; i < z.size; i += 512) {
        ASSERT_EQ(z.addr[i], 0) << i;
    }
    zlv_shm_free(&z);
}

TEST_F(ShmTest, LeftoversOfDeadHoldersGoWithTheNextCreation)
{
    // Held open by this process through the whole test, so no clean-up may remove it.
    HANDLE live =
        CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, "live");
    ASSERT_NE(live, nullptr);
    // A file that is no mapping object; the clean-up has to leave it alone although it lies in the
    // runtime directory.
    FILE *f = fopen((dir + "/notes.txt").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fclose(f);

    pid_t pid = fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
        for (const char *name : {"dead_1", "dead_2"}) {
            if (CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, name)
                == nullptr) {
                _exit(1);
            }
        }
        _exit(0); // the handles die with the process
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_EQ(WEXITSTATUS(status), 0);
    ASSERT_TRUE(fs::exists(object_path("dead_1")));

    // Creating an unrelated name is what sets off the clean-up; the dead names are never opened or
    // created again.
    HANDLE fresh =
        CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, "fresh");
    ASSERT_NE(fresh, nullptr);

    EXPECT_FALSE(fs::exists(object_path("dead_1")));
    EXPECT_FALSE(fs::exists(object_path("dead_2")));
    EXPECT_TRUE(fs::exists(object_path("live")));
    EXPECT_TRUE(fs::exists(dir + "/notes.txt"));

    EXPECT_TRUE(CloseHandle(fresh));

    // Memory objects left by the dead in another runtime directory (one
    // that may be gone, as a test's is) go too; live ones stay.
    pid = fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
        // The comparison becomes the exit status: 0 when the mapping was made, 1 when it was not.
        _exit(CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, "dead_3")
              == nullptr);
    }
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_EQ(WEXITSTATUS(status), 0);
    // Both paths are taken now, because after the switch of directory below object_path would give
    // other ones.
    std::string dead = object_path("dead_3");
    std::string live_path = object_path("live");
    ASSERT_TRUE(fs::exists(dead));

    std::string other = make_temp_dir();
    setenv(W32_RUNTIME_ENV, other.c_str(), 1);
    fresh = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, "fresh");
    ASSERT_NE(fresh, nullptr);
    EXPECT_FALSE(fs::exists(dead));
    EXPECT_TRUE(fs::exists(live_path));
    EXPECT_TRUE(CloseHandle(fresh));
    setenv(W32_RUNTIME_ENV, dir.c_str(), 1);
    fs::remove_all(other);

    EXPECT_TRUE(CloseHandle(live));
}

TEST_F(ShmTest, StaleObjectFileIsReplaced)
{
    // A leftover file of another size with old contents.
    FILE *f = fopen(object_path("left_4242").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::string junk(100, 'j');
    fwrite(junk.data(), 1, junk.size(), f);
    fclose(f);

    zlv_shm_t z = zone("left", 5000);
    ASSERT_EQ(zlv_shm_alloc(&z), ZLV_OK);
    EXPECT_EQ(z.exists, 0u);
    EXPECT_EQ(z.addr[0], 0);
    // The object has exactly the requested size, not one rounded up to pages.
    EXPECT_EQ(fs::file_size(object_path("left_4242")), 5000u);
    zlv_shm_free(&z);
}

TEST_F(ShmTest, MemoryStaysOffTheRuntimeDirectory)
{
    HANDLE h = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, "mem");
    ASSERT_NE(h, nullptr);

    // In the shared-memory file system, private to the user; nothing of it
    // in the runtime directory, which may be on a disk.
    std::string path = object_path("mem");
    // For user id 1000 the path has to begin with "/dev/shm/zelva-1000-".
    EXPECT_EQ(path.find("/dev/shm/zelva-" + std::to_string(geteuid()) + "-"), 0u) << path;
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Checked while the mapping is alive, since an empty directory after the close would prove
    // nothing.
    EXPECT_TRUE(fs::is_empty(dir));

    EXPECT_TRUE(CloseHandle(h));
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(ShmTest, ObjectOfAnotherUserIsRefused)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "planting a file of another user needs root";
    }

    std::string path = object_path("planted_4242");
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fclose(f);
    ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
    // Open to everybody, so the mode bits give no reason to refuse the file and only its owner is
    // left as one.
    ASSERT_EQ(chmod(path.c_str(), 0666), 0);

    zlv_shm_t z = zone("planted", 4096);
    EXPECT_EQ(zlv_shm_alloc(&z), ZLV_ERROR);
    // 5 is ERROR_ACCESS_DENIED, the same error the open below has to give instead of reporting the
    // name as missing.
    EXPECT_TRUE(captured.has(ZLV_LOG_ALERT, "CreateFileMapping(4096, planted_4242) failed (5: "));
    EXPECT_EQ(OpenFileMappingA(FILE_MAP_WRITE, FALSE, "planted_4242"), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_ACCESS_DENIED);

    // The file lies outside the test's directory, so TearDown would not take it away.
    fs::remove(path);
}

TEST_F(ShmTest, CreatingALiveNameReportsAlreadyExists)
{
    HANDLE a = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, "n");
    ASSERT_NE(a, nullptr);
    // Both calls return a valid handle and only the last error tells a new object from an existing
    // one, so a fresh creation has to leave it at 0.
    EXPECT_EQ(GetLastError(), 0u);

    HANDLE b = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, "n");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_ALREADY_EXISTS);

    EXPECT_TRUE(CloseHandle(a));
    EXPECT_TRUE(CloseHandle(b));
}

TEST_F(ShmTest, RuntimeDirectoryOverrideIsolates)
{
    std::string other = make_temp_dir();

    HANDLE a = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, "iso");
    ASSERT_NE(a, nullptr);

    std::string ours = object_path("iso");

    setenv(W32_RUNTIME_ENV, other.c_str(), 1);
    // The object is alive, but under the other directory its name leads nowhere.
    EXPECT_EQ(OpenFileMappingA(FILE_MAP_WRITE, FALSE, "iso"), nullptr);
    HANDLE b = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, "iso");
    ASSERT_NE(b, nullptr);
    // Zero instead of ERROR_ALREADY_EXISTS: the same name in another directory is a new object.
    EXPECT_EQ(GetLastError(), 0u);
    std::string theirs = object_path("iso");
    EXPECT_NE(theirs, ours);
    EXPECT_TRUE(fs::exists(theirs));

    setenv(W32_RUNTIME_ENV, dir.c_str(), 1);
    HANDLE c = OpenFileMappingA(FILE_MAP_WRITE, FALSE, "iso");
    EXPECT_NE(c, nullptr);

    // Closing b removes its name in its own directory, whatever the
    // environment says now.
    EXPECT_TRUE(CloseHandle(b));
    EXPECT_FALSE(fs::exists(theirs));
    EXPECT_TRUE(fs::exists(ours));

    EXPECT_TRUE(CloseHandle(c));
    EXPECT_TRUE(CloseHandle(a));
    fs::remove_all(other);
}

TEST_F(ShmTest, DefaultRuntimeDirectoryIsPrivate)
{
    unsetenv(W32_RUNTIME_ENV);
    const char *saved = getenv("XDG_RUNTIME_DIR");
    // Copied, because the string returned by getenv may change once the variable is set. The
    // pointer itself only serves afterwards to tell whether there was a value.
    std::string saved_xdg = saved ? saved : "";

    // Without the override the default directory is made below XDG_RUNTIME_DIR, which is pointed
    // into the test's own directory.
    setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);

    char buf[4096];
    size_t n = w32_runtime_dir(buf, sizeof(buf));
    ASSERT_NE(n, 0u);
    EXPECT_EQ(std::string(buf, n), dir + "/zelva");
    struct stat st;
    ASSERT_EQ(stat(buf, &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // A directory that others may enter is refused, and so is a link.
    ASSERT_EQ(chmod(buf, 0755), 0);
    EXPECT_EQ(w32_runtime_dir(buf, sizeof(buf)), 0u);
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_ACCESS_DENIED);
    // The refusal reaches the callers: no mapping can be created while the directory is
    // unacceptable.
    EXPECT_EQ(CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, "x"),
              nullptr);

    fs::remove(dir + "/zelva");
    fs::create_directory(dir + "/target");
    // The target of the link is private itself, so the refusal below can only come from the link.
    chmod((dir + "/target").c_str(), 0700);
    fs::create_directory_symlink(dir + "/target", dir + "/zelva");
    EXPECT_EQ(w32_runtime_dir(buf, sizeof(buf)), 0u);

    // The variable belongs to the whole process, so it gets its old value back or is removed if it
    // was not set.
    if (saved) {
        setenv("XDG_RUNTIME_DIR", saved_xdg.c_str(), 1);
    } else {
        unsetenv("XDG_RUNTIME_DIR");
    }
}

TEST_F(ShmTest, NamesAreEncodedAndChecked)
{
    HANDLE a =
        CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, "Global\\a/b c");
    ASSERT_NE(a, nullptr);
    std::string path = object_path("Global\\a/b c");
    // The backslash becomes %5C, the slash %2F and the space %20, so the name stays a single path
    // component. The expected ending is 23 characters long.
    EXPECT_EQ(path.substr(path.size() - 23), "-map.Global%5Ca%2Fb%20c");
    EXPECT_TRUE(fs::exists(path));
    EXPECT_TRUE(CloseHandle(a));

    struct case_t {
        const char *name;
        DWORD size;
        DWORD protect;
        DWORD err;
    };
    // Over the 255 bytes that Linux file systems commonly allow for a name. The table below keeps
    // a pointer into this string, so it has to be declared first and stay unchanged.
    std::string longname(300, 'n');
    const case_t cases[] = {
        {"", 4096, PAGE_READWRITE, ERROR_INVALID_PARAMETER},
        {"zero", 0, PAGE_READWRITE, ERROR_INVALID_PARAMETER},
        {"prot", 4096, 0x40, ERROR_INVALID_PARAMETER},
        {longname.c_str(), 4096, PAGE_READWRITE, ERROR_FILENAME_EXCED_RANGE},
    };
    for (const case_t &c : cases) {
        EXPECT_EQ(CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, c.protect, 0, c.size, c.name),
                  nullptr);
        EXPECT_EQ(GetLastError(), c.err) << c.name;
    }
}

TEST_F(ShmTest, ViewAtATakenAddressFails)
{
    HANDLE h =
        CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 3 * K64, "view");
    ASSERT_NE(h, nullptr);

    void *first = MapViewOfFileEx(h, FILE_MAP_WRITE, 0, 0, 0, (void *) ZLV_SHM_BASE);
    ASSERT_EQ(first, (void *) ZLV_SHM_BASE);

    // Overlapping the first view, at its start or inside it.
    for (uintptr_t at : {ZLV_SHM_BASE, ZLV_SHM_BASE + 2 * K64}) {
        EXPECT_EQ(MapViewOfFileEx(h, FILE_MAP_WRITE, 0, 0, 0, (void *) at), nullptr);
        EXPECT_EQ(GetLastError(), (DWORD) ERROR_INVALID_ADDRESS);
    }

    // Beyond the object's end.
    EXPECT_EQ(MapViewOfFileEx(h, FILE_MAP_WRITE, 0, 0, 4 * K64, nullptr), nullptr);

    EXPECT_TRUE(UnmapViewOfFile(first));
    EXPECT_TRUE(CloseHandle(h));
}

TEST_F(ShmTest, RemapMovesTheViewAndKeepsTheContents)
{
    zlv_shm_t z = zone("moving", 10000);
    ASSERT_EQ(zlv_shm_alloc(&z), ZLV_OK);
    strcpy((char *) z.addr, "kept");

    // Sixteen steps up, well clear of the old view, which takes a single step.
    u_char *to = (u_char *) (ZLV_SHM_BASE + 16 * K64);
    ASSERT_EQ(zlv_shm_remap(&z, to), ZLV_OK);
    EXPECT_EQ(z.addr, to);
    EXPECT_STREQ((char *) z.addr, "kept");

    // A taken target: the view is gone, the handle stays for zlv_shm_free.
    void *blocker = mmap((void *) ZLV_SHM_BASE, K64, PROT_READ,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    ASSERT_EQ(blocker, (void *) ZLV_SHM_BASE);

    EXPECT_EQ(zlv_shm_remap(&z, (u_char *) ZLV_SHM_BASE), ZLV_ERROR);
    // A failed remap leaves a null address, so the caller must not use the zone's memory any more
    // and can only free it.
    EXPECT_EQ(z.addr, nullptr);
    EXPECT_TRUE(captured.has(ZLV_LOG_ALERT, "MapViewOfFileEx(10000, "));
    EXPECT_TRUE(captured.has(ZLV_LOG_ALERT, ") of file mapping \"moving\" failed ("));

    // Drops the alerts of the failed remap, so the loop below judges only what zlv_shm_free logs
    // for a zone without a view.
    captured.lines.clear();
    zlv_shm_free(&z);
    for (auto &l : captured.lines) {
        EXPECT_EQ(l.first, (zlv_uint_t) ZLV_LOG_DEBUG) << l.second;
    }
    // The name is gone, so the handle was closed although there was no view left to unmap.
    EXPECT_FALSE(fs::exists(object_path("moving_4242")));

    munmap(blocker, K64);
}

TEST_F(ShmTest, ZoneOfAnotherSizeUnderItsNameIsRefused)
{
    zlv_shm_t small = zone("resized", 10000);
    ASSERT_EQ(zlv_shm_alloc(&small), ZLV_OK);

    // A bigger zone of the same live name must not get the short view.
    zlv_shm_t big = zone("resized", 10 * K64);
    EXPECT_EQ(zlv_shm_alloc(&big), ZLV_ERROR);
    EXPECT_TRUE(
        captured.has(ZLV_LOG_ALERT, "MapViewOfFile(655360) of file mapping \"resized\" failed"));
    // The failed allocation keeps no handle, so the caller has nothing to free.
    EXPECT_EQ(big.handle, nullptr);
    // Only the first zone moved the base, by one step; the refused one took no room.
    EXPECT_EQ(zlv_shm_next_base, ZLV_SHM_BASE + K64);

    zlv_shm_free(&small);
}

TEST_F(ShmTest, CreateFailureIsAnAlertWithTheKernelName)
{
    // The parent of this directory does not exist either, so no object can be made there, and the
    // alert has to carry error 2, file not found.
    setenv(W32_RUNTIME_ENV, (dir + "/missing/deeper").c_str(), 1);

    zlv_shm_t z = zone("nowhere", 4096);
    EXPECT_EQ(zlv_shm_alloc(&z), ZLV_ERROR);
    EXPECT_TRUE(captured.has(ZLV_LOG_ALERT, "CreateFileMapping(4096, nowhere_4242) failed (2: "));
}

} // namespace
