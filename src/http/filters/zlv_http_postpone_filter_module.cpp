// zlv_http_postpone_filter_module.cpp -- keeps the output of a request and
// its subrequests in document order.
//
// Only the connection's active request (c->data) may send. Output of any
// other request is stored in its `postponed` list, beside entries that
// stand for subrequests started at that point. When the active request
// passes output, its stored parts go first, in order; when an entry of a
// subrequest comes up, that subrequest becomes active and is posted to run,
// and the walk stops until it has finished and handed the connection back.
// Everything that reaches the next filter is output of the main request.
//
// A subrequest whose output must stay in memory (for the modules that read
// it) sends nothing: its whole output is collected into one buffer, which
// becomes its `out` and is marked as the last buffer.
#include "core/zlv_core.h"
#include "http/zlv_http.h"

namespace {

zlv_int_t zlv_http_postpone_filter_init(zlv_conf_t *cf);

zlv_http_module_t zlv_http_postpone_filter_module_ctx = {
    nullptr,                       // preconfiguration
    zlv_http_postpone_filter_init, // postconfiguration
    nullptr,                       // create main configuration
    nullptr,                       // init main configuration
    nullptr,                       // create server configuration
    nullptr,                       // merge server configuration
    nullptr,                       // create location configuration
    nullptr,                       // merge location configuration
};

zlv_command_t zlv_http_postpone_filter_commands[] = {zlv_null_command};

zlv_http_output_body_filter_pt zlv_http_next_body_filter;

// Appends the links of `in` to the request's last stored output, or to a
// new entry when the last one stands for a subrequest. ZLV_OK or ZLV_ERROR.
zlv_int_t
zlv_http_postpone_filter_add(zlv_http_request_t *r, zlv_chain_t *in)
{
    zlv_http_postponed_request_t *pr, **ppr;

    if (r->postponed) {
        for (pr = r->postponed; pr->next; pr = pr->next) { /* void */
        }

        if (pr->request == nullptr) {
            return zlv_chain_add_copy(r->pool, &pr->out, in) == ZLV_OK ? ZLV_OK : ZLV_ERROR;
        }

        ppr = &pr->next;

    } else {
        ppr = &r->postponed;
    }

    pr = (zlv_http_postponed_request_t *) zlv_palloc(r->pool, sizeof(zlv_http_postponed_request_t));
    if (pr == nullptr) {
        return ZLV_ERROR;
    }

    pr->request = nullptr;
    pr->out = nullptr;
    pr->next = nullptr;
    *ppr = pr;

    return zlv_chain_add_copy(r->pool, &pr->out, in) == ZLV_OK ? ZLV_OK : ZLV_ERROR;
}

// The whole output of an in-memory subrequest into one buffer.
zlv_int_t
zlv_http_postpone_filter_in_memory(zlv_http_request_t *r, zlv_chain_t *in)
{
    zlv_connection_t *c = r->connection;

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, c->log, 0, "http postpone filter in memory");

    if (r->out == nullptr) {
        auto *clcf =
            (zlv_http_core_loc_conf_t *) zlv_http_get_module_loc_conf(r, zlv_http_core_module);

        size_t len;

        if (r->headers_out.content_length_n != -1) {
            if (r->headers_out.content_length_n < 0
                || r->headers_out.content_length_n
                       > (zlv_off_t) clcf->subrequest_output_buffer_size)
            {
                zlv_log_error(ZLV_LOG_ERR, c->log, 0, "too big subrequest response: %O",
                              r->headers_out.content_length_n);
                return ZLV_ERROR;
            }

            len = (size_t) r->headers_out.content_length_n;

        } else {
            len = clcf->subrequest_output_buffer_size;
        }

        zlv_buf_t *b = zlv_create_temp_buf(r->pool, len);
        if (b == nullptr) {
            return ZLV_ERROR;
        }

        b->last_buf = 1;

        r->out = zlv_alloc_chain_link(r->pool);
        if (r->out == nullptr) {
            return ZLV_ERROR;
        }

        r->out->buf = b;
        r->out->next = nullptr;
    }

    zlv_buf_t *b = r->out->buf;

    for (zlv_chain_t *cl = in; cl; cl = cl->next) {
        zlv_buf_t *ib = cl->buf;

        if (zlv_buf_special(ib)) {
            continue;
        }

        // The copy filter has read file data into memory for this request.
        size_t len = zlv_buf_in_memory(ib) ? (size_t) (ib->last - ib->pos) : 0;

        if (len > (size_t) (b->end - b->last)) {
            zlv_log_error(ZLV_LOG_ERR, c->log, 0, "too big subrequest response");
            return ZLV_ERROR;
        }

        zlv_log_debug(ZLV_LOG_DEBUG_HTTP, c->log, 0, "http postpone filter in memory %uz bytes",
                      len);

        if (len) {
            b->last = zlv_cpymem(b->last, ib->pos, len);
        }

        ib->pos = ib->last;
        ib->file_pos = ib->file_last;
    }

    return ZLV_OK;
}

zlv_int_t
zlv_http_postpone_filter(zlv_http_request_t *r, zlv_chain_t *in)
{
    zlv_connection_t *c = r->connection;

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, c->log, 0, "http postpone filter \"%V?%V\" %p", &r->uri,
                  &r->args, in);

    if (r->subrequest_in_memory) {
        return zlv_http_postpone_filter_in_memory(r, in);
    }

    if (r != c->data) {
        // Not this request's turn yet.
        if (in) {
            return zlv_http_postpone_filter_add(r, in);
        }

        return ZLV_OK;
    }

    if (r->postponed == nullptr) {
        if (in || c->buffered) {
            return zlv_http_next_body_filter(r->main, in);
        }

        return ZLV_OK;
    }

    if (in) {
        if (zlv_http_postpone_filter_add(r, in) != ZLV_OK) {
            return ZLV_ERROR;
        }
    }

    do {
        zlv_http_postponed_request_t *pr = r->postponed;

        if (pr->request) {
            zlv_log_debug(ZLV_LOG_DEBUG_HTTP, c->log, 0, "http postpone filter wake \"%V?%V\"",
                          &pr->request->uri, &pr->request->args);

            r->postponed = pr->next;

            c->data = pr->request;

            return zlv_http_post_request(pr->request, nullptr);
        }

        if (pr->out == nullptr) {
            zlv_log_error(ZLV_LOG_ALERT, c->log, 0, "http postpone filter NULL output");

        } else {
            zlv_log_debug(ZLV_LOG_DEBUG_HTTP, c->log, 0, "http postpone filter output \"%V?%V\"",
                          &r->uri, &r->args);

            if (zlv_http_next_body_filter(r->main, pr->out) == ZLV_ERROR) {
                return ZLV_ERROR;
            }
        }

        r->postponed = pr->next;

    } while (r->postponed);

    return ZLV_OK;
}

zlv_int_t
zlv_http_postpone_filter_init(zlv_conf_t *cf)
{
    zlv_http_next_body_filter = zlv_http_top_body_filter;
    zlv_http_top_body_filter = zlv_http_postpone_filter;

    return ZLV_OK;
}

} // namespace

zlv_module_t zlv_http_postpone_filter_module = {
    ZLV_MODULE_V1,
    &zlv_http_postpone_filter_module_ctx,
    zlv_http_postpone_filter_commands,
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
