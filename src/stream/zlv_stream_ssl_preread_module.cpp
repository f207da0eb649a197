// zlv_stream_ssl_preread_module.cpp -- looks into a client's first TLS
// message without terminating TLS: in the preread phase it reads the
// ClientHello from the bytes the phase engine has read into the
// connection's buffer, never consuming them, and shows the offered
// version, the server name and the ALPN list as variables (for `map` to
// choose an upstream, say). The bytes go on to the upstream unchanged.
//
// What is subtle:
// - The hello may span several records and each record several reads; a
//   record is parsed only when whole, and the reader resumes from its
//   saved step.
// - Every length is checked against the one around it (the handshake
//   message, the extensions block, the extension, the SNI and ALPN
//   lists) before a byte of it is read; anything malformed ends the
//   reading with the variables not found, and so does a hello cut short
//   (the client closing, the preread timeout): nothing half-read shows.
// - The extensions block has its own 2-byte length after the compression
//   methods (RFC 8446 4.1.2); the extensions are read within it.
#include "stream/zlv_stream.h"
#include "stream/zlv_stream_ssl_preread.h"

// Pulls version, server name and ALPN out of a ClientHello with a step machine that can stop at
// any byte and resume. The handler, run for the session, keeps one zeroed context per session and
// passes it to the parse function, which cuts the buffer into whole records and feeds each to the
// record parser; that parser carries its step, counters and destination over in the context.
// Values become visible through the variable getter once the done flag is set. The configuration
// hooks register the variables, merge the per-server flag and install the handler in the preread
// phase.
extern zlv_module_t zlv_stream_ssl_preread_module;

namespace {

// One per configuration level. The flag stays at the unset mark from creation until the merge
// fills it in.
struct zlv_stream_ssl_preread_srv_conf_t {
    zlv_flag_t enabled;
};

// The reader's steps: each names the bytes it takes.
enum {
    // Must stay zero: the context starts zeroed, so the first call enters here with a size of 0
    // and falls straight into the switch. The order below matters too, because
    // zlv_preread_in_ext() tests the range from sw_sni_len to sw_supver_len; a step placed inside
    // that range has its bytes charged to elen.
    sw_start = 0,
    sw_header,  // message type and 24-bit length
    sw_version, // client_version
    sw_random,
    sw_session_id_len,
    sw_session_id,
    sw_cipher_suites_len,
    sw_cipher_suites,
    sw_compression_len,
    sw_compression,
    sw_ext,        // the rest of an extension, skipped
    sw_ext_header, // type and length
    sw_sni_len,
    sw_sni_host_header, // name type and length
    sw_sni_host,
    sw_alpn_len,
    sw_alpn_proto_len,
    sw_alpn_proto,
    sw_supver_len,
    sw_extensions_len, // the extensions block's length
};

// Inside an extension's body, and inside an SNI or ALPN list.
bool
zlv_preread_in_ext(zlv_uint_t state)
{
    // sw_ext_header is left out on purpose: its four bytes come before the body, when elen is not
    // yet known, and charging them would wrap the counter. sw_extensions_len stands after the
    // range for the same reason.
    return state == sw_ext || (state >= sw_sni_len && state <= sw_supver_len);
}

// The steps whose bytes count against the list length in ext. The two steps that read that length
// are not among them, as ext is set only once they finish.
bool
zlv_preread_in_list(zlv_uint_t state)
{
    return state == sw_sni_host_header || state == sw_sni_host || state == sw_alpn_proto_len
           || state == sw_alpn_proto;
}

} // namespace

// Each turn takes up to `size` bytes for the current step, charges them to every length that
// encloses them, and, once the step is complete, lets the switch interpret them and set up the
// next step. Running out of input in mid-step saves the position and gives ZLV_AGAIN, so a field
// may be split across records at any byte.
zlv_int_t
zlv_stream_ssl_preread_parse_record(zlv_stream_ssl_preread_ctx_t *ctx, u_char *pos, u_char *last)
{
    zlv_log_debug(ZLV_LOG_DEBUG_STREAM, ctx->log, 0, "ssl preread: state %ui left %uz", ctx->state,
                  ctx->left);

    // The position is worked on in local copies and written back only on the ZLV_AGAIN exit. After
    // any other result the saved step is stale, and the same context cannot go on parsing.
    zlv_uint_t state = ctx->state;
    size_t size = ctx->size;
    size_t left = ctx->left;
    size_t ext = ctx->ext;
    size_t elen = ctx->elen;
    u_char *dst = ctx->dst;
    // The scratch bytes live in the context, not on the stack, because a 2-byte length may have
    // one byte in this record and the other in the next.
    u_char *p = ctx->buf;

    for (;;) {
        // The smaller of what the record still has and what the step still wants. With a size of
        // 0, as for an empty session id, nothing is taken and the switch moves on at once, even at
        // the record's end.
        size_t n = zlv_min((size_t) (last - pos), size);

        if (dst) {
            // dst ends up just past the copied bytes, so a later record continues where this one
            // stopped, and the name steps get their length by subtracting the start.
            dst = zlv_cpymem(dst, pos, n);
        }

        pos += n;
        size -= n;
        // None of these subtractions can wrap: n is at most size, and the check at the bottom of
        // the loop has held size within left, elen and ext wherever they apply.
        left -= n;

        if (zlv_preread_in_ext(state)) {
            elen -= n;
        }

        if (zlv_preread_in_list(state)) {
            ext -= n;
        }

        // The record ran out in mid-step. This is the only way out of the loop to ZLV_AGAIN.
        if (size != 0) {
            break;
        }

        switch (state) {

        case sw_start:
            state = sw_header;
            dst = p;
            size = 4;
            // The message length is not known yet, so the four header bytes are their own
            // enclosing length; left falls from 4 to 0 and is then replaced by the real one.
            left = size;
            break;

        case sw_header:
            // 1 is the handshake type of a ClientHello.
            if (p[0] != 1) {
                zlv_log_debug(ZLV_LOG_DEBUG_STREAM, ctx->log, 0, "ssl preread: not a client hello");
                return ZLV_DECLINED;
            }

            state = sw_version;
            dst = ctx->version;
            size = 2;
            // A 24-bit big-endian length that excludes the header itself: 00 02 00 gives 512
            // bytes. A message too short for the version field is refused by the check below the
            // switch.
            left = ((size_t) p[1] << 16) + ((size_t) p[2] << 8) + p[3];
            break;

        case sw_version:
            state = sw_random;
            dst = nullptr;
            size = 32;
            break;

        case sw_random:
            state = sw_session_id_len;
            dst = p;
            size = 1;
            break;

        case sw_session_id_len:
            state = sw_session_id;
            dst = nullptr;
            size = p[0];
            break;

        case sw_session_id:
            state = sw_cipher_suites_len;
            dst = p;
            size = 2;
            break;

        case sw_cipher_suites_len:
            state = sw_cipher_suites;
            dst = nullptr;
            size = ((size_t) p[0] << 8) + p[1];
            break;

        case sw_cipher_suites:
            state = sw_compression_len;
            dst = p;
            size = 1;
            break;

        case sw_compression_len:
            state = sw_compression;
            dst = nullptr;
            size = p[0];
            break;

        case sw_compression:
            // The message may end right after the compression methods. Version is then the
            // client_version field, and both names stay empty.
            if (left == 0) {
                // No extensions.
                return ZLV_OK;
            }

            state = sw_extensions_len;
            dst = p;
            size = 2;
            break;

        case sw_extensions_len: {
            size_t block = ((size_t) p[0] << 8) + p[1];

            // left has already lost the two length bytes, so the block is compared with what
            // really follows it. A block of 0 passes and ends the hello through the fall-through
            // below.
            if (block > left) {
                zlv_log_debug(ZLV_LOG_DEBUG_STREAM, ctx->log, 0,
                              "ssl preread: failed to parse handshake");
                return ZLV_DECLINED;
            }

            // The extensions are read within their block.
            left = block;
        }
            [[fallthrough]];

        case sw_ext:
            // Reached both after the block's length and after each extension's last byte. Narrowed
            // to the block, left hits 0 exactly when the last extension is used up.
            if (left == 0) {
                return ZLV_OK;
            }

            state = sw_ext_header;
            dst = p;
            size = 4;
            break;

        case sw_ext_header: {
            zlv_uint_t type = ((zlv_uint_t) p[0] << 8) + p[1];
            elen = ((size_t) p[2] << 8) + p[3];

            // The body must fit in the block before any step relies on elen; the later checks of
            // ext against elen rest on this one.
            if (elen > left) {
                zlv_log_debug(ZLV_LOG_DEBUG_STREAM, ctx->log, 0,
                              "ssl preread: failed to parse handshake");
                return ZLV_DECLINED;
            }

            // A set data pointer marks the extension as already seen, so a repeated one is skipped
            // and the first value stands. This also keeps the buffers from being allocated twice.
            if (type == 0 && ctx->host.data == nullptr) {
                state = sw_sni_len;
                dst = p;
                size = 2;

            } else if (type == 16 && ctx->alpn.data == nullptr) {
                state = sw_alpn_len;
                dst = p;
                size = 2;

            } else if (type == 43) {
                state = sw_supver_len;
                dst = p;
                size = 1;

            } else {
                // Any other extension is skipped whole: no destination, and the full body as the
                // size. An empty body gives size 0 and leads directly to the next header.
                state = sw_ext;
                dst = nullptr;
                size = elen;
            }

            break;
        }

        case sw_sni_len:
            ext = ((size_t) p[0] << 8) + p[1];

            // elen no longer includes the two length bytes. For a 16-byte body holding an 11-byte
            // name, elen is 14 here and the list 14; the 3-byte entry header brings both to 11,
            // and the name brings both to 0.
            if (ext > elen) {
                zlv_log_debug(ZLV_LOG_DEBUG_STREAM, ctx->log, 0, "ssl preread: SNI format error");
                return ZLV_DECLINED;
            }

            state = sw_sni_host_header;
            dst = p;
            size = 3;
            break;

        case sw_sni_host_header: {
            if (p[0] != 0) {
                zlv_log_debug(ZLV_LOG_DEBUG_STREAM, ctx->log, 0,
                              "ssl preread: SNI hostname type is not DNS");
                return ZLV_DECLINED;
            }

            size = ((size_t) p[1] << 8) + p[2];

            // Tested before the allocation, so the name's claimed length is bounded by the list
            // before memory is asked for.
            if (size > ext) {
                zlv_log_debug(ZLV_LOG_DEBUG_STREAM, ctx->log, 0, "ssl preread: SNI format error");
                return ZLV_DECLINED;
            }

            // One byte more, so that an empty name is still a name found.
            ctx->host.data = (u_char *) zlv_pnalloc(ctx->pool, size + 1);
            if (ctx->host.data == nullptr) {
                return ZLV_ERROR;
            }

            state = sw_sni_host;
            dst = ctx->host.data;
            break;
        }

        case sw_sni_host:
            ctx->host.len = dst - ctx->host.data;

            zlv_log_debug(ZLV_LOG_DEBUG_STREAM, ctx->log, 0, "ssl preread: SNI hostname \"%V\"",
                          &ctx->host);

            // Only the first name is read. Further entries in the list, and whatever follows it in
            // the body, are passed over as elen bytes.
            state = sw_ext;
            dst = nullptr;
            size = elen;
            break;

        case sw_alpn_len:
            ext = ((size_t) p[0] << 8) + p[1];

            if (ext > elen) {
                zlv_log_debug(ZLV_LOG_DEBUG_STREAM, ctx->log, 0, "ssl preread: ALPN format error");
                return ZLV_DECLINED;
            }

            // An empty list is allocated for too, but then refused: the next step wants 1 byte
            // while ext is 0.
            ctx->alpn.data = (u_char *) zlv_pnalloc(ctx->pool, ext + 1);
            if (ctx->alpn.data == nullptr) {
                return ZLV_ERROR;
            }

            state = sw_alpn_proto_len;
            dst = p;
            size = 1;
            break;

        case sw_alpn_proto_len:
            // The length byte has already been charged to ext, so the protocol is compared with
            // what is left after it.
            size = p[0];

            if (size == 0) {
                zlv_log_debug(ZLV_LOG_DEBUG_STREAM, ctx->log, 0,
                              "ssl preread: ALPN empty protocol");
                return ZLV_DECLINED;
            }

            if (size > ext) {
                zlv_log_debug(ZLV_LOG_DEBUG_STREAM, ctx->log, 0, "ssl preread: ALPN format error");
                return ZLV_DECLINED;
            }

            state = sw_alpn_proto;
            // Appends after the earlier protocols and their comma; alpn.len starts at 0 from the
            // zeroed context.
            dst = ctx->alpn.data + ctx->alpn.len;
            break;

        case sw_alpn_proto:
            // Only the list length's step leads here, after the allocation.
            assert(ctx->alpn.data != nullptr);

            ctx->alpn.len = dst - ctx->alpn.data;

            zlv_log_debug(ZLV_LOG_DEBUG_STREAM, ctx->log, 0, "ssl preread: ALPN protocols \"%V\"",
                          &ctx->alpn);

            // Bytes left mean another protocol must follow, hence the comma. The 12-byte list of
            // "h2" and "http/1.1" goes: ext 9 after "h2", comma added, length 3; then ext 8 after
            // the next length byte, and 0 after the name. The result is "h2,http/1.1", 11 bytes.
            if (ext) {
                // The list's own length bytes leave room for the commas.
                ctx->alpn.data[ctx->alpn.len++] = ',';

                state = sw_alpn_proto_len;
                dst = p;
                size = 1;

            } else {
                state = sw_ext;
                dst = nullptr;
                size = elen;
            }

            break;

        case sw_supver_len:
            zlv_log_debug(ZLV_LOG_DEBUG_STREAM, ctx->log, 0, "ssl preread: supported_versions");

            // Such a list is only sent by clients that offer TLSv1.3.
            ctx->version[0] = 3;
            // Replaces the client_version read earlier, which TLSv1.3 clients freeze at 3,3. The
            // list's entries are skipped, not examined.
            ctx->version[1] = 4;

            state = sw_ext;
            dst = nullptr;
            size = elen;
            break;

        default:
            return ZLV_DECLINED;
        }

        // Keeps the rule the subtractions above depend on: a step never asks for more than any
        // length around it holds. An SNI extension with a 1-byte body, for one, stops here because
        // its list length needs 2.
        if (size > left || (zlv_preread_in_ext(state) && size > elen)
            || (zlv_preread_in_list(state) && size > ext))
        {
            zlv_log_debug(ZLV_LOG_DEBUG_STREAM, ctx->log, 0,
                          "ssl preread: failed to parse handshake");
            return ZLV_DECLINED;
        }
    }

    ctx->state = state;
    ctx->size = size;
    ctx->left = left;
    ctx->ext = ext;
    ctx->elen = elen;
    ctx->dst = dst;

    return ZLV_AGAIN;
}

// Returns with ctx->pos at the first record not yet parsed when more input is needed, so each call
// looks only at new records. That pointer goes into the caller's buffer, whose bytes must
// therefore stay in place between calls.
zlv_int_t
zlv_stream_ssl_preread_parse(zlv_stream_ssl_preread_ctx_t *ctx, u_char *last)
{
    u_char *p = ctx->pos;

    // Five bytes are a TLS record header: type, two of version, two of length. They also cover the
    // SSLv2 fields tested below.
    while (last - p >= 5) {
        // An SSLv2-style hello sets the top bit of its length, then has message type 1 and the
        // version. It can only open the connection, and only its version is taken; server name and
        // ALPN stay empty.
        if (!ctx->started && (p[0] & 0x80) && p[2] == 1 && (p[3] == 0 || p[3] == 3)) {
            zlv_log_debug(ZLV_LOG_DEBUG_STREAM, ctx->log, 0, "ssl preread: version 2 ClientHello");
            ctx->version[0] = p[3];
            ctx->version[1] = p[4];
            ctx->done = 1;
            return ZLV_OK;
        }

        // 0x16 is the handshake record type. Type and version are tested before the length, so
        // other protocols are declined after five bytes without waiting for a whole record.
        if (p[0] != 0x16) {
            zlv_log_debug(ZLV_LOG_DEBUG_STREAM, ctx->log, 0, "ssl preread: not a handshake");
            return ZLV_DECLINED;
        }

        if (p[1] != 3) {
            zlv_log_debug(ZLV_LOG_DEBUG_STREAM, ctx->log, 0,
                          "ssl preread: unsupported SSL version");
            return ZLV_DECLINED;
        }

        size_t len = ((size_t) p[3] << 8) + p[4];

        // The whole record first.
        if ((size_t) (last - p) < len + 5) {
            break;
        }

        p += 5;
        ctx->started = 1;

        zlv_int_t rc = zlv_stream_ssl_preread_parse_record(ctx, p, p + len);

        if (rc != ZLV_AGAIN) {
            // Set for ZLV_OK alone; after ZLV_DECLINED or ZLV_ERROR a host or ALPN already stored
            // stays hidden.
            ctx->done = (rc == ZLV_OK);
            return rc;
        }

        p += len;
    }

    ctx->pos = p;

    return ZLV_AGAIN;
}

// True means the hello was read, not that the value was sent: with no SNI or ALPN in it, `out` is
// an empty string whose data may be null.
bool
zlv_stream_ssl_preread_value(const zlv_stream_ssl_preread_ctx_t *ctx, uintptr_t which,
                             zlv_str_t *out)
{
    if (!ctx->done) {
        return false;
    }

    switch (which) {
    case 0:
        *out = zlv_stream_ssl_preread_protocol_name(ctx->version);
        break;
    case 1:
        *out = ctx->host;
        break;
    default:
        *out = ctx->alpn;
        break;
    }

    return true;
}

// The result points at static text, so it outlives the context and is not to be freed or written
// to. An unknown pair keeps the non-null "" with length 0.
zlv_str_t
zlv_stream_ssl_preread_protocol_name(const u_char version[2])
{
    static const struct {
        u_char major, minor;
        const char *name;
    } names[] = {
        {3, 0, "SSLv3"},   {3, 1, "TLSv1"},   {3, 2, "TLSv1.1"},
        {3, 3, "TLSv1.2"}, {3, 4, "TLSv1.3"}, {0, 2, "SSLv2"},
    };

    zlv_str_t s = zlv_null_string;
    s.data = (u_char *) "";

    for (auto &n : names) {
        if (n.major == version[0] && n.minor == version[1]) {
            s.data = (u_char *) n.name;
            s.len = zlv_strlen(n.name);
            break;
        }
    }

    return s;
}

namespace {

// Declared ahead because the module tables below refer to them before their bodies appear.
void *zlv_stream_ssl_preread_create_srv_conf(zlv_conf_t *cf);
char *zlv_stream_ssl_preread_merge_srv_conf(zlv_conf_t *cf, void *parent, void *child);
zlv_int_t zlv_stream_ssl_preread_add_variables(zlv_conf_t *cf);
zlv_int_t zlv_stream_ssl_preread_init(zlv_conf_t *cf);

zlv_command_t zlv_stream_ssl_preread_commands[] = {

    {zlv_string("ssl_preread"), ZLV_STREAM_MAIN_CONF | ZLV_STREAM_SRV_CONF | ZLV_CONF_FLAG,
     zlv_conf_set_flag_slot, ZLV_STREAM_SRV_CONF_OFFSET,
     offsetof(zlv_stream_ssl_preread_srv_conf_t, enabled), nullptr},

    zlv_null_command};

zlv_stream_module_t zlv_stream_ssl_preread_module_ctx = {
    zlv_stream_ssl_preread_add_variables,   // preconfiguration
    zlv_stream_ssl_preread_init,            // postconfiguration
    nullptr,                                // create main configuration
    nullptr,                                // init main configuration
    zlv_stream_ssl_preread_create_srv_conf, // create server configuration
    zlv_stream_ssl_preread_merge_srv_conf   // merge server configuration
};

} // namespace

zlv_module_t zlv_stream_ssl_preread_module = {ZLV_MODULE_V1,
                                              &zlv_stream_ssl_preread_module_ctx,
                                              zlv_stream_ssl_preread_commands,
                                              ZLV_STREAM_MODULE,
                                              nullptr,
                                              nullptr,
                                              nullptr,
                                              nullptr,
                                              nullptr,
                                              nullptr,
                                              nullptr,
                                              ZLV_MODULE_V1_PADDING};

namespace {

// Called again as more bytes arrive, until the parser settles. It passes the parser's code on, and
// itself declines sessions that have the feature off or are not stream sockets, as datagrams carry
// no such record stream.
zlv_int_t
zlv_stream_ssl_preread_handler(zlv_stream_session_t *s)
{
    zlv_connection_t *c = s->connection;

    zlv_log_debug(ZLV_LOG_DEBUG_STREAM, c->log, 0, "ssl preread handler");

    auto *sscf = (zlv_stream_ssl_preread_srv_conf_t *) zlv_stream_get_module_srv_conf(
        s, zlv_stream_ssl_preread_module);

    if (!sscf->enabled || c->type != W32_SOCK_STREAM) {
        return ZLV_DECLINED;
    }

    // No buffer means no bytes yet, so more input is asked for before a context is made.
    if (c->buffer == nullptr) {
        return ZLV_AGAIN;
    }

    auto *ctx = (zlv_stream_ssl_preread_ctx_t *) zlv_stream_get_module_ctx(
        s, zlv_stream_ssl_preread_module);

    if (ctx == nullptr) {
        // Zeroed memory is what the parser requires: step sw_start, all counters 0, null name
        // pointers.
        ctx = (zlv_stream_ssl_preread_ctx_t *) zlv_pcalloc(c->pool,
                                                           sizeof(zlv_stream_ssl_preread_ctx_t));
        if (ctx == nullptr) {
            return ZLV_ERROR;
        }

        zlv_stream_set_ctx(s, ctx, zlv_stream_ssl_preread_module);

        ctx->pool = c->pool;
        ctx->log = c->log;
        // Set only at creation. Later calls go on from the position the parser saved; starting
        // over at the buffer's head would feed records into the step machine twice.
        ctx->pos = c->buffer->pos;
    }

    zlv_int_t rc = zlv_stream_ssl_preread_parse(ctx, c->buffer->last);

    if (rc == ZLV_DECLINED) {
        // Dropping the context makes the variables not found. The memory stays with the
        // connection's pool.
        zlv_stream_set_ctx(s, nullptr, zlv_stream_ssl_preread_module);
    }

    return rc;
}

// The variable's field of the context: 0 protocol, 1 server name, 2 ALPN.
zlv_int_t
zlv_stream_ssl_preread_variable(zlv_stream_session_t *s, zlv_stream_variable_value_t *v,
                                uintptr_t data)
{
    auto *ctx = (zlv_stream_ssl_preread_ctx_t *) zlv_stream_get_module_ctx(
        s, zlv_stream_ssl_preread_module);

    zlv_str_t value;

    // `value` is filled only when the getter returns true, and the short circuit keeps it unread
    // otherwise. A missing value still counts as success for the caller.
    if (ctx == nullptr || !zlv_stream_ssl_preread_value(ctx, data, &value)) {
        v->not_found = 1;
        return ZLV_OK;
    }

    v->len = value.len;
    // A hello without the extension leaves data null; the variable is then found but empty, with a
    // usable pointer.
    v->data = value.data ? value.data : (u_char *) "";
    v->valid = 1;
    v->no_cacheable = 0;
    v->not_found = 0;

    return ZLV_OK;
}

// The numbers 0, 1 and 2 reach the getter as its selector, so they must match the cases in
// zlv_stream_ssl_preread_value().
zlv_stream_variable_t zlv_stream_ssl_preread_vars[] = {
    {zlv_string("ssl_preread_protocol"), nullptr, zlv_stream_ssl_preread_variable, 0, 0, 0},
    {zlv_string("ssl_preread_server_name"), nullptr, zlv_stream_ssl_preread_variable, 1, 0, 0},
    {zlv_string("ssl_preread_alpn_protocols"), nullptr, zlv_stream_ssl_preread_variable, 2, 0, 0},
};

zlv_int_t
zlv_stream_ssl_preread_add_variables(zlv_conf_t *cf)
{
    return zlv_variables_add_table(cf, zlv_stream_ssl_preread_vars, zlv_stream_add_variable);
}

void *
zlv_stream_ssl_preread_create_srv_conf(zlv_conf_t *cf)
{
    auto *conf = (zlv_stream_ssl_preread_srv_conf_t *) zlv_pcalloc(
        cf->pool, sizeof(zlv_stream_ssl_preread_srv_conf_t));
    if (conf == nullptr) {
        return nullptr;
    }

    // Distinguishes a server that says nothing from one that says off; the zero from the
    // allocation would read as off and block inheritance.
    conf->enabled = ZLV_CONF_UNSET;

    return conf;
}

char *
zlv_stream_ssl_preread_merge_srv_conf(zlv_conf_t *cf, void *parent, void *child)
{
    auto *prev = (zlv_stream_ssl_preread_srv_conf_t *) parent;
    auto *conf = (zlv_stream_ssl_preread_srv_conf_t *) child;

    // A server's own setting wins, then the enclosing level's, then off.
    zlv_conf_merge_value(conf->enabled, prev->enabled, 0);

    return ZLV_CONF_OK;
}

// Installs the handler once for the whole stream configuration, whether or not a server enables
// it; the per-server flag is tested on each call.
zlv_int_t
zlv_stream_ssl_preread_init(zlv_conf_t *cf)
{
    auto *cmcf = (zlv_stream_core_main_conf_t *) zlv_stream_conf_get_module_main_conf(
        cf, zlv_stream_core_module);

    auto *h =
        (zlv_stream_handler_pt *) zlv_array_push(&cmcf->phases[ZLV_STREAM_PREREAD_PHASE].handlers);
    if (h == nullptr) {
        return ZLV_ERROR;
    }

    *h = zlv_stream_ssl_preread_handler;

    return ZLV_OK;
}

} // namespace
