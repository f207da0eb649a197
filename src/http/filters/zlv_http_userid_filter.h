// zlv_http_userid_filter.h -- the identifier sequences of the userid
// filter, shared by the module and its unit tests.
//
// The v2 sequence keeps its low byte and never drops below its start value,
// so a v2 identifier's last word is always recognisable; adding 0x100 after
// the top of the 32-bit range goes back to the start value.
#pragma once

#include "core/zlv_core.h"

constexpr uint32_t ZLV_HTTP_USERID_V1_START = 1;
constexpr uint32_t ZLV_HTTP_USERID_V2_START = 0x03030302;

constexpr uint32_t
zlv_http_userid_v1_next(uint32_t seq)
{
    return seq + 0x100;
}

constexpr uint32_t
zlv_http_userid_v2_next(uint32_t seq)
{
    uint32_t next = seq + 0x100;
    return next < ZLV_HTTP_USERID_V2_START ? ZLV_HTTP_USERID_V2_START : next;
}
