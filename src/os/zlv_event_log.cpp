// zlv_event_log.cpp -- the application event log writer.
//
// The source "zelva" is registered the Windows way (its registry entry names
// the system's generic message file, whose message 3299 shows the first
// insertion string), then one error event is reported with the text and
// eight absent strings. A registry failure ends the attempt silently: the
// caller has already written the message to the console.
#include "core/zlv_core.h"
#include "os/zlv_event_log.h"
#include "os/winapi/zlv_w32_eventlog.h"
#include "os/winapi/zlv_w32_module.h"

// Room behind the path for ":", a line end and the message.
#define ZLV_EVENT_LOG_PATH_MAX (ZLV_MAX_ERROR_STR - 50)

#define ZLV_EVENT_LOG_KEY \
    "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" ZLV_PROGRAM_NAME

#define ZLV_EVENT_LOG_ID 3299

void
zlv_event_log(zlv_err_t err, const char *fmt, ...)
{
    u_char text[ZLV_MAX_ERROR_STR];
    u_char *last = text + ZLV_MAX_ERROR_STR;
    u_char *p = text;
    va_list args;

    DWORD n = GetModuleFileNameA(nullptr, (char *) text, ZLV_EVENT_LOG_PATH_MAX);
    if (n != 0) {
        // A cut path is zero-terminated inside the returned count.
        u_char *end = (u_char *) memchr(text, '\0', n);
        p = end != nullptr ? end : text + n;
    }

    *p++ = ':';
    zlv_linefeed(p);

    va_start(args, fmt);
    p = zlv_vslprintf(p, last, fmt, args);
    va_end(args);

    if (err) {
        p = zlv_log_errno(p, last, err);
    }

    if (p > last - ZLV_LINEFEED_SIZE - 1) {
        p = last - ZLV_LINEFEED_SIZE - 1;
    }

    zlv_linefeed(p);
    *p = '\0';

    HKEY key;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, ZLV_EVENT_LOG_KEY, 0, nullptr, REG_OPTION_NON_VOLATILE,
                        KEY_SET_VALUE, nullptr, &key, nullptr)
        != ERROR_SUCCESS)
    {
        return;
    }

    static const char msgfile[] = "%SystemRoot%\\System32\\netmsg.dll";
    static_assert(sizeof(msgfile) - 1 == 32);

    if (RegSetValueExA(key, "EventMessageFile", 0, REG_EXPAND_SZ, (const BYTE *) msgfile,
                       sizeof(msgfile) - 1)
        != ERROR_SUCCESS)
    {
        RegCloseKey(key);
        return;
    }

    DWORD types = EVENTLOG_ERROR_TYPE;
    if (RegSetValueExA(key, "TypesSupported", 0, REG_DWORD, (const BYTE *) &types, sizeof(DWORD))
        != ERROR_SUCCESS)
    {
        RegCloseKey(key);
        return;
    }

    RegCloseKey(key);

    HANDLE ev = RegisterEventSourceA(nullptr, ZLV_PROGRAM_NAME);
    if (ev == nullptr) {
        return;
    }

    const char *msgs[9] = {(const char *) text};

    (void) ReportEventA(ev, EVENTLOG_ERROR_TYPE, 0, ZLV_EVENT_LOG_ID, nullptr, 9, 0, msgs, nullptr);

    (void) DeregisterEventSource(ev);
}
