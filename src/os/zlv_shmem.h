// zlv_shmem.h -- named shared memory mappings at fixed addresses.
//
// Zones of one instance are mapped at the same address in every process so
// that pointers inside a zone stay valid everywhere.
#pragma once

#include "core/zlv_core.h"

struct zlv_shm_t {
    u_char      *addr;
    size_t       size;
    zlv_str_t    name;
    HANDLE       handle;
    zlv_log_t   *log;
    zlv_uint_t   exists;   // unsigned exists:1
};

zlv_int_t zlv_shm_alloc(zlv_shm_t *shm);
void zlv_shm_free(zlv_shm_t *shm);
zlv_int_t zlv_shm_remap(zlv_shm_t *shm, u_char *addr);
