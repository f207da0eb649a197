// zlv_syslog.h -- log lines sent to a syslog collector over UDP.
//
// A "syslog:" target of error_log or access_log becomes a peer: the
// collector's address, facility, severity and tag. Each message is one
// datagram "<pri>time host tag: text" on a socket opened on first use and
// reopened after a failure at most once a second. Nothing is queued or
// retried: a message that cannot be sent is lost and the caller goes on.
//
// Subtle: the peer logs its own failures through a copy of the cycle's log,
// which may itself lead back to a syslog peer; `busy` cuts that loop and
// also refuses messages once the configuration that owns the peer is gone.
#pragma once

#include "core/zlv_core.h"

// The longest datagram: an error-log line behind the largest header.
#define ZLV_SYSLOG_MAX_STR                                                              \
    (ZLV_MAX_ERROR_STR + sizeof("<255>Jan 01 00:00:00 ") - 1 + (ZLV_MAXHOSTNAMELEN - 1) \
     + 1 /* space */ + 32 /* tag */ + 2 /* ": " */)

static_assert(ZLV_SYSLOG_MAX_STR == 2359, "a syslog message is at most 2359 bytes");

// Bytes a header may take besides the host name and the tag:
// "<191>", the 15-byte time, two spaces and ": ", with room to spare.
#define ZLV_SYSLOG_HEADER_ROOM 26

#define ZLV_SYSLOG_DEFAULT_PORT     514
#define ZLV_SYSLOG_DEFAULT_FACILITY 23 // local7
#define ZLV_SYSLOG_DEFAULT_SEVERITY 6  // info
#define ZLV_SYSLOG_MAX_TAG          32

struct zlv_syslog_peer_t {
    zlv_uint_t facility;
    zlv_uint_t severity;
    zlv_str_t tag;

    zlv_str_t *hostname; // the cycle's

    zlv_addr_t server;
    zlv_connection_t conn; // only fd, log, log_error and the events are used

    zlv_log_t log;   // the peer's own failures go here
    zlv_log_t *logp; // copied into `log` on first use

    zlv_time_t last_send_error;
    zlv_time_t last_open_error;

    // A word rather than a bit: the threads of a process log through the
    // same error-log peer, and a message in flight must claim it whole.
    zlv_uint_t busy;
    unsigned nohostname : 1;
};

// Parses the second word of the directive (it starts with "syslog:"; the
// word is changed in place) into a zeroed peer and registers its cleanup
// on the configuration pool. ZLV_CONF_OK or ZLV_CONF_ERROR (logged).
char *zlv_syslog_process_conf(zlv_conf_t *cf, zlv_syslog_peer_t *peer);

// Writes "<pri>time host tag: " (no host with nohostname) at `buf`, which
// has room for ZLV_SYSLOG_HEADER_ROOM plus the host name and the tag;
// returns the position after it.
u_char *zlv_syslog_add_header(zlv_syslog_peer_t *peer, u_char *buf);

// Sends one datagram: the bytes sent, or ZLV_ERROR (logged at most once a
// second per kind of failure).
ssize_t zlv_syslog_send(zlv_syslog_peer_t *peer, u_char *buf, size_t len);

// The error-log writer of a syslog target: `buf` is a whole line ending in
// the platform's line end (ZLV_LINEFEED); the severity follows the message's level.
void zlv_syslog_writer(zlv_log_t *log, zlv_uint_t level, u_char *buf, size_t len);
