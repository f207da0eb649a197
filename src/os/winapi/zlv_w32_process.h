// zlv_w32_process.h -- the stand-in for processes: CreateProcessA,
// GetExitCodeProcess, TerminateProcess, the command line and setting
// environment variables. (GetModuleFileNameA is in zlv_w32_module.h,
// GetEnvironmentVariableA in zlv_w32_env.h.)
//
// The program only ever starts itself. The executable is opened once,
// before main runs (/proc/self/exe opened O_PATH), and a child is executed
// from that descriptor, so a binary replaced on disk meanwhile does not
// matter. The child runs in a session of its own with its standard streams
// on /dev/null, a clean signal mask and default signal dispositions; without
// handle inheritance no other descriptor of the parent reaches it, with it
// the inheritable ones do (SetHandleInformation).
//
// A process handle is a waitable object (zlv_w32_sync.h) holding the
// process's pidfd, which polls readable once the process has ended. The exit
// code is the child's exit status, or 128 + the signal for a child killed
// by one. The child is reaped when its exit code is first read after it
// ended, or when the handle is closed.
//
// The command line is one string with the Windows quoting rules (spaces
// and tabs separate arguments; double quotes group; backslashes are literal
// except before a double quote). GetCommandLineA gives the process's own
// arguments quoted that way, and CreateProcessA splits its command line
// back with the same rules, so a child started with the parent's command
// line gets the parent's arguments exactly. Only standard headers here.
#pragma once

#include "os/winapi/zlv_w32_sync.h"

#define DETACHED_PROCESS         0x00000008u
#define CREATE_NEW_PROCESS_GROUP 0x00000200u
#define CREATE_NO_WINDOW         0x08000000u

#define MAX_PATH 260

struct STARTUPINFOA {
    DWORD cb;
    char *lpReserved;
    char *lpDesktop;
    char *lpTitle;
    DWORD dwX;
    DWORD dwY;
    DWORD dwXSize;
    DWORD dwYSize;
    DWORD dwXCountChars;
    DWORD dwYCountChars;
    DWORD dwFillAttribute;
    DWORD dwFlags;
    WORD wShowWindow;
    WORD cbReserved2;
    BYTE *lpReserved2;
    HANDLE hStdInput;
    HANDLE hStdOutput;
    HANDLE hStdError;
};

struct PROCESS_INFORMATION {
    HANDLE hProcess;
    HANDLE hThread;
    DWORD dwProcessId;
    DWORD dwThreadId;
};

// Starts `app` (nullptr or the program's own module file name: the program
// itself; any other name: that file) with the arguments split from
// `cmdline`. `env` is a Windows environment block ("A=1\0B=2\0\0") or
// nullptr for the caller's environment; `cwd` nullptr keeps the directory.
// The creation flags are accepted and change nothing (there is no window);
// the start-up record's handles are not used. FALSE with the last error
// when the child could not be executed (it is then already gone).
BOOL CreateProcessA(const char *app, char *cmdline, SECURITY_ATTRIBUTES *process_sa,
                    SECURITY_ATTRIBUTES *thread_sa, BOOL inherit_handles, DWORD flags, void *env,
                    const char *cwd, STARTUPINFOA *si, PROCESS_INFORMATION *pi);

// A handle of a running process that is not the caller's child (a worker
// watching its master), good for waiting only: the access asked for must
// include SYNCHRONIZE, and GetExitCodeProcess and TerminateProcess on it
// fail with ERROR_ACCESS_DENIED. A pid that names no process fails with
// ERROR_INVALID_PARAMETER, as on Windows.
HANDLE OpenProcess(DWORD access, BOOL inherit, DWORD pid);

// STILL_ACTIVE (259) while the process runs.
BOOL GetExitCodeProcess(HANDLE process, DWORD *code);
// Kills the process (SIGKILL; its exit code reads 128 + 9). FALSE with
// ERROR_ACCESS_DENIED when it has ended already.
BOOL TerminateProcess(HANDLE process, UINT code);

// The process's own command line (quoted as above), kept for its lifetime.
char *GetCommandLineA(void);

// A null value removes the variable. Names are case-sensitive.
BOOL SetEnvironmentVariableA(const char *name, const char *value);

// Handle inheritance. A child started with inherit_handles TRUE receives,
// under their own numbers, the handles made inheritable here; one started
// without it receives none. What a process received from its parent is
// made close-on-exec when it starts, so nothing else is passed on. Only
// socket handles can be made inheritable (the flag is the descriptor's
// close-on-exec bit, cleared); other handles answer ERROR_NOT_SUPPORTED,
// a number that is no descriptor ERROR_INVALID_HANDLE.
#define HANDLE_FLAG_INHERIT 0x00000001u

BOOL SetHandleInformation(HANDLE h, DWORD mask, DWORD flags);

// --- the quoting rules, for the layer and its tests ---

// Writes argv quoted as one command line into buf (zero-terminated);
// returns its length, or the size needed (with the zero) when it does not
// fit, in which case buf holds nothing useful.
size_t w32_join_command_line(char *const *argv, char *buf, size_t size);
// Splits a command line into a heap block holding a null-ended argument
// array and the arguments; free() releases it. *argc gets the count.
// nullptr when out of memory.
char **w32_split_command_line(const char *cmdline, int *argc);
