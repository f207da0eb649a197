// zlv_conf_block.cpp -- the shared set-up of the mail and stream blocks.
#include "core/zlv_conf_block.h"
#include "core/zlv_listen.h"
#include "event/zlv_event.h"

// Creates the records of every module of `type`; `main_conf` none for a
// server context.
static bool
zlv_conf_block_create(zlv_conf_t *cf, zlv_uint_t type, void **main_conf, void **srv_conf,
                      zlv_conf_block_hooks_pt hooks)
{
    zlv_module_t **modules = cf->cycle->modules;

    // The module list ends at a null entry. Modules of other types are passed over because
    // ctx_index only numbers slots within the arrays of the given type.
    for (zlv_uint_t m = 0; modules[m]; m++) {
        if (modules[m]->type != type) {
            continue;
        }

        zlv_conf_block_hooks_t h;
        hooks(modules[m], &h);

        // The callers size their arrays by n, so n has to be larger than the highest ctx_index
        // among the modules of this type. A module without a create hook leaves its slot null, as
        // the arrays come zeroed.
        zlv_uint_t mi = modules[m]->ctx_index;

        if (main_conf && h.create_main_conf) {
            main_conf[mi] = h.create_main_conf(cf);
            // A null record means that the create hook failed. The whole context is then given up,
            // and what was allocated so far stays with the pool.
            if (main_conf[mi] == nullptr) {
                return false;
            }
        }

        if (h.create_srv_conf) {
            srv_conf[mi] = h.create_srv_conf(cf);
            if (srv_conf[mi] == nullptr) {
                return false;
            }
        }
    }

    return true;
}

// Builds the context of the enclosing block. Its srv_conf records hold what is set outside the
// servers, and zlv_conf_block_merge later hands them to the merge hooks as the parent of the
// records of each server.
zlv_conf_block_ctx_t *
zlv_conf_block_ctx(zlv_conf_t *cf, zlv_uint_t type, zlv_uint_t n, zlv_conf_block_hooks_pt hooks)
{
    auto *ctx = (zlv_conf_block_ctx_t *) zlv_pcalloc(cf->pool, sizeof(zlv_conf_block_ctx_t));
    if (ctx == nullptr) {
        return nullptr;
    }

    ctx->main_conf = (void **) zlv_pcalloc(cf->pool, sizeof(void *) * n);
    ctx->srv_conf = (void **) zlv_pcalloc(cf->pool, sizeof(void *) * n);

    if (ctx->main_conf == nullptr || ctx->srv_conf == nullptr) {
        return nullptr;
    }

    if (!zlv_conf_block_create(cf, type, ctx->main_conf, ctx->srv_conf, hooks)) {
        return nullptr;
    }

    return ctx;
}

zlv_conf_block_ctx_t *
zlv_conf_block_server_ctx(zlv_conf_t *cf, zlv_uint_t type, zlv_uint_t n,
                          zlv_conf_block_ctx_t *parent, zlv_conf_block_hooks_pt hooks)
{
    auto *ctx = (zlv_conf_block_ctx_t *) zlv_pcalloc(cf->pool, sizeof(zlv_conf_block_ctx_t));
    if (ctx == nullptr) {
        return nullptr;
    }

    // The array itself is shared, not copied, so a main record reached through a server is the
    // same one as in the block. That is why the create call below passes null for main_conf: new
    // records would replace the shared ones.
    ctx->main_conf = parent->main_conf;

    ctx->srv_conf = (void **) zlv_pcalloc(cf->pool, sizeof(void *) * n);
    if (ctx->srv_conf == nullptr) {
        return nullptr;
    }

    if (!zlv_conf_block_create(cf, type, nullptr, ctx->srv_conf, hooks)) {
        return nullptr;
    }

    return ctx;
}

// Runs once the servers are parsed, since the hooks work on the values found there. An element of
// servers is a pointer to a server's record, which holds a pointer to its context at byte
// ctx_offset. For one module, init_main_conf comes before any merge; the first result other than
// ZLV_CONF_OK ends the work.
char *
zlv_conf_block_merge(zlv_conf_t *cf, zlv_uint_t type, zlv_conf_block_ctx_t *ctx,
                     zlv_array_t *servers, size_t ctx_offset, zlv_conf_block_hooks_pt hooks)
{
    zlv_module_t **modules = cf->cycle->modules;
    auto **srv = (u_char **) servers->elts;

    for (zlv_uint_t m = 0; modules[m]; m++) {
        if (modules[m]->type != type) {
            continue;
        }

        zlv_conf_block_hooks_t h;
        hooks(modules[m], &h);

        zlv_uint_t mi = modules[m]->ctx_index;

        // Set again for each module, because the server loop below leaves cf->ctx at the last
        // server's context. The caller's own value is not put back on return.
        cf->ctx = ctx;

        if (h.init_main_conf) {
            char *rv = h.init_main_conf(cf, ctx->main_conf[mi]);
            if (rv != ZLV_CONF_OK) {
                return rv;
            }
        }

        if (h.merge_srv_conf == nullptr) {
            continue;
        }

        for (zlv_uint_t s = 0; s < servers->nelts; s++) {
            auto *sctx = *(zlv_conf_block_ctx_t **) (srv[s] + ctx_offset);

            // A merge hook sees the server's own context.
            cf->ctx = sctx;

            char *rv = h.merge_srv_conf(cf, ctx->srv_conf[mi], sctx->srv_conf[mi]);
            if (rv != ZLV_CONF_OK) {
                return rv;
            }
        }
    }

    return ZLV_CONF_OK;
}

char *
zlv_conf_block_server(zlv_conf_t *cf, zlv_conf_block_ctx_t *ctx, zlv_uint_t command_type,
                      zlv_array_t *servers, void *cscf)
{
    // The slot is filled at once, before parsing: a later push may move the array's storage and
    // leave this pointer stale.
    auto **cscfp = (void **) zlv_array_push(servers);
    if (cscfp == nullptr) {
        return ZLV_CONF_ERROR;
    }

    *cscfp = cscf;

    // The nested parse works on the caller's cf, so the whole record is saved and put back
    // whatever the result, and the directives after this block see the old context and command
    // type again.
    zlv_conf_t pcf = *cf;
    cf->ctx = ctx;
    cf->command_type = command_type;

    char *rv = zlv_conf_parse(cf, nullptr);

    *cf = pcf;

    return rv;
}

char *
zlv_conf_block_server_done(zlv_conf_t *cf, char *rv, bool listen, u_char *file_name,
                           zlv_uint_t line)
{
    // An earlier error passes through unchanged, so a server that failed to parse is not also
    // reported as having no "listen".
    if (rv == ZLV_CONF_OK && !listen) {
        zlv_log_error(ZLV_LOG_EMERG, cf->log, 0, "no \"listen\" is defined for server in %s:%ui",
                      file_name, line);
        return ZLV_CONF_ERROR;
    }

    return rv;
}

// --- listen addresses ---

namespace {

// The addresses of one family, type and port, in the order of appearance.
struct zlv_conf_listen_port_t {
    int family;
    int type;
    zlv_in_port_t port;
    // Holds copies of zlv_conf_listen_t, so sorting and marking them leaves the caller's list as
    // it was.
    zlv_array_t addrs;
};

// Puts a listen address into the group with the same family, type and port, making the group on
// first sight. The type is part of the key, so a stream and a datagram listen on port 53 become
// two groups.
zlv_int_t
zlv_conf_block_add_port(zlv_conf_t *cf, zlv_array_t *ports, zlv_conf_listen_t *listen)
{
    int family = listen->sockaddr.sockaddr.sa_family;
    zlv_in_port_t p = zlv_inet_get_port(&listen->sockaddr.sockaddr);

    auto *port = (zlv_conf_listen_port_t *) ports->elts;
    zlv_conf_listen_port_t *found = nullptr;

    for (zlv_uint_t i = 0; i < ports->nelts; i++) {
        if (port[i].family == family && port[i].type == listen->type && port[i].port == p) {
            found = &port[i];
            break;
        }
    }

    if (found == nullptr) {
        // The push may move the groups, so from here on only found is valid, not port.
        found = (zlv_conf_listen_port_t *) zlv_array_push(ports);
        if (found == nullptr) {
            return ZLV_ERROR;
        }

        found->family = family;
        found->type = listen->type;
        found->port = p;

        if (zlv_array_init(&found->addrs, cf->temp_pool, 2, sizeof(zlv_conf_listen_t)) != ZLV_OK) {
            return ZLV_ERROR;
        }
    }

    auto *addr = (zlv_conf_listen_t *) zlv_array_push(&found->addrs);
    if (addr == nullptr) {
        return ZLV_ERROR;
    }

    *addr = *listen;

    return ZLV_OK;
}

// Whether `one` sorts after `two`: wildcards last, bound before unbound.
bool
zlv_conf_listen_after(const zlv_conf_listen_t *one, const zlv_conf_listen_t *two)
{
    if (one->wildcard) {
        return true;
    }

    if (two->wildcard) {
        return false;
    }

    // Two entries of the same kind compare as false, which lets the insertion sort keep their
    // order of appearance.
    return !one->bind && two->bind;
}

void
zlv_conf_addr_fill(zlv_conf_addr_t *conf, const zlv_conf_listen_t *addr)
{
    conf->ctx = addr->ctx;
    conf->addr_text = addr->addr_text;
    conf->ssl = addr->ssl;
    conf->proxy_protocol = addr->proxy_protocol;
}

// Copies port->naddrs addresses, so the caller sets that count first. The order is kept, which
// leaves a wildcard in the last entry, where zlv_conf_block_addr expects it. Any family but IPv6
// gets the IPv4 layout.
zlv_int_t
zlv_conf_block_fill_addrs(zlv_conf_t *cf, zlv_conf_port_t *port, zlv_conf_listen_t *addr,
                          int family)
{
    if (family == W32_AF_INET6) {
        auto *a = (zlv_conf_in6_addr_t *) zlv_pcalloc(cf->pool,
                                                      port->naddrs * sizeof(zlv_conf_in6_addr_t));
        if (a == nullptr) {
            return ZLV_ERROR;
        }

        port->addrs = a;

        for (zlv_uint_t i = 0; i < port->naddrs; i++) {
            zlv_memcpy(a[i].addr6, &addr[i].sockaddr.sockaddr_in6.sin6_addr, 16);
            zlv_conf_addr_fill(&a[i].conf, &addr[i]);
        }

        return ZLV_OK;
    }

    auto *a =
        (zlv_conf_in_addr_t *) zlv_pcalloc(cf->pool, port->naddrs * sizeof(zlv_conf_in_addr_t));
    if (a == nullptr) {
        return ZLV_ERROR;
    }

    port->addrs = a;

    for (zlv_uint_t i = 0; i < port->naddrs; i++) {
        // Stays in network byte order, and is compared in that form at lookup.
        a[i].addr = addr[i].sockaddr.sockaddr_in.sin_addr.s_addr;
        zlv_conf_addr_fill(&a[i].conf, &addr[i]);
    }

    return ZLV_OK;
}

zlv_int_t
zlv_conf_block_open_port(zlv_conf_t *cf, zlv_conf_listen_port_t *port,
                         zlv_connection_handler_pt handler,
                         zlv_log_t *(*error_log)(zlv_conf_block_ctx_t *ctx))
{
    auto *addr = (zlv_conf_listen_t *) port->addrs.elts;
    zlv_uint_t last = port->addrs.nelts;

    // A stable insertion sort: the order within a kind stays.
    for (zlv_uint_t i = 1; i < last; i++) {
        zlv_conf_listen_t tmp = addr[i];
        zlv_uint_t j = i;

        while (j > 0 && zlv_conf_listen_after(&addr[j - 1], &tmp)) {
            addr[j] = addr[j - 1];
            j--;
        }

        addr[j] = tmp;
    }

    bool bind_wildcard = false;

    // A group is never without an address, so last - 1 is a valid index. Setting bind makes the
    // wildcard pass the skip test below; otherwise the loop would run off the end and the skipped
    // addresses would have no socket.
    if (addr[last - 1].wildcard) {
        addr[last - 1].bind = 1;
        bind_wildcard = true;
    }

    zlv_uint_t i = 0;

    while (i < last) {
        if (bind_wildcard && !addr[i].bind) {
            i++;
            continue;
        }

        zlv_listening_t *ls = zlv_create_listening(cf, &addr[i].sockaddr.sockaddr, addr[i].socklen);
        if (ls == nullptr) {
            return ZLV_ERROR;
        }

        ls->addr_ntop = 1;
        ls->handler = handler;
        ls->pool_size = 256;
        ls->type = addr[i].type;

        // The log comes from the first address of this slice, while the socket options below come
        // from addr[i], the one being bound. The two differ when unbound addresses were skipped.
        ls->logp = error_log(addr[0].ctx);
        ls->log.data = &ls->addr_text;
        ls->log.handler = zlv_accept_log_error;

        zlv_listen_sock_opt_t sock;
        sock.backlog = addr[i].backlog;
        sock.rcvbuf = addr[i].rcvbuf;
        sock.sndbuf = addr[i].sndbuf;
        sock.so_keepalive = addr[i].so_keepalive;
        sock.ipv6only = addr[i].ipv6only;
        sock.bind = addr[i].bind;

        zlv_listen_apply_sock_opt(ls, &sock);
        ls->wildcard = addr[i].wildcard;

        auto *cport = (zlv_conf_port_t *) zlv_pcalloc(cf->pool, sizeof(zlv_conf_port_t));
        if (cport == nullptr) {
            return ZLV_ERROR;
        }

        // zlv_conf_block_addr casts this pointer back to zlv_conf_port_t when a connection
        // arrives.
        ls->servers = cport;

        // The skipped addresses, then the one that got the socket.
        cport->naddrs = i + 1;

        if (zlv_conf_block_fill_addrs(cf, cport, addr, ls->sockaddr->sa_family) != ZLV_OK) {
            return ZLV_ERROR;
        }

        // Steps past the addresses just served. As i is below last, the unsigned subtraction
        // cannot wrap, and it reaches 0 after the final slice.
        addr += i + 1;
        last -= i + 1;
        i = 0;
    }

    return ZLV_OK;
}

} // namespace

zlv_int_t
zlv_conf_block_listen(zlv_conf_t *cf, zlv_array_t *listen, zlv_connection_handler_pt handler,
                      zlv_log_t *(*error_log)(zlv_conf_block_ctx_t *ctx))
{
    zlv_array_t ports;

    if (zlv_array_init(&ports, cf->temp_pool, 4, sizeof(zlv_conf_listen_port_t)) != ZLV_OK) {
        return ZLV_ERROR;
    }

    auto *ls = (zlv_conf_listen_t *) listen->elts;

    for (zlv_uint_t i = 0; i < listen->nelts; i++) {
        if (zlv_conf_block_add_port(cf, &ports, &ls[i]) != ZLV_OK) {
            return ZLV_ERROR;
        }
    }

    // Read only after the last push, when the storage no longer moves.
    auto *port = (zlv_conf_listen_port_t *) ports.elts;

    for (zlv_uint_t p = 0; p < ports.nelts; p++) {
        if (zlv_conf_block_open_port(cf, &port[p], handler, error_log) != ZLV_OK) {
            return ZLV_ERROR;
        }
    }

    return ZLV_OK;
}

// Finds the settings for the address a client connected to. The result points into the
// configuration's own memory, and is null only when the local address cannot be obtained.
zlv_conf_addr_t *
zlv_conf_block_addr(zlv_connection_t *c)
{
    auto *port = (zlv_conf_port_t *) c->listening->servers;

    assert(port != nullptr && port->naddrs > 0);

    // With a single entry there is nothing to choose, so the local address is not asked for.
    if (port->naddrs == 1) {
        if (c->listening->sockaddr->sa_family == W32_AF_INET6) {
            return &((zlv_conf_in6_addr_t *) port->addrs)[0].conf;
        }

        return &((zlv_conf_in_addr_t *) port->addrs)[0].conf;
    }

    // The wildcard socket serves several addresses: the local address
    // tells which; the last entry serves any other.
    if (zlv_connection_local_sockaddr(c, nullptr, 0) != ZLV_OK) {
        return nullptr;
    }

    zlv_uint_t i;

    if (c->local_sockaddr->sa_family == W32_AF_INET6) {
        auto *sin6 = (w32_sockaddr_in6 *) c->local_sockaddr;
        auto *addr6 = (zlv_conf_in6_addr_t *) port->addrs;

        // Stops one short of the end, so that without a match i lands on the wildcard entry. With
        // naddrs 3, entries 0 and 1 are compared and entry 2 is the fallback.
        for (i = 0; i < port->naddrs - 1; i++) {
            if (zlv_memcmp(addr6[i].addr6, &sin6->sin6_addr, 16) == 0) {
                break;
            }
        }

        return &addr6[i].conf;
    }

    auto *sin = (w32_sockaddr_in *) c->local_sockaddr;
    auto *addr = (zlv_conf_in_addr_t *) port->addrs;

    for (i = 0; i < port->naddrs - 1; i++) {
        if (addr[i].addr == sin->sin_addr.s_addr) {
            break;
        }
    }

    return &addr[i].conf;
}
