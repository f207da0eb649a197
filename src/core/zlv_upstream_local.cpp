// zlv_upstream_local.cpp -- the shared bind address of upstream
// connections.
#include "core/zlv_upstream_local.h"

// Turns a bind directive into a zlv_upstream_local_t at configuration time and later yields the
// address for one request or session. A literal address is parsed once and shared by every owner,
// while a value with variables is compiled here and evaluated and parsed for each owner. The
// pointer in the configuration has three states: unset, null after "off", and a record. The
// duplicate check relies on the field starting as ZLV_CONF_UNSET_PTR.
char *
zlv_upstream_local_slot(zlv_conf_t *cf, zlv_command_t *cmd, void *conf, zlv_script_index_pt index)
{
    char *p = (char *) conf;

    auto **plocal = (zlv_upstream_local_t **) (p + cmd->offset);

    if (*plocal != ZLV_CONF_UNSET_PTR) {
        return (char *) "is duplicate";
    }

    auto *value = (zlv_str_t *) cf->args->elts;

    if (cf->args->nelts == 2 && zlv_strcmp(value[1].data, "off") == 0) {
        *plocal = nullptr;
        return ZLV_CONF_OK;
    }

    auto *local = (zlv_upstream_local_t *) zlv_pcalloc(cf->pool, sizeof(zlv_upstream_local_t));
    if (local == nullptr) {
        return ZLV_CONF_ERROR;
    }

    *plocal = local;

    // Text with variables has no address yet, so its syntax as an address is checked only when
    // zlv_upstream_local_addr evaluates it.
    if (zlv_script_variables_count(&value[1])) {
        auto *cv = (zlv_complex_value_t *) zlv_palloc(cf->pool, sizeof(zlv_complex_value_t));
        if (cv == nullptr) {
            return ZLV_CONF_ERROR;
        }

        zlv_compile_complex_value_t ccv;
        zlv_memzero(&ccv, sizeof(zlv_compile_complex_value_t));

        ccv.cf = cf;
        ccv.value = &value[1];
        ccv.complex_value = cv;
        ccv.variable_index = index;

        if (zlv_compile_complex_value(&ccv) != ZLV_OK) {
            return ZLV_CONF_ERROR;
        }

        local->value = cv;

    } else {
        local->addr = (zlv_addr_t *) zlv_palloc(cf->pool, sizeof(zlv_addr_t));
        if (local->addr == nullptr) {
            return ZLV_CONF_ERROR;
        }

        zlv_int_t rc = zlv_parse_addr_port(cf->pool, local->addr, value[1].data, value[1].len);

        switch (rc) {
        case ZLV_OK:
            local->addr->name = value[1];
            break;

        // ZLV_DECLINED means the text is not an address and gets its message here; other failures
        // end the configuration without one from this function.
        case ZLV_DECLINED:
            zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "invalid address \"%V\"", &value[1]);
            return ZLV_CONF_ERROR;

        default:
            return ZLV_CONF_ERROR;
        }
    }

    if (cf->args->nelts > 2) {
        if (zlv_strcmp(value[2].data, "transparent") == 0) {
            zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0,
                               "transparent proxying is not supported on this platform, ignored");

        } else {
            zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "invalid parameter \"%V\"", &value[2]);
            return ZLV_CONF_ERROR;
        }
    }

    return ZLV_CONF_OK;
}

// A literal is returned as the shared record, which callers must not alter; an evaluated one is
// allocated in the owner's pool and lives as long as that pool.
zlv_int_t
zlv_upstream_local_addr(void *owner, const zlv_script_owner_t *ops, zlv_upstream_local_t *local,
                        zlv_addr_t **addr)
{
    *addr = nullptr;

    if (local == nullptr || local == ZLV_CONF_UNSET_PTR) {
        return ZLV_OK;
    }

    if (local->value == nullptr) {
        *addr = local->addr;
        return ZLV_OK;
    }

    zlv_str_t val;

    if (zlv_script_complex_value(owner, ops, local->value, &val) != ZLV_OK) {
        return ZLV_ERROR;
    }

    // Variables that evaluate to nothing leave the connection unbound, without a log entry.
    if (val.len == 0) {
        return ZLV_OK;
    }

    zlv_pool_t *pool = ops->pool(owner);

    auto *a = (zlv_addr_t *) zlv_palloc(pool, sizeof(zlv_addr_t));
    if (a == nullptr) {
        return ZLV_ERROR;
    }

    zlv_int_t rc = zlv_parse_addr_port(pool, a, val.data, val.len);

    if (rc == ZLV_ERROR) {
        return ZLV_ERROR;
    }

    // Bad text costs the owner its binding but not the connection, whereas ZLV_ERROR above makes
    // the whole call fail.
    if (rc != ZLV_OK) {
        zlv_log_error(ZLV_LOG_ERR, ops->log(owner), 0, "invalid local address \"%V\"", &val);
        return ZLV_OK;
    }

    a->name = val;
    *addr = a;

    return ZLV_OK;
}
