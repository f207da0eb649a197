// zlv_event_log.h -- one message to the system's application event log.
//
// Used when the error log cannot be opened at start, so that the failure is
// recorded somewhere an administrator looks even without a console. On
// this platform the event log is syslog with the identity "zelva".
#pragma once

#include "core/zlv_core.h"

// The message is the program's path, ":" and a line break, the formatted
// text and, when err is not 0, the error code and its text as in the error
// log; at most 2048 bytes with its closing line end and zero.
void zlv_event_log(zlv_err_t err, const char *fmt, ...);
