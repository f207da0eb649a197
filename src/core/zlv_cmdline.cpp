// zlv_cmdline.cpp -- the process-wide values set from the command line.
//
// They live in the library rather than beside the entry point because the
// cycle, the log and the process model read them, and the unit tests link
// those without the program's main.
#include "core/zlv_core.h"
#include "core/zlv_cmdline.h"

zlv_cmdline_t zlv_cmdline;

zlv_uint_t zlv_process = ZLV_PROCESS_SINGLE;
zlv_uint_t zlv_test_config;
zlv_uint_t zlv_dump_config;
zlv_uint_t zlv_quiet_mode;
