// zlv_http_map_module.cpp -- `map`: variables chosen by looking a source
// text up in a table of exact keys, host-name wildcards and regexes.
//
// The block is read into hash key arrays with a temporary pool and built
// into the HTTP core's combined hash at its end; the run-time search is the
// core's zlv_http_map_find. Values are records shared by every line with
// the same text; a value with variables holds its compiled complex value.
//
// What is subtle:
// - Values and regexes are compiled with the enclosing level's parser state
//   (its pool and context), not the temporary pool that reads the block.
// - The first `map` block settles the hash sizes, so a size directive
//   after it is refused as a duplicate.
#include "core/zlv_core.h"
#include "http/zlv_http.h"

extern zlv_module_t zlv_http_map_module;

namespace {

struct zlv_http_map_conf_t {
    zlv_uint_t  hash_max_size;
    zlv_uint_t  hash_bucket_size;
};

struct zlv_http_map_ctx_t {
    zlv_http_map_t              map;
    zlv_http_complex_value_t    value;
    zlv_http_variable_value_t  *default_value;
    zlv_conf_t                 *cf;
    unsigned                    hostnames:1;
};

struct zlv_http_map_conf_ctx_t {
    zlv_hash_keys_arrays_t      keys;
    zlv_array_t                *values_hash;     // one list per duplicate-check bucket
    zlv_array_t                 regexes;
    zlv_http_variable_value_t  *default_value;
    zlv_conf_t                 *cf;              // the enclosing level
    zlv_pool_t                 *temp_pool;
    unsigned                    hostnames:1;
    unsigned                    no_cacheable:1;
};

void *zlv_http_map_create_conf(zlv_conf_t *cf);
char *zlv_http_map_block(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);

zlv_command_t zlv_http_map_commands[] = {

    { zlv_string("map"),
      ZLV_HTTP_MAIN_CONF | ZLV_CONF_BLOCK | ZLV_CONF_TAKE2,
      zlv_http_map_block,
      ZLV_HTTP_MAIN_CONF_OFFSET,
      0,
      nullptr },

    { zlv_string("map_hash_max_size"),
      ZLV_HTTP_MAIN_CONF | ZLV_CONF_TAKE1,
      zlv_conf_set_num_slot,
      ZLV_HTTP_MAIN_CONF_OFFSET,
      offsetof(zlv_http_map_conf_t, hash_max_size),
      nullptr },

    { zlv_string("map_hash_bucket_size"),
      ZLV_HTTP_MAIN_CONF | ZLV_CONF_TAKE1,
      zlv_conf_set_num_slot,
      ZLV_HTTP_MAIN_CONF_OFFSET,
      offsetof(zlv_http_map_conf_t, hash_bucket_size),
      nullptr },

    zlv_null_command
};

zlv_http_module_t zlv_http_map_module_ctx = {
    nullptr,                               // preconfiguration
    nullptr,                               // postconfiguration
    zlv_http_map_create_conf,              // create main configuration
    nullptr,                               // init main configuration
    nullptr,                               // create server configuration
    nullptr,                               // merge server configuration
    nullptr,                               // create location configuration
    nullptr,                               // merge location configuration
};

// --- run time ---

zlv_int_t
zlv_http_map_variable(zlv_http_request_t *r, zlv_http_variable_value_t *v, uintptr_t data)
{
    auto *map = (zlv_http_map_ctx_t *) data;
    zlv_str_t val;

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "http map started");

    if (zlv_http_complex_value(r, &map->value, &val) != ZLV_OK) {
        return ZLV_ERROR;
    }

    if (map->hostnames && val.len > 0 && val.data[val.len - 1] == '.') {
        val.len--;
    }

    auto *value = (zlv_http_variable_value_t *) zlv_http_map_find(r, &map->map, &val);
    if (value == nullptr) {
        value = map->default_value;
    }

    if (!value->valid) {
        auto *cv = (zlv_http_complex_value_t *) value->data;
        zlv_str_t str;

        if (zlv_http_complex_value(r, cv, &str) != ZLV_OK) {
            return ZLV_ERROR;
        }

        v->valid = 1;
        v->no_cacheable = 0;
        v->not_found = 0;
        v->len = (unsigned) str.len;
        v->data = str.data;

    } else {
        *v = *value;
    }

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "http map: \"%V\" \"%v\"", &val, v);

    return ZLV_OK;
}

// --- configuration ---

void *
zlv_http_map_create_conf(zlv_conf_t *cf)
{
    auto *mcf = (zlv_http_map_conf_t *) zlv_palloc(cf->pool, sizeof(zlv_http_map_conf_t));
    if (mcf == nullptr) {
        return nullptr;
    }

    mcf->hash_max_size = ZLV_CONF_UNSET_UINT;
    mcf->hash_bucket_size = ZLV_CONF_UNSET_UINT;

    return mcf;
}

bool
zlv_http_map_word_is(const zlv_str_t &s, const char *w)
{
    size_t n = strlen(w);
    return s.len == n && memcmp(s.data, w, n) == 0;
}

// The text a value record was made from.
zlv_str_t
zlv_http_map_value_text(zlv_http_variable_value_t *v)
{
    if (v->valid) {
        return zlv_str_t{ v->len, v->data };
    }
    return ((zlv_http_complex_value_t *) v->data)->value;
}

// The shared record of a value text, made on first use.
zlv_http_variable_value_t *
zlv_http_map_value(zlv_conf_t *cf, zlv_http_map_conf_ctx_t *ctx, zlv_str_t *text)
{
    zlv_uint_t key = 0;
    for (size_t i = 0; i < text->len; i++) {
        key = zlv_hash(key, text->data[i]);
    }
    key %= ctx->keys.hsize;

    zlv_array_t *list = &ctx->values_hash[key];

    if (list->elts) {
        auto **vv = (zlv_http_variable_value_t **) list->elts;
        for (zlv_uint_t i = 0; i < list->nelts; i++) {
            zlv_str_t t = zlv_http_map_value_text(vv[i]);
            if (t.len == text->len && memcmp(t.data, text->data, t.len) == 0) {
                return vv[i];
            }
        }

    } else if (zlv_array_init(list, cf->pool, 4, sizeof(zlv_http_variable_value_t *))
               != ZLV_OK)
    {
        return nullptr;
    }

    zlv_conf_t outer = *ctx->cf;
    outer.args = cf->args;
    outer.conf_file = cf->conf_file;

    auto *var = (zlv_http_variable_value_t *) zlv_palloc(outer.pool,
                                                          sizeof(zlv_http_variable_value_t));
    auto *cv = (zlv_http_complex_value_t *) zlv_palloc(outer.pool,
                                                        sizeof(zlv_http_complex_value_t));
    zlv_str_t copy = { text->len, zlv_pstrdup(outer.pool, text) };
    if (var == nullptr || cv == nullptr || (copy.data == nullptr && text->len)) {
        return nullptr;
    }

    zlv_http_compile_complex_value_t ccv;
    zlv_memzero(&ccv, sizeof(zlv_http_compile_complex_value_t));
    ccv.cf = &outer;
    ccv.value = &copy;
    ccv.complex_value = cv;

    if (zlv_http_compile_complex_value(&ccv) != ZLV_OK) {
        return nullptr;
    }

    if (cv->lengths) {
        // Not valid: the lookup runs the complex value behind `data`.
        zlv_memzero(var, sizeof(zlv_http_variable_value_t));
        var->data = (u_char *) cv;

    } else {
        zlv_variable_value_set(var, copy.data, copy.len);
    }

    auto **slot = (zlv_http_variable_value_t **) zlv_array_push(list);
    if (slot == nullptr) {
        return nullptr;
    }
    *slot = var;

    return var;
}

char *
zlv_http_map(zlv_conf_t *cf, zlv_command_t *dummy, void *conf)
{
    auto *ctx = (zlv_http_map_conf_ctx_t *) conf;
    zlv_str_t *value = (zlv_str_t *) cf->args->elts;

    if (cf->args->nelts == 1) {
        if (zlv_http_map_word_is(value[0], "hostnames")) {
            ctx->hostnames = 1;
            return ZLV_CONF_OK;
        }

        if (zlv_http_map_word_is(value[0], "volatile")) {
            ctx->no_cacheable = 1;
            return ZLV_CONF_OK;
        }
    }

    if (cf->args->nelts != 2) {
        zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "invalid number of the map parameters");
        return ZLV_CONF_ERROR;
    }

    if (zlv_http_map_word_is(value[0], "include")) {
        return zlv_conf_include(cf, dummy, conf);
    }

    zlv_http_variable_value_t *var = zlv_http_map_value(cf, ctx, &value[1]);
    if (var == nullptr) {
        return ZLV_CONF_ERROR;
    }

    if (zlv_http_map_word_is(value[0], "default")) {
        if (ctx->default_value) {
            zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "duplicate default map parameter");
            return ZLV_CONF_ERROR;
        }

        ctx->default_value = var;
        return ZLV_CONF_OK;
    }

    if (value[0].len && value[0].data[0] == '~') {
        zlv_regex_compile_t rc;
        u_char errstr[ZLV_MAX_CONF_ERRSTR];

        zlv_memzero(&rc, sizeof(zlv_regex_compile_t));

        value[0].len--;
        value[0].data++;

        if (value[0].len && value[0].data[0] == '*') {
            value[0].len--;
            value[0].data++;
            rc.options = ZLV_REGEX_CASELESS;
        }

        rc.err.len = ZLV_MAX_CONF_ERRSTR;
        rc.err.data = errstr;

        // The pattern must outlive the temporary pool.
        rc.pattern.len = value[0].len;
        rc.pattern.data = zlv_pstrdup(ctx->cf->pool, &value[0]);
        if (rc.pattern.data == nullptr && value[0].len) {
            return ZLV_CONF_ERROR;
        }

        zlv_conf_t outer = *ctx->cf;
        outer.args = cf->args;
        outer.conf_file = cf->conf_file;

        auto *regex = (zlv_http_map_regex_t *) zlv_array_push(&ctx->regexes);
        if (regex == nullptr) {
            return ZLV_CONF_ERROR;
        }

        regex->regex = zlv_http_regex_compile(&outer, &rc);
        if (regex->regex == nullptr) {
            return ZLV_CONF_ERROR;
        }

        regex->value = var;
        return ZLV_CONF_OK;
    }

    if (value[0].len && value[0].data[0] == '\\') {
        value[0].len--;
        value[0].data++;
    }

    // The key arrays keep the bytes they are given: keep them in the
    // configuration pool, not the block's temporary one.
    zlv_str_t key = { value[0].len, zlv_pstrdup(ctx->cf->pool, &value[0]) };
    if (key.data == nullptr && value[0].len) {
        return ZLV_CONF_ERROR;
    }

    zlv_int_t rc = zlv_hash_add_key(&ctx->keys, &key, var,
                                    ctx->hostnames ? ZLV_HASH_WILDCARD_KEY : 0);
    if (rc == ZLV_OK) {
        return ZLV_CONF_OK;
    }

    if (rc == ZLV_DECLINED) {
        zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "invalid hostname or wildcard \"%V\"",
                           &value[0]);
    }

    if (rc == ZLV_BUSY) {
        zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "conflicting parameter \"%V\"", &value[0]);
    }

    return ZLV_CONF_ERROR;
}

zlv_int_t
zlv_http_map_cmp_dns_wildcards(const void *one, const void *two)
{
    auto *first = (const zlv_hash_key_t *) one;
    auto *second = (const zlv_hash_key_t *) two;

    return zlv_dns_strcmp(first->key.data, second->key.data);
}

// Builds the hashes of the block's keys; ZLV_OK or ZLV_ERROR.
zlv_int_t
zlv_http_map_build(zlv_conf_t *cf, zlv_http_map_conf_t *mcf, zlv_http_map_ctx_t *map,
                   zlv_http_map_conf_ctx_t *ctx)
{
    zlv_hash_init_t hash;

    hash.key = zlv_hash_key_lc;
    hash.max_size = mcf->hash_max_size;
    hash.bucket_size = mcf->hash_bucket_size;
    hash.name = (char *) "map_hash";
    hash.pool = cf->pool;

    if (ctx->keys.keys.nelts) {
        hash.hash = &map->map.hash.hash;
        hash.temp_pool = ctx->temp_pool;

        if (zlv_hash_init(&hash, (zlv_hash_key_t *) ctx->keys.keys.elts, ctx->keys.keys.nelts)
            != ZLV_OK)
        {
            return ZLV_ERROR;
        }
    }

    if (ctx->keys.dns_wc_head.nelts) {
        zlv_sort(ctx->keys.dns_wc_head.elts, ctx->keys.dns_wc_head.nelts,
                 sizeof(zlv_hash_key_t), zlv_http_map_cmp_dns_wildcards);

        hash.hash = nullptr;
        hash.temp_pool = ctx->temp_pool;

        if (zlv_hash_wildcard_init(&hash, (zlv_hash_key_t *) ctx->keys.dns_wc_head.elts,
                                   ctx->keys.dns_wc_head.nelts)
            != ZLV_OK)
        {
            return ZLV_ERROR;
        }

        map->map.hash.wc_head = (zlv_hash_wildcard_t *) hash.hash;
    }

    if (ctx->keys.dns_wc_tail.nelts) {
        zlv_sort(ctx->keys.dns_wc_tail.elts, ctx->keys.dns_wc_tail.nelts,
                 sizeof(zlv_hash_key_t), zlv_http_map_cmp_dns_wildcards);

        hash.hash = nullptr;
        hash.temp_pool = ctx->temp_pool;

        if (zlv_hash_wildcard_init(&hash, (zlv_hash_key_t *) ctx->keys.dns_wc_tail.elts,
                                   ctx->keys.dns_wc_tail.nelts)
            != ZLV_OK)
        {
            return ZLV_ERROR;
        }

        map->map.hash.wc_tail = (zlv_hash_wildcard_t *) hash.hash;
    }

    if (ctx->regexes.nelts) {
        map->map.regex = (zlv_http_map_regex_t *) ctx->regexes.elts;
        map->map.nregex = ctx->regexes.nelts;
    }

    return ZLV_OK;
}

char *
zlv_http_map_block(zlv_conf_t *cf, zlv_command_t *cmd, void *conf)
{
    auto *mcf = (zlv_http_map_conf_t *) conf;
    zlv_str_t *value = (zlv_str_t *) cf->args->elts;

    if (mcf->hash_max_size == ZLV_CONF_UNSET_UINT) {
        mcf->hash_max_size = 2048;
    }

    if (mcf->hash_bucket_size == ZLV_CONF_UNSET_UINT) {
        mcf->hash_bucket_size = zlv_cacheline_size;
    } else {
        mcf->hash_bucket_size = zlv_align(mcf->hash_bucket_size, zlv_cacheline_size);
    }

    auto *map = (zlv_http_map_ctx_t *) zlv_pcalloc(cf->pool, sizeof(zlv_http_map_ctx_t));
    if (map == nullptr) {
        return ZLV_CONF_ERROR;
    }

    zlv_http_variable_t *var = zlv_http_add_derived_variable(
        cf, &value[1], &map->value, &value[2], zlv_http_map_variable, (uintptr_t) map);
    if (var == nullptr) {
        return ZLV_CONF_ERROR;
    }

    zlv_pool_t *pool = zlv_create_pool(16384, cf->log);
    if (pool == nullptr) {
        return ZLV_CONF_ERROR;
    }

    zlv_http_map_conf_ctx_t ctx;
    zlv_memzero(&ctx, sizeof(zlv_http_map_conf_ctx_t));

    char *rv = ZLV_CONF_ERROR;
    zlv_conf_t save = *cf;

    ctx.keys.pool = cf->pool;
    ctx.keys.temp_pool = pool;
    ctx.temp_pool = pool;
    ctx.cf = &save;

    if (zlv_hash_keys_array_init(&ctx.keys, ZLV_HASH_LARGE) != ZLV_OK) {
        goto done;
    }

    ctx.values_hash = (zlv_array_t *) zlv_pcalloc(pool, sizeof(zlv_array_t) * ctx.keys.hsize);
    if (ctx.values_hash == nullptr) {
        goto done;
    }

    if (zlv_array_init(&ctx.regexes, cf->pool, 2, sizeof(zlv_http_map_regex_t)) != ZLV_OK) {
        goto done;
    }

    cf->pool = pool;
    cf->ctx = &ctx;
    cf->handler = zlv_http_map;
    cf->handler_data = &ctx;

    rv = zlv_conf_parse(cf, nullptr);

    *cf = save;

    if (rv != ZLV_CONF_OK) {
        goto done;
    }

    if (ctx.no_cacheable) {
        var->flags |= ZLV_HTTP_VAR_NOCACHEABLE;
    }

    map->default_value = ctx.default_value ? ctx.default_value : &zlv_http_variable_null_value;
    map->hostnames = ctx.hostnames;

    if (zlv_http_map_build(cf, mcf, map, &ctx) != ZLV_OK) {
        rv = ZLV_CONF_ERROR;
    }

done:

    zlv_destroy_pool(pool);

    return rv;
}

} // namespace

zlv_module_t zlv_http_map_module = {
    ZLV_MODULE_V1,
    &zlv_http_map_module_ctx,              // module context
    zlv_http_map_commands,                 // module directives
    ZLV_HTTP_MODULE,                       // module type
    nullptr,                               // init master
    nullptr,                               // init module
    nullptr,                               // init process
    nullptr,                               // init thread
    nullptr,                               // exit thread
    nullptr,                               // exit process
    nullptr,                               // exit master
    ZLV_MODULE_V1_PADDING
};
