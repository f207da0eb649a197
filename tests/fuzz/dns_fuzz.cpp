// dns_fuzz.cpp -- feeds arbitrary DNS answers to the resolver's answer
// processing while real requests wait for them: a name (A and AAAA), a
// service (SRV, whose targets are then resolved too) and two reverse
// lookups (PTR, IPv4 and IPv6).
//
// An input is one byte of resolver options (bit 0 "ipv6=off", bit 1
// "ipv4=off", bit 2 "valid=30s") and then answers, each a selector byte, a
// 16-bit big-endian length and the message. The selector picks the query
// the answer claims to be for, among those in flight at that moment (bits
// 0-4: which, in the order of the name, service and address resend queues;
// bit 5: the AAAA query of a name node), and stamps that query's ident over
// the message's first two bytes, so that the fuzzer need not guess random
// idents; bit 6 hands the answer in as read from TCP, bit 7 leaves the
// ident as it is. Queries go to a UDP socket of the fuzzer's own on
// loopback, so the resolver's sends succeed; the TCP connect it tries after
// a truncated answer is refused, which it must take in its stride too.
//
// The event layer is a small stand-in: a connection array, the real timer
// tree, and add/delete operations that only mark events active. Answers
// are processed from exact-size copies, so reads past a message show.
// Beyond not crashing: each request's handler runs at most once, with
// addresses of a known family when it succeeds; after the resolver's pool
// is gone no timer is left armed and every connection is free again.
#include "core/zlv_core.h"
#include "core/zlv_resolver.h"
#include "event/zlv_event.h"
#include "os/zlv_io.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

#define FUZZ_CHECK(cond)                                                         \
    do {                                                                         \
        if (!(cond)) {                                                           \
            fprintf(stderr, "contract broken: %s (line %d)\n", #cond, __LINE__); \
            abort();                                                             \
        }                                                                        \
    } while (0)

constexpr zlv_uint_t NCONN = 32;

zlv_log_t fuzz_log;
zlv_cycle_t fuzz_cycle;
zlv_connection_t conns[NCONN];
zlv_event_t revs[NCONN], wevs[NCONN];
int server = -1;
std::string server_name;

void
drop_writer(zlv_log_t *, zlv_uint_t, u_char *, size_t)
{
}

zlv_int_t
stub_add(zlv_event_t *ev, zlv_int_t, zlv_uint_t)
{
    ev->active = 1;
    return ZLV_OK;
}

zlv_int_t
stub_del(zlv_event_t *ev, zlv_int_t, zlv_uint_t)
{
    ev->active = 0;
    return ZLV_OK;
}

void
init()
{
    zlv_use_stderr = 0;
    zlv_time_init();

    fuzz_log.log_level = ZLV_LOG_DEBUG | ZLV_LOG_DEBUG_CORE;
    fuzz_log.writer = drop_writer;

    fuzz_cycle.log = &fuzz_log;
    fuzz_cycle.new_log = fuzz_log;
    fuzz_cycle.connection_n = NCONN;
    fuzz_cycle.connections = conns;
    fuzz_cycle.read_events = revs;
    fuzz_cycle.write_events = wevs;

    for (zlv_uint_t i = 0; i < NCONN; i++) {
        conns[i].data = i + 1 < NCONN ? &conns[i + 1] : nullptr;
        conns[i].read = &revs[i];
        conns[i].write = &wevs[i];
        conns[i].fd = ZLV_INVALID_SOCKET;
        revs[i].closed = 1;
        wevs[i].closed = 1;
    }

    fuzz_cycle.free_connections = conns;
    fuzz_cycle.free_connection_n = NCONN;
    zlv_queue_init(&fuzz_cycle.reusable_connections_queue);
    zlv_cycle = &fuzz_cycle;

    zlv_queue_init(&zlv_posted_accept_events);
    zlv_queue_init(&zlv_posted_next_events);
    zlv_queue_init(&zlv_posted_events);
    FUZZ_CHECK(zlv_event_timer_init(&fuzz_log) == ZLV_OK);

    zlv_event_actions = {};
    zlv_event_actions.add = stub_add;
    zlv_event_actions.del = stub_del;
    zlv_event_flags = ZLV_USE_LEVEL_EVENT;
    zlv_io = zlv_os_io;

    server = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    FUZZ_CHECK(server != -1);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    FUZZ_CHECK(bind(server, (sockaddr *) &a, sizeof(a)) == 0);
    socklen_t len = sizeof(a);
    FUZZ_CHECK(getsockname(server, (sockaddr *) &a, &len) == 0);
    server_name = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
}

// One request of the input and what its handler saw.
struct request_t {
    zlv_resolver_ctx_t *ctx = nullptr;
    bool reverse = false;
    int calls = 0;
};

void
check_addrs(zlv_resolver_ctx_t *ctx)
{
    FUZZ_CHECK(ctx->naddrs >= 1 && ctx->addrs != nullptr);

    for (zlv_uint_t i = 0; i < ctx->naddrs; i++) {
        w32_sockaddr *sa = ctx->addrs[i].sockaddr;
        FUZZ_CHECK(sa != nullptr);
        FUZZ_CHECK(
            (sa->sa_family == W32_AF_INET && ctx->addrs[i].socklen == sizeof(w32_sockaddr_in))
            || (sa->sa_family == W32_AF_INET6
                && ctx->addrs[i].socklen == sizeof(w32_sockaddr_in6)));
    }
}

void
name_handler(zlv_resolver_ctx_t *ctx)
{
    auto *req = (request_t *) ctx->data;
    FUZZ_CHECK(++req->calls == 1);

    if (ctx->state == ZLV_OK) {
        check_addrs(ctx);
    }

    zlv_resolve_name_done(ctx);
}

void
addr_handler(zlv_resolver_ctx_t *ctx)
{
    auto *req = (request_t *) ctx->data;
    FUZZ_CHECK(++req->calls == 1);

    if (ctx->state == ZLV_OK) {
        FUZZ_CHECK(ctx->name.len == 0 || ctx->name.data != nullptr);
    }

    zlv_resolve_addr_done(ctx);
}

// The queries in flight, in the order the selector counts them.
std::vector<zlv_resolver_node_t *>
in_flight(zlv_resolver_t *r)
{
    std::vector<zlv_resolver_node_t *> nodes;
    zlv_queue_t *queues[] = {&r->name_resend_queue, &r->srv_resend_queue, &r->addr_resend_queue,
                             &r->addr6_resend_queue};

    for (zlv_queue_t *h : queues) {
        for (zlv_queue_t *q = zlv_queue_head(h); q != zlv_queue_sentinel(h); q = zlv_queue_next(q))
        {
            auto *rn = zlv_queue_data(q, zlv_resolver_node_t, queue);
            if (rn->query || rn->query6) {
                nodes.push_back(rn);
            }
        }
    }

    return nodes;
}

void
drain_server()
{
    u_char buf[512];
    while (recv(server, buf, sizeof(buf), 0) >= 0) {
    }
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (server == -1) {
        init();
    }

    if (size == 0) {
        return 0;
    }

    uint8_t options = data[0];
    const uint8_t *p = data + 1;
    const uint8_t *end = data + size;

    zlv_pool_t *pool = zlv_create_pool(ZLV_DEFAULT_POOL_SIZE, &fuzz_log);
    FUZZ_CHECK(pool != nullptr);

    std::vector<std::string> words = {server_name};
    if (options & 1) {
        words.emplace_back("ipv6=off");
    } else if (options & 2) {
        words.emplace_back("ipv4=off");
    }
    if (options & 4) {
        words.emplace_back("valid=30s");
    }

    std::vector<zlv_str_t> w;
    for (std::string &s : words) {
        w.push_back({s.size(), (u_char *) s.data()});
    }

    zlv_conf_t cf{};
    cf.cycle = &fuzz_cycle;
    cf.pool = pool;
    cf.temp_pool = pool;
    cf.log = &fuzz_log;

    zlv_resolver_t *r = zlv_resolver_create(&cf, w.data(), w.size());
    FUZZ_CHECK(r != nullptr);

    // The requests; their names are written to (lowered) by the resolver.
    u_char name[] = "a.example";
    u_char service_name[] = "example";
    u_char service[] = "http";
    w32_sockaddr_in sin{};
    sin.sin_family = W32_AF_INET;
    sin.sin_addr.s_addr = htonl(0xc0000201); // 192.0.2.1
    w32_sockaddr_in6 sin6{};
    sin6.sin6_family = W32_AF_INET6;
    sin6.sin6_addr.w32_s6_addr[0] = 0x20; // 2001:db8::1
    sin6.sin6_addr.w32_s6_addr[1] = 0x01;
    sin6.sin6_addr.w32_s6_addr[2] = 0x0d;
    sin6.sin6_addr.w32_s6_addr[3] = 0xb8;
    sin6.sin6_addr.w32_s6_addr[15] = 0x01;

    request_t reqs[4];

    for (int i = 0; i < 4; i++) {
        zlv_resolver_ctx_t *ctx = zlv_resolve_start(r, nullptr);
        FUZZ_CHECK(ctx != nullptr && ctx != ZLV_NO_RESOLVER);

        ctx->data = &reqs[i];
        ctx->timeout = 30000;
        reqs[i].ctx = ctx;

        zlv_int_t rc;

        if (i < 2) {
            ctx->handler = name_handler;
            if (i == 0) {
                ctx->name = {sizeof(name) - 1, name};
            } else {
                ctx->name = {sizeof(service_name) - 1, service_name};
                ctx->service = {sizeof(service) - 1, service};
            }
            rc = zlv_resolve_name(ctx);

        } else {
            reqs[i].reverse = true;
            ctx->handler = addr_handler;
            if (i == 2) {
                ctx->addr.sockaddr = (w32_sockaddr *) &sin;
                ctx->addr.socklen = sizeof(sin);
            } else {
                ctx->addr.sockaddr = (w32_sockaddr *) &sin6;
                ctx->addr.socklen = sizeof(sin6);
            }
            rc = zlv_resolve_addr(ctx);
        }

        FUZZ_CHECK(rc == ZLV_OK);
    }

    while (end - p >= 3) {
        uint8_t sel = p[0];
        size_t len = zlv_min((size_t) ((p[1] << 8) | p[2]), (size_t) (end - p - 3));
        p += 3;

        u_char *msg = (u_char *) malloc(len ? len : 1);
        FUZZ_CHECK(msg != nullptr);
        memcpy(msg, p, len);
        p += len;

        std::vector<zlv_resolver_node_t *> nodes = in_flight(r);

        if (!(sel & 0x80) && len >= 2 && !nodes.empty()) {
            zlv_resolver_node_t *rn = nodes[(sel & 0x1f) % nodes.size()];
            u_char *query =
                ((sel & 0x20) && rn->query6) || rn->query == nullptr ? rn->query6 : rn->query;
            msg[0] = query[0];
            msg[1] = query[1];
        }

        zlv_resolver_process_answer(r, msg, len, (sel & 0x40) ? 1 : 0);

        free(msg);
    }

    // What still waits is ended as a caller would end it.
    for (request_t &req : reqs) {
        if (req.calls == 0) {
            if (req.reverse) {
                zlv_resolve_addr_done(req.ctx);
            } else {
                zlv_resolve_name_done(req.ctx);
            }
        }
    }

    zlv_destroy_pool(pool);
    drain_server();

    FUZZ_CHECK(zlv_event_timer_rbtree.root == zlv_event_timer_rbtree.sentinel);
    FUZZ_CHECK(fuzz_cycle.free_connection_n == NCONN);

    return 0;
}
