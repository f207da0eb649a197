// zlv_w32_sync.h -- the stand-in for the synchronisation objects: events
// (named and unnamed), the named mutex, and the waits on them and on
// processes and threads.
//
// Every waitable handle is an object record of the layer (w32_waitable_t)
// that names one descriptor which polls readable exactly while the object
// is signalled: a named event is a FIFO "event.<name>" in the runtime
// directory (see zlv_w32_runtime.h) that every holder keeps open for
// reading and writing, signalled while a byte sits in it; an unnamed event
// is an eventfd; a process is its pidfd (zlv_w32_process.h); a thread is
// the eventfd its start routine writes when it returns (zlv_w32_thread.h).
// A wait is therefore one poll() over those descriptors, and its result is
// the lowest signalled index, as on Windows.
//
// Events are manual-reset only (nothing in the program asks for another
// kind): CreateEventA with bManualReset FALSE fails with
// ERROR_NOT_SUPPORTED. A named event lives while some handle to it is open,
// also after a crash of other holders; OpenEventA of a name nobody holds
// fails with ERROR_FILE_NOT_FOUND (2).
//
// The mutex is a file "mutex.<name>"; owning it is an open-file-description
// lock on the handle's descriptor, so the kernel releases it when the owner
// dies. Such a lock cannot be polled: a wait that includes a mutex polls the
// other objects in short slices and tries the lock between them, so taking
// a mutex that was just released may lag by up to 100 ms. Ownership belongs
// to the thread that took it; the same thread may take it again (counted).
// Only standard headers here.
#pragma once

#include "os/winapi/zlv_w32_types.h"

#define INFINITE             0xffffffffu
#define WAIT_OBJECT_0        0x00000000u
#define WAIT_ABANDONED_0     0x00000080u
#define WAIT_FAILED          0xffffffffu
#define MAXIMUM_WAIT_OBJECTS 64

#ifndef SYNCHRONIZE
#define SYNCHRONIZE 0x00100000u
#endif
#define EVENT_MODIFY_STATE 0x0002u
#define EVENT_ALL_ACCESS   0x001f0003u
#define MUTEX_MODIFY_STATE 0x0001u
#define MUTEX_ALL_ACCESS   0x001f0001u

// Events. CreateEventA of a live name opens it, leaves its state alone and
// reports ERROR_ALREADY_EXISTS through the last error (0 otherwise).
HANDLE CreateEventA(SECURITY_ATTRIBUTES *sa, BOOL manual_reset, BOOL initial_state,
                    const char *name);
HANDLE OpenEventA(DWORD access, BOOL inherit, const char *name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);

// The named mutex. CreateMutexA of a live name only opens it
// (ERROR_ALREADY_EXISTS; the initial owner asked for is not granted).
// A name is required. ReleaseMutex by a thread that does not own it fails
// with ERROR_NOT_OWNER.
HANDLE CreateMutexA(SECURITY_ATTRIBUTES *sa, BOOL initial_owner, const char *name);
HANDLE OpenMutexA(DWORD access, BOOL inherit, const char *name);
BOOL ReleaseMutex(HANDLE mutex);

// Waits for any one of `n` (1..64) objects; WAIT_OBJECT_0 + the lowest
// signalled index (a mutex is then owned by the caller), WAIT_TIMEOUT, or
// WAIT_FAILED with the last error (ERROR_INVALID_HANDLE for a handle that is
// not waitable, ERROR_INVALID_PARAMETER for a bad count or wait_all, which
// is not offered).
DWORD WaitForMultipleObjects(DWORD n, const HANDLE *handles, BOOL wait_all, DWORD ms);
DWORD WaitForSingleObject(HANDLE h, DWORD ms);

// --- for the other stand-ins (processes, threads) ---

enum w32_wait_kind_t : uint32_t {
    W32_WAIT_EVENT = 1,
    W32_WAIT_MUTEX,
    W32_WAIT_PROCESS,
    W32_WAIT_THREAD,
};

// The head of every waitable record. `fd` polls readable while the object
// is signalled (-1 for the mutex). CloseHandle reaches `destroy`, which
// releases the record. `signals` counts the signals given in this process
// (w32_waitable_signal): a wait that finds the object signalled reads it
// with acquire, so what the signalling thread did before is ordered before
// what the waiter does next for the thread sanitizer too, which does not
// see the order the kernel gives the descriptor's write and poll.
struct w32_waitable_t {
    w32_object_t obj;
    w32_wait_kind_t kind;
    int fd;
    void (*destroy)(w32_waitable_t *w);
    uint32_t signals;
};

// To be called by a signaller before it makes `fd` readable.
static inline void
w32_waitable_signal(w32_waitable_t *w)
{
    __atomic_fetch_add(&w->signals, 1, __ATOMIC_RELEASE);
}

// Fills the head and returns the handle of the record.
HANDLE w32_waitable_handle(w32_waitable_t *w, w32_wait_kind_t kind, int fd,
                           void (*destroy)(w32_waitable_t *w));
// The record behind a waitable handle, or nullptr for any other handle.
w32_waitable_t *w32_waitable_from_handle(HANDLE h);
