// zlv_hash.cpp -- building and searching the static hash tables.
//
// Building an exact table is a search for the smallest bucket count (within
// max_size) at which the elements hashed to every bucket fit the usable
// bytes of a bucket; the buckets are then sized, rounded to the cache line
// and laid out in one block, each ended by a null value.
//
// Wildcard names are stored one label per level. A head wildcard is turned
// around first (*.b.c becomes "c.b.", .b.c becomes "c.b"), so both kinds of
// table are walked from the label that is least specific. Values at a level
// carry two tag bits:
//
//   head table  00 data, for the name itself and its subdomains (.b.c)
//               01 data, for subdomains only (*.b.c)
//               10 next level; the name itself matches too
//               11 next level; subdomains only
//   tail table  00 data, 1x next level
//
// A level's own `value` answers for a name whose labels end at that level
// or go deeper than any stored name. The keys arrays detect duplicates with
// small check tables of the names seen: .b.c excludes both b.c and *.b.c,
// while *.b.c and b.c can coexist.
#include "core/zlv_core.h"

// Bucket sizes are limited so that a bucket plus its cache-line rounding
// stays within 64 KB.
#define ZLV_HASH_BUCKET_LIMIT (65536 - zlv_cacheline_size)

// The first and the last word of two names of len bytes, len from one to
// two words: together they cover every byte.
template <typename W>
static bool
zlv_hash_same_words(const u_char *a, const u_char *b, size_t len)
{
    W x0, x1, y0, y1;
    memcpy(&x0, a, sizeof(W));
    memcpy(&y0, b, sizeof(W));
    memcpy(&x1, a + len - sizeof(W), sizeof(W));
    memcpy(&y1, b + len - sizeof(W), sizeof(W));
    return ((x0 ^ y0) | (x1 ^ y1)) == 0;
}

static bool
zlv_hash_same(const u_char *a, size_t alen, const u_char *b, size_t blen)
{
    if (alen != blen) {
        return false;
    }

    // Names are short (header names, types, extensions): from 4 to 16
    // bytes they are compared as two overlapping words of each, no call.
    if (alen >= 8 && alen <= 16) {
        return zlv_hash_same_words<uint64_t>(a, b, alen);
    }

    if (alen >= 4 && alen < 8) {
        return zlv_hash_same_words<uint32_t>(a, b, alen);
    }

    if (alen < 4) {
        for (size_t i = 0; i < alen; i++) {
            if (a[i] != b[i]) {
                return false;
            }
        }
        return true;
    }

    return zlv_memcmp(a, b, alen) == 0;
}

static zlv_hash_elt_t *
zlv_hash_next_elt(zlv_hash_elt_t *elt)
{
    return (zlv_hash_elt_t *) zlv_align_ptr(
        (u_char *) elt + offsetof(zlv_hash_elt_t, name) + elt->len, sizeof(void *));
}

zlv_uint_t
zlv_hash_key(u_char *data, size_t len)
{
    zlv_uint_t key = 0;

    for (size_t i = 0; i < len; i++) {
        key = zlv_hash(key, data[i]);
    }

    return key;
}

zlv_uint_t
zlv_hash_key_lc(u_char *data, size_t len)
{
    zlv_uint_t key = 0;

    for (size_t i = 0; i < len; i++) {
        key = zlv_hash(key, zlv_tolower(data[i]));
    }

    return key;
}

zlv_uint_t
zlv_hash_strlow(u_char *dst, u_char *src, size_t n)
{
    zlv_uint_t key = 0;

    while (n--) {
        *dst = zlv_tolower(*src);
        key = zlv_hash(key, *dst);
        dst++;
        src++;
    }

    return key;
}

void *
zlv_hash_find(zlv_hash_t *hash, zlv_uint_t key, u_char *name, size_t len)
{
    assert(hash->size != 0);

    zlv_hash_elt_t *elt = hash->buckets[key % hash->size];
    if (elt == nullptr) {
        return nullptr;
    }

    while (elt->value) {
        if (zlv_hash_same(name, len, elt->name, elt->len)) {
            return elt->value;
        }

        elt = zlv_hash_next_elt(elt);
    }

    return nullptr;
}

static void *
zlv_hash_untag(void *value)
{
    return (void *) ((uintptr_t) value & ~(uintptr_t) 3);
}

void *
zlv_hash_find_wc_head(zlv_hash_wildcard_t *hwc, u_char *name, size_t len)
{
    // The last label: after the last dot, or the whole name.
    size_t n = len;
    while (n > 0 && name[n - 1] != '.') {
        n--;
    }

    zlv_uint_t key = zlv_hash_key(name + n, len - n);

    void *value = zlv_hash_find(&hwc->hash, key, name + n, len - n);
    if (value == nullptr) {
        return hwc->value;
    }

    uintptr_t tag = (uintptr_t) value & 3;

    if (tag & 2) {
        zlv_hash_wildcard_t *next = (zlv_hash_wildcard_t *) zlv_hash_untag(value);

        if (n == 0) {
            // The whole name is consumed: it is the stored name itself.
            return (tag & 1) ? nullptr : next->value;
        }

        value = zlv_hash_find_wc_head(next, name, n - 1);
        return value ? value : next->value;
    }

    if (tag & 1) {
        return n == 0 ? nullptr : zlv_hash_untag(value);
    }

    return value;
}

void *
zlv_hash_find_wc_tail(zlv_hash_wildcard_t *hwc, u_char *name, size_t len)
{
    zlv_uint_t key = 0;
    size_t i;

    for (i = 0; i < len; i++) {
        if (name[i] == '.') {
            break;
        }
        key = zlv_hash(key, name[i]);
    }

    // The last label never matches a tail wildcard by itself.
    if (i == len) {
        return nullptr;
    }

    void *value = zlv_hash_find(&hwc->hash, key, name, i);
    if (value == nullptr) {
        return hwc->value;
    }

    if ((uintptr_t) value & 2) {
        zlv_hash_wildcard_t *next = (zlv_hash_wildcard_t *) zlv_hash_untag(value);

        i++;
        value = zlv_hash_find_wc_tail(next, name + i, len - i);
        return value ? value : next->value;
    }

    return value;
}

void *
zlv_hash_find_combined(zlv_hash_combined_t *hash, zlv_uint_t key, u_char *name, size_t len)
{
    void *value;

    if (hash->hash.buckets) {
        value = zlv_hash_find(&hash->hash, key, name, len);
        if (value) {
            return value;
        }
    }

    if (len == 0) {
        return nullptr;
    }

    if (hash->wc_head && hash->wc_head->hash.buckets) {
        value = zlv_hash_find_wc_head(hash->wc_head, name, len);
        if (value) {
            return value;
        }
    }

    if (hash->wc_tail && hash->wc_tail->hash.buckets) {
        value = zlv_hash_find_wc_tail(hash->wc_tail, name, len);
        if (value) {
            return value;
        }
    }

    return nullptr;
}

zlv_int_t
zlv_hash_init(zlv_hash_init_t *hinit, zlv_hash_key_t *names, zlv_uint_t nelts)
{
    zlv_log_t *log = hinit->pool->log;
    char *name = hinit->name;

    if (hinit->max_size == 0) {
        zlv_log_error(ZLV_LOG_EMERG, log, 0,
                      "could not build %s, you should increase %s_max_size: %i", name, name,
                      (zlv_int_t) hinit->max_size);
        return ZLV_ERROR;
    }

    if (hinit->bucket_size > ZLV_HASH_BUCKET_LIMIT) {
        zlv_log_error(ZLV_LOG_EMERG, log, 0, "could not build %s, too large %s_bucket_size: %i",
                      name, name, (zlv_int_t) hinit->bucket_size);
        return ZLV_ERROR;
    }

    for (zlv_uint_t n = 0; n < nelts; n++) {
        if (names[n].key.data == nullptr) {
            continue;
        }

        if (ZLV_HASH_ELT_SIZE(&names[n]) + sizeof(void *) > hinit->bucket_size) {
            zlv_log_error(ZLV_LOG_EMERG, log, 0,
                          "could not build %s, you should increase %s_bucket_size: %i", name, name,
                          (zlv_int_t) hinit->bucket_size);
            return ZLV_ERROR;
        }
    }

    // Per-bucket byte counts. A bucket count whose arrays cannot even be
    // sized is refused before any size computation can wrap.
    if (hinit->max_size > SIZE_MAX / sizeof(size_t)) {
        zlv_log_error(ZLV_LOG_EMERG, log, 0, "could not build %s, too large %s_max_size: %i", name,
                      name, (zlv_int_t) hinit->max_size);
        return ZLV_ERROR;
    }

    size_t *test = (size_t *) zlv_alloc(hinit->max_size * sizeof(size_t), log);
    if (test == nullptr) {
        return ZLV_ERROR;
    }

    // Room for the null value that ends a bucket is kept out of the search.
    size_t usable = hinit->bucket_size > sizeof(void *) ? hinit->bucket_size - sizeof(void *) : 0;

    // The first guess assumes about 16 bytes per element. An empty set has
    // nothing to divide by and fits any single bucket.
    size_t per_bucket = usable / 16;
    zlv_uint_t start = (per_bucket && nelts) ? nelts / per_bucket : 0;
    if (start == 0) {
        start = 1;
    }

    // A large table with few keys per possible bucket: start near the top
    // instead of walking up from a count that cannot fit.
    if (nelts && hinit->max_size > 10000 && hinit->max_size / nelts < 100) {
        start = hinit->max_size - 1000;
    }

    zlv_uint_t size;

    for (size = start; size <= hinit->max_size; size++) {
        zlv_memzero(test, size * sizeof(size_t));

        bool fits = true;
        for (zlv_uint_t n = 0; n < nelts; n++) {
            if (names[n].key.data == nullptr) {
                continue;
            }

            zlv_uint_t key = names[n].key_hash % size;
            size_t len = test[key] + ZLV_HASH_ELT_SIZE(&names[n]);
            if (len > usable) {
                fits = false;
                break;
            }
            test[key] = len;
        }

        if (fits) {
            break;
        }
    }

    if (size > hinit->max_size) {
        size = hinit->max_size;

        zlv_log_error(ZLV_LOG_WARN, log, 0,
                      "could not build optimal %s, you should increase either %s_max_size: %i "
                      "or %s_bucket_size: %i; ignoring %s_bucket_size",
                      name, name, (zlv_int_t) hinit->max_size, name, (zlv_int_t) hinit->bucket_size,
                      name);
    }

    zlv_memzero(test, size * sizeof(size_t));

    for (zlv_uint_t n = 0; n < nelts; n++) {
        if (names[n].key.data == nullptr) {
            continue;
        }
        test[names[n].key_hash % size] += ZLV_HASH_ELT_SIZE(&names[n]);
    }

    size_t total = 0;

    for (zlv_uint_t i = 0; i < size; i++) {
        if (test[i] == 0) {
            continue;
        }

        test[i] += sizeof(void *);

        if (test[i] > ZLV_HASH_BUCKET_LIMIT) {
            zlv_log_error(ZLV_LOG_EMERG, log, 0,
                          "could not build %s, you should increase %s_max_size: %i", name, name,
                          (zlv_int_t) hinit->max_size);
            zlv_free(test);
            return ZLV_ERROR;
        }

        test[i] = zlv_align(test[i], zlv_cacheline_size);
        total += test[i];
    }

    zlv_hash_elt_t **buckets;

    if (hinit->hash == nullptr) {
        zlv_hash_wildcard_t *hwc = (zlv_hash_wildcard_t *) zlv_pcalloc(
            hinit->pool, sizeof(zlv_hash_wildcard_t) + size * sizeof(zlv_hash_elt_t *));
        if (hwc == nullptr) {
            zlv_free(test);
            return ZLV_ERROR;
        }

        hinit->hash = &hwc->hash;
        buckets = (zlv_hash_elt_t **) ((u_char *) hwc + sizeof(zlv_hash_wildcard_t));

    } else {
        buckets = (zlv_hash_elt_t **) zlv_pcalloc(hinit->pool, size * sizeof(zlv_hash_elt_t *));
        if (buckets == nullptr) {
            zlv_free(test);
            return ZLV_ERROR;
        }
    }

    if (total) {
        u_char *elts = (u_char *) zlv_palloc(hinit->pool, total + zlv_cacheline_size);
        if (elts == nullptr) {
            zlv_free(test);
            return ZLV_ERROR;
        }

        elts = zlv_align_ptr(elts, zlv_cacheline_size);

        for (zlv_uint_t i = 0; i < size; i++) {
            if (test[i] == 0) {
                continue;
            }
            buckets[i] = (zlv_hash_elt_t *) elts;
            elts += test[i];
        }
    }

    // A zero max_size finds no fitting size above and was refused there.
    assert(size > 0);
    zlv_memzero(test, size * sizeof(size_t));

    for (zlv_uint_t n = 0; n < nelts; n++) {
        if (names[n].key.data == nullptr) {
            continue;
        }

        zlv_uint_t key = names[n].key_hash % size;
        zlv_hash_elt_t *elt = (zlv_hash_elt_t *) ((u_char *) buckets[key] + test[key]);

        assert(names[n].key.len <= 0xffff);

        elt->value = names[n].value;
        elt->len = (uint16_t) names[n].key.len;
        zlv_strlow(elt->name, names[n].key.data, names[n].key.len);

        test[key] += ZLV_HASH_ELT_SIZE(&names[n]);
    }

    for (zlv_uint_t i = 0; i < size; i++) {
        if (buckets[i] == nullptr) {
            continue;
        }

        zlv_hash_elt_t *elt = (zlv_hash_elt_t *) ((u_char *) buckets[i] + test[i]);
        elt->value = nullptr;
    }

    zlv_free(test);

    hinit->hash->buckets = buckets;
    hinit->hash->size = size;

    return ZLV_OK;
}

// Queues what follows the first `skip` bytes of a key for the level below.
static zlv_int_t
zlv_hash_push_rest(zlv_array_t *next_names, zlv_str_t *key, size_t skip, void *value)
{
    zlv_hash_key_t *next = (zlv_hash_key_t *) zlv_array_push(next_names);
    if (next == nullptr) {
        return ZLV_ERROR;
    }

    next->key.len = key->len - skip;
    next->key.data = key->data + skip;
    next->key_hash = 0;
    next->value = value;

    return ZLV_OK;
}

zlv_int_t
zlv_hash_wildcard_init(zlv_hash_init_t *hinit, zlv_hash_key_t *names, zlv_uint_t nelts)
{
    zlv_array_t curr_names, next_names;

    assert(hinit->key != nullptr);

    // Each key gives at most one label here and one rest below.
    zlv_uint_t room = nelts ? nelts : 1;

    if (zlv_array_init(&curr_names, hinit->temp_pool, room, sizeof(zlv_hash_key_t)) != ZLV_OK) {
        return ZLV_ERROR;
    }

    if (zlv_array_init(&next_names, hinit->temp_pool, room, sizeof(zlv_hash_key_t)) != ZLV_OK) {
        return ZLV_ERROR;
    }

    zlv_uint_t i;

    for (zlv_uint_t n = 0; n < nelts; n = i) {
        zlv_str_t *first = &names[n].key;

        // Values carry tag bits in their two low bits.
        assert(((uintptr_t) names[n].value & 3) == 0);

        size_t len = 0;
        bool dot = false;
        while (len < first->len) {
            if (first->data[len] == '.') {
                dot = true;
                break;
            }
            len++;
        }

        zlv_hash_key_t *name = (zlv_hash_key_t *) zlv_array_push(&curr_names);
        if (name == nullptr) {
            return ZLV_ERROR;
        }

        name->key.len = len;
        name->key.data = first->data;
        name->key_hash = hinit->key(name->key.data, name->key.len);
        name->value = names[n].value;

        // Bytes every key of the group shares: the label and its dot.
        size_t shared = dot ? len + 1 : len;

        next_names.nelts = 0;

        if (first->len > len + 1
            && zlv_hash_push_rest(&next_names, first, len + 1, names[n].value) != ZLV_OK)
        {
            return ZLV_ERROR;
        }

        for (i = n + 1; i < nelts; i++) {
            zlv_str_t *key = &names[i].key;

            if (key->len < shared || !zlv_hash_same(key->data, shared, first->data, shared)) {
                break;
            }

            // Without a dot the label is the whole first key: "b" groups
            // "b" and "b.x", not "bx".
            if (!dot && key->len > len && key->data[len] != '.') {
                break;
            }

            assert(((uintptr_t) names[i].value & 3) == 0);

            // A key that ends with the shared part adds nothing below (only
            // a duplicate can do that).
            if (key->len <= len + 1) {
                continue;
            }

            if (zlv_hash_push_rest(&next_names, key, len + 1, names[i].value) != ZLV_OK) {
                return ZLV_ERROR;
            }
        }

        if (next_names.nelts) {
            zlv_hash_init_t h = *hinit;
            h.hash = nullptr;

            if (zlv_hash_wildcard_init(&h, (zlv_hash_key_t *) next_names.elts, next_names.nelts)
                != ZLV_OK) {
                return ZLV_ERROR;
            }

            zlv_hash_wildcard_t *wdc = (zlv_hash_wildcard_t *) h.hash;

            // The first key is the shortest of its group. When it ends with
            // the label (.b.c) or with the label's dot (*.b.c), it answers
            // for every name that goes deeper than the longer keys of the
            // group: with *.b.c and *.x.b.c both stored, y.b.c is *.b.c's.
            if (first->len <= len + 1) {
                wdc->value = names[n].value;
            }

            name->value = (void *) ((uintptr_t) wdc | (dot ? 3 : 2));

        } else if (dot) {
            name->value = (void *) ((uintptr_t) name->value | 1);
        }
    }

    return zlv_hash_init(hinit, (zlv_hash_key_t *) curr_names.elts, curr_names.nelts);
}

zlv_int_t
zlv_hash_keys_array_init(zlv_hash_keys_arrays_t *ha, zlv_uint_t type)
{
    zlv_uint_t asize;

    if (type == ZLV_HASH_SMALL) {
        asize = 4;
        ha->hsize = 107;

    } else {
        asize = ZLV_HASH_LARGE_ASIZE;
        ha->hsize = ZLV_HASH_LARGE_HSIZE;
    }

    if (zlv_array_init(&ha->keys, ha->temp_pool, asize, sizeof(zlv_hash_key_t)) != ZLV_OK) {
        return ZLV_ERROR;
    }

    if (zlv_array_init(&ha->dns_wc_head, ha->temp_pool, asize, sizeof(zlv_hash_key_t)) != ZLV_OK) {
        return ZLV_ERROR;
    }

    if (zlv_array_init(&ha->dns_wc_tail, ha->temp_pool, asize, sizeof(zlv_hash_key_t)) != ZLV_OK) {
        return ZLV_ERROR;
    }

    // The check tables' bucket arrays are created on first use.
    size_t tsize = sizeof(zlv_array_t) * ha->hsize;

    ha->keys_hash = (zlv_array_t *) zlv_pcalloc(ha->temp_pool, tsize);
    if (ha->keys_hash == nullptr) {
        return ZLV_ERROR;
    }

    ha->dns_wc_head_hash = (zlv_array_t *) zlv_pcalloc(ha->temp_pool, tsize);
    if (ha->dns_wc_head_hash == nullptr) {
        return ZLV_ERROR;
    }

    ha->dns_wc_tail_hash = (zlv_array_t *) zlv_pcalloc(ha->temp_pool, tsize);
    if (ha->dns_wc_tail_hash == nullptr) {
        return ZLV_ERROR;
    }

    return ZLV_OK;
}

// Whether a check-table bucket already holds the name.
static bool
zlv_hash_seen(zlv_array_t *bucket, u_char *data, size_t len)
{
    if (bucket->elts == nullptr) {
        return false;
    }

    zlv_str_t *name = (zlv_str_t *) bucket->elts;

    for (zlv_uint_t i = 0; i < bucket->nelts; i++) {
        if (zlv_hash_same(name[i].data, name[i].len, data, len)) {
            return true;
        }
    }

    return false;
}

static zlv_int_t
zlv_hash_remember(zlv_hash_keys_arrays_t *ha, zlv_array_t *bucket, u_char *data, size_t len)
{
    if (bucket->elts == nullptr
        && zlv_array_init(bucket, ha->temp_pool, 4, sizeof(zlv_str_t)) != ZLV_OK)
    {
        return ZLV_ERROR;
    }

    zlv_str_t *name = (zlv_str_t *) zlv_array_push(bucket);
    if (name == nullptr) {
        return ZLV_ERROR;
    }

    name->len = len;
    name->data = data;

    return ZLV_OK;
}

static zlv_int_t
zlv_hash_push_key(zlv_array_t *keys, u_char *data, size_t len, zlv_uint_t key_hash, void *value)
{
    zlv_hash_key_t *hk = (zlv_hash_key_t *) zlv_array_push(keys);
    if (hk == nullptr) {
        return ZLV_ERROR;
    }

    hk->key.len = len;
    hk->key.data = data;
    hk->key_hash = key_hash;
    hk->value = value;

    return ZLV_OK;
}

static zlv_uint_t
zlv_hash_lower_in_place(u_char *data, size_t len)
{
    zlv_uint_t k = 0;

    for (size_t i = 0; i < len; i++) {
        data[i] = zlv_tolower(data[i]);
        k = zlv_hash(k, data[i]);
    }

    return k;
}

static zlv_int_t
zlv_hash_add_exact(zlv_hash_keys_arrays_t *ha, zlv_str_t *key, void *value, zlv_uint_t flags)
{
    zlv_uint_t k;

    if (flags & ZLV_HASH_READONLY_KEY) {
        // The caller's bytes are already in lower case.
        k = zlv_hash_key(key->data, key->len);
    } else {
        k = zlv_hash_lower_in_place(key->data, key->len);
    }

    zlv_array_t *bucket = &ha->keys_hash[k % ha->hsize];

    if (zlv_hash_seen(bucket, key->data, key->len)) {
        return ZLV_BUSY;
    }

    if (zlv_hash_remember(ha, bucket, key->data, key->len) != ZLV_OK) {
        return ZLV_ERROR;
    }

    return zlv_hash_push_key(&ha->keys, key->data, key->len, k, value);
}

// *.b.c (skip 2) or .b.c (skip 1).
static zlv_int_t
zlv_hash_add_head(zlv_hash_keys_arrays_t *ha, zlv_str_t *key, void *value, size_t skip)
{
    u_char *rest = key->data + skip;
    size_t len = key->len - skip;

    zlv_uint_t k = zlv_hash_lower_in_place(rest, len);

    // .b.c also stands for b.c itself, so it conflicts with an exact b.c;
    // and b.c is the part that *.b.c and .b.c would share. Both checks come
    // before either record, so a refused key leaves no trace behind.
    zlv_array_t *exact = (skip == 1) ? &ha->keys_hash[k % ha->hsize] : nullptr;
    zlv_array_t *wc = &ha->dns_wc_head_hash[k % ha->hsize];

    if (exact && zlv_hash_seen(exact, rest, len)) {
        return ZLV_BUSY;
    }

    if (zlv_hash_seen(wc, rest, len)) {
        return ZLV_BUSY;
    }

    if (exact && zlv_hash_remember(ha, exact, rest, len) != ZLV_OK) {
        return ZLV_ERROR;
    }

    if (zlv_hash_remember(ha, wc, rest, len) != ZLV_OK) {
        return ZLV_ERROR;
    }

    // The labels in reverse order, each followed by a dot: b.c -> "c.b.".
    // .b.c drops the final dot, which is what tells the two forms apart.
    u_char *p = (u_char *) zlv_pnalloc(ha->temp_pool, len + 2);
    if (p == nullptr) {
        return ZLV_ERROR;
    }

    u_char *dst = p;
    size_t end = len;

    for (;;) {
        size_t start = end;
        while (start > 0 && rest[start - 1] != '.') {
            start--;
        }

        dst = zlv_cpymem(dst, rest + start, end - start);
        *dst++ = '.';

        if (start == 0) {
            break;
        }

        end = start - 1;
    }

    size_t rlen = (size_t) (dst - p);
    assert(rlen == len + 1);

    if (skip == 1) {
        rlen--;
    }

    p[rlen] = '\0';

    return zlv_hash_push_key(&ha->dns_wc_head, p, rlen, 0, value);
}

// a.b.*
static zlv_int_t
zlv_hash_add_tail(zlv_hash_keys_arrays_t *ha, zlv_str_t *key, void *value)
{
    size_t len = key->len - 2;

    zlv_uint_t k = zlv_hash_lower_in_place(key->data, len);

    // The check name keeps the dot ("a.b."), the stored key does not.
    zlv_array_t *wc = &ha->dns_wc_tail_hash[k % ha->hsize];

    if (zlv_hash_seen(wc, key->data, len + 1)) {
        return ZLV_BUSY;
    }

    if (zlv_hash_remember(ha, wc, key->data, len + 1) != ZLV_OK) {
        return ZLV_ERROR;
    }

    return zlv_hash_push_key(&ha->dns_wc_tail, key->data, len, 0, value);
}

zlv_int_t
zlv_hash_add_key(zlv_hash_keys_arrays_t *ha, zlv_str_t *key, void *value, zlv_uint_t flags)
{
    if (!(flags & ZLV_HASH_WILDCARD_KEY)) {
        return zlv_hash_add_exact(ha, key, value, flags);
    }

    u_char *data = key->data;
    size_t len = key->len;
    zlv_uint_t stars = 0;

    for (size_t i = 0; i < len; i++) {
        if (data[i] == '*') {
            if (++stars > 1) {
                return ZLV_DECLINED;
            }
        }

        if (data[i] == '.' && i + 1 < len && data[i + 1] == '.') {
            return ZLV_DECLINED;
        }

        if (data[i] == '\0') {
            return ZLV_DECLINED;
        }
    }

    if (len > 1 && data[0] == '.') {
        return zlv_hash_add_head(ha, key, value, 1);
    }

    if (len > 2 && data[0] == '*' && data[1] == '.') {
        return zlv_hash_add_head(ha, key, value, 2);
    }

    if (len > 2 && data[len - 2] == '.' && data[len - 1] == '*') {
        return zlv_hash_add_tail(ha, key, value);
    }

    if (stars) {
        return ZLV_DECLINED;
    }

    return zlv_hash_add_exact(ha, key, value, flags);
}
