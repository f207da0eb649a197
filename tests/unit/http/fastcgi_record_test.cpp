// fastcgi_record_test.cpp -- the FastCGI record header parser on its own:
// headers fed whole and one byte at a time from buffers of exactly their
// size, the fields it reports, and the bytes it refuses.
#include "core/zlv_core.h"
#include "http/upstream/zlv_http_fastcgi_module.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// One static log serves each call, and its level is set again every time. ZLV_LOG_EMERG keeps the
// messages about refused headers out of the test output.
zlv_log_t *
quiet_log()
{
    static zlv_log_t log{};
    log.log_level = ZLV_LOG_EMERG;
    return &log;
}

struct Parsed {
    zlv_int_t rc;
    zlv_http_fastcgi_record_t rec;
    size_t used;
};

// Cuts the input into pieces of at most step bytes and stops at the first result other than
// ZLV_AGAIN. The record is kept between calls, since it carries the parser's state from piece to
// piece. With step 3 the five-byte header goes in as 3 and 2 bytes and ends as ZLV_AGAIN with used
// 5. The step must not be 0, or the offset would stand still.
Parsed
parse(const std::vector<u_char> &in, size_t step)
{
    Parsed out{ZLV_AGAIN, {}, 0};
    size_t off = 0;

    while (off < in.size()) {
        size_t n = std::min(step, in.size() - off);
        std::unique_ptr<u_char[]> piece(new u_char[n]);
        memcpy(piece.get(), in.data() + off, n);

        u_char *pos = piece.get();
        out.rc = zlv_http_fastcgi_parse_record(&out.rec, &pos, piece.get() + n, quiet_log());
        // Counts what the parser took, not what it was offered: the nine-byte case fed whole stops
        // with used 8.
        out.used += pos - piece.get();
        off += n;

        if (out.rc != ZLV_AGAIN) {
            break;
        }
    }

    return out;
}

// type, length and padding are compared just for rows that end in ZLV_OK; the others are judged by
// rc and used. For a refusal, used includes the offending byte, so a wrong version gives 1.
struct Case {
    std::vector<u_char> bytes;
    zlv_int_t rc;
    zlv_uint_t type;
    size_t length;
    size_t padding;
    size_t used;
};

const Case cases[] = {
    {{1, 6, 0, 1, 0x12, 0x34, 7, 0}, ZLV_OK, 6, 0x1234, 7, 8},
    {{1, 7, 0, 1, 0, 0, 0, 0xff}, ZLV_OK, 7, 0, 0, 8},
    {{1, 3, 0, 1, 0, 8, 0, 0, 0xaa}, ZLV_OK, 3, 8, 0, 8}, // stops at the content
    {{1, 6, 0, 1, 0xff, 0xff, 0xff, 0}, ZLV_OK, 6, 65535, 255, 8},
    {{1, 6, 0, 1, 0}, ZLV_AGAIN, 6, 0, 0, 5},
    {{2, 6, 0, 1, 0, 0, 0, 0}, ZLV_ERROR, 0, 0, 0, 1}, // version
    {{1, 5, 0, 1, 0, 0, 0, 0}, ZLV_ERROR, 0, 0, 0, 2}, // STDIN is not an answer
    {{1, 1, 0, 1, 0, 0, 0, 0}, ZLV_ERROR, 0, 0, 0, 2},
    {{1, 6, 1, 1, 0, 0, 0, 0}, ZLV_ERROR, 6, 0, 0, 3}, // id high byte
    {{1, 6, 0, 2, 0, 0, 0, 0}, ZLV_ERROR, 6, 0, 0, 4}, // id low byte
};

TEST(FastcgiRecord, WholeAndByteByByte)
{
    for (const auto &c : cases) {
        for (size_t step : {c.bytes.size(), (size_t) 1, (size_t) 3}) {
            Parsed p = parse(c.bytes, step);
            SCOPED_TRACE("case of " + std::to_string(c.bytes.size()) + " bytes, step "
                         + std::to_string(step));
            EXPECT_EQ(p.rc, c.rc);
            EXPECT_EQ(p.used, c.used);
            if (c.rc == ZLV_OK) {
                EXPECT_EQ(p.rec.state, (zlv_uint_t) ZLV_HTTP_FASTCGI_ST_CONTENT);
                EXPECT_EQ(p.rec.type, c.type);
                EXPECT_EQ(p.rec.length, c.length);
                EXPECT_EQ(p.rec.padding, c.padding);
            }
        }
    }
}

TEST(FastcgiRecord, EmptyWindowChangesNothing)
{
    zlv_http_fastcgi_record_t rec{};
    // A state in the middle of the header, so that a reset to 0 would show.
    rec.state = 3;
    u_char byte = 0;
    u_char *pos = &byte;
    EXPECT_EQ(zlv_http_fastcgi_parse_record(&rec, &pos, &byte, quiet_log()), ZLV_AGAIN);
    EXPECT_EQ(pos, &byte);
    EXPECT_EQ(rec.state, 3u);
}

} // namespace
