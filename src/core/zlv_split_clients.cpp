// zlv_split_clients.cpp -- shares to hash boundaries and the run-time pick.
//
// Boundaries are computed in 64 bits and rounded down, so shares of 100%
// end at 4294967295 exclusive and the very top hashes fall in no part
// unless a "*" part catches them.
#include "core/zlv_split_clients.h"

// Turns a word into hundredths of a percent: "12.5%" loses its sign and is read with two decimals
// as 1250, while "*" gives 0.
zlv_int_t
zlv_split_clients_share(const zlv_str_t *word, uint32_t *share)
{
    if (word->len == 1 && word->data[0] == '*') {
        *share = 0;
        return ZLV_OK;
    }

    if (word->len < 2 || word->data[word->len - 1] != '%') {
        return ZLV_ERROR;
    }

    // Zero is refused as well as a malformed number, because a stored 0 means "*" and would take
    // the whole rest of the range.
    zlv_int_t n = zlv_atofp(word->data, word->len - 1, 2);
    if (n == ZLV_ERROR || n == 0) {
        return ZLV_ERROR;
    }

    // Anything above 100% fails the total check later; keep it from
    // wrapping in 32 bits on the way.
    *share = n > 10000 ? 10001 : (uint32_t) n;
    return ZLV_OK;
}

// Works in place, so it must run exactly once over a block: a second pass would read boundaries as
// shares. Shares of 5000 and 5000 become 2147483647 and 4294967294, each product being rounded
// down before it is added.
zlv_int_t
zlv_split_clients_bounds(zlv_split_clients_part_t *parts, zlv_uint_t n)
{
    uint64_t total = 0;
    uint32_t bound = 0;

    for (zlv_uint_t i = 0; i < n; i++) {
        if (parts[i].percent) {
            total += parts[i].percent;
            if (total > 10000) {
                return ZLV_ERROR;
            }
            // The product needs 64 bits. The smallest share, 1, still adds 429496, so a percentage
            // never ends up with the 0 that marks "*".
            bound += (uint32_t) ((uint64_t) parts[i].percent * 4294967295u / 10000);
            parts[i].percent = bound;

        } else {
            // Counts the range as used up, so a percentage listed after "*" fails the total check.
            total = 10000;
        }
    }

    return ZLV_OK;
}

namespace {

char *
zlv_split_clients_line(zlv_conf_t *cf, zlv_command_t *, void *conf)
{
    auto *parts = (zlv_array_t *) conf;
    zlv_str_t *value = (zlv_str_t *) cf->args->elts;

    if (cf->args->nelts < 2) {
        zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "invalid number of the split_clients parameters");
        return ZLV_CONF_ERROR;
    }

    auto *part = (zlv_split_clients_part_t *) zlv_array_push(parts);
    if (part == nullptr) {
        return ZLV_CONF_ERROR;
    }

    if (zlv_split_clients_share(&value[0], &part->percent) != ZLV_OK) {
        zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "invalid percent value \"%V\"", &value[0]);
        return ZLV_CONF_ERROR;
    }

    zlv_variable_value_set(&part->value, value[1].data, value[1].len);

    return ZLV_CONF_OK;
}

} // namespace

char *
zlv_split_clients_parse(zlv_conf_t *cf, zlv_array_t *parts)
{
    if (zlv_array_init(parts, cf->pool, 2, sizeof(zlv_split_clients_part_t)) != ZLV_OK) {
        return ZLV_CONF_ERROR;
    }

    // The parser state is restored before the result is looked at, so a failed block also leaves
    // the caller's context and handler in place.
    zlv_conf_t save = *cf;
    cf->ctx = parts;
    cf->handler = zlv_split_clients_line;
    cf->handler_data = parts;

    char *rv = zlv_conf_parse(cf, nullptr);

    *cf = save;

    if (rv != ZLV_CONF_OK) {
        return rv;
    }

    // Boundaries are running sums in the order of the lines, so they wait until the whole block is
    // read.
    if (zlv_split_clients_bounds((zlv_split_clients_part_t *) parts->elts, parts->nelts) != ZLV_OK)
    {
        zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "percent total is greater than 100%%");
        return ZLV_CONF_ERROR;
    }

    return ZLV_CONF_OK;
}

// Boundaries rise in order, so the first one above the hash decides. With 50% and "*", hash
// 2147483646 picks the first part and 2147483647 the second.
zlv_split_clients_part_t *
zlv_split_clients_pick(zlv_split_clients_part_t *parts, zlv_uint_t n, const zlv_str_t *text,
                       zlv_log_t *log, zlv_uint_t debug, const char *proto)
{
    uint32_t hash = zlv_murmur_hash2(text->data, text->len);

    for (zlv_uint_t i = 0; i < n; i++) {
        zlv_log_debug(debug, log, 0, "%s split: %uD %uD", proto, hash, parts[i].percent);

        if (parts[i].percent == 0 || hash < parts[i].percent) {
            return &parts[i];
        }
    }

    return nullptr;
}
