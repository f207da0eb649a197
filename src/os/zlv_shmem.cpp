// zlv_shmem.cpp -- shared zones as named mappings of the paging file.
//
// The mapping is created with the zone's size and then a view of exactly
// that size is made, so a zone never gets a view shorter than it believes:
// an existing object of another size of the same name (left by another
// configuration) makes the view fail instead of handing out a short one.
// The kernel name is needed only for creating the object; its buffer is
// given back once the messages that name it are written.
#include "core/zlv_core.h"
#include "os/zlv_os_init.h"
#include "os/winapi/zlv_w32_file.h"

uintptr_t zlv_shm_next_base = ZLV_SHM_BASE;

zlv_int_t
zlv_shm_alloc(zlv_shm_t *shm)
{
    // "_", the tag of at most 11 characters, "_" and the generation, and
    // the terminating zero.
    u_char *name =
        (u_char *) zlv_alloc(shm->name.len + 3 + ZLV_INT32_LEN + ZLV_INT64_LEN, shm->log);
    if (name == nullptr) {
        return ZLV_ERROR;
    }

    if (shm->generation) {
        (void) zlv_sprintf(name, "%V_%s_%ui%Z", &shm->name, zlv_unique, shm->generation);
    } else {
        (void) zlv_sprintf(name, "%V_%s%Z", &shm->name, zlv_unique);
    }

    zlv_set_errno(0);

    shm->handle = CreateFileMappingA(
        INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, (DWORD) ((uint64_t) shm->size >> 32),
        (DWORD) ((uint64_t) shm->size & 0xffffffff), (const char *) name);

    if (shm->handle == nullptr) {
        zlv_log_error(ZLV_LOG_ALERT, shm->log, zlv_errno, "CreateFileMapping(%uz, %s) failed",
                      shm->size, name);
        zlv_free(name);
        return ZLV_ERROR;
    }

    zlv_free(name);

    if (zlv_errno == ERROR_ALREADY_EXISTS) {
        shm->exists = 1;
    }

    u_char *base = (u_char *) zlv_shm_next_base;

    shm->addr = (u_char *) MapViewOfFileEx(shm->handle, FILE_MAP_WRITE, 0, 0, shm->size, base);

    if (shm->addr != nullptr) {
        zlv_shm_next_base += zlv_align(shm->size, zlv_allocation_granularity);
        return ZLV_OK;
    }

    zlv_log_debug(ZLV_LOG_DEBUG_CORE, shm->log, zlv_errno,
                  "MapViewOfFileEx(%uz, %p) of file mapping \"%V\" failed, "
                  "retry without a base address",
                  shm->size, base, &shm->name);

    shm->addr = (u_char *) MapViewOfFileEx(shm->handle, FILE_MAP_WRITE, 0, 0, shm->size, nullptr);

    if (shm->addr != nullptr) {
        return ZLV_OK;
    }

    zlv_log_error(ZLV_LOG_ALERT, shm->log, zlv_errno,
                  "MapViewOfFile(%uz) of file mapping \"%V\" failed", shm->size, &shm->name);

    if (CloseHandle(shm->handle) == 0) {
        zlv_log_error(ZLV_LOG_ALERT, shm->log, zlv_errno,
                      "CloseHandle() of file mapping \"%V\" failed", &shm->name);
    }

    shm->handle = nullptr;
    return ZLV_ERROR;
}

zlv_int_t
zlv_shm_remap(zlv_shm_t *shm, u_char *addr)
{
    if (UnmapViewOfFile(shm->addr) == 0) {
        zlv_log_error(ZLV_LOG_ALERT, shm->log, zlv_errno,
                      "UnmapViewOfFile(%p) of file mapping \"%V\" failed", shm->addr, &shm->name);
        return ZLV_ERROR;
    }

    shm->addr = (u_char *) MapViewOfFileEx(shm->handle, FILE_MAP_WRITE, 0, 0, shm->size, addr);

    if (shm->addr != nullptr) {
        return ZLV_OK;
    }

    zlv_log_error(ZLV_LOG_ALERT, shm->log, zlv_errno,
                  "MapViewOfFileEx(%uz, %p) of file mapping \"%V\" failed", shm->size, addr,
                  &shm->name);

    return ZLV_ERROR;
}

void
zlv_shm_free(zlv_shm_t *shm)
{
    // A failed remap leaves no view but still the handle, which must go so
    // that the name does not outlive the zone.
    if (shm->addr != nullptr && UnmapViewOfFile(shm->addr) == 0) {
        zlv_log_error(ZLV_LOG_ALERT, shm->log, zlv_errno,
                      "UnmapViewOfFile(%p) of file mapping \"%V\" failed", shm->addr, &shm->name);
    }

    shm->addr = nullptr;

    if (shm->handle != nullptr && CloseHandle(shm->handle) == 0) {
        zlv_log_error(ZLV_LOG_ALERT, shm->log, zlv_errno,
                      "CloseHandle() of file mapping \"%V\" failed", &shm->name);
    }

    shm->handle = nullptr;
}
