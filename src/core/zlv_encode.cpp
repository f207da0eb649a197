// zlv_encode.cpp -- hexadecimal dumps, base64, UTF-8 decoding, and the URI,
// HTML, JSON and xtext escapes.
//
// The escapes that take an optional destination run the same scan twice by
// design: callers size their buffer with a first call without destination,
// so the counting branch and the writing branch must agree byte for byte
// (the tests hold them to that). The URI escape tables are built at compile
// time from the lists of printable bytes each type escapes, which keeps the
// tables readable and checkable. Base64 decoding ignores everything from the
// first "=" on; the decoded length never exceeds 3/4 of the scanned length.
#include "core/zlv_core.h"

#include <string_view>

static constexpr u_char zlv_hex_lower[] = "0123456789abcdef";
static constexpr u_char zlv_hex_upper[] = "0123456789ABCDEF";

static constexpr uint32_t ZLV_UTF8_INVALID = 0xffffffff;
static constexpr uint32_t ZLV_UTF8_INCOMPLETE = 0xfffffffe;

// UTF-8

uint32_t
zlv_utf8_decode(const u_char **p, size_t n)
{
    // An empty range has no first byte to read: report it as incomplete so
    // the caller waits for more or stops, and never read past the range.
    if (n == 0) {
        return ZLV_UTF8_INCOMPLETE;
    }

    uint32_t u = **p;
    size_t len;
    uint32_t valid;

    if (u >= 0xf8 || u < 0xc2) {
        // 0x80-0xbf are continuation bytes, 0xc0 and 0xc1 can only start
        // overlong forms, 0xf8 and above start no sequence.
        (*p)++;
        return ZLV_UTF8_INVALID;
    }

    if (u >= 0xf0) {
        u &= 0x07;
        valid = 0xffff;
        len = 3;
    } else if (u >= 0xe0) {
        u &= 0x0f;
        valid = 0x7ff;
        len = 2;
    } else {
        u &= 0x1f;
        valid = 0x7f;
        len = 1;
    }

    if (n - 1 < len) {
        return ZLV_UTF8_INCOMPLETE;
    }

    (*p)++;

    while (len) {
        uint32_t i = *(*p)++;

        if (i < 0x80) {
            return ZLV_UTF8_INVALID;
        }

        u = (u << 6) | (i & 0x3f);
        len--;
    }

    if (u > valid) {
        return u;
    }

    // Overlong: the value would have fit a shorter sequence.
    return ZLV_UTF8_INVALID;
}

uint32_t
zlv_utf8_decode(u_char **p, size_t n)
{
    const u_char *cp = *p;
    uint32_t u = zlv_utf8_decode(&cp, n);

    *p += cp - *p;
    return u;
}

size_t
zlv_utf8_length(const u_char *p, size_t n)
{
    const u_char *last = p + n;
    size_t len;

    for (len = 0; p < last; len++) {
        if (*p < 0x80) {
            p++;
            continue;
        }

        if (zlv_utf8_decode(&p, last - p) > 0x10ffff) {
            // Not UTF-8: the caller measures it in bytes.
            return n;
        }
    }

    return len;
}

u_char *
zlv_utf8_cpystrn(u_char *dst, const u_char *src, size_t n, size_t len)
{
    // n == 0 leaves no room even for the terminator.
    if (n == 0) {
        return dst;
    }

    const u_char *last = src + len;

    while (--n && src < last) {
        u_char c = *src;

        if (c < 0x80) {
            *dst = c;

            if (c == '\0') {
                return dst;
            }

            dst++;
            src++;
            continue;
        }

        const u_char *next = src;

        if (zlv_utf8_decode(&next, last - src) > 0x10ffff) {
            // An invalid or incomplete sequence ends the copy.
            break;
        }

        while (src < next) {
            *dst++ = *src++;
        }
    }

    *dst = '\0';

    return dst;
}

// Hexadecimal dump

u_char *
zlv_hex_dump(u_char *dst, const u_char *src, size_t len)
{
    while (len--) {
        *dst++ = zlv_hex_lower[*src >> 4];
        *dst++ = zlv_hex_lower[*src++ & 0xf];
    }

    return dst;
}

// Base64

static constexpr u_char zlv_base64_std[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
static constexpr u_char zlv_base64_url[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

static constexpr u_char ZLV_BASE64_BAD = 0xff;

struct zlv_base64_decode_table_t {
    u_char value[256];
};

static constexpr zlv_base64_decode_table_t
zlv_base64_make_decode_table(const u_char *alphabet)
{
    zlv_base64_decode_table_t t{};

    for (auto &v : t.value) {
        v = ZLV_BASE64_BAD;
    }

    for (u_char i = 0; i < 64; i++) {
        t.value[alphabet[i]] = i;
    }

    return t;
}

static constexpr zlv_base64_decode_table_t zlv_base64_std_decode =
    zlv_base64_make_decode_table(zlv_base64_std);
static constexpr zlv_base64_decode_table_t zlv_base64_url_decode =
    zlv_base64_make_decode_table(zlv_base64_url);

static_assert(zlv_base64_std_decode.value[(u_char) '+'] == 62
              && zlv_base64_std_decode.value[(u_char) '-'] == 0xff);
static_assert(zlv_base64_url_decode.value[(u_char) '_'] == 63
              && zlv_base64_url_decode.value[(u_char) '/'] == 0xff);
static_assert(zlv_base64_std_decode.value[(u_char) '='] == ZLV_BASE64_BAD);

static void
zlv_encode_base64_internal(zlv_str_t *dst, const zlv_str_t *src, const u_char *basis, bool padding)
{
    const u_char *s = src->data;
    size_t len = src->len;
    u_char *d = dst->data;

    while (len > 2) {
        *d++ = basis[(s[0] >> 2) & 0x3f];
        *d++ = basis[((s[0] & 3) << 4) | (s[1] >> 4)];
        *d++ = basis[((s[1] & 0x0f) << 2) | (s[2] >> 6)];
        *d++ = basis[s[2] & 0x3f];

        s += 3;
        len -= 3;
    }

    if (len) {
        *d++ = basis[(s[0] >> 2) & 0x3f];

        if (len == 1) {
            *d++ = basis[(s[0] & 3) << 4];
            if (padding) {
                *d++ = '=';
            }
        } else {
            *d++ = basis[((s[0] & 3) << 4) | (s[1] >> 4)];
            *d++ = basis[(s[1] & 0x0f) << 2];
        }

        if (padding) {
            *d++ = '=';
        }
    }

    dst->len = d - dst->data;
}

void
zlv_encode_base64(zlv_str_t *dst, const zlv_str_t *src)
{
    zlv_encode_base64_internal(dst, src, zlv_base64_std, true);
}

void
zlv_encode_base64url(zlv_str_t *dst, const zlv_str_t *src)
{
    zlv_encode_base64_internal(dst, src, zlv_base64_url, false);
}

static zlv_int_t
zlv_decode_base64_internal(zlv_str_t *dst, const zlv_str_t *src,
                           const zlv_base64_decode_table_t &basis)
{
    size_t len;

    for (len = 0; len < src->len; len++) {
        if (src->data[len] == '=') {
            break;
        }

        if (basis.value[src->data[len]] == ZLV_BASE64_BAD) {
            return ZLV_ERROR;
        }
    }

    // One character carries only 6 bits: it cannot end a byte.
    if (len % 4 == 1) {
        return ZLV_ERROR;
    }

    const u_char *s = src->data;
    u_char *d = dst->data;

    while (len > 3) {
        *d++ = (u_char) (basis.value[s[0]] << 2 | basis.value[s[1]] >> 4);
        *d++ = (u_char) (basis.value[s[1]] << 4 | basis.value[s[2]] >> 2);
        *d++ = (u_char) (basis.value[s[2]] << 6 | basis.value[s[3]]);

        s += 4;
        len -= 4;
    }

    // The surplus low bits of the last character are dropped.
    if (len > 1) {
        *d++ = (u_char) (basis.value[s[0]] << 2 | basis.value[s[1]] >> 4);
    }

    if (len > 2) {
        *d++ = (u_char) (basis.value[s[1]] << 4 | basis.value[s[2]] >> 2);
    }

    dst->len = d - dst->data;

    return ZLV_OK;
}

zlv_int_t
zlv_decode_base64(zlv_str_t *dst, const zlv_str_t *src)
{
    return zlv_decode_base64_internal(dst, src, zlv_base64_std_decode);
}

zlv_int_t
zlv_decode_base64url(zlv_str_t *dst, const zlv_str_t *src)
{
    return zlv_decode_base64_internal(dst, src, zlv_base64_url_decode);
}

// URI escaping

struct zlv_escape_table_t {
    uint32_t bits[8];

    constexpr bool
    test(u_char c) const
    {
        return bits[c >> 5] & (1U << (c & 0x1f));
    }
    constexpr void
    set(u_char c)
    {
        bits[c >> 5] |= 1U << (c & 0x1f);
    }
};

// Every table escapes the control bytes 0-31; `high` adds 127 and 128-255.
static constexpr zlv_escape_table_t
zlv_escape_make(std::string_view printable, bool high)
{
    zlv_escape_table_t t{};

    for (unsigned c = 0; c < 0x20; c++) {
        t.set((u_char) c);
    }

    for (char c : printable) {
        t.set((u_char) c);
    }

    if (high) {
        for (unsigned c = 0x7f; c < 0x100; c++) {
            t.set((u_char) c);
        }
    }

    return t;
}

static constexpr zlv_escape_table_t
zlv_escape_make_component()
{
    zlv_escape_table_t t = zlv_escape_make("", true);

    for (unsigned c = 0x20; c < 0x7f; c++) {
        bool keep = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')
                    || c == '-' || c == '.' || c == '_' || c == '~';
        if (!keep) {
            t.set((u_char) c);
        }
    }

    return t;
}

// clang-format off
static constexpr zlv_escape_table_t zlv_escape_tables[] = {
    /* ZLV_ESCAPE_URI */           zlv_escape_make(" \"#%<>?\\^`{|}", true),
    /* ZLV_ESCAPE_ARGS */          zlv_escape_make(" \"#%&+;<>?\\^`{|}", true),
    /* ZLV_ESCAPE_URI_COMPONENT */ zlv_escape_make_component(),
    /* ZLV_ESCAPE_HTML */          zlv_escape_make(" \"#%'<>\\^`{|}", true),
    /* ZLV_ESCAPE_REFRESH */       zlv_escape_make(" \"'<>\\^`{|~", true),
    /* ZLV_ESCAPE_MEMCACHED */     zlv_escape_make(" %", false),
    /* ZLV_ESCAPE_MAIL_AUTH */     zlv_escape_make(" %", false),
};
// clang-format on

static_assert(sizeof(zlv_escape_tables) / sizeof(zlv_escape_tables[0]) == ZLV_ESCAPE_MAIL_AUTH + 1);
static_assert(zlv_escape_tables[ZLV_ESCAPE_URI].test('?')
              && !zlv_escape_tables[ZLV_ESCAPE_URI].test('&'));
static_assert(zlv_escape_tables[ZLV_ESCAPE_ARGS].test('&')
              && zlv_escape_tables[ZLV_ESCAPE_ARGS].test('+'));
static_assert(!zlv_escape_tables[ZLV_ESCAPE_URI_COMPONENT].test('~')
              && zlv_escape_tables[ZLV_ESCAPE_URI_COMPONENT].test('/'));
static_assert(zlv_escape_tables[ZLV_ESCAPE_REFRESH].test('~')
              && !zlv_escape_tables[ZLV_ESCAPE_REFRESH].test('%'));
static_assert(!zlv_escape_tables[ZLV_ESCAPE_MEMCACHED].test(0x80)
              && zlv_escape_tables[ZLV_ESCAPE_MEMCACHED].test('\n'));

uintptr_t
zlv_escape_uri(u_char *dst, const u_char *src, size_t size, zlv_uint_t type)
{
    assert(type <= ZLV_ESCAPE_MAIL_AUTH);

    const zlv_escape_table_t &escape = zlv_escape_tables[type];

    if (dst == nullptr) {
        uintptr_t n = 0;

        while (size--) {
            if (escape.test(*src++)) {
                n++;
            }
        }

        return n;
    }

    while (size--) {
        u_char c = *src++;

        if (escape.test(c)) {
            *dst++ = '%';
            *dst++ = zlv_hex_upper[c >> 4];
            *dst++ = zlv_hex_upper[c & 0xf];
        } else {
            *dst++ = c;
        }
    }

    return (uintptr_t) dst;
}

// URI unescaping

static inline int
zlv_hex_value(u_char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }

    u_char lc = (u_char) (c | 0x20);

    if (lc >= 'a' && lc <= 'f') {
        return lc - 'a' + 10;
    }

    return -1;
}

void
zlv_unescape_uri(u_char **dst, u_char **src, size_t size, zlv_uint_t type)
{
    enum { sw_usual, sw_quoted, sw_quoted_second } state = sw_usual;

    u_char *d = *dst;
    u_char *s = *src;
    u_char first = 0; // the first digit as it stood, for redirect mode
    int high = 0;

    while (size--) {
        u_char ch = *s++;

        switch (state) {
        case sw_usual:
            if (ch == '?' && (type & (ZLV_UNESCAPE_URI | ZLV_UNESCAPE_REDIRECT))) {
                *d++ = ch;
                goto done;
            }

            if (ch == '%') {
                state = sw_quoted;
                break;
            }

            *d++ = ch;
            break;

        case sw_quoted:
            high = zlv_hex_value(ch);

            if (high >= 0) {
                first = ch;
                state = sw_quoted_second;
                break;
            }

            // Not an escape after all: the "%" is lost, the byte is kept.
            state = sw_usual;
            *d++ = ch;
            break;

        case sw_quoted_second: {
            state = sw_usual;

            int low = zlv_hex_value(ch);

            if (low < 0) {
                // A broken escape is dropped whole.
                break;
            }

            u_char c = (u_char) (high << 4 | low);

            if (type & ZLV_UNESCAPE_REDIRECT) {
                // A redirect target must not gain bytes that would change how
                // the Location header or the next request is read, so only
                // the harmless printable range is decoded.
                if (c < 0x26 || c > 0x7e) {
                    *d++ = '%';
                    *d++ = first;
                    *d++ = ch;
                    break;
                }
            }

            if (c == '?' && (type & (ZLV_UNESCAPE_URI | ZLV_UNESCAPE_REDIRECT))) {
                *d++ = c;
                goto done;
            }

            *d++ = c;
            break;
        }
        }
    }

done:

    *dst = d;
    *src = s;
}

// HTML, JSON and xtext

uintptr_t
zlv_escape_html(u_char *dst, const u_char *src, size_t size)
{
    if (dst == nullptr) {
        uintptr_t len = 0;

        while (size--) {
            switch (*src++) {
            case '<':
            case '>':
                len += sizeof("&lt;") - 2;
                break;
            case '&':
                len += sizeof("&amp;") - 2;
                break;
            case '"':
                len += sizeof("&quot;") - 2;
                break;
            default:
                break;
            }
        }

        return len;
    }

    while (size--) {
        u_char ch = *src++;

        switch (ch) {
        case '<':
            dst = zlv_cpymem(dst, "&lt;", sizeof("&lt;") - 1);
            break;
        case '>':
            dst = zlv_cpymem(dst, "&gt;", sizeof("&gt;") - 1);
            break;
        case '&':
            dst = zlv_cpymem(dst, "&amp;", sizeof("&amp;") - 1);
            break;
        case '"':
            dst = zlv_cpymem(dst, "&quot;", sizeof("&quot;") - 1);
            break;
        default:
            *dst++ = ch;
            break;
        }
    }

    return (uintptr_t) dst;
}

// The short JSON escape letter of a control byte, or 0 for the \u00XX form.
static inline u_char
zlv_json_short_escape(u_char ch)
{
    switch (ch) {
    case '\b':
        return 'b';
    case '\t':
        return 't';
    case '\n':
        return 'n';
    case '\f':
        return 'f';
    case '\r':
        return 'r';
    default:
        return 0;
    }
}

uintptr_t
zlv_escape_json(u_char *dst, const u_char *src, size_t size)
{
    if (dst == nullptr) {
        uintptr_t len = 0;

        while (size--) {
            u_char ch = *src++;

            if (ch == '"' || ch == '\\') {
                len++;
            } else if (ch < 0x20) {
                len += zlv_json_short_escape(ch) ? 1 : sizeof("\\u001F") - 2;
            }
        }

        return len;
    }

    while (size--) {
        u_char ch = *src++;

        if (ch == '"' || ch == '\\') {
            *dst++ = '\\';
            *dst++ = ch;

        } else if (ch < 0x20) {
            *dst++ = '\\';

            u_char e = zlv_json_short_escape(ch);

            if (e) {
                *dst++ = e;
            } else {
                *dst++ = 'u';
                *dst++ = '0';
                *dst++ = '0';
                *dst++ = zlv_hex_upper[ch >> 4];
                *dst++ = zlv_hex_upper[ch & 0xf];
            }

        } else {
            *dst++ = ch;
        }
    }

    return (uintptr_t) dst;
}

static inline bool
zlv_xtext_needs_escape(u_char ch)
{
    return ch == '+' || ch == '=' || ch < '!' || ch > '~';
}

uintptr_t
zlv_escape_xtext(u_char *dst, const u_char *src, size_t size)
{
    if (dst == nullptr) {
        uintptr_t n = 0;

        while (size--) {
            if (zlv_xtext_needs_escape(*src++)) {
                n++;
            }
        }

        return n;
    }

    while (size--) {
        u_char ch = *src++;

        if (zlv_xtext_needs_escape(ch)) {
            *dst++ = '+';
            *dst++ = zlv_hex_upper[ch >> 4];
            *dst++ = zlv_hex_upper[ch & 0xf];
        } else {
            *dst++ = ch;
        }
    }

    return (uintptr_t) dst;
}
