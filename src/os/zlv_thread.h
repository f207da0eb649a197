// zlv_thread.h -- the threads of a process (a worker's event loop and cache
// threads, the single process's event loop).
//
// A thread is known by its handle, which can be waited for together with
// events (WaitForMultipleObjects) and must be closed with zlv_close_handle.
#pragma once

#include "core/zlv_core.h"

typedef uint32_t zlv_thread_value_t;
typedef zlv_thread_value_t (*zlv_thread_func_pt)(void *arg);

// Starts `func(arg)` on a new thread with the default stack and logs
// "create thread %ud" at notice with its id. 0, or the system error code
// after an alert "CreateThread() failed".
zlv_err_t zlv_create_thread(HANDLE *handle, zlv_thread_func_pt func, void *arg, zlv_log_t *log);
