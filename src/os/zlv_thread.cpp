// zlv_thread.cpp -- creating threads through the stand-in layer.
//
// The thread id that the log line shows is the one every message of that
// thread carries after the pid ("%P#%ud"), so a reader can follow a thread
// from its creation on.
#include "core/zlv_core.h"
#include "os/zlv_thread.h"
#include "os/winapi/zlv_w32_thread.h"

zlv_err_t
zlv_create_thread(HANDLE *handle, zlv_thread_func_pt func, void *arg, zlv_log_t *log)
{
    DWORD id;

    *handle = CreateThread(nullptr, 0, (LPTHREAD_START_ROUTINE) func, arg, 0, &id);

    if (*handle == nullptr) {
        zlv_err_t err = zlv_errno;
        zlv_log_error(ZLV_LOG_ALERT, log, err, "CreateThread() failed");
        return err;
    }

    zlv_log_error(ZLV_LOG_NOTICE, log, 0, "create thread %ud", (uint32_t) id);

    return 0;
}
