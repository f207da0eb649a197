// zlv_log.cpp -- the error log: the line writer, delivery along a chain of
// log objects, rate limits, memory rings, the built-in start-up log and the
// console echo.
//
// A line is built once on the caller's stack (2048 bytes at most, always
// ending in the platform's line end, LF) and offered to every object of the chain. Chains are kept
// sorted by level word, most verbose first, so delivery stops at the first
// object that does not want the message.
//
// Subtle points:
// - Several threads of a worker log through the same objects. The only
//   shared words written are a limit's `excess` and `last` and a ring's
//   `written`, all with atomic operations; a lost race costs accuracy of the
//   limit, never a torn line.
// - The rate limit is a leaky bucket counted in thousandths of a message:
//   every message adds 1000, each elapsed millisecond drains `rate` / 1000.
//   The first message over the burst is replaced by one notice, then the
//   log stays quiet until the bucket drains.
// - A file on a full disk is skipped for the rest of the cached second, so
//   a burst of messages does not hammer a device that cannot take them.
#include "core/zlv_core.h"
#include "core/zlv_syslog.h"
#include "os/zlv_event_log.h"

zlv_str_t zlv_log_levels[] = {
    zlv_null_string,      zlv_string("emerg"), zlv_string("alert"),
    zlv_string("crit"),   zlv_string("error"), zlv_string("warn"),
    zlv_string("notice"), zlv_string("info"),  zlv_string("debug"),
};

zlv_uint_t zlv_use_stderr = 1;

namespace {

zlv_open_file_t zlv_log_file;
zlv_log_t zlv_log;

// Room that zlv_log_errno keeps for the error text of a cut line.
constexpr ptrdiff_t ZLV_LOG_ERRNO_ROOM = 50;

// A clock step further back than this is taken for a wrap or a jump of the
// clock rather than for threads racing on `last`.
constexpr int32_t ZLV_LOG_CLOCK_JUMP = -60000;

const char zlv_log_prefix[] = ZLV_PROGRAM_NAME ": ";

// Decides whether `log`'s limit admits a message of `level`. Returns false
// when the message is to be dropped for this log (the first dropped one of
// a burst is replaced by a notice written here).
bool
zlv_log_limit_admits(zlv_log_t *log, zlv_uint_t level)
{
    zlv_log_limit_t *limit = log->limit;

    zlv_atomic_uint_t now = (zlv_atomic_uint_t) zlv_current_msec;
    zlv_atomic_uint_t last = zlv_atomic_load(&limit->last);
    zlv_atomic_uint_t excess = zlv_atomic_load(&limit->excess);

    int32_t raw = (int32_t) (now - last);
    int64_t elapsed = raw;

    if (raw < ZLV_LOG_CLOCK_JUMP) {
        elapsed = 1;
    } else if (raw < 0) {
        elapsed = 0;
    }

    // 64-bit work with saturation: neither a long silence nor a large rate
    // may wrap the drained amount into a huge excess.
    uint64_t drained;
    if (__builtin_mul_overflow((uint64_t) elapsed, (uint64_t) limit->rate, &drained)) {
        drained = UINT64_MAX;
    }
    drained /= 1000;

    uint64_t filled = (uint64_t) excess + 1000;
    uint64_t new_excess = (filled > drained) ? filled - drained : 0;

    assert(log->log_level >= level);
    uint64_t burst = (uint64_t) (log->log_level - level + 1) * limit->rate;

    if (new_excess > burst) {
        if (excess > burst) {
            return false;
        }

        (void) zlv_atomic_fetch_add(&limit->excess, 1000);

        // The notice goes to this log alone, undecorated and unlimited.
        zlv_log_t notice = *log;
        notice.connection = 0;
        notice.handler = nullptr;
        notice.limit = nullptr;
        notice.next = nullptr;

        zlv_log_error_core(level, &notice, 0, "too many log messages, limiting");

        return false;
    }

    if (raw <= 0 && raw >= ZLV_LOG_CLOCK_JUMP) {
        // Same millisecond (or another thread already moved `last`).
        (void) zlv_atomic_fetch_add(&limit->excess, 1000);

    } else if (zlv_atomic_cmp_set(&limit->last, last, now)) {
        (void) zlv_atomic_fetch_add(&limit->excess,
                                    (zlv_atomic_int_t) ((zlv_atomic_uint_t) new_excess - excess));

    } else {
        (void) zlv_atomic_fetch_add(&limit->excess, 1000);
    }

    return true;
}

// Writes the line to the log's file. Returns whether the file is the
// console's error stream.
bool
zlv_log_write_file(zlv_log_t *log, u_char *line, size_t len)
{
    zlv_open_file_t *file = log->file;

    if (file == nullptr) {
        return false;
    }

    zlv_time_t now = zlv_time();

    if (file->disk_full_time != now) {
        ssize_t n = zlv_write_fd(file->fd, line, len);

        if (n == -1 && zlv_errno == ZLV_ENOSPC) {
            file->disk_full_time = now;
        }
    }

    return file->fd == zlv_stderr;
}

void
zlv_log_memory_cleanup(void *data)
{
    zlv_log_t *log = (zlv_log_t *) data;

    zlv_log_debug(ZLV_LOG_DEBUG_CORE, log, 0, "destroy memory log buffer");

    log->wdata = nullptr;
}

} // namespace

void
zlv_log_error_corev(zlv_uint_t level, zlv_log_t *log, zlv_err_t err, const char *fmt, va_list args)
{
    u_char errstr[ZLV_MAX_ERROR_STR];
    u_char *last = errstr + ZLV_MAX_ERROR_STR;
    u_char *p = errstr;

    assert(level <= ZLV_LOG_DEBUG);
    if (level > ZLV_LOG_DEBUG) {
        level = ZLV_LOG_DEBUG;
    }

    zlv_str_t time = zlv_cached_text(&zlv_cached_err_log_time);
    if (time.len) {
        p = zlv_cpymem(p, time.data, time.len);
    }

    p = zlv_slprintf(p, last, " [%V] ", &zlv_log_levels[level]);

    p = zlv_slprintf(p, last, "%P#%ud: ", (zlv_pid_t) zlv_log_pid, (uint32_t) zlv_log_tid);

    if (log->connection) {
        p = zlv_slprintf(p, last, "*%uA ", log->connection);
    }

    u_char *msg = p;

    p = zlv_vslprintf(p, last, fmt, args);

    if (err) {
        p = zlv_log_errno(p, last, err);
    }

    if (level != ZLV_LOG_DEBUG && log->handler) {
        p = log->handler(log, p, last - p);
    }

    if (p > last - ZLV_LINEFEED_SIZE) {
        p = last - ZLV_LINEFEED_SIZE;
    }

    zlv_linefeed(p);

    size_t len = p - errstr;
    bool wrote_stderr = false;
    bool debug_connection = (log->log_level & ZLV_LOG_DEBUG_CONNECTION) != 0;

    for (; log; log = log->next) {
        if (log->log_level < level && !debug_connection) {
            break;
        }

        if (log->limit && !debug_connection && !zlv_log_limit_admits(log, level)) {
            continue;
        }

        if (log->writer) {
            log->writer(log, level, errstr, len);
            continue;
        }

        if (zlv_log_write_file(log, errstr, len)) {
            wrote_stderr = true;
        }
    }

    if (!zlv_use_stderr || level > ZLV_LOG_WARN || wrote_stderr) {
        return;
    }

    // The echo reuses the room of the time and process parts in front of
    // the message, which is larger than the program's prefix once the time
    // cache runs; before that the prefix goes out on its own.
    zlv_str_t *name = &zlv_log_levels[level];
    size_t prefix = sizeof(zlv_log_prefix) - 1 + 1 + name->len + 2;

    if ((size_t) (msg - errstr) >= prefix) {
        msg -= prefix;
        (void) zlv_sprintf(msg, "%s[%V] ", zlv_log_prefix, name);

    } else {
        u_char head[sizeof(zlv_log_prefix) + 16];
        u_char *end = zlv_slprintf(head, head + sizeof(head), "%s[%V] ", zlv_log_prefix, name);
        (void) zlv_write_console(zlv_stderr, head, end - head);
    }

    (void) zlv_write_console(zlv_stderr, msg, p - msg);
}

void
zlv_log_error_core(zlv_uint_t level, zlv_log_t *log, zlv_err_t err, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    zlv_log_error_corev(level, log, err, fmt, args);
    va_end(args);
}

u_char *
zlv_log_errno(u_char *buf, u_char *last, zlv_err_t err)
{
    if (last - buf < ZLV_LOG_ERRNO_ROOM) {
        buf = last - ZLV_LOG_ERRNO_ROOM;
        *buf++ = '.';
        *buf++ = '.';
        *buf++ = '.';
    }

    if ((int32_t) err < 0) {
        buf = zlv_slprintf(buf, last, " (%Xd: ", err);
    } else {
        buf = zlv_slprintf(buf, last, " (%d: ", err);
    }

    buf = zlv_strerror(err, buf, last - buf);

    if (buf < last) {
        *buf++ = ')';
    }

    return buf;
}

void
zlv_log_stderr(zlv_err_t err, const char *fmt, ...)
{
    u_char errstr[ZLV_MAX_ERROR_STR];
    u_char *last = errstr + ZLV_MAX_ERROR_STR;
    va_list args;

    u_char *p = zlv_cpymem(errstr, zlv_log_prefix, sizeof(zlv_log_prefix) - 1);

    va_start(args, fmt);
    p = zlv_vslprintf(p, last, fmt, args);
    va_end(args);

    if (err) {
        p = zlv_log_errno(p, last, err);
    }

    if (p > last - ZLV_LINEFEED_SIZE) {
        p = last - ZLV_LINEFEED_SIZE;
    }

    zlv_linefeed(p);

    (void) zlv_write_console(zlv_stderr, errstr, p - errstr);
}

zlv_log_t *
zlv_log_init(u_char *prefix, u_char *error_log)
{
    zlv_log.file = &zlv_log_file;
    zlv_log.log_level = ZLV_LOG_NOTICE;

    // Until a file is open, whatever goes wrong here reaches the console.
    zlv_log_file.fd = zlv_stderr;

    u_char *name = error_log ? error_log : (u_char *) ZLV_ERROR_LOG_PATH;

    // The -e value "stderr" arrives as the empty name.
    if (*name == '\0') {
        return &zlv_log;
    }

    size_t nlen = zlv_strlen(name);
    u_char *p = nullptr;

    // A name is absolute here exactly when it starts with a slash.
    if (name[0] != '/' && prefix != nullptr) {
        size_t plen = zlv_strlen(prefix);

        if (plen) {
            p = (u_char *) zlv_alloc(plen + nlen + 2, &zlv_log);
            if (p == nullptr) {
                return nullptr;
            }

            u_char *q = zlv_cpymem(p, prefix, plen);

            if (prefix[plen - 1] != '/' && prefix[plen - 1] != '\\') {
                *q++ = '/';
            }

            zlv_cpystrn(q, name, nlen + 1);

            name = p;
        }
    }

    zlv_fd_t fd =
        zlv_open_file(name, ZLV_FILE_APPEND, ZLV_FILE_CREATE_OR_OPEN, ZLV_FILE_DEFAULT_ACCESS);

    if (fd == ZLV_INVALID_FILE) {
        zlv_err_t err = zlv_errno;

        zlv_log_stderr(err,
                       "[alert] could not open error log file: "
                       "CreateFile() \"%s\" failed",
                       name);

        // Recorded where an administrator looks even without a console.
        zlv_event_log(err,
                      "could not open error log file: "
                      "CreateFile() \"%s\" failed",
                      name);

        fd = zlv_stderr;
    }

    zlv_log_file.fd = fd;

    if (p) {
        zlv_free(p);
    }

    return &zlv_log;
}

zlv_log_t *
zlv_log_get_file_log(zlv_log_t *head)
{
    for (zlv_log_t *log = head; log; log = log->next) {
        if (log->file != nullptr) {
            return log;
        }
    }

    return nullptr;
}

void
zlv_log_insert(zlv_log_t *log, zlv_log_t *new_log)
{
    // The head record is embedded in its owner (the cycle, a location), so
    // a more verbose object takes over the head's place by exchanging the
    // contents; the old head's settings follow it in the new record.
    if (new_log->log_level > log->log_level) {
        zlv_log_t tmp = *log;
        *log = *new_log;
        *new_log = tmp;

        log->next = new_log;
        return;
    }

    while (log->next) {
        if (new_log->log_level > log->next->log_level) {
            new_log->next = log->next;
            log->next = new_log;
            return;
        }

        log = log->next;
    }

    log->next = new_log;
}

zlv_int_t
zlv_log_redirect_stderr(zlv_cycle_t *cycle)
{
    if (cycle->log_use_stderr) {
        return ZLV_OK;
    }

    zlv_log_t *log = zlv_log_get_file_log(cycle->log);
    if (log == nullptr) {
        return ZLV_OK;
    }

    zlv_fd_t fd = log->file->fd;

    if (fd != zlv_stderr) {
        if (zlv_set_stderr(fd) == 0) {
            zlv_log_error(ZLV_LOG_ALERT, cycle->log, zlv_errno,
                          "SetStdHandle(STD_ERROR_HANDLE) failed");
            return ZLV_ERROR;
        }
    }

    return ZLV_OK;
}

zlv_int_t
zlv_log_memory_init(zlv_log_t *log, zlv_pool_t *pool, size_t size, zlv_str_t *conf_file,
                    zlv_uint_t line)
{
    // The ring must take a whole line after the header, whatever the
    // name of the configuration file makes the header cost.
    if (size < conf_file->len + ZLV_LOG_MEMORY_MIN_SIZE) {
        return ZLV_DECLINED;
    }

    zlv_log_memory_buf_t *buf =
        (zlv_log_memory_buf_t *) zlv_pcalloc(pool, sizeof(zlv_log_memory_buf_t));
    if (buf == nullptr) {
        return ZLV_ERROR;
    }

    buf->start = (u_char *) zlv_pnalloc(pool, size);
    if (buf->start == nullptr) {
        return ZLV_ERROR;
    }

    buf->end = buf->start + size;

    buf->pos = zlv_slprintf(buf->start, buf->end, "MEMLOG %uz %V:%ui%N", size, conf_file, line);

    zlv_memset(buf->pos, ' ', buf->end - buf->pos);

    zlv_pool_cleanup_t *cln = zlv_pool_cleanup_add(pool, 0);
    if (cln == nullptr) {
        return ZLV_ERROR;
    }

    cln->data = log;
    cln->handler = zlv_log_memory_cleanup;

    log->writer = zlv_log_memory_writer;
    log->wdata = buf;

    return ZLV_OK;
}

void
zlv_log_memory_writer(zlv_log_t *log, zlv_uint_t level, u_char *buf, size_t len)
{
    zlv_log_memory_buf_t *mem = (zlv_log_memory_buf_t *) log->wdata;

    if (mem == nullptr) {
        return;
    }

    size_t ring = mem->end - mem->pos;

    if (ring == 0) {
        return;
    }

    // The size rule keeps the ring larger than any line; should a line be
    // longer anyway, only its end fits.
    if (len > ring) {
        buf += len - ring;
        len = ring;
    }

    uint64_t written = zlv_atomic_fetch_add64(&mem->written, len);

    u_char *p = mem->pos + written % ring;
    size_t avail = mem->end - p;

    if (avail >= len) {
        zlv_memcpy(p, buf, len);

    } else {
        zlv_memcpy(p, buf, avail);
        zlv_memcpy(mem->pos, buf + avail, len - avail);
    }
}

// The error_log directive: the target, then levels, debug areas and rate.
//
// The head record of a chain is embedded in its owner and starts at level
// 0, so the first error_log of a level fills it in place; later ones get a
// record of their own that zlv_log_insert sorts in.

namespace {

const zlv_str_t zlv_log_debug_areas[] = {
    zlv_string("debug_core"),   zlv_string("debug_alloc"), zlv_string("debug_mutex"),
    zlv_string("debug_event"),  zlv_string("debug_http"),  zlv_string("debug_mail"),
    zlv_string("debug_stream"),
};

static_assert(sizeof(zlv_log_debug_areas) / sizeof(zlv_log_debug_areas[0]) == 7
                  && (ZLV_LOG_DEBUG_FIRST << 6) == ZLV_LOG_DEBUG_LAST,
              "one name per debug area bit");

// The largest rate whose thousandfold still fits the limit's word.
constexpr zlv_int_t ZLV_LOG_MAX_RATE = ZLV_MAX_INT_T_VALUE / 1000;

inline bool
zlv_log_word_is(const zlv_str_t &word, const zlv_str_t &name)
{
    return word.len == name.len && zlv_strncmp(word.data, name.data, name.len) == 0;
}

inline bool
zlv_log_word_starts(const zlv_str_t &word, const char *prefix, size_t len)
{
    return word.len >= len && zlv_strncmp(word.data, prefix, len) == 0;
}

char *zlv_error_log(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);

zlv_command_t zlv_errlog_commands[] = {
    {zlv_string("error_log"), ZLV_MAIN_CONF | ZLV_CONF_1MORE, zlv_error_log, 0, 0, nullptr},
    zlv_null_command,
};

zlv_core_module_t zlv_errlog_module_ctx = {zlv_string("errlog"), nullptr, nullptr};

// Reads the arguments after the target into the record's level and the
// rate (messages a second); ZLV_CONF_ERROR after the message.
char *
zlv_log_set_levels(zlv_conf_t *cf, zlv_log_t *log, zlv_int_t *rate)
{
    auto *value = (zlv_str_t *) cf->args->elts;

    for (zlv_uint_t i = 2; i < cf->args->nelts; i++) {
        zlv_str_t *word = &value[i];
        bool found = false;

        for (zlv_uint_t n = 1; n <= ZLV_LOG_DEBUG; n++) {
            if (!zlv_log_word_is(*word, zlv_log_levels[n])) {
                continue;
            }

            if (log->log_level != 0) {
                zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "duplicate log level \"%V\"", word);
                return ZLV_CONF_ERROR;
            }

            log->log_level = n;
            found = true;
            break;
        }

        zlv_uint_t bit = ZLV_LOG_DEBUG_FIRST;

        for (const zlv_str_t &area : zlv_log_debug_areas) {
            if (found) {
                break;
            }

            if (zlv_log_word_is(*word, area)) {
                // Areas go with each other only, not with a plain level.
                if (log->log_level & ~(zlv_uint_t) ZLV_LOG_DEBUG_ALL) {
                    zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "invalid log level \"%V\"", word);
                    return ZLV_CONF_ERROR;
                }

                log->log_level |= bit;
                found = true;
            }

            bit <<= 1;
        }

        if (!found && zlv_log_word_starts(*word, "rate=", 5)) {
            zlv_str_t n = {word->len - 5, word->data + 5};

            if (n.len >= 3 && zlv_strncmp(n.data + n.len - 3, "m/s", 3) == 0) {
                n.len -= 3;
            }

            zlv_int_t r = zlv_atoi(n.data, n.len);

            if (r == ZLV_ERROR || r > ZLV_LOG_MAX_RATE) {
                zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "invalid rate \"%V\"", word);
                return ZLV_CONF_ERROR;
            }

            *rate = r;
            found = true;
        }

        if (!found) {
            zlv_conf_log_error(
                ZLV_LOG_EMERG, cf, 0,
                log->log_level ? "invalid parameter \"%V\"" : "invalid log level \"%V\"", word);
            return ZLV_CONF_ERROR;
        }
    }

    if (log->log_level == 0) {
        log->log_level = ZLV_LOG_ERR;

    } else if (log->log_level == ZLV_LOG_DEBUG) {
        log->log_level = ZLV_LOG_DEBUG_ALL;
    }

    return ZLV_CONF_OK;
}

// Makes the record a syslog target; the transport is its own unit.
char *
zlv_log_set_syslog(zlv_conf_t *cf, zlv_log_t *log)
{
    auto *peer = (zlv_syslog_peer_t *) zlv_pcalloc(cf->pool, sizeof(zlv_syslog_peer_t));
    if (peer == nullptr) {
        return ZLV_CONF_ERROR;
    }

    if (zlv_syslog_process_conf(cf, peer) != ZLV_CONF_OK) {
        return ZLV_CONF_ERROR;
    }

    log->writer = zlv_syslog_writer;
    log->wdata = peer;

    return ZLV_CONF_OK;
}

char *
zlv_error_log(zlv_conf_t *cf, zlv_command_t *cmd, void *conf)
{
    zlv_log_t *head = &cf->cycle->new_log;

    return zlv_log_set_log(cf, &head);
}

} // namespace

zlv_module_t zlv_errlog_module = {
    ZLV_MODULE_V1,
    &zlv_errlog_module_ctx,
    zlv_errlog_commands,
    ZLV_CORE_MODULE,
    nullptr, // init_master
    nullptr, // init_module
    nullptr, // init_process
    nullptr, // init_thread
    nullptr, // exit_thread
    nullptr, // exit_process
    nullptr, // exit_master
    ZLV_MODULE_V1_PADDING,
};

char *
zlv_log_set_log(zlv_conf_t *cf, zlv_log_t **head)
{
    zlv_log_t *new_log;
    auto *value = (zlv_str_t *) cf->args->elts;

    zlv_str_t no_name = zlv_null_string;
    zlv_str_t *conf_name = cf->conf_file ? &cf->conf_file->file.name : &no_name;
    ssize_t memory_size = -1;

    if (*head != nullptr && (*head)->log_level == 0) {
        new_log = *head;

    } else {
        new_log = (zlv_log_t *) zlv_pcalloc(cf->pool, sizeof(zlv_log_t));
        if (new_log == nullptr) {
            return ZLV_CONF_ERROR;
        }

        if (*head == nullptr) {
            *head = new_log;
        }
    }

    if (zlv_log_word_is(value[1], zlv_string("stderr"))) {
        zlv_str_t console = zlv_null_string;

        new_log->file = zlv_conf_open_file(cf->cycle, &console);
        if (new_log->file == nullptr) {
            return ZLV_CONF_ERROR;
        }

        cf->cycle->log_use_stderr = 1;

    } else if (zlv_log_word_starts(value[1], "memory:", 7)) {
        zlv_str_t size_text = {value[1].len - 7, value[1].data + 7};

        memory_size = zlv_parse_size(&size_text);

        if (memory_size == ZLV_ERROR
            || (size_t) memory_size < conf_name->len + ZLV_LOG_MEMORY_MIN_SIZE) {
            zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "invalid buffer size \"%V\"", &size_text);
            return ZLV_CONF_ERROR;
        }

    } else if (zlv_log_word_starts(value[1], "syslog:", 7)) {
        if (zlv_log_set_syslog(cf, new_log) != ZLV_CONF_OK) {
            return ZLV_CONF_ERROR;
        }

    } else {
        new_log->file = zlv_conf_open_file(cf->cycle, &value[1]);
        if (new_log->file == nullptr) {
            return ZLV_CONF_ERROR;
        }
    }

    zlv_int_t rate = ZLV_LOG_DEFAULT_RATE;

    if (zlv_log_set_levels(cf, new_log, &rate) != ZLV_CONF_OK) {
        return ZLV_CONF_ERROR;
    }

    // Debug logs are never limited: a limit would hide what is debugged.
    if (rate > 0 && new_log->log_level >= ZLV_LOG_EMERG && new_log->log_level <= ZLV_LOG_INFO) {
        new_log->limit = (zlv_log_limit_t *) zlv_pcalloc(cf->pool, sizeof(zlv_log_limit_t));
        if (new_log->limit == nullptr) {
            return ZLV_CONF_ERROR;
        }

        new_log->limit->rate = (zlv_uint_t) rate * 1000;
    }

    // A record more verbose than the head exchanges contents with it, so
    // the settings end up in the head; the ring is attached only once its
    // record is final, because its pool cleanup disarms that very record.
    zlv_log_t *target = new_log;

    if (*head != new_log) {
        if (new_log->log_level > (*head)->log_level) {
            target = *head;
        }

        zlv_log_insert(*head, new_log);
    }

    if (memory_size != -1
        && zlv_log_memory_init(target, cf->pool, (size_t) memory_size, conf_name,
                               cf->conf_file ? cf->conf_file->line : 0)
               != ZLV_OK)
    {
        return ZLV_CONF_ERROR;
    }

    return ZLV_CONF_OK;
}

zlv_int_t
zlv_log_open_default(zlv_cycle_t *cycle)
{
    if (zlv_log_get_file_log(&cycle->new_log) != nullptr) {
        return ZLV_OK;
    }

    zlv_log_t *log;

    if (cycle->new_log.log_level != 0) {
        // Only writers (memory, syslog) were configured: the file goes beside them.
        log = (zlv_log_t *) zlv_pcalloc(cycle->pool, sizeof(zlv_log_t));
        if (log == nullptr) {
            return ZLV_ERROR;
        }

    } else {
        log = &cycle->new_log;
    }

    log->log_level = ZLV_LOG_ERR;

    zlv_str_t name = cycle->error_log;

    log->file = zlv_conf_open_file(cycle, &name);
    if (log->file == nullptr) {
        return ZLV_ERROR;
    }

    if (log != &cycle->new_log) {
        zlv_log_insert(&cycle->new_log, log);
    }

    return ZLV_OK;
}
