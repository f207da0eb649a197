// zlv_conf_file.cpp -- the configuration parser: the tokenizer, directive
// dispatch, files, includes and the -g text, the generic slot setters and
// their post handlers, and the configuration module with `include`.
//
// A file is read through a heap window of ZLV_CONF_BUFFER bytes; when the
// window runs out, the unfinished word is moved to its start and the rest
// is refilled from the file, so a word may never be longer than the window.
// Blocks nest by recursion: a block directive's handler switches the
// parser's context and calls zlv_conf_parse without a name, which returns at
// the block's "}". An include switches the current file for its duration.
// Both recursions are bounded (ZLV_CONF_MAX_BLOCK_DEPTH blocks, a chain of
// ZLV_CONF_MAX_INCLUDE_DEPTH files), and a file already open further up the
// chain of includes is refused, so no configuration can exhaust the stack.
//
// Subtle points:
// - Only \", \', \\, \t, \r and \n are escapes; a backslash before any other
//   byte is kept together with that byte, so a\;b is the four bytes a, \, ;
//   and b (the backslash still keeps the ";" from ending the directive).
// - "${" does not open a block: a brace right after "$" stays in the word.
// - Only a word still being collected survives a refill: between words and
//   inside comments nothing is kept, so a long comment is never mistaken for
//   a too long parameter.
// - Each file read is copied once into the cycle's dump list for -T; the
//   list is keyed by a tree over the CRC-32 of the name. A file whose size
//   cannot be read stops the load, because the size bounds both the reads
//   and the dump buffer.
#include "core/zlv_core.h"

static constexpr zlv_uint_t zlv_conf_argument_number[] = {
    ZLV_CONF_NOARGS, ZLV_CONF_TAKE1, ZLV_CONF_TAKE2, ZLV_CONF_TAKE3,
    ZLV_CONF_TAKE4,  ZLV_CONF_TAKE5, ZLV_CONF_TAKE6, ZLV_CONF_TAKE7,
};

static_assert(sizeof(zlv_conf_argument_number) / sizeof(zlv_uint_t) == ZLV_CONF_MAX_ARGS,
              "one argument bit per count the name leaves room for");

static zlv_int_t zlv_conf_read_token(zlv_conf_t *cf);
static zlv_int_t zlv_conf_handler(zlv_conf_t *cf, zlv_int_t last);
static zlv_int_t zlv_conf_add_dump(zlv_conf_t *cf, zlv_str_t *filename);
static zlv_int_t zlv_conf_check_include(zlv_conf_t *cf, zlv_str_t *filename, zlv_file_info_t *info);

static zlv_command_t zlv_conf_commands[] = {
    {zlv_string("include"), ZLV_ANY_CONF | ZLV_CONF_TAKE1, zlv_conf_include, 0, 0, nullptr},
    zlv_null_command,
};

zlv_module_t zlv_conf_module = {
    ZLV_MODULE_V1,
    nullptr, // no context: the module creates no configuration
    zlv_conf_commands,
    ZLV_CONF_MODULE,
    nullptr,              // init_master
    nullptr,              // init_module
    nullptr,              // init_process
    nullptr,              // init_thread
    nullptr,              // exit_thread
    zlv_flush_open_files, // exit_process
    nullptr,              // exit_master
    ZLV_MODULE_V1_PADDING,
};

static inline bool
zlv_conf_is_space(u_char ch)
{
    return ch == ' ' || ch == '\t' || ch == CR || ch == LF;
}

char *
zlv_conf_param(zlv_conf_t *cf)
{
    zlv_str_t *param = &cf->cycle->conf_param;

    if (param->len == 0) {
        return ZLV_CONF_OK;
    }

    // The window is the text itself and the "file" has no handle and size
    // 0, so the end of the window is the end of the text.
    zlv_conf_file_t conf_file{};
    zlv_buf_t b{};

    b.start = param->data;
    b.pos = param->data;
    b.last = param->data + param->len;
    b.end = b.last;
    b.temporary = 1;

    conf_file.file.fd = ZLV_INVALID_FILE;
    conf_file.file.name.len = 0;
    conf_file.file.name.data = nullptr;
    conf_file.file.log = cf->log;
    conf_file.buffer = &b;
    conf_file.dump = nullptr;
    conf_file.line = 1;

    cf->conf_file = &conf_file;

    char *rv = zlv_conf_parse(cf, nullptr);

    cf->conf_file = nullptr;

    return rv;
}

// Stores the file being opened in the cycle's dump list, unless a file of
// that name is there already, and attaches the dump buffer to it.
static zlv_int_t
zlv_conf_add_dump(zlv_conf_t *cf, zlv_str_t *filename)
{
    zlv_cycle_t *cycle = cf->cycle;
    uint32_t hash = zlv_crc32_long(filename->data, filename->len);

    cf->conf_file->dump = nullptr;

    if (zlv_str_rbtree_lookup(&cycle->config_dump_rbtree, filename, hash) != nullptr) {
        return ZLV_OK;
    }

    auto *name = (u_char *) zlv_pnalloc(cycle->pool, filename->len + 1);
    if (name == nullptr) {
        return ZLV_ERROR;
    }
    zlv_memcpy(name, filename->data, filename->len);
    name[filename->len] = '\0';

    zlv_off_t size = zlv_file_size(&cf->conf_file->file.info);
    if (size < 0) {
        return ZLV_ERROR;
    }

    zlv_buf_t *buf = zlv_create_temp_buf(cycle->pool, (size_t) size);
    if (buf == nullptr) {
        return ZLV_ERROR;
    }

    auto *cd = (zlv_conf_dump_t *) zlv_array_push(&cycle->config_dump);
    if (cd == nullptr) {
        return ZLV_ERROR;
    }

    cd->name.len = filename->len;
    cd->name.data = name;
    cd->buffer = buf;

    // The tree belongs to the cycle and outlives the parse.
    auto *sn = (zlv_str_node_t *) zlv_pcalloc(cycle->pool, sizeof(zlv_str_node_t));
    if (sn == nullptr) {
        return ZLV_ERROR;
    }

    sn->node.key = hash;
    sn->str = cd->name;
    zlv_rbtree_insert(&cycle->config_dump_rbtree, &sn->node);

    cf->conf_file->dump = buf;

    return ZLV_OK;
}

// A file about to be read must not be one of the files whose includes led
// to it (compared by volume and file index, so another spelling of the
// same name is caught too), and the chain of includes stays short.
static zlv_int_t
zlv_conf_check_include(zlv_conf_t *cf, zlv_str_t *filename, zlv_file_info_t *info)
{
    if (cf->conf_file && cf->conf_file->depth >= ZLV_CONF_MAX_INCLUDE_DEPTH) {
        zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0,
                           "too deeply nested includes (more than %ui files) at \"%s\"",
                           (zlv_uint_t) ZLV_CONF_MAX_INCLUDE_DEPTH, filename->data);
        return ZLV_ERROR;
    }

    for (zlv_conf_file_t *f = cf->conf_file; f; f = f->parent) {
        if (f->file.fd == ZLV_INVALID_FILE) {
            continue; // the -g text
        }

        if (f->file.info.dwVolumeSerialNumber == info->dwVolumeSerialNumber
            && zlv_file_uniq(&f->file.info) == zlv_file_uniq(info))
        {
            zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "\"%s\" is included recursively",
                               filename->data);
            return ZLV_ERROR;
        }
    }

    return ZLV_OK;
}

char *
zlv_conf_parse(zlv_conf_t *cf, zlv_str_t *filename)
{
    enum { parse_file = 0, parse_block, parse_param } type;

    zlv_conf_file_t *prev = nullptr;
    zlv_conf_file_t conf_file{};
    zlv_buf_t buf{};
    zlv_fd_t fd = ZLV_INVALID_FILE;
    zlv_int_t rc;

    if (filename) {
        fd = zlv_open_file(filename->data, ZLV_FILE_RDONLY, ZLV_FILE_OPEN, 0);
        if (fd == ZLV_INVALID_FILE) {
            zlv_conf_log_error(ZLV_LOG_EMERG, cf, zlv_errno, zlv_open_file_n " \"%s\" failed",
                               filename->data);
            return ZLV_CONF_ERROR;
        }

        // The size drives the reads and the dump buffer; without it there
        // is nothing sound to read by.
        if (zlv_fd_info(fd, &conf_file.file.info) == ZLV_FILE_ERROR) {
            zlv_log_error(ZLV_LOG_EMERG, cf->log, zlv_errno, zlv_fd_info_n " \"%s\" failed",
                          filename->data);

            if (zlv_close_file(fd) == ZLV_FILE_ERROR) {
                zlv_log_error(ZLV_LOG_ALERT, cf->log, zlv_errno, zlv_close_file_n " %s failed",
                              filename->data);
            }
            return ZLV_CONF_ERROR;
        }

        if (zlv_conf_check_include(cf, filename, &conf_file.file.info) != ZLV_OK) {
            if (zlv_close_file(fd) == ZLV_FILE_ERROR) {
                zlv_log_error(ZLV_LOG_ALERT, cf->log, zlv_errno, zlv_close_file_n " %s failed",
                              filename->data);
            }
            return ZLV_CONF_ERROR;
        }

        buf.start = (u_char *) zlv_alloc(ZLV_CONF_BUFFER, cf->log);
        if (buf.start == nullptr) {
            if (zlv_close_file(fd) == ZLV_FILE_ERROR) {
                zlv_log_error(ZLV_LOG_ALERT, cf->log, zlv_errno, zlv_close_file_n " %s failed",
                              filename->data);
            }
            return ZLV_CONF_ERROR;
        }

        buf.pos = buf.start;
        buf.last = buf.start;
        buf.end = buf.last + ZLV_CONF_BUFFER;
        buf.temporary = 1;

        conf_file.file.fd = fd;
        conf_file.file.name.len = filename->len;
        conf_file.file.name.data = filename->data;
        conf_file.file.offset = 0;
        conf_file.file.log = cf->log;
        conf_file.buffer = &buf;
        conf_file.line = 1;
        conf_file.parent = cf->conf_file;
        conf_file.depth = (cf->conf_file ? cf->conf_file->depth : 0) + 1;

        prev = cf->conf_file;
        cf->conf_file = &conf_file;

        type = parse_file;

        if (zlv_conf_add_dump(cf, filename) != ZLV_OK) {
            rc = ZLV_ERROR;
            goto done;
        }

    } else {
        // Without a name there must be a current file: the block's or the
        // -g text's.
        assert(cf->conf_file != nullptr);
        if (cf->conf_file == nullptr) {
            return ZLV_CONF_ERROR;
        }

        type = (cf->conf_file->file.fd != ZLV_INVALID_FILE) ? parse_block : parse_param;

        if (type == parse_block) {
            if (cf->block_depth >= ZLV_CONF_MAX_BLOCK_DEPTH) {
                zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0,
                                   "too deeply nested blocks (more than %ui levels)",
                                   (zlv_uint_t) ZLV_CONF_MAX_BLOCK_DEPTH);
                return ZLV_CONF_ERROR;
            }

            cf->block_depth++;
        }
    }

    for (;;) {
        rc = zlv_conf_read_token(cf);

        if (rc == ZLV_ERROR) {
            goto done;
        }

        if (rc == ZLV_CONF_BLOCK_DONE) {
            if (type != parse_block) {
                zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "unexpected \"}\"");
                goto failed;
            }
            goto done;
        }

        if (rc == ZLV_CONF_FILE_DONE) {
            if (type == parse_block) {
                zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "unexpected end of file, expecting \"}\"");
                goto failed;
            }
            goto done;
        }

        if (rc == ZLV_CONF_BLOCK_START && type == parse_param) {
            zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0,
                               "block directives are not supported in -g option");
            goto failed;
        }

        // A whole directive: ended by ";" (ZLV_OK) or opening a block.
        assert(rc == ZLV_OK || rc == ZLV_CONF_BLOCK_START);

        if (cf->handler) {
            // The block's own handler takes every directive; it has no
            // nested blocks.
            if (rc == ZLV_CONF_BLOCK_START) {
                zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "unexpected \"{\"");
                goto failed;
            }

            char *rv = (*cf->handler)(cf, nullptr, cf->handler_data);
            if (rv == ZLV_CONF_OK) {
                continue;
            }
            if (rv != ZLV_CONF_ERROR) {
                zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "%s", rv);
            }
            goto failed;
        }

        rc = zlv_conf_handler(cf, rc);
        if (rc == ZLV_ERROR) {
            goto failed;
        }
    }

failed:
    rc = ZLV_ERROR;

done:
    if (filename) {
        zlv_free(buf.start);

        if (zlv_close_file(fd) == ZLV_FILE_ERROR) {
            zlv_log_error(ZLV_LOG_ALERT, cf->log, zlv_errno, zlv_close_file_n " %s failed",
                          filename->data);
            rc = ZLV_ERROR;
        }

        cf->conf_file = prev;

    } else if (type == parse_block) {
        cf->block_depth--;
    }

    return (rc == ZLV_ERROR) ? ZLV_CONF_ERROR : ZLV_CONF_OK;
}

// Finds the directive named by word 0 and hands it to its handler. `last`
// says how the directive ended: ZLV_OK for ";", ZLV_CONF_BLOCK_START for "{".
static zlv_int_t
zlv_conf_handler(zlv_conf_t *cf, zlv_int_t last)
{
    auto *name = (zlv_str_t *) cf->args->elts;
    zlv_uint_t nargs = cf->args->nelts;
    bool found = false;

    assert(nargs > 0);

    for (zlv_uint_t i = 0; cf->cycle->modules[i]; i++) {
        zlv_module_t *module = cf->cycle->modules[i];
        zlv_command_t *cmd = module->commands;

        if (cmd == nullptr) {
            continue;
        }

        for (; cmd->name.len; cmd++) {
            if (name->len != cmd->name.len
                || zlv_memcmp(name->data, cmd->name.data, name->len) != 0) {
                continue;
            }

            found = true;

            // The configuration module's directives stand in every block.
            if (module->type != ZLV_CONF_MODULE && module->type != cf->module_type) {
                continue;
            }

            if (!(cmd->type & cf->command_type)) {
                continue;
            }

            if (!(cmd->type & ZLV_CONF_BLOCK) && last != ZLV_OK) {
                zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0,
                                   "directive \"%s\" is not terminated by \";\"", name->data);
                return ZLV_ERROR;
            }

            if ((cmd->type & ZLV_CONF_BLOCK) && last != ZLV_CONF_BLOCK_START) {
                zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "directive \"%s\" has no opening \"{\"",
                                   name->data);
                return ZLV_ERROR;
            }

            if (!(cmd->type & ZLV_CONF_ANY)) {
                bool valid;

                if (cmd->type & ZLV_CONF_FLAG) {
                    valid = (nargs == 2);
                } else if (cmd->type & ZLV_CONF_1MORE) {
                    valid = (nargs >= 2);
                } else if (cmd->type & ZLV_CONF_2MORE) {
                    valid = (nargs >= 3);
                } else if (nargs > ZLV_CONF_MAX_ARGS) {
                    valid = false;
                } else {
                    valid = (cmd->type & zlv_conf_argument_number[nargs - 1]) != 0;
                }

                if (!valid) {
                    zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0,
                                       "invalid number of arguments in \"%s\" directive",
                                       name->data);
                    return ZLV_ERROR;
                }
            }

            // The record the handler works on.
            void *conf = nullptr;

            if (cf->ctx) {
                auto **ctx = (void **) cf->ctx;

                if (cmd->type & ZLV_DIRECT_CONF) {
                    conf = ctx[module->index];

                } else if (cmd->type & ZLV_MAIN_CONF) {
                    // Block modules create their record themselves.
                    conf = &ctx[module->index];

                } else {
                    auto *confp = *(void ***) ((char *) cf->ctx + cmd->conf);
                    if (confp) {
                        conf = confp[module->ctx_index];
                    }
                }
            }

            assert(cmd->set != nullptr);

            if (cf->cycle && cf->cycle->modules_configured && module->index <= zlv_max_module) {
                cf->cycle->modules_configured[module->index] = 1;
            }

            char *rv = cmd->set(cf, cmd, conf);

            if (rv == ZLV_CONF_OK) {
                return ZLV_OK;
            }

            if (rv == ZLV_CONF_ERROR) {
                return ZLV_ERROR;
            }

            zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "\"%s\" directive %s", name->data, rv);
            return ZLV_ERROR;
        }
    }

    if (found) {
        zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "\"%s\" directive is not allowed here",
                           name->data);
        return ZLV_ERROR;
    }

    zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "unknown directive \"%s\"", name->data);
    return ZLV_ERROR;
}

// Copies the word [src, end) into the pool with its escapes resolved and a
// terminating zero, and appends it to the directive's words.
static zlv_int_t
zlv_conf_push_word(zlv_conf_t *cf, const u_char *src, const u_char *end)
{
    auto *word = (zlv_str_t *) zlv_array_push(cf->args);
    if (word == nullptr) {
        return ZLV_ERROR;
    }

    // Escapes only shrink the word.
    auto *dst = (u_char *) zlv_pnalloc(cf->pool, (size_t) (end - src) + 1);
    if (dst == nullptr) {
        return ZLV_ERROR;
    }

    word->data = dst;

    while (src < end) {
        if (*src == '\\' && src + 1 < end) {
            switch (src[1]) {
            case '"':
            case '\'':
            case '\\':
                *dst++ = src[1];
                src += 2;
                continue;
            case 't':
                *dst++ = '\t';
                src += 2;
                continue;
            case 'r':
                *dst++ = CR;
                src += 2;
                continue;
            case 'n':
                *dst++ = LF;
                src += 2;
                continue;
            default:
                // Kept with the byte it protects.
                break;
            }
        }
        *dst++ = *src++;
    }

    *dst = '\0';
    word->len = (size_t) (dst - word->data);

    return ZLV_OK;
}

// Reads one directive into cf->args. Returns ZLV_OK (ended by ";"),
// ZLV_CONF_BLOCK_START ("{"), ZLV_CONF_BLOCK_DONE ("}"), ZLV_CONF_FILE_DONE
// or ZLV_ERROR (reported).
static zlv_int_t
zlv_conf_read_token(zlv_conf_t *cf)
{
    zlv_conf_file_t *cfile = cf->conf_file;
    zlv_buf_t *b = cfile->buffer;
    zlv_buf_t *dump = cfile->dump;
    zlv_off_t file_size = zlv_file_size(&cfile->file.info);

    bool need_space = false; // a quoted word just ended
    bool last_space = true;  // between words
    bool sharp_comment = false;
    bool variable = false; // the previous byte was "$"
    bool quoted = false;   // the previous byte was a backslash
    bool s_quoted = false;
    bool d_quoted = false;

    cf->args->nelts = 0;

    u_char *start = b->pos; // the word being collected
    zlv_uint_t start_line = cfile->line;

    for (;;) {
        if (b->pos >= b->last) {
            if (cfile->file.offset >= file_size) {
                if (cf->args->nelts > 0 || !last_space) {
                    if (cfile->file.fd == ZLV_INVALID_FILE) {
                        zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0,
                                           "unexpected end of parameter, expecting \";\"");
                        return ZLV_ERROR;
                    }

                    zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0,
                                       "unexpected end of file, expecting \";\" or \"}\"");
                    return ZLV_ERROR;
                }

                return ZLV_CONF_FILE_DONE;
            }

            // Only a word still being collected is carried over.
            size_t len = (!last_space && !need_space) ? (size_t) (b->pos - start) : 0;

            if (len == ZLV_CONF_BUFFER) {
                cfile->line = start_line;

                if (d_quoted || s_quoted) {
                    zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0,
                                       "too long parameter, probably missing terminating \"%c\" "
                                       "character",
                                       d_quoted ? '"' : '\'');
                    return ZLV_ERROR;
                }

                zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "too long parameter \"%*s...\" started",
                                   (size_t) 10, start);
                return ZLV_ERROR;
            }

            assert(len < ZLV_CONF_BUFFER);

            if (len) {
                zlv_memmove(b->start, start, len);
            }

            zlv_off_t left = file_size - cfile->file.offset;
            size_t room = (size_t) (b->end - (b->start + len));
            size_t size = (left < (zlv_off_t) room) ? (size_t) left : room;

            ssize_t n = zlv_read_file(&cfile->file, b->start + len, size, cfile->file.offset);

            if (n == ZLV_ERROR) {
                return ZLV_ERROR;
            }

            if ((size_t) n != size) {
                zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0,
                                   zlv_read_file_n " returned only %z bytes instead of %z", n,
                                   (ssize_t) size);
                return ZLV_ERROR;
            }

            b->pos = b->start + len;
            b->last = b->pos + n;
            start = b->start;

            if (dump) {
                // The buffer was sized from the file; never write past it.
                size_t copy = zlv_min(size, (size_t) (dump->end - dump->last));
                dump->last = zlv_cpymem(dump->last, b->pos, copy);
            }
        }

        u_char ch = *b->pos++;

        if (ch == LF) {
            cfile->line++;

            if (sharp_comment) {
                sharp_comment = false;
            }
        }

        if (sharp_comment) {
            continue;
        }

        if (quoted) {
            quoted = false;
            continue;
        }

        if (need_space) {
            if (zlv_conf_is_space(ch)) {
                last_space = true;
                need_space = false;
                continue;
            }

            if (ch == ';') {
                return ZLV_OK;
            }

            if (ch == '{') {
                return ZLV_CONF_BLOCK_START;
            }

            if (ch == ')') {
                // Starts the next word.
                last_space = true;
                need_space = false;

            } else {
                zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "unexpected \"%c\"", ch);
                return ZLV_ERROR;
            }
        }

        if (last_space) {
            start = b->pos - 1;
            start_line = cfile->line;

            if (zlv_conf_is_space(ch)) {
                continue;
            }

            switch (ch) {
            case ';':
            case '{':
                if (cf->args->nelts == 0) {
                    zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "unexpected \"%c\"", ch);
                    return ZLV_ERROR;
                }

                return (ch == '{') ? ZLV_CONF_BLOCK_START : ZLV_OK;

            case '}':
                if (cf->args->nelts != 0) {
                    zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "unexpected \"}\"");
                    return ZLV_ERROR;
                }

                return ZLV_CONF_BLOCK_DONE;

            case '#':
                sharp_comment = true;
                continue;

            case '\\':
                quoted = true;
                last_space = false;
                continue;

            case '"':
                start++;
                d_quoted = true;
                last_space = false;
                continue;

            case '\'':
                start++;
                s_quoted = true;
                last_space = false;
                continue;

            case '$':
                variable = true;
                last_space = false;
                continue;

            default:
                last_space = false;
            }

            continue;
        }

        // Inside a word.

        if (ch == '{' && variable) {
            continue;
        }

        variable = false;

        if (ch == '\\') {
            quoted = true;
            continue;
        }

        if (ch == '$') {
            variable = true;
            continue;
        }

        bool found = false;

        if (d_quoted) {
            if (ch == '"') {
                d_quoted = false;
                need_space = true;
                found = true;
            }

        } else if (s_quoted) {
            if (ch == '\'') {
                s_quoted = false;
                need_space = true;
                found = true;
            }

        } else if (zlv_conf_is_space(ch) || ch == ';' || ch == '{') {
            last_space = true;
            found = true;
        }

        if (!found) {
            continue;
        }

        if (zlv_conf_push_word(cf, start, b->pos - 1) != ZLV_OK) {
            return ZLV_ERROR;
        }

        if (ch == ';') {
            return ZLV_OK;
        }

        if (ch == '{') {
            return ZLV_CONF_BLOCK_START;
        }
    }
}

char *
zlv_conf_include(zlv_conf_t *cf, zlv_command_t *cmd, void *conf)
{
    auto *value = (zlv_str_t *) cf->args->elts;
    zlv_str_t file = value[1];

    zlv_log_debug(ZLV_LOG_DEBUG_CORE, cf->log, 0, "include %s", file.data);

    if (zlv_conf_full_name(cf->cycle, &file, 1) != ZLV_OK) {
        return ZLV_CONF_ERROR;
    }

    bool wildcard = false;
    for (size_t i = 0; i < file.len; i++) {
        if (file.data[i] == '*' || file.data[i] == '?' || file.data[i] == '[') {
            wildcard = true;
            break;
        }
    }

    if (!wildcard) {
        return zlv_conf_parse(cf, &file);
    }

    zlv_glob_t gl{};
    gl.pattern = file.data;
    gl.log = cf->log;
    gl.test = 1; // a pattern that matches nothing includes nothing

    if (zlv_open_glob(&gl) != ZLV_OK) {
        zlv_conf_log_error(ZLV_LOG_EMERG, cf, zlv_errno, zlv_open_glob_n " \"%s\" failed",
                           file.data);
        return ZLV_CONF_ERROR;
    }

    char *rv = ZLV_CONF_OK;

    for (;;) {
        zlv_str_t name;
        zlv_int_t rc = zlv_read_glob(&gl, &name);

        if (rc == ZLV_DONE) {
            break;
        }

        if (rc != ZLV_OK) {
            // Reported by the search; what was not read must not pass for
            // a complete configuration.
            rv = ZLV_CONF_ERROR;
            break;
        }

        // The search frees its match on the next step, while records made
        // from this file keep pointing at its name.
        zlv_str_t match;
        match.len = name.len;
        match.data = (u_char *) zlv_pnalloc(cf->pool, name.len + 1);
        if (match.data == nullptr) {
            rv = ZLV_CONF_ERROR;
            break;
        }
        zlv_memcpy(match.data, name.data, name.len);
        match.data[name.len] = '\0';

        rv = zlv_conf_parse(cf, &match);
        if (rv != ZLV_CONF_OK) {
            break;
        }
    }

    zlv_close_glob(&gl);

    return rv;
}

zlv_int_t
zlv_conf_full_name(zlv_cycle_t *cycle, zlv_str_t *name, zlv_uint_t conf_prefix)
{
    zlv_str_t *prefix = conf_prefix ? &cycle->conf_prefix : &cycle->prefix;

    return zlv_get_full_name(cycle->pool, prefix, name);
}

zlv_open_file_t *
zlv_conf_open_file(zlv_cycle_t *cycle, zlv_str_t *name)
{
    zlv_str_t full;

    full.len = 0;
    full.data = nullptr;

    if (name->len) {
        full = *name;

        if (zlv_conf_full_name(cycle, &full, 0) != ZLV_OK) {
            return nullptr;
        }

        zlv_list_part_t *part = &cycle->open_files.part;
        auto *file = (zlv_open_file_t *) part->elts;

        for (zlv_uint_t i = 0; /* void */; i++) {
            if (i >= part->nelts) {
                if (part->next == nullptr) {
                    break;
                }
                part = part->next;
                file = (zlv_open_file_t *) part->elts;
                i = 0;
            }

            if (full.len == file[i].name.len
                && zlv_memcmp(full.data, file[i].name.data, full.len) == 0) {
                return &file[i];
            }
        }

        // An absolute name came back as given; the entry's name must
        // carry a terminator for the open call.
        if (full.data == name->data) {
            auto *p = (u_char *) zlv_pnalloc(cycle->pool, full.len + 1);
            if (p == nullptr) {
                return nullptr;
            }
            zlv_memcpy(p, full.data, full.len);
            p[full.len] = '\0';
            full.data = p;
        }
    }

    auto *file = (zlv_open_file_t *) zlv_list_push(&cycle->open_files);
    if (file == nullptr) {
        return nullptr;
    }

    if (name->len) {
        file->fd = ZLV_INVALID_FILE;
        file->name = full;
    } else {
        file->fd = zlv_stderr;
        file->name = *name;
    }

    file->disk_full_time = 0;
    file->flush = nullptr;
    file->data = nullptr;

    return file;
}

void
zlv_flush_open_files(zlv_cycle_t *cycle)
{
    zlv_log_debug(ZLV_LOG_DEBUG_CORE, cycle->log, 0, "flush files");

    zlv_list_part_t *part = &cycle->open_files.part;
    auto *file = (zlv_open_file_t *) part->elts;

    for (zlv_uint_t i = 0; /* void */; i++) {
        if (i >= part->nelts) {
            if (part->next == nullptr) {
                break;
            }
            part = part->next;
            file = (zlv_open_file_t *) part->elts;
            i = 0;
        }

        if (file[i].flush) {
            file[i].flush(&file[i], cycle->log);
        }
    }
}

void
zlv_conf_log_error(zlv_uint_t level, zlv_conf_t *cf, zlv_err_t err, const char *fmt, ...)
{
    u_char errstr[ZLV_MAX_CONF_ERRSTR];
    u_char *last = errstr + ZLV_MAX_CONF_ERRSTR;
    va_list args;

    va_start(args, fmt);
    u_char *p = zlv_vslprintf(errstr, last, fmt, args);
    va_end(args);

    if (err) {
        p = zlv_log_errno(p, last, err);
    }

    size_t len = (size_t) (p - errstr);

    if (cf->conf_file == nullptr) {
        zlv_log_error(level, cf->log, 0, "%*s", len, errstr);
        return;
    }

    if (cf->conf_file->file.fd == ZLV_INVALID_FILE) {
        zlv_log_error(level, cf->log, 0, "%*s in command line", len, errstr);
        return;
    }

    zlv_log_error(level, cf->log, 0, "%*s in %s:%ui", len, errstr, cf->conf_file->file.name.data,
                  cf->conf_file->line);
}

zlv_int_t
zlv_conf_variable_name(zlv_conf_t *cf, const zlv_str_t *word, zlv_str_t *name)
{
    if (word->len == 0 || word->data[0] != '$') {
        zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "invalid variable name \"%V\"", word);
        return ZLV_ERROR;
    }

    name->len = word->len - 1;
    name->data = word->data + 1;

    return ZLV_OK;
}

// The slot setters. Each finds its slot at cmd->offset within `conf` and
// answers "is duplicate" when the slot already holds a value.

static inline char *
zlv_conf_run_post(zlv_conf_t *cf, zlv_command_t *cmd, void *slot)
{
    if (cmd->post) {
        auto *post = (zlv_conf_post_t *) cmd->post;
        return post->post_handler(cf, post, slot);
    }
    return ZLV_CONF_OK;
}

// Adds an element to the array slot of the list setters, creating the array
// on first use; nullptr when memory runs out.
static void *
zlv_conf_push_slot(zlv_conf_t *cf, zlv_array_t **a, size_t size)
{
    // A record created zeroed holds none here; pushing onto it would crash.
    if (*a == ZLV_CONF_UNSET_PTR || *a == nullptr) {
        *a = zlv_array_create(cf->pool, 4, size);
        if (*a == nullptr) {
            return nullptr;
        }
    }

    return zlv_array_push(*a);
}

char *
zlv_conf_set_flag_slot(zlv_conf_t *cf, zlv_command_t *cmd, void *conf)
{
    auto *fp = (zlv_flag_t *) ((char *) conf + cmd->offset);

    if (*fp != ZLV_CONF_UNSET) {
        return (char *) "is duplicate";
    }

    auto *value = (zlv_str_t *) cf->args->elts;

    if (value[1].len == 2 && zlv_strncasecmp(value[1].data, (u_char *) "on", 2) == 0) {
        *fp = 1;

    } else if (value[1].len == 3 && zlv_strncasecmp(value[1].data, (u_char *) "off", 3) == 0) {
        *fp = 0;

    } else {
        zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0,
                           "invalid value \"%s\" in \"%V\" directive, "
                           "it must be \"on\" or \"off\"",
                           value[1].data, &cmd->name);
        return ZLV_CONF_ERROR;
    }

    return zlv_conf_run_post(cf, cmd, fp);
}

char *
zlv_conf_set_str_slot(zlv_conf_t *cf, zlv_command_t *cmd, void *conf)
{
    auto *field = (zlv_str_t *) ((char *) conf + cmd->offset);

    if (field->data) {
        return (char *) "is duplicate";
    }

    auto *value = (zlv_str_t *) cf->args->elts;

    *field = value[1];

    return zlv_conf_run_post(cf, cmd, field);
}

char *
zlv_conf_set_str_array_slot(zlv_conf_t *cf, zlv_command_t *cmd, void *conf)
{
    auto **a = (zlv_array_t **) ((char *) conf + cmd->offset);

    auto *s = (zlv_str_t *) zlv_conf_push_slot(cf, a, sizeof(zlv_str_t));
    if (s == nullptr) {
        return ZLV_CONF_ERROR;
    }

    auto *value = (zlv_str_t *) cf->args->elts;

    *s = value[1];

    return zlv_conf_run_post(cf, cmd, s);
}

char *
zlv_conf_set_keyval_slot(zlv_conf_t *cf, zlv_command_t *cmd, void *conf)
{
    auto **a = (zlv_array_t **) ((char *) conf + cmd->offset);

    auto *kv = (zlv_keyval_t *) zlv_conf_push_slot(cf, a, sizeof(zlv_keyval_t));
    if (kv == nullptr) {
        return ZLV_CONF_ERROR;
    }

    auto *value = (zlv_str_t *) cf->args->elts;

    kv->key = value[1];
    kv->value = value[2];

    return zlv_conf_run_post(cf, cmd, kv);
}

char *
zlv_conf_set_num_slot(zlv_conf_t *cf, zlv_command_t *cmd, void *conf)
{
    auto *np = (zlv_int_t *) ((char *) conf + cmd->offset);

    if (*np != ZLV_CONF_UNSET) {
        return (char *) "is duplicate";
    }

    auto *value = (zlv_str_t *) cf->args->elts;

    *np = zlv_atoi(value[1].data, value[1].len);
    if (*np == ZLV_ERROR) {
        return (char *) "invalid number";
    }

    return zlv_conf_run_post(cf, cmd, np);
}

char *
zlv_conf_set_size_slot(zlv_conf_t *cf, zlv_command_t *cmd, void *conf)
{
    auto *sp = (size_t *) ((char *) conf + cmd->offset);

    if (*sp != ZLV_CONF_UNSET_SIZE) {
        return (char *) "is duplicate";
    }

    auto *value = (zlv_str_t *) cf->args->elts;

    *sp = (size_t) zlv_parse_size(&value[1]);
    if (*sp == (size_t) ZLV_ERROR) {
        return (char *) "invalid value";
    }

    return zlv_conf_run_post(cf, cmd, sp);
}

char *
zlv_conf_set_off_slot(zlv_conf_t *cf, zlv_command_t *cmd, void *conf)
{
    auto *op = (zlv_off_t *) ((char *) conf + cmd->offset);

    if (*op != ZLV_CONF_UNSET) {
        return (char *) "is duplicate";
    }

    auto *value = (zlv_str_t *) cf->args->elts;

    *op = zlv_parse_offset(&value[1]);
    if (*op == ZLV_ERROR) {
        return (char *) "invalid value";
    }

    return zlv_conf_run_post(cf, cmd, op);
}

char *
zlv_conf_set_msec_slot(zlv_conf_t *cf, zlv_command_t *cmd, void *conf)
{
    auto *msp = (zlv_msec_t *) ((char *) conf + cmd->offset);

    if (*msp != ZLV_CONF_UNSET_MSEC) {
        return (char *) "is duplicate";
    }

    auto *value = (zlv_str_t *) cf->args->elts;

    *msp = (zlv_msec_t) zlv_parse_time(&value[1], 0);
    if (*msp == (zlv_msec_t) ZLV_ERROR) {
        return (char *) "invalid value";
    }

    return zlv_conf_run_post(cf, cmd, msp);
}

char *
zlv_conf_set_sec_slot(zlv_conf_t *cf, zlv_command_t *cmd, void *conf)
{
    auto *sp = (zlv_time_t *) ((char *) conf + cmd->offset);

    if (*sp != ZLV_CONF_UNSET) {
        return (char *) "is duplicate";
    }

    auto *value = (zlv_str_t *) cf->args->elts;

    *sp = (zlv_time_t) zlv_parse_time(&value[1], 1);
    if (*sp == ZLV_ERROR) {
        return (char *) "invalid value";
    }

    return zlv_conf_run_post(cf, cmd, sp);
}

char *
zlv_conf_set_bufs_slot(zlv_conf_t *cf, zlv_command_t *cmd, void *conf)
{
    auto *bufs = (zlv_bufs_t *) ((char *) conf + cmd->offset);

    if (bufs->num) {
        return (char *) "is duplicate";
    }

    auto *value = (zlv_str_t *) cf->args->elts;

    bufs->num = zlv_atoi(value[1].data, value[1].len);
    if (bufs->num == ZLV_ERROR || bufs->num == 0) {
        return (char *) "invalid value";
    }

    bufs->size = (size_t) zlv_parse_size(&value[2]);
    if (bufs->size == (size_t) ZLV_ERROR || bufs->size == 0) {
        return (char *) "invalid value";
    }

    return ZLV_CONF_OK;
}

char *
zlv_conf_set_enum_slot(zlv_conf_t *cf, zlv_command_t *cmd, void *conf)
{
    auto *np = (zlv_uint_t *) ((char *) conf + cmd->offset);

    if (*np != ZLV_CONF_UNSET_UINT) {
        return (char *) "is duplicate";
    }

    auto *value = (zlv_str_t *) cf->args->elts;
    auto *e = (zlv_conf_enum_t *) cmd->post;

    for (zlv_uint_t i = 0; e[i].name.len != 0; i++) {
        if (e[i].name.len != value[1].len
            || zlv_strncasecmp(e[i].name.data, value[1].data, value[1].len) != 0)
        {
            continue;
        }

        *np = e[i].value;
        return ZLV_CONF_OK;
    }

    zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "invalid value \"%s\"", value[1].data);
    return ZLV_CONF_ERROR;
}

char *
zlv_conf_set_bitmask_slot(zlv_conf_t *cf, zlv_command_t *cmd, void *conf)
{
    auto *np = (zlv_uint_t *) ((char *) conf + cmd->offset);
    auto *value = (zlv_str_t *) cf->args->elts;
    auto *m = (zlv_conf_bitmask_t *) cmd->post;

    for (zlv_uint_t i = 1; i < cf->args->nelts; i++) {
        zlv_uint_t j;

        for (j = 0; m[j].name.len != 0; j++) {
            if (m[j].name.len != value[i].len
                || zlv_strncasecmp(m[j].name.data, value[i].data, value[i].len) != 0)
            {
                continue;
            }

            if (*np & m[j].mask) {
                zlv_conf_log_error(ZLV_LOG_WARN, cf, 0, "duplicate value \"%s\"", value[i].data);
            } else {
                *np |= m[j].mask;
            }

            break;
        }

        if (m[j].name.len == 0) {
            zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "invalid value \"%s\"", value[i].data);
            return ZLV_CONF_ERROR;
        }
    }

    return ZLV_CONF_OK;
}

char *
zlv_conf_deprecated(zlv_conf_t *cf, void *post, void *data)
{
    auto *d = (zlv_conf_deprecated_t *) post;

    zlv_conf_log_error(ZLV_LOG_WARN, cf, 0,
                       "the \"%s\" directive is deprecated, use the \"%s\" directive instead",
                       d->old_name, d->new_name);

    return ZLV_CONF_OK;
}

char *
zlv_conf_check_num_bounds(zlv_conf_t *cf, void *post, void *data)
{
    auto *bounds = (zlv_conf_num_bounds_t *) post;
    zlv_int_t *np = (zlv_int_t *) data;

    if (bounds->high == -1) {
        if (*np >= bounds->low) {
            return ZLV_CONF_OK;
        }

        zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "value must be equal to or greater than %i",
                           bounds->low);
        return ZLV_CONF_ERROR;
    }

    if (*np >= bounds->low && *np <= bounds->high) {
        return ZLV_CONF_OK;
    }

    zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "value must be between %i and %i", bounds->low,
                       bounds->high);
    return ZLV_CONF_ERROR;
}
