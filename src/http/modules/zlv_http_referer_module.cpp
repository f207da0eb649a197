// zlv_http_referer_module.cpp -- `valid_referers` and the variable
// `invalid_referer`: empty when the request's Referer names an allowed site,
// "1" when it does not.
//
// Allowed hosts (exact, "*.example.com"/".example.com" head wildcards and
// "www.example.*" tail wildcards, each optionally with a URI prefix) go
// into one combined hash per level; regular expressions are tried after
// the hash misses. "none" accepts a missing header, "blocked" a header that
// is not an http or https URL, "server_names" adds the server's own names.
//
// Subtle: the host is cut at the first "/" or ":" and lower-cased into a
// 256-byte buffer while its key is computed; a longer host is invalid even
// when listed. URI prefixes compare byte-exactly, hosts ignore case. The
// module acts only through the variable; it has no phase handler.
#include "core/zlv_core.h"
#include "http/zlv_http.h"

// Builds a table of permitted referring hosts while the configuration is read and consults it when
// the variable is evaluated for a request. The directive handler collects plain names and
// wildcards as keys and compiles patterns into a separate list. The merge step then adds the
// server's own names if asked, turns the keys into lookup tables and drops the key set. From then
// on the variable handler just reads the merged settings: it cuts the host out of the header,
// looks it up, and falls back to the patterns. The merge must therefore have run before the
// variable is read, both to build the tables and to replace the unset markers.
extern zlv_module_t zlv_http_referer_module;

namespace {

// The hash value of a host listed without a URI prefix; wildcard tables
// need values aligned to 4 bytes.
void *const ZLV_HTTP_REFERER_NO_URI_PART = (void *) 4;

// A host of exactly 256 bytes still fits; the 257th byte makes the referer invalid.
constexpr size_t ZLV_HTTP_REFERER_HOST_MAX = 256;

// One level's settings. During parsing the names sit in keys and the flags and lists may hold
// unset markers; after the merge, hash holds the tables, keys is null and a list without entries
// is nullptr.
struct zlv_http_referer_conf_t {
    zlv_hash_combined_t hash;

    // Patterns from "~" parameters, run against the referer text after the scheme, so host, port
    // and path can all take part in a match.
    zlv_array_t *regex;             // zlv_regex_elt_t
    // Patterns borrowed from the server's own names, run against the lower-cased host alone. They
    // are kept apart from regex because the subject string differs.
    zlv_array_t *server_name_regex; // zlv_regex_elt_t

    zlv_flag_t no_referer;
    zlv_flag_t blocked_referer;
    // Read by the merge of the same level and not inherited. A level without its own
    // valid_referers gets the names through the parent's finished tables.
    zlv_flag_t server_names;

    // Non-null means valid_referers was given at this level, even if it listed nothing but a
    // keyword or a pattern. The merge uses this to choose between inheriting and building.
    zlv_hash_keys_arrays_t *keys;

    zlv_uint_t referer_hash_max_size;
    zlv_uint_t referer_hash_bucket_size;
};

char *zlv_http_valid_referers(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);
void *zlv_http_referer_create_conf(zlv_conf_t *cf);
char *zlv_http_referer_merge_conf(zlv_conf_t *cf, void *parent, void *child);
zlv_int_t zlv_http_referer_add_variables(zlv_conf_t *cf);

// None of the directives is accepted at the main http level. The two size directives are stored by
// the generic number setter through their field offset, while valid_referers has offset 0 because
// its handler works on the whole structure.
zlv_command_t zlv_http_referer_commands[] = {

    {zlv_string("valid_referers"), ZLV_HTTP_SRV_CONF | ZLV_HTTP_LOC_CONF | ZLV_CONF_1MORE,
     zlv_http_valid_referers, ZLV_HTTP_LOC_CONF_OFFSET, 0, nullptr},

    {zlv_string("referer_hash_max_size"), ZLV_HTTP_SRV_CONF | ZLV_HTTP_LOC_CONF | ZLV_CONF_TAKE1,
     zlv_conf_set_num_slot, ZLV_HTTP_LOC_CONF_OFFSET,
     offsetof(zlv_http_referer_conf_t, referer_hash_max_size), nullptr},

    {zlv_string("referer_hash_bucket_size"), ZLV_HTTP_SRV_CONF | ZLV_HTTP_LOC_CONF | ZLV_CONF_TAKE1,
     zlv_conf_set_num_slot, ZLV_HTTP_LOC_CONF_OFFSET,
     offsetof(zlv_http_referer_conf_t, referer_hash_bucket_size), nullptr},

    zlv_null_command};

zlv_http_module_t zlv_http_referer_module_ctx = {
    zlv_http_referer_add_variables, // preconfiguration
    nullptr,                        // postconfiguration
    nullptr,                        // create main configuration
    nullptr,                        // init main configuration
    nullptr,                        // create server configuration
    nullptr,                        // merge server configuration
    zlv_http_referer_create_conf,   // create location configuration
    zlv_http_referer_merge_conf,    // merge location configuration
};

// The hash is searched first, then the server-name patterns, then the listed patterns, and the
// first match ends the search. The labels at the end write the value; a pattern error returns
// before that and leaves v unwritten.
zlv_int_t
zlv_http_referer_variable(zlv_http_request_t *r, zlv_http_variable_value_t *v, uintptr_t data)
{
    (void) data;

    auto *rlcf =
        (zlv_http_referer_conf_t *) zlv_http_get_module_loc_conf(r, zlv_http_referer_module);

    // With no table and no pattern there is nothing to check against, so the referer counts as
    // valid. The tests against nullptr rely on the merge having replaced the unset markers in both
    // lists.
    if (rlcf->hash.hash.buckets == nullptr && rlcf->hash.wc_head == nullptr
        && rlcf->hash.wc_tail == nullptr && rlcf->regex == nullptr
        && rlcf->server_name_regex == nullptr)
    {
        // C++ forbids jumping into the scope of initialised variables. The locals below sit in a
        // block of their own so that this jump passes over their whole scope.
        goto valid;
    }

    {
        // This is the missing header only. A header that is present but empty has length 0 and
        // takes the blocked path below.
        if (r->headers_in.referer == nullptr) {
            if (rlcf->no_referer) {
                goto valid;
            }
            goto invalid;
        }

        size_t len = r->headers_in.referer->value.len;
        u_char *ref = r->headers_in.referer->value.data;

        if (len < sizeof("http://i.ru") - 1) {
            goto blocked;
        }

        if (zlv_strncasecmp(ref, (u_char *) "http://", 7) == 0) {
            ref += 7;
            len -= 7;

        } else if (zlv_strncasecmp(ref, (u_char *) "https://", 8) == 0) {
            ref += 8;
            len -= 8;

        } else {
            goto blocked;
        }

        // From here ref and len describe the text after the scheme, and last bounds each scan, so
        // no terminating zero is needed.
        u_char *last = ref + len;
        u_char buf[ZLV_HTTP_REFERER_HOST_MAX];
        zlv_uint_t key = 0;
        size_t i = 0;
        u_char *p;

        for (p = ref; p < last; p++) {
            if (*p == '/' || *p == ':') {
                break;
            }

            if (i == ZLV_HTTP_REFERER_HOST_MAX) {
                goto invalid;
            }

            buf[i] = zlv_tolower(*p);
            // The key is built from the lower-cased bytes and has to agree with zlv_hash_key_lc,
            // which the merge step gives to the table builder. Changing one side alone would make
            // lookups miss.
            key = zlv_hash(key, buf[i]);
            i++;
        }

        void *uri = zlv_hash_find_combined(&rlcf->hash, key, buf, (size_t) (p - ref));

        // A host found in the tables is decided here and does not reach the patterns, even when
        // its URI prefix fails to match.
        if (uri) {
            // past a port, to the path
            while (p < last && *p != '/') {
                p++;
            }

            // The marker is not a real pointer, so it must be recognised before uri is used as a
            // zlv_str_t.
            if (uri == ZLV_HTTP_REFERER_NO_URI_PART) {
                goto valid;
            }

            auto *u = (zlv_str_t *) uri;

            // A plain prefix test: with "/path" listed, both "/path/x" and "/pathology" pass. The
            // length is compared first so that zlv_memcmp cannot read past the end of the header.
            if ((size_t) (last - p) < u->len || zlv_memcmp(p, u->data, u->len) != 0) {
                goto invalid;
            }

            goto valid;
        }

        if (rlcf->server_name_regex) {
            zlv_str_t host;
            // p still marks the end of the host here, since the branch that moves it on to the
            // path always leaves the function.
            host.len = (size_t) (p - ref);
            host.data = buf;

            zlv_int_t rc = zlv_regex_exec_array(rlcf->server_name_regex, &host, r->connection->log);
            if (rc == ZLV_OK) {
                goto valid;
            }
            if (rc == ZLV_ERROR) {
                return rc;
            }
        }

        if (rlcf->regex) {
            zlv_str_t referer;
            referer.len = len;
            referer.data = ref;

            zlv_int_t rc = zlv_regex_exec_array(rlcf->regex, &referer, r->connection->log);
            if (rc == ZLV_OK) {
                goto valid;
            }
            if (rc == ZLV_ERROR) {
                return rc;
            }
        }

        goto invalid;
    }

blocked:

    // Without the flag control falls through to invalid, so the order of these labels matters.
    if (rlcf->blocked_referer) {
        goto valid;
    }

invalid:

    *v = zlv_http_variable_true_value;
    return ZLV_OK;

valid:

    *v = zlv_http_variable_null_value;
    return ZLV_OK;
}

// Adds a host, with the URI prefix that follows it when there is one.
char *
zlv_http_add_referer(zlv_conf_t *cf, zlv_hash_keys_arrays_t *keys, zlv_str_t *value, zlv_str_t *uri)
{
    void *data;

    // A name without a prefix gets the shared marker, which the variable handler accepts with
    // whatever path follows.
    if (uri == nullptr || uri->len == 0) {
        data = ZLV_HTTP_REFERER_NO_URI_PART;

    } else {
        // The caller's uri is a local variable, so the string header is copied to the pool to
        // outlive the call. The characters are not copied and still belong to the configuration
        // argument.
        auto *u = (zlv_str_t *) zlv_palloc(cf->pool, sizeof(zlv_str_t));
        if (u == nullptr) {
            return ZLV_CONF_ERROR;
        }

        *u = *uri;
        data = u;
    }

    // The wildcard flag lets one call take exact names and wildcards alike; the merge step later
    // finds them in separate arrays. Failures other than ZLV_DECLINED and ZLV_BUSY return an error
    // without a message.
    zlv_int_t rc = zlv_hash_add_key(keys, value, data, ZLV_HASH_WILDCARD_KEY);

    if (rc == ZLV_OK) {
        return ZLV_CONF_OK;
    }

    if (rc == ZLV_DECLINED) {
        zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "invalid hostname or wildcard \"%V\"", value);
    }

    if (rc == ZLV_BUSY) {
        zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "conflicting parameter \"%V\"", value);
    }

    return ZLV_CONF_ERROR;
}

// Compiles a "~" parameter and appends it to this level's list. The caller has already checked
// that the first byte is the tilde.
char *
zlv_http_add_regex_referer(zlv_conf_t *cf, zlv_http_referer_conf_t *rlcf, zlv_str_t *name)
{
    // A length of 1 means the tilde stands alone, leaving no pattern to compile.
    if (name->len == 1) {
        zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "empty regex in \"%V\"", name);
        return ZLV_CONF_ERROR;
    }

    // The list starts as the unset marker, not nullptr, so it must be created before the first
    // push. Leaving the marker in place when no pattern is given is what lets the merge inherit
    // the parent's list.
    if (rlcf->regex == ZLV_CONF_UNSET_PTR) {
        rlcf->regex = zlv_array_create(cf->pool, 2, sizeof(zlv_regex_elt_t));
        if (rlcf->regex == nullptr) {
            return ZLV_CONF_ERROR;
        }
    }

    auto *re = (zlv_regex_elt_t *) zlv_array_push(rlcf->regex);
    if (re == nullptr) {
        return ZLV_CONF_ERROR;
    }

    // rc.err points into this stack buffer, so a compile error has to be logged before the
    // function returns.
    u_char errstr[ZLV_MAX_CONF_ERRSTR];

    zlv_regex_compile_t rc;
    zlv_memzero(&rc, sizeof(zlv_regex_compile_t));

    // The tilde is skipped: "~\.example\." is compiled as "\.example\.".
    rc.pattern.len = name->len - 1;
    rc.pattern.data = name->data + 1;
    rc.pool = cf->pool;
    rc.options = ZLV_REGEX_CASELESS;
    rc.err.len = ZLV_MAX_CONF_ERRSTR;
    rc.err.data = errstr;

    if (zlv_regex_compile(&rc) != ZLV_OK) {
        zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "%V", &rc.err);
        return ZLV_CONF_ERROR;
    }

    re->regex = rc.regex;
    re->name = name->data;

    return ZLV_CONF_OK;
}

// Sorts each parameter into a keyword flag, a pattern or a host with an optional URI prefix. No
// table is built here, because server names and inherited sizes are not settled until the merge.
char *
zlv_http_valid_referers(zlv_conf_t *cf, zlv_command_t *cmd, void *conf)
{
    auto *rlcf = (zlv_http_referer_conf_t *) conf;
    (void) cmd;

    // Created once per level, so a repeated directive at the same level adds to the same set.
    if (rlcf->keys == nullptr) {
        rlcf->keys =
            (zlv_hash_keys_arrays_t *) zlv_pcalloc(cf->temp_pool, sizeof(zlv_hash_keys_arrays_t));
        if (rlcf->keys == nullptr) {
            return ZLV_CONF_ERROR;
        }

        // The structure itself comes from the temporary pool, but the arrays inside it are given
        // the configuration pool.
        rlcf->keys->pool = cf->pool;
        rlcf->keys->temp_pool = cf->pool;

        if (zlv_hash_keys_array_init(rlcf->keys, ZLV_HASH_SMALL) != ZLV_OK) {
            return ZLV_CONF_ERROR;
        }
    }

    auto *value = (zlv_str_t *) cf->args->elts;

    // Element 0 is the directive's own name.
    for (zlv_uint_t i = 1; i < cf->args->nelts; i++) {
        if (value[i].len == 0) {
            zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "invalid referer \"%V\"", &value[i]);
            return ZLV_CONF_ERROR;
        }

        // The keywords must match exactly, including case; other spellings go on to be treated as
        // host names. zlv_strcmp takes no length, so the arguments must end in a zero byte.
        if (zlv_strcmp(value[i].data, "none") == 0) {
            rlcf->no_referer = 1;
            continue;
        }

        if (zlv_strcmp(value[i].data, "blocked") == 0) {
            rlcf->blocked_referer = 1;
            continue;
        }

        if (zlv_strcmp(value[i].data, "server_names") == 0) {
            rlcf->server_names = 1;
            continue;
        }

        // Tested before the search for a slash, since a pattern may contain slashes that do not
        // start a URI prefix.
        if (value[i].data[0] == '~') {
            if (zlv_http_add_regex_referer(cf, rlcf, &value[i]) != ZLV_CONF_OK) {
                return ZLV_CONF_ERROR;
            }
            continue;
        }

        zlv_str_t uri;
        uri.len = 0;
        uri.data = nullptr;

        zlv_str_t host = value[i];

        // "example.com/img" gives a host of length 11 and the prefix "/img" of length 4. The slash
        // stays in the prefix because the request side compares from the slash as well.
        for (size_t n = 0; n < value[i].len; n++) {
            if (value[i].data[n] == '/') {
                uri.len = value[i].len - n;
                uri.data = value[i].data + n;
                host.len = n;
                break;
            }
        }

        if (zlv_http_add_referer(cf, rlcf->keys, &host, &uri) != ZLV_CONF_OK) {
            return ZLV_CONF_ERROR;
        }
    }

    return ZLV_CONF_OK;
}

void *
zlv_http_referer_create_conf(zlv_conf_t *cf)
{
    auto *conf = (zlv_http_referer_conf_t *) zlv_pcalloc(cf->pool, sizeof(zlv_http_referer_conf_t));
    if (conf == nullptr) {
        return nullptr;
    }

    // hash: empty; keys: none; server_names: 0 unless given
    conf->regex = (zlv_array_t *) ZLV_CONF_UNSET_PTR;
    // The unset markers let the merge tell a setting that was not given from one that is 0 or
    // nullptr.
    conf->server_name_regex = (zlv_array_t *) ZLV_CONF_UNSET_PTR;
    conf->no_referer = ZLV_CONF_UNSET;
    conf->blocked_referer = ZLV_CONF_UNSET;
    conf->referer_hash_max_size = ZLV_CONF_UNSET_UINT;
    conf->referer_hash_bucket_size = ZLV_CONF_UNSET_UINT;

    return conf;
}

// Sort callback for the wildcard arrays. It compares the key text without lengths, so the keys
// must be zero-terminated.
int
zlv_http_cmp_referer_wildcards(const void *one, const void *two)
{
    auto *first = (const zlv_hash_key_t *) one;
    auto *second = (const zlv_hash_key_t *) two;

    return (int) zlv_dns_strcmp(first->key.data, second->key.data);
}

// Either inherits the parent's finished tables or builds new ones from this level's keys; the two
// sets of names are never combined.
char *
zlv_http_referer_merge_conf(zlv_conf_t *cf, void *parent, void *child)
{
    auto *prev = (zlv_http_referer_conf_t *) parent;
    auto *conf = (zlv_http_referer_conf_t *) child;

    if (conf->keys == nullptr) {
        // The structure is copied but the tables are shared with the parent, so the parent must
        // have been merged first.
        conf->hash = prev->hash;

        zlv_conf_merge_ptr_value(conf->regex, prev->regex, nullptr);
        zlv_conf_merge_ptr_value(conf->server_name_regex, prev->server_name_regex, nullptr);
        zlv_conf_merge_value(conf->no_referer, prev->no_referer, 0);
        zlv_conf_merge_value(conf->blocked_referer, prev->blocked_referer, 0);
        // No table is built in this branch; the sizes are settled so that levels below can inherit
        // them.
        zlv_conf_merge_uint_value(conf->referer_hash_max_size, prev->referer_hash_max_size, 2048);
        zlv_conf_merge_uint_value(conf->referer_hash_bucket_size, prev->referer_hash_bucket_size,
                                  64);

        return ZLV_CONF_OK;
    }

    // Done at merge time because server_name may follow valid_referers in the configuration, when
    // the directive handler could not yet have seen it.
    if (conf->server_names == 1) {
        auto *cscf = (zlv_http_core_srv_conf_t *) zlv_http_conf_get_module_srv_conf(
            cf, zlv_http_core_module);

        auto *sn = (zlv_http_server_name_t *) cscf->server_names.elts;

        for (zlv_uint_t n = 0; n < cscf->server_names.nelts; n++) {
            if (sn[n].regex) {
                if (conf->server_name_regex == ZLV_CONF_UNSET_PTR) {
                    conf->server_name_regex =
                        zlv_array_create(cf->pool, 2, sizeof(zlv_regex_elt_t));
                    if (conf->server_name_regex == nullptr) {
                        return ZLV_CONF_ERROR;
                    }
                }

                auto *re = (zlv_regex_elt_t *) zlv_array_push(conf->server_name_regex);
                if (re == nullptr) {
                    return ZLV_CONF_ERROR;
                }

                // The regex already compiled for the server name is shared, not compiled again.
                re->regex = sn[n].regex->regex;
                re->name = sn[n].name.data;
                continue;
            }

            // a server without server_name has the empty name, which no
            // referer host can equal and the hash would refuse
            if (sn[n].name.len == 0) {
                continue;
            }

            if (zlv_http_add_referer(cf, conf->keys, &sn[n].name, nullptr) != ZLV_CONF_OK) {
                return ZLV_CONF_ERROR;
            }
        }
    }

    // Runs after the server names were added, so they count as referers here. Patterns do not
    // count: "none" together with nothing but a "~" parameter is refused.
    if ((conf->no_referer == 1 || conf->blocked_referer == 1) && conf->keys->keys.nelts == 0
        && conf->keys->dns_wc_head.nelts == 0 && conf->keys->dns_wc_tail.nelts == 0)
    {
        zlv_log_error(ZLV_LOG_EMERG, cf->log, 0,
                      "the \"none\" or \"blocked\" referers are specified "
                      "in the \"valid_referers\" directive "
                      "without any valid referer");
        return ZLV_CONF_ERROR;
    }

    zlv_conf_merge_uint_value(conf->referer_hash_max_size, prev->referer_hash_max_size, 2048);
    zlv_conf_merge_uint_value(conf->referer_hash_bucket_size, prev->referer_hash_bucket_size, 64);
    // Rounds the size up to a multiple of the cache line: with 64-byte lines, 64 stays 64 and 100
    // becomes 128.
    conf->referer_hash_bucket_size = zlv_align(conf->referer_hash_bucket_size, zlv_cacheline_size);

    zlv_hash_init_t hash;
    hash.key = zlv_hash_key_lc;
    hash.max_size = conf->referer_hash_max_size;
    hash.bucket_size = conf->referer_hash_bucket_size;
    hash.name = (char *) "referer_hash";
    hash.pool = cf->pool;

    if (conf->keys->keys.nelts) {
        // The exact table is built in place inside conf, unlike the wildcard tables, whose builder
        // hands its result back through hash.hash.
        hash.hash = &conf->hash.hash;
        hash.temp_pool = nullptr;

        if (zlv_hash_init(&hash, (zlv_hash_key_t *) conf->keys->keys.elts, conf->keys->keys.nelts)
            != ZLV_OK)
        {
            return ZLV_CONF_ERROR;
        }
    }

    if (conf->keys->dns_wc_head.nelts) {
        zlv_qsort(conf->keys->dns_wc_head.elts, (size_t) conf->keys->dns_wc_head.nelts,
                  sizeof(zlv_hash_key_t), zlv_http_cmp_referer_wildcards);

        // Must be reset before each wildcard build, as the field still holds the pointer from the
        // previous table.
        hash.hash = nullptr;
        hash.temp_pool = cf->temp_pool;

        if (zlv_hash_wildcard_init(&hash, (zlv_hash_key_t *) conf->keys->dns_wc_head.elts,
                                   conf->keys->dns_wc_head.nelts)
            != ZLV_OK)
        {
            return ZLV_CONF_ERROR;
        }

        conf->hash.wc_head = (zlv_hash_wildcard_t *) hash.hash;
    }

    if (conf->keys->dns_wc_tail.nelts) {
        zlv_qsort(conf->keys->dns_wc_tail.elts, (size_t) conf->keys->dns_wc_tail.nelts,
                  sizeof(zlv_hash_key_t), zlv_http_cmp_referer_wildcards);

        hash.hash = nullptr;
        hash.temp_pool = cf->temp_pool;

        if (zlv_hash_wildcard_init(&hash, (zlv_hash_key_t *) conf->keys->dns_wc_tail.elts,
                                   conf->keys->dns_wc_tail.nelts)
            != ZLV_OK)
        {
            return ZLV_CONF_ERROR;
        }

        conf->hash.wc_tail = (zlv_hash_wildcard_t *) hash.hash;
    }

    // Unlike the hash, the pattern lists are inherited even when this level has its own
    // valid_referers, provided it added no patterns of that kind.
    zlv_conf_merge_ptr_value(conf->regex, prev->regex, nullptr);
    zlv_conf_merge_ptr_value(conf->server_name_regex, prev->server_name_regex, nullptr);

    // These two flags are not inherited by a level with its own list: "none" on the server does
    // not carry over to a location that says "valid_referers example.com".
    if (conf->no_referer == ZLV_CONF_UNSET) {
        conf->no_referer = 0;
    }

    if (conf->blocked_referer == ZLV_CONF_UNSET) {
        conf->blocked_referer = 0;
    }

    // The key set lives in the temporary pool and has been turned into tables, so no pointer to it
    // is kept.
    conf->keys = nullptr;

    return ZLV_CONF_OK;
}

// Registers the name with a handler alone, so nothing is computed until the variable is read.
zlv_int_t
zlv_http_referer_add_variables(zlv_conf_t *cf)
{
    zlv_str_t name = zlv_string("invalid_referer");

    zlv_http_variable_t *var = zlv_http_add_variable(cf, &name, ZLV_HTTP_VAR_CHANGEABLE);
    if (var == nullptr) {
        return ZLV_ERROR;
    }

    var->get_handler = zlv_http_referer_variable;

    return ZLV_OK;
}

} // namespace

// The process and thread hooks stay empty because the tables are built during configuration and
// requests only read them.
zlv_module_t zlv_http_referer_module = {ZLV_MODULE_V1,
                                        &zlv_http_referer_module_ctx, // module context
                                        zlv_http_referer_commands,    // module directives
                                        ZLV_HTTP_MODULE,              // module type
                                        nullptr,                      // init master
                                        nullptr,                      // init module
                                        nullptr,                      // init process
                                        nullptr,                      // init thread
                                        nullptr,                      // exit thread
                                        nullptr,                      // exit process
                                        nullptr,                      // exit master
                                        ZLV_MODULE_V1_PADDING};
