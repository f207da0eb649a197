// zlv_event.cpp -- the events block and the event core module: their
// directives and defaults, the shared counters zone, the worker's connection
// and event arrays, the listening sockets armed, and the one pass of the
// event loop that a worker's event-loop thread repeats.
//
// Two modules live here. zlv_events_module ("CORE") owns the `events` block:
// it numbers the "EVNT" modules, gives each a configuration record, parses
// the block and finishes every record. zlv_event_core_module ("EVNT", the
// first event module) holds the block's directives.
//
// What is subtle:
// - The counters are words of the process until the shared zone is mapped,
//   and stay so without a master; the connection counter starts at 1 either
//   way, so connection numbers start at 1.
// - init_module runs after every configuration load, in the master and in
//   each worker; the zone is mapped once per process and then kept, since
//   connection numbers must stay unique across reloads.
// - The pass never waits longer than ZLV_EVENT_MAX_WAIT while no clock
//   thread keeps the time, so the quit and reopen flags set by the worker's
//   main thread are seen in time.
#include "core/zlv_core.h"
#include "core/zlv_cmdline.h"
#include "core/zlv_core_module.h"
#include "event/zlv_event.h"
#include "event/zlv_event_connect.h"
#include "event/modules/zlv_iocp_module.h"
#include "os/zlv_io.h"
#include "os/zlv_process_cycle.h"
#include "os/zlv_socket.h"

static char *zlv_events_block(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);
static char *zlv_event_init_conf(zlv_cycle_t *cycle, void *conf);
static char *zlv_event_connections(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);
static char *zlv_event_use(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);
static char *zlv_event_debug_connection(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);
static void *zlv_event_core_create_conf(zlv_cycle_t *cycle);
static char *zlv_event_core_init_conf(zlv_cycle_t *cycle, void *conf);
static zlv_int_t zlv_event_module_init(zlv_cycle_t *cycle);

// --- process-wide state ---

zlv_event_actions_t zlv_event_actions;
zlv_uint_t zlv_event_flags;
zlv_uint_t zlv_timer_resolution;
volatile zlv_uint_t zlv_event_timer_alarm;

zlv_shmtx_t zlv_accept_mutex;
zlv_atomic_t *zlv_accept_mutex_ptr;
zlv_uint_t zlv_use_accept_mutex;
zlv_uint_t zlv_use_exclusive_accept;
zlv_uint_t zlv_accept_mutex_held;
zlv_msec_t zlv_accept_mutex_delay;
zlv_int_t zlv_accept_disabled;
zlv_uint_t zlv_accept_events;

// The process's own words, used until (or instead of) the shared zone.
static zlv_atomic_t zlv_connection_counter0 = 1;
static zlv_atomic_t zlv_stat_accepted0;
static zlv_atomic_t zlv_stat_handled0;
static zlv_atomic_t zlv_stat_requests0;
static zlv_atomic_t zlv_stat_active0;
static zlv_atomic_t zlv_stat_reading0;
static zlv_atomic_t zlv_stat_writing0;
static zlv_atomic_t zlv_stat_waiting0;

zlv_atomic_t *zlv_connection_counter = &zlv_connection_counter0;
zlv_atomic_t *zlv_stat_accepted = &zlv_stat_accepted0;
zlv_atomic_t *zlv_stat_handled = &zlv_stat_handled0;
zlv_atomic_t *zlv_stat_requests = &zlv_stat_requests0;
zlv_atomic_t *zlv_stat_active = &zlv_stat_active0;
zlv_atomic_t *zlv_stat_reading = &zlv_stat_reading0;
zlv_atomic_t *zlv_stat_writing = &zlv_stat_writing0;
zlv_atomic_t *zlv_stat_waiting = &zlv_stat_waiting0;

// The counters zone of this process, once mapped.
static zlv_shm_t zlv_event_shm;
static bool zlv_event_shm_mapped;

// --- the events block ---

static zlv_command_t zlv_events_commands[] = {{zlv_string("events"),
                                               ZLV_MAIN_CONF | ZLV_CONF_BLOCK | ZLV_CONF_NOARGS,
                                               zlv_events_block, 0, 0, nullptr},

                                              zlv_null_command};

static zlv_core_module_t zlv_events_module_ctx = {zlv_string("events"), nullptr,
                                                  zlv_event_init_conf};

zlv_module_t zlv_events_module = {ZLV_MODULE_V1,
                                  &zlv_events_module_ctx,
                                  zlv_events_commands,
                                  ZLV_CORE_MODULE,
                                  nullptr, // init master
                                  nullptr, // init module
                                  nullptr, // init process
                                  nullptr, // init thread
                                  nullptr, // exit thread
                                  nullptr, // exit process
                                  nullptr, // exit master
                                  ZLV_MODULE_V1_PADDING};

// --- the event core module ---

static zlv_str_t event_core_name = zlv_string("event_core");

static zlv_command_t zlv_event_core_commands[] = {
    {zlv_string("worker_connections"), ZLV_EVENT_CONF | ZLV_CONF_TAKE1, zlv_event_connections, 0, 0,
     nullptr},

    {zlv_string("use"), ZLV_EVENT_CONF | ZLV_CONF_TAKE1, zlv_event_use, 0, 0, nullptr},

    {zlv_string("multi_accept"), ZLV_EVENT_CONF | ZLV_CONF_FLAG, zlv_conf_set_flag_slot, 0,
     offsetof(zlv_event_conf_t, multi_accept), nullptr},

    {zlv_string("accept_mutex"), ZLV_EVENT_CONF | ZLV_CONF_FLAG, zlv_conf_set_flag_slot, 0,
     offsetof(zlv_event_conf_t, accept_mutex), nullptr},

    {zlv_string("accept_mutex_delay"), ZLV_EVENT_CONF | ZLV_CONF_TAKE1, zlv_conf_set_msec_slot, 0,
     offsetof(zlv_event_conf_t, accept_mutex_delay), nullptr},

    {zlv_string("debug_connection"), ZLV_EVENT_CONF | ZLV_CONF_TAKE1, zlv_event_debug_connection, 0,
     0, nullptr},

    zlv_null_command};

static zlv_event_module_t zlv_event_core_module_ctx = {
    &event_core_name,
    zlv_event_core_create_conf,
    zlv_event_core_init_conf,
    {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}};

zlv_module_t zlv_event_core_module = {ZLV_MODULE_V1,
                                      &zlv_event_core_module_ctx,
                                      zlv_event_core_commands,
                                      ZLV_EVENT_MODULE,
                                      nullptr,                // init master
                                      zlv_event_module_init,  // init module
                                      zlv_event_process_init, // init process
                                      nullptr,                // init thread
                                      nullptr,                // exit thread
                                      nullptr,                // exit process
                                      nullptr,                // exit master
                                      ZLV_MODULE_V1_PADDING};

static char *
zlv_events_block(zlv_conf_t *cf, zlv_command_t *cmd, void *conf)
{
    if (*(void **) conf) {
        return (char *) "is duplicate";
    }

    // Numbering the event modules: from here no module library may join.
    zlv_int_t n = zlv_count_modules(cf->cycle, ZLV_EVENT_MODULE);

    auto ctx = (void ***) zlv_pcalloc(cf->pool, sizeof(void **));
    if (ctx == nullptr) {
        return ZLV_CONF_ERROR;
    }

    *ctx = (void **) zlv_pcalloc(cf->pool, (size_t) n * sizeof(void *));
    if (*ctx == nullptr) {
        return ZLV_CONF_ERROR;
    }

    *(void **) conf = ctx;

    zlv_module_t **modules = cf->cycle->modules;

    for (zlv_uint_t i = 0; modules[i]; i++) {
        if (modules[i]->type != ZLV_EVENT_MODULE) {
            continue;
        }

        auto m = (zlv_event_module_t *) modules[i]->ctx;

        if (m->create_conf) {
            (*ctx)[modules[i]->ctx_index] = m->create_conf(cf->cycle);
            if ((*ctx)[modules[i]->ctx_index] == nullptr) {
                return ZLV_CONF_ERROR;
            }
        }
    }

    zlv_conf_t pcf = *cf;
    cf->ctx = ctx;
    cf->module_type = ZLV_EVENT_MODULE;
    cf->command_type = ZLV_EVENT_CONF;

    char *rv = zlv_conf_parse(cf, nullptr);

    *cf = pcf;

    if (rv != ZLV_CONF_OK) {
        return rv;
    }

    for (zlv_uint_t i = 0; modules[i]; i++) {
        if (modules[i]->type != ZLV_EVENT_MODULE) {
            continue;
        }

        auto m = (zlv_event_module_t *) modules[i]->ctx;

        if (m->init_conf) {
            rv = m->init_conf(cf->cycle, (*ctx)[modules[i]->ctx_index]);
            if (rv != ZLV_CONF_OK) {
                return rv;
            }
        }
    }

    return ZLV_CONF_OK;
}

static char *
zlv_event_init_conf(zlv_cycle_t *cycle, void *conf)
{
    if (zlv_get_conf(cycle->conf_ctx, zlv_events_module) == nullptr) {
        zlv_log_error(ZLV_LOG_EMERG, cycle->log, 0, "no \"events\" section in configuration");
        return ZLV_CONF_ERROR;
    }

    // Each listening socket takes a connection record of its own; at least
    // one more must be left for a client.
    if (cycle->connection_n <= cycle->listening.nelts) {
        zlv_log_error(ZLV_LOG_EMERG, cycle->log, 0,
                      "%ui worker_connections are not enough for %ui listening sockets",
                      cycle->connection_n, cycle->listening.nelts);
        return ZLV_CONF_ERROR;
    }

    return ZLV_CONF_OK;
}

static char *
zlv_event_connections(zlv_conf_t *cf, zlv_command_t *cmd, void *conf)
{
    auto ecf = (zlv_event_conf_t *) conf;

    if (ecf->connections != ZLV_CONF_UNSET_UINT) {
        return (char *) "is duplicate";
    }

    auto value = (zlv_str_t *) cf->args->elts;
    zlv_int_t n = zlv_atoi(value[1].data, value[1].len);

    if (n == ZLV_ERROR) {
        zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "invalid number \"%V\"", &value[1]);
        return ZLV_CONF_ERROR;
    }

    ecf->connections = (zlv_uint_t) n;
    cf->cycle->connection_n = ecf->connections;

    return ZLV_CONF_OK;
}

static char *
zlv_event_use(zlv_conf_t *cf, zlv_command_t *cmd, void *conf)
{
    auto ecf = (zlv_event_conf_t *) conf;

    if (ecf->use != ZLV_CONF_UNSET_UINT) {
        return (char *) "is duplicate";
    }

    auto value = (zlv_str_t *) cf->args->elts;
    zlv_event_conf_t *old_ecf = nullptr;

    zlv_cycle_t *old_cycle = cf->cycle->old_cycle;

    if (old_cycle && old_cycle->conf_ctx && zlv_get_conf(old_cycle->conf_ctx, zlv_events_module)) {
        old_ecf =
            (zlv_event_conf_t *) zlv_event_get_conf(old_cycle->conf_ctx, zlv_event_core_module);
    }

    zlv_module_t **modules = cf->cycle->modules;

    for (zlv_uint_t m = 0; modules[m]; m++) {
        if (modules[m]->type != ZLV_EVENT_MODULE) {
            continue;
        }

        auto module = (zlv_event_module_t *) modules[m]->ctx;

        if (module->name == nullptr || module->name->len != value[1].len
            || zlv_strncmp(module->name->data, value[1].data, value[1].len) != 0)
        {
            continue;
        }

        ecf->use = modules[m]->ctx_index;
        ecf->name = module->name->data;

        // A single process keeps its method's state across reloads, so the
        // method cannot change under it.
        if (zlv_process == ZLV_PROCESS_SINGLE && old_ecf && old_ecf->use != ecf->use) {
            zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0,
                               "when the server runs without a master process "
                               "the \"%V\" event type must be the same as "
                               "in previous configuration - \"%s\" "
                               "and it cannot be changed on the fly, "
                               "to change it you need to stop server "
                               "and start it again",
                               &value[1], old_ecf->name);
            return ZLV_CONF_ERROR;
        }

        return ZLV_CONF_OK;
    }

    zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "invalid event type \"%V\"", &value[1]);

    return ZLV_CONF_ERROR;
}

static char *
zlv_event_debug_connection(zlv_conf_t *cf, zlv_command_t *cmd, void *conf)
{
    auto ecf = (zlv_event_conf_t *) conf;
    auto value = (zlv_str_t *) cf->args->elts;

    zlv_cidr_t c;
    zlv_int_t rc = zlv_ptocidr(&value[1], &c);

    if (rc != ZLV_ERROR) {
        if (rc == ZLV_DONE) {
            zlv_conf_log_error(ZLV_LOG_WARN, cf, 0, "low address bits of %V are meaningless",
                               &value[1]);
        }

        auto cidr = (zlv_cidr_t *) zlv_array_push(&ecf->debug_connection);
        if (cidr == nullptr) {
            return ZLV_CONF_ERROR;
        }

        *cidr = c;

        return ZLV_CONF_OK;
    }

    // Not an address: a host name, each of whose addresses is matched whole.
    zlv_url_t u;
    zlv_memzero(&u, sizeof(zlv_url_t));
    u.host = value[1];

    if (zlv_inet_resolve_host(cf->pool, &u) != ZLV_OK) {
        if (u.err) {
            zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "%s in debug_connection \"%V\"", u.err,
                               &u.host);
        }

        return ZLV_CONF_ERROR;
    }

    auto cidr = (zlv_cidr_t *) zlv_array_push_n(&ecf->debug_connection, u.naddrs);
    if (cidr == nullptr) {
        return ZLV_CONF_ERROR;
    }

    zlv_memzero(cidr, u.naddrs * sizeof(zlv_cidr_t));

    for (zlv_uint_t i = 0; i < u.naddrs; i++) {
        const w32_sockaddr *sa = u.addrs[i].sockaddr;

        cidr[i].family = sa->sa_family;

        if (sa->sa_family == W32_AF_INET6) {
            auto sin6 = (const w32_sockaddr_in6 *) sa;
            cidr[i].u.in6.addr = sin6->sin6_addr;
            zlv_memset(cidr[i].u.in6.mask.w32_s6_addr, 0xff, 16);

        } else {
            auto sin = (const w32_sockaddr_in *) sa;
            cidr[i].u.in.addr = sin->sin_addr.s_addr;
            cidr[i].u.in.mask = 0xffffffff;
        }
    }

    return ZLV_CONF_OK;
}

static void *
zlv_event_core_create_conf(zlv_cycle_t *cycle)
{
    auto ecf = (zlv_event_conf_t *) zlv_palloc(cycle->pool, sizeof(zlv_event_conf_t));
    if (ecf == nullptr) {
        return nullptr;
    }

    ecf->connections = ZLV_CONF_UNSET_UINT;
    ecf->use = ZLV_CONF_UNSET_UINT;
    ecf->multi_accept = ZLV_CONF_UNSET;
    ecf->accept_mutex = ZLV_CONF_UNSET;
    ecf->accept_mutex_delay = ZLV_CONF_UNSET_MSEC;
    ecf->name = (u_char *) ZLV_CONF_UNSET_PTR;

    if (zlv_array_init(&ecf->debug_connection, cycle->pool, 4, sizeof(zlv_cidr_t)) == ZLV_ERROR) {
        return nullptr;
    }

    return ecf;
}

static char *
zlv_event_core_init_conf(zlv_cycle_t *cycle, void *conf)
{
    auto ecf = (zlv_event_conf_t *) conf;

    zlv_conf_init_uint_value(ecf->connections, 512);
    cycle->connection_n = ecf->connections;

    if (ecf->use == ZLV_CONF_UNSET_UINT) {
        auto select = (zlv_event_module_t *) zlv_select_module.ctx;

        ecf->use = zlv_select_module.ctx_index;
        ecf->name = select->name ? select->name->data : (u_char *) "select";
    }

    zlv_conf_init_value(ecf->multi_accept, 0);
    zlv_conf_init_value(ecf->accept_mutex, 0);
    zlv_conf_init_msec_value(ecf->accept_mutex_delay, 500);

    return ZLV_CONF_OK;
}

// --- the shared counters ---

static zlv_int_t
zlv_event_module_init(zlv_cycle_t *cycle)
{
    auto ecf = (zlv_event_conf_t *) zlv_event_get_conf(cycle->conf_ctx, zlv_event_core_module);

    if (!zlv_test_config && zlv_process <= ZLV_PROCESS_MASTER) {
        zlv_log_error(ZLV_LOG_NOTICE, cycle->log, 0, "using the \"%s\" event method", ecf->name);
    }

    zlv_core_conf_t *ccf = zlv_get_core_conf(cycle);

    zlv_timer_resolution = ccf->timer_resolution;

    if (ccf->master == 0 || zlv_event_shm_mapped) {
        return ZLV_OK;
    }

    zlv_shm_t *shm = &zlv_event_shm;

    shm->size = sizeof(zlv_event_shared_t);
    shm->name = zlv_string(ZLV_EVENT_SHARED_ZONE_NAME);
    shm->log = cycle->log;

    if (zlv_shm_alloc(shm) != ZLV_OK) {
        return ZLV_ERROR;
    }

    auto shared = (zlv_event_shared_t *) shm->addr;

    // Try only: the mutex is never waited for on this platform.
    zlv_accept_mutex_ptr = &shared->accept_mutex.value;
    zlv_accept_mutex.spin = (zlv_uint_t) -1;

    if (zlv_shmtx_create(&zlv_accept_mutex, (zlv_shmtx_sh_t *) &shared->accept_mutex.value,
                         cycle->lock_file.data)
        != ZLV_OK)
    {
        zlv_shm_free(shm);
        zlv_accept_mutex_ptr = nullptr;
        return ZLV_ERROR;
    }

    zlv_connection_counter = &shared->connection_counter.value;
    zlv_temp_number = &shared->temp_number.value;
    zlv_stat_accepted = &shared->stat_accepted.value;
    zlv_stat_handled = &shared->stat_handled.value;
    zlv_stat_requests = &shared->stat_requests.value;
    zlv_stat_active = &shared->stat_active.value;
    zlv_stat_reading = &shared->stat_reading.value;
    zlv_stat_writing = &shared->stat_writing.value;
    zlv_stat_waiting = &shared->stat_waiting.value;

    // A new zone is zeroed; whoever maps it first starts numbering at 1.
    (void) zlv_atomic_cmp_set(zlv_connection_counter, 0, 1);

    zlv_random_number = (zlv_atomic_int_t) ((zlv_time_msec(zlv_timeofday()) << 16) + zlv_pid);

    zlv_event_shm_mapped = true;

    zlv_log_debug(ZLV_LOG_DEBUG_EVENT, cycle->log, 0, "counter: %p, %uA", zlv_connection_counter,
                  zlv_atomic_load(zlv_connection_counter));

    return ZLV_OK;
}

// --- the worker's arrays and listening sockets ---

zlv_int_t
zlv_event_process_init(zlv_cycle_t *cycle)
{
    zlv_core_conf_t *ccf = zlv_get_core_conf(cycle);
    auto ecf = (zlv_event_conf_t *) zlv_event_get_conf(cycle->conf_ctx, zlv_event_core_module);

    // Workers accept independently on their own sockets.
    if (ccf->master && ccf->worker_processes > 1 && ecf->accept_mutex) {
        zlv_accept_mutex_held = 0;
        zlv_accept_mutex_delay = ecf->accept_mutex_delay;
    }

    zlv_use_accept_mutex = 0;
    zlv_use_exclusive_accept = 0;

    zlv_queue_init(&zlv_posted_accept_events);
    zlv_queue_init(&zlv_posted_next_events);
    zlv_queue_init(&zlv_posted_events);

    if (zlv_event_timer_init(cycle->log) == ZLV_ERROR) {
        return ZLV_ERROR;
    }

    zlv_module_t **modules = cycle->modules;

    for (zlv_uint_t m = 0; modules[m]; m++) {
        if (modules[m]->type != ZLV_EVENT_MODULE || modules[m]->ctx_index != ecf->use) {
            continue;
        }

        auto module = (zlv_event_module_t *) modules[m]->ctx;

        if (module->actions.init == nullptr
            || module->actions.init(cycle, zlv_timer_resolution) != ZLV_OK) {
            // Without its notification method a worker can do nothing.
            exit(2);
        }

        break;
    }

    if (zlv_timer_resolution && !(zlv_event_flags & ZLV_USE_TIMER_EVENT)) {
        zlv_log_error(ZLV_LOG_WARN, cycle->log, 0,
                      "the \"timer_resolution\" directive is not supported "
                      "with the configured event method, ignored");
        zlv_timer_resolution = 0;
    }

    // Allocated once per worker, outside any pool, and never grown.
    zlv_uint_t n = cycle->connection_n;

    // A number no allocation can hold must not wrap into a small array.
    if (n > SIZE_MAX / sizeof(zlv_connection_t)) {
        zlv_log_error(ZLV_LOG_EMERG, cycle->log, 0, "%ui worker_connections are too many", n);
        return ZLV_ERROR;
    }

    cycle->connections = (zlv_connection_t *) zlv_alloc(sizeof(zlv_connection_t) * n, cycle->log);
    if (cycle->connections == nullptr) {
        return ZLV_ERROR;
    }

    cycle->read_events = (zlv_event_t *) zlv_alloc(sizeof(zlv_event_t) * n, cycle->log);
    if (cycle->read_events == nullptr) {
        return ZLV_ERROR;
    }

    cycle->write_events = (zlv_event_t *) zlv_alloc(sizeof(zlv_event_t) * n, cycle->log);
    if (cycle->write_events == nullptr) {
        return ZLV_ERROR;
    }

    zlv_memzero(cycle->connections, sizeof(zlv_connection_t) * n);
    zlv_memzero(cycle->read_events, sizeof(zlv_event_t) * n);
    zlv_memzero(cycle->write_events, sizeof(zlv_event_t) * n);

    for (zlv_uint_t i = 0; i < n; i++) {
        cycle->read_events[i].closed = 1;
        cycle->read_events[i].instance = 1;
        cycle->write_events[i].closed = 1;
    }

    zlv_connection_t *c = cycle->connections;
    zlv_connection_t *next = nullptr;

    for (zlv_uint_t i = n; i-- > 0;) {
        c[i].data = next;
        c[i].read = &cycle->read_events[i];
        c[i].write = &cycle->write_events[i];
        c[i].fd = (zlv_socket_t) -1;

        next = &c[i];
    }

    cycle->free_connections = next;
    cycle->free_connection_n = n;

    // Each listening socket carries its accept event on a connection record.
    auto ls = (zlv_listening_t *) cycle->listening.elts;

    for (zlv_uint_t i = 0; i < cycle->listening.nelts; i++) {
        c = zlv_get_connection(ls[i].fd, cycle->log);
        if (c == nullptr) {
            return ZLV_ERROR;
        }

        c->type = ls[i].type;
        c->log = &ls[i].log;

        c->listening = &ls[i];
        ls[i].connection = c;

        zlv_event_t *rev = c->read;

        rev->log = c->log;
        rev->accept = 1;

        if (!(zlv_event_flags & ZLV_USE_IOCP_EVENT)) {
            // The socket continues one of the previous cycle (a single
            // process reloading): its old record must stop watching it.
            if (ls[i].previous && ls[i].previous->connection) {
                zlv_connection_t *old = ls[i].previous->connection;

                if (old->read->active
                    && zlv_del_event(old->read, ZLV_READ_EVENT, ZLV_CLOSE_EVENT) == ZLV_ERROR) {
                    return ZLV_ERROR;
                }

                old->fd = (zlv_socket_t) -1;
            }

            rev->handler = zlv_event_accept;

            if (zlv_add_event(rev, ZLV_READ_EVENT, 0) == ZLV_ERROR) {
                return ZLV_ERROR;
            }

        } else {
            rev->handler = zlv_event_acceptex;

            if (zlv_add_event(rev, 0, ZLV_IOCP_ACCEPT) == ZLV_ERROR) {
                return ZLV_ERROR;
            }

            ls[i].log.handler = zlv_acceptex_log_error;

            auto iocpcf = (zlv_iocp_conf_t *) zlv_event_get_conf(cycle->conf_ctx, zlv_iocp_module);

            if (zlv_event_post_acceptex(&ls[i], (zlv_uint_t) iocpcf->post_acceptex) == ZLV_ERROR) {
                return ZLV_ERROR;
            }
        }
    }

    return ZLV_OK;
}

// --- one pass ---

void
zlv_process_events_and_timers(zlv_cycle_t *cycle)
{
    zlv_msec_t timer;
    zlv_uint_t flags;

    if (zlv_timer_resolution == 0) {
        timer = zlv_event_find_timer();
        flags = ZLV_UPDATE_TIME;

        if (timer == ZLV_TIMER_INFINITE || timer > ZLV_EVENT_MAX_WAIT) {
            timer = ZLV_EVENT_MAX_WAIT;
        }

    } else {
        // Only the completion port keeps a resolution: its clock thread
        // refreshes the time. The wait still ends after one resolution (at
        // most ZLV_EVENT_MAX_WAIT), as an alarm would end it: waiting
        // without limit would let no timer expire while no I/O completes,
        // and the worker would never see the flags of its main thread.
        timer = zlv_min(zlv_timer_resolution, (zlv_uint_t) ZLV_EVENT_MAX_WAIT);
        flags = 0;
    }

    if (!zlv_queue_empty(&zlv_posted_next_events)) {
        zlv_event_move_posted_next(cycle);
        timer = 0;
    }

    zlv_msec_t delta = zlv_current_msec;

    assert(zlv_process_events != nullptr);

    // The method logs its own failures; the pass goes on regardless.
    (void) zlv_process_events(cycle, timer, flags);

    delta = zlv_current_msec - delta;

    zlv_log_debug(ZLV_LOG_DEBUG_EVENT, cycle->log, 0, "timer delta: %M", delta);

    zlv_event_process_posted(cycle, &zlv_posted_accept_events);

    zlv_event_expire_timers();

    zlv_event_process_posted(cycle, &zlv_posted_events);
}

void
zlv_event_quit_gracefully(zlv_cycle_t *cycle)
{
    if (zlv_exiting) {
        return;
    }

    // The cache threads and the main thread read it too.
    zlv_atomic_store(&zlv_exiting, 1);

    zlv_set_shutdown_timer(cycle);

    zlv_close_listening_sockets(cycle);
    zlv_close_idle_connections(cycle);
    zlv_event_process_posted(cycle, &zlv_posted_events);
}

// --- keeping events registered while wanted ---

zlv_int_t
zlv_handle_read_event(zlv_event_t *rev, zlv_uint_t flags)
{
    if (zlv_event_flags & ZLV_USE_CLEAR_EVENT) {
        if (!rev->active && !rev->ready) {
            if (zlv_add_event(rev, ZLV_READ_EVENT, 0) == ZLV_ERROR) {
                return ZLV_ERROR;
            }
        }

        return ZLV_OK;
    }

    if (zlv_event_flags & ZLV_USE_LEVEL_EVENT) {
        // A level method reports a ready socket on every pass: watch it only
        // while the owner waits for data.
        if (!rev->active && !rev->ready) {
            if (zlv_add_event(rev, ZLV_READ_EVENT, 0) == ZLV_ERROR) {
                return ZLV_ERROR;
            }

            return ZLV_OK;
        }

        if (rev->active && (rev->ready || (flags & ZLV_CLOSE_EVENT))) {
            if (zlv_del_event(rev, ZLV_READ_EVENT, flags) == ZLV_ERROR) {
                return ZLV_ERROR;
            }

            return ZLV_OK;
        }
    }

    // The completion port needs nothing: operations are posted by the I/O.
    return ZLV_OK;
}

zlv_int_t
zlv_handle_write_event(zlv_event_t *wev, size_t lowat)
{
    if (lowat) {
        auto c = (zlv_connection_t *) wev->data;

        if (zlv_send_lowat(c, lowat) == ZLV_ERROR) {
            return ZLV_ERROR;
        }
    }

    if (zlv_event_flags & ZLV_USE_CLEAR_EVENT) {
        if (!wev->active && !wev->ready) {
            if (zlv_add_event(wev, ZLV_WRITE_EVENT, 0) == ZLV_ERROR) {
                return ZLV_ERROR;
            }
        }

        return ZLV_OK;
    }

    if (zlv_event_flags & ZLV_USE_LEVEL_EVENT) {
        if (!wev->active && !wev->ready) {
            if (zlv_add_event(wev, ZLV_WRITE_EVENT, 0) == ZLV_ERROR) {
                return ZLV_ERROR;
            }

            return ZLV_OK;
        }

        if (wev->active && wev->ready) {
            if (zlv_del_event(wev, ZLV_WRITE_EVENT, 0) == ZLV_ERROR) {
                return ZLV_ERROR;
            }

            return ZLV_OK;
        }
    }

    return ZLV_OK;
}

zlv_int_t
zlv_send_lowat(zlv_connection_t *c, size_t lowat)
{
    if (lowat == 0 || c->sndlowat) {
        return ZLV_OK;
    }

    int sndlowat = (int) lowat;

    if (w32_setsockopt(c->fd, W32_SOL_SOCKET, W32_SO_SNDLOWAT, (const char *) &sndlowat,
                       sizeof(int))
        == -1)
    {
        (void) zlv_connection_error(c, zlv_socket_errno, "setsockopt(SO_SNDLOWAT) failed");
        return ZLV_ERROR;
    }

    c->sndlowat = 1;

    return ZLV_OK;
}
