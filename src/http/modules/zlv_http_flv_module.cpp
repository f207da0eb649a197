// zlv_http_flv_module.cpp -- `flv`: Flash video pseudo-streaming. A request
// with the argument "start" gets the file from that byte offset on, behind a
// fresh 13-byte FLV file header, so that the answer is again a valid FLV
// stream a player can begin with; without a usable "start" the file goes out
// whole, like a static file.
//
// There is no configuration record: the directive only makes the FLV
// handler the location's content handler. Subtle: the module never looks
// into the file -- the player must name the offset of a tag boundary. A
// "start" that is not a number, is 0, or does not lie inside the file is
// ignored rather than refused, so a bad link still plays from the beginning.
// The extra header is static read-only memory shared by every response.
#include "core/zlv_core.h"
#include "http/zlv_http.h"

extern zlv_module_t zlv_http_flv_module;

namespace {

// Signature "FLV", version 1, audio and video present, header size 9, and
// the size of the (absent) previous tag.
constexpr u_char zlv_flv_header[] = {
    'F', 'L', 'V', 0x01, 0x05, 0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0x00,
};

static_assert(sizeof(zlv_flv_header) == 13, "the FLV file header is 13 bytes");

char *zlv_http_flv(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);

zlv_command_t zlv_http_flv_commands[] = {

    {zlv_string("flv"), ZLV_HTTP_LOC_CONF | ZLV_CONF_NOARGS, zlv_http_flv, 0, 0, nullptr},

    zlv_null_command};

zlv_http_module_t zlv_http_flv_module_ctx = {
    nullptr, // preconfiguration
    nullptr, // postconfiguration
    nullptr, // create main configuration
    nullptr, // init main configuration
    nullptr, // create server configuration
    nullptr, // merge server configuration
    nullptr, // create location configuration
    nullptr, // merge location configuration
};

zlv_int_t
zlv_http_flv_handler(zlv_http_request_t *r)
{
    zlv_str_t path;
    zlv_open_file_info_t of;

    zlv_int_t rc = zlv_http_open_uri_file(r, "flv", &path, &of);
    if (rc != ZLV_OK) {
        return rc;
    }

    zlv_log_t *log = r->connection->log;

    zlv_off_t start = 0;
    zlv_off_t len = of.size;
    bool with_header = false;

    zlv_str_t value;

    if (r->args.len && zlv_http_arg(r, (u_char *) "start", 5, &value) == ZLV_OK) {
        zlv_off_t n = zlv_atoof(value.data, value.len);

        if (n > 0 && n < of.size) {
            start = n;
            len = (zlv_off_t) sizeof(zlv_flv_header) + of.size - start;
            with_header = true;
        }
    }

    log->action = "sending flv to client";

    r->headers_out.status = ZLV_HTTP_OK;
    r->headers_out.content_length_n = len;
    r->headers_out.last_modified_time = of.mtime;

    if (zlv_http_set_etag(r) != ZLV_OK) {
        return ZLV_HTTP_INTERNAL_SERVER_ERROR;
    }

    if (zlv_http_set_content_type(r) != ZLV_OK) {
        return ZLV_HTTP_INTERNAL_SERVER_ERROR;
    }

    zlv_chain_t head;
    zlv_chain_t out;
    zlv_chain_t *first = &out;

    if (with_header) {
        zlv_buf_t *hb = zlv_calloc_buf(r->pool);
        if (hb == nullptr) {
            return ZLV_HTTP_INTERNAL_SERVER_ERROR;
        }

        hb->pos = (u_char *) zlv_flv_header;
        hb->last = (u_char *) zlv_flv_header + sizeof(zlv_flv_header);
        hb->memory = 1;

        head.buf = hb;
        head.next = &out;
        first = &head;
    }

    zlv_buf_t *b = zlv_calloc_buf(r->pool);
    if (b == nullptr) {
        return ZLV_HTTP_INTERNAL_SERVER_ERROR;
    }

    b->file = (zlv_file_t *) zlv_pcalloc(r->pool, sizeof(zlv_file_t));
    if (b->file == nullptr) {
        return ZLV_HTTP_INTERNAL_SERVER_ERROR;
    }

    r->allow_ranges = 1;

    rc = zlv_http_send_header(r);

    if (rc == ZLV_ERROR || rc > ZLV_OK || r->header_only) {
        return rc;
    }

    b->file_pos = start;
    b->file_last = of.size;

    b->in_file = b->file_last ? 1 : 0;
    b->last_buf = (r == r->main) ? 1 : 0;
    b->last_in_chain = 1;
    // An empty file in a subrequest leaves a buffer with no data and no
    // end mark; it must still be special so no filter takes it for data.
    b->sync = (b->last_buf || b->in_file) ? 0 : 1;

    b->file->fd = of.fd;
    b->file->name = path;
    b->file->log = log;
    b->file->directio = of.is_directio;

    out.buf = b;
    out.next = nullptr;

    return zlv_http_output_filter(r, first);
}

char *
zlv_http_flv(zlv_conf_t *cf, zlv_command_t *, void *)
{
    auto *clcf =
        (zlv_http_core_loc_conf_t *) zlv_http_conf_get_module_loc_conf(cf, zlv_http_core_module);

    clcf->handler = zlv_http_flv_handler;

    return ZLV_CONF_OK;
}

} // namespace

zlv_module_t zlv_http_flv_module = {
    ZLV_MODULE_V1,
    &zlv_http_flv_module_ctx,
    zlv_http_flv_commands,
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
