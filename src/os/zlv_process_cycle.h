// zlv_process_cycle.h -- the process loops the start-up sequence ends in:
// the master, a worker's main thread, and the single process.
//
// Processes of an instance talk only through named events, one named mutex
// and the shared zones; there are no pipes or signals between them. The
// instance tag "%s" in the names below is zlv_unique, the master's pid.
//
// In a worker the main thread only waits for the worker's events and sets
// the flags below; the event-loop thread reads them after every pass (at
// most 500 ms apart) and the cache threads between their callbacks. Only the
// event-loop thread writes zlv_exiting, and it may read it plainly. The
// flags are plain words read and written whole; use zlv_atomic_load and
// zlv_atomic_store on them everywhere else.
#pragma once

#include "core/zlv_core.h"

extern zlv_atomic_t zlv_terminate; // stop at once (terminate event, stop)
extern zlv_atomic_t zlv_quit;      // finish what is going on, then end
extern zlv_atomic_t zlv_reopen;    // reopen the log files
extern zlv_atomic_t zlv_exiting;   // the event loop is shutting down

// The acknowledgement event "zlv_master_%s" that each new worker sets.
extern HANDLE zlv_master_process_event;
extern u_char zlv_master_process_event_name[];
// The cache manager mutex "zlv_cache_manager_mutex_%s" and a worker's
// unnamed event that wakes its cache threads for exit.
extern HANDLE zlv_cache_manager_mutex;
extern u_char zlv_cache_manager_mutex_name[];
extern HANDLE zlv_cache_manager_event;

// The master's loop or, in a worker process, the worker's main thread;
// never returns.
[[noreturn]] void zlv_master_process_cycle(zlv_cycle_t *cycle);
// Runs the single process until it is told to stop, then returns (the
// program ends with 0).
void zlv_single_process_cycle(zlv_cycle_t *cycle);
