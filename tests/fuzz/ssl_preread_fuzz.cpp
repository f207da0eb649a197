// ssl_preread_fuzz.cpp -- feeds arbitrary bytes to the ClientHello reader
// of the stream pre-reading module as the phase engine hands them over:
// the first input byte says where the bytes are cut into reads, the rest
// are the client's bytes, each read ending the buffer where it ends.
//
// Beyond not crashing or reading past the copy: the reader's position
// stays inside the bytes, the server name and ALPN list fit the 16-bit
// lengths they came with (and are read whole below, so that a stray byte
// shows), the variables show nothing unless the hello was read whole, and
// a parsed hello's protocol name is a known one or empty.
#include "zlv_fuzz.h"

#include "stream/zlv_stream_ssl_preread.h"

#include <cstring>

namespace {

void
drop_writer(zlv_log_t *, zlv_uint_t, u_char *, size_t)
{
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (fuzz_log.writer == nullptr) {
        zlv_use_stderr = 0;
        fuzz_log.log_level = ZLV_LOG_DEBUG | ZLV_LOG_DEBUG_STREAM;
        fuzz_log.writer = drop_writer;
    }

    if (size == 0) {
        return 0;
    }

    size_t step = data[0] ? data[0] : size;
    data++;
    size--;

    // An exact-size copy, so that reads past the end are caught.
    u_char *mem = (u_char *) malloc(size ? size : 1);
    FUZZ_CHECK(mem != nullptr);
    memcpy(mem, data, size);

    zlv_pool_t *pool = zlv_create_pool(1024, &fuzz_log);
    FUZZ_CHECK(pool != nullptr);

    zlv_stream_ssl_preread_ctx_t ctx{};
    ctx.pool = pool;
    ctx.log = &fuzz_log;
    ctx.pos = mem;

    zlv_int_t rc = ZLV_AGAIN;

    for (size_t end = zlv_min(step, size); rc == ZLV_AGAIN; end = zlv_min(end + step, size)) {
        rc = zlv_stream_ssl_preread_parse(&ctx, mem + end);

        FUZZ_CHECK(rc == ZLV_OK || rc == ZLV_AGAIN || rc == ZLV_DECLINED || rc == ZLV_ERROR);
        FUZZ_CHECK(ctx.pos >= mem && ctx.pos <= mem + end);

        if (end == size) {
            break;
        }
    }

    // The variables show values only for a hello read whole.
    zlv_str_t value;
    FUZZ_CHECK(zlv_stream_ssl_preread_value(&ctx, 0, &value) == (rc == ZLV_OK));

    if (rc == ZLV_OK) {
        FUZZ_CHECK(value.len == 0 || value.data[0] == 'S' || value.data[0] == 'T');
    }

    FUZZ_CHECK(ctx.host.len <= 0xffff && ctx.alpn.len <= 0xffff);

    // Touch every byte kept, so that the sanitizer sees any stray one.
    size_t sum = 0;
    for (size_t i = 0; i < ctx.host.len; i++) {
        sum += ctx.host.data[i];
    }
    for (size_t i = 0; i < ctx.alpn.len; i++) {
        sum += ctx.alpn.data[i];
    }
    FUZZ_CHECK(sum <= 255 * (ctx.host.len + ctx.alpn.len));

    zlv_destroy_pool(pool);
    free(mem);
    return 0;
}
