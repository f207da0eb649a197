// zlv_w32_version.h -- the stand-in for GetVersionExA.
//
// The system answers as an NT platform whose major, minor and build numbers
// are those of the running Linux kernel (6.1.x reports 6, 1, x); the
// service-pack text carries the kernel's build description. The extended
// record is filled when its size is given in dwOSVersionInfoSize, the basic
// one when that size is the basic record's; any other size fails with
// ERROR_INSUFFICIENT_BUFFER. Only standard headers here.
#pragma once

#include "os/winapi/zlv_w32_types.h"

#define VER_PLATFORM_WIN32s        0
#define VER_PLATFORM_WIN32_WINDOWS 1
#define VER_PLATFORM_WIN32_NT      2

#define VER_NT_WORKSTATION       1
#define VER_NT_DOMAIN_CONTROLLER 2
#define VER_NT_SERVER            3

struct OSVERSIONINFOA {
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    char szCSDVersion[128];
};

struct OSVERSIONINFOEXA {
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    char szCSDVersion[128];
    WORD wServicePackMajor;
    WORD wServicePackMinor;
    WORD wSuiteMask;
    BYTE wProductType;
    BYTE wReserved;
};

static_assert(sizeof(OSVERSIONINFOA) == 148, "documented layout");
static_assert(sizeof(OSVERSIONINFOEXA) == 156, "documented layout");

// Takes either record (cast the extended one); see above.
BOOL GetVersionExA(OSVERSIONINFOA *info);
