// proxy_protocol_fuzz.cpp -- feeds arbitrary bytes to the PROXY protocol
// reader as a listener hands it what one read brought, version 1 lines and
// version 2 blocks alike, then looks up every TLV name the variables know
// (and a few they do not) on what it kept.
//
// The log takes every level, debug lines of the core included, into a
// writer that drops them, so that the messages quoting client bytes are
// formatted too. Beyond not crashing: the position handed back lies inside
// the bytes, a version 1 line is never longer than its 107 bytes, a version
// 2 block ends where its length says, version 1 addresses hold only
// address characters, and TLV values lie inside the kept TLV bytes.
#include "core/zlv_core.h"
#include "core/zlv_proxy_protocol.h"

#include <cstdlib>

namespace {

#define FUZZ_CHECK(cond)                                                         \
    do {                                                                         \
        if (!(cond)) {                                                           \
            fprintf(stderr, "contract broken: %s (line %d)\n", #cond, __LINE__); \
            abort();                                                             \
        }                                                                        \
    } while (0)

zlv_log_t fuzz_log;

void
drop_writer(zlv_log_t *, zlv_uint_t, u_char *, size_t)
{
}

const char *tlv_names[] = {
    "alpn",   "authority",  "unique_id",   "ssl",         "netns",      "0x01",
    "0x20",   "0xff",       "0x100",       "0x",          "0xzz",       "ssl_version",
    "ssl_cn", "ssl_cipher", "ssl_sig_alg", "ssl_key_alg", "ssl_verify", "ssl_0x21",
    "ssl_0x", "ssl_",       "ssl_alpn",    "bogus",       "",
};

bool
addr_text(const zlv_str_t *s)
{
    for (size_t i = 0; i < s->len; i++) {
        u_char ch = s->data[i];
        if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F')
              || ch == ':' || ch == '.'))
        {
            return false;
        }
    }
    return true;
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (fuzz_log.writer == nullptr) {
        zlv_use_stderr = 0;
        fuzz_log.log_level = ZLV_LOG_DEBUG | ZLV_LOG_DEBUG_CORE;
        fuzz_log.writer = drop_writer;
    }

    // An exact-size copy, so that reads past the end are caught.
    u_char *mem = (u_char *) malloc(size ? size : 1);
    FUZZ_CHECK(mem != nullptr);
    memcpy(mem, data, size);
    u_char *end = mem + size;

    zlv_pool_t *pool = zlv_create_pool(1024, &fuzz_log);
    FUZZ_CHECK(pool != nullptr);

    zlv_connection_t c{};
    c.pool = pool;
    c.log = &fuzz_log;

    bool v2 = size >= 16 && memcmp(mem, "\r\n\r\n\0\r\nQUIT\n", 12) == 0;

    u_char *p = zlv_proxy_protocol_read(&c, mem, end);

    if (p == nullptr) {
        FUZZ_CHECK(c.proxy_protocol == nullptr);

    } else {
        FUZZ_CHECK(p > mem && p <= end);

        if (v2) {
            FUZZ_CHECK((size_t) (p - mem) == 16 + (size_t) ((mem[14] << 8) | mem[15]));
        } else {
            FUZZ_CHECK(p - mem <= ZLV_PROXY_PROTOCOL_V1_MAX_HEADER);
            FUZZ_CHECK(p[-2] == CR && p[-1] == LF);
        }
    }

    if (zlv_proxy_protocol_t *pp = c.proxy_protocol) {
        if (!v2) {
            FUZZ_CHECK(addr_text(&pp->src_addr) && addr_text(&pp->dst_addr));
            FUZZ_CHECK(pp->tlvs.len == 0);
        }

        for (const char *n : tlv_names) {
            zlv_str_t name = {strlen(n), (u_char *) n};
            zlv_str_t value{};

            zlv_int_t rc = zlv_proxy_protocol_get_tlv(&c, &name, &value);
            FUZZ_CHECK(rc == ZLV_OK || rc == ZLV_DECLINED || rc == ZLV_ERROR);

            if (rc == ZLV_OK && strcmp(n, "ssl_verify") != 0) {
                FUZZ_CHECK(value.data >= pp->tlvs.data
                           && value.data + value.len <= pp->tlvs.data + pp->tlvs.len);
            }
        }
    }

    zlv_destroy_pool(pool);
    free(mem);
    return 0;
}
