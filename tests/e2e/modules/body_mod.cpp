// body_mod.cpp -- a test-only HTTP module library (zlv_test_body.so) whose
// content handler reads the request body through
// zlv_http_read_client_request_body and answers what it got, so that the
// body paths can be proved end to end.
//
// Directive (location level):
//   body_read [unbuffered | reread | discard];
//       plain: the body is read buffered (in memory or in a temporary
//       file, as the client_body_* directives say); `unbuffered` sets
//       request_body_no_buffering and takes the buffers as they come;
//       `reread` does that and, while the body is still arriving, asks for
//       the body a second time (which must give nothing and leave the
//       connection to close); `discard` drops the body and answers at once.
//
// The answer is text/plain, one "name: value" line each:
//   length    bytes of body seen
//   hash      FNV-1a 64 of them, 16 hex digits
//   bufs      links in request_body->bufs when the body was complete
//   in_file   1 when bufs was one buffer that refers to the file
//   file      the temporary file's name, or "-"
//   decoded   headers_in.content_length_n afterwards (the decoded size of
//             a chunked body)
//   pieces    how many times the unbuffered consumer was handed data
//   mode      the mode
//
// Each time the handler has taken what arrived and waits for more of the
// body (plain and unbuffered reading), it logs "body_read waits for more of
// the body" at info, so that a test sends the rest only once the server
// waits for it.
//
// What is subtle:
// - The library is loaded after the static modules, so its module index
//   and configuration slots come from the http block like any module's.
// - The file is read back through its descriptor: unless the body is kept
//   (client_body_in_file_only), the name is already unlinked.
// - Only program symbols that the program itself uses resolve in the
//   library, so the digest is computed here rather than with the core's.
#include "core/zlv_core.h"
#include "event/zlv_event.h"
#include "http/zlv_http.h"

namespace {

enum body_mode_t { BODY_PLAIN, BODY_UNBUFFERED, BODY_REREAD, BODY_DISCARD };

constexpr const char *body_mode_names[] = {"plain", "unbuffered", "reread", "discard"};

struct body_loc_conf_t {
    zlv_uint_t mode;
};

// Per request: what the unbuffered consumer has seen so far.
struct body_ctx_t {
    zlv_off_t length;
    uint64_t hash;
    zlv_uint_t pieces;
    bool last;
};

constexpr uint64_t FNV_OFFSET = 0xcbf29ce484222325ULL;
constexpr uint64_t FNV_PRIME = 0x100000001b3ULL;

char *body_read(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);
void *body_create_loc_conf(zlv_conf_t *cf);

zlv_command_t body_commands[] = {{zlv_string("body_read"),
                                  ZLV_HTTP_LOC_CONF | ZLV_CONF_NOARGS | ZLV_CONF_TAKE1, body_read,
                                  ZLV_HTTP_LOC_CONF_OFFSET, 0, nullptr},
                                 zlv_null_command};

zlv_http_module_t body_module_ctx = {
    nullptr,              // preconfiguration
    nullptr,              // postconfiguration
    nullptr,              // create main configuration
    nullptr,              // init main configuration
    nullptr,              // create server configuration
    nullptr,              // merge server configuration
    body_create_loc_conf, // create location configuration
    nullptr,              // merge location configuration
};

} // namespace

zlv_module_t zlv_test_body_module = {ZLV_MODULE_V1,   &body_module_ctx, body_commands,
                                     ZLV_HTTP_MODULE, nullptr,          nullptr,
                                     nullptr,         nullptr,          nullptr,
                                     nullptr,         nullptr,          ZLV_MODULE_V1_PADDING};

zlv_module_t *zlv_modules[] = {&zlv_test_body_module, nullptr};
const char *zlv_module_names[] = {"zlv_test_body_module", nullptr};

namespace {

zlv_int_t body_handler(zlv_http_request_t *r);

void *
body_create_loc_conf(zlv_conf_t *cf)
{
    return zlv_pcalloc(cf->pool, sizeof(body_loc_conf_t));
}

char *
body_read(zlv_conf_t *cf, zlv_command_t *cmd, void *conf)
{
    auto blcf = (body_loc_conf_t *) conf;
    auto value = (zlv_str_t *) cf->args->elts;

    blcf->mode = BODY_PLAIN;

    if (cf->args->nelts == 2) {
        zlv_uint_t i;

        for (i = 0; i < sizeof(body_mode_names) / sizeof(body_mode_names[0]); i++) {
            if (value[1].len == zlv_strlen(body_mode_names[i])
                && zlv_strncmp(value[1].data, body_mode_names[i], value[1].len) == 0)
            {
                break;
            }
        }

        if (i == sizeof(body_mode_names) / sizeof(body_mode_names[0])) {
            zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "invalid body_read mode \"%V\"", &value[1]);
            return ZLV_CONF_ERROR;
        }

        blcf->mode = i;
    }

    auto clcf =
        (zlv_http_core_loc_conf_t *) zlv_http_conf_get_module_loc_conf(cf, zlv_http_core_module);
    clcf->handler = body_handler;

    return ZLV_CONF_OK;
}

body_loc_conf_t *
body_conf(zlv_http_request_t *r)
{
    return (body_loc_conf_t *) zlv_http_get_module_loc_conf(r, zlv_test_body_module);
}

body_ctx_t *
body_get_ctx(zlv_http_request_t *r)
{
    auto ctx = (body_ctx_t *) zlv_http_get_module_ctx(r, zlv_test_body_module);

    if (ctx == nullptr) {
        ctx = (body_ctx_t *) zlv_pcalloc(r->pool, sizeof(body_ctx_t));
        if (ctx == nullptr) {
            return nullptr;
        }
        ctx->hash = FNV_OFFSET;
        zlv_http_set_ctx(r, ctx, zlv_test_body_module);
    }

    return ctx;
}

void
body_hash(body_ctx_t *ctx, const u_char *p, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        ctx->hash ^= p[i];
        ctx->hash *= FNV_PRIME;
    }

    ctx->length += (zlv_off_t) n;
}

// Adds the bytes of one body buffer (memory, or a file range read back).
zlv_int_t
body_take(zlv_http_request_t *r, body_ctx_t *ctx, zlv_buf_t *b)
{
    if (b->in_file && !zlv_buf_in_memory(b)) {
        u_char chunk[4096];
        zlv_off_t pos = b->file_pos;

        while (pos < b->file_last) {
            size_t want = (size_t) zlv_min((zlv_off_t) sizeof(chunk), b->file_last - pos);
            ssize_t n = zlv_read_file(b->file, chunk, want, pos);

            if (n <= 0) {
                zlv_log_error(ZLV_LOG_ALERT, r->connection->log, zlv_errno,
                              "body_read: reading back \"%V\" failed", &b->file->name);
                return ZLV_ERROR;
            }

            body_hash(ctx, chunk, (size_t) n);
            pos += n;
        }

    } else if (b->pos) {
        body_hash(ctx, b->pos, (size_t) (b->last - b->pos));
    }

    if (b->last_buf) {
        ctx->last = true;
    }

    return ZLV_OK;
}

zlv_int_t
body_respond(zlv_http_request_t *r, body_ctx_t *ctx, zlv_uint_t bufs, bool in_file)
{
    zlv_http_request_body_t *rb = r->request_body;
    zlv_str_t none = zlv_string("-");
    zlv_str_t *file = &none;

    if (rb && rb->temp_file && rb->temp_file->file.name.len) {
        file = &rb->temp_file->file.name;
    }

    size_t len = 256 + file->len;

    zlv_buf_t *b = zlv_create_temp_buf(r->pool, len);
    if (b == nullptr) {
        return ZLV_HTTP_INTERNAL_SERVER_ERROR;
    }

    b->last = zlv_snprintf(b->last, len,
                           "length: %O\nhash: %016uXL\nbufs: %ui\nin_file: %d\nfile: %V\n"
                           "decoded: %O\npieces: %ui\nmode: %s\n",
                           ctx->length, ctx->hash, bufs, in_file ? 1 : 0, file,
                           r->headers_in.content_length_n, ctx->pieces,
                           body_mode_names[body_conf(r)->mode]);
    b->last_buf = (r == r->main) ? 1 : 0;
    b->last_in_chain = 1;

    r->headers_out.status = ZLV_HTTP_OK;
    r->headers_out.content_length_n = b->last - b->pos;
    zlv_str_set(&r->headers_out.content_type, "text/plain");
    r->headers_out.content_type_len = r->headers_out.content_type.len;

    zlv_int_t rc = zlv_http_send_header(r);

    if (rc == ZLV_ERROR || rc > ZLV_OK || r->header_only) {
        return rc;
    }

    zlv_chain_t out;
    out.buf = b;
    out.next = nullptr;

    return zlv_http_output_filter(r, &out);
}

// The post handler of a buffered read: the whole body is in bufs.
void
body_done(zlv_http_request_t *r)
{
    body_ctx_t *ctx = body_get_ctx(r);
    if (ctx == nullptr) {
        zlv_http_finalize_request(r, ZLV_HTTP_INTERNAL_SERVER_ERROR);
        return;
    }

    zlv_uint_t bufs = 0;
    bool in_file = false;
    zlv_http_request_body_t *rb = r->request_body;

    for (zlv_chain_t *cl = rb ? rb->bufs : nullptr; cl; cl = cl->next) {
        if (body_take(r, ctx, cl->buf) != ZLV_OK) {
            zlv_http_finalize_request(r, ZLV_HTTP_INTERNAL_SERVER_ERROR);
            return;
        }

        bufs++;
        in_file = cl->buf->in_file;
    }

    in_file = in_file && bufs == 1;

    zlv_http_finalize_request(r, body_respond(r, ctx, bufs, in_file));
}

// Takes whatever the unbuffered reader has put into bufs and marks it
// consumed, as a consumer that passes the body on does.
zlv_int_t
body_consume(zlv_http_request_t *r, body_ctx_t *ctx)
{
    zlv_http_request_body_t *rb = r->request_body;

    if (rb == nullptr || rb->bufs == nullptr) {
        return ZLV_OK;
    }

    ctx->pieces++;

    for (zlv_chain_t *cl = rb->bufs; cl; cl = cl->next) {
        if (body_take(r, ctx, cl->buf) != ZLV_OK) {
            return ZLV_ERROR;
        }

        cl->buf->pos = cl->buf->last;
    }

    rb->bufs = nullptr;

    return ZLV_OK;
}

void body_unbuffered_read(zlv_http_request_t *r);

void
body_log_waiting(zlv_http_request_t *r)
{
    zlv_log_error(ZLV_LOG_INFO, r->connection->log, 0, "body_read waits for more of the body");
}

// The post handler of a second read after an unbuffered one.
void
body_reread_done(zlv_http_request_t *r)
{
    body_ctx_t *ctx = body_get_ctx(r);
    if (ctx == nullptr) {
        zlv_http_finalize_request(r, ZLV_HTTP_INTERNAL_SERVER_ERROR);
        return;
    }

    zlv_uint_t bufs = 0;
    for (zlv_chain_t *cl = r->request_body ? r->request_body->bufs : nullptr; cl; cl = cl->next) {
        bufs++;
    }

    zlv_http_finalize_request(r, body_respond(r, ctx, bufs, false));
}

// Runs after every unbuffered step: the body complete, or more to wait for.
void
body_unbuffered_step(zlv_http_request_t *r)
{
    body_ctx_t *ctx = body_get_ctx(r);

    for (;;) {
        if (ctx == nullptr || body_consume(r, ctx) != ZLV_OK) {
            zlv_http_finalize_request(r, ZLV_HTTP_INTERNAL_SERVER_ERROR);
            return;
        }

        if (!r->reading_body) {
            zlv_http_finalize_request(r, body_respond(r, ctx, 0, false));
            return;
        }

        if (body_conf(r)->mode == BODY_REREAD) {
            zlv_int_t rc = zlv_http_read_client_request_body(r, body_reread_done);

            // That read took a reference of its own, which a content
            // handler would drop by returning ZLV_DONE.
            zlv_http_finalize_request(r, rc >= ZLV_HTTP_SPECIAL_RESPONSE ? rc : ZLV_DONE);
            return;
        }

        // A full read buffer stopped the reader until we took its bytes;
        // bytes already waiting would bring no new event under the
        // completion port, so read on at once. Otherwise a read is
        // outstanding or armed, and its event brings us back.
        zlv_buf_t *b = r->request_body->buf;

        if (b == nullptr || b->last != b->end) {
            break;
        }

        zlv_int_t rc = zlv_http_read_unbuffered_request_body(r);

        if (rc >= ZLV_HTTP_SPECIAL_RESPONSE) {
            zlv_http_finalize_request(r, rc);
            return;
        }
    }

    r->read_event_handler = body_unbuffered_read;
    body_log_waiting(r);
}

void
body_unbuffered_read(zlv_http_request_t *r)
{
    zlv_int_t rc = zlv_http_read_unbuffered_request_body(r);

    if (rc >= ZLV_HTTP_SPECIAL_RESPONSE) {
        zlv_http_finalize_request(r, rc);
        return;
    }

    body_unbuffered_step(r);
}

zlv_int_t
body_handler(zlv_http_request_t *r)
{
    body_loc_conf_t *blcf = body_conf(r);

    if (blcf->mode == BODY_DISCARD) {
        zlv_int_t rc = zlv_http_discard_request_body(r);
        if (rc != ZLV_OK) {
            return rc;
        }

        body_ctx_t *ctx = body_get_ctx(r);
        if (ctx == nullptr) {
            return ZLV_HTTP_INTERNAL_SERVER_ERROR;
        }

        return body_respond(r, ctx, 0, false);
    }

    zlv_http_client_body_handler_pt post = body_done;

    if (blcf->mode == BODY_UNBUFFERED || blcf->mode == BODY_REREAD) {
        r->request_body_no_buffering = 1;
        post = body_unbuffered_step;
    }

    zlv_int_t rc = zlv_http_read_client_request_body(r, post);

    if (rc >= ZLV_HTTP_SPECIAL_RESPONSE) {
        return rc;
    }

    // The unbuffered step said so itself.
    if (rc == ZLV_AGAIN && blcf->mode == BODY_PLAIN) {
        body_log_waiting(r);
    }

    return ZLV_DONE;
}

} // namespace
