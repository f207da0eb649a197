// zlv_conf_access.cpp -- the directive setter of an access mode for files
// and directories that a module creates ("user:rw group:r all:r").
//
// Each word adds read (4) or read-and-write (6) rights for the user, the
// group or everybody. The owner gets read and write unless a "user:" word
// says otherwise, so "group:r" means 0640 and "user:r" means 0400.
//
// Subtle: the platform file layer may not apply the bits at all; the value
// is still checked strictly, so that a configuration stays portable.
#include "core/zlv_core.h"

char *
zlv_conf_set_access_slot(zlv_conf_t *cf, zlv_command_t *cmd, void *conf)
{
    auto *access = (zlv_uint_t *) ((char *) conf + cmd->offset);

    if (*access != ZLV_CONF_UNSET_UINT) {
        return (char *) "is duplicate";
    }

    auto *value = (zlv_str_t *) cf->args->elts;

    zlv_uint_t mode = 0;
    zlv_uint_t owner = 0600;

    for (zlv_uint_t i = 1; i < cf->args->nelts; i++) {
        u_char *p = value[i].data;
        size_t len = value[i].len;
        zlv_uint_t shift;

        if (len > 5 && zlv_strncmp(p, "user:", 5) == 0) {
            shift = 6;
            p += 5;
            len -= 5;
            owner = 0;

        } else if (len > 6 && zlv_strncmp(p, "group:", 6) == 0) {
            shift = 3;
            p += 6;
            len -= 6;

        } else if (len > 4 && zlv_strncmp(p, "all:", 4) == 0) {
            shift = 0;
            p += 4;
            len -= 4;

        } else {
            goto invalid;
        }

        if (len == 1 && p[0] == 'r') {
            mode |= 4 << shift;

        } else if (len == 2 && p[0] == 'r' && p[1] == 'w') {
            mode |= 6 << shift;

        } else {
            goto invalid;
        }

        continue;

    invalid:

        zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "invalid value \"%V\"", &value[i]);
        return ZLV_CONF_ERROR;
    }

    *access = mode | owner;

    return ZLV_CONF_OK;
}
