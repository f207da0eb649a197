// zlv_w32_eventlog.cpp -- event sources and ReportEventA over syslog(3).
//
// syslog keeps the identity pointer given to openlog, so each report opens
// the log with the source's own copy of the name and closes it again: the
// program's other syslog traffic goes over its own sockets, and nothing is
// left pointing into a freed source.
#include "os/winapi/zlv_w32_eventlog.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <syslog.h>

namespace {

// A registry key handle that is never dereferenced.
constexpr uintptr_t DUMMY_KEY = 0x7a6c764bu;

// The header has to stay the first member: the handle is made from its address, and source_close
// and source_from_handle cast that address back to the whole struct.
struct event_source_t {
    w32_object_t hdr;
    char *ident;
};

std::atomic<w32_eventlog_writer_pt> writer{nullptr};
// Keeps openlog, syslog and closelog together as one step, since the identity they share is
// process-wide and another thread's report could otherwise go out under the wrong name.
std::mutex syslog_lock;

BOOL
source_close(w32_object_t *obj)
{
    event_source_t *src = (event_source_t *) obj;
    free(src->ident);
    free(src);
    return TRUE;
}

event_source_t *
source_from_handle(HANDLE h)
{
    w32_object_t *obj = w32_object_from_handle(h);
    // The close function doubles as the type tag, so a handle to another kind of object is refused
    // before the cast.
    if (obj == nullptr || obj->close != source_close) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return (event_source_t *) obj;
}

int
priority_of(WORD type)
{
    switch (type) {
    case EVENTLOG_ERROR_TYPE:
    case EVENTLOG_AUDIT_FAILURE:
        return LOG_ERR;
    case EVENTLOG_WARNING_TYPE:
        return LOG_WARNING;
    case EVENTLOG_AUDIT_SUCCESS:
        return LOG_NOTICE;
    // Success, information and any unknown type end up here.
    default:
        return LOG_INFO;
    }
}

} // namespace

LONG
RegCreateKeyExA(HKEY key, const char *subkey, DWORD reserved, char *cls, DWORD options, REGSAM sam,
                void *security, HKEY *result, DWORD *disposition)
{
    if (result == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    *result = (HKEY) DUMMY_KEY;
    if (disposition != nullptr) {
        *disposition = REG_OPENED_EXISTING_KEY;
    }
    return ERROR_SUCCESS;
}

LONG
RegSetValueExA(HKEY key, const char *name, DWORD reserved, DWORD type, const BYTE *data, DWORD size)
{
    return ERROR_SUCCESS;
}

LONG
RegCloseKey(HKEY key)
{
    return ERROR_SUCCESS;
}

HANDLE
RegisterEventSourceA(const char *server, const char *source)
{
    if (source == nullptr || *source == '\0') {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }

    event_source_t *src = (event_source_t *) malloc(sizeof(event_source_t));
    char *ident = strdup(source);
    // Both allocations are checked at once; free accepts null, so whichever succeeded is released.
    if (src == nullptr || ident == nullptr) {
        free(src);
        free(ident);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }

    src->hdr.magic = W32_OBJECT_MAGIC;
    src->hdr.close = source_close;
    src->ident = ident;
    return w32_handle_from_object(&src->hdr);
}

BOOL
DeregisterEventSource(HANDLE source)
{
    // Checked first so that a handle of another kind is not closed through this call.
    if (source_from_handle(source) == nullptr) {
        return FALSE;
    }
    return CloseHandle(source);
}

BOOL
ReportEventA(HANDLE source, WORD type, WORD category, DWORD event_id, void *user_sid, WORD nstrings,
             DWORD data_size, const char **strings, void *raw_data)
{
    event_source_t *src = source_from_handle(source);
    if (src == nullptr) {
        return FALSE;
    }
    if (nstrings > 0 && strings == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }

    // One byte for the terminator, then each string's length plus one for a separator. This is an
    // upper bound, as line breaks only shrink: "ab\r\n" and "c" reserve 8 bytes and give "ab c", 4
    // characters and the terminator.
    size_t total = 1;
    for (WORD i = 0; i < nstrings; i++) {
        if (strings[i] != nullptr) {
            total += strlen(strings[i]) + 1;
        }
    }

    char *msg = (char *) malloc(total);
    if (msg == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }

    // Absent strings leave no trace; line breaks become single spaces and
    // trailing ones go.
    size_t n = 0;
    for (WORD i = 0; i < nstrings; i++) {
        if (strings[i] == nullptr) {
            continue;
        }
        // No second space after a string that ended in a line break or a space, and none at the
        // start of the message.
        if (n > 0 && msg[n - 1] != ' ') {
            msg[n++] = ' ';
        }
        for (const char *p = strings[i]; *p; p++) {
            if (*p == '\r' || *p == '\n') {
                if (n > 0 && msg[n - 1] != ' ') {
                    msg[n++] = ' ';
                }
            } else {
                msg[n++] = *p;
            }
        }
    }
    // This also trims ordinary spaces that the last strings brought themselves.
    while (n > 0 && msg[n - 1] == ' ') {
        n--;
    }
    msg[n] = '\0';

    int priority = priority_of(type);
    // Loaded once, so the null test and the call see the same pointer even if the writer is
    // swapped meanwhile.
    w32_eventlog_writer_pt w = writer.load();

    if (w != nullptr) {
        // The record only borrows its pointers: msg is freed right after the call, so a writer
        // that keeps the text must copy it. The strings are passed on unfiltered, null entries
        // included.
        w32_event_record_t ev = {src->ident, type, event_id, nstrings, strings, priority, msg};
        w(&ev);

    } else {
        std::lock_guard<std::mutex> guard(syslog_lock);
        openlog(src->ident, LOG_PID, LOG_USER);
        // The fixed format keeps percent signs in the message literal.
        syslog(priority, "%s", msg);
        closelog();
    }

    free(msg);
    return TRUE;
}

void
w32_eventlog_set_writer(w32_eventlog_writer_pt w)
{
    // A report that has already loaded the previous writer may still call it after this returns.
    writer.store(w);
}
