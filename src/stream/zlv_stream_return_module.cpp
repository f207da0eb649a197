// zlv_stream_return_module.cpp -- `return`: a server whose content is one
// text (with variables) sent to the client, after which the session ends.
// The client's data is never read; a client that takes nothing for five
// seconds ends the session.
#include "stream/zlv_stream.h"

// Sends one evaluated text to the client and closes the session. The directive compiles the text
// and makes zlv_stream_return_handler the server's content handler. That handler evaluates the
// text for the session, wraps it in a single buffer and calls the write handler directly for the
// first attempt; write events call it again while output is still buffered. Each pass through the
// write handler either finalizes the session or leaves it waiting on the write event with a timer
// running.
struct zlv_stream_return_srv_conf_t {
    zlv_stream_complex_value_t text;
};

struct zlv_stream_return_ctx_t {
    // The chain still to be handed to the filters; null after the first successful pass.
    zlv_chain_t *out;
};

// In milliseconds, and restarted on progress, so it limits a stall and not the whole transfer: a
// client that takes some bytes every four seconds is not cut off.
static constexpr zlv_msec_t ZLV_STREAM_RETURN_SEND_TIMEOUT = 5000;

static char *zlv_stream_return(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);
static void *zlv_stream_return_create_srv_conf(zlv_conf_t *cf);

static zlv_command_t zlv_stream_return_commands[] = {
    {zlv_string("return"), ZLV_STREAM_SRV_CONF | ZLV_CONF_TAKE1, zlv_stream_return,
     ZLV_STREAM_SRV_CONF_OFFSET, 0, nullptr},
    zlv_null_command};

static zlv_stream_module_t zlv_stream_return_module_ctx = {
    nullptr, nullptr, nullptr, nullptr, zlv_stream_return_create_srv_conf, nullptr};

zlv_module_t zlv_stream_return_module = {ZLV_MODULE_V1,
                                         &zlv_stream_return_module_ctx,
                                         zlv_stream_return_commands,
                                         ZLV_STREAM_MODULE,
                                         nullptr,
                                         nullptr,
                                         nullptr,
                                         nullptr,
                                         nullptr,
                                         nullptr,
                                         nullptr,
                                         ZLV_MODULE_V1_PADDING};

static void
zlv_stream_return_write_handler(zlv_event_t *ev)
{
    zlv_connection_t *c = (zlv_connection_t *) ev->data;
    auto *s = (zlv_stream_session_t *) c->data;

    // Tested before any send, so an expired timer ends the session without another attempt. The
    // session status is still ZLV_STREAM_OK.
    if (ev->timedout) {
        zlv_connection_error(c, ZLV_ETIMEDOUT, "connection timed out");
        zlv_stream_finalize_session(s, ZLV_STREAM_OK);
        return;
    }

    auto *ctx = (zlv_stream_return_ctx_t *) zlv_stream_get_module_ctx(s, zlv_stream_return_module);
    // Taken before the send, to tell below whether this pass moved any bytes.
    off_t sent = c->sent;

    // On later passes ctx->out is null, and the call only pushes on what earlier passes left
    // buffered.
    if (zlv_stream_top_filter(s, ctx->out, 1) == ZLV_ERROR) {
        zlv_stream_finalize_session(s, ZLV_STREAM_INTERNAL_SERVER_ERROR);
        return;
    }

    // Without this the next write event would submit the same text again.
    ctx->out = nullptr;

    // Finalizing while data is still buffered would cut off the end of the text.
    if (!c->buffered) {
        zlv_log_debug(ZLV_LOG_DEBUG_STREAM, c->log, 0, "stream return done sending");
        zlv_stream_finalize_session(s, ZLV_STREAM_OK);
        return;
    }

    if (zlv_handle_write_event(ev, 0) != ZLV_OK) {
        zlv_stream_finalize_session(s, ZLV_STREAM_INTERNAL_SERVER_ERROR);
        return;
    }

    // The timer restarts only if bytes went out. If sent goes from 0 to 4000, a new 5000 ms
    // begins; a wakeup that leaves it at 4000 keeps the old deadline, so empty wakeups cannot
    // prolong a stalled session. The second test starts the timer when none is running, even if
    // the first pass sent nothing.
    if (c->sent != sent || !ev->timer_set) {
        if (ev->timer_set) {
            zlv_event_del_timer(ev);
        }
        zlv_event_add_timer(ev, ZLV_STREAM_RETURN_SEND_TIMEOUT);
    }
}

static void
zlv_stream_return_handler(zlv_stream_session_t *s)
{
    zlv_connection_t *c = s->connection;

    c->log->action = "returning text";

    auto *rscf = (zlv_stream_return_srv_conf_t *) zlv_stream_get_module_srv_conf(
        s, zlv_stream_return_module);

    zlv_str_t text;

    if (zlv_stream_complex_value(s, &rscf->text, &text) != ZLV_OK) {
        zlv_stream_finalize_session(s, ZLV_STREAM_INTERNAL_SERVER_ERROR);
        return;
    }

    zlv_log_debug(ZLV_LOG_DEBUG_STREAM, c->log, 0, "stream return text: \"%V\"", &text);

    // Variables can make the text empty for one session and not another; there is then nothing to
    // send, and no buffer is built.
    if (text.len == 0) {
        zlv_stream_finalize_session(s, ZLV_STREAM_OK);
        return;
    }

    auto *ctx = (zlv_stream_return_ctx_t *) zlv_pcalloc(c->pool, sizeof(zlv_stream_return_ctx_t));
    auto *b = (zlv_buf_t *) zlv_pcalloc(c->pool, sizeof(zlv_buf_t));
    zlv_chain_t *cl = zlv_alloc_chain_link(c->pool);

    // One test covers all three, since whatever was allocated belongs to the connection's pool and
    // needs no separate release.
    if (ctx == nullptr || b == nullptr || cl == nullptr) {
        zlv_stream_finalize_session(s, ZLV_STREAM_INTERNAL_SERVER_ERROR);
        return;
    }

    b->memory = 1;
    // The buffer points at the evaluated text without copying it: for "hello", last is pos + 5.
    // last_buf marks it as the end of the output.
    b->pos = text.data;
    b->last = text.data + text.len;
    b->last_buf = 1;

    cl->buf = b;
    cl->next = nullptr;

    ctx->out = cl;
    // The context must be in place before the write handler runs, which uses it without a null
    // test.
    zlv_stream_set_ctx(s, ctx, zlv_stream_return_module);

    c->write->handler = zlv_stream_return_write_handler;

    // This may finalize the session, so nothing after it may touch s or c.
    zlv_stream_return_write_handler(c->write);
}

static void *
zlv_stream_return_create_srv_conf(zlv_conf_t *cf)
{
    return zlv_pcalloc(cf->pool, sizeof(zlv_stream_return_srv_conf_t));
}

static char *
zlv_stream_return(zlv_conf_t *cf, zlv_command_t *cmd, void *conf)
{
    auto *rscf = (zlv_stream_return_srv_conf_t *) conf;

    // The data pointer doubles as the "already given" flag, which works because the configuration
    // is created zeroed.
    if (rscf->text.value.data) {
        return (char *) "is duplicate";
    }

    auto *value = (zlv_str_t *) cf->args->elts;

    zlv_stream_compile_complex_value_t ccv;
    zlv_memzero(&ccv, sizeof(ccv));
    ccv.cf = cf;
    ccv.value = &value[1];
    ccv.complex_value = &rscf->text;

    if (zlv_stream_compile_complex_value(&ccv) != ZLV_OK) {
        return ZLV_CONF_ERROR;
    }

    // A literal empty text still counts as given.
    if (rscf->text.value.data == nullptr) {
        rscf->text.value.data = (u_char *) "";
    }

    auto *cscf = (zlv_stream_core_srv_conf_t *) zlv_stream_conf_get_module_srv_conf(
        cf, zlv_stream_core_module);

    // Set only once the text has compiled; it replaces whatever content handler the server had.
    cscf->handler = zlv_stream_return_handler;

    return ZLV_CONF_OK;
}
