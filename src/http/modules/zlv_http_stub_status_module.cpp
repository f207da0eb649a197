// zlv_http_stub_status_module.cpp -- `stub_status`: a short plain-text page
// of the connection and request counters, and the variables
// $connections_active, $connections_reading, $connections_writing and
// $connections_waiting.
//
// The counters belong to the event core and the HTTP core, which change
// them atomically (in the instance's shared zone when there are workers).
// They are read one by one without a lock, so the page is a snapshot whose
// numbers need not agree with each other. The variables are not cacheable:
// every use in a request reads the counter anew.
//
// Subtle: the page's lines end in LF only, and the first, third and fourth
// line keep a space before it; readers of the page split on spaces.
#include "core/zlv_core.h"
#include "event/zlv_event.h"
#include "http/zlv_http.h"

extern zlv_module_t zlv_http_stub_status_module;

namespace {

// The largest page: the fixed text and seven counters of up to 10 digits.
constexpr size_t ZLV_HTTP_STUB_STATUS_SIZE =
    sizeof("Active connections:  \n") - 1 + ZLV_INT32_LEN
    + sizeof("server accepts handled requests\n") - 1 + sizeof("    \n") - 1 + 3 * ZLV_INT32_LEN
    + sizeof("Reading:  Writing:  Waiting:  \n") - 1 + 3 * ZLV_INT32_LEN;

static_assert(ZLV_HTTP_STUB_STATUS_SIZE <= 170, "the status page fits its buffer");

char *zlv_http_set_stub_status(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);
zlv_int_t zlv_http_stub_status_add_variables(zlv_conf_t *cf);
zlv_int_t zlv_http_stub_status_variable(zlv_http_request_t *r, zlv_http_variable_value_t *v,
                                        uintptr_t data);

zlv_command_t zlv_http_status_commands[] = {

    {zlv_string("stub_status"),
     ZLV_HTTP_SRV_CONF | ZLV_HTTP_LOC_CONF | ZLV_CONF_NOARGS | ZLV_CONF_TAKE1,
     zlv_http_set_stub_status, 0, 0, nullptr},

    zlv_null_command};

zlv_http_module_t zlv_http_stub_status_module_ctx = {
    zlv_http_stub_status_add_variables, // preconfiguration
    nullptr,                            // postconfiguration
    nullptr,                            // create main configuration
    nullptr,                            // init main configuration
    nullptr,                            // create server configuration
    nullptr,                            // merge server configuration
    nullptr,                            // create location configuration
    nullptr,                            // merge location configuration
};

zlv_http_variable_t zlv_http_stub_status_vars[] = {

    {zlv_string("connections_active"), nullptr, zlv_http_stub_status_variable, 0,
     ZLV_HTTP_VAR_NOCACHEABLE, 0},

    {zlv_string("connections_reading"), nullptr, zlv_http_stub_status_variable, 1,
     ZLV_HTTP_VAR_NOCACHEABLE, 0},

    {zlv_string("connections_writing"), nullptr, zlv_http_stub_status_variable, 2,
     ZLV_HTTP_VAR_NOCACHEABLE, 0},

    {zlv_string("connections_waiting"), nullptr, zlv_http_stub_status_variable, 3,
     ZLV_HTTP_VAR_NOCACHEABLE, 0},

    zlv_http_null_variable};

zlv_int_t
zlv_http_stub_status_handler(zlv_http_request_t *r)
{
    if (!(r->method & (ZLV_HTTP_GET | ZLV_HTTP_HEAD))) {
        return ZLV_HTTP_NOT_ALLOWED;
    }

    zlv_int_t rc = zlv_http_discard_request_body(r);

    if (rc != ZLV_OK) {
        return rc;
    }

    r->headers_out.content_type_len = sizeof("text/plain") - 1;
    zlv_str_set(&r->headers_out.content_type, "text/plain");
    r->headers_out.content_type_lowcase = nullptr;

    zlv_buf_t *b = zlv_create_temp_buf(r->pool, 170);
    if (b == nullptr) {
        return ZLV_HTTP_INTERNAL_SERVER_ERROR;
    }

    zlv_atomic_uint_t ap = zlv_atomic_load(zlv_stat_accepted);
    zlv_atomic_uint_t hn = zlv_atomic_load(zlv_stat_handled);
    zlv_atomic_uint_t ac = zlv_atomic_load(zlv_stat_active);
    zlv_atomic_uint_t rq = zlv_atomic_load(zlv_stat_requests);
    zlv_atomic_uint_t rd = zlv_atomic_load(zlv_stat_reading);
    zlv_atomic_uint_t wr = zlv_atomic_load(zlv_stat_writing);
    zlv_atomic_uint_t wa = zlv_atomic_load(zlv_stat_waiting);

    u_char *last = b->last;

    last = zlv_sprintf(last, "Active connections: %uA \n", (unsigned) ac);
    last = zlv_cpymem(last, "server accepts handled requests\n",
                      sizeof("server accepts handled requests\n") - 1);
    last = zlv_sprintf(last, " %uA %uA %uA \n", (unsigned) ap, (unsigned) hn, (unsigned) rq);
    last = zlv_sprintf(last, "Reading: %uA Writing: %uA Waiting: %uA \n", (unsigned) rd,
                       (unsigned) wr, (unsigned) wa);

    assert(last <= b->end);

    b->last = last;
    b->last_buf = (r == r->main) ? 1 : 0;
    b->last_in_chain = 1;

    r->headers_out.status = ZLV_HTTP_OK;
    r->headers_out.content_length_n = (zlv_off_t) (b->last - b->pos);

    rc = zlv_http_send_header(r);

    if (rc == ZLV_ERROR || rc > ZLV_OK || r->header_only) {
        return rc;
    }

    zlv_chain_t out;
    out.buf = b;
    out.next = nullptr;

    return zlv_http_output_filter(r, &out);
}

zlv_int_t
zlv_http_stub_status_variable(zlv_http_request_t *r, zlv_http_variable_value_t *v, uintptr_t data)
{
    auto *p = (u_char *) zlv_pnalloc(r->pool, ZLV_INT32_LEN);
    if (p == nullptr) {
        return ZLV_ERROR;
    }

    zlv_atomic_uint_t value;

    switch (data) {
    case 0:
        value = zlv_atomic_load(zlv_stat_active);
        break;

    case 1:
        value = zlv_atomic_load(zlv_stat_reading);
        break;

    case 2:
        value = zlv_atomic_load(zlv_stat_writing);
        break;

    case 3:
        value = zlv_atomic_load(zlv_stat_waiting);
        break;

    default:
        value = 0;
        break;
    }

    v->len = (unsigned) (zlv_sprintf(p, "%uA", (unsigned) value) - p);
    v->valid = 1;
    v->no_cacheable = 0;
    v->not_found = 0;
    v->data = p;

    return ZLV_OK;
}

// The word after "stub_status" is accepted for old configurations and not
// used.
char *
zlv_http_set_stub_status(zlv_conf_t *cf, zlv_command_t *, void *)
{
    auto *clcf =
        (zlv_http_core_loc_conf_t *) zlv_http_conf_get_module_loc_conf(cf, zlv_http_core_module);

    clcf->handler = zlv_http_stub_status_handler;

    return ZLV_CONF_OK;
}

zlv_int_t
zlv_http_stub_status_add_variables(zlv_conf_t *cf)
{
    return zlv_http_add_variables(cf, zlv_http_stub_status_vars);
}

} // namespace

zlv_module_t zlv_http_stub_status_module = {
    ZLV_MODULE_V1,
    &zlv_http_stub_status_module_ctx,
    zlv_http_status_commands,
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
