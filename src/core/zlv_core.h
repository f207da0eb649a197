// zlv_core.h -- result codes, the forward names of the shared records and
// the core headers in dependency order.
//
// Code of every subsystem includes this one header; a header of an area
// declares only that area's records and functions.
#pragma once

#include "core/zlv_config.h"

struct zlv_module_t;
struct zlv_conf_t;
struct zlv_cycle_t;
struct zlv_pool_t;
struct zlv_chain_t;
struct zlv_log_t;
struct zlv_open_file_t;
struct zlv_command_t;
struct zlv_file_t;
struct zlv_buf_t;
struct zlv_array_t;
struct zlv_listening_t;
struct zlv_path_t;
struct zlv_temp_file_t;
struct zlv_event_t;
struct zlv_event_aio_t;
struct zlv_connection_t;
struct zlv_thread_task_t;
struct zlv_ssl_t;
struct zlv_proxy_protocol_t;
struct zlv_ssl_connection_t;
struct zlv_udp_connection_t;

typedef void (*zlv_event_handler_pt)(zlv_event_t *ev);
typedef void (*zlv_connection_handler_pt)(zlv_connection_t *c);

// Result codes: nothing in the system unwinds; every step that can fail says so.
#define ZLV_OK       0
#define ZLV_ERROR    -1
#define ZLV_AGAIN    -2
#define ZLV_BUSY     -3
#define ZLV_DONE     -4
#define ZLV_DECLINED -5
#define ZLV_ABORT    -6

#define LF   (u_char) '\n'
#define CR   (u_char) '\r'
#define CRLF "\r\n"

#include "os/zlv_os.h"
#include "core/zlv_queue.h"
#include "core/zlv_rbtree.h"
#include "core/zlv_radix_tree.h"
#include "core/zlv_string.h"
#include "core/zlv_parse.h"
#include "core/zlv_encode.h"
#include "core/zlv_palloc.h"
#include "core/zlv_buf.h"
#include "core/zlv_array.h"
#include "core/zlv_list.h"
#include "core/zlv_inet.h"
#include "os/zlv_files.h"
#include "core/zlv_hash.h"
#include "core/zlv_file.h"
#include "core/zlv_crc32.h"
#include "core/zlv_murmurhash.h"
#include "core/zlv_md5.h"
#include "core/zlv_sha1.h"
#include "core/zlv_times.h"
#include "core/zlv_cpuinfo.h"
#include "core/zlv_spinlock.h"
#include "core/zlv_rwlock.h"
#include "core/zlv_shmtx.h"
#include "core/zlv_slab.h"
#include "core/zlv_log.h"
#include "core/zlv_conf_file.h"
#include "core/zlv_module.h"
#include "core/zlv_cycle.h"
#include "core/zlv_connection.h"
#include "core/zlv_regex.h"
#include "core/zlv_open_file_cache.h"
