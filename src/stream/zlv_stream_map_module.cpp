// zlv_stream_map_module.cpp -- `map` for stream: a session variable chosen
// by looking a source text up in a table of exact keys, host-name
// wildcards and regexes (for instance the pre-read TLS server name).
//
// The block language, the value records and the hashes are the core's
// (core/zlv_map.h); this file compiles values and regexes with the stream
// script and regex services and looks the source up at run time.
#include "core/zlv_map.h"
#include "stream/zlv_stream.h"

// Computes a variable by table lookup. Parsing a block allocates a context and registers a
// variable whose handler gets that context as its data, then lets the core read the lines, calling
// back here to compile values and regexes. Constant results are stored ready for use, while
// results that hold variables are stored as a record not marked valid, pointing to a compiled
// expression. At run time the handler evaluates the source, searches the table, falls back to the
// default, and copies or evaluates the result according to that mark.
struct zlv_stream_map_regex_t {
    zlv_stream_regex_t *regex;
    void *value;
};

struct zlv_stream_map_t {
    zlv_hash_combined_t hash;
    // Elements are in the order of the block's lines, which decides the winner when several
    // regexes match.
    zlv_stream_map_regex_t *regex;
    zlv_uint_t nregex;
};

struct zlv_stream_map_ctx_t {
    zlv_stream_map_t map;
    zlv_stream_complex_value_t value;
    // Not null once the block is parsed: without a default line it points to the shared null
    // value, so the handler can use it without a test.
    zlv_stream_variable_value_t *default_value;
    unsigned hostnames : 1;
};

static char *zlv_stream_map_block(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);

static zlv_command_t zlv_stream_map_commands[] = {
    {zlv_string("map"), ZLV_STREAM_MAIN_CONF | ZLV_CONF_BLOCK | ZLV_CONF_TAKE2,
     zlv_stream_map_block, ZLV_STREAM_MAIN_CONF_OFFSET, 0, nullptr},
    {zlv_string("map_hash_max_size"), ZLV_STREAM_MAIN_CONF | ZLV_CONF_TAKE1, zlv_conf_set_num_slot,
     ZLV_STREAM_MAIN_CONF_OFFSET, offsetof(zlv_map_conf_t, hash_max_size), nullptr},
    {zlv_string("map_hash_bucket_size"), ZLV_STREAM_MAIN_CONF | ZLV_CONF_TAKE1,
     zlv_conf_set_num_slot, ZLV_STREAM_MAIN_CONF_OFFSET, offsetof(zlv_map_conf_t, hash_bucket_size),
     nullptr},
    zlv_null_command};

static zlv_stream_module_t zlv_stream_map_module_ctx = {nullptr, nullptr, zlv_map_create_conf,
                                                        nullptr, nullptr, nullptr};

zlv_module_t zlv_stream_map_module = {ZLV_MODULE_V1,
                                      &zlv_stream_map_module_ctx,
                                      zlv_stream_map_commands,
                                      ZLV_STREAM_MODULE,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      ZLV_MODULE_V1_PADDING};

// Exact keys, then wildcards, then the regexes in line order (the first
// match setting the session's captures); none when nothing matches.
static void *
zlv_stream_map_find(zlv_stream_session_t *s, zlv_stream_map_t *map, zlv_str_t *match)
{
    // An empty source can still match a key in the hash, but it is not tried against the regexes.
    void *value = zlv_map_find_key(&map->hash, match, s->connection->pool);
    if (value || match->len == 0) {
        return value;
    }

    for (zlv_uint_t i = 0; i < map->nregex; i++) {
        zlv_int_t rc = zlv_stream_regex_exec(s, map->regex[i].regex, match);

        if (rc == ZLV_OK) {
            return map->regex[i].value;
        }

        // A regex that fails to run ends the search at once; the caller cannot tell this from no
        // match and uses the default.
        if (rc != ZLV_DECLINED) {
            return nullptr;
        }
    }

    return nullptr;
}

static zlv_int_t
zlv_stream_map_variable(zlv_stream_session_t *s, zlv_stream_variable_value_t *v, uintptr_t data)
{
    auto *map = (zlv_stream_map_ctx_t *) data;
    zlv_str_t val;

    zlv_log_debug(ZLV_LOG_DEBUG_STREAM, s->connection->log, 0, "stream map started");

    if (zlv_stream_complex_value(s, &map->value, &val) != ZLV_OK) {
        return ZLV_ERROR;
    }

    // A fully qualified name may end in a dot: the 12 characters of "example.com." are looked up
    // as the 11 of "example.com". Only the local length shrinks, the source text is left alone. A
    // lone "." becomes empty and so skips the regexes.
    if (map->hostnames && val.len > 0 && val.data[val.len - 1] == '.') {
        val.len--;
    }

    auto *value = (zlv_stream_variable_value_t *) zlv_stream_map_find(s, &map->map, &val);
    if (value == nullptr) {
        value = map->default_value;
    }

    // Relies on zlv_stream_map_value: a record without the valid mark holds a compiled expression
    // in data, not text, and must be evaluated for this session.
    if (!value->valid) {
        auto *cv = (zlv_stream_complex_value_t *) value->data;
        zlv_str_t str;

        if (zlv_stream_complex_value(s, cv, &str) != ZLV_OK) {
            return ZLV_ERROR;
        }

        zlv_variable_value_set(v, str.data, str.len);

    } else {
        *v = *value;
    }

    zlv_log_debug(ZLV_LOG_DEBUG_STREAM, s->connection->log, 0, "stream map: \"%V\" \"%v\"", &val,
                  v);

    return ZLV_OK;
}

// Called by the core for a result text. The caller supplies the record and this function decides
// which of the two forms it takes.
static zlv_int_t
zlv_stream_map_value(zlv_conf_t *cf, zlv_str_t *text, zlv_variable_value_t *var)
{
    auto *cv =
        (zlv_stream_complex_value_t *) zlv_palloc(cf->pool, sizeof(zlv_stream_complex_value_t));
    if (cv == nullptr) {
        return ZLV_ERROR;
    }

    zlv_stream_compile_complex_value_t ccv;
    zlv_memzero(&ccv, sizeof(zlv_stream_compile_complex_value_t));
    ccv.cf = cf;
    ccv.value = text;
    ccv.complex_value = cv;

    if (zlv_stream_compile_complex_value(&ccv) != ZLV_OK) {
        return ZLV_ERROR;
    }

    // lengths is set when the text contains variables; without them the result is the same for
    // every session and is fixed now.
    if (cv->lengths) {
        // Not valid: the lookup runs the complex value behind `data`.
        zlv_memzero(var, sizeof(zlv_stream_variable_value_t));
        var->data = (u_char *) cv;

    } else {
        zlv_variable_value_set(var, text->data, text->len);
    }

    return ZLV_OK;
}

// Called by the core for a regex line. Pushing in call order is what gives zlv_stream_map_find its
// line order.
static zlv_int_t
zlv_stream_map_regex(zlv_conf_t *cf, zlv_regex_compile_t *rc, zlv_variable_value_t *var,
                     zlv_array_t *regexes)
{
    auto *regex = (zlv_stream_map_regex_t *) zlv_array_push(regexes);
    if (regex == nullptr) {
        return ZLV_ERROR;
    }

    regex->regex = zlv_stream_regex_compile(cf, rc);
    if (regex->regex == nullptr) {
        return ZLV_ERROR;
    }

    regex->value = var;

    return ZLV_OK;
}

// The core creates the regex array without knowing the element type, so it needs the element size
// from here.
static const zlv_map_ops_t zlv_stream_map_ops = {zlv_stream_map_value, zlv_stream_map_regex,
                                                 sizeof(zlv_stream_map_regex_t)};

static char *
zlv_stream_map_block(zlv_conf_t *cf, zlv_command_t *, void *conf)
{
    auto *mcf = (zlv_map_conf_t *) conf;
    zlv_str_t *value = (zlv_str_t *) cf->args->elts;

    auto *map = (zlv_stream_map_ctx_t *) zlv_pcalloc(cf->pool, sizeof(zlv_stream_map_ctx_t));
    if (map == nullptr) {
        return ZLV_CONF_ERROR;
    }

    // For "map $a $b", the first argument is compiled into map->value as the source and the second
    // names the new variable. The context is still empty at this point, which is fine since the
    // handler runs for sessions, after the block below has been read.
    zlv_stream_variable_t *var = zlv_stream_add_derived_variable(
        cf, &value[1], &map->value, &value[2], zlv_stream_map_variable, (uintptr_t) map);
    if (var == nullptr) {
        return ZLV_CONF_ERROR;
    }

    zlv_map_block_t block;

    char *rv = zlv_map_block(cf, mcf, &zlv_stream_map_ops, &block);
    if (rv != ZLV_CONF_OK) {
        return rv;
    }

    // Known only after the block has been read, hence set on the variable afterwards.
    if (block.no_cacheable) {
        var->flags |= ZLV_STREAM_VAR_NOCACHEABLE;
    }

    map->default_value =
        block.default_value ? block.default_value : &zlv_stream_variable_null_value;
    // The block result is on the stack, so what the lookup needs is copied into the context, which
    // lives in the configuration pool.
    map->hostnames = block.hostnames;
    map->map.hash = block.hash;
    map->map.regex = (zlv_stream_map_regex_t *) block.regexes.elts;
    map->map.nregex = block.regexes.nelts;

    return ZLV_CONF_OK;
}
