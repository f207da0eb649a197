// zlv_fuzz.h -- what the fuzz targets share: the contract check and the
// log and connection records the code under test logs through.
//
// A broken contract aborts, which the fuzzer reports as a crash. The
// records are set up once per process by zlv_fuzz_init_conn(); targets
// that need no connection set fuzz_log's level themselves.
#pragma once

#include "core/zlv_core.h"

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(cond)                                                         \
    do {                                                                         \
        if (!(cond)) {                                                           \
            fprintf(stderr, "contract broken: %s (line %d)\n", #cond, __LINE__); \
            abort();                                                             \
        }                                                                        \
    } while (0)

inline zlv_log_t fuzz_log;
inline zlv_connection_t fuzz_conn;

// True on the first call only, so a target can add set-up of its own.
inline bool
zlv_fuzz_init_conn()
{
    if (fuzz_conn.log != nullptr) {
        return false;
    }

    zlv_use_stderr = 0;
    fuzz_log.log_level = ZLV_LOG_STDERR;
    fuzz_conn.log = &fuzz_log;

    return true;
}
