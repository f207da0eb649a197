// mail_parse_fuzz.h -- the driver shared by the fuzz targets of the mail
// command parsers: arbitrary bytes go through one parser the way the front
// ends feed it, in pieces of a step derived from the input, with the
// buffer compacted between commands and a SASL response started where the
// front end starts it.
//
// Beyond not crashing, the parsers' contracts are checked: pos never
// passes last, every argument, the command word and the tag lie inside the
// buffer, and no more arguments are recorded than the protocol allows.
#pragma once

#include "core/zlv_core.h"
#include "mail/zlv_mail.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#define FUZZ_CHECK(cond)                                                         \
    do {                                                                         \
        if (!(cond)) {                                                           \
            fprintf(stderr, "contract broken: %s (line %d)\n", #cond, __LINE__); \
            abort();                                                             \
        }                                                                        \
    } while (0)

typedef zlv_int_t (*fuzz_parse_pt)(zlv_mail_session_t *s);

inline bool
fuzz_inside(const zlv_buf_t *b, const u_char *p, size_t len)
{
    return p >= b->start && p + len <= b->last;
}

inline int
fuzz_mail_parser(const uint8_t *data, size_t size, fuzz_parse_pt parse, zlv_uint_t max_args)
{
    static zlv_log_t log;
    static zlv_connection_t conn;

    log.log_level = ZLV_LOG_EMERG;
    conn.log = &log;

    // A buffer as small as a POP3 one, so that the too-long case is met.
    constexpr size_t room = 128;

    zlv_pool_t *pool = zlv_create_pool(4096, &log);
    if (pool == nullptr) {
        return 0;
    }

    u_char *mem = (u_char *) malloc(room);

    zlv_buf_t b{};
    b.start = b.pos = b.last = mem;
    b.end = mem + room;

    zlv_mail_session_t s{};
    s.connection = &conn;
    s.buffer = &b;

    if (zlv_array_init(&s.args, pool, 2, sizeof(zlv_str_t)) != ZLV_OK) {
        free(mem);
        zlv_destroy_pool(pool);
        return 0;
    }

    size_t step = size ? (size % 7) + 1 : 1;
    size_t fed = 0;

    while (fed < size) {
        size_t n = step;

        if (n > size - fed) {
            n = size - fed;
        }

        if (n > (size_t) (b.end - b.last)) {
            n = (size_t) (b.end - b.last);
        }

        if (n == 0) {
            // Full without a line: the session would end here.
            break;
        }

        memcpy(b.last, data + fed, n);
        b.last += n;
        fed += n;

        for (;;) {
            zlv_int_t rc = parse(&s);

            FUZZ_CHECK(b.pos <= b.last && b.pos >= b.start);
            FUZZ_CHECK(s.args.nelts <= max_args);

            if (rc == ZLV_AGAIN) {
                FUZZ_CHECK(b.pos == b.last);
                break;
            }

            FUZZ_CHECK(rc == ZLV_OK || rc == ZLV_MAIL_INVALID_COMMAND
                       || rc == ZLV_MAIL_IMAP_CONTINUE);

            auto *arg = (zlv_str_t *) s.args.elts;

            for (zlv_uint_t i = 0; i < s.args.nelts; i++) {
                FUZZ_CHECK(arg[i].len == 0 || fuzz_inside(&b, arg[i].data, arg[i].len));
            }

            if (rc == ZLV_MAIL_IMAP_CONTINUE) {
                continue;
            }

            if (rc == ZLV_OK) {
                FUZZ_CHECK(fuzz_inside(&b, s.cmd.data, s.cmd.len) || s.cmd.len == 0);
                if (s.tag.len) {
                    FUZZ_CHECK(fuzz_inside(&b, s.tag.data, s.tag.len));
                }
            }

            // What the front ends do between commands.
            s.args.nelts = 0;
            s.tag.len = 0;
            s.cmd.len = 0; // a SASL response line has no word of its own

            if (rc == ZLV_MAIL_INVALID_COMMAND) {
                s.state = 0;
            }

            size_t left = (size_t) (b.last - b.pos);
            memmove(b.start, b.pos, left);
            b.pos = b.start;
            b.last = b.start + left;

            if (s.state) {
                s.arg_start = b.pos;
            }

            if (left == 0) {
                break;
            }
        }
    }

    free(mem);
    zlv_destroy_pool(pool);

    return 0;
}
