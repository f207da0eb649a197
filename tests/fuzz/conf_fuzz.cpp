// conf_fuzz.cpp -- feeds arbitrary text to the configuration tokenizer, as
// the -g text and as a file read through the parser's window.
//
// The file is a memory file opened by its /proc/self/fd name, so nothing
// touches the disk. Before the input it gets a comment that puts the
// window's end a few bytes (from the input's first byte) into the input,
// so that words, quotes, escapes and comments are cut by a refill. The
// directives go to a small module: "d" takes any words, "b" opens a block
// of the same directives (nested at most 32 deep: the parser recurses per
// block), "h" a block whose every directive goes to one handler. No
// include: a fuzzer must not read the machine's files.
//
// Beyond not crashing: every word handed out ends with a zero the length
// excludes and holds no more than the window, and the -T copy of the file
// is the start of what the file holds.
#include "core/zlv_core.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

#define FUZZ_CHECK(cond)                                                         \
    do {                                                                         \
        if (!(cond)) {                                                           \
            fprintf(stderr, "contract broken: %s (line %d)\n", #cond, __LINE__); \
            abort();                                                             \
        }                                                                        \
    } while (0)

zlv_log_t fuzz_log;
int depth;
bool from_file; // words of a file fit the window; the -g text has none

void
drop_writer(zlv_log_t *, zlv_uint_t, u_char *, size_t)
{
}

void
check_words(zlv_conf_t *cf)
{
    auto *w = (zlv_str_t *) cf->args->elts;

    FUZZ_CHECK(cf->args->nelts >= 1);

    for (zlv_uint_t i = 0; i < cf->args->nelts; i++) {
        FUZZ_CHECK(w[i].data[w[i].len] == '\0');
        FUZZ_CHECK(!from_file || w[i].len <= ZLV_CONF_BUFFER);
    }
}

char *
any_words(zlv_conf_t *cf, zlv_command_t *, void *)
{
    check_words(cf);
    return ZLV_CONF_OK;
}

char *
handler_words(zlv_conf_t *cf, zlv_command_t *, void *)
{
    check_words(cf);
    return ZLV_CONF_OK;
}

char *
block(zlv_conf_t *cf, zlv_command_t *, void *)
{
    check_words(cf);

    if (depth == 32) {
        return (char *) "nests too deep";
    }

    depth++;
    char *rv = zlv_conf_parse(cf, nullptr);
    depth--;

    return rv;
}

char *
handler_block(zlv_conf_t *cf, zlv_command_t *, void *)
{
    check_words(cf);

    zlv_conf_t saved = *cf;
    cf->handler = handler_words;
    cf->handler_data = nullptr;

    char *rv = zlv_conf_parse(cf, nullptr);

    *cf = saved;
    return rv;
}

zlv_command_t fuzz_commands[] = {
    {zlv_string("d"), ZLV_MAIN_CONF | ZLV_DIRECT_CONF | ZLV_CONF_ANY, any_words, 0, 0, nullptr},
    {zlv_string("b"), ZLV_MAIN_CONF | ZLV_DIRECT_CONF | ZLV_CONF_BLOCK | ZLV_CONF_ANY, block, 0, 0,
     nullptr},
    {zlv_string("h"), ZLV_MAIN_CONF | ZLV_DIRECT_CONF | ZLV_CONF_BLOCK | ZLV_CONF_ANY,
     handler_block, 0, 0, nullptr},
    zlv_null_command,
};

zlv_module_t fuzz_module;
zlv_module_t *modules[2] = {&fuzz_module, nullptr};
void *conf_ctx[1];
int memfd = -1;
std::string memfd_name;

void
init()
{
    zlv_use_stderr = 0;
    fuzz_log.log_level = ZLV_LOG_DEBUG;
    fuzz_log.writer = drop_writer;

    fuzz_module.ctx_index = 0;
    fuzz_module.index = 0;
    fuzz_module.version = ZLV_MODULE_VERSION;
    fuzz_module.signature = ZLV_MODULE_SIGNATURE;
    fuzz_module.commands = fuzz_commands;
    fuzz_module.type = ZLV_CORE_MODULE;

    memfd = memfd_create("zlv_conf_fuzz", 0);
    FUZZ_CHECK(memfd != -1);
    memfd_name = "/proc/self/fd/" + std::to_string(memfd);
}

// A cycle and parser state as the configuration load sets them up, over
// `pool`.
void
setup(zlv_cycle_t *cycle, zlv_conf_t *cf, zlv_pool_t *pool)
{
    cycle->pool = pool;
    cycle->log = &fuzz_log;
    cycle->modules = modules;
    cycle->modules_n = 1;
    cycle->conf_ctx = (void ****) conf_ctx;
    FUZZ_CHECK(zlv_array_init(&cycle->config_dump, pool, 1, sizeof(zlv_conf_dump_t)) == ZLV_OK);
    zlv_rbtree_init(&cycle->config_dump_rbtree, &cycle->config_dump_sentinel,
                    zlv_str_rbtree_insert_value);

    cf->args = zlv_array_create(pool, 10, sizeof(zlv_str_t));
    FUZZ_CHECK(cf->args != nullptr);
    cf->cycle = cycle;
    cf->pool = pool;
    cf->temp_pool = pool;
    cf->log = &fuzz_log;
    cf->ctx = conf_ctx;
    cf->module_type = ZLV_CORE_MODULE;
    cf->command_type = ZLV_MAIN_CONF;
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (memfd == -1) {
        init();
    }

    // The -g text: its window is the text itself, in an exact-size copy so
    // that reads past the end are caught.
    {
        auto *text = (u_char *) malloc(size ? size : 1);
        FUZZ_CHECK(text != nullptr);
        memcpy(text, data, size);

        zlv_pool_t *pool = zlv_create_pool(ZLV_DEFAULT_POOL_SIZE, &fuzz_log);
        FUZZ_CHECK(pool != nullptr);
        zlv_cycle_t cycle{};
        zlv_conf_t cf{};
        setup(&cycle, &cf, pool);
        cycle.conf_param = {size, text};

        depth = 0;
        from_file = false;
        (void) zlv_conf_param(&cf);
        FUZZ_CHECK(cf.conf_file == nullptr);

        zlv_destroy_pool(pool);
        free(text);
    }

    // The file: a comment line that ends `cut` bytes before the window
    // does, then the input.
    size_t cut = size ? 1 + data[0] % 61 : 1;
    std::string content(ZLV_CONF_BUFFER - cut, 'x');
    content[0] = '#';
    content.back() = '\n';
    content.append((const char *) data, size);

    FUZZ_CHECK(ftruncate(memfd, 0) == 0);
    FUZZ_CHECK(pwrite(memfd, content.data(), content.size(), 0) == (ssize_t) content.size());

    zlv_pool_t *pool = zlv_create_pool(ZLV_DEFAULT_POOL_SIZE, &fuzz_log);
    FUZZ_CHECK(pool != nullptr);
    zlv_cycle_t cycle{};
    zlv_conf_t cf{};
    setup(&cycle, &cf, pool);

    zlv_str_t name = {memfd_name.size(), (u_char *) memfd_name.c_str()};

    depth = 0;
    from_file = true;
    (void) zlv_conf_parse(&cf, &name);
    FUZZ_CHECK(cf.conf_file == nullptr);

    FUZZ_CHECK(cycle.config_dump.nelts == 1);
    auto *dump = (zlv_conf_dump_t *) cycle.config_dump.elts;
    size_t copied = dump->buffer->last - dump->buffer->pos;
    FUZZ_CHECK(copied <= content.size());
    FUZZ_CHECK(memcmp(dump->buffer->pos, content.data(), copied) == 0);

    zlv_destroy_pool(pool);
    return 0;
}
