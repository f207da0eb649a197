// zlv_upstream_zone.h -- the protocol-free upstream zone: the `zone`
// directive of an upstream block and the copy of the blocks' round-robin
// peer lists into a named shared zone, so that every worker sees one set of
// counters (connections, failures, weights) and saved TLS sessions.
//
// The HTTP and stream zone modules are thin users: their directive handler
// calls zlv_upstream_zone_add with the array of their upstream
// blocks, and the zone init walks those blocks in order.
// The process that lays the zone out (the master) copies each block's lists
// in and chains them; a worker attaching to the zone takes the chained
// copies in the same order instead of its own lists.
//
// A zone holds no code address and no pointer outside itself: every
// address, name and server text of a peer is copied in. It is never taken
// over by a reload, so every configuration load starts with fresh
// counters while the workers of the previous load finish on the old zone.
#pragma once

#include "core/zlv_core.h"
#include "core/zlv_upstream_round_robin.h"

// Where a protocol's upstream block keeps its zone and its primary list.
struct zlv_upstream_zone_layout_t {
    size_t shm_zone; // offset of the block's zlv_shm_zone_t pointer
    size_t data;     // offset of the block's balancer data (the list)
};

// The `zone name [size]` directive's arguments (`value` holds the directive
// name and one or two words): declares the zone for `tag` with `init` and
// `upstreams` (the protocol's array of pointers to its upstream
// blocks) as its data, never reused across loads. The zone, or none after the message
// ("invalid zone name \"%V\"", "invalid zone size \"%V\"", "zone \"%V\" is
// too small", or the core's own).
zlv_shm_zone_t *zlv_upstream_zone_add(zlv_conf_t *cf, zlv_str_t *value, zlv_uint_t nargs, void *tag,
                                      zlv_shm_zone_init_pt init, zlv_array_t *upstreams);

// The zone's init for the blocks of the array in `zone->data` (pointers
// to blocks laid out as `layout` says). ZLV_OK, or ZLV_ERROR when
// the zone has no room or (attaching) holds fewer lists than blocks.
zlv_int_t zlv_upstream_zone_init(zlv_shm_zone_t *zone, const zlv_upstream_zone_layout_t *layout);

// The copy of one list (and the backup behind a primary) into `shpool`,
// named by `name` (already in the zone); none when the zone has no room.
zlv_upstream_rr_peers_t *zlv_upstream_zone_copy_peers(zlv_slab_pool_t *shpool,
                                                      zlv_upstream_rr_peers_t *src,
                                                      zlv_str_t *name);
