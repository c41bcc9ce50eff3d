// Processes: CreateProcess from a Windows command line, waits, exit codes, termination, and
// the list of running processes.
//
// A command line is split into arguments by the Windows rules (those of CommandLineToArgvW and
// the C run time): blanks and tabs separate arguments; double quotes group; 2n backslashes
// before a quote give n backslashes and the quote delimits, 2n+1 give n backslashes and a
// literal quote; other backslashes are literal; "" inside a quoted part is a literal quote.
// The program name (the first argument) ends at the first blank or is quoted, without
// backslash rules. No shell is involved: the arguments reach the program as they are.
//
// The program is found through the path mapping (Paths.h; "NAME.exe" finds the file "NAME"):
// a name with a folder as it is; a bare name in the program's own folder, the current
// directory, then each folder of PATH.
//
// The process handle is a kernel object that is signalled when the child has ended, so
// WaitForSingleObject(hProcess, ms) waits for it. Exit code: the child's exit status;
// STILL_ACTIVE (259) while it runs; the code given to TerminateProcess when it was ended that
// way; 128 + the signal number when a signal ended it otherwise. Window-related settings (hidden,
// console flags) have no effect. Handles are not inherited (descriptors are opened close-on-exec);
// standard input, output and error are the parent's.
#pragma once

#include "platform/oleaut/WinTypes.h"
#include "platform/win/Handle.h" // CloseHandle, WaitForSingleObject

#include <string>
#include <string_view>
#include <vector>

constexpr DWORD DEBUG_PROCESS = 0x00000001;
constexpr DWORD CREATE_SUSPENDED = 0x00000004;
constexpr DWORD DETACHED_PROCESS = 0x00000008;
constexpr DWORD CREATE_NEW_CONSOLE = 0x00000010;
constexpr DWORD NORMAL_PRIORITY_CLASS = 0x00000020;
constexpr DWORD CREATE_NEW_PROCESS_GROUP = 0x00000200;
constexpr DWORD CREATE_UNICODE_ENVIRONMENT = 0x00000400;
constexpr DWORD CREATE_DEFAULT_ERROR_MODE = 0x04000000;
constexpr DWORD CREATE_NO_WINDOW = 0x08000000;
constexpr DWORD STARTF_USESHOWWINDOW = 0x00000001;
constexpr DWORD STARTF_USESTDHANDLES = 0x00000100;
constexpr WORD SW_HIDE = 0;
constexpr WORD SW_SHOWNORMAL = 1;
constexpr WORD SW_NORMAL = 1;
constexpr WORD SW_SHOWMINIMIZED = 2;
constexpr WORD SW_SHOWMAXIMIZED = 3;
constexpr WORD SW_SHOW = 5;
constexpr WORD SW_MINIMIZE = 6;
constexpr WORD SW_SHOWMINNOACTIVE = 7;
constexpr WORD SW_SHOWNA = 8;
constexpr WORD SW_RESTORE = 9;
constexpr WORD SW_SHOWDEFAULT = 10;
constexpr DWORD PROCESS_TERMINATE = 0x0001;
constexpr DWORD PROCESS_QUERY_INFORMATION = 0x0400;
constexpr DWORD PROCESS_VM_READ = 0x0010;
constexpr DWORD SYNCHRONIZE = 0x00100000;

struct STARTUPINFOA {
    DWORD cb;
    LPSTR lpReserved;
    LPSTR lpDesktop;
    LPSTR lpTitle;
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
    BYTE* lpReserved2;
    HANDLE hStdInput;
    HANDLE hStdOutput;
    HANDLE hStdError;
};
using STARTUPINFO = STARTUPINFOA;
using LPSTARTUPINFOA = STARTUPINFOA*;

struct PROCESS_INFORMATION {
    HANDLE hProcess;
    HANDLE hThread;
    DWORD dwProcessId;
    DWORD dwThreadId;
};
using LPPROCESS_INFORMATION = PROCESS_INFORMATION*;

// lpApplicationName, when given, names the program and lpCommandLine holds all arguments
// (its first one becoming the child's argv[0] as written); otherwise the first argument of
// lpCommandLine names the program. lpEnvironment: null for the current environment, or an
// ANSI block "NAME=value\0...\0\0". hThread is a second handle to the process object (there is
// no separate thread object); close both. FALSE with ERROR_FILE_NOT_FOUND (no such program),
// ERROR_ACCESS_DENIED (not executable), ERROR_BAD_EXE_FORMAT, ERROR_DIRECTORY (bad current
// directory) or ERROR_INVALID_PARAMETER (empty command, CREATE_SUSPENDED, DEBUG_PROCESS).
BOOL CreateProcessA(LPCSTR lpApplicationName, LPSTR lpCommandLine, void* lpProcessAttributes, void* lpThreadAttributes,
                    BOOL bInheritHandles, DWORD dwCreationFlags, LPVOID lpEnvironment, LPCSTR lpCurrentDirectory,
                    LPSTARTUPINFOA lpStartupInfo, LPPROCESS_INFORMATION lpProcessInformation);
BOOL GetExitCodeProcess(HANDLE hProcess, DWORD* lpExitCode);
// Ends the process (SIGKILL); its exit code becomes uExitCode. FALSE with ERROR_ACCESS_DENIED
// when it has already ended.
BOOL TerminateProcess(HANDLE hProcess, UINT uExitCode);
DWORD GetProcessId(HANDLE hProcess);
// Process ids of all running processes; *lpcbNeeded gets the bytes written.
BOOL EnumProcesses(DWORD* lpidProcess, DWORD cb, DWORD* lpcbNeeded);

inline BOOL CreateProcess(LPCSTR a, LPSTR c, void* pa, void* ta, BOOL i, DWORD f, LPVOID e, LPCSTR d, LPSTARTUPINFOA s,
                          LPPROCESS_INFORMATION p)
{
    return CreateProcessA(a, c, pa, ta, i, f, e, d, s, p);
}

namespace dcs::win
{

// Splits a Windows command line into arguments (rules above).
std::vector<std::string> CommandLineToArgv(std::string_view commandLine);
// Quotes one argument so that CommandLineToArgv gives it back unchanged.
std::string QuoteArgument(std::string_view arg);
// Joins arguments into a command line (each quoted as needed).
std::string BuildCommandLine(const std::vector<std::string>& args);
// The native file of a program name (rules above), or "" when none is found.
std::string FindProgram(std::string_view name);

// Starts a program with an argument vector (args[0] names the program, found with FindProgram).
// Returns the process handle (close it with CloseHandle) or null with GetLastError set.
HANDLE StartProcess(const std::vector<std::string>& args, std::string_view currentDirectory = {});

enum class RunStatus { Exited, TimedOut, NotStarted };
struct RunResult {
    RunStatus status;
    DWORD exitCode; // valid for Exited
    DWORD error;    // Win32 error for NotStarted
};
// Runs a program and waits at most timeoutMs (INFINITE for no limit). On a time-out the program
// keeps running unless killOnTimeout.
RunResult RunProgram(const std::vector<std::string>& args, DWORD timeoutMs, bool killOnTimeout = false,
                     std::string_view currentDirectory = {});

struct ProcessEntry {
    DWORD pid;
    std::string name;    // base name of the program file ("" when it cannot be read)
    std::string path;    // native program file ("" when it cannot be read)
    DWORD parentPid = 0; // the process that started it (0 when it cannot be read)
};
// The running processes (kernel threads left out), in process id order.
std::vector<ProcessEntry> ListProcesses();

} // namespace dcs::win
