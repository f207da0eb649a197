// open_file_test.cpp -- opening a file under a location: the record takes
// the location's open-file settings, the open goes through the location's
// cache (or none), and a failed open maps to one status table whose lines
// follow `log_not_found`.
#include "conf_fixture.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace {

class OpenFileTest : public zlv_test::ConfFixture {
  protected:
    void
    SetUp() override
    {
        SetUpConf("open_file");
    }

    // Finds the HTTP context by the module's `index` in the cycle, then the core settings by
    // `ctx_index` inside that context. The two indexes are not interchangeable, and load() has to
    // come first.
    zlv_http_core_main_conf_t *
    cmcf() const
    {
        auto *ctx = (zlv_http_conf_ctx_t *) cycle.conf_ctx[zlv_http_module.index];
        return (zlv_http_core_main_conf_t *) ctx->main_conf[zlv_http_core_module.ctx_index];
    }

    // A request in the first server whose location is the one `uri` selects.
    zlv_http_request_t *
    request(const char *uri)
    {
        auto *cscf = ((zlv_http_core_srv_conf_t **) cmcf()->servers.elts)[0];
        auto *c = (zlv_connection_t *) zlv_pcalloc(pool, sizeof(zlv_connection_t));
        auto *r = (zlv_http_request_t *) zlv_pcalloc(pool, sizeof(zlv_http_request_t));
        c->log = &log;
        r->connection = c;
        r->pool = pool;
        r->main_conf = cscf->ctx->main_conf;
        r->srv_conf = cscf->ctx->srv_conf;
        // The request begins with the server's own location settings; the lookup below replaces
        // them with those of the location that matches `uri`.
        r->loc_conf = cscf->ctx->loc_conf;
        r->uri.len = strlen(uri);
        r->uri.data = (u_char *) uri;
        EXPECT_NE(zlv_http_core_find_location(r), ZLV_ERROR);
        return r;
    }

    // Reads whatever `loc_conf` the request holds at the time, so it gives the matched location
    // only after request() has run the lookup.
    static zlv_http_core_loc_conf_t *
    clcf(zlv_http_request_t *r)
    {
        return (zlv_http_core_loc_conf_t *) r->loc_conf[zlv_http_core_module.ctx_index];
    }

    // A zero-terminated path that lives as long as the test.
    zlv_str_t
    path(const std::string &name)
    {
        names.push_back(prefix + name);
        return {names.back().size(), (u_char *) names.back().c_str()};
    }

    size_t
    lines_with(const std::string &text) const
    {
        size_t n = 0;
        for (const auto &l : lines) {
            // The comparison adds 0 or 1, so a line counts once however often it contains the
            // text.
            n += l.find(text) != std::string::npos;
        }
        return n;
    }

    std::vector<std::string> names;
};

// "/" keeps the defaults, "/cached/" changes each open-file setting that the tests read back, and
// "/quiet/" differs only in `log_not_found`.
const char *const conf_text = R"(
http {
    server {
        listen 127.0.0.1:18091;
        location / { }
        location /cached/ {
            open_file_cache max=16 inactive=60s;
            open_file_cache_valid 30s;
            open_file_cache_min_uses 3;
            open_file_cache_errors on;
            directio 4k;
        }
        location /quiet/ { log_not_found off; }
    }
}
)";

TEST_F(OpenFileTest, ErrorStatusTable)
{
    struct {
        zlv_err_t err;
        zlv_int_t status;
        zlv_uint_t level;
        bool missing;
    } const cases[] = {
        {ZLV_ENOENT, ZLV_HTTP_NOT_FOUND, ZLV_LOG_ERR, true},
        {ZLV_ENOPATH, ZLV_HTTP_NOT_FOUND, ZLV_LOG_ERR, true},
        {ZLV_EBADPATH, ZLV_HTTP_NOT_FOUND, ZLV_LOG_ERR, true},
        {ZLV_EACCES, ZLV_HTTP_FORBIDDEN, ZLV_LOG_ERR, false},
        {ZLV_ENOSPC, ZLV_HTTP_INTERNAL_SERVER_ERROR, ZLV_LOG_CRIT, false},
        {ZLV_EISDIR, ZLV_HTTP_INTERNAL_SERVER_ERROR, ZLV_LOG_CRIT, false},
        {ZLV_ENOMEM, ZLV_HTTP_INTERNAL_SERVER_ERROR, ZLV_LOG_CRIT, false},
    };

    for (const auto &c : cases) {
        // Starts again at 0 for each case, so a level left from the case before can not pass for a
        // result.
        zlv_uint_t level = 0;
        EXPECT_EQ(zlv_http_file_error_status(c.err, &level), c.status) << c.err;
        EXPECT_EQ(level, c.level) << c.err;
        EXPECT_EQ(zlv_http_file_missing(c.err), c.missing) << c.err;
    }
}

TEST_F(OpenFileTest, RecordTakesTheLocationSettings)
{
    ASSERT_TRUE(load(conf_text));

    zlv_open_file_info_t of;
    // Filling the record with ones exposes a field that the init call forgets: `test_dir`, for
    // one, would not read as 0.
    memset(&of, 0xff, sizeof(of));
    zlv_http_open_file_init(clcf(request("/cached/a")), &of);

    EXPECT_EQ(of.valid, 30);
    EXPECT_EQ(of.min_uses, 3u);
    EXPECT_EQ(of.errors, 1u);
    EXPECT_EQ(of.directio, 4096);
    EXPECT_EQ(of.test_dir, 0u);
    EXPECT_EQ(of.test_only, 0u);
    EXPECT_EQ(of.log, 0u);

    // The same record is used again, so the values of "/cached/" have to be overwritten by the
    // defaults, not just left where nothing was configured.
    zlv_http_open_file_init(clcf(request("/a")), &of);

    EXPECT_EQ(of.valid, 60);
    EXPECT_EQ(of.min_uses, 1u);
    EXPECT_EQ(of.errors, 0u);
    EXPECT_EQ(of.directio, ZLV_OPEN_FILE_DIRECTIO_OFF);
}

TEST_F(OpenFileTest, OpensWithAndWithoutACache)
{
    ASSERT_TRUE(load(conf_text));
    std::filesystem::create_directories(dir / "d");
    // The temporary stream is destroyed at the end of the statement, so the five bytes are on disk
    // before the first open.
    std::ofstream(dir / "f.txt", std::ios::binary) << "hello";

    // The first URI opens files without a cache, the second through the cache of "/cached/"; both
    // must give the same answers.
    for (const char *uri : {"/a", "/cached/a"}) {
        zlv_http_request_t *r = request(uri);

        zlv_open_file_info_t of;
        zlv_str_t file = path("f.txt");
        zlv_http_open_file_init(clcf(r), &of);
        ASSERT_EQ(zlv_http_open_file(r, clcf(r), &file, &of), ZLV_OK) << uri;
        EXPECT_TRUE(of.is_file) << uri;
        EXPECT_EQ(of.size, 5) << uri;

        zlv_str_t d = path("d");
        // The record carries settings in and results out, so it is set up again before each open.
        // The two test flags come after that call because it clears them.
        zlv_http_open_file_init(clcf(r), &of);
        of.test_dir = 1;
        of.test_only = 1;
        ASSERT_EQ(zlv_http_open_file(r, clcf(r), &d, &of), ZLV_OK) << uri;
        EXPECT_TRUE(of.is_dir) << uri;

        zlv_str_t none = path("none.txt");
        zlv_http_open_file_init(clcf(r), &of);
        ASSERT_EQ(zlv_http_open_file(r, clcf(r), &none, &of), ZLV_ERROR) << uri;
        // Checks the class of the error and not one code, as several codes count as a missing
        // file.
        EXPECT_TRUE(zlv_http_file_missing(of.err)) << uri << " " << of.err;
    }
}

TEST_F(OpenFileTest, FailedOpenAnswersAndLogsByTheTable)
{
    ASSERT_TRUE(load(conf_text));

    // `lines` is the number of log lines expected. Turning `log_not_found` off silences the errors
    // of a missing file only: under "/quiet/" a refused access still logs one line.
    struct {
        const char *uri;
        zlv_err_t err;
        zlv_int_t status;
        size_t lines;
    } const cases[] = {
        {"/a", ZLV_ENOENT, ZLV_HTTP_NOT_FOUND, 1},
        {"/quiet/a", ZLV_ENOENT, ZLV_HTTP_NOT_FOUND, 0},
        {"/quiet/a", ZLV_EBADPATH, ZLV_HTTP_NOT_FOUND, 0},
        {"/quiet/a", ZLV_EACCES, ZLV_HTTP_FORBIDDEN, 1},
        {"/quiet/a", ZLV_ENOSPC, ZLV_HTTP_INTERNAL_SERVER_ERROR, 1},
        // Nothing to say: no memory, or said already.
        {"/a", 0, ZLV_HTTP_INTERNAL_SERVER_ERROR, 0},
    };

    for (const auto &c : cases) {
        // Drops what earlier cases logged, so that the count below belongs to this case alone.
        lines.clear();
        zlv_http_request_t *r = request(c.uri);

        zlv_open_file_info_t of;
        zlv_http_open_file_init(clcf(r), &of);
        // No file is opened here. The error and the name of the failed call are filled in by hand,
        // which lets one loop cover failures that are hard to provoke, such as a full disk.
        of.err = c.err;
        of.failed = "CreateFile()";

        zlv_str_t name = path("x.txt");
        EXPECT_EQ(zlv_http_open_file_error(r, clcf(r), &of, &name), c.status)
            << c.uri << " " << c.err;
        EXPECT_EQ(lines_with("CreateFile() \"" + names.back() + "\" failed"), c.lines)
            << c.uri << " " << c.err;
    }
}

} // namespace
