// zlv_http_headers_filter_module.cpp -- configured response headers
// (`add_header`), trailers (`add_trailer`) and the expiry headers Expires
// and Cache-Control (`expires`) of main requests.
//
// Everything is added only to responses of a "safe" status (2xx and 3xx
// that a cache or a client may keep), unless an entry is marked "always";
// the expiry headers have no such mark. A few header names have setters of
// their own, because the response keeps a pointer to their line: ETag,
// Last-Modified and Age replace the response's line (an empty value removes
// it), Cache-Control and Link add one more line to the chain of that name;
// any other name simply adds a line, and an empty value adds nothing.
//
// Subtle: one add_header (or add_trailer) at a level hides all those of the
// enclosing levels; the lists are inherited whole or not at all. An expires
// value with variables is parsed per response, and a value that does not
// parse then leaves the response without expiry headers, silently. Trailers
// only make the chunked filter below switch to chunked framing; their
// values are evaluated when the last buffer passes.
#include "core/zlv_core.h"
#include "http/zlv_http.h"

#include <string_view>

extern zlv_module_t zlv_http_headers_filter_module;

namespace {

enum zlv_http_expires_e : uint32_t {
    ZLV_HTTP_EXPIRES_OFF = 0,
    ZLV_HTTP_EXPIRES_EPOCH = 1,
    ZLV_HTTP_EXPIRES_MAX = 2,
    ZLV_HTTP_EXPIRES_ACCESS = 3,
    ZLV_HTTP_EXPIRES_MODIFIED = 4,
    ZLV_HTTP_EXPIRES_DAILY = 5,
    ZLV_HTTP_EXPIRES_UNSET = 6,
};

static_assert(sizeof(zlv_http_expires_e) == 4, "a 32-bit enumeration");

struct zlv_http_header_val_t;

// Puts one evaluated add_header value into the response; ZLV_OK or
// ZLV_ERROR.
typedef zlv_int_t (*zlv_http_set_header_pt)(zlv_http_request_t *r, zlv_http_header_val_t *hv,
                                            zlv_str_t *value);

struct zlv_http_header_val_t {
    zlv_http_complex_value_t value;
    zlv_str_t key;
    zlv_http_set_header_pt handler; // none for trailers
    zlv_uint_t offset;              // of the line pointer in zlv_http_headers_out_t
    zlv_uint_t always;
};

struct zlv_http_headers_conf_t {
    zlv_http_expires_e expires;
    zlv_time_t expires_time;
    zlv_http_complex_value_t *expires_value;
    zlv_array_t *headers;
    zlv_array_t *trailers;
};

struct zlv_http_set_header_t {
    zlv_str_t name;
    zlv_uint_t offset;
    zlv_http_set_header_pt handler;
};

zlv_int_t zlv_http_add_header(zlv_http_request_t *r, zlv_http_header_val_t *hv, zlv_str_t *value);
zlv_int_t zlv_http_add_multi_header_lines(zlv_http_request_t *r, zlv_http_header_val_t *hv,
                                          zlv_str_t *value);
zlv_int_t zlv_http_set_response_header(zlv_http_request_t *r, zlv_http_header_val_t *hv,
                                       zlv_str_t *value);
zlv_int_t zlv_http_set_last_modified(zlv_http_request_t *r, zlv_http_header_val_t *hv,
                                     zlv_str_t *value);

#define zlv_http_out_offset(field) offsetof(zlv_http_headers_out_t, field)

zlv_http_set_header_t zlv_http_set_headers[] = {
    {zlv_string("Cache-Control"), zlv_http_out_offset(cache_control),
     zlv_http_add_multi_header_lines},
    {zlv_string("Link"), zlv_http_out_offset(link), zlv_http_add_multi_header_lines},
    {zlv_string("Last-Modified"), zlv_http_out_offset(last_modified), zlv_http_set_last_modified},
    {zlv_string("ETag"), zlv_http_out_offset(etag), zlv_http_set_response_header},
    {zlv_string("Age"), zlv_http_out_offset(age), zlv_http_set_response_header},
    {zlv_null_string, 0, nullptr}};

void *zlv_http_headers_create_conf(zlv_conf_t *cf);
char *zlv_http_headers_merge_conf(zlv_conf_t *cf, void *parent, void *child);
zlv_int_t zlv_http_headers_filter_init(zlv_conf_t *cf);
char *zlv_http_headers_expires(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);
char *zlv_http_headers_add(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);

constexpr zlv_uint_t ZLV_HTTP_HEADERS_CONF =
    ZLV_HTTP_MAIN_CONF | ZLV_HTTP_SRV_CONF | ZLV_HTTP_LOC_CONF | ZLV_HTTP_LOCATION_IF_CONF;

zlv_command_t zlv_http_headers_filter_commands[] = {

    {zlv_string("expires"), ZLV_HTTP_HEADERS_CONF | ZLV_CONF_TAKE12, zlv_http_headers_expires,
     ZLV_HTTP_LOC_CONF_OFFSET, 0, nullptr},

    {zlv_string("add_header"), ZLV_HTTP_HEADERS_CONF | ZLV_CONF_TAKE23, zlv_http_headers_add,
     ZLV_HTTP_LOC_CONF_OFFSET, offsetof(zlv_http_headers_conf_t, headers), nullptr},

    {zlv_string("add_trailer"), ZLV_HTTP_HEADERS_CONF | ZLV_CONF_TAKE23, zlv_http_headers_add,
     ZLV_HTTP_LOC_CONF_OFFSET, offsetof(zlv_http_headers_conf_t, trailers), nullptr},

    zlv_null_command};

zlv_http_module_t zlv_http_headers_filter_module_ctx = {
    nullptr,                      // preconfiguration
    zlv_http_headers_filter_init, // postconfiguration
    nullptr,                      // create main configuration
    nullptr,                      // init main configuration
    nullptr,                      // create server configuration
    nullptr,                      // merge server configuration
    zlv_http_headers_create_conf, // create location configuration
    zlv_http_headers_merge_conf,  // merge location configuration
};

zlv_http_output_header_filter_pt zlv_http_next_header_filter;
zlv_http_output_body_filter_pt zlv_http_next_body_filter;

// The statuses whose responses get the configured headers.
bool
zlv_http_headers_safe_status(zlv_uint_t status)
{
    switch (status) {
    case ZLV_HTTP_OK:
    case ZLV_HTTP_CREATED:
    case ZLV_HTTP_NO_CONTENT:
    case ZLV_HTTP_PARTIAL_CONTENT:
    case ZLV_HTTP_MOVED_PERMANENTLY:
    case ZLV_HTTP_MOVED_TEMPORARILY:
    case ZLV_HTTP_SEE_OTHER:
    case ZLV_HTTP_NOT_MODIFIED:
    case ZLV_HTTP_TEMPORARY_REDIRECT:
    case ZLV_HTTP_PERMANENT_REDIRECT:
        return true;
    default:
        return false;
    }
}

inline bool
zlv_http_headers_word(const zlv_str_t *v, std::string_view word)
{
    return v->len == word.size() && zlv_memcmp(v->data, word.data(), word.size()) == 0;
}

// Parses an expiry time into *expires (which holds the kind so far, access
// or modified) and *expires_time. None, or the error text.
const char *
zlv_http_parse_expires(const zlv_str_t *value, zlv_http_expires_e *expires,
                       zlv_time_t *expires_time)
{
    if (*expires != ZLV_HTTP_EXPIRES_MODIFIED) {
        if (zlv_http_headers_word(value, "epoch")) {
            *expires = ZLV_HTTP_EXPIRES_EPOCH;
            return nullptr;
        }

        if (zlv_http_headers_word(value, "max")) {
            *expires = ZLV_HTTP_EXPIRES_MAX;
            return nullptr;
        }

        if (zlv_http_headers_word(value, "off")) {
            *expires = ZLV_HTTP_EXPIRES_OFF;
            return nullptr;
        }
    }

    zlv_str_t v = *value;
    bool minus = false;

    if (v.len && v.data[0] == '@') {
        if (*expires == ZLV_HTTP_EXPIRES_MODIFIED) {
            return "daily time cannot be used with \"modified\" parameter";
        }

        *expires = ZLV_HTTP_EXPIRES_DAILY;
        v.data++;
        v.len--;

    } else if (v.len && v.data[0] == '+') {
        v.data++;
        v.len--;

    } else if (v.len && v.data[0] == '-') {
        minus = true;
        v.data++;
        v.len--;
    }

    zlv_int_t t = zlv_parse_time(&v, 1);

    if (t == ZLV_ERROR) {
        return "invalid value";
    }

    if (*expires == ZLV_HTTP_EXPIRES_DAILY && t > 24 * 60 * 60) {
        return "daily time value must be less than 24 hours";
    }

    *expires_time = minus ? -(zlv_time_t) t : (zlv_time_t) t;

    return nullptr;
}

// A new line of the response's header list with the given name.
zlv_http_header_elt_t *
zlv_http_headers_push(zlv_list_t *list, const zlv_str_t &key)
{
    auto *h = (zlv_http_header_elt_t *) zlv_list_push(list);
    if (h == nullptr) {
        return nullptr;
    }

    h->hash = 1;
    h->key = key;
    h->value.len = 0;
    h->value.data = nullptr;
    h->lowcase_key = nullptr;
    h->next = nullptr;

    return h;
}

zlv_int_t
zlv_http_set_expires(zlv_http_request_t *r, zlv_http_headers_conf_t *conf)
{
    zlv_http_expires_e expires = conf->expires;
    zlv_time_t expires_time = conf->expires_time;

    if (conf->expires_value) {
        zlv_str_t value;

        if (zlv_http_complex_value(r, conf->expires_value, &value) != ZLV_OK) {
            return ZLV_ERROR;
        }

        if (zlv_http_parse_expires(&value, &expires, &expires_time) != nullptr) {
            return ZLV_OK;
        }

        if (expires == ZLV_HTTP_EXPIRES_OFF) {
            return ZLV_OK;
        }
    }

    zlv_http_headers_out_t *out = &r->headers_out;

    // An age counted by someone else means nothing next to our expiry.
    if (out->age) {
        out->age->hash = 0;
        out->age = nullptr;
    }

    zlv_http_header_elt_t *e = out->expires;

    if (e == nullptr) {
        e = zlv_http_headers_push(&out->headers, zlv_string("Expires"));
        if (e == nullptr) {
            return ZLV_ERROR;
        }

        out->expires = e;
    }

    e->value.len = ZLV_HTTP_TIME_LEN;

    zlv_http_header_elt_t *cc = out->cache_control;

    if (cc) {
        // Only the first line is sent, with our value.
        for (zlv_http_header_elt_t *h = cc->next; h; h = h->next) {
            h->hash = 0;
        }

        cc->next = nullptr;

    } else {
        cc = zlv_http_headers_push(&out->headers, zlv_string("Cache-Control"));
        if (cc == nullptr) {
            e->hash = 0;
            out->expires = nullptr;
            return ZLV_ERROR;
        }

        out->cache_control = cc;
    }

    if (expires == ZLV_HTTP_EXPIRES_EPOCH) {
        zlv_str_set(&e->value, "Thu, 01 Jan 1970 00:00:01 GMT");
        zlv_str_set(&cc->value, "no-cache");
        return ZLV_OK;
    }

    if (expires == ZLV_HTTP_EXPIRES_MAX) {
        zlv_str_set(&e->value, "Thu, 31 Dec 2037 23:55:55 GMT");
        zlv_str_set(&cc->value, "max-age=315360000");
        return ZLV_OK;
    }

    e->value.data = (u_char *) zlv_pnalloc(r->pool, ZLV_HTTP_TIME_LEN + 1);
    if (e->value.data == nullptr) {
        e->hash = 0;
        out->expires = nullptr;
        return ZLV_ERROR;
    }

    zlv_time_t now = zlv_time();

    if (expires_time == 0 && expires != ZLV_HTTP_EXPIRES_DAILY) {
        zlv_str_t date = zlv_cached_text(&zlv_cached_http_time);
        zlv_memcpy(e->value.data, date.data, ZLV_HTTP_TIME_LEN);
        e->value.data[ZLV_HTTP_TIME_LEN] = '\0';
        zlv_str_set(&cc->value, "max-age=0");
        return ZLV_OK;
    }

    zlv_time_t expires_at;
    zlv_time_t max_age;

    if (expires == ZLV_HTTP_EXPIRES_DAILY) {
        expires_at = zlv_next_time(expires_time);

        // The clock library could not place that time of day: the
        // response expires now rather than at a made-up moment.
        if (expires_at == -1) {
            expires_at = now;
        }

        max_age = expires_at - now;

    } else if (expires == ZLV_HTTP_EXPIRES_ACCESS || out->last_modified_time == -1) {
        expires_at = now + expires_time;
        max_age = expires_time;

    } else {
        expires_at = out->last_modified_time + expires_time;
        max_age = expires_at - now;
    }

    u_char *p = zlv_http_time(e->value.data, expires_at);
    *p = '\0';

    if (expires_time < 0 || max_age < 0) {
        zlv_str_set(&cc->value, "no-cache");
        return ZLV_OK;
    }

    cc->value.data = (u_char *) zlv_pnalloc(r->pool, sizeof("max-age=") + ZLV_INT64_LEN);
    if (cc->value.data == nullptr) {
        cc->hash = 0;
        out->cache_control = nullptr;
        return ZLV_ERROR;
    }

    p = zlv_sprintf(cc->value.data, "max-age=%T%Z", max_age);
    cc->value.len = (size_t) (p - 1 - cc->value.data);

    return ZLV_OK;
}

zlv_int_t
zlv_http_add_header(zlv_http_request_t *r, zlv_http_header_val_t *hv, zlv_str_t *value)
{
    if (value->len == 0) {
        return ZLV_OK;
    }

    zlv_http_header_elt_t *h = zlv_http_headers_push(&r->headers_out.headers, hv->key);
    if (h == nullptr) {
        return ZLV_ERROR;
    }

    h->value = *value;

    return ZLV_OK;
}

inline zlv_http_header_elt_t **
zlv_http_headers_line_pointer(zlv_http_request_t *r, zlv_http_header_val_t *hv)
{
    return (zlv_http_header_elt_t **) ((char *) &r->headers_out + hv->offset);
}

zlv_int_t
zlv_http_add_multi_header_lines(zlv_http_request_t *r, zlv_http_header_val_t *hv, zlv_str_t *value)
{
    if (value->len == 0) {
        return ZLV_OK;
    }

    zlv_http_header_elt_t *h = zlv_http_headers_push(&r->headers_out.headers, hv->key);
    if (h == nullptr) {
        return ZLV_ERROR;
    }

    h->value = *value;

    zlv_http_header_elt_t **ph = zlv_http_headers_line_pointer(r, hv);

    while (*ph) {
        ph = &(*ph)->next;
    }

    *ph = h;

    return ZLV_OK;
}

zlv_int_t
zlv_http_set_response_header(zlv_http_request_t *r, zlv_http_header_val_t *hv, zlv_str_t *value)
{
    zlv_http_header_elt_t **ph = zlv_http_headers_line_pointer(r, hv);
    zlv_http_header_elt_t *h = *ph;

    if (value->len == 0) {
        if (h) {
            h->hash = 0;
            *ph = nullptr;
        }

        return ZLV_OK;
    }

    if (h == nullptr) {
        h = zlv_http_headers_push(&r->headers_out.headers, hv->key);
        if (h == nullptr) {
            return ZLV_ERROR;
        }

        *ph = h;
    }

    h->hash = 1;
    h->key = hv->key;
    h->value = *value;

    return ZLV_OK;
}

zlv_int_t
zlv_http_set_last_modified(zlv_http_request_t *r, zlv_http_header_val_t *hv, zlv_str_t *value)
{
    if (zlv_http_set_response_header(r, hv, value) != ZLV_OK) {
        return ZLV_ERROR;
    }

    // Conditional requests compare with the time the client will see.
    r->headers_out.last_modified_time =
        value->len ? zlv_parse_http_time(value->data, value->len) : -1;

    return ZLV_OK;
}

zlv_int_t
zlv_http_headers_filter(zlv_http_request_t *r)
{
    if (r != r->main) {
        return zlv_http_next_header_filter(r);
    }

    auto *conf =
        (zlv_http_headers_conf_t *) zlv_http_get_module_loc_conf(r, zlv_http_headers_filter_module);

    if (conf->expires == ZLV_HTTP_EXPIRES_OFF && conf->headers == nullptr
        && conf->trailers == nullptr) {
        return zlv_http_next_header_filter(r);
    }

    bool safe = zlv_http_headers_safe_status(r->headers_out.status);

    if (safe && conf->expires != ZLV_HTTP_EXPIRES_OFF) {
        if (zlv_http_set_expires(r, conf) != ZLV_OK) {
            return ZLV_ERROR;
        }
    }

    if (conf->headers) {
        auto *h = (zlv_http_header_val_t *) conf->headers->elts;

        for (zlv_uint_t i = 0; i < conf->headers->nelts; i++) {
            if (!safe && !h[i].always) {
                continue;
            }

            zlv_str_t value;

            if (zlv_http_complex_value(r, &h[i].value, &value) != ZLV_OK) {
                return ZLV_ERROR;
            }

            if (h[i].handler(r, &h[i], &value) != ZLV_OK) {
                return ZLV_ERROR;
            }
        }
    }

    if (conf->trailers) {
        if (safe) {
            r->expect_trailers = 1;

        } else {
            auto *t = (zlv_http_header_val_t *) conf->trailers->elts;

            for (zlv_uint_t i = 0; i < conf->trailers->nelts; i++) {
                if (t[i].always) {
                    r->expect_trailers = 1;
                    break;
                }
            }
        }
    }

    return zlv_http_next_header_filter(r);
}

zlv_int_t
zlv_http_trailers_filter(zlv_http_request_t *r, zlv_chain_t *in)
{
    if (in == nullptr) {
        return zlv_http_next_body_filter(r, in);
    }

    auto *conf =
        (zlv_http_headers_conf_t *) zlv_http_get_module_loc_conf(r, zlv_http_headers_filter_module);

    if (conf->trailers == nullptr || !r->expect_trailers || r->header_only) {
        return zlv_http_next_body_filter(r, in);
    }

    bool last = false;

    for (zlv_chain_t *cl = in; cl; cl = cl->next) {
        if (cl->buf->last_buf) {
            last = true;
            break;
        }
    }

    if (!last) {
        return zlv_http_next_body_filter(r, in);
    }

    bool safe = zlv_http_headers_safe_status(r->headers_out.status);

    auto *t = (zlv_http_header_val_t *) conf->trailers->elts;

    for (zlv_uint_t i = 0; i < conf->trailers->nelts; i++) {
        if (!safe && !t[i].always) {
            continue;
        }

        zlv_str_t value;

        if (zlv_http_complex_value(r, &t[i].value, &value) != ZLV_OK) {
            return ZLV_ERROR;
        }

        if (value.len == 0) {
            continue;
        }

        zlv_http_header_elt_t *h = zlv_http_headers_push(&r->headers_out.trailers, t[i].key);
        if (h == nullptr) {
            return ZLV_ERROR;
        }

        h->value = value;
    }

    return zlv_http_next_body_filter(r, in);
}

void *
zlv_http_headers_create_conf(zlv_conf_t *cf)
{
    auto *conf = (zlv_http_headers_conf_t *) zlv_pcalloc(cf->pool, sizeof(zlv_http_headers_conf_t));
    if (conf == nullptr) {
        return nullptr;
    }

    // No lists (none at this level), no expiry value.
    conf->expires = ZLV_HTTP_EXPIRES_UNSET;

    return conf;
}

char *
zlv_http_headers_merge_conf(zlv_conf_t *cf, void *parent, void *child)
{
    auto *prev = (zlv_http_headers_conf_t *) parent;
    auto *conf = (zlv_http_headers_conf_t *) child;

    if (conf->expires == ZLV_HTTP_EXPIRES_UNSET) {
        conf->expires = prev->expires;
        conf->expires_time = prev->expires_time;
        conf->expires_value = prev->expires_value;

        if (conf->expires == ZLV_HTTP_EXPIRES_UNSET) {
            conf->expires = ZLV_HTTP_EXPIRES_OFF;
        }
    }

    if (conf->headers == nullptr) {
        conf->headers = prev->headers;
    }

    if (conf->trailers == nullptr) {
        conf->trailers = prev->trailers;
    }

    return ZLV_CONF_OK;
}

zlv_int_t
zlv_http_headers_filter_init(zlv_conf_t *cf)
{
    // Without any of its directives the filter passes every response on:
    // it stays out of the chain.
    if (!zlv_module_configured(cf->cycle, &zlv_http_headers_filter_module)) {
        return ZLV_OK;
    }

    zlv_http_next_header_filter = zlv_http_top_header_filter;
    zlv_http_top_header_filter = zlv_http_headers_filter;

    zlv_http_next_body_filter = zlv_http_top_body_filter;
    zlv_http_top_body_filter = zlv_http_trailers_filter;

    return ZLV_OK;
}

char *
zlv_http_headers_expires(zlv_conf_t *cf, zlv_command_t *cmd, void *c)
{
    auto *conf = (zlv_http_headers_conf_t *) c;

    if (conf->expires != ZLV_HTTP_EXPIRES_UNSET) {
        return (char *) "is duplicate";
    }

    auto *value = (zlv_str_t *) cf->args->elts;
    zlv_uint_t n;

    if (cf->args->nelts == 2) {
        conf->expires = ZLV_HTTP_EXPIRES_ACCESS;
        n = 1;

    } else {
        if (!zlv_http_headers_word(&value[1], "modified")) {
            return (char *) "invalid value";
        }

        conf->expires = ZLV_HTTP_EXPIRES_MODIFIED;
        n = 2;
    }

    auto *cv = (zlv_http_complex_value_t *) zlv_palloc(cf->pool, sizeof(zlv_http_complex_value_t));
    if (cv == nullptr) {
        return ZLV_CONF_ERROR;
    }

    zlv_http_compile_complex_value_t ccv;
    zlv_memzero(&ccv, sizeof(zlv_http_compile_complex_value_t));

    ccv.cf = cf;
    ccv.value = &value[n];
    ccv.complex_value = cv;

    if (zlv_http_compile_complex_value(&ccv) != ZLV_OK) {
        return ZLV_CONF_ERROR;
    }

    if (cv->lengths != nullptr) {
        conf->expires_value = cv;
        return ZLV_CONF_OK;
    }

    const char *err = zlv_http_parse_expires(&value[n], &conf->expires, &conf->expires_time);
    if (err) {
        return (char *) err;
    }

    return ZLV_CONF_OK;
}

char *
zlv_http_headers_add(zlv_conf_t *cf, zlv_command_t *cmd, void *c)
{
    auto *conf = (zlv_http_headers_conf_t *) c;
    auto **list = (zlv_array_t **) ((char *) conf + cmd->offset);
    auto *value = (zlv_str_t *) cf->args->elts;

    if (*list == nullptr) {
        *list = zlv_array_create(cf->pool, 1, sizeof(zlv_http_header_val_t));
        if (*list == nullptr) {
            return ZLV_CONF_ERROR;
        }
    }

    auto *hv = (zlv_http_header_val_t *) zlv_array_push(*list);
    if (hv == nullptr) {
        return ZLV_CONF_ERROR;
    }

    zlv_memzero(hv, sizeof(zlv_http_header_val_t));

    hv->key = value[1];

    if (list == &conf->headers) {
        hv->handler = zlv_http_add_header;

        for (zlv_http_set_header_t *set = zlv_http_set_headers; set->name.len; set++) {
            if (hv->key.len == set->name.len
                && zlv_strncasecmp(hv->key.data, set->name.data, set->name.len) == 0)
            {
                hv->offset = set->offset;
                hv->handler = set->handler;
                break;
            }
        }
    }

    // An empty value stays an empty literal; anything else may hold
    // variables.
    if (value[2].len) {
        zlv_http_compile_complex_value_t ccv;
        zlv_memzero(&ccv, sizeof(zlv_http_compile_complex_value_t));

        ccv.cf = cf;
        ccv.value = &value[2];
        ccv.complex_value = &hv->value;

        if (zlv_http_compile_complex_value(&ccv) != ZLV_OK) {
            return ZLV_CONF_ERROR;
        }
    }

    if (cf->args->nelts == 3) {
        return ZLV_CONF_OK;
    }

    if (!zlv_http_headers_word(&value[3], "always")) {
        zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "invalid parameter \"%V\"", &value[3]);
        return ZLV_CONF_ERROR;
    }

    hv->always = 1;

    return ZLV_CONF_OK;
}

} // namespace

zlv_module_t zlv_http_headers_filter_module = {
    ZLV_MODULE_V1,
    &zlv_http_headers_filter_module_ctx,
    zlv_http_headers_filter_commands,
    ZLV_HTTP_MODULE,
    nullptr, // init_master
    nullptr, // init_module
    nullptr, // init_process
    nullptr, // init_thread
    nullptr, // exit_thread
    nullptr, // exit_process
    nullptr, // exit_master
    ZLV_MODULE_V1_PADDING,
};
