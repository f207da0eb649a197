// zlv_w32_console.h -- the stand-in for the console: control handlers and
// leaving the console.
//
// The console events are signals here: SIGINT is Ctrl-C, SIGQUIT
// Ctrl-Break, SIGHUP the console closing and SIGTERM the system shutting
// down. Once a handler is installed they are blocked in the installing
// thread (and every thread made through CreateThread blocks them too), and
// one thread of the layer takes them with sigwaitinfo and calls the
// handlers, the most recently added first, until one answers TRUE. When none
// does, the default handling applies: the process ends by that signal, as a
// Windows process ends on an unhandled console event. Install the handler
// before creating threads, so that no thread can take a console signal
// itself. SIGPIPE is ignored in every process of the program.
//
// FreeConsole moves to /dev/null those standard streams that are still the
// ones the process was started with (a stream already redirected with
// SetStdHandle, e.g. to the error log, stays), and from then on the
// console events Ctrl-C, Ctrl-Break and closing are ignored, also by the
// handlers, because a process without a console receives none; the
// system's shutdown (SIGTERM) still reaches them. It does not fork. Only
// standard headers here.
#pragma once

#include "os/winapi/zlv_w32_types.h"

#define CTRL_C_EVENT        0u
#define CTRL_BREAK_EVENT    1u
#define CTRL_CLOSE_EVENT    2u
#define CTRL_LOGOFF_EVENT   5u
#define CTRL_SHUTDOWN_EVENT 6u

typedef BOOL (*PHANDLER_ROUTINE)(DWORD ctrl_type);

// Adds (add TRUE) or removes a handler; a null handler is not offered
// (ERROR_INVALID_PARAMETER), nor more than 16 handlers (ERROR_NOT_ENOUGH_MEMORY).
BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add);
BOOL FreeConsole(void);

// Blocks the console signals in the calling thread (thread start-up).
void w32_console_block_signals(void);
