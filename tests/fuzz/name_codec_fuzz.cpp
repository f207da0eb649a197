// name_codec_fuzz.cpp -- feeds arbitrary bytes through the name conversions
// as file calls would: a byte name to UTF-16 (with the caller's stack
// buffer too small, exact, and ample, so the heap move is exercised) and
// back through both ways back, the platform's and the stand-in's; then the
// same bytes read as UTF-16 units, which need not come from a byte name.
//
// Beyond not crashing: every byte name comes back byte for byte, no unit
// count exceeds the byte count, and a wide name that converts to bytes
// gives bytes that convert back to themselves. A broken contract aborts,
// which the fuzzer reports as a crash.
#include "core/zlv_core.h"
#include "zlv_fuzz.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The byte name back from a wide one through the platform's conversion;
// false when it refuses the wide name.
bool
to_bytes(const WCHAR *w, std::string *out)
{
    u_char stack[64];
    size_t len = sizeof(stack);
    u_char *p = zlv_wide_to_utf8(stack, w, &len, nullptr);
    if (p == nullptr) {
        return false;
    }
    out->assign((char *) p, len - 1);
    if (p != stack) {
        free(p);
    }
    return true;
}

void
round_trip(const std::string &name, size_t room)
{
    WCHAR stack[ZLV_UTF16_BUFLEN];
    size_t len = room;
    WCHAR *w = zlv_utf8_to_wide(stack, (const u_char *) name.c_str(), &len, 0);
    FUZZ_CHECK(w != nullptr);
    FUZZ_CHECK(len >= 1 && len - 1 <= name.size());
    FUZZ_CHECK(w[len - 1] == 0);

    std::string back;
    FUZZ_CHECK(to_bytes(w, &back));
    FUZZ_CHECK(back == name);

    char pbuf[32];
    bool heap;
    char *path = w32_wide_to_path(w, pbuf, sizeof(pbuf), &heap);
    FUZZ_CHECK(path != nullptr);
    FUZZ_CHECK(name == path);
    if (heap) {
        free(path);
    }
    if (w != stack) {
        free(w);
    }
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // A name ends at its first zero byte.
    std::string name((const char *) data, strnlen((const char *) data, size));

    for (size_t room : {(size_t) 1, name.size() + 1, (size_t) ZLV_UTF16_BUFLEN}) {
        round_trip(name, room > ZLV_UTF16_BUFLEN ? ZLV_UTF16_BUFLEN : room);
    }

    // The same bytes as UTF-16 units.
    std::u16string wide;
    for (size_t i = 0; i + 1 < size; i += 2) {
        char16_t u = (char16_t) (data[i] | data[i + 1] << 8);
        if (u == 0) {
            break;
        }
        wide.push_back(u);
    }
    std::string bytes;
    if (to_bytes(wide.c_str(), &bytes)) {
        round_trip(bytes, ZLV_UTF16_BUFLEN);
    }

    return 0;
}
