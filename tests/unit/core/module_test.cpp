// module_test.cpp -- the module registry: the static list and its numbers,
// the cycle's copy, counting the modules of a type across reloads, and the
// load_module directive against real module libraries (testmod/*_mod.cpp,
// built next to this test as zlv_testmod_<name>.so).
//
// The cycles here are fakes with just what the registry uses: a pool, a
// log, the module list, conf_ctx, the prefix and the previous cycle. The
// static descriptors are shared by every test of the process, as they are
// by every cycle of the program, so no test relies on the ctx_index that a
// static module got first, only on it staying the same.
#include "core/zlv_core.h"
#include "os/zlv_dlopen.h"

#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#ifndef ZLV_TESTMOD_DIR
#error "the build passes the directory of the test module libraries"
#endif

// The cycle builder defines the real one; a weak one keeps this program
// linkable either way.
__attribute__((weak)) volatile zlv_cycle_t *zlv_cycle = nullptr;

namespace {

constexpr zlv_uint_t HTTP = zlv_module_tag("HTTP");
constexpr zlv_uint_t EVNT = zlv_module_tag("EVNT");
constexpr zlv_uint_t MAIL = zlv_module_tag("MAIL");
constexpr zlv_uint_t STRM = zlv_module_tag("STRM");

std::string
lib(const char *name)
{
    return std::string(ZLV_TESTMOD_DIR) + "/zlv_testmod_" + name + ".so";
}

void
capture_writer(zlv_log_t *log, zlv_uint_t level, u_char *buf, size_t len)
{
    static_cast<std::string *>(log->wdata)->append((char *) buf, len).append("\n");
}

struct fake_cycle_t {
    zlv_cycle_t cycle{};
    zlv_conf_t cf{};
};

class ModuleTest : public ::testing::Test {
  protected:
    void
    SetUp() override
    {
        ASSERT_EQ(zlv_preinit_modules(), ZLV_OK);

        log_.log_level = ZLV_LOG_DEBUG | ZLV_LOG_DEBUG_ALL;
        log_.writer = capture_writer;
        log_.wdata = &captured_;

        // Whether the log writes through its writer or to the console,
        // the test sees the lines.
        err_file_ = tmpfile();
        ASSERT_NE(err_file_, nullptr);
        saved_err_ = GetStdHandle(STD_ERROR_HANDLE);
        SetStdHandle(STD_ERROR_HANDLE, w32_handle_from_fd(fileno(err_file_)));
        saved_use_stderr_ = zlv_use_stderr;
        zlv_use_stderr = 0;
    }

    void
    TearDown() override
    {
        for (auto &fc : cycles_) {
            if (fc->cycle.pool) {
                zlv_destroy_pool(fc->cycle.pool);
            }
        }
        zlv_cycle = nullptr;
        zlv_use_stderr = saved_use_stderr_;
        SetStdHandle(STD_ERROR_HANDLE, saved_err_);
        fclose(err_file_);
    }

    // Forgets what was logged.
    void
    reset_log()
    {
        captured_.clear();
        fclose(err_file_);
        err_file_ = tmpfile();
        ASSERT_NE(err_file_, nullptr);
        SetStdHandle(STD_ERROR_HANDLE, w32_handle_from_fd(fileno(err_file_)));
    }

    // Everything logged so far.
    std::string
    logged()
    {
        std::string text = captured_;
        fflush(err_file_);
        rewind(err_file_);
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), err_file_)) > 0) {
            text.append(buf, n);
        }
        return text;
    }

    fake_cycle_t *
    new_cycle(fake_cycle_t *old = nullptr)
    {
        auto fc = std::make_unique<fake_cycle_t>();
        zlv_cycle_t *cycle = &fc->cycle;

        cycle->pool = zlv_create_pool(ZLV_DEFAULT_POOL_SIZE, &log_);
        EXPECT_NE(cycle->pool, nullptr);
        cycle->log = &log_;
        cycle->old_cycle = old ? &old->cycle : nullptr;
        cycle->conf_ctx = (void ****) zlv_pcalloc(cycle->pool, zlv_max_module * sizeof(void *));
        cycle->prefix.len = prefix_.size();
        cycle->prefix.data = (u_char *) prefix_.data();
        EXPECT_EQ(zlv_cycle_modules(cycle), ZLV_OK);

        fc->cf.cycle = cycle;
        fc->cf.pool = cycle->pool;
        fc->cf.log = &log_;
        fc->cf.ctx = cycle->conf_ctx;
        fc->cf.module_type = ZLV_CORE_MODULE;
        fc->cf.command_type = ZLV_MAIN_CONF;
        fc->cf.args = zlv_array_create(cycle->pool, 2, sizeof(zlv_str_t));

        cycles_.push_back(std::move(fc));
        return cycles_.back().get();
    }

    // Releases a cycle as the cycle builder does: its pool goes, and with
    // it the libraries it loaded.
    void
    release(fake_cycle_t *fc)
    {
        zlv_destroy_pool(fc->cycle.pool);
        fc->cycle.pool = nullptr;
    }

    // Runs `load_module <name>;` in the cycle.
    char *
    load(fake_cycle_t *fc, const std::string &name)
    {
        zlv_array_t *args = fc->cf.args;
        args->nelts = 0;

        for (const std::string &word : {std::string("load_module"), name}) {
            auto *s = (zlv_str_t *) zlv_array_push(args);
            s->len = word.size();
            s->data = (u_char *) zlv_pnalloc(fc->cycle.pool, word.size() + 1);
            memcpy(s->data, word.c_str(), word.size() + 1);
        }

        return zlv_load_module(&fc->cf, nullptr, nullptr);
    }

    static zlv_int_t
    position(fake_cycle_t *fc, const char *name)
    {
        for (zlv_uint_t i = 0; fc->cycle.modules[i]; i++) {
            if (strcmp(fc->cycle.modules[i]->name, name) == 0) {
                return (zlv_int_t) i;
            }
        }
        return -1;
    }

    static zlv_module_t *
    find(fake_cycle_t *fc, const char *name)
    {
        zlv_int_t i = position(fc, name);
        return i < 0 ? nullptr : fc->cycle.modules[i];
    }

    zlv_log_t log_{};
    std::string captured_;
    std::string prefix_ = std::string(ZLV_TESTMOD_DIR) + "/";
    std::vector<std::unique_ptr<fake_cycle_t>> cycles_;
    FILE *err_file_ = nullptr;
    HANDLE saved_err_ = nullptr;
    zlv_uint_t saved_use_stderr_ = 0;
};

TEST_F(ModuleTest, StaticListIsNumberedInItsFixedOrder)
{
    ASSERT_EQ(zlv_modules_n, 101u);
    EXPECT_EQ(zlv_max_module, 101u + 128u);
    EXPECT_EQ(zlv_modules[101], nullptr);

    std::set<std::string> names;
    for (zlv_uint_t i = 0; i < zlv_modules_n; i++) {
        zlv_module_t *m = zlv_modules[i];
        ASSERT_NE(m, nullptr) << i;
        EXPECT_EQ(m->index, i);
        EXPECT_STREQ(m->name, zlv_module_names[i]);
        EXPECT_EQ(m->version, (zlv_uint_t) ZLV_MODULE_VERSION) << m->name;
        EXPECT_STREQ(m->signature, ZLV_MODULE_SIGNATURE) << m->name;
        EXPECT_TRUE(names.insert(m->name).second) << "twice: " << m->name;
        if (m->type == ZLV_CORE_MODULE) {
            ASSERT_NE(m->ctx, nullptr) << m->name;
        }
    }

    // Landmarks of the order, each with its type.
    struct landmark_t {
        zlv_uint_t index;
        const char *name;
        zlv_uint_t type;
    };
    const landmark_t landmarks[] = {
        {0, "zlv_core_module", ZLV_CORE_MODULE},
        {1, "zlv_errlog_module", ZLV_CORE_MODULE},
        {2, "zlv_conf_module", ZLV_CONF_MODULE},
        {4, "zlv_regex_module", ZLV_CORE_MODULE},
        {5, "zlv_events_module", ZLV_CORE_MODULE},
        {6, "zlv_event_core_module", EVNT},
        {9, "zlv_poll_module", EVNT},
        {10, "zlv_http_module", ZLV_CORE_MODULE},
        {11, "zlv_http_core_module", HTTP},
        {52, "zlv_http_stub_status_module", HTTP},
        {53, "zlv_http_write_filter_module", HTTP},
        {70, "zlv_http_slice_filter_module", HTTP},
        {71, "zlv_mail_module", ZLV_CORE_MODULE},
        {80, "zlv_mail_limit_conn_module", MAIL},
        {81, "zlv_stream_module", ZLV_CORE_MODULE},
        {100, "zlv_stream_ssl_preread_module", STRM},
    };
    for (const landmark_t &l : landmarks) {
        EXPECT_STREQ(zlv_modules[l.index]->name, l.name);
        EXPECT_EQ(zlv_modules[l.index]->type, l.type) << l.name;
    }

    // The counts of each type in the list.
    std::map<zlv_uint_t, int> types;
    for (zlv_uint_t i = 0; i < zlv_modules_n; i++) {
        types[zlv_modules[i]->type]++;
    }
    EXPECT_EQ(types[ZLV_CORE_MODULE], 8);
    EXPECT_EQ(types[ZLV_CONF_MODULE], 1);
    EXPECT_EQ(types[EVNT], 4);
    EXPECT_EQ(types[HTTP], 60);
    EXPECT_EQ(types[MAIL], 9);
    EXPECT_EQ(types[STRM], 19);
}

TEST_F(ModuleTest, CycleGetsItsOwnTerminatedCopy)
{
    fake_cycle_t *fc = new_cycle();

    ASSERT_EQ(fc->cycle.modules_n, zlv_modules_n);
    EXPECT_NE(fc->cycle.modules, zlv_modules);
    for (zlv_uint_t i = 0; i < zlv_modules_n; i++) {
        EXPECT_EQ(fc->cycle.modules[i], zlv_modules[i]);
    }
    // The spare room up to the limit and the terminator after it are empty.
    for (zlv_uint_t i = zlv_modules_n; i <= zlv_max_module; i++) {
        EXPECT_EQ(fc->cycle.modules[i], nullptr) << i;
    }
    EXPECT_EQ(fc->cycle.modules_used, 0u);
}

// init_module hooks of a hand-made list: called in order, the first
// failure ends the walk.
std::vector<int> init_calls;

zlv_int_t
init_first(zlv_cycle_t *)
{
    init_calls.push_back(1);
    return ZLV_OK;
}
zlv_int_t
init_failing(zlv_cycle_t *)
{
    init_calls.push_back(2);
    return ZLV_ERROR;
}
zlv_int_t
init_last(zlv_cycle_t *)
{
    init_calls.push_back(3);
    return ZLV_OK;
}

TEST_F(ModuleTest, InitModulesStopsAtTheFirstFailure)
{
    zlv_module_t a{}, none{}, b{}, c{};
    a.init_module = init_first;
    b.init_module = init_failing;
    c.init_module = init_last;

    zlv_cycle_t cycle{};
    zlv_module_t *ok_list[] = {&a, &none, &c, nullptr};
    cycle.modules = ok_list;
    init_calls.clear();
    EXPECT_EQ(zlv_init_modules(&cycle), ZLV_OK);
    EXPECT_EQ(init_calls, (std::vector<int>{1, 3}));

    zlv_module_t *bad_list[] = {&a, &b, &c, nullptr};
    cycle.modules = bad_list;
    init_calls.clear();
    EXPECT_EQ(zlv_init_modules(&cycle), ZLV_ERROR);
    EXPECT_EQ(init_calls, (std::vector<int>{1, 2}));
}

TEST_F(ModuleTest, LibraryModulesArePlacedByTheirOrderList)
{
    fake_cycle_t *fc = new_cycle();
    zlv_int_t headers = position(fc, "zlv_http_headers_filter_module");
    zlv_int_t copy = position(fc, "zlv_http_copy_filter_module");
    zlv_int_t write = position(fc, "zlv_http_write_filter_module");
    ASSERT_GT(write, 0);
    ASSERT_GT(headers, write);
    ASSERT_GT(copy, headers);

    // A name relative to the prefix.
    ASSERT_EQ(load(fc, "zlv_testmod_ok.so"), ZLV_CONF_OK) << logged();
    EXPECT_EQ(fc->cycle.modules_n, zlv_modules_n + 2);

    // The filter stands just before the headers filter, the earliest of
    // the modules named after it; everything from there moved back by one.
    EXPECT_EQ(position(fc, "zlv_testmod_filter_module"), headers);
    EXPECT_EQ(position(fc, "zlv_http_headers_filter_module"), headers + 1);
    EXPECT_EQ(position(fc, "zlv_http_copy_filter_module"), copy + 1);
    EXPECT_EQ(position(fc, "zlv_http_write_filter_module"), write);
    // The core module is not in the order list: it goes last.
    EXPECT_EQ(position(fc, "zlv_testmod_core_module"), (zlv_int_t) zlv_modules_n + 1);
    EXPECT_EQ(fc->cycle.modules[fc->cycle.modules_n], nullptr);

    std::string text = logged();
    EXPECT_NE(text.find("module: zlv_testmod_filter_module before zlv_http_copy_filter_module:"
                        + std::to_string(copy)),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("module: zlv_testmod_filter_module before "
                        "zlv_http_headers_filter_module:"
                        + std::to_string(headers)),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("before zlv_http_write_filter_module"), std::string::npos) << text;

    // Both got indexes past the static list, distinct; the core module's
    // record sits in conf_ctx at its index.
    zlv_module_t *core = find(fc, "zlv_testmod_core_module");
    zlv_module_t *filter = find(fc, "zlv_testmod_filter_module");
    ASSERT_NE(core, nullptr);
    ASSERT_NE(filter, nullptr);
    EXPECT_GE(core->index, zlv_modules_n);
    EXPECT_GE(filter->index, zlv_modules_n);
    EXPECT_LT(core->index, zlv_max_module);
    EXPECT_LT(filter->index, zlv_max_module);
    EXPECT_NE(core->index, filter->index);
    ASSERT_NE(fc->cycle.conf_ctx[core->index], nullptr);
    EXPECT_EQ(*(zlv_uint_t *) fc->cycle.conf_ctx[core->index], 0x7e57u);
    EXPECT_EQ(fc->cycle.conf_ctx[filter->index], nullptr);

    EXPECT_NE(text.find("module: zlv_testmod_core_module i:" + std::to_string(core->index)),
              std::string::npos)
        << text;
}

struct failure_case_t {
    const char *what;
    std::string file;    // as written in the directive
    std::string message; // expected in the log
};

TEST_F(ModuleTest, BrokenLibrariesAreRefusedWithTheirMessage)
{
    std::string missing = prefix_ + "zlv_testmod_missing.so";
    const failure_case_t cases[] = {
        {"wrong version", lib("badver"),
         "module \"" + lib("badver") + "\" version 1031002 instead of 1031003"},
        {"wrong signature", lib("badsig"),
         "module \"" + lib("badsig") + "\" is not binary compatible"},
        {"no module list", lib("noexports"),
         "GetProcAddress() \"" + lib("noexports")
             + "\", \"zlv_modules\" failed ("
               "The specified procedure could not be found)"},
        {"no names", lib("nonames"),
         "GetProcAddress() \"" + lib("nonames")
             + "\", \"zlv_module_names\" failed ("
               "The specified procedure could not be found)"},
        {"missing file", "zlv_testmod_missing.so",
         "LoadLibrary() \"" + missing + "\" failed (No such file or directory)"},
        {"undefined symbol", lib("undef"),
         "LoadLibrary() \"" + lib("undef")
             + "\" failed ("
               "The specified procedure could not be found)"},
        {"not a library", prefix_ + "../CMakeCache.txt",
         "LoadLibrary() \"" + prefix_ + "../CMakeCache.txt\" failed (Exec format error)"},
    };

    for (const failure_case_t &c : cases) {
        fake_cycle_t *fc = new_cycle();

        EXPECT_EQ(load(fc, c.file), ZLV_CONF_ERROR) << c.what;
        std::string text = logged();
        EXPECT_NE(text.find(c.message), std::string::npos) << c.what << ": " << text;
        EXPECT_NE(text.find("[emerg]"), std::string::npos) << c.what << ": " << text;
        // Nothing joined the list.
        EXPECT_EQ(fc->cycle.modules_n, zlv_modules_n) << c.what;
        EXPECT_EQ(fc->cycle.modules[zlv_modules_n], nullptr) << c.what;

        release(fc);
        reset_log();
    }
}

TEST_F(ModuleTest, LoadingALibraryTwiceIsRefused)
{
    fake_cycle_t *fc = new_cycle();

    ASSERT_EQ(load(fc, lib("ok")), ZLV_CONF_OK) << logged();
    zlv_uint_t n = fc->cycle.modules_n;

    EXPECT_EQ(load(fc, lib("ok")), ZLV_CONF_ERROR);
    EXPECT_NE(logged().find("module \"zlv_testmod_core_module\" is already loaded"),
              std::string::npos)
        << logged();
    EXPECT_EQ(fc->cycle.modules_n, n);

    // Both loads are released with the pool: the next load finds the
    // library's descriptors as built, without the numbers given here.
    release(fc);
    HMODULE h = LoadLibraryA(lib("ok").c_str());
    ASSERT_NE(h, nullptr);
    auto **modules = (zlv_module_t **) GetProcAddress(h, "zlv_modules");
    ASSERT_NE(modules, nullptr);
    EXPECT_EQ(modules[0]->index, ZLV_MODULE_UNSET_INDEX);
    EXPECT_EQ(modules[0]->name, nullptr);
    EXPECT_TRUE(FreeLibrary(h));
}

TEST_F(ModuleTest, LoadModuleAfterABlockIsTooLate)
{
    fake_cycle_t *fc = new_cycle();

    (void) zlv_count_modules(&fc->cycle, HTTP);
    ASSERT_EQ(fc->cycle.modules_used, 1u);

    char *rv = load(fc, lib("ok"));
    ASSERT_NE(rv, ZLV_CONF_OK);
    ASSERT_NE(rv, ZLV_CONF_ERROR);
    EXPECT_STREQ(rv, "is specified too late");
    EXPECT_EQ(fc->cycle.modules_n, zlv_modules_n);
}

// Restores the module limit however a test ends.
struct max_module_guard_t {
    zlv_uint_t saved = zlv_max_module;
    ~max_module_guard_t() { zlv_max_module = saved; }
};

TEST_F(ModuleTest, TooManyModules)
{
    max_module_guard_t guard;

    // A full list.
    fake_cycle_t *fc = new_cycle();
    zlv_max_module = fc->cycle.modules_n;
    EXPECT_EQ(load(fc, lib("ok")), ZLV_CONF_ERROR);
    EXPECT_NE(logged().find("too many modules loaded"), std::string::npos) << logged();
    EXPECT_EQ(fc->cycle.modules_n, zlv_modules_n);
    zlv_max_module = guard.saved;

    // Room in the list, but the previous cycle still holds the indexes
    // below the limit.
    fake_cycle_t *first = new_cycle();
    ASSERT_EQ(load(first, lib("ok")), ZLV_CONF_OK) << logged();
    fake_cycle_t *second = new_cycle(first);

    std::set<zlv_uint_t> taken;
    for (fake_cycle_t *c : {first, second}) {
        for (zlv_uint_t i = 0; c->cycle.modules[i]; i++) {
            taken.insert(c->cycle.modules[i]->index);
        }
    }
    zlv_uint_t lowest = 0;
    while (taken.count(lowest)) {
        lowest++;
    }
    ASSERT_GT(lowest, second->cycle.modules_n);

    reset_log();
    zlv_max_module = lowest;
    EXPECT_EQ(load(second, lib("other")), ZLV_CONF_ERROR);
    EXPECT_NE(logged().find("too many modules loaded"), std::string::npos) << logged();
    EXPECT_EQ(second->cycle.modules_n, zlv_modules_n);
    EXPECT_EQ(second->cycle.modules[zlv_modules_n], nullptr);
}

TEST_F(ModuleTest, CountingKeepsNumbersStableAcrossAReload)
{
    // The first cycle loads ok, whose filter is an HTTP module.
    fake_cycle_t *first = new_cycle();
    ASSERT_EQ(load(first, lib("ok")), ZLV_CONF_OK) << logged();
    zlv_int_t slots1 = zlv_count_modules(&first->cycle, HTTP);
    EXPECT_EQ(first->cycle.modules_used, 1u);

    // Every HTTP module got a distinct number below the slot count.
    std::set<zlv_uint_t> used;
    std::map<std::string, zlv_uint_t> numbers;
    for (zlv_uint_t i = 0; first->cycle.modules[i]; i++) {
        zlv_module_t *m = first->cycle.modules[i];
        if (m->type != HTTP) {
            continue;
        }
        ASSERT_NE(m->ctx_index, ZLV_MODULE_UNSET_INDEX) << m->name;
        EXPECT_LT(m->ctx_index, (zlv_uint_t) slots1) << m->name;
        EXPECT_TRUE(used.insert(m->ctx_index).second) << m->name;
        numbers[m->name] = m->ctx_index;
    }
    EXPECT_EQ(used.size(), 61u);
    zlv_module_t *filter = find(first, "zlv_testmod_filter_module");
    ASSERT_NE(filter, nullptr);

    // A reload that drops ok and loads other while the first cycle lives.
    fake_cycle_t *second = new_cycle(first);
    ASSERT_EQ(load(second, lib("other")), ZLV_CONF_OK) << logged();
    zlv_module_t *other = find(second, "zlv_testmod_other_module");
    zlv_module_t *other_core = find(second, "zlv_testmod_other_core_module");
    ASSERT_NE(other, nullptr);
    ASSERT_NE(other_core, nullptr);
    EXPECT_EQ(find(second, "zlv_testmod_filter_module"), nullptr);

    // The new modules' indexes avoid those still held by the first cycle.
    for (zlv_uint_t i = 0; first->cycle.modules[i]; i++) {
        EXPECT_NE(other->index, first->cycle.modules[i]->index) << first->cycle.modules[i]->name;
        EXPECT_NE(other_core->index, first->cycle.modules[i]->index);
    }

    zlv_int_t slots2 = zlv_count_modules(&second->cycle, HTTP);

    // Static modules keep their numbers; the new one does not reuse the
    // dropped filter's, and the slots cover the first cycle's numbers too.
    for (zlv_uint_t i = 0; second->cycle.modules[i]; i++) {
        zlv_module_t *m = second->cycle.modules[i];
        if (m->type == HTTP && m != other) {
            EXPECT_EQ(m->ctx_index, numbers[m->name]) << m->name;
        }
    }
    EXPECT_NE(other->ctx_index, filter->ctx_index);
    EXPECT_EQ(numbers.count("zlv_testmod_other_module"), 0u);
    for (const auto &[name, number] : numbers) {
        EXPECT_NE(other->ctx_index, number) << name;
    }
    EXPECT_GT(slots2, (zlv_int_t) filter->ctx_index);
    EXPECT_GT(slots2, (zlv_int_t) other->ctx_index);

    // Counting again changes nothing.
    EXPECT_EQ(zlv_count_modules(&second->cycle, HTTP), slots2);
    EXPECT_EQ(zlv_count_modules(&first->cycle, HTTP), slots1);

    // Other types are counted on their own.
    EXPECT_EQ(zlv_count_modules(&second->cycle, MAIL), 9);
    EXPECT_EQ(zlv_count_modules(&second->cycle, EVNT), 4);
}

TEST_F(ModuleTest, CountingFillsGapsAndKeepsGivenNumbers)
{
    // Hand-made modules of one type: two already numbered (0 and 2), two
    // new ones; a module of another type in between must not matter. The
    // previous cycle holds number 3 for a module this cycle dropped.
    const zlv_uint_t T = zlv_module_tag("TEST"), U = zlv_module_tag("UNIT");
    zlv_module_t kept0{}, kept2{}, fresh1{}, fresh2{}, foreign{}, dropped{};
    for (zlv_module_t *m : {&kept0, &kept2, &fresh1, &fresh2, &dropped}) {
        m->type = T;
        m->ctx_index = ZLV_MODULE_UNSET_INDEX;
    }
    foreign.type = U;
    foreign.ctx_index = 1;
    kept0.ctx_index = 0;
    kept2.ctx_index = 2;
    dropped.ctx_index = 3;

    zlv_module_t *old_list[] = {&kept0, &dropped, nullptr};
    zlv_cycle_t old_cycle{};
    old_cycle.modules = old_list;

    zlv_module_t *list[] = {&kept0, &fresh1, &foreign, &kept2, &fresh2, nullptr};
    zlv_cycle_t cycle{};
    cycle.modules = list;
    cycle.old_cycle = &old_cycle;

    EXPECT_EQ(zlv_count_modules(&cycle, T), 5);
    EXPECT_EQ(kept0.ctx_index, 0u);
    EXPECT_EQ(fresh1.ctx_index, 1u); // 1 is free for this type
    EXPECT_EQ(kept2.ctx_index, 2u);
    EXPECT_EQ(fresh2.ctx_index, 4u); // 3 is still the dropped module's
    EXPECT_EQ(foreign.ctx_index, 1u);
    EXPECT_EQ(cycle.modules_used, 1u);

    // A type without modules needs one slot.
    EXPECT_EQ(zlv_count_modules(&cycle, zlv_module_tag("NONE")), 1);
}

TEST_F(ModuleTest, FailedReleaseIsAnAlertOnTheCurrentCyclesLog)
{
    fake_cycle_t *fc = new_cycle();
    zlv_cycle = &fc->cycle;

    zlv_unload_module_library(nullptr);

    std::string text = logged();
    EXPECT_NE(text.find("[alert]"), std::string::npos) << text;
    EXPECT_NE(text.find("FreeLibrary() failed ("), std::string::npos) << text;
}

TEST(DlerrorTest, TextOfTheLastErrorIsTerminated)
{
    SetLastError(ERROR_FILE_NOT_FOUND);
    EXPECT_STREQ(zlv_dlerror(), "No such file or directory");

    SetLastError(ERROR_PROC_NOT_FOUND);
    EXPECT_STREQ(zlv_dlerror(), "The specified procedure could not be found");

    SetLastError(ERROR_BAD_EXE_FORMAT);
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_BAD_EXE_FORMAT);
    EXPECT_STREQ(zlv_dlerror(), "Exec format error");
}

TEST(DllTest, LoaderCallsSetTheLastError)
{
    EXPECT_EQ(LoadLibraryA((std::string(ZLV_TESTMOD_DIR) + "/nothing.so").c_str()), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_FILE_NOT_FOUND);

    EXPECT_EQ(LoadLibraryA(lib("undef").c_str()), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_PROC_NOT_FOUND);

    EXPECT_EQ(LoadLibraryA(""), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_INVALID_PARAMETER);

    HMODULE h = LoadLibraryA(lib("noexports").c_str());
    ASSERT_NE(h, nullptr);
    EXPECT_NE(GetProcAddress(h, "zlv_testmod_noexports_answer"), nullptr);
    EXPECT_EQ(GetProcAddress(h, "zlv_modules"), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_PROC_NOT_FOUND);
    EXPECT_TRUE(FreeLibrary(h));

    EXPECT_FALSE(FreeLibrary(nullptr));
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_INVALID_HANDLE);
}

} // namespace
