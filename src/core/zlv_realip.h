// zlv_realip.h -- the `set_real_ip_from` word of the realip modules (HTTP,
// mail, stream): an address, a CIDR network or a host name.
#pragma once

#include "core/zlv_core.h"

// Adds the directive's argument to *from (made with room for 2 when none):
// ZLV_CONF_OK or ZLV_CONF_ERROR after the message ("low address bits of %V
// are meaningless" is only a warning; "%s in set_real_ip_from \"%V\"" for
// a name that does not resolve).
char *zlv_conf_real_ip_from(zlv_conf_t *cf, zlv_array_t **from);

// The address of the PROXY protocol header of a connection from a
// trusted network in `from`, with the header's source port, and its text
// without port in c->pool: ZLV_OK, ZLV_DECLINED (no list, no header, an
// untrusted peer or no address in the header) or ZLV_ERROR.
zlv_int_t zlv_realip_proxy_addr(zlv_connection_t *c, zlv_array_t *from, zlv_addr_t *addr,
                                zlv_str_t *text);
