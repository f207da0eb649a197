// zlv_w32_file.cpp -- the wide-character file calls of the stand-in layer
// over Linux: open, positioned read and write, file pointer and end of file,
// attributes and times, move, delete, directories, free space and the
// current directory.
//
// Every name is turned from UTF-16 into the bytes of the Linux name first (a
// stack buffer, the heap for long names); the name codec maps any byte string
// to UTF-16 and back without loss, so names that are not UTF-8 work too.
// Linux reports a missing file and a missing directory both as ENOENT;
// Windows tells them apart (2 and 3) and the callers act on the difference
// (a temporary file whose level directory is missing creates the
// directory), so an ENOENT is refined by looking at the parent directory.
// Sharing modes have no Linux counterpart and are accepted as given. A
// security descriptor is the permission bits of what is created; open(2)
// and mkdir(2) take the umask off themselves, SetFileSecurityW does it
// explicitly so that a mode set afterwards is the mode creation would give.
#include "os/winapi/zlv_w32_file.h"

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

constexpr size_t W32_PATH_STACK = 512;

// A converted name: on the stack when it fits, else on the heap.
struct path_buf_t {
    char stack[W32_PATH_STACK];
    char *path = nullptr;
    bool heap = false;

    bool
    set(const WCHAR *name)
    {
        path = w32_wide_to_path(name, stack, sizeof(stack), &heap);
        return path != nullptr;
    }

    ~path_buf_t()
    {
        if (heap) {
            int e = errno;
            free(path);
            errno = e;
        }
    }
};

// ENOENT for `path`: ERROR_PATH_NOT_FOUND when its directory is missing too,
// else ERROR_FILE_NOT_FOUND. Other errors stay in errno as they are.
void
refine_missing(const char *path)
{
    int e = errno;
    if (e != ENOENT) {
        return;
    }

    const char *slash = strrchr(path, '/');
    if (slash == nullptr || slash == path) {
        errno = e;
        return;
    }

    size_t n = (size_t) (slash - path);
    char *dir = (char *) malloc(n + 1);
    if (dir == nullptr) {
        errno = e;
        return;
    }
    memcpy(dir, path, n);
    dir[n] = '\0';

    struct stat st;
    bool dir_missing = stat(dir, &st) == -1 || !S_ISDIR(st.st_mode);
    free(dir);

    if (dir_missing) {
        SetLastError(ERROR_PATH_NOT_FOUND);
    } else {
        errno = ENOENT;
    }
}

void
to_filetime(const struct timespec &ts, FILETIME *ft)
{
    uint64_t v = W32_FILETIME_1970;
    if (ts.tv_sec >= 0) {
        v += (uint64_t) ts.tv_sec * 10000000u + (uint64_t) ts.tv_nsec / 100;
    } else {
        uint64_t back = (uint64_t) -ts.tv_sec * 10000000u;
        v = back < v ? v - back + (uint64_t) ts.tv_nsec / 100 : 0;
    }
    ft->dwLowDateTime = (DWORD) v;
    ft->dwHighDateTime = (DWORD) (v >> 32);
}

struct timespec
from_filetime(const FILETIME *ft)
{
    uint64_t v = ((uint64_t) ft->dwHighDateTime << 32) | ft->dwLowDateTime;
    struct timespec ts;
    if (v >= W32_FILETIME_1970) {
        v -= W32_FILETIME_1970;
        ts.tv_sec = (time_t) (v / 10000000u);
        ts.tv_nsec = (long) (v % 10000000u) * 100;
    } else {
        uint64_t back = W32_FILETIME_1970 - v;
        ts.tv_sec = -(time_t) ((back + 9999999u) / 10000000u);
        ts.tv_nsec = (long) ((10000000u - back % 10000000u) % 10000000u) * 100;
    }
    return ts;
}

DWORD
attributes_of(const struct stat &st)
{
    DWORD a = 0;
    if (S_ISDIR(st.st_mode)) {
        a |= FILE_ATTRIBUTE_DIRECTORY;
    } else if (S_ISREG(st.st_mode)) {
        a |= FILE_ATTRIBUTE_ARCHIVE;
    } else {
        a |= FILE_ATTRIBUTE_DEVICE;
    }
    if ((st.st_mode & 0222) == 0) {
        a |= FILE_ATTRIBUTE_READONLY;
    }
    return a;
}

void
fill_attribute_data(const struct stat &st, WIN32_FILE_ATTRIBUTE_DATA *d)
{
    d->dwFileAttributes = attributes_of(st);
    to_filetime(st.st_ctim, &d->ftCreationTime);
    to_filetime(st.st_atim, &d->ftLastAccessTime);
    to_filetime(st.st_mtim, &d->ftLastWriteTime);
    d->nFileSizeHigh = (DWORD) ((uint64_t) st.st_size >> 32);
    d->nFileSizeLow = (DWORD) st.st_size;
}

// The permission bits asked for through `sa`, or `dflt`; a directory gets
// the search bit wherever it has the read bit.
mode_t
requested_mode(const SECURITY_ATTRIBUTES *sa, mode_t dflt, bool dir)
{
    mode_t m = dflt;
    if (sa != nullptr && sa->lpSecurityDescriptor != nullptr) {
        m = (mode_t) ((const w32_file_mode_t *) sa->lpSecurityDescriptor)->mode & 0777;
    }
    if (dir) {
        m |= (m & 0444) >> 2;
    }
    return m;
}

// The process umask. umask(2) can only read it by changing it, which would
// race with threads creating files; /proc shows it unchanged.
mode_t
process_umask()
{
    mode_t mask = 022;
    FILE *f = fopen("/proc/self/status", "re");
    if (f == nullptr) {
        return mask;
    }
    char line[128];
    while (fgets(line, sizeof(line), f) != nullptr) {
        unsigned v;
        if (sscanf(line, "Umask: %o", &v) == 1) {
            mask = (mode_t) v & 0777;
            break;
        }
    }
    fclose(f);
    return mask;
}

int
handle_fd(HANDLE h)
{
    int fd = w32_fd_from_handle(h);
    if (fd < 0) {
        SetLastError(ERROR_INVALID_HANDLE);
    }
    return fd;
}

// What CreateFile's fstat learned about the file it just opened, for the
// GetFileInformationByHandle that nearly always follows: taken once, within
// the same tick of the coarse clock (read from memory, no counter read),
// and forgotten when the handle is closed or when this thread changes any
// file (through another handle to the same file, or by a name that may be
// one of its links) in between.
struct opened_t {
    int fd = -1;
    int64_t when = 0;
    struct stat st;
};

thread_local opened_t opened;

int64_t
now_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return (int64_t) ts.tv_sec * 1000000000 + ts.tv_nsec;
}

// The descriptor's own stat call: the library's fstat goes through the
// by-name call with an empty name, which the kernel must first check.
int
fd_stat(int fd, struct stat *st)
{
#if defined(__x86_64__) && defined(SYS_fstat)
    return (int) syscall(SYS_fstat, fd, st);
#else
    return fstat(fd, st);
#endif
}

void
forget_opened(int fd)
{
    if (opened.fd == fd) {
        opened.fd = -1;
    }
}

void
forget_opened_on_change()
{
    opened.fd = -1;
}

} // namespace

BOOL
w32_path_attributes(const char *path, WIN32_FILE_ATTRIBUTE_DATA *d)
{
    struct stat st;
    if (stat(path, &st) == 0) {
        fill_attribute_data(st, d);
        // A link is a reparse point, as on Windows, also when its target
        // is there: tree walks must not follow it out of their tree.
        struct stat lst;
        if (lstat(path, &lst) == 0 && S_ISLNK(lst.st_mode)) {
            d->dwFileAttributes |= FILE_ATTRIBUTE_REPARSE_POINT;
        }
        return TRUE;
    }
    if (lstat(path, &st) == 0) {
        // A link whose target is gone is seen as the link itself.
        fill_attribute_data(st, d);
        d->dwFileAttributes |= FILE_ATTRIBUTE_REPARSE_POINT;
        return TRUE;
    }
    return FALSE;
}

uint32_t
w32_name_decode(const unsigned char **p, size_t n)
{
    const unsigned char *s = *p;
    uint32_t c = s[0];

    size_t len;
    uint32_t min;
    if (c < 0x80) {
        *p = s + 1;
        return c;
    } else if (c >= 0xc2 && c <= 0xdf) {
        len = 2;
        min = 0x80;
        c &= 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
        len = 3;
        min = 0x800;
        c &= 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
        len = 4;
        min = 0x10000;
        c &= 0x07;
    } else {
        len = 0;
        min = 0;
    }

    if (len != 0 && len <= n) {
        size_t i = 1;
        for (; i < len && (s[i] & 0xc0) == 0x80; i++) {
            c = (c << 6) | (s[i] & 0x3f);
        }
        if (i == len && c >= min && c <= 0x10ffff && (c < 0xd800 || c > 0xdfff)) {
            *p = s + len;
            return c;
        }
    }

    // No valid sequence starts here: this byte stands for itself.
    *p = s + 1;
    return 0xdc00u + s[0];
}

size_t
w32_name_put_wide(WCHAR *w, uint32_t c)
{
    if (c >= 0x10000) {
        c -= 0x10000;
        w[0] = (WCHAR) (0xd800 + (c >> 10));
        w[1] = (WCHAR) (0xdc00 + (c & 0x3ff));
        return 2;
    }
    w[0] = (WCHAR) c;
    return 1;
}

uint32_t
w32_wide_decode(const WCHAR **p, size_t n)
{
    const WCHAR *u = *p;
    uint32_t c = u[0];

    if (c >= 0xd800 && c <= 0xdbff && n >= 2 && u[1] >= 0xdc00 && u[1] <= 0xdfff) {
        *p = u + 2;
        return 0x10000 + ((c - 0xd800) << 10) + (u[1] - 0xdc00u);
    }

    *p = u + 1;
    if (c >= 0xd800 && c <= 0xdfff && (c < W32_NAME_BYTE_FIRST || c > W32_NAME_BYTE_LAST)) {
        return W32_NAME_INVALID;
    }
    return c;
}

size_t
w32_name_put_bytes(unsigned char *out, uint32_t c)
{
    if (c >= W32_NAME_BYTE_FIRST && c <= W32_NAME_BYTE_LAST) {
        out[0] = (unsigned char) (c - 0xdc00);
        return 1;
    }
    if (c < 0x80) {
        out[0] = (unsigned char) c;
        return 1;
    }
    if (c < 0x800) {
        out[0] = (unsigned char) (0xc0 | (c >> 6));
        out[1] = (unsigned char) (0x80 | (c & 0x3f));
        return 2;
    }
    if (c < 0x10000) {
        out[0] = (unsigned char) (0xe0 | (c >> 12));
        out[1] = (unsigned char) (0x80 | ((c >> 6) & 0x3f));
        out[2] = (unsigned char) (0x80 | (c & 0x3f));
        return 3;
    }
    out[0] = (unsigned char) (0xf0 | (c >> 18));
    out[1] = (unsigned char) (0x80 | ((c >> 12) & 0x3f));
    out[2] = (unsigned char) (0x80 | ((c >> 6) & 0x3f));
    out[3] = (unsigned char) (0x80 | (c & 0x3f));
    return 4;
}

char *
w32_wide_to_path(const WCHAR *name, char *buf, size_t size, bool *heap)
{
    *heap = false;
    if (name == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }

    size_t units = 0;
    while (name[units]) {
        units++;
    }

    // A unit turns into at most 3 bytes (a pair of them into 4, a byte
    // surrogate into 1).
    size_t need = units * 3 + 1;
    char *out = buf;
    if (need > size) {
        out = (char *) malloc(need);
        if (out == nullptr) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
        *heap = true;
    }

    unsigned char *p = (unsigned char *) out;
    const WCHAR *u = name;
    const WCHAR *end = name + units;
    // Names are nearly always ASCII, which passes unit for byte.
    while (u < end && *u < 0x80) {
        *p++ = (unsigned char) *u++;
    }
    while (u < end) {
        uint32_t c = w32_wide_decode(&u, (size_t) (end - u));
        if (c == W32_NAME_INVALID) {
            if (*heap) {
                free(out);
                *heap = false;
            }
            SetLastError(ERROR_NO_UNICODE_TRANSLATION);
            return nullptr;
        }
        p += w32_name_put_bytes(p, c);
    }
    *p = '\0';
    assert((size_t) ((char *) p - out) < need);
    return out;
}

namespace {

// CreateFileW and CreateFileA after their names are bytes.
HANDLE
create_file(const char *path, DWORD access, SECURITY_ATTRIBUTES *security, DWORD disposition,
            DWORD flags)
{
    mode_t mode = requested_mode(security, W32_FILE_MODE_DEFAULT, false);

    bool rd = (access & (GENERIC_READ | GENERIC_ALL | FILE_READ_DATA)) != 0;
    bool wr = (access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA)) != 0;
    bool append = !wr && (access & FILE_APPEND_DATA) != 0;

    int oflags = O_CLOEXEC;
    if (!wr && !append) {
        oflags |= O_RDONLY;
    } else if (rd) {
        oflags |= O_RDWR;
    } else {
        oflags |= O_WRONLY;
    }
    if (append) {
        oflags |= O_APPEND;
    }

    bool existed_check = false;
    switch (disposition) {
    case CREATE_NEW:
        oflags |= O_CREAT | O_EXCL;
        break;
    case CREATE_ALWAYS:
        oflags |= O_CREAT | O_TRUNC;
        existed_check = true;
        break;
    case OPEN_EXISTING:
        break;
    case OPEN_ALWAYS:
        oflags |= O_CREAT;
        existed_check = true;
        break;
    case TRUNCATE_EXISTING:
        if (!(wr || append)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return INVALID_HANDLE_VALUE;
        }
        oflags |= O_TRUNC;
        break;
    default:
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }

    bool backup = (flags & FILE_FLAG_BACKUP_SEMANTICS) != 0;
    bool existed = false;
    int fd = -1;

    if (existed_check) {
        // The system reports ERROR_ALREADY_EXISTS on success when the file
        // was there before: try to create it first.
        fd = open(path, (oflags | O_EXCL) & ~O_TRUNC, mode);
        if (fd == -1 && errno == EEXIST) {
            existed = true;
            fd = open(path, oflags & ~O_CREAT);
            if (fd == -1 && errno == ENOENT) {
                // Gone in between: a plain create then.
                existed = false;
                fd = open(path, oflags, mode);
            }
        }
    } else {
        fd = open(path, oflags, mode);
    }

    if (fd == -1 && errno == EISDIR && backup) {
        // Directories open with backup semantics, also for writing
        // attributes such as times.
        fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }

    if (fd == -1) {
        if (errno == EEXIST) {
            SetLastError(ERROR_FILE_EXISTS);
        } else if (errno == EISDIR) {
            SetLastError(ERROR_ACCESS_DENIED);
        } else {
            refine_missing(path);
        }
        return INVALID_HANDLE_VALUE;
    }

    struct stat st;
    bool known = fd_stat(fd, &st) == 0;
    if (known && S_ISDIR(st.st_mode) && !backup) {
        close(fd);
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }

    if (flags & FILE_FLAG_DELETE_ON_CLOSE) {
        // Linux keeps an unlinked file alive as long as it is open: the
        // name goes now, the data when the last handle closes.
        if (unlink(path) == -1) {
            int e = errno;
            close(fd);
            errno = e;
            return INVALID_HANDLE_VALUE;
        }
    }

    opened.fd = known ? fd : -1;
    if (known) {
        opened.st = st;
        opened.when = now_ns();
    }

    SetLastError(existed ? ERROR_ALREADY_EXISTS : 0);
    return w32_handle_from_fd(fd);
}

} // namespace

HANDLE
CreateFileW(const WCHAR *name, DWORD access, DWORD share, SECURITY_ATTRIBUTES *security,
            DWORD disposition, DWORD flags, HANDLE tmpl)
{
    path_buf_t pb;
    if (!pb.set(name)) {
        return INVALID_HANDLE_VALUE;
    }
    return create_file(pb.path, access, security, disposition, flags);
}

HANDLE
CreateFileA(const char *name, DWORD access, DWORD share, SECURITY_ATTRIBUTES *security,
            DWORD disposition, DWORD flags, HANDLE tmpl)
{
    if (name == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    return create_file(name, access, security, disposition, flags);
}

void
w32_file_closing(int fd)
{
    forget_opened(fd);
}

BOOL
ReadFile(HANDLE h, void *buf, DWORD n, DWORD *done, OVERLAPPED *ov)
{
    int fd = handle_fd(h);
    if (done) {
        *done = 0;
    }
    if (fd < 0) {
        return FALSE;
    }

    ssize_t r;
    do {
        if (ov) {
            off_t off = (off_t) (((uint64_t) ov->OffsetHigh << 32) | ov->Offset);
            r = pread(fd, buf, n, off);
        } else {
            r = read(fd, buf, n);
        }
    } while (r == -1 && errno == EINTR);

    if (r == -1) {
        return FALSE;
    }

    if (done) {
        *done = (DWORD) r;
    }
    if (ov) {
        ov->Internal = 0;
        ov->InternalHigh = (ULONG_PTR) r;
        if (r == 0 && n > 0) {
            // A positioned read at or past the end is the system's EOF error.
            SetLastError(ERROR_HANDLE_EOF);
            return FALSE;
        }
    }
    return TRUE;
}

BOOL
WriteFile(HANDLE h, const void *buf, DWORD n, DWORD *done, OVERLAPPED *ov)
{
    int fd = handle_fd(h);
    forget_opened_on_change();
    if (done) {
        *done = 0;
    }
    if (fd < 0) {
        return FALSE;
    }

    const char *p = (const char *) buf;
    off_t off = ov ? (off_t) (((uint64_t) ov->OffsetHigh << 32) | ov->Offset) : 0;
    DWORD total = 0;

    // A file takes everything unless the disk is full; the loop also
    // finishes writes to pipes that Linux splits.
    while (total < n) {
        ssize_t r = ov ? pwrite(fd, p + total, n - total, off + (off_t) total)
                       : write(fd, p + total, n - total);
        if (r == -1) {
            if (errno == EINTR) {
                continue;
            }
            if (total == 0) {
                return FALSE;
            }
            break;
        }
        if (r == 0) {
            break;
        }
        total += (DWORD) r;
    }

    if (done) {
        *done = total;
    }
    if (ov) {
        ov->Internal = 0;
        ov->InternalHigh = total;
    }
    return TRUE;
}

BOOL
SetFilePointerEx(HANDLE h, LARGE_INTEGER distance, LARGE_INTEGER *newpos, DWORD method)
{
    int fd = handle_fd(h);
    if (fd < 0) {
        return FALSE;
    }

    int whence;
    switch (method) {
    case FILE_BEGIN:
        whence = SEEK_SET;
        break;
    case FILE_CURRENT:
        whence = SEEK_CUR;
        break;
    case FILE_END:
        whence = SEEK_END;
        break;
    default:
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }

    off_t r = lseek(fd, (off_t) distance.QuadPart, whence);
    if (r == (off_t) -1) {
        if (errno == EINVAL) {
            // A negative position: the system's own code for it.
            SetLastError(ERROR_NEGATIVE_SEEK);
        }
        return FALSE;
    }
    if (newpos) {
        newpos->QuadPart = (LONGLONG) r;
    }
    return TRUE;
}

BOOL
SetEndOfFile(HANDLE h)
{
    int fd = handle_fd(h);
    forget_opened_on_change();
    if (fd < 0) {
        return FALSE;
    }
    off_t pos = lseek(fd, 0, SEEK_CUR);
    if (pos == (off_t) -1) {
        return FALSE;
    }
    int r;
    do {
        r = ftruncate(fd, pos);
    } while (r == -1 && errno == EINTR);
    return r == 0;
}

BOOL
GetFileInformationByHandle(HANDLE h, BY_HANDLE_FILE_INFORMATION *info)
{
    int fd = handle_fd(h);
    if (fd < 0) {
        return FALSE;
    }
    struct stat st;
    if (opened.fd == fd && now_ns() == opened.when) {
        st = opened.st;
        opened.fd = -1;
    } else if (fd_stat(fd, &st) == -1) {
        return FALSE;
    }

    WIN32_FILE_ATTRIBUTE_DATA d;
    fill_attribute_data(st, &d);
    info->dwFileAttributes = d.dwFileAttributes;
    info->ftCreationTime = d.ftCreationTime;
    info->ftLastAccessTime = d.ftLastAccessTime;
    info->ftLastWriteTime = d.ftLastWriteTime;
    info->dwVolumeSerialNumber = (DWORD) st.st_dev;
    info->nFileSizeHigh = d.nFileSizeHigh;
    info->nFileSizeLow = d.nFileSizeLow;
    info->nNumberOfLinks = (DWORD) st.st_nlink;
    info->nFileIndexHigh = (DWORD) ((uint64_t) st.st_ino >> 32);
    info->nFileIndexLow = (DWORD) st.st_ino;
    return TRUE;
}

BOOL
SetFileTime(HANDLE h, const FILETIME *creation, const FILETIME *access, const FILETIME *write)
{
    int fd = handle_fd(h);
    forget_opened_on_change();
    if (fd < 0) {
        return FALSE;
    }

    // Linux keeps no settable creation time; it is accepted and dropped.
    struct timespec ts[2];
    ts[0].tv_sec = 0;
    ts[0].tv_nsec = UTIME_OMIT;
    ts[1] = ts[0];
    if (access) {
        ts[0] = from_filetime(access);
    }
    if (write) {
        ts[1] = from_filetime(write);
    }
    return futimens(fd, ts) == 0;
}

BOOL
MoveFileW(const WCHAR *from, const WCHAR *to)
{
    forget_opened_on_change();
    path_buf_t src, dst;
    if (!src.set(from) || !dst.set(to)) {
        return FALSE;
    }

    // MoveFile never replaces an existing target.
    if (renameat2(AT_FDCWD, src.path, AT_FDCWD, dst.path, RENAME_NOREPLACE) == 0) {
        return TRUE;
    }

    if (errno == EINVAL || errno == ENOSYS) {
        // A file system without the no-replace flag: check, then rename.
        struct stat st;
        if (lstat(dst.path, &st) == 0) {
            SetLastError(ERROR_ALREADY_EXISTS);
            return FALSE;
        }
        if (rename(src.path, dst.path) == 0) {
            return TRUE;
        }
    }

    switch (errno) {
    case EEXIST:
    case ENOTEMPTY:
        SetLastError(ERROR_ALREADY_EXISTS);
        break;
    case EXDEV:
        SetLastError(ERROR_NOT_SAME_DEVICE);
        break;
    case ENOENT: {
        struct stat st;
        if (lstat(src.path, &st) == -1) {
            errno = ENOENT;
            refine_missing(src.path);
        } else {
            errno = ENOENT;
            refine_missing(dst.path);
            if (errno == ENOENT) {
                SetLastError(ERROR_PATH_NOT_FOUND);
            }
        }
        break;
    }
    default:
        break;
    }
    return FALSE;
}

BOOL
DeleteFileW(const WCHAR *name)
{
    forget_opened_on_change();
    path_buf_t pb;
    if (!pb.set(name)) {
        return FALSE;
    }
    if (unlink(pb.path) == 0) {
        return TRUE;
    }
    if (errno == EISDIR) {
        SetLastError(ERROR_ACCESS_DENIED);
    } else {
        refine_missing(pb.path);
    }
    return FALSE;
}

BOOL
CreateDirectoryW(const WCHAR *name, SECURITY_ATTRIBUTES *security)
{
    path_buf_t pb;
    if (!pb.set(name)) {
        return FALSE;
    }
    if (mkdir(pb.path, requested_mode(security, W32_DIR_MODE_DEFAULT, true)) == 0) {
        return TRUE;
    }
    if (errno == EEXIST) {
        SetLastError(ERROR_ALREADY_EXISTS);
    } else if (errno == ENOENT) {
        SetLastError(ERROR_PATH_NOT_FOUND);
    }
    return FALSE;
}

BOOL
SetFileSecurityW(const WCHAR *name, DWORD info, void *descriptor)
{
    forget_opened_on_change();
    if (!(info & DACL_SECURITY_INFORMATION) || descriptor == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }

    path_buf_t pb;
    if (!pb.set(name)) {
        return FALSE;
    }

    struct stat st;
    if (stat(pb.path, &st) == -1) {
        refine_missing(pb.path);
        return FALSE;
    }

    SECURITY_ATTRIBUTES sa = {sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
    mode_t mode = requested_mode(&sa, 0, S_ISDIR(st.st_mode)) & ~process_umask();

    if (chmod(pb.path, mode) == 0) {
        return TRUE;
    }
    refine_missing(pb.path);
    return FALSE;
}

BOOL
RemoveDirectoryW(const WCHAR *name)
{
    path_buf_t pb;
    if (!pb.set(name)) {
        return FALSE;
    }
    if (rmdir(pb.path) == 0) {
        return TRUE;
    }
    switch (errno) {
    case ENOTDIR: {
        struct stat st;
        if (lstat(pb.path, &st) == 0) {
            SetLastError(ERROR_DIRECTORY);
        } else {
            SetLastError(ERROR_PATH_NOT_FOUND);
        }
        break;
    }
    case EEXIST:
    case ENOTEMPTY:
        SetLastError(ERROR_DIR_NOT_EMPTY);
        break;
    default:
        refine_missing(pb.path);
        break;
    }
    return FALSE;
}

namespace {

// The attributes of `path`: one lstat answers for all but a link, which is
// described by what it points to (a second stat) and marked.
BOOL
file_attributes_of(const char *path, WIN32_FILE_ATTRIBUTE_DATA *d)
{
    struct stat st;
    if (lstat(path, &st) == -1) {
        refine_missing(path);
        return FALSE;
    }
    if (!S_ISLNK(st.st_mode)) {
        fill_attribute_data(st, d);
        return TRUE;
    }
    if (stat(path, &st) == -1) {
        refine_missing(path);
        return FALSE;
    }
    fill_attribute_data(st, d);
    d->dwFileAttributes |= FILE_ATTRIBUTE_REPARSE_POINT;
    return TRUE;
}

} // namespace

BOOL
GetFileAttributesExW(const WCHAR *name, GET_FILEEX_INFO_LEVELS level, void *info)
{
    if (level != GetFileExInfoStandard || info == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }

    path_buf_t pb;
    if (!pb.set(name)) {
        return FALSE;
    }
    return file_attributes_of(pb.path, (WIN32_FILE_ATTRIBUTE_DATA *) info);
}

BOOL
GetFileAttributesExA(const char *name, GET_FILEEX_INFO_LEVELS level, void *info)
{
    if (name == nullptr || level != GetFileExInfoStandard || info == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return file_attributes_of(name, (WIN32_FILE_ATTRIBUTE_DATA *) info);
}

// There are no short names: the long form of an existing name is the name.
DWORD
GetLongPathNameW(const WCHAR *name, WCHAR *buf, DWORD size)
{
    path_buf_t pb;
    if (!pb.set(name)) {
        return 0;
    }

    struct stat st;
    if (lstat(pb.path, &st) == -1) {
        refine_missing(pb.path);
        return 0;
    }

    DWORD units = 0;
    while (name[units]) {
        units++;
    }
    if (units + 1 > size || buf == nullptr) {
        return units + 1;
    }
    if (buf != name) {
        memmove(buf, name, (units + 1) * sizeof(WCHAR));
    }
    return units;
}

DWORD
GetCurrentDirectoryW(DWORD size, WCHAR *buf)
{
    char stack[W32_PATH_STACK];
    char *cwd = getcwd(stack, sizeof(stack));
    char *heap = nullptr;
    if (cwd == nullptr && errno == ERANGE) {
        heap = getcwd(nullptr, 0);
        cwd = heap;
    }
    if (cwd == nullptr) {
        return 0;
    }

    // Count the units first, then write them when they fit.
    DWORD units = 0;
    size_t bytes = strlen(cwd);
    const unsigned char *p = (const unsigned char *) cwd;
    const unsigned char *end = p + bytes;
    for (const unsigned char *q = p; q < end;) {
        units += w32_name_decode(&q, (size_t) (end - q)) >= 0x10000 ? 2 : 1;
    }

    DWORD result;
    if (buf == nullptr || units + 1 > size) {
        result = units + 1;
    } else {
        WCHAR *w = buf;
        while (p < end) {
            w += w32_name_put_wide(w, w32_name_decode(&p, (size_t) (end - p)));
        }
        *w = 0;
        assert((DWORD) (w - buf) == units);
        result = units;
    }

    free(heap);
    return result;
}

BOOL
GetDiskFreeSpaceExW(const WCHAR *name, ULARGE_INTEGER *avail, ULARGE_INTEGER *total,
                    ULARGE_INTEGER *total_free)
{
    path_buf_t pb;
    if (!pb.set(name)) {
        return FALSE;
    }
    struct statvfs fs;
    if (statvfs(pb.path, &fs) == -1) {
        refine_missing(pb.path);
        return FALSE;
    }
    if (avail) {
        avail->QuadPart = (ULONGLONG) fs.f_bavail * fs.f_frsize;
    }
    if (total) {
        total->QuadPart = (ULONGLONG) fs.f_blocks * fs.f_frsize;
    }
    if (total_free) {
        total_free->QuadPart = (ULONGLONG) fs.f_bfree * fs.f_frsize;
    }
    return TRUE;
}

BOOL
GetDiskFreeSpaceW(const WCHAR *name, DWORD *sectors_per_cluster, DWORD *bytes_per_sector,
                  DWORD *free_clusters, DWORD *clusters)
{
    path_buf_t pb;
    if (!pb.set(name)) {
        return FALSE;
    }
    struct statvfs fs;
    if (statvfs(pb.path, &fs) == -1) {
        refine_missing(pb.path);
        return FALSE;
    }

    // A cluster is the file system's block; sectors are 512 bytes.
    uint64_t bsize = fs.f_bsize ? fs.f_bsize : 512;
    uint64_t sector = bsize < 512 ? bsize : 512;
    uint64_t avail = (uint64_t) fs.f_bavail * fs.f_frsize / bsize;
    uint64_t all = (uint64_t) fs.f_blocks * fs.f_frsize / bsize;

    if (sectors_per_cluster) {
        *sectors_per_cluster = (DWORD) (bsize / sector);
    }
    if (bytes_per_sector) {
        *bytes_per_sector = (DWORD) sector;
    }
    if (free_clusters) {
        *free_clusters = avail > 0xffffffffu ? 0xffffffffu : (DWORD) avail;
    }
    if (clusters) {
        *clusters = all > 0xffffffffu ? 0xffffffffu : (DWORD) all;
    }
    return TRUE;
}
