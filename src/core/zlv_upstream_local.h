// zlv_upstream_local.h -- the local address an upstream connection is
// bound to (`proxy_bind` and its kin of HTTP and stream): the directive's
// slot and the address a request or session gets from it.
#pragma once

#include "core/zlv_core.h"
#include "core/zlv_script.h"

struct zlv_upstream_local_t {
    zlv_addr_t *addr;           // a literal address, or none
    zlv_complex_value_t *value; // an address built from variables, or none
    int transparent;
};

// `... address [transparent] | off` into a zlv_upstream_local_t pointer.
char *zlv_upstream_local_slot(zlv_conf_t *cf, zlv_command_t *cmd, void *conf,
                              zlv_script_index_pt index);

// The address to bind for the owner into *addr (none: not bound; a value
// that is no address is logged and not bound). ZLV_OK or ZLV_ERROR.
zlv_int_t zlv_upstream_local_addr(void *owner, const zlv_script_owner_t *ops,
                                  zlv_upstream_local_t *local, zlv_addr_t **addr);
