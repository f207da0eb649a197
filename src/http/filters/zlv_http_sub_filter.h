// zlv_http_sub_filter.h -- the search tables of the sub filter, shared by
// the module and its unit tests.
//
// With m the shortest search string's length, the strings are sorted by
// their byte at m - 1 so that a body byte picks the few strings that may end
// their first m bytes there (`index`), and `shift` says how far the scan may
// jump when no string has that byte near the end of its first m bytes.
#pragma once

#include "core/zlv_core.h"
#include "http/zlv_http.h"

struct zlv_http_sub_match_t {
    zlv_str_t match; // lower case
    zlv_http_complex_value_t *value;
};

struct zlv_http_sub_tables_t {
    zlv_uint_t min_match_len;
    zlv_uint_t max_match_len;

    u_char index[257];
    u_char shift[256];
};

// Sorts `match` (n entries, 1 to 255, none empty) in place and fills the
// tables from them.
void zlv_http_sub_init_tables(zlv_http_sub_tables_t *tables, zlv_http_sub_match_t *match,
                              zlv_uint_t n);
