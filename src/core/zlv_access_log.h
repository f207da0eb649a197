// zlv_access_log.h -- the access-log engine that the HTTP and stream logs
// share: named line formats compiled into operations, the access_log
// targets (files, files named by variables, syslog collectors), per-file
// line buffers with a flush timer and gzip, the open_log_file_cache
// settings, and the writing of one line per request or session.
//
// A format is compiled once into a flat list of operations: fixed text
// (up to 8 bytes packed into the operation itself), the protocol's
// built-in values of a known maximum length, and variables with one of
// three escapings. A line is sized first (fixed lengths plus each
// variable's getlen), then written by the operations in one pass; every
// operation checks the room it was given, so a value that grew between
// sizing and writing ends the line with an error instead of overrunning it.
//
// What is subtle:
// - A variable's `escape` bit carries the result of getlen's scan over to
//   run, so a value that needs no escaping is copied without a second scan.
// - A buffer hangs on the cycle's open file and is shared by every
//   access_log naming that file; the cycle flushes it through the file's
//   flush hook before a reopen and when the worker ends, and its timer is
//   cancelable so it never holds a worker in shutdown.
// - A name built from variables is refused when request or session data
//   made it climb further up than the configured name (more ".."
//   segments) or cut it short with a zero byte.
// - Write errors of lines are reported at most once a minute per target;
//   after a full disk the target is skipped for the rest of that second.
#pragma once

#include "core/zlv_core.h"
#include "core/zlv_script.h"
#include "core/zlv_syslog.h"

// The ".." segments of a path name.
zlv_uint_t zlv_access_log_dotdot_segments(const u_char *name, size_t len);
// True when the name holds a zero byte or more ".." segments than the
// configured name had (`dotdot`).
bool zlv_access_log_unsafe_name(zlv_uint_t dotdot, const u_char *name, size_t len);

struct zlv_access_log_op_t;
struct zlv_access_log_owner_t;

// One line being written: whose it is and what the protocol offers.
struct zlv_access_log_run_t {
    void *owner;
    const zlv_access_log_owner_t *ops;
    zlv_log_t *log;
};

// Writes the operation's output at `buf`, within `end`; the position after
// it, or none when the room is too small (logged).
typedef u_char *(*zlv_access_log_op_run_pt)(zlv_access_log_run_t *lr, u_char *buf, u_char *end,
                                            zlv_access_log_op_t *op);
typedef size_t (*zlv_access_log_op_getlen_pt)(zlv_access_log_run_t *lr, uintptr_t data);

struct zlv_access_log_op_t {
    size_t len; // fixed length, or 0: getlen tells
    zlv_access_log_op_getlen_pt getlen;
    zlv_access_log_op_run_pt run;
    uintptr_t data; // variable index, text pointer or packed text
};

// A protocol's built-in value of a format.
struct zlv_access_log_var_t {
    zlv_str_t name;
    size_t len;
    zlv_access_log_op_run_pt run;
};

struct zlv_access_log_fmt_t {
    zlv_str_t name;
    zlv_array_t *flushes; // variable indexes (zlv_uint_t), or none
    zlv_array_t *ops;     // of zlv_access_log_op_t
};

struct zlv_access_log_buf_t {
    u_char *start;
    u_char *pos;
    u_char *last;

    zlv_event_t *event; // flush timer, or none
    zlv_msec_t flush;
    zlv_int_t gzip; // level 1-9, 0 for none
};

struct zlv_access_log_script_t {
    zlv_array_t *lengths;
    zlv_array_t *values;
    zlv_uint_t dotdot; // ".." segments of the configured name
};

struct zlv_access_log_t {
    zlv_open_file_t *file;
    zlv_access_log_script_t *script;
    zlv_time_t disk_full_time;
    zlv_time_t error_log_time;
    zlv_syslog_peer_t *syslog_peer;
    zlv_access_log_fmt_t *format;
    zlv_complex_value_t *filter;
};

// The open_log_file_cache settings of a level; `cache` is unset until
// given or merged.
struct zlv_access_log_cache_t {
    zlv_open_file_cache_t *cache;
    zlv_time_t valid;
    zlv_uint_t min_uses;
};

// What a protocol gives the engine.
struct zlv_access_log_owner_t {
    const zlv_script_owner_t *script; // variables, pool, log of the owner

    // The protocol's built-in values of a format.
    const zlv_access_log_var_t *vars;
    zlv_uint_t nvars;

    // The owner's open_log_file_cache settings.
    zlv_access_log_cache_t *(*cache)(void *owner);
    // Whether names with variables may be written to at all for the owner
    // (none: always); false counts the line as written.
    bool (*script_ready)(void *owner);
    // Adjusts how a name built from variables is opened (none: as it is);
    // ZLV_OK, else the line counts as written.
    zlv_int_t (*open_info)(void *owner, zlv_str_t *name, zlv_open_file_info_t *of);
};

// --- configuration ---

// The format list's first entry: a format named `name` whose operations
// are compiled later (zlv_access_log_compile_format). ZLV_OK or ZLV_ERROR.
zlv_int_t zlv_access_log_formats_init(zlv_conf_t *cf, zlv_array_t *formats, const char *name);

// Compiles the format strings args[s..] into `ops`; the indexes of the
// variables go to `flushes` when it is given. ZLV_CONF_OK or the error.
char *zlv_access_log_compile_format(zlv_conf_t *cf, const zlv_access_log_owner_t *ops,
                                    zlv_script_index_pt index, zlv_array_t *flushes,
                                    zlv_array_t *fops, zlv_array_t *args, zlv_uint_t s);

// The `log_format` directive into `formats`.
char *zlv_access_log_set_format(zlv_conf_t *cf, const zlv_access_log_owner_t *ops,
                                zlv_script_index_pt index, zlv_array_t *formats);

// Reads one `access_log` target into `log` (pushed by the caller): path or
// syslog, format (the named `default_format` when the directive gives
// none; none: the format is required), buffer=, flush=, gzip and if=.
// `used` is set to the index of the format taken. ZLV_CONF_OK or the error.
char *zlv_access_log_set_log(zlv_conf_t *cf, zlv_access_log_t *log, zlv_array_t *formats,
                             const char *default_format, zlv_script_index_pt index,
                             zlv_uint_t *used);

// The `open_log_file_cache` directive into `c`.
char *zlv_access_log_set_cache(zlv_conf_t *cf, zlv_access_log_cache_t *c);
// The child's cache settings from the parent's when the child has none.
void zlv_access_log_merge_cache(zlv_access_log_cache_t *conf, zlv_access_log_cache_t *prev);

// --- run time ---

// Writes a line to each of the `logs` (of zlv_access_log_t) whose
// condition holds. ZLV_OK or ZLV_ERROR.
zlv_int_t zlv_access_log_lines(void *owner, const zlv_access_log_owner_t *ops, zlv_array_t *logs);

// True when `need` bytes fit; otherwise logs the shortage.
bool zlv_access_log_room(zlv_access_log_run_t *lr, u_char *buf, u_char *end, size_t need);

// Built-in values every protocol may list: the cached times and msec.
u_char *zlv_access_log_time(zlv_access_log_run_t *lr, u_char *buf, u_char *end,
                            zlv_access_log_op_t *op);
u_char *zlv_access_log_iso8601(zlv_access_log_run_t *lr, u_char *buf, u_char *end,
                               zlv_access_log_op_t *op);
u_char *zlv_access_log_msec(zlv_access_log_run_t *lr, u_char *buf, u_char *end,
                            zlv_access_log_op_t *op);

// "%T.%03M": seconds of a 64-bit count, a dot and three digits.
constexpr size_t ZLV_ACCESS_LOG_TIME_LEN = ZLV_INT64_LEN + 4;
// Offsets are 64-bit.
constexpr size_t ZLV_ACCESS_LOG_OFF_LEN = ZLV_INT64_LEN;
