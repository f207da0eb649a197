// zlv_files.cpp -- the platform's files and directories: UTF-8 names over the
// wide-character calls, the alias check, positioned reads and writes,
// replacing an existing file, file-backed mappings, directory listings,
// wildcard searches, free space and the current directory.
//
// Names are converted into UTF-16 stack buffers of 256 units (254 for a
// directory listed with a "/*" appended) and move to the heap only when
// longer. Names are byte strings here, not always UTF-8: the stand-in's name
// codec turns a byte outside UTF-8 into a lone surrogate that leads back to
// it, so every name converts and comes back unchanged; the open of a file,
// the call on every request, therefore hands the UTF-8 bytes to the narrow
// call directly. Every function that frees such a buffer
// keeps the last error across the free, since the caller reads it afterwards. Alias check: a name
// whose components end in a dot or space, or that carries a ":stream"
// suffix, could reach a file under another name on Windows file systems;
// such names are refused with ERROR_FILE_NOT_FOUND before the system sees
// them, and a name must equal its long form exactly (names are
// case-sensitive here). A name is absolute when it starts with '/'.
#include "core/zlv_core.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

constexpr size_t ZLV_GLOB_NAME_STACK = 512;

// Frees a heap result of a conversion without disturbing the last error.
void
free_keep_error(void *p)
{
    int e = errno;
    free(p);
    errno = e;
}

// A name converted for the system, released (keeping the last error) when
// it goes out of scope.
struct wide_name_t {
    WCHAR stack[ZLV_UTF16_BUFLEN];
    WCHAR *name = nullptr;
    size_t len = 0; // units with the zero

    bool
    set(const u_char *utf8, size_t reserved = 0)
    {
        len = ZLV_UTF16_BUFLEN - reserved;
        name = zlv_utf8_to_wide(stack, utf8, &len, reserved);
        return name != nullptr;
    }

    ~wide_name_t()
    {
        if (name != nullptr && name != stack) {
            free_keep_error(name);
        }
    }
};

// The security attributes that hand `access` (the permission bits of what
// a call creates) to the system; none for 0, the system's default then.
struct file_security_t {
    w32_file_mode_t mode;
    SECURITY_ATTRIBUTES sa;

    SECURITY_ATTRIBUTES *
    set(zlv_uint_t access)
    {
        if (access == 0) {
            return nullptr;
        }
        mode.mode = (DWORD) access;
        sa.nLength = sizeof(SECURITY_ATTRIBUTES);
        sa.lpSecurityDescriptor = &mode;
        sa.bInheritHandle = FALSE;
        return &sa;
    }
};

// The scan of the alias check, as a table: what a character is to it, and
// where each state goes on each kind. Every character it acts on is ASCII,
// and neither the other UTF-16 units nor the bytes of a multi-byte sequence
// (or of a name that is no UTF-8) are ever one of them, so the scan gives
// one answer for a name's UTF-8 bytes and for its wide form.
enum alias_kind_e : uint8_t { ak_other, ak_slash, ak_colon, ak_dot, ak_space, ak_end };
enum alias_state_e : uint8_t {
    as_start,
    as_normal,
    as_after_slash,
    as_after_colon,
    as_after_dot,
    as_refused
};

constexpr uint8_t alias_next[5][5] = {
    // other, slash, colon, dot, space
    {as_start, as_after_slash, as_start, as_start, as_start}, // start: a drive such as c: passes
    {as_normal, as_after_slash, as_after_colon, as_after_dot, as_after_dot}, // normal
    {as_normal, as_after_slash, as_after_colon, as_after_slash, as_normal},  // after slash
    {as_refused, as_after_slash, as_refused, as_refused, as_refused},        // after colon
    {as_normal, as_refused, as_refused, as_after_dot, as_after_dot},         // after dot
};

constexpr struct alias_kinds_t {
    uint8_t of[256] = {};
    constexpr alias_kinds_t()
    {
        of[0] = ak_end;
        of[(u_char) '/'] = ak_slash;
        of[(u_char) '\\'] = ak_slash;
        of[(u_char) ':'] = ak_colon;
        of[(u_char) '.'] = ak_dot;
        of[(u_char) ' '] = ak_space;
    }
} alias_kinds;

template <typename C>
inline uint8_t
alias_kind(C c)
{
    return (uint32_t) c <= 0xff ? alias_kinds.of[(uint32_t) c] : (uint8_t) ak_other;
}

// False when the name is refused: a component that ends in a dot or a
// space, or a ":" that is not followed by a slash (a stream name).
// *lastsep gets the last slash, if any ("." and ".." components included).
template <typename C>
bool
alias_scan_passes(C *name, C **lastsep)
{
    uint8_t state = as_start;

    for (C *p = name;; p++) {
        uint8_t k = alias_kind(*p);
        if (k == ak_other) {
            if (state == as_normal) {
                // Most characters of a name.
                continue;
            }
        } else if (k == ak_end) {
            return state != as_after_dot;
        }
        state = alias_next[state][k];
        if (state == as_refused) {
            return false;
        }
        if (k == ak_slash) {
            *lastsep = p;
        }
    }
}

// The byte form, run on every request's open. A name is mostly plain bytes
// between a few separators: the characters the scan acts on are found
// sixteen at a time and only they go through the table. A run of other
// characters between two of them moves the state as one character does
// (one step of the table on "other" gives what any number of them give).
#if defined(__SSE2__)
// A bit for each of the (up to) sixteen bytes at p, before the end, that
// the scan acts on.
inline uint32_t
alias_marks16(const u_char *p, size_t left)
{
    __m128i v;
    if (left >= 16) {
        v = _mm_loadu_si128((const __m128i *) p);
    } else {
        // The zero padding is none of the characters looked for.
        alignas(16) u_char tail[16] = {};
        memcpy(tail, p, left);
        v = _mm_load_si128((const __m128i *) tail);
    }
    __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('/')),
                               _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8(':')));
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8('.')));
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8(' ')));
    return (uint32_t) _mm_movemask_epi8(hit);
}

bool
alias_scan_passes(u_char *name, u_char **lastsep)
{
    size_t len = strlen((const char *) name);
    uint8_t state = as_start;
    size_t next = 0; // the first byte the table has not seen

    for (size_t at = 0; at < len; at += 16) {
        for (uint32_t marks = alias_marks16(name + at, len - at); marks != 0;
             marks &= marks - 1) {
            size_t i = at + (size_t) __builtin_ctz(marks);
            if (i > next) {
                state = alias_next[state][ak_other];
                if (state == as_refused) {
                    return false;
                }
            }
            uint8_t k = alias_kinds.of[name[i]];
            state = alias_next[state][k];
            if (state == as_refused) {
                return false;
            }
            if (k == ak_slash) {
                *lastsep = name + i;
            }
            next = i + 1;
        }
    }
    if (len > next) {
        state = alias_next[state][ak_other];
    }
    return state != as_refused && state != as_after_dot;
}
#endif

} // namespace

uint32_t
zlv_utf16_decode(const WCHAR **p, size_t n)
{
    uint32_t u = **p;

    if (u < 0xd800 || u > 0xdfff) {
        (*p)++;
        return u;
    }

    if (u >= 0xdc00) {
        // A low surrogate cannot start a character.
        (*p)++;
        return 0xffffffff;
    }

    if (n < 2) {
        return 0xfffffffe;
    }

    uint32_t u2 = (*p)[1];
    if (u2 < 0xdc00 || u2 > 0xdfff) {
        (*p)++;
        return 0xffffffff;
    }

    *p += 2;
    return 0x10000 + ((u - 0xd800) << 10) + (u2 - 0xdc00);
}

WCHAR *
zlv_utf8_to_wide(WCHAR *outbuf, const u_char *utf8, size_t *len, size_t reserved)
{
    const u_char *p = utf8;
    WCHAR *u = outbuf;
    WCHAR *last = outbuf + *len;
    WCHAR *heap = nullptr;

    if (outbuf == nullptr) {
        last = u;
    }

    // The caller's buffer first.
    while (u < last) {
        if (*p < 0x80) {
            *u++ = (WCHAR) *p;
            if (*p == 0) {
                *len = (size_t) (u - outbuf);
                return outbuf;
            }
            p++;
            continue;
        }

        if (u + 1 == last) {
            // A surrogate pair might not fit.
            break;
        }

        // At most 4 bytes are read, and a zero byte ends any sequence, so
        // the decoder never runs past the terminator. A byte that starts
        // no valid sequence becomes the unit that stands for it.
        u += w32_name_put_wide(u, w32_name_decode(&p, 4));
    }

    // The rest goes to a heap buffer: every byte gives at most one unit.
    size_t done = (size_t) (u - (outbuf ? outbuf : u));
    size_t size = (size_t) (p - utf8) + strlen((const char *) p) + 1 + reserved;

    heap = (WCHAR *) malloc(size * sizeof(WCHAR));
    if (heap == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    if (done) {
        memcpy(heap, outbuf, done * sizeof(WCHAR));
    }
    u = heap + done;

    for (;;) {
        assert((size_t) (u - heap) < size - reserved);
        if (*p < 0x80) {
            *u++ = (WCHAR) *p;
            if (*p == 0) {
                *len = (size_t) (u - heap);
                return heap;
            }
            p++;
            continue;
        }

        u += w32_name_put_wide(u, w32_name_decode(&p, 4));
    }
}

u_char *
zlv_wide_to_utf8(u_char *outbuf, const WCHAR *wide, size_t *len, size_t *allocated)
{
    const WCHAR *u = wide;
    u_char *p = outbuf;
    u_char *last = outbuf + *len;
    u_char *heap = nullptr;
    size_t size = 0;

    if (outbuf == nullptr) {
        last = p;
    }

    for (;;) {
        if (heap == nullptr && p == last) {
            goto to_heap;
        }

        if (*u < 0x80) {
            *p++ = (u_char) *u;
            if (*u == 0) {
                break;
            }
            u++;
            continue;
        }

        if (heap == nullptr && last - p < 5) {
            goto to_heap;
        }

        {
            // Two units at most; a pair cut by the terminator is invalid,
            // the zero unit is read but never passed. A unit that stands
            // for a byte of a name that is no UTF-8 becomes that byte.
            uint32_t n = w32_wide_decode(&u, 2);
            if (n == W32_NAME_INVALID) {
                free(heap);
                SetLastError(ERROR_NO_UNICODE_TRANSLATION);
                return nullptr;
            }
            p += w32_name_put_bytes(p, n);
        }
        continue;

    to_heap : {
        size_t units = 0;
        while (wide[units]) {
            units++;
        }
        // 3 bytes per unit, 4 per pair of units, and the zero.
        size = 4 * units + 1;
        heap = (u_char *) malloc(size);
        if (heap == nullptr) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
        size_t done = (size_t) (p - (outbuf ? outbuf : p));
        if (done) {
            memcpy(heap, outbuf, done);
        }
        p = heap + done;
        last = heap + size;
    }
    }

    if (heap) {
        assert(p <= heap + size);
        *len = (size_t) (p - heap);
        if (allocated) {
            *allocated = size;
        }
        return heap;
    }

    *len = (size_t) (p - outbuf);
    return outbuf;
}

zlv_int_t
zlv_win32_refuse_alias_name(WCHAR *name, size_t len, zlv_uint_t dirname)
{
    WCHAR *lastsep = nullptr;

    if (!alias_scan_passes(name, &lastsep)) {
        goto invalid;
    }

    if (dirname == ZLV_ALIAS_SCAN_ONLY) {
        return ZLV_OK;
    }

    {
        // The part to compare with its long form: with the dirname flag the
        // directory of the name. "/x" keeps its root, and a name without a
        // slash lives in the current directory, which always exists.
        WCHAR *cut = nullptr;
        WCHAR saved = 0;

        if (dirname) {
            if (lastsep == nullptr) {
                return ZLV_OK;
            }
            cut = lastsep == name ? lastsep + 1 : lastsep;
            saved = *cut;
            *cut = 0;
            len = (size_t) (cut - name) + 1;
        }

        WCHAR stack[ZLV_UTF16_BUFLEN];
        WCHAR *lpath = stack;
        zlv_int_t rc = ZLV_OK;

        DWORD n = GetLongPathNameW(name, stack, ZLV_UTF16_BUFLEN);
        if (n >= ZLV_UTF16_BUFLEN) {
            lpath = (WCHAR *) malloc(n * sizeof(WCHAR));
            if (lpath == nullptr) {
                SetLastError(ERROR_NOT_ENOUGH_MEMORY);
                rc = ZLV_ERROR;
                goto restore;
            }
            DWORD need = n;
            n = GetLongPathNameW(name, lpath, need);
            if (n >= need) {
                // The name changed between the two calls.
                SetLastError(ERROR_FILE_NOT_FOUND);
                n = 0;
            }
        }

        if (n == 0) {
            if (dirname && GetLastError() == ERROR_FILE_NOT_FOUND) {
                SetLastError(ERROR_PATH_NOT_FOUND);
            }
            rc = ZLV_ERROR;
        } else if (n != len - 1 || memcmp(lpath, name, n * sizeof(WCHAR)) != 0) {
            // File systems are case-sensitive: the long form must be the
            // name itself.
            SetLastError(ERROR_FILE_NOT_FOUND);
            rc = ZLV_ERROR;
        }

        if (lpath != stack) {
            free_keep_error(lpath);
        }

    restore:
        if (cut) {
            *cut = saved;
        }
        return rc;
    }

invalid:
    SetLastError(ERROR_FILE_NOT_FOUND);
    return ZLV_ERROR;
}

zlv_fd_t
zlv_open_file(u_char *name, zlv_uint_t mode, zlv_uint_t create, zlv_uint_t access)
{
    // This platform's file systems have no short names, so the long form
    // of a name is the name itself and only the scan can find an alias; a
    // name that does not exist is reported by the open with the codes the
    // long-form lookup would have given. The scan reads the UTF-8 bytes and
    // the narrow open takes them as they are: the name codec is lossless,
    // so the wide form would lead back to the very same bytes.
    if (create == ZLV_FILE_OPEN) {
        u_char *lastsep = nullptr;
        if (!alias_scan_passes(name, &lastsep)) {
            SetLastError(ERROR_FILE_NOT_FOUND);
            return ZLV_INVALID_FILE;
        }
    }

    file_security_t sec;

    return CreateFileA((const char *) name, (DWORD) mode,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, sec.set(access),
                       (DWORD) create, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

zlv_fd_t
zlv_open_tempfile(u_char *name, zlv_uint_t persistent, zlv_uint_t access)
{
    wide_name_t w;
    if (!w.set(name)) {
        return ZLV_INVALID_FILE;
    }

    // Not persistent: deleted on close, which here means unlinked at once.
    DWORD flags = persistent ? 0 : FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE;
    file_security_t sec;

    return CreateFileW(w.name, GENERIC_READ | GENERIC_WRITE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       sec.set(access ? access : ZLV_FILE_OWNER_ACCESS), CREATE_NEW, flags,
                       nullptr);
}

zlv_int_t
zlv_close_file(zlv_fd_t fd)
{
    return CloseHandle(fd);
}

ssize_t
zlv_read_file(zlv_file_t *file, u_char *buf, size_t size, zlv_off_t offset)
{
    OVERLAPPED ovlp = {};
    ovlp.Offset = (DWORD) offset;
    ovlp.OffsetHigh = (DWORD) ((uint64_t) offset >> 32);

    zlv_log_debug(ZLV_LOG_DEBUG_CORE, file->log, 0, "read: %p, %p, %uz, %O", file->fd, buf, size,
                  offset);

    // One call moves at most a DWORD; a read may be short anyway.
    DWORD want = size > 0xffffffffu ? 0xffffffffu : (DWORD) size;
    DWORD n;

    if (ReadFile(file->fd, buf, want, &n, &ovlp) == 0) {
        zlv_err_t err = zlv_errno;
        if (err == ERROR_HANDLE_EOF) {
            return 0;
        }
        zlv_log_error(ZLV_LOG_ERR, file->log, err, "ReadFile() \"%s\" failed", file->name.data);
        return ZLV_ERROR;
    }

    file->offset += n;
    return (ssize_t) n;
}

ssize_t
zlv_write_file(zlv_file_t *file, u_char *buf, size_t size, zlv_off_t offset)
{
    zlv_log_debug(ZLV_LOG_DEBUG_CORE, file->log, 0, "write: %p, %p, %uz, %O", file->fd, buf, size,
                  offset);

    size_t written = 0;

    // A DWORD per call; anything bigger is written in pieces.
    while (written < size) {
        size_t left = size - written;
        DWORD want = left > 0x80000000u ? 0x80000000u : (DWORD) left;
        zlv_off_t at = offset + (zlv_off_t) written;

        OVERLAPPED ovlp = {};
        ovlp.Offset = (DWORD) at;
        ovlp.OffsetHigh = (DWORD) ((uint64_t) at >> 32);

        DWORD n;
        if (WriteFile(file->fd, buf + written, want, &n, &ovlp) == 0) {
            zlv_log_error(ZLV_LOG_ERR, file->log, zlv_errno, "WriteFile() \"%s\" failed",
                          file->name.data);
            return ZLV_ERROR;
        }
        written += n;
        if (n != want) {
            zlv_log_error(ZLV_LOG_CRIT, file->log, zlv_errno,
                          "WriteFile() \"%s\" has written only %ul of %uz", file->name.data,
                          (uint32_t) written, size);
            return ZLV_ERROR;
        }
    }

    file->offset += (zlv_off_t) size;
    return (ssize_t) size;
}

ssize_t
zlv_write_chain_to_file(zlv_file_t *file, zlv_chain_t *cl, zlv_off_t offset, zlv_pool_t *pool)
{
    ssize_t total = 0;

    while (cl) {
        // Buffers whose memory follows directly on the previous one's are
        // written in one call.
        u_char *start = cl->buf->pos;
        u_char *end = cl->buf->last;
        cl = cl->next;

        while (cl && cl->buf->pos == end) {
            end = cl->buf->last;
            cl = cl->next;
        }

        assert(end >= start);
        size_t size = (size_t) (end - start);
        if (size == 0) {
            continue;
        }

        ssize_t n = zlv_write_file(file, start, size, offset);
        if (n == ZLV_ERROR) {
            return ZLV_ERROR;
        }
        offset += n;
        total += n;
    }

    return total;
}

ssize_t
zlv_read_fd(zlv_fd_t fd, void *buf, size_t size)
{
    DWORD n;
    DWORD want = size > 0xffffffffu ? 0xffffffffu : (DWORD) size;
    if (ReadFile(fd, buf, want, &n, nullptr) == 0) {
        return -1;
    }
    return (ssize_t) n;
}

ssize_t
zlv_write_fd(zlv_fd_t fd, void *buf, size_t size)
{
    DWORD n;
    DWORD want = size > 0x80000000u ? 0x80000000u : (DWORD) size;
    if (WriteFile(fd, buf, want, &n, nullptr) == 0) {
        return -1;
    }
    return (ssize_t) n;
}

zlv_int_t
zlv_delete_file(u_char *name)
{
    wide_name_t w;
    if (!w.set(name)) {
        return 0;
    }
    if (zlv_win32_refuse_alias_name(w.name, w.len, 0) != ZLV_OK) {
        return 0;
    }
    return DeleteFileW(w.name);
}

zlv_int_t
zlv_rename_file(u_char *from, u_char *to)
{
    wide_name_t wf, wt;
    if (!wf.set(from)) {
        return 0;
    }
    if (zlv_win32_refuse_alias_name(wf.name, wf.len, 0) != ZLV_OK) {
        return 0;
    }
    if (!wt.set(to)) {
        return 0;
    }
    if (zlv_win32_refuse_alias_name(wt.name, wt.len, 1) != ZLV_OK) {
        return 0;
    }
    return MoveFileW(wf.name, wt.name);
}

// Replaces an existing `to` with `from`: the old file steps aside under a
// ".DELETE" name first and is deleted once the new one is in place. When the
// new one cannot be moved in, the old one is moved back, so a failed
// replacement never loses the file that was there.
zlv_err_t
zlv_win32_rename_file(zlv_str_t *from, zlv_str_t *to, zlv_log_t *log)
{
    assert(from->data[from->len] == '\0' && to->data[to->len] == '\0');

    u_char *name = (u_char *) malloc(to->len + 20);
    if (name == nullptr) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    memcpy(name, to->data, to->len);

    zlv_uint_t collision = 0;
    zlv_err_t err = 0;

    for (;;) {
        zlv_atomic_uint_t num = zlv_next_temp_number(collision);
        zlv_sprintf(name + to->len, ".%0muA.DELETE%Z", num);

        if (zlv_rename_file(to->data, name)) {
            break;
        }

        err = zlv_errno;
        if (err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS) {
            collision = 1;
            continue;
        }

        zlv_log_error(ZLV_LOG_CRIT, log, err, "MoveFile() \"%s\" to \"%s\" failed", to->data, name);
        free(name);
        return err;
    }

    if (zlv_rename_file(from->data, to->data) == 0) {
        err = zlv_errno;

        if (zlv_rename_file(name, to->data) == 0) {
            zlv_log_error(ZLV_LOG_CRIT, log, zlv_errno, "MoveFile() \"%s\" to \"%s\" failed", name,
                          to->data);
        }

    } else {
        err = 0;
        if (zlv_delete_file(name) == 0) {
            zlv_log_error(ZLV_LOG_CRIT, log, zlv_errno, "DeleteFile() \"%s\" failed", name);
        }
    }

    free(name);
    return err;
}

zlv_int_t
zlv_file_info(u_char *name, zlv_file_info_t *fi)
{
    // As at the open: without short names only the scan can find an alias,
    // and the narrow call takes the name's bytes as they are.
    u_char *lastsep = nullptr;
    if (!alias_scan_passes(name, &lastsep)) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return 0;
    }

    WIN32_FILE_ATTRIBUTE_DATA fa;
    if (GetFileAttributesExA((const char *) name, GetFileExInfoStandard, &fa) == 0) {
        return 0;
    }

    // By name only these are known; the rest of the record stays as it was.
    fi->dwFileAttributes = fa.dwFileAttributes;
    fi->ftCreationTime = fa.ftCreationTime;
    fi->ftLastAccessTime = fa.ftLastAccessTime;
    fi->ftLastWriteTime = fa.ftLastWriteTime;
    fi->nFileSizeHigh = fa.nFileSizeHigh;
    fi->nFileSizeLow = fa.nFileSizeLow;
    return 1;
}

zlv_int_t
zlv_fd_info(zlv_fd_t fd, zlv_file_info_t *fi)
{
    return GetFileInformationByHandle(fd, fi);
}

zlv_int_t
zlv_set_file_time(u_char *name, zlv_fd_t fd, zlv_time_t s)
{
    uint64_t intervals = (uint64_t) s * 10000000 + W32_FILETIME_1970;
    FILETIME ft;
    ft.dwLowDateTime = (DWORD) intervals;
    ft.dwHighDateTime = (DWORD) (intervals >> 32);

    if (SetFileTime(fd, nullptr, nullptr, &ft) != 0) {
        return 0;
    }
    return -1;
}

zlv_int_t
zlv_change_file_access(u_char *name, zlv_uint_t access)
{
    wide_name_t w;
    if (!w.set(name)) {
        return 0;
    }
    if (zlv_win32_refuse_alias_name(w.name, w.len, 0) != ZLV_OK) {
        return 0;
    }
    w32_file_mode_t mode = {(DWORD) access};
    return SetFileSecurityW(w.name, DACL_SECURITY_INFORMATION, &mode);
}

zlv_int_t
zlv_create_file_mapping(zlv_file_mapping_t *fm)
{
    LARGE_INTEGER size;

    fm->fd = zlv_open_file(fm->name, ZLV_FILE_RDWR, ZLV_FILE_TRUNCATE, ZLV_FILE_DEFAULT_ACCESS);
    if (fm->fd == ZLV_INVALID_FILE) {
        zlv_log_error(ZLV_LOG_CRIT, fm->log, zlv_errno, "CreateFile() \"%s\" failed", fm->name);
        return ZLV_ERROR;
    }
    fm->handle = nullptr;

    size.QuadPart = (LONGLONG) fm->size;

    if (SetFilePointerEx(fm->fd, size, nullptr, FILE_BEGIN) == 0) {
        zlv_log_error(ZLV_LOG_CRIT, fm->log, zlv_errno, "SetFilePointerEx(\"%s\", %uz) failed",
                      fm->name, fm->size);
        goto failed;
    }

    if (SetEndOfFile(fm->fd) == 0) {
        zlv_log_error(ZLV_LOG_CRIT, fm->log, zlv_errno, "SetEndOfFile() \"%s\" failed", fm->name);
        goto failed;
    }

    fm->handle = CreateFileMappingA(fm->fd, nullptr, PAGE_READWRITE,
                                    (DWORD) ((uint64_t) fm->size >> 32), (DWORD) fm->size, nullptr);
    if (fm->handle == nullptr) {
        zlv_log_error(ZLV_LOG_CRIT, fm->log, zlv_errno, "CreateFileMapping(%s, %uz) failed",
                      fm->name, fm->size);
        goto failed;
    }

    fm->addr = MapViewOfFile(fm->handle, FILE_MAP_WRITE, 0, 0, 0);
    if (fm->addr != nullptr) {
        return ZLV_OK;
    }

    zlv_log_error(ZLV_LOG_CRIT, fm->log, zlv_errno,
                  "MapViewOfFile(%uz) of file mapping \"%s\" failed", fm->size, fm->name);

failed:
    if (fm->handle != nullptr && CloseHandle(fm->handle) == 0) {
        zlv_log_error(ZLV_LOG_ALERT, fm->log, zlv_errno,
                      "CloseHandle() of file mapping \"%s\" failed", fm->name);
    }
    if (CloseHandle(fm->fd) == 0) {
        zlv_log_error(ZLV_LOG_ALERT, fm->log, zlv_errno, "CloseHandle() \"%s\" failed", fm->name);
    }
    fm->handle = nullptr;
    fm->fd = ZLV_INVALID_FILE;
    return ZLV_ERROR;
}

void
zlv_close_file_mapping(zlv_file_mapping_t *fm)
{
    if (UnmapViewOfFile(fm->addr) == 0) {
        zlv_log_error(ZLV_LOG_ALERT, fm->log, zlv_errno,
                      "UnmapViewOfFile(%p) of file mapping \"%s\" failed", fm->addr, fm->name);
    }
    if (CloseHandle(fm->handle) == 0) {
        zlv_log_error(ZLV_LOG_ALERT, fm->log, zlv_errno,
                      "CloseHandle() of file mapping \"%s\" failed", fm->name);
    }
    if (CloseHandle(fm->fd) == 0) {
        zlv_log_error(ZLV_LOG_ALERT, fm->log, zlv_errno, "CloseHandle() \"%s\" failed", fm->name);
    }
}

u_char *
zlv_realpath(u_char *path, u_char *resolved)
{
    return path;
}

size_t
zlv_getcwd(u_char *buf, size_t size)
{
    WCHAR wide[MAX_PATH];

    DWORD n = GetCurrentDirectoryW(MAX_PATH, wide);
    if (n == 0) {
        return 0;
    }
    if (n >= MAX_PATH) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }

    size_t len = size;
    u_char *p = zlv_wide_to_utf8(buf, wide, &len, nullptr);
    if (p == nullptr) {
        return 0;
    }
    if (p != buf) {
        free(p);
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    return len - 1;
}

zlv_int_t
zlv_open_dir(zlv_str_t *name, zlv_dir_t *dir)
{
    // Two units stay free for the "/*" that turns the name into a pattern.
    wide_name_t w;
    if (!w.set(name->data, 2)) {
        return ZLV_ERROR;
    }
    if (zlv_win32_refuse_alias_name(w.name, w.len, 0) != ZLV_OK) {
        return ZLV_ERROR;
    }

    w.name[w.len - 1] = u'/';
    w.name[w.len] = u'*';
    w.name[w.len + 1] = 0;

    dir->dir = FindFirstFileW(w.name, &dir->finddata);
    if (dir->dir == INVALID_HANDLE_VALUE) {
        return ZLV_ERROR;
    }

    dir->name = nullptr;
    dir->namelen = 0;
    dir->allocated = 0;
    dir->valid_info = 1;
    dir->type = 0;
    dir->ready = 1;
    return ZLV_OK;
}

zlv_int_t
zlv_read_dir(zlv_dir_t *dir)
{
    if (dir->ready) {
        dir->ready = 0;
    } else {
        if (FindNextFileW(dir->dir, &dir->finddata) == 0) {
            return ZLV_ERROR;
        }
        dir->type = 1;
    }

    size_t len = dir->allocated;
    size_t allocated = 0;
    u_char *name = zlv_wide_to_utf8(dir->name, dir->finddata.cFileName, &len, &allocated);
    if (name == nullptr) {
        return ZLV_ERROR;
    }

    if (name != dir->name) {
        free(dir->name);
        dir->name = name;
        dir->allocated = allocated;
    }
    dir->namelen = len - 1;
    return ZLV_OK;
}

zlv_int_t
zlv_close_dir(zlv_dir_t *dir)
{
    free(dir->name);
    dir->name = nullptr;
    dir->allocated = 0;

    if (FindClose(dir->dir) == 0) {
        return ZLV_ERROR;
    }
    return ZLV_OK;
}

zlv_int_t
zlv_de_info(u_char *name, zlv_dir_t *dir)
{
    return 0;
}

zlv_int_t
zlv_de_link_info(u_char *name, zlv_dir_t *dir)
{
    return 0;
}

zlv_int_t
zlv_create_dir(u_char *name, zlv_uint_t access)
{
    wide_name_t w;
    if (!w.set(name)) {
        return 0;
    }
    if (zlv_win32_refuse_alias_name(w.name, w.len, 1) != ZLV_OK) {
        return 0;
    }
    file_security_t sec;
    return CreateDirectoryW(w.name, sec.set(access));
}

zlv_int_t
zlv_delete_dir(u_char *name)
{
    wide_name_t w;
    if (!w.set(name)) {
        return 0;
    }
    if (zlv_win32_refuse_alias_name(w.name, w.len, 0) != ZLV_OK) {
        return 0;
    }
    return RemoveDirectoryW(w.name);
}

zlv_int_t
zlv_open_glob(zlv_glob_t *gl)
{
    gl->name.len = 0;
    gl->name.data = nullptr;
    gl->ready = 0;
    gl->no_match = 0;

    wide_name_t w;
    if (!w.set(gl->pattern)) {
        gl->dir = INVALID_HANDLE_VALUE;
        return ZLV_ERROR;
    }

    gl->dir = FindFirstFileW(w.name, &gl->finddata);
    if (gl->dir == INVALID_HANDLE_VALUE) {
        zlv_err_t err = zlv_errno;
        if ((err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) && gl->test) {
            gl->no_match = 1;
            return ZLV_OK;
        }
        return ZLV_ERROR;
    }

    gl->last = 0;
    for (u_char *p = gl->pattern; *p; p++) {
        if (*p == '/') {
            gl->last = (size_t) (p - gl->pattern) + 1;
        }
    }

    gl->ready = 1;
    return ZLV_OK;
}

zlv_int_t
zlv_read_glob(zlv_glob_t *gl, zlv_str_t *name)
{
    if (gl->no_match) {
        return ZLV_DONE;
    }

    for (;;) {
        if (gl->ready) {
            gl->ready = 0;
        } else {
            free(gl->name.data);
            gl->name.data = nullptr;
            gl->name.len = 0;

            if (FindNextFileW(gl->dir, &gl->finddata) == 0) {
                zlv_err_t err = zlv_errno;
                if (err == ERROR_NO_MORE_FILES) {
                    return ZLV_DONE;
                }
                zlv_log_error(ZLV_LOG_ALERT, gl->log, err, "FindNextFile(%s) failed", gl->pattern);
                return ZLV_ERROR;
            }
        }

        // The directory itself and its parent match "*" too; they are no
        // files of the pattern.
        const WCHAR *f = gl->finddata.cFileName;
        if (f[0] == u'.' && (f[1] == 0 || (f[1] == u'.' && f[2] == 0))) {
            continue;
        }
        break;
    }

    u_char stack[ZLV_GLOB_NAME_STACK];
    size_t len = sizeof(stack);
    u_char *p = zlv_wide_to_utf8(stack, gl->finddata.cFileName, &len, nullptr);
    if (p == nullptr) {
        return ZLV_ERROR;
    }

    // len counts the zero, which the copy takes along.
    gl->name.len = gl->last + len - 1;
    gl->name.data = (u_char *) zlv_alloc(gl->name.len + 1, gl->log);
    if (gl->name.data == nullptr) {
        if (p != stack) {
            free(p);
        }
        return ZLV_ERROR;
    }

    memcpy(gl->name.data, gl->pattern, gl->last);
    memcpy(gl->name.data + gl->last, p, len);

    if (p != stack) {
        free(p);
    }

    *name = gl->name;
    return ZLV_OK;
}

void
zlv_close_glob(zlv_glob_t *gl)
{
    free(gl->name.data);
    gl->name.data = nullptr;

    if (gl->dir == nullptr || gl->dir == INVALID_HANDLE_VALUE || gl->no_match) {
        return;
    }

    if (FindClose(gl->dir) == 0) {
        zlv_log_error(ZLV_LOG_ALERT, gl->log, zlv_errno, "FindClose(%s) failed", gl->pattern);
    }
    gl->dir = INVALID_HANDLE_VALUE;
}

zlv_int_t
zlv_read_ahead(zlv_fd_t fd, size_t n)
{
    return -1;
}

zlv_int_t
zlv_directio_on(zlv_fd_t fd)
{
    return -1;
}

zlv_int_t
zlv_directio_off(zlv_fd_t fd)
{
    return -1;
}

size_t
zlv_fs_bsize(u_char *name)
{
    wide_name_t w;
    if (!w.set(name)) {
        return 512;
    }

    DWORD sc, bs, nfree, ncl;
    if (GetDiskFreeSpaceW(w.name, &sc, &bs, &nfree, &ncl) == 0) {
        return 512;
    }
    return (size_t) sc * bs;
}

zlv_off_t
zlv_fs_available(u_char *name)
{
    wide_name_t w;
    if (!w.set(name)) {
        return INT64_MAX;
    }

    ULARGE_INTEGER avail;
    if (GetDiskFreeSpaceExW(w.name, &avail, nullptr, nullptr) == 0) {
        return INT64_MAX;
    }
    return avail.QuadPart > (ULONGLONG) INT64_MAX ? INT64_MAX : (zlv_off_t) avail.QuadPart;
}
