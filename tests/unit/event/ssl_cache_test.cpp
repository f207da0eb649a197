// ssl_cache_test.cpp -- TLS session resumption state: the shared session
// cache in a slab zone (layout, store and look-up through the library
// callbacks, ids with equal CRC-32, expiry, eviction of the oldest session
// when the zone is full with one warning a second, removal), the cache
// modes, ticket key files (48 and 80 bytes, bad sizes, missing files), the
// ticket callback with file keys (first encrypts, others decrypt and renew,
// unknown names ignored) and the rotation of automatic keys in the zone.
// The ticket callback takes the library's HMAC context type.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include "event/zlv_event_openssl.h"

#include "core/zlv_crc32.h"
#include "core/zlv_slab.h"
#include "core/zlv_times.h"

#include "../http/conf_fixture.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

using zlv_test::ConfFixture;

using Id = std::vector<u_char>;

// Gives the session and ticket callbacks what they need without a handshake: a library connection
// whose ex data leads to conn, a cache context in sc.cache_ctx and, after make_zone, a private
// mapping that plays the shared zone. Tests call the callbacks directly, then look at the zone and
// the collected log lines.
class SslCacheTest : public ConfFixture {
  protected:
    void
    SetUp() override
    {
        SetUpConf("sslcache");
        // The library setup and the slab sizes belong to the process, while SetUp runs for each
        // test. They come before the first context, the first use of an ex data index and the
        // first slab pool.
        static bool inited = false;
        if (!inited) {
            ASSERT_EQ(zlv_ssl_init(&log), ZLV_OK);
            zlv_slab_sizes_init();
            inited = true;
        }
        zlv_time_init();
        zlv_pid = getpid();
        zlv_cycle = &cycle;
        log.log_level = ZLV_LOG_DEBUG_ALL;

        ssl.log = &log;
        ASSERT_EQ(zlv_ssl_create(&ssl, ZLV_SSL_TLSv1_2 | ZLV_SSL_TLSv1_3, nullptr), ZLV_OK);

        conn.ssl = &sc;
        conn.log = &log;
        sc.cache_ctx = ssl.ctx;
        // The connection's own context decides its protocol (TLS 1.2 here:
        // its sessions go to the zone); the cache is the one of cache_ctx.
        lib_ctx = SSL_CTX_new(TLSv1_2_server_method());
        lib = SSL_new(lib_ctx);
        ASSERT_NE(lib, nullptr);
        sc.lib_conn = lib;
        // A callback that is handed the library's SSL object reaches conn through this index, and
        // through conn the log and sc.
        ASSERT_EQ(SSL_set_ex_data(lib, zlv_ssl_connection_index, &conn), 1);
    }

    void
    TearDown() override
    {
        SSL_free(lib);
        SSL_CTX_free(lib_ctx);
        zlv_ssl_cleanup_ctx(&ssl);
        if (mem) {
            munmap(mem, mem_size);
        }
        ConfFixture::TearDown();
    }

    // A fresh zone of `bytes`, laid out as the cycle does it, made the
    // context's shared cache.
    void
    make_zone(size_t bytes, zlv_int_t mode = ZLV_SSL_SCACHE_NO_BUILTIN)
    {
        mem_size = bytes;
        mem = (u_char *) mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                              -1, 0);
        ASSERT_NE(mem, MAP_FAILED);
        // The pool header lies at the start of the mapping itself. Its bounds and its smallest
        // chunk, 1 << 3 = 8 bytes, are filled in before zlv_slab_init lays out the rest.
        shpool = (zlv_slab_pool_t *) mem;
        shpool->end = mem + bytes;
        shpool->min_shift = 3;
        shpool->addr = mem;
        ASSERT_EQ(zlv_shmtx_create(&shpool->mutex, &shpool->lock, nullptr), ZLV_OK);
        zlv_slab_init(shpool);

        zone.shm.addr = mem;
        zone.shm.size = bytes;
        zone.shm.name = zone_name;
        // Zero here, with null as the old data below, means a zone that nobody has set up yet, so
        // the init call builds a new header.
        zone.shm.exists = 0;
        zone.shm.log = &log;
        ASSERT_EQ(zlv_ssl_session_cache_init(&zone, nullptr), ZLV_OK);
        cache = (zlv_ssl_session_cache_t *) zone.data;

        zlv_str_t ctx_text = zlv_string("TEST");
        // The 300 is the session timeout in seconds; the checks of session expiry and of ticket
        // key lifetime count on it.
        ASSERT_EQ(zlv_ssl_session_cache(&ssl, &ctx_text, nullptr, mode, &zone, 300), ZLV_OK);
    }

    // A TLS 1.2 session with the given id.
    SSL_SESSION *
    session(const Id &id)
    {
        // Built by hand, so the parts that a handshake would supply are set here: the id from the
        // caller, a random master key, version and cipher. The caller owns the returned reference.
        SSL_SESSION *s = SSL_SESSION_new();
        EXPECT_EQ(SSL_SESSION_set1_id(s, id.data(), (unsigned) id.size()), 1);
        u_char master[48];
        RAND_bytes(master, sizeof(master));
        EXPECT_EQ(SSL_SESSION_set1_master_key(s, master, sizeof(master)), 1);
        EXPECT_EQ(SSL_SESSION_set_protocol_version(s, TLS1_2_VERSION), 1);
        // ECDHE-RSA-AES128-GCM-SHA256: a session serialises only with a cipher.
        EXPECT_EQ(SSL_SESSION_set_cipher(s, SSL_CIPHER_find(lib, (const u_char *) "\xc0\x2f")), 1);
        return s;
    }

    void
    add(const Id &id)
    {
        SSL_SESSION *s = session(id);
        // Returning 0 tells the library that the callback kept no reference. The zone holds the
        // session in serialised form, so the object can be freed right after.
        EXPECT_EQ(zlv_ssl_shared_session_add(lib, s), 0);
        SSL_SESSION_free(s);
    }

    // Whether the cache finds a session of `id` (the result is checked).
    bool
    found(const Id &id)
    {
        // Starts at 1 so that the check below proves the callback wrote 0. Zero tells the library
        // to take no extra reference: the session is made anew for the look-up and its one
        // reference goes to the caller, who frees it here.
        int copy = 1;
        SSL_SESSION *s = zlv_ssl_shared_session_get(lib, id.data(), (int) id.size(), &copy);
        EXPECT_EQ(copy, 0);
        if (s == nullptr) {
            return false;
        }
        unsigned len;
        const u_char *got = SSL_SESSION_get_id(s, &len);
        EXPECT_EQ(Id(got, got + len), id);
        SSL_SESSION_free(s);
        return true;
    }

    size_t
    queued()
    {
        size_t n = 0;
        for (zlv_queue_t *q = zlv_queue_head(&cache->expire_queue);
             q != zlv_queue_sentinel(&cache->expire_queue); q = zlv_queue_next(q))
        {
            n++;
        }
        return n;
    }

    zlv_ssl_sess_id_t *
    oldest()
    {
        // New sessions enter at the head, so the tail is the oldest. The queue must not be empty,
        // since the sentinel is not part of any session.
        return zlv_queue_data(zlv_queue_last(&cache->expire_queue), zlv_ssl_sess_id_t, queue);
    }

    size_t
    count(const std::string &needle)
    {
        size_t n = 0;
        for (auto &l : lines) {
            n += l.find(needle) != std::string::npos;
        }
        return n;
    }

    static Id
    id_of(int n, size_t len = 32)
    {
        Id id(len, 0);
        for (size_t i = 0; i < len; i++) {
            // A pattern that can be made again from n, so a test can look up what it added without
            // keeping the id. For n = 1 the bytes are 31, 38, 45 and so on; for n = 300 the first
            // is (9300 + 1) mod 256 = 85.
            id[i] = (u_char) (n * 31 + i * 7 + (n >> 8));
        }
        return id;
    }

    zlv_str_t
    path(const std::string &rel, const std::string &bytes)
    {
        std::ofstream(dir / "conf" / rel, std::ios::binary | std::ios::trunc) << bytes;
        std::string full = rel; // relative to the configuration's directory
        auto *p = (u_char *) zlv_pnalloc(pool, full.size() + 1);
        zlv_memcpy(p, full.data(), full.size() + 1);
        return {full.size(), p};
    }

    zlv_array_t *
    paths(std::initializer_list<zlv_str_t> list)
    {
        zlv_array_t *a = zlv_array_create(pool, 4, sizeof(zlv_str_t));
        for (auto &s : list) {
            *(zlv_str_t *) zlv_array_push(a) = s;
        }
        return a;
    }

    zlv_array_t *
    keys()
    {
        return (zlv_array_t *) SSL_CTX_get_ex_data(ssl.ctx, zlv_ssl_ticket_keys_index);
    }

    // One call of the ticket callback; `name` in and out.
    int
    ticket(std::array<u_char, 16> &name, int enc, std::array<u_char, 16> &iv)
    {
        // Fresh cipher and HMAC contexts for each call, as the library would supply them. The
        // result follows the library's rule: 1 means the key is used, 2 that the ticket decrypts
        // but should be renewed, 0 that no key has this name. With enc set the callback fills in
        // the name, otherwise it searches for it.
        EVP_CIPHER_CTX *ectx = EVP_CIPHER_CTX_new();
        HMAC_CTX *hctx = HMAC_CTX_new();
        int rc = zlv_ssl_ticket_key_cb(lib, name.data(), iv.data(), ectx, hctx, enc);
        HMAC_CTX_free(hctx);
        EVP_CIPHER_CTX_free(ectx);
        return rc;
    }

    zlv_ssl_t ssl{};
    zlv_connection_t conn{};
    zlv_ssl_connection_t sc{};
    SSL_CTX *lib_ctx = nullptr;
    SSL *lib = nullptr;

    u_char *mem = nullptr;
    size_t mem_size = 0;
    zlv_slab_pool_t *shpool = nullptr;
    zlv_shm_zone_t zone{};
    zlv_str_t zone_name = zlv_string("SSL");
    zlv_ssl_session_cache_t *cache = nullptr;
};

TEST_F(SslCacheTest, ZoneInitMakesHeaderAndKeepsIt)
{
    make_zone(64 * 4096);

    EXPECT_EQ(shpool->data, cache);
    EXPECT_TRUE(zlv_queue_empty(&cache->expire_queue));
    EXPECT_EQ(cache->session_tree.root, &cache->sentinel);
    // No code address in the zone: each process names the handler itself.
    EXPECT_EQ(cache->session_tree.insert, nullptr);
    EXPECT_EQ(cache->fail_time, 0);
    for (auto &k : cache->ticket_keys) {
        EXPECT_EQ(k.expire, 0);
    }
    EXPECT_STREQ((char *) shpool->log_ctx, " in SSL session shared cache \"SSL\"");
    EXPECT_EQ(shpool->log_nomem, 0u);

    // Another process's mapping, and a reload keeping the old header.
    zlv_shm_zone_t other{};
    // The copy has the same address and size, but other.data is still null, so the header can be
    // reached just through the pool's data pointer.
    other.shm = zone.shm;
    other.shm.exists = 1;
    ASSERT_EQ(zlv_ssl_session_cache_init(&other, nullptr), ZLV_OK);
    EXPECT_EQ(other.data, cache);

    zlv_shm_zone_t reloaded{};
    reloaded.shm = zone.shm;
    int marker;
    ASSERT_EQ(zlv_ssl_session_cache_init(&reloaded, &marker), ZLV_OK);
    EXPECT_EQ(reloaded.data, &marker);
}

TEST_F(SslCacheTest, StoresAndFindsSessionsById)
{
    make_zone(64 * 4096);

    EXPECT_EQ(SSL_CTX_get_session_cache_mode(ssl.ctx),
              SSL_SESS_CACHE_SERVER | SSL_SESS_CACHE_NO_INTERNAL);
    EXPECT_EQ(SSL_CTX_get_ex_data(ssl.ctx, zlv_ssl_session_cache_index), &zone);

    for (int i = 0; i < 50; i++) {
        add(id_of(i, 1 + i % 32));
    }
    EXPECT_EQ(queued(), 50u);

    for (int i = 0; i < 50; i++) {
        EXPECT_TRUE(found(id_of(i, 1 + i % 32))) << i;
    }
    EXPECT_FALSE(found(id_of(99)));
    EXPECT_FALSE(found(id_of(1, 31))); // a prefix of a stored id

    // The first session is still the oldest after all the look-ups, so finding a session does not
    // move it in the queue. The tree key is the CRC-32 of the id, and node.data is the id's
    // length.
    EXPECT_EQ(oldest()->node.key, zlv_crc32_short(id_of(0, 1).data(), 1));
    EXPECT_EQ(oldest()->node.data, 1);
    // With a timeout of 300, the bound of now + 298 allows for one second passing between storing
    // and this check.
    EXPECT_GT(oldest()->expire, zlv_time() + 299 - 1);
    EXPECT_GE(count("ssl new session: "), 50u);
}

TEST_F(SslCacheTest, IdsWithEqualCrcAreToldApart)
{
    make_zone(64 * 4096);

    // Birthday search for two 8-byte ids with the same CRC-32.
    std::unordered_map<uint32_t, uint64_t> seen;
    Id a, b;
    for (uint64_t n = 1; a.empty(); n++) {
        // The multiplier is odd, so different n give different v modulo 2^64, and a repeated CRC
        // must come from two different values. For 32 bits a repeat is expected after about 80,000
        // tries.
        uint64_t v = n * 0x9e3779b97f4a7c15ULL;
        uint32_t crc = zlv_crc32_short((u_char *) &v, sizeof(v));
        auto [it, fresh] = seen.emplace(crc, v);
        if (!fresh) {
            a.assign((u_char *) &it->second, (u_char *) &it->second + 8);
            b.assign((u_char *) &v, (u_char *) &v + 8);
        }
    }
    ASSERT_NE(a, b);
    ASSERT_EQ(zlv_crc32_short(a.data(), 8), zlv_crc32_short(b.data(), 8));

    add(a);
    EXPECT_TRUE(found(a));
    // Both ids lead to the same tree key, so this miss can come just from comparing the id bytes.
    EXPECT_FALSE(found(b));
    add(b);
    EXPECT_TRUE(found(a));
    EXPECT_TRUE(found(b));

    // A new session object with the same id: removal goes by the id, not by the object, and must
    // leave b, which shares the tree key.
    SSL_SESSION *s = session(a);
    zlv_ssl_shared_session_remove(ssl.ctx, s);
    SSL_SESSION_free(s);
    EXPECT_FALSE(found(a));
    EXPECT_TRUE(found(b));
    EXPECT_EQ(queued(), 1u);
}

TEST_F(SslCacheTest, ExpiredSessionIsDroppedOnLookup)
{
    make_zone(64 * 4096);

    add(id_of(1));
    add(id_of(2));
    // The oldest is id_of(1), which was added first. An expiry equal to the current second already
    // counts as expired.
    oldest()->expire = zlv_time(); // not later than now

    EXPECT_FALSE(found(id_of(1)));
    EXPECT_EQ(queued(), 1u);
    EXPECT_TRUE(found(id_of(2)));
}

TEST_F(SslCacheTest, ExpiryTakesAtMostTwoExpiredOrTheOldest)
{
    make_zone(64 * 4096);

    for (int i = 0; i < 5; i++) {
        add(id_of(i));
    }

    // Nothing expired: n = 1 removes nothing, n = 0 removes the oldest.
    zlv_shmtx_lock(&shpool->mutex);
    // The test holds the zone lock around these direct calls, as no callback is there to take it
    // for them.
    zlv_ssl_session_expire(cache, shpool, 1);
    EXPECT_EQ(queued(), 5u);
    zlv_ssl_session_expire(cache, shpool, 0);
    EXPECT_EQ(queued(), 4u);

    // All expired: n = 1 removes two, n = 0 three.
    for (zlv_queue_t *q = zlv_queue_head(&cache->expire_queue);
         q != zlv_queue_sentinel(&cache->expire_queue); q = zlv_queue_next(q))
    {
        zlv_queue_data(q, zlv_ssl_sess_id_t, queue)->expire = 0;
    }
    zlv_ssl_session_expire(cache, shpool, 1);
    // Id 0 went before, 1 and 2 went now, so 3 and 4 are left.
    EXPECT_EQ(queued(), 2u);
    zlv_shmtx_unlock(&shpool->mutex);

    // The oldest three are gone; the two left are expired, so a look-up
    // drops them too.
    for (int i = 0; i < 3; i++) {
        EXPECT_FALSE(found(id_of(i))) << i;
    }
    EXPECT_EQ(queued(), 2u);
    EXPECT_FALSE(found(id_of(3)));
    EXPECT_EQ(queued(), 1u);
}

TEST_F(SslCacheTest, FullZoneEvictsOldestAndWarnsOncePerSecond)
{
    make_zone(8 * 4096);

    size_t before = count("could not allocate new session");

    // Far more sessions than fit: storing never fails, the oldest go.
    int total = 400;
    for (int i = 0; i < total; i++) {
        add(id_of(i));
    }
    EXPECT_TRUE(found(id_of(total - 1)));
    EXPECT_FALSE(found(id_of(0)));
    EXPECT_LT(queued(), (size_t) total);
    EXPECT_GT(queued(), 0u);
    EXPECT_EQ(count("could not allocate new session"), before);

    // A session bigger than all free memory: not stored, one warning.
    // Fill the zone from outside the cache so even eviction cannot help.
    std::vector<void *> hog;
    for (void *p; (p = zlv_slab_alloc(shpool, 4096)) != nullptr;) {
        hog.push_back(p);
    }
    for (;;) {
        // The lock covers both the check and the eviction. The answer is kept in a local, so the
        // lock is released before the loop ends.
        zlv_shmtx_lock(&shpool->mutex);
        bool empty = zlv_queue_empty(&cache->expire_queue);
        if (!empty) {
            zlv_ssl_session_expire(cache, shpool, 0);
        }
        zlv_shmtx_unlock(&shpool->mutex);
        if (empty) {
            break;
        }
    }
    for (void *p; (p = zlv_slab_alloc(shpool, 8)) != nullptr;) {
        hog.push_back(p);
    }

    // Two failures in the same second. fail_time keeps the second of the last warning, so the
    // later failure finds it equal to the current time and logs nothing.
    add(id_of(1000));
    add(id_of(1001));
    EXPECT_FALSE(found(id_of(1000)));
    EXPECT_EQ(count("could not allocate new session in SSL session shared cache \"SSL\""),
              before + 1);
    EXPECT_EQ(cache->fail_time, zlv_time());

    for (void *p : hog) {
        zlv_slab_free(shpool, p);
    }
}

TEST_F(SslCacheTest, Tls13SessionsAreStoredOnlyWithoutTickets)
{
    make_zone(64 * 4096);

    // Made from ssl.ctx, which allows TLS 1.3, unlike lib_ctx. Before a handshake SSL_version
    // gives the highest version allowed.
    SSL *tls13 = SSL_new(ssl.ctx);
    ASSERT_EQ(SSL_version(tls13), TLS1_3_VERSION);
    SSL_set_ex_data(tls13, zlv_ssl_connection_index, &conn);

    // The session is marked TLS 1.2 in both calls, so the different outcomes come from the
    // connection alone.
    SSL_SESSION *s = session(id_of(1));
    EXPECT_EQ(zlv_ssl_shared_session_add(tls13, s), 0);
    EXPECT_EQ(queued(), 0u);

    // With tickets off, a TLS 1.3 client can resume just from state kept by the server, so now the
    // session is stored.
    SSL_set_options(tls13, SSL_OP_NO_TICKET);
    EXPECT_EQ(zlv_ssl_shared_session_add(tls13, s), 0);
    EXPECT_EQ(queued(), 1u);

    SSL_SESSION_free(s);
    SSL_free(tls13);
}

TEST_F(SslCacheTest, OverlongIdIsNotStoredOrLookedUp)
{
    make_zone(64 * 4096);

    Id id(33, 7);
    int copy;
    EXPECT_EQ(zlv_ssl_shared_session_get(lib, id.data(), 33, &copy), nullptr);
    EXPECT_EQ(queued(), 0u);
}

TEST_F(SslCacheTest, CacheModes)
{
    zlv_str_t text = zlv_string("TEST");

    struct Case {
        zlv_int_t mode;
        long expect;
        // Here -1 stands for the library's default size, read before the call. A mode of 0 or more
        // is itself the size of the library's built-in cache, as the last two cases show.
        long size;
    } cases[] = {
        {ZLV_SSL_SCACHE_OFF, SSL_SESS_CACHE_OFF, -1},
        {ZLV_SSL_SCACHE_NONE,
         SSL_SESS_CACHE_SERVER | SSL_SESS_CACHE_NO_AUTO_CLEAR | SSL_SESS_CACHE_NO_INTERNAL_STORE,
         1},
        {ZLV_SSL_SCACHE_BUILTIN_DEFAULT, SSL_SESS_CACHE_SERVER, -1},
        {0, SSL_SESS_CACHE_SERVER, 0},
        {1000, SSL_SESS_CACHE_SERVER, 1000},
    };

    for (auto &c : cases) {
        zlv_ssl_cleanup_ctx(&ssl);
        ASSERT_EQ(zlv_ssl_create(&ssl, ZLV_SSL_TLSv1_2, nullptr), ZLV_OK);
        long default_size = SSL_CTX_sess_get_cache_size(ssl.ctx);
        ASSERT_EQ(zlv_ssl_session_cache(&ssl, &text, nullptr, c.mode, nullptr, 77), ZLV_OK);
        EXPECT_EQ(SSL_CTX_get_session_cache_mode(ssl.ctx), c.expect) << c.mode;
        EXPECT_EQ(SSL_CTX_sess_get_cache_size(ssl.ctx), c.size < 0 ? default_size : c.size);
        EXPECT_EQ(SSL_CTX_get_timeout(ssl.ctx), 77);
        EXPECT_EQ(SSL_CTX_get_ex_data(ssl.ctx, zlv_ssl_session_cache_index), nullptr);
    }
    SSL_free(lib);
    // TearDown calls SSL_free on lib again, which does nothing for null.
    lib = nullptr;
}

TEST_F(SslCacheTest, TicketKeyFilesOfBothSizes)
{
    std::string k48(48, 0), k80(80, 0);
    // The bytes of each key differ from one another, so a field read from a wrong offset shows up:
    // k48 runs from 1 to 48, k80 from 0x80 to 0xcf.
    for (size_t i = 0; i < 80; i++) {
        if (i < 48) {
            k48[i] = (char) (i + 1);
        }
        k80[i] = (char) (0x80 + i);
    }

    ASSERT_EQ(
        zlv_ssl_session_ticket_keys(&cf, &ssl, paths({path("a.key", k48), path("b.key", k80)})),
        ZLV_OK);

    zlv_array_t *a = keys();
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(a->nelts, 2u);
    auto *k = (zlv_ssl_ticket_key_t *) a->elts;

    EXPECT_EQ(k[0].size, 48);
    EXPECT_EQ(k[0].expire, 1);
    EXPECT_EQ(k[0].shared, 0u);
    EXPECT_EQ(std::string((char *) k[0].name, 16), k48.substr(0, 16));
    EXPECT_EQ(std::string((char *) k[0].aes_key, 16), k48.substr(16, 16));
    EXPECT_EQ(std::string((char *) k[0].hmac_key, 16), k48.substr(32, 16));

    EXPECT_EQ(k[1].size, 80);
    // The two sizes differ in order as well as in length. A file of 48 bytes holds name, AES key
    // and HMAC key at 16 each; one of 80 holds the name in 16, then the HMAC key in 32, then the
    // AES key in 32.
    EXPECT_EQ(std::string((char *) k[1].name, 16), k80.substr(0, 16));
    EXPECT_EQ(std::string((char *) k[1].hmac_key, 32), k80.substr(16, 32));
    EXPECT_EQ(std::string((char *) k[1].aes_key, 32), k80.substr(48, 32));

    // No key bytes in the log.
    for (auto &l : lines) {
        // This is the hex form of the first five bytes of k48. The check stands before the ticket
        // calls, so it covers the loading alone.
        EXPECT_EQ(l.find("0102030405"), std::string::npos) << l;
    }

    // Encrypt with the first key; both decrypt; the second renews.
    std::array<u_char, 16> name{}, iv{};
    EXPECT_EQ(ticket(name, 1, iv), 1);
    EXPECT_EQ(std::string((char *) name.data(), 16), k48.substr(0, 16));

    EXPECT_EQ(ticket(name, 0, iv), 1);
    zlv_memcpy(name.data(), k80.data(), 16);
    EXPECT_EQ(ticket(name, 0, iv), 2);
    name.fill(0xee);
    EXPECT_EQ(ticket(name, 0, iv), 0);
}

TEST_F(SslCacheTest, BadTicketKeyFiles)
{
    struct Case {
        const char *file;
        size_t size;
        const char *message;
    } cases[] = {
        {"short.key", 47, "short.key\" must be 48 or 80 bytes"},
        {"long.key", 81, "long.key\" must be 48 or 80 bytes"},
        {"empty.key", 0, "empty.key\" must be 48 or 80 bytes"},
    };

    for (auto &c : cases) {
        zlv_str_t p = path(c.file, std::string(c.size, 'x'));
        EXPECT_EQ(zlv_ssl_session_ticket_keys(&cf, &ssl, paths({p})), ZLV_ERROR);
        EXPECT_EQ(count(c.message), 1u) << c.file;
    }

    zlv_str_t missing = zlv_string("missing.key");
    EXPECT_EQ(zlv_ssl_session_ticket_keys(&cf, &ssl, paths({missing})), ZLV_ERROR);
    EXPECT_EQ(count("CreateFile() \""), 1u);
}

TEST_F(SslCacheTest, NoKeyArrayWithoutFilesOrZone)
{
    // With neither files nor a zone there is no place where processes could share automatic keys,
    // so no key array is set on the context.
    ASSERT_EQ(zlv_ssl_session_ticket_keys(&cf, &ssl, nullptr), ZLV_OK);
    EXPECT_EQ(keys(), nullptr);
}

TEST_F(SslCacheTest, AutomaticKeysAreMadeAndRotatedInTheZone)
{
    make_zone(64 * 4096);
    ASSERT_EQ(zlv_ssl_session_ticket_keys(&cf, &ssl, nullptr), ZLV_OK);

    zlv_array_t *a = keys();
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(a->nelts, 3u);
    auto *k = (zlv_ssl_ticket_key_t *) a->elts;
    for (zlv_uint_t i = 0; i < 3; i++) {
        EXPECT_EQ(k[i].shared, 1u);
        EXPECT_EQ(k[i].expire, 0);
    }

    // zk is the set in the zone, k this process's copy of it, which the callback brings up to
    // date. Slot 0 is the current key, 1 the previous and 2 the next.
    zlv_ssl_ticket_key_t *zk = cache->ticket_keys;
    auto same = [](const zlv_ssl_ticket_key_t &x, const zlv_ssl_ticket_key_t &y) {
        return zlv_memcmp(x.name, y.name, 16) == 0 && zlv_memcmp(x.aes_key, y.aes_key, 32) == 0
               && zlv_memcmp(x.hmac_key, y.hmac_key, 32) == 0;
    };

    // First use: key 0 is made (and copied to the next key); the previous
    // key was never set, so the keys shift once at once.
    std::array<u_char, 16> name{}, iv{};
    ASSERT_EQ(ticket(name, 1, iv), 1);
    EXPECT_EQ(zk[0].size, 80);
    EXPECT_TRUE(same(zk[0], zk[1]));
    EXPECT_FALSE(same(zk[0], zk[2]));
    EXPECT_EQ(zk[2].expire, 0);
    // A ticket can be presented until the session timeout of 300 seconds has passed, so the key
    // that made it has to last at least that long.
    EXPECT_GE(zk[0].expire, zlv_time() + 300);
    EXPECT_TRUE(same(k[0], zk[0]));
    EXPECT_TRUE(same(k[1], zk[1]));
    EXPECT_EQ(zlv_memcmp(name.data(), zk[0].name, 16), 0);
    std::array<u_char, 16> first = name;

    // Nothing runs out: no change.
    zlv_ssl_ticket_key_t next = zk[2];
    ASSERT_EQ(ticket(name, 1, iv), 1);
    EXPECT_TRUE(same(zk[2], next));

    // The previous key expires: the next key becomes current.
    zk[1].expire = zlv_time() - 1;
    // The expiry is moved back both in the zone and in the process's copy, so the callback sees a
    // key that has run out whichever of the two it consults.
    k[1].expire = zlv_time() - 1;
    ASSERT_EQ(ticket(name, 1, iv), 1);
    // The rotation moves next to slot 0 and the old current key to slot 1, and puts a new key in
    // slot 2. As the next key is made ahead, other processes can know it before tickets are
    // encrypted with it.
    EXPECT_TRUE(same(zk[0], next));
    EXPECT_EQ(zlv_memcmp(zk[1].name, first.data(), 16), 0);
    EXPECT_FALSE(same(zk[2], next));
    EXPECT_EQ(zlv_memcmp(name.data(), next.name, 16), 0);

    // A ticket of the previous key still decrypts and is renewed.
    EXPECT_EQ(ticket(first, 0, iv), 2);
    EXPECT_EQ(ticket(name, 0, iv), 1);

    EXPECT_GE(count("ssl ticket key: \""), 3u);
}

TEST_F(SslCacheTest, ClientSessionsAreHandedToTheSaver)
{
    ASSERT_EQ(zlv_ssl_client_session_cache(&cf, &ssl, 1), ZLV_OK);
    EXPECT_EQ(SSL_CTX_get_session_cache_mode(ssl.ctx),
              SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL);

    // save_session is a plain function pointer, so the lambda cannot capture and hands the session
    // out through a static. That outlives the test, hence the reset.
    static SSL_SESSION *saved;
    saved = nullptr;
    sc.save_session = [](zlv_connection_t *c) {
        EXPECT_EQ(zlv_ssl_get0_session(c), c->ssl->new_session);
        saved = zlv_ssl_get_session(c);
    };

    SSL_SESSION *s = session(id_of(5));
    EXPECT_EQ(zlv_ssl_client_new_session_cb(lib, s), 0);
    EXPECT_EQ(saved, s);
    EXPECT_EQ(sc.new_session, nullptr);

    EXPECT_EQ(zlv_ssl_set_session(&conn, nullptr), ZLV_OK);
    EXPECT_EQ(zlv_ssl_set_session(&conn, saved), ZLV_OK);
    EXPECT_EQ(zlv_ssl_get0_session(&conn), s);

    // Two references to free: the one that zlv_ssl_get_session took in the saver, and the one from
    // session(), which the callback left alone by returning 0.
    SSL_SESSION_free(saved);
    SSL_SESSION_free(s);
}

} // namespace
