// zlv_http_autoindex_module.cpp -- `autoindex`: answers a GET or HEAD of a
// URI that ends in "/" with a generated listing of the directory it maps
// to, as an HTML page, XML, JSON or JSON wrapped in a callback (JSONP).
//
// The handler runs in the content phase after the index handlers, so it
// answers only when they declined. The header goes out first (a HEAD ends
// there without reading the directory); then every entry is collected with
// what its escaping needs, the entries are sorted (directories first, then
// byte order), and the whole page is built in one buffer sized beforehand
// for the worst case.
//
// Subtle: the JSONP callback name comes from the query as it stands and is
// checked before the directory is touched, since it lands verbatim in a
// script. HTML names are cut to 50 characters without splitting a UTF-8
// character when the response charset is "utf-8"; the cut and the padding
// count characters, while the buffer size counts bytes. Every size is
// added with an overflow check: the listing is outside input. A file name
// is any string of bytes: XML and JSON get it as well-formed UTF-8 text
// (what cannot be carried becomes U+FFFD), the HTML page links it by its
// escaped bytes.
#include "core/zlv_core.h"
#include "http/zlv_http.h"

extern zlv_module_t zlv_http_autoindex_module;

namespace {

constexpr zlv_uint_t ZLV_HTTP_AUTOINDEX_HTML = 0;
constexpr zlv_uint_t ZLV_HTTP_AUTOINDEX_JSON = 1;
constexpr zlv_uint_t ZLV_HTTP_AUTOINDEX_JSONP = 2;
constexpr zlv_uint_t ZLV_HTTP_AUTOINDEX_XML = 3;

// Room the mapped path keeps behind it.
constexpr size_t ZLV_HTTP_AUTOINDEX_PREALLOCATE = 50;

// Width of the name column of the HTML page, and what a longer name keeps.
constexpr size_t ZLV_HTTP_AUTOINDEX_NAME_LEN = 50;
constexpr size_t ZLV_HTTP_AUTOINDEX_CUT_LEN = ZLV_HTTP_AUTOINDEX_NAME_LEN - 3;

constexpr size_t ZLV_HTTP_AUTOINDEX_MAX_CALLBACK = 128;

struct zlv_http_autoindex_loc_conf_t {
    zlv_flag_t enable;
    zlv_uint_t format;
    zlv_flag_t localtime;
    zlv_flag_t exact_size;
};

struct zlv_http_autoindex_entry_t {
    zlv_str_t name;     // zero-terminated copy
    size_t utf_len;     // characters (or bytes without UTF-8)
    size_t escape;      // extra bytes of URI escaping, or of the JSON text
    size_t escape_html; // extra bytes of HTML escaping, or of the XML text

    unsigned dir : 1;
    unsigned file : 1;

    zlv_time_t mtime;
    zlv_off_t size;
};

constexpr const char *zlv_http_autoindex_months[] = {
    "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec",
};

void *zlv_http_autoindex_create_loc_conf(zlv_conf_t *cf);
char *zlv_http_autoindex_merge_loc_conf(zlv_conf_t *cf, void *parent, void *child);
zlv_int_t zlv_http_autoindex_init(zlv_conf_t *cf);

zlv_conf_enum_t zlv_http_autoindex_format[] = {{zlv_string("html"), ZLV_HTTP_AUTOINDEX_HTML},
                                               {zlv_string("json"), ZLV_HTTP_AUTOINDEX_JSON},
                                               {zlv_string("jsonp"), ZLV_HTTP_AUTOINDEX_JSONP},
                                               {zlv_string("xml"), ZLV_HTTP_AUTOINDEX_XML},
                                               {zlv_null_string, 0}};

zlv_command_t zlv_http_autoindex_commands[] = {

    {zlv_string("autoindex"),
     ZLV_HTTP_MAIN_CONF | ZLV_HTTP_SRV_CONF | ZLV_HTTP_LOC_CONF | ZLV_CONF_FLAG,
     zlv_conf_set_flag_slot, ZLV_HTTP_LOC_CONF_OFFSET,
     offsetof(zlv_http_autoindex_loc_conf_t, enable), nullptr},

    {zlv_string("autoindex_format"),
     ZLV_HTTP_MAIN_CONF | ZLV_HTTP_SRV_CONF | ZLV_HTTP_LOC_CONF | ZLV_CONF_TAKE1,
     zlv_conf_set_enum_slot, ZLV_HTTP_LOC_CONF_OFFSET,
     offsetof(zlv_http_autoindex_loc_conf_t, format), &zlv_http_autoindex_format},

    {zlv_string("autoindex_localtime"),
     ZLV_HTTP_MAIN_CONF | ZLV_HTTP_SRV_CONF | ZLV_HTTP_LOC_CONF | ZLV_CONF_FLAG,
     zlv_conf_set_flag_slot, ZLV_HTTP_LOC_CONF_OFFSET,
     offsetof(zlv_http_autoindex_loc_conf_t, localtime), nullptr},

    {zlv_string("autoindex_exact_size"),
     ZLV_HTTP_MAIN_CONF | ZLV_HTTP_SRV_CONF | ZLV_HTTP_LOC_CONF | ZLV_CONF_FLAG,
     zlv_conf_set_flag_slot, ZLV_HTTP_LOC_CONF_OFFSET,
     offsetof(zlv_http_autoindex_loc_conf_t, exact_size), nullptr},

    zlv_null_command};

zlv_http_module_t zlv_http_autoindex_module_ctx = {
    nullptr,                            // preconfiguration
    zlv_http_autoindex_init,            // postconfiguration
    nullptr,                            // create main configuration
    nullptr,                            // init main configuration
    nullptr,                            // create server configuration
    nullptr,                            // merge server configuration
    zlv_http_autoindex_create_loc_conf, // create location configuration
    zlv_http_autoindex_merge_loc_conf,  // merge location configuration
};

// Adds n to *len; false when the sum does not fit.
inline bool
zlv_http_autoindex_add(size_t *len, size_t n)
{
    return !__builtin_add_overflow(*len, n, len);
}

// The length of the valid UTF-8 character at p (shortest form, no
// surrogate, at most U+10FFFF) with its code point in *cp, or 0.
size_t
zlv_http_autoindex_utf8_len(const u_char *p, const u_char *end, uint32_t *cp)
{
    uint32_t c = *p;
    size_t len;
    uint32_t min;

    if (c < 0x80) {
        *cp = c;
        return 1;
    } else if (c >= 0xc2 && c <= 0xdf) {
        len = 2;
        min = 0x80;
        c &= 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
        len = 3;
        min = 0x800;
        c &= 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
        len = 4;
        min = 0x10000;
        c &= 0x07;
    } else {
        return 0;
    }

    if ((size_t) (end - p) < len) {
        return 0;
    }

    for (size_t i = 1; i < len; i++) {
        if ((p[i] & 0xc0) != 0x80) {
            return 0;
        }
        c = (c << 6) | (p[i] & 0x3f);
    }

    if (c < min || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) {
        return 0;
    }

    *cp = c;
    return len;
}

// A name as text of the XML or JSON document, both of which must be UTF-8:
// names here are bytes, and a byte that is no part of a valid UTF-8
// character becomes U+FFFD, as do (in XML) the characters that XML cannot
// carry at all: the control characters other than TAB, LF and CR, U+FFFE
// and U+FFFF. XML's markup characters become entities and TAB, LF and CR
// character references (a parser would fold a bare CR); JSON gets its own
// escapes. With no destination: the extra bytes needed, which may be 0
// for a text that still changes (a replaced U+FFFF), so the text is always
// written through here.
uintptr_t
zlv_http_autoindex_escape_text(u_char *dst, const u_char *src, size_t size, bool xml)
{
    static const u_char replacement[] = "\xef\xbf\xbd";

    const u_char *end = src + size;
    uintptr_t extra = 0;
    u_char one[sizeof("\\u001F")];

    while (src < end) {
        uint32_t cp = 0;
        size_t len = zlv_http_autoindex_utf8_len(src, end, &cp);
        size_t taken = len ? len : 1;
        const u_char *piece;
        size_t n;

        if (len == 0
            || (xml
                && (cp == 0xfffe || cp == 0xffff
                    || (cp < 0x20 && cp != '\t' && cp != '\n' && cp != '\r'))))
        {
            piece = replacement;
            n = sizeof(replacement) - 1;

        } else if (cp < 0x80) {
            u_char *e;

            if (!xml) {
                e = (u_char *) zlv_escape_json(one, src, 1);
            } else if (cp < 0x20) {
                e = zlv_sprintf(one, "&#%uD;", cp);
            } else {
                e = (u_char *) zlv_escape_html(one, src, 1);
            }

            piece = one;
            n = (size_t) (e - one);

        } else {
            piece = src;
            n = len;
        }

        assert(n >= taken && n <= sizeof(one));

        extra += n - taken;

        if (dst) {
            dst = zlv_cpymem(dst, piece, n);
        }

        src += taken;
    }

    return dst ? (uintptr_t) dst : extra;
}

void
zlv_http_autoindex_close(zlv_http_request_t *r, zlv_dir_t *dir, zlv_str_t *path)
{
    if (zlv_close_dir(dir) == ZLV_ERROR) {
        zlv_log_error(ZLV_LOG_ALERT, r->connection->log, zlv_errno,
                      zlv_close_dir_n " \"%V\" failed", path);
    }
}

// Directories first, then byte order of the names.
int
zlv_http_autoindex_cmp_entries(const void *one, const void *two)
{
    auto *first = (const zlv_http_autoindex_entry_t *) one;
    auto *second = (const zlv_http_autoindex_entry_t *) two;

    if (first->dir && !second->dir) {
        return -1;
    }

    if (!first->dir && second->dir) {
        return 1;
    }

    return (int) zlv_strcmp(first->name.data, second->name.data);
}

// The JSONP callback name: ZLV_OK (an empty name means plain JSON) or 400.
zlv_int_t
zlv_http_autoindex_jsonp_callback(zlv_http_request_t *r, zlv_str_t *callback)
{
    if (zlv_http_arg(r, (u_char *) "callback", sizeof("callback") - 1, callback) != ZLV_OK) {
        callback->len = 0;
        return ZLV_OK;
    }

    if (callback->len > ZLV_HTTP_AUTOINDEX_MAX_CALLBACK) {
        zlv_log_error(ZLV_LOG_INFO, r->connection->log, 0,
                      "client sent too long callback name: \"%V\"", callback);
        return ZLV_HTTP_BAD_REQUEST;
    }

    for (size_t i = 0; i < callback->len; i++) {
        u_char c = callback->data[i];

        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'
            || c == '.')
        {
            continue;
        }

        zlv_log_error(ZLV_LOG_INFO, r->connection->log, 0,
                      "client sent invalid callback name: \"%V\"", callback);
        return ZLV_HTTP_BAD_REQUEST;
    }

    return ZLV_OK;
}

// How many bytes of the name the HTML page shows when it is cut: the first
// ZLV_HTTP_AUTOINDEX_CUT_LEN characters, never half a UTF-8 character.
size_t
zlv_http_autoindex_cut_bytes(zlv_http_autoindex_entry_t *entry, bool utf8)
{
    if (!utf8 || entry->utf_len == entry->name.len) {
        return ZLV_HTTP_AUTOINDEX_CUT_LEN;
    }

    const u_char *p = entry->name.data;
    const u_char *end = p + entry->name.len;

    for (size_t n = 0; n < ZLV_HTTP_AUTOINDEX_CUT_LEN && p < end; n++) {
        if (*p < 0x80) {
            p++;
            continue;
        }

        const u_char *before = p;

        if (zlv_utf8_decode(&p, (size_t) (end - p)) > 0x10ffff) {
            // zlv_utf8_length() found the text valid, so this cannot be;
            // keep what is whole.
            p = before;
            break;
        }
    }

    return (size_t) (p - entry->name.data);
}

// Worst-case size of the HTML page; false on overflow.
bool
zlv_http_autoindex_html_size(zlv_str_t *uri, zlv_http_autoindex_entry_t *entry, zlv_uint_t n,
                             size_t *size)
{
    size_t len = sizeof("<html>\r\n<head><title>Index of ") - 1
                 + sizeof("</title></head>\r\n<body>\r\n<h1>Index of ") - 1 + sizeof("</h1>") - 1
                 + sizeof("<hr><pre><a href=\"../\">../</a>\r\n") - 1 + sizeof("</pre><hr>") - 1
                 + sizeof("</body>\r\n</html>\r\n") - 1;

    // The URI stands twice: in the title and in the heading.
    for (int i = 0; i < 2; i++) {
        if (!zlv_http_autoindex_add(&len, uri->len)) {
            return false;
        }
    }

    // Per entry, beside the name: the link around it, the "/" of a
    // directory in the link and in the shown name, the "..&gt;" of a cut
    // name, the padding, a space, the date and the size field.
    constexpr size_t fixed = sizeof("<a href=\"") - 1 + 1 + sizeof("\">") - 1 + 1 + sizeof("..&gt;")
                             - 1 + sizeof("</a>") - 1 + ZLV_HTTP_AUTOINDEX_NAME_LEN + 1
                             + sizeof("28-Sep-19700 12:00 ") - 1 + 20 + 2;

    for (zlv_uint_t i = 0; i < n; i++) {
        if (!zlv_http_autoindex_add(&len, fixed) || !zlv_http_autoindex_add(&len, entry[i].name.len)
            || !zlv_http_autoindex_add(&len, entry[i].escape)
            || !zlv_http_autoindex_add(&len, entry[i].name.len)
            || !zlv_http_autoindex_add(&len, entry[i].escape_html))
        {
            return false;
        }
    }

    *size = len;
    return true;
}

zlv_buf_t *
zlv_http_autoindex_html(zlv_http_request_t *r, zlv_array_t *entries)
{
    auto *alcf = (zlv_http_autoindex_loc_conf_t *) zlv_http_get_module_loc_conf(
        r, zlv_http_autoindex_module);

    zlv_str_t uri = r->uri;
    size_t escape_html = zlv_escape_html(nullptr, r->uri.data, r->uri.len);

    if (escape_html) {
        if (__builtin_add_overflow(r->uri.len, escape_html, &uri.len)) {
            return nullptr;
        }

        uri.data = (u_char *) zlv_pnalloc(r->pool, uri.len);
        if (uri.data == nullptr) {
            return nullptr;
        }

        zlv_escape_html(uri.data, r->uri.data, r->uri.len);
    }

    auto *entry = (zlv_http_autoindex_entry_t *) entries->elts;
    zlv_uint_t n = entries->nelts;

    size_t len;

    if (!zlv_http_autoindex_html_size(&uri, entry, n, &len)) {
        zlv_log_error(ZLV_LOG_ALERT, r->connection->log, 0, "autoindex page size overflow");
        return nullptr;
    }

    zlv_buf_t *b = zlv_create_temp_buf(r->pool, len);
    if (b == nullptr) {
        return nullptr;
    }

    bool utf8 = r->headers_out.charset.len == 5
                && zlv_strncasecmp(r->headers_out.charset.data, (u_char *) "utf-8", 5) == 0;

    u_char *p = b->last;

    p = zlv_cpymem(p, "<html>\r\n<head><title>Index of ",
                   sizeof("<html>\r\n<head><title>Index of ") - 1);
    p = zlv_cpymem(p, uri.data, uri.len);
    p = zlv_cpymem(p, "</title></head>\r\n<body>\r\n<h1>Index of ",
                   sizeof("</title></head>\r\n<body>\r\n<h1>Index of ") - 1);
    p = zlv_cpymem(p, uri.data, uri.len);
    p = zlv_cpymem(p, "</h1>", sizeof("</h1>") - 1);
    p = zlv_cpymem(p, "<hr><pre><a href=\"../\">../</a>\r\n",
                   sizeof("<hr><pre><a href=\"../\">../</a>\r\n") - 1);

    zlv_int_t gmtoff = alcf->localtime ? zlv_timeofday()->gmtoff : 0;

    for (zlv_uint_t i = 0; i < n; i++) {
        zlv_http_autoindex_entry_t *e = &entry[i];

        p = zlv_cpymem(p, "<a href=\"", sizeof("<a href=\"") - 1);

        if (e->escape) {
            p = (u_char *) zlv_escape_uri(p, e->name.data, e->name.len, ZLV_ESCAPE_URI_COMPONENT);
        } else {
            p = zlv_cpymem(p, e->name.data, e->name.len);
        }

        if (e->dir) {
            *p++ = '/';
        }

        *p++ = '"';
        *p++ = '>';

        bool cut = e->utf_len > ZLV_HTTP_AUTOINDEX_NAME_LEN;
        size_t shown = cut ? zlv_http_autoindex_cut_bytes(e, utf8) : e->name.len;

        if (e->escape_html) {
            p = (u_char *) zlv_escape_html(p, e->name.data, shown);
        } else {
            p = zlv_cpymem(p, e->name.data, shown);
        }

        size_t width = e->utf_len;

        if (cut) {
            p = zlv_cpymem(p, "..&gt;", sizeof("..&gt;") - 1);

        } else if (e->dir && e->utf_len < ZLV_HTTP_AUTOINDEX_NAME_LEN) {
            *p++ = '/';
            width++;
        }

        p = zlv_cpymem(p, "</a>", sizeof("</a>") - 1);

        if (!cut) {
            size_t pad = ZLV_HTTP_AUTOINDEX_NAME_LEN - width;
            zlv_memset(p, ' ', pad);
            p += pad;
        }

        *p++ = ' ';

        zlv_tm_t tm;
        zlv_gmtime(e->mtime + gmtoff * 60, &tm);

        p = zlv_sprintf(p, "%02d-%s-%d %02d:%02d ", tm.zlv_tm_mday,
                        zlv_http_autoindex_months[tm.zlv_tm_mon - 1], tm.zlv_tm_year,
                        tm.zlv_tm_hour, tm.zlv_tm_min);

        if (alcf->exact_size) {
            if (e->dir) {
                p = zlv_cpymem(p, "                  -", sizeof("                  -") - 1);
            } else {
                p = zlv_sprintf(p, "%19O", e->size);
            }

        } else if (e->dir) {
            p = zlv_cpymem(p, "      -", sizeof("      -") - 1);

        } else {
            zlv_off_t size = e->size;

            if (size < 10000) {
                p = zlv_sprintf(p, " %6i", (zlv_int_t) size);

            } else {
                zlv_off_t unit;
                char scale;

                if (size < 1048576) {
                    unit = 1024;
                    scale = 'K';
                } else if (size < 1073741824) {
                    unit = 1048576;
                    scale = 'M';
                } else {
                    unit = 1073741824;
                    scale = 'G';
                }

                zlv_off_t value = size / unit;

                if (size % unit > unit / 2 - 1) {
                    value++;
                }

                p = zlv_sprintf(p, "%6i%c", (zlv_int_t) value, scale);
            }
        }

        *p++ = '\r';
        *p++ = '\n';
    }

    p = zlv_cpymem(p, "</pre><hr>", sizeof("</pre><hr>") - 1);
    p = zlv_cpymem(p, "</body>\r\n</html>\r\n", sizeof("</body>\r\n</html>\r\n") - 1);

    assert(p <= b->end);
    b->last = p;

    return b;
}

const char *
zlv_http_autoindex_kind(zlv_http_autoindex_entry_t *e)
{
    return e->dir ? "directory" : e->file ? "file" : "other";
}

zlv_buf_t *
zlv_http_autoindex_xml(zlv_http_request_t *r, zlv_array_t *entries)
{
    auto *entry = (zlv_http_autoindex_entry_t *) entries->elts;
    zlv_uint_t n = entries->nelts;

    size_t len = sizeof("<?xml version=\"1.0\"?>\r\n<list>\r\n") - 1 + sizeof("</list>\r\n") - 1;

    // The kind twice, the date, the size and the markup around them.
    constexpr size_t fixed = sizeof("<directory mtime=\"\"></directory>\r\n") - 1
                             + sizeof("directory") - 1 + sizeof("19700-09-28T12:00:00Z") - 1
                             + sizeof(" size=\"\"") - 1 + ZLV_INT64_LEN;

    for (zlv_uint_t i = 0; i < n; i++) {
        if (!zlv_http_autoindex_add(&len, fixed) || !zlv_http_autoindex_add(&len, entry[i].name.len)
            || !zlv_http_autoindex_add(&len, entry[i].escape_html))
        {
            zlv_log_error(ZLV_LOG_ALERT, r->connection->log, 0, "autoindex page size overflow");
            return nullptr;
        }
    }

    zlv_buf_t *b = zlv_create_temp_buf(r->pool, len);
    if (b == nullptr) {
        return nullptr;
    }

    u_char *p = b->last;

    p = zlv_cpymem(p, "<?xml version=\"1.0\"?>\r\n<list>\r\n",
                   sizeof("<?xml version=\"1.0\"?>\r\n<list>\r\n") - 1);

    for (zlv_uint_t i = 0; i < n; i++) {
        zlv_http_autoindex_entry_t *e = &entry[i];
        const char *kind = zlv_http_autoindex_kind(e);

        zlv_tm_t tm;
        zlv_gmtime(e->mtime, &tm);

        p = zlv_sprintf(p, "<%s mtime=\"%4d-%02d-%02dT%02d:%02d:%02dZ", kind, tm.zlv_tm_year,
                        tm.zlv_tm_mon, tm.zlv_tm_mday, tm.zlv_tm_hour, tm.zlv_tm_min,
                        tm.zlv_tm_sec);

        if (e->file) {
            p = zlv_sprintf(p, "\" size=\"%O", e->size);
        }

        *p++ = '"';
        *p++ = '>';

        p = (u_char *) zlv_http_autoindex_escape_text(p, e->name.data, e->name.len, true);

        p = zlv_sprintf(p, "</%s>\r\n", kind);
    }

    p = zlv_cpymem(p, "</list>\r\n", sizeof("</list>\r\n") - 1);

    assert(p <= b->end);
    b->last = p;

    return b;
}

// JSON, or with a callback name JSONP.
zlv_buf_t *
zlv_http_autoindex_json(zlv_http_request_t *r, zlv_array_t *entries, zlv_str_t *callback)
{
    auto *entry = (zlv_http_autoindex_entry_t *) entries->elts;
    zlv_uint_t n = entries->nelts;

    size_t len = sizeof("[") - 1 + sizeof("\r\n]") - 1;

    if (callback->len) {
        len +=
            sizeof("/* callback */\r\n") - 1 + callback->len + sizeof("(") - 1 + sizeof(");") - 1;
    }

    constexpr size_t fixed = sizeof("\r\n{ \"name\":\"") - 1 + sizeof("\", \"type\":\"") - 1
                             + sizeof("directory") - 1 + sizeof("\", \"mtime\":\"") - 1
                             + ZLV_HTTP_TIME_LEN + sizeof("\", \"size\":") - 1 + ZLV_INT64_LEN
                             + sizeof(" }") - 1 + sizeof(",") - 1;

    for (zlv_uint_t i = 0; i < n; i++) {
        if (!zlv_http_autoindex_add(&len, fixed) || !zlv_http_autoindex_add(&len, entry[i].name.len)
            || !zlv_http_autoindex_add(&len, entry[i].escape))
        {
            zlv_log_error(ZLV_LOG_ALERT, r->connection->log, 0, "autoindex page size overflow");
            return nullptr;
        }
    }

    zlv_buf_t *b = zlv_create_temp_buf(r->pool, len);
    if (b == nullptr) {
        return nullptr;
    }

    u_char *p = b->last;

    if (callback->len) {
        p = zlv_cpymem(p, "/* callback */\r\n", sizeof("/* callback */\r\n") - 1);
        p = zlv_cpymem(p, callback->data, callback->len);
        *p++ = '(';
    }

    *p++ = '[';

    for (zlv_uint_t i = 0; i < n; i++) {
        zlv_http_autoindex_entry_t *e = &entry[i];

        p = zlv_cpymem(p, "\r\n{ \"name\":\"", sizeof("\r\n{ \"name\":\"") - 1);

        p = (u_char *) zlv_http_autoindex_escape_text(p, e->name.data, e->name.len, false);

        p = zlv_sprintf(p, "\", \"type\":\"%s\", \"mtime\":\"", zlv_http_autoindex_kind(e));
        p = zlv_http_time(p, e->mtime);

        if (e->file) {
            p = zlv_sprintf(p, "\", \"size\":%O", e->size);
        } else {
            *p++ = '"';
        }

        p = zlv_cpymem(p, " }", sizeof(" }") - 1);

        if (i != n - 1) {
            *p++ = ',';
        }
    }

    p = zlv_cpymem(p, "\r\n]", sizeof("\r\n]") - 1);

    if (callback->len) {
        *p++ = ')';
        *p++ = ';';
    }

    assert(p <= b->end);
    b->last = p;

    return b;
}

zlv_int_t
zlv_http_autoindex_handler(zlv_http_request_t *r)
{
    if (r->uri.len == 0 || r->uri.data[r->uri.len - 1] != '/') {
        return ZLV_DECLINED;
    }

    if (!(r->method & (ZLV_HTTP_GET | ZLV_HTTP_HEAD))) {
        return ZLV_DECLINED;
    }

    auto *alcf = (zlv_http_autoindex_loc_conf_t *) zlv_http_get_module_loc_conf(
        r, zlv_http_autoindex_module);

    if (!alcf->enable) {
        return ZLV_DECLINED;
    }

    zlv_int_t rc = zlv_http_discard_request_body(r);

    if (rc != ZLV_OK) {
        return rc;
    }

    zlv_str_t path;
    size_t root;

    u_char *last = zlv_http_map_uri_to_path(r, &path, &root, ZLV_HTTP_AUTOINDEX_PREALLOCATE);
    if (last == nullptr) {
        return ZLV_HTTP_INTERNAL_SERVER_ERROR;
    }

    path.len = (size_t) (last - path.data);

    // Without the trailing slash, unless the path is the root itself.
    if (path.len > 1) {
        path.len--;
        path.data[path.len] = '\0';
    }

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "http autoindex: \"%s\"", path.data);

    zlv_uint_t format = alcf->format;
    zlv_str_t callback = zlv_null_string;

    if (format == ZLV_HTTP_AUTOINDEX_JSONP) {
        rc = zlv_http_autoindex_jsonp_callback(r, &callback);
        if (rc != ZLV_OK) {
            return rc;
        }

        if (callback.len == 0) {
            format = ZLV_HTTP_AUTOINDEX_JSON;
        }
    }

    zlv_dir_t dir;

    if (zlv_open_dir(&path, &dir) == ZLV_ERROR) {
        zlv_err_t err = zlv_errno;
        zlv_uint_t level;

        if (err == ZLV_ENOENT || err == ZLV_ENOPATH || err == ZLV_EBADPATH) {
            level = ZLV_LOG_ERR;
            rc = ZLV_HTTP_NOT_FOUND;

        } else if (err == ZLV_EFILENAMETOOLONG) {
            level = ZLV_LOG_ERR;
            rc = ZLV_HTTP_REQUEST_URI_TOO_LARGE;

        } else if (err == ZLV_EACCES) {
            level = ZLV_LOG_ERR;
            rc = ZLV_HTTP_FORBIDDEN;

        } else {
            level = ZLV_LOG_CRIT;
            rc = ZLV_HTTP_INTERNAL_SERVER_ERROR;
        }

        zlv_log_error(level, r->connection->log, err, zlv_open_dir_n " \"%s\" failed", path.data);

        return rc;
    }

    r->headers_out.status = ZLV_HTTP_OK;

    switch (format) {
    case ZLV_HTTP_AUTOINDEX_JSON:
        zlv_str_set(&r->headers_out.content_type, "application/json");
        break;

    case ZLV_HTTP_AUTOINDEX_JSONP:
        zlv_str_set(&r->headers_out.content_type, "text/javascript");
        break;

    case ZLV_HTTP_AUTOINDEX_XML:
        zlv_str_set(&r->headers_out.content_type, "text/xml");
        zlv_str_set(&r->headers_out.charset, "utf-8");
        break;

    default:
        zlv_str_set(&r->headers_out.content_type, "text/html");
        break;
    }

    r->headers_out.content_type_len = r->headers_out.content_type.len;
    r->headers_out.content_type_lowcase = nullptr;

    rc = zlv_http_send_header(r);

    if (rc == ZLV_ERROR || rc > ZLV_OK || r->header_only) {
        zlv_http_autoindex_close(r, &dir, &path);
        return rc;
    }

    // The charset filter has had its say: names are counted in characters
    // only when the page goes out as UTF-8.
    bool utf8 = r->headers_out.charset.len == 5
                && zlv_strncasecmp(r->headers_out.charset.data, (u_char *) "utf-8", 5) == 0;

    zlv_array_t entries;

    if (zlv_array_init(&entries, r->pool, 40, sizeof(zlv_http_autoindex_entry_t)) != ZLV_OK) {
        zlv_http_autoindex_close(r, &dir, &path);
        return ZLV_ERROR;
    }

    for (;;) {
        zlv_set_errno(0);

        if (zlv_read_dir(&dir) == ZLV_ERROR) {
            zlv_err_t err = zlv_errno;

            if (err != ZLV_ENOMOREFILES) {
                zlv_log_error(ZLV_LOG_CRIT, r->connection->log, err,
                              zlv_read_dir_n " \"%V\" failed", &path);
                zlv_http_autoindex_close(r, &dir, &path);
                return ZLV_ERROR;
            }

            break;
        }

        zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "http autoindex file: \"%s\"",
                      zlv_de_name(&dir));

        size_t len = zlv_de_namelen(&dir);

        if (len == 0 || zlv_de_name(&dir)[0] == '.') {
            continue;
        }

        auto *entry = (zlv_http_autoindex_entry_t *) zlv_array_push(&entries);
        if (entry == nullptr) {
            zlv_http_autoindex_close(r, &dir, &path);
            return ZLV_ERROR;
        }

        entry->name.len = len;
        entry->name.data = (u_char *) zlv_pnalloc(r->pool, len + 1);
        if (entry->name.data == nullptr) {
            zlv_http_autoindex_close(r, &dir, &path);
            return ZLV_ERROR;
        }

        zlv_cpystrn(entry->name.data, zlv_de_name(&dir), len + 1);

        switch (format) {
        case ZLV_HTTP_AUTOINDEX_HTML:
            entry->escape =
                2 * zlv_escape_uri(nullptr, entry->name.data, len, ZLV_ESCAPE_URI_COMPONENT);
            entry->escape_html = zlv_escape_html(nullptr, entry->name.data, len);
            entry->utf_len = utf8 ? zlv_utf8_length(entry->name.data, len) : len;
            break;

        case ZLV_HTTP_AUTOINDEX_XML:
            entry->escape = 0;
            entry->escape_html =
                zlv_http_autoindex_escape_text(nullptr, entry->name.data, len, true);
            entry->utf_len = len;
            break;

        default:
            entry->escape = zlv_http_autoindex_escape_text(nullptr, entry->name.data, len, false);
            entry->escape_html = 0;
            entry->utf_len = len;
            break;
        }

        entry->dir = zlv_de_is_dir(&dir) ? 1 : 0;
        entry->file = entry->dir ? 0 : 1;
        entry->mtime = zlv_de_mtime(&dir);
        entry->size = zlv_de_size(&dir);
    }

    zlv_http_autoindex_close(r, &dir, &path);

    if (entries.nelts > 1) {
        zlv_qsort(entries.elts, (size_t) entries.nelts, sizeof(zlv_http_autoindex_entry_t),
                  zlv_http_autoindex_cmp_entries);
    }

    zlv_buf_t *b;

    switch (format) {
    case ZLV_HTTP_AUTOINDEX_JSON:
    case ZLV_HTTP_AUTOINDEX_JSONP:
        b = zlv_http_autoindex_json(r, &entries, &callback);
        break;

    case ZLV_HTTP_AUTOINDEX_XML:
        b = zlv_http_autoindex_xml(r, &entries);
        break;

    default:
        b = zlv_http_autoindex_html(r, &entries);
        break;
    }

    if (b == nullptr) {
        return ZLV_ERROR;
    }

    b->last_buf = (r == r->main) ? 1 : 0;
    b->last_in_chain = 1;

    zlv_chain_t out;
    out.buf = b;
    out.next = nullptr;

    return zlv_http_output_filter(r, &out);
}

void *
zlv_http_autoindex_create_loc_conf(zlv_conf_t *cf)
{
    auto *conf = (zlv_http_autoindex_loc_conf_t *) zlv_palloc(
        cf->pool, sizeof(zlv_http_autoindex_loc_conf_t));
    if (conf == nullptr) {
        return nullptr;
    }

    conf->enable = ZLV_CONF_UNSET;
    conf->format = ZLV_CONF_UNSET_UINT;
    conf->localtime = ZLV_CONF_UNSET;
    conf->exact_size = ZLV_CONF_UNSET;

    return conf;
}

char *
zlv_http_autoindex_merge_loc_conf(zlv_conf_t *, void *parent, void *child)
{
    auto *prev = (zlv_http_autoindex_loc_conf_t *) parent;
    auto *conf = (zlv_http_autoindex_loc_conf_t *) child;

    zlv_conf_merge_value(conf->enable, prev->enable, 0);
    zlv_conf_merge_uint_value(conf->format, prev->format, ZLV_HTTP_AUTOINDEX_HTML);
    zlv_conf_merge_value(conf->localtime, prev->localtime, 0);
    zlv_conf_merge_value(conf->exact_size, prev->exact_size, 1);

    return ZLV_CONF_OK;
}

zlv_int_t
zlv_http_autoindex_init(zlv_conf_t *cf)
{
    // Without any of its directives the handler declines every request.
    if (!zlv_module_configured(cf->cycle, &zlv_http_autoindex_module)) {
        return ZLV_OK;
    }

    return zlv_http_add_phase_handler(cf, ZLV_HTTP_CONTENT_PHASE, zlv_http_autoindex_handler);
}

} // namespace

zlv_module_t zlv_http_autoindex_module = {
    ZLV_MODULE_V1,
    &zlv_http_autoindex_module_ctx,
    zlv_http_autoindex_commands,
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
