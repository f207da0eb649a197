// zlv_log.h -- the error log: levels, debug areas, log chains and writers.
//
// Every message goes through one line writer (zlv_log_error_core) that builds
// the line on the caller's stack and hands it to each log object of a chain
// sorted from the most verbose, so a caller needs to test only the first
// object's level. Rate limits and memory rings are updated with atomic
// operations only, since several threads of a worker log at once.
#pragma once

#include "core/zlv_core.h"

#define ZLV_LOG_STDERR 0
#define ZLV_LOG_EMERG  1
#define ZLV_LOG_ALERT  2
#define ZLV_LOG_CRIT   3
#define ZLV_LOG_ERR    4
#define ZLV_LOG_WARN   5
#define ZLV_LOG_NOTICE 6
#define ZLV_LOG_INFO   7
#define ZLV_LOG_DEBUG  8

#define ZLV_LOG_DEBUG_CORE   0x010
#define ZLV_LOG_DEBUG_ALLOC  0x020
#define ZLV_LOG_DEBUG_MUTEX  0x040
#define ZLV_LOG_DEBUG_EVENT  0x080
#define ZLV_LOG_DEBUG_HTTP   0x100
#define ZLV_LOG_DEBUG_MAIL   0x200
#define ZLV_LOG_DEBUG_STREAM 0x400

#define ZLV_LOG_DEBUG_FIRST      ZLV_LOG_DEBUG_CORE
#define ZLV_LOG_DEBUG_LAST       ZLV_LOG_DEBUG_STREAM
#define ZLV_LOG_DEBUG_CONNECTION 0x80000000
#define ZLV_LOG_DEBUG_ALL        0x7ffffff0

#define ZLV_MAX_ERROR_STR 2048

#define ZLV_ERROR_LOG_PATH "logs/error.log"

// Default limit of a configured error log, in messages per second.
#define ZLV_LOG_DEFAULT_RATE 1000

// A memory target must hold its header and at least one whole line.
#define ZLV_LOG_MEMORY_MIN_SIZE 2100

typedef u_char *(*zlv_log_handler_pt)(zlv_log_t *log, u_char *buf, size_t len);
typedef void (*zlv_log_writer_pt)(zlv_log_t *log, zlv_uint_t level, u_char *buf, size_t len);
typedef zlv_log_handler_pt zlv_log_handler_t;
typedef zlv_log_writer_pt zlv_log_writer_t;

struct zlv_log_limit_t {
    zlv_uint_t rate;     // messages per second x 1000
    zlv_atomic_t excess; // thousandths of a message
    zlv_atomic_t last;   // cached millisecond clock of the last update
};

struct zlv_log_memory_buf_t {
    u_char *start; // the whole buffer, header included
    u_char *end;
    u_char *pos; // start of the ring, after the header
    // 64-bit: a 32-bit count wraps after 4 GiB and makes lines overlap.
    volatile uint64_t written;
};

struct zlv_log_t {
    zlv_uint_t log_level;
    zlv_open_file_t *file;
    zlv_atomic_uint_t connection;
    zlv_log_handler_pt handler;
    void *data;
    zlv_log_writer_pt writer;
    void *wdata;
    const char *action;
    zlv_log_limit_t *limit;
    zlv_log_t *next;
};

void zlv_log_error_core(zlv_uint_t level, zlv_log_t *log, zlv_err_t err, const char *fmt, ...);
void zlv_log_error_corev(zlv_uint_t level, zlv_log_t *log, zlv_err_t err, const char *fmt,
                         va_list args);

#define zlv_log_error(level, log, ...)                   \
    do {                                                 \
        if ((log)->log_level >= (level))                 \
            zlv_log_error_core(level, log, __VA_ARGS__); \
    } while (0)

#define zlv_log_debug_core(log, ...) zlv_log_error_core(ZLV_LOG_DEBUG, log, __VA_ARGS__)

// Debug messages are always compiled in; callers test their area bit.
#define zlv_log_debug(level, log, ...)            \
    do {                                          \
        if ((log)->log_level & (level))           \
            zlv_log_debug_core(log, __VA_ARGS__); \
    } while (0)

extern zlv_str_t zlv_log_levels[]; // nine names indexed by level
extern zlv_uint_t zlv_use_stderr;  // console echo while starting
extern zlv_module_t zlv_errlog_module;

zlv_log_t *zlv_log_init(u_char *prefix, u_char *error_log);
void zlv_log_stderr(zlv_err_t err, const char *fmt, ...);
u_char *zlv_log_errno(u_char *buf, u_char *last, zlv_err_t err);
zlv_int_t zlv_log_open_default(zlv_cycle_t *cycle);
zlv_int_t zlv_log_redirect_stderr(zlv_cycle_t *cycle);
zlv_log_t *zlv_log_get_file_log(zlv_log_t *head);
char *zlv_log_set_log(zlv_conf_t *cf, zlv_log_t **head);
void zlv_log_insert(zlv_log_t *log, zlv_log_t *new_log);

// Makes `log` a memory target of `size` bytes from `pool`: the header
// "MEMLOG <size> <conf file>:<line>", spaces, then the ring; a cleanup on
// the pool disarms the record given here when the pool goes. ZLV_DECLINED
// when the size is below the configuration file name's length plus
// ZLV_LOG_MEMORY_MIN_SIZE (the caller reports it), ZLV_ERROR without memory.
zlv_int_t zlv_log_memory_init(zlv_log_t *log, zlv_pool_t *pool, size_t size, zlv_str_t *conf_file,
                              zlv_uint_t line);
void zlv_log_memory_writer(zlv_log_t *log, zlv_uint_t level, u_char *buf, size_t len);

// Writes a finished line to the console's error stream unchanged.
static inline void
zlv_write_stderr(const char *text)
{
    (void) zlv_write_console(zlv_stderr, (u_char *) text, zlv_strlen(text));
}

static inline void
zlv_write_stdout(const char *text)
{
    (void) zlv_write_console(zlv_stdout, (u_char *) text, zlv_strlen(text));
}
