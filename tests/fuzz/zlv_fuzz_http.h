// zlv_fuzz_http.h -- what the fuzz targets of HTTP modules share: a
// configuration text loaded once into a fake cycle, and request records of
// its first server in the location their URI selects.
//
// The log is silent: the targets check contracts, not messages.
#pragma once

#include "core/zlv_core.h"
#include "http/zlv_http.h"
#include "os/zlv_os_init.h"
#include "zlv_fuzz.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace zlv_fuzz_http {

// Loads one configuration into a process-wide cycle and then builds minimal requests against the
// first server it defines. load() has to succeed before request() is called, because request()
// takes its configuration arrays from server and its variable count from nvariables. The parsed
// configuration stays in conf_pool, while each request and its connection live in the pool the
// caller passes in.
inline void
quiet_writer(zlv_log_t *, zlv_uint_t, u_char *, size_t)
{
}

inline zlv_cycle_t cycle;
inline zlv_pool_t *conf_pool;
inline zlv_http_core_srv_conf_t *server;
inline zlv_uint_t nvariables;

// Loads `text` as the whole configuration under a private prefix named
// after `tag`; false when it does not load.
inline bool
load(const char *tag, const char *text)
{
    zlv_use_stderr = 0;
    zlv_time_init();
    (void) zlv_preinit_modules();
    zlv_regex_init();
    fuzz_log.log_level = ZLV_LOG_EMERG;
    fuzz_log.writer = quiet_writer;

    if (zlv_os_init(&fuzz_log) != ZLV_OK) {
        return false;
    }

    std::string dir = std::string("/tmp/zlv_") + tag + "_fuzz_" + std::to_string(zlv_getpid());
    std::string prefix = dir + "/";
    std::string conf = prefix + "zelva.conf";
    (void) system(("mkdir -p " + dir).c_str());

    FILE *f = fopen(conf.c_str(), "wb");
    if (f == nullptr) {
        return false;
    }
    fputs(text, f);
    fclose(f);

    conf_pool = zlv_create_pool(ZLV_DEFAULT_POOL_SIZE, &fuzz_log);
    zlv_pool_t *temp_pool = zlv_create_pool(ZLV_DEFAULT_POOL_SIZE, &fuzz_log);

    // The cycle stores pointers into these strings, not copies, so they are static to outlive the
    // call. Their initialisers run on the first call only.
    static std::string keep_prefix = prefix, keep_conf = conf;

    cycle.pool = conf_pool;
    cycle.log = &fuzz_log;
    cycle.new_log = fuzz_log;
    cycle.prefix = {keep_prefix.size(), (u_char *) keep_prefix.c_str()};
    cycle.conf_prefix = {keep_prefix.size(), (u_char *) keep_prefix.c_str()};
    zlv_str_set(&cycle.hostname, "fuzzhost");

    if (zlv_cycle_modules(&cycle) != ZLV_OK) {
        return false;
    }

    // One zeroed slot per module. It must exist before the parse, since cf.ctx points at the same
    // array and the HTTP context is read back from it afterwards.
    cycle.conf_ctx = (void ****) zlv_pcalloc(conf_pool, zlv_max_module * sizeof(void *));
    zlv_array_init(&cycle.listening, conf_pool, 10, sizeof(zlv_listening_t));
    zlv_array_init(&cycle.paths, conf_pool, 10, sizeof(zlv_path_t *));
    zlv_list_init(&cycle.open_files, conf_pool, 20, sizeof(zlv_open_file_t));
    zlv_list_init(&cycle.shared_memory, conf_pool, 1, sizeof(zlv_shm_zone_t));
    zlv_array_init(&cycle.config_dump, conf_pool, 1, sizeof(zlv_conf_dump_t));
    zlv_rbtree_init(&cycle.config_dump_rbtree, &cycle.config_dump_sentinel,
                    zlv_str_rbtree_insert_value);

    zlv_conf_t cf{};
    cf.cycle = &cycle;
    cf.pool = conf_pool;
    cf.temp_pool = temp_pool;
    cf.log = &fuzz_log;
    cf.ctx = cycle.conf_ctx;
    cf.module_type = ZLV_CORE_MODULE;
    cf.command_type = ZLV_MAIN_CONF;
    cf.args = zlv_array_create(conf_pool, 10, sizeof(zlv_str_t));

    zlv_str_t name = {keep_conf.size(), (u_char *) keep_conf.c_str()};
    if (zlv_conf_parse(&cf, &name) != ZLV_CONF_OK) {
        return false;
    }

    // The text needs an http block with at least one server, because both lookups take their
    // result as present.
    auto *ctx = (zlv_http_conf_ctx_t *) cycle.conf_ctx[zlv_http_module.index];
    auto *cmcf = (zlv_http_core_main_conf_t *) ctx->main_conf[zlv_http_core_module.ctx_index];
    server = ((zlv_http_core_srv_conf_t **) cmcf->servers.elts)[0];
    nvariables = cmcf->variables.nelts;

    return true;
}

// A request for "/" over its own connection record, located.
inline zlv_http_request_t *
request(zlv_pool_t *pool)
{
    auto *c = (zlv_connection_t *) zlv_pcalloc(pool, sizeof(zlv_connection_t));
    auto *r = (zlv_http_request_t *) zlv_pcalloc(pool, sizeof(zlv_http_request_t));
    c->log = &fuzz_log;
    r->connection = c;
    r->pool = pool;
    // The request is its own main request, so code that follows r->main arrives here and not at a
    // null pointer.
    r->main = r;
    r->main_conf = server->ctx->main_conf;
    r->srv_conf = server->ctx->srv_conf;
    r->loc_conf = server->ctx->loc_conf;
    r->ctx = (void **) zlv_pcalloc(pool, sizeof(void *) * zlv_http_max_module);
    // The extra slot keeps the array non-empty even when the configuration has no variables.
    r->variables = (zlv_http_variable_value_t *) zlv_pcalloc(
        pool, (nvariables + 1) * sizeof(zlv_http_variable_value_t));
    zlv_str_set(&r->uri, "/");

    // The URI and the server's configuration arrays must be set by now, as the search starts from
    // them. Only ZLV_ERROR aborts; other results are accepted.
    FUZZ_CHECK(zlv_http_core_find_location(r) != ZLV_ERROR);

    return r;
}

} // namespace zlv_fuzz_http
