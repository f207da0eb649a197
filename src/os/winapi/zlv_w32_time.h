// zlv_w32_time.h -- the stand-ins for the Windows clock and calendar calls:
// system time as a FILETIME, time-zone information, the runtime library's
// 64-bit local and UTC conversions, and the millisecond tick count.
//
// FILETIME keeps its Windows meaning (100-ns units since 1601-01-01 UTC), so
// the platform code converts it with the published epoch difference.
// GetTickCount64 is the monotonic millisecond clock that timers run on (it
// never jumps when the wall clock is set). A test may install its own
// clocks; the stand-ins then read those instead of the system's.
#pragma once

#include <cstdint>
#include <ctime>

#include "os/winapi/zlv_w32_types.h"
#include "os/winapi/zlv_w32_file.h" // FILETIME and its 1970 offset

struct SYSTEMTIME {
    WORD wYear;
    WORD wMonth;
    WORD wDayOfWeek;
    WORD wDay;
    WORD wHour;
    WORD wMinute;
    WORD wSecond;
    WORD wMilliseconds;
};

struct TIME_ZONE_INFORMATION {
    LONG Bias; // minutes, UTC = local + Bias
    WCHAR StandardName[32];
    SYSTEMTIME StandardDate; // left zeroed: the transition rules are not reported
    LONG StandardBias;
    WCHAR DaylightName[32];
    SYSTEMTIME DaylightDate;
    LONG DaylightBias;
};

#define TIME_ZONE_ID_UNKNOWN  0
#define TIME_ZONE_ID_STANDARD 1
#define TIME_ZONE_ID_DAYLIGHT 2
#define TIME_ZONE_ID_INVALID  ((DWORD) 0xffffffff)

void GetSystemTimeAsFileTime(FILETIME *ft);
DWORD GetTimeZoneInformation(TIME_ZONE_INFORMATION *tzi);
ULONGLONG GetTickCount64(void);

// The runtime library's _localtime64_s / _gmtime64_s: 0 on success, else an
// errno value (the record is then set to all -1, as the runtime does).
int w32_localtime64_s(struct tm *tm, const int64_t *t);
int w32_gmtime64_s(struct tm *tm, const int64_t *t);

// Test support: replace the wall clock (a FILETIME value) and the tick
// count; a null function restores the system's clock. Install before other
// threads read the clock.
typedef ULONGLONG (*w32_clock_pt)(void);
void w32_time_set_clocks(w32_clock_pt filetime, w32_clock_pt tick);
