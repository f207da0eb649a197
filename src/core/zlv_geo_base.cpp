// zlv_geo_base.cpp -- the geo block language, range buckets, lookups and
// the compiled range base shared by the HTTP and stream geo modules.
//
// Ranges are cut into pieces per 64K bucket; each bucket's array is kept
// sorted and free of overlaps while lines are added, so that the run-time
// search is a short scan. A compiled base is a relocatable image of the
// value records, the bucket table and the arrays, protected by a CRC-32.
//
// What is subtle: the reader trusts nothing in the file. Every offset is
// checked against the block that was read before it is followed, so a
// damaged or foreign file makes the include fall back to the text.
#include "core/zlv_geo_base.h"

#include <cstring>

namespace {

// The signature fills the first 12 bytes of a compiled base and the CRC-32 takes the next 4, so
// the two make a 16-byte prefix. zlv_geo_create_binary_base writes both and
// zlv_geo_include_binary_base compares both.
constexpr u_char zlv_geo_signature[12] = {'G', 'E', 'O',  'R',  'N',  'G',
                                          0,   8,   0x78, 0x56, 0x34, 0x12};

// The lengths are compared first because a zlv_str_t carries its own length: a word that merely
// begins with w, or is a prefix of it, does not match.
bool
zlv_geo_word_is(const zlv_str_t &s, const char *w)
{
    size_t n = strlen(w);
    return s.len == n && memcmp(s.data, w, n) == 0;
}

// Parses a network; ZLV_OK or ZLV_ERROR after the message.
zlv_int_t
zlv_geo_cidr_value(zlv_conf_t *cf, zlv_str_t *net, zlv_cidr_t *cidr)
{
    // This address is recognised by its text before the general parser runs. Address and mask are
    // all ones, so the byte-order conversion that zlv_geo_cidr applies later leaves them
    // unchanged.
    if (zlv_geo_word_is(*net, "255.255.255.255")) {
        cidr->family = W32_AF_INET;
        cidr->u.in.addr = 0xffffffff;
        cidr->u.in.mask = 0xffffffff;
        return ZLV_OK;
    }

    zlv_int_t rc = zlv_ptocidr(net, cidr);
    if (rc == ZLV_ERROR) {
        zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "invalid network \"%V\"", net);
        return ZLV_ERROR;
    }

    // ZLV_DONE is not a failure: the network is still used, and the user is only warned that host
    // bits were given.
    if (rc == ZLV_DONE) {
        zlv_conf_log_error(ZLV_LOG_WARN, cf, 0, "low address bits of %V are meaningless", net);
    }

    return ZLV_OK;
}

// Creates whichever of the two trees does not exist yet, so it may be called for each line and
// once more at the end. A non-null tree also tells zlv_geo_entry that a network line has been
// seen, which is why "ranges" is refused from then on.
zlv_int_t
zlv_geo_create_trees(zlv_geo_conf_ctx_t *ctx)
{
    if (ctx->tree == nullptr) {
        ctx->tree = zlv_radix_tree_create(ctx->pool, -1);
        if (ctx->tree == nullptr) {
            return ZLV_ERROR;
        }
    }

    if (ctx->tree6 == nullptr) {
        ctx->tree6 = zlv_radix_tree_create(ctx->pool, -1);
        if (ctx->tree6 == nullptr) {
            return ZLV_ERROR;
        }
    }

    return ZLV_OK;
}

// Inserts one network; a network already present takes the new value.
char *
zlv_geo_cidr_add(zlv_conf_t *cf, zlv_geo_conf_ctx_t *ctx, zlv_cidr_t *cidr, zlv_str_t *value,
                 zlv_str_t *net)
{
    zlv_variable_value_t *val = zlv_geo_value(cf, ctx, value);
    if (val == nullptr) {
        return ZLV_CONF_ERROR;
    }

    // Two rounds at most. The first insert may answer ZLV_BUSY, in which case the old entry is
    // reported and deleted and the second round inserts the new value. If the second insert is
    // busy as well, the loop runs out and the function ends with an error instead of repeating for
    // ever.
    for (int i = 2; i; i--) {
        zlv_int_t rc;
        uintptr_t old;

        if (cidr->family == W32_AF_INET6) {
            rc = zlv_radix128tree_insert(ctx->tree6, cidr->u.in6.addr.w32_s6_addr,
                                         cidr->u.in6.mask.w32_s6_addr, (uintptr_t) val);
            if (rc != ZLV_BUSY) {
                return rc == ZLV_OK ? ZLV_CONF_OK : ZLV_CONF_ERROR;
            }
            old = zlv_radix128tree_find(ctx->tree6, cidr->u.in6.addr.w32_s6_addr);

        } else {
            rc = zlv_radix32tree_insert(ctx->tree, cidr->u.in.addr, cidr->u.in.mask,
                                        (uintptr_t) val);
            if (rc != ZLV_BUSY) {
                return rc == ZLV_OK ? ZLV_CONF_OK : ZLV_CONF_ERROR;
            }
            old = zlv_radix32tree_find(ctx->tree, cidr->u.in.addr);
        }

        // The exact network is present: the later line wins.
        zlv_conf_log_error(ZLV_LOG_WARN, cf, 0,
                           "duplicate network \"%V\", value: \"%v\", old value: \"%v\"", net, val,
                           (zlv_variable_value_t *) old);

        if (cidr->family == W32_AF_INET6) {
            rc = zlv_radix128tree_delete(ctx->tree6, cidr->u.in6.addr.w32_s6_addr,
                                         cidr->u.in6.mask.w32_s6_addr);
        } else {
            rc = zlv_radix32tree_delete(ctx->tree, cidr->u.in.addr, cidr->u.in.mask);
        }

        if (rc == ZLV_ERROR) {
            zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "invalid radix tree");
            return ZLV_CONF_ERROR;
        }
    }

    return ZLV_CONF_ERROR;
}

// Handles a line of a block without "ranges": "default value", "delete network" or "network
// value". The value argument is the second word of the line, so for "delete" it is really the
// network and is not used as a value.
char *
zlv_geo_cidr(zlv_conf_t *cf, zlv_geo_conf_ctx_t *ctx, zlv_str_t *value)
{
    if (zlv_geo_create_trees(ctx) != ZLV_OK) {
        return ZLV_CONF_ERROR;
    }

    zlv_str_t *words = (zlv_str_t *) cf->args->elts;
    zlv_cidr_t cidr;

    // The default is simply the zero-length network, stored in both trees, so longer prefixes win
    // over it. A second default line is therefore treated like a duplicate network: a warning,
    // then the later value replaces the earlier one.
    if (zlv_geo_word_is(words[0], "default")) {
        cidr.family = W32_AF_INET;
        cidr.u.in.addr = 0;
        cidr.u.in.mask = 0;

        char *rv = zlv_geo_cidr_add(cf, ctx, &cidr, &words[1], &words[0]);
        if (rv != ZLV_CONF_OK) {
            return rv;
        }

        cidr.family = W32_AF_INET6;
        zlv_memzero(&cidr.u.in6, sizeof(cidr.u.in6));
        return zlv_geo_cidr_add(cf, ctx, &cidr, &words[1], &words[0]);
    }

    bool del = zlv_geo_word_is(words[0], "delete");
    zlv_str_t *net = del ? &words[1] : &words[0];

    if (zlv_geo_cidr_value(cf, net, &cidr) != ZLV_OK) {
        return ZLV_CONF_ERROR;
    }

    // The IPv4 tree is keyed in host byte order, the same order zlv_geo_addr32 returns for
    // lookups. IPv6 addresses stay as byte arrays and need no conversion.
    if (cidr.family == W32_AF_INET) {
        cidr.u.in.addr = w32_ntohl(cidr.u.in.addr);
        cidr.u.in.mask = w32_ntohl(cidr.u.in.mask);
    }

    if (del) {
        zlv_int_t rc;
        if (cidr.family == W32_AF_INET6) {
            rc = zlv_radix128tree_delete(ctx->tree6, cidr.u.in6.addr.w32_s6_addr,
                                         cidr.u.in6.mask.w32_s6_addr);
        } else {
            rc = zlv_radix32tree_delete(ctx->tree, cidr.u.in.addr, cidr.u.in.mask);
        }

        // Deleting a network that is not there is only worth a warning; the configuration still
        // loads.
        if (rc != ZLV_OK) {
            zlv_conf_log_error(ZLV_LOG_WARN, cf, 0, "no network \"%V\" to delete", net);
        }

        return ZLV_CONF_OK;
    }

    return zlv_geo_cidr_add(cf, ctx, &cidr, value, net);
}

// Parses "a.b.c.d-e.f.g.h"; false for anything else.
bool
zlv_geo_parse_range(zlv_str_t *net, uint32_t *start, uint32_t *end)
{
    u_char *last = net->data + net->len;
    u_char *p = (u_char *) memchr(net->data, '-', net->len);
    if (p == nullptr) {
        return false;
    }

    zlv_in_addr_t s = zlv_inet_addr(net->data, (size_t) (p - net->data));
    p++;
    zlv_in_addr_t e = zlv_inet_addr(p, (size_t) (last - p));

    // zlv_inet_addr answers ZLV_INADDR_NONE for bad text and for the
    // all-ones address alike; tell them apart by the text.
    auto ok = [](zlv_in_addr_t a, const u_char *t, size_t n) {
        return a != ZLV_INADDR_NONE
               || (n == sizeof("255.255.255.255") - 1 && memcmp(t, "255.255.255.255", n) == 0);
    };

    // p was already moved past the dash, so the first address is one byte shorter than p -
    // net->data.
    size_t slen = (size_t) (p - 1 - net->data);
    if (!ok(s, net->data, slen) || !ok(e, p, (size_t) (last - p))) {
        return false;
    }

    *start = w32_ntohl(s);
    *end = w32_ntohl(e);
    return *start <= *end;
}

// Handles a line of a block with "ranges". The default is dealt with first, before the binary-base
// check, so a default line is accepted even after a compiled base was loaded; other lines are
// refused then, because the buckets of a loaded base are finished arrays that can't be edited.
char *
zlv_geo_range(zlv_conf_t *cf, zlv_geo_conf_ctx_t *ctx, zlv_str_t *value)
{
    zlv_str_t *words = (zlv_str_t *) cf->args->elts;

    if (zlv_geo_word_is(words[0], "default")) {
        zlv_variable_value_t *val = zlv_geo_value(cf, ctx, value);
        if (val == nullptr) {
            return ZLV_CONF_ERROR;
        }

        if (ctx->high.default_value) {
            zlv_conf_log_error(ZLV_LOG_WARN, cf, 0,
                               "duplicate default geo range value: \"%V\", old value: \"%v\"",
                               value, ctx->high.default_value);
        }

        ctx->high.default_value = val;
        return ZLV_CONF_OK;
    }

    if (ctx->binary_include) {
        zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0,
                           "binary geo range base \"%s\" cannot be mixed with usual entries",
                           ctx->include_name.data);
        return ZLV_CONF_ERROR;
    }

    // One pointer per upper 16 bits of the address, zero-filled so that null means an empty
    // bucket. The table comes from ctx->pool and not temp_pool because lookups use it after the
    // build is over.
    if (ctx->high.low == nullptr) {
        ctx->high.low =
            (zlv_geo_range_t **) zlv_pcalloc(ctx->pool, sizeof(zlv_geo_range_t *) * 0x10000);
        if (ctx->high.low == nullptr) {
            return ZLV_CONF_ERROR;
        }
    }

    // Both marks are set for lines inside an included file too. zlv_geo_include clears
    // outside_entries after parsing, so what remains set afterwards comes from lines that follow
    // the include.
    ctx->entries++;
    ctx->outside_entries = 1;

    bool del = zlv_geo_word_is(words[0], "delete");
    zlv_str_t *net = del ? &words[1] : &words[0];
    uint32_t start, end;

    if (!zlv_geo_parse_range(net, &start, &end)) {
        zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "invalid range \"%V\"", net);
        return ZLV_CONF_ERROR;
    }

    // Borrowed from the words of the current line, for the messages of zlv_geo_add_range; it must
    // not be used after the line is done, since zlv_geo_block_entry resets the scratch pool.
    ctx->net = net;

    if (del) {
        if (zlv_geo_delete_range(cf, ctx, start, end) != ZLV_OK) {
            zlv_conf_log_error(ZLV_LOG_WARN, cf, 0, "no address range \"%V\" to delete", net);
        }
        return ZLV_CONF_OK;
    }

    zlv_variable_value_t *val = zlv_geo_value(cf, ctx, value);
    if (val == nullptr) {
        return ZLV_CONF_ERROR;
    }

    return zlv_geo_add_range(cf, ctx, start, end, val) == ZLV_OK ? ZLV_CONF_OK : ZLV_CONF_ERROR;
}

// In ranges mode "<name>.bin" is tried first. ZLV_OK from the reader ends the include, ZLV_ERROR
// stops the configuration, and ZLV_DECLINED falls through to parsing the text file. Without
// "ranges" the text is parsed directly, as a compiled base holds only ranges.
char *
zlv_geo_include(zlv_conf_t *cf, zlv_geo_conf_ctx_t *ctx, zlv_str_t *name)
{
    zlv_str_t file;
    file.len = name->len + sizeof(".bin") - 1;
    // Allocated from temp_pool because cf->pool is the scratch pool that is reset after each line,
    // while this name may be kept in ctx->include_name until zlv_geo_finish.
    file.data = (u_char *) zlv_pnalloc(ctx->temp_pool, file.len + 1);
    if (file.data == nullptr) {
        return ZLV_CONF_ERROR;
    }
    zlv_sprintf(file.data, "%V.bin%Z", name);

    if (zlv_conf_full_name(cf->cycle, &file, 1) != ZLV_OK) {
        return ZLV_CONF_ERROR;
    }

    if (ctx->ranges) {
        zlv_log_debug(ZLV_LOG_DEBUG_CORE, cf->log, 0, "include %s", file.data);

        zlv_int_t rc = zlv_geo_include_binary_base(cf, ctx, &file);
        if (rc == ZLV_OK) {
            return ZLV_CONF_OK;
        }
        if (rc == ZLV_ERROR) {
            return ZLV_CONF_ERROR;
        }
    }

    // The text file: the full name without ".bin", kept for the writer.
    file.len -= sizeof(".bin") - 1;
    u_char *text = (u_char *) zlv_pnalloc(ctx->temp_pool, file.len + 1);
    if (text == nullptr) {
        return ZLV_CONF_ERROR;
    }
    zlv_memcpy(text, file.data, file.len);
    text[file.len] = '\0';
    file.data = text;

    ctx->include_name = file;

    // Ranges given before the include share the same buckets and would be written into the base
    // along with the file's own. The base must stand for this one file, so writing it is ruled out
    // here.
    if (ctx->outside_entries) {
        ctx->allow_binary_include = 0;
    }

    zlv_log_debug(ZLV_LOG_DEBUG_CORE, cf->log, 0, "include %s", file.data);

    char *rv = zlv_conf_parse(cf, &file);

    // Only text includes are counted, as a loaded base returns earlier. zlv_geo_finish writes a
    // base only when this count is exactly 1, because a base is named after a single text file.
    ctx->includes++;
    ctx->outside_entries = 0;

    return rv;
}

// Copies a bucket's temporary arrays into the configuration pool.
zlv_int_t
zlv_geo_close_buckets(zlv_geo_conf_ctx_t *ctx)
{
    for (zlv_uint_t i = 0; i < 0x10000; i++) {
        auto *a = (zlv_array_t *) ctx->high.low[i];
        if (a == nullptr) {
            continue;
        }

        // A bucket whose ranges were all deleted becomes null, so that it costs neither an
        // allocation nor space in the compiled base.
        if (a->nelts == 0) {
            ctx->high.low[i] = nullptr;
            continue;
        }

        size_t len = a->nelts * sizeof(zlv_geo_range_t);
        auto *r = (zlv_geo_range_t *) zlv_palloc(ctx->pool, len + sizeof(void *));
        if (r == nullptr) {
            return ZLV_ERROR;
        }

        zlv_memcpy(r, a->elts, len);
        // Only the value pointer of the end mark exists; start and end behind it are not
        // allocated. Readers must therefore test value before looking at the bounds.
        zlv_memzero(&r[a->nelts], sizeof(void *));
        ctx->high.low[i] = r;
        // Keeps data_size equal to what the writer will produce. Three ranges in a bucket add 3 *
        // 16 + 8 = 56 bytes.
        ctx->data_size += len + sizeof(void *);
    }

    return ZLV_OK;
}

// Walks and relocates a compiled base in place; false when it is damaged.
bool
zlv_geo_relocate_base(u_char *base, size_t size, uint32_t *crc, zlv_geo_range_t ***table)
{
    size_t pos = sizeof(zlv_geo_header_t);
    zlv_crc32_init(*crc);

    // Value records until the one whose text offset is 0.
    for (;;) {
        // Testing pos > size first keeps the unsigned subtraction from wrapping around to a huge
        // number.
        if (pos > size || size - pos < 16) {
            return false;
        }

        u_char *rec = base + pos;
        uint64_t toff;
        memcpy(&toff, rec + 8, 8);

        if (toff == 0) {
            zlv_crc32_update(crc, rec, 16);
            pos += 16;
            break;
        }

        auto *vv = (zlv_variable_value_t *) rec;
        size_t rlen = 16 + zlv_align(vv->len, 8);
        // A record's text must follow it directly, padded to 8 bytes: a 5-byte text gives rlen =
        // 16 + 8 = 24. The next record can thus be found by length alone, and the text can't reach
        // outside the block.
        if (toff != pos + 16 || size - pos < rlen) {
            return false;
        }

        zlv_crc32_update(crc, rec, rlen);
        vv->data = base + toff;
        pos += rlen;
    }

    if (size - pos < 0x10000 * 8) {
        return false;
    }

    // The table is patched in place, each 8-byte file offset being overwritten by a pointer of the
    // same size, so the block itself serves as high.low without copying.
    auto **low = (zlv_geo_range_t **) (base + pos);
    zlv_crc32_update(crc, base + pos, 0x10000 * 8);
    // Taken after the end mark, so the end mark lies inside the value area. An array entry that
    // names it is still refused below, because its text pointer is zero and not the address right
    // behind it.
    size_t value_end = pos;
    pos += 0x10000 * 8;

    // The arrays up to the end of the file; bucket offsets must name the
    // arrays' starts in the same ascending order.
    zlv_uint_t bucket = 0;
    bool at_start = true;

    while (pos < size) {
        if (at_start) {
            uint64_t off = 0;
            while (bucket < 0x10000) {
                memcpy(&off, &low[bucket], 8);
                if (off) {
                    break;
                }
                bucket++;
            }
            // An array that no bucket names, or a bucket that points elsewhere than to the next
            // array, ends the walk. This also rules out two buckets sharing one array.
            if (bucket == 0x10000 || off != pos) {
                return false;
            }
            low[bucket++] = (zlv_geo_range_t *) (base + pos);
            at_start = false;
        }

        if (size - pos < 8) {
            return false;
        }

        uint64_t voff;
        memcpy(&voff, base + pos, 8);

        if (voff == 0) {
            zlv_crc32_update(crc, base + pos, 8);
            pos += 8;
            at_start = true;
            continue;
        }

        // The order of these tests matters: voff is known not to exceed value_end before it is
        // subtracted, and at least 16 bytes must remain there, so the record can be read without
        // leaving the value area.
        if (size - pos < 16 || voff < sizeof(zlv_geo_header_t) || voff % 8 != 0 || voff > value_end
            || value_end - voff < 16)
        {
            return false;
        }

        // The record's text was checked by the walk above when the offset
        // names a record; anything else must at least stay in the values.
        auto *vv = (zlv_variable_value_t *) (base + voff);
        // After the first loop a genuine record holds the real address of its own text, which is
        // exactly what is compared here. An offset into the middle of a text would have to contain
        // that address to pass.
        if ((uintptr_t) vv->data != (uintptr_t) (base + voff + 16)
            || value_end - voff - 16 < vv->len) {
            return false;
        }

        zlv_crc32_update(crc, base + pos, 16);
        auto *r = (zlv_geo_range_t *) (base + pos);
        r->value = vv;
        pos += 16;
    }

    // The last array must be closed by its end mark, otherwise a lookup in that bucket would run
    // past the end of the block.
    if (!at_start) {
        return false;
    }

    // A non-zero slot left over here has no array in the file and was never turned into a pointer;
    // lookups would follow the raw offset as an address.
    for (; bucket < 0x10000; bucket++) {
        uint64_t off;
        memcpy(&off, &low[bucket], 8);
        if (off) {
            return false;
        }
    }

    zlv_crc32_final(*crc);
    *table = low;
    return true;
}

// Lays out the value records one after another from *pos and advances it past them. Their order
// carries no meaning, since ranges refer to records by offset. The right subtree is handled by the
// loop and only the left one by recursion.
void
zlv_geo_write_values(zlv_rbtree_node_t *node, zlv_rbtree_node_t *sentinel, u_char *base,
                     size_t *pos)
{
    // Pre-order: the node, its left subtree, then its right subtree.
    while (node != sentinel) {
        auto *gvn = (zlv_geo_value_node_t *) node;
        // Length in bits 0-27, "valid" in bit 28, then four zero bytes and
        // the text's offset; the base was zero-filled.
        uint32_t word = (uint32_t) gvn->value->len | (1u << 28);
        uint64_t text = *pos + 16;

        // Remembered in the node so that zlv_geo_create_binary_base can translate a range's value
        // pointer into a file offset.
        gvn->offset = *pos;
        memcpy(base + *pos, &word, 4);
        memcpy(base + *pos + 8, &text, 8);
        memcpy(base + *pos + 16, gvn->value->data, gvn->value->len);
        *pos += 16 + zlv_align(gvn->value->len, 8);

        zlv_geo_write_values(node->left, sentinel, base, pos);
        node = node->right;
    }
}

} // namespace

void
zlv_geo_conf_ctx_init(zlv_geo_conf_ctx_t *ctx, zlv_pool_t *pool, zlv_pool_t *temp_pool)
{
    zlv_memzero(ctx, sizeof(zlv_geo_conf_ctx_t));
    zlv_rbtree_init(&ctx->rbtree, &ctx->sentinel, zlv_str_rbtree_insert_value);
    ctx->pool = pool;
    ctx->temp_pool = temp_pool;
    // Counts the parts of a base that do not depend on the entries. zlv_geo_value and
    // zlv_geo_close_buckets add the rest, and the writer asserts that the sum matches what it
    // wrote.
    ctx->data_size = ZLV_GEO_BASE_FIXED_SIZE;
    ctx->allow_binary_include = 1;
}

// Returns one shared record for each distinct text, so a thousand ranges with the value "US" point
// to the same record. The record and its text live in ctx->pool and stay valid at run time; the
// tree node that finds them lives in temp_pool and goes away with the build. Returns null when
// memory runs out.
zlv_variable_value_t *
zlv_geo_value(zlv_conf_t *cf, zlv_geo_conf_ctx_t *ctx, zlv_str_t *text)
{
    uint32_t hash = zlv_crc32_long(text->data, text->len);

    zlv_str_node_t *sn = zlv_str_rbtree_lookup(&ctx->rbtree, text, hash);
    if (sn) {
        return ((zlv_geo_value_node_t *) sn)->value;
    }

    auto *val = (zlv_variable_value_t *) zlv_palloc(ctx->pool, sizeof(zlv_variable_value_t));
    if (val == nullptr) {
        return nullptr;
    }

    u_char *data = zlv_pstrdup(ctx->pool, text);
    // A null copy counts as a failure only when there was text to copy; an empty value is
    // legitimate.
    if (data == nullptr && text->len) {
        return nullptr;
    }

    zlv_variable_value_set(val, data, text->len);

    auto *gvn = (zlv_geo_value_node_t *) zlv_palloc(ctx->temp_pool, sizeof(zlv_geo_value_node_t));
    if (gvn == nullptr) {
        return nullptr;
    }

    gvn->sn.node.key = hash;
    gvn->sn.str.len = text->len;
    // The node refers to the copied text, not to the argument: the argument belongs to the current
    // line and will be gone when later lines search the tree.
    gvn->sn.str.data = val->data;
    gvn->value = val;
    gvn->offset = 0;

    zlv_rbtree_insert(&ctx->rbtree, &gvn->sn.node);

    // The room of the record in a compiled base, counted once per distinct text: "US" takes 16 + 8
    // = 24 bytes. A value stays counted, and is written, even if its ranges are deleted later.
    ctx->data_size += 16 + zlv_align(text->len, 8);

    return val;
}

// Sorts one line of the block by its first word and word count. The order of the tests matters:
// "include" and "proxy" are taken as keywords before the line can be read as a range or network.
// With no_proxies set, the proxy words get no special treatment and end up in the ordinary checks.
char *
zlv_geo_entry(zlv_conf_t *cf, zlv_geo_conf_ctx_t *ctx)
{
    zlv_str_t *words = (zlv_str_t *) cf->args->elts;

    if (cf->args->nelts == 1) {
        if (zlv_geo_word_is(words[0], "ranges")) {
            // The trees exist once a network line was handled, and those entries could not be
            // carried over to buckets. Lines such as "proxy" create no tree and may come before
            // "ranges".
            if (ctx->tree || ctx->tree6) {
                zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0,
                                   "the \"ranges\" directive must be the first directive "
                                   "inside \"geo\" block");
                return ZLV_CONF_ERROR;
            }
            ctx->ranges = 1;
            return ZLV_CONF_OK;
        }

        if (!ctx->no_proxies && zlv_geo_word_is(words[0], "proxy_recursive")) {
            ctx->proxy_recursive = 1;
            return ZLV_CONF_OK;
        }
    }

    if (cf->args->nelts != 2) {
        zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "invalid number of the geo parameters");
        return ZLV_CONF_ERROR;
    }

    if (zlv_geo_word_is(words[0], "include")) {
        return zlv_geo_include(cf, ctx, &words[1]);
    }

    if (!ctx->no_proxies && zlv_geo_word_is(words[0], "proxy")) {
        if (ctx->proxies == nullptr) {
            ctx->proxies = zlv_array_create(ctx->pool, 4, sizeof(zlv_cidr_t));
            if (ctx->proxies == nullptr) {
                return ZLV_CONF_ERROR;
            }
        }

        auto *cidr = (zlv_cidr_t *) zlv_array_push(ctx->proxies);
        if (cidr == nullptr) {
            return ZLV_CONF_ERROR;
        }

        // Proxy networks keep the byte order in which they were parsed; only the networks stored
        // in the IPv4 tree are converted to host order, in zlv_geo_cidr.
        return zlv_geo_cidr_value(cf, &words[1], cidr) == ZLV_OK ? ZLV_CONF_OK : ZLV_CONF_ERROR;
    }

    if (ctx->ranges) {
        return zlv_geo_range(cf, ctx, &words[1]);
    }

    return zlv_geo_cidr(cf, ctx, &words[1]);
}

// Turns the build state into what lookups need and makes sure that a lookup finds a value:
// addresses without an entry get the default from the block, or empty if there was none. It has to
// run before temp_pool is destroyed, as the temporary arrays, the value nodes and the include name
// are still read here.
char *
zlv_geo_finish(zlv_conf_t *cf, zlv_geo_conf_ctx_t *ctx, zlv_variable_value_t *empty)
{
    if (ctx->ranges) {
        // A loaded base is skipped because its buckets already point to finished arrays, not to
        // zlv_array_t objects.
        if (ctx->high.low && !ctx->binary_include) {
            if (zlv_geo_close_buckets(ctx) != ZLV_OK) {
                return ZLV_CONF_ERROR;
            }

            // The base is written only if the ranges all came from one text include, with no range
            // lines before or after it, and there are enough of them to make a faster start
            // worthwhile.
            if (ctx->allow_binary_include && !ctx->outside_entries
                && ctx->entries > ZLV_GEO_BASE_MIN_ENTRIES && ctx->includes == 1)
            {
                zlv_geo_create_binary_base(ctx, cf->log);
            }
        }

        if (ctx->high.default_value == nullptr) {
            ctx->high.default_value = empty;
        }

        return ZLV_CONF_OK;
    }

    // Needed even though lines create the trees themselves: a block without network lines would
    // otherwise leave null trees for zlv_geo_cidr_find.
    if (zlv_geo_create_trees(ctx) != ZLV_OK) {
        return ZLV_CONF_ERROR;
    }

    // A default given in the block stays; BUSY means it is there.
    if (zlv_radix32tree_insert(ctx->tree, 0, 0, (uintptr_t) empty) == ZLV_ERROR) {
        return ZLV_CONF_ERROR;
    }

    u_char zero[16] = {};
    if (zlv_radix128tree_insert(ctx->tree6, zero, zero, (uintptr_t) empty) == ZLV_ERROR) {
        return ZLV_CONF_ERROR;
    }

    return ZLV_CONF_OK;
}

zlv_int_t
zlv_geo_add_range(zlv_conf_t *cf, zlv_geo_conf_ctx_t *ctx, uint32_t start, uint32_t end,
                  zlv_variable_value_t *value)
{
    for (uint32_t n = start; n <= end; n = (n + 0x10000) & 0xffff0000) {
        zlv_uint_t h = n >> 16;
        zlv_uint_t s = (n == start) ? (start & 0xffff) : 0;
        zlv_uint_t e = ((end >> 16) == h) ? (end & 0xffff) : 0xffff;

        auto *a = (zlv_array_t *) ctx->high.low[h];
        if (a == nullptr) {
            a = zlv_array_create(ctx->temp_pool, 64, sizeof(zlv_geo_range_t));
            if (a == nullptr) {
                return ZLV_ERROR;
            }
            ctx->high.low[h] = (zlv_geo_range_t *) a;
        }

        zlv_uint_t i = a->nelts;
        zlv_uint_t at = 0;  // where the piece goes
        zlv_uint_t cut = 0; // 1: the entry at `at` is split in three
        bool done = false;

        // The search goes from the highest entry down, which is quick for input in ascending
        // order: the last entry then ends below the new piece and the loop stops at once. If all
        // entries lie above the piece, the loop runs out with `at` still 0, the front of the
        // array.
        while (i) {
            i--;
            auto *r = (zlv_geo_range_t *) a->elts;

            if (r[i].start > e) {
                continue;
            }

            if (r[i].end < s) {
                at = i + 1;
                break;
            }

            if (r[i].start == s && r[i].end == e) {
                zlv_conf_log_error(ZLV_LOG_WARN, cf, 0,
                                   "duplicate range \"%V\", value: \"%v\", old value: \"%v\"",
                                   ctx->net, value, r[i].value);
                r[i].value = value;
                done = true;
                break;
            }

            // The new piece lies strictly inside an entry. With 0-0xffff present and 0x100-0x1ff
            // added, the result is 0-0xff, 0x100-0x1ff and 0x200-0xffff, the outer two keeping the
            // old value. That takes two new slots.
            if (r[i].start < s && r[i].end > e) {
                at = i + 1;
                cut = 1;
                break;
            }

            if (r[i].start == s && r[i].end > e) {
                // The old entry gives up its lower part and moves behind the new piece. e + 1
                // still fits in 16 bits, because r[i].end is greater than e.
                r[i].start = (uint16_t) (e + 1);
                at = i;
                break;
            }

            if (r[i].start < s && r[i].end == e) {
                // The old entry gives up its upper part. s is at least 1 here, since r[i].start is
                // below it, so s - 1 does not wrap.
                r[i].end = (uint16_t) (s - 1);
                at = i + 1;
                break;
            }

            zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0,
                               "range \"%V\" overlaps \"%d.%d.%d.%d-%d.%d.%d.%d\"", ctx->net,
                               (int) (h >> 8), (int) (h & 0xff), (int) (r[i].start >> 8),
                               (int) (r[i].start & 0xff), (int) (h >> 8), (int) (h & 0xff),
                               (int) (r[i].end >> 8), (int) (r[i].end & 0xff));
            return ZLV_ERROR;
        }

        if (!done) {
            zlv_uint_t add = 1 + cut;
            if (zlv_array_push_n(a, add) == nullptr) {
                return ZLV_ERROR;
            }

            // The elements are fetched again because growing the array may have moved them.
            auto *r = (zlv_geo_range_t *) a->elts;
            // nelts already includes the new slots, so they are subtracted to get the number of
            // old entries from `at` onwards that have to move up.
            zlv_uint_t tail = a->nelts - add - at;
            memmove(&r[at + add], &r[at], tail * sizeof(zlv_geo_range_t));

            if (cut) {
                // r[at - 1] is the containing entry; its tail goes after
                // the piece.
                r[at + 1] = r[at - 1];
                // The entry was copied whole just before, so the copy keeps the original end and
                // value; only after that may the lower part be shortened.
                r[at + 1].start = (uint16_t) (e + 1);
                r[at - 1].end = (uint16_t) (s - 1);
            }

            r[at].start = (uint16_t) s;
            r[at].end = (uint16_t) e;
            r[at].value = value;
        }

        // Leaves after the bucket that holds the end. Without this, a range reaching into bucket
        // 0xffff would make n wrap around to 0 and the loop would start over at the bottom of the
        // address space.
        if (h == 0xffff || (end >> 16) == h) {
            break;
        }
    }

    return ZLV_OK;
}

// Removes a range only where its pieces match stored ones exactly. After 0x100-0x1ff was cut out
// of 0-0xffff, deleting the full 0-0xffff finds nothing. ZLV_DECLINED means that at least one
// bucket had no match; matching pieces in the other buckets are removed all the same.
zlv_int_t
zlv_geo_delete_range(zlv_conf_t *cf, zlv_geo_conf_ctx_t *ctx, uint32_t start, uint32_t end)
{
    zlv_int_t rc = ZLV_OK;

    for (uint32_t n = start; n <= end; n = (n + 0x10000) & 0xffff0000) {
        zlv_uint_t h = n >> 16;
        zlv_uint_t s = (n == start) ? (start & 0xffff) : 0;
        zlv_uint_t e = ((end >> 16) == h) ? (end & 0xffff) : 0xffff;

        auto *a = (zlv_array_t *) ctx->high.low[h];
        bool found = false;

        if (a && a->nelts) {
            auto *r = (zlv_geo_range_t *) a->elts;
            for (zlv_uint_t i = 0; i < a->nelts; i++) {
                if (r[i].start == s && r[i].end == e) {
                    memmove(&r[i], &r[i + 1], (a->nelts - i - 1) * sizeof(zlv_geo_range_t));
                    // The array is kept even when it becomes empty, so later lines can add to it;
                    // zlv_geo_close_buckets drops it if nothing does.
                    a->nelts--;
                    found = true;
                    break;
                }
            }
        }

        if (!found) {
            rc = ZLV_DECLINED;
        }

        if (h == 0xffff || (end >> 16) == h) {
            break;
        }
    }

    return rc;
}

// Writes the finished buckets as "<include name>.bin" for later starts. It needs the buckets
// closed and the value tree still alive. Failing to create the file does not affect the caller:
// the ranges are already loaded from the text, and the base only saves parsing next time.
void
zlv_geo_create_binary_base(zlv_geo_conf_ctx_t *ctx, zlv_log_t *log)
{
    zlv_file_mapping_t fm;
    zlv_str_t name;

    name.len = ctx->include_name.len + sizeof(".bin") - 1;
    name.data = (u_char *) zlv_pnalloc(ctx->temp_pool, name.len + 1);
    if (name.data == nullptr) {
        return;
    }
    zlv_sprintf(name.data, "%V.bin%Z", &ctx->include_name);

    zlv_log_error(ZLV_LOG_NOTICE, log, 0, "creating binary geo range base \"%s\"", name.data);

    fm.name = name.data;
    fm.size = ctx->data_size;
    fm.log = log;

    if (zlv_create_file_mapping(&fm) != ZLV_OK) {
        return;
    }

    auto *base = (u_char *) fm.addr;
    memset(base, 0, fm.size);
    memcpy(base, zlv_geo_signature, sizeof(zlv_geo_signature));

    size_t pos = sizeof(zlv_geo_header_t);
    zlv_geo_write_values(ctx->rbtree.root, &ctx->sentinel, base, &pos);
    // Skips one zero-filled record; its zero text offset tells the reader that the values end
    // here.
    pos += 16;

    auto *table = (uint64_t *) (base + pos);
    pos += 0x10000 * 8;

    for (zlv_uint_t i = 0; i < 0x10000; i++) {
        zlv_geo_range_t *r = ctx->high.low[i];
        if (r == nullptr) {
            continue;
        }

        // Offsets count from the start of the file. Buckets are visited in ascending order and
        // their arrays written in that order, which zlv_geo_relocate_base insists on. Empty
        // buckets keep the zero from the memset.
        table[i] = pos;

        for (; r->value; r++) {
            zlv_str_t text = {r->value->len, r->value->data};
            // Looks the record up by the same text and hash that zlv_geo_value used for inserting
            // it, because the record itself does not know its place in the file.
            auto *sn =
                zlv_str_rbtree_lookup(&ctx->rbtree, &text, zlv_crc32_long(text.data, text.len));
            uint64_t voff = sn ? ((zlv_geo_value_node_t *) sn)->offset : 0;
            memcpy(base + pos, &voff, 8);
            memcpy(base + pos + 8, &r->start, 2);
            memcpy(base + pos + 10, &r->end, 2);
            pos += 16;
        }

        // Leaves an 8-byte zero as the end mark, the same null value that closes the array in
        // memory.
        pos += 8;
    }

    assert(pos == fm.size);

    // Computed last, when the values, table and arrays are complete. The header is left out
    // because the checksum itself is stored in it.
    uint32_t crc =
        zlv_crc32_long(base + sizeof(zlv_geo_header_t), fm.size - sizeof(zlv_geo_header_t));
    memcpy(base + 12, &crc, 4);

    zlv_close_file_mapping(&fm);
}

// Loads a compiled base in place of the text. ZLV_OK: the buckets now point into the loaded block.
// ZLV_DECLINED: there is no usable base and the caller should parse the text. ZLV_ERROR: the base
// conflicts with entries already given. ctx is changed only after the checks have passed, so a
// declined base leaves nothing behind in the build state.
zlv_int_t
zlv_geo_include_binary_base(zlv_conf_t *cf, zlv_geo_conf_ctx_t *ctx, zlv_str_t *name)
{
    zlv_file_t file;
    zlv_memzero(&file, sizeof(zlv_file_t));
    file.name = *name;
    file.log = cf->log;

    file.fd = zlv_open_file(name->data, ZLV_FILE_RDONLY, ZLV_FILE_OPEN, 0);
    if (file.fd == ZLV_INVALID_FILE) {
        zlv_err_t err = zlv_errno;
        // A missing base is the normal case on a first start and is not logged; other failures to
        // open it are.
        if (err != ZLV_ENOENT && err != ZLV_ENOPATH) {
            zlv_conf_log_error(ZLV_LOG_CRIT, cf, err, zlv_open_file_n " \"%s\" failed", name->data);
        }
        return ZLV_DECLINED;
    }

    zlv_int_t rc = ZLV_DECLINED;
    zlv_file_info_t fi;
    u_char *base = nullptr;
    size_t size = 0;
    uint32_t crc;
    zlv_geo_range_t **table = nullptr;
    zlv_str_t text = {name->len - (sizeof(".bin") - 1), nullptr};

    if (ctx->outside_entries) {
        zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0,
                           "binary geo range base \"%s\" cannot be mixed with usual entries",
                           name->data);
        rc = ZLV_ERROR;
        goto done;
    }

    if (ctx->binary_include) {
        zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0,
                           "second binary geo range base \"%s\" cannot be mixed with \"%s\"",
                           name->data, ctx->include_name.data);
        rc = ZLV_ERROR;
        goto done;
    }

    if (zlv_fd_info(file.fd, &fi) == ZLV_FILE_ERROR) {
        zlv_conf_log_error(ZLV_LOG_CRIT, cf, zlv_errno, zlv_fd_info_n " \"%s\" failed", name->data);
        goto done;
    }

    size = (size_t) zlv_file_size(&fi);

    {
        zlv_time_t mtime = zlv_file_mtime(&fi);

        text.data = (u_char *) zlv_pnalloc(ctx->temp_pool, text.len + 1);
        if (text.data == nullptr) {
            goto done;
        }
        zlv_memcpy(text.data, name->data, text.len);
        text.data[text.len] = '\0';

        zlv_file_info_t tfi;
        if (zlv_file_info(text.data, &tfi) == ZLV_FILE_ERROR) {
            zlv_conf_log_error(ZLV_LOG_CRIT, cf, zlv_errno, zlv_file_info_n " \"%s\" failed",
                               text.data);
            goto done;
        }

        // The text was changed after the base was made, so the text wins. Equal times count as up
        // to date. Since this check needs the text file's time, a base whose text file is missing
        // is declined as well.
        if (mtime < zlv_file_mtime(&tfi)) {
            zlv_conf_log_error(ZLV_LOG_WARN, cf, 0, "stale binary geo range base \"%s\"",
                               name->data);
            goto done;
        }
    }

    // Taken from the lasting pool, because on success the table, arrays and values stay inside
    // this block and lookups read them there.
    base = (u_char *) zlv_palloc(ctx->pool, size ? size : 1);
    if (base == nullptr) {
        goto done;
    }

    {
        ssize_t n = zlv_read_file(&file, base, size, 0);
        if (n == ZLV_ERROR) {
            zlv_conf_log_error(ZLV_LOG_CRIT, cf, zlv_errno, zlv_read_file_n " \"%s\" failed",
                               name->data);
            goto done;
        }

        if ((size_t) n != size) {
            zlv_conf_log_error(ZLV_LOG_CRIT, cf, 0,
                               zlv_read_file_n " \"%s\" returned only %z bytes instead of %z",
                               name->data, n, size);
            goto done;
        }
    }

    if (size < 16 || memcmp(base, zlv_geo_signature, sizeof(zlv_geo_signature)) != 0) {
        zlv_conf_log_error(ZLV_LOG_WARN, cf, 0, "incompatible binary geo range base \"%s\"",
                           name->data);
        goto done;
    }

    {
        uint32_t want;
        memcpy(&want, base + 12, 4);

        // The checksum is compared only when the walk succeeded; after a failed walk crc is not a
        // finished value.
        if (!zlv_geo_relocate_base(base, size, &crc, &table) || crc != want) {
            zlv_conf_log_error(ZLV_LOG_WARN, cf, 0,
                               "CRC32 mismatch in binary geo range base \"%s\"", name->data);
            goto done;
        }
    }

    zlv_conf_log_error(ZLV_LOG_NOTICE, cf, 0, "using binary geo range base \"%s\"", name->data);

    ctx->include_name = *name;
    ctx->binary_include = 1;
    ctx->high.low = table;
    rc = ZLV_OK;

done:

    if (zlv_close_file(file.fd) == ZLV_FILE_ERROR) {
        zlv_log_error(ZLV_LOG_ALERT, cf->log, zlv_errno, zlv_close_file_n " \"%s\" failed",
                      name->data);
    }

    return rc;
}

zlv_variable_value_t *
zlv_geo_range_find(const zlv_geo_high_ranges_t *high, uint32_t addr)
{
    if (high->low) {
        const zlv_geo_range_t *r = high->low[addr >> 16];
        if (r) {
            uint32_t n = addr & 0xffff;
            for (; r->value; r++) {
                if (n >= r->start && n <= r->end) {
                    return r->value;
                }
            }
        }
    }

    return high->default_value;
}

uint32_t
zlv_geo_addr32(const w32_sockaddr *sa)
{
    if (sa == nullptr) {
        return 0xffffffff;
    }

    if (sa->sa_family == W32_AF_INET) {
        return w32_ntohl(((const w32_sockaddr_in *) sa)->sin_addr.s_addr);
    }

    if (sa->sa_family == W32_AF_INET6) {
        const u_char *p = ((const w32_sockaddr_in6 *) sa)->sin6_addr.w32_s6_addr;
        static constexpr u_char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        if (memcmp(p, mapped, 12) == 0) {
            return ((uint32_t) p[12] << 24) | ((uint32_t) p[13] << 16) | ((uint32_t) p[14] << 8)
                   | p[15];
        }
    }

    return 0xffffffff;
}

// IPv6 addresses go to the 128-bit tree, except mapped ones, which must match the IPv4 networks of
// the block. A null address or another family also ends in the IPv4 tree, as the all-ones address
// from zlv_geo_addr32.
zlv_variable_value_t *
zlv_geo_cidr_find(zlv_radix_tree_t *tree, zlv_radix_tree_t *tree6, const w32_sockaddr *sa)
{
    uintptr_t v;

    if (sa && sa->sa_family == W32_AF_INET6) {
        const u_char *p = ((const w32_sockaddr_in6 *) sa)->sin6_addr.w32_s6_addr;
        static constexpr u_char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        if (memcmp(p, mapped, 12) != 0) {
            v = zlv_radix128tree_find(tree6, (u_char *) p);
            return (zlv_variable_value_t *) v;
        }
    }

    v = zlv_radix32tree_find(tree, zlv_geo_addr32(sa));
    return (zlv_variable_value_t *) v;
}

zlv_variable_value_t *
zlv_geo_find(const zlv_geo_tables_t *tables, const w32_sockaddr *sa)
{
    if (tables->ranges) {
        return zlv_geo_range_find(&tables->high, zlv_geo_addr32(sa));
    }

    return zlv_geo_cidr_find(tables->tree, tables->tree6, sa);
}

namespace {

// The line handler's data: the build state and the scratch pool to reset.
struct zlv_geo_parse_t {
    zlv_geo_conf_ctx_t *ctx;
    zlv_pool_t *scratch;
};

// Handles one line and then empties the scratch pool, so a huge block does not pile up memory for
// its words. What a line wants to keep must come from ctx->pool or ctx->temp_pool, not from
// cf->pool.
char *
zlv_geo_block_entry(zlv_conf_t *cf, zlv_command_t *, void *conf)
{
    auto *p = (zlv_geo_parse_t *) conf;

    char *rv = zlv_geo_entry(cf, p->ctx);

    zlv_reset_pool(p->scratch);

    return rv;
}

} // namespace

// Parses a whole geo block and hands out the run-time object through ctxp, which is set only on
// success. Three pools are involved: cf->pool for what lookups need later, temp for the build
// state up to zlv_geo_finish, and scratch for a single line. The name is returned through the name
// argument.
char *
zlv_geo_conf(zlv_conf_t *cf, zlv_str_t *name, zlv_geo_index_pt index, zlv_variable_value_t *empty,
             bool proxies, zlv_geo_ctx_t **ctxp)
{
    zlv_str_t *value = (zlv_str_t *) cf->args->elts;

    auto *geo = (zlv_geo_ctx_t *) zlv_pcalloc(cf->pool, sizeof(zlv_geo_ctx_t));
    if (geo == nullptr) {
        return ZLV_CONF_ERROR;
    }

    if (zlv_conf_variable_name(cf, &value[1], name) != ZLV_OK) {
        return ZLV_CONF_ERROR;
    }

    // Stays -1 when the directive names no source variable.
    geo->index = -1;

    if (cf->args->nelts == 3) {
        // The first argument is the source, the second the variable.
        zlv_str_t src = *name;

        if (zlv_conf_variable_name(cf, &value[2], name) != ZLV_OK) {
            return ZLV_CONF_ERROR;
        }

        // The source has to be copied from *name first, because the second zlv_conf_variable_name
        // call overwrites it with the variable being defined.
        geo->index = index(cf, &src);
        if (geo->index == ZLV_ERROR) {
            return ZLV_CONF_ERROR;
        }
    }

    zlv_pool_t *scratch = zlv_create_pool(16384, cf->log);
    if (scratch == nullptr) {
        return ZLV_CONF_ERROR;
    }

    zlv_pool_t *temp = zlv_create_pool(16384, cf->log);
    if (temp == nullptr) {
        zlv_destroy_pool(scratch);
        return ZLV_CONF_ERROR;
    }

    zlv_geo_conf_ctx_t ctx;
    zlv_geo_conf_ctx_init(&ctx, cf->pool, temp);
    ctx.no_proxies = !proxies;

    zlv_geo_parse_t parse = {&ctx, scratch};

    // The parser state is swapped for the block and restored whole right after parsing, whether it
    // succeeded or not, so the caller gets back its own pool, context and handler.
    zlv_conf_t save = *cf;
    cf->pool = scratch;
    cf->ctx = &ctx;
    cf->handler = zlv_geo_block_entry;
    cf->handler_data = &parse;

    char *rv = zlv_conf_parse(cf, nullptr);

    *cf = save;

    if (rv == ZLV_CONF_OK) {
        rv = zlv_geo_finish(cf, &ctx, empty);
    }

    // Both pools are destroyed on success and on failure alike. By now the buckets have been
    // copied to cf->pool, so nothing stored in geo below refers to either of them.
    zlv_destroy_pool(temp);
    zlv_destroy_pool(scratch);

    if (rv != ZLV_CONF_OK) {
        return rv;
    }

    geo->tables.tree = ctx.tree;
    geo->tables.tree6 = ctx.tree6;
    geo->tables.high = ctx.high;
    geo->tables.ranges = ctx.ranges;
    geo->proxies = ctx.proxies;
    geo->proxy_recursive = ctx.proxy_recursive;

    *ctxp = geo;

    return ZLV_CONF_OK;
}
