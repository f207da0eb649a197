// zlv_w32_eventlog.h -- the application event log and the few registry
// calls that register an event source, over syslog(3).
//
// An event source is a syslog identity: RegisterEventSourceA remembers the
// source name, ReportEventA writes one syslog message under it (facility
// user, with the process id), made of the insertion strings joined by
// spaces; CR LF line breaks inside become spaces, so one event is one line.
// The registry has nothing to hold on this platform: creating a key and
// setting a value succeed and store nothing. Only standard headers here.
#pragma once

#include "os/winapi/zlv_w32_types.h"

typedef void *HKEY;
typedef uint32_t REGSAM;

#define HKEY_LOCAL_MACHINE ((HKEY) (uintptr_t) 0x80000002u)

#define KEY_QUERY_VALUE         0x0001u
#define KEY_SET_VALUE           0x0002u
#define KEY_ALL_ACCESS          0xf003fu
#define REG_OPTION_NON_VOLATILE 0x00000000u
#define REG_CREATED_NEW_KEY     0x00000001u
#define REG_OPENED_EXISTING_KEY 0x00000002u

#define REG_SZ        1
#define REG_EXPAND_SZ 2
#define REG_DWORD     4

#define EVENTLOG_SUCCESS          0x0000
#define EVENTLOG_ERROR_TYPE       0x0001
#define EVENTLOG_WARNING_TYPE     0x0002
#define EVENTLOG_INFORMATION_TYPE 0x0004
#define EVENTLOG_AUDIT_SUCCESS    0x0008
#define EVENTLOG_AUDIT_FAILURE    0x0010

LONG RegCreateKeyExA(HKEY key, const char *subkey, DWORD reserved, char *cls, DWORD options,
                     REGSAM sam, void *security, HKEY *result, DWORD *disposition);
LONG RegSetValueExA(HKEY key, const char *name, DWORD reserved, DWORD type, const BYTE *data,
                    DWORD size);
LONG RegCloseKey(HKEY key);

// nullptr with ERROR_INVALID_PARAMETER for a missing name.
HANDLE RegisterEventSourceA(const char *server, const char *source);
BOOL DeregisterEventSource(HANDLE source);
// Writes one event; the event id, category, user and raw data are not kept.
BOOL ReportEventA(HANDLE source, WORD type, WORD category, DWORD event_id, void *user_sid,
                  WORD nstrings, DWORD data_size, const char **strings, void *raw_data);

// Test support: a writer that receives every event instead of syslog; null
// restores syslog. `line` is the text syslog would get.
struct w32_event_record_t {
    const char *source;
    WORD type;
    DWORD event_id;
    WORD nstrings;
    const char **strings;
    int priority; // the syslog priority
    const char *line;
};
typedef void (*w32_eventlog_writer_pt)(const w32_event_record_t *ev);
void w32_eventlog_set_writer(w32_eventlog_writer_pt writer);
