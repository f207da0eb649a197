// file_test.cpp -- full names, hashed level directories, temporary files
// (naming, numbering, collisions, cleanup), writing chains to them, copying,
// moving into place and the directory-tree walk, on real directories under
// the system's temporary directory.
#include "core/zlv_core.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

// Runs the library's file functions on real files in a scratch directory and checks the outcome
// through the standard filesystem library and the captured log lines. FileTest sets up the log,
// then the pool that uses it, then the directory; names, paths and file records are allocated from
// that pool. The temporary-file counter and its random step are global, so they are saved and
// restored around each test, which lets a test set them and predict names. WalkTest adds a small
// tree with handlers that record their calls, RenameTest a parameter block, and CrossVolumeTest a
// directory on a second file system.
struct captured_t {
    std::vector<std::pair<zlv_uint_t, std::string>> lines;
};

// Finds the record through the log's wdata pointer, so that must be set before anything is logged.
// The line is copied by its length and needs no terminator.
void
capture_writer(zlv_log_t *log, zlv_uint_t level, u_char *buf, size_t len)
{
    static_cast<captured_t *>(log->wdata)
        ->lines.emplace_back(level, std::string((char *) buf, len));
}

// A file that cannot be opened reads as an empty string, so a test that expects empty content
// cannot tell it from a missing file by this alone.
std::string
slurp(const fs::path &p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces any earlier content. The parent directory must exist: a stream that failed to open
// drops the text without a word.
void
spit(const fs::path &p, const std::string &text)
{
    std::ofstream out(p, std::ios::binary);
    out << text;
}

// The copy lives in the pool and is gone once the pool is destroyed. A terminator follows the
// counted bytes, so the result also serves where a C string is expected, and it is writable for
// functions that cut names in place.
zlv_str_t
str(const std::string &s, zlv_pool_t *pool)
{
    auto *d = (u_char *) zlv_pnalloc(pool, s.size() + 1);
    memcpy(d, s.c_str(), s.size() + 1);
    return zlv_str_t{s.size(), d};
}

std::string
text(const zlv_str_t &s)
{
    return std::string((char *) s.data, s.len);
}

class FileTest : public ::testing::Test {
  protected:
    void
    SetUp() override
    {
        zlv_use_stderr = 0;
        // Notice has to be let through, because the buffering message in the temporary-file chain
        // test is logged at that level.
        log.log_level = ZLV_LOG_NOTICE;
        log.writer = capture_writer;
        log.wdata = &captured;

        pool = zlv_create_pool(4096, &log);
        ASSERT_NE(pool, nullptr);

        // The process id and the test name keep runs that happen at the same time out of each
        // other's directories.
        dir = fs::temp_directory_path()
              / ("zlv_file_test_" + std::to_string(zlv_getpid()) + "_"
                 + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Process ids are reused, so a run that was killed may have left a directory of this name.
        fs::remove_all(dir);
        fs::create_directories(dir);

        saved_number = *zlv_temp_number;
        saved_step = zlv_random_number;
    }

    void
    TearDown() override
    {
        // Tests that watch the pool's cleanups destroy it themselves and set the pointer to null.
        // Otherwise it goes here, before the directory, so that file cleanups still find their
        // files.
        if (pool) {
            zlv_destroy_pool(pool);
        }
        fs::remove_all(dir);
        *zlv_temp_number = saved_number;
        zlv_random_number = saved_step;
    }

    // Builds a path record in zeroed memory, so levels that are not given stay 0.
    zlv_path_t *
    make_path(const fs::path &p, std::vector<size_t> levels)
    {
        auto *path = (zlv_path_t *) zlv_pcalloc(pool, sizeof(zlv_path_t));
        path->name = str(p.string(), pool);
        for (size_t i = 0; i < levels.size(); i++) {
            path->level[i] = levels[i];
            // Each level takes its digits and one slash: {1, 2} gives 2 + 3 = 5, the length of
            // "/7/45".
            path->len += levels[i] + 1;
        }
        return path;
    }

    zlv_file_t *
    new_file()
    {
        auto *f = (zlv_file_t *) zlv_pcalloc(pool, sizeof(zlv_file_t));
        // Zeroed memory would mean descriptor 0, which is a valid one, so the "not open" value has
        // to be set explicitly.
        f->fd = ZLV_INVALID_FILE;
        f->log = &log;
        return f;
    }

    // A lower number is a more severe level, so this counts lines of the given level or worse that
    // contain the needle. The default empty needle is found in any line.
    size_t
    lines_at_most(zlv_uint_t level, const std::string &needle = "")
    {
        size_t n = 0;
        for (auto &l : captured.lines) {
            n += l.first <= level && l.second.find(needle) != std::string::npos;
        }
        return n;
    }

    zlv_log_t log{};
    captured_t captured;
    zlv_pool_t *pool = nullptr;
    fs::path dir;
    zlv_atomic_uint_t saved_number = 0;
    zlv_atomic_int_t saved_step = 0;
};

TEST_F(FileTest, FullNameJoinsEverythingButAbsoluteNamesToThePrefix)
{
    struct case_t {
        const char *prefix, *name, *full;
    };

    const case_t cases[] = {
        {"/srv/", "logs/a.log", "/srv/logs/a.log"},
        {"/srv/", "/x", "/x"},
        {"/srv/", "//host/share", "//host/share"},
        {"/srv/", "a", "/srv/a"},
        // No drive letters here: this is a relative name.
        {"/srv/", "C:/y", "/srv/C:/y"},
        {"/srv/", "", "/srv/"},
    };

    for (const case_t &tc : cases) {
        zlv_str_t prefix = str(tc.prefix, pool);
        zlv_str_t name = str(tc.name, pool);
        // Kept to show that an absolute name is left where it is and not copied; two leading
        // slashes count as absolute too.
        u_char *before = name.data;

        // The name is both input and output: on success it points at the joined, terminated
        // string.
        ASSERT_EQ(zlv_get_full_name(pool, &prefix, &name), ZLV_OK);
        EXPECT_EQ(text(name), tc.full) << tc.name;
        EXPECT_EQ(name.data[name.len], '\0');
        if (tc.name[0] == '/') {
            EXPECT_EQ(name.data, before);
        }
    }
}

// Levels are cut from the right end of the name, the first level first: {2, 2, 2} on "0000123456"
// takes "56", then "34", then "12".
TEST_F(FileTest, HashedNamesTakeLevelsFromTheEndOfTheOwnName)
{
    struct case_t {
        std::vector<size_t> levels;
        const char *own, *expect;
    };

    const case_t cases[] = {
        {{}, "0000000457", "/p/0000000457"},
        {{1}, "0000000457", "/p/7/0000000457"},
        {{1, 2}, "0000000457", "/p/7/45/0000000457"},
        {{2, 2, 2}, "0000123456", "/p/56/34/12/0000123456"},
        {{1, 2}, "b4e0a9f0c1d2e3f47c3d6", "/p/6/3d/b4e0a9f0c1d2e3f47c3d6"},
        {{3, 3, 3}, "0123456789", "/p/789/456/123/0123456789"},
    };

    for (const case_t &tc : cases) {
        zlv_path_t *path = make_path("/p", tc.levels);
        std::string own = tc.own;

        // The name as callers lay it out: path, room, own name.
        std::string name = "/p" + std::string(1 + path->len, '#') + own;
        // The room is filled in place and the length does not change. For {1, 2} it is 1 + 5 = 6
        // bytes, just enough for "/7/45/", and a byte the function missed would still show as "#".
        zlv_create_hashed_filename(path, (u_char *) name.data(), name.size());

        EXPECT_EQ(name, tc.expect);
    }
}

TEST_F(FileTest, TempFileNamesAndLevelDirectories)
{
    struct case_t {
        std::vector<size_t> levels;
        const char *rest;
    };

    const case_t cases[] = {
        {{1, 2}, "/7/45/0000000457"},
        {{}, "/0000000457"},
        {{2}, "/57/0000000457"},
    };

    int sub = 0;
    for (const case_t &tc : cases) {
        // Each case gets its own top directory, so level directories made by one cannot help the
        // next.
        fs::path top = dir / std::to_string(sub++);
        fs::create_directory(top);
        zlv_path_t *path = make_path(top, tc.levels);

        *zlv_temp_number = 456;
        // With the counter at 456 the next number is 457, written with ten digits, so the levels
        // come from the end of "0000000457".
        zlv_file_t *file = new_file();

        // The level directories do not exist yet; the call has to make them on its way to the
        // file.
        ASSERT_EQ(zlv_create_temp_file(file, path, pool, 1, 0, 0), ZLV_OK);
        EXPECT_EQ(text(file->name), top.string() + tc.rest);
        EXPECT_EQ(file->name.data[file->name.len], '\0');
        EXPECT_TRUE(fs::is_regular_file(text(file->name)));
        EXPECT_EQ(*zlv_temp_number, 457u);
    }

    // Finding those directories missing is part of normal work and must not be logged as critical.
    EXPECT_EQ(lines_at_most(ZLV_LOG_CRIT), 0u);
}

TEST_F(FileTest, TempFileFromAnExistingName)
{
    *zlv_temp_number = 456;
    zlv_file_t *file = new_file();
    std::string base = (dir / "n").string();
    file->name = str(base, pool);

    // Without a path the name already in the record is the base, and a dot and the ten-digit
    // number are appended to it.
    ASSERT_EQ(zlv_create_temp_file(file, nullptr, pool, 1, 0, 0), ZLV_OK);
    EXPECT_EQ(text(file->name), base + ".0000000457");
    EXPECT_TRUE(fs::is_regular_file(base + ".0000000457"));
}

TEST_F(FileTest, CollisionAdvancesByTheRandomStep)
{
    zlv_path_t *path = make_path(dir, {1, 2});
    fs::create_directories(dir / "7" / "45");
    spit(dir / "7" / "45" / "0000000457", "left over");

    *zlv_temp_number = 456;
    zlv_random_number = 1000;

    // The first number tried is 457, whose file exists, so the counter moves on by the step to
    // 1457. That name ends in the same digits and stays in directory 7/45.
    zlv_file_t *file = new_file();
    ASSERT_EQ(zlv_create_temp_file(file, path, pool, 1, 0, 0), ZLV_OK);

    EXPECT_EQ(*zlv_temp_number, 1457u);
    EXPECT_EQ(text(file->name), (dir / "7" / "45" / "0000001457").string());
    // The file that was in the way must be neither reused nor truncated.
    EXPECT_EQ(slurp(dir / "7" / "45" / "0000000457"), "left over");
}

TEST_F(FileTest, NextTempNumber)
{
    *zlv_temp_number = 10;
    zlv_random_number = 77;
    // An argument of 0 adds one and 1 adds the random step, each time from the stored counter: 10
    // + 1 = 11, 11 + 77 = 88, 88 + 1 = 89.
    EXPECT_EQ(zlv_next_temp_number(0), 11u);
    EXPECT_EQ(zlv_next_temp_number(1), 88u);
    EXPECT_EQ(zlv_next_temp_number(0), 89u);
}

TEST_F(FileTest, NonPersistentTempFileHasNoNameAndCleansUpQuietly)
{
    zlv_path_t *path = make_path(dir, {1});
    zlv_file_t *file = new_file();

    // The three numbers after the pool are persistent, clean and access; 0 and 1 ask for a file
    // without a lasting name and for a cleanup tied to the pool.
    ASSERT_EQ(zlv_create_temp_file(file, path, pool, 0, 1, 0), ZLV_OK);
    // Unlinked at once: nothing is left behind even after a crash.
    EXPECT_FALSE(fs::exists(text(file->name)));

    u_char data[] = "body";
    // The descriptor keeps the file alive after its name is gone, so writing still works.
    EXPECT_EQ(zlv_write_file(file, data, 4, 0), 4);

    zlv_destroy_pool(pool);
    // Stops TearDown from destroying the pool a second time.
    pool = nullptr;

    // The clean cleanup found the name gone: that is no error.
    EXPECT_EQ(lines_at_most(ZLV_LOG_CRIT), 0u);
}

TEST_F(FileTest, CleanPersistentTempFileIsDeletedWithThePool)
{
    zlv_path_t *path = make_path(dir, {});
    zlv_file_t *file = new_file();

    ASSERT_EQ(zlv_create_temp_file(file, path, pool, 1, 1, 0), ZLV_OK);
    // Copied out of the pool, because the record and its name disappear with it.
    std::string name = text(file->name);
    EXPECT_TRUE(fs::exists(name));

    zlv_destroy_pool(pool);
    pool = nullptr;

    EXPECT_FALSE(fs::exists(name));
    EXPECT_TRUE(captured.lines.empty());
}

TEST_F(FileTest, MissingPathWithoutLevelsFails)
{
    zlv_path_t *path = make_path(dir / "missing", {});
    zlv_file_t *file = new_file();

    EXPECT_EQ(zlv_create_temp_file(file, path, pool, 1, 0, 0), ZLV_ERROR);
    // The count of exactly one also shows that the failed open is not tried over and over.
    EXPECT_EQ(lines_at_most(ZLV_LOG_CRIT, "CreateFile() \"" + (dir / "missing").string()), 1u);
}

// Only directories below the top one are made on demand. A missing top directory fails at the
// first level with one message.
TEST_F(FileTest, MissingTopDirectoryWithLevelsFails)
{
    zlv_path_t *path = make_path(dir / "missing", {1, 2});
    zlv_file_t *file = new_file();

    EXPECT_EQ(zlv_create_temp_file(file, path, pool, 1, 0, 0), ZLV_ERROR);
    EXPECT_EQ(lines_at_most(ZLV_LOG_CRIT, "CreateDirectory() \""), 1u);
    // The name is whole again after the failed attempt.
    EXPECT_EQ(strlen((char *) file->name.data), file->name.len);
}

TEST_F(FileTest, StrayFileInPlaceOfALevelDirectoryEndsTheTry)
{
    // A file where a level directory belongs: making the levels "succeeds"
    // (the name exists) but the open keeps failing; that must not loop.
    zlv_path_t *path = make_path(dir, {1, 2});
    fs::create_directory(dir / "7");
    spit(dir / "7" / "45", "not a directory");

    *zlv_temp_number = 456;
    // The next number, 457, puts the file under 7/45, exactly where the stray file sits.
    zlv_file_t *file = new_file();

    EXPECT_EQ(zlv_create_temp_file(file, path, pool, 1, 0, 0), ZLV_ERROR);
    EXPECT_EQ(lines_at_most(ZLV_LOG_CRIT), 1u);
}

TEST_F(FileTest, WriteChainToTempFileCreatesOnFirstUse)
{
    zlv_temp_file_t *tf = (zlv_temp_file_t *) zlv_pcalloc(pool, sizeof(zlv_temp_file_t));
    // An invalid descriptor tells the first write that the file still has to be created.
    tf->file.fd = ZLV_INVALID_FILE;
    tf->file.log = &log;
    tf->path = make_path(dir, {1});
    tf->pool = pool;
    tf->persistent = 1;
    tf->log_level = ZLV_LOG_NOTICE;
    tf->warn = "a client request body is buffered to a temporary file";

    u_char a[] = "hello, ", b[] = "world";
    zlv_buf_t b1{}, b2{};
    b1.pos = a;
    b1.last = a + 7;
    // The end pointer is exclusive, so the buffer holds the seven bytes of "hello, " without the
    // terminator.
    b1.memory = 1;
    b2.pos = b;
    b2.last = b + 5;
    b2.memory = 1;
    // The second link is declared first because the first one points to it. That also allows the
    // later call to write the second link alone.
    zlv_chain_t c2{&b2, nullptr}, c1{&b1, &c2};

    EXPECT_EQ(zlv_write_chain_to_temp_file(tf, &c1), 12);
    EXPECT_EQ(tf->offset, 12);
    EXPECT_NE(tf->file.fd, ZLV_INVALID_FILE);

    // Writing continues at the stored offset: 12 bytes are there, 5 more follow, and the offset
    // becomes 17.
    EXPECT_EQ(zlv_write_chain_to_temp_file(tf, &c2), 5);
    EXPECT_EQ(tf->offset, 17);

    EXPECT_EQ(slurp(text(tf->file.name)), "hello, worldworld");
    // The message belongs to the creation of the file, so two writes produce it once.
    EXPECT_EQ(lines_at_most(ZLV_LOG_NOTICE, std::string(tf->warn) + " " + text(tf->file.name)), 1u);
}

TEST_F(FileTest, CreatePathMakesEachLevelDirectory)
{
    zlv_path_t *path = make_path(dir, {1, 2});
    zlv_file_t *file = new_file();
    // The record's name must already contain the level directories. They are made from it, and it
    // has to come out unchanged.
    file->name = str((dir / "7" / "45" / "0000000457").string(), pool);

    ASSERT_EQ(zlv_create_path(file, path), ZLV_OK);
    EXPECT_TRUE(fs::is_directory(dir / "7"));
    EXPECT_TRUE(fs::is_directory(dir / "7" / "45"));
    EXPECT_FALSE(fs::exists(dir / "7" / "45" / "0000000457"));
    EXPECT_EQ(text(file->name), (dir / "7" / "45" / "0000000457").string());

    // Existing directories are fine.
    ASSERT_EQ(zlv_create_path(file, path), ZLV_OK);
}

TEST_F(FileTest, CreateFullPathMakesEveryDirectoryButTheLast)
{
    std::string name = (dir / "a" / "b" / "c" / "file").string();
    fs::create_directory(dir / "a");

    // The result is 0 or the system error. The name must be writable and end in a terminator,
    // since it is cut at a slash while directories are made.
    EXPECT_EQ(zlv_create_full_path((u_char *) name.data(), 0700), 0u);
    EXPECT_TRUE(fs::is_directory(dir / "a" / "b" / "c"));
    EXPECT_FALSE(fs::exists(dir / "a" / "b" / "c" / "file"));
    // An early terminator left at a cut would make strlen() stop short of the full size.
    EXPECT_EQ(strlen(name.c_str()), name.size());

    // A trailing '/' names the directory itself.
    std::string with_slash = (dir / "x" / "y").string() + "/";
    EXPECT_EQ(zlv_create_full_path((u_char *) with_slash.data(), 0700), 0u);
    EXPECT_TRUE(fs::is_directory(dir / "x" / "y"));
}

TEST_F(FileTest, CreateFullPathStopsAtAComponentThatIsAFile)
{
    spit(dir / "plain", "x");
    std::string name = (dir / "plain" / "sub" / "file").string();

    // The file itself passes as a name that already exists, so the error only appears one
    // component further down, at "sub".
    EXPECT_NE(zlv_create_full_path((u_char *) name.data(), 0700), 0u);
    // Left cut at the directory that failed, for the caller's message.
    EXPECT_EQ(std::string(name.c_str()), (dir / "plain" / "sub").string());
}

// The handlers fill the first two members; the three names are switches a test sets before it
// walks. An empty switch matches nothing, because no entry has an empty base name.
struct walk_log_t {
    std::vector<std::string> events;
    // Keyed by base name, so file names must differ across the whole tree.
    std::map<std::string, zlv_off_t> sizes;
    std::string decline;   // directory name whose subtree is skipped
    std::string abort_at;  // file name whose handler aborts
    std::string remove_at; // directory name removed before it is entered
    int depth = 0;
};

// Writes the parent's block into the first word of the new one. The second word is left for the
// caller.
zlv_int_t
walk_init(void *data, void *prev)
{
    // Each directory's block knows its parent's.
    *(void **) data = prev;
    return ZLV_OK;
}

std::string
base(zlv_str_t *name)
{
    return fs::path(text(*name)).filename().string();
}

zlv_int_t
walk_file(zlv_tree_ctx_t *ctx, zlv_str_t *name)
{
    // The current directory's block is whatever ctx->data points at now, and its second word holds
    // the log. It is looked up on each call because the walk changes blocks as it descends and
    // returns.
    auto *w = (walk_log_t *) *(void **) ((u_char *) ctx->data + sizeof(void *));
    // Recorded before the abort check, so the entry that stops the walk still appears in the
    // events.
    w->events.push_back("file " + base(name));
    w->sizes[base(name)] = ctx->size;
    return base(name) == w->abort_at ? ZLV_ABORT : ZLV_OK;
}

zlv_int_t
walk_spec(zlv_tree_ctx_t *ctx, zlv_str_t *name)
{
    auto *w = (walk_log_t *) *(void **) ((u_char *) ctx->data + sizeof(void *));
    w->events.push_back("spec " + base(name));
    return base(name) == w->abort_at ? ZLV_ABORT : ZLV_OK;
}

// Runs after the parent has been listed and before the directory's own listing, which is why
// removing it here makes that listing fail. A declined directory is recorded but not entered.
zlv_int_t
walk_pre(zlv_tree_ctx_t *ctx, zlv_str_t *name)
{
    auto *w = (walk_log_t *) *(void **) ((u_char *) ctx->data + sizeof(void *));
    w->events.push_back("pre " + base(name));
    if (base(name) == w->remove_at) {
        fs::remove_all(text(*name));
    }
    return base(name) == w->decline ? ZLV_DECLINED : ZLV_OK;
}

zlv_int_t
walk_post(zlv_tree_ctx_t *ctx, zlv_str_t *name)
{
    auto *w = (walk_log_t *) *(void **) ((u_char *) ctx->data + sizeof(void *));
    w->events.push_back("post " + base(name));
    return ZLV_OK;
}

class WalkTest : public FileTest {
  protected:
    void
    SetUp() override
    {
        // The base part comes first because it creates the directory and the log used below.
        FileTest::SetUp();
        fs::create_directories(dir / "d1" / "d2");
        fs::create_directories(dir / "skip");
        spit(dir / "a.txt", "12345");
        spit(dir / "d1" / "b.txt", "1");
        spit(dir / "d1" / "d2" / "c.txt", "");
        spit(dir / "skip" / "x.txt", "xx");

        // The top-level block: [prev pointer][the walk log].
        top[0] = nullptr;
        top[1] = &w;

        ctx.init_handler = walk_init_top;
        ctx.file_handler = walk_file;
        ctx.pre_tree_handler = walk_pre;
        ctx.post_tree_handler = walk_post;
        ctx.spec_handler = walk_spec;
        ctx.data = top;
        // The size of each per-directory block, which must match the two words of the top-level
        // one; walk_init_top writes both.
        ctx.alloc = 2 * sizeof(void *);
        ctx.log = &log;
    }

    // Every per-directory block copies the walk log pointer from the parent.
    static zlv_int_t
    walk_init_top(void *data, void *prev)
    {
        // The link to the parent goes into the first word, and the log pointer is copied down from
        // the parent's second. Since the top block has it, each block below has it as well.
        walk_init(data, prev);
        ((void **) data)[1] = ((void **) prev)[1];
        return ZLV_OK;
    }

    zlv_int_t
    walk()
    {
        zlv_str_t tree = str(dir.string(), pool);
        return zlv_walk_tree(&ctx, &tree);
    }

    walk_log_t w;
    void *top[2];
    zlv_tree_ctx_t ctx{};
};

// Directories return names in no fixed order, so this exact sequence depends on the walk going by
// name. A directory's own entries fall between its "pre" and "post".
TEST_F(WalkTest, VisitsFilesAndDirectoriesInOrder)
{
    ASSERT_EQ(walk(), ZLV_OK);

    EXPECT_EQ(w.events, (std::vector<std::string>{"file a.txt", "pre d1", "file b.txt", "pre d2",
                                                  "file c.txt", "post d2", "post d1", "pre skip",
                                                  "file x.txt", "post skip"}));
    EXPECT_EQ(w.sizes["a.txt"], 5);
    EXPECT_EQ(w.sizes["b.txt"], 1);
    EXPECT_EQ(w.sizes["c.txt"], 0);
    // Each subtree works on its own block, and the caller's must be back in place at the end.
    EXPECT_EQ(ctx.data, (void *) top);
    EXPECT_EQ(lines_at_most(ZLV_LOG_CRIT), 0u);
}

TEST_F(WalkTest, LinksAreSpecialEntriesNeverEntered)
{
    // A walk that deletes or copies a tree must not leave it through a link,
    // and its caller must be able to tell a link from a file.
    fs::path outside = dir.parent_path() / (dir.filename().string() + "-outside");
    // The target lies beside the walked tree, so only a followed link could bring it into the
    // events.
    fs::create_directories(outside);
    spit(outside / "secret.txt", "s");
    fs::create_directory_symlink(outside, dir / "d1" / "link");
    fs::create_symlink(outside / "secret.txt", dir / "d1" / "lfile");
    fs::create_symlink(outside / "none", dir / "d1" / "ldangling");

    ASSERT_EQ(walk(), ZLV_OK);
    // Removed by hand before the comparison, because TearDown deletes only the test's own
    // directory.
    fs::remove_all(outside);

    // The dangling link is reported like the other two, so telling a link does not depend on its
    // target.
    EXPECT_EQ(w.events, (std::vector<std::string>{"file a.txt", "pre d1", "file b.txt", "pre d2",
                                                  "file c.txt", "post d2", "spec ldangling",
                                                  "spec lfile", "spec link", "post d1", "pre skip",
                                                  "file x.txt", "post skip"}));
}

TEST_F(WalkTest, UnlistableSubtreeIsReportedAfterTheRest)
{
    // Gone between the listing of its parent and its own.
    w.remove_at = "d2";
    // The failure is kept until the end: siblings are still visited and d2 still gets its "post",
    // yet the walk returns an error.
    EXPECT_EQ(walk(), ZLV_ERROR);

    EXPECT_EQ(w.events,
              (std::vector<std::string>{"file a.txt", "pre d1", "file b.txt", "pre d2", "post d2",
                                        "post d1", "pre skip", "file x.txt", "post skip"}));
    EXPECT_EQ(lines_at_most(ZLV_LOG_CRIT, "FindFirstFile() \""), 1u);
}

TEST_F(WalkTest, DeclinedDirectoryIsNeitherEnteredNorClosed)
{
    w.decline = "skip";
    ASSERT_EQ(walk(), ZLV_OK);

    EXPECT_EQ(w.events, (std::vector<std::string>{"file a.txt", "pre d1", "file b.txt", "pre d2",
                                                  "file c.txt", "post d2", "post d1", "pre skip"}));
}

TEST_F(WalkTest, AbortInASubtreeEndsTheWholeWalk)
{
    w.abort_at = "b.txt";
    EXPECT_EQ(walk(), ZLV_ABORT);

    // Neither d2 nor skip is visited, and d1, already entered, does not get its "post" either.
    EXPECT_EQ(w.events, (std::vector<std::string>{"file a.txt", "pre d1", "file b.txt"}));
    EXPECT_EQ(ctx.data, (void *) top);
}

TEST_F(WalkTest, InitHandlerAbortEndsTheWalk)
{
    // A lambda without captures converts to the plain function pointer the handler needs. It
    // aborts before any entry is seen.
    ctx.init_handler = [](void *, void *) -> zlv_int_t { return ZLV_ABORT; };
    EXPECT_EQ(walk(), ZLV_ABORT);
    EXPECT_TRUE(w.events.empty());
    EXPECT_EQ(ctx.data, (void *) top);
}

TEST_F(WalkTest, MissingDirectoryIsAnError)
{
    zlv_str_t tree = str((dir / "nope").string(), pool);
    EXPECT_EQ(zlv_walk_tree(&ctx, &tree), ZLV_ERROR);
    EXPECT_EQ(lines_at_most(ZLV_LOG_CRIT, "FindFirstFile() \""), 1u);
}

// A name of 200 characters is much longer than its neighbours; b.txt is checked too, to show that
// ordinary names in the same directory are still read properly.
TEST_F(WalkTest, LongNamesGrowTheNameBuffer)
{
    std::string longname(200, 'n');
    spit(dir / "d1" / longname, "abc");

    ASSERT_EQ(walk(), ZLV_OK);
    EXPECT_EQ(w.sizes[longname], 3);
    EXPECT_EQ(w.sizes["b.txt"], 1);
}

TEST_F(FileTest, CopyFileCopiesBytesAndTime)
{
    // Far larger than the buffer set below: 48 full reads of 4096 bytes and a last one of 3392.
    std::string content(200000, 'q');
    for (size_t i = 0; i < content.size(); i += 7) {
        // The changed bytes repeat every 182 positions, which does not divide 4096, so swapped or
        // repeated buffers would show in the comparison.
        content[i] = (char) ('a' + i % 26);
    }
    spit(dir / "from", content);

    zlv_copy_file_t cf{};
    // A size of -1 means the whole source, whatever its length.
    cf.size = -1;
    cf.buf_size = 4096;
    cf.time = 1000000000;
    cf.log = &log;

    std::string from = (dir / "from").string(), to = (dir / "to").string();
    ASSERT_EQ(zlv_copy_file((u_char *) from.c_str(), (u_char *) to.c_str(), &cf), ZLV_OK);
    EXPECT_EQ(slurp(to), content);

    zlv_file_info_t fi;
    ASSERT_NE(zlv_file_info((u_char *) to.c_str(), &fi), ZLV_FILE_ERROR);
    EXPECT_EQ(zlv_file_mtime(&fi), 1000000000);

    // A given size shorter than the file copies only that much.
    cf.size = 10;
    // The target still holds 200000 bytes from the first copy, so the comparison also shows that
    // it was cut down.
    ASSERT_EQ(zlv_copy_file((u_char *) from.c_str(), (u_char *) to.c_str(), &cf), ZLV_OK);
    EXPECT_EQ(slurp(to), content.substr(0, 10));

    // An empty source gives an empty copy.
    spit(dir / "empty", "");
    cf.size = -1;
    std::string empty = (dir / "empty").string();
    ASSERT_EQ(zlv_copy_file((u_char *) empty.c_str(), (u_char *) to.c_str(), &cf), ZLV_OK);
    EXPECT_EQ(slurp(to), "");
    EXPECT_TRUE(captured.lines.empty());
}

TEST_F(FileTest, CopyFileFailures)
{
    // buf_size stays 0 here, and the short case below still has to read its three bytes with it.
    zlv_copy_file_t cf{};
    cf.size = -1;
    cf.time = -1;
    cf.log = &log;

    std::string missing = (dir / "missing").string(), to = (dir / "to").string();
    EXPECT_EQ(zlv_copy_file((u_char *) missing.c_str(), (u_char *) to.c_str(), &cf), ZLV_ERROR);
    EXPECT_EQ(lines_at_most(ZLV_LOG_CRIT, "CreateFile() \"" + missing + "\" failed"), 1u);

    // More bytes asked for than the file has: a short read.
    spit(dir / "short", "abc");
    cf.size = 10;
    std::string shrt = (dir / "short").string();
    // The older target is not kept when the copy fails: it is gone afterwards, along with the
    // partial data.
    spit(dir / "to", "an older file");
    EXPECT_EQ(zlv_copy_file((u_char *) shrt.c_str(), (u_char *) to.c_str(), &cf), ZLV_ERROR);
    EXPECT_EQ(lines_at_most(ZLV_LOG_ALERT, "ReadFile() has read only 3 of 10 from " + shrt), 1u);
    // What was written of the target does not stay to pass for a copy.
    EXPECT_FALSE(fs::exists(dir / "to"));
}

class RenameTest : public FileTest {
  protected:
    zlv_int_t
    rename(const fs::path &from, const fs::path &to)
    {
        // Source and target are members so that a test can look at the target name after the call,
        // which may cut it while making directories.
        src = str(from.string(), pool);
        dst = str(to.string(), pool);
        return zlv_ext_rename_file(&src, &dst, &ext);
    }

    void
    SetUp() override
    {
        FileTest::SetUp();
        // No time and no descriptor by default; SetsTheTimeFirst supplies both.
        ext.time = -1;
        ext.fd = ZLV_INVALID_FILE;
        ext.path_access = 0700;
        ext.log = &log;
    }

    zlv_ext_rename_file_t ext{};
    zlv_str_t src, dst;
};

TEST_F(RenameTest, PlainMove)
{
    spit(dir / "a", "A");
    ASSERT_EQ(rename(dir / "a", dir / "b"), ZLV_OK);
    EXPECT_FALSE(fs::exists(dir / "a"));
    EXPECT_EQ(slurp(dir / "b"), "A");
}

TEST_F(RenameTest, ReplacesAnExistingTarget)
{
    spit(dir / "a", "new");
    spit(dir / "b", "old");
    ASSERT_EQ(rename(dir / "a", dir / "b"), ZLV_OK);
    EXPECT_EQ(slurp(dir / "b"), "new");
    EXPECT_FALSE(fs::exists(dir / "a"));

    // No ".DELETE" leftovers.
    size_t entries = 0;
    for (auto &e : fs::directory_iterator(dir)) {
        (void) e;
        entries++;
    }
    // Only "b" may remain, so a helper file used for the replacement would make the count 2.
    EXPECT_EQ(entries, 1u);
}

TEST_F(RenameTest, CreatesMissingDirectoriesOnlyWhenAsked)
{
    spit(dir / "a", "A");

    ext.create_path = 0;
    EXPECT_EQ(rename(dir / "a", dir / "x" / "y" / "b"), ZLV_ERROR);
    EXPECT_EQ(lines_at_most(ZLV_LOG_CRIT, "MoveFile() \""), 1u);
    // The source outlives a failed move because delete_file is 0 here.
    EXPECT_TRUE(fs::exists(dir / "a"));

    ext.create_path = 1;
    ASSERT_EQ(rename(dir / "a", dir / "x" / "y" / "b"), ZLV_OK);
    EXPECT_EQ(slurp(dir / "x" / "y" / "b"), "A");
}

TEST_F(RenameTest, FailedMoveDeletesTheSourceWhenAsked)
{
    spit(dir / "a", "A");
    ext.delete_file = 1;
    // Directory "x" is missing and create_path is 0, so the move cannot succeed.
    EXPECT_EQ(rename(dir / "a", dir / "x" / "b"), ZLV_ERROR);
    EXPECT_FALSE(fs::exists(dir / "a"));
}

TEST_F(RenameTest, FailedDirectoryCreationKeepsTheTargetName)
{
    spit(dir / "a", "A");
    spit(dir / "plain", "file, not a directory");
    ext.create_path = 1;

    EXPECT_EQ(rename(dir / "a", dir / "plain" / "sub" / "b"), ZLV_ERROR);
    EXPECT_EQ(lines_at_most(ZLV_LOG_CRIT, "CreateDirectory() \""), 1u);
    // zlv_create_full_path() alone leaves a name cut at the failing directory; after a rename the
    // target must be whole again.
    EXPECT_EQ(strlen((char *) dst.data), dst.len);
}

TEST_F(RenameTest, SetsTheTimeFirst)
{
    spit(dir / "a", "A");
    std::string a = (dir / "a").string();
    // Opened for writing because the time is to be set through this descriptor. The rename leaves
    // it open, and the test closes it.
    ext.fd = zlv_open_file((u_char *) a.c_str(), ZLV_FILE_RDWR, ZLV_FILE_OPEN, 0);
    ASSERT_NE(ext.fd, ZLV_INVALID_FILE);
    ext.time = 1200000000;

    ASSERT_EQ(rename(dir / "a", dir / "b"), ZLV_OK);
    zlv_close_file(ext.fd);

    zlv_file_info_t fi;
    std::string b = (dir / "b").string();
    ASSERT_NE(zlv_file_info((u_char *) b.c_str(), &fi), ZLV_FILE_ERROR);
    // The time was set under the old name and has to travel with the file to the new one.
    EXPECT_EQ(zlv_file_mtime(&fi), 1200000000);
}

// Across volumes needs a second file system; /dev/shm is one on the test
// machines. The check is made with the platform's own rename.
class CrossVolumeTest : public RenameTest {
  protected:
    // A skip here returns from SetUp and the test body does not run, but TearDown still does. The
    // error-code overloads keep a missing directory from throwing.
    void
    SetUp() override
    {
        RenameTest::SetUp();
        other = fs::path("/dev/shm") / ("zlv_file_test_" + std::to_string(zlv_getpid()));
        std::error_code ec;
        fs::remove_all(other, ec);
        if (!fs::create_directory(other, ec)) {
            GTEST_SKIP() << "no /dev/shm";
        }

        spit(other / "probe", "p");
        std::string from = (other / "probe").string(), to = (dir / "probe").string();
        // Only a failure with the cross-device error will do; a successful rename or another error
        // skips the test. When it fails as wanted, the probe has not reached dir, which later
        // tests rely on when they expect that directory to be empty.
        if (zlv_rename_file((u_char *) from.c_str(), (u_char *) to.c_str()) != ZLV_FILE_ERROR
            || zlv_errno != ZLV_EXDEV)
        {
            GTEST_SKIP() << "/dev/shm is on the same volume";
        }
    }

    void
    TearDown() override
    {
        std::error_code ec;
        // The directory may not exist if setup was skipped, so errors are ignored.
        fs::remove_all(other, ec);
        RenameTest::TearDown();
    }

    fs::path other;
};

TEST_F(CrossVolumeTest, CopiesAndDeletesTheSource)
{
    spit(other / "a", "across");
    ASSERT_EQ(rename(other / "a", dir / "b"), ZLV_OK);
    EXPECT_EQ(slurp(dir / "b"), "across");
    // A rename cannot cross file systems, so the content is copied and the source has to be
    // removed as a separate step.
    EXPECT_FALSE(fs::exists(other / "a"));
}

TEST_F(CrossVolumeTest, ReplacesAnExistingTarget)
{
    // The system reports the other volume before it looks at the target,
    // so the replacement has to happen at the final rename of the copy.
    spit(other / "a", "across");
    spit(dir / "b", "old");

    ASSERT_EQ(rename(other / "a", dir / "b"), ZLV_OK);
    EXPECT_EQ(slurp(dir / "b"), "across");
    EXPECT_FALSE(fs::exists(other / "a"));

    std::vector<std::string> left;
    for (auto &e : fs::directory_iterator(dir)) {
        left.push_back(e.path().filename().string());
    }
    // Anything besides "b" would be the numbered copy left behind.
    EXPECT_EQ(left, (std::vector<std::string>{"b"}));
}

TEST_F(CrossVolumeTest, FailedMoveLeavesNoCopy)
{
    // A target name that fits, while the numbered copy beside it would be
    // longer than a file name may be.
    spit(other / "a", "across");
    // The copy's name adds a dot and ten digits, 250 + 11 = 261 characters, and Linux file systems
    // commonly stop at 255.
    std::string target(250, 't');

    EXPECT_EQ(rename(other / "a", dir / target), ZLV_ERROR);
    EXPECT_TRUE(fs::exists(other / "a"));
    // Neither the target nor a partial copy may remain after the failure.
    EXPECT_TRUE(fs::is_empty(dir));
    EXPECT_GE(lines_at_most(ZLV_LOG_CRIT), 1u);
}

TEST_F(CrossVolumeTest, CopyThatFailsMidwayLeavesNoCopy)
{
    // A directory opens and has a size, but cannot be read: the numbered
    // copy beside the target is made and must go again.
    fs::create_directory(other / "adir");
    spit(other / "adir" / "in", "x");

    EXPECT_EQ(rename(other / "adir", dir / "b"), ZLV_ERROR);
    // The source must be left alone when its content could not be carried over.
    EXPECT_TRUE(fs::exists(other / "adir" / "in"));
    EXPECT_TRUE(fs::is_empty(dir));
    EXPECT_GE(lines_at_most(ZLV_LOG_ALERT, "ReadFile() \""), 1u);
}

} // namespace
