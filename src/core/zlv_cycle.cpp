// zlv_cycle.cpp -- building a cycle from the configuration, taking over
// from the previous one what can be reused, and releasing the rest; the
// pid file, the signaller's reading of it, reopening log files and the
// graceful-quit timer of a worker.
//
// A build runs in one direction: parse, settle the core values, then create
// the things the configuration names (paths, log files, shared zones,
// listening sockets). Until the new cycle is committed, every failure rolls
// back only what this cycle created, so the previous cycle stays fully in
// force; after the commit a failing init_module ends the process, because
// resources are already being handed over.
//
// Subtle points:
// - Errors go to the previous cycle's log until the new log's files are
//   open, and to the new log afterwards. A pool whose log record lives in
//   that very pool is given another log before it is destroyed, so that its
//   own debug lines never read freed memory.
// - A shared zone is taken over when the previous cycle has one of the same
//   name, tag and size and the new one is not `noreuse`; the same test
//   decides which old zones stay mapped, so a mapping in use is never
//   released and one released is never in use. A `noreuse` zone is made
//   anew under a kernel name of its own for every load (the load's
//   generation), which the master passes to the workers it starts for it.
// - The start-up cycle has no configuration (no conf_ctx); that is how a
//   first build is told from a reload.
#include "core/zlv_core.h"
#include "core/zlv_cmdline.h"
#include "core/zlv_core_module.h"
#include "core/zlv_connection.h"
#include "core/zlv_slab.h"
#include "event/zlv_event.h"
#include "os/zlv_process.h"
#include "os/winapi/zlv_w32_host.h"
#include "os/winapi/zlv_w32_env.h"
#include "os/winapi/zlv_w32_process.h"

volatile zlv_cycle_t *zlv_cycle;
zlv_array_t zlv_old_cycles;

static zlv_int_t zlv_init_zone_pool(zlv_cycle_t *cycle, zlv_shm_zone_t *zone);
static void zlv_close_open_files(zlv_cycle_t *cycle, zlv_log_t *log);
static void zlv_shutdown_timer_handler(zlv_event_t *ev);

static zlv_event_t zlv_shutdown_event;

namespace {

// The list size of a previous cycle: every part's elements.
zlv_uint_t
zlv_list_count(zlv_list_t *list)
{
    zlv_uint_t n = 0;

    for (zlv_list_part_t *part = &list->part; part; part = part->next) {
        n += part->nelts;
    }

    return n;
}

// Calls fn(element) for every element of a list of T.
template <typename T, typename Fn>
void
zlv_list_each(zlv_list_t *list, Fn fn)
{
    for (zlv_list_part_t *part = &list->part; part; part = part->next) {
        auto *elts = (T *) part->elts;

        for (zlv_uint_t i = 0; i < part->nelts; i++) {
            fn(&elts[i]);
        }
    }
}

// A copy of `src` with a terminator that the length excludes.
bool
zlv_copy_str(zlv_pool_t *pool, zlv_str_t *dst, const zlv_str_t *src)
{
    dst->len = src->len;
    dst->data = (u_char *) zlv_pnalloc(pool, src->len + 1);
    if (dst->data == nullptr) {
        return false;
    }

    if (src->len) {
        zlv_memcpy(dst->data, src->data, src->len);
    }
    dst->data[src->len] = '\0';

    return true;
}

inline bool
zlv_is_init_cycle(zlv_cycle_t *cycle)
{
    return cycle->conf_ctx == nullptr;
}

inline bool
zlv_same_str(const zlv_str_t &a, const zlv_str_t &b)
{
    return a.len == b.len && (a.len == 0 || zlv_memcmp(a.data, b.data, a.len) == 0);
}

// Whether the new zone takes over the old zone's mapping; the release of
// old zones asks the same question.
inline bool
zlv_shm_zone_reused(const zlv_shm_zone_t *old_zone, const zlv_shm_zone_t *zone)
{
    return zlv_same_str(old_zone->shm.name, zone->shm.name) && old_zone->tag == zone->tag
           && old_zone->shm.size == zone->shm.size && !zone->noreuse;
}

// The zone of the same name in the previous cycle, or none.
zlv_shm_zone_t *
zlv_old_zone(zlv_cycle_t *old_cycle, zlv_shm_zone_t *zone)
{
    zlv_shm_zone_t *found = nullptr;

    zlv_list_each<zlv_shm_zone_t>(&old_cycle->shared_memory, [&](zlv_shm_zone_t *oz) {
        if (found == nullptr && zlv_same_str(oz->shm.name, zone->shm.name)) {
            found = oz;
        }
    });

    return found;
}

// The environment variable that carries the load's generation to workers.
#define ZLV_GENERATION_VAR "zlv_generation"

// The generation of a load: counted by the process that loads (the master,
// or a single process); a worker runs the one load its master started it
// for.
static zlv_uint_t
zlv_load_generation(zlv_log_t *log)
{
    static zlv_uint_t loads;

    if (zlv_process == ZLV_PROCESS_WORKER) {
        char buf[ZLV_INT64_LEN + 1];
        DWORD n = GetEnvironmentVariableA(ZLV_GENERATION_VAR, buf, sizeof(buf));

        if (n > 0 && n < sizeof(buf)) {
            zlv_int_t g = zlv_atoi((u_char *) buf, n);

            if (g > 0) {
                return (zlv_uint_t) g;
            }
        }

        zlv_log_error(ZLV_LOG_ALERT, log, 0, "no load generation in \"" ZLV_GENERATION_VAR "\"");
        return 0;
    }

    return ++loads;
}

// Creates or takes over every zone of the new cycle; ZLV_ERROR after the
// message.
zlv_int_t
zlv_init_shared_zones(zlv_cycle_t *cycle, zlv_cycle_t *old_cycle, zlv_uint_t generation)
{
    for (zlv_list_part_t *part = &cycle->shared_memory.part; part; part = part->next) {
        auto *zones = (zlv_shm_zone_t *) part->elts;

        for (zlv_uint_t i = 0; i < part->nelts; i++) {
            zlv_shm_zone_t *zone = &zones[i];

            if (zone->shm.size == 0) {
                zlv_log_error(ZLV_LOG_EMERG, cycle->log, 0, "zero size shared memory zone \"%V\"",
                              &zone->shm.name);
                return ZLV_ERROR;
            }

            zone->shm.log = cycle->log;

            // Every zone gets its init from its owner; one without would
            // be a module fault, not a configuration one.
            assert(zone->init != nullptr);

            zlv_shm_zone_t *old_zone = zlv_old_zone(old_cycle, zone);

            if (old_zone && zlv_shm_zone_reused(old_zone, zone)) {
                zone->shm.addr = old_zone->shm.addr;
                zone->shm.handle = old_zone->shm.handle;

                if (zone->init && zone->init(zone, old_zone->data) != ZLV_OK) {
                    return ZLV_ERROR;
                }

                continue;
            }

            zone->shm.generation = zone->noreuse ? generation : 0;

            if (zlv_shm_alloc(&zone->shm) != ZLV_OK) {
                return ZLV_ERROR;
            }

            if (zlv_init_zone_pool(cycle, zone) != ZLV_OK) {
                return ZLV_ERROR;
            }

            if (zone->init && zone->init(zone, nullptr) != ZLV_OK) {
                return ZLV_ERROR;
            }
        }
    }

    return ZLV_OK;
}

// Matches the new listening records with the old ones: a record on the same
// address and type takes over the old socket.
void
zlv_take_over_listening(zlv_cycle_t *cycle, zlv_cycle_t *old_cycle)
{
    auto *nls = (zlv_listening_t *) cycle->listening.elts;

    if (old_cycle->listening.nelts == 0) {
        for (zlv_uint_t n = 0; n < cycle->listening.nelts; n++) {
            nls[n].open = 1;
        }
        return;
    }

    auto *ls = (zlv_listening_t *) old_cycle->listening.elts;

    for (zlv_uint_t i = 0; i < old_cycle->listening.nelts; i++) {
        ls[i].remain = 0;
    }

    for (zlv_uint_t n = 0; n < cycle->listening.nelts; n++) {
        for (zlv_uint_t i = 0; i < old_cycle->listening.nelts; i++) {
            if (ls[i].ignore || ls[i].remain || ls[i].type != nls[n].type) {
                continue;
            }

            // An inherited socket that could not be examined has no address.
            if (ls[i].sockaddr == nullptr) {
                continue;
            }

            if (zlv_cmp_sockaddr(nls[n].sockaddr, nls[n].socklen, ls[i].sockaddr, ls[i].socklen, 1)
                != ZLV_OK) {
                continue;
            }

            nls[n].fd = ls[i].fd;
            nls[n].inherited = ls[i].inherited;
            nls[n].previous = &ls[i];
            ls[i].remain = 1;

            if (ls[i].backlog != nls[n].backlog) {
                nls[n].listen = 1;
            }

            break;
        }

        if (nls[n].fd == ZLV_INVALID_SOCKET) {
            nls[n].open = 1;
        }
    }
}

// Undoes what a failed build created; the previous cycle is untouched.
zlv_cycle_t *
zlv_init_cycle_failed(zlv_cycle_t *cycle, zlv_cycle_t *old_cycle, zlv_conf_t *conf, zlv_log_t *log)
{
    zlv_close_open_files(cycle, log);

    zlv_list_each<zlv_shm_zone_t>(&cycle->shared_memory, [&](zlv_shm_zone_t *zone) {
        if (zone->shm.addr == nullptr && zone->shm.handle == nullptr) {
            return;
        }

        zlv_shm_zone_t *old_zone = zlv_old_zone(old_cycle, zone);

        if (old_zone && zlv_shm_zone_reused(old_zone, zone)) {
            return;
        }

        zone->shm.log = log;
        zlv_shm_free(&zone->shm);
    });

    if (!zlv_test_config) {
        auto *ls = (zlv_listening_t *) cycle->listening.elts;

        for (zlv_uint_t i = 0; i < cycle->listening.nelts; i++) {
            if (ls[i].fd == ZLV_INVALID_SOCKET || !ls[i].open) {
                continue;
            }

            if (zlv_close_socket(ls[i].fd) == -1) {
                zlv_log_error(ZLV_LOG_EMERG, log, zlv_socket_errno, zlv_close_socket_n " %V failed",
                              &ls[i].addr_text);
            }
        }
    }

    zlv_destroy_cycle_pools(conf);

    return nullptr;
}

// Fills a new cycle record: what it inherits from the previous cycle, its
// containers sized after the previous ones, the host name, the module list and
// the core modules' empty configurations. On failure the caller destroys the
// pool, which holds all of it.
zlv_int_t
zlv_prepare_cycle(zlv_cycle_t *cycle, zlv_cycle_t *old_cycle, zlv_pool_t *pool)
{
    zlv_log_t *log = old_cycle->log;

    cycle->pool = pool;
    cycle->log = log;
    cycle->old_cycle = old_cycle;

    if (!zlv_copy_str(pool, &cycle->conf_prefix, &old_cycle->conf_prefix)
        || !zlv_copy_str(pool, &cycle->prefix, &old_cycle->prefix)
        || !zlv_copy_str(pool, &cycle->error_log, &old_cycle->error_log)
        || !zlv_copy_str(pool, &cycle->conf_file, &old_cycle->conf_file)
        || !zlv_copy_str(pool, &cycle->conf_param, &old_cycle->conf_param))
    {
        return ZLV_ERROR;
    }

    // Sized after the previous cycle, which the new one most often resembles.
    zlv_uint_t n = old_cycle->paths.nelts ? old_cycle->paths.nelts : 10;

    if (zlv_array_init(&cycle->paths, pool, n, sizeof(zlv_path_t *)) != ZLV_OK
        || zlv_array_init(&cycle->config_dump, pool, 1, sizeof(zlv_conf_dump_t)) != ZLV_OK)
    {
        return ZLV_ERROR;
    }

    zlv_rbtree_init(&cycle->config_dump_rbtree, &cycle->config_dump_sentinel,
                    zlv_str_rbtree_insert_value);

    n = zlv_list_count(&old_cycle->open_files);
    if (zlv_list_init(&cycle->open_files, pool, n ? n : 20, sizeof(zlv_open_file_t)) != ZLV_OK) {
        return ZLV_ERROR;
    }

    n = zlv_list_count(&old_cycle->shared_memory);
    if (zlv_list_init(&cycle->shared_memory, pool, n ? n : 1, sizeof(zlv_shm_zone_t)) != ZLV_OK) {
        return ZLV_ERROR;
    }

    n = old_cycle->listening.nelts ? old_cycle->listening.nelts : 10;
    if (zlv_array_init(&cycle->listening, pool, n, sizeof(zlv_listening_t)) != ZLV_OK) {
        return ZLV_ERROR;
    }
    zlv_memzero(cycle->listening.elts, n * sizeof(zlv_listening_t));

    zlv_queue_init(&cycle->reusable_connections_queue);

    cycle->conf_ctx = (void ****) zlv_pcalloc(pool, zlv_max_module * sizeof(void *));
    if (cycle->conf_ctx == nullptr) {
        return ZLV_ERROR;
    }

    char hostname[ZLV_MAXHOSTNAMELEN];

    if (w32_gethostname(hostname, ZLV_MAXHOSTNAMELEN) == -1) {
        zlv_log_error(ZLV_LOG_EMERG, log, zlv_socket_errno, "gethostname() failed");
        return ZLV_ERROR;
    }

    // At most 255 bytes and a terminator, whatever the system handed back.
    hostname[ZLV_MAXHOSTNAMELEN - 1] = '\0';
    cycle->hostname.len = zlv_strlen(hostname);

    cycle->hostname.data = (u_char *) zlv_pnalloc(pool, cycle->hostname.len);
    if (cycle->hostname.data == nullptr) {
        return ZLV_ERROR;
    }
    zlv_strlow(cycle->hostname.data, (u_char *) hostname, cycle->hostname.len);

    if (zlv_cycle_modules(cycle) != ZLV_OK) {
        return ZLV_ERROR;
    }

    for (zlv_uint_t i = 0; cycle->modules[i]; i++) {
        zlv_module_t *module = cycle->modules[i];

        if (module->type != ZLV_CORE_MODULE) {
            continue;
        }

        auto *core = (zlv_core_module_t *) module->ctx;

        if (core && core->create_conf) {
            void *rv = core->create_conf(cycle);
            if (rv == nullptr) {
                return ZLV_ERROR;
            }
            cycle->conf_ctx[module->index] = (void ***) rv;
        }
    }

    return ZLV_OK;
}

// Sets up the parse of the main configuration. On failure the caller destroys
// the cycle's pool; the scratch pool is the last thing made, so it never needs
// destroying here.
zlv_int_t
zlv_prepare_cycle_conf(zlv_cycle_t *cycle, zlv_conf_t *conf)
{
    conf->args = zlv_array_create(cycle->pool, 10, sizeof(zlv_str_t));
    if (conf->args == nullptr) {
        return ZLV_ERROR;
    }

    conf->temp_pool = zlv_create_pool(ZLV_CYCLE_POOL_SIZE, cycle->log);
    if (conf->temp_pool == nullptr) {
        return ZLV_ERROR;
    }

    conf->ctx = cycle->conf_ctx;
    conf->cycle = cycle;
    conf->pool = cycle->pool;
    conf->log = cycle->log;
    conf->module_type = ZLV_CORE_MODULE;
    conf->command_type = ZLV_MAIN_CONF;

    return ZLV_OK;
}

// Parses the command line's directives and the file, then settles the core
// modules' values.
zlv_int_t
zlv_read_cycle_conf(zlv_cycle_t *cycle, zlv_conf_t *conf)
{
    if (zlv_conf_param(conf) != ZLV_CONF_OK) {
        return ZLV_ERROR;
    }

    if (zlv_conf_parse(conf, &cycle->conf_file) != ZLV_CONF_OK) {
        return ZLV_ERROR;
    }

    if (zlv_test_config && !zlv_quiet_mode) {
        zlv_log_stderr(0, "the configuration file %s syntax is ok", cycle->conf_file.data);
    }

    for (zlv_uint_t i = 0; cycle->modules[i]; i++) {
        zlv_module_t *module = cycle->modules[i];

        if (module->type != ZLV_CORE_MODULE) {
            continue;
        }

        auto *core = (zlv_core_module_t *) module->ctx;

        if (core && core->init_conf
            && core->init_conf(cycle, cycle->conf_ctx[module->index]) == ZLV_CONF_ERROR)
        {
            return ZLV_ERROR;
        }
    }

    return ZLV_OK;
}

// A reload that names another pid file writes it and removes the old one; the
// first build leaves the pid file to the start-up code.
zlv_int_t
zlv_cycle_pidfile(zlv_cycle_t *cycle, zlv_cycle_t *old_cycle, zlv_log_t *log)
{
    zlv_core_conf_t *ccf = zlv_get_core_conf(cycle);

    if (zlv_test_config) {
        // Only checks that the file can be opened; nothing is written.
        return zlv_create_pidfile(&ccf->pid, log);
    }

    if (!zlv_is_init_cycle(old_cycle)) {
        zlv_core_conf_t *old_ccf = zlv_get_core_conf(old_cycle);

        if (!zlv_same_str(ccf->pid, old_ccf->pid)) {
            if (zlv_create_pidfile(&ccf->pid, log) != ZLV_OK) {
                return ZLV_ERROR;
            }

            zlv_delete_pidfile(old_cycle);
        }
    }

    return ZLV_OK;
}

// Opens every named log file for appending; the first failure stops the walk.
zlv_int_t
zlv_open_cycle_files(zlv_cycle_t *cycle, zlv_log_t *log)
{
    bool open_failed = false;

    zlv_list_each<zlv_open_file_t>(&cycle->open_files, [&](zlv_open_file_t *file) {
        if (open_failed || file->name.len == 0) {
            return;
        }

        file->fd = zlv_open_file(file->name.data, ZLV_FILE_APPEND, ZLV_FILE_CREATE_OR_OPEN,
                                 ZLV_FILE_DEFAULT_ACCESS);

        zlv_log_debug(ZLV_LOG_DEBUG_CORE, log, 0, "log: %p %d \"%s\"", file,
                      (int) (intptr_t) file->fd, file->name.data);

        if (file->fd == ZLV_INVALID_FILE) {
            zlv_log_error(ZLV_LOG_EMERG, log, zlv_errno, zlv_open_file_n " \"%s\" failed",
                          file->name.data);
            open_failed = true;
        }
    });

    return open_failed ? ZLV_ERROR : ZLV_OK;
}

// Creates what the configuration names: the pid file, paths, log files,
// shared zones and listening sockets. Every failure leaves the previous cycle
// in force; the caller rolls back what was made.
zlv_int_t
zlv_create_cycle_resources(zlv_cycle_t *cycle, zlv_cycle_t *old_cycle, zlv_log_t *log,
                           zlv_uint_t *generation)
{
    if (zlv_cycle_pidfile(cycle, old_cycle, log) != ZLV_OK) {
        return ZLV_ERROR;
    }

    if (zlv_create_paths(cycle) != ZLV_OK || zlv_log_open_default(cycle) != ZLV_OK) {
        return ZLV_ERROR;
    }

    if (zlv_open_cycle_files(cycle, log) != ZLV_OK) {
        return ZLV_ERROR;
    }

    cycle->log = &cycle->new_log;
    cycle->pool->log = &cycle->new_log;

    *generation = zlv_load_generation(log);

    if (zlv_init_shared_zones(cycle, old_cycle, *generation) != ZLV_OK) {
        return ZLV_ERROR;
    }

    zlv_take_over_listening(cycle, old_cycle);

    if (zlv_open_listening_sockets(cycle) != ZLV_OK) {
        return ZLV_ERROR;
    }

    if (!zlv_test_config) {
        zlv_configure_listening_sockets(cycle);
    }

    return ZLV_OK;
}

// Releases what the new cycle did not take over from the old one: zones no
// longer mapped by it, sockets it did not keep, the old log files, and at last
// the old pool with every record in it.
void
zlv_release_old_cycle(zlv_cycle_t *cycle, zlv_cycle_t *old_cycle)
{
    zlv_list_each<zlv_shm_zone_t>(&old_cycle->shared_memory, [&](zlv_shm_zone_t *old_zone) {
        bool kept = false;

        zlv_list_each<zlv_shm_zone_t>(&cycle->shared_memory, [&](zlv_shm_zone_t *zone) {
            kept = kept || zlv_shm_zone_reused(old_zone, zone);
        });

        if (!kept) {
            zlv_shm_free(&old_zone->shm);
        }
    });

    auto *ls = (zlv_listening_t *) old_cycle->listening.elts;

    for (zlv_uint_t i = 0; i < old_cycle->listening.nelts; i++) {
        if (ls[i].remain || ls[i].fd == ZLV_INVALID_SOCKET) {
            continue;
        }

        if (zlv_close_socket(ls[i].fd) == -1) {
            zlv_log_error(ZLV_LOG_EMERG, cycle->log, zlv_socket_errno,
                          zlv_close_socket_n " listening socket on %V failed", &ls[i].addr_text);
        }
    }

    zlv_close_open_files(old_cycle, cycle->log);
}

} // namespace

zlv_cycle_t *
zlv_init_cycle(zlv_cycle_t *old_cycle)
{
    zlv_log_t *log = old_cycle->log;

    // A full refresh: the time zone may have changed since the last one.
    zlv_time_slot_t *tp = zlv_timeofday();
    __atomic_store_n(&tp->sec, (zlv_time_t) 0, __ATOMIC_RELAXED);
    zlv_time_update();

    zlv_pool_t *pool = zlv_create_pool(ZLV_CYCLE_POOL_SIZE, log);
    if (pool == nullptr) {
        return nullptr;
    }
    pool->log = log;

    auto *cycle = (zlv_cycle_t *) zlv_pcalloc(pool, sizeof(zlv_cycle_t));

    zlv_conf_t conf{};

    if (cycle == nullptr || zlv_prepare_cycle(cycle, old_cycle, pool) != ZLV_OK
        || zlv_prepare_cycle_conf(cycle, &conf) != ZLV_OK)
    {
        zlv_destroy_pool(pool);
        return nullptr;
    }

    if (zlv_read_cycle_conf(cycle, &conf) != ZLV_OK) {
        zlv_destroy_cycle_pools(&conf);
        return nullptr;
    }

    // -s needs only the settled core values (the pid file's name); nothing
    // else is built, and the parse's scratch is no longer needed.
    if (zlv_process == ZLV_PROCESS_SIGNALLER) {
        zlv_destroy_pool(conf.temp_pool);
        return cycle;
    }

    zlv_uint_t generation = 0;

    if (zlv_create_cycle_resources(cycle, old_cycle, log, &generation) != ZLV_OK) {
        return zlv_init_cycle_failed(cycle, old_cycle, &conf, log);
    }

    // Committed: from here the old cycle's resources are handed over.

    if (zlv_process != ZLV_PROCESS_WORKER) {
        u_char text[ZLV_INT64_LEN + 1];
        *zlv_sprintf(text, "%ui", generation) = '\0';

        if (SetEnvironmentVariableA(ZLV_GENERATION_VAR, (char *) text) == 0) {
            zlv_log_error(ZLV_LOG_ALERT, cycle->log, zlv_errno,
                          "SetEnvironmentVariable(\"" ZLV_GENERATION_VAR "\") failed");
        }
    }

    if (!zlv_use_stderr) {
        (void) zlv_log_redirect_stderr(cycle);
    }

    pool->log = cycle->log;

    if (zlv_init_modules(cycle) != ZLV_OK) {
        exit(1);
    }

    zlv_release_old_cycle(cycle, old_cycle);

    zlv_destroy_pool(conf.temp_pool);

    // The old pool may hold its own log record.
    old_cycle->pool->log = cycle->log;
    zlv_destroy_pool(old_cycle->pool);

    // The old records that `previous` pointed at went with that pool.
    auto *nls = (zlv_listening_t *) cycle->listening.elts;
    for (zlv_uint_t i = 0; i < cycle->listening.nelts; i++) {
        nls[i].previous = nullptr;
    }

    cycle->old_cycle = nullptr;

    return cycle;
}

void
zlv_destroy_cycle_pools(zlv_conf_t *conf)
{
    // The pool's log may be the cycle's own, which lives in the pool.
    conf->pool->log = conf->log;

    zlv_destroy_pool(conf->temp_pool);
    zlv_destroy_pool(conf->pool);
}

// Lays out a fresh zone as a slab pool, or checks that a zone another
// process laid out sits at the address recorded in it.
static zlv_int_t
zlv_init_zone_pool(zlv_cycle_t *cycle, zlv_shm_zone_t *zone)
{
    auto *sp = (zlv_slab_pool_t *) zone->shm.addr;

    if (zone->shm.exists) {
        if (sp == sp->addr) {
            return ZLV_OK;
        }

        // Pointers inside the zone are valid only at the address it was
        // laid out at; try once to map it there.
        u_char *want = (u_char *) sp->addr;

        if (zlv_shm_remap(&zone->shm, want) != ZLV_OK) {
            return ZLV_ERROR;
        }

        sp = (zlv_slab_pool_t *) zone->shm.addr;

        if (sp == sp->addr) {
            return ZLV_OK;
        }

        zlv_log_error(ZLV_LOG_EMERG, cycle->log, 0,
                      "shared zone \"%V\" has no equal addresses: %p vs %p", &zone->shm.name,
                      sp->addr, sp);
        return ZLV_ERROR;
    }

    sp->end = zone->shm.addr + zone->shm.size;
    sp->min_shift = 3;
    sp->addr = zone->shm.addr;

    if (zlv_shmtx_create(&sp->mutex, &sp->lock, nullptr) != ZLV_OK) {
        return ZLV_ERROR;
    }

    zlv_slab_init(sp);

    return ZLV_OK;
}

// Closes a cycle's named files; the console's stream is not ours to close.
static void
zlv_close_open_files(zlv_cycle_t *cycle, zlv_log_t *log)
{
    zlv_list_each<zlv_open_file_t>(&cycle->open_files, [&](zlv_open_file_t *file) {
        if (file->fd == ZLV_INVALID_FILE || file->fd == zlv_stderr) {
            return;
        }

        if (zlv_close_file(file->fd) == ZLV_FILE_ERROR) {
            zlv_log_error(ZLV_LOG_EMERG, log, zlv_errno, zlv_close_file_n " \"%s\" failed",
                          file->name.data);
        }

        file->fd = ZLV_INVALID_FILE;
    });
}

zlv_shm_zone_t *
zlv_shared_memory_add(zlv_conf_t *cf, zlv_str_t *name, size_t size, void *tag)
{
    zlv_shm_zone_t *found = nullptr;

    zlv_list_each<zlv_shm_zone_t>(&cf->cycle->shared_memory, [&](zlv_shm_zone_t *zone) {
        if (found == nullptr && zlv_same_str(*name, zone->shm.name)) {
            found = zone;
        }
    });

    if (found) {
        if (found->tag != tag) {
            zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0,
                               "the shared memory zone \"%V\" is already declared for a "
                               "different use",
                               &found->shm.name);
            return nullptr;
        }

        // One directive may name a zone before another gives its size.
        if (found->shm.size == 0) {
            found->shm.size = size;
        }

        if (size && size != found->shm.size) {
            zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0,
                               "the size %uz of shared memory zone \"%V\" conflicts with "
                               "already declared size %uz",
                               size, &found->shm.name, found->shm.size);
            return nullptr;
        }

        return found;
    }

    auto *zone = (zlv_shm_zone_t *) zlv_list_push(&cf->cycle->shared_memory);
    if (zone == nullptr) {
        return nullptr;
    }

    zlv_memzero(zone, sizeof(zlv_shm_zone_t));

    zone->shm.size = size;
    zone->shm.name = *name;
    zone->shm.log = cf->cycle->log;
    zone->tag = tag;

    return zone;
}

zlv_int_t
zlv_create_pidfile(zlv_str_t *name, zlv_log_t *log)
{
    if (zlv_process > ZLV_PROCESS_MASTER || name->len == 0) {
        return ZLV_OK;
    }

    zlv_file_t file{};

    file.name = *name;
    file.log = log;

    // A test must not disturb the pid file of a running instance.
    zlv_uint_t create = zlv_test_config ? ZLV_FILE_CREATE_OR_OPEN : ZLV_FILE_TRUNCATE;

    file.fd = zlv_open_file(name->data, ZLV_FILE_RDWR, create, ZLV_FILE_DEFAULT_ACCESS);

    if (file.fd == ZLV_INVALID_FILE) {
        zlv_log_error(ZLV_LOG_EMERG, log, zlv_errno, zlv_open_file_n " \"%s\" failed", name->data);
        return ZLV_ERROR;
    }

    zlv_int_t rc = ZLV_OK;

    if (!zlv_test_config) {
        u_char pid[ZLV_INT64_LEN + 2];
        u_char *last = zlv_snprintf(pid, sizeof(pid), "%P%N", zlv_pid);

        if (zlv_write_file(&file, pid, last - pid, 0) == ZLV_ERROR) {
            rc = ZLV_ERROR;
        }
    }

    if (zlv_close_file(file.fd) == ZLV_FILE_ERROR) {
        zlv_log_error(ZLV_LOG_ALERT, log, zlv_errno, zlv_close_file_n " \"%s\" failed", name->data);
    }

    return rc;
}

void
zlv_delete_pidfile(zlv_cycle_t *cycle)
{
    zlv_core_conf_t *ccf = zlv_get_core_conf(cycle);

    if (ccf == nullptr || ccf->pid.len == 0) {
        return;
    }

    // Only a file that still names this process goes: another instance
    // started meanwhile on the same name has written its own.
    zlv_file_t file{};

    file.name = ccf->pid;
    file.log = cycle->log;
    file.fd =
        zlv_open_file(file.name.data, ZLV_FILE_RDONLY, ZLV_FILE_OPEN, ZLV_FILE_DEFAULT_ACCESS);

    if (file.fd == ZLV_INVALID_FILE) {
        return;
    }

    u_char buf[ZLV_INT64_LEN + 2];
    ssize_t n = zlv_read_file(&file, buf, sizeof(buf), 0);

    if (zlv_close_file(file.fd) == ZLV_FILE_ERROR) {
        zlv_log_error(ZLV_LOG_ALERT, cycle->log, zlv_errno, zlv_close_file_n " \"%s\" failed",
                      file.name.data);
    }

    while (n > 0 && (buf[n - 1] == CR || buf[n - 1] == LF)) {
        n--;
    }

    if (n <= 0 || zlv_atoi(buf, (size_t) n) != (zlv_int_t) zlv_pid) {
        return;
    }

    if (zlv_delete_file(ccf->pid.data) == ZLV_FILE_ERROR) {
        zlv_log_error(ZLV_LOG_ALERT, cycle->log, zlv_errno, zlv_delete_file_n " \"%s\" failed",
                      ccf->pid.data);
    }
}

zlv_int_t
zlv_signal_process(zlv_cycle_t *cycle, char *sig)
{
    zlv_log_error(ZLV_LOG_NOTICE, cycle->log, 0, "signal process started");

    zlv_core_conf_t *ccf = zlv_get_core_conf(cycle);

    if (ccf->pid.len == 0) {
        zlv_log_error(ZLV_LOG_ERR, cycle->log, 0, "no PID file configured");
        return 1;
    }

    zlv_file_t file{};

    file.name = ccf->pid;
    file.log = cycle->log;

    file.fd =
        zlv_open_file(file.name.data, ZLV_FILE_RDONLY, ZLV_FILE_OPEN, ZLV_FILE_DEFAULT_ACCESS);

    if (file.fd == ZLV_INVALID_FILE) {
        zlv_log_error(ZLV_LOG_ERR, cycle->log, zlv_errno, zlv_open_file_n " \"%s\" failed",
                      file.name.data);
        return 1;
    }

    // A pid and its line end (a CR before the LF is taken as well); a
    // longer file is not a pid file of ours.
    u_char buf[ZLV_INT64_LEN + 2];

    ssize_t n = zlv_read_file(&file, buf, sizeof(buf), 0);

    if (zlv_close_file(file.fd) == ZLV_FILE_ERROR) {
        zlv_log_error(ZLV_LOG_ALERT, cycle->log, zlv_errno, zlv_close_file_n " \"%s\" failed",
                      file.name.data);
    }

    if (n == ZLV_ERROR) {
        return 1;
    }

    while (n > 0 && (buf[n - 1] == CR || buf[n - 1] == LF)) {
        n--;
    }

    zlv_int_t pid = zlv_atoi(buf, (size_t) n);

    // A process id is a 32-bit value; anything larger would name another.
    if (pid == ZLV_ERROR || pid > (zlv_int_t) ZLV_MAX_UINT32_VALUE) {
        zlv_log_error(ZLV_LOG_ERR, cycle->log, 0, "invalid PID number \"%*s\" in \"%s\"",
                      (size_t) n, buf, file.name.data);
        return 1;
    }

    return zlv_os_signal_process(cycle, sig, (zlv_pid_t) pid);
}

zlv_int_t
zlv_reopen_files(zlv_cycle_t *cycle)
{
    zlv_list_each<zlv_open_file_t>(&cycle->open_files, [&](zlv_open_file_t *file) {
        if (file->name.len == 0) {
            return;
        }

        if (file->flush) {
            file->flush(file, cycle->log);
        }

        zlv_fd_t fd = zlv_open_file(file->name.data, ZLV_FILE_APPEND, ZLV_FILE_CREATE_OR_OPEN,
                                    ZLV_FILE_DEFAULT_ACCESS);

        zlv_log_debug(ZLV_LOG_DEBUG_EVENT, cycle->log, 0, "reopen file \"%s\", old:%d new:%d",
                      file->name.data, (int) (intptr_t) file->fd, (int) (intptr_t) fd);

        if (fd == ZLV_INVALID_FILE) {
            zlv_log_error(ZLV_LOG_EMERG, cycle->log, zlv_errno, zlv_open_file_n " \"%s\" failed",
                          file->name.data);
            return;
        }

        if (file->fd != ZLV_INVALID_FILE && zlv_close_file(file->fd) == ZLV_FILE_ERROR) {
            zlv_log_error(ZLV_LOG_EMERG, cycle->log, zlv_errno, zlv_close_file_n " \"%s\" failed",
                          file->name.data);
        }

        file->fd = fd;
    });

    return zlv_log_redirect_stderr(cycle);
}

void
zlv_set_shutdown_timer(zlv_cycle_t *cycle)
{
    zlv_core_conf_t *ccf = zlv_get_core_conf(cycle);

    if (ccf->shutdown_timeout == 0) {
        return;
    }

    zlv_shutdown_event.handler = zlv_shutdown_timer_handler;
    zlv_shutdown_event.data = cycle;
    zlv_shutdown_event.log = cycle->log;

    // Only connections keep a quitting worker alive, not this timer.
    zlv_shutdown_event.cancelable = 1;

    zlv_event_add_timer(&zlv_shutdown_event, ccf->shutdown_timeout);
}

static void
zlv_shutdown_timer_handler(zlv_event_t *ev)
{
    auto *cycle = (zlv_cycle_t *) ev->data;
    zlv_connection_t *c = cycle->connections;

    for (zlv_uint_t i = 0; i < cycle->connection_n; i++) {
        if (c[i].fd == ZLV_INVALID_SOCKET || c[i].read == nullptr || c[i].read->accept
            || c[i].read->channel || c[i].read->resolver)
        {
            continue;
        }

        zlv_log_debug(ZLV_LOG_DEBUG_CORE, ev->log, 0, "*%uA shutdown timeout", c[i].number);

        c[i].close = 1;
        c[i].error = 1;

        c[i].read->handler(c[i].read);
    }
}
