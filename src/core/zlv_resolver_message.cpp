// zlv_resolver_message.cpp -- DNS messages: the A, AAAA, SRV and PTR
// queries the resolver writes, and the checks and cache updates of every
// answer it reads.
//
// Every answer comes from the network and is treated as hostile: each
// offset is checked against the message end before it is read, names are
// followed through at most 128 labels and compression pointers, and a bad
// answer is logged at the resolver's level and dropped, leaving the node to
// its resend or its requests' timeouts. Only the steps that say so change a
// node.
//
// What is subtle:
// - Record data is walked twice: once to check it and count addresses,
//   once to copy them; the second walk meets only what the first passed.
// - Handlers run from here and may end their requests, start new ones or
//   follow CNAMEs, which sends queries. A node is therefore detached from
//   its queue and tree, or moved to its cache queue, before any handler
//   runs, and the chain of waiting requests is taken off it first.
#include "core/zlv_core.h"
#include "core/zlv_resolver.h"

#include <openssl/rand.h>

#include <algorithm>

// Six 16-bit fields: the ident, the flags and four record counts.
#define ZLV_RESOLVER_HDR_LEN 12
#define ZLV_RESOLVER_QS_LEN  4
// Type, class and data length take 2 bytes each and the time to live 4; the owner name before them
// is not counted.
#define ZLV_RESOLVER_AN_LEN  10
// The least an answer record can take: a pointer and its header.
#define ZLV_RESOLVER_AN_LEN_MIN 12

// The longest name a query can carry: 255 bytes encoded (RFC 1035).
#define ZLV_RESOLVER_MAX_NAME  253
// The top two bits of a length byte mark a compression pointer, which leaves 6 bits for the length
// of a label.
#define ZLV_RESOLVER_MAX_LABEL 63

// Reads network byte order one byte at a time, so p needs no alignment. Nothing is checked here:
// the caller must know that two bytes lie inside the message.
static inline u_short
zlv_get16(const u_char *p)
{
    return (u_short) ((p[0] << 8) | p[1]);
}

static inline uint32_t
zlv_get32(const u_char *p)
{
    // The casts come before the shifts: a plain u_char is promoted to int, and 0x80 or more
    // shifted by 24 would not fit in it.
    return ((uint32_t) p[0] << 24) | ((uint32_t) p[1] << 16) | ((uint32_t) p[2] << 8) | p[3];
}

static inline zlv_time_t
zlv_resolver_failure_valid(zlv_resolver_t *r)
{
    // Failures carry no time to live of their own, so without a configured r->valid they hold for
    // 10.
    return zlv_time() + (r->valid ? r->valid : 10);
}

// The ident ties an answer to its query, so it should be hard to predict. RAND_bytes returns 1 on
// success; on any other result zlv_random supplies the value, so the caller always gets one.
u_short
zlv_resolver_query_ident(void)
{
    u_short ident;

    if (RAND_bytes((unsigned char *) &ident, sizeof(ident)) == 1) {
        return ident;
    }

    return (u_short) zlv_random();
}

// The header and, after the name, the type and class of one query.
static u_char *
zlv_resolver_query_header(u_char *p)
{
    // Each call draws its own ident, so the A and AAAA queries of one node are told apart. It is
    // kept nowhere but in the first two bytes of the query, where the answer handlers read it
    // back.
    u_short ident = zlv_resolver_query_ident();

    *p++ = (u_char) (ident >> 8);
    *p++ = (u_char) ident;
    *p++ = 0x01; // recursion desired
    *p++ = 0x00;
    *p++ = 0; // one question
    *p++ = 1;
    // The answer, authority and additional counts, two bytes each, are zero in a query.
    for (int i = 0; i < 6; i++) {
        *p++ = 0;
    }

    return p;
}

static u_char *
zlv_resolver_query_tail(u_char *p, u_short type)
{
    *p++ = (u_char) (type >> 8);
    *p++ = (u_char) type;
    *p++ = 0; // class Internet
    *p++ = 1;

    return p;
}

// Writes the name as labels; false when it cannot be encoded.
static bool
zlv_resolver_encode_name(u_char *dst, const zlv_str_t *name)
{
    // The encoded form is two bytes longer than the text, so dst must hold name->len + 2 bytes:
    // 255 at the limit of 253.
    if (name->len == 0 || name->len > ZLV_RESOLVER_MAX_NAME) {
        return false;
    }

    // Back to front: each dot becomes the length of the label after it.
    u_char *p = dst + name->len + 1;
    *p = 0;
    // Length of the label being written, counted from its end back to the dot before it.
    size_t len = 0;

    for (size_t i = name->len; i > 0; i--) {
        u_char ch = name->data[i - 1];

        if (ch == '.') {
            // A zero length here means an empty label: "a..b" fails at the second dot met, and
            // "a." fails at once, so a name with a trailing dot is refused.
            if (len == 0 || len > ZLV_RESOLVER_MAX_LABEL) {
                return false;
            }
            *--p = (u_char) len;
            len = 0;
            continue;
        }

        *--p = ch;
        len++;
    }

    // The first label has no dot before it, so it is closed here; a name with a leading dot
    // arrives with len 0 and fails.
    if (len == 0 || len > ZLV_RESOLVER_MAX_LABEL) {
        return false;
    }

    *--p = (u_char) len;

    // The text "ab.c" becomes 2 a b 1 c 0: the dot turns into a length, and one leading length and
    // the final zero are added, 6 bytes for 4.
    assert(p == dst);

    return true;
}

// Builds the queries of a name node. ZLV_DECLINED means the name cannot be encoded and ZLV_ERROR
// that memory ran out; in both cases the node is unchanged.
static zlv_int_t
zlv_resolver_create_query(zlv_resolver_t *r, zlv_resolver_node_t *rn, zlv_str_t *name, bool srv)
{
    zlv_str_t tmp = *name;
    u_char check[ZLV_RESOLVER_MAX_NAME + 2];

    // Encoding into a stack buffer first rejects a bad name before anything is allocated, and both
    // queries can then copy the same bytes.
    if (!zlv_resolver_encode_name(check, &tmp)) {
        return ZLV_DECLINED;
    }

    size_t nlen = name->len + 2;
    size_t len = ZLV_RESOLVER_HDR_LEN + nlen + ZLV_RESOLVER_QS_LEN;

    // An SRV lookup sends one query whatever address families are enabled, and it goes in
    // rn->query.
    bool a = srv || r->ipv4;
    bool aaaa = !srv && r->ipv6;

    // One block holds both queries back to back, so it must be freed once, through whichever
    // pointer is its start.
    auto *p = (u_char *) zlv_alloc(len * ((a ? 1 : 0) + (aaaa ? 1 : 0)), r->log);
    if (p == nullptr) {
        return ZLV_ERROR;
    }

    // One length serves both queries, since they differ just in ident and type. The longest is 12
    // + 255 + 4 = 271 bytes, which fits.
    rn->qlen = (u_short) len;
    rn->query = a ? p : nullptr;
    // For "ab.c" len is 12 + 6 + 4 = 22, so with both families on query6 is p + 22. With IPv6
    // alone query is null and query6 is p itself.
    rn->query6 = aaaa ? (a ? p + len : p) : nullptr;

    if (a) {
        u_char *q = zlv_resolver_query_header(p);
        q = zlv_cpymem(q, check, nlen);
        (void) zlv_resolver_query_tail(q, srv ? ZLV_RESOLVE_SRV : ZLV_RESOLVE_A);
    }

    if (aaaa) {
        u_char *q = zlv_resolver_query_header(rn->query6);
        q = zlv_cpymem(q, check, nlen);
        (void) zlv_resolver_query_tail(q, ZLV_RESOLVE_AAAA);
    }

    zlv_log_debug(ZLV_LOG_DEBUG_CORE, r->log, 0, "resolve: \"%V\" A:%d AAAA:%d", name, (int) a,
                  (int) aaaa);

    return ZLV_OK;
}

zlv_int_t
zlv_resolver_create_name_query(zlv_resolver_t *r, zlv_resolver_node_t *rn, zlv_str_t *name)
{
    return zlv_resolver_create_query(r, rn, name, false);
}

zlv_int_t
zlv_resolver_create_srv_query(zlv_resolver_t *r, zlv_resolver_node_t *rn, zlv_str_t *name)
{
    return zlv_resolver_create_query(r, rn, name, true);
}

// Builds the PTR query for an address. The labels go from the last byte to the first, because the
// most specific part of a reverse name comes first.
zlv_int_t
zlv_resolver_create_addr_query(zlv_resolver_t *r, zlv_resolver_node_t *rn,
                               zlv_resolver_addr_t *addr)
{
    // IPv6 needs exactly 12 + 32 labels of 2 bytes + 10 + 4 = 90. IPv4 needs at most 12 + 4 labels
    // of 4 bytes + 14 + 4 = 46, fewer when an octet has fewer than three digits.
    size_t size = addr->sockaddr->sa_family == W32_AF_INET6 ? 90 : 46;

    auto *query = (u_char *) zlv_alloc(size, r->log);
    if (query == nullptr) {
        return ZLV_ERROR;
    }

    u_char *p = zlv_resolver_query_header(query);

    if (addr->sockaddr->sa_family == W32_AF_INET6) {
        auto *sin6 = (w32_sockaddr_in6 *) addr->sockaddr;
        static constexpr char hex[] = "0123456789abcdef";

        // Each byte gives two one-digit labels, low half first: 0x1f is written as "f" and then
        // "1". zlv_resolver_ptr_addr undoes this order.
        for (int i = 15; i >= 0; i--) {
            u_char b = sin6->sin6_addr.w32_s6_addr[i];
            *p++ = 1;
            *p++ = (u_char) hex[b & 0xf];
            *p++ = 1;
            *p++ = (u_char) hex[b >> 4];
        }

        // The 10 bytes include the zero that ends the name, so the type can follow directly.
        p = zlv_cpymem(p, "\3ip6\4arpa\0", 10);

    } else {
        auto *sin = (w32_sockaddr_in *) addr->sockaddr;
        auto *a = (const u_char *) &sin->sin_addr.s_addr; // network byte order

        for (int i = 3; i >= 0; i--) {
            // The length byte is reserved first and filled in after the digits are printed, since
            // their number is not known before.
            u_char *len = p++;
            p = zlv_sprintf(p, "%ud", (zlv_uint_t) a[i]);
            *len = (u_char) (p - len - 1);
        }

        p = zlv_cpymem(p, "\7in-addr\4arpa\0", 14);
    }

    p = zlv_resolver_query_tail(p, ZLV_RESOLVE_PTR);

    assert((size_t) (p - query) <= size);

    // The node is touched after the query is complete, so a failed allocation leaves it as it was.
    rn->query = query;
    rn->query6 = nullptr;
    // The length actually written rather than size: short IPv4 octets leave the end of the block
    // unused.
    rn->qlen = (u_short) (p - query);

    return ZLV_OK;
}

// Reads the name at src, following pointers as offsets from buf, up to last. The result is
// lower-case text with dots and no terminating zero, in a buffer the caller must free. With a null
// name it checks the encoding and allocates nothing.
zlv_int_t
zlv_resolver_read_name(zlv_resolver_t *r, zlv_str_t *name, u_char *buf, u_char *src, u_char *last)
{
    size_t len = 0;
    zlv_uint_t hops = 0;
    u_char *p = src;

    // First the walk that checks, and measures the text.
    for (;;) {
        // This also catches a pointer whose target lies past the end, because a jump is not
        // checked where it is made.
        if (p >= last) {
            zlv_log_error(r->log_level, r->log, 0, "name is out of DNS response");
            return ZLV_ERROR;
        }

        u_char n = *p++;

        if (n == 0) {
            break;
        }

        // Two set top bits mark a pointer: the other 14 bits are an offset from the message start,
        // so c0 0c leads to offset 12, just behind the header.
        if (n >= 0xc0) {
            if (p >= last) {
                zlv_log_error(r->log_level, r->log, 0, "name is out of DNS response");
                return ZLV_ERROR;
            }

            p = buf + (((size_t) (n & 0x3f) << 8) | *p);

        } else if (n >= 0x40) {
            // Length bytes from 0x40 to 0xbf are neither plain labels nor pointers, so their
            // extent is unknown and the walk cannot go on.
            zlv_log_error(r->log_level, r->log, 0, "invalid label type in DNS response");
            return ZLV_ERROR;

        } else {
            if ((size_t) (last - p) < n) {
                zlv_log_error(r->log_level, r->log, 0, "name is out of DNS response");
                return ZLV_ERROR;
            }

            // A dot is counted before each label but the first; "ab" and "c" give 2, then 2 + 1 +
            // 1 = 4.
            len += (len ? 1 : 0) + n;
            p += n;
        }

        // Labels and pointers count alike, so a pointer that leads back to itself ends here at the
        // 129th step. It also bounds the text: 128 labels of 63 bytes and 127 dots make 8191
        // bytes.
        if (++hops > 128) {
            zlv_log_error(r->log_level, r->log, 0, "compression pointers loop in DNS response");
            return ZLV_ERROR;
        }
    }

    if (name == nullptr) {
        return ZLV_OK;
    }

    // The root name has no labels: it succeeds with a length of 0 and a null pointer, so callers
    // must test the length before they use the data.
    if (len == 0) {
        name->len = 0;
        name->data = nullptr;
        return ZLV_OK;
    }

    auto *dst = (u_char *) zlv_alloc(len, r->log);
    if (dst == nullptr) {
        return ZLV_ERROR;
    }

    name->data = dst;
    name->len = len;

    // Then the copy, over what the first walk checked.
    p = src;

    // The bytes have not changed and the path is the same, so the bounds and the hop limit need no
    // second test. Any change to the first walk's path must be made here too.
    for (;;) {
        u_char n = *p++;

        if (n == 0) {
            break;
        }

        if (n >= 0xc0) {
            p = buf + (((size_t) (n & 0x3f) << 8) | *p);
            continue;
        }

        // dst still equals name->data before the first label, so no dot is written in front of it.
        if (dst != name->data) {
            *dst++ = '.';
        }

        zlv_strlow(dst, p, n);
        dst += n;
        p += n;
    }

    assert((size_t) (dst - name->data) == len);

    return ZLV_OK;
}

namespace {

// One answer being processed.
struct zlv_answer_t {
    // zlv_resolver_process_answer fills this struct by position, so a field added or moved here
    // must be matched in its initializer.
    zlv_resolver_t *r;
    u_char *buf;
    size_t n;
    zlv_uint_t ident;
    // Response code from the low four bits of the flags; 0 means success.
    zlv_uint_t code;
    zlv_uint_t qtype;
    zlv_uint_t nan;
    // Nonzero when the truncation bit is set. It can be set for UDP answers only, since a TCP
    // answer with it is refused earlier.
    zlv_uint_t trunc;
    size_t start; // the first answer record
};

// One record's place and header.
struct zlv_rr_t {
    zlv_uint_t type;
    zlv_uint_t rclass;
    // Zero when the value sent has its top bit set.
    uint32_t ttl;
    size_t len;
    size_t data; // offset of the record data
};

// Skips the owner name and reads the header of the record at *i. ZLV_OK
// with *i at the record data, or ZLV_ERROR after logging.
zlv_int_t
zlv_resolver_record(zlv_answer_t *an, size_t *i, zlv_rr_t *rr, const char *invalid_name)
{
    // Nothing here looks at the record data itself: rr->len is as sent, and the callers must check
    // it against the message before reading that far.
    zlv_resolver_t *r = an->r;
    u_char *buf = an->buf;
    size_t start = *i;
    size_t k = start;

    for (;;) {
        if (k >= an->n) {
            zlv_log_error(r->log_level, r->log, 0, "short DNS response");
            return ZLV_ERROR;
        }

        // A pointer ends a name, so the owner is skipped without being followed. Its second byte
        // is covered by the length check after the loop.
        if (buf[k] >= 0xc0) {
            k += 2;
            break;
        }

        if (buf[k] == 0) {
            k++;
            // A lone zero byte is the root name, which cannot own a record in these answers. Any
            // label before the zero makes k - start at least 3.
            if (k - start < 2) {
                zlv_log_error(r->log_level, r->log, 0, "%s", invalid_name);
                return ZLV_ERROR;
            }
            break;
        }

        // k may land past the end here; the check at the top of the loop stops before buf[k] is
        // read.
        k += 1 + (size_t) buf[k];
    }

    // Because of the >= at least one byte of data must follow the header: with k at 30, a message
    // of 40 bytes is refused and one of 41 accepted.
    if (k + ZLV_RESOLVER_AN_LEN >= an->n) {
        zlv_log_error(r->log_level, r->log, 0, "short DNS response");
        return ZLV_ERROR;
    }

    rr->type = zlv_get16(&buf[k]);
    rr->rclass = zlv_get16(&buf[k + 2]);
    rr->ttl = zlv_get32(&buf[k + 4]);
    // A value with the top bit set counts as zero, so 0x80000001 does not turn into a cache time
    // of decades.
    if (rr->ttl & 0x80000000) {
        rr->ttl = 0;
    }
    rr->len = zlv_get16(&buf[k + 8]);
    rr->data = k + ZLV_RESOLVER_AN_LEN;

    // One record of another class ends the reading of the whole answer.
    if (rr->rclass != 1) {
        zlv_log_error(r->log_level, r->log, 0, "unexpected RR class %ui in DNS response",
                      rr->rclass);
        return ZLV_ERROR;
    }

    *i = rr->data;

    return ZLV_OK;
}

// Takes the waiting requests off a node; the node leaves its queue.
zlv_resolver_ctx_t *
zlv_resolver_take_waiting(zlv_resolver_node_t *rn)
{
    // Only the waiting list changes here; the queue is the callers' work. With the field cleared,
    // a request that a handler adds to the node starts a new chain and cannot mix with the one
    // being walked.
    zlv_resolver_ctx_t *ctx = rn->waiting;
    rn->waiting = nullptr;
    return ctx;
}

// Delivers a failure: the node leaves its queue and tree and is freed.
void
zlv_resolver_fail_node(zlv_resolver_t *r, zlv_rbtree_t *tree, zlv_resolver_node_t *rn,
                       zlv_uint_t code)
{
    // The node is gone from queue and tree before a handler runs, so a handler that asks for the
    // same name again cannot find the node being freed.
    zlv_queue_remove(&rn->queue);
    zlv_rbtree_delete(tree, &rn->node);

    zlv_resolver_ctx_t *ctx = zlv_resolver_take_waiting(rn);

    zlv_resolver_free_node(r, rn);

    zlv_time_t valid = zlv_resolver_failure_valid(r);

    while (ctx) {
        // The next request is read before the handler runs, because the handler may end its
        // request, and ctx must not be touched afterwards.
        zlv_resolver_ctx_t *next = ctx->next;
        ctx->state = (zlv_int_t) code;
        ctx->valid = valid;
        ctx->handler(ctx);
        ctx = next;
    }
}

// Frees the queries of a node that got its answer.
void
zlv_resolver_drop_queries(zlv_resolver_node_t *rn)
{
    // query6 shares the allocation, and may be its start.
    zlv_free(rn->query ? rn->query : rn->query6);
    // With both pointers null a late or repeated answer is turned away: the answer handlers take a
    // node without a query as not waiting.
    rn->query = nullptr;
    rn->query6 = nullptr;
}

// The node has its answer: cached from now on.
void
zlv_resolver_cache_node(zlv_resolver_t *r, zlv_resolver_node_t *rn, zlv_queue_t *expire_queue,
                        uint32_t ttl)
{
    zlv_time_t now = zlv_time();

    zlv_queue_remove(&rn->queue);
    // A configured r->valid overrides the record's time: with ttl 300 and r->valid at 0 the answer
    // holds until now + 300, with r->valid at 30 until now + 30.
    rn->valid = now + (r->valid ? r->valid : (zlv_time_t) ttl);
    rn->expire = now + r->expire;
    zlv_queue_insert_head(expire_queue, &rn->queue);

    zlv_resolver_drop_queries(rn);
}

// Moves the node to TCP for the truncated family, or drops a node that
// nobody waits for.
void
zlv_resolver_retry_tcp(zlv_resolver_t *r, zlv_rbtree_t *tree, zlv_queue_t *resend_queue,
                       zlv_resolver_node_t *rn, bool aaaa)
{
    // The node leaves its queue first, since it is either freed or put back at the head with a new
    // expiry.
    zlv_queue_remove(&rn->queue);

    // rn may be freed here, so callers must return without touching it again.
    if (rn->waiting == nullptr) {
        zlv_rbtree_delete(tree, &rn->node);
        zlv_resolver_free_node(r, rn);
        return;
    }

    auto *rec = (zlv_resolver_connection_t *) r->connections.elts + rn->last_connection;

    // Each family has its own TCP flag, set before sending: a truncated AAAA answer leaves the A
    // query on UDP. Further truncated UDP answers for a flagged family are ignored.
    if (aaaa) {
        rn->tcp6 = 1;
        (void) zlv_resolver_send_tcp_query(r, rec, rn->query6, rn->qlen);
    } else {
        rn->tcp = 1;
        (void) zlv_resolver_send_tcp_query(r, rec, rn->query, rn->qlen);
    }

    // The result of the send is not looked at: the node goes back to the resend queue either way,
    // so the timeout covers a failed send as well.
    rn->expire = zlv_time() + r->resend_timeout;
    zlv_queue_insert_head(resend_queue, &rn->queue);
}

// Follows a CNAME for every waiting request: the node is cached as the
// CNAME and the chain resolves the target.
void
zlv_resolver_follow_cname(zlv_answer_t *an, zlv_rbtree_t *tree, zlv_queue_t *expire_queue,
                          zlv_resolver_node_t *rn, size_t cname, u_short *mine)
{
    // The order matters: the name is read first, so an unreadable one leaves the node waiting; the
    // node is cached next; the requests move on last.
    zlv_resolver_t *r = an->r;
    zlv_str_t name;

    if (zlv_resolver_read_name(r, &name, an->buf, an->buf + cname, an->buf + an->n) != ZLV_OK) {
        return;
    }

    zlv_log_debug(ZLV_LOG_DEBUG_CORE, r->log, 0, "resolver cname:\"%V\"", &name);

    // cnlen is 16 bits wide, so a longer name could not be stored whole.
    if (name.len > 0xffff) {
        zlv_free(name.data);
        return;
    }

    // Only a readable CNAME ends the wait for this family.
    if (mine) {
        *mine = 0;
    }

    // The node takes over the buffer that zlv_resolver_read_name allocated, so it is not freed
    // here.
    rn->cnlen = (u_short) name.len;
    rn->u.cname = name.data;

    zlv_resolver_cache_node(r, rn, expire_queue, rn->ttl);

    // With nobody waiting the CNAME is still cached, but its target is not looked up.
    zlv_resolver_ctx_t *ctx = zlv_resolver_take_waiting(rn);
    if (ctx == nullptr) {
        return;
    }

    // The first request's count decides for the whole chain. The old value is compared, so a count
    // starting at 0 lets ZLV_RESOLVER_MAX_RECURSION CNAMEs pass and fails at the next, which ends
    // CNAME loops.
    if (ctx->recursion++ >= ZLV_RESOLVER_MAX_RECURSION) {
        zlv_time_t valid = zlv_resolver_failure_valid(r);

        while (ctx) {
            zlv_resolver_ctx_t *next = ctx->next;
            ctx->state = ZLV_RESOLVE_NXDOMAIN;
            ctx->valid = valid;
            ctx->handler(ctx);
            ctx = next;
        }
        return;
    }

    // The test above already raised the count of the first request, so this starts at the second.
    for (zlv_resolver_ctx_t *c = ctx->next; c; c = c->next) {
        c->recursion++;
    }

    // The target as the node holds it: the lookup copies what it keeps.
    zlv_str_t target = {rn->cnlen, rn->u.cname};

    // The whole chain is handed on in one call through its first request; after success it must
    // not be touched here again.
    if (zlv_resolve_name_locked(r, ctx, &target) != ZLV_OK) {
        // Nothing was linked: tell the requests rather than leave them to
        // their timeouts.
        while (ctx) {
            zlv_resolver_ctx_t *next = ctx->next;
            ctx->state = ZLV_ERROR;
            ctx->valid = zlv_resolver_failure_valid(r);
            ctx->handler(ctx);
            ctx = next;
        }
    }
}

// Delivers the node's addresses to its waiting requests.
void
zlv_resolver_deliver_addrs(zlv_resolver_t *r, zlv_resolver_node_t *rn)
{
    // The marker for a family still awaited is not a count, so it is read as no addresses.
    zlv_uint_t naddrs = rn->naddrs == ZLV_RESOLVER_AWAITED ? 0 : rn->naddrs;
    zlv_uint_t naddrs6 = rn->naddrs6 == ZLV_RESOLVER_AWAITED ? 0 : rn->naddrs6;
    zlv_resolver_addr_t *addrs = nullptr;

    // A single IPv4 address needs no exported array: addrs stays null and zlv_resolver_hand_addrs
    // gets the node and a count of 1. One IPv6 address does go through the export.
    if (!(naddrs == 1 && naddrs6 == 0)) {
        // The export comes before caching, so when it fails the requests are still linked to the
        // node.
        addrs = zlv_resolver_export(r, rn, 0);
        if (addrs == nullptr) {
            return;
        }
    }

    zlv_resolver_cache_node(r, rn, &r->name_expire_queue, rn->ttl);

    zlv_resolver_ctx_t *ctx = zlv_resolver_take_waiting(rn);

    zlv_resolver_hand_addrs(rn, ctx, addrs, naddrs + naddrs6);

    // The array lives just until zlv_resolver_hand_addrs returns, so anything needed later must
    // have been copied by then.
    zlv_free(addrs);
}

// Walks the address records: counts them (fill false, checking everything
// and lowering the node's TTL) or copies them in answer order.
zlv_int_t
zlv_resolver_walk_addrs(zlv_answer_t *an, zlv_resolver_node_t *rn, bool fill, void *dst,
                        zlv_uint_t *count, size_t *cname)
{
    zlv_resolver_t *r = an->r;
    size_t i = an->start;
    zlv_uint_t naddrs = 0;

    for (zlv_uint_t a = 0; a < an->nan; a++) {
        zlv_rr_t rr;

        if (zlv_resolver_record(an, &i, &rr, "invalid name in DNS response") != ZLV_OK) {
            return ZLV_ERROR;
        }

        // The node ends with the lowest time of the records read, CNAMEs included: 300 on a CNAME
        // and 60 on an address give 60. The value stays on the node, so the A and AAAA answers
        // share it.
        if (!fill && rr.ttl < rn->ttl) {
            rn->ttl = rr.ttl;
        }

        switch (rr.type) {

        case ZLV_RESOLVE_A:
        case ZLV_RESOLVE_AAAA: {
            size_t want = rr.type == ZLV_RESOLVE_A ? 4 : 16;

            // An address of the other family rejects the whole answer: the caller sizes its buffer
            // by the question type, and a mix would break the packing.
            if (rr.type != an->qtype) {
                zlv_log_error(r->log_level, r->log, 0,
                              rr.type == ZLV_RESOLVE_A ? "unexpected A record in DNS response"
                                                       : "unexpected AAAA record in DNS response");
                return ZLV_ERROR;
            }

            if (rr.len != want) {
                zlv_log_error(r->log_level, r->log, 0,
                              rr.type == ZLV_RESOLVE_A ? "invalid A record in DNS response"
                                                       : "invalid AAAA record in DNS response");
                return ZLV_ERROR;
            }

            // zlv_resolver_record vouches for just one byte past the header, so the full address
            // is checked before it is counted or copied.
            if (i + want > an->n) {
                zlv_log_error(r->log_level, r->log, 0, "short DNS response");
                return ZLV_ERROR;
            }

            // Addresses are packed without gaps: the third A record goes to bytes 8 to 11 of dst.
            if (fill) {
                zlv_memcpy((u_char *) dst + naddrs * want, &an->buf[i], want);
            }

            naddrs++;
            break;
        }

        // The last CNAME wins, so of a chain the final link is the one followed. An offset is
        // never 0, as the message header comes first, so 0 can stand for none.
        case ZLV_RESOLVE_CNAME:
            *cname = i;
            break;

        case ZLV_RESOLVE_DNAME:
            break;

        // Unknown types are passed over, and logged in the checking walk alone so that one record
        // is not reported twice.
        default:
            if (!fill) {
                zlv_log_error(r->log_level, r->log, 0, "unexpected RR type %ui in DNS response",
                              rr.type);
            }
        }

        // A length that leads past the end is caught by the next zlv_resolver_record call before
        // anything is read there.
        i += rr.len;
    }

    *count = naddrs;

    return ZLV_OK;
}

// Handles A and AAAA answers alike. A node waits for both of its queries: the first answer leaves
// its result on the node, and the second delivers, fails or follows a CNAME. The checks of node,
// ident and truncation come first, so a stray answer changes nothing.
void
zlv_resolver_process_a(zlv_answer_t *an)
{
    zlv_resolver_t *r = an->r;
    zlv_str_t name;

    if (zlv_resolver_read_name(r, &name, an->buf, an->buf + ZLV_RESOLVER_HDR_LEN, an->buf + an->n)
        != ZLV_OK)
    {
        return;
    }

    zlv_log_debug(ZLV_LOG_DEBUG_CORE, r->log, 0, "resolver qs:%V", &name);

    // zlv_resolver_read_name lower-cases the name, so the hash does not depend on the letter case
    // the answer uses.
    uint32_t hash = zlv_crc32_short(name.data, name.len);
    zlv_resolver_node_t *rn = zlv_resolver_lookup_name(r, &r->name_rbtree, &name, hash);

    bool aaaa = an->qtype == ZLV_RESOLVE_AAAA;

    // Three cases are turned away: no such name, no query of this family (not sent, or freed once
    // answered), and a family whose answer has already been counted.
    if (rn == nullptr || (aaaa ? rn->query6 == nullptr : rn->query == nullptr)
        || (aaaa ? rn->naddrs6 : rn->naddrs) != ZLV_RESOLVER_AWAITED)
    {
        zlv_log_error(r->log_level, r->log, 0, "unexpected DNS response for %V", &name);
        zlv_free(name.data);
        return;
    }

    u_char *query = aaaa ? rn->query6 : rn->query;
    bool on_tcp = aaaa ? rn->tcp6 : rn->tcp;

    // This family has already moved to TCP, so this is another truncated UDP answer; starting
    // again would resend the query for nothing.
    if (an->trunc && on_tcp) {
        zlv_free(name.data);
        return;
    }

    zlv_uint_t qident = zlv_get16(query);

    if (an->ident != qident) {
        zlv_log_error(r->log_level, r->log, 0, "wrong ident %ui in DNS response for %V, expect %ui",
                      an->ident, &name, qident);
        zlv_free(name.data);
        return;
    }

    zlv_free(name.data);

    // The records of a truncated answer are not used. The call may free the node, so nothing may
    // follow it.
    if (an->trunc) {
        zlv_resolver_retry_tcp(r, &r->name_rbtree, &r->name_resend_queue, rn, aaaa);
        return;
    }

    // mine points into the node so that the result can be stored; other is a copy taken before
    // anything changes.
    u_short *mine = aaaa ? &rn->naddrs6 : &rn->naddrs;
    u_short other = aaaa ? rn->naddrs : rn->naddrs6;
    zlv_uint_t code = an->code;

    // A failure kept from the other family settles this answer too, even if it holds addresses of
    // its own.
    if (code == 0 && rn->code) {
        code = rn->code;
    }

    // No records is not a failure by itself. If the other family has addresses they are delivered;
    // NXDOMAIN is reported when both came back empty.
    if (code == 0 && an->nan == 0) {
        *mine = 0;

        if (other == ZLV_RESOLVER_AWAITED) {
            return;
        }

        if (other) {
            zlv_resolver_deliver_addrs(r, rn);
            return;
        }

        code = ZLV_RESOLVE_NXDOMAIN;
    }

    if (code) {
        *mine = 0;

        // The code waits on the node until the other answer arrives, so the requests hear one
        // result and not two.
        if (other == ZLV_RESOLVER_AWAITED) {
            rn->code = (u_char) code;
            return;
        }

        zlv_resolver_fail_node(r, &r->name_rbtree, rn, code);
        return;
    }

    zlv_uint_t naddrs = 0;
    size_t cname = 0;
    // Kept so that a rejected answer does not leave its lowered time on the node; the family stays
    // awaited and a resend can still succeed.
    uint32_t ttl = rn->ttl;

    if (zlv_resolver_walk_addrs(an, rn, false, nullptr, &naddrs, &cname) != ZLV_OK) {
        rn->ttl = ttl;
        return;
    }

    zlv_log_debug(ZLV_LOG_DEBUG_CORE, r->log, 0, "resolver naddrs:%ui cname:%p ttl:%uD", naddrs,
                  cname ? an->buf + cname : nullptr, rn->ttl);

    if (naddrs) {
        // The count must fit the 16-bit field behind mine.
        if (naddrs > 0xfffe) {
            return;
        }

        size_t size = aaaa ? 16 : 4;
        void *dst;

        // One address is stored in the node itself, more go to an allocated array. The count tells
        // the two apart, so it must always match the form stored.
        if (naddrs == 1) {
            dst = aaaa ? (void *) &rn->u6.addr6 : (void *) &rn->u.addr;
        } else {
            dst = zlv_alloc(naddrs * size, r->log);
            if (dst == nullptr) {
                return;
            }
        }

        zlv_uint_t filled = 0;
        // The second walk reports a CNAME as well, but with addresses at hand it is not needed.
        size_t unused = 0;
        (void) zlv_resolver_walk_addrs(an, rn, true, dst, &filled, &unused);
        assert(filled == naddrs);

        // With one address dst already points into the node, so there is no array to attach.
        if (naddrs > 1) {
            if (aaaa) {
                rn->u6.addrs6 = (w32_in6_addr *) dst;
            } else {
                rn->u.addrs = (zlv_in_addr_t *) dst;
            }
        }

        *mine = (u_short) naddrs;

        // The addresses stay on the node; the requests are answered when the other family has
        // replied.
        if (other == ZLV_RESOLVER_AWAITED) {
            return;
        }

        zlv_resolver_deliver_addrs(r, rn);
        return;
    }

    // A CNAME is not followed yet. If the other family also brings just a CNAME, that answer finds
    // this count at 0 and follows its own.
    if (other == ZLV_RESOLVER_AWAITED) {
        *mine = 0;
        if (cname == 0) {
            zlv_log_error(r->log_level, r->log, 0, "no A or CNAME types in DNS response");
        }
        return;
    }

    // Addresses of the other family win over a CNAME or an empty result here.
    if (other) {
        *mine = 0;
        zlv_resolver_deliver_addrs(r, rn);
        return;
    }

    // Reached when neither family has addresses, so the CNAME is the whole answer.
    if (cname) {
        zlv_resolver_follow_cname(an, &r->name_rbtree, &r->name_expire_queue, rn, cname, mine);
        return;
    }

    // Nothing usable: the answer is dropped and the family stays awaited,
    // so that a resend may still bring its addresses.
    zlv_log_error(r->log_level, r->log, 0, "no A or CNAME types in DNS response");
}

// Walks the SRV records: counts and checks them, or fills `srvs`.
zlv_int_t
zlv_resolver_walk_srvs(zlv_answer_t *an, zlv_resolver_node_t *rn, zlv_resolver_srv_t *srvs,
                       zlv_uint_t *count, size_t *cname)
{
    // A null srvs selects the checking walk, which also lowers the node's time to live; otherwise
    // the array must have room for the count that walk returned.
    zlv_resolver_t *r = an->r;
    size_t i = an->start;
    zlv_uint_t nsrvs = 0;

    for (zlv_uint_t a = 0; a < an->nan; a++) {
        zlv_rr_t rr;

        if (zlv_resolver_record(an, &i, &rr, "invalid name DNS response") != ZLV_OK) {
            return ZLV_ERROR;
        }

        if (srvs == nullptr && rr.ttl < rn->ttl) {
            rn->ttl = rr.ttl;
        }

        switch (rr.type) {

        case ZLV_RESOLVE_SRV:
            // Priority, weight and port take 2 bytes each, and the target name follows at i + 6.
            // If the message ends right there, zlv_resolver_read_name refuses it.
            if (i + 6 > an->n) {
                zlv_log_error(r->log_level, r->log, 0, "short DNS response");
                return ZLV_ERROR;
            }

            if (srvs) {
                zlv_resolver_srv_t *s = &srvs[nsrvs];
                s->priority = zlv_get16(&an->buf[i]);
                s->weight = zlv_get16(&an->buf[i + 2]);
                s->port = zlv_get16(&an->buf[i + 4]);
                // A weight of 0 is stored as 1, so no stored record has a zero weight.
                if (s->weight == 0) {
                    s->weight = 1;
                }
                // This can still fail after a clean checking walk, because the name is now
                // allocated. The caller then frees the names read so far.
                if (zlv_resolver_read_name(r, &s->name, an->buf, &an->buf[i + 6], an->buf + an->n)
                    != ZLV_OK) {
                    return ZLV_ERROR;
                }

            } else if (zlv_resolver_read_name(r, nullptr, an->buf, &an->buf[i + 6], an->buf + an->n)
                       != ZLV_OK) {
                return ZLV_ERROR;
            }

            nsrvs++;
            break;

        case ZLV_RESOLVE_CNAME:
            *cname = i;
            break;

        case ZLV_RESOLVE_DNAME:
            break;

        default:
            if (srvs == nullptr) {
                zlv_log_error(r->log_level, r->log, 0, "unexpected RR type %ui in DNS response",
                              rr.type);
            }
        }

        i += rr.len;
    }

    *count = nsrvs;

    return ZLV_OK;
}

void
zlv_resolver_free_srvs(zlv_resolver_srv_t *srvs, zlv_uint_t n)
{
    // n is the size of the whole array, not the number of names read: it comes zeroed from
    // zlv_calloc, so entries the walk did not reach hold a null name.
    for (zlv_uint_t i = 0; i < n; i++) {
        zlv_free(srvs[i].name.data);
    }
    zlv_free(srvs);
}

// Follows the steps of zlv_resolver_process_a for a single query, so there is no other family to
// wait for and each accepted answer settles the node.
void
zlv_resolver_process_srv(zlv_answer_t *an)
{
    zlv_resolver_t *r = an->r;
    zlv_str_t name;

    if (zlv_resolver_read_name(r, &name, an->buf, an->buf + ZLV_RESOLVER_HDR_LEN, an->buf + an->n)
        != ZLV_OK)
    {
        return;
    }

    uint32_t hash = zlv_crc32_short(name.data, name.len);
    zlv_resolver_node_t *rn = zlv_resolver_lookup_name(r, &r->srv_rbtree, &name, hash);

    // For an SRV node naddrs serves just as the mark that an answer is awaited; the number of
    // records goes to nsrvs.
    if (rn == nullptr || rn->query == nullptr || rn->naddrs != ZLV_RESOLVER_AWAITED) {
        zlv_log_error(r->log_level, r->log, 0, "unexpected DNS response for %V", &name);
        zlv_free(name.data);
        return;
    }

    if (an->trunc && rn->tcp) {
        zlv_free(name.data);
        return;
    }

    zlv_uint_t qident = zlv_get16(rn->query);

    if (an->ident != qident) {
        zlv_log_error(r->log_level, r->log, 0, "wrong ident %ui in DNS response for %V, expect %ui",
                      an->ident, &name, qident);
        zlv_free(name.data);
        return;
    }

    zlv_free(name.data);

    if (an->trunc) {
        zlv_resolver_retry_tcp(r, &r->srv_rbtree, &r->srv_resend_queue, rn, false);
        return;
    }

    zlv_uint_t code = an->code;

    if (code == 0 && rn->code) {
        code = rn->code;
    }

    if (code == 0 && an->nan == 0) {
        code = ZLV_RESOLVE_NXDOMAIN;
    }

    if (code) {
        zlv_resolver_fail_node(r, &r->srv_rbtree, rn, code);
        return;
    }

    zlv_uint_t nsrvs = 0;
    size_t cname = 0;
    uint32_t ttl = rn->ttl;

    if (zlv_resolver_walk_srvs(an, rn, nullptr, &nsrvs, &cname) != ZLV_OK) {
        rn->ttl = ttl;
        return;
    }

    zlv_log_debug(ZLV_LOG_DEBUG_CORE, r->log, 0, "resolver nsrvs:%ui cname:%p ttl:%uD", nsrvs,
                  cname ? an->buf + cname : nullptr, rn->ttl);

    // A CNAME counts only when there is no SRV record. The last argument is null because there is
    // no count per family to clear.
    if (nsrvs == 0) {
        if (cname) {
            zlv_resolver_follow_cname(an, &r->srv_rbtree, &r->srv_expire_queue, rn, cname, nullptr);
            return;
        }

        zlv_log_error(r->log_level, r->log, 0, "no SRV type in DNS response");
        return;
    }

    if (nsrvs > 0xfffe) {
        return;
    }

    // Zeroed memory lets zlv_resolver_free_srvs run over the whole array after a walk that stopped
    // midway.
    auto *srvs = (zlv_resolver_srv_t *) zlv_calloc(nsrvs * sizeof(zlv_resolver_srv_t), r->log);
    if (srvs == nullptr) {
        return;
    }

    zlv_uint_t filled = 0;

    if (zlv_resolver_walk_srvs(an, rn, srvs, &filled, &cname) != ZLV_OK) {
        zlv_resolver_free_srvs(srvs, nsrvs);
        return;
    }

    // Lower priority values come first, and the stable sort keeps the answer's order among equals:
    // priorities 20, 10, 20, 10 become the second, fourth, first and third records.
    std::stable_sort(srvs, srvs + nsrvs,
                     [](const zlv_resolver_srv_t &a, const zlv_resolver_srv_t &b) {
                         return a.priority < b.priority;
                     });

    rn->u.srvs = srvs;
    rn->nsrvs = (u_short) nsrvs;

    // Caching comes before the requests are taken up, and it drops the query, so a repeated answer
    // no longer matches this node.
    zlv_resolver_cache_node(r, rn, &r->srv_expire_queue, rn->ttl);

    zlv_resolver_ctx_t *ctx = zlv_resolver_take_waiting(rn);

    while (ctx) {
        // Read first, because the call may end the request.
        zlv_resolver_ctx_t *next = ctx->next;
        zlv_resolver_resolve_srv_names(ctx, rn);
        ctx = next;
    }
}

// Decodes the question name of a PTR answer into an address.
bool
zlv_resolver_ptr_addr(const u_char *p, const u_char *last, bool *ipv6, zlv_in_addr_t *addr,
                      w32_in6_addr *addr6)
{
    // Reads the raw labels, not the decoded text. zlv_resolver_process_answer has already made
    // sure that the question name holds no pointers and ends inside the message.
    const u_char *start = p;
    uint32_t a = 0;

    for (int i = 0; i < 4; i++) {
        // An octet label has one to three digits, and the whole label must lie before last.
        if (p >= last || *p < 1 || *p > 3 || (size_t) (last - p) <= *p) {
            goto try_ipv6;
        }

        zlv_int_t octet = zlv_atoi(p + 1, *p);
        if (octet < 0 || octet > 255) {
            goto try_ipv6;
        }

        // The first label is the lowest octet, so labels "1", "2", "3", "4" give 0x04030201: the
        // address in host order, first octet on top.
        a += (uint32_t) octet << (8 * i);
        p += 1 + *p;
    }

    // 13 bytes are compared without regard to case, and the 14th must be the zero that ends the
    // name, so a longer name with this beginning is refused.
    if ((size_t) (last - p) >= 14
        && zlv_strncasecmp((u_char *) p, (u_char *) "\7in-addr\4arpa", 13) == 0 && p[13] == 0)
    {
        *ipv6 = false;
        *addr = a;
        return true;
    }

try_ipv6:

    // Starts again from the first label: the one-digit labels of an IPv6 name can pass as octets,
    // so p may already have moved by up to four labels.
    p = start;
    zlv_memzero(addr6, sizeof(w32_in6_addr));

    // 32 labels of one hex digit each make the 16 bytes. For i = 0 and 1 the digits "f" and "1"
    // fill byte 15 with 0x0f | 0x10 = 0x1f.
    for (int i = 0; i < 32; i++) {
        if ((size_t) (last - p) < 2 || p[0] != 1) {
            return false;
        }

        zlv_int_t digit = zlv_hextoi(p + 1, 1);
        if (digit < 0) {
            return false;
        }

        // Pairs of labels make one byte, low nibble first, filled from
        // the last byte.
        u_char *b = &addr6->w32_s6_addr[15 - i / 2];
        *b |= (u_char) ((i & 1) ? digit << 4 : digit);

        p += 2;
    }

    if ((size_t) (last - p) >= 10 && zlv_strncasecmp((u_char *) p, (u_char *) "\3ip6\4arpa", 9) == 0
        && p[9] == 0)
    {
        *ipv6 = true;
        return true;
    }

    return false;
}

// Finds the node by the address decoded from the question and caches the first PTR name in the
// answer. The decoded text of the question is used for log lines alone.
void
zlv_resolver_process_ptr(zlv_answer_t *an)
{
    zlv_resolver_t *r = an->r;
    zlv_str_t name;

    if (zlv_resolver_read_name(r, &name, an->buf, an->buf + ZLV_RESOLVER_HDR_LEN, an->buf + an->n)
        != ZLV_OK)
    {
        return;
    }

    zlv_log_debug(ZLV_LOG_DEBUG_CORE, r->log, 0, "resolver qs:%V", &name);

    bool ipv6 = false;
    zlv_in_addr_t addr = 0;
    w32_in6_addr addr6;

    if (!zlv_resolver_ptr_addr(an->buf + ZLV_RESOLVER_HDR_LEN, an->buf + an->n, &ipv6, &addr,
                               &addr6)) {
        zlv_log_error(r->log_level, r->log, 0,
                      "invalid in-addr.arpa or ip6.arpa name in DNS response");
        zlv_free(name.data);
        return;
    }

    // Each family keeps its nodes in its own tree and cache queue; the three are chosen together
    // so that a node is never removed from or added to the wrong one.
    zlv_resolver_node_t *rn;
    zlv_rbtree_t *tree;
    zlv_queue_t *expire_queue;

    if (ipv6) {
        rn = zlv_resolver_lookup_addr6(r, &addr6, zlv_crc32_short(addr6.w32_s6_addr, 16));
        tree = &r->addr6_rbtree;
        expire_queue = &r->addr6_expire_queue;
    } else {
        rn = zlv_resolver_lookup_addr(r, addr);
        tree = &r->addr_rbtree;
        expire_queue = &r->addr_expire_queue;
    }

    // Caching frees the query, so a repeated answer for a cached address stops here.
    if (rn == nullptr || rn->query == nullptr) {
        zlv_log_error(r->log_level, r->log, 0, "unexpected DNS response for %V", &name);
        zlv_free(name.data);
        return;
    }

    zlv_uint_t qident = zlv_get16(rn->query);

    if (an->ident != qident) {
        zlv_log_error(r->log_level, r->log, 0, "wrong ident %ui in DNS response for %V, expect %ui",
                      an->ident, &name, qident);
        zlv_free(name.data);
        return;
    }

    zlv_free(name.data);

    zlv_uint_t code = an->code;

    if (code == 0 && an->nan == 0) {
        code = ZLV_RESOLVE_NXDOMAIN;
    }

    if (code) {
        zlv_resolver_fail_node(r, tree, rn, code);
        return;
    }

    size_t i = an->start;

    // The first PTR record ends the walk, so further names for the address are ignored.
    for (zlv_uint_t a = 0; a < an->nan; a++) {
        zlv_rr_t rr;

        if (zlv_resolver_record(an, &i, &rr, "invalid name in DNS response") != ZLV_OK) {
            return;
        }

        zlv_log_debug(ZLV_LOG_DEBUG_CORE, r->log, 0, "resolver qt:%ui cl:%ui len:%uz", rr.type,
                      rr.rclass, rr.len);

        if (rr.type == ZLV_RESOLVE_PTR) {
            zlv_str_t answer;

            if (zlv_resolver_read_name(r, &answer, an->buf, &an->buf[i], an->buf + an->n) != ZLV_OK)
            {
                return;
            }

            zlv_log_debug(ZLV_LOG_DEBUG_CORE, r->log, 0, "resolver an:%V", &answer);

            if (answer.len > 0xffff) {
                zlv_free(answer.data);
                return;
            }

            // An empty (root) name has no bytes to compare, and may have no
            // buffer on either side.
            if (answer.len != rn->nlen
                || (answer.len && zlv_memcmp(answer.data, rn->name, answer.len) != 0)) {
                zlv_free(rn->name);
                rn->name = answer.data;
                rn->nlen = (u_short) answer.len;
            } else {
                zlv_free(answer.data);
            }

            // The time to live is that of the PTR record itself; those of records before it do not
            // count.
            zlv_resolver_cache_node(r, rn, expire_queue, rr.ttl);

            zlv_resolver_ctx_t *ctx = zlv_resolver_take_waiting(rn);

            while (ctx) {
                zlv_resolver_ctx_t *next = ctx->next;
                u_char *copy = nullptr;

                // Each request sees its own copy, freed as soon as its handler returns, so a
                // handler must copy a name it wants to keep. An empty name is passed as length 0
                // with a null pointer.
                if (rn->nlen) {
                    copy = (u_char *) zlv_alloc(rn->nlen, r->log);
                    // Running out of memory fails this one request; the rest of the chain is still
                    // served.
                    if (copy == nullptr) {
                        ctx->state = ZLV_ERROR;
                        ctx->valid = zlv_resolver_failure_valid(r);
                        ctx->handler(ctx);
                        ctx = next;
                        continue;
                    }
                    zlv_memcpy(copy, rn->name, rn->nlen);
                }

                ctx->name.len = rn->nlen;
                ctx->name.data = copy;
                ctx->state = ZLV_OK;
                ctx->valid = rn->valid;
                ctx->handler(ctx);
                zlv_free(copy);
                ctx = next;
            }

            return;
        }

        // A CNAME before the PTR record is expected and passed over without a log line.
        if (rr.type != ZLV_RESOLVE_CNAME) {
            zlv_log_error(r->log_level, r->log, 0, "unexpected RR type %ui in DNS response",
                          rr.type);
        }

        i += rr.len;
    }

    // The node is unchanged and still waiting, so a resend can bring a usable answer.
    zlv_log_error(r->log_level, r->log, 0, "no PTR type in DNS response");
}

} // namespace

// Entry point for an answer from UDP or TCP; tcp is nonzero for the latter. It checks the header
// and the question, then hands over by question type. The handlers rely on these checks and do not
// repeat them.
void
zlv_resolver_process_answer(zlv_resolver_t *r, u_char *buf, size_t n, zlv_uint_t tcp)
{
    if (n < ZLV_RESOLVER_HDR_LEN) {
        zlv_log_error(r->log_level, r->log, 0, "short DNS response");
        return;
    }

    zlv_uint_t ident = zlv_get16(buf);
    zlv_uint_t flags = zlv_get16(buf + 2);
    zlv_uint_t nqs = zlv_get16(buf + 4);
    zlv_uint_t nan = zlv_get16(buf + 6);

    zlv_log_debug(ZLV_LOG_DEBUG_CORE, r->log, 0,
                  "resolver DNS response %ui fl:%04Xi %ui/%ui/%ud/%ud", ident, flags, nqs, nan,
                  (zlv_uint_t) zlv_get16(buf + 8), (zlv_uint_t) zlv_get16(buf + 10));

    // The mask takes the response bit, the four opcode bits and bits 0x0040 and 0x0010; of these
    // only the response bit may be set. A usual 0x8180 gives 0x8000 and passes. Truncation makes
    // no sense over TCP, so it is refused there.
    if ((flags & 0xf850) != 0x8000 || (tcp && (flags & 0x0200))) {
        zlv_log_error(r->log_level, r->log, 0, "invalid %s DNS response %ui fl:%04Xi",
                      tcp ? "TCP" : "UDP", ident, flags);
        return;
    }

    zlv_uint_t code = flags & 0xf;

    // Such an answer need not repeat the question, so the node is searched by ident, just to log
    // the name. No node changes, and the requests are left to the resend or their timeouts.
    if (code == ZLV_RESOLVE_FORMERR) {
        zlv_uint_t times = 0;

        // At most 100 nodes are looked at, so one answer cannot cost a walk through a long queue.
        for (zlv_queue_t *q = zlv_queue_head(&r->name_resend_queue);
             q != zlv_queue_sentinel(&r->name_resend_queue) && times++ < 100; q = zlv_queue_next(q))
        {
            auto *rn = zlv_queue_data(q, zlv_resolver_node_t, queue);

            if ((rn->query && zlv_get16(rn->query) == ident)
                || (rn->query6 && zlv_get16(rn->query6) == ident)) {
                zlv_log_error(r->log_level, r->log, 0,
                              "DNS error (%ui: %s), query id:%ui, name:\"%*s\"", code,
                              zlv_resolver_strerror((zlv_int_t) code), ident, (size_t) rn->nlen,
                              rn->name);
                return;
            }
        }

        zlv_log_error(r->log_level, r->log, 0, "DNS error (%ui: %s), query id:%ui", code,
                      zlv_resolver_strerror((zlv_int_t) code), ident);
        return;
    }

    // Higher codes are logged and dropped, whereas codes up to ZLV_RESOLVE_REFUSED go on and fail
    // the node they match.
    if (code > ZLV_RESOLVE_REFUSED) {
        zlv_log_error(r->log_level, r->log, 0, "DNS error (%ui: %s), query id:%ui", code,
                      zlv_resolver_strerror((zlv_int_t) code), ident);
        return;
    }

    if (nqs != 1) {
        zlv_log_error(r->log_level, r->log, 0, "invalid number of questions in DNS response");
        return;
    }

    size_t i = ZLV_RESOLVER_HDR_LEN;

    for (;;) {
        if (i >= n) {
            zlv_log_error(r->log_level, r->log, 0, "short DNS response");
            return;
        }

        if (buf[i] == 0) {
            break;
        }

        // No name precedes the question that it could point to, so any length above 63 is refused.
        // zlv_resolver_ptr_addr relies on this when it reads the labels directly.
        if (buf[i] > 63) {
            zlv_log_error(r->log_level, r->log, 0,
                          "unexpected compression pointer in DNS response");
            return;
        }

        i += 1 + (size_t) buf[i];
    }

    if (i == ZLV_RESOLVER_HDR_LEN) {
        zlv_log_error(r->log_level, r->log, 0, "zero-length domain name in DNS response");
        return;
    }

    // Steps over the zero byte that ends the name, onto the question type.
    i++;

    // For the question "ab.c" i is 18, so two answers need at least 18 + 4 + 24 = 46 bytes. This
    // covers the type and class read next, and keeps nan in proportion to the message size.
    if (i + ZLV_RESOLVER_QS_LEN + nan * ZLV_RESOLVER_AN_LEN_MIN > n) {
        zlv_log_error(r->log_level, r->log, 0, "short DNS response");
        return;
    }

    zlv_uint_t qtype = zlv_get16(&buf[i]);
    zlv_uint_t qclass = zlv_get16(&buf[i + 2]);

    zlv_log_debug(ZLV_LOG_DEBUG_CORE, r->log, 0, "resolver DNS response qt:%ui cl:%ui", qtype,
                  qclass);

    if (qclass != 1) {
        zlv_log_error(r->log_level, r->log, 0, "unknown query class %ui in DNS response", qclass);
        return;
    }

    // Lives on the stack and points into the caller's buffer, so a handler must copy what it
    // keeps. The last value is the offset just behind the question, where the answer records
    // begin.
    zlv_answer_t an = {r, buf, n, ident, code, qtype, nan, flags & 0x0200, i + ZLV_RESOLVER_QS_LEN};

    switch (qtype) {

    case ZLV_RESOLVE_A:
    case ZLV_RESOLVE_AAAA:
        zlv_resolver_process_a(&an);
        return;

    case ZLV_RESOLVE_SRV:
        zlv_resolver_process_srv(&an);
        return;

    case ZLV_RESOLVE_PTR:
        zlv_resolver_process_ptr(&an);
        return;

    default:
        zlv_log_error(r->log_level, r->log, 0, "unknown query type %ui in DNS response", qtype);
        return;
    }
}
