// zlv_file.cpp -- full names, hashed level directories, temporary files,
// copying and moving files into place, and the directory-tree walk.
//
// Everything here goes through the platform's file calls and reports
// failures by result code after logging them with the name of the system
// call that failed.
//
// Subtle points:
// - On this platform a name is absolute exactly when it starts with '/'; any
//   other name is joined to the prefix. Directory creation starts at the
//   first component (there is no drive part to skip).
// - Temporary-file numbers come from one counter shared by the processes of
//   the instance; a collision with a file left over from an earlier run moves
//   the counter on by a random step rather than by one, so that the next try
//   does not walk into the rest of the leftover run.
// - The level directories of a hashed name are the last characters of the
//   file's own name; a path record whose levels do not fit the room it
//   reserves is never allowed to write outside the name.
// - A copy that fails (a full disk, most often) removes what it wrote, and a
//   move across volumes copies to a numbered name beside the target before
//   renaming: the target is the old file or the whole new one, never a part.
// - The tree walk hands links to the special-entry handler and never enters
//   them; a subtree it cannot list does not stop it but makes it fail.
#include "core/zlv_core.h"

static zlv_atomic_t zlv_temp_number0;
zlv_atomic_t *zlv_temp_number = &zlv_temp_number0;
zlv_atomic_int_t zlv_random_number = 123456;

// Ten decimal digits hold every 32-bit number.
static constexpr size_t zlv_temp_number_len = 10;

static constexpr size_t zlv_copy_buf_size = 65536;

zlv_int_t
zlv_get_full_name(zlv_pool_t *pool, zlv_str_t *prefix, zlv_str_t *name)
{
    if (name->len > 0 && name->data[0] == '/') {
        return ZLV_OK;
    }

    size_t len = prefix->len + name->len;

    auto *n = (u_char *) zlv_pnalloc(pool, len + 1);
    if (n == nullptr) {
        return ZLV_ERROR;
    }

    u_char *p = zlv_cpymem(n, prefix->data, prefix->len);
    p = zlv_cpymem(p, name->data, name->len);
    *p = '\0';

    name->len = len;
    name->data = n;

    return ZLV_OK;
}

// `file` holds, up to `len`: the path name, '/', the path's `len` bytes of
// room for the levels (the last one being '/'), then the file's own name.
void
zlv_create_hashed_filename(zlv_path_t *path, u_char *file, size_t len)
{
    size_t room = path->name.len + 1; // where the levels go
    size_t own = room + path->len;    // where the own name starts

    assert(own <= len);

    file[path->name.len] = '/';
    file[own - 1] = '/';

    size_t i = len;

    for (size_t n = 0; n < ZLV_MAX_PATH_LEVEL; n++) {
        size_t level = path->level[n];

        if (level == 0) {
            break;
        }

        // Levels that do not fit the reserved room or take more characters
        // than the own name has would write outside the name.
        if (level > i - own || room + level + 1 > own) {
            assert(0);
            break;
        }

        i -= level;
        zlv_memcpy(file + room, file + i, level);
        room += level;
        file[room++] = '/';
    }
}

zlv_int_t
zlv_create_path(zlv_file_t *file, zlv_path_t *path)
{
    size_t pos = path->name.len;

    for (size_t n = 0; n < ZLV_MAX_PATH_LEVEL; n++) {
        size_t level = path->level[n];

        if (level == 0) {
            break;
        }

        pos += level + 1;

        if (pos >= file->name.len) {
            assert(0);
            return ZLV_ERROR;
        }

        file->name.data[pos] = '\0';

        zlv_log_debug(ZLV_LOG_DEBUG_CORE, file->log, 0, "temp file: \"%s\"", file->name.data);

        if (zlv_create_dir(file->name.data, 0700) == ZLV_FILE_ERROR) {
            zlv_err_t err = zlv_errno;

            if (err != ZLV_EEXIST) {
                zlv_log_error(ZLV_LOG_CRIT, file->log, err, "CreateDirectory() \"%s\" failed",
                              file->name.data);
                file->name.data[pos] = '/';
                return ZLV_ERROR;
            }
        }

        file->name.data[pos] = '/';
    }

    return ZLV_OK;
}

// Creates every missing directory of `dir` up to its last '/'. Returns 0,
// the access-denied error when a directory on the way could not be made for
// that reason (the walk goes on: a deeper one may already exist), or the
// first other error, with `dir` left cut at the directory that failed.
zlv_err_t
zlv_create_full_path(u_char *dir, zlv_uint_t access)
{
    zlv_err_t err = 0;

    if (dir[0] == '\0') {
        return 0;
    }

    // The first component starts at once; a leading '/' is the root.
    for (u_char *p = dir + 1; *p; p++) {
        if (*p != '/') {
            continue;
        }

        *p = '\0';

        if (zlv_create_dir(dir, access) == ZLV_FILE_ERROR) {
            zlv_err_t e = zlv_errno;

            if (e == ZLV_EEXIST) {
                err = 0;

            } else if (e == ZLV_EACCES) {
                err = e;

            } else {
                return e;
            }
        }

        *p = '/';
    }

    return err;
}

zlv_int_t
zlv_create_paths(zlv_cycle_t *cycle)
{
    auto **path = (zlv_path_t **) cycle->paths.elts;

    for (zlv_uint_t i = 0; i < cycle->paths.nelts; i++) {
        if (zlv_create_dir(path[i]->name.data, 0700) == ZLV_FILE_ERROR) {
            zlv_err_t err = zlv_errno;

            if (err != ZLV_EEXIST) {
                zlv_log_error(ZLV_LOG_EMERG, cycle->log, err, "CreateDirectory() \"%s\" failed",
                              path[i]->name.data);
                return ZLV_ERROR;
            }
        }
    }

    return ZLV_OK;
}

zlv_atomic_uint_t
zlv_next_temp_number(zlv_uint_t collision)
{
    zlv_atomic_uint_t add = collision ? (zlv_atomic_uint_t) zlv_random_number : 1;

    return zlv_atomic_fetch_add(zlv_temp_number, (zlv_atomic_int_t) add) + add;
}

zlv_int_t
zlv_create_temp_file(zlv_file_t *file, zlv_path_t *path, zlv_pool_t *pool, zlv_uint_t persistent,
                     zlv_uint_t clean, zlv_uint_t access)
{
    // A record that already has a name gets a numbered sister of it;
    // otherwise the file goes under the path with its level directories.
    bool own_name = file->name.len != 0;
    size_t prefix;

    if (own_name) {
        prefix = file->name.len + 1;

    } else {
        prefix = path->name.len + 1 + path->len;
    }

    size_t len = prefix + zlv_temp_number_len;

    auto *name = (u_char *) zlv_pnalloc(pool, len + 1);
    if (name == nullptr) {
        return ZLV_ERROR;
    }

    if (own_name) {
        u_char *p = zlv_cpymem(name, file->name.data, file->name.len);
        *p = '.';

    } else {
        zlv_memcpy(name, path->name.data, path->name.len);
    }

    file->name.len = len;
    file->name.data = name;

    zlv_atomic_uint_t n = zlv_next_temp_number(0);

    zlv_pool_cleanup_t *cln = zlv_pool_cleanup_add(pool, sizeof(zlv_pool_cleanup_file_t));
    if (cln == nullptr) {
        return ZLV_ERROR;
    }

    // Level directories are made at most once per number: a stray file
    // standing where a level directory belongs would otherwise keep the
    // open failing and the loop turning for ever.
    bool levels_made = false;

    for (;;) {
        (void) zlv_sprintf(name + prefix, "%010uD%Z", n);

        if (!own_name) {
            zlv_create_hashed_filename(path, name, len);
        }

        zlv_log_debug(ZLV_LOG_DEBUG_CORE, file->log, 0, "hashed path: %s", name);

        file->fd = zlv_open_tempfile(name, persistent, access);

        zlv_log_debug(ZLV_LOG_DEBUG_CORE, file->log, 0, "temp fd:%d", (int) (intptr_t) file->fd);

        if (file->fd != ZLV_INVALID_FILE) {
            cln->handler = clean ? zlv_pool_delete_file : zlv_pool_cleanup_file;

            auto *clnf = (zlv_pool_cleanup_file_t *) cln->data;
            clnf->fd = file->fd;
            clnf->name = name;
            clnf->log = pool->log;

            return ZLV_OK;
        }

        zlv_err_t err = zlv_errno;

        if (err == ZLV_EEXIST_FILE || err == ZLV_EEXIST) {
            n = zlv_next_temp_number(1);
            levels_made = false;
            continue;
        }

        // Creating a new file fails with "not found" only for a missing
        // directory, whichever of the two codes the system gives for it. A
        // numbered sister of a named file (a cache file's) sits in the
        // level directories of the same path.
        if (path->level[0] != 0 && !levels_made && (err == ZLV_ENOPATH || err == ZLV_ENOENT)) {
            if (zlv_create_path(file, path) == ZLV_ERROR) {
                return ZLV_ERROR;
            }

            levels_made = true;
            continue;
        }

        zlv_log_error(ZLV_LOG_CRIT, file->log, err, "CreateFile() \"%s\" failed", name);

        return ZLV_ERROR;
    }
}

ssize_t
zlv_write_chain_to_temp_file(zlv_temp_file_t *tf, zlv_chain_t *chain)
{
    if (tf->file.fd == ZLV_INVALID_FILE) {
        zlv_int_t rc = zlv_create_temp_file(&tf->file, tf->path, tf->pool, tf->persistent,
                                            tf->clean, tf->access);

        if (rc != ZLV_OK) {
            return ZLV_ERROR;
        }

        if (tf->log_level) {
            zlv_log_error(tf->log_level, tf->file.log, 0, "%s %V", tf->warn, &tf->file.name);
        }
    }

    ssize_t n = zlv_write_chain_to_file(&tf->file, chain, tf->offset, tf->pool);

    if (n == ZLV_ERROR) {
        return ZLV_ERROR;
    }

    tf->offset += n;

    return n;
}

zlv_int_t
zlv_copy_file(u_char *from, u_char *to, zlv_copy_file_t *cf)
{
    zlv_int_t rc = ZLV_ERROR;
    u_char *buf = nullptr;
    zlv_fd_t nfd = ZLV_INVALID_FILE;
    zlv_off_t size = cf->size;
    zlv_time_t time = cf->time;

    zlv_fd_t fd = zlv_open_file(from, ZLV_FILE_RDONLY, ZLV_FILE_OPEN, 0);

    if (fd == ZLV_INVALID_FILE) {
        zlv_log_error(ZLV_LOG_CRIT, cf->log, zlv_errno, "CreateFile() \"%s\" failed", from);
        goto failed;
    }

    if (size == -1 || cf->access == 0 || time == -1) {
        zlv_file_info_t fi;

        if (zlv_fd_info(fd, &fi) == ZLV_FILE_ERROR) {
            zlv_log_error(ZLV_LOG_ALERT, cf->log, zlv_errno,
                          "GetFileInformationByHandle() \"%s\" failed", from);
            goto failed;
        }

        if (size == -1) {
            size = zlv_file_size(&fi);
        }

        if (time == -1) {
            time = zlv_file_mtime(&fi);
        }
    }

    {
        size_t len = cf->buf_size ? cf->buf_size : zlv_copy_buf_size;

        if ((zlv_off_t) len > size) {
            len = (size_t) size;
        }

        // An empty file still gets a (one-byte) buffer: no zero-size request.
        buf = (u_char *) zlv_alloc(len ? len : 1, cf->log);
        if (buf == nullptr) {
            goto failed;
        }

        nfd = zlv_open_file(to, ZLV_FILE_WRONLY, ZLV_FILE_TRUNCATE, cf->access);

        if (nfd == ZLV_INVALID_FILE) {
            zlv_log_error(ZLV_LOG_CRIT, cf->log, zlv_errno, "CreateFile() \"%s\" failed", to);
            goto failed;
        }

        while (size > 0) {
            if ((zlv_off_t) len > size) {
                len = (size_t) size;
            }

            ssize_t n = zlv_read_fd(fd, buf, len);

            if (n == -1) {
                zlv_log_error(ZLV_LOG_ALERT, cf->log, zlv_errno, "ReadFile() \"%s\" failed", from);
                goto failed;
            }

            if ((size_t) n != len) {
                zlv_log_error(ZLV_LOG_ALERT, cf->log, 0,
                              "ReadFile() has read only %z of %O from %s", n, size, from);
                goto failed;
            }

            n = zlv_write_fd(nfd, buf, len);

            if (n == -1) {
                zlv_log_error(ZLV_LOG_ALERT, cf->log, zlv_errno, "WriteFile() \"%s\" failed", to);
                goto failed;
            }

            if ((size_t) n != len) {
                zlv_log_error(ZLV_LOG_ALERT, cf->log, 0,
                              "WriteFile() has written only %z of %O to %s", n, size, to);
                goto failed;
            }

            size -= n;
        }
    }

    if (zlv_set_file_time(to, nfd, time) != ZLV_OK) {
        zlv_log_error(ZLV_LOG_ALERT, cf->log, zlv_errno, "SetFileTime() \"%s\" failed", to);
        goto failed;
    }

    rc = ZLV_OK;

failed:

    if (nfd != ZLV_INVALID_FILE) {
        if (zlv_close_file(nfd) == ZLV_FILE_ERROR) {
            zlv_log_error(ZLV_LOG_ALERT, cf->log, zlv_errno, "CloseHandle() \"%s\" failed", to);
            rc = ZLV_ERROR;
        }

        // A truncated copy must not pass for the file (a full disk is the
        // usual cause): what was written goes.
        if (rc != ZLV_OK && zlv_delete_file(to) == ZLV_FILE_ERROR) {
            zlv_log_error(ZLV_LOG_CRIT, cf->log, zlv_errno, "DeleteFile() \"%s\" failed", to);
        }
    }

    if (fd != ZLV_INVALID_FILE) {
        if (zlv_close_file(fd) == ZLV_FILE_ERROR) {
            zlv_log_error(ZLV_LOG_ALERT, cf->log, zlv_errno, "CloseHandle() \"%s\" failed", from);
            rc = ZLV_ERROR;
        }
    }

    if (buf) {
        zlv_free(buf);
    }

    return rc;
}

// Copies `src` next to `to` under a numbered name, renames the copy onto
// `to` and deletes `src`. ZLV_OK; ZLV_ERROR when only the final delete of
// the source failed; ZLV_DECLINED when the move failed (no copy is left
// behind) and the caller's failure step is due.
static zlv_int_t
zlv_copy_across_volumes(zlv_str_t *src, zlv_str_t *to, zlv_ext_rename_file_t *ext)
{
    size_t len = to->len + 1 + zlv_temp_number_len + 1;

    auto *name = (u_char *) zlv_alloc(len, ext->log);
    if (name == nullptr) {
        return ZLV_DECLINED;
    }

    (void) zlv_sprintf(name, "%*s.%010uD%Z", to->len, to->data, zlv_next_temp_number(0));

    zlv_copy_file_t cf;
    cf.size = -1;
    cf.buf_size = 0;
    cf.access = ext->access;
    cf.time = ext->time;
    cf.log = ext->log;

    zlv_int_t rc = ZLV_ERROR;

    if (zlv_copy_file(src->data, name, &cf) == ZLV_OK) {
        zlv_str_t copy = {len - 1, name};
        zlv_err_t err = 0;

        if (zlv_rename_file(name, to->data) == ZLV_FILE_ERROR) {
            err = zlv_errno;

            // The system reports a different volume before it looks at the
            // target, so an existing target is met only here: replace it
            // as a rename on one volume would.
            if (err == ZLV_EEXIST || err == ZLV_EEXIST_FILE) {
                err = zlv_win32_rename_file(&copy, to, ext->log);
            }
        }

        if (err == 0) {
            rc = ZLV_OK;

            if (zlv_delete_file(src->data) == ZLV_FILE_ERROR) {
                zlv_log_error(ZLV_LOG_CRIT, ext->log, zlv_errno, "DeleteFile() \"%s\" failed",
                              src->data);
                rc = ZLV_ERROR;
            }

            zlv_free(name);
            return rc;
        }

        zlv_log_error(ZLV_LOG_CRIT, ext->log, err, "MoveFile() \"%s\" to \"%s\" failed", name,
                      to->data);

        if (zlv_delete_file(name) == ZLV_FILE_ERROR) {
            zlv_log_error(ZLV_LOG_CRIT, ext->log, zlv_errno, "DeleteFile() \"%s\" failed", name);
        }
    }

    zlv_free(name);

    return ZLV_DECLINED;
}

zlv_int_t
zlv_ext_rename_file(zlv_str_t *src, zlv_str_t *to, zlv_ext_rename_file_t *ext)
{
    zlv_err_t err = 0;

    if (ext->time != -1) {
        if (zlv_set_file_time(src->data, ext->fd, ext->time) != ZLV_OK) {
            zlv_log_error(ZLV_LOG_CRIT, ext->log, zlv_errno, "SetFileTime() \"%s\" failed",
                          src->data);
            goto failed;
        }
    }

    // The file arrives with the access asked for, not with the one it was
    // written under (a request body is its owner's until it is put).
    if (ext->access) {
        if (zlv_change_file_access(src->data, ext->access) == ZLV_FILE_ERROR) {
            zlv_log_error(ZLV_LOG_CRIT, ext->log, zlv_errno,
                          zlv_change_file_access_n " \"%s\" failed", src->data);
            goto failed;
        }
    }

    if (zlv_rename_file(src->data, to->data) != ZLV_FILE_ERROR) {
        return ZLV_OK;
    }

    err = zlv_errno;

    if (err == ZLV_ENOPATH) {
        if (!ext->create_path) {
            goto failed;
        }

        err = zlv_create_full_path(to->data, ext->path_access);

        if (err) {
            zlv_log_error(ZLV_LOG_CRIT, ext->log, err, "CreateDirectory() \"%s\" failed", to->data);

            // The walk left the name cut at the directory that failed.
            for (size_t i = 0; i < to->len; i++) {
                if (to->data[i] == '\0') {
                    to->data[i] = '/';
                }
            }

            err = 0;
            goto failed;
        }

        if (zlv_rename_file(src->data, to->data) != ZLV_FILE_ERROR) {
            return ZLV_OK;
        }

        err = zlv_errno;
    }

    if (err == ZLV_EEXIST || err == ZLV_EEXIST_FILE) {
        err = zlv_win32_rename_file(src, to, ext->log);

        if (err == 0) {
            return ZLV_OK;
        }
    }

    if (err == ZLV_EXDEV) {
        zlv_int_t rc = zlv_copy_across_volumes(src, to, ext);

        if (rc != ZLV_DECLINED) {
            return rc;
        }

        err = 0;
    }

failed:

    if (ext->delete_file) {
        if (zlv_delete_file(src->data) == ZLV_FILE_ERROR) {
            zlv_log_error(ZLV_LOG_CRIT, ext->log, zlv_errno, "DeleteFile() \"%s\" failed",
                          src->data);
        }
    }

    if (err) {
        zlv_log_error(ZLV_LOG_CRIT, ext->log, err, "MoveFile() \"%s\" to \"%s\" failed", src->data,
                      to->data);
    }

    return ZLV_ERROR;
}

zlv_int_t
zlv_walk_tree(zlv_tree_ctx_t *ctx, zlv_str_t *tree)
{
    zlv_dir_t dir;
    zlv_int_t rc;
    zlv_str_t buf = zlv_null_string;
    void *data = nullptr;
    void *prev = ctx->data;
    bool incomplete = false;

    zlv_log_debug(ZLV_LOG_DEBUG_CORE, ctx->log, 0, "walk tree \"%V\"", tree);

    if (zlv_open_dir(tree, &dir) == ZLV_ERROR) {
        zlv_log_error(ZLV_LOG_CRIT, ctx->log, zlv_errno, "FindFirstFile() \"%s\" failed",
                      tree->data);
        return ZLV_ERROR;
    }

    if (ctx->alloc) {
        data = zlv_alloc(ctx->alloc, ctx->log);
        if (data == nullptr) {
            goto failed;
        }

        if (ctx->init_handler(data, prev) == ZLV_ABORT) {
            goto failed;
        }

        ctx->data = data;
    }

    for (;;) {
        zlv_set_errno(0);

        if (zlv_read_dir(&dir) == ZLV_ERROR) {
            zlv_err_t err = zlv_errno;

            if (err == ZLV_ENOMOREFILES) {
                rc = incomplete ? ZLV_ERROR : ZLV_OK;

            } else {
                zlv_log_error(ZLV_LOG_CRIT, ctx->log, err, "FindNextFile() \"%s\" failed",
                              tree->data);
                rc = ZLV_ERROR;
            }

            goto done;
        }

        size_t len = zlv_de_namelen(&dir);
        u_char *name = zlv_de_name(&dir);

        zlv_log_debug(ZLV_LOG_DEBUG_CORE, ctx->log, 0, "tree name %uz:\"%s\"", len, name);

        if (len == 1 && name[0] == '.') {
            continue;
        }

        if (len == 2 && name[0] == '.' && name[1] == '.') {
            continue;
        }

        zlv_str_t file;
        file.len = tree->len + 1 + len;

        if (file.len > buf.len) {
            if (buf.data) {
                zlv_free(buf.data);
            }

            buf.len = file.len;

            buf.data = (u_char *) zlv_alloc(buf.len + 1, ctx->log);
            if (buf.data == nullptr) {
                goto failed;
            }
        }

        u_char *p = zlv_cpymem(buf.data, tree->data, tree->len);
        *p++ = '/';
        zlv_memcpy(p, name, len);
        p[len] = '\0';

        file.data = buf.data;

        zlv_log_debug(ZLV_LOG_DEBUG_CORE, ctx->log, 0, "tree path \"%s\"", file.data);

        // A link is handed over as an entry of its own kind and never
        // entered: a walk that deletes or copies must stay inside its tree,
        // and what a link stands for is its caller's to decide.
        if (zlv_de_is_link(&dir)) {
            zlv_log_debug(ZLV_LOG_DEBUG_CORE, ctx->log, 0, "tree special \"%s\"", file.data);

            ctx->size = zlv_de_size(&dir);
            ctx->fs_size = zlv_de_fs_size(&dir);
            ctx->access = 0;
            ctx->mtime = zlv_de_mtime(&dir);

            if (ctx->spec_handler(ctx, &file) == ZLV_ABORT) {
                goto failed;
            }

        } else if (zlv_de_is_dir(&dir)) {
            zlv_log_debug(ZLV_LOG_DEBUG_CORE, ctx->log, 0, "tree enter dir \"%s\"", file.data);

            ctx->access = 0;
            ctx->mtime = zlv_de_mtime(&dir);

            rc = ctx->pre_tree_handler(ctx, &file);

            if (rc == ZLV_ABORT) {
                goto failed;
            }

            if (rc == ZLV_DECLINED) {
                zlv_log_debug(ZLV_LOG_DEBUG_CORE, ctx->log, 0, "tree skip dir \"%s\"", file.data);
                continue;
            }

            zlv_int_t sub = zlv_walk_tree(ctx, &file);

            if (sub == ZLV_ABORT) {
                goto failed;
            }

            // A subtree that could not be listed does not stop the walk,
            // but the walk did not see everything and says so at the end.
            if (sub == ZLV_ERROR) {
                incomplete = true;
            }

            // The subtree's entries overwrote these.
            ctx->access = 0;
            ctx->mtime = zlv_de_mtime(&dir);

            if (ctx->post_tree_handler(ctx, &file) == ZLV_ABORT) {
                goto failed;
            }

        } else {
            zlv_log_debug(ZLV_LOG_DEBUG_CORE, ctx->log, 0, "tree file \"%s\"", file.data);

            ctx->size = zlv_de_size(&dir);
            ctx->fs_size = zlv_de_fs_size(&dir);
            ctx->access = 0;
            ctx->mtime = zlv_de_mtime(&dir);

            if (ctx->file_handler(ctx, &file) == ZLV_ABORT) {
                goto failed;
            }
        }
    }

failed:

    rc = ZLV_ABORT;

done:

    if (buf.data) {
        zlv_free(buf.data);
    }

    if (data) {
        zlv_free(data);
        ctx->data = prev;
    }

    if (zlv_close_dir(&dir) == ZLV_ERROR) {
        zlv_log_error(ZLV_LOG_CRIT, ctx->log, zlv_errno, "FindClose() \"%s\" failed", tree->data);
    }

    return rc;
}

// --- the path directives ---

char *
zlv_conf_set_path_slot(zlv_conf_t *cf, zlv_command_t *cmd, void *conf)
{
    auto **slot = (zlv_path_t **) ((char *) conf + cmd->offset);

    if (*slot) {
        return (char *) "is duplicate";
    }

    auto *path = (zlv_path_t *) zlv_pcalloc(cf->pool, sizeof(zlv_path_t));
    if (path == nullptr) {
        return ZLV_CONF_ERROR;
    }

    auto *value = (zlv_str_t *) cf->args->elts;

    path->name = value[1];

    // One trailing '/' goes; the name is copied so that it stays
    // terminated where it now ends.
    if (path->name.len > 1 && path->name.data[path->name.len - 1] == '/') {
        path->name.len--;

        auto *copy = (u_char *) zlv_pnalloc(cf->pool, path->name.len + 1);
        if (copy == nullptr) {
            return ZLV_CONF_ERROR;
        }
        zlv_memcpy(copy, path->name.data, path->name.len);
        copy[path->name.len] = '\0';
        path->name.data = copy;
    }

    if (zlv_conf_full_name(cf->cycle, &path->name, 0) != ZLV_OK) {
        return ZLV_CONF_ERROR;
    }

    if (cf->conf_file) {
        path->conf_file = cf->conf_file->file.name.data;
        path->line = cf->conf_file->line;
    }

    size_t levels = 0;

    for (zlv_uint_t i = 0, n = 2; n < cf->args->nelts; i++, n++) {
        zlv_int_t level = zlv_atoi(value[n].data, value[n].len);
        if (level == ZLV_ERROR || level == 0) {
            return (char *) "invalid value";
        }

        path->level[i] = (size_t) level;
        path->len += (size_t) level + 1;
        levels += (size_t) level;
    }

    // A temporary number has ten digits to spread over the levels.
    if (levels > 10) {
        return (char *) "invalid value";
    }

    *slot = path;

    if (zlv_add_path(cf, slot) == ZLV_ERROR) {
        return ZLV_CONF_ERROR;
    }

    return ZLV_CONF_OK;
}

zlv_int_t
zlv_add_path(zlv_conf_t *cf, zlv_path_t **slot)
{
    zlv_path_t *path = *slot;
    auto **p = (zlv_path_t **) cf->cycle->paths.elts;

    for (zlv_uint_t i = 0; i < cf->cycle->paths.nelts; i++) {
        if (p[i]->name.len != path->name.len
            || zlv_memcmp(p[i]->name.data, path->name.data, path->name.len) != 0)
        {
            continue;
        }

        if (p[i]->data != path->data) {
            zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "the same path name \"%V\" used in %s:%ui and",
                               &p[i]->name, p[i]->conf_file, p[i]->line);
            return ZLV_ERROR;
        }

        for (zlv_uint_t n = 0; n < ZLV_MAX_PATH_LEVEL; n++) {
            if (p[i]->level[n] == path->level[n]) {
                continue;
            }

            if (path->conf_file == nullptr) {
                if (p[i]->conf_file == nullptr) {
                    zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0,
                                       "the default path name \"%V\" has the same name as "
                                       "another default path, but the different levels, you "
                                       "need to redefine one of them in http section",
                                       &p[i]->name);
                    return ZLV_ERROR;
                }

                zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0,
                                   "the path name \"%V\" in %s:%ui has the same name as default "
                                   "path, but the different levels, you need to define default "
                                   "path in http section",
                                   &p[i]->name, p[i]->conf_file, p[i]->line);
                return ZLV_ERROR;
            }

            zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0,
                               "the same path name \"%V\" in %s:%ui has the different levels than",
                               &p[i]->name, p[i]->conf_file, p[i]->line);
            return ZLV_ERROR;
        }

        *slot = p[i];

        return ZLV_OK;
    }

    auto **np = (zlv_path_t **) zlv_array_push(&cf->cycle->paths);
    if (np == nullptr) {
        return ZLV_ERROR;
    }

    *np = path;

    return ZLV_OK;
}

char *
zlv_conf_merge_path_value(zlv_conf_t *cf, zlv_path_t **path, zlv_path_t *prev,
                          zlv_path_init_t *init)
{
    if (*path) {
        return ZLV_CONF_OK;
    }

    if (prev) {
        *path = prev;
        return ZLV_CONF_OK;
    }

    *path = (zlv_path_t *) zlv_pcalloc(cf->pool, sizeof(zlv_path_t));
    if (*path == nullptr) {
        return ZLV_CONF_ERROR;
    }

    (*path)->name = init->name;

    if (zlv_conf_full_name(cf->cycle, &(*path)->name, 0) != ZLV_OK) {
        return ZLV_CONF_ERROR;
    }

    for (zlv_uint_t i = 0; i < ZLV_MAX_PATH_LEVEL; i++) {
        (*path)->level[i] = init->level[i];
        (*path)->len += init->level[i] + (init->level[i] ? 1 : 0);
    }

    if (zlv_add_path(cf, path) != ZLV_OK) {
        return ZLV_CONF_ERROR;
    }

    return ZLV_CONF_OK;
}
