// conf_file_test.cpp -- the configuration parser over real files: words,
// quotes and escapes, comments, blocks and block handlers, directive
// dispatch and argument counts, every parser message with its location,
// the -g text, include with wildcards, the -T dump list, the slot setters
// and their post handlers, and the cycle's open-file entries.
//
// The cycle here is a small fake: a pool, a log whose writer captures every
// line, a module list of test modules plus the real configuration module,
// and a context array. Nothing of the real cycle builder is used.
#include "core/zlv_core.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

// Read as bytes on a little-endian machine, the value is 54 45 53 54, the letters in order. Module
// types are compared as whole numbers, so test_block and test_inner_module must use the same
// constant.
#define ZLV_TEST_MODULE 0x54534554 // "TEST"
// The bit for directives that stand inside t_block. test_block puts it in `cf->command_type` and
// the "inner" row carries it. "inner" at the top level, where the type is ZLV_MAIN_CONF, must be
// refused as not allowed there.
#define ZLV_TEST_CONF   0x02000000

// One field for each slot setter under test, reached through the OFF() offsets in
// test_core_commands. The order of the first two matters: ParserMessagesCarryFileAndLine resets
// the bytes in front of `str` with one memset, so a field moved there is reset with them.
struct test_conf_t {
    zlv_flag_t flag;
    zlv_str_t str;
    zlv_array_t *strs;
    zlv_array_t *kvs;
    zlv_int_t num;
    size_t size;
    zlv_off_t off;
    zlv_msec_t msec;
    zlv_time_t sec;
    zlv_bufs_t bufs;
    zlv_uint_t mode;
    zlv_uint_t mask;
    zlv_int_t bounded;
    zlv_int_t atleast;
    zlv_flag_t old;
    zlv_array_t *zeroed; // left none by the record's creator
};

struct inner_conf_t {
    zlv_str_t name;
};

// The context record of the test block: one array of per-module records.
struct test_block_ctx_t {
    void **main_conf;
};

// Everything a handler saw, for the tests to look at.
struct seen_t {
    std::vector<std::vector<std::string>> directives;
    std::vector<void *> confs;
};

// Handlers are plain functions, so they find the running test's record through this pointer. SetUp
// aims it at the fixture's `record_` and TearDown clears it; a handler must not run outside that
// span.
seen_t *seen;
// These records are static because `block_ctx` holds their addresses from program start. Their
// contents therefore outlive a test, which is why SetUp empties `inner_conf` each time.
inner_conf_t inner_conf;
void *inner_confs[1] = {&inner_conf};
test_block_ctx_t block_ctx = {inner_confs};

// Copies the current directive's words, its name first, into strings the test owns, because
// `cf->args` is one array that serves every directive. It also checks that a NUL follows each word
// just past `len`, so setters may treat a word as a C string.
std::vector<std::string>
words(zlv_conf_t *cf)
{
    std::vector<std::string> w;
    auto *value = (zlv_str_t *) cf->args->elts;
    for (zlv_uint_t i = 0; i < cf->args->nelts; i++) {
        EXPECT_EQ(value[i].data[value[i].len], '\0');
        w.emplace_back((char *) value[i].data, value[i].len);
    }
    return w;
}

// Accepts anything and keeps both the words and the `conf` pointer it was given. The pointer lets
// DispatchPicksTheRecordAndTheFirstTable tell a direct record from the address of a slot.
char *
record(zlv_conf_t *cf, zlv_command_t *cmd, void *conf)
{
    seen->directives.push_back(words(cf));
    seen->confs.push_back(conf);
    return ZLV_CONF_OK;
}

// Returns a message that is neither ZLV_CONF_OK nor ZLV_CONF_ERROR, and the parser must log it as
// "t_text" directive custom text. It also stands behind the late module's t_12, so picking the
// wrong table would turn a good directive into a failure.
char *
say_text(zlv_conf_t *cf, zlv_command_t *cmd, void *conf)
{
    return (char *) "custom text";
}

// A block like the real ones: own context, module type and contexts.
char *
test_block(zlv_conf_t *cf, zlv_command_t *cmd, void *conf)
{
    // Only the pointer is kept, not the words, so a t_block adds an entry to `confs` but none to
    // `directives`. The counts in the dispatch test depend on this.
    seen->confs.push_back(conf);

    // The whole structure is saved by value and put back after the nested parse, on failure too.
    // Without that, directives after the closing brace would still be looked up as block
    // directives with the block's contexts.
    zlv_conf_t saved = *cf;
    cf->ctx = &block_ctx;
    cf->module_type = ZLV_TEST_MODULE;
    cf->command_type = ZLV_TEST_CONF;

    // With no file name the parser goes on in the current file, just after the opening brace, and
    // returns at the matching closing one.
    char *rv = zlv_conf_parse(cf, nullptr);

    *cf = saved;
    return rv;
}

// Gets every directive of a t_handler block in place of the table lookup, so any first word will
// do. Its error text is logged as it stands, "handler says no in ...:3", without the directive
// name that the parser puts in front of say_text's message.
char *
handler_word(zlv_conf_t *cf, zlv_command_t *dummy, void *data)
{
    std::vector<std::string> w = words(cf);
    if (w[0] == "no") {
        return (char *) "handler says no";
    }
    seen->directives.push_back(w);
    return ZLV_CONF_OK;
}

// A block whose every directive goes to one handler.
char *
handler_block(zlv_conf_t *cf, zlv_command_t *cmd, void *conf)
{
    zlv_conf_t saved = *cf;
    // While this is set, names in the block are not looked up in the command tables: "yes" and
    // "w1" are no directives, yet they reach handler_word. Restoring `saved` switches the lookup
    // back on.
    cf->handler = handler_word;
    cf->handler_data = nullptr;

    char *rv = zlv_conf_parse(cf, nullptr);

    *cf = saved;
    return rv;
}

// The entry with the empty name ends the table. Names match as whole words and without regard to
// case: "Second" stores 2, while "firs" is refused.
zlv_conf_enum_t test_modes[] = {
    {zlv_string("first"), 1},
    {zlv_string("second"), 2},
    {zlv_string("third"), 3},
    {zlv_null_string, 0},
};

// Each name has its own bit, so the words of one directive, and of repeated directives, can be
// joined: "a c" gives 0x1 | 0x4 = 0x5. The empty name ends the table.
zlv_conf_bitmask_t test_masks[] = {
    {zlv_string("a"), 0x1},
    {zlv_string("b"), 0x2},
    {zlv_string("c"), 0x4},
    {zlv_null_string, 0},
};

// The numbers are the lowest and highest value allowed, both included: 1 and 10 pass, 0 and 11 do
// not.
zlv_conf_num_bounds_t test_bounds = {zlv_conf_check_num_bounds, 1, 10};
// An upper bound of -1 means there is none, so 5000 passes and 4 fails. The message then names
// only the lower bound instead of a range.
zlv_conf_num_bounds_t test_low = {zlv_conf_check_num_bounds, 5, -1};
zlv_conf_deprecated_t test_deprecated = {zlv_conf_deprecated, "t_old", "t_new"};

// The direct flag decides what a handler gets as `conf`: with it, the module's record itself;
// without it, the address of the module's slot in the context array. The slot setters add
// OFF(field) to that pointer, so their rows need the flag.
#define MAIN_DIRECT (ZLV_MAIN_CONF | ZLV_DIRECT_CONF)
#define OFF(field)  offsetof(test_conf_t, field)

// Each row gives the name, the places and argument counts allowed, the handler, the context
// offset, the field offset and the data for a post handler or value table. The first rows lead to
// the real slot setters; the later ones to the test's own handlers, for argument counts, dispatch
// and blocks. The null command must stay last, as it ends the table.
zlv_command_t test_core_commands[] = {
    {zlv_string("t_flag"), MAIN_DIRECT | ZLV_CONF_FLAG, zlv_conf_set_flag_slot, 0, OFF(flag),
     nullptr},
    {zlv_string("t_str"), MAIN_DIRECT | ZLV_CONF_TAKE1, zlv_conf_set_str_slot, 0, OFF(str),
     nullptr},
    {zlv_string("t_strs"), MAIN_DIRECT | ZLV_CONF_TAKE1, zlv_conf_set_str_array_slot, 0, OFF(strs),
     nullptr},
    {zlv_string("t_kv"), MAIN_DIRECT | ZLV_CONF_TAKE2, zlv_conf_set_keyval_slot, 0, OFF(kvs),
     nullptr},
    {zlv_string("t_num"), MAIN_DIRECT | ZLV_CONF_TAKE1, zlv_conf_set_num_slot, 0, OFF(num),
     nullptr},
    {zlv_string("t_size"), MAIN_DIRECT | ZLV_CONF_TAKE1, zlv_conf_set_size_slot, 0, OFF(size),
     nullptr},
    {zlv_string("t_off"), MAIN_DIRECT | ZLV_CONF_TAKE1, zlv_conf_set_off_slot, 0, OFF(off),
     nullptr},
    {zlv_string("t_msec"), MAIN_DIRECT | ZLV_CONF_TAKE1, zlv_conf_set_msec_slot, 0, OFF(msec),
     nullptr},
    {zlv_string("t_sec"), MAIN_DIRECT | ZLV_CONF_TAKE1, zlv_conf_set_sec_slot, 0, OFF(sec),
     nullptr},
    {zlv_string("t_bufs"), MAIN_DIRECT | ZLV_CONF_TAKE2, zlv_conf_set_bufs_slot, 0, OFF(bufs),
     nullptr},
    {zlv_string("t_enum"), MAIN_DIRECT | ZLV_CONF_TAKE1, zlv_conf_set_enum_slot, 0, OFF(mode),
     test_modes},
    {zlv_string("t_mask"), MAIN_DIRECT | ZLV_CONF_1MORE, zlv_conf_set_bitmask_slot, 0, OFF(mask),
     test_masks},
    {zlv_string("t_bounded"), MAIN_DIRECT | ZLV_CONF_TAKE1, zlv_conf_set_num_slot, 0, OFF(bounded),
     &test_bounds},
    {zlv_string("t_atleast"), MAIN_DIRECT | ZLV_CONF_TAKE1, zlv_conf_set_num_slot, 0, OFF(atleast),
     &test_low},
    {zlv_string("t_old"), MAIN_DIRECT | ZLV_CONF_FLAG, zlv_conf_set_flag_slot, 0, OFF(old),
     &test_deprecated},
    {zlv_string("t_zeroed"), MAIN_DIRECT | ZLV_CONF_TAKE1, zlv_conf_set_str_array_slot, 0,
     OFF(zeroed), nullptr},

    {zlv_string("t_noargs"), MAIN_DIRECT | ZLV_CONF_NOARGS, record, 0, 0, nullptr},
    {zlv_string("t_12"), MAIN_DIRECT | ZLV_CONF_TAKE12, record, 0, 0, nullptr},
    {zlv_string("t_13"), MAIN_DIRECT | ZLV_CONF_TAKE13, record, 0, 0, nullptr},
    {zlv_string("t_7"), MAIN_DIRECT | ZLV_CONF_TAKE7, record, 0, 0, nullptr},
    {zlv_string("t_any"), MAIN_DIRECT | ZLV_CONF_ANY, record, 0, 0, nullptr},
    {zlv_string("t_1more"), MAIN_DIRECT | ZLV_CONF_1MORE, record, 0, 0, nullptr},
    {zlv_string("t_2more"), MAIN_DIRECT | ZLV_CONF_2MORE, record, 0, 0, nullptr},
    {zlv_string("t_main"), ZLV_MAIN_CONF | ZLV_CONF_NOARGS, record, 0, 0, nullptr},
    {zlv_string("t_text"), MAIN_DIRECT | ZLV_CONF_NOARGS, say_text, 0, 0, nullptr},
    {zlv_string("t_block"), ZLV_MAIN_CONF | ZLV_CONF_BLOCK | ZLV_CONF_NOARGS, test_block, 0, 0,
     nullptr},
    {zlv_string("t_handler"), MAIN_DIRECT | ZLV_CONF_BLOCK | ZLV_CONF_NOARGS, handler_block, 0, 0,
     nullptr},
    zlv_null_command,
};

// A second core module with a name the first one has too: the first table
// in module order wins.
zlv_command_t test_late_commands[] = {
    {zlv_string("t_12"), MAIN_DIRECT | ZLV_CONF_ANY, say_text, 0, 0, nullptr},
    zlv_null_command,
};

// The setter writes into `inner_conf`, which it reaches through `block_ctx`, so this row works
// only after test_block has switched the contexts.
zlv_command_t test_inner_commands[] = {
    {zlv_string("inner"), ZLV_TEST_CONF | ZLV_CONF_TAKE1, zlv_conf_set_str_slot, 0,
     offsetof(inner_conf_t, name), nullptr},
    zlv_null_command,
};

// Builds a descriptor with just the fields filled here; the rest stays zero, so there are no init
// or exit hooks. Both indexes begin unset and SetUp gives them their real values before a parse
// uses them.
zlv_module_t
make_module(zlv_command_t *commands, zlv_uint_t type)
{
    zlv_module_t m{};
    m.ctx_index = ZLV_MODULE_UNSET_INDEX;
    m.index = ZLV_MODULE_UNSET_INDEX;
    m.version = ZLV_MODULE_VERSION;
    m.signature = ZLV_MODULE_SIGNATURE;
    m.commands = commands;
    m.type = type;
    return m;
}

zlv_module_t test_core_module = make_module(test_core_commands, ZLV_CORE_MODULE);
zlv_module_t test_inner_module = make_module(test_inner_commands, ZLV_TEST_MODULE);
zlv_module_t test_late_module = make_module(test_late_commands, ZLV_CORE_MODULE);

struct line_t {
    zlv_uint_t level;
    std::string msg; // without time, level, ids and line end
};

// Expects each call to bring exactly one full line that ends in a line feed and has no carriage
// return. The line is stored with its level and without its head, so tests compare plain messages
// that hold no time or process id.
void
capture_writer(zlv_log_t *log, zlv_uint_t level, u_char *buf, size_t len)
{
    // Matches everything up to and including a part such as "[emerg] 12#34: ". Being static, the
    // pattern is compiled only once. A line without such a head is kept whole.
    static const std::regex head(R"(^.*\[[a-z]+\] [0-9]+#[0-9]+: )");

    std::string line((char *) buf, len);
    EXPECT_TRUE(!line.empty() && line.back() == '\n' && line.find('\r') == std::string::npos)
        << line;
    line.pop_back();

    std::smatch m;
    if (std::regex_search(line, m, head)) {
        line = m.suffix();
    }
    static_cast<std::vector<line_t> *>(log->wdata)->push_back({level, line});
}

// Creates the parent directories too, so a name like inc/a.conf needs no setup. Binary mode
// matters: text mode on Windows would write each line feed as two bytes, and the dump test
// compares files byte for byte. The stream closes on return, before the parser opens the file.
void
spit(const fs::path &p, const std::string &text)
{
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    out << text;
}

std::string
text(const zlv_str_t &s)
{
    return std::string((char *) s.data, s.len);
}

// Builds the fake cycle for each test and runs text through the real parser: parse() writes a file
// and parses it, param() feeds command-line text, and at() and strs() read back the messages and
// the collected words. The configuration record, the handlers' record and the log lines stay as
// they are between parses, so a test that loops over cases must reset what its cases touch.
class ConfFileTest : public ::testing::Test {
  protected:
    void
    SetUp() override
    {
        zlv_use_stderr = 0;
        seen = &record_;

        log.log_level = ZLV_LOG_INFO;
        log.writer = capture_writer;
        log.wdata = &lines;

        // The directory bears the test's name, so tests running side by side do not share files.
        // Removing it first clears what an aborted run may have left, which the wildcard includes
        // would otherwise pick up.
        dir = fs::temp_directory_path()
              / ("zlv_conf_test_"
                 + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        prefix = dir.string() + "/";

        pool = zlv_create_pool(ZLV_DEFAULT_POOL_SIZE, &log);
        ASSERT_NE(pool, nullptr);
        temp_pool = zlv_create_pool(ZLV_DEFAULT_POOL_SIZE, &log);
        ASSERT_NE(temp_pool, nullptr);

        // Module order: the test core module, the configuration module, the
        // block's module, a late core module.
        modules[0] = &test_core_module;
        modules[1] = &zlv_conf_module;
        modules[2] = &test_inner_module;
        modules[3] = &test_late_module;
        modules[4] = nullptr;
        // A module's index is its place in this list, and the same number picks its slot in
        // `conf_ctx`. Reordering the modules means reordering the slots as well.
        for (zlv_uint_t i = 0; modules[i]; i++) {
            modules[i]->index = i;
        }
        // Picks element 0 of `inner_confs`, the only one there is, as the record for the block's
        // directives.
        test_inner_module.ctx_index = 0;

        conf = {};
        // Filling with 0xff makes every integer -1 and every pointer all ones, the marks for "not
        // set yet" that the setters look for. Strings, buffers and the mask use null or zero for
        // the same purpose, and `zeroed` starts as null on purpose, so these are put right
        // afterwards.
        memset(&conf, 0xff, sizeof(conf));
        conf.str = zlv_null_string;
        conf.bufs = {0, 0};
        conf.mask = 0;
        conf.zeroed = nullptr;
        inner_conf = {};
        // Only the core test module has a record. Direct directives get this pointer, while t_main
        // and t_block get the address of the slot that holds it.
        conf_ctx[0] = &conf;
        conf_ctx[1] = nullptr;
        conf_ctx[2] = nullptr;
        conf_ctx[3] = nullptr;

        cycle.pool = pool;
        cycle.log = &log;
        cycle.modules = modules;
        cycle.modules_n = 4;
        cycle.conf_ctx = (void ****) conf_ctx;
        // The cycle only points into `prefix`, so that string must not be changed or moved while
        // the cycle is in use. Pointing both prefixes at the test directory makes relative
        // includes and log names end up there.
        cycle.prefix = zlv_str_t{prefix.size(), (u_char *) prefix.data()};
        cycle.conf_prefix = cycle.prefix;
        ASSERT_EQ(zlv_array_init(&cycle.config_dump, pool, 1, sizeof(zlv_conf_dump_t)), ZLV_OK);
        zlv_rbtree_init(&cycle.config_dump_rbtree, &cycle.config_dump_sentinel,
                        zlv_str_rbtree_insert_value);
        // Parts of two entries are small enough that the open-files test fills more than one of
        // them.
        ASSERT_EQ(zlv_list_init(&cycle.open_files, pool, 2, sizeof(zlv_open_file_t)), ZLV_OK);

        // Ten is only the starting size; the case of t_any with 20 arguments needs 21 words and
        // makes the array grow.
        cf.args = zlv_array_create(pool, 10, sizeof(zlv_str_t));
        ASSERT_NE(cf.args, nullptr);
        cf.cycle = &cycle;
        cf.pool = pool;
        cf.temp_pool = temp_pool;
        cf.log = &log;
        // These three fields describe the top level: the contexts, which modules to search and
        // where a directive must be allowed. test_block swaps the same three for its own.
        cf.ctx = conf_ctx;
        cf.module_type = ZLV_CORE_MODULE;
        cf.command_type = ZLV_MAIN_CONF;
    }

    void
    TearDown() override
    {
        // Both pools were created with the fixture's log, so they are destroyed here, while `log`
        // and `lines` still exist.
        zlv_destroy_pool(temp_pool);
        zlv_destroy_pool(pool);
        fs::remove_all(dir);
        seen = nullptr;
    }

    // Writes `content` as main.conf (or `name`) and parses it.
    char *
    parse(const std::string &content, const std::string &name = "main.conf")
    {
        spit(dir / name, content);
        return parse_file(name);
    }

    char *
    parse_file(const std::string &name)
    {
        std::string full = (dir / name).string();
        // The name is copied into the pool with its closing NUL so that it lives as long as the
        // cycle, while `full` is gone on return. The path is absolute, so no prefix is put in
        // front of it.
        auto *d = (u_char *) zlv_pnalloc(pool, full.size() + 1);
        memcpy(d, full.c_str(), full.size() + 1);
        zlv_str_t file = {full.size(), d};
        char *rv = zlv_conf_parse(&cf, &file);
        EXPECT_EQ(cf.conf_file, nullptr) << "the previous file is restored";
        return rv;
    }

    char *
    param(const std::string &text)
    {
        // `conf_param` only points at the text, so the text is kept in a member that outlives the
        // call.
        param_text = text;
        cycle.conf_param = zlv_str_t{param_text.size(), (u_char *) param_text.data()};
        char *rv = zlv_conf_param(&cf);
        EXPECT_EQ(cf.conf_file, nullptr);
        return rv;
    }

    std::string
    main_name() const
    {
        // Built the same way as in parse_file(), so it equals the name that messages and dump
        // entries carry, separators included.
        return (dir / "main.conf").string();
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

    std::vector<std::string>
    strs() const
    {
        std::vector<std::string> v;
        // A list can be missing in two ways: the unset mark that SetUp leaves, or null. Both read
        // as no words, and neither may be followed as a pointer.
        if (conf.strs == ZLV_CONF_UNSET_PTR || conf.strs == nullptr) {
            return v;
        }
        auto *s = (zlv_str_t *) conf.strs->elts;
        for (zlv_uint_t i = 0; i < conf.strs->nelts; i++) {
            v.push_back(text(s[i]));
        }
        return v;
    }

    zlv_log_t log{};
    std::vector<line_t> lines;
    seen_t record_;
    fs::path dir;
    std::string prefix;
    std::string param_text;
    zlv_pool_t *pool = nullptr;
    zlv_pool_t *temp_pool = nullptr;
    // Four modules and the null that ends the list.
    zlv_module_t *modules[5] = {};
    void *conf_ctx[4] = {};
    test_conf_t conf;
    zlv_cycle_t cycle{};
    zlv_conf_t cf{};
};

// Every parser message names the file and the line of the directive.
TEST_F(ConfFileTest, ParserMessagesCarryFileAndLine)
{
    struct case_t {
        std::string content;
        std::string message; // "@" stands for the file name
    };

    // Longer than the parser's window, so a word of this length can never be held whole.
    const std::string longword(5000, 'x');

    const case_t cases[] = {
        {"bogus on;", "unknown directive \"bogus\" in @:1"},
        {"t_flag on;\nt_flag off;", "\"t_flag\" directive is duplicate in @:2"},
        {"inner x;", "\"inner\" directive is not allowed here in @:1"},
        {"t_str;", "invalid number of arguments in \"t_str\" directive in @:1"},
        {"t_7 1 2 3 4 5 6 7 8;", "invalid number of arguments in \"t_7\" directive in @:1"},
        {"t_12 1 2 3 4 5 6 7 8;", "invalid number of arguments in \"t_12\" directive in @:1"},
        {"t_flag on off;", "invalid number of arguments in \"t_flag\" directive in @:1"},
        {"t_flag yes;",
         "invalid value \"yes\" in \"t_flag\" directive, it must be \"on\" or \"off\" in @:1"},
        {"t_str a", "unexpected end of file, expecting \";\" or \"}\" in @:1"},
        {"t_str \"a;\n", "unexpected end of file, expecting \";\" or \"}\" in @:2"},
        {"t_block {\ninner a;", "unexpected end of file, expecting \"}\" in @:2"},
        {"t_noargs;\n}", "unexpected \"}\" in @:2"},
        {"t_str a }", "unexpected \"}\" in @:1"},
        {"t_str \"a\"b;", "unexpected \"b\" in @:1"},
        {"t_str 'a'\"b\";", "unexpected \"\"\" in @:1"},
        {";", "unexpected \";\" in @:1"},
        {"\n{", "unexpected \"{\" in @:2"},
        {"t_str a {", "directive \"t_str\" is not terminated by \";\" in @:1"},
        {"t_str $var{ }", "directive \"t_str\" is not terminated by \";\" in @:1"},
        {"t_block;", "directive \"t_block\" has no opening \"{\" in @:1"},
        {"t_handler {\n x { }\n}", "unexpected \"{\" in @:2"},
        {"t_handler {\n yes;\n no;\n}", "handler says no in @:3"},
        {"t_text;", "\"t_text\" directive custom text in @:1"},
        {"# first\ninclude missing.conf;",
         "CreateFile() \"" + prefix
             + "missing.conf\" failed (2: No such file or directory) "
               "in @:2"},
        {"t_str " + longword + ";", "too long parameter \"xxxxxxxxxx...\" started in @:1"},
        {"\nt_str \"" + longword + "\";",
         "too long parameter, probably missing terminating \"\"\" character in @:2"},
        // The line is that of the word's start, not where the window ran out.
        {"t_str '" + std::string(60, 'y') + "\n" + longword + "';",
         "too long parameter, probably missing terminating \"'\" character in @:1"},
    };

    for (const case_t &tc : cases) {
        SCOPED_TRACE(tc.content.substr(0, 60));
        lines.clear();
        // Resets only what stands before `str`, which is the flag, and the next line resets `str`
        // itself. The cases here store into no other field of `conf`; a new case that does needs a
        // wider reset, or a later one may fail as a duplicate.
        memset(&conf, 0xff, offsetof(test_conf_t, str));
        conf.str = zlv_null_string;

        EXPECT_EQ(parse(tc.content), ZLV_CONF_ERROR);

        std::string expect = tc.message;
        // Only the last "@" is the placeholder; searching from the end skips one that might stand
        // earlier in the text.
        expect.replace(expect.rfind('@'), 1, main_name());

        std::vector<std::string> emerg = at(ZLV_LOG_EMERG);
        // Exactly one message: a failure passed up through a block or an include must not be
        // logged again by the outer level.
        ASSERT_EQ(emerg.size(), 1u);
        EXPECT_EQ(emerg[0], expect);
    }
}

TEST_F(ConfFileTest, LongCommentsAndWordsCrossingTheWindowAreFine)
{
    // A comment longer than the window is no parameter.
    std::string content = "# " + std::string(9000, 'c') + "\n";

    // Words of every length around the window's edge.
    std::vector<std::string> expect;
    // The words grow by zero to six letters in turn, "w0", then "w1z", up to "w6zzzzzz", then "w7"
    // again, so window edges fall at different points of words and directives. The text runs
    // through several windows. If the parser lost or repeated bytes when it moved an unfinished
    // word to the front, the list would differ.
    for (int i = 0; i < 1500; i++) {
        std::string w = "w" + std::to_string(i) + std::string(i % 7, 'z');
        content += "t_strs " + w + ";" + (i % 3 ? "\n" : " ");
        expect.push_back(w);
    }
    // The longest word that still fits the window.
    std::string fits(ZLV_CONF_BUFFER - 1, 'q');
    // One byte under the window size is the longest word accepted; ParserMessagesCarryFileAndLine
    // covers the refusal of longer ones.
    content += "t_strs " + fits + ";";
    expect.push_back(fits);

    ASSERT_EQ(parse(content), ZLV_CONF_OK);
    EXPECT_EQ(strs(), expect);
    EXPECT_TRUE(lines.empty());
}

TEST_F(ConfFileTest, CommandLineTextReportsItsPlace)
{
    struct case_t {
        const char *text;
        const char *message;
    };

    // The same parser runs without a file, so every place reads "in command line" and has no line
    // number. A missing end is reported as the end of the parameter. Blocks are refused outright,
    // even for t_block, which is valid in a file.
    const case_t cases[] = {
        {"t_str a", "unexpected end of parameter, expecting \";\" in command line"},
        {"t_noargs; t_str 'a", "unexpected end of parameter, expecting \";\" in command line"},
        {"t_block { }", "block directives are not supported in -g option in command line"},
        {"bogus x;", "unknown directive \"bogus\" in command line"},
        {"t_flag on; t_flag on;", "\"t_flag\" directive is duplicate in command line"},
        {"}", "unexpected \"}\" in command line"},
    };

    for (const case_t &tc : cases) {
        SCOPED_TRACE(tc.text);
        lines.clear();
        // The cases share one record, and "t_flag on; t_flag on;" must fail at its second
        // directive, not at the first because of an older value.
        conf.flag = ZLV_CONF_UNSET;
        conf.str = zlv_null_string;

        EXPECT_EQ(param(tc.text), ZLV_CONF_ERROR);

        std::vector<std::string> emerg = at(ZLV_LOG_EMERG);
        ASSERT_EQ(emerg.size(), 1u);
        EXPECT_EQ(emerg[0], tc.message);
    }
}

TEST_F(ConfFileTest, CommandLineTextSetsValuesAndEmptyTextDoesNothing)
{
    // Empty text is a success and must leave no message, which the check on `lines` at the end
    // covers for both calls.
    EXPECT_EQ(param(""), ZLV_CONF_OK);
    EXPECT_EQ(param("t_num 5; t_flag on;"), ZLV_CONF_OK);
    EXPECT_EQ(conf.num, 5);
    EXPECT_EQ(conf.flag, 1);
    EXPECT_TRUE(lines.empty());
}

TEST_F(ConfFileTest, WordsQuotesAndEscapes)
{
    struct case_t {
        std::string source;
        std::vector<std::string> words; // after the directive name
    };

    // The C++ literals double each backslash, so the first source is a\;b in the file. Known
    // escapes are replaced, quotes and backslashes lose the one in front, and others keep it.
    // Quoting makes braces, semicolons and spaces ordinary. A "#" or "}" inside a word is ordinary
    // as well; "#" begins a comment only at the start of a word. A ")" right after a closing quote
    // starts a new word, while other bytes there are an error.
    const case_t cases[] = {
        // A backslash before an ordinary byte stays; it still protects the
        // byte, so the ";" does not end the directive.
        {"a\\;b", {"a\\;b"}},
        {"a\\xb", {"a\\xb"}},
        {"\"a\\nb\"", {"a\nb"}},
        {"a\\nb", {"a\nb"}},
        {"\"a\\tb\\rc\"", {"a\tb\rc"}},
        {"'a\\'b'", {"a'b"}},
        {"\"a\\\"b\"", {"a\"b"}},
        {"'a\\\"b'", {"a\"b"}},
        {"a\\\\b", {"a\\b"}},
        {"\\\\", {"\\"}},
        {"\"a b\" 'c;d'", {"a b", "c;d"}},
        {"\"a{b}\"", {"a{b}"}},
        {"a#b", {"a#b"}},
        {"a # comment ; t_12 x\n b", {"a", "b"}},
        {"${var}", {"${var}"}},
        {"a}b", {"a}b"}},
        {"\"x\")y", {"x", ")y"}},
        {"\"\"", {""}},
        {"a\x0b"
         "b\x0c",
         {"a\x0b"
          "b\x0c"}},
        {"\ta\r\n b", {"a", "b"}},
        {"\"multi\nline\"", {"multi\nline"}},
    };

    for (const case_t &tc : cases) {
        SCOPED_TRACE(tc.source);
        // The record grows over the whole test, so it is cleared to let the size check count this
        // case alone.
        record_.directives.clear();

        // t_12 takes one or two words, so a source split into more would already fail here.
        ASSERT_EQ(parse("t_12 " + tc.source + ";"), ZLV_CONF_OK);
        ASSERT_EQ(record_.directives.size(), 1u);

        std::vector<std::string> expect = {"t_12"};
        expect.insert(expect.end(), tc.words.begin(), tc.words.end());
        EXPECT_EQ(record_.directives[0], expect);
    }
}

TEST_F(ConfFileTest, LineNumbersCountEveryLineFeed)
{
    // Line feeds inside quotes and comments count too.
    EXPECT_EQ(parse("t_12 \"a\nb\";  # x\n\n t_12 'c\n';\nbogus;"), ZLV_CONF_ERROR);
    EXPECT_EQ(at(ZLV_LOG_EMERG),
              std::vector<std::string>{"unknown directive \"bogus\" in " + main_name() + ":6"});
}

TEST_F(ConfFileTest, ArgumentCounts)
{
    struct case_t {
        const char *directive;
        int args;
        bool ok;
    };

    // `args` does not count the directive's name. t_13 means one or three, so two is refused. t_7
    // fails on both sides of seven, while t_any and the "more" forms have no upper limit in this
    // range, even at 20.
    const case_t cases[] = {
        {"t_noargs", 0, true}, {"t_noargs", 1, false}, {"t_12", 0, false},    {"t_12", 1, true},
        {"t_12", 2, true},     {"t_12", 3, false},     {"t_13", 2, false},    {"t_13", 3, true},
        {"t_7", 7, true},      {"t_7", 6, false},      {"t_7", 8, false},     {"t_any", 0, true},
        {"t_any", 8, true},    {"t_any", 20, true},    {"t_1more", 0, false}, {"t_1more", 1, true},
        {"t_1more", 12, true}, {"t_2more", 1, false},  {"t_2more", 2, true},  {"t_2more", 9, true},
    };

    for (const case_t &tc : cases) {
        std::string line = tc.directive;
        for (int i = 0; i < tc.args; i++) {
            line += " a" + std::to_string(i);
        }
        SCOPED_TRACE(line);
        lines.clear();
        record_.directives.clear();

        char *rv = parse(line + ";");

        if (tc.ok) {
            EXPECT_EQ(rv, ZLV_CONF_OK);
            ASSERT_EQ(record_.directives.size(), 1u);
            // One more than the arguments, as the name is recorded as word 0.
            EXPECT_EQ(record_.directives[0].size(), (size_t) tc.args + 1);
        } else {
            EXPECT_EQ(rv, ZLV_CONF_ERROR);
            EXPECT_EQ(at(ZLV_LOG_EMERG),
                      std::vector<std::string>{"invalid number of arguments in \""
                                               + std::string(tc.directive) + "\" directive in "
                                               + main_name() + ":1"});
        }
    }
}

TEST_F(ConfFileTest, DispatchPicksTheRecordAndTheFirstTable)
{
    // The file may be empty but must exist, since a plain include of a missing file is an error.
    // Including it inside t_block shows that "include" is found there although the block searches
    // for another module type.
    spit(dir / "in.conf", "");
    ASSERT_EQ(parse("t_12 x;\nt_main;\nt_block {\n inner name;\n include in.conf;\n}\n"
                    "t_handler {\n  w1 w2;\n}\n"),
              ZLV_CONF_OK)
        << (lines.empty() ? "" : lines[0].msg);

    // The direct record of the module, then the address of its slot.
    ASSERT_GE(record_.confs.size(), 3u);
    // The three entries come from t_12, t_main and t_block in that order. t_12 is direct and gets
    // the record; the other two get the slot's address, through which a handler could store a
    // record of its own. The directives inside the blocks add nothing here.
    EXPECT_EQ(record_.confs[0], &conf);
    EXPECT_EQ(record_.confs[1], &conf_ctx[0]);
    EXPECT_EQ(record_.confs[2], &conf_ctx[0]);
    EXPECT_EQ(text(inner_conf.name), "name");

    // The first core module's t_12 was used, not the late module's.
    ASSERT_EQ(record_.directives.size(), 3u);
    // The three entries are t_12, t_main and the line from the handler block, whose words arrive
    // without any table lookup.
    EXPECT_EQ(record_.directives[0], (std::vector<std::string>{"t_12", "x"}));
    EXPECT_EQ(record_.directives[2], (std::vector<std::string>{"w1", "w2"}));
}

TEST_F(ConfFileTest, IncludeParsesFilesInPlaceInSortedOrder)
{
    spit(dir / "inc/b.conf", "t_strs b;");
    spit(dir / "inc/a.conf", "t_strs a1;\nt_strs a2;");
    spit(dir / "inc/c.conf", "t_strs c;");
    spit(dir / "inc/skip.txt", "t_strs skip;");
    spit(dir / "one.conf", "t_strs one;");

    // A pattern that matches nothing, or names a directory that does not exist, is no error,
    // unlike a plain missing name. Relative names are resolved against the configuration prefix,
    // which is the test directory.
    ASSERT_EQ(parse("t_strs first;\ninclude inc/*.conf;\ninclude one.conf;\n"
                    "include none/*.conf;\ninclude inc/*.none;\nt_strs last;"),
              ZLV_CONF_OK)
        << (lines.empty() ? "" : lines[0].msg);

    // The included words stand between "first" and "last", so each file is parsed at the point of
    // its include. a.conf comes before b.conf although b.conf was written first, and skip.txt does
    // not match.
    EXPECT_EQ(strs(), (std::vector<std::string>{"first", "a1", "a2", "b", "c", "one", "last"}));
    EXPECT_TRUE(at(ZLV_LOG_EMERG).empty());
}

TEST_F(ConfFileTest, ErrorsInIncludedFilesNameThatFile)
{
    spit(dir / "inc/a.conf", "t_strs a;");
    spit(dir / "inc/b.conf", "\n\nbogus;");
    spit(dir / "inc/c.conf", "t_strs c;");

    EXPECT_EQ(parse("include inc/*.conf;"), ZLV_CONF_ERROR);
    EXPECT_EQ(at(ZLV_LOG_EMERG), std::vector<std::string>{"unknown directive \"bogus\" in "
                                                          + (dir / "inc/b.conf").string() + ":3"});
    // Stopped at the first failure.
    EXPECT_EQ(strs(), std::vector<std::string>{"a"});

    // Back in the including file afterwards.
    lines.clear();
    spit(dir / "ok.conf", "t_strs ok;");
    EXPECT_EQ(parse("include ok.conf;\n\nbogus;"), ZLV_CONF_ERROR);
    EXPECT_EQ(at(ZLV_LOG_EMERG),
              std::vector<std::string>{"unknown directive \"bogus\" in " + main_name() + ":3"});
}

TEST_F(ConfFileTest, IncludeStandsInEveryBlock)
{
    spit(dir / "inner.conf", "inner from_include;");

    // The file is parsed with the contexts and types that test_block set, so "inner" is allowed in
    // it although it would be refused at the top level.
    ASSERT_EQ(parse("t_block { include inner.conf; }"), ZLV_CONF_OK);
    EXPECT_EQ(text(inner_conf.name), "from_include");

    // A "}" at the top of an included file does not close the block.
    spit(dir / "close.conf", "}");
    inner_conf = {};
    lines.clear();
    // Each file must balance its own braces. The message therefore names close.conf and its line,
    // not the main file where the block was opened.
    EXPECT_EQ(parse("t_block { include close.conf; }"), ZLV_CONF_ERROR);
    EXPECT_EQ(at(ZLV_LOG_EMERG), std::vector<std::string>{"unexpected \"}\" in "
                                                          + (dir / "close.conf").string() + ":1"});
}

TEST_F(ConfFileTest, DumpStoresEveryFileOnceWithItsText)
{
    std::string big;
    for (int i = 0; i < 800; i++) {
        big += "t_strs big" + std::to_string(i) + ";\n";
    }
    // A file of more than two windows forces the reader to refill, so the comparison below fails
    // if the dump holds only the last window. The text is about 11,900 bytes; the check guards
    // against a larger window making the test pointless.
    ASSERT_GT(big.size(), (size_t) 2 * ZLV_CONF_BUFFER);

    const std::string main_text = "include a.conf;\ninclude a.conf;\ninclude big.conf;\n";
    const std::string a_text = "# a\nt_strs a;\n";
    spit(dir / "a.conf", a_text);
    spit(dir / "big.conf", big);

    ASSERT_EQ(parse(main_text), ZLV_CONF_OK);
    // The third parse of a.conf starts from outside any file, after two includes. It must run the
    // directives again but add no dump entry.
    ASSERT_EQ(parse_file("a.conf"), ZLV_CONF_OK);

    struct want_t {
        std::string name, text;
    };
    // Entries stand in the order in which the files were first opened, so the main file comes
    // before those it includes.
    const want_t want[] = {
        {main_name(), main_text},
        {(dir / "a.conf").string(), a_text},
        {(dir / "big.conf").string(), big},
    };

    ASSERT_EQ(cycle.config_dump.nelts, 3u);
    auto *cd = (zlv_conf_dump_t *) cycle.config_dump.elts;
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(text(cd[i].name), want[i].name);
        EXPECT_EQ(cd[i].name.data[cd[i].name.len], '\0');
        // The buffer is read by its bounds, `pos` to `last`, as nothing here promises a NUL after
        // the text.
        EXPECT_EQ(std::string((char *) cd[i].buffer->pos, cd[i].buffer->last - cd[i].buffer->pos),
                  want[i].text);
    }

    // The file was parsed three times all the same.
    EXPECT_EQ(strs().size(), 3u + 800u);
}

TEST_F(ConfFileTest, SlotSetters)
{
    struct case_t {
        std::string directives;
        std::string error; // the emerg message without its place, or ""
        std::function<void(const test_conf_t &)> check;
    };

    // k and M are powers of 1024, so "10k" is 10 * 1024 = 10240. A size refuses "g", while an
    // offset takes it: "2g" is 2 << 30. Times without a unit are seconds, so 30 is 30000 for the
    // millisecond field. Units must go from large to small: "1h 30m" is 3600 + 1800 = 5400
    // seconds, but "1m1h" is refused.
    const case_t cases[] = {
        {"t_flag ON;", "", [](const test_conf_t &c) { EXPECT_EQ(c.flag, 1); }},
        {"t_flag oFF;", "", [](const test_conf_t &c) { EXPECT_EQ(c.flag, 0); }},
        {"t_flag 1;", "invalid value \"1\" in \"t_flag\" directive, it must be \"on\" or \"off\"",
         nullptr},
        {"t_flag onn;",
         "invalid value \"onn\" in \"t_flag\" directive, it must be \"on\" or \"off\"", nullptr},
        {"t_str abc;", "", [](const test_conf_t &c) { EXPECT_EQ(text(c.str), "abc"); }},
        {"t_str a; t_str b;", "\"t_str\" directive is duplicate", nullptr},
        {"t_num 42;", "", [](const test_conf_t &c) { EXPECT_EQ(c.num, 42); }},
        {"t_num -1;", "\"t_num\" directive invalid number", nullptr},
        {"t_num 4x;", "\"t_num\" directive invalid number", nullptr},
        {"t_num 1; t_num 2;", "\"t_num\" directive is duplicate", nullptr},
        {"t_size 10k;", "", [](const test_conf_t &c) { EXPECT_EQ(c.size, 10240u); }},
        {"t_size 1M;", "", [](const test_conf_t &c) { EXPECT_EQ(c.size, 1048576u); }},
        {"t_size 1g;", "\"t_size\" directive invalid value", nullptr},
        {"t_size 1; t_size 1;", "\"t_size\" directive is duplicate", nullptr},
        {"t_off 2g;", "", [](const test_conf_t &c) { EXPECT_EQ(c.off, (zlv_off_t) 2 << 30); }},
        {"t_off 77;", "", [](const test_conf_t &c) { EXPECT_EQ(c.off, 77); }},
        {"t_off k;", "\"t_off\" directive invalid value", nullptr},
        {"t_off 1; t_off 1;", "\"t_off\" directive is duplicate", nullptr},
        {"t_msec \"1h 30m\";", "", [](const test_conf_t &c) { EXPECT_EQ(c.msec, 5400000u); }},
        {"t_msec 500ms;", "", [](const test_conf_t &c) { EXPECT_EQ(c.msec, 500u); }},
        {"t_msec 30;", "", [](const test_conf_t &c) { EXPECT_EQ(c.msec, 30000u); }},
        {"t_msec 1m1h;", "\"t_msec\" directive invalid value", nullptr},
        {"t_msec 1; t_msec 1;", "\"t_msec\" directive is duplicate", nullptr},
        {"t_sec '1h 30m';", "", [](const test_conf_t &c) { EXPECT_EQ(c.sec, 5400); }},
        {"t_sec 30;", "", [](const test_conf_t &c) { EXPECT_EQ(c.sec, 30); }},
        {"t_sec 1m1h;", "\"t_sec\" directive invalid value", nullptr},
        {"t_sec 1; t_sec 1;", "\"t_sec\" directive is duplicate", nullptr},
        {"t_bufs 4 8k;", "",
         [](const test_conf_t &c) {
             // The first word is the number of buffers and the second the size of each, 8 * 1024
             // bytes. Zero is refused for either, so zero can serve as the unset mark.
             EXPECT_EQ(c.bufs.num, 4);
             EXPECT_EQ(c.bufs.size, 8192u);
         }},
        {"t_bufs 0 8k;", "\"t_bufs\" directive invalid value", nullptr},
        {"t_bufs 4 0;", "\"t_bufs\" directive invalid value", nullptr},
        {"t_bufs x 8k;", "\"t_bufs\" directive invalid value", nullptr},
        {"t_bufs 4 8x;", "\"t_bufs\" directive invalid value", nullptr},
        {"t_bufs 4 8k; t_bufs 2 4k;", "\"t_bufs\" directive is duplicate", nullptr},
        {"t_enum Second;", "", [](const test_conf_t &c) { EXPECT_EQ(c.mode, 2u); }},
        {"t_enum third;", "", [](const test_conf_t &c) { EXPECT_EQ(c.mode, 3u); }},
        {"t_enum fourth;", "invalid value \"fourth\"", nullptr},
        {"t_enum firs;", "invalid value \"firs\"", nullptr},
        {"t_enum first; t_enum first;", "\"t_enum\" directive is duplicate", nullptr},
        {"t_mask a c;", "", [](const test_conf_t &c) { EXPECT_EQ(c.mask, 0x5u); }},
        {"t_mask B; t_mask a;", "", [](const test_conf_t &c) { EXPECT_EQ(c.mask, 0x3u); }},
        {"t_mask a z;", "invalid value \"z\"", nullptr},
        {"t_bounded 10;", "", [](const test_conf_t &c) { EXPECT_EQ(c.bounded, 10); }},
        {"t_bounded 1;", "", [](const test_conf_t &c) { EXPECT_EQ(c.bounded, 1); }},
        {"t_bounded 11;", "value must be between 1 and 10", nullptr},
        {"t_bounded 0;", "value must be between 1 and 10", nullptr},
        {"t_atleast 5000;", "", [](const test_conf_t &c) { EXPECT_EQ(c.atleast, 5000); }},
        {"t_atleast 4;", "value must be equal to or greater than 5", nullptr},
        {"t_strs a; t_strs b; t_strs a;", "",
         [](const test_conf_t &c) {
             // A failed ASSERT leaves only this lambda, not the test, so the next line is not
             // reached with a bad pointer and the other cases still run.
             ASSERT_NE(c.strs, ZLV_CONF_UNSET_PTR);
             EXPECT_EQ(c.strs->nelts, 3u);
         }},
        {"t_zeroed a; t_zeroed b;", "",
         [](const test_conf_t &c) {
             // Here the list starts as null instead of the unset mark, and the setter must create
             // it in both situations.
             ASSERT_NE(c.zeroed, nullptr);
             EXPECT_EQ(c.zeroed->nelts, 2u);
         }},
        {"t_kv k1 v1; t_kv k1 v2;", "",
         [](const test_conf_t &c) {
             ASSERT_NE(c.kvs, ZLV_CONF_UNSET_PTR);
             // The same key twice gives two pairs in order; the setter neither merges nor refuses
             // them.
             ASSERT_EQ(c.kvs->nelts, 2u);
             auto *kv = (zlv_keyval_t *) c.kvs->elts;
             EXPECT_EQ(text(kv[1].key), "k1");
             EXPECT_EQ(text(kv[1].value), "v2");
         }},
    };

    for (const case_t &tc : cases) {
        SCOPED_TRACE(tc.directives);
        lines.clear();
        // The cases touch nearly every field, so the whole record goes back to the state SetUp
        // gives it. Without this, a second case for the same directive would fail as a duplicate.
        memset(&conf, 0xff, sizeof(conf));
        conf.str = zlv_null_string;
        conf.bufs = {0, 0};
        conf.mask = 0;
        conf.zeroed = nullptr;

        char *rv = parse(tc.directives);

        std::vector<std::string> emerg = at(ZLV_LOG_EMERG);
        if (tc.error.empty()) {
            EXPECT_EQ(rv, ZLV_CONF_OK);
            // The part after << runs only when the check fails, so `emerg[0]` is never read from
            // an empty list.
            EXPECT_TRUE(emerg.empty()) << emerg[0];
            if (tc.check) {
                tc.check(conf);
            }
        } else {
            EXPECT_EQ(rv, ZLV_CONF_ERROR);
            EXPECT_EQ(emerg, std::vector<std::string>{tc.error + " in " + main_name() + ":1"});
        }
    }
}

TEST_F(ConfFileTest, BitmaskRepeatWarnsOnceAndSucceeds)
{
    ASSERT_EQ(parse("t_mask a b a;"), ZLV_CONF_OK);
    // The second "a" leaves the mask as it was, 0x1 | 0x2. It is only a warning, unlike an unknown
    // word, which stops the load.
    EXPECT_EQ(conf.mask, 0x3u);
    EXPECT_EQ(at(ZLV_LOG_WARN),
              std::vector<std::string>{"duplicate value \"a\" in " + main_name() + ":1"});
    EXPECT_TRUE(at(ZLV_LOG_EMERG).empty());
}

TEST_F(ConfFileTest, DeprecatedDirectiveWarnsAndTakesEffect)
{
    // The blank first line shows that a warning from a post handler carries the directive's real
    // line, 2. The value is stored all the same, which the check on `conf.old` shows.
    ASSERT_EQ(parse("\nt_old on;"), ZLV_CONF_OK);
    EXPECT_EQ(conf.old, 1);
    EXPECT_EQ(at(ZLV_LOG_WARN),
              std::vector<std::string>{
                  "the \"t_old\" directive is deprecated, use the \"t_new\" directive instead in "
                  + main_name() + ":2"});
}

TEST_F(ConfFileTest, LogErrorWithoutAFileAddsNoPlace)
{
    // No file is being parsed, as SetUp leaves `conf_file` null, so no " in ..." part follows. The
    // error number is turned into its text in brackets, after the message.
    zlv_conf_log_error(ZLV_LOG_EMERG, &cf, ZLV_ENOENT, "plain %s", "text");
    EXPECT_EQ(at(ZLV_LOG_EMERG),
              std::vector<std::string>{"plain text (2: No such file or directory)"});

    // The message part is cut at its bound and the place still follows.
    lines.clear();
    std::string huge(3000, 'h');
    zlv_conf_file_t file{};
    // Nothing is opened or read through this descriptor; the message takes only the name and the
    // line from the record.
    file.file.fd = (zlv_fd_t) 1;
    file.file.name = zlv_string("f.conf");
    file.line = 7;
    cf.conf_file = &file;
    zlv_conf_log_error(ZLV_LOG_EMERG, &cf, 0, "%s", huge.c_str());
    // `file` is a local, so the pointer is cleared before anything else can use `cf`.
    cf.conf_file = nullptr;
    std::vector<std::string> emerg = at(ZLV_LOG_EMERG);
    ASSERT_EQ(emerg.size(), 1u);
    // The bound applies to the message text alone. The place is added after the cut, so even a
    // very long message still tells where it came from.
    EXPECT_EQ(emerg[0], std::string(ZLV_MAX_CONF_ERRSTR, 'h') + " in f.conf:7");
}

TEST_F(ConfFileTest, FullNamesUseEitherPrefix)
{
    cycle.conf_prefix = zlv_string("/etc/zelva/");
    cycle.prefix = zlv_string("/srv/");

    struct case_t {
        const char *name;
        zlv_uint_t conf_prefix;
        const char *full;
    };
    const case_t cases[] = {
        {"a.conf", 1, "/etc/zelva/a.conf"},
        {"logs/x.log", 0, "/srv/logs/x.log"},
        {"/abs/y", 1, "/abs/y"},
    };

    for (const case_t &tc : cases) {
        zlv_str_t name = {strlen(tc.name), (u_char *) tc.name};
        // The third argument picks the prefix: nonzero for the configuration's, zero for the
        // general one. The call changes `name` in place, and a name that is already absolute keeps
        // its text.
        ASSERT_EQ(zlv_conf_full_name(&cycle, &name, tc.conf_prefix), ZLV_OK);
        EXPECT_EQ(text(name), tc.full);
    }
}

int flushed;

void
count_flush(zlv_open_file_t *file, zlv_log_t *log)
{
    flushed++;
}

TEST_F(ConfFileTest, OpenFilesAreOneEntryPerFullName)
{
    std::string abs = prefix + "logs/a.log";
    zlv_str_t rel = zlv_string("logs/a.log");
    // Points into `abs`, which must stay alive and unchanged for as long as the lookups use it.
    zlv_str_t full = {abs.size(), (u_char *) abs.data()};
    zlv_str_t other = zlv_string("logs/b.log");
    zlv_str_t none = zlv_string("");

    zlv_open_file_t *a = zlv_conf_open_file(&cycle, &rel);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->fd, ZLV_INVALID_FILE);
    EXPECT_EQ(text(a->name), abs);
    EXPECT_EQ(a->name.data[a->name.len], '\0');
    EXPECT_EQ(a->flush, nullptr);

    // The same file by its absolute name, past a list part boundary.
    zlv_open_file_t *b = zlv_conf_open_file(&cycle, &other);
    // With parts of two, a and b fill the first part and these two the next, so the repeated
    // lookups below search a list of more than one part.
    zlv_open_file_t *e1 = zlv_conf_open_file(&cycle, &none);
    zlv_open_file_t *e2 = zlv_conf_open_file(&cycle, &none);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(b, a);
    EXPECT_EQ(zlv_conf_open_file(&cycle, &full), a);
    EXPECT_EQ(zlv_conf_open_file(&cycle, &other), b);

    // Nameless entries are new each time and hold the console's stream.
    ASSERT_NE(e1, nullptr);
    EXPECT_NE(e1, e2);
    EXPECT_EQ(e1->fd, zlv_stderr);
    EXPECT_EQ(e1->name.len, 0u);

    // The counter is a global and would otherwise keep its value when the test is repeated in the
    // same process.
    flushed = 0;
    a->flush = count_flush;
    e2->flush = count_flush;
    // Runs the flush hook of each entry that has one: a and e2, which makes two. b and e1 have
    // none and must be passed over, not called through a null pointer.
    zlv_conf_module.exit_process(&cycle);
    EXPECT_EQ(flushed, 2);
}

TEST_F(ConfFileTest, ConfigurationModuleDescriptor)
{
    EXPECT_EQ(zlv_conf_module.type, (zlv_uint_t) ZLV_CONF_MODULE);
    // Checks the type as it lies in memory, so the letters appear in this order only on a
    // little-endian machine.
    EXPECT_EQ(memcmp(&zlv_conf_module.type, "CONF", 4), 0);
    ASSERT_NE(zlv_conf_module.commands, nullptr);
    EXPECT_EQ(text(zlv_conf_module.commands[0].name), "include");
    // Being allowed in any place with one argument is what lets "include" work inside t_block as
    // well as at the top level.
    EXPECT_EQ(zlv_conf_module.commands[0].type, (zlv_uint_t) (ZLV_ANY_CONF | ZLV_CONF_TAKE1));
    // The entry with an empty name ends the table, so "include" is the module's only directive.
    EXPECT_EQ(zlv_conf_module.commands[1].name.len, 0u);
    EXPECT_EQ(zlv_conf_module.exit_process, zlv_flush_open_files);
    EXPECT_EQ(zlv_conf_module.version, (zlv_uint_t) ZLV_MODULE_VERSION);
}

TEST_F(ConfFileTest, IncludingADirectoryFailsCleanly)
{
    // It opens, but reading it fails: the load stops there.
    fs::create_directories(dir / "sub");

    // The failure comes from the read and not from the open, and it must still end the whole load:
    // the directive after the include is never run.
    EXPECT_EQ(parse("include sub;\nt_strs after;"), ZLV_CONF_ERROR);

    std::vector<std::string> err = at(ZLV_LOG_ERR);
    ASSERT_EQ(err.size(), 1u);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The system's own error text after "failed" is left out of it.
    EXPECT_EQ(err[0].rfind("ReadFile() \"" + (dir / "sub").string() + "\" failed", 0), 0u)
        << err[0];
    EXPECT_TRUE(strs().empty());
}

} // namespace
