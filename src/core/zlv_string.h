// zlv_string.h -- counted strings, the formatted printer and shared string
// operations.
//
// Strings are (length, bytes) pairs that need no terminator. The printer has
// the system's own conversions (%V, %N, %Z, %uz, %O, %T, %M, %P ...) and never
// writes at or past its `last` limit. Escaping, encodings and number parsing
// live in zlv_parse.h and zlv_encode.h.
#pragma once

#include "core/zlv_core.h"
#include "core/zlv_rbtree.h"

struct zlv_str_t {
    size_t len;
    u_char *data;
};

struct zlv_keyval_t {
    zlv_str_t key;
    zlv_str_t value;
};

// A variable value (the HTTP and stream variable records share this layout):
// a 28-bit length and flag bits in the first 32-bit word, then the bytes.
struct zlv_variable_value_t {
    unsigned len : 28;
    unsigned valid : 1;
    unsigned no_cacheable : 1;
    unsigned not_found : 1;
    unsigned escape : 1;
    u_char *data;
};

// The printer's %v reads the length as the low 28 bits of the first word.
static_assert(sizeof(zlv_variable_value_t) == 16 && offsetof(zlv_variable_value_t, data) == 8,
              "variable value layout");

// A found, cacheable value of fixed text: what a map, geo or split_clients
// entry of any protocol gives its variable when the text holds no
// variables. The text must outlive the value.
static inline void
zlv_variable_value_set(zlv_variable_value_t *v, u_char *data, size_t len)
{
    v->len = (unsigned) len;
    v->valid = 1;
    v->no_cacheable = 0;
    v->not_found = 0;
    v->escape = 0;
    v->data = data;
}

struct zlv_str_node_t {
    zlv_rbtree_node_t node;
    zlv_str_t str;
};

#define zlv_string(str)                   \
    zlv_str_t                             \
    {                                     \
        sizeof(str) - 1, (u_char *) (str) \
    }
#define zlv_null_string \
    zlv_str_t           \
    {                   \
        0, nullptr      \
    }
#define zlv_str_set(str, text)     \
    (str)->len = sizeof(text) - 1; \
    (str)->data = (u_char *) (text)
#define zlv_str_null(str) \
    (str)->len = 0;       \
    (str)->data = nullptr

#define zlv_tolower(c) (u_char)(((c) >= 'A' && (c) <= 'Z') ? ((c) | 0x20) : (c))
#define zlv_toupper(c) (u_char)(((c) >= 'a' && (c) <= 'z') ? ((c) & ~0x20) : (c))

#define zlv_strncmp(s1, s2, n) strncmp((const char *) (s1), (const char *) (s2), n)
#define zlv_strcmp(s1, s2)     strcmp((const char *) (s1), (const char *) (s2))
#define zlv_strstr(s1, s2)     strstr((const char *) (s1), (const char *) (s2))
#define zlv_strlen(s)          strlen((const char *) (s))
#define zlv_strchr(s1, c)      strchr((const char *) (s1), (int) (c))

static inline u_char *
zlv_strlchr(u_char *p, u_char *last, u_char c)
{
    while (p < last) {
        if (*p == c) {
            return p;
        }
        p++;
    }
    return nullptr;
}

#define zlv_memzero(buf, n)     (void) memset(buf, 0, n)
#define zlv_memset(buf, c, n)   (void) memset(buf, c, n)
#define zlv_memcpy(dst, src, n) (void) memcpy(dst, src, n)
// An empty value may carry no data pointer at all (memcpy forbids a null
// source even for zero bytes).
inline u_char *
zlv_cpymem(void *dst, const void *src, size_t n)
{
    return n ? (u_char *) memcpy(dst, src, n) + n : (u_char *) dst;
}
#define zlv_memmove(dst, src, n) (void) memmove(dst, src, n)
#define zlv_movemem(dst, src, n) (((u_char *) memmove(dst, src, n)) + (n))
#define zlv_memcmp(s1, s2, n)    memcmp(s1, s2, n)

void zlv_explicit_memzero(void *buf, size_t n);

void zlv_strlow(u_char *dst, u_char *src, size_t n);
size_t zlv_strnlen(u_char *p, size_t n);
u_char *zlv_cpystrn(u_char *dst, u_char *src, size_t n);
u_char *zlv_pstrdup(zlv_pool_t *pool, zlv_str_t *src);

u_char *zlv_sprintf(u_char *buf, const char *fmt, ...);
u_char *zlv_snprintf(u_char *buf, size_t max, const char *fmt, ...);
u_char *zlv_slprintf(u_char *buf, u_char *last, const char *fmt, ...);
u_char *zlv_vslprintf(u_char *buf, u_char *last, const char *fmt, va_list args);
#define zlv_vsnprintf(buf, max, fmt, args) zlv_vslprintf(buf, buf + (max), fmt, args)

// What "%O" and "%xO" write, without going through the formatter: a sign
// when negative, then the digits (at most ZLV_INT64_LEN bytes).
u_char *zlv_sprint_int(u_char *buf, int64_t v);
u_char *zlv_sprint_hex(u_char *buf, int64_t v);

zlv_int_t zlv_strcasecmp(u_char *s1, u_char *s2);
zlv_int_t zlv_strncasecmp(u_char *s1, u_char *s2, size_t n);
u_char *zlv_strnstr(u_char *s1, char *s2, size_t n);
u_char *zlv_strstrn(u_char *s1, char *s2, size_t n);
u_char *zlv_strcasestrn(u_char *s1, char *s2, size_t n);
u_char *zlv_strlcasestrn(u_char *s1, u_char *last, u_char *s2, size_t n);
zlv_int_t zlv_rstrncmp(u_char *s1, u_char *s2, size_t n);
zlv_int_t zlv_rstrncasecmp(u_char *s1, u_char *s2, size_t n);
zlv_int_t zlv_memn2cmp(u_char *s1, u_char *s2, size_t n1, size_t n2);
zlv_int_t zlv_dns_strcmp(u_char *s1, u_char *s2);
zlv_int_t zlv_filename_cmp(u_char *s1, u_char *s2, size_t n);

void zlv_str_rbtree_insert_value(zlv_rbtree_node_t *temp, zlv_rbtree_node_t *node,
                                 zlv_rbtree_node_t *sentinel);
zlv_str_node_t *zlv_str_rbtree_lookup(zlv_rbtree_t *rbtree, zlv_str_t *name, uint32_t hash);

void zlv_sort(void *base, size_t n, size_t size, zlv_int_t (*cmp)(const void *, const void *));
#define zlv_qsort qsort

// The text of a macro's value: zlv_value(ZLV_MAX_PATH) is "4096".
#define zlv_value_helper(n) #n
#define zlv_value(n)        zlv_value_helper(n)
