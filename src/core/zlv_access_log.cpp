// zlv_access_log.cpp -- the shared access-log engine: file-name checks,
// format compilation, the access_log and open_log_file_cache directives,
// line operations, buffers, gzip and the writes.
#include "core/zlv_access_log.h"
#include "event/zlv_event.h"
#include "event/zlv_event_timer.h"

#include <zlib.h>

namespace {

// The modes of the "escape=" argument matter at configuration time alone:
// zlv_access_log_variable_compile turns the mode into a pair of getlen and run functions, so
// writing a line needs no test of the mode.
#define ZLV_ACCESS_LOG_ESCAPE_DEFAULT 0
#define ZLV_ACCESS_LOG_ESCAPE_JSON    1
#define ZLV_ACCESS_LOG_ESCAPE_NONE    2

// Fixed text up to this length lives in the operation's data word.
constexpr size_t ZLV_ACCESS_LOG_PACKED_MAX = sizeof(uintptr_t);
// The format compiler packs text by shifting the word left eight bits for each byte. With more
// than eight bytes the tail of the text would be shifted out, so longer text takes the
// zlv_access_log_copy_long path.
static_assert(ZLV_ACCESS_LOG_PACKED_MAX == 8);

// A line with "gzip" and no "buffer=" gets this much buffer.
constexpr ssize_t ZLV_ACCESS_LOG_GZIP_BUFFER = 64 * 1024;

// Line write errors of one target are reported at most this often.
constexpr zlv_time_t ZLV_ACCESS_LOG_ERROR_INTERVAL = 60;

// The zlib stream's own pool: blocks of this size, nothing freed early.
constexpr size_t ZLV_ACCESS_LOG_GZIP_POOL = 256;

static_assert(ZLV_ACCESS_LOG_TIME_LEN == 24);

// Tests for a prefix such as "buffer=" and hands back the tail. The tail points into the word and
// is not a copy, so a change to the word's bytes shows in it. It may be empty: "max=" matches with
// rest->len 0, and the caller decides whether that is an error. When there is no match, rest is
// left untouched.
bool
zlv_access_log_word(const zlv_str_t *word, const char *prefix, zlv_str_t *rest)
{
    size_t n = zlv_strlen(prefix);

    // The length goes first, so a word shorter than the prefix is refused without comparing bytes
    // past its end.
    if (word->len < n || zlv_strncmp(word->data, prefix, n) != 0) {
        return false;
    }

    rest->len = word->len - n;
    rest->data = word->data + n;
    return true;
}

// --- the operations ---

u_char *
zlv_access_log_copy_short(zlv_access_log_run_t *lr, u_char *buf, u_char *end,
                          zlv_access_log_op_t *op)
{
    if (!zlv_access_log_room(lr, buf, end, op->len)) {
        return nullptr;
    }

    // The bytes come out lowest first, the reverse of the packing in
    // zlv_access_log_compile_format. For "ab" the word is 0x6261: the first pass writes 0x61, the
    // shift leaves 0x62, and the second pass writes that.
    uintptr_t data = op->data;

    for (size_t i = 0; i < op->len; i++) {
        *buf++ = (u_char) (data & 0xff);
        data >>= 8;
    }

    return buf;
}

// The data word holds the address of a copy in the configuration pool, made when the format was
// compiled. It must live as long as the format does.
u_char *
zlv_access_log_copy_long(zlv_access_log_run_t *lr, u_char *buf, u_char *end,
                         zlv_access_log_op_t *op)
{
    if (!zlv_access_log_room(lr, buf, end, op->len)) {
        return nullptr;
    }

    return zlv_cpymem(buf, (u_char *) op->data, op->len);
}

// A cached time text of fixed length.
u_char *
zlv_access_log_cached_text(zlv_access_log_run_t *lr, u_char *buf, u_char *end,
                           const zlv_str_t *text)
{
    zlv_str_t t = zlv_cached_text(text);

    if (!zlv_access_log_room(lr, buf, end, t.len)) {
        return nullptr;
    }

    return zlv_cpymem(buf, t.data, t.len);
}

// The value of the operation's variable, or none when it is missing.
zlv_variable_value_t *
zlv_access_log_value(zlv_access_log_run_t *lr, uintptr_t data)
{
    zlv_variable_value_t *value = lr->ops->script->indexed(lr->owner, (zlv_uint_t) data);

    if (value == nullptr || value->not_found) {
        return nullptr;
    }

    return value;
}

// Control bytes, the double quote, the backslash and all bytes from 0x7f up. UTF-8 text beyond
// ASCII is therefore written in escaped form, and a line feed inside a value cannot split a log
// line.
bool
zlv_access_log_needs_escape(u_char c)
{
    return c < 0x20 || c == '"' || c == '\\' || c >= 0x7f;
}

// Without dst: how many bytes need escaping. With dst: the escaped text's end.
uintptr_t
zlv_access_log_escape(u_char *dst, const u_char *src, size_t size)
{
    static const u_char hex[] = "0123456789ABCDEF";

    // The counting pass. The result is a number here and an address in the other pass, which is
    // why the function returns uintptr_t.
    if (dst == nullptr) {
        uintptr_t n = 0;

        for (size_t i = 0; i < size; i++) {
            n += zlv_access_log_needs_escape(src[i]);
        }

        return n;
    }

    // One escaped byte becomes four: a double quote (0x22) turns into \x22. The destination must
    // have room for size plus three times the count from the first pass, as nothing is checked in
    // this loop.
    for (size_t i = 0; i < size; i++) {
        u_char c = src[i];

        if (zlv_access_log_needs_escape(c)) {
            *dst++ = '\\';
            *dst++ = 'x';
            *dst++ = hex[c >> 4];
            *dst++ = hex[c & 0xf];

        } else {
            *dst++ = c;
        }
    }

    return (uintptr_t) dst;
}

// Sizes the value for the default escape mode and leaves a note for zlv_access_log_variable: the
// escape flag is stored in the value itself. The sizing pass must therefore come before the
// writing pass, as zlv_access_log_lines does it.
size_t
zlv_access_log_variable_getlen(zlv_access_log_run_t *lr, uintptr_t data)
{
    zlv_variable_value_t *value = zlv_access_log_value(lr, data);

    // One byte for the "-" that the run function writes in place of a missing value.
    if (value == nullptr) {
        return 1;
    }

    uintptr_t n = zlv_access_log_escape(nullptr, value->data, value->len);

    value->escape = n ? 1 : 0;

    // Each escaped byte adds three to its own one. The value a"b has three bytes and one to
    // escape, so 3 + 1 * 3 = 6, the length of a\x22b.
    return value->len + n * 3;
}

// Writes what zlv_access_log_variable_getlen measured. It depends on the escape flag set there:
// with a clear flag the bytes are copied as they are, without looking at them again.
u_char *
zlv_access_log_variable(zlv_access_log_run_t *lr, u_char *buf, u_char *end, zlv_access_log_op_t *op)
{
    zlv_variable_value_t *value = zlv_access_log_value(lr, op->data);

    if (value == nullptr) {
        if (!zlv_access_log_room(lr, buf, end, 1)) {
            return nullptr;
        }

        *buf = '-';
        return buf + 1;
    }

    if (!value->escape) {
        if (!zlv_access_log_room(lr, buf, end, value->len)) {
            return nullptr;
        }

        return zlv_cpymem(buf, value->data, value->len);
    }

    // The count is taken again because only a yes or no was kept in the flag, and the room check
    // needs the exact number of bytes.
    size_t need = value->len + 3 * zlv_access_log_escape(nullptr, value->data, value->len);

    if (!zlv_access_log_room(lr, buf, end, need)) {
        return nullptr;
    }

    return (u_char *) zlv_access_log_escape(buf, value->data, value->len);
}

// The json counterpart of zlv_access_log_variable_getlen. Called without a destination,
// zlv_escape_json returns the number of extra bytes, so the count is added as it is and not
// multiplied.
size_t
zlv_access_log_json_variable_getlen(zlv_access_log_run_t *lr, uintptr_t data)
{
    zlv_variable_value_t *value = zlv_access_log_value(lr, data);

    // A missing value takes no space, so a format piece such as "x":"$name" yields an empty json
    // string and not a dash.
    if (value == nullptr) {
        return 0;
    }

    uintptr_t n = zlv_escape_json(nullptr, value->data, value->len);

    value->escape = n ? 1 : 0;

    return value->len + n;
}

// Writes the value sized by the json getlen and relies on the escape flag from that pass. A
// missing value returns buf unchanged, which counts as success; null is kept for lack of room.
u_char *
zlv_access_log_json_variable(zlv_access_log_run_t *lr, u_char *buf, u_char *end,
                             zlv_access_log_op_t *op)
{
    zlv_variable_value_t *value = zlv_access_log_value(lr, op->data);

    if (value == nullptr) {
        return buf;
    }

    if (!value->escape) {
        if (!zlv_access_log_room(lr, buf, end, value->len)) {
            return nullptr;
        }

        return zlv_cpymem(buf, value->data, value->len);
    }

    size_t need = value->len + zlv_escape_json(nullptr, value->data, value->len);

    if (!zlv_access_log_room(lr, buf, end, need)) {
        return nullptr;
    }

    return (u_char *) zlv_escape_json(buf, value->data, value->len);
}

// Sizing for "escape=none". The flag is cleared so that it does not keep the mark of an earlier
// default or json pass over the same value.
size_t
zlv_access_log_unescaped_variable_getlen(zlv_access_log_run_t *lr, uintptr_t data)
{
    zlv_variable_value_t *value = zlv_access_log_value(lr, data);

    if (value == nullptr) {
        return 0;
    }

    value->escape = 0;

    return value->len;
}

// Copies the raw bytes and never looks at the escape flag. Quotes and line feeds in the value
// reach the log unchanged, so with this mode one request may span several lines.
u_char *
zlv_access_log_unescaped_variable(zlv_access_log_run_t *lr, u_char *buf, u_char *end,
                                  zlv_access_log_op_t *op)
{
    zlv_variable_value_t *value = zlv_access_log_value(lr, op->data);

    if (value == nullptr) {
        return buf;
    }

    if (!zlv_access_log_room(lr, buf, end, value->len)) {
        return nullptr;
    }

    return zlv_cpymem(buf, value->data, value->len);
}

// --- writing ---

void *
zlv_access_log_gzip_alloc(void *opaque, u_int items, u_int size)
{
    auto *pool = (zlv_pool_t *) opaque;

    zlv_log_debug(ZLV_LOG_DEBUG_CORE, pool->log, 0, "gzip alloc: n:%ud s:%ud", (uint32_t) items,
                  (uint32_t) size);

    // The cast widens the product to size_t; two 32-bit numbers multiplied as u_int could wrap. A
    // null result is passed on to zlib, which reports it as a failed call.
    return zlv_palloc(pool, (size_t) items * size);
}

void
zlv_access_log_gzip_free(void *opaque, void *address)
{
    // Everything goes with the stream's pool.
}

// Writes `buf` as one gzip member. A compression failure is logged and
// counted as written (the lines are lost); a failed file write returns -1
// with the system error kept.
ssize_t
zlv_access_log_gzip(zlv_fd_t fd, u_char *buf, size_t len, zlv_int_t level, zlv_log_t *log)
{
    // zlib's largest window, 32 KB, and its default memory level of 8; both are lowered below for
    // short input. For 1000 bytes the limits tried are 16122, 7930, 3834, 1786 and 762, so the
    // loop makes four steps and ends with a window of 11 bits and memory level 4. A full 64 KB
    // buffer keeps the starting values.
    int wbits = MAX_WBITS;
    int memlevel = MAX_MEM_LEVEL - 1;

    // Smaller inputs need a smaller window and less state; the data is
    // never empty, so this stops at a window of 9 bits.
    while ((ssize_t) len < ((1 << (wbits - 1)) - 262)) {
        wbits--;
        memlevel--;
    }

    // Holds the output and the zlib state for this one call. Each return from here on destroys it
    // first.
    zlv_pool_t *pool = zlv_create_pool(ZLV_ACCESS_LOG_GZIP_POOL, log);
    if (pool == nullptr) {
        return (ssize_t) len;
    }

    // An upper bound for incompressible input including the gzip wrapper, so that one deflate call
    // can finish. For 1000 bytes: 1000 + 125 + 16 + 23 = 1164.
    size_t size = len + (len + 7) / 8 + (len + 63) / 64 + 23;
    // The result is counted in uncompressed bytes, because the callers compare it with the len
    // they passed in, not with the compressed size.
    ssize_t n = (ssize_t) len;
    zlv_err_t err = 0;

    auto *out = (u_char *) zlv_pnalloc(pool, size);
    if (out == nullptr) {
        zlv_destroy_pool(pool);
        return n;
    }

    z_stream zstream;
    zlv_memzero(&zstream, sizeof(z_stream));

    // deflateInit2 already allocates through these fields, so they must be set before it is
    // called.
    zstream.zalloc = zlv_access_log_gzip_alloc;
    zstream.zfree = zlv_access_log_gzip_free;
    zstream.opaque = pool;
    zstream.next_in = buf;
    zstream.avail_in = (uInt) len;
    zstream.next_out = out;
    zstream.avail_out = (uInt) size;

    // Adding 16 to the window bits asks zlib for a gzip header and trailer in place of the zlib
    // ones. Every write is thus a complete member, and members appended one after another still
    // form a valid gzip file.
    int rc =
        deflateInit2(&zstream, (int) level, Z_DEFLATED, wbits + 16, memlevel, Z_DEFAULT_STRATEGY);
    if (rc != Z_OK) {
        zlv_log_error(ZLV_LOG_ALERT, log, 0, "deflateInit2() failed: %d", rc);
        zlv_destroy_pool(pool);
        return n;
    }

    zlv_log_debug(ZLV_LOG_DEBUG_CORE, log, 0, "deflate in: ni:%p no:%p ai:%ud ao:%ud",
                  zstream.next_in, zstream.next_out, zstream.avail_in, zstream.avail_out);

    // The whole input is there, so a single call must both consume it and end the stream. Any
    // result but Z_STREAM_END means the member is unfinished, and nothing of it is written.
    rc = deflate(&zstream, Z_FINISH);

    if (rc != Z_STREAM_END) {
        zlv_log_error(ZLV_LOG_ALERT, log, 0, "deflate(Z_FINISH) failed: %d", rc);
        (void) deflateEnd(&zstream);
        zlv_destroy_pool(pool);
        return n;
    }

    zlv_log_debug(ZLV_LOG_DEBUG_CORE, log, 0, "deflate out: ni:%p no:%p ai:%ud ao:%ud rc:%d",
                  zstream.next_in, zstream.next_out, zstream.avail_in, zstream.avail_out, rc);

    // From here size is the number of compressed bytes produced, no longer the capacity of the
    // output.
    size = (size_t) (zstream.next_out - out);

    rc = deflateEnd(&zstream);
    if (rc != Z_OK) {
        zlv_log_error(ZLV_LOG_ALERT, log, 0, "deflateEnd() failed: %d", rc);
        zlv_destroy_pool(pool);
        return n;
    }

    ssize_t written = zlv_write_fd(fd, out, size);

    if (written == -1) {
        // Saved before the pool goes, since freeing memory may change the system error; it is put
        // back just before the return, for the caller's message.
        err = zlv_errno;
        n = -1;

    } else if ((size_t) written != size) {
        n = written;
    }

    zlv_destroy_pool(pool);

    if (n == -1) {
        zlv_set_errno(err);
    }

    return n;
}

// Writes to the file a name with variables gives for this owner. A line
// that cannot be written for a reason already logged counts as written.
ssize_t
zlv_access_log_script_write(zlv_access_log_run_t *lr, zlv_access_log_script_t *script,
                            u_char **name, u_char *buf, size_t len)
{
    const zlv_access_log_owner_t *ops = lr->ops;

    // An optional hook by which the owner can hold back logs with variable names. A refusal counts
    // as written, so zlv_access_log_write reports nothing.
    if (ops->script_ready && !ops->script_ready(lr->owner)) {
        return (ssize_t) len;
    }

    zlv_str_t log;

    // The 1 reserves a byte past the text for the terminating zero, which the open call and the
    // log messages need.
    if (zlv_script_run(lr->owner, ops->script, &log, script->lengths->elts, 1, script->values->elts)
        == nullptr)
    {
        return (ssize_t) len;
    }

    // The run reserved the byte for the zero; the name's length leaves it out.
    log.len--;
    log.data[log.len] = '\0';
    *name = log.data;

    zlv_log_debug(ZLV_LOG_DEBUG_CORE, lr->log, 0, "access log \"%s\"", log.data);

    // The configured name may contain ".." segments of its own; script->dotdot is their number. If
    // the finished name has more, a variable's value brought them in and the line is dropped.
    if (zlv_access_log_unsafe_name(script->dotdot, log.data, log.len)) {
        zlv_log_error(ZLV_LOG_ERR, lr->log, 0, "unsafe log file name \"%s\"", log.data);
        return (ssize_t) len;
    }

    zlv_access_log_cache_t *cache = ops->cache(lr->owner);

    zlv_open_file_info_t of;
    zlv_memzero(&of, sizeof(zlv_open_file_info_t));

    of.log = 1;
    of.valid = cache->valid;
    of.min_uses = cache->min_uses;
    of.directio = ZLV_OPEN_FILE_DIRECTIO_OFF;

    // The owner may adjust or refuse the open through this optional hook. It runs after the
    // defaults are filled in, so what it sets in the record wins.
    if (ops->open_info && ops->open_info(lr->owner, &log, &of) != ZLV_OK) {
        return (ssize_t) len;
    }

    // The descriptor belongs to the open file cache or to the owner's pool, so it is used below
    // without being closed here. A failure without a system error in of.err is passed over
    // silently.
    if (zlv_open_cached_file(cache->cache, &log, &of, ops->script->pool(lr->owner)) != ZLV_OK) {
        if (of.err) {
            zlv_log_error(ZLV_LOG_CRIT, lr->log, of.err, "%s \"%s\" failed", of.failed, log.data);
        }

        return (ssize_t) len;
    }

    zlv_log_debug(ZLV_LOG_DEBUG_CORE, lr->log, 0, "access log #%d", (int) (intptr_t) of.fd);

    return zlv_write_fd(of.fd, buf, len);
}

// Writes finished text to the target of one access_log, either its fixed file or a name computed
// for this owner, and limits how often failures are reported. It does not touch the buffer
// position; a caller that passes the buffer's content resets it afterwards.
void
zlv_access_log_write(zlv_access_log_run_t *lr, zlv_access_log_t *log, u_char *buf, size_t len)
{
    u_char *name;
    ssize_t n;

    if (log->script == nullptr) {
        // A log has either a fixed file or a name script.
        assert(log->file != nullptr);
        name = log->file->name.data;

        // A fixed file has a buffer record only when buffering was configured. The gzip level
        // lives there, so even a single line too large for the buffer is compressed and the file
        // stays gzip throughout.
        auto *buffer = (zlv_access_log_buf_t *) log->file->data;

        if (buffer && buffer->gzip) {
            n = zlv_access_log_gzip(log->file->fd, buf, len, buffer->gzip, lr->log);

        } else {
            n = zlv_write_fd(log->file->fd, buf, len);
        }

    } else {
        // The script path sets the name before it reaches the file write. The returns that come
        // earlier report the full length, so the messages below never see the null name.
        name = nullptr;
        n = zlv_access_log_script_write(lr, log->script, &name, buf, len);
    }

    if (n == (ssize_t) len) {
        return;
    }

    zlv_time_t now = zlv_time();

    if (n == -1) {
        zlv_err_t err = zlv_errno;

        // zlv_access_log_lines compares this with the current second and skips the log while they
        // are equal. A full disk thus costs about one failed write per second for each log, not
        // one per request.
        if (err == ZLV_ENOSPC) {
            log->disk_full_time = now;
        }

        // Both kinds of failure share error_log_time, so an incomplete write also silences a write
        // error of the same log for the next 60 seconds. The time moves only when a message is
        // really logged.
        if (now - log->error_log_time >= ZLV_ACCESS_LOG_ERROR_INTERVAL) {
            zlv_log_error(ZLV_LOG_ALERT, lr->log, err, zlv_write_fd_n " to \"%s\" failed", name);
            log->error_log_time = now;
        }

        return;
    }

    if (now - log->error_log_time >= ZLV_ACCESS_LOG_ERROR_INTERVAL) {
        zlv_log_error(ZLV_LOG_ALERT, lr->log, 0,
                      zlv_write_fd_n " to \"%s\" was incomplete: %z of %uz", name, n, len);
        log->error_log_time = now;
    }
}

// The buffer's lines to the file; also the file's flush hook and the
// timer's work.
void
zlv_access_log_flush(zlv_open_file_t *file, zlv_log_t *log)
{
    auto *buffer = (zlv_access_log_buf_t *) file->data;

    size_t len = (size_t) (buffer->pos - buffer->start);

    // Nothing is pending, so no write is made; with gzip it would otherwise add an empty member to
    // the file.
    if (len == 0) {
        return;
    }

    ssize_t n;

    if (buffer->gzip) {
        n = zlv_access_log_gzip(file->fd, buffer->start, len, buffer->gzip, log);

    } else {
        n = zlv_write_fd(file->fd, buffer->start, len);
    }

    if (n == -1) {
        zlv_log_error(ZLV_LOG_ALERT, log, zlv_errno, zlv_write_fd_n " to \"%s\" failed",
                      file->name.data);

    } else if ((size_t) n != len) {
        zlv_log_error(ZLV_LOG_ALERT, log, 0, zlv_write_fd_n " to \"%s\" was incomplete: %z of %uz",
                      file->name.data, n, len);
    }

    // The buffer is emptied even after a failed or short write. The lines are lost and not
    // retried, which keeps the buffer free for new ones.
    buffer->pos = buffer->start;

    // The pending timer was meant for the lines just written. Removing it lets the next first line
    // start a full interval of its own.
    if (buffer->event && buffer->event->timer_set) {
        zlv_event_del_timer(buffer->event);
    }
}

// Timer handler set up by zlv_access_log_set_log, which stores the open file, not the buffer, in
// ev->data.
void
zlv_access_log_flush_handler(zlv_event_t *ev)
{
    zlv_log_debug(ZLV_LOG_DEBUG_EVENT, ev->log, 0, "access log buffer flush handler");

    zlv_access_log_flush((zlv_open_file_t *) ev->data, ev->log);
}

// Runs the format's operations into [buf, end): the end of what they
// wrote, or none.
u_char *
zlv_access_log_run_ops(zlv_access_log_run_t *lr, zlv_access_log_fmt_t *fmt, u_char *buf,
                       u_char *end)
{
    auto *op = (zlv_access_log_op_t *) fmt->ops->elts;

    for (zlv_uint_t i = 0; i < fmt->ops->nelts; i++) {
        // Each operation begins where the one before it ended. A null means it found no room and
        // has logged that; the remaining operations are skipped and the caller must drop the
        // partial text.
        buf = op[i].run(lr, buf, end, &op[i]);
        if (buf == nullptr) {
            return nullptr;
        }
    }

    return buf;
}

// --- configuration ---

// The op of a variable named `name`.
zlv_int_t
zlv_access_log_variable_compile(zlv_conf_t *cf, zlv_script_index_pt index_of,
                                zlv_access_log_op_t *op, zlv_str_t *name, zlv_uint_t escape)
{
    zlv_int_t index = index_of(cf, name);
    if (index == ZLV_ERROR) {
        return ZLV_ERROR;
    }

    // A zero length tells zlv_access_log_lines to ask getlen for each line, since the value's size
    // is not known until then.
    op->len = 0;

    switch (escape) {
    case ZLV_ACCESS_LOG_ESCAPE_JSON:
        op->getlen = zlv_access_log_json_variable_getlen;
        op->run = zlv_access_log_json_variable;
        break;

    case ZLV_ACCESS_LOG_ESCAPE_NONE:
        op->getlen = zlv_access_log_unescaped_variable_getlen;
        op->run = zlv_access_log_unescaped_variable;
        break;

    default:
        op->getlen = zlv_access_log_variable_getlen;
        op->run = zlv_access_log_variable;
    }

    // The run and getlen functions look the value up by this index; the name itself is not needed
    // after the configuration is read.
    op->data = (uintptr_t) index;

    return ZLV_OK;
}

} // namespace

// Counts path segments that are exactly "..", with "/" as the separator. In "a/../b.." the first
// is counted; the second is not, because its dots follow a letter and do not start the segment.
zlv_uint_t
zlv_access_log_dotdot_segments(const u_char *name, size_t len)
{
    zlv_uint_t n = 0;

    // Written as i + 1 < len so that an empty name ends the loop at once; len - 1 would wrap round
    // for zero.
    for (size_t i = 0; i + 1 < len; i++) {
        if ((i == 0 || name[i - 1] == '/') && name[i] == '.' && name[i + 1] == '.'
            && (i + 2 == len || name[i + 2] == '/'))
        {
            n++;
        }
    }

    return n;
}

// Decides whether a name built from variables may be opened, given the number of ".." segments its
// configured form had.
bool
zlv_access_log_unsafe_name(zlv_uint_t dotdot, const u_char *name, size_t len)
{
    // The system would take the name to end at a zero byte, so the file opened would differ from
    // the name checked here.
    if (zlv_strlchr((u_char *) name, (u_char *) name + len, '\0') != nullptr) {
        return true;
    }

    return zlv_access_log_dotdot_segments(name, len) > dotdot;
}

// The common bounds check of the operations. It expects buf not to be past end, as the difference
// is turned into an unsigned number. The line is sized beforehand, so a failure here means that
// sizing and writing disagreed, and it is logged as an alert.
bool
zlv_access_log_room(zlv_access_log_run_t *lr, u_char *buf, u_char *end, size_t need)
{
    if ((size_t) (end - buf) >= need) {
        return true;
    }

    zlv_log_error(ZLV_LOG_ALERT, lr->log, 0, "no buffer space in log script copy");
    return false;
}

// Copies a time text that is kept ready, so no formatting is done per line. The line was sized by
// the op's fixed length, while the room check uses the text's own length; the length in the
// variable table must not be smaller than the text.
u_char *
zlv_access_log_time(zlv_access_log_run_t *lr, u_char *buf, u_char *end, zlv_access_log_op_t *op)
{
    return zlv_access_log_cached_text(lr, buf, end, &zlv_cached_http_log_time);
}

u_char *
zlv_access_log_iso8601(zlv_access_log_run_t *lr, u_char *buf, u_char *end, zlv_access_log_op_t *op)
{
    return zlv_access_log_cached_text(lr, buf, end, &zlv_cached_http_log_iso8601);
}

// Writes seconds, a dot and three digits of milliseconds, padded with zeros: 5 ms gives ".005".
// zlv_sprintf has no limit of its own, so op->len must cover the longest result for the check to
// mean anything.
u_char *
zlv_access_log_msec(zlv_access_log_run_t *lr, u_char *buf, u_char *end, zlv_access_log_op_t *op)
{
    if (!zlv_access_log_room(lr, buf, end, op->len)) {
        return nullptr;
    }

    zlv_time_slot_t *tp = zlv_timeofday();

    return zlv_sprintf(buf, "%T.%03M", tp->sec, (zlv_msec_t) zlv_time_msec(tp));
}

// Writes one line to each of the owner's logs. For each log it tests the filter, adds up the
// lengths of the operations, then runs them into a syslog message, the file's buffer or a line
// from the owner's pool. An allocation failure or lack of room ends the whole loop with ZLV_ERROR,
// so later logs get no line; a failed write does not.
zlv_int_t
zlv_access_log_lines(void *owner, const zlv_access_log_owner_t *ops, zlv_array_t *logs)
{
    zlv_access_log_run_t lr;

    lr.owner = owner;
    lr.ops = ops;
    lr.log = ops->script->log(owner);

    zlv_pool_t *pool = ops->script->pool(owner);
    auto *log = (zlv_access_log_t *) logs->elts;

    for (zlv_uint_t l = 0; l < logs->nelts; l++) {

        if (log[l].filter) {
            zlv_str_t val;

            if (zlv_script_complex_value(owner, ops->script, log[l].filter, &val) != ZLV_OK) {
                return ZLV_ERROR;
            }

            // Only an empty value or exactly "0" turns the line off; "00" or "off" still logs it.
            if (val.len == 0 || (val.len == 1 && val.data[0] == '0')) {
                continue;
            }
        }

        if (zlv_time() == log[l].disk_full_time) {
            // The disk was full a moment ago: do not try again this second.
            continue;
        }

        zlv_access_log_fmt_t *fmt = log[l].format;

        // Drops stale values of variables that must not be cached before the sizing pass, so that
        // sizing and writing both work on the same fresh value.
        zlv_script_flush_no_cacheable_variables(owner, ops->script, fmt->flushes);

        size_t len = 0;
        auto *op = (zlv_access_log_op_t *) fmt->ops->elts;

        for (zlv_uint_t i = 0; i < fmt->ops->nelts; i++) {
            // Fixed text and built-in variables carry their length and have no getlen function. A
            // built-in variable with length zero would lead to a call through a null pointer, so
            // its table entry must state a real length.
            len += op[i].len ? op[i].len : op[i].getlen(&lr, op[i].data);
        }

        if (log[l].syslog_peer) {
            zlv_syslog_peer_t *peer = log[l].syslog_peer;

            // Extra space for the header that is written first, whose host name and tag vary in
            // length. No line end is counted or added for syslog.
            len += ZLV_SYSLOG_HEADER_ROOM + peer->hostname->len + peer->tag.len;

            auto *line = (u_char *) zlv_pnalloc(pool, len);
            if (line == nullptr) {
                return ZLV_ERROR;
            }

            u_char *p = zlv_syslog_add_header(peer, line);

            p = zlv_access_log_run_ops(&lr, fmt, p, line + len);
            if (p == nullptr) {
                return ZLV_ERROR;
            }

            (void) zlv_syslog_send(peer, line, (size_t) (p - line));

            continue;
        }

        // The operations get the space without the line end. They cannot use it up, and
        // zlv_linefeed needs no check of its own.
        size_t ops_len = len;
        len += ZLV_LINEFEED_SIZE;

        // The buffer hangs on the open file, not on the log, so several access_log directives for
        // one file fill the same buffer and their lines keep their order.
        auto *buffer = log[l].file ? (zlv_access_log_buf_t *) log[l].file->data : nullptr;

        if (buffer) {
            // The line does not fit into what is left, so the earlier lines go out first. This
            // comes before the test for an oversized line too; otherwise that line would overtake
            // the ones already waiting.
            if (len > (size_t) (buffer->last - buffer->pos)) {
                zlv_access_log_write(&lr, &log[l], buffer->start,
                                     (size_t) (buffer->pos - buffer->start));
                buffer->pos = buffer->start;
            }

            if (len <= (size_t) (buffer->last - buffer->pos)) {
                u_char *p = buffer->pos;

                // Only the first line in an empty buffer starts the timer. The flush time
                // therefore counts from the oldest waiting line, and steady traffic does not keep
                // pushing it back.
                if (buffer->event && p == buffer->start) {
                    zlv_event_add_timer(buffer->event, buffer->flush);
                }

                p = zlv_access_log_run_ops(&lr, fmt, p, p + ops_len);
                // The buffer's position has not moved yet, so the partial line is dropped and the
                // next one overwrites it.
                if (p == nullptr) {
                    return ZLV_ERROR;
                }

                zlv_linefeed(p);

                buffer->pos = p;

                continue;
            }

            // Larger than the whole buffer: the line goes out on its own.
            if (buffer->event && buffer->event->timer_set) {
                // The buffer was emptied above and this line bypasses it, so nothing is left for
                // the timer to write.
                zlv_event_del_timer(buffer->event);
            }
        }

        auto *line = (u_char *) zlv_pnalloc(pool, len);
        if (line == nullptr) {
            return ZLV_ERROR;
        }

        u_char *p = zlv_access_log_run_ops(&lr, fmt, line, line + ops_len);
        if (p == nullptr) {
            return ZLV_ERROR;
        }

        zlv_linefeed(p);

        zlv_access_log_write(&lr, &log[l], line, (size_t) (p - line));
    }

    return ZLV_OK;
}

// Prepares the list of formats. With a name it also adds a first entry with an empty list of
// operations, to be filled by the caller. Without one the list starts empty and grows through
// zlv_access_log_set_format.
zlv_int_t
zlv_access_log_formats_init(zlv_conf_t *cf, zlv_array_t *formats, const char *name)
{
    if (zlv_array_init(formats, cf->pool, 4, sizeof(zlv_access_log_fmt_t)) != ZLV_OK) {
        return ZLV_ERROR;
    }

    if (name == nullptr) {
        return ZLV_OK;
    }

    auto *fmt = (zlv_access_log_fmt_t *) zlv_array_push(formats);
    if (fmt == nullptr) {
        return ZLV_ERROR;
    }

    // The name is referred to, not copied, so it must outlive the formats; a string literal does.
    fmt->name.data = (u_char *) name;
    fmt->name.len = zlv_strlen(name);
    fmt->flushes = nullptr;

    fmt->ops = zlv_array_create(cf->pool, 16, sizeof(zlv_access_log_op_t));
    if (fmt->ops == nullptr) {
        return ZLV_ERROR;
    }

    return ZLV_OK;
}

// Turns the words from index s on into a flat list of operations, alternating between fixed text
// and variables as they occur. The words are joined with nothing between them, so a space between
// two fields must be inside one of the words. For "$a - " it adds one variable and one piece of
// five... bytes.
char *
zlv_access_log_compile_format(zlv_conf_t *cf, const zlv_access_log_owner_t *ops,
                              zlv_script_index_pt index, zlv_array_t *flushes, zlv_array_t *fops,
                              zlv_array_t *args, zlv_uint_t s)
{
    auto *value = (zlv_str_t *) args->elts;
    zlv_uint_t escape = ZLV_ACCESS_LOG_ESCAPE_DEFAULT;

    // Recognised only as the first word, because the mode must be known before the first variable
    // is compiled. Further on, "escape=json" is plain text.
    if (s < args->nelts && value[s].len >= 7 && zlv_strncmp(value[s].data, "escape=", 7) == 0) {
        u_char *mode = value[s].data + 7;
        size_t len = value[s].len - 7;

        if (len == 7 && zlv_strncmp(mode, "default", 7) == 0) {
            escape = ZLV_ACCESS_LOG_ESCAPE_DEFAULT;

        } else if (len == 4 && zlv_strncmp(mode, "json", 4) == 0) {
            escape = ZLV_ACCESS_LOG_ESCAPE_JSON;

        } else if (len == 4 && zlv_strncmp(mode, "none", 4) == 0) {
            escape = ZLV_ACCESS_LOG_ESCAPE_NONE;

        } else {
            zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "unknown log format escaping \"%s\"", mode);
            return ZLV_CONF_ERROR;
        }

        s++;
    }

    for (; s < args->nelts; s++) {
        u_char *text = value[s].data;
        size_t tlen = value[s].len;
        size_t i = 0;
        u_char *data = nullptr;

        while (i < tlen) {
            // The slot is taken before the piece is parsed. On an error it stays half filled,
            // which does no harm as long as the caller gives up the configuration.
            auto *op = (zlv_access_log_op_t *) zlv_array_push(fops);
            if (op == nullptr) {
                return ZLV_CONF_ERROR;
            }

            data = &text[i];

            if (text[i] == '$') {
                // A dollar sign starts a variable wherever it stands. A "$" at the end of a word,
                // "$-" and "${}" are all rejected as invalid parameters.
                if (++i == tlen) {
                    goto invalid;
                }

                bool bracket = false;

                if (text[i] == '{') {
                    bracket = true;

                    if (++i == tlen) {
                        goto invalid;
                    }
                }

                zlv_str_t var;
                var.data = &text[i];

                for (var.len = 0; i < tlen; i++, var.len++) {
                    u_char ch = text[i];

                    // Braces separate a name from text that would otherwise continue it: "${a}b"
                    // is the variable a followed by the letter b, while "$ab" is one variable.
                    if (ch == '}' && bracket) {
                        i++;
                        bracket = false;
                        break;
                    }

                    if ((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z')
                        || (ch >= '0' && ch <= '9') || ch == '_') {
                        continue;
                    }

                    break;
                }

                // Still set when the word ended or a character outside the name set came before
                // the brace, as in "${a-b}".
                if (bracket) {
                    zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0,
                                       "the closing bracket in \"%V\" variable is missing", &var);
                    return ZLV_CONF_ERROR;
                }

                if (var.len == 0) {
                    goto invalid;
                }

                bool builtin = false;

                // The owner's own table is searched first, so a built-in name hides a script
                // variable of the same name. These variables have no index and ignore the escape
                // mode.
                for (zlv_uint_t k = 0; k < ops->nvars; k++) {
                    const zlv_access_log_var_t *v = &ops->vars[k];

                    if (v->name.len == var.len && zlv_strncmp(v->name.data, var.data, var.len) == 0)
                    {
                        op->len = v->len;
                        op->getlen = nullptr;
                        op->run = v->run;
                        op->data = 0;
                        builtin = true;
                        break;
                    }
                }

                if (builtin) {
                    continue;
                }

                if (zlv_access_log_variable_compile(cf, index, op, &var, escape) != ZLV_OK) {
                    return ZLV_CONF_ERROR;
                }

                // Records the variable's index so that zlv_access_log_lines can refresh it for
                // each line. A caller without a flush list passes null.
                if (flushes) {
                    auto *flush = (zlv_uint_t *) zlv_array_push(flushes);
                    if (flush == nullptr) {
                        return ZLV_CONF_ERROR;
                    }

                    *flush = (zlv_uint_t) op->data;
                }

                continue;
            }

            // The first character is known not to be a dollar sign, so a fixed piece has at least
            // one byte and its length can never be the zero that would call getlen.
            i++;

            while (i < tlen && text[i] != '$') {
                i++;
            }

            size_t len = (size_t) (&text[i] - data);

            op->len = len;
            op->getlen = nullptr;

            if (len <= ZLV_ACCESS_LOG_PACKED_MAX) {
                uintptr_t packed = 0;

                // First byte lowest, so the copy shifts bytes out in order.
                for (size_t k = len; k > 0; k--) {
                    // Works from the last byte to the first: for "ab" the word is 0x62 and then
                    // 0x6261.
                    packed = (packed << 8) | data[k - 1];
                }

                op->run = zlv_access_log_copy_short;
                op->data = packed;

            } else {
                auto *p = (u_char *) zlv_pnalloc(cf->pool, len);
                if (p == nullptr) {
                    return ZLV_CONF_ERROR;
                }

                zlv_memcpy(p, data, len);

                op->run = zlv_access_log_copy_long;
                op->data = (uintptr_t) p;
            }
        }

        continue;

    invalid:

        zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "invalid parameter \"%s\"", data);
        return ZLV_CONF_ERROR;
    }

    return ZLV_CONF_OK;
}

// Handles a log_format directive: word 1 is the name, and the words from index 2 on are the format
// with its optional "escape=".
char *
zlv_access_log_set_format(zlv_conf_t *cf, const zlv_access_log_owner_t *ops,
                          zlv_script_index_pt index, zlv_array_t *formats)
{
    auto *value = (zlv_str_t *) cf->args->elts;

    auto *fmt = (zlv_access_log_fmt_t *) formats->elts;

    for (zlv_uint_t i = 0; i < formats->nelts; i++) {
        // Names are compared with their case here, whereas zlv_access_log_set_log ignores case
        // when it looks a format up.
        if (fmt[i].name.len == value[1].len && zlv_strcmp(fmt[i].name.data, value[1].data) == 0) {
            zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "duplicate \"log_format\" name \"%V\"",
                               &value[1]);
            return ZLV_CONF_ERROR;
        }
    }

    fmt = (zlv_access_log_fmt_t *) zlv_array_push(formats);
    if (fmt == nullptr) {
        return ZLV_CONF_ERROR;
    }

    fmt->name = value[1];

    fmt->flushes = zlv_array_create(cf->pool, 4, sizeof(zlv_uint_t));
    if (fmt->flushes == nullptr) {
        return ZLV_CONF_ERROR;
    }

    fmt->ops = zlv_array_create(cf->pool, 16, sizeof(zlv_access_log_op_t));
    if (fmt->ops == nullptr) {
        return ZLV_CONF_ERROR;
    }

    return zlv_access_log_compile_format(cf, ops, index, fmt->flushes, fmt->ops, cf->args, 2);
}

// Handles an access_log directive: word 1 is the target, word 2 the format, and the rest are
// options. The target becomes exactly one of a syslog peer, an open file or a name script. The
// format is looked up at once, so its log_format must have been read before. On success, used
// receives the format's index in the list.
char *
zlv_access_log_set_log(zlv_conf_t *cf, zlv_access_log_t *log, zlv_array_t *formats,
                       const char *default_format, zlv_script_index_pt index, zlv_uint_t *used)
{
    auto *value = (zlv_str_t *) cf->args->elts;

    zlv_memzero(log, sizeof(zlv_access_log_t));

    zlv_str_t rest;

    if (zlv_access_log_word(&value[1], "syslog:", &rest)) {
        auto *peer = (zlv_syslog_peer_t *) zlv_pcalloc(cf->pool, sizeof(zlv_syslog_peer_t));
        if (peer == nullptr) {
            return ZLV_CONF_ERROR;
        }

        if (zlv_syslog_process_conf(cf, peer) != ZLV_CONF_OK) {
            return ZLV_CONF_ERROR;
        }

        log->syslog_peer = peer;

    } else if (zlv_script_variables_count(&value[1]) == 0) {
        log->file = zlv_conf_open_file(cf->cycle, &value[1]);
        if (log->file == nullptr) {
            return ZLV_CONF_ERROR;
        }

    } else {
        // Made absolute before compiling, so the script and the count of ".." segments below both
        // work on the full name.
        if (zlv_conf_full_name(cf->cycle, &value[1], 0) != ZLV_OK) {
            return ZLV_CONF_ERROR;
        }

        log->script =
            (zlv_access_log_script_t *) zlv_pcalloc(cf->pool, sizeof(zlv_access_log_script_t));
        if (log->script == nullptr) {
            return ZLV_CONF_ERROR;
        }

        zlv_script_compile_t sc;
        zlv_memzero(&sc, sizeof(zlv_script_compile_t));

        sc.cf = cf;
        sc.source = &value[1];
        sc.lengths = &log->script->lengths;
        sc.values = &log->script->values;
        sc.variables = zlv_script_variables_count(&value[1]);
        sc.variable_index = index;
        sc.complete_lengths = 1;
        sc.complete_values = 1;

        if (zlv_script_compile(&sc) != ZLV_OK) {
            return ZLV_CONF_ERROR;
        }

        log->script->dotdot = zlv_access_log_dotdot_segments(value[1].data, value[1].len);
    }

    zlv_str_t name;

    if (cf->args->nelts >= 3) {
        name = value[2];

    } else if (default_format) {
        name.data = (u_char *) default_format;
        name.len = zlv_strlen(default_format);

    } else {
        zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "log format is not specified");
        return ZLV_CONF_ERROR;
    }

    auto *fmt = (zlv_access_log_fmt_t *) formats->elts;

    // The first match wins, and case is ignored.
    for (zlv_uint_t i = 0; i < formats->nelts; i++) {
        if (fmt[i].name.len == name.len
            && zlv_strncasecmp(fmt[i].name.data, name.data, name.len) == 0) {
            log->format = &fmt[i];
            *used = i;
            break;
        }
    }

    if (log->format == nullptr) {
        zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "unknown log format \"%V\"", &name);
        return ZLV_CONF_ERROR;
    }

    ssize_t size = 0;
    zlv_msec_t flush = 0;
    zlv_int_t gzip = 0;

    for (zlv_uint_t i = 3; i < cf->args->nelts; i++) {

        if (zlv_access_log_word(&value[i], "buffer=", &rest)) {
            size = zlv_parse_size(&rest);

            if (size == ZLV_ERROR || size == 0) {
                zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "invalid buffer size \"%V\"", &rest);
                return ZLV_CONF_ERROR;
            }

            continue;
        }

        if (zlv_access_log_word(&value[i], "flush=", &rest)) {
            zlv_int_t t = zlv_parse_time(&rest, 0);

            if (t == ZLV_ERROR || t == 0) {
                zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "invalid flush time \"%V\"", &rest);
                return ZLV_CONF_ERROR;
            }

            flush = (zlv_msec_t) t;
            continue;
        }

        if (zlv_access_log_word(&value[i], "gzip", &rest) && (rest.len == 0 || rest.data[0] == '='))
        {
            if (rest.len == 0) {
                gzip = Z_BEST_SPEED;

            } else {
                rest.len--;
                rest.data++;

                gzip = zlv_atoi(rest.data, rest.len);

                if (gzip < 1 || gzip > 9) {
                    zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "invalid compression level \"%V\"",
                                       &rest);
                    return ZLV_CONF_ERROR;
                }
            }

            // Compression works on whole buffers, so "gzip" brings one along. A "buffer=" before
            // it is kept, and one after it replaces this size, so the order of the two does not
            // matter.
            if (size == 0) {
                size = ZLV_ACCESS_LOG_GZIP_BUFFER;
            }

            continue;
        }

        if (zlv_access_log_word(&value[i], "if=", &rest)) {
            zlv_compile_complex_value_t ccv;
            zlv_memzero(&ccv, sizeof(zlv_compile_complex_value_t));

            log->filter = (zlv_complex_value_t *) zlv_palloc(cf->pool, sizeof(zlv_complex_value_t));
            if (log->filter == nullptr) {
                return ZLV_CONF_ERROR;
            }

            // The word itself is kept whole for -T; the value is a copy of
            // its tail.
            value[i].len -= 3;
            value[i].data += 3;

            ccv.cf = cf;
            ccv.value = &value[i];
            ccv.complex_value = log->filter;
            ccv.variable_index = index;

            if (zlv_compile_complex_value(&ccv) != ZLV_OK) {
                return ZLV_CONF_ERROR;
            }

            continue;
        }

        zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "invalid parameter \"%V\"", &value[i]);
        return ZLV_CONF_ERROR;
    }

    if (flush && size == 0) {
        zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "no buffer is defined for access_log \"%V\"",
                           &value[1]);
        return ZLV_CONF_ERROR;
    }

    // No buffer is asked for here. If the file already has one from another directive, the lines
    // of this log still go through it, because zlv_access_log_lines looks at the file's record.
    if (size == 0) {
        return ZLV_CONF_OK;
    }

    // This and the syslog test must come before log->file is used below, since both kinds of
    // target leave it null.
    if (log->script) {
        zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "buffered logs cannot have variables in name");
        return ZLV_CONF_ERROR;
    }

    if (log->syslog_peer) {
        zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "logs to syslog cannot be buffered");
        return ZLV_CONF_ERROR;
    }

    // Another access_log has already given this file a buffer. It is shared, so size, flush time
    // and gzip level must all be equal; "buffer=32k" next to "buffer=64k" for one file is refused.
    if (log->file->data) {
        auto *buffer = (zlv_access_log_buf_t *) log->file->data;

        if (buffer->last - buffer->start != size || buffer->flush != flush || buffer->gzip != gzip)
        {
            zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0,
                               "access_log \"%V\" already defined with conflicting parameters",
                               &value[1]);
            return ZLV_CONF_ERROR;
        }

        return ZLV_CONF_OK;
    }

    auto *buffer = (zlv_access_log_buf_t *) zlv_pcalloc(cf->pool, sizeof(zlv_access_log_buf_t));
    if (buffer == nullptr) {
        return ZLV_CONF_ERROR;
    }

    buffer->start = (u_char *) zlv_pnalloc(cf->pool, (size_t) size);
    if (buffer->start == nullptr) {
        return ZLV_CONF_ERROR;
    }

    buffer->pos = buffer->start;
    buffer->last = buffer->start + size;

    // Without "flush=" the event stays null, and the code that handles timers tests for that.
    if (flush) {
        buffer->event = (zlv_event_t *) zlv_pcalloc(cf->pool, sizeof(zlv_event_t));
        if (buffer->event == nullptr) {
            return ZLV_CONF_ERROR;
        }

        buffer->event->data = log->file;
        buffer->event->handler = zlv_access_log_flush_handler;
        buffer->event->log = &cf->cycle->new_log;
        // A pending flush must not hold a worker that is shutting down:
        // the file is flushed when the worker ends anyway.
        buffer->event->cancelable = 1;

        buffer->flush = flush;
    }

    buffer->gzip = gzip;

    log->file->flush = zlv_access_log_flush;
    log->file->data = buffer;

    return ZLV_CONF_OK;
}

// Handles open_log_file_cache. The unset marker in c->cache tells whether the directive was seen
// at this level; "off" stores null, which differs from the marker, so a second directive after
// "off" is a duplicate as well.
char *
zlv_access_log_set_cache(zlv_conf_t *cf, zlv_access_log_cache_t *c)
{
    auto *value = (zlv_str_t *) cf->args->elts;

    if (c->cache != ZLV_CONF_UNSET_PTR) {
        return (char *) "is duplicate";
    }

    zlv_int_t max = 0;
    zlv_int_t inactive = 10;
    zlv_int_t valid = 60;
    zlv_int_t min_uses = 1;
    bool off = false;

    for (zlv_uint_t i = 1; i < cf->args->nelts; i++) {
        zlv_str_t s;
        zlv_int_t *slot = nullptr;
        bool is_time = false;

        if (zlv_access_log_word(&value[i], "max=", &s)) {
            slot = &max;

        } else if (zlv_access_log_word(&value[i], "inactive=", &s)) {
            slot = &inactive;
            is_time = true;

        } else if (zlv_access_log_word(&value[i], "min_uses=", &s)) {
            slot = &min_uses;

        } else if (zlv_access_log_word(&value[i], "valid=", &s)) {
            slot = &valid;
            is_time = true;

        } else if (zlv_strcmp(value[i].data, "off") == 0) {
            off = true;
            continue;
        }

        // A number that does not parse falls through to the same message as an unknown word.
        if (slot != nullptr) {
            *slot = is_time ? zlv_parse_time(&s, 1) : zlv_atoi(s.data, s.len);

            if (*slot != ZLV_ERROR) {
                continue;
            }
        }

        zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "invalid \"open_log_file_cache\" parameter \"%V\"",
                           &value[i]);
        return ZLV_CONF_ERROR;
    }

    // Wins over the other parameters wherever it stands, though these have been checked by now.
    if (off) {
        c->cache = nullptr;
        return ZLV_CONF_OK;
    }

    c->valid = valid;
    c->min_uses = (zlv_uint_t) min_uses;

    // Zero stands for a missing "max=", so an explicit "max=0" gets the same message.
    if (max == 0) {
        zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0,
                           "\"open_log_file_cache\" must have \"max\" parameter");
        return ZLV_CONF_ERROR;
    }

    c->cache = zlv_open_file_cache_init(cf->pool, (zlv_uint_t) max, inactive);
    if (c->cache == nullptr) {
        return ZLV_CONF_ERROR;
    }

    return ZLV_CONF_OK;
}

// Inherits the cache settings from the outer level as one unit. A level with its own directive
// keeps it, "off" included; when neither level has one, the marker becomes null, meaning no cache.
void
zlv_access_log_merge_cache(zlv_access_log_cache_t *conf, zlv_access_log_cache_t *prev)
{
    if (conf->cache != ZLV_CONF_UNSET_PTR) {
        return;
    }

    *conf = *prev;

    if (conf->cache == ZLV_CONF_UNSET_PTR) {
        conf->cache = nullptr;
    }
}
