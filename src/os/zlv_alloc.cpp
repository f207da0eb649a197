// zlv_alloc.cpp -- heap allocation, the process-wide platform numbers and
// the console writer and error texts of the platform layer.
//
// The page size, processor count and cache line start with safe values and
// are set for real by the platform start-up.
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
    int err = posix_memalign(&p, alignment, size);
    if (err) {
        errno = err;
        zlv_log_error(ZLV_LOG_EMERG, log, zlv_errno,
                      "posix_memalign(%uz, %uz) failed", alignment, size);
        return nullptr;
    }

    zlv_log_debug(ZLV_LOG_DEBUG_ALLOC, log, 0, "posix_memalign: %p:%uz @%uz", p, size,
                  alignment);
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

u_char *
zlv_strerror(zlv_err_t err, u_char *errstr, size_t size)
{
    if (size == 0) {
        return errstr;
    }

    size_t n = w32_error_text(err, (char *) errstr, size);

    // The system's texts end in a period and line end; the log adds its own.
    while (n > 0 && (errstr[n - 1] == '\0' || errstr[n - 1] == CR || errstr[n - 1] == LF
                     || errstr[n - 1] == '.')) {
        n--;
    }
    return errstr + n;
}
