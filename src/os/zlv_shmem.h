// zlv_shmem.h -- named shared memory mappings at fixed addresses.
//
// Zones of one instance are mapped at the same address in every process so
// that pointers inside a zone stay valid everywhere. Each process places its
// mappings from one next-base address that starts at ZLV_SHM_BASE and grows
// by each placed mapping's size rounded up to the allocation granularity;
// the master and its workers map the same zones in the same order and so
// arrive at the same addresses. A mapping whose address is taken goes
// anywhere and leaves the next base where it was. The kernel name of a zone
// is "<zone name>_<instance tag>", so instances never share zones; a zone
// with a `generation` adds "_<generation>", so that a zone made anew by a
// reload never opens the previous load's zone of the same name, which the
// old workers still hold.
//
// Builds with the address sanitizer keep their shadow memory where the
// usual base lies, so those builds start higher up, in a range the
// sanitizer leaves free; the thread sanitizer takes both ranges and leaves
// only the low 512 GB to the program, so its builds start there. The
// arithmetic is the same.
#pragma once

#include "core/zlv_core.h"

struct zlv_shm_t {
    u_char *addr;
    size_t size;
    zlv_str_t name;
    HANDLE handle;
    zlv_log_t *log;
    zlv_uint_t exists;     // unsigned exists:1
    zlv_uint_t generation; // 0: the kernel name has none
};

#if defined(__SANITIZE_ADDRESS__)
#define ZLV_SHM_BASE ((uintptr_t) 0x547047e00000)
#elif defined(__SANITIZE_THREAD__)
#define ZLV_SHM_BASE ((uintptr_t) 0x4047e00000)
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZLV_SHM_BASE ((uintptr_t) 0x547047e00000)
#elif __has_feature(thread_sanitizer)
#define ZLV_SHM_BASE ((uintptr_t) 0x4047e00000)
#endif
#endif
#ifndef ZLV_SHM_BASE
#define ZLV_SHM_BASE ((uintptr_t) 0x47047e00000)
#endif

// Where the next mapping of this process is placed; only grows.
extern uintptr_t zlv_shm_next_base;

// Creates (or opens, setting `exists`) the zone's named mapping of `size`
// bytes and maps it; ZLV_OK or ZLV_ERROR (logged at alert).
zlv_int_t zlv_shm_alloc(zlv_shm_t *shm);
// Unmaps the view (when there is one) and closes the mapping.
void zlv_shm_free(zlv_shm_t *shm);
// Moves the view to `addr`; ZLV_OK or ZLV_ERROR (logged at alert; the zone
// is then left without a view, `addr` null, its handle still open).
zlv_int_t zlv_shm_remap(zlv_shm_t *shm, u_char *addr);
