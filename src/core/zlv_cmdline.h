// zlv_cmdline.h -- what the command line asked for, kept for the whole process.
//
// The entry point parses the options into a zlv_cmdline_t without touching
// any global, prints what was asked for (version, usage, build information)
// and then publishes the record and the flags below in one step before the
// start-up sequence runs. Everything after that reads these globals only.
//
// A value of the record that was not given stays null; the -e value "stderr"
// is kept as the empty string, which the built-in log reads as "the console's
// error stream".
#pragma once

#include "core/zlv_core.h"

// Kinds of process. Only the entry point (single to signaller), the start-up
// sequence (single to master) and the platform start-up (worker) change it.
#define ZLV_PROCESS_SINGLE    0
#define ZLV_PROCESS_MASTER    1
#define ZLV_PROCESS_SIGNALLER 2
#define ZLV_PROCESS_WORKER    3

struct zlv_cmdline_t {
    u_char *prefix;      // -p
    u_char *error_log;   // -e ("" for the console's error stream)
    u_char *conf_file;   // -c
    u_char *conf_params; // -g
    char *signal;        // -s: "stop", "quit", "reopen" or "reload"

    zlv_uint_t show_version;   // -v, -V, -h, -?
    zlv_uint_t show_help;      // -h, -?
    zlv_uint_t show_configure; // -V

    zlv_uint_t test_config; // -t, -T
    zlv_uint_t dump_config; // -T
    zlv_uint_t quiet_mode;  // -q
};

extern zlv_cmdline_t zlv_cmdline;
extern zlv_uint_t zlv_process;
extern zlv_uint_t zlv_test_config;
extern zlv_uint_t zlv_dump_config;
extern zlv_uint_t zlv_quiet_mode;
