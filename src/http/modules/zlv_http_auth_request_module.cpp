// zlv_http_auth_request_module.cpp -- `auth_request` and `auth_request_set`:
// the access decision is the status of a subrequest to a configured URI.
//
// The handler starts a waited, header-only subrequest that never reads the
// client's body, and returns ZLV_AGAIN; the phase engine calls it again
// once the subrequest is finalized, and its post-subrequest handler has
// then recorded the status. 2xx allows, 401 and 403 refuse (401 with the
// subrequest's WWW-Authenticate lines), anything else is an error.
//
// Subtle: the `auth_request_set` values are evaluated in the subrequest,
// so that its variables are the subrequest's, and stored before the status
// is judged, so an error page for 401 or 403 can use them.
#include "core/zlv_core.h"
#include "http/zlv_http.h"

// Turns the outcome of an internal request into an allow or refuse verdict for the main one. While
// the configuration is parsed, the two directive setters fill a location record, which merging
// then resolves against the outer level. At run time one context, allocated from the main
// request's pool, links the two passes of the handler: the first pass creates it and starts the
// subrequest, the completion callback writes the status and the done flag into it, and the second
// pass reads both. The context is attached to the main request only once everything else has
// succeeded, so its mere presence tells the handler which pass it is in.
extern zlv_module_t zlv_http_auth_request_module;

namespace {

// One `auth_request_set` line: `value` is evaluated against the subrequest, and the result goes
// into the slot `index` of the main request's variables.
struct zlv_http_auth_request_variable_t {
    zlv_int_t index;
    zlv_http_complex_value_t value;
};

struct zlv_http_auth_request_conf_t {
    // A null data pointer means the directive was not given at this level, while a non-null
    // pointer with zero length means it was switched off here.
    zlv_str_t uri;     // empty: off
    // Holds the unset marker until merging, which leaves either an array or null, so request-time
    // code needs to test only for null.
    zlv_array_t *vars; // zlv_http_auth_request_variable_t
};

// State of one main request's check. It comes from zeroed memory, so `done` stays 0 until the
// completion callback runs, and `status` has no meaning before then.
struct zlv_http_auth_request_ctx_t {
    zlv_uint_t done;
    zlv_uint_t status;
    // Kept after completion because the second pass still evaluates variables in it and copies its
    // challenge headers.
    zlv_http_request_t *subrequest;
};

char *zlv_http_auth_request(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);
char *zlv_http_auth_request_set(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);
void *zlv_http_auth_request_create_conf(zlv_conf_t *cf);
char *zlv_http_auth_request_merge_conf(zlv_conf_t *cf, void *parent, void *child);
zlv_int_t zlv_http_auth_request_init(zlv_conf_t *cf);

// The offset field is 0 in both entries because the setters receive the whole location record and
// pick the field themselves. Neither directive is accepted inside `limit_except`.
zlv_command_t zlv_http_auth_request_commands[] = {

    {zlv_string("auth_request"),
     ZLV_HTTP_MAIN_CONF | ZLV_HTTP_SRV_CONF | ZLV_HTTP_LOC_CONF | ZLV_CONF_TAKE1,
     zlv_http_auth_request, ZLV_HTTP_LOC_CONF_OFFSET, 0, nullptr},

    {zlv_string("auth_request_set"),
     ZLV_HTTP_MAIN_CONF | ZLV_HTTP_SRV_CONF | ZLV_HTTP_LOC_CONF | ZLV_CONF_TAKE2,
     zlv_http_auth_request_set, ZLV_HTTP_LOC_CONF_OFFSET, 0, nullptr},

    zlv_null_command};

zlv_http_module_t zlv_http_auth_request_module_ctx = {
    nullptr,                           // preconfiguration
    zlv_http_auth_request_init,        // postconfiguration
    nullptr,                           // create main configuration
    nullptr,                           // init main configuration
    nullptr,                           // create server configuration
    nullptr,                           // merge server configuration
    zlv_http_auth_request_create_conf, // create location configuration
    zlv_http_auth_request_merge_conf,  // merge location configuration
};

// Here `r` is the subrequest, while `data` is the main request's context. Only the response status
// is recorded; `rc` is handed back unchanged, so this callback does not alter how the subrequest
// ends.
zlv_int_t
zlv_http_auth_request_done(zlv_http_request_t *r, void *data, zlv_int_t rc)
{
    auto *ctx = (zlv_http_auth_request_ctx_t *) data;

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "auth request done s:%ui",
                  r->headers_out.status);

    ctx->done = 1;
    ctx->status = r->headers_out.status;

    return rc;
}

zlv_int_t
zlv_http_auth_request_set_variables(zlv_http_request_t *r, zlv_http_auth_request_conf_t *arcf,
                                    zlv_http_auth_request_ctx_t *ctx)
{
    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "auth request set variables");

    if (arcf->vars == nullptr) {
        return ZLV_OK;
    }

    auto *av = (zlv_http_auth_request_variable_t *) arcf->vars->elts;

    // Values are set in the order of the directives, so when two lines name the same variable the
    // later one wins. A failed evaluation stops the loop and leaves the earlier variables already
    // set.
    for (zlv_uint_t i = 0; i < arcf->vars->nelts; i++) {
        zlv_str_t val;

        if (zlv_http_complex_value(ctx->subrequest, &av[i].value, &val) != ZLV_OK) {
            return ZLV_ERROR;
        }

        zlv_http_variable_value_t v;
        // Zeroing first clears the flags that are not set below, `not_found` among them; otherwise
        // they would hold stack garbage.
        zlv_memzero(&v, sizeof(v));
        v.len = (unsigned) val.len;
        v.data = val.data;
        v.valid = 1;

        zlv_http_set_indexed_variable(r, (zlv_uint_t) av[i].index, &v);
    }

    return ZLV_OK;
}

// Copies the subrequest's WWW-Authenticate lines, in order, chained as one
// header of the main response.
zlv_int_t
zlv_http_auth_request_copy_challenge(zlv_http_request_t *r, zlv_http_request_t *sr)
{
    // `ph` points to the link to be filled next: first the head in `headers_out`, then the `next`
    // field of the last copy. With two challenges A and B, the head points to A, A's `next` to B,
    // and B's `next` stays null. With no match the head is left as it was.
    zlv_http_header_elt_t **ph = &r->headers_out.www_authenticate;

    for (zlv_list_part_t *part = &sr->headers_out.headers.part; part; part = part->next) {
        auto *header = (zlv_http_header_elt_t *) part->elts;

        for (zlv_uint_t i = 0; i < part->nelts; i++) {
            // An entry whose hash is 0 counts as removed and is skipped. The length test comes
            // first, so the case-insensitive comparison never runs past a shorter name.
            if (header[i].hash == 0 || header[i].key.len != sizeof("WWW-Authenticate") - 1
                || zlv_strncasecmp(header[i].key.data, (u_char *) "WWW-Authenticate",
                                   sizeof("WWW-Authenticate") - 1)
                       != 0)
            {
                continue;
            }

            auto *h = (zlv_http_header_elt_t *) zlv_list_push(&r->headers_out.headers);
            if (h == nullptr) {
                return ZLV_ERROR;
            }

            *h = header[i];
            // The struct copy also brought along the subrequest's own `next`, which must be cut or
            // the main response's chain would run into the subrequest's headers. The key and value
            // bytes stay shared by both.
            h->next = nullptr;

            *ph = h;
            ph = &h->next;
        }
    }

    return ZLV_OK;
}

// Runs at least twice for a checked request: without a context it starts the subrequest, with one
// it waits or judges.
zlv_int_t
zlv_http_auth_request_handler(zlv_http_request_t *r)
{
    auto *arcf = (zlv_http_auth_request_conf_t *) zlv_http_get_module_loc_conf(
        r, zlv_http_auth_request_module);

    if (arcf->uri.len == 0) {
        return ZLV_DECLINED;
    }

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "auth request handler");

    auto *ctx =
        (zlv_http_auth_request_ctx_t *) zlv_http_get_module_ctx(r, zlv_http_auth_request_module);

    if (ctx != nullptr) {
        // The handler can be entered again before the subrequest has ended; the context then keeps
        // it from starting a second one.
        if (!ctx->done) {
            return ZLV_AGAIN;
        }

        if (zlv_http_auth_request_set_variables(r, arcf, ctx) != ZLV_OK) {
            return ZLV_ERROR;
        }

        if (ctx->status == ZLV_HTTP_FORBIDDEN) {
            return (zlv_int_t) ctx->status;
        }

        if (ctx->status == ZLV_HTTP_UNAUTHORIZED) {
            if (zlv_http_auth_request_copy_challenge(r, ctx->subrequest) != ZLV_OK) {
                return ZLV_ERROR;
            }

            return (zlv_int_t) ctx->status;
        }

        // With the bounds at 200 and 300, a 204 passes, while a 302 or a 404 falls through to the
        // error below and becomes a 500. A status still at 0 ends there too.
        if (ctx->status >= ZLV_HTTP_OK && ctx->status < ZLV_HTTP_SPECIAL_RESPONSE) {
            return ZLV_OK;
        }

        zlv_log_error(ZLV_LOG_ERR, r->connection->log, 0, "auth request unexpected status: %ui",
                      ctx->status);

        return ZLV_HTTP_INTERNAL_SERVER_ERROR;
    }

    ctx = (zlv_http_auth_request_ctx_t *) zlv_pcalloc(r->pool, sizeof(zlv_http_auth_request_ctx_t));
    if (ctx == nullptr) {
        return ZLV_ERROR;
    }

    auto *ps =
        (zlv_http_post_subrequest_t *) zlv_palloc(r->pool, sizeof(zlv_http_post_subrequest_t));
    if (ps == nullptr) {
        return ZLV_ERROR;
    }

    // The callback gets the context through `data`, since the subrequest it runs for does not have
    // this context attached.
    ps->handler = zlv_http_auth_request_done;
    ps->data = ctx;

    zlv_http_request_t *sr;

    if (zlv_http_subrequest(r, &arcf->uri, nullptr, &sr, ps, ZLV_HTTP_SUBREQUEST_WAITED) != ZLV_OK)
    {
        return ZLV_ERROR;
    }

    // An empty body record: the subrequest must never read the client's
    // body, which the main request may still need.
    sr->request_body =
        (zlv_http_request_body_t *) zlv_pcalloc(r->pool, sizeof(zlv_http_request_body_t));
    if (sr->request_body == nullptr) {
        return ZLV_ERROR;
    }

    // Only the status and the headers matter to the check, so the subrequest's response body is
    // not sent.
    sr->header_only = 1;

    ctx->subrequest = sr;

    zlv_http_set_ctx(r, ctx, zlv_http_auth_request_module);

    return ZLV_AGAIN;
}

// Value of an `auth_request_set` variable read before the subrequest ran.
zlv_int_t
zlv_http_auth_request_variable(zlv_http_request_t *r, zlv_http_variable_value_t *v, uintptr_t data)
{
    (void) data;

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "auth request variable");

    v->not_found = 1;

    return ZLV_OK;
}

char *
zlv_http_auth_request(zlv_conf_t *cf, zlv_command_t *cmd, void *conf)
{
    auto *arcf = (zlv_http_auth_request_conf_t *) conf;
    (void) cmd;

    // Testing the pointer instead of the length also catches a second directive after `off`, which
    // leaves a length of 0.
    if (arcf->uri.data != nullptr) {
        return (char *) "is duplicate";
    }

    auto *value = (zlv_str_t *) cf->args->elts;

    if (zlv_strcmp(value[1].data, "off") == 0) {
        arcf->uri.len = 0;
        // The non-null pointer marks the value as set, so merging keeps it and `off` in a location
        // stops the outer level's URI from being inherited.
        arcf->uri.data = (u_char *) "";
        return ZLV_CONF_OK;
    }

    arcf->uri = value[1];

    return ZLV_CONF_OK;
}

char *
zlv_http_auth_request_set(zlv_conf_t *cf, zlv_command_t *cmd, void *conf)
{
    auto *arcf = (zlv_http_auth_request_conf_t *) conf;
    (void) cmd;

    auto *value = (zlv_str_t *) cf->args->elts;

    if (value[1].data[0] != '$') {
        zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "invalid variable name \"%V\"", &value[1]);
        return ZLV_CONF_ERROR;
    }

    // Drops the `$` in place, so `$user` with length 5 becomes `user` with length 4, and both
    // variable calls below see the bare name.
    value[1].len--;
    value[1].data++;

    // The array is created by the first directive of a level; later ones append to it.
    if (arcf->vars == ZLV_CONF_UNSET_PTR) {
        arcf->vars = zlv_array_create(cf->pool, 1, sizeof(zlv_http_auth_request_variable_t));
        if (arcf->vars == nullptr) {
            return ZLV_CONF_ERROR;
        }
    }

    auto *av = (zlv_http_auth_request_variable_t *) zlv_array_push(arcf->vars);
    if (av == nullptr) {
        return ZLV_CONF_ERROR;
    }

    zlv_http_variable_t *v =
        zlv_http_add_variable(cf, &value[1], ZLV_HTTP_VAR_CHANGEABLE | ZLV_HTTP_VAR_WEAK);
    if (v == nullptr) {
        return ZLV_CONF_ERROR;
    }

    av->index = zlv_http_get_variable_index(cf, &value[1]);
    if (av->index == ZLV_ERROR) {
        return ZLV_CONF_ERROR;
    }

    // A variable that already has a getter keeps it; the fallback is installed only where there is
    // none.
    if (v->get_handler == nullptr) {
        v->get_handler = zlv_http_auth_request_variable;
        v->data = (uintptr_t) av;
    }

    zlv_http_compile_complex_value_t ccv;
    zlv_memzero(&ccv, sizeof(zlv_http_compile_complex_value_t));

    ccv.cf = cf;
    ccv.value = &value[2];
    ccv.complex_value = &av->value;

    if (zlv_http_compile_complex_value(&ccv) != ZLV_OK) {
        return ZLV_CONF_ERROR;
    }

    return ZLV_CONF_OK;
}

void *
zlv_http_auth_request_create_conf(zlv_conf_t *cf)
{
    auto *conf = (zlv_http_auth_request_conf_t *) zlv_pcalloc(cf->pool,
                                                              sizeof(zlv_http_auth_request_conf_t));
    if (conf == nullptr) {
        return nullptr;
    }

    // uri: no data means unset
    conf->vars = (zlv_array_t *) ZLV_CONF_UNSET_PTR;

    return conf;
}

char *
zlv_http_auth_request_merge_conf(zlv_conf_t *cf, void *parent, void *child)
{
    (void) cf;
    auto *prev = (zlv_http_auth_request_conf_t *) parent;
    auto *conf = (zlv_http_auth_request_conf_t *) child;

    zlv_conf_merge_str_value(conf->uri, prev->uri, "");
    // The list is inherited whole or not at all: a level with any `auth_request_set` of its own
    // takes none from the level above.
    zlv_conf_merge_ptr_value(conf->vars, prev->vars, nullptr);

    return ZLV_CONF_OK;
}

zlv_int_t
zlv_http_auth_request_init(zlv_conf_t *cf)
{
    // Without any of its directives the handler declines every request.
    if (!zlv_module_configured(cf->cycle, &zlv_http_auth_request_module)) {
        return ZLV_OK;
    }

    return zlv_http_add_phase_handler(cf, ZLV_HTTP_ACCESS_PHASE, zlv_http_auth_request_handler);
}

} // namespace

zlv_module_t zlv_http_auth_request_module = {ZLV_MODULE_V1,
                                             &zlv_http_auth_request_module_ctx, // module context
                                             zlv_http_auth_request_commands,    // module directives
                                             ZLV_HTTP_MODULE,                   // module type
                                             nullptr,                           // init master
                                             nullptr,                           // init module
                                             nullptr,                           // init process
                                             nullptr,                           // init thread
                                             nullptr,                           // exit thread
                                             nullptr,                           // exit process
                                             nullptr,                           // exit master
                                             ZLV_MODULE_V1_PADDING};
