// zlv_w32_runtime.cpp -- the runtime directory and the named object files.
//
// Liveness is a shared flock held through every holder's descriptor. To ask
// "does anybody hold this?" a process takes a fresh descriptor (a new open
// file description, so a lock it shares with a forked child is not its own)
// and tries an exclusive flock without waiting: success means nobody does.
// That probe, the creation of a file and its removal all run under the
// directory's own exclusive flock, so a holder's shared lock is never
// missing while another process looks, and two creators never both make a
// file of one name.
#include "os/winapi/zlv_w32_runtime.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr size_t ENTRY_MAX = 255;

size_t
zlv_min_size(size_t a, size_t b)
{
    return a < b ? a : b;
}

// The system's shared-memory file system (what shm_open uses).
constexpr const char *SHM_DIR = "/dev/shm";

// FNV-1a: names of one runtime directory in the shared file system must not
// meet those of another.
uint64_t
digest(const char *s)
{
    uint64_t h = 0xcbf29ce484222325ull;
    for (; *s; s++) {
        h ^= (unsigned char) *s;
        h *= 0x100000001b3ull;
    }
    return h;
}

bool
safe_dir(const char *path, bool strict)
{
    struct stat st;

    if (lstat(path, &st) == -1) {
        return false;
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (strict && (st.st_mode & 077) != 0)) {
        errno = EACCES;
        return false;
    }
    return true;
}

// Makes the directory when missing and checks it; strict for the defaults,
// which live where other users may create names first.
bool
ensure_dir(const char *path, bool strict)
{
    if (mkdir(path, 0700) == -1 && errno != EEXIST) {
        return false;
    }
    return safe_dir(path, strict);
}

// "<prefix><kind>.<encoded name>"; false when it does not fit in a file
// name (the prefix may hold a directory, which does not count).
bool
encode_entry(const char *prefix, const char *kind, const char *name, char *buf, size_t size)
{
    static const char hex[] = "0123456789ABCDEF";
    size_t n = 0;

    for (const char *p = prefix; *p; p++) {
        if (n + 1 >= size) {
            return false;
        }
        buf[n++] = *p;
    }

    const char *slash = strrchr(prefix, '/');
    size_t base = slash != nullptr ? (size_t) (slash - prefix) + 1 : 0;
    size = zlv_min_size(size, base + ENTRY_MAX + 1);

    for (const char *p = kind; *p; p++) {
        if (n + 1 >= size) {
            return false;
        }
        buf[n++] = *p;
    }
    if (n + 1 >= size) {
        return false;
    }
    buf[n++] = '.';

    for (const unsigned char *p = (const unsigned char *) name; *p; p++) {
        unsigned char c = *p;
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
                     || c == '_' || c == '-' || c == '.';
        if (plain) {
            if (n + 1 >= size) {
                return false;
            }
            buf[n++] = (char) c;
        } else {
            if (n + 3 >= size) {
                return false;
            }
            buf[n++] = '%';
            buf[n++] = hex[c >> 4];
            buf[n++] = hex[c & 0xf];
        }
    }
    buf[n] = '\0';
    return true;
}

int
lock_dir(const char *dir)
{
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd == -1) {
        return -1;
    }
    while (flock(fd, LOCK_EX) == -1) {
        if (errno != EINTR) {
            int e = errno;
            close(fd);
            errno = e;
            return -1;
        }
    }
    return fd;
}

void
unlock_dir(int fd)
{
    int e = errno;
    close(fd); // drops the flock
    errno = e;
}

int
make_file(int dirfd, const char *entry, void *arg)
{
    return openat(dirfd, entry, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
}

// True when nobody holds the object behind `fd` (a descriptor of our own
// open file description that holds no lock yet). Leaves it unlocked.
bool
unheld(int fd)
{
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
        flock(fd, LOCK_UN);
        return true;
    }
    return false;
}

bool
take_shared(int fd)
{
    // Only the probes, which run under the directory lock that we hold,
    // ever take the exclusive lock, so this does not wait.
    while (flock(fd, LOCK_SH) == -1) {
        if (errno != EINTR) {
            return false;
        }
    }
    return true;
}

void
close_keep_errno(int fd)
{
    int e = errno;
    close(fd);
    errno = e;
}

} // namespace

int
w32_named_make_held(int dirfd, const char *entry, int mode)
{
    const char *slash = strrchr(entry, '/');

    if (slash != nullptr && slash != entry && (size_t) (slash - entry) < 4096) {
        char where[4096];
        memcpy(where, entry, (size_t) (slash - entry));
        where[slash - entry] = '\0';

        int fd = open(where, O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
        if (fd != -1) {
            char self[64];
            snprintf(self, sizeof(self), "/proc/self/fd/%d", fd);
            if (take_shared(fd) && linkat(AT_FDCWD, self, AT_FDCWD, entry, AT_SYMLINK_FOLLOW) == 0)
            {
                return fd;
            }
            close_keep_errno(fd);
            return -1;
        }
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
            return -1;
        }
        // No unnamed files there: made in place (its lock follows at once).
    }

    int fd = openat(dirfd, entry, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd != -1 && !take_shared(fd)) {
        close_keep_errno(fd);
        unlinkat(dirfd, entry, 0);
        return -1;
    }
    return fd;
}

size_t
w32_runtime_dir(char *buf, size_t size)
{
    const char *env = getenv(W32_RUNTIME_ENV);
    int n;
    bool strict = true;

    if (env != nullptr && *env != '\0') {
        n = snprintf(buf, size, "%s", env);
        strict = false;

    } else {
        const char *xdg = getenv("XDG_RUNTIME_DIR");
        if (xdg != nullptr && *xdg == '/' && safe_dir(xdg, true)) {
            n = snprintf(buf, size, "%s/zelva", xdg);
        } else {
            n = snprintf(buf, size, "/tmp/zelva-%u", (unsigned) geteuid());
        }
    }

    if (n <= 0 || (size_t) n >= size) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return 0;
    }
    if (!ensure_dir(buf, strict)) {
        return 0;
    }
    return (size_t) n;
}

namespace {

// The name of the object file: relative to the runtime directory, or an
// absolute one in the shared-memory file system.
bool
object_entry(const char *dir, const char *kind, const char *name, bool shm, char *buf, size_t size)
{
    char prefix[128];

    if (shm) {
        struct stat st;
        if (stat(SHM_DIR, &st) == 0 && S_ISDIR(st.st_mode)) {
            snprintf(prefix, sizeof(prefix), "%s/zelva-%u-%016llx-", SHM_DIR, (unsigned) geteuid(),
                     (unsigned long long) digest(dir));
        } else {
            prefix[0] = '\0'; // no such file system: the runtime directory
        }
    } else {
        prefix[0] = '\0';
    }

    if (!encode_entry(prefix, kind, name, buf, size)) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    return true;
}

// Removes the objects of the kind of `entry` that nobody holds any more:
// holders that died leave their files behind, and with names that carry
// process ids nobody would ever create them again. In the runtime
// directory this runs under its lock, like every creation there, so no
// object is caught half-made, and only names of the same kind are looked
// at. In the shared file system the user's objects of that kind are swept
// whatever runtime directory made them (the directory may be gone, as a
// test's is): an object appears there only once its creator holds it (see
// w32_named_make_held), so one that nobody holds is dead.
void
sweep(int rundir, const char *entry)
{
    const char *slash = strrchr(entry, '/');
    const char *base = slash != nullptr ? slash + 1 : entry;
    const char *dot = strchr(base, '.');
    if (dot == nullptr) {
        return;
    }
    size_t plen = (size_t) (dot - base) + 1;

    // In the shared file system: "zelva-<uid>-", any digest, "-<kind>.".
    size_t user_len = 0;
    if (slash != nullptr) {
        const char *dash = strchr(base, '-');
        dash = dash != nullptr ? strchr(dash + 1, '-') : nullptr;
        if (dash == nullptr || (size_t) (dot - dash) < 17) {
            return;
        }
        user_len = (size_t) (dash - base) + 1;
    }

    int fd;
    if (slash != nullptr) {
        std::string_view where(entry, (size_t) (slash - entry));
        char path[4096];
        if (where.size() >= sizeof(path)) {
            return;
        }
        memcpy(path, where.data(), where.size());
        path[where.size()] = '\0';
        fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } else {
        fd = fcntl(rundir, F_DUPFD_CLOEXEC, 0);
    }
    if (fd == -1) {
        return;
    }

    DIR *d = fdopendir(fd);
    if (d == nullptr) {
        close(fd);
        return;
    }

    int e = errno;
    int where_fd = dirfd(d);
    while (struct dirent *de = readdir(d)) {
        if (user_len == 0) {
            if (strncmp(de->d_name, base, plen) != 0) {
                continue;
            }
        } else {
            size_t n = strlen(de->d_name);
            size_t tail = plen - user_len - 16; // "-<kind>."
            if (n < plen || strncmp(de->d_name, base, user_len) != 0
                || strncmp(de->d_name + user_len + 16, base + user_len + 16, tail) != 0)
            {
                continue;
            }
        }
        int ofd = openat(where_fd, de->d_name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (ofd == -1) {
            continue;
        }
        struct stat st;
        if (fstat(ofd, &st) == 0 && st.st_uid == geteuid()
            && (S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode)) && unheld(ofd))
        {
            unlinkat(where_fd, de->d_name, 0);
        }
        close(ofd);
    }
    closedir(d);
    errno = e;
}

// Only the user's own objects are ever used: the shared file system is open
// to everybody, and a name planted there by another user must not become
// ours.
bool
own_object(int fd)
{
    struct stat st;
    if (fstat(fd, &st) == -1) {
        return false;
    }
    if (st.st_uid != geteuid()) {
        errno = EACCES;
        return false;
    }
    return true;
}

BOOL
named_open(w32_named_file_t *nf, const char *kind, const char *name, bool create, bool shm,
           w32_named_make_pt make, void *arg, bool *existed)
{
    char dir[4096];
    char entry[sizeof(dir) + 2 * ENTRY_MAX];

    nf->fd = -1;
    nf->dir = nullptr;
    nf->entry = nullptr;
    *existed = false;

    if (name == nullptr || *name == '\0') {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (w32_runtime_dir(dir, sizeof(dir)) == 0) {
        return FALSE;
    }
    if (!object_entry(dir, kind, name, shm, entry, sizeof(entry))) {
        return FALSE;
    }

    nf->dir = strdup(dir);
    nf->entry = strdup(entry);
    if (nf->dir == nullptr || nf->entry == nullptr) {
        free(nf->dir);
        free(nf->entry);
        nf->dir = nf->entry = nullptr;
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }

    int dirfd = lock_dir(dir);
    if (dirfd == -1) {
        goto failed;
    }

    if (create) {
        sweep(dirfd, entry);
    }

    {
        int fd = openat(dirfd, entry, O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);

        if (fd != -1 && !own_object(fd)) {
            close_keep_errno(fd);
            unlock_dir(dirfd);
            goto failed;
        }

        if (fd != -1) {
            if (!unheld(fd)) {
                if (!take_shared(fd)) {
                    close_keep_errno(fd);
                    unlock_dir(dirfd);
                    goto failed;
                }
                unlock_dir(dirfd);
                nf->fd = fd;
                *existed = true;
                return TRUE;
            }

            // Left behind by holders that are gone (a crash): never reuse
            // it, a view of the old one may still be mapped somewhere.
            close(fd);
            if (unlinkat(dirfd, entry, 0) == -1 && errno != ENOENT) {
                unlock_dir(dirfd);
                goto failed;
            }

        } else if (errno != ENOENT) {
            unlock_dir(dirfd);
            goto failed;
        }

        if (!create) {
            unlock_dir(dirfd);
            SetLastError(ERROR_FILE_NOT_FOUND);
            goto failed;
        }

        fd = (make != nullptr ? make : make_file)(dirfd, entry, arg);
        if (fd == -1) {
            unlock_dir(dirfd);
            goto failed;
        }
        if (!take_shared(fd)) {
            close_keep_errno(fd);
            unlinkat(dirfd, entry, 0);
            unlock_dir(dirfd);
            goto failed;
        }

        unlock_dir(dirfd);
        nf->fd = fd;
        return TRUE;
    }

failed:
    // errno holds the reason; GetLastError reads it through the file table.
    {
        int e = errno;
        free(nf->dir);
        free(nf->entry);
        nf->dir = nf->entry = nullptr;
        errno = e;
    }
    return FALSE;
}

} // namespace

BOOL
w32_named_file_open(w32_named_file_t *nf, const char *kind, const char *name, bool create,
                    w32_named_make_pt make, void *arg, bool *existed)
{
    return named_open(nf, kind, name, create, false, make, arg, existed);
}

BOOL
w32_named_shm_open(w32_named_file_t *nf, const char *kind, const char *name, bool create,
                   w32_named_make_pt make, void *arg, bool *existed)
{
    return named_open(nf, kind, name, create, true, make, arg, existed);
}

size_t
w32_named_object_path(const char *kind, const char *name, bool shm, char *buf, size_t size)
{
    char dir[4096];
    char entry[sizeof(dir) + 2 * ENTRY_MAX];

    if (w32_runtime_dir(dir, sizeof(dir)) == 0
        || !object_entry(dir, kind, name, shm, entry, sizeof(entry)))
    {
        return 0;
    }

    int n = entry[0] == '/' ? snprintf(buf, size, "%s", entry)
                            : snprintf(buf, size, "%s/%s", dir, entry);
    if (n <= 0 || (size_t) n >= size) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return 0;
    }
    return (size_t) n;
}

BOOL
w32_named_file_close(w32_named_file_t *nf)
{
    struct stat ours, now;
    BOOL ok = TRUE;

    if (nf->fd == -1) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }

    bool have_stat = fstat(nf->fd, &ours) == 0;
    int dirfd = lock_dir(nf->dir);

    if (close(nf->fd) == -1 && errno != EINTR) {
        ok = FALSE;
    }
    nf->fd = -1;

    if (dirfd != -1) {
        int fd = openat(dirfd, nf->entry, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd != -1) {
            // Remove only our own object, and only when nobody holds it now.
            if (have_stat && fstat(fd, &now) == 0 && now.st_dev == ours.st_dev
                && now.st_ino == ours.st_ino && unheld(fd))
            {
                unlinkat(dirfd, nf->entry, 0);
            }
            close(fd);
        }
        unlock_dir(dirfd);
    }

    free(nf->dir);
    free(nf->entry);
    nf->dir = nf->entry = nullptr;
    return ok;
}
