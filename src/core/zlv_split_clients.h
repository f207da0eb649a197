// zlv_split_clients.h -- percentage splits of the 32-bit hash range, shared
// by the HTTP and stream split_clients modules.
//
// A part holds its share in hundredths of a percent while a block is read;
// zlv_split_clients_bounds then turns each share into the part's exclusive
// upper hash boundary, 0 marking the "*" part that takes the rest.
#pragma once

#include "core/zlv_core.h"

struct zlv_split_clients_part_t {
    uint32_t percent;
    zlv_variable_value_t value;
};

// "*" (share 0) or a percentage with at most two decimals, above 0.
// ZLV_OK or ZLV_ERROR.
zlv_int_t zlv_split_clients_share(const zlv_str_t *word, uint32_t *share);
// ZLV_OK, or ZLV_ERROR when the shares add up to more than 100%.
zlv_int_t zlv_split_clients_bounds(zlv_split_clients_part_t *parts, zlv_uint_t n);
// Reads the block of a `split_clients` directive into `parts` (made with
// room for 2) and turns the shares into boundaries. ZLV_CONF_OK, or
// ZLV_CONF_ERROR after the message ("invalid number of the split_clients
// parameters", "invalid percent value \"%V\"", "percent total is greater
// than 100%").
char *zlv_split_clients_parse(zlv_conf_t *cf, zlv_array_t *parts);
// The part whose stretch holds the MurmurHash2 of `text`, or none; only
// the n parts are looked at, so shares below 100% leave the top hashes in
// none. The debug line is "<proto> split: ..." under the `debug` mask.
zlv_split_clients_part_t *zlv_split_clients_pick(zlv_split_clients_part_t *parts, zlv_uint_t n,
                                                 const zlv_str_t *text, zlv_log_t *log,
                                                 zlv_uint_t debug, const char *proto);
