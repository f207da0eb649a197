// zlv_resolver.cpp -- the resolver's requests, its cache and its timers:
// creating a resolver from the `resolver` directive's words, resolving
// names, services and addresses, ending requests, the resend timer and the
// lazy eviction of cached answers.
//
// A cache node is in one tree (names, SRV names, IPv4 or IPv6 addresses)
// and in one queue: its resend queue while it is being asked for, its
// expire queue once it holds an answer. One query per node is in flight
// however many requests wait; the requests are chained on the node.
//
// What is subtle:
// - Handlers run from inside these calls (cache hits) and may end their
//   request at once; every walk over a chain of requests saves the next
//   link before it calls a handler.
// - A failed lookup is never cached: its node is removed when the failure
//   is delivered, and requests get a validity time so that callers may
//   remember the failure themselves.
// - Nothing limits resends: a node is asked for again, moving through the
//   name servers, as long as a request waits; the requests' own timeouts
//   end them.
#include "core/zlv_core.h"
#include "core/zlv_resolver.h"
#include "event/zlv_event.h"

// Answers lookups of names, services and addresses from a cache, or by DNS queries that requests
// for the same thing share. A caller takes a request from zlv_resolve_start, fills in the name or
// address, the handler and the timeout, and passes it to zlv_resolve_name or zlv_resolve_addr. The
// handler runs inside that call when the answer is cached and later otherwise; the matching done
// function then ends the request and evicts old nodes on the way. An SRV answer fans out into a
// child request for each target, and the children's addresses are merged before the parent's
// handler runs. The resolver's single timer covers the four resend queues: it is armed before a
// node enters when all are empty, and stopped once they are empty again.
static void zlv_resolver_cleanup(void *data);
static void zlv_resolver_resend_handler(zlv_event_t *ev);
static void zlv_resolver_timeout_handler(zlv_event_t *ev);
static void zlv_resolver_srv_names_handler(zlv_resolver_ctx_t *cctx);
static void zlv_resolver_rbtree_insert_value(zlv_rbtree_node_t *temp, zlv_rbtree_node_t *node,
                                             zlv_rbtree_node_t *sentinel);
static void zlv_resolver_rbtree_insert_addr6_value(zlv_rbtree_node_t *temp, zlv_rbtree_node_t *node,
                                                   zlv_rbtree_node_t *sentinel);

// The absolute time until which a failure may be remembered by the caller: the configured `valid=`
// seconds, or 10 seconds when none (or zero) was given. At time 1000 without `valid=` this is
// 1010.
static inline zlv_time_t
zlv_resolver_failure_valid(zlv_resolver_t *r)
{
    return zlv_time() + (r->valid ? r->valid : 10);
}

// The one resend timer is shared by four queues, so both arming and stopping it depend on all of
// them. The lookup functions must ask this before they insert their own node; asked afterwards, it
// would be false and the timer would not be armed.
static bool
zlv_resolver_resend_empty(zlv_resolver_t *r)
{
    return zlv_queue_empty(&r->name_resend_queue) && zlv_queue_empty(&r->srv_resend_queue)
           && zlv_queue_empty(&r->addr_resend_queue) && zlv_queue_empty(&r->addr6_resend_queue);
}

// Returns nullptr after logging for a bad word, or silently when memory runs out. With n == 0 the
// resolver is created without name servers, and zlv_resolve_start then answers ZLV_NO_RESOLVER for
// anything but a literal IPv4 address.
zlv_resolver_t *
zlv_resolver_create(zlv_conf_t *cf, zlv_str_t *names, zlv_uint_t n)
{
    auto *r = (zlv_resolver_t *) zlv_pcalloc(cf->pool, sizeof(zlv_resolver_t));
    if (r == nullptr) {
        return nullptr;
    }

    r->event = (zlv_event_t *) zlv_pcalloc(cf->pool, sizeof(zlv_event_t));
    if (r->event == nullptr) {
        return nullptr;
    }

    if (zlv_array_init(&r->connections, cf->pool, n ? n : 1, sizeof(zlv_resolver_connection_t))
        != ZLV_OK)
    {
        return nullptr;
    }

    // Names and SRV names are keyed by a hash, so their insert function must break ties by
    // comparing names; IPv6 addresses do the same with their 16 bytes. An IPv4 address is itself
    // the key, so the plain insert is enough.
    zlv_rbtree_init(&r->name_rbtree, &r->name_sentinel, zlv_resolver_rbtree_insert_value);
    zlv_rbtree_init(&r->srv_rbtree, &r->srv_sentinel, zlv_resolver_rbtree_insert_value);
    zlv_rbtree_init(&r->addr_rbtree, &r->addr_sentinel, zlv_rbtree_insert_value);
    zlv_rbtree_init(&r->addr6_rbtree, &r->addr6_sentinel, zlv_resolver_rbtree_insert_addr6_value);

    zlv_queue_init(&r->name_resend_queue);
    zlv_queue_init(&r->srv_resend_queue);
    zlv_queue_init(&r->addr_resend_queue);
    zlv_queue_init(&r->addr6_resend_queue);
    zlv_queue_init(&r->name_expire_queue);
    zlv_queue_init(&r->srv_expire_queue);
    zlv_queue_init(&r->addr_expire_queue);
    zlv_queue_init(&r->addr6_expire_queue);

    // The resolver is whole from here on, so the cleanup may run.
    zlv_pool_cleanup_t *cln = zlv_pool_cleanup_add(cf->pool, 0);
    if (cln == nullptr) {
        return nullptr;
    }

    cln->handler = zlv_resolver_cleanup;
    cln->data = r;

    // The log is set before the next possible return, because the cleanup is already registered
    // and uses it even when one of the words below is rejected.
    r->log = &cf->cycle->new_log;
    r->ident = -1;

    r->event->handler = zlv_resolver_resend_handler;
    r->event->data = r;
    r->event->log = r->log;
    r->event->cancelable = 1;

    r->ipv4 = 1;
    r->ipv6 = 1;
    // These times are in seconds and are multiplied by 1000 where a timer is armed. The resend
    // timeout must stay above zero: zlv_resolver_resend puts a node back with this delay and loops
    // until the oldest node is no longer due.
    r->resend_timeout = 5;
    r->tcp_timeout = 5;
    r->expire = 30;
    r->valid = 0;
    r->log_level = ZLV_LOG_ERR;

    for (zlv_uint_t i = 0; i < n; i++) {
        zlv_str_t *w = &names[i];

        // A bare "valid=" is not longer than 6 bytes, so it does not match here and goes on to be
        // parsed as a server address, as does a bare "ipv4=" or "ipv6=" below.
        if (w->len > 6 && zlv_strncmp(w->data, "valid=", 6) == 0) {
            zlv_str_t s = {w->len - 6, w->data + 6};
            zlv_int_t t = zlv_parse_time(&s, 1);

            if (t == ZLV_ERROR) {
                zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "invalid parameter: %V", w);
                return nullptr;
            }

            r->valid = t;
            continue;
        }

        if (w->len > 5
            && (zlv_strncmp(w->data, "ipv4=", 5) == 0 || zlv_strncmp(w->data, "ipv6=", 5) == 0)) {
            zlv_str_t v = {w->len - 5, w->data + 5};
            unsigned on;

            if (v.len == 2 && zlv_strncmp(v.data, "on", 2) == 0) {
                on = 1;
            } else if (v.len == 3 && zlv_strncmp(v.data, "off", 3) == 0) {
                on = 0;
            } else {
                zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "invalid parameter: %V", w);
                return nullptr;
            }

            // Both prefixes differ only in their fourth byte, so index 3 tells "ipv4=" from
            // "ipv6=".
            if (w->data[3] == '4') {
                r->ipv4 = on;
            } else {
                r->ipv6 = on;
            }
            continue;
        }

        zlv_url_t u{};
        u.url = *w;
        u.default_port = 53;

        if (zlv_parse_url(cf->pool, &u) != ZLV_OK) {
            if (u.err) {
                zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "%s in resolver \"%V\"", u.err, &u.url);
            }
            return nullptr;
        }

        // One word may stand for several addresses, when a host name resolves to more than one.
        // Each becomes a server of its own, so the round robin counts addresses and not words.
        auto *rec = (zlv_resolver_connection_t *) zlv_array_push_n(&r->connections, u.naddrs);
        if (rec == nullptr) {
            return nullptr;
        }

        zlv_memzero(rec, u.naddrs * sizeof(zlv_resolver_connection_t));

        for (zlv_uint_t j = 0; j < u.naddrs; j++) {
            rec[j].sockaddr = u.addrs[j].sockaddr;
            rec[j].socklen = u.addrs[j].socklen;
            rec[j].server = u.addrs[j].name;
            rec[j].resolver = r;
        }
    }

    if (!r->ipv4 && !r->ipv6) {
        zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "\"ipv4\" and \"ipv6\" cannot both be \"off\"");
        return nullptr;
    }

    // Reached when the words held nothing but parameters, for example a lone "valid=30s". No words
    // at all is accepted.
    if (n && r->connections.nelts == 0) {
        zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "no name servers defined");
        return nullptr;
    }

    return r;
}

// Frees the requests still waiting on a node, without their handlers.
static void
zlv_resolver_free_waiting(zlv_resolver_node_t *rn)
{
    zlv_resolver_ctx_t *ctx = rn->waiting;
    rn->waiting = nullptr;

    while (ctx) {
        zlv_resolver_ctx_t *next = ctx->next;

        // The timer must be out of the event tree before its event is freed, or the timer code
        // would later touch freed memory.
        if (ctx->event) {
            if (ctx->event->timer_set) {
                zlv_event_del_timer(ctx->event);
            }
            zlv_free(ctx->event);
        }

        zlv_free(ctx);
        ctx = next;
    }
}

static void
zlv_resolver_cleanup_tree(zlv_resolver_t *r, zlv_rbtree_t *tree)
{
    // Takes the smallest node again and again instead of walking the tree, since each deletion
    // rebalances it. A node is also linked in a resend or expire queue, and it has to leave both
    // structures before its memory goes.
    while (tree->root != tree->sentinel) {
        auto *rn = (zlv_resolver_node_t *) zlv_rbtree_min(tree->root, tree->sentinel);

        zlv_queue_remove(&rn->queue);
        zlv_rbtree_delete(tree, &rn->node);
        zlv_resolver_free_waiting(rn);
        zlv_resolver_free_node(r, rn);
    }
}

static void
zlv_resolver_cleanup(void *data)
{
    auto *r = (zlv_resolver_t *) data;

    zlv_log_debug(ZLV_LOG_DEBUG_CORE, r->log, 0, "cleanup resolver");

    zlv_resolver_cleanup_tree(r, &r->name_rbtree);
    zlv_resolver_cleanup_tree(r, &r->srv_rbtree);
    zlv_resolver_cleanup_tree(r, &r->addr_rbtree);
    zlv_resolver_cleanup_tree(r, &r->addr6_rbtree);

    if (r->event->timer_set) {
        zlv_event_del_timer(r->event);
    }

    zlv_resolver_close_connections(r);
}

// Returns one of four things: `temp` itself, already answered, when its name is a literal IPv4
// address; ZLV_NO_RESOLVER when there are no servers; nullptr when memory runs out; or a new
// zeroed request on the heap. Only the last is freed by the done function. Passing nullptr for
// `temp` skips the literal check.
zlv_resolver_ctx_t *
zlv_resolve_start(zlv_resolver_t *r, zlv_resolver_ctx_t *temp)
{
    if (temp) {
        zlv_in_addr_t addr = zlv_inet_addr(temp->name.data, temp->name.len);

        if (addr != ZLV_INADDR_NONE) {
            temp->resolver = r;
            temp->state = ZLV_OK;
            temp->naddrs = 1;
            // The answer points into the request itself, so `temp` must stay where it is until its
            // handler has run.
            temp->addrs = &temp->addr;
            temp->addr.sockaddr = (w32_sockaddr *) &temp->sin;
            temp->addr.socklen = sizeof(w32_sockaddr_in);
            zlv_memzero(&temp->sin, sizeof(w32_sockaddr_in));
            temp->sin.sin_family = W32_AF_INET;
            temp->sin.sin_addr.s_addr = addr;
            // Marks a request whose storage belongs to the caller: zlv_resolve_name calls its
            // handler at once, and zlv_resolve_name_done returns without freeing anything.
            temp->quick = 1;

            return temp;
        }
    }

    if (r->connections.nelts == 0) {
        return ZLV_NO_RESOLVER;
    }

    auto *ctx = (zlv_resolver_ctx_t *) zlv_calloc(sizeof(zlv_resolver_ctx_t), r->log);

    if (ctx) {
        ctx->resolver = r;
        ctx->ident = -1;
    }

    return ctx;
}

static zlv_int_t
zlv_resolver_add_timeout(zlv_resolver_ctx_t *ctx)
{
    // A request that already has an event keeps it, so its first deadline holds when it passes
    // here again, for instance after following a CNAME. A timeout of 0 means that the request
    // waits without a limit.
    if (ctx->event || ctx->timeout == 0) {
        return ZLV_OK;
    }

    auto *ev = (zlv_event_t *) zlv_calloc(sizeof(zlv_event_t), ctx->resolver->log);
    if (ev == nullptr) {
        return ZLV_ERROR;
    }

    ev->handler = zlv_resolver_timeout_handler;
    ev->data = ctx;
    ev->log = ctx->resolver->log;
    ev->cancelable = ctx->cancelable;
    ctx->event = ev;

    zlv_event_add_timer(ev, ctx->timeout);

    return ZLV_OK;
}

// The request stays chained on its node here. The done function called for it sees
// ZLV_RESOLVE_TIMEDOUT and unlinks it, so the state must be set before the handler runs.
static void
zlv_resolver_timeout_handler(zlv_event_t *ev)
{
    auto *ctx = (zlv_resolver_ctx_t *) ev->data;

    ctx->state = ZLV_RESOLVE_TIMEDOUT;
    ctx->handler(ctx);
}

// Releases the request and its timeout only. The caller must first have unlinked it from its node
// and released its SRV targets, as zlv_resolve_name_done does.
static void
zlv_resolver_free_request(zlv_resolver_ctx_t *ctx)
{
    if (ctx->event) {
        if (ctx->event->timer_set) {
            zlv_event_del_timer(ctx->event);
        }
        zlv_free(ctx->event);
    }

    zlv_free(ctx);
}

// Arms the timeouts of a whole chain; nothing is left armed on failure
// that was not armed before.
static zlv_int_t
zlv_resolver_chain_timeouts(zlv_resolver_ctx_t *ctx)
{
    for (zlv_resolver_ctx_t *c = ctx; c; c = c->next) {
        if (zlv_resolver_add_timeout(c) != ZLV_OK) {
            return ZLV_ERROR;
        }
    }

    return ZLV_OK;
}

static zlv_resolver_ctx_t *
zlv_resolver_chain_last(zlv_resolver_ctx_t *ctx)
{
    while (ctx->next) {
        ctx = ctx->next;
    }
    return ctx;
}

// Takes over the request. On ZLV_ERROR it has been freed without its handler being called; on
// ZLV_OK the handler may already have run and ended it. In both cases the caller must not touch
// the request afterwards unless it knows that it is still waiting.
zlv_int_t
zlv_resolve_name(zlv_resolver_ctx_t *ctx)
{
    zlv_resolver_t *r = ctx->resolver;

    // One trailing dot is dropped, so that the absolute and the plain form of a name share a cache
    // node.
    if (ctx->name.len > 0 && ctx->name.data[ctx->name.len - 1] == '.') {
        ctx->name.len--;
    }

    zlv_log_debug(ZLV_LOG_DEBUG_CORE, r->log, 0, "resolve: \"%V\"", &ctx->name);

    if (ctx->quick) {
        ctx->handler(ctx);
        return ZLV_OK;
    }

    // A copy of the length and pointer, since following a CNAME redirects it into a node's memory.
    // ctx->name keeps naming what was asked for, and `tmp` below is still there to be freed. The
    // bytes are shared, though: without a service, lowercasing the name changes the caller's
    // buffer.
    zlv_str_t name = ctx->name;
    u_char *tmp = nullptr;

    if (ctx->service.len) {
        // "_service._tcp.name" unless the service is written out in full.
        bool full =
            zlv_strlchr(ctx->service.data, ctx->service.data + ctx->service.len, '.') != nullptr;
        // The added bytes are "_" and "._tcp." (7) for a short service, or one joining dot for a
        // full one. Service "http" with an 11-byte name takes 4 + 11 + 7 = 22 bytes. There is no
        // terminating NUL; the length is carried in `name`.
        size_t len = ctx->service.len + ctx->name.len + (full ? 1 : 7);

        tmp = (u_char *) zlv_alloc(len, r->log);
        if (tmp == nullptr) {
            zlv_resolver_free_request(ctx);
            return ZLV_ERROR;
        }

        u_char *p = tmp;
        if (full) {
            p = zlv_cpymem(p, ctx->service.data, ctx->service.len);
            *p++ = '.';
        } else {
            *p++ = '_';
            p = zlv_cpymem(p, ctx->service.data, ctx->service.len);
            p = zlv_cpymem(p, "._tcp.", 6);
        }
        p = zlv_cpymem(p, ctx->name.data, ctx->name.len);

        name.len = (size_t) (p - tmp);
        name.data = tmp;
    }

    ctx->next = nullptr;

    zlv_int_t rc = zlv_resolve_name_locked(r, ctx, &name);

    zlv_free(tmp);

    if (rc == ZLV_OK) {
        return ZLV_OK;
    }

    zlv_resolver_free_request(ctx);

    return ZLV_ERROR;
}

// Serves a whole chain of requests for one name, `ctx` being its head. Each round of the loop
// looks up one name: a cached CNAME replaces *name and goes round again, everything else returns.
// On ZLV_ERROR no handler has been called and the chain still belongs to the caller, which is why
// zlv_resolve_name frees it.
zlv_int_t
zlv_resolve_name_locked(zlv_resolver_t *r, zlv_resolver_ctx_t *ctx, zlv_str_t *name)
{
    bool srv = ctx->service.len != 0;

    zlv_rbtree_t *tree = srv ? &r->srv_rbtree : &r->name_rbtree;
    zlv_queue_t *resend_queue = srv ? &r->srv_resend_queue : &r->name_resend_queue;
    zlv_queue_t *expire_queue = srv ? &r->srv_expire_queue : &r->name_expire_queue;

    for (;;) {
        // The hash and the byte comparison are both case sensitive, so names have to be lowercased
        // before the lookup to be found again in any spelling.
        zlv_strlow(name->data, name->data, name->len);

        uint32_t hash = zlv_crc32_short(name->data, name->len);
        zlv_resolver_node_t *rn = zlv_resolver_lookup_name(r, tree, name, hash);
        zlv_time_t now = zlv_time();

        // A node being asked for has `valid` set to 0, so it fails this test and falls through to
        // the waiting case below.
        if (rn && rn->valid >= now) {
            zlv_log_debug(ZLV_LOG_DEBUG_CORE, r->log, 0, "resolve cached");

            // Moving the node to the head with a new `expire` keeps the queue ordered by age. It
            // also keeps the node alive while handlers run below: they may call the done function,
            // which evicts nodes whose time has passed.
            zlv_queue_remove(&rn->queue);
            rn->expire = now + r->expire;
            zlv_queue_insert_head(expire_queue, &rn->queue);

            // One address family may have been answered while the other is still awaited. The
            // marker is not a count, so it is taken as zero addresses.
            zlv_uint_t naddrs = rn->naddrs == ZLV_RESOLVER_AWAITED ? 0 : rn->naddrs;
            zlv_uint_t naddrs6 = rn->naddrs6 == ZLV_RESOLVER_AWAITED ? 0 : rn->naddrs6;

            if (naddrs + naddrs6) {
                zlv_resolver_addr_t *addrs = nullptr;

                // A single IPv4 address needs no allocated list: with `addrs` null,
                // zlv_resolver_hand_addrs builds it inside each request. A single IPv6 address
                // does go through the export.
                if (!(naddrs == 1 && naddrs6 == 0)) {
                    addrs = zlv_resolver_export(r, rn, 1);
                    if (addrs == nullptr) {
                        return ZLV_ERROR;
                    }
                }

                // Requests still waiting on the node are appended and served by the same answer.
                // The node's chain is emptied first, as the handlers may end those requests.
                zlv_resolver_chain_last(ctx)->next = rn->waiting;
                rn->waiting = nullptr;

                zlv_resolver_hand_addrs(rn, ctx, addrs, naddrs + naddrs6);

                zlv_free(addrs);
                return ZLV_OK;
            }

            if (rn->nsrvs) {
                zlv_resolver_chain_last(ctx)->next = rn->waiting;
                rn->waiting = nullptr;

                do {
                    // The next link is read first because zlv_resolver_resolve_srv_names may run
                    // the request's handler, which may free the request.
                    zlv_resolver_ctx_t *next = ctx->next;
                    zlv_resolver_resolve_srv_names(ctx, rn);
                    ctx = next;
                } while (ctx);

                return ZLV_OK;
            }

            // A CNAME: followed by the whole chain while steps are left.
            if (ctx->recursion++ < ZLV_RESOLVER_MAX_RECURSION) {
                for (zlv_resolver_ctx_t *c = ctx->next; c; c = c->next) {
                    c->recursion++;
                }

                name->len = rn->cnlen;
                name->data = rn->u.cname;
                continue;
            }

            zlv_resolver_chain_last(ctx)->next = rn->waiting;
            rn->waiting = nullptr;

            zlv_time_t valid = zlv_resolver_failure_valid(r);

            do {
                zlv_resolver_ctx_t *next = ctx->next;
                ctx->state = ZLV_RESOLVE_NXDOMAIN;
                ctx->valid = valid;
                ctx->handler(ctx);
                ctx = next;
            } while (ctx);

            return ZLV_OK;
        }

        // A query for this name is already in flight, so no other is sent. The new chain goes in
        // front of the old one, and the loop below stops at last->next so that only the newcomers
        // are marked. Timeouts come first: when one cannot be made, nothing has been linked yet.
        if (rn && rn->waiting) {
            if (zlv_resolver_chain_timeouts(ctx) != ZLV_OK) {
                return ZLV_ERROR;
            }

            zlv_resolver_ctx_t *last = zlv_resolver_chain_last(ctx);
            last->next = rn->waiting;
            rn->waiting = ctx;

            for (zlv_resolver_ctx_t *c = ctx; c != last->next; c = c->next) {
                c->state = ZLV_AGAIN;
                c->async = 1;
                c->node = rn;
            }

            return ZLV_OK;
        }

        if (rn) {
            // Expired (or abandoned while asked for): reused.
            zlv_queue_remove(&rn->queue);
            zlv_resolver_free_node_data(r, rn);

        } else {
            // The node stores the length in 16 bits: a name of 65536 bytes would be recorded with
            // length 0.
            if (name->len > 0xffff) {
                goto nxdomain;
            }

            rn = (zlv_resolver_node_t *) zlv_calloc(sizeof(zlv_resolver_node_t), r->log);
            if (rn == nullptr) {
                return ZLV_ERROR;
            }

            rn->name = (u_char *) zlv_alloc(name->len ? name->len : 1, r->log);
            if (rn->name == nullptr) {
                zlv_free(rn);
                return ZLV_ERROR;
            }

            // A CNAME to the root leaves an empty name without a buffer.
            if (name->len) {
                zlv_memcpy(rn->name, name->data, name->len);
            }
            rn->nlen = (u_short) name->len;
            rn->node.key = hash;

            zlv_rbtree_insert(tree, &rn->node);
        }

        {
            zlv_int_t rc = srv ? zlv_resolver_create_srv_query(r, rn, name)
                               : zlv_resolver_create_name_query(r, rn, name);

            // The node can be freed without touching a queue here: a new one was not linked yet
            // and a reused one has just been unlinked. The request chain is left to the caller,
            // since `waiting` is not set until the end.
            if (rc == ZLV_ERROR) {
                zlv_rbtree_delete(tree, &rn->node);
                zlv_resolver_free_node(r, rn);
                return ZLV_ERROR;
            }

            if (rc == ZLV_DECLINED) {
                zlv_rbtree_delete(tree, &rn->node);
                zlv_resolver_free_node(r, rn);
                goto nxdomain;
            }
        }

        // Spreads new lookups over the servers in turn: with three servers, successive nodes start
        // at 0, 1, 2, 0. The node remembers its own index, from which the resends go on.
        rn->last_connection = r->last_connection++;
        if (r->last_connection == r->connections.nelts) {
            r->last_connection = 0;
        }

        // The marker says which answers are outstanding. An SRV lookup sends one query and uses
        // the IPv4 slot for it whatever `ipv4=` says; a name lookup marks each enabled family. A
        // disabled family is 0, so nothing waits for it.
        rn->naddrs = (srv || r->ipv4) ? ZLV_RESOLVER_AWAITED : 0;
        rn->naddrs6 = (!srv && r->ipv6) ? ZLV_RESOLVER_AWAITED : 0;
        rn->tcp = 0;
        rn->tcp6 = 0;
        rn->nsrvs = 0;

        if (zlv_resolver_send_query(r, rn) != ZLV_OK) {
            // The next name server, once, whatever it answers.
            if (++rn->last_connection == r->connections.nelts) {
                rn->last_connection = 0;
            }
            (void) zlv_resolver_send_query(r, rn);
        }

        if (zlv_resolver_chain_timeouts(ctx) != ZLV_OK) {
            zlv_rbtree_delete(tree, &rn->node);
            zlv_resolver_free_node(r, rn);
            return ZLV_ERROR;
        }

        if (zlv_resolver_resend_empty(r)) {
            zlv_event_add_timer(r->event, (zlv_msec_t) (r->resend_timeout * 1000));
        }

        rn->expire = zlv_time() + r->resend_timeout;
        zlv_queue_insert_head(resend_queue, &rn->queue);

        rn->code = 0;
        rn->cnlen = 0;
        // Zero keeps later lookups from taking the node for a cached answer until a reply sets a
        // real validity time.
        rn->valid = 0;
        rn->ttl = 0xffffffff;
        rn->waiting = ctx;

        for (zlv_resolver_ctx_t *c = ctx; c; c = c->next) {
            c->state = ZLV_AGAIN;
            c->async = 1;
            c->node = rn;
        }

        return ZLV_OK;

    nxdomain:
        // A name that no query can carry: nothing is asked, nothing cached.
        do {
            zlv_resolver_ctx_t *next = ctx->next;
            ctx->state = ZLV_RESOLVE_NXDOMAIN;
            ctx->valid = 0;
            // The request was never linked to a node, and the pointer is cleared in case it still
            // holds one from before.
            ctx->node = nullptr;
            ctx->handler(ctx);
            ctx = next;
        } while (ctx);

        return ZLV_OK;
    }
}

// Finds the name of an address, with the same cases as the name lookup: cached, in flight, or to
// be asked. It owns the request from the start and frees it on each ZLV_ERROR return, without
// calling the handler.
zlv_int_t
zlv_resolve_addr(zlv_resolver_ctx_t *ctx)
{
    zlv_resolver_t *r = ctx->resolver;
    zlv_resolver_addr_t *addr = &ctx->addr;

    zlv_rbtree_t *tree;
    zlv_queue_t *resend_queue, *expire_queue;
    zlv_resolver_node_t *rn;
    zlv_in_addr_t key4 = 0;
    uint32_t hash = 0;
    const w32_in6_addr *a6 = nullptr;

    ctx->next = nullptr;

    if (addr->sockaddr->sa_family == W32_AF_INET6) {
        a6 = &((w32_sockaddr_in6 *) addr->sockaddr)->sin6_addr;
        hash = zlv_crc32_short(a6->w32_s6_addr, 16);
        rn = zlv_resolver_lookup_addr6(r, a6, hash);
        tree = &r->addr6_rbtree;
        resend_queue = &r->addr6_resend_queue;
        expire_queue = &r->addr6_expire_queue;
    } else {
        auto *b = (const u_char *) &((w32_sockaddr_in *) addr->sockaddr)->sin_addr.s_addr;
        // The bytes in network order become one number: 1, 2, 3, 4 give 0x01020304. The insertion
        // below must use the same value, as the lookup compares nothing but this key.
        key4 = ((uint32_t) b[0] << 24) | ((uint32_t) b[1] << 16) | ((uint32_t) b[2] << 8) | b[3];
        rn = zlv_resolver_lookup_addr(r, key4);
        tree = &r->addr_rbtree;
        resend_queue = &r->addr_resend_queue;
        expire_queue = &r->addr_expire_queue;
    }

    zlv_time_t now = zlv_time();

    if (rn && rn->valid >= now) {
        zlv_log_debug(ZLV_LOG_DEBUG_CORE, r->log, 0, "resolve cached");

        zlv_queue_remove(&rn->queue);
        rn->expire = now + r->expire;
        zlv_queue_insert_head(expire_queue, &rn->queue);

        u_char *copy = nullptr;

        // The handler gets a copy because the node's name belongs to the cache. The copy is freed
        // right after the handler returns, so a handler that needs the name longer must duplicate
        // it. An empty name is passed as a null pointer with length 0.
        if (rn->nlen) {
            copy = (u_char *) zlv_alloc(rn->nlen, r->log);
            if (copy == nullptr) {
                zlv_resolver_free_request(ctx);
                return ZLV_ERROR;
            }
            zlv_memcpy(copy, rn->name, rn->nlen);
        }

        ctx->name.len = rn->nlen;
        ctx->name.data = copy;
        ctx->state = ZLV_OK;
        ctx->valid = rn->valid;

        ctx->handler(ctx);

        zlv_free(copy);
        return ZLV_OK;
    }

    if (rn && rn->waiting) {
        if (zlv_resolver_add_timeout(ctx) != ZLV_OK) {
            zlv_resolver_free_request(ctx);
            return ZLV_ERROR;
        }

        ctx->next = rn->waiting;
        rn->waiting = ctx;
        ctx->state = ZLV_AGAIN;
        ctx->async = 1;
        ctx->node = rn;

        return ZLV_OK;
    }

    if (rn) {
        zlv_queue_remove(&rn->queue);
        zlv_resolver_free_node_data(r, rn);
        // In the address trees the name is the answer and not the key, so it goes with the old
        // data. zlv_resolver_free_node_data leaves it alone, since for name nodes it is the key.
        zlv_free(rn->name);
        rn->name = nullptr;

    } else {
        rn = (zlv_resolver_node_t *) zlv_calloc(sizeof(zlv_resolver_node_t), r->log);
        if (rn == nullptr) {
            zlv_resolver_free_request(ctx);
            return ZLV_ERROR;
        }

        if (a6) {
            rn->addr6 = *a6;
            rn->node.key = hash;
        } else {
            rn->node.key = key4;
        }

        zlv_rbtree_insert(tree, &rn->node);
    }

    if (zlv_resolver_create_addr_query(r, rn, addr) != ZLV_OK) {
        zlv_rbtree_delete(tree, &rn->node);
        zlv_resolver_free_node(r, rn);
        zlv_resolver_free_request(ctx);
        return ZLV_ERROR;
    }

    rn->last_connection = r->last_connection++;
    if (r->last_connection == r->connections.nelts) {
        r->last_connection = 0;
    }

    // Only the one PTR query, which sits in `query`.
    rn->naddrs = ZLV_RESOLVER_AWAITED;
    // With the marker in both counters, zlv_resolver_free_node_data does not take the node's
    // unions for address arrays.
    rn->naddrs6 = ZLV_RESOLVER_AWAITED;
    rn->tcp = 0;
    rn->tcp6 = 0;
    rn->nsrvs = 0;
    rn->name = nullptr;
    rn->nlen = 0;

    if (zlv_resolver_send_query(r, rn) != ZLV_OK) {
        if (++rn->last_connection == r->connections.nelts) {
            rn->last_connection = 0;
        }
        (void) zlv_resolver_send_query(r, rn);
    }

    if (zlv_resolver_add_timeout(ctx) != ZLV_OK) {
        zlv_rbtree_delete(tree, &rn->node);
        zlv_resolver_free_node(r, rn);
        zlv_resolver_free_request(ctx);
        return ZLV_ERROR;
    }

    if (zlv_resolver_resend_empty(r)) {
        zlv_event_add_timer(r->event, (zlv_msec_t) (r->resend_timeout * 1000));
    }

    rn->expire = zlv_time() + r->resend_timeout;
    zlv_queue_insert_head(resend_queue, &rn->queue);

    rn->code = 0;
    rn->cnlen = 0;
    rn->valid = 0;
    rn->ttl = 0xffffffff;
    rn->waiting = ctx;

    ctx->state = ZLV_AGAIN;
    ctx->async = 1;
    ctx->node = rn;

    return ZLV_OK;
}

// Evicts at most two nodes from the tail of an expire queue, only those
// whose time has passed.
static void
zlv_resolver_expire(zlv_resolver_t *r, zlv_rbtree_t *tree, zlv_queue_t *queue)
{
    zlv_time_t now = zlv_time();

    // New and reused answers go in at the head, so the oldest is at the tail and the first one
    // still in time ends the search. Two evictions for each finished request let the cache shrink
    // while the work per call stays bounded.
    for (int i = 0; i < 2; i++) {
        if (zlv_queue_empty(queue)) {
            return;
        }

        auto *rn = zlv_queue_data(zlv_queue_last(queue), zlv_resolver_node_t, queue);

        if (now <= rn->expire) {
            return;
        }

        zlv_log_debug(ZLV_LOG_DEBUG_CORE, r->log, 0, "resolver expire \"%*s\"", (size_t) rn->nlen,
                      rn->name);

        zlv_queue_remove(&rn->queue);
        zlv_rbtree_delete(tree, &rn->node);
        zlv_resolver_free_node(r, rn);
    }
}

// Unlinks a request from the node it waits on.
static void
zlv_resolver_cancel(zlv_resolver_t *r, zlv_resolver_ctx_t *ctx, const zlv_str_t *what)
{
    zlv_resolver_node_t *rn = ctx->node;

    // Walks the links and not the requests, so that removing the first one needs no special case.
    // A node left without requests stays in its resend queue, where the timer removes it or a new
    // lookup reuses it.
    if (rn) {
        for (zlv_resolver_ctx_t **p = &rn->waiting; *p; p = &(*p)->next) {
            if (*p == ctx) {
                *p = ctx->next;
                ctx->node = nullptr;
                return;
            }
        }
    }

    zlv_log_error(ZLV_LOG_ALERT, r->log, 0, "could not cancel %V resolving", what);
}

static void
zlv_resolver_end(zlv_resolver_t *r, zlv_resolver_ctx_t *ctx)
{
    zlv_resolver_free_request(ctx);

    // Once no node waits for an answer the timer has nothing to do. The next lookup that has to
    // ask arms it again.
    if (zlv_resolver_resend_empty(r) && r->event->timer_set) {
        zlv_event_del_timer(r->event);
    }
}

// Ends a request in any state, from inside its handler or before it was called. The order matters:
// the targets of an SRV lookup are ended first, then the request is unlinked from its node, and it
// is freed last.
void
zlv_resolve_name_done(zlv_resolver_ctx_t *ctx)
{
    if (ctx->quick) {
        return;
    }

    zlv_resolver_t *r = ctx->resolver;

    if (ctx->event && ctx->event->timer_set) {
        zlv_event_del_timer(ctx->event);
    }

    // Ends the targets still being resolved and frees the addresses of those that finished. The
    // pointer is cleared before the call so that no finished child can be reached through the
    // parent.
    if (ctx->srvs) {
        for (zlv_uint_t i = 0; i < ctx->nsrvs; i++) {
            if (ctx->srvs[i].ctx) {
                zlv_resolver_ctx_t *cctx = ctx->srvs[i].ctx;
                ctx->srvs[i].ctx = nullptr;
                zlv_resolve_name_done(cctx);
            }

            zlv_free(ctx->srvs[i].addrs);
        }

        zlv_free(ctx->srvs);
        ctx->srvs = nullptr;
    }

    // Only in these two states is the request still chained on a node. After an answer the chain
    // was already detached, and looking for the request would log a false alert.
    if (ctx->state == ZLV_AGAIN || ctx->state == ZLV_RESOLVE_TIMEDOUT) {
        zlv_resolver_cancel(r, ctx, &ctx->name);
    }

    if (ctx->service.len) {
        zlv_resolver_expire(r, &r->srv_rbtree, &r->srv_expire_queue);
    } else {
        zlv_resolver_expire(r, &r->name_rbtree, &r->name_expire_queue);
    }

    zlv_resolver_end(r, ctx);
}

void
zlv_resolve_addr_done(zlv_resolver_ctx_t *ctx)
{
    zlv_resolver_t *r = ctx->resolver;

    if (ctx->event && ctx->event->timer_set) {
        zlv_event_del_timer(ctx->event);
    }

    bool ipv6 = ctx->addr.sockaddr->sa_family == W32_AF_INET6;

    // The text of the address is made only for the alert that the cancelling may log. The chain is
    // searched by the request's pointer, not by this text.
    if (ctx->state == ZLV_AGAIN || ctx->state == ZLV_RESOLVE_TIMEDOUT) {
        u_char text[ZLV_SOCKADDR_STRLEN];
        zlv_str_t what;

        what.len = zlv_sock_ntop(ctx->addr.sockaddr, ctx->addr.socklen, text, sizeof(text), 0);
        what.data = text;

        zlv_resolver_cancel(r, ctx, &what);
    }

    if (ipv6) {
        zlv_resolver_expire(r, &r->addr6_rbtree, &r->addr6_expire_queue);
    } else {
        zlv_resolver_expire(r, &r->addr_rbtree, &r->addr_expire_queue);
    }

    zlv_resolver_end(r, ctx);
}

// One resend queue: seconds until its oldest node is due, or 0.
static zlv_time_t
zlv_resolver_resend(zlv_resolver_t *r, zlv_rbtree_t *tree, zlv_queue_t *queue)
{
    zlv_time_t now = zlv_time();

    // Handles the due nodes from the tail, oldest first. A node with requests goes to the next
    // server and back to the head with `expire` in the future; one without requests is removed.
    // `now` is read once, so the loop ends when it meets a node that it has just put back.
    for (;;) {
        if (zlv_queue_empty(queue)) {
            return 0;
        }

        auto *rn = zlv_queue_data(zlv_queue_last(queue), zlv_resolver_node_t, queue);

        // A node is due once its time is reached, so the result is at least 1 here. That leaves 0
        // free to mean an empty queue.
        if (now < rn->expire) {
            return rn->expire - now;
        }

        zlv_log_debug(ZLV_LOG_DEBUG_CORE, r->log, 0, "resolver resend \"%*s\" %p",
                      (size_t) rn->nlen, rn->name, rn->waiting);

        zlv_queue_remove(&rn->queue);

        if (rn->waiting) {
            if (++rn->last_connection == r->connections.nelts) {
                rn->last_connection = 0;
            }

            (void) zlv_resolver_send_query(r, rn);

            rn->expire = now + r->resend_timeout;
            zlv_queue_insert_head(queue, &rn->queue);
            continue;
        }

        zlv_rbtree_delete(tree, &rn->node);
        zlv_resolver_free_node(r, rn);
    }
}

static void
zlv_resolver_resend_handler(zlv_event_t *ev)
{
    auto *r = (zlv_resolver_t *) ev->data;

    zlv_log_debug(ZLV_LOG_DEBUG_CORE, r->log, 0, "resolver resend handler");

    // All four queues are worked through before the timer is set, and the nearest due time wins:
    // results of 0, 3, 5 and 0 arm it for 3000 ms. If all are 0 it stays off until a lookup needs
    // it.
    zlv_time_t times[] = {
        zlv_resolver_resend(r, &r->name_rbtree, &r->name_resend_queue),
        zlv_resolver_resend(r, &r->srv_rbtree, &r->srv_resend_queue),
        zlv_resolver_resend(r, &r->addr_rbtree, &r->addr_resend_queue),
        zlv_resolver_resend(r, &r->addr6_rbtree, &r->addr6_resend_queue),
    };

    zlv_time_t timer = 0;

    for (zlv_time_t t : times) {
        if (t && (timer == 0 || t < timer)) {
            timer = t;
        }
    }

    if (timer) {
        zlv_event_add_timer(r->event, (zlv_msec_t) (timer * 1000));
    }
}

// Builds a list of the node's addresses that the caller frees with one zlv_free, or returns
// nullptr when memory runs out. With `rotate` the order varies from call to call to spread the
// load; without it IPv4 comes first, then IPv6, as stored.
zlv_resolver_addr_t *
zlv_resolver_export(zlv_resolver_t *r, zlv_resolver_node_t *rn, zlv_uint_t rotate)
{
    zlv_uint_t naddrs = rn->naddrs == ZLV_RESOLVER_AWAITED ? 0 : rn->naddrs;
    zlv_uint_t naddrs6 = rn->naddrs6 == ZLV_RESOLVER_AWAITED ? 0 : rn->naddrs6;
    zlv_uint_t n = naddrs + naddrs6;

    assert(n > 0);

    // The list and the socket addresses in one block, freed at once.
    auto *dst = (zlv_resolver_addr_t *) zlv_calloc(
        n * (sizeof(zlv_resolver_addr_t) + sizeof(zlv_sockaddr_t)), r->log);
    if (dst == nullptr) {
        return nullptr;
    }

    auto *sa = (zlv_sockaddr_t *) (dst + n);

    // `i` is the slot to fill and `j` the stored address to read, and both wrap around. With two
    // IPv4 addresses, one IPv6 address and a start at 2, IPv4 fills slots 2 and 0 and IPv6 goes on
    // at 1. Since `i` is carried over between the two loops, each slot is filled exactly once.
    zlv_uint_t i = rotate ? (zlv_uint_t) zlv_random() % n : 0;

    if (naddrs) {
        zlv_uint_t j = rotate ? (zlv_uint_t) zlv_random() % naddrs : 0;
        // A single address is stored in the node itself and several in an array, so the union must
        // be read according to the count.
        const zlv_in_addr_t *addr = naddrs == 1 ? &rn->u.addr : rn->u.addrs;

        for (zlv_uint_t d = naddrs; d; d--) {
            w32_sockaddr_in *sin = &sa[i].sockaddr_in;
            sin->sin_family = W32_AF_INET;
            sin->sin_addr.s_addr = addr[j++];
            dst[i].sockaddr = (w32_sockaddr *) sin;
            dst[i].socklen = sizeof(w32_sockaddr_in);

            if (j == naddrs) {
                j = 0;
            }
            if (++i == n) {
                i = 0;
            }
        }
    }

    if (naddrs6) {
        zlv_uint_t j = rotate ? (zlv_uint_t) zlv_random() % naddrs6 : 0;
        const w32_in6_addr *addr6 = naddrs6 == 1 ? &rn->u6.addr6 : rn->u6.addrs6;

        for (zlv_uint_t d = naddrs6; d; d--) {
            w32_sockaddr_in6 *sin6 = &sa[i].sockaddr_in6;
            sin6->sin6_family = W32_AF_INET6;
            sin6->sin6_addr = addr6[j++];
            dst[i].sockaddr = (w32_sockaddr *) sin6;
            dst[i].socklen = sizeof(w32_sockaddr_in6);

            if (j == naddrs6) {
                j = 0;
            }
            if (++i == n) {
                i = 0;
            }
        }
    }

    return dst;
}

// Turns an SRV answer into one child request for each target. From here on the parent waits on no
// node: its state is ZLV_OK, so ending it does not try to cancel, and its own timer is stopped
// because the children get the same timeout. Failures are reported through the parent's handler,
// after which the function must return at once.
void
zlv_resolver_resolve_srv_names(zlv_resolver_ctx_t *ctx, zlv_resolver_node_t *rn)
{
    zlv_resolver_t *r = ctx->resolver;
    zlv_uint_t n = rn->nsrvs;

    // The targets and their names in one block: the node may be evicted
    // while the targets are resolved.
    size_t size = n * sizeof(zlv_resolver_srv_name_t);
    for (zlv_uint_t i = 0; i < n; i++) {
        size += rn->u.srvs[i].name.len;
    }

    auto *srvs = (zlv_resolver_srv_name_t *) zlv_calloc(size, r->log);

    ctx->node = nullptr;
    ctx->state = ZLV_OK;
    ctx->valid = rn->valid;

    if (ctx->event && ctx->event->timer_set) {
        zlv_event_del_timer(ctx->event);
    }

    if (srvs == nullptr) {
        ctx->state = ZLV_ERROR;
        ctx->valid = zlv_resolver_failure_valid(r);
        ctx->handler(ctx);
        return;
    }

    auto *p = (u_char *) (srvs + n);

    for (zlv_uint_t i = 0; i < n; i++) {
        const zlv_resolver_srv_t *s = &rn->u.srvs[i];

        srvs[i].name.len = s->name.len;
        srvs[i].name.data = p;
        p = zlv_cpymem(p, s->name.data, s->name.len);
        srvs[i].priority = s->priority;
        srvs[i].weight = s->weight;
        srvs[i].port = s->port;
    }

    // The full count is set before any child starts. A cached target finishes inside
    // zlv_resolve_name and lowers it, so counting up as children start could reach zero too early
    // and report an incomplete answer.
    ctx->count = n;
    ctx->nsrvs = n;
    ctx->srvs = srvs;

    for (zlv_uint_t i = 0; i < n; i++) {
        zlv_resolver_ctx_t *cctx = zlv_resolve_start(r, nullptr);

        if (cctx == nullptr || cctx == ZLV_NO_RESOLVER) {
            ctx->state = ZLV_ERROR;
            ctx->valid = zlv_resolver_failure_valid(r);
            // Children started earlier are still recorded in `srvs`, so they are ended when the
            // handler ends the parent.
            ctx->handler(ctx);
            return;
        }

        cctx->name = srvs[i].name;
        cctx->handler = zlv_resolver_srv_names_handler;
        cctx->data = ctx;
        cctx->timeout = ctx->timeout;
        cctx->cancelable = ctx->cancelable;

        // Recorded before the start, because zlv_resolver_srv_names_handler finds its target by
        // this pointer and may run inside the call below.
        srvs[i].ctx = cctx;

        // The last target may finish at once, and its handler may end
        // ctx: nothing of ctx is touched after the last call.
        bool last = i + 1 == n;

        if (zlv_resolve_name(cctx) == ZLV_ERROR) {
            // zlv_resolve_name has already freed the child on an error. If the pointer stayed,
            // ending the parent would free it again.
            srvs[i].ctx = nullptr;
            ctx->state = ZLV_ERROR;
            ctx->valid = zlv_resolver_failure_valid(r);
            ctx->handler(ctx);
            return;
        }

        if (last) {
            return;
        }
    }
}

// Merges the targets' addresses into one list, grouped by priority, and calls the parent's handler
// once. Targets that failed to resolve are left out as long as others gave addresses, but a target
// in the ZLV_ERROR state fails the whole lookup.
static void
zlv_resolver_report_srv(zlv_resolver_t *r, zlv_resolver_ctx_t *ctx)
{
    zlv_resolver_srv_name_t *srvs = ctx->srvs;
    zlv_uint_t naddrs = 0;
    bool error = false, nxdomain = false;

    for (zlv_uint_t i = 0; i < ctx->nsrvs; i++) {
        naddrs += srvs[i].naddrs;
        if (srvs[i].state == ZLV_ERROR) {
            error = true;
        }
        if (srvs[i].state == ZLV_RESOLVE_NXDOMAIN) {
            nxdomain = true;
        }
    }

    if (error || naddrs == 0) {
        ctx->state = error ? ZLV_ERROR : (nxdomain ? ZLV_RESOLVE_NXDOMAIN : srvs[0].state);
        ctx->valid = zlv_resolver_failure_valid(r);
        ctx->handler(ctx);
        return;
    }

    auto *addrs = (zlv_resolver_addr_t *) zlv_calloc(naddrs * sizeof(zlv_resolver_addr_t), r->log);
    if (addrs == nullptr) {
        ctx->state = ZLV_ERROR;
        ctx->valid = zlv_resolver_failure_valid(r);
        ctx->handler(ctx);
        return;
    }

    zlv_uint_t k = 0;

    // A run consists of neighbours of equal priority, so `srvs` must arrive sorted by priority;
    // the addresses come out in that order.
    for (zlv_uint_t i = 0; i < ctx->nsrvs;) {
        // One run of equal priority: [i, j).
        zlv_uint_t j = i;
        uint64_t total = 0;

        while (j < ctx->nsrvs && srvs[j].priority == srvs[i].priority) {
            total += (uint64_t) srvs[j].weight * srvs[j].naddrs;
            j++;
        }

        zlv_uint_t first = i;

        if (total) {
            // Picks the target that leads the run, with a chance in proportion to its weight times
            // its addresses. Weights 10 and 20 with 1 and 2 addresses give shares 10 and 40: a
            // pick of 0 to 9 takes the first, 10 to 49 the second. The test of `total` avoids a
            // modulo by zero when all shares are 0, and then the run's first target leads.
            uint64_t pick = (uint64_t) zlv_random() % total;

            for (zlv_uint_t t = i; t < j; t++) {
                uint64_t w = (uint64_t) srvs[t].weight * srvs[t].naddrs;
                if (pick < w) {
                    first = t;
                    break;
                }
                pick -= w;
            }
        }

        for (zlv_uint_t m = 0; m < j - i; m++) {
            // Starts at the chosen target and wraps within the run. For a run of 2 to 4 with 4
            // chosen, the order is 4, 2, 3.
            zlv_resolver_srv_name_t *s = &srvs[i + (first - i + m) % (j - i)];

            for (zlv_uint_t a = 0; a < s->naddrs; a++) {
                addrs[k].sockaddr = s->addrs[a].sockaddr;
                addrs[k].socklen = s->addrs[a].socklen;
                addrs[k].name = s->name;
                addrs[k].priority = s->priority;
                addrs[k].weight = s->weight;
                k++;
            }
        }

        i = j;
    }

    assert(k == naddrs);

    ctx->state = ZLV_OK;
    ctx->naddrs = naddrs;
    ctx->addrs = addrs;

    ctx->handler(ctx);

    // Only the list is freed here, through the local pointer, as the handler may have ended the
    // request. The socket addresses it points to belong to `srvs` and go with the request, so a
    // handler must copy what it keeps.
    zlv_free(addrs);
}

// Runs when one target is done, successfully or not. It moves the result into the parent's entry,
// ends the child, and reports the parent when this was the last one.
static void
zlv_resolver_srv_names_handler(zlv_resolver_ctx_t *cctx)
{
    auto *ctx = (zlv_resolver_ctx_t *) cctx->data;
    zlv_resolver_t *r = ctx->resolver;
    zlv_resolver_srv_name_t *srv = nullptr;

    for (zlv_uint_t i = 0; i < ctx->nsrvs; i++) {
        if (ctx->srvs[i].ctx == cctx) {
            srv = &ctx->srvs[i];
            break;
        }
    }

    assert(srv != nullptr);

    ctx->count--;
    ctx->async |= cctx->async;

    // The child is ended below by this function, so the parent must forget it first or would end
    // it a second time.
    srv->ctx = nullptr;
    srv->state = cctx->state;

    if (cctx->state == ZLV_OK && cctx->naddrs) {
        // The merged answer is good only as long as its shortest-lived part: an SRV answer valid
        // until 1000 with a target valid until 900 ends at 900.
        if (cctx->valid < ctx->valid) {
            ctx->valid = cctx->valid;
        }

        zlv_uint_t n = cctx->naddrs;
        auto *addrs =
            (zlv_addr_t *) zlv_calloc(n * (sizeof(zlv_addr_t) + sizeof(zlv_sockaddr_t)), r->log);

        if (addrs == nullptr) {
            srv->state = ZLV_ERROR;

        } else {
            auto *sa = (zlv_sockaddr_t *) (addrs + n);

            for (zlv_uint_t i = 0; i < n; i++) {
                // The child's addresses last only as long as its handler runs, so they are copied,
                // with the SRV record's port put into each copy.
                zlv_memcpy(&sa[i], cctx->addrs[i].sockaddr, cctx->addrs[i].socklen);
                zlv_inet_set_port(&sa[i].sockaddr, srv->port);
                addrs[i].sockaddr = &sa[i].sockaddr;
                addrs[i].socklen = cctx->addrs[i].socklen;
            }

            srv->addrs = addrs;
            srv->naddrs = n;
        }
    }

    // Must come before the report, whose handler may free the parent. The child's own storage is
    // not needed any more, as its addresses were copied above.
    zlv_resolve_name_done(cctx);

    if (ctx->count == 0) {
        zlv_resolver_report_srv(r, ctx);
    }
}

// The hash narrows the search and the comparison settles collisions. It must order names exactly
// as zlv_resolver_rbtree_insert_value does, otherwise nodes with equal hashes could be missed.
zlv_resolver_node_t *
zlv_resolver_lookup_name(zlv_resolver_t *r, zlv_rbtree_t *tree, zlv_str_t *name, uint32_t hash)
{
    return (zlv_resolver_node_t *) zlv_rbtree_lookup_keyed(tree, hash, [&](zlv_rbtree_node_t *n) {
        auto *rn = (zlv_resolver_node_t *) n;
        return zlv_memn2cmp(name->data, rn->name, name->len, rn->nlen);
    });
}

zlv_resolver_node_t *
zlv_resolver_lookup_addr(zlv_resolver_t *r, zlv_in_addr_t addr)
{
    // The address is the whole key.
    return (zlv_resolver_node_t *) zlv_rbtree_lookup_keyed(&r->addr_rbtree, addr,
                                                           [](zlv_rbtree_node_t *) { return 0; });
}

// Calls the handler of each request in the chain with the same list, which the caller frees once
// all have run; a handler must copy the addresses that it keeps. When `addrs` is null the node
// must hold exactly one IPv4 address, and it is placed in the request's own storage.
void
zlv_resolver_hand_addrs(zlv_resolver_node_t *rn, zlv_resolver_ctx_t *ctx,
                        zlv_resolver_addr_t *addrs, zlv_uint_t naddrs)
{
    while (ctx) {
        zlv_resolver_ctx_t *next = ctx->next;

        ctx->state = ZLV_OK;
        ctx->valid = rn->valid;
        ctx->naddrs = naddrs;

        if (addrs == nullptr) {
            ctx->addrs = &ctx->addr;
            ctx->addr.sockaddr = (w32_sockaddr *) &ctx->sin;
            ctx->addr.socklen = sizeof(w32_sockaddr_in);
            zlv_memzero(&ctx->sin, sizeof(w32_sockaddr_in));
            ctx->sin.sin_family = W32_AF_INET;
            ctx->sin.sin_addr.s_addr = rn->u.addr;
        } else {
            ctx->addrs = addrs;
        }

        ctx->handler(ctx);
        ctx = next;
    }
}

// Compares all 16 bytes among nodes with the same hash, in the order that
// zlv_resolver_rbtree_insert_addr6_value uses.
zlv_resolver_node_t *
zlv_resolver_lookup_addr6(zlv_resolver_t *r, const w32_in6_addr *addr, uint32_t hash)
{
    return (zlv_resolver_node_t *) zlv_rbtree_lookup_keyed(
        &r->addr6_rbtree, hash, [&](zlv_rbtree_node_t *n) {
            auto *rn = (zlv_resolver_node_t *) n;
            return zlv_memcmp(addr->w32_s6_addr, rn->addr6.w32_s6_addr, 16);
        });
}

static void
zlv_resolver_rbtree_insert_value(zlv_rbtree_node_t *temp, zlv_rbtree_node_t *node,
                                 zlv_rbtree_node_t *sentinel)
{
    // Among equal keys, whether the new node sorts first.
    auto left = [](zlv_rbtree_node_t *node, zlv_rbtree_node_t *temp) {
        auto *rn = (zlv_resolver_node_t *) node;
        auto *rn_temp = (zlv_resolver_node_t *) temp;
        return zlv_memn2cmp(rn->name, rn_temp->name, rn->nlen, rn_temp->nlen) < 0;
    };

    zlv_rbtree_insert_keyed(temp, node, sentinel, left);
}

static void
zlv_resolver_rbtree_insert_addr6_value(zlv_rbtree_node_t *temp, zlv_rbtree_node_t *node,
                                       zlv_rbtree_node_t *sentinel)
{
    // Among equal keys, whether the new node sorts first.
    auto left = [](zlv_rbtree_node_t *node, zlv_rbtree_node_t *temp) {
        auto *rn = (zlv_resolver_node_t *) node;
        auto *rn_temp = (zlv_resolver_node_t *) temp;
        return zlv_memcmp(rn->addr6.w32_s6_addr, rn_temp->addr6.w32_s6_addr, 16) < 0;
    };

    zlv_rbtree_insert_keyed(temp, node, sentinel, left);
}

// Drops the queries and the answer but keeps the name and the tree and queue links, so that a node
// can be reused in place. Afterwards the counters are zero, and a second call finds nothing more
// to free.
void
zlv_resolver_free_node_data(zlv_resolver_t *r, zlv_resolver_node_t *rn)
{
    // A single free covers both queries: `query6` is released by itself only when `query` is null.
    zlv_free(rn->query ? rn->query : rn->query6);
    rn->query = nullptr;
    rn->query6 = nullptr;

    // An alias, SRV records and IPv4 addresses share one union, so the order of tests decides
    // which pointer is read. The SRV case must come before the addresses, as `naddrs` may still
    // hold the marker there. A single address is stored in place and has nothing to free.
    if (rn->cnlen) {
        zlv_free(rn->u.cname);
        rn->cnlen = 0;

    } else if (rn->nsrvs) {
        for (zlv_uint_t i = 0; i < rn->nsrvs; i++) {
            zlv_free(rn->u.srvs[i].name.data);
        }
        zlv_free(rn->u.srvs);
        rn->nsrvs = 0;

    } else if (rn->naddrs > 1 && rn->naddrs != ZLV_RESOLVER_AWAITED) {
        zlv_free(rn->u.addrs);
    }

    if (rn->naddrs6 > 1 && rn->naddrs6 != ZLV_RESOLVER_AWAITED) {
        zlv_free(rn->u6.addrs6);
    }

    rn->u.addr = 0;
    rn->naddrs = 0;
    rn->naddrs6 = 0;
}

// Frees the node itself, so it must already be out of its tree and its queue; this function
// unlinks nothing.
void
zlv_resolver_free_node(zlv_resolver_t *r, zlv_resolver_node_t *rn)
{
    zlv_resolver_free_node_data(r, rn);
    zlv_free(rn->name);
    zlv_free(rn);
}

const char *
zlv_resolver_strerror(zlv_int_t err)
{
    static constexpr const char *errors[] = {
        "Format error",     // FORMERR
        "Server failure",   // SERVFAIL
        "Host not found",   // NXDOMAIN
        "Unimplemented",    // NOTIMP
        "Operation refused" // REFUSED
    };

    // The DNS response codes 1 to 5 map to the table shifted by one: 3 gives errors[2], "Host not
    // found". Zero and other codes fall through to the tests below.
    if (err > 0 && err < 6) {
        return errors[err - 1];
    }

    if (err == ZLV_RESOLVE_TIMEDOUT) {
        return "Operation timed out";
    }

    return "Unknown error";
}
