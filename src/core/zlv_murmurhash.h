// zlv_murmurhash.h -- MurmurHash2 (32-bit) with the seed 0, the hash that
// split_clients uses to put clients into buckets.
//
// The value is part of the configuration's meaning (which bucket a client
// lands in), so it must match the published algorithm bit for bit on every
// machine: blocks are read little-endian whatever the host order and
// alignment of the data.
#pragma once

#include "core/zlv_core.h"

uint32_t zlv_murmur_hash2(const u_char *data, size_t len);
