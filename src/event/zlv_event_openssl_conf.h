// zlv_event_openssl_conf.h -- configuration words shared by the TLS server
// modules of every protocol.
#pragma once

#include "core/zlv_core.h"

// The arguments of `ssl_session_cache` ("off", "none", "builtin",
// "builtin:N", "shared:name:size") into the module's mode and zone (a zone
// owned by `tag`, with the session cache's init). ZLV_CONF_OK or
// ZLV_CONF_ERROR after "invalid session cache \"%V\"" or "session cache
// \"%V\" is too small".
char *zlv_ssl_session_cache_conf(zlv_conf_t *cf, zlv_int_t *builtin, zlv_shm_zone_t **shm_zone,
                                 void *tag);
