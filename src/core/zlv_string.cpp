// zlv_string.cpp -- the formatted printer and the shared string operations.
//
// The printer is the one path through which log lines, headers, file names
// and generated pages are written, so it is bounded everywhere: every store
// is preceded by a test against `last`, and output that does not fit is cut
// silently. Its value sizes follow the Windows model the format letters were
// designed for: %d, %l, %D, %A, %P and %c take 32-bit values, %i, %z, %L, %O,
// %T and %M 64-bit ones.
//
// Case folding touches only ASCII letters; bytes of 128 and above compare as
// they are, so the result never depends on a locale.
#include "core/zlv_core.h"

static u_char *zlv_sprintf_num(u_char *buf, u_char *last, uint64_t ui64, u_char zero,
                               zlv_uint_t hexadecimal, zlv_uint_t width);
static u_char *zlv_sprintf_str(u_char *buf, u_char *last, const u_char *p, size_t len,
                               zlv_uint_t hexadecimal);

static const u_char zlv_hex_lower[] = "0123456789abcdef";
static const u_char zlv_hex_upper[] = "0123456789ABCDEF";

// zlv_sprintf has no limit of its own: the caller has sized the buffer.
#define ZLV_PRINTF_NO_LIMIT ((u_char *) UINTPTR_MAX)

u_char *
zlv_sprintf(u_char *buf, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    u_char *p = zlv_vslprintf(buf, ZLV_PRINTF_NO_LIMIT, fmt, args);
    va_end(args);
    return p;
}

u_char *
zlv_snprintf(u_char *buf, size_t max, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    u_char *p = zlv_vslprintf(buf, buf + max, fmt, args);
    va_end(args);
    return p;
}

u_char *
zlv_slprintf(u_char *buf, u_char *last, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    u_char *p = zlv_vslprintf(buf, last, fmt, args);
    va_end(args);
    return p;
}

u_char *
zlv_vslprintf(u_char *buf, u_char *last, const char *fmt, va_list args)
{
    while (*fmt && buf < last) {
        if (*fmt != '%') {
            *buf++ = (u_char) *fmt++;
            continue;
        }

        fmt++;

        u_char zero = (u_char) ((*fmt == '0') ? '0' : ' ');
        zlv_uint_t width = 0;
        zlv_uint_t frac_width = 0;
        zlv_uint_t sign = 1;
        zlv_uint_t hex = 0;
        zlv_uint_t max_width = 0;
        size_t slen = (size_t) -1;
        int64_t i64 = 0;
        uint64_t ui64 = 0;

        while (*fmt >= '0' && *fmt <= '9') {
            width = width * 10 + (zlv_uint_t) (*fmt++ - '0');
        }

        for (;;) {
            switch (*fmt) {
            case 'u':
                sign = 0;
                fmt++;
                continue;
            case 'm':
                max_width = 1;
                fmt++;
                continue;
            case 'X':
                hex = 2;
                sign = 0;
                fmt++;
                continue;
            case 'x':
                hex = 1;
                sign = 0;
                fmt++;
                continue;
            case '.':
                fmt++;
                while (*fmt >= '0' && *fmt <= '9') {
                    frac_width = frac_width * 10 + (zlv_uint_t) (*fmt++ - '0');
                }
                break;
            case '*':
                slen = va_arg(args, size_t);
                fmt++;
                continue;
            default:
                break;
            }
            break;
        }

        // A format that ends inside a conversion: stop rather than step
        // past the terminator.
        if (*fmt == '\0') {
            break;
        }

        switch (*fmt) {
        case 'V': {
            zlv_str_t *v = va_arg(args, zlv_str_t *);
            buf = zlv_sprintf_str(buf, last, v->data, v->len, hex);
            fmt++;
            continue;
        }

        case 'v': {
            zlv_variable_value_t *vv = va_arg(args, zlv_variable_value_t *);
            buf = zlv_sprintf_str(buf, last, vv->data, vv->len, hex);
            fmt++;
            continue;
        }

        case 's': {
            u_char *p = va_arg(args, u_char *);
            if (slen == (size_t) -1) {
                slen = zlv_strlen(p);
            }
            buf = zlv_sprintf_str(buf, last, p, slen, hex);
            fmt++;
            continue;
        }

        case 'O':
            i64 = va_arg(args, int64_t);
            sign = 1;
            break;

        case 'P':
            ui64 = va_arg(args, unsigned int);
            sign = 0;
            break;

        case 'T':
            i64 = va_arg(args, zlv_time_t);
            sign = 1;
            break;

        case 'M': {
            zlv_msec_t ms = va_arg(args, zlv_msec_t);
            if ((zlv_msec_int_t) ms == -1) {
                sign = 1;
                i64 = -1;
            } else {
                sign = 0;
                ui64 = ms;
            }
            break;
        }

        case 'z':
            if (sign) {
                i64 = va_arg(args, ssize_t);
            } else {
                ui64 = va_arg(args, size_t);
            }
            break;

        case 'L':
            if (sign) {
                i64 = va_arg(args, int64_t);
            } else {
                ui64 = va_arg(args, uint64_t);
            }
            break;

        case 'i':
            if (sign) {
                i64 = va_arg(args, zlv_int_t);
            } else {
                ui64 = va_arg(args, zlv_uint_t);
            }
            if (max_width) {
                width = ZLV_INT_T_LEN;
            }
            break;

        case 'd':
        case 'l':
        case 'D':
            if (sign) {
                i64 = va_arg(args, int);
            } else {
                ui64 = va_arg(args, unsigned int);
            }
            break;

        case 'A':
            if (sign) {
                i64 = va_arg(args, int);
            } else {
                ui64 = va_arg(args, unsigned int);
            }
            if (max_width) {
                width = ZLV_ATOMIC_T_LEN;
            }
            break;

        case 'f': {
            double f = va_arg(args, double);
            if (f < 0) {
                *buf++ = '-';
                f = -f;
            }

            // Out-of-range values would make the conversion undefined;
            // print them as the largest integer part (NaN as 0).
            if (!(f == f)) {
                f = 0;
            }
            if (f >= 9223372036854775808.0) {
                ui64 = INT64_MAX;
                f = (double) ui64;
            } else {
                ui64 = (uint64_t) (int64_t) f;
            }
            uint64_t frac = 0;

            if (frac_width) {
                uint64_t scale = 1;
                for (zlv_uint_t n = frac_width; n; n--) {
                    scale *= 10;
                }

                frac = (uint64_t) ((f - (double) ui64) * (double) scale + 0.5);
                if (frac == scale) {
                    ui64++;
                    frac = 0;
                }
            }

            buf = zlv_sprintf_num(buf, last, ui64, zero, 0, width);

            if (frac_width) {
                if (buf < last) {
                    *buf++ = '.';
                }
                buf = zlv_sprintf_num(buf, last, frac, '0', 0, frac_width);
            }

            fmt++;
            continue;
        }

        case 'p':
            ui64 = (uintptr_t) va_arg(args, void *);
            hex = 2;
            sign = 0;
            zero = '0';
            width = 2 * sizeof(void *);
            break;

        case 'c': {
            int d = va_arg(args, int);
            *buf++ = (u_char) (d & 0xff);
            fmt++;
            continue;
        }

        case 'Z':
            *buf++ = '\0';
            fmt++;
            continue;

        case 'N':
            // The platform's line end: one byte, for which the loop has
            // checked the room.
            zlv_linefeed(buf);
            fmt++;
            continue;

        case '%':
            *buf++ = '%';
            fmt++;
            continue;

        default:
            *buf++ = (u_char) *fmt++;
            continue;
        }

        // Only the numeric conversions reach this point.
        if (sign) {
            if (i64 < 0) {
                *buf++ = '-';
                ui64 = 0 - (uint64_t) i64;
            } else {
                ui64 = (uint64_t) i64;
            }
        }

        buf = zlv_sprintf_num(buf, last, ui64, zero, hex, width);
        fmt++;
    }

    return buf;
}

// Writes the digits of ui64 backwards, ending at end; returns where they
// start. hexadecimal: 0 decimal, 1 lower-case, 2 upper-case hex.
static u_char *
zlv_sprint_digits(u_char *end, uint64_t ui64, zlv_uint_t hexadecimal)
{
    u_char *p = end;

    if (hexadecimal == 0) {
        if (ui64 <= ZLV_MAX_UINT32_VALUE) {
            // 32-bit division is much cheaper, and most values fit.
            uint32_t ui32 = (uint32_t) ui64;
            do {
                *--p = (u_char) (ui32 % 10 + '0');
            } while (ui32 /= 10);
        } else {
            do {
                *--p = (u_char) (ui64 % 10 + '0');
            } while (ui64 /= 10);
        }
    } else {
        const u_char *digits = (hexadecimal == 1) ? zlv_hex_lower : zlv_hex_upper;
        do {
            *--p = digits[ui64 & 0xf];
        } while (ui64 >>= 4);
    }

    return p;
}

// Headers write Content-Length and ETag for every response; the formatter's
// parsing of the format costs several times the digits themselves.
u_char *
zlv_sprint_int(u_char *buf, int64_t v)
{
    // "00" to "99": two digits per division.
    static const char pairs[] = "00010203040506070809101112131415161718192021222324"
                                "25262728293031323334353637383940414243444546474849"
                                "50515253545556575859606162636465666768697071727374"
                                "75767778798081828384858687888990919293949596979899";
    static const uint64_t tens[20] = {1ull,
                                      10ull,
                                      100ull,
                                      1000ull,
                                      10000ull,
                                      100000ull,
                                      1000000ull,
                                      10000000ull,
                                      100000000ull,
                                      1000000000ull,
                                      10000000000ull,
                                      100000000000ull,
                                      1000000000000ull,
                                      10000000000000ull,
                                      100000000000000ull,
                                      1000000000000000ull,
                                      10000000000000000ull,
                                      100000000000000000ull,
                                      1000000000000000000ull,
                                      10000000000000000000ull};

    uint64_t u = (uint64_t) v;
    if (v < 0) {
        *buf++ = '-';
        u = 0 - u;
    }

    if (u < 10) {
        *buf++ = (u_char) ('0' + u);
        return buf;
    }

    // The digit count from the bit length (log10(2) ~ 1233 / 4096), one
    // compare to settle the estimate; then the digits backwards from the end.
    auto bits = (unsigned) (64 - __builtin_clzll(u));
    unsigned t = (bits * 1233) >> 12;
    size_t n = t + 1 - (u < tens[t] ? 1 : 0);
    assert(n >= 2 && n <= ZLV_INT64_LEN);

    u_char *end = buf + n;
    u_char *p = end;

    while (u >= 100) {
        auto d = (unsigned) (u % 100) * 2;
        u /= 100;
        *--p = (u_char) pairs[d + 1];
        *--p = (u_char) pairs[d];
    }

    if (u >= 10) {
        auto d = (unsigned) u * 2;
        *--p = (u_char) pairs[d + 1];
        *--p = (u_char) pairs[d];
    } else {
        *--p = (u_char) ('0' + u);
    }

    assert(p == buf);
    return end;
}

u_char *
zlv_sprint_hex(u_char *buf, int64_t v)
{
    uint64_t u = (uint64_t) v;
    if (v < 0) {
        *buf++ = '-';
        u = 0 - u;
    }

    // One digit per four bits of the bit length, written backwards.
    size_t n = u ? (size_t) (67 - __builtin_clzll(u)) / 4 : 1;
    u_char *end = buf + n;
    u_char *p = end;

    do {
        *--p = zlv_hex_lower[u & 0xf];
        u >>= 4;
    } while (p != buf);

    return end;
}

// Writes the digits of ui64 padded to width; the sign, if any, is already
// out and does not count.
static u_char *
zlv_sprintf_num(u_char *buf, u_char *last, uint64_t ui64, u_char zero, zlv_uint_t hexadecimal,
                zlv_uint_t width)
{
    // The longest output is 20 decimal digits of a 64-bit value.
    u_char temp[ZLV_INT64_LEN + 1];
    u_char *end = temp + ZLV_INT64_LEN;
    u_char *p = zlv_sprint_digits(end, ui64, hexadecimal);

    size_t len = (size_t) (end - p);
    assert(len <= ZLV_INT64_LEN);

    for (size_t n = len; n < width && buf < last; n++) {
        *buf++ = zero;
    }

    if (buf >= last) {
        return buf;
    }
    if ((size_t) (last - buf) < len) {
        len = (size_t) (last - buf);
    }
    return zlv_cpymem(buf, p, len);
}

static u_char *
zlv_sprintf_str(u_char *buf, u_char *last, const u_char *p, size_t len, zlv_uint_t hexadecimal)
{
    if (hexadecimal) {
        const u_char *digits = (hexadecimal == 1) ? zlv_hex_lower : zlv_hex_upper;
        // As a size: with zlv_sprintf's open limit the signed distance
        // would not be representable.
        while (len && buf < last && (size_t) (last - buf) >= 2) {
            *buf++ = digits[*p >> 4];
            *buf++ = digits[*p & 0xf];
            p++;
            len--;
        }
        return buf;
    }

    if (buf >= last || len == 0) {
        return buf;
    }
    if ((size_t) (last - buf) < len) {
        len = (size_t) (last - buf);
    }
    return zlv_cpymem(buf, p, len);
}

void
zlv_explicit_memzero(void *buf, size_t n)
{
    if (n == 0) {
        return;
    }
    zlv_memzero(buf, n);
    // The empty asm claims to read the memory, so the stores cannot be
    // dropped as dead even when the buffer is freed right after.
    __asm__ __volatile__("" : : "r"(buf) : "memory");
}

void
zlv_strlow(u_char *dst, u_char *src, size_t n)
{
    while (n) {
        *dst = zlv_tolower(*src);
        dst++;
        src++;
        n--;
    }
}

size_t
zlv_strnlen(u_char *p, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        if (p[i] == '\0') {
            return i;
        }
    }
    return n;
}

u_char *
zlv_cpystrn(u_char *dst, u_char *src, size_t n)
{
    if (n == 0) {
        return dst;
    }

    while (--n) {
        *dst = *src;
        if (*dst == '\0') {
            return dst;
        }
        dst++;
        src++;
    }

    *dst = '\0';
    return dst;
}

u_char *
zlv_pstrdup(zlv_pool_t *pool, zlv_str_t *src)
{
    u_char *dst = (u_char *) zlv_pnalloc(pool, src->len);
    if (dst == nullptr) {
        return nullptr;
    }
    if (src->len) {
        zlv_memcpy(dst, src->data, src->len);
    }
    return dst;
}

zlv_int_t
zlv_strcasecmp(u_char *s1, u_char *s2)
{
    for (;;) {
        zlv_uint_t c1 = zlv_tolower(*s1);
        zlv_uint_t c2 = zlv_tolower(*s2);
        s1++;
        s2++;

        if (c1 == c2) {
            if (c1) {
                continue;
            }
            return 0;
        }
        return (zlv_int_t) c1 - (zlv_int_t) c2;
    }
}

zlv_int_t
zlv_strncasecmp(u_char *s1, u_char *s2, size_t n)
{
    while (n) {
        zlv_uint_t c1 = zlv_tolower(*s1);
        zlv_uint_t c2 = zlv_tolower(*s2);
        s1++;
        s2++;

        if (c1 == c2) {
            if (c1) {
                n--;
                continue;
            }
            return 0;
        }
        return (zlv_int_t) c1 - (zlv_int_t) c2;
    }
    return 0;
}

u_char *
zlv_strnstr(u_char *s1, char *s2, size_t len)
{
    u_char c = (u_char) *s2++;
    size_t n = zlv_strlen(s2);
    u_char c1;

    do {
        do {
            if (len-- == 0) {
                return nullptr;
            }
            c1 = *s1++;
            if (c1 == 0) {
                return nullptr;
            }
        } while (c1 != c);

        // The rest of the needle must also lie within the first len bytes.
        if (n > len) {
            return nullptr;
        }
    } while (zlv_strncmp(s1, s2, n) != 0);

    return --s1;
}

u_char *
zlv_strstrn(u_char *s1, char *s2, size_t n)
{
    u_char c = (u_char) *s2++;

    if (c == 0) {
        return nullptr;
    }

    // The library's character search finds each candidate start: every
    // request's User-Agent is searched this way several times.
    for (;;) {
        s1 = (u_char *) strchr((const char *) s1, c);
        if (s1 == nullptr) {
            return nullptr;
        }
        if (zlv_strncmp(s1 + 1, s2, n) == 0) {
            return s1;
        }
        s1++;
    }
}

u_char *
zlv_strcasestrn(u_char *s1, char *s2, size_t n)
{
    zlv_uint_t c = zlv_tolower((u_char) *s2);
    s2++;
    zlv_uint_t c1;

    do {
        do {
            c1 = *s1++;
            if (c1 == 0) {
                return nullptr;
            }
            c1 = zlv_tolower(c1);
        } while (c1 != c);
    } while (zlv_strncasecmp(s1, (u_char *) s2, n) != 0);

    return --s1;
}

u_char *
zlv_strlcasestrn(u_char *s1, u_char *last, u_char *s2, size_t n)
{
    // Computed as a length so that a range shorter than the needle never
    // forms a pointer before s1.
    if (s1 >= last || (size_t) (last - s1) <= n) {
        return nullptr;
    }
    last -= n;

    zlv_uint_t c = zlv_tolower(*s2);
    s2++;

    for (; s1 < last; s1++) {
        zlv_uint_t c1 = zlv_tolower(*s1);
        if (c1 == c && zlv_strncasecmp(s1 + 1, s2, n) == 0) {
            return s1;
        }
    }
    return nullptr;
}

zlv_int_t
zlv_rstrncmp(u_char *s1, u_char *s2, size_t n)
{
    if (n == 0) {
        return 0;
    }

    n--;
    for (;;) {
        if (s1[n] != s2[n]) {
            return (zlv_int_t) s1[n] - (zlv_int_t) s2[n];
        }
        if (n == 0) {
            return 0;
        }
        n--;
    }
}

zlv_int_t
zlv_rstrncasecmp(u_char *s1, u_char *s2, size_t n)
{
    if (n == 0) {
        return 0;
    }

    n--;
    for (;;) {
        zlv_uint_t c1 = zlv_toupper(s1[n]);
        zlv_uint_t c2 = zlv_toupper(s2[n]);
        if (c1 != c2) {
            return (zlv_int_t) c1 - (zlv_int_t) c2;
        }
        if (n == 0) {
            return 0;
        }
        n--;
    }
}

zlv_int_t
zlv_memn2cmp(u_char *s1, u_char *s2, size_t n1, size_t n2)
{
    size_t n;
    zlv_int_t z;

    if (n1 <= n2) {
        n = n1;
        z = -1;
    } else {
        n = n2;
        z = 1;
    }

    zlv_int_t m = n ? zlv_memcmp(s1, s2, n) : 0;
    if (m || n1 == n2) {
        return m;
    }
    return z;
}

zlv_int_t
zlv_dns_strcmp(u_char *s1, u_char *s2)
{
    for (;;) {
        zlv_uint_t c1 = zlv_tolower(*s1);
        zlv_uint_t c2 = zlv_tolower(*s2);
        s1++;
        s2++;

        if (c1 == c2) {
            if (c1) {
                continue;
            }
            return 0;
        }

        // '.' must sort below every name byte, and ' ' does, while '.'
        // itself sorts above '-'.
        c1 = (c1 == '.') ? ' ' : c1;
        c2 = (c2 == '.') ? ' ' : c2;
        return (zlv_int_t) c1 - (zlv_int_t) c2;
    }
}

// The name is parenthesised so that a platform macro of the same name can
// never turn this definition into something else.
zlv_int_t(zlv_filename_cmp)(u_char *s1, u_char *s2, size_t n)
{
    while (n) {
        zlv_uint_t c1 = zlv_tolower(*s1);
        zlv_uint_t c2 = zlv_tolower(*s2);
        s1++;
        s2++;

        if (c1 == c2) {
            if (c1) {
                n--;
                continue;
            }
            return 0;
        }

        // A path separator sorts below every other byte so that a directory
        // comes right before its siblings that share its prefix.
        if (c1 == 0 || c2 == 0) {
            return (zlv_int_t) c1 - (zlv_int_t) c2;
        }
        c1 = (c1 == '/') ? 0 : c1;
        c2 = (c2 == '/') ? 0 : c2;
        return (zlv_int_t) c1 - (zlv_int_t) c2;
    }
    return 0;
}

// memcmp over possibly empty strings (an empty string may have no data).
static inline int
zlv_str_bytes_cmp(const u_char *a, const u_char *b, size_t n)
{
    return n ? memcmp(a, b, n) : 0;
}

// Where `len` bytes at `data` lie against the string of a node of an equal
// key: the shorter string first, equal lengths by their bytes.
static int
zlv_str_node_cmp(const u_char *data, size_t len, const zlv_str_node_t *n)
{
    if (len != n->str.len) {
        return len < n->str.len ? -1 : 1;
    }

    return zlv_str_bytes_cmp(data, n->str.data, len);
}

void
zlv_str_rbtree_insert_value(zlv_rbtree_node_t *temp, zlv_rbtree_node_t *node,
                            zlv_rbtree_node_t *sentinel)
{
    zlv_rbtree_insert_keyed(temp, node, sentinel, [](zlv_rbtree_node_t *n, zlv_rbtree_node_t *t) {
        auto *sn = (zlv_str_node_t *) n;
        return zlv_str_node_cmp(sn->str.data, sn->str.len, (zlv_str_node_t *) t) < 0;
    });
}

zlv_str_node_t *
zlv_str_rbtree_lookup(zlv_rbtree_t *rbtree, zlv_str_t *name, uint32_t hash)
{
    return (zlv_str_node_t *) zlv_rbtree_lookup_keyed(rbtree, hash, [&](zlv_rbtree_node_t *n) {
        return zlv_str_node_cmp(name->data, name->len, (zlv_str_node_t *) n);
    });
}

// The cycle is defined by the start-up code; a program (or a test) that
// sorts before any cycle exists, or without linking one, logs through a
// silent stand-in.
#pragma weak zlv_cycle

static zlv_log_t *
zlv_sort_log()
{
    static zlv_log_t silent; // level 0: nothing is written

    if (&zlv_cycle != nullptr && zlv_cycle != nullptr && zlv_cycle->log != nullptr) {
        return zlv_cycle->log;
    }
    return &silent;
}

void
zlv_sort(void *base, size_t n, size_t size, zlv_int_t (*cmp)(const void *, const void *))
{
    if (n < 2 || size == 0) {
        return;
    }

    u_char *p = (u_char *) zlv_alloc(size, zlv_sort_log());
    if (p == nullptr) {
        return;
    }

    u_char *start = (u_char *) base;
    u_char *end = start + n * size;

    for (u_char *p1 = start + size; p1 < end; p1 += size) {
        zlv_memcpy(p, p1, size);

        // Only a strictly greater predecessor moves, which keeps equal
        // elements in their input order.
        u_char *p2 = p1;
        while (p2 > start && cmp(p2 - size, p) > 0) {
            zlv_memcpy(p2, p2 - size, size);
            p2 -= size;
        }

        zlv_memcpy(p2, p, size);
    }

    zlv_free(p);
}
