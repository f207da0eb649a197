// zlv_module.cpp -- the module registry: numbering the static list, the
// cycle's copy of it, counting the modules of a type, and the load_module
// directive that adds modules from module libraries.
//
// Numbers are handed out so that they stay stable across reloads: a module
// that has an index (or a ctx_index) keeps it, and a new one gets the lowest
// number that no module of this cycle or of the previous one uses. The
// previous cycle's modules matter because its configuration records, laid
// out by those numbers, are still alive while the new cycle is built, and a
// shared descriptor (a static module, or the module of a library that both
// cycles load) carries one number for both.
//
// A library is loaded with a cleanup registered on the cycle's pool before
// the load, so that the library goes with the cycle whatever fails later;
// a library that both cycles load is loaded twice and released twice.
#include "core/zlv_core.h"
#include "os/zlv_dlopen.h"

// The cycle whose log gets the alert of a failed release: the cycle builder
// defines it; a program built without it (tests) has no such log.
#pragma weak zlv_cycle

zlv_uint_t zlv_max_module;
zlv_uint_t zlv_modules_n;

// Room for modules from libraries beyond the static list.
static constexpr zlv_uint_t zlv_max_dynamic_modules = 128;

static zlv_uint_t zlv_module_index(zlv_cycle_t *cycle);
static zlv_uint_t zlv_module_ctx_index(zlv_cycle_t *cycle, zlv_uint_t type, zlv_uint_t index);

zlv_int_t
zlv_preinit_modules(void)
{
    zlv_uint_t i;

    for (i = 0; zlv_modules[i]; i++) {
        assert(zlv_module_names[i] != nullptr);
        zlv_modules[i]->index = i;
        zlv_modules[i]->name = zlv_module_names[i];
    }

    zlv_modules_n = i;
    zlv_max_module = zlv_modules_n + zlv_max_dynamic_modules;

    return ZLV_OK;
}

zlv_int_t
zlv_cycle_modules(zlv_cycle_t *cycle)
{
    assert(zlv_max_module >= zlv_modules_n && zlv_modules_n > 0);

    // One more slot than the limit: the list stays null-terminated when full.
    cycle->modules =
        (zlv_module_t **) zlv_pcalloc(cycle->pool, (zlv_max_module + 1) * sizeof(zlv_module_t *));
    if (cycle->modules == nullptr) {
        return ZLV_ERROR;
    }

    zlv_memcpy(cycle->modules, zlv_modules, zlv_modules_n * sizeof(zlv_module_t *));

    cycle->modules_n = zlv_modules_n;

    cycle->modules_configured = (u_char *) zlv_pcalloc(cycle->pool, zlv_max_module + 1);
    if (cycle->modules_configured == nullptr) {
        return ZLV_ERROR;
    }

    return ZLV_OK;
}

bool
zlv_module_configured(zlv_cycle_t *cycle, zlv_module_t *module)
{
    // A cycle made without the record (as in tests) knows nothing: every
    // module counts as configured.
    if (cycle == nullptr || cycle->modules_configured == nullptr) {
        return true;
    }

    assert(module->index <= zlv_max_module);
    return cycle->modules_configured[module->index] != 0;
}

zlv_int_t
zlv_init_modules(zlv_cycle_t *cycle)
{
    for (zlv_uint_t i = 0; cycle->modules[i]; i++) {
        if (cycle->modules[i]->init_module) {
            if (cycle->modules[i]->init_module(cycle) != ZLV_OK) {
                return ZLV_ERROR;
            }
        }
    }

    return ZLV_OK;
}

zlv_int_t
zlv_count_modules(zlv_cycle_t *cycle, zlv_uint_t type)
{
    zlv_uint_t next = 0, max = 0;

    for (zlv_uint_t i = 0; cycle->modules[i]; i++) {
        zlv_module_t *module = cycle->modules[i];

        if (module->type != type) {
            continue;
        }

        if (module->ctx_index != ZLV_MODULE_UNSET_INDEX) {
            // A number given by an earlier cycle is kept.
            if (module->ctx_index > max) {
                max = module->ctx_index;
            }

            if (module->ctx_index == next) {
                next++;
            }

            continue;
        }

        module->ctx_index = zlv_module_ctx_index(cycle, type, next);

        if (module->ctx_index > max) {
            max = module->ctx_index;
        }

        next = module->ctx_index + 1;
    }

    // The previous cycle's records of this type are laid out by its numbers;
    // a block of the new cycle must be as wide as any of them.
    if (cycle->old_cycle && cycle->old_cycle->modules) {
        for (zlv_uint_t i = 0; cycle->old_cycle->modules[i]; i++) {
            zlv_module_t *module = cycle->old_cycle->modules[i];

            if (module->type != type) {
                continue;
            }

            if (module->ctx_index != ZLV_MODULE_UNSET_INDEX && module->ctx_index > max) {
                max = module->ctx_index;
            }
        }
    }

    // Blocks of this type now exist with this many slots: nothing may join.
    cycle->modules_used = 1;

    return (zlv_int_t) (max + 1);
}

zlv_int_t
zlv_add_module(zlv_conf_t *cf, zlv_str_t *file, zlv_module_t *module, char **order)
{
    zlv_cycle_t *cycle = cf->cycle;

    if (cycle->modules_n >= zlv_max_module) {
        zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "too many modules loaded");
        return ZLV_ERROR;
    }

    if (module->version != ZLV_MODULE_VERSION) {
        zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "module \"%V\" version %ui instead of %ui", file,
                           module->version, (zlv_uint_t) ZLV_MODULE_VERSION);
        return ZLV_ERROR;
    }

    if (module->signature == nullptr || zlv_strcmp(module->signature, ZLV_MODULE_SIGNATURE) != 0) {
        zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "module \"%V\" is not binary compatible", file);
        return ZLV_ERROR;
    }

    for (zlv_uint_t m = 0; cycle->modules[m]; m++) {
        if (zlv_strcmp(cycle->modules[m]->name, module->name) == 0) {
            zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "module \"%s\" is already loaded",
                               module->name);
            return ZLV_ERROR;
        }
    }

    if (module->index == ZLV_MODULE_UNSET_INDEX) {
        module->index = zlv_module_index(cycle);
    }

    // The index selects a slot of conf_ctx, which has zlv_max_module of
    // them; a number at or past it (the limit reached, or a descriptor that
    // came with one) must not be used.
    if (module->index >= zlv_max_module) {
        zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "too many modules loaded");
        return ZLV_ERROR;
    }

    // By default the module goes last. The order list names the module and,
    // after it, the modules it must precede: the place moves in front of
    // each of them that already stands before it.
    zlv_uint_t before = cycle->modules_n;

    if (order) {
        zlv_uint_t i;

        for (i = 0; order[i]; i++) {
            if (zlv_strcmp(order[i], module->name) == 0) {
                i++;
                break;
            }
        }

        for (/* void */; order[i]; i++) {
            for (zlv_uint_t m = 0; m < before; m++) {
                if (zlv_strcmp(cycle->modules[m]->name, order[i]) == 0) {
                    zlv_log_debug(ZLV_LOG_DEBUG_CORE, cf->log, 0, "module: %s before %s:%i",
                                  module->name, order[i], (zlv_int_t) m);
                    before = m;
                    break;
                }
            }
        }
    }

    // The modules from the place on move one position back; the terminator
    // after the last one stays in place because the array has a spare slot.
    if (before != cycle->modules_n) {
        zlv_memmove(&cycle->modules[before + 1], &cycle->modules[before],
                    (cycle->modules_n - before) * sizeof(zlv_module_t *));
    }

    cycle->modules[before] = module;
    cycle->modules_n++;

    assert(cycle->modules[cycle->modules_n] == nullptr);

    if (module->type == ZLV_CORE_MODULE) {
        // A core module's record lives in conf_ctx at its index, as those
        // of the static core modules do.
        auto *core_module = (zlv_core_module_t *) module->ctx;

        if (core_module && core_module->create_conf) {
            void *rv = core_module->create_conf(cycle);
            if (rv == nullptr) {
                return ZLV_ERROR;
            }

            cycle->conf_ctx[module->index] = (void ***) rv;
        }
    }

    return ZLV_OK;
}

// The lowest index that no module of this cycle or of the previous cycle
// holds. The lists are short (at most zlv_max_module), so the restarting
// scan is cheap and keeps the rule plain.
static zlv_uint_t
zlv_module_index(zlv_cycle_t *cycle)
{
    zlv_uint_t index = 0;

again:

    for (zlv_uint_t i = 0; cycle->modules[i]; i++) {
        if (cycle->modules[i]->index == index) {
            index++;
            goto again;
        }
    }

    if (cycle->old_cycle && cycle->old_cycle->modules) {
        for (zlv_uint_t i = 0; cycle->old_cycle->modules[i]; i++) {
            if (cycle->old_cycle->modules[i]->index == index) {
                index++;
                goto again;
            }
        }
    }

    return index;
}

// The lowest ctx_index from `index` on that no module of `type` in this
// cycle or in the previous cycle holds.
static zlv_uint_t
zlv_module_ctx_index(zlv_cycle_t *cycle, zlv_uint_t type, zlv_uint_t index)
{
again:

    for (zlv_uint_t i = 0; cycle->modules[i]; i++) {
        zlv_module_t *module = cycle->modules[i];

        if (module->type == type && module->ctx_index == index) {
            index++;
            goto again;
        }
    }

    if (cycle->old_cycle && cycle->old_cycle->modules) {
        for (zlv_uint_t i = 0; cycle->old_cycle->modules[i]; i++) {
            zlv_module_t *module = cycle->old_cycle->modules[i];

            if (module->type == type && module->ctx_index == index) {
                index++;
                goto again;
            }
        }
    }

    return index;
}

char *
zlv_load_module(zlv_conf_t *cf, zlv_command_t *cmd, void *conf)
{
    // Blocks already built their per-type arrays from the module count.
    if (cf->cycle->modules_used) {
        return (char *) "is specified too late";
    }

    auto *value = (zlv_str_t *) cf->args->elts;
    zlv_str_t file = value[1];

    if (zlv_conf_full_name(cf->cycle, &file, 0) != ZLV_OK) {
        return ZLV_CONF_ERROR;
    }

    // The cleanup first: once the library is loaded, nothing may fail
    // between the load and the registration of its release.
    zlv_pool_cleanup_t *cln = zlv_pool_cleanup_add(cf->cycle->pool, 0);
    if (cln == nullptr) {
        return ZLV_CONF_ERROR;
    }

    HMODULE handle = zlv_dlopen(file.data);
    if (handle == nullptr) {
        zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, zlv_dlopen_n " \"%s\" failed (%s)", file.data,
                           zlv_dlerror());
        return ZLV_CONF_ERROR;
    }

    cln->handler = zlv_unload_module_library;
    cln->data = handle;

    auto **modules = (zlv_module_t **) zlv_dlsym(handle, "zlv_modules");
    if (modules == nullptr) {
        zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, zlv_dlsym_n " \"%V\", \"%s\" failed (%s)", &file,
                           "zlv_modules", zlv_dlerror());
        return ZLV_CONF_ERROR;
    }

    auto **names = (char **) zlv_dlsym(handle, "zlv_module_names");
    if (names == nullptr) {
        zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, zlv_dlsym_n " \"%V\", \"%s\" failed (%s)", &file,
                           "zlv_module_names", zlv_dlerror());
        return ZLV_CONF_ERROR;
    }

    // Optional: without it every module of the library goes last.
    auto **order = (char **) zlv_dlsym(handle, "zlv_module_order");

    for (zlv_uint_t i = 0; modules[i]; i++) {
        zlv_module_t *module = modules[i];

        module->name = names[i];

        if (zlv_add_module(cf, &file, module, order) != ZLV_OK) {
            return ZLV_CONF_ERROR;
        }

        zlv_log_debug(ZLV_LOG_DEBUG_CORE, cf->log, 0, "module: %s i:%ui", module->name,
                      module->index);
    }

    return ZLV_CONF_OK;
}

void
zlv_unload_module_library(void *data)
{
    if (zlv_dlclose((HMODULE) data) != 0) {
        if (&zlv_cycle != nullptr && zlv_cycle != nullptr && zlv_cycle->log != nullptr) {
            zlv_log_error(ZLV_LOG_ALERT, zlv_cycle->log, 0, zlv_dlclose_n " failed (%s)",
                          zlv_dlerror());
        }
    }
}
