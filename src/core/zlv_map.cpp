// zlv_map.cpp -- reading `map` blocks and building their hashes (see
// zlv_map.h).
//
// The block is read into hash key arrays with a 16K temporary pool; values
// are deduplicated by their text through buckets of the key arrays' size.
#include "core/zlv_map.h"

#include <cstring>

namespace {

// Everything a block needs while it is read.
struct zlv_map_conf_ctx_t {
    // Its hsize, set by zlv_hash_keys_array_init, is also the bucket count of values_hash, so the
    // keys must be initialised before that array is allocated.
    zlv_hash_keys_arrays_t keys;
    zlv_array_t *values_hash; // one list per duplicate-check bucket
    zlv_map_block_t *block;
    const zlv_map_ops_t *ops;
    // Points at the copy saved by zlv_map_block, whose pool is the configuration pool; the live
    // parser state carries the temporary pool while lines are read.
    zlv_conf_t *cf; // the enclosing level
    zlv_pool_t *temp_pool;
};

// A value record and the text it was made from.
struct zlv_map_value_t {
    zlv_str_t text;
    zlv_variable_value_t *value;
};

// Matches whole words only. The length test comes first, so memcmp stays inside the word, which is
// counted and need not end in a zero byte.
bool
zlv_map_word_is(const zlv_str_t &s, const char *w)
{
    size_t n = strlen(w);
    return s.len == n && memcmp(s.data, w, n) == 0;
}

// The enclosing level's parser state with the current line.
zlv_conf_t
zlv_map_outer(zlv_conf_t *cf, zlv_map_conf_ctx_t *ctx)
{
    // Pool and context come from the saved copy, but args and conf_file move on as lines are read
    // and must come from the live state.
    zlv_conf_t outer = *ctx->cf;
    outer.args = cf->args;
    outer.conf_file = cf->conf_file;
    return outer;
}

// The shared record of a value text, made on first use.
zlv_variable_value_t *
zlv_map_value(zlv_conf_t *cf, zlv_map_conf_ctx_t *ctx, zlv_str_t *text)
{
    zlv_uint_t key = 0;
    for (size_t i = 0; i < text->len; i++) {
        key = zlv_hash(key, text->data[i]);
    }
    key %= ctx->keys.hsize;

    zlv_array_t *list = &ctx->values_hash[key];

    // The buckets were zeroed when allocated, so null elts marks one not used yet; its list is
    // then created below.
    if (list->elts) {
        auto *vv = (zlv_map_value_t *) list->elts;
        for (zlv_uint_t i = 0; i < list->nelts; i++) {
            if (vv[i].text.len == text->len && memcmp(vv[i].text.data, text->data, text->len) == 0)
            {
                return vv[i].value;
            }
        }

    } else if (zlv_array_init(list, cf->pool, 4, sizeof(zlv_map_value_t)) != ZLV_OK) {
        return nullptr;
    }

    // The bucket lists use the temporary pool, but the record and its text outlive the block and
    // therefore come from the saved pool.
    zlv_conf_t outer = zlv_map_outer(cf, ctx);

    auto *var = (zlv_variable_value_t *) zlv_palloc(outer.pool, sizeof(zlv_variable_value_t));
    zlv_str_t copy = {text->len, zlv_pstrdup(outer.pool, text)};
    // A null copy is a failure only for a text with bytes in it; an empty value is accepted either
    // way.
    if (var == nullptr || (copy.data == nullptr && text->len)) {
        return nullptr;
    }

    if (ctx->ops->value(&outer, &copy, var) != ZLV_OK) {
        return nullptr;
    }

    auto *slot = (zlv_map_value_t *) zlv_array_push(list);
    if (slot == nullptr) {
        return nullptr;
    }

    slot->text = copy;
    slot->value = var;

    return var;
}

// Strips the marker from the word in place and hands the rest to the regex callback. For
// "~*\.png$" the length goes from 8 to 7 to 6, leaving "\.png$" with the caseless option. Nothing
// is added to the key arrays, so duplicate patterns are not detected here.
char *
zlv_map_regex(zlv_conf_t *cf, zlv_map_conf_ctx_t *ctx, zlv_str_t *word, zlv_variable_value_t *var)
{
    zlv_regex_compile_t rc;
    u_char errstr[ZLV_MAX_CONF_ERRSTR];

    zlv_memzero(&rc, sizeof(zlv_regex_compile_t));

    word->len--;
    word->data++;

    // A lone "~" leaves an empty word here, so the length is tested before the first byte is read.
    if (word->len && word->data[0] == '*') {
        word->len--;
        word->data++;
        rc.options = ZLV_REGEX_CASELESS;
    }

    // The error buffer is on this stack frame, so the callback must report its text before
    // returning and not keep the pointer.
    rc.err.len = ZLV_MAX_CONF_ERRSTR;
    rc.err.data = errstr;

    // The pattern must outlive the temporary pool.
    rc.pattern.len = word->len;
    rc.pattern.data = zlv_pstrdup(ctx->cf->pool, word);
    if (rc.pattern.data == nullptr && word->len) {
        return ZLV_CONF_ERROR;
    }

    zlv_conf_t outer = zlv_map_outer(cf, ctx);

    if (ctx->ops->regex(&outer, &rc, var, &ctx->block->regexes) != ZLV_OK) {
        return ZLV_CONF_ERROR;
    }

    return ZLV_CONF_OK;
}

// Called for each line of the block. The order of the tests matters: special words and "~" are
// recognised before a leading backslash is removed, so "\default" becomes the plain key "default"
// and "\~x" the key "~x".
char *
zlv_map_line(zlv_conf_t *cf, zlv_command_t *dummy, void *conf)
{
    auto *ctx = (zlv_map_conf_ctx_t *) conf;
    zlv_str_t *value = (zlv_str_t *) cf->args->elts;

    // These words are options only when alone on the line; "volatile 1" is an ordinary key with
    // the value "1".
    if (cf->args->nelts == 1) {
        if (zlv_map_word_is(value[0], "hostnames")) {
            // The flag is read as each key is added, so it affects only the lines after this one.
            ctx->block->hostnames = 1;
            return ZLV_CONF_OK;
        }

        if (zlv_map_word_is(value[0], "volatile")) {
            ctx->block->no_cacheable = 1;
            return ZLV_CONF_OK;
        }
    }

    if (cf->args->nelts != 2) {
        zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "invalid number of the map parameters");
        return ZLV_CONF_ERROR;
    }

    // Tested before the value is made, otherwise the file name would be compiled as a map value.
    if (zlv_map_word_is(value[0], "include")) {
        return zlv_conf_include(cf, dummy, conf);
    }

    zlv_variable_value_t *var = zlv_map_value(cf, ctx, &value[1]);
    if (var == nullptr) {
        return ZLV_CONF_ERROR;
    }

    if (zlv_map_word_is(value[0], "default")) {
        // A second default is refused even when its value text equals the first.
        if (ctx->block->default_value) {
            zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "duplicate default map parameter");
            return ZLV_CONF_ERROR;
        }

        ctx->block->default_value = var;
        return ZLV_CONF_OK;
    }

    if (value[0].len && value[0].data[0] == '~') {
        return zlv_map_regex(cf, ctx, &value[0], var);
    }

    // Only one backslash is dropped, and the new first byte is not examined again.
    if (value[0].len && value[0].data[0] == '\\') {
        value[0].len--;
        value[0].data++;
    }

    // The key arrays keep the bytes they are given: keep them in the
    // configuration pool, not the block's temporary one.
    zlv_str_t key = {value[0].len, zlv_pstrdup(ctx->cf->pool, &value[0])};
    if (key.data == nullptr && value[0].len) {
        return ZLV_CONF_ERROR;
    }

    zlv_int_t rc =
        zlv_hash_add_key(&ctx->keys, &key, var, ctx->block->hostnames ? ZLV_HASH_WILDCARD_KEY : 0);
    if (rc == ZLV_OK) {
        return ZLV_CONF_OK;
    }

    // Only these two results get a message here. The key is printed without its escape, since
    // value[0] was already advanced.
    if (rc == ZLV_DECLINED) {
        zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "invalid hostname or wildcard \"%V\"", &value[0]);
    }

    if (rc == ZLV_BUSY) {
        zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "conflicting parameter \"%V\"", &value[0]);
    }

    return ZLV_CONF_ERROR;
}

zlv_int_t
zlv_map_cmp_dns_wildcards(const void *one, const void *two)
{
    auto *first = (const zlv_hash_key_t *) one;
    auto *second = (const zlv_hash_key_t *) two;

    return zlv_dns_strcmp(first->key.data, second->key.data);
}

// A wildcard hash of `keys`, sorted first; ZLV_OK or ZLV_ERROR.
zlv_int_t
zlv_map_wildcards(zlv_hash_init_t *hash, zlv_array_t *keys, zlv_hash_wildcard_t **wc)
{
    // The caller's pointer is left alone, so it stays null from the clearing in zlv_map_block.
    if (keys->nelts == 0) {
        return ZLV_OK;
    }

    zlv_sort(keys->elts, keys->nelts, sizeof(zlv_hash_key_t), zlv_map_cmp_dns_wildcards);

    // The same descriptor served the previous build and may still point at that table. Clearing it
    // keeps this build from starting on the exact or head table; the new one is read back from
    // this field.
    hash->hash = nullptr;

    if (zlv_hash_wildcard_init(hash, (zlv_hash_key_t *) keys->elts, keys->nelts) != ZLV_OK) {
        return ZLV_ERROR;
    }

    *wc = (zlv_hash_wildcard_t *) hash->hash;

    return ZLV_OK;
}

// Builds the hashes of the block's keys; ZLV_OK or ZLV_ERROR.
zlv_int_t
zlv_map_build(zlv_conf_t *cf, zlv_map_conf_t *mcf, zlv_map_conf_ctx_t *ctx)
{
    zlv_hash_combined_t *combined = &ctx->block->hash;
    zlv_hash_init_t hash;

    // Must agree with zlv_map_find_key, which hashes the lower-cased text; a case-sensitive
    // function here would make keys with capitals unreachable.
    hash.key = zlv_hash_key_lc;
    hash.max_size = mcf->hash_max_size;
    hash.bucket_size = mcf->hash_bucket_size;
    hash.name = (char *) "map_hash";
    hash.pool = cf->pool;
    hash.temp_pool = ctx->temp_pool;

    if (ctx->keys.keys.nelts) {
        // The exact table's header is embedded in the block, unlike the wildcard tables, which the
        // block only points to.
        hash.hash = &combined->hash;

        if (zlv_hash_init(&hash, (zlv_hash_key_t *) ctx->keys.keys.elts, ctx->keys.keys.nelts)
            != ZLV_OK) {
            return ZLV_ERROR;
        }
    }

    if (zlv_map_wildcards(&hash, &ctx->keys.dns_wc_head, &combined->wc_head) != ZLV_OK) {
        return ZLV_ERROR;
    }

    return zlv_map_wildcards(&hash, &ctx->keys.dns_wc_tail, &combined->wc_tail);
}

} // namespace

void *
zlv_map_create_conf(zlv_conf_t *cf)
{
    auto *mcf = (zlv_map_conf_t *) zlv_palloc(cf->pool, sizeof(zlv_map_conf_t));
    if (mcf == nullptr) {
        return nullptr;
    }

    // The record is not cleared by zlv_palloc, so each field needs its unset mark here.
    mcf->hash_max_size = ZLV_CONF_UNSET_UINT;
    mcf->hash_bucket_size = ZLV_CONF_UNSET_UINT;

    return mcf;
}

// Redirects the parser to zlv_map_line and the temporary pool, reads the block, restores the
// parser and builds the hashes. Once the pool exists, every path leaves through the label that
// destroys it.
char *
zlv_map_block(zlv_conf_t *cf, zlv_map_conf_t *mcf, const zlv_map_ops_t *ops, zlv_map_block_t *block)
{
    if (mcf->hash_max_size == ZLV_CONF_UNSET_UINT) {
        mcf->hash_max_size = 2048;
    }

    if (mcf->hash_bucket_size == ZLV_CONF_UNSET_UINT) {
        mcf->hash_bucket_size = zlv_cacheline_size;
    } else {
        mcf->hash_bucket_size = zlv_align(mcf->hash_bucket_size, zlv_cacheline_size);
    }

    // The duplicate default test, both option flags and the tables of absent key kinds rely on
    // these zeros.
    zlv_memzero(block, sizeof(zlv_map_block_t));

    if (zlv_array_init(&block->regexes, cf->pool, 2, ops->regex_size) != ZLV_OK) {
        return ZLV_CONF_ERROR;
    }

    zlv_pool_t *pool = zlv_create_pool(16384, cf->log);
    if (pool == nullptr) {
        return ZLV_CONF_ERROR;
    }

    zlv_map_conf_ctx_t ctx;
    zlv_memzero(&ctx, sizeof(zlv_map_conf_ctx_t));

    char *rv = ZLV_CONF_ERROR;
    // Serves both as the enclosing level for the callbacks and as the state to restore, so it must
    // stay unmodified until parsing ends.
    zlv_conf_t save = *cf;

    ctx.keys.pool = cf->pool;
    ctx.keys.temp_pool = pool;
    ctx.temp_pool = pool;
    ctx.cf = &save;
    ctx.block = block;
    ctx.ops = ops;

    if (zlv_hash_keys_array_init(&ctx.keys, ZLV_HASH_LARGE) != ZLV_OK) {
        // No variable with an initialiser may be declared between here and the label, because C++
        // rejects a jump past it.
        goto done;
    }

    ctx.values_hash = (zlv_array_t *) zlv_pcalloc(pool, sizeof(zlv_array_t) * ctx.keys.hsize);
    if (ctx.values_hash == nullptr) {
        goto done;
    }

    // From here until the restore, whatever is allocated from cf->pool dies with the block, which
    // is why keys and patterns are copied through ctx->cf->pool.
    cf->pool = pool;
    cf->ctx = &ctx;
    cf->handler = zlv_map_line;
    cf->handler_data = &ctx;

    rv = zlv_conf_parse(cf, nullptr);

    *cf = save;

    // Built only after cf is restored, because the tables are allocated from cf->pool and would
    // otherwise be destroyed with the temporary pool below.
    if (rv == ZLV_CONF_OK && zlv_map_build(cf, mcf, &ctx) != ZLV_OK) {
        rv = ZLV_CONF_ERROR;
    }

done:

    zlv_destroy_pool(pool);

    return rv;
}

// Looks up a lower-cased copy and leaves `match` unchanged. Null means no key or no memory, which
// the caller cannot tell apart. Regexes and the default value are not consulted.
void *
zlv_map_find_key(zlv_hash_combined_t *hash, zlv_str_t *match, zlv_pool_t *pool)
{
    // An empty text needs no copy, so it is looked up with hash 0 and cannot fail for lack of
    // memory.
    if (match->len == 0) {
        return zlv_hash_find_combined(hash, 0, match->data, 0);
    }

    auto *low = (u_char *) zlv_pnalloc(pool, match->len);
    if (low == nullptr) {
        return nullptr;
    }

    zlv_uint_t key = zlv_hash_strlow(low, match->data, match->len);

    return zlv_hash_find_combined(hash, key, low, match->len);
}
