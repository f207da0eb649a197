// zlv_w32_thread.h -- the stand-in for threads: CreateThread over pthreads.
//
// A thread handle is a waitable object (zlv_w32_sync.h) whose descriptor is
// an eventfd that the thread's start wrapper writes after the routine has
// returned, so waiting for a thread is polling that descriptor. The thread
// itself is detached: closing the handle never waits, and the record lives
// until both the handle is closed and the thread has ended. Every thread
// made here starts with the console signals blocked (see
// zlv_w32_console.h), so only the console's own thread ever takes them.
// Only standard headers here.
#pragma once

#include "os/winapi/zlv_w32_sync.h"

typedef DWORD (*LPTHREAD_START_ROUTINE)(LPVOID arg);

#define CREATE_SUSPENDED 0x00000004u

// Starts `start(arg)` on a new thread with the default stack (a stack size
// of 0; another size is honoured as a minimum). Flags other than 0 are not
// offered (ERROR_NOT_SUPPORTED). The new thread's id (as GetCurrentThreadId
// reports it there) is stored in *tid when tid is given. nullptr with the
// last error on failure.
HANDLE CreateThread(SECURITY_ATTRIBUTES *sa, size_t stack, LPTHREAD_START_ROUTINE start, LPVOID arg,
                    DWORD flags, DWORD *tid);

// The routine's result once the thread has ended, STILL_ACTIVE before.
BOOL GetExitCodeThread(HANDLE thread, DWORD *code);
