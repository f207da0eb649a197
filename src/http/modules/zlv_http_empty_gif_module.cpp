// zlv_http_empty_gif_module.cpp -- `empty_gif`: the location answers every
// GET or HEAD request with a fixed, transparent one-pixel GIF from memory
// (tracking pixels, spacers).
//
// There is no configuration record: the directive only makes the GIF
// handler the location's content handler. The image never changes, so it
// carries a fixed Last-Modified time and conditional requests can be
// answered by the not-modified filter. Subtle: the image is read-only
// static memory handed out by reference; the buffer that carries it is
// marked "memory" by the response helper, so no filter writes into it.
#include "core/zlv_core.h"
#include "http/zlv_http.h"

extern zlv_module_t zlv_http_empty_gif_module;

namespace {

// GIF89a, 1 x 1, a two-entry colour table (black, white), white transparent.
constexpr u_char zlv_empty_gif[] = {
    'G',  'I',  'F',  '8',  '9',  'a',  0x01, 0x00, 0x01, 0x00, // screen 1 x 1
    0x80, 0x01, 0x00,                                           // colour table of 2; background 1
    0x00, 0x00, 0x00, 0xff, 0xff, 0xff,                         // black, white
    0x21, 0xf9, 0x04, 0x01, 0x00, 0x00, 0x01, 0x00,             // transparent index 1
    0x2c, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, // image 1 x 1
    0x02, 0x02, 0x4c, 0x01, 0x00,                               // LZW 2, one block of 2 bytes
    0x3b,                                                       // trailer
};

static_assert(sizeof(zlv_empty_gif) == 43, "the empty GIF is 43 bytes");

// 1970-09-28 06:00:00 GMT: any fixed date in the past will do.
constexpr zlv_time_t ZLV_HTTP_EMPTY_GIF_MTIME = 23349600;

char *zlv_http_empty_gif(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);

zlv_command_t zlv_http_empty_gif_commands[] = {

    {zlv_string("empty_gif"), ZLV_HTTP_LOC_CONF | ZLV_CONF_NOARGS, zlv_http_empty_gif, 0, 0,
     nullptr},

    zlv_null_command};

zlv_http_module_t zlv_http_empty_gif_module_ctx = {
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
zlv_http_empty_gif_handler(zlv_http_request_t *r)
{
    if (!(r->method & (ZLV_HTTP_GET | ZLV_HTTP_HEAD))) {
        return ZLV_HTTP_NOT_ALLOWED;
    }

    static zlv_str_t type = zlv_string("image/gif");

    zlv_http_complex_value_t cv;
    zlv_memzero(&cv, sizeof(zlv_http_complex_value_t));

    cv.value.len = sizeof(zlv_empty_gif);
    cv.value.data = (u_char *) zlv_empty_gif;

    r->headers_out.last_modified_time = ZLV_HTTP_EMPTY_GIF_MTIME;

    return zlv_http_send_response(r, ZLV_HTTP_OK, &type, &cv);
}

char *
zlv_http_empty_gif(zlv_conf_t *cf, zlv_command_t *, void *)
{
    auto *clcf =
        (zlv_http_core_loc_conf_t *) zlv_http_conf_get_module_loc_conf(cf, zlv_http_core_module);

    clcf->handler = zlv_http_empty_gif_handler;

    return ZLV_CONF_OK;
}

} // namespace

zlv_module_t zlv_http_empty_gif_module = {
    ZLV_MODULE_V1,
    &zlv_http_empty_gif_module_ctx,
    zlv_http_empty_gif_commands,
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
