// zlv_stream_core_module.cpp -- the stream core module: `server`,
// `listen`, error log, resolver, the session timeouts and sizes, and the
// run loop of the phase engine with its three checkers.
//
// The engine is a flat array: the handlers of the post-accept to preread
// phases (each phase's in reverse order of registration), then one content
// entry. A checker answers ZLV_AGAIN to let the loop go on and ZLV_OK to
// stop it; a suspended session re-enters at its `phase_handler`.
#include "core/zlv_listen.h"
#include "stream/zlv_stream.h"

// Moves each session through one flat array of phase handlers and builds the configuration that
// this run depends on. The position lives in the session's `phase_handler`: checkers change it to
// go on and leave it alone to suspend, so an event can re-enter the loop at the same handler.
// While the configuration is read, `server` creates a context and parses its block, and `listen`
// adds addresses to a list shared by all servers. Merging fills in defaults and refuses a server
// without a content handler, which lets the content checker call it untested.
static zlv_int_t zlv_stream_core_preconfiguration(zlv_conf_t *cf);
static void *zlv_stream_core_create_main_conf(zlv_conf_t *cf);
static char *zlv_stream_core_init_main_conf(zlv_conf_t *cf, void *conf);
static void *zlv_stream_core_create_srv_conf(zlv_conf_t *cf);
static char *zlv_stream_core_merge_srv_conf(zlv_conf_t *cf, void *parent, void *child);
static char *zlv_stream_core_error_log(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);
static char *zlv_stream_core_server(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);
static char *zlv_stream_core_listen(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);
static char *zlv_stream_core_resolver(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);

#define ZLV_STREAM_MS (ZLV_STREAM_MAIN_CONF | ZLV_STREAM_SRV_CONF)

static zlv_command_t zlv_stream_core_commands[] = {
    {zlv_string("variables_hash_max_size"), ZLV_STREAM_MAIN_CONF | ZLV_CONF_TAKE1,
     zlv_conf_set_num_slot, ZLV_STREAM_MAIN_CONF_OFFSET,
     offsetof(zlv_stream_core_main_conf_t, variables_hash_max_size), nullptr},
    {zlv_string("variables_hash_bucket_size"), ZLV_STREAM_MAIN_CONF | ZLV_CONF_TAKE1,
     zlv_conf_set_num_slot, ZLV_STREAM_MAIN_CONF_OFFSET,
     offsetof(zlv_stream_core_main_conf_t, variables_hash_bucket_size), nullptr},
    {zlv_string("server"), ZLV_STREAM_MAIN_CONF | ZLV_CONF_BLOCK | ZLV_CONF_NOARGS,
     zlv_stream_core_server, 0, 0, nullptr},
    {zlv_string("listen"), ZLV_STREAM_SRV_CONF | ZLV_CONF_1MORE, zlv_stream_core_listen,
     ZLV_STREAM_SRV_CONF_OFFSET, 0, nullptr},
    {zlv_string("error_log"), ZLV_STREAM_MS | ZLV_CONF_1MORE, zlv_stream_core_error_log,
     ZLV_STREAM_SRV_CONF_OFFSET, 0, nullptr},
    {zlv_string("resolver"), ZLV_STREAM_MS | ZLV_CONF_1MORE, zlv_stream_core_resolver,
     ZLV_STREAM_SRV_CONF_OFFSET, 0, nullptr},
    {zlv_string("resolver_timeout"), ZLV_STREAM_MS | ZLV_CONF_TAKE1, zlv_conf_set_msec_slot,
     ZLV_STREAM_SRV_CONF_OFFSET, offsetof(zlv_stream_core_srv_conf_t, resolver_timeout), nullptr},
    {zlv_string("proxy_protocol_timeout"), ZLV_STREAM_MS | ZLV_CONF_TAKE1, zlv_conf_set_msec_slot,
     ZLV_STREAM_SRV_CONF_OFFSET, offsetof(zlv_stream_core_srv_conf_t, proxy_protocol_timeout),
     nullptr},
    {zlv_string("tcp_nodelay"), ZLV_STREAM_MS | ZLV_CONF_FLAG, zlv_conf_set_flag_slot,
     ZLV_STREAM_SRV_CONF_OFFSET, offsetof(zlv_stream_core_srv_conf_t, tcp_nodelay), nullptr},
    {zlv_string("preread_buffer_size"), ZLV_STREAM_MS | ZLV_CONF_TAKE1, zlv_conf_set_size_slot,
     ZLV_STREAM_SRV_CONF_OFFSET, offsetof(zlv_stream_core_srv_conf_t, preread_buffer_size),
     nullptr},
    {zlv_string("preread_timeout"), ZLV_STREAM_MS | ZLV_CONF_TAKE1, zlv_conf_set_msec_slot,
     ZLV_STREAM_SRV_CONF_OFFSET, offsetof(zlv_stream_core_srv_conf_t, preread_timeout), nullptr},
    zlv_null_command};

static zlv_stream_module_t zlv_stream_core_module_ctx = {
    zlv_stream_core_preconfiguration, nullptr,
    zlv_stream_core_create_main_conf, zlv_stream_core_init_main_conf,
    zlv_stream_core_create_srv_conf,  zlv_stream_core_merge_srv_conf};

zlv_module_t zlv_stream_core_module = {ZLV_MODULE_V1,
                                       &zlv_stream_core_module_ctx,
                                       zlv_stream_core_commands,
                                       ZLV_STREAM_MODULE,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       ZLV_MODULE_V1_PADDING};

// --- the run loop and its checkers ---

void
zlv_stream_core_run_phases(zlv_stream_session_t *s)
{
    auto *cmcf =
        (zlv_stream_core_main_conf_t *) zlv_stream_get_module_main_conf(s, zlv_stream_core_module);

    zlv_stream_phase_handler_t *ph = cmcf->phase_engine;

    // The index is read from the session on every round because the checkers move it; an entry
    // without a checker ends the loop.
    while (ph[s->phase_handler].checker) {
        zlv_int_t rc = ph[s->phase_handler].checker(s, &ph[s->phase_handler]);

        // After ZLV_OK the session may already be finalized and its pool destroyed, so nothing may
        // touch `s` from here on.
        if (rc == ZLV_OK) {
            return;
        }
    }
}

zlv_int_t
zlv_stream_core_generic_phase(zlv_stream_session_t *s, zlv_stream_phase_handler_t *ph)
{
    zlv_log_debug(ZLV_LOG_DEBUG_STREAM, s->connection->log, 0, "generic phase: %ui",
                  (zlv_uint_t) s->phase_handler);

    zlv_int_t rc = ph->handler(s);

    // If two handlers of a phase sit in slots 3 and 4 and `next` is 5, ZLV_OK from slot 3 leads to
    // slot 5, while ZLV_DECLINED leads to slot 4.
    if (rc == ZLV_OK) {
        s->phase_handler = (zlv_int_t) ph->next;
        return ZLV_AGAIN;
    }

    if (rc == ZLV_DECLINED) {
        s->phase_handler++;
        return ZLV_AGAIN;
    }

    // The position stays put, so a later run of the phases calls this same handler again. The
    // checker arms no event or timer here; that is left to the handler.
    if (rc == ZLV_AGAIN || rc == ZLV_DONE) {
        return ZLV_OK;
    }

    // ZLV_ERROR is a return code and not a session status, so it is translated before it is stored
    // and seen by the log phase.
    if (rc == ZLV_ERROR) {
        rc = ZLV_STREAM_INTERNAL_SERVER_ERROR;
    }

    zlv_stream_finalize_session(s, (zlv_uint_t) rc);

    return ZLV_OK;
}

// Alternates between the phase handler and reads into `c->buffer` for as long as the handler
// answers ZLV_AGAIN. The handler sees all the bytes collected so far, and the buffer stays on the
// connection for later handlers. A wait for more data leaves through the event code, and the next
// event enters here again from the top.
zlv_int_t
zlv_stream_core_preread_phase(zlv_stream_session_t *s, zlv_stream_phase_handler_t *ph)
{
    zlv_connection_t *c = s->connection;

    c->log->action = (char *) "prereading client data";

    auto *cscf =
        (zlv_stream_core_srv_conf_t *) zlv_stream_get_module_srv_conf(s, zlv_stream_core_module);

    zlv_int_t rc;

    // The time allowed for prereading has run out, so the session ends with a normal status and
    // the handler is not asked again.
    if (c->read->timedout) {
        rc = ZLV_STREAM_OK;

    } else if (c->read->timer_set) {
        rc = ZLV_AGAIN;

    } else {
        rc = ph->handler(s);
    }

    while (rc == ZLV_AGAIN) {
        // The buffer is created once and may already exist, holding bytes that came with the
        // accept or were read for an earlier preread handler.
        if (c->buffer == nullptr) {
            c->buffer = zlv_create_temp_buf(c->pool, cscf->preread_buffer_size);
            if (c->buffer == nullptr) {
                rc = ZLV_ERROR;
                break;
            }
        }

        // This is the room left, not the buffer size: with the default 16384 bytes and 16000
        // filled, at most 384 more are read. Reaching 0 is an error only because the handler still
        // asks for more.
        size_t size = c->buffer->end - c->buffer->last;

        if (size == 0) {
            zlv_log_error(ZLV_LOG_ERR, c->log, 0, "preread buffer full");
            rc = ZLV_STREAM_BAD_REQUEST;
            break;
        }

        if (c->read->eof) {
            rc = ZLV_STREAM_OK;
            break;
        }

        // `rc` is still ZLV_AGAIN here, which sends control to the waiting branch below the loop.
        if (!c->read->ready) {
            break;
        }

        ssize_t n = c->recv(c, c->buffer->last, size);

        // A read error or a close by the client ends the session with a normal status; the handler
        // gets no further call for the bytes already buffered.
        if (n == ZLV_ERROR || n == 0) {
            rc = ZLV_STREAM_OK;
            break;
        }

        if (n == ZLV_AGAIN) {
            break;
        }

        // `last` must move before the handler runs so that it sees the new bytes. `pos` is left
        // alone, so the data remains available to whatever runs after this phase.
        c->buffer->last += n;

        rc = ph->handler(s);
    }

    if (rc == ZLV_AGAIN) {
        if (zlv_handle_read_event(c->read, 0) != ZLV_OK) {
            zlv_stream_finalize_session(s, ZLV_STREAM_INTERNAL_SERVER_ERROR);
            return ZLV_OK;
        }

        // The timer is not restarted by later reads, so it limits the handler's whole wait. With
        // the default of 30000 ms, a client sending one byte every 10 seconds is still cut off
        // after about 30 seconds.
        if (!c->read->timer_set) {
            zlv_event_add_timer(c->read, cscf->preread_timeout);
        }

        // After a PROXY protocol header the read event still points at the header reader, so
        // without this assignment the next event would try to parse client data as another header.
        c->read->handler = zlv_stream_session_handler;

        return ZLV_OK;
    }

    // A timer left running would make the next preread handler look as if it were already waiting,
    // and its first call would be skipped.
    if (c->read->timer_set) {
        zlv_event_del_timer(c->read);
    }

    if (rc == ZLV_OK) {
        s->phase_handler = (zlv_int_t) ph->next;
        return ZLV_AGAIN;
    }

    if (rc == ZLV_DECLINED) {
        s->phase_handler++;
        return ZLV_AGAIN;
    }

    // ZLV_DONE stops the loop without finalizing, with the timer already removed, so the handler
    // must see to the rest of the session.
    if (rc == ZLV_DONE) {
        return ZLV_OK;
    }

    if (rc == ZLV_ERROR) {
        rc = ZLV_STREAM_INTERNAL_SERVER_ERROR;
    }

    zlv_stream_finalize_session(s, (zlv_uint_t) rc);

    return ZLV_OK;
}

zlv_int_t
zlv_stream_core_content_phase(zlv_stream_session_t *s, zlv_stream_phase_handler_t *ph)
{
    zlv_connection_t *c = s->connection;

    // With no action set, zlv_stream_log_error leaves out its " while ..." part.
    c->log->action = nullptr;

    auto *cscf =
        (zlv_stream_core_srv_conf_t *) zlv_stream_get_module_srv_conf(s, zlv_stream_core_module);

    // The option applies to stream sockets only; the order of the tests keeps the call away from
    // datagram sessions and from servers that turned it off.
    if (c->type == W32_SOCK_STREAM && cscf->tcp_nodelay && zlv_tcp_nodelay(c) != ZLV_OK) {
        zlv_stream_finalize_session(s, ZLV_STREAM_INTERNAL_SERVER_ERROR);
        return ZLV_OK;
    }

    // The handler takes over the session and returns nothing, so it may have closed it by now.
    // ZLV_OK stops the loop in either case.
    cscf->handler(s);

    return ZLV_OK;
}

// --- configuration ---

static zlv_int_t
zlv_stream_core_preconfiguration(zlv_conf_t *cf)
{
    return zlv_stream_variables_add_core_vars(cf);
}

static void *
zlv_stream_core_create_main_conf(zlv_conf_t *cf)
{
    auto *cmcf =
        (zlv_stream_core_main_conf_t *) zlv_pcalloc(cf->pool, sizeof(zlv_stream_core_main_conf_t));
    if (cmcf == nullptr) {
        return nullptr;
    }

    if (zlv_array_init(&cmcf->servers, cf->pool, 4, sizeof(zlv_stream_core_srv_conf_t *)) != ZLV_OK
        || zlv_array_init(&cmcf->listen, cf->pool, 4, sizeof(zlv_stream_listen_t)) != ZLV_OK)
    {
        return nullptr;
    }

    // Zero could be a configured value, so a separate marker shows the init hook which settings
    // were not given.
    cmcf->variables_hash_max_size = ZLV_CONF_UNSET_UINT;
    cmcf->variables_hash_bucket_size = ZLV_CONF_UNSET_UINT;

    return cmcf;
}

static char *
zlv_stream_core_init_main_conf(zlv_conf_t *cf, void *conf)
{
    auto *cmcf = (zlv_stream_core_main_conf_t *) conf;

    zlv_conf_init_uint_value(cmcf->variables_hash_max_size, 1024);
    zlv_conf_init_uint_value(cmcf->variables_hash_bucket_size, 64);

    // Rounds up to whole cache lines: with 64-byte lines, 64 stays 64 and 100 becomes 128.
    cmcf->variables_hash_bucket_size =
        zlv_align(cmcf->variables_hash_bucket_size, zlv_cacheline_size);

    // A count of 2 becomes (2 + 1) * 3 = 9, while zero stays zero. The value is replaced in place,
    // so this must run only once.
    if (cmcf->ncaptures) {
        cmcf->ncaptures = (cmcf->ncaptures + 1) * 3;
    }

    return ZLV_CONF_OK;
}

static void *
zlv_stream_core_create_srv_conf(zlv_conf_t *cf)
{
    auto *cscf =
        (zlv_stream_core_srv_conf_t *) zlv_pcalloc(cf->pool, sizeof(zlv_stream_core_srv_conf_t));
    if (cscf == nullptr) {
        return nullptr;
    }

    // The position is kept because errors about the server as a whole, such as a missing handler,
    // are found only after the parser has moved on.
    cscf->file_name = cf->conf_file ? cf->conf_file->file.name.data : (u_char *) "command line";
    cscf->line = cf->conf_file ? cf->conf_file->line : 0;
    // The resolver, log and handler pointers need no marker, since the zeroed allocation leaves
    // them null and null means unset to the merge.
    cscf->resolver_timeout = ZLV_CONF_UNSET_MSEC;
    cscf->proxy_protocol_timeout = ZLV_CONF_UNSET_MSEC;
    cscf->tcp_nodelay = ZLV_CONF_UNSET;
    cscf->preread_buffer_size = ZLV_CONF_UNSET_SIZE;
    cscf->preread_timeout = ZLV_CONF_UNSET_MSEC;

    return cscf;
}

static char *
zlv_stream_core_merge_srv_conf(zlv_conf_t *cf, void *parent, void *child)
{
    auto *prev = (zlv_stream_core_srv_conf_t *) parent;
    auto *conf = (zlv_stream_core_srv_conf_t *) child;

    zlv_conf_merge_msec_value(conf->resolver_timeout, prev->resolver_timeout, 30000);

    // The fallback resolver, made without any addresses, is stored in the parent first, so every
    // later server that lacks its own shares it instead of creating another.
    if (conf->resolver == nullptr) {
        if (prev->resolver == nullptr) {
            prev->resolver = zlv_resolver_create(cf, nullptr, 0);
            if (prev->resolver == nullptr) {
                return ZLV_CONF_ERROR;
            }
        }

        conf->resolver = prev->resolver;
    }

    if (conf->handler == nullptr) {
        zlv_log_error(ZLV_LOG_EMERG, cf->log, 0, "no handler for server in %s:%ui", conf->file_name,
                      conf->line);
        return ZLV_CONF_ERROR;
    }

    // The server's own log wins, then the enclosing level's, then the cycle's log, so
    // zlv_stream_init_connection can read the pointer without testing it.
    if (conf->error_log == nullptr) {
        conf->error_log = prev->error_log ? prev->error_log : &cf->cycle->new_log;
    }

    zlv_conf_merge_msec_value(conf->proxy_protocol_timeout, prev->proxy_protocol_timeout, 30000);
    zlv_conf_merge_value(conf->tcp_nodelay, prev->tcp_nodelay, 1);
    zlv_conf_merge_size_value(conf->preread_buffer_size, prev->preread_buffer_size, 16384);
    zlv_conf_merge_msec_value(conf->preread_timeout, prev->preread_timeout, 30000);

    return ZLV_CONF_OK;
}

static char *
zlv_stream_core_error_log(zlv_conf_t *cf, zlv_command_t *cmd, void *conf)
{
    auto *cscf = (zlv_stream_core_srv_conf_t *) conf;
    return zlv_log_set_log(cf, &cscf->error_log);
}

static char *
zlv_stream_core_resolver(zlv_conf_t *cf, zlv_command_t *cmd, void *conf)
{
    auto *cscf = (zlv_stream_core_srv_conf_t *) conf;

    // Only a repeat at the same level is refused, because a server block has its own structure,
    // and a resolver there overrides the outer one.
    if (cscf->resolver) {
        return (char *) "is duplicate";
    }

    auto *value = (zlv_str_t *) cf->args->elts;

    // value[0] is the directive's name, so the addresses start at 1 and number one fewer than the
    // words.
    cscf->resolver = zlv_resolver_create(cf, &value[1], cf->args->nelts - 1);
    if (cscf->resolver == nullptr) {
        return ZLV_CONF_ERROR;
    }

    return ZLV_CONF_OK;
}

static char *
zlv_stream_core_server(zlv_conf_t *cf, zlv_command_t *cmd, void *dummy)
{
    zlv_stream_conf_ctx_t *ctx =
        zlv_conf_block_server_ctx(cf, ZLV_STREAM_MODULE, zlv_stream_max_module,
                                  (zlv_stream_conf_ctx_t *) cf->ctx, zlv_stream_module_hooks);
    if (ctx == nullptr) {
        return ZLV_CONF_ERROR;
    }

    auto *cscf = (zlv_stream_core_srv_conf_t *) ctx->srv_conf[zlv_stream_core_module.ctx_index];
    cscf->ctx = ctx;

    auto *cmcf = (zlv_stream_core_main_conf_t *) ctx->main_conf[zlv_stream_core_module.ctx_index];

    char *rv = zlv_conf_block_server(cf, ctx, ZLV_STREAM_SRV_CONF, &cmcf->servers, cscf);

    // The block's result is passed on rather than tested here. The `listen` flag must be read
    // after the block has been parsed, since zlv_stream_core_listen sets it during that parse.
    return zlv_conf_block_server_done(cf, rv, cscf->listen, cscf->file_name, cscf->line);
}

static char *
zlv_stream_core_listen(zlv_conf_t *cf, zlv_command_t *cmd, void *conf)
{
    auto *cscf = (zlv_stream_core_srv_conf_t *) conf;

    cscf->listen = 1;

    auto *value = (zlv_str_t *) cf->args->elts;

    zlv_url_t u;

    if (zlv_listen_parse_url(cf, &value[1], &u, 0) != ZLV_OK) {
        return ZLV_CONF_ERROR;
    }

    auto *cmcf = (zlv_stream_core_main_conf_t *) zlv_stream_conf_get_module_main_conf(
        cf, zlv_stream_core_module);

    zlv_stream_listen_t ls;
    zlv_memzero(&ls, sizeof(zlv_stream_listen_t));
    ls.type = W32_SOCK_STREAM;
    // This context later supplies a session with its configuration arrays, so it ties every
    // address of the directive to the server being parsed.
    ls.ctx = (zlv_stream_conf_ctx_t *) cf->ctx;

    zlv_listen_sock_opt_t sock;
    zlv_listen_sock_opt_init(&sock);

    for (zlv_uint_t i = 2; i < cf->args->nelts; i++) {
        // Shared socket options are tried first; a result other than ZLV_OK or ZLV_ERROR means the
        // word was not one of them and is compared with the stream keywords below.
        zlv_int_t rc = zlv_listen_parse_sock_param(cf, &value[i], &sock);

        if (rc == ZLV_ERROR) {
            return ZLV_CONF_ERROR;
        }

        if (rc == ZLV_OK) {
            continue;
        }

        if (zlv_strcmp(value[i].data, "reuseport") == 0) {
            zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0,
                               "%V is not supported on this platform, ignored", &value[i]);
            continue;
        }

        if (zlv_strcmp(value[i].data, "ssl") == 0) {
            ls.ssl = 1;
            zlv_stream_ssl_mark_listen(cf);
            continue;
        }

        if (zlv_strcmp(value[i].data, "proxy_protocol") == 0) {
            ls.proxy_protocol = 1;
            continue;
        }

        zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "the invalid \"%V\" parameter", &value[i]);
        return ZLV_CONF_ERROR;
    }

    ls.bind = sock.bind;
    ls.backlog = sock.backlog;
    ls.rcvbuf = sock.rcvbuf;
    ls.sndbuf = sock.sndbuf;
    ls.ipv6only = sock.ipv6only;
    ls.so_keepalive = sock.so_keepalive;

    // When the parser gave no address list, the loop runs once on the single address held in `u`
    // itself.
    zlv_uint_t naddrs = u.naddrs ? u.naddrs : 1;

    for (zlv_uint_t n = 0; n < naddrs; n++) {
        w32_sockaddr *sa = u.naddrs ? u.addrs[n].sockaddr : &u.sockaddr.sockaddr;
        zlv_socklen_t socklen = u.naddrs ? u.addrs[n].socklen : u.socklen;

        // An address repeated within this one directive is skipped, as otherwise the check below
        // would report it as a duplicate of its own twin.
        if (u.naddrs && zlv_listen_addr_repeated(&u, n)) {
            continue;
        }

        auto *nls = (zlv_stream_listen_t *) zlv_array_push(&cmcf->listen);
        if (nls == nullptr) {
            return ZLV_CONF_ERROR;
        }

        *nls = ls;
        zlv_memcpy(&nls->sockaddr, sa, socklen);
        nls->socklen = socklen;

        u_char text[ZLV_SOCKADDR_STRLEN];
        size_t len = zlv_sock_ntop(sa, socklen, text, ZLV_SOCKADDR_STRLEN, 1);

        nls->addr_text.data = (u_char *) zlv_pnalloc(cf->pool, len);
        if (nls->addr_text.data == nullptr) {
            return ZLV_CONF_ERROR;
        }

        // The text is copied with its exact length and no terminating zero, so it must be used
        // together with `len`.
        zlv_memcpy(nls->addr_text.data, text, len);
        nls->addr_text.len = len;

        nls->wildcard = zlv_inet_wildcard(sa) ? 1 : 0;

        // The elements are fetched after the push because growing the array may have moved them.
        auto *all = (zlv_stream_listen_t *) cmcf->listen.elts;

        // The bound leaves out the entry just pushed, which would match itself. The list belongs
        // to the main configuration, so clashes between different servers are caught too.
        for (zlv_uint_t i = 0; i < cmcf->listen.nelts - 1; i++) {
            if (all[i].type != nls->type) {
                continue;
            }

            if (zlv_cmp_sockaddr(&all[i].sockaddr.sockaddr, all[i].socklen, &nls->sockaddr.sockaddr,
                                 nls->socklen, 1)
                == ZLV_OK)
            {
                zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "duplicate \"%V\" address and port pair",
                                   &nls->addr_text);
                return ZLV_CONF_ERROR;
            }
        }
    }

    return ZLV_CONF_OK;
}
