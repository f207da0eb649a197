// zlv_http_range_parse.cpp -- the one reader of byte-range texts: the Range
// header's "bytes=" list, applied to an entity length for the range filter
// or read one range as written for the slice filter, and the offsets and
// spaces a Content-Range value is made of.
//
// Subtle: every number is checked against overflow before it is used, and
// so is the running total of the ranges; a list whose ranges add up to more
// than the entity (overlaps) or that has more ranges than allowed is
// answered whole rather than refused, since a client may well ask for what
// it cannot know overlaps.
#include "core/zlv_core.h"
#include "http/zlv_http.h"
#include "http/filters/zlv_http_range_filter.h"

namespace {

constexpr zlv_off_t ZLV_HTTP_RANGE_MAX_OFF = INT64_MAX;

inline bool
zlv_http_range_digit(u_char ch)
{
    return ch >= '0' && ch <= '9';
}

} // namespace

zlv_int_t
zlv_http_range_number(u_char **pp, u_char *end, zlv_off_t *n)
{
    constexpr zlv_off_t cutoff = ZLV_HTTP_RANGE_MAX_OFF / 10;
    constexpr zlv_off_t cutlim = ZLV_HTTP_RANGE_MAX_OFF % 10;

    u_char *p = *pp;

    if (p == end || !zlv_http_range_digit(*p)) {
        return ZLV_DECLINED;
    }

    zlv_off_t v = 0;

    while (p < end && zlv_http_range_digit(*p)) {
        zlv_off_t d = *p - '0';

        if (v >= cutoff && (v > cutoff || d > cutlim)) {
            return ZLV_DECLINED;
        }

        v = v * 10 + d;
        p++;
    }

    *pp = p;
    *n = v;

    return ZLV_OK;
}

u_char *
zlv_http_range_skip_spaces(u_char *p, u_char *end)
{
    while (p < end && *p == ' ') {
        p++;
    }

    return p;
}

u_char *
zlv_http_range_list(zlv_str_t *value)
{
    if (value->len < sizeof("bytes=")
        || zlv_strncasecmp(value->data, (u_char *) "bytes=", sizeof("bytes=") - 1) != 0)
    {
        return nullptr;
    }

    return value->data + sizeof("bytes=") - 1;
}

zlv_int_t
zlv_http_range_spec(u_char **pp, u_char *end, zlv_off_t *first, zlv_off_t *last)
{
    u_char *p = zlv_http_range_skip_spaces(*pp, end);

    *first = -1;
    *last = -1;

    if (p == end) {
        return ZLV_ERROR;
    }

    if (*p != '-') {
        if (zlv_http_range_number(&p, end, first) != ZLV_OK) {
            return ZLV_ERROR;
        }

        p = zlv_http_range_skip_spaces(p, end);

        if (p == end || *p++ != '-') {
            return ZLV_ERROR;
        }

        p = zlv_http_range_skip_spaces(p, end);

        if (p == end || *p == ',') {
            *pp = p;
            return ZLV_OK;
        }

    } else {
        p++;
    }

    if (zlv_http_range_number(&p, end, last) != ZLV_OK) {
        return ZLV_ERROR;
    }

    p = zlv_http_range_skip_spaces(p, end);

    if (p != end && *p != ',') {
        return ZLV_ERROR;
    }

    *pp = p;
    return ZLV_OK;
}

zlv_int_t
zlv_http_range_parse(zlv_str_t *value, zlv_off_t length, zlv_uint_t max, zlv_array_t *ranges)
{
    assert(length >= 0);

    u_char *p = zlv_http_range_list(value);

    if (p == nullptr) {
        return ZLV_DECLINED;
    }

    u_char *last = value->data + value->len;
    zlv_off_t size = 0;

    for (;;) {
        zlv_off_t first, last_byte;

        if (zlv_http_range_spec(&p, last, &first, &last_byte) != ZLV_OK) {
            return ZLV_HTTP_RANGE_NOT_SATISFIABLE;
        }

        // [start, end) of the entity.
        zlv_off_t start, end;

        if (first == -1) {
            // A suffix: the last bytes, all of them when it is longer.
            start = (last_byte < length) ? length - last_byte : 0;
            end = length;

        } else {
            start = first;
            end = (last_byte == -1 || last_byte >= length) ? length : last_byte + 1;
        }

        if (start < end) {
            auto *range = (zlv_http_range_t *) zlv_array_push(ranges);
            if (range == nullptr) {
                return ZLV_ERROR;
            }

            range->start = start;
            range->end = end;
            range->content.len = 0;
            range->content.data = nullptr;

            if (size > ZLV_HTTP_RANGE_MAX_OFF - (end - start)) {
                return ZLV_HTTP_RANGE_NOT_SATISFIABLE;
            }

            if (max-- == 0) {
                return ZLV_DECLINED;
            }

            size += end - start;

        } else if (start == 0) {
            return ZLV_DECLINED;
        }

        if (p == last) {
            break;
        }

        // A comma: the next range follows.
        p++;
    }

    if (ranges->nelts == 0) {
        return ZLV_HTTP_RANGE_NOT_SATISFIABLE;
    }

    if (size > length) {
        return ZLV_DECLINED;
    }

    return ZLV_OK;
}
