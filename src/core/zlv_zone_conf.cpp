// zlv_zone_conf.cpp -- reading "zone=name:size" and binding a zone once.
//
// The name runs to the first ":" (a name may not hold one); the size goes
// through the core's size parser and must leave the slab allocator room
// for its header and a few pages, hence eight pages at the least.
#include "core/zlv_zone_conf.h"

#include <string_view>

zlv_int_t
zlv_zone_conf_parse(zlv_conf_t *cf, const zlv_str_t *value, zlv_zone_conf_t *zone)
{
    constexpr std::string_view prefix = "zone=";
    std::string_view arg((const char *) value->data, value->len);

    if (!arg.starts_with(prefix)) {
        return ZLV_DECLINED;
    }

    size_t colon = arg.find(':', prefix.size());

    if (colon == std::string_view::npos) {
        zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "invalid zone size \"%V\"", value);
        return ZLV_ERROR;
    }

    zlv_str_t s;
    s.data = value->data + colon + 1;
    s.len = value->len - colon - 1;

    ssize_t size = zlv_parse_size(&s);

    if (size == ZLV_ERROR) {
        zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "invalid zone size \"%V\"", value);
        return ZLV_ERROR;
    }

    if (size < (ssize_t) (8 * zlv_pagesize)) {
        zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "zone \"%V\" is too small", value);
        return ZLV_ERROR;
    }

    zone->name.data = value->data + prefix.size();
    zone->name.len = colon - prefix.size();
    zone->size = (size_t) size;

    return ZLV_OK;
}

zlv_shm_zone_t *
zlv_zone_conf_bind(zlv_conf_t *cf, const zlv_command_t *cmd, const zlv_zone_conf_t *zone, void *tag,
                   zlv_shm_zone_init_pt init, void *data, size_t key_offset)
{
    if (zone->name.len == 0) {
        zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "\"%V\" must have \"zone\" parameter", &cmd->name);
        return nullptr;
    }

    zlv_str_t name = zone->name;

    zlv_shm_zone_t *shm_zone = zlv_shared_memory_add(cf, &name, zone->size, tag);
    if (shm_zone == nullptr) {
        return nullptr;
    }

    if (shm_zone->data) {
        auto *key = (zlv_str_t *) ((u_char *) shm_zone->data + key_offset);

        zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "%V \"%V\" is already bound to key \"%V\"",
                           &cmd->name, &name, key);
        return nullptr;
    }

    shm_zone->init = init;
    shm_zone->data = data;

    return shm_zone;
}
