// zlv_alloc.cpp -- heap allocation, the process-wide platform numbers and
// the console writer and error texts of the platform layer.
//
// The page size, processor count and cache line start with safe values and
// are set for real by the platform start-up. Error texts come from the
// system's message lookup (FormatMessageA of the stand-in, whose texts are
// the Linux ones of the equivalent condition); the console takes UTF-8, so
// console text needs no code-page conversion here.
#include "core/zlv_core.h"

zlv_uint_t zlv_pagesize = 4096;
zlv_uint_t zlv_pagesize_shift = 12;
zlv_uint_t zlv_cacheline_size = 64;
zlv_uint_t zlv_ncpu = 1;
zlv_pid_t zlv_pid;

void *
zlv_alloc(size_t size, zlv_log_t *log)
{
    void *p = malloc(size);
    if (p == nullptr) {
        zlv_log_error(ZLV_LOG_EMERG, log, zlv_errno, "malloc(%uz) failed", size);
    }

    zlv_log_debug(ZLV_LOG_DEBUG_ALLOC, log, 0, "malloc: %p:%uz", p, size);
    return p;
}

void *
zlv_calloc(size_t size, zlv_log_t *log)
{
    void *p = zlv_alloc(size, log);
    if (p) {
        zlv_memzero(p, size);
    }
    return p;
}

void *
zlv_memalign(size_t alignment, size_t size, zlv_log_t *log)
{
    void *p = nullptr;
    // The C library wants at least a pointer's alignment; more is as good.
    if (alignment < sizeof(void *)) {
        alignment = sizeof(void *);
    }
    int err = posix_memalign(&p, alignment, size);
    if (err) {
        errno = err;
        zlv_log_error(ZLV_LOG_EMERG, log, zlv_errno, "posix_memalign(%uz, %uz) failed", alignment,
                      size);
        return nullptr;
    }

    zlv_log_debug(ZLV_LOG_DEBUG_ALLOC, log, 0, "posix_memalign: %p:%uz @%uz", p, size, alignment);
    return p;
}

ssize_t
zlv_write_console(zlv_fd_t fd, void *buf, size_t size)
{
    DWORD n;
    if (WriteConsoleBytes(fd, buf, (DWORD) size, &n) == 0) {
        return -1;
    }
    return (ssize_t) n;
}

zlv_int_t
zlv_strerror_init(void)
{
    return ZLV_OK;
}

namespace {
// The language of the message lookup: English (United States) until a
// lookup fails once, then the neutral lookup for good.
zlv_atomic_t zlv_strerror_lang = MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);
} // namespace

u_char *
zlv_strerror(zlv_err_t err, u_char *errstr, size_t size)
{
    if (size == 0) {
        return errstr;
    }

    DWORD room = size > 0xffffffffu ? 0xffffffffu : (DWORD) size;
    DWORD flags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
    DWORD len =
        FormatMessageA(flags, nullptr, err, zlv_strerror_lang, (char *) errstr, room, nullptr);

    if (len == 0 && zlv_strerror_lang == MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US)) {
        zlv_strerror_lang = MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT);
        len =
            FormatMessageA(flags, nullptr, err, zlv_strerror_lang, (char *) errstr, room, nullptr);
    }

    if (len == 0) {
        return zlv_snprintf(errstr, size, "FormatMessage() error:(%d)", (int) GetLastError());
    }

    // The system's texts end in a period and a line end; the log adds its own.
    while (len > 0
           && (errstr[len - 1] == '\0' || errstr[len - 1] == CR || errstr[len - 1] == LF
               || errstr[len - 1] == '.'))
    {
        len--;
    }
    return errstr + len;
}
