// file_cache_test.cpp -- the cache's keys, file names and file header
// without a server: the digest, CRC-32 and header start of key parts, the
// hashed file name under one to three levels, the fixed header layout and
// key line the writer produces, the variant key of Vary tokens, the
// refusal of offsets that the header's 16-bit fields cannot hold, the
// cache_valid table, and the validity of a constant key.
//
// The request is a bare record with a pool, a connection with a log and a
// header list: the key and header steps read nothing else.
#include "core/zlv_core.h"
#include "core/zlv_crc32.h"
#include "http/zlv_http.h"
#include "http/zlv_http_file_cache.h"

#include <gtest/gtest.h>

#include <string>

namespace {

class HttpFileCache : public ::testing::Test {
  protected:
    // The order matters: the pool needs the log, and the header list and the cache object need the
    // pool and the request fields set before them.
    void
    SetUp() override
    {
        zlv_time_init();
        log.log_level = ZLV_LOG_NOTICE;
        // The writer drops its text, so messages logged by the code under test go nowhere.
        log.writer = [](zlv_log_t *, zlv_uint_t, u_char *, size_t) {};
        pool = zlv_create_pool(ZLV_DEFAULT_POOL_SIZE, &log);
        ASSERT_NE(pool, nullptr);

        conn.log = &log;
        conn.pool = pool;
        r.pool = pool;
        r.connection = &conn;
        r.main = &r;
        ASSERT_EQ(zlv_list_init(&r.headers_in.headers, pool, 4, sizeof(zlv_http_header_elt_t)),
                  ZLV_OK);
        ASSERT_EQ(zlv_http_file_cache_new(&r), ZLV_OK);
    }

    void
    TearDown() override
    {
        zlv_destroy_pool(pool);
    }

    // Stores the pointer without copying the text, so the part must outlive every use of the keys.
    // It adds to the cache object that r.cache holds at that moment.
    void
    add_key(const char *part)
    {
        auto *k = (zlv_str_t *) zlv_array_push(&r.cache->keys);
        ASSERT_NE(k, nullptr);
        k->len = strlen(part);
        k->data = (u_char *) part;
    }

    // Name and value are borrowed too. The entry is zeroed before it is filled, so the fields not
    // set here have a known value.
    void
    add_header(const char *name, const char *value)
    {
        auto *h = (zlv_http_header_elt_t *) zlv_list_push(&r.headers_in.headers);
        ASSERT_NE(h, nullptr);
        zlv_memzero(h, sizeof(*h));
        h->hash = 1;
        h->key.len = strlen(name);
        h->key.data = (u_char *) name;
        h->value.len = strlen(value);
        h->value.data = (u_char *) value;
    }

    // The 16-byte key becomes 32 hex digits. The buffer has no room for a closing zero, hence the
    // explicit length.
    std::string
    hex_key()
    {
        u_char buf[32];
        zlv_http_file_cache_hex_key(buf, r.cache->key);
        return std::string((char *) buf, 32);
    }

    zlv_log_t log{};
    zlv_pool_t *pool = nullptr;
    zlv_connection_t conn{};
    zlv_http_request_t r{};
};

// The parts are joined with nothing between them: digest and CRC equal those of the single 27-byte
// string. The header start is 343 + 27 = 370, where 343 is the 336 bytes before the key line, 6
// for "\nKEY: " and 1 for the closing newline.
TEST_F(HttpFileCache, KeyDigestCrcAndHeaderStart)
{
    add_key("http://127.0.0.1:8080");
    add_key("/a?x=1");
    ASSERT_EQ(zlv_http_file_cache_create_key(&r), ZLV_OK);

    // md5sum of "http://127.0.0.1:8080/a?x=1".
    EXPECT_EQ(hex_key(), "daa0ba36d6b8bc3e5e78b6e462f6d8ae");
    const char *all = "http://127.0.0.1:8080/a?x=1";
    EXPECT_EQ(r.cache->crc32, zlv_crc32_long((const u_char *) all, strlen(all)));
    EXPECT_EQ(r.cache->header_start, 343 + strlen(all));
    EXPECT_EQ(memcmp(r.cache->main, r.cache->key, 16), 0);
}

// Directory names are cut from the end of the hash backwards. For a hash ending in "f6d8ae",
// levels 1 and 2 give "e/8a/", and three levels of 2 give "ae/d8/f6/". The full hash still follows
// as the file name.
TEST_F(HttpFileCache, FileNameUnderLevels)
{
    add_key("http://127.0.0.1:8080/a?x=1");
    ASSERT_EQ(zlv_http_file_cache_create_key(&r), ZLV_OK);
    std::string hex = hex_key();

    struct Case {
        size_t levels[3];
        std::string dirs;
    } cases[] = {
        {{0, 0, 0}, ""},
        {{1, 2, 0}, hex.substr(31, 1) + "/" + hex.substr(29, 2) + "/"},
        {{2, 2, 2}, hex.substr(30, 2) + "/" + hex.substr(28, 2) + "/" + hex.substr(26, 2) + "/"},
        {{1, 0, 0}, hex.substr(31, 1) + "/"},
    };

    for (const Case &c : cases) {
        zlv_path_t path{};
        zlv_str_set(&path.name, "/var/cache");
        for (int i = 0; i < 3; i++) {
            path.level[i] = c.levels[i];
            if (c.levels[i]) {
                // Each level in use adds its digits and one slash: levels 1 and 2 make 2 + 3 = 5,
                // the length of "e/8a/".
                path.len += c.levels[i] + 1;
            }
        }
        // The rounds share one cache object, so the name left by the previous round is cleared
        // first.
        r.cache->file.name.len = 0;
        ASSERT_EQ(zlv_http_file_cache_name(&r, &path), ZLV_OK);
        EXPECT_EQ(std::string((char *) r.cache->file.name.data, r.cache->file.name.len),
                  "/var/cache/" + c.dirs + hex);
    }
}

TEST_F(HttpFileCache, HeaderLayoutAndKeyLine)
{
    add_key("KEYPART1");
    add_key("/two");
    ASSERT_EQ(zlv_http_file_cache_create_key(&r), ZLV_OK);

    zlv_http_cache_t *c = r.cache;
    // Eight different bytes, so a swapped or shortened field cannot pass by chance.
    c->valid_sec = 0x0102030405060708;
    c->updating_sec = 7;
    c->error_sec = 9;
    c->last_modified = -1;
    c->date = 1700000000;
    c->body_start = c->header_start + 40;
    zlv_str_set(&c->etag, "\"tag\"");

    // The buffer is exactly header_start bytes long and filled with 0xee, so the zeros checked
    // below must have been written by the call.
    std::string buf(c->header_start, '\xee');
    ASSERT_EQ(zlv_http_file_cache_set_header(&r, (u_char *) buf.data()), ZLV_OK);

    // Reads from the highest byte down to put a little-endian number together, whatever the byte
    // order of the host.
    auto le64 = [&](size_t off) {
        uint64_t v = 0;
        for (int i = 7; i >= 0; i--) {
            v = (v << 8) | (unsigned char) buf[off + i];
        }
        return v;
    };
    auto le16 = [&](size_t off) {
        return (unsigned) (unsigned char) buf[off] | ((unsigned) (unsigned char) buf[off + 1] << 8);
    };

    EXPECT_EQ(le64(0), 5u);
    EXPECT_EQ(le64(8), 0x0102030405060708u);
    EXPECT_EQ(le64(16), 7u);
    EXPECT_EQ(le64(24), 9u);
    EXPECT_EQ((int64_t) le64(32), -1);
    EXPECT_EQ(le64(40), 1700000000u);
    // The eight bytes read here run on into the 16-bit fields at 52 and 54; the cast keeps the low
    // four, which are the CRC.
    EXPECT_EQ((uint32_t) le64(48), c->crc32);
    EXPECT_EQ(le16(52), 0u);
    // With 12 bytes of key the header start is 355 and the body start 395.
    EXPECT_EQ(le16(54), c->header_start);
    EXPECT_EQ(le16(56), c->header_start + 40);
    // The length byte is followed by the text from 59 on. The byte at 64, right after the five
    // characters, is zero.
    EXPECT_EQ((unsigned char) buf[58], 5u);
    EXPECT_EQ(buf.substr(59, 5), "\"tag\"");
    EXPECT_EQ(buf[64], '\0');
    EXPECT_EQ(buf[187], '\0'); // vary_len
    EXPECT_EQ(buf.substr(316, 20), std::string(20, '\0'));
    EXPECT_EQ(buf.substr(336), "\nKEY: KEYPART1/two\n");
    EXPECT_EQ(buf.size(), 343u + 12);
}

// The text area runs from 59 to 186, which is 128 bytes, so 129 is one too many. The header is
// still written with ZLV_OK, but with a tag length of 0 instead of a cut tag.
TEST_F(HttpFileCache, LongEtagIsNotStored)
{
    add_key("k");
    ASSERT_EQ(zlv_http_file_cache_create_key(&r), ZLV_OK);
    std::string etag(129, 'e');
    r.cache->etag.len = etag.size();
    r.cache->etag.data = (u_char *) etag.data();
    r.cache->body_start = r.cache->header_start;

    std::string buf(r.cache->header_start, '\0');
    ASSERT_EQ(zlv_http_file_cache_set_header(&r, (u_char *) buf.data()), ZLV_OK);
    EXPECT_EQ((unsigned char) buf[58], 0u);
}

// 65535 is the largest value of a 16-bit field; 65536 would wrap to 0 and point the body at the
// start of the file.
TEST_F(HttpFileCache, OffsetsBeyondTheirFieldsAreRefused)
{
    add_key("k");
    ASSERT_EQ(zlv_http_file_cache_create_key(&r), ZLV_OK);
    std::string buf(70000, '\0');

    r.cache->body_start = 65536;
    EXPECT_EQ(zlv_http_file_cache_set_header(&r, (u_char *) buf.data()), ZLV_DECLINED);

    r.cache->body_start = 65535;
    EXPECT_EQ(zlv_http_file_cache_set_header(&r, (u_char *) buf.data()), ZLV_OK);

    // A key so long that the header start does not fit is refused early.
    std::string big(70000, 'k');
    zlv_http_request_t &rr = r;
    // A new cache object takes the place of the one holding "k". rr is another name for r, so
    // add_key reaches the new object. The header start would be 343 + 70000 = 70343, past 65535.
    ASSERT_EQ(zlv_http_file_cache_new(&rr), ZLV_OK);
    add_key(big.c_str());
    EXPECT_EQ(zlv_http_file_cache_create_key(&rr), ZLV_DECLINED);
}

TEST_F(HttpFileCache, VaryTokensOfAcceptHeaders)
{
    add_key("k");
    ASSERT_EQ(zlv_http_file_cache_create_key(&r), ZLV_OK);

    auto variant = [&](const char *value) {
        // Empties the list and makes its first part current again, so each variant is computed
        // from one header and not from those of earlier calls.
        r.headers_in.headers.part.nelts = 0;
        r.headers_in.headers.last = &r.headers_in.headers.part;
        add_header("Accept-Encoding", value);
        u_char out[16];
        zlv_http_file_cache_vary(&r, (u_char *) "Accept-Encoding", 15, out);
        // The variant key is 16 raw bytes that may include zeros, so the length is given.
        return std::string((char *) out, 16);
    };

    // Spaces and empty list elements do not change the key, while the order and the set of tokens
    // do.
    std::string a = variant("gzip, deflate");
    EXPECT_EQ(a, variant("gzip,deflate"));
    EXPECT_EQ(a, variant("  gzip ,, deflate"));
    EXPECT_NE(a, variant("deflate, gzip"));
    EXPECT_NE(a, variant("gzip"));
}

// Status 0 matches any code. The table is read in the order of insertion, so 200 gets 10 from the
// earlier catch-all entry and not its own 600. No table at all gives 0.
TEST_F(HttpFileCache, ValidTableFirstMatchWins)
{
    zlv_array_t *a = zlv_array_create(pool, 4, sizeof(zlv_http_cache_valid_t));
    ASSERT_NE(a, nullptr);
    auto push = [&](zlv_uint_t status, zlv_time_t valid) {
        auto *v = (zlv_http_cache_valid_t *) zlv_array_push(a);
        v->status = status;
        v->valid = valid;
    };
    push(404, 60);
    push(0, 10);
    push(200, 600);

    EXPECT_EQ(zlv_http_file_cache_valid(a, 404), 60);
    EXPECT_EQ(zlv_http_file_cache_valid(a, 200), 10);
    EXPECT_EQ(zlv_http_file_cache_valid(a, 500), 10);
    EXPECT_EQ(zlv_http_file_cache_valid(nullptr, 200), 0);
}

} // namespace
