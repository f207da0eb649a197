// echo_mod.cpp -- a test-only module library (zlv_test_echo.so) that drives
// the event loop, the notification methods, accepting and connecting end to
// end without any protocol module above them.
//
// Directives (main level):
//   echo_listen ADDR:PORT [timeout=TIME] [chain];
//       a listening socket whose connections get back every byte they send;
//       a connection idle for `timeout` (default 60s) is closed by its read
//       timer, and so is one whose peer stops reading for that long; the
//       peer's end of stream closes it. `chain` writes through send_chain
//       instead of send.
//   echo_connect ADDR:PORT;
//       at process start, one zlv_event_connect_peer to the address; the
//       result is logged at notice ("echo connect: ok", "... declined",
//       "... in progress", "... error"). A connection that is made then
//       sends a probe and logs "echo connect: echo ok" when the same bytes
//       come back (the peer is expected to be an echo_listen socket).
//
// What is subtle:
// - The same handlers serve the level methods (select, WSAPoll: readiness,
//   then a call that does the I/O) and the completion port (a call posts,
//   the completion calls the handler, the next call with the same buffer
//   collects). So output is offered again unchanged after ZLV_AGAIN, and at
//   most one read and one write are outstanding per connection.
// - Under a level method the read event is taken out of the method while
//   output is stuck, or a peer that sends without reading would make every
//   pass report the socket readable.
// - The module is loaded after the static modules were given their
//   configuration records, so its record is made by its first directive
//   (ZLV_MAIN_CONF without ZLV_DIRECT_CONF hands over the slot itself).
#include "core/zlv_core.h"
#include "event/zlv_event.h"
#include "event/zlv_event_connect.h"
#include "os/zlv_socket.h"

namespace {

constexpr size_t ECHO_BUFFER_SIZE = 4096;
constexpr size_t ECHO_POOL_SIZE = 1024;
constexpr zlv_msec_t ECHO_DEFAULT_TIMEOUT = 60000;
constexpr zlv_msec_t ECHO_CONNECT_TIMEOUT = 10000;

constexpr char ECHO_PROBE[] = "zelva echo probe\n";
constexpr size_t ECHO_PROBE_LEN = sizeof(ECHO_PROBE) - 1;

// One echo_listen: what its connections need to know.
struct echo_server_t {
    zlv_msec_t timeout;
    bool chain;
};

struct echo_peer_t {
    zlv_addr_t addr;
};

struct echo_conf_t {
    zlv_array_t peers; // of echo_peer_t
};

// Per accepted connection: one buffer, [pos, last) still to be sent back.
struct echo_conn_t {
    echo_server_t *server;
    u_char *start;
    u_char *pos;
    u_char *last;
    zlv_buf_t out;
    zlv_chain_t link;
};

enum echo_probe_state_t { ECHO_CONNECTING, ECHO_SENDING, ECHO_READING };

// Per outgoing connection of echo_connect.
struct echo_probe_t {
    zlv_peer_connection_t pc;
    echo_probe_state_t state;
    size_t sent;
    size_t received;
    u_char reply[ECHO_PROBE_LEN];
};

char *echo_listen(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);
char *echo_connect(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);
zlv_int_t echo_init_process(zlv_cycle_t *cycle);

zlv_command_t echo_commands[] = {
    {zlv_string("echo_listen"), ZLV_MAIN_CONF | ZLV_CONF_TAKE123, echo_listen, 0, 0, nullptr},
    {zlv_string("echo_connect"), ZLV_MAIN_CONF | ZLV_CONF_TAKE1, echo_connect, 0, 0, nullptr},
    zlv_null_command};

zlv_core_module_t echo_module_ctx = {zlv_string("test_echo"), nullptr, nullptr};

} // namespace

zlv_module_t zlv_test_echo_module = {
    ZLV_MODULE_V1,     &echo_module_ctx, echo_commands, ZLV_CORE_MODULE,
    nullptr,           // init master
    nullptr,           // init module
    echo_init_process, // init process
    nullptr,           nullptr,          nullptr,       nullptr,         ZLV_MODULE_V1_PADDING};

zlv_module_t *zlv_modules[] = {&zlv_test_echo_module, nullptr};
const char *zlv_module_names[] = {"zlv_test_echo_module", nullptr};

namespace {

// --- configuration ---

echo_conf_t *
echo_get_conf(zlv_conf_t *cf, void *conf)
{
    auto slot = (void **) conf;

    if (*slot == nullptr) {
        auto ecf = (echo_conf_t *) zlv_pcalloc(cf->pool, sizeof(echo_conf_t));
        if (ecf == nullptr
            || zlv_array_init(&ecf->peers, cf->pool, 2, sizeof(echo_peer_t)) != ZLV_OK) {
            return nullptr;
        }
        *slot = ecf;
    }

    return (echo_conf_t *) *slot;
}

void echo_init_connection(zlv_connection_t *c);

char *
echo_listen(zlv_conf_t *cf, zlv_command_t *cmd, void *conf)
{
    if (echo_get_conf(cf, conf) == nullptr) {
        return ZLV_CONF_ERROR;
    }

    auto value = (zlv_str_t *) cf->args->elts;

    auto srv = (echo_server_t *) zlv_pcalloc(cf->pool, sizeof(echo_server_t));
    if (srv == nullptr) {
        return ZLV_CONF_ERROR;
    }

    srv->timeout = ECHO_DEFAULT_TIMEOUT;

    for (zlv_uint_t i = 2; i < cf->args->nelts; i++) {
        if (value[i].len > 8 && zlv_strncmp(value[i].data, "timeout=", 8) == 0) {
            zlv_str_t t = {value[i].len - 8, value[i].data + 8};
            zlv_int_t ms = zlv_parse_time(&t, 0);

            if (ms == ZLV_ERROR || ms == 0) {
                zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "invalid echo timeout \"%V\"", &t);
                return ZLV_CONF_ERROR;
            }
            srv->timeout = (zlv_msec_t) ms;
            continue;
        }

        if (value[i].len == 5 && zlv_strncmp(value[i].data, "chain", 5) == 0) {
            srv->chain = true;
            continue;
        }

        zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "invalid parameter \"%V\"", &value[i]);
        return ZLV_CONF_ERROR;
    }

    zlv_url_t u;
    zlv_memzero(&u, sizeof(zlv_url_t));
    u.url = value[1];
    u.listen = 1;

    if (zlv_parse_url(cf->pool, &u) != ZLV_OK) {
        zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "%s in \"%V\"", u.err ? u.err : "invalid address",
                           &u.url);
        return ZLV_CONF_ERROR;
    }

    zlv_listening_t *ls = zlv_create_listening(cf, &u.sockaddr.sockaddr, u.socklen);
    if (ls == nullptr) {
        return ZLV_CONF_ERROR;
    }

    ls->handler = echo_init_connection;
    ls->servers = srv;
    ls->logp = &cf->cycle->new_log;
    ls->log.data = ls;
    ls->log.handler = zlv_accept_log_error;
    ls->pool_size = ECHO_POOL_SIZE;
    ls->addr_ntop = 1;

    return ZLV_CONF_OK;
}

char *
echo_connect(zlv_conf_t *cf, zlv_command_t *cmd, void *conf)
{
    echo_conf_t *ecf = echo_get_conf(cf, conf);
    if (ecf == nullptr) {
        return ZLV_CONF_ERROR;
    }

    auto value = (zlv_str_t *) cf->args->elts;

    zlv_url_t u;
    zlv_memzero(&u, sizeof(zlv_url_t));
    u.url = value[1];

    if (zlv_parse_url(cf->pool, &u) != ZLV_OK || u.naddrs == 0 || u.no_port) {
        zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "%s in \"%V\"",
                           u.err ? u.err : "no address with a port", &u.url);
        return ZLV_CONF_ERROR;
    }

    auto peer = (echo_peer_t *) zlv_array_push(&ecf->peers);
    if (peer == nullptr) {
        return ZLV_CONF_ERROR;
    }

    peer->addr = u.addrs[0];

    return ZLV_CONF_OK;
}

// --- accepted connections ---

void echo_read_handler(zlv_event_t *rev);
void echo_write_handler(zlv_event_t *wev);

void
echo_close(zlv_connection_t *c)
{
    zlv_pool_t *pool = c->pool;

    zlv_close_connection(c);
    zlv_destroy_pool(pool);

    // The completion-port accept path does not count active connections.
    if (!(zlv_event_flags & ZLV_USE_IOCP_EVENT)) {
        (void) zlv_atomic_fetch_add(zlv_stat_active, -1);
    }
}

void
echo_init_connection(zlv_connection_t *c)
{
    auto srv = (echo_server_t *) c->listening->servers;

    auto ec = (echo_conn_t *) zlv_pcalloc(c->pool, sizeof(echo_conn_t));
    u_char *buf = ec ? (u_char *) zlv_pnalloc(c->pool, ECHO_BUFFER_SIZE) : nullptr;

    if (buf == nullptr) {
        echo_close(c);
        return;
    }

    ec->server = srv;
    ec->start = ec->pos = ec->last = buf;
    ec->out.temporary = 1;
    ec->link.buf = &ec->out;

    c->data = ec;
    c->read->handler = echo_read_handler;
    c->write->handler = echo_write_handler;

    zlv_log_debug(ZLV_LOG_DEBUG_EVENT, c->log, 0, "echo: new connection from %V", &c->addr_text);

    if (c->read->ready) {
        echo_read_handler(c->read);
        return;
    }

    zlv_event_add_timer(c->read, srv->timeout);
    c->idle = 1;

    if (zlv_handle_read_event(c->read, 0) != ZLV_OK) {
        echo_close(c);
    }
}

// One send of [pos, last): bytes sent, ZLV_AGAIN or ZLV_ERROR.
ssize_t
echo_send(zlv_connection_t *c, echo_conn_t *ec)
{
    if (!ec->server->chain) {
        return c->send(c, ec->pos, (size_t) (ec->last - ec->pos));
    }

    ec->out.pos = ec->pos;
    ec->out.last = ec->last;
    ec->link.next = nullptr;

    zlv_chain_t *rest = c->send_chain(c, &ec->link, 0);

    if (rest == ZLV_CHAIN_ERROR) {
        return ZLV_ERROR;
    }

    ssize_t n = ec->out.pos - ec->pos;

    return n ? n : ZLV_AGAIN;
}

// Sends back what is buffered, then reads more, until the socket would
// block or the connection ends.
void
echo_process(zlv_connection_t *c)
{
    auto ec = (echo_conn_t *) c->data;
    zlv_event_t *rev = c->read;
    zlv_event_t *wev = c->write;
    bool level = (zlv_event_flags & ZLV_USE_LEVEL_EVENT) != 0;

    for (;;) {
        while (ec->pos < ec->last) {
            ssize_t n = echo_send(c, ec);

            if (n == ZLV_ERROR) {
                echo_close(c);
                return;
            }

            if (n == ZLV_AGAIN) {
                c->idle = 0;

                if (rev->timer_set) {
                    zlv_event_del_timer(rev);
                }

                if (level && rev->active && zlv_del_event(rev, ZLV_READ_EVENT, 0) == ZLV_ERROR) {
                    echo_close(c);
                    return;
                }

                zlv_event_add_timer(wev, ec->server->timeout);

                if (zlv_handle_write_event(wev, 0) != ZLV_OK) {
                    echo_close(c);
                }
                return;
            }

            ec->pos += n;
        }

        ec->pos = ec->last = ec->start;

        if (wev->timer_set) {
            zlv_event_del_timer(wev);
        }

        if (zlv_handle_write_event(wev, 0) != ZLV_OK) {
            echo_close(c);
            return;
        }

        ssize_t n = c->recv(c, ec->start, ECHO_BUFFER_SIZE);

        if (n == ZLV_AGAIN) {
            zlv_event_add_timer(rev, ec->server->timeout);
            c->idle = 1;

            if (zlv_handle_read_event(rev, 0) != ZLV_OK) {
                echo_close(c);
            }
            return;
        }

        if (n == ZLV_ERROR || n == 0) {
            zlv_log_debug(ZLV_LOG_DEBUG_EVENT, c->log, 0, "echo: end of connection (%z)", n);
            echo_close(c);
            return;
        }

        ec->last = ec->start + n;
    }
}

void
echo_read_handler(zlv_event_t *rev)
{
    auto c = (zlv_connection_t *) rev->data;

    if (rev->timedout) {
        zlv_log_error(ZLV_LOG_INFO, c->log, WSAETIMEDOUT, "echo: client timed out");
        echo_close(c);
        return;
    }

    // Asked to go: idle at shutdown, or a record reclaimed for another.
    if (c->close) {
        echo_close(c);
        return;
    }

    echo_process(c);
}

void
echo_write_handler(zlv_event_t *wev)
{
    auto c = (zlv_connection_t *) wev->data;

    if (wev->timedout) {
        zlv_log_error(ZLV_LOG_INFO, c->log, WSAETIMEDOUT, "echo: client stopped reading");
        echo_close(c);
        return;
    }

    echo_process(c);
}

// --- the outgoing probe of echo_connect ---

void
echo_probe_close(zlv_connection_t *c, const char *outcome)
{
    auto probe = (echo_probe_t *) c->data;

    zlv_log_error(ZLV_LOG_NOTICE, c->log, 0, "echo connect: %s %V", outcome, probe->pc.name);

    zlv_close_connection(c);
    probe->pc.connection = nullptr;
}

void
echo_probe_handler(zlv_event_t *ev)
{
    auto c = (zlv_connection_t *) ev->data;
    auto probe = (echo_probe_t *) c->data;

    if (ev->timedout) {
        echo_probe_close(c, "timed out");
        return;
    }

    if (probe->state == ECHO_CONNECTING) {
        int err = 0;
        int len = sizeof(int);

        if (w32_getsockopt(c->fd, W32_SOL_SOCKET, W32_SO_ERROR, (char *) &err, &len) == -1) {
            err = zlv_socket_errno;
        }

        if (err) {
            zlv_log_error(ZLV_LOG_ERR, c->log, (zlv_err_t) err, "connect() to %V failed",
                          probe->pc.name);
            echo_probe_close(c, "failed");
            return;
        }

        zlv_log_error(ZLV_LOG_NOTICE, c->log, 0, "echo connect: connected %V", probe->pc.name);
        probe->state = ECHO_SENDING;
        c->write->ready = 1;
    }

    while (probe->state == ECHO_SENDING) {
        ssize_t n = c->send(c, (u_char *) ECHO_PROBE + probe->sent, ECHO_PROBE_LEN - probe->sent);

        if (n == ZLV_ERROR) {
            echo_probe_close(c, "send failed");
            return;
        }

        if (n == ZLV_AGAIN) {
            if (zlv_handle_write_event(c->write, 0) != ZLV_OK) {
                echo_probe_close(c, "error");
            }
            return;
        }

        probe->sent += (size_t) n;

        if (probe->sent == ECHO_PROBE_LEN) {
            probe->state = ECHO_READING;

            if (zlv_handle_write_event(c->write, 0) != ZLV_OK) {
                echo_probe_close(c, "error");
                return;
            }
        }
    }

    while (probe->received < ECHO_PROBE_LEN) {
        ssize_t n = c->recv(c, probe->reply + probe->received, ECHO_PROBE_LEN - probe->received);

        if (n == ZLV_AGAIN) {
            if (zlv_handle_read_event(c->read, 0) != ZLV_OK) {
                echo_probe_close(c, "error");
            }
            return;
        }

        if (n == ZLV_ERROR || n == 0) {
            echo_probe_close(c, "closed by peer");
            return;
        }

        probe->received += (size_t) n;
    }

    bool same = zlv_memcmp(probe->reply, ECHO_PROBE, ECHO_PROBE_LEN) == 0;

    echo_probe_close(c, same ? "echo ok" : "echo mismatch");
}

void
echo_probe_start(zlv_cycle_t *cycle, echo_peer_t *peer)
{
    auto probe = (echo_probe_t *) zlv_pcalloc(cycle->pool, sizeof(echo_probe_t));
    if (probe == nullptr) {
        return;
    }

    zlv_peer_connection_t *pc = &probe->pc;

    pc->sockaddr = peer->addr.sockaddr;
    pc->socklen = peer->addr.socklen;
    pc->name = &peer->addr.name;
    pc->get = zlv_event_get_peer;
    pc->log = cycle->log;
    pc->log_error = ZLV_ERROR_ERR;

    zlv_int_t rc = zlv_event_connect_peer(pc);

    const char *text = rc == ZLV_OK         ? "ok"
                       : rc == ZLV_AGAIN    ? "in progress"
                       : rc == ZLV_DECLINED ? "declined"
                                            : "error";

    zlv_log_error(ZLV_LOG_NOTICE, cycle->log, 0, "echo connect: %s %V", text, pc->name);

    if (rc != ZLV_OK && rc != ZLV_AGAIN) {
        assert(pc->connection == nullptr);
        return;
    }

    zlv_connection_t *c = pc->connection;

    c->data = probe;
    c->read->handler = echo_probe_handler;
    c->write->handler = echo_probe_handler;
    probe->state = rc == ZLV_AGAIN ? ECHO_CONNECTING : ECHO_SENDING;

    zlv_event_add_timer(c->read, ECHO_CONNECT_TIMEOUT);

    if (rc == ZLV_OK) {
        echo_probe_handler(c->write);
    }
}

zlv_int_t
echo_init_process(zlv_cycle_t *cycle)
{
    auto ecf = (echo_conf_t *) cycle->conf_ctx[zlv_test_echo_module.index];

    if (ecf == nullptr) {
        return ZLV_OK;
    }

    auto peers = (echo_peer_t *) ecf->peers.elts;

    for (zlv_uint_t i = 0; i < ecf->peers.nelts; i++) {
        echo_probe_start(cycle, &peers[i]);
    }

    return ZLV_OK;
}

} // namespace
