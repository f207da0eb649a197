// zlv_stream_variables.cpp -- the stream wrappers of the variables core,
// the regular-expression glue with named captures, and the core
// variables of a session (addresses, PROXY protocol, byte counts, times).
//
// Registration, indexing, binding and evaluation are the shared core's
// (core/zlv_variables.h); what is the stream's own is where the registry
// lives (the stream core main configuration), the owner record (the
// session) and the table of variables below.
#include "stream/zlv_stream.h"
#include "core/zlv_proxy_protocol.h"

// Length 0 but marked valid: this stands for an empty text, which is not the same as a variable
// that is not found.
zlv_stream_variable_value_t zlv_stream_variable_null_value = {0, 1, 0, 0, 0, (u_char *) ""};
zlv_stream_variable_value_t zlv_stream_variable_true_value = {1, 1, 0, 0, 0, (u_char *) "1"};

// Reaches the main configuration through cf, so it serves the functions that run while the
// configuration is read; zlv_stream_session_cmcf gets there from a live session. The registry
// calls below go through one or the other.
static zlv_stream_core_main_conf_t *
zlv_stream_cmcf(zlv_conf_t *cf)
{
    return (zlv_stream_core_main_conf_t *) zlv_stream_conf_get_module_main_conf(
        cf, zlv_stream_core_module);
}

static zlv_stream_core_main_conf_t *
zlv_stream_session_cmcf(zlv_stream_session_t *s)
{
    return (zlv_stream_core_main_conf_t *) zlv_stream_get_module_main_conf(s,
                                                                           zlv_stream_core_module);
}

// The returned entry still lacks its getter: the caller fills that in, as
// zlv_stream_variables_add_core_vars does by copying a whole table row over it.
zlv_stream_variable_t *
zlv_stream_add_variable(zlv_conf_t *cf, zlv_str_t *name, zlv_uint_t flags)
{
    return zlv_variables_add<zlv_stream_variable_t>(cf, zlv_stream_cmcf(cf), name, flags);
}

zlv_int_t
zlv_stream_get_variable_index(zlv_conf_t *cf, zlv_str_t *name)
{
    return zlv_variables_index<zlv_stream_variable_t>(cf, zlv_stream_cmcf(cf), name);
}

zlv_int_t
zlv_stream_variables_init_vars(zlv_conf_t *cf)
{
    return zlv_variables_bind<zlv_stream_variable_t>(cf, zlv_stream_cmcf(cf));
}

// The registry, shared by the configuration, says how to evaluate a variable, and s->variables
// holds this session's values. Both are addressed by the same index, which has to come from
// zlv_stream_get_variable_index.
zlv_stream_variable_value_t *
zlv_stream_get_indexed_variable(zlv_stream_session_t *s, zlv_uint_t index)
{
    return zlv_variables_get_indexed<zlv_stream_variable_t>(
        s, &zlv_stream_session_cmcf(s)->variables, s->variables, index, s->connection->log);
}

zlv_stream_variable_value_t *
zlv_stream_get_flushed_variable(zlv_stream_session_t *s, zlv_uint_t index)
{
    return zlv_variables_get_flushed<zlv_stream_variable_t>(
        s, &zlv_stream_session_cmcf(s)->variables, s->variables, index, s->connection->log);
}

// A lookup by name, for callers that hold no index. The connection's pool goes along too, so what
// the core allocates from it lives until the connection's pool is destroyed.
zlv_stream_variable_value_t *
zlv_stream_get_variable(zlv_stream_session_t *s, zlv_str_t *name, zlv_uint_t key)
{
    return zlv_variables_get_by_name<zlv_stream_variable_t>(
        s, zlv_stream_session_cmcf(s), s->variables, name, key, s->connection->pool,
        s->connection->log);
}

// Besides direct callers, zlv_stream_regex_exec hands this function to the regex core as the
// setter for named captures, so its signature must keep matching what that core calls.
void
zlv_stream_set_indexed_variable(zlv_stream_session_t *s, zlv_uint_t index,
                                zlv_stream_variable_value_t *value)
{
    zlv_stream_core_main_conf_t *cmcf = zlv_stream_session_cmcf(s);

    if (!zlv_variables_set_indexed<zlv_stream_variable_t>(s, &cmcf->variables, s->variables, index,
                                                          value, s->connection->log))
    {
        return;
    }

    // Reached only when the core returned true; the name in the message is looked up in the
    // registry by the same index that was set.
    zlv_log_debug(ZLV_LOG_DEBUG_STREAM, s->connection->log, 0, "stream set $%V to \"%v\"",
                  &((zlv_stream_variable_t *) cmcf->variables.elts)[index].name, value);
}

// Given to zlv_stream_regex_compile as a variable getter. It reports "not found" with ZLV_OK, so
// that reading such a variable is an ordinary outcome and does not fail the evaluation.
static zlv_int_t
zlv_stream_variable_not_found(zlv_stream_session_t *s, zlv_stream_variable_value_t *v,
                              uintptr_t data)
{
    v->not_found = 1;
    return ZLV_OK;
}

zlv_stream_regex_t *
zlv_stream_regex_compile(zlv_conf_t *cf, zlv_regex_compile_t *rc)
{
    return zlv_variables_regex_compile<zlv_stream_variable_t>(cf, zlv_stream_cmcf(cf), rc,
                                                              zlv_stream_variable_not_found);
}

// Runs a regex on str, with the session holding the outcome: the captures array, their number and
// the text they refer to. A later call on the same session passes the same three fields again, so
// use the captures of one match before running the next regex.
zlv_int_t
zlv_stream_regex_exec(zlv_stream_session_t *s, zlv_stream_regex_t *re, zlv_str_t *str)
{
    zlv_stream_core_main_conf_t *cmcf = zlv_stream_session_cmcf(s);
    // Stays 0 for a regex without captures, which then neither needs nor allocates the array.
    zlv_uint_t len = 0;

    if (re->ncaptures) {
        // The configuration-wide size is used rather than re->ncaptures, because one array is
        // allocated per session and reused by whatever regex runs next. With a size of 30 and a
        // 4-byte int, that is 120 bytes taken once from the connection's pool.
        len = cmcf->ncaptures;

        if (s->captures == nullptr) {
            s->captures = (int *) zlv_palloc(s->connection->pool, len * sizeof(int));
            if (s->captures == nullptr) {
                return ZLV_ERROR;
            }
        }
    }

    return zlv_variables_regex_exec(s, re, str, s->captures, len, &s->ncaptures, &s->captures_data,
                                    s->connection->log, zlv_stream_set_indexed_variable);
}

// --- the core variables ---

static zlv_int_t
zlv_stream_variable_text(zlv_stream_session_t *s, zlv_stream_variable_value_t *v, u_char *data,
                         size_t len)
{
    // Stores the pointer without copying, so data must outlive the value: a literal, a field of
    // the connection or cycle, or pool memory. Text built on the stack has to go through
    // zlv_stream_variable_copy. Setting the flags here means the getters need not clear what an
    // earlier evaluation left in them.
    v->len = (unsigned) len;
    v->valid = 1;
    v->no_cacheable = 0;
    v->not_found = 0;
    v->data = data;
    return ZLV_OK;
}

// For text whose storage may vanish or be rewritten while the value is still in use, such as a
// local buffer or the cached time. The copy belongs to the connection's pool.
static zlv_int_t
zlv_stream_variable_copy(zlv_stream_session_t *s, zlv_stream_variable_value_t *v,
                         const zlv_str_t *text)
{
    auto *p = (u_char *) zlv_pnalloc(s->connection->pool, text->len);
    if (p == nullptr) {
        return ZLV_ERROR;
    }

    zlv_memcpy(p, text->data, text->len);

    return zlv_stream_variable_text(s, v, p, text->len);
}

// max is the room reserved, not the resulting length, and the format may not write past it. Each
// caller passes a bound for its widest output. The value's length is what was really written (last
// - p), and no terminating zero is added or counted.
static zlv_int_t
zlv_stream_variable_printf(zlv_stream_session_t *s, zlv_stream_variable_value_t *v, size_t max,
                           const char *fmt, ...)
{
    auto *p = (u_char *) zlv_pnalloc(s->connection->pool, max);
    if (p == nullptr) {
        return ZLV_ERROR;
    }

    va_list args;
    va_start(args, fmt);
    u_char *last = zlv_vslprintf(p, p + max, fmt, args);
    va_end(args);

    return zlv_stream_variable_text(s, v, p, last - p);
}

static zlv_int_t
zlv_stream_variable_binary_remote_addr(zlv_stream_session_t *s, zlv_stream_variable_value_t *v,
                                       uintptr_t data)
{
    zlv_connection_t *c = s->connection;

    if (c->sockaddr->sa_family == W32_AF_INET6) {
        auto *sin6 = (w32_sockaddr_in6 *) c->sockaddr;
        return zlv_stream_variable_text(s, v, (u_char *) &sin6->sin6_addr, 16);
    }

    auto *sin = (w32_sockaddr_in *) c->sockaddr;
    return zlv_stream_variable_text(s, v, (u_char *) &sin->sin_addr, 4);
}

static zlv_int_t
zlv_stream_variable_remote_addr(zlv_stream_session_t *s, zlv_stream_variable_value_t *v,
                                uintptr_t data)
{
    return zlv_stream_variable_text(s, v, s->connection->addr_text.data,
                                    s->connection->addr_text.len);
}

// Shared by all the port getters. Port 0 means there is no port to show and gives an empty but
// valid value, not "not found".
static zlv_int_t
zlv_stream_variable_port(zlv_stream_session_t *s, zlv_stream_variable_value_t *v, zlv_uint_t port)
{
    if (port == 0) {
        return zlv_stream_variable_text(s, v, (u_char *) "", 0);
    }

    // Five bytes are enough for the largest port, 65535, since no terminating zero is stored.
    return zlv_stream_variable_printf(s, v, 5, "%ui", port);
}

static zlv_int_t
zlv_stream_variable_remote_port(zlv_stream_session_t *s, zlv_stream_variable_value_t *v,
                                uintptr_t data)
{
    return zlv_stream_variable_port(s, v, zlv_inet_get_port(s->connection->sockaddr));
}

// data is the byte offset of a zlv_str_t within zlv_proxy_protocol_t, so one getter serves both
// the source and the destination address. A connection without a PROXY protocol record makes the
// variable not found, which is no error.
static zlv_int_t
zlv_stream_variable_proxy_protocol_addr(zlv_stream_session_t *s, zlv_stream_variable_value_t *v,
                                        uintptr_t data)
{
    zlv_proxy_protocol_t *pp = s->connection->proxy_protocol;

    if (pp == nullptr) {
        v->not_found = 1;
        return ZLV_OK;
    }

    auto *addr = (zlv_str_t *) ((char *) pp + data);

    return zlv_stream_variable_text(s, v, addr->data, addr->len);
}

static zlv_int_t
zlv_stream_variable_proxy_protocol_port(zlv_stream_session_t *s, zlv_stream_variable_value_t *v,
                                        uintptr_t data)
{
    zlv_proxy_protocol_t *pp = s->connection->proxy_protocol;

    if (pp == nullptr) {
        v->not_found = 1;
        return ZLV_OK;
    }

    // The offset has to name a uint16_t field, as src_port and dst_port do in the table; a field
    // of another width would be misread here.
    return zlv_stream_variable_port(s, v, *(uint16_t *) ((char *) pp + data));
}

// Serves a whole family of names through the prefix entry in the table. Unlike in the neighbouring
// getters, data is here a pointer to the full variable name, not an offset.
static zlv_int_t
zlv_stream_variable_proxy_protocol_tlv(zlv_stream_session_t *s, zlv_stream_variable_value_t *v,
                                       uintptr_t data)
{
    auto *name = (zlv_str_t *) data;
    zlv_str_t tlv_name, value;

    // Cuts off the 19-character prefix: "proxy_protocol_tlv_ssl" has length 22, which leaves the 3
    // characters "ssl" to look up.
    tlv_name.len = name->len - (sizeof("proxy_protocol_tlv_") - 1);
    tlv_name.data = name->data + sizeof("proxy_protocol_tlv_") - 1;

    zlv_int_t rc = zlv_proxy_protocol_get_tlv(s->connection, &tlv_name, &value);

    if (rc == ZLV_ERROR) {
        return ZLV_ERROR;
    }

    // An absent TLV is a normal case and becomes "not found"; only ZLV_ERROR makes the evaluation
    // fail.
    if (rc == ZLV_DECLINED) {
        v->not_found = 1;
        return ZLV_OK;
    }

    return zlv_stream_variable_text(s, v, value.data, value.len);
}

static zlv_int_t
zlv_stream_variable_server_addr(zlv_stream_session_t *s, zlv_stream_variable_value_t *v,
                                uintptr_t data)
{
    zlv_str_t str;
    u_char addr[ZLV_SOCKADDR_STRLEN];

    // On entry len is the room in addr; after the call it is the length of the address text, which
    // the copy below relies on.
    str.len = ZLV_SOCKADDR_STRLEN;
    str.data = addr;

    if (zlv_connection_local_sockaddr(s->connection, &str, 0) != ZLV_OK) {
        return ZLV_ERROR;
    }

    // addr is on this function's stack, so the text must be copied before returning.
    return zlv_stream_variable_copy(s, v, &str);
}

static zlv_int_t
zlv_stream_variable_server_port(zlv_stream_session_t *s, zlv_stream_variable_value_t *v,
                                uintptr_t data)
{
    // No text is wanted here, hence the null string. The call has to come before local_sockaddr is
    // read below, because it makes sure that the local address is known.
    if (zlv_connection_local_sockaddr(s->connection, nullptr, 0) != ZLV_OK) {
        return ZLV_ERROR;
    }

    return zlv_stream_variable_port(s, v, zlv_inet_get_port(s->connection->local_sockaddr));
}

static zlv_int_t
zlv_stream_variable_bytes(zlv_stream_session_t *s, zlv_stream_variable_value_t *v, uintptr_t data)
{
    // data selects the counter: the bytes_received row passes 1, the bytes_sent row 0. The sent
    // count is that of the client connection.
    off_t n = data ? s->received : s->connection->sent;
    return zlv_stream_variable_printf(s, v, ZLV_INT64_LEN, "%O", n);
}

static zlv_int_t
zlv_stream_variable_session_time(zlv_stream_session_t *s, zlv_stream_variable_value_t *v,
                                 uintptr_t data)
{
    // The difference is taken as signed so that a start later than the current time shows up as
    // negative and is clamped. With a start of 5003 and a current time of 5000, the -3 becomes 0
    // and prints as "0.000".
    zlv_msec_int_t ms = (zlv_msec_int_t) (zlv_current_msec - s->start_msec);
    ms = zlv_max(ms, 0);

    // Seconds, then milliseconds padded to three digits: 1234 ms gives "1.234" and 1005 ms gives
    // "1.005".
    return zlv_stream_variable_printf(s, v, ZLV_INT64_LEN + 4, "%T.%03M", (zlv_time_t) ms / 1000,
                                      (zlv_msec_t) (ms % 1000));
}

static zlv_int_t
zlv_stream_variable_status(zlv_stream_session_t *s, zlv_stream_variable_value_t *v, uintptr_t data)
{
    // Padded to at least three digits, so a status still at 0 prints as "000".
    return zlv_stream_variable_printf(s, v, ZLV_INT_T_LEN, "%03ui", s->status);
}

static zlv_int_t
zlv_stream_variable_connection(zlv_stream_session_t *s, zlv_stream_variable_value_t *v,
                               uintptr_t data)
{
    return zlv_stream_variable_printf(s, v, ZLV_ATOMIC_T_LEN, "%uA", s->connection->number);
}

static zlv_int_t
zlv_stream_variable_version(zlv_stream_session_t *s, zlv_stream_variable_value_t *v, uintptr_t data)
{
    // sizeof counts the literal's terminating zero, which is not part of the value.
    return zlv_stream_variable_text(s, v, (u_char *) ZELVA_VERSION, sizeof(ZELVA_VERSION) - 1);
}

static zlv_int_t
zlv_stream_variable_hostname(zlv_stream_session_t *s, zlv_stream_variable_value_t *v,
                             uintptr_t data)
{
    return zlv_stream_variable_text(s, v, ((zlv_cycle_t *) zlv_cycle)->hostname.data,
                                    ((zlv_cycle_t *) zlv_cycle)->hostname.len);
}

static zlv_int_t
zlv_stream_variable_pid(zlv_stream_session_t *s, zlv_stream_variable_value_t *v, uintptr_t data)
{
    return zlv_stream_variable_printf(s, v, ZLV_INT64_LEN, "%P", zlv_pid);
}

static zlv_int_t
zlv_stream_variable_msec(zlv_stream_session_t *s, zlv_stream_variable_value_t *v, uintptr_t data)
{
    // Seconds and milliseconds are read from the same time slot, so they belong to one moment.
    zlv_time_slot_t *tp = zlv_timeofday();

    return zlv_stream_variable_printf(s, v, ZLV_INT64_LEN + 4, "%T.%03M", tp->sec,
                                      (zlv_msec_t) zlv_time_msec(tp));
}

static zlv_int_t
zlv_stream_variable_time(zlv_stream_session_t *s, zlv_stream_variable_value_t *v, uintptr_t data)
{
    // A nonzero data picks the log-style time (time_local), zero the ISO 8601 form. The cached
    // text changes as time passes, so the value gets a copy of its own.
    zlv_str_t text =
        zlv_cached_text(data ? &zlv_cached_http_log_time : &zlv_cached_http_log_iso8601);
    return zlv_stream_variable_copy(s, v, &text);
}

static zlv_int_t
zlv_stream_variable_protocol(zlv_stream_session_t *s, zlv_stream_variable_value_t *v,
                             uintptr_t data)
{
    // Both names are three characters long, which is why the length is a constant; a name of
    // another length would need its own.
    return zlv_stream_variable_text(
        s, v, (u_char *) (s->connection->type == W32_SOCK_DGRAM ? "UDP" : "TCP"), 3);
}

#define zlv_stream_core_var(name, get, data, flags)                  \
    {                                                                \
        zlv_string(name), nullptr, get, (uintptr_t) (data), flags, 0 \
    }

// What data means depends on the getter in the same row: an offset into the PROXY protocol record,
// a selector between two sources, or nothing. ZLV_STREAM_VAR_NOCACHEABLE marks rows such as
// session_time and msec, whose value differs from one read to the next. The closing null entry
// ends the loop in zlv_stream_variables_add_core_vars and must stay last.
static zlv_stream_variable_t zlv_stream_core_variables[] = {
    zlv_stream_core_var("binary_remote_addr", zlv_stream_variable_binary_remote_addr, 0, 0),
    zlv_stream_core_var("remote_addr", zlv_stream_variable_remote_addr, 0, 0),
    zlv_stream_core_var("remote_port", zlv_stream_variable_remote_port, 0, 0),
    zlv_stream_core_var("proxy_protocol_addr", zlv_stream_variable_proxy_protocol_addr,
                        offsetof(zlv_proxy_protocol_t, src_addr), 0),
    zlv_stream_core_var("proxy_protocol_port", zlv_stream_variable_proxy_protocol_port,
                        offsetof(zlv_proxy_protocol_t, src_port), 0),
    zlv_stream_core_var("proxy_protocol_server_addr", zlv_stream_variable_proxy_protocol_addr,
                        offsetof(zlv_proxy_protocol_t, dst_addr), 0),
    zlv_stream_core_var("proxy_protocol_server_port", zlv_stream_variable_proxy_protocol_port,
                        offsetof(zlv_proxy_protocol_t, dst_port), 0),
    zlv_stream_core_var("proxy_protocol_tlv_", zlv_stream_variable_proxy_protocol_tlv, 0,
                        ZLV_STREAM_VAR_PREFIX),
    zlv_stream_core_var("server_addr", zlv_stream_variable_server_addr, 0, 0),
    zlv_stream_core_var("server_port", zlv_stream_variable_server_port, 0, 0),
    zlv_stream_core_var("bytes_sent", zlv_stream_variable_bytes, 0, 0),
    zlv_stream_core_var("bytes_received", zlv_stream_variable_bytes, 1, 0),
    zlv_stream_core_var("session_time", zlv_stream_variable_session_time, 0,
                        ZLV_STREAM_VAR_NOCACHEABLE),
    zlv_stream_core_var("status", zlv_stream_variable_status, 0, ZLV_STREAM_VAR_NOCACHEABLE),
    zlv_stream_core_var("connection", zlv_stream_variable_connection, 0, 0),
    zlv_stream_core_var("zelva_version", zlv_stream_variable_version, 0, 0),
    zlv_stream_core_var("hostname", zlv_stream_variable_hostname, 0, 0),
    zlv_stream_core_var("pid", zlv_stream_variable_pid, 0, 0),
    zlv_stream_core_var("msec", zlv_stream_variable_msec, 0, ZLV_STREAM_VAR_NOCACHEABLE),
    zlv_stream_core_var("time_iso8601", zlv_stream_variable_time, 0, ZLV_STREAM_VAR_NOCACHEABLE),
    zlv_stream_core_var("time_local", zlv_stream_variable_time, 1, ZLV_STREAM_VAR_NOCACHEABLE),
    zlv_stream_core_var("protocol", zlv_stream_variable_protocol, 0, 0),
    zlv_stream_null_variable};

zlv_int_t
zlv_stream_variables_add_core_vars(zlv_conf_t *cf)
{
    zlv_stream_core_main_conf_t *cmcf = zlv_stream_cmcf(cf);

    // The registry has to exist before the loop, since zlv_stream_add_variable adds to it.
    if (zlv_variables_registry_init<zlv_stream_variable_t>(cf, cmcf) != ZLV_OK) {
        return ZLV_ERROR;
    }

    // Registers each row under its name, then overwrites the new entry with the complete row,
    // which brings in the getter and its data. An empty name ends the table.
    for (zlv_stream_variable_t *cv = zlv_stream_core_variables; cv->name.len; cv++) {
        zlv_stream_variable_t *v = zlv_stream_add_variable(cf, &cv->name, cv->flags);
        if (v == nullptr) {
            return ZLV_ERROR;
        }

        *v = *cv;
    }

    return ZLV_OK;
}
