// zlv_stream_upstream.cpp -- stream upstream blocks: `upstream` and its
// `server` lines, the implicit blocks of `proxy_pass` addresses, the
// end-of-configuration step that builds every block's peer lists, the
// round-robin wrappers over the shared balancer core, and the six
// upstream variables that report a session's attempts.
#include "stream/zlv_stream.h"

// Collects upstream blocks while the configuration is read, turns each one into peer lists at its
// end, and serves sessions from the result. Named blocks and plain addresses both go through
// zlv_stream_upstream_add, which finds or appends a record in the main configuration's array. A
// balancing directive leaves its init function in the record through
// zlv_stream_upstream_set_balancer; zlv_stream_upstream_init_main_conf later runs that function,
// or round robin if there is none. That step must come first, because it sets the peer.init and
// peer.data that the session set-up relies on. The variables are formatted from the session's
// upstream_states array.
static zlv_int_t zlv_stream_upstream_add_variables(zlv_conf_t *cf);
static void *zlv_stream_upstream_create_main_conf(zlv_conf_t *cf);
static char *zlv_stream_upstream_init_main_conf(zlv_conf_t *cf, void *conf);
static char *zlv_stream_upstream(zlv_conf_t *cf, zlv_command_t *cmd, void *dummy);
static char *zlv_stream_upstream_server(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);

// The `server` entry uses the server-configuration offset, so its handler receives the record that
// zlv_stream_upstream stored in this module's slot. `upstream` needs no such record and ignores
// its last argument.
static zlv_command_t zlv_stream_upstream_commands[] = {
    {zlv_string("upstream"), ZLV_STREAM_MAIN_CONF | ZLV_CONF_BLOCK | ZLV_CONF_TAKE1,
     zlv_stream_upstream, 0, 0, nullptr},
    {zlv_string("server"), ZLV_STREAM_UPS_CONF | ZLV_CONF_1MORE, zlv_stream_upstream_server,
     ZLV_STREAM_SRV_CONF_OFFSET, 0, nullptr},
    zlv_null_command};

// The fifth entry, the server-configuration creator, is null here. The module loop in
// zlv_stream_upstream therefore skips this module and leaves the record already placed in its slot
// alone.
static zlv_stream_module_t zlv_stream_upstream_module_ctx = {
    zlv_stream_upstream_add_variables,  nullptr, zlv_stream_upstream_create_main_conf,
    zlv_stream_upstream_init_main_conf, nullptr, nullptr};

zlv_module_t zlv_stream_upstream_module = {ZLV_MODULE_V1,
                                           &zlv_stream_upstream_module_ctx,
                                           zlv_stream_upstream_commands,
                                           ZLV_STREAM_MODULE,
                                           nullptr,
                                           nullptr,
                                           nullptr,
                                           nullptr,
                                           nullptr,
                                           nullptr,
                                           nullptr,
                                           ZLV_MODULE_V1_PADDING};

// --- round robin over the shared core ---

zlv_int_t
zlv_stream_upstream_init_round_robin(zlv_conf_t *cf, zlv_stream_upstream_srv_conf_t *us)
{
    // Other methods call this function first and then put their own function in peer.init. Done
    // the other way round, this assignment would overwrite theirs and sessions would get plain
    // round robin.
    us->peer.init = zlv_stream_upstream_init_round_robin_peer;
    // The host, port, file name and line go along with the servers because an implicit block may
    // have a null server array. The result is kept as peer.data and handed to every session of the
    // block; a null result fails the configuration.
    us->peer.data =
        zlv_upstream_rr_init_block(cf, us->servers, &us->host, us->port, us->file_name, us->line);

    return us->peer.data ? ZLV_OK : ZLV_ERROR;
}

zlv_int_t
zlv_stream_upstream_init_round_robin_peer(zlv_stream_session_t *s,
                                          zlv_stream_upstream_srv_conf_t *us)
{
    // The core is given whatever pc->data holds at this point. The hash and random methods point
    // it at the round-robin part of their own larger structure before calling here, so that the
    // state is set up inside that structure.
    zlv_peer_connection_t *pc = &s->upstream->peer;

    if (zlv_upstream_rr_init_peer(s->connection->pool, pc,
                                  (zlv_upstream_rr_peers_t *) us->peer.data,
                                  (zlv_upstream_rr_peer_data_t *) pc->data)
        != ZLV_OK)
    {
        return ZLV_ERROR;
    }

    // Methods built on round robin call this function too, so they inherit these three hooks and
    // afterwards replace just the get hook.
    pc->notify = zlv_upstream_rr_notify_peer;
    pc->set_session = zlv_upstream_rr_set_session;
    pc->save_session = zlv_upstream_rr_save_session;

    return ZLV_OK;
}

// Kept as a function with the peer-getter signature so that the hash, random and least-connections
// code can pass it to the core as the round-robin choice.
zlv_int_t
zlv_stream_upstream_get_round_robin_peer(zlv_peer_connection_t *pc, void *data)
{
    return zlv_upstream_rr_get_peer(pc, data);
}

void
zlv_stream_upstream_free_round_robin_peer(zlv_peer_connection_t *pc, void *data, zlv_uint_t state)
{
    zlv_upstream_rr_free_peer(pc, data, state);
}

// --- blocks ---

zlv_stream_upstream_srv_conf_t *
zlv_stream_upstream_add(zlv_conf_t *cf, zlv_url_t *u, zlv_uint_t flags)
{
    // A create call comes with u->host filled in by hand and no URL to parse. For a reference,
    // parsing must happen before the search below, which compares the host and port it yields.
    if (!(flags & ZLV_STREAM_UPSTREAM_CREATE)) {
        if (zlv_parse_url(cf->pool, u) != ZLV_OK) {
            if (u->err) {
                zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "%s in upstream \"%V\"", u->err, &u->url);
            }
            return nullptr;
        }
    }

    auto *umcf = (zlv_stream_upstream_main_conf_t *) zlv_stream_conf_get_module_main_conf(
        cf, zlv_stream_upstream_module);
    auto **uscfp = (zlv_stream_upstream_srv_conf_t **) umcf->upstreams.elts;

    // Names match on equal length and without regard to case. The flag checks come before the port
    // comparison on purpose: a named block stands for the whole host name, so a clash has to be
    // reported even where the ports differ.
    for (zlv_uint_t i = 0; i < umcf->upstreams.nelts; i++) {
        if (uscfp[i]->host.len != u->host.len
            || zlv_strncasecmp(uscfp[i]->host.data, u->host.data, u->host.len) != 0)
        {
            continue;
        }

        // Two create flags mean two `upstream` blocks of the same name. If just one side has the
        // flag, a block and a reference have met, which is allowed in either order.
        if ((flags & ZLV_STREAM_UPSTREAM_CREATE) && (uscfp[i]->flags & ZLV_STREAM_UPSTREAM_CREATE))
        {
            zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "duplicate upstream \"%V\"", &u->host);
            return nullptr;
        }

        // Here a reference with an explicit port was read before the block. The message goes
        // through the plain log call with the stored file and line, since the place to show is
        // that earlier reference and not the current directive.
        if ((flags & ZLV_STREAM_UPSTREAM_CREATE) && !uscfp[i]->no_port) {
            zlv_log_error(ZLV_LOG_EMERG, cf->log, 0,
                          "upstream \"%V\" may not have port %d in %s:%ui", &u->host,
                          (int) uscfp[i]->port, uscfp[i]->file_name, uscfp[i]->line);
            return nullptr;
        }

        // The same clash in the opposite order: with `upstream app` already read, a reference to
        // app:80 is refused, while one to plain app can share the block.
        if (!(flags & ZLV_STREAM_UPSTREAM_CREATE) && !u->no_port
            && (uscfp[i]->flags & ZLV_STREAM_UPSTREAM_CREATE))
        {
            zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "upstream \"%V\" may not have port %d",
                               &u->host, (int) u->port);
            return nullptr;
        }

        // Between references, the port is part of the identity: app:80 and app:81 become two
        // records, while a second app:80 returns the first one.
        if (uscfp[i]->port != u->port) {
            continue;
        }

        // A reference came first and left a record without a named block's flags. Taking the flags
        // over turns that same record into the named block, so pointers handed out earlier stay
        // good and `server` parameters are accepted.
        if (flags & ZLV_STREAM_UPSTREAM_CREATE) {
            uscfp[i]->flags = flags;
        }

        return uscfp[i];
    }

    // Zeroed memory matters here: srv_conf, servers and peer.init_upstream stay null unless set
    // later. A null init_upstream is what selects round robin at the end of configuration.
    auto *uscf = (zlv_stream_upstream_srv_conf_t *) zlv_pcalloc(
        cf->pool, sizeof(zlv_stream_upstream_srv_conf_t));
    if (uscf == nullptr) {
        return nullptr;
    }

    uscf->flags = flags;
    uscf->host = u->host;
    // The position of the first mention is kept for messages given later, such as the port clash
    // above and those of the peer-list builder.
    uscf->file_name = cf->conf_file->file.name.data;
    uscf->line = cf->conf_file->line;
    uscf->port = u->port;
    uscf->no_port = u->no_port;

    // A reference that parsed to exactly one address with a port gets a one-entry server array
    // straight away. In other cases servers stays null, and the peer-list builder has the host and
    // port to work from. Named blocks arrive with no_port set, so they skip this and get their
    // array in zlv_stream_upstream.
    if (u->naddrs == 1 && !u->no_port) {
        uscf->servers = zlv_array_create(cf->pool, 1, sizeof(zlv_stream_upstream_server_t));
        if (uscf->servers == nullptr) {
            return nullptr;
        }

        auto *us = (zlv_stream_upstream_server_t *) zlv_array_push(uscf->servers);
        if (us == nullptr) {
            return nullptr;
        }

        zlv_memzero(us, sizeof(zlv_stream_upstream_server_t));
        us->addrs = u->addrs;
        us->naddrs = 1;
    }

    // The record is published last, so an allocation failure above never leaves a half-filled one
    // in the array. The array holds pointers, so growing it does not move the records themselves.
    auto **uscfpp = (zlv_stream_upstream_srv_conf_t **) zlv_array_push(&umcf->upstreams);
    if (uscfpp == nullptr) {
        return nullptr;
    }

    *uscfpp = uscf;

    return uscf;
}

static char *
zlv_stream_upstream(zlv_conf_t *cf, zlv_command_t *cmd, void *dummy)
{
    auto *value = (zlv_str_t *) cf->args->elts;

    // The block name is not an address, so it goes directly into host. With no_port set and port
    // left at 0, the record matches references that carry no port.
    zlv_url_t u;
    zlv_memzero(&u, sizeof(zlv_url_t));
    u.host = value[1];
    u.no_resolve = 1;
    u.no_port = 1;

    // These flags list the `server` parameters the block accepts by default. A balancing directive
    // inside the block replaces the set with its own.
    zlv_stream_upstream_srv_conf_t *uscf = zlv_stream_upstream_add(
        cf, &u,
        ZLV_STREAM_UPSTREAM_CREATE | ZLV_STREAM_UPSTREAM_WEIGHT | ZLV_STREAM_UPSTREAM_MAX_CONNS
            | ZLV_STREAM_UPSTREAM_MAX_FAILS | ZLV_STREAM_UPSTREAM_FAIL_TIMEOUT
            | ZLV_STREAM_UPSTREAM_DOWN | ZLV_STREAM_UPSTREAM_BACKUP);
    if (uscf == nullptr) {
        return ZLV_CONF_ERROR;
    }

    auto *ctx = (zlv_stream_conf_ctx_t *) zlv_pcalloc(cf->pool, sizeof(zlv_stream_conf_ctx_t));
    if (ctx == nullptr) {
        return ZLV_CONF_ERROR;
    }

    // The block gets a context of its own: main configurations are shared with the enclosing one,
    // while the server-configuration array is new, so directives inside write to this block alone.
    ctx->main_conf = ((zlv_stream_conf_ctx_t *) cf->ctx)->main_conf;

    ctx->srv_conf = (void **) zlv_pcalloc(cf->pool, sizeof(void *) * zlv_stream_max_module);
    if (ctx->srv_conf == nullptr) {
        return ZLV_CONF_ERROR;
    }

    // The record sits in this module's slot, where `server` and zlv_stream_upstream_set_balancer
    // look it up. The link back through uscf->srv_conf lets the balancing modules find their
    // settings when they hold just the record.
    ctx->srv_conf[zlv_stream_upstream_module.ctx_index] = uscf;
    uscf->srv_conf = ctx->srv_conf;

    // Each stream module with a creator gets its configuration before the block is parsed, because
    // directives such as `hash` write into it. Slots of modules without a creator stay null.
    for (zlv_uint_t m = 0; cf->cycle->modules[m]; m++) {
        if (cf->cycle->modules[m]->type != ZLV_STREAM_MODULE) {
            continue;
        }

        auto *module = (zlv_stream_module_t *) cf->cycle->modules[m]->ctx;

        if (module->create_srv_conf) {
            void *mconf = module->create_srv_conf(cf);
            if (mconf == nullptr) {
                return ZLV_CONF_ERROR;
            }

            ctx->srv_conf[cf->cycle->modules[m]->ctx_index] = mconf;
        }
    }

    // Must exist before parsing, since every `server` line pushes into it. It is also set on a
    // record first made by a reference, whose array may be null.
    uscf->servers = zlv_array_create(cf->pool, 4, sizeof(zlv_stream_upstream_server_t));
    if (uscf->servers == nullptr) {
        return ZLV_CONF_ERROR;
    }

    // The parser state is copied, then switched to the block's context and directive type. The
    // copy is put back before rv is tested, so the outer configuration continues unchanged on
    // failure as well.
    zlv_conf_t pcf = *cf;
    cf->ctx = ctx;
    cf->command_type = ZLV_STREAM_UPS_CONF;

    char *rv = zlv_conf_parse(cf, nullptr);

    *cf = pcf;

    if (rv != ZLV_CONF_OK) {
        return rv;
    }

    // An empty block is refused here, so a named block that passes has at least one server entry
    // when its peer lists are built.
    if (uscf->servers->nelts == 0) {
        zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "no servers are inside upstream");
        return ZLV_CONF_ERROR;
    }

    return rv;
}

// Matches a `name=` prefix and returns the remainder as a view into the argument, without copying.
// For "weight=5" and the prefix "weight=", n is 7 and rest is the one byte "5". The length test
// keeps arguments shorter than the prefix from matching.
static bool
zlv_stream_upstream_param(zlv_str_t *arg, const char *prefix, zlv_str_t *rest)
{
    size_t n = zlv_strlen(prefix);

    if (arg->len < n || zlv_strncmp(arg->data, prefix, n) != 0) {
        return false;
    }

    rest->data = arg->data + n;
    rest->len = arg->len - n;

    return true;
}

static char *
zlv_stream_upstream_server(zlv_conf_t *cf, zlv_command_t *cmd, void *conf)
{
    auto *uscf = (zlv_stream_upstream_srv_conf_t *) conf;

    // The entry is pushed before the parameters are checked, and zeroed since a pushed slot has no
    // defined content. An error below leaves it unfilled, but also makes the directive fail.
    auto *us = (zlv_stream_upstream_server_t *) zlv_array_push(uscf->servers);
    if (us == nullptr) {
        return ZLV_CONF_ERROR;
    }

    zlv_memzero(us, sizeof(zlv_stream_upstream_server_t));

    auto *value = (zlv_str_t *) cf->args->elts;

    // Values for parameters that are not given. The parameters are gathered in locals and copied
    // into the entry after the address has parsed.
    zlv_int_t weight = 1, max_conns = 0, max_fails = 1;
    time_t fail_timeout = 10;
    zlv_uint_t down = 0;
    bool backup = false;

    // Arguments 0 and 1 are the directive name and the address. Each branch sets flag and perhaps
    // bad, and the two checks after the chain apply to all parameters alike. A repeated parameter
    // simply overwrites the earlier value.
    for (zlv_uint_t i = 2; i < cf->args->nelts; i++) {
        zlv_str_t rest;
        zlv_uint_t flag;
        bool bad = false;

        if (zlv_stream_upstream_param(&value[i], "weight=", &rest)) {
            flag = ZLV_STREAM_UPSTREAM_WEIGHT;
            weight = zlv_atoi(rest.data, rest.len);
            // Zero is refused for the weight but accepted for max_conns and max_fails, which
            // reject just a failed parse.
            bad = (weight == ZLV_ERROR || weight == 0);

        } else if (zlv_stream_upstream_param(&value[i], "max_conns=", &rest)) {
            flag = ZLV_STREAM_UPSTREAM_MAX_CONNS;
            max_conns = zlv_atoi(rest.data, rest.len);
            bad = (max_conns == ZLV_ERROR);

        } else if (zlv_stream_upstream_param(&value[i], "max_fails=", &rest)) {
            flag = ZLV_STREAM_UPSTREAM_MAX_FAILS;
            max_fails = zlv_atoi(rest.data, rest.len);
            bad = (max_fails == ZLV_ERROR);

        } else if (zlv_stream_upstream_param(&value[i], "fail_timeout=", &rest)) {
            flag = ZLV_STREAM_UPSTREAM_FAIL_TIMEOUT;
            // The result is held as zlv_int_t so that it can be compared with ZLV_ERROR before it
            // is converted to time_t.
            zlv_int_t t = zlv_parse_time(&rest, 1);
            bad = (t == ZLV_ERROR);
            fail_timeout = (time_t) t;

        } else if (zlv_strcmp(value[i].data, "backup") == 0) {
            flag = ZLV_STREAM_UPSTREAM_BACKUP;
            backup = true;

        } else if (zlv_strcmp(value[i].data, "down") == 0) {
            flag = ZLV_STREAM_UPSTREAM_DOWN;
            down = 1;

        } else {
            zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "invalid parameter \"%V\"", &value[i]);
            return ZLV_CONF_ERROR;
        }

        // The flags are those in force when this line is read, so a balancing directive governs
        // the `server` lines that follow it. This test precedes the one for bad, so an unsupported
        // parameter is reported as such even if its value is malformed too.
        if (!(uscf->flags & flag)) {
            zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0,
                               "balancing method does not support parameter \"%V\"", &value[i]);
            return ZLV_CONF_ERROR;
        }

        if (bad) {
            zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "invalid parameter \"%V\"", &value[i]);
            return ZLV_CONF_ERROR;
        }
    }

    zlv_url_t u;
    zlv_memzero(&u, sizeof(zlv_url_t));
    u.url = value[1];

    if (zlv_parse_url(cf->pool, &u) != ZLV_OK) {
        if (u.err) {
            zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "%s in upstream \"%V\"", u.err, &u.url);
        }
        return ZLV_CONF_ERROR;
    }

    // A server needs an explicit port, as this directive offers no default to fall back on.
    if (u.no_port) {
        zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "no port in upstream \"%V\"", &u.url);
        return ZLV_CONF_ERROR;
    }

    us->name = u.url;
    // One `server` line may stand for several addresses; the whole list is kept and shares the
    // parameters below.
    us->addrs = u.addrs;
    us->naddrs = u.naddrs;
    us->weight = (zlv_uint_t) weight;
    us->max_conns = (zlv_uint_t) max_conns;
    us->max_fails = (zlv_uint_t) max_fails;
    us->fail_timeout = fail_timeout;
    us->down = down;
    us->backup = backup;

    return ZLV_CONF_OK;
}

static void *
zlv_stream_upstream_create_main_conf(zlv_conf_t *cf)
{
    auto *umcf = (zlv_stream_upstream_main_conf_t *) zlv_pcalloc(
        cf->pool, sizeof(zlv_stream_upstream_main_conf_t));
    if (umcf == nullptr) {
        return nullptr;
    }

    if (zlv_array_init(&umcf->upstreams, cf->pool, 4, sizeof(zlv_stream_upstream_srv_conf_t *))
        != ZLV_OK)
    {
        return nullptr;
    }

    return umcf;
}

static char *
zlv_stream_upstream_init_main_conf(zlv_conf_t *cf, void *conf)
{
    auto *umcf = (zlv_stream_upstream_main_conf_t *) conf;
    auto **uscfp = (zlv_stream_upstream_srv_conf_t **) umcf->upstreams.elts;

    for (zlv_uint_t i = 0; i < umcf->upstreams.nelts; i++) {
        // Named and implicit blocks take the same path. Implicit ones have no srv_conf array, but
        // they also never meet a balancing directive, so they get round robin, which does not read
        // it.
        zlv_stream_upstream_init_pt init = uscfp[i]->peer.init_upstream
                                               ? uscfp[i]->peer.init_upstream
                                               : zlv_stream_upstream_init_round_robin;

        if (init(cf, uscfp[i]) != ZLV_OK) {
            return ZLV_CONF_ERROR;
        }
    }

    return ZLV_CONF_OK;
}

// --- variables ---

static zlv_int_t
zlv_stream_upstream_states(zlv_stream_session_t *s, zlv_stream_variable_value_t *v)
{
    // With no attempts recorded the variable is marked as not found. ZLV_DECLINED tells the
    // calling handler to stop, and that handler then returns ZLV_OK, since a missing value is no
    // error.
    if (s->upstream_states == nullptr || s->upstream_states->nelts == 0) {
        v->not_found = 1;
        return ZLV_DECLINED;
    }

    v->valid = 1;
    v->no_cacheable = 0;
    v->not_found = 0;

    return ZLV_OK;
}

static zlv_int_t
zlv_stream_upstream_addr_variable(zlv_stream_session_t *s, zlv_stream_variable_value_t *v,
                                  uintptr_t data)
{
    if (zlv_stream_upstream_states(s, v) != ZLV_OK) {
        return ZLV_OK;
    }

    auto *state = (zlv_stream_upstream_state_t *) s->upstream_states->elts;
    size_t len = 0;

    // Sizing pass: each entry counts its name plus two bytes for a separator. Two names of 11
    // bytes reserve 26 bytes and use 24, as the first entry has no separator before it.
    for (zlv_uint_t i = 0; i < s->upstream_states->nelts; i++) {
        len += (state[i].peer ? state[i].peer->len : 0) + 2;
    }

    auto *p = (u_char *) zlv_pnalloc(s->connection->pool, len);
    if (p == nullptr) {
        return ZLV_ERROR;
    }

    v->data = p;

    for (zlv_uint_t i = 0; i < s->upstream_states->nelts; i++) {
        if (i) {
            *p++ = ',';
            *p++ = ' ';
        }

        // An attempt without a peer name adds nothing, but its separator is still written, so
        // positions line up with those in the other upstream variables.
        if (state[i].peer) {
            p = zlv_cpymem(p, state[i].peer->data, state[i].peer->len);
        }
    }

    v->len = (unsigned) (p - v->data);

    return ZLV_OK;
}

static zlv_int_t
zlv_stream_upstream_bytes_variable(zlv_stream_session_t *s, zlv_stream_variable_value_t *v,
                                   uintptr_t data)
{
    if (zlv_stream_upstream_states(s, v) != ZLV_OK) {
        return ZLV_OK;
    }

    auto *state = (zlv_stream_upstream_state_t *) s->upstream_states->elts;
    // An upper bound rather than an exact size: the widest 64-bit number plus a separator for each
    // attempt. The real length is taken from the write pointer at the end.
    size_t len = s->upstream_states->nelts * (ZLV_INT64_LEN + 2);

    auto *p = (u_char *) zlv_pnalloc(s->connection->pool, len);
    if (p == nullptr) {
        return ZLV_ERROR;
    }

    v->data = p;

    for (zlv_uint_t i = 0; i < s->upstream_states->nelts; i++) {
        if (i) {
            *p++ = ',';
            *p++ = ' ';
        }

        // The data value from the variable table picks the counter: 1 for received bytes, 0 for
        // sent bytes.
        p = zlv_sprintf(p, "%O", data ? state[i].bytes_received : state[i].bytes_sent);
    }

    v->len = (unsigned) (p - v->data);

    return ZLV_OK;
}

static zlv_int_t
zlv_stream_upstream_response_time_variable(zlv_stream_session_t *s, zlv_stream_variable_value_t *v,
                                           uintptr_t data)
{
    if (zlv_stream_upstream_states(s, v) != ZLV_OK) {
        return ZLV_OK;
    }

    auto *state = (zlv_stream_upstream_state_t *) s->upstream_states->elts;
    // The six extra bytes per attempt are the two of the separator, the decimal point and three
    // millisecond digits.
    size_t len = s->upstream_states->nelts * (ZLV_INT64_LEN + 6);

    auto *p = (u_char *) zlv_pnalloc(s->connection->pool, len);
    if (p == nullptr) {
        return ZLV_ERROR;
    }

    v->data = p;

    for (zlv_uint_t i = 0; i < s->upstream_states->nelts; i++) {
        if (i) {
            *p++ = ',';
            *p++ = ' ';
        }

        // The table's data value selects the time: 2 for connect, 1 for first byte, 0 for the
        // whole session.
        zlv_msec_int_t ms = (zlv_msec_int_t) (data == 2   ? state[i].connect_time
                                              : data == 1 ? state[i].first_byte_time
                                                          : state[i].response_time);

        // -1 marks a time that was not recorded and prints as a dash, which keeps the entry's
        // place in the list. This must be tested before the clamp below, which would turn it into
        // 0.
        if (ms == -1) {
            *p++ = '-';
            continue;
        }

        // Other negative values become zero. The rest is split into seconds and padded
        // milliseconds: 1234 prints as 1.234 and 5 as 0.005.
        ms = zlv_max(ms, 0);
        p = zlv_sprintf(p, "%T.%03M", (zlv_time_t) ms / 1000, (zlv_msec_t) (ms % 1000));
    }

    v->len = (unsigned) (p - v->data);

    return ZLV_OK;
}

// Two handlers serve five of the names, told apart by the number in the data column, which must
// agree with the choices made in those handlers. The loop in zlv_stream_upstream_add_variables
// stops at the closing entry's empty name.
static zlv_stream_variable_t zlv_stream_upstream_vars[] = {
    {zlv_string("upstream_addr"), nullptr, zlv_stream_upstream_addr_variable, 0,
     ZLV_STREAM_VAR_NOCACHEABLE, 0},
    {zlv_string("upstream_bytes_sent"), nullptr, zlv_stream_upstream_bytes_variable, 0,
     ZLV_STREAM_VAR_NOCACHEABLE, 0},
    {zlv_string("upstream_connect_time"), nullptr, zlv_stream_upstream_response_time_variable, 2,
     ZLV_STREAM_VAR_NOCACHEABLE, 0},
    {zlv_string("upstream_first_byte_time"), nullptr, zlv_stream_upstream_response_time_variable, 1,
     ZLV_STREAM_VAR_NOCACHEABLE, 0},
    {zlv_string("upstream_session_time"), nullptr, zlv_stream_upstream_response_time_variable, 0,
     ZLV_STREAM_VAR_NOCACHEABLE, 0},
    {zlv_string("upstream_bytes_received"), nullptr, zlv_stream_upstream_bytes_variable, 1,
     ZLV_STREAM_VAR_NOCACHEABLE, 0},
    zlv_stream_null_variable};

static zlv_int_t
zlv_stream_upstream_add_variables(zlv_conf_t *cf)
{
    for (zlv_stream_variable_t *v = zlv_stream_upstream_vars; v->name.len; v++) {
        zlv_stream_variable_t *var = zlv_stream_add_variable(cf, &v->name, v->flags);
        if (var == nullptr) {
            return ZLV_ERROR;
        }

        // Registration takes just the name and flags, so the handler and its selector have to be
        // copied into the returned variable.
        var->get_handler = v->get_handler;
        var->data = v->data;
    }

    return ZLV_OK;
}

void
zlv_stream_upstream_set_balancer(zlv_conf_t *cf, zlv_stream_upstream_init_pt init, zlv_uint_t flags)
{
    auto *uscf = (zlv_stream_upstream_srv_conf_t *) zlv_stream_conf_get_module_srv_conf(
        cf, zlv_stream_upstream_module);

    // A second balancing directive in one block is a warning, not an error, and the later one
    // wins.
    if (uscf->peer.init_upstream) {
        zlv_conf_log_error(ZLV_LOG_WARN, cf, 0, "load balancing method redefined");
    }

    uscf->peer.init_upstream = init;
    // The flags are replaced, not merged, so callers must include ZLV_STREAM_UPSTREAM_CREATE.
    // Without it zlv_stream_upstream_add would no longer see the record as a named block and would
    // miss duplicates.
    uscf->flags = flags;
}
