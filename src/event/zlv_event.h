// zlv_event.h -- the event record, the notification method's table of
// operations, the events block's configuration and the event loop's pass.
//
// Every connection owns two events (read and write); modules also keep bare
// events that serve only as timers. An event is in at most one posted queue
// (its `queue` link) and at most once in the timer tree (its `timer` node),
// and `posted` / `timer_set` say so; the inline helpers of
// zlv_event_timer.h and zlv_event_posted.h keep those bits truthful.
//
// The configured method (select, WSAPoll or the completion port) fills
// zlv_event_actions, zlv_event_flags and zlv_io in its init; callers then
// reach it only through the macros below, so a method may leave slots
// empty (no method here has add_conn or notify).
//
// Everything here belongs to the event-loop thread of one process; only the
// counters at the end are shared, between the workers of an instance,
// through the "zelva_shared_zone" mapping, and change only atomically.
#pragma once

#include "core/zlv_core.h"

#define ZLV_INVALID_INDEX 0xd0d0d0d0

// The system's overlapped record, the way back to its event, and the error
// code that the completion-port method stores for a failed operation.
struct zlv_event_ovlp_t {
    OVERLAPPED ovlp;
    zlv_event_t *event;
    uint32_t error;
};

struct zlv_event_t {
    void *data;

    // first byte
    unsigned write : 1;
    unsigned accept : 1;
    // Flips each time the connection record is taken again, so that a
    // notification about the record's previous use is recognised as stale.
    unsigned instance : 1;
    unsigned active : 1;
    unsigned disabled : 1;
    unsigned ready : 1;
    unsigned oneshot : 1;
    unsigned complete : 1;

    // second byte
    unsigned eof : 1;
    unsigned error : 1;
    unsigned timedout : 1;
    unsigned timer_set : 1;
    unsigned delayed : 1;
    unsigned deferred_accept : 1;
    unsigned pending_eof : 1;
    unsigned posted : 1;

    // third byte
    unsigned closed : 1;
    unsigned channel : 1;
    unsigned resolver : 1;
    // The timer of this event does not keep a shutting-down worker alive.
    unsigned cancelable : 1;

    // -1: unknown (read as much as wanted); otherwise the bytes known to wait.
    int32_t available;

    zlv_event_handler_pt handler;

    zlv_event_ovlp_t ovlp;

    zlv_uint_t index;

    zlv_log_t *log;

    zlv_rbtree_node_t timer;

    zlv_queue_t queue;
};

static_assert(sizeof(zlv_event_ovlp_t) == 48 && offsetof(zlv_event_ovlp_t, event) == 32,
              "overlapped record first, so a completion leads back to its event");
static_assert(offsetof(zlv_event_t, available) == 12, "three flag bytes after the owner");

// The operations of the notification method; an absent slot is none.
struct zlv_event_actions_t {
    zlv_int_t (*add)(zlv_event_t *ev, zlv_int_t event, zlv_uint_t flags);
    zlv_int_t (*del)(zlv_event_t *ev, zlv_int_t event, zlv_uint_t flags);

    zlv_int_t (*enable)(zlv_event_t *ev, zlv_int_t event, zlv_uint_t flags);
    zlv_int_t (*disable)(zlv_event_t *ev, zlv_int_t event, zlv_uint_t flags);

    zlv_int_t (*add_conn)(zlv_connection_t *c);
    zlv_int_t (*del_conn)(zlv_connection_t *c, zlv_uint_t flags);

    zlv_int_t (*notify)(zlv_event_handler_pt handler);

    zlv_int_t (*process_events)(zlv_cycle_t *cycle, zlv_msec_t timer, zlv_uint_t flags);

    zlv_int_t (*init)(zlv_cycle_t *cycle, zlv_msec_t timer);
    void (*done)(zlv_cycle_t *cycle);
};

extern zlv_event_actions_t zlv_event_actions;

// Capability bits of the active method (zlv_event_flags).
#define ZLV_USE_LEVEL_EVENT 0x00000001
#define ZLV_USE_CLEAR_EVENT 0x00000004
#define ZLV_USE_IOCP_EVENT  0x00000200
#define ZLV_USE_TIMER_EVENT 0x00000800
#define ZLV_USE_FILE_EVENT  0x00002000

extern zlv_uint_t zlv_event_flags;

// Event kinds: the readable and writable bit sets of the system's poll
// record, so that WSAPoll takes them as they are.
#define ZLV_READ_EVENT  0x0300
#define ZLV_WRITE_EVENT 0x0010

// Flags of del: the socket is about to be closed / disable only / flush.
#define ZLV_CLOSE_EVENT   1
#define ZLV_DISABLE_EVENT 2
#define ZLV_FLUSH_EVENT   4

// Flags of process_events.
#define ZLV_UPDATE_TIME 1
#define ZLV_POST_EVENTS 2

// Completion keys of the completion port.
#define ZLV_IOCP_ACCEPT  0
#define ZLV_IOCP_IO      1
#define ZLV_IOCP_CONNECT 2

#define zlv_process_events zlv_event_actions.process_events
#define zlv_done_events    zlv_event_actions.done

#define zlv_add_event zlv_event_actions.add
#define zlv_del_event zlv_event_actions.del
#define zlv_add_conn  zlv_event_actions.add_conn
#define zlv_del_conn  zlv_event_actions.del_conn

#define zlv_notify zlv_event_actions.notify

// The longest wait of a pass while no clock thread refreshes the time, so
// that the flags the worker's main thread sets are seen in time.
#define ZLV_EVENT_MAX_WAIT 500

// Context of every "EVNT" module.
struct zlv_event_module_t {
    zlv_str_t *name;

    void *(*create_conf)(zlv_cycle_t *cycle);
    char *(*init_conf)(zlv_cycle_t *cycle, void *conf);

    zlv_event_actions_t actions;
};

// The event core's configuration record.
struct zlv_event_conf_t {
    zlv_uint_t connections;
    zlv_uint_t use;

    zlv_flag_t multi_accept;
    zlv_flag_t accept_mutex;

    zlv_msec_t accept_mutex_delay;

    u_char *name;

    zlv_array_t debug_connection; // of zlv_cidr_t
};

#define ZLV_EVENT_MODULE 0x544E5645 /* "EVNT" */
#define ZLV_EVENT_CONF   0x02000000

static_assert(zlv_module_tag("EVNT") == ZLV_EVENT_MODULE, "EVNT tag");

// The configuration record of an event module in a cycle's conf_ctx.
#define zlv_event_get_conf(conf_ctx, module) \
    (*(zlv_get_conf(conf_ctx, zlv_events_module)))[(module).ctx_index]

extern zlv_module_t zlv_events_module;
extern zlv_module_t zlv_event_core_module;
extern zlv_module_t zlv_select_module;
extern zlv_module_t zlv_poll_module;
extern zlv_module_t zlv_iocp_module;

// Process-wide state of the event core.
extern zlv_uint_t zlv_timer_resolution;
extern volatile zlv_uint_t zlv_event_timer_alarm; // never set on this platform

// The accept mutex is never used on this platform: workers accept on their
// own sockets. The family is kept because the configuration still reaches it.
extern zlv_shmtx_t zlv_accept_mutex;
extern zlv_atomic_t *zlv_accept_mutex_ptr;
extern zlv_uint_t zlv_use_accept_mutex;
extern zlv_uint_t zlv_use_exclusive_accept;
extern zlv_uint_t zlv_accept_mutex_held;
extern zlv_msec_t zlv_accept_mutex_delay;
extern zlv_int_t zlv_accept_disabled;
extern zlv_uint_t zlv_accept_events;

// Counters shared by the workers of an instance (or words of the process
// until the shared zone exists, and always without a master process).
extern zlv_atomic_t *zlv_connection_counter;
extern zlv_atomic_t *zlv_stat_accepted;
extern zlv_atomic_t *zlv_stat_handled;
extern zlv_atomic_t *zlv_stat_requests;
extern zlv_atomic_t *zlv_stat_active;
extern zlv_atomic_t *zlv_stat_reading;
extern zlv_atomic_t *zlv_stat_writing;
extern zlv_atomic_t *zlv_stat_waiting;

// The shared counters zone: ten 128-byte slots, each value in the first
// four bytes of its slot, so that no two counters share a cache line.
#define ZLV_EVENT_SHARED_ZONE_NAME "zelva_shared_zone"
#define ZLV_EVENT_SHARED_SLOT      128

struct zlv_event_shared_slot_t {
    zlv_atomic_t value;
    u_char pad[ZLV_EVENT_SHARED_SLOT - sizeof(zlv_atomic_t)];
};

struct zlv_event_shared_t {
    zlv_event_shared_slot_t accept_mutex;
    zlv_event_shared_slot_t connection_counter;
    zlv_event_shared_slot_t temp_number;
    zlv_event_shared_slot_t stat_accepted;
    zlv_event_shared_slot_t stat_handled;
    zlv_event_shared_slot_t stat_requests;
    zlv_event_shared_slot_t stat_active;
    zlv_event_shared_slot_t stat_reading;
    zlv_event_shared_slot_t stat_writing;
    zlv_event_shared_slot_t stat_waiting;
};

// Every worker of an instance (and a status page reading it) relies on
// these offsets.
static_assert(sizeof(zlv_event_shared_t) == 1280, "ten slots");
static_assert(offsetof(zlv_event_shared_t, accept_mutex) == 0
                  && offsetof(zlv_event_shared_t, connection_counter) == 128
                  && offsetof(zlv_event_shared_t, temp_number) == 256
                  && offsetof(zlv_event_shared_t, stat_accepted) == 384
                  && offsetof(zlv_event_shared_t, stat_handled) == 512
                  && offsetof(zlv_event_shared_t, stat_requests) == 640
                  && offsetof(zlv_event_shared_t, stat_active) == 768
                  && offsetof(zlv_event_shared_t, stat_reading) == 896
                  && offsetof(zlv_event_shared_t, stat_writing) == 1024
                  && offsetof(zlv_event_shared_t, stat_waiting) == 1152,
              "shared counters layout");

// One pass of the event loop: wait (at most up to the nearest timer, and
// no longer than ZLV_EVENT_MAX_WAIT without a clock thread), then run the
// posted accept events, the expired timers and the posted events.
void zlv_process_events_and_timers(zlv_cycle_t *cycle);

// Keep a read or write event registered exactly while it is wanted: a level
// method must not report an event that is ready already. ZLV_OK or
// ZLV_ERROR (from the method).
zlv_int_t zlv_handle_read_event(zlv_event_t *rev, zlv_uint_t flags);
zlv_int_t zlv_handle_write_event(zlv_event_t *wev, size_t lowat);
zlv_int_t zlv_send_lowat(zlv_connection_t *c, size_t lowat);

// The event core's init_process: the worker's connection and event arrays,
// the method's init and the listening sockets armed. ZLV_OK or ZLV_ERROR;
// exits the process with code 2 when the method cannot start.
zlv_int_t zlv_event_process_init(zlv_cycle_t *cycle);

// The graceful steps of a worker told to quit: mark the worker exiting
// (zlv_exiting), arm the shutdown timer, close the listening sockets and the
// idle connections and run what that posted. Does nothing when the worker
// is exiting already. The loop then ends as soon as
// zlv_event_no_timers_left() answers ZLV_OK.
void zlv_event_quit_gracefully(zlv_cycle_t *cycle);

// Accepting (zlv_event_accept.cpp).
void zlv_event_accept(zlv_event_t *ev);
zlv_int_t zlv_enable_accept_events(zlv_cycle_t *cycle);
zlv_int_t zlv_pause_accept_events(zlv_cycle_t *cycle);
u_char *zlv_accept_log_error(zlv_log_t *log, u_char *buf, size_t len);
u_char *zlv_acceptex_log_error(zlv_log_t *log, u_char *buf, size_t len);
void zlv_debug_accepted_connection(zlv_event_conf_t *ecf, zlv_connection_t *c);
zlv_int_t zlv_trylock_accept_mutex(zlv_cycle_t *cycle);

// The completion-port accept path.
zlv_int_t zlv_event_post_acceptex(zlv_listening_t *ls, zlv_uint_t n);
void zlv_event_acceptex(zlv_event_t *rev);
// Releases the accept operations still posted (their sockets, records and
// pools) when the event loop ends for good.
void zlv_event_close_posted_acceptex(zlv_cycle_t *cycle);

#include "event/zlv_event_timer.h"
#include "event/zlv_event_posted.h"
