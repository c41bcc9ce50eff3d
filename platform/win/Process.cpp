/*
 * Starts, watches, ends and lists Linux processes behind the Win32 process calls. A command line
 * is split into arguments, the program is looked up and posix_spawn starts it; the pid then lives
 * in a kernel object whose handle goes to the caller. One detached thread per child collects the
 * exit status and signals that object, so exit code queries read object state and never call
 * waitpid themselves. The wait lock guards that state. The process list is read from /proc and
 * does not use these objects.
 */
#include "platform/win/Process.h"

#include "platform/win/Environment.h"
#include "platform/win/FileSupport.h"
#include "platform/win/Handle.h"
#include "platform/win/Paths.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace dcs::win
{
namespace
{

// The caller's handle and the reaper thread each hold a reference, so the thread can still store
// the result after an early CloseHandle. pid_ and pidfd_ stay fixed after construction; exited_,
// terminated_ and both codes are used only under the wait lock.
class ProcessObject : public KernelObject
{
  public:
    ProcessObject(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
    ~ProcessObject() override
    {
        if (pidfd_ >= 0) close(pidfd_);
    }
    // exited_ goes from false to true once and is never reset, so the object stays signalled after
    // the child has ended.
    bool IsSignaledLocked() const override { return exited_; }

    pid_t Pid() const { return pid_; }

    // Runs on the reaper thread: waits for the child and publishes its end.
    void Reap()
    {
        // Wait without reaping, so that the pid stays ours while Terminate holds the wait lock.
        siginfo_t info;
        // WNOWAIT leaves the ended child as a zombie, which keeps its pid reserved. The long wait
        // happens outside the lock, as it would otherwise block Terminate and ExitCode while the
        // child runs.
        while (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
        }
        std::lock_guard<std::mutex> lock(WaitLock());
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        // A child that exits by itself keeps its own status even if Terminate was called just
        // before. Death by signal gives the Terminate code if there is one; otherwise SIGSEGV
        // (11), for example, gives 139.
        if (WIFEXITED(status))
            exitCode_ = static_cast<DWORD>(WEXITSTATUS(status));
        else if (WIFSIGNALED(status))
            exitCode_ = terminated_ ? terminateCode_ : 128u + static_cast<DWORD>(WTERMSIG(status));
        // Set after exitCode_ and before the notification, under the same lock, so a woken waiter
        // finds the code in place.
        exited_ = true;
        NotifyAllLocked();
    }

    bool ExitCode(DWORD& code) const
    {
        std::lock_guard<std::mutex> lock(WaitLock());
        code = exited_ ? exitCode_ : STILL_ACTIVE;
        return true;
    }

    bool Terminate(UINT code)
    {
        std::lock_guard<std::mutex> lock(WaitLock());
        if (exited_) return false;
        // The reaper reaps only with the wait lock held, so the pid cannot have been reused.
        if (!terminated_) {
            // The first code wins: a second call sends the signal again but leaves the exit code
            // alone.
            terminated_ = true;
            terminateCode_ = code;
        }
        // pidfd_ is negative where the kernel could not supply one; kill by pid then does the
        // work, as it does when the pidfd call fails.
        if (pidfd_ >= 0 && syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0) == 0) return true;
        return kill(pid_, SIGKILL) == 0;
    }

  private:
    pid_t pid_;
    int pidfd_;
    bool exited_ = false;
    bool terminated_ = false;
    DWORD exitCode_ = STILL_ACTIVE;
    DWORD terminateCode_ = 0;
};

// The dynamic_cast turns down handles of other kernel object types. The error is set here, so
// callers just return on null.
ProcessObject* AsProcess(HANDLE h)
{
    auto* p = dynamic_cast<ProcessObject*>(FromHandle(h));
    if (!p) SetLastError(ERROR_INVALID_HANDLE);
    return p;
}

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

// The regular file test matters because folders usually carry the execute bit too and would pass
// access. stat follows symbolic links, so a link to a program counts.
bool IsExecutableFile(const std::string& native)
{
    struct stat st;
    return stat(native.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(native.c_str(), X_OK) == 0;
}

// Spawns the program; the handle or null with GetLastError.
HANDLE Spawn(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& env,
             std::string_view currentDirectory)
{
    // The pointers refer into args and env, which must stay unchanged until posix_spawn returns.
    // Both arrays need the closing null pointer.
    std::vector<char*> argv, envp;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : env)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    std::string cwd;
    if (!currentDirectory.empty()) {
        cwd = ToNativePath(currentDirectory);
        struct stat st;
        // Checked up front to give a distinct error: a failed chdir in the child would come back
        // from posix_spawn as ENOENT, for example, and look like a missing program.
        if (stat(cwd.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            posix_spawn_file_actions_destroy(&actions);
            SetLastError(ERROR_DIRECTORY);
            return nullptr;
        }
        posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    }
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    // Ignored signals and the signal mask survive an exec. Without this reset, a parent that
    // ignores SIGPIPE would start children that ignore it too.
    for (int s : {SIGPIPE, SIGCHLD, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2})
        sigaddset(&defaults, s);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = 0;
    int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        SetLastError(rc == ENOENT ? ERROR_FILE_NOT_FOUND : detail::ErrorFromErrno(rc));
        return nullptr;
    }
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd >= 0) fcntl(pidfd, F_SETFD, FD_CLOEXEC);
    auto* obj = new ProcessObject(pid, pidfd);
    // Taken before the thread starts. If the thread took it itself, the caller could close the
    // handle first and drop the last reference.
    obj->AddRef(); // the reaper's reference
    std::thread([obj] {
        obj->Reap();
        obj->Release();
    }).detach();
    return ToHandle(obj);
}

// Picks the error when FindProgram finds nothing. A name with a folder or drive whose file exists
// has failed the executable test, so access is denied; a bare name always reports file not found.
std::string ResolveOrFail(std::string_view name)
{
    std::string program = FindProgram(name);
    if (program.empty()) {
        std::string native = name.find_first_of("\\/:") != std::string_view::npos ? ToNativePath(name) : "";
        struct stat st;
        SetLastError(!native.empty() && stat(native.c_str(), &st) == 0 ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND);
    }
    return program;
}

} // namespace

// Example: the line prog a\"b "c d" gives prog, then a"b, then c d. A line that is empty or all
// blanks gives no arguments, not one empty argument.
std::vector<std::string> CommandLineToArgv(std::string_view cmd)
{
    std::vector<std::string> args;
    size_t i = 0;
    while (i < cmd.size() && IsBlank(cmd[i]))
        ++i;
    if (i >= cmd.size()) return args;
    // The program name: quoted or up to the first blank, backslashes literal.
    std::string prog;
    if (cmd[i] == '"') {
        ++i;
        while (i < cmd.size() && cmd[i] != '"')
            prog += cmd[i++];
        // An unclosed quote takes the rest of the line as the program name.
        if (i < cmd.size()) ++i;
    } else {
        while (i < cmd.size() && !IsBlank(cmd[i]))
            prog += cmd[i++];
    }
    args.push_back(std::move(prog));
    for (;;) {
        while (i < cmd.size() && IsBlank(cmd[i]))
            ++i;
        if (i >= cmd.size()) break;
        std::string arg;
        bool quoted = false;
        while (i < cmd.size()) {
            char c = cmd[i];
            if (IsBlank(c) && !quoted) break;
            if (c == '\\') {
                size_t n = 0;
                while (i < cmd.size() && cmd[i] == '\\') {
                    ++n;
                    ++i;
                }
                // Three backslashes before a quote: 3 / 2 = 1 is kept and the odd one makes the
                // quote literal. With two, one is kept and the quote stays at i for the next pass
                // to treat as a delimiter.
                if (i < cmd.size() && cmd[i] == '"') {
                    arg.append(n / 2, '\\');
                    if (n % 2) {
                        arg += '"';
                        ++i;
                    }
                } else {
                    arg.append(n, '\\');
                }
                continue;
            }
            if (c == '"') {
                if (quoted && i + 1 < cmd.size() && cmd[i + 1] == '"') {
                    arg += '"'; // "" inside quotes
                    i += 2;
                    continue;
                }
                // Quotes may open and close in mid-argument: a"b c"d is the single argument ab cd.
                // A lone "" leaves arg empty, and it is still pushed.
                quoted = !quoted;
                ++i;
                continue;
            }
            arg += c;
            ++i;
        }
        args.push_back(std::move(arg));
    }
    return args;
}

// Holds back each run of backslashes until the next character is known, since only a following
// quote changes their meaning. One backslash before a quote becomes 1 * 2 + 1 = 3. An empty
// argument becomes "", or it would vanish when split again.
std::string QuoteArgument(std::string_view arg)
{
    if (!arg.empty() && arg.find_first_of(" \t\"") == std::string_view::npos) return std::string(arg);
    std::string out = "\"";
    size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            out.append(backslashes * 2 + 1, '\\');
        } else {
            out.append(backslashes, '\\');
        }
        backslashes = 0;
        out += c;
    }
    // The closing quote comes next, so trailing backslashes are doubled; otherwise the last one
    // would escape it.
    out.append(backslashes * 2, '\\');
    out += '"';
    return out;
}

std::string BuildCommandLine(const std::vector<std::string>& args)
{
    std::string out;
    for (size_t i = 0; i < args.size(); ++i) {
        if (i) out += ' ';
        if (i == 0 && args[0].find_first_of(" \t") == std::string::npos && args[0].find('"') == std::string::npos &&
            !args[0].empty())
            out += args[0];
        else if (i == 0)
            out += "\"" + args[0] + "\""; // the program name takes no backslash rules
        else
            out += QuoteArgument(args[i]);
    }
    return out;
}

std::string FindProgram(std::string_view name)
{
    if (name.empty()) return {};
    if (name.find_first_of("\\/:") != std::string_view::npos) {
        std::string native = ToNativePath(name);
        return IsExecutableFile(native) ? native : std::string();
    }
    std::vector<std::string> dirs;
    std::string self = ProgramPath();
    size_t slash = self.rfind('/');
    if (slash != std::string::npos) dirs.push_back(self.substr(0, slash));
    dirs.push_back(".");
    if (auto path = GetEnv("PATH")) {
        size_t p = 0;
        while (p <= path->size()) {
            size_t q = path->find(':', p);
            if (q == std::string::npos) q = path->size();
            // Empty parts are skipped: "/bin::/usr/bin" adds two folders. By POSIX an empty part
            // means the current directory, which is already in the list.
            if (q > p) dirs.push_back(path->substr(p, q - p));
            p = q + 1;
        }
    }
    for (const auto& d : dirs) {
        std::string native = ToNativePath(d + "/" + std::string(name));
        if (IsExecutableFile(native)) return native;
    }
    return {};
}

HANDLE StartProcess(const std::vector<std::string>& args, std::string_view currentDirectory)
{
    if (args.empty() || args[0].empty()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::string program = ResolveOrFail(args[0]);
    if (program.empty()) return nullptr;
    std::vector<std::string> argv = args;
    argv[0] = program;
    return Spawn(program, argv, EnvironmentSnapshot(), currentDirectory);
}

RunResult RunProgram(const std::vector<std::string>& args, DWORD timeoutMs, bool killOnTimeout,
                     std::string_view currentDirectory)
{
    HANDLE h = StartProcess(args, currentDirectory);
    if (!h) return RunResult{RunStatus::NotStarted, 0, GetLastError()};
    RunResult r{RunStatus::Exited, 0, 0};
    if (WaitForSingleObject(h, timeoutMs) == WAIT_TIMEOUT) {
        r.status = RunStatus::TimedOut;
        if (killOnTimeout) {
            TerminateProcess(h, 1);
            // Waits until the reaper has published the end, so the child is gone on return. The
            // status stays TimedOut and exitCode stays 0.
            WaitForSingleObject(h, INFINITE);
        }
    } else {
        GetExitCodeProcess(h, &r.exitCode);
    }
    CloseHandle(h);
    return r;
}

std::vector<ProcessEntry> ListProcesses()
{
    std::vector<ProcessEntry> list;
    DIR* d = opendir("/proc");
    if (!d) return list;
    while (struct dirent* e = readdir(d)) {
        char* end = nullptr;
        unsigned long pid = std::strtoul(e->d_name, &end, 10);
        // Process folders have all-digit names; for others, such as "self", strtoul stops at a
        // non-digit and *end is not zero.
        if (!end || *end || pid == 0) continue;
        std::string base = "/proc/" + std::string(e->d_name);
        ProcessEntry entry{static_cast<DWORD>(pid), {}, {}, 0};
        char buf[4096];
        // "pid (name) state ppid ...": the name may hold blanks and parentheses, so read after the last ')'.
        if (int fd = open((base + "/stat").c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
            const ssize_t m = read(fd, buf, sizeof buf - 1);
            close(fd);
            if (m > 0) {
                buf[m] = '\0';
                // In "42 (a) b) S 1" the last parenthesis is the one before S, which gives state S
                // and parent 1.
                if (const char* close = std::strrchr(buf, ')')) {
                    char state = 0;
                    unsigned long ppid = 0;
                    if (std::sscanf(close + 1, " %c %lu", &state, &ppid) == 2)
                        entry.parentPid = static_cast<DWORD>(ppid);
                }
            }
        }
        ssize_t n = readlink((base + "/exe").c_str(), buf, sizeof buf - 1);
        if (n > 0) {
            entry.path.assign(buf, static_cast<size_t>(n));
            // Linux appends this to the link text when the program file was removed or replaced
            // while it runs.
            const std::string deleted = " (deleted)";
            if (entry.path.size() > deleted.size() &&
                entry.path.compare(entry.path.size() - deleted.size(), deleted.size(), deleted) == 0)
                entry.path.resize(entry.path.size() - deleted.size());
        } else {
            // Another user's process: its command line still names the program.
            int fd = open((base + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) continue;
            ssize_t m = read(fd, buf, sizeof buf - 1);
            close(fd);
            if (m <= 0) continue; // kernel thread
            buf[m] = '\0';
            // Arguments in cmdline are separated by null bytes, so this takes just the first.
            entry.path = buf;
        }
        size_t slash = entry.path.rfind('/');
        entry.name = slash == std::string::npos ? entry.path : entry.path.substr(slash + 1);
        list.push_back(std::move(entry));
    }
    closedir(d);
    std::sort(list.begin(), list.end(), [](const ProcessEntry& a, const ProcessEntry& b) { return a.pid < b.pid; });
    return list;
}

} // namespace dcs::win

using namespace dcs::win;

BOOL CreateProcessA(LPCSTR lpApplicationName, LPSTR lpCommandLine, void*, void*, BOOL, DWORD dwCreationFlags,
                    LPVOID lpEnvironment, LPCSTR lpCurrentDirectory, LPSTARTUPINFOA,
                    LPPROCESS_INFORMATION lpProcessInformation)
{
    // A UTF-16 block is refused because the loop below reads bytes and would cut such text at its
    // zero bytes.
    if (!lpProcessInformation || (dwCreationFlags & (CREATE_SUSPENDED | DEBUG_PROCESS)) ||
        ((dwCreationFlags & CREATE_UNICODE_ENVIRONMENT) && lpEnvironment)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::vector<std::string> args = CommandLineToArgv(lpCommandLine ? lpCommandLine : "");
    std::string programName = lpApplicationName ? std::string(lpApplicationName) : (args.empty() ? "" : args[0]);
    if (programName.empty()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::string program = ResolveOrFail(programName);
    if (program.empty()) return FALSE;
    if (args.empty()) args.push_back(programName);
    if (!lpApplicationName) args[0] = program;

    std::vector<std::string> env;
    if (lpEnvironment) {
        // For "A=1\0B=2\0\0" p moves from offset 0 to 4 to 8, where the empty string ends the
        // block.
        for (const char* p = static_cast<const char*>(lpEnvironment); *p; p += std::strlen(p) + 1)
            env.emplace_back(p);
    } else {
        env = EnvironmentSnapshot();
    }
    HANDLE h =
        Spawn(program, args, env, lpCurrentDirectory ? std::string_view(lpCurrentDirectory) : std::string_view());
    if (!h) return FALSE;
    auto* obj = static_cast<ProcessObject*>(FromHandle(h));
    lpProcessInformation->hProcess = h;
    lpProcessInformation->hThread = DuplicateKernelHandle(h);
    lpProcessInformation->dwProcessId = static_cast<DWORD>(obj->Pid());
    lpProcessInformation->dwThreadId = static_cast<DWORD>(obj->Pid());
    return TRUE;
}

BOOL GetExitCodeProcess(HANDLE hProcess, DWORD* lpExitCode)
{
    ProcessObject* p = AsProcess(hProcess);
    if (!p || !lpExitCode) {
        // AsProcess has already set the error for a bad handle; only the null pointer needs one
        // here.
        if (p) SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return p->ExitCode(*lpExitCode) ? TRUE : FALSE;
}

BOOL TerminateProcess(HANDLE hProcess, UINT uExitCode)
{
    ProcessObject* p = AsProcess(hProcess);
    if (!p) return FALSE;
    if (!p->Terminate(uExitCode)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    return TRUE;
}

DWORD GetProcessId(HANDLE hProcess)
{
    ProcessObject* p = AsProcess(hProcess);
    return p ? static_cast<DWORD>(p->Pid()) : 0;
}

BOOL EnumProcesses(DWORD* lpidProcess, DWORD cb, DWORD* lpcbNeeded)
{
    if (!lpidProcess || !lpcbNeeded) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::vector<ProcessEntry> all = ListProcesses();
    // cb counts bytes: 10 bytes hold 10 / 4 = 2 ids, and *lpcbNeeded becomes 8. Ids that do not
    // fit are dropped, so a full buffer may mean that there are more.
    DWORD n = std::min<DWORD>(static_cast<DWORD>(all.size()), cb / sizeof(DWORD));
    for (DWORD i = 0; i < n; ++i)
        lpidProcess[i] = all[i].pid;
    *lpcbNeeded = n * static_cast<DWORD>(sizeof(DWORD));
    return TRUE;
}
