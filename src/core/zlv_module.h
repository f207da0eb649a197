// zlv_module.h -- module descriptors, the static module list and loadable
// module libraries.
//
// The order of the list decides the order in which directive tables are
// searched, hooks are called and filters are stacked. `index` numbers a
// module in the whole list (its slot in the cycle's array of core
// configurations), `ctx_index` among the modules of its type (its slot in a
// block's configuration arrays); both stay stable across reloads while
// libraries come and go, because a number still used by the previous cycle
// is never handed to another module. The static descriptors are shared by
// every cycle; a cycle works on its own copy of the list, to which the
// load_module directive appends (or inserts) modules of libraries.
#pragma once

#include "core/zlv_core.h"

#define ZLV_MODULE_UNSET_INDEX ((zlv_uint_t) -1)
#define ZLV_MODULE_VERSION     1031003
#define ZLV_MODULE_SIGNATURE   "8,4,8,0100000111010000000100111111101110"

#define ZLV_MODULE_V1                                                                  \
    ZLV_MODULE_UNSET_INDEX, ZLV_MODULE_UNSET_INDEX, nullptr, 0, 0, ZLV_MODULE_VERSION, \
        ZLV_MODULE_SIGNATURE

#define ZLV_MODULE_V1_PADDING 0, 0, 0, 0, 0, 0, 0, 0

// A type tag is four characters read as one little-endian word, so that
// the tag shows as text in a memory dump ("CORE", "HTTP", ...).
constexpr zlv_uint_t
zlv_module_tag(const char (&tag)[5])
{
    return (zlv_uint_t) (u_char) tag[0] | (zlv_uint_t) (u_char) tag[1] << 8
           | (zlv_uint_t) (u_char) tag[2] << 16 | (zlv_uint_t) (u_char) tag[3] << 24;
}

static_assert(zlv_module_tag("CORE") == ZLV_CORE_MODULE, "CORE tag");
static_assert(zlv_module_tag("CONF") == ZLV_CONF_MODULE, "CONF tag");

struct zlv_module_t {
    zlv_uint_t ctx_index;
    zlv_uint_t index;
    const char *name;
    zlv_uint_t spare0;
    zlv_uint_t spare1;
    zlv_uint_t version;
    const char *signature;
    void *ctx;
    zlv_command_t *commands;
    zlv_uint_t type;

    zlv_int_t (*init_master)(zlv_log_t *log);
    zlv_int_t (*init_module)(zlv_cycle_t *cycle);
    zlv_int_t (*init_process)(zlv_cycle_t *cycle);
    zlv_int_t (*init_thread)(zlv_cycle_t *cycle);
    void (*exit_thread)(zlv_cycle_t *cycle);
    void (*exit_process)(zlv_cycle_t *cycle);
    void (*exit_master)(zlv_cycle_t *cycle);

    uintptr_t spare_hook0;
    uintptr_t spare_hook1;
    uintptr_t spare_hook2;
    uintptr_t spare_hook3;
    uintptr_t spare_hook4;
    uintptr_t spare_hook5;
    uintptr_t spare_hook6;
    uintptr_t spare_hook7;
};

// Module libraries are built against this layout; the version and the
// signature checks rely on those two fields staying where they are.
static_assert(offsetof(zlv_module_t, version) == 5 * sizeof(void *)
                  && offsetof(zlv_module_t, signature) == 6 * sizeof(void *)
                  && sizeof(zlv_module_t) == 25 * sizeof(void *),
              "module descriptor layout");

struct zlv_core_module_t {
    zlv_str_t name;
    void *(*create_conf)(zlv_cycle_t *cycle);
    char *(*init_conf)(zlv_cycle_t *cycle, void *conf);
};

// Gives each static module its index and name; sets zlv_modules_n and
// zlv_max_module. ZLV_OK.
zlv_int_t zlv_preinit_modules(void);
// The cycle's own copy of the static list, with room for zlv_max_module
// modules and a terminator. ZLV_OK or ZLV_ERROR (no memory).
zlv_int_t zlv_cycle_modules(zlv_cycle_t *cycle);
// Calls every init_module hook in list order; ZLV_ERROR at the first failure.
zlv_int_t zlv_init_modules(zlv_cycle_t *cycle);
// Whether a directive of the module was read into the cycle's configuration.
bool zlv_module_configured(zlv_cycle_t *cycle, zlv_module_t *module);
// Numbers the modules of `type` and returns the number of slots a block of
// that type needs (the highest ctx_index + 1); no module may be added after.
zlv_int_t zlv_count_modules(zlv_cycle_t *cycle, zlv_uint_t type);
// Checks and places one module of the library `file`; ZLV_OK or ZLV_ERROR
// (reported at emerg).
zlv_int_t zlv_add_module(zlv_conf_t *cf, zlv_str_t *file, zlv_module_t *module, char **order);

// The load_module directive (core module, main level, one argument).
char *zlv_load_module(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);
// The cycle pool's cleanup that releases a module library.
void zlv_unload_module_library(void *data);

extern zlv_module_t *zlv_modules[];
extern const char *zlv_module_names[];
extern zlv_uint_t zlv_max_module;
extern zlv_uint_t zlv_modules_n;
