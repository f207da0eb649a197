// mp4_atom_fuzz.cpp -- runs the MP4 atom reader and rebuild over arbitrary
// files. The first 4 bytes of the input choose the start, the length, the
// buffer size and the key-frame setting; the rest is the file, written to
// a temporary file that the reader reads as the handler would. Beyond not
// crashing, an answer must add up to the length it announces and read only
// inside the file.
#include "core/zlv_core.h"
#include "http/zlv_http.h"
#include "http/modules/zlv_http_mp4_module.h"
#include "zlv_fuzz.h"

#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

std::string fuzz_path;

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (zlv_fuzz_init_conn()) {
        fuzz_path = "/tmp/zlv_mp4_fuzz." + std::to_string(getpid());
    }

    if (size < 4) {
        return 0;
    }

    FILE *f = fopen(fuzz_path.c_str(), "wb");
    FUZZ_CHECK(f != nullptr);
    fwrite(data + 4, 1, size - 4, f);
    fclose(f);

    zlv_pool_t *pool = zlv_create_pool(1024, &fuzz_log);
    FUZZ_CHECK(pool != nullptr);

    auto *r = (zlv_http_request_t *) zlv_pcalloc(pool, sizeof(zlv_http_request_t));
    r->connection = &fuzz_conn;
    r->pool = pool;
    r->main = r;

    zlv_file_t file{};
    file.fd = zlv_open_file((u_char *) fuzz_path.c_str(), ZLV_FILE_RDONLY, ZLV_FILE_OPEN, 0);
    FUZZ_CHECK(file.fd != ZLV_INVALID_FILE);
    file.name.data = (u_char *) fuzz_path.c_str();
    file.name.len = fuzz_path.size();
    file.log = &fuzz_log;

    zlv_http_mp4_params_t params{};
    params.start = (zlv_uint_t) data[0] * 100;
    params.length = (zlv_uint_t) data[1] * 100;
    params.buffer_size = 64 + (size_t) data[2] * 16;
    params.max_buffer_size = 1024 * 1024;
    params.start_key_frame = data[3] & 1;

    zlv_chain_t *out = nullptr;
    zlv_off_t length = 0;
    zlv_off_t file_size = (zlv_off_t) (size - 4);

    zlv_int_t rc = zlv_http_mp4_build(r, &file, file_size, &params, &out, &length);
    FUZZ_CHECK(rc == ZLV_OK || rc == ZLV_DECLINED || rc == ZLV_ERROR);

    if (rc == ZLV_OK) {
        zlv_off_t total = 0;
        for (zlv_chain_t *cl = out; cl; cl = cl->next) {
            zlv_buf_t *b = cl->buf;
            if (b->in_file) {
                FUZZ_CHECK(b->file_pos >= 0 && b->file_pos <= b->file_last
                           && b->file_last <= file_size);
                total += b->file_last - b->file_pos;
            } else {
                FUZZ_CHECK(b->pos <= b->last);
                total += b->last - b->pos;
            }
        }
        FUZZ_CHECK(total == length);
    }

    zlv_close_file(file.fd);
    zlv_destroy_pool(pool);
    return 0;
}
