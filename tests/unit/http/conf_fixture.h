// conf_fixture.h -- a parser over a fake cycle for the HTTP unit tests.
//
// The cycle carries what a configuration load touches (modules, core
// configuration slots, listening sockets, paths, open files, zones, the
// dump tree); the log is captured line by line. load() parses a text as the
// whole configuration file under a private prefix.
#pragma once

#include "core/zlv_core.h"
#include "http/zlv_http.h"
#include "os/zlv_os_init.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace zlv_test {

inline std::vector<std::string> *captured;

inline void
capture_writer(zlv_log_t *log, zlv_uint_t level, u_char *buf, size_t len)
{
    captured->emplace_back((char *) buf, len);
}

class ConfFixture : public ::testing::Test {
  protected:
    // Sets up everything; `name` makes the prefix directory unique.
    void
    SetUpConf(const std::string &name)
    {
        captured = &lines;
        zlv_use_stderr = 0;
        zlv_time_init();
        (void) zlv_preinit_modules();
        zlv_regex_init();

        log.log_level = ZLV_LOG_NOTICE;
        log.writer = capture_writer;
        ASSERT_EQ(zlv_os_init(&log), ZLV_OK);

        dir = std::filesystem::temp_directory_path()
              / ("zlv_" + name + "_test_" + std::to_string(zlv_getpid()));
        std::filesystem::create_directories(dir / "conf");
        prefix = dir.string() + "/";
        conf = prefix + "conf/zelva.conf";

        pool = zlv_create_pool(ZLV_DEFAULT_POOL_SIZE, &log);
        temp_pool = zlv_create_pool(ZLV_DEFAULT_POOL_SIZE, &log);
        ASSERT_NE(pool, nullptr);
        ASSERT_NE(temp_pool, nullptr);

        cycle.pool = pool;
        cycle.log = &log;
        cycle.new_log = log;
        cycle.prefix = {prefix.size(), (u_char *) prefix.c_str()};
        cycle.conf_prefix = {prefix.size() + 5, (u_char *) conf.c_str()};
        zlv_str_set(&cycle.hostname, "testhost");

        ASSERT_EQ(zlv_cycle_modules(&cycle), ZLV_OK);
        cycle.conf_ctx = (void ****) zlv_pcalloc(pool, zlv_max_module * sizeof(void *));
        ASSERT_NE(cycle.conf_ctx, nullptr);
        ASSERT_EQ(zlv_array_init(&cycle.listening, pool, 10, sizeof(zlv_listening_t)), ZLV_OK);
        ASSERT_EQ(zlv_array_init(&cycle.paths, pool, 10, sizeof(zlv_path_t *)), ZLV_OK);
        ASSERT_EQ(zlv_list_init(&cycle.open_files, pool, 20, sizeof(zlv_open_file_t)), ZLV_OK);
        ASSERT_EQ(zlv_list_init(&cycle.shared_memory, pool, 1, sizeof(zlv_shm_zone_t)), ZLV_OK);
        ASSERT_EQ(zlv_array_init(&cycle.config_dump, pool, 1, sizeof(zlv_conf_dump_t)), ZLV_OK);
        zlv_rbtree_init(&cycle.config_dump_rbtree, &cycle.config_dump_sentinel,
                        zlv_str_rbtree_insert_value);

        cf.cycle = &cycle;
        cf.pool = pool;
        cf.temp_pool = temp_pool;
        cf.log = &log;
        cf.ctx = cycle.conf_ctx;
        cf.module_type = ZLV_CORE_MODULE;
        cf.command_type = ZLV_MAIN_CONF;
        cf.args = zlv_array_create(pool, 10, sizeof(zlv_str_t));
        ASSERT_NE(cf.args, nullptr);
    }

    void
    TearDown() override
    {
        zlv_destroy_pool(temp_pool);
        zlv_destroy_pool(pool);
        std::filesystem::remove_all(dir);
    }

    // Reads `text` as the whole configuration file.
    bool
    load(const std::string &text)
    {
        std::ofstream(conf, std::ios::binary | std::ios::trunc) << text;
        zlv_str_t name = {conf.size(), (u_char *) conf.c_str()};
        return zlv_conf_parse(&cf, &name) == ZLV_CONF_OK;
    }

    // A request record of the first server of the loaded configuration,
    // in the location that `uri` selects, with room for every variable.
    zlv_http_request_t *
    server_request(const char *uri)
    {
        auto *ctx = (zlv_http_conf_ctx_t *) cycle.conf_ctx[zlv_http_module.index];
        auto *cmcf = (zlv_http_core_main_conf_t *) ctx->main_conf[zlv_http_core_module.ctx_index];
        auto *cscf = ((zlv_http_core_srv_conf_t **) cmcf->servers.elts)[0];
        auto *c = (zlv_connection_t *) zlv_pcalloc(pool, sizeof(zlv_connection_t));
        auto *r = (zlv_http_request_t *) zlv_pcalloc(pool, sizeof(zlv_http_request_t));
        c->log = &log;
        r->connection = c;
        r->pool = pool;
        r->main = r;
        r->main_conf = cscf->ctx->main_conf;
        r->srv_conf = cscf->ctx->srv_conf;
        r->loc_conf = cscf->ctx->loc_conf;
        r->ctx = (void **) zlv_pcalloc(pool, sizeof(void *) * zlv_http_max_module);
        r->variables = (zlv_http_variable_value_t *) zlv_pcalloc(
            pool, (cmcf->variables.nelts + 1) * sizeof(zlv_http_variable_value_t));
        r->uri.len = strlen(uri);
        r->uri.data = (u_char *) uri;
        EXPECT_NE(zlv_http_core_find_location(r), ZLV_ERROR);
        return r;
    }

    std::vector<std::string> lines;
    std::filesystem::path dir;
    std::string prefix, conf;
    zlv_log_t log{};
    zlv_pool_t *pool = nullptr;
    zlv_pool_t *temp_pool = nullptr;
    zlv_cycle_t cycle{};
    zlv_conf_t cf{};
};

} // namespace zlv_test
