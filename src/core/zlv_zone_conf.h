// zlv_zone_conf.h -- the "zone=name:size" parameter of the directives that
// declare a keyed shared zone (limit_conn_zone, limit_req_zone, and their
// stream and mail twins), and the binding of the declaring directive's
// context to the zone.
//
// A zone is bound once: a second declaration of the same name is refused
// with the key the first one bound, which the caller's context holds at
// `key_offset` (the text of its key expression).
#pragma once

#include "core/zlv_core.h"

struct zlv_zone_conf_t {
    zlv_str_t name; // empty until a zone parameter was read
    size_t size;
};

// Reads `value` when it is a zone parameter. ZLV_DECLINED when it does not
// begin with "zone="; ZLV_OK with `zone` set; ZLV_ERROR after the message
// ("invalid zone size \"%V\"" without a ":" or with a bad size, "zone \"%V\"
// is too small" below eight pages).
zlv_int_t zlv_zone_conf_parse(zlv_conf_t *cf, const zlv_str_t *value, zlv_zone_conf_t *zone);

// Adds the zone read for `tag` and binds `data` with `init` to it. Null
// after the message when no zone parameter had a name ("\"%V\" must have
// \"zone\" parameter") or when the zone is bound already ("%V \"%V\" is
// already bound to key \"%V\"", with the key of the first binding).
zlv_shm_zone_t *zlv_zone_conf_bind(zlv_conf_t *cf, const zlv_command_t *cmd,
                                   const zlv_zone_conf_t *zone, void *tag,
                                   zlv_shm_zone_init_pt init, void *data, size_t key_offset);
