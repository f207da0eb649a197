// zlv_proxy_protocol.h -- the PROXY protocol header that a load balancer
// puts in front of a client connection: reading versions 1 (a text line)
// and 2 (a binary block with type-length-value extensions), looking up the
// extensions by name, and writing a version 1 line towards a back end.
//
// The callers own the bytes: the reader parses what it is given, once, and
// does not wait for more; a header cut short is a broken one. What a header
// said is kept in the connection's pool as c->proxy_protocol; the realip
// modules and the PROXY protocol variables read it from there (the fields
// below and zlv_proxy_protocol_get_tlv are their whole interface).
#pragma once

#include "core/zlv_core.h"

// A version 1 line at its longest ("PROXY TCP6 " and two full IPv6 texts
// with their ports); also the room zlv_proxy_protocol_write needs.
#define ZLV_PROXY_PROTOCOL_V1_MAX_HEADER 107
#define ZLV_PROXY_PROTOCOL_MAX_HEADER    ZLV_PROXY_PROTOCOL_V1_MAX_HEADER

struct zlv_proxy_protocol_t {
    zlv_str_t src_addr; // address text without port, as the header gave it
    zlv_str_t dst_addr;
    uint16_t src_port;
    uint16_t dst_port;
    zlv_str_t tlvs; // the raw TLV bytes of a version 2 header; empty for version 1
};

// Parses the header at buf (up to last). The position just past it, with
// c->proxy_protocol set when the header carried addresses (UNKNOWN and
// version 2 headers of other commands, families or transports are skipped
// and leave it unset); null, after one error line, for a malformed header.
u_char *zlv_proxy_protocol_read(zlv_connection_t *c, u_char *buf, u_char *last);

// Writes a version 1 line for client connection c (the peer as source, the
// local address as destination) into buf; the position past it, or null
// when fewer than ZLV_PROXY_PROTOCOL_MAX_HEADER bytes of room are given or
// the local address cannot be learnt.
u_char *zlv_proxy_protocol_write(zlv_connection_t *c, u_char *buf, u_char *last);

// The value of the TLV that `name` names: "alpn", "authority", "unique_id",
// "ssl", "netns", "0x<hex type>", and the same forms after "ssl_" for the
// sub-TLVs of the SSL TLV ("ssl_version", "ssl_cn", "ssl_cipher",
// "ssl_sig_alg", "ssl_key_alg", "ssl_0x<hex>"), plus "ssl_verify", the
// SSL TLV's verify field as decimal text. ZLV_OK with value pointing into
// the stored TLV bytes (or at text in c's pool for ssl_verify);
// ZLV_DECLINED without a header, without such a TLV, or for an unknown
// name; ZLV_ERROR for damaged TLVs, a bad number or no memory.
zlv_int_t zlv_proxy_protocol_get_tlv(zlv_connection_t *c, zlv_str_t *name, zlv_str_t *value);
