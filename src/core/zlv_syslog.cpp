// zlv_syslog.cpp -- the "syslog:" target: parameters, the message header,
// and sending one datagram per message.
//
// The socket is a connected datagram socket that no notification method
// ever watches: a send on it either goes at once or fails, so it is always
// made with the plain non-blocking send, and the write event (one idle
// event shared by every peer) is marked ready before each send. The
// overlapped send of the completion port would post the datagram and
// report its result to an event nobody waits on.
//
// Failures are rate limited per peer: a socket that cannot be opened is
// not tried again within the same cached second, and after a failed or
// short send further send errors of that second are logged at debug level
// only. The peer's own log is a copy of the cycle's log made on first use,
// so its messages say "while logging to syslog, server: ...".
#include "core/zlv_core.h"
#include "core/zlv_syslog.h"
#include "event/zlv_event.h"
#include "os/zlv_io.h"

namespace {

const zlv_str_t zlv_syslog_facilities[] = {
    zlv_string("kern"),   zlv_string("user"),   zlv_string("mail"),     zlv_string("daemon"),
    zlv_string("auth"),   zlv_string("intern"), zlv_string("lpr"),      zlv_string("news"),
    zlv_string("uucp"),   zlv_string("clock"),  zlv_string("authpriv"), zlv_string("ftp"),
    zlv_string("ntp"),    zlv_string("audit"),  zlv_string("alert"),    zlv_string("cron"),
    zlv_string("local0"), zlv_string("local1"), zlv_string("local2"),   zlv_string("local3"),
    zlv_string("local4"), zlv_string("local5"), zlv_string("local6"),   zlv_string("local7"),
};

const zlv_str_t zlv_syslog_severities[] = {
    zlv_string("emerg"), zlv_string("alert"),  zlv_string("crit"), zlv_string("error"),
    zlv_string("warn"),  zlv_string("notice"), zlv_string("info"), zlv_string("debug"),
};

constexpr size_t ZLV_SYSLOG_NFACILITIES = sizeof(zlv_syslog_facilities) / sizeof(zlv_str_t);
constexpr size_t ZLV_SYSLOG_NSEVERITIES = sizeof(zlv_syslog_severities) / sizeof(zlv_str_t);

static_assert(ZLV_SYSLOG_NFACILITIES == 24 && ZLV_SYSLOG_NSEVERITIES == 8);
static_assert(ZLV_SYSLOG_DEFAULT_FACILITY < ZLV_SYSLOG_NFACILITIES
              && ZLV_SYSLOG_DEFAULT_SEVERITY < ZLV_SYSLOG_NSEVERITIES);

// Room for the header and the longest line, with a margin for the
// priority's digits.
constexpr size_t ZLV_SYSLOG_LINE_BUF = 2376;
static_assert(ZLV_SYSLOG_LINE_BUF >= ZLV_SYSLOG_MAX_STR);

// The read and write events of every peer's connection: nothing ever
// waits on them.
zlv_event_t zlv_syslog_dummy_event;

// The index of `name` in the table, or -1.
template <size_t N>
zlv_int_t
zlv_syslog_lookup(const zlv_str_t (&table)[N], u_char *name, size_t len)
{
    for (size_t i = 0; i < N; i++) {
        if (table[i].len == len && zlv_strncmp(table[i].data, name, len) == 0) {
            return (zlv_int_t) i;
        }
    }

    return -1;
}

bool
zlv_syslog_param(u_char *p, size_t len, const char *name)
{
    size_t n = zlv_strlen(name);
    return len >= n && zlv_strncmp(p, name, n) == 0;
}

// One parameter, zero-terminated (the comma after it was replaced).
char *
zlv_syslog_parse_arg(zlv_conf_t *cf, zlv_syslog_peer_t *peer, u_char *p, size_t len)
{
    if (zlv_syslog_param(p, len, "server=")) {
        if (peer->server.sockaddr != nullptr) {
            zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "duplicate syslog \"server\"");
            return ZLV_CONF_ERROR;
        }

        zlv_url_t u;
        zlv_memzero(&u, sizeof(zlv_url_t));

        u.url.data = p + 7;
        u.url.len = len - 7;
        u.default_port = ZLV_SYSLOG_DEFAULT_PORT;

        if (zlv_parse_url(cf->pool, &u) != ZLV_OK) {
            if (u.err) {
                zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "%s in syslog server \"%V\"", u.err,
                                   &u.url);
            }
            return ZLV_CONF_ERROR;
        }

        if (u.naddrs == 0) {
            zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "no addresses in syslog server \"%V\"",
                               &u.url);
            return ZLV_CONF_ERROR;
        }

        peer->server = u.addrs[0];
        return ZLV_CONF_OK;
    }

    if (zlv_syslog_param(p, len, "facility=")) {
        if (peer->facility != ZLV_CONF_UNSET_UINT) {
            zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "duplicate syslog \"facility\"");
            return ZLV_CONF_ERROR;
        }

        zlv_int_t i = zlv_syslog_lookup(zlv_syslog_facilities, p + 9, len - 9);
        if (i < 0) {
            zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "unknown syslog facility \"%s\"", p + 9);
            return ZLV_CONF_ERROR;
        }

        peer->facility = (zlv_uint_t) i;
        return ZLV_CONF_OK;
    }

    if (zlv_syslog_param(p, len, "severity=")) {
        if (peer->severity != ZLV_CONF_UNSET_UINT) {
            zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "duplicate syslog \"severity\"");
            return ZLV_CONF_ERROR;
        }

        zlv_int_t i = zlv_syslog_lookup(zlv_syslog_severities, p + 9, len - 9);
        if (i < 0) {
            zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "unknown syslog severity \"%s\"", p + 9);
            return ZLV_CONF_ERROR;
        }

        peer->severity = (zlv_uint_t) i;
        return ZLV_CONF_OK;
    }

    if (zlv_syslog_param(p, len, "tag=")) {
        if (peer->tag.data != nullptr) {
            zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "duplicate syslog \"tag\"");
            return ZLV_CONF_ERROR;
        }

        // The tag goes into the header unquoted: a space or a colon in it
        // would change where a collector sees the message begin.
        if (len - 4 > ZLV_SYSLOG_MAX_TAG) {
            zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "syslog tag length exceeds 32");
            return ZLV_CONF_ERROR;
        }

        for (size_t i = 4; i < len; i++) {
            u_char c = zlv_tolower(p[i]);

            if (c < '0' || (c > '9' && c < 'a' && c != '_') || c > 'z') {
                zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0,
                                   "syslog \"tag\" only allows "
                                   "alphanumeric characters and underscore");
                return ZLV_CONF_ERROR;
            }
        }

        peer->tag.data = p + 4;
        peer->tag.len = len - 4;
        return ZLV_CONF_OK;
    }

    if (len == 10 && zlv_strncmp(p, "nohostname", 10) == 0) {
        peer->nohostname = 1;
        return ZLV_CONF_OK;
    }

    zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "unknown syslog parameter \"%s\"", p);
    return ZLV_CONF_ERROR;
}

void
zlv_syslog_cleanup(void *data)
{
    auto *peer = (zlv_syslog_peer_t *) data;

    // Refuse messages from here on: the pool that holds the peer is going.
    __atomic_store_n(&peer->busy, 1, __ATOMIC_RELEASE);

    if (peer->conn.fd == ZLV_INVALID_SOCKET) {
        return;
    }

    if (zlv_close_socket(peer->conn.fd) == -1) {
        zlv_log_error(ZLV_LOG_ALERT, &peer->log, zlv_socket_errno, zlv_close_socket_n " failed");
    }

    peer->conn.fd = ZLV_INVALID_SOCKET;
}

u_char *
zlv_syslog_log_error(zlv_log_t *log, u_char *buf, size_t len)
{
    auto *peer = (zlv_syslog_peer_t *) log->data;
    u_char *last = buf + len;

    if (log->action) {
        buf = zlv_slprintf(buf, last, " while %s", log->action);
    }

    return zlv_slprintf(buf, last, ", server: %V", &peer->server.name);
}

void
zlv_syslog_close(zlv_syslog_peer_t *peer)
{
    if (zlv_close_socket(peer->conn.fd) == -1) {
        zlv_log_error(ZLV_LOG_ALERT, &peer->log, zlv_socket_errno, zlv_close_socket_n " failed");
    }

    peer->conn.fd = ZLV_INVALID_SOCKET;
}

zlv_int_t
zlv_syslog_init_peer(zlv_syslog_peer_t *peer)
{
    zlv_socket_t fd = zlv_socket(peer->server.sockaddr->sa_family, W32_SOCK_DGRAM);
    if (fd == ZLV_INVALID_SOCKET) {
        zlv_log_error(ZLV_LOG_ALERT, &peer->log, zlv_socket_errno, zlv_socket_n " failed");
        return ZLV_ERROR;
    }

    if (zlv_nonblocking(fd) == -1) {
        zlv_log_error(ZLV_LOG_ALERT, &peer->log, zlv_socket_errno, zlv_nonblocking_n " failed");
        goto failed;
    }

    if (w32_connect(fd, peer->server.sockaddr, (int) peer->server.socklen) == -1) {
        zlv_log_error(ZLV_LOG_CRIT, &peer->log, zlv_socket_errno, "connect() failed");
        goto failed;
    }

    peer->conn.fd = fd;
    peer->conn.log = &peer->log;
    peer->conn.log_error = ZLV_ERROR_ERR;
    peer->conn.write->ready = 1;

    return ZLV_OK;

failed:

    if (zlv_close_socket(fd) == -1) {
        zlv_log_error(ZLV_LOG_ALERT, &peer->log, zlv_socket_errno, zlv_close_socket_n " failed");
    }

    return ZLV_ERROR;
}

} // namespace

char *
zlv_syslog_process_conf(zlv_conf_t *cf, zlv_syslog_peer_t *peer)
{
    auto *value = (zlv_str_t *) cf->args->elts;

    peer->facility = ZLV_CONF_UNSET_UINT;
    peer->severity = ZLV_CONF_UNSET_UINT;

    assert(value[1].len >= 7 && zlv_strncmp(value[1].data, "syslog:", 7) == 0);

    // The words the parser hands out end in a zero that the length leaves
    // out, so each parameter can be cut off in place for the messages.
    u_char *p = value[1].data + 7;
    u_char *end = value[1].data + value[1].len;

    while (p < end) {
        u_char *comma = zlv_strlchr(p, end, ',');
        u_char *next = end;

        if (comma != nullptr) {
            *comma = '\0';
            next = comma + 1;

        } else {
            assert(*end == '\0');
        }

        if (zlv_syslog_parse_arg(cf, peer, p, (comma ? comma : end) - p) != ZLV_CONF_OK) {
            return ZLV_CONF_ERROR;
        }

        p = next;
    }

    if (peer->server.sockaddr == nullptr) {
        zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "no syslog server specified");
        return ZLV_CONF_ERROR;
    }

    if (peer->facility == ZLV_CONF_UNSET_UINT) {
        peer->facility = ZLV_SYSLOG_DEFAULT_FACILITY;
    }

    if (peer->severity == ZLV_CONF_UNSET_UINT) {
        peer->severity = ZLV_SYSLOG_DEFAULT_SEVERITY;
    }

    if (peer->tag.data == nullptr) {
        zlv_str_set(&peer->tag, "zelva");
    }

    peer->hostname = &cf->cycle->hostname;
    peer->logp = &cf->cycle->new_log;

    peer->conn.fd = ZLV_INVALID_SOCKET;
    peer->conn.read = &zlv_syslog_dummy_event;
    peer->conn.write = &zlv_syslog_dummy_event;

    zlv_pool_cleanup_t *cln = zlv_pool_cleanup_add(cf->pool, 0);
    if (cln == nullptr) {
        return ZLV_CONF_ERROR;
    }

    cln->data = peer;
    cln->handler = zlv_syslog_cleanup;

    return ZLV_CONF_OK;
}

u_char *
zlv_syslog_add_header(zlv_syslog_peer_t *peer, u_char *buf)
{
    zlv_uint_t pri = peer->facility * 8 + peer->severity;
    zlv_str_t time = zlv_cached_text(&zlv_cached_syslog_time);

    if (peer->nohostname) {
        return zlv_sprintf(buf, "<%ui>%V %V: ", pri, &time, &peer->tag);
    }

    return zlv_sprintf(buf, "<%ui>%V %V %V: ", pri, &time, peer->hostname, &peer->tag);
}

void
zlv_syslog_writer(zlv_log_t *log, zlv_uint_t level, u_char *buf, size_t len)
{
    auto *peer = (zlv_syslog_peer_t *) log->wdata;

    // A message already in flight (a failure reported while sending leads
    // back here) or a released peer: drop this one.
    if (__atomic_exchange_n(&peer->busy, 1, __ATOMIC_ACQUIRE) != 0) {
        return;
    }

    // Log levels count from emerg = 1; syslog severities from emerg = 0.
    peer->severity = level > 0 ? level - 1 : 0;

    u_char msg[ZLV_SYSLOG_LINE_BUF];
    u_char *p = zlv_syslog_add_header(peer, msg);

    // Without the line's line end, as far as the datagram limit allows.
    size_t l = len >= ZLV_LINEFEED_SIZE ? len - ZLV_LINEFEED_SIZE : 0;
    size_t room = ZLV_SYSLOG_MAX_STR - (size_t) (p - msg);

    if (l > room) {
        l = room;
    }

    p = zlv_cpymem(p, buf, l);

    (void) zlv_syslog_send(peer, msg, (size_t) (p - msg));

    __atomic_store_n(&peer->busy, 0, __ATOMIC_RELEASE);
}

ssize_t
zlv_syslog_send(zlv_syslog_peer_t *peer, u_char *buf, size_t len)
{
    if (peer->log.handler == nullptr) {
        peer->log = *peer->logp;
        peer->log.handler = zlv_syslog_log_error;
        peer->log.data = peer;
        peer->log.action = "logging to syslog";
    }

    zlv_time_t now = zlv_time();

    if (peer->conn.fd == ZLV_INVALID_SOCKET) {
        if (peer->last_open_error == now) {
            return ZLV_ERROR;
        }

        if (zlv_syslog_init_peer(peer) != ZLV_OK) {
            peer->last_open_error = now;
            return ZLV_ERROR;
        }
    }

    if (peer->last_send_error == now) {
        peer->conn.log_error = ZLV_ERROR_DEBUG;
    }

    // The socket is watched by no method, so nothing else would ever mark
    // the event ready again after a send that would block.
    peer->conn.write->ready = 1;

    ssize_t n = zlv_os_io.send(&peer->conn, buf, len);

    if (n == ZLV_ERROR) {
        if (peer->conn.log_error != ZLV_ERROR_DEBUG) {
            zlv_syslog_close(peer);
            peer->last_send_error = now;
        }

    } else if ((size_t) n != len || n < 0) {
        if (peer->conn.log_error != ZLV_ERROR_DEBUG) {
            zlv_log_error(ZLV_LOG_CRIT, &peer->log, 0, "send() incomplete");
            peer->last_send_error = now;
        }

        if (n < 0) {
            n = ZLV_ERROR;
        }
    }

    peer->conn.log_error = ZLV_ERROR_ERR;

    return n;
}
