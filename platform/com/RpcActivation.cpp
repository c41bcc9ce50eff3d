// Activation across processes: class and running-object entries in the runtime directory,
// starting local servers from their LocalServer32 entry, CoCreateInstanceEx, and the
// server-process reference count.
#include "platform/com/RpcFrame.h"
#include "platform/com/RpcInternal.h"

#include "platform/oleaut/CodePage.h"
#include "platform/win/Environment.h"
#include "platform/win/FileSeam.h"
#include "platform/win/LocalSocket.h"
#include "platform/win/Process.h"
#include "platform/win/Registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <thread>

namespace dcs::com
{

namespace rpc
{

// Builds names such as "<runtime directory>/class-<clsid>". An empty result means that there is no
// runtime directory, and callers must check for it before using the path.
std::string EntryPath(const char* kind, REFCLSID clsid)
{
    std::string dir;
    if (FAILED(RuntimeDirectory(dir))) return {};
    return dir + "/" + kind + "-" + GuidToString(clsid);
}

// Writes the process id in decimal and the instance in hexadecimal: pid 1234 with instance 0xabc
// gives "1234 abc". ReadEntry parses the same format, so the two must change together.
bool WriteEntry(const std::string& path)
{
    if (path.empty()) return false;
    char text[64];
    const int n =
        std::snprintf(text, sizeof text, "%u %llx\n", SelfPid(), static_cast<unsigned long long>(SelfInstance()));
    dcs::win::seam::ReplaceOptions options;
    options.mode = 0600;
    options.applyUmask = false;
    // The process id in the temporary name keeps two processes that publish the same class from
    // writing to one temporary file.
    options.besideName = path + ".tmp" + std::to_string(SelfPid());
    options.durable = false; // the entry lives as long as this process
    if (!dcs::win::seam::ReplaceFile(path, std::string_view(text, static_cast<std::size_t>(n)), options)) return false;
    RemoveAtExit(path);
    return true;
}

// Fills pid and instance only on success. O_NOFOLLOW refuses an entry that is a symbolic link.
bool ReadEntry(const std::string& path, std::uint32_t& pid, std::uint64_t& instance)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    char text[64] = {};
    // Reads one byte less than the zeroed buffer holds, so the text stays terminated for sscanf.
    const ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0) return false;
    unsigned p = 0;
    unsigned long long i = 0;
    if (std::sscanf(text, "%u %llx", &p, &i) != 2 || p == 0 || i == 0) return false;
    pid = p;
    instance = i;
    return true;
}

// Another process may have replaced the entry with its own since this one wrote it, so both the
// process id and the instance must match before it is removed.
void RemoveOwnEntry(const std::string& path)
{
    std::uint32_t pid = 0;
    std::uint64_t instance = 0;
    if (ReadEntry(path, pid, instance) && pid == SelfPid() && instance == SelfInstance()) unlink(path.c_str());
}

} // namespace rpc

using namespace rpc;

namespace
{

// How long a client waits for a server it started to register its class.
DWORD StartTimeoutMs()
{
    if (const char* env = std::getenv("DCS_COM_START_TIMEOUT_MS")) {
        const long v = std::strtol(env, nullptr, 10);
        if (v > 0 && v < 600000) return static_cast<DWORD>(v);
    }
    return 10000;
}

// Leaves a readable description beside the HRESULT the caller returns. If the error object cannot
// be created, the description is dropped and the HRESULT stands alone.
void SetError(const std::string& description, REFIID iid = IID_NULL)
{
    ICreateErrorInfo* create = nullptr;
    if (FAILED(CreateErrorInfo(&create))) return;
    const std::u16string text = dcs::Utf8ToUtf16(description);
    create->SetDescription(const_cast<LPOLESTR>(text.c_str()));
    create->SetSource(const_cast<LPOLESTR>(u"COM"));
    create->SetGUID(iid);
    IErrorInfo* info = nullptr;
    if (SUCCEEDED(create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info)))) {
        SetErrorInfo(0, info);
        info->Release();
    }
    create->Release();
}

// The object named by the entry at path, from its process.
HRESULT FromEntry(const std::string& path, std::uint16_t method, REFCLSID clsid, IUnknown** out)
{
    *out = nullptr;
    std::uint32_t pid = 0;
    std::uint64_t instance = 0;
    // A missing, unreadable or malformed entry is treated like a class that was never registered.
    if (!ReadEntry(path, pid, instance)) return REGDB_E_CLASSNOTREG;
    if (pid == SelfPid()) return REGDB_E_CLASSNOTREG; // this process: found before, if at all
    ConnectionPtr c;
    HRESULT hr = ConnectTo(pid, instance, c);
    if (FAILED(hr)) return hr;
    return SystemCall(c, method, clsid, out);
}

// Consumes the caller's reference to object whether or not the query succeeds. On success ppv
// holds a reference of its own.
HRESULT QueryAndRelease(IUnknown* object, REFIID riid, void** ppv)
{
    const HRESULT hr = object->QueryInterface(riid, ppv);
    object->Release();
    return hr;
}

// Held while this process starts the server of a class: one client starts it, the others
// wait and find it running.
class StartLock
{
  public:
    // Taking the lock is best effort: if the file cannot be opened or the deadline passes, fd_ is
    // -1 and the caller goes on without it.
    explicit StartLock(const std::string& path)
    {
        if (path.empty()) return;
        // An flock belongs to the open file and is shared with child processes. O_CLOEXEC keeps
        // the started server from holding the lock after this process closes it.
        fd_ = open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd_ < 0) return;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(StartTimeoutMs());
        // flock has no timeout, so the lock is tried without blocking every 10 ms. A busy lock or
        // an interrupted call is retried, and another error ends the attempt.
        while (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
            if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() > deadline) {
                close(fd_);
                fd_ = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~StartLock()
    {
        if (fd_ >= 0) close(fd_); // releases the lock
    }
    // A copy would close the same descriptor twice.
    StartLock(const StartLock&) = delete;
    StartLock& operator=(const StartLock&) = delete;

  private:
    int fd_ = -1;
};

// Counted by CoAddRefServerProcess and CoReleaseServerProcess, from any thread.
std::atomic<ULONG> g_serverProcessRefs{0};

} // namespace

HRESULT ServeOtherProcesses()
{
    std::string why;
    const HRESULT hr = Listen(why);
    if (FAILED(hr))
        SetError("Other processes cannot reach this one through the COM runtime folder \"" +
                 win::local::RuntimeDirectoryPath() + "\": " + why);
    return hr;
}

namespace
{

// Listening starts before the entry is written, so a client that finds the entry has a process to
// connect to.
HRESULT Publish(const char* kind, REFCLSID clsid)
{
    HRESULT hr = ServeOtherProcesses();
    if (FAILED(hr)) return hr;
    const std::string path = EntryPath(kind, clsid);
    if (!WriteEntry(path)) {
        hr = HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
        SetError("Other processes cannot reach this one: the entry \"" + path + "\" cannot be written.");
    }
    return hr;
}

} // namespace

HRESULT PublishClass(REFCLSID clsid)
{
    return Publish("class", clsid);
}

// The entry stays while this process still has a registration for the class, so a caller must drop
// its registration before calling this.
void WithdrawClass(REFCLSID clsid)
{
    if (HasLocalServerClass(clsid)) return;
    const std::string path = EntryPath("class", clsid);
    if (!path.empty()) RemoveOwnEntry(path);
}

HRESULT PublishActiveObject(REFCLSID clsid)
{
    return Publish("rot", clsid);
}

// Works like WithdrawClass: the entry goes only once no active object of the class is left in this
// process.
void WithdrawActiveObject(REFCLSID clsid)
{
    if (HasLocalActiveObject(clsid)) return;
    const std::string path = EntryPath("rot", clsid);
    if (!path.empty()) RemoveOwnEntry(path);
}

// Every failure, from a missing entry to a failed connection, is reported as MK_E_UNAVAILABLE, and
// ppunk is then left untouched.
HRESULT GetRemoteActiveObject(REFCLSID clsid, IUnknown** ppunk)
{
    const std::string path = EntryPath("rot", clsid);
    if (path.empty()) return MK_E_UNAVAILABLE;
    IUnknown* object = nullptr;
    const HRESULT hr = FromEntry(path, kGetActiveObjectMethod, clsid, &object);
    if (FAILED(hr)) return MK_E_UNAVAILABLE;
    *ppunk = object;
    return S_OK;
}

// Tries a running server first, then starts the registered one and polls its entry until the class
// object can be fetched. The steps before the lock keep the common case free of waiting.
HRESULT GetLocalServerClassObject(REFCLSID clsid, REFIID riid, void** ppv)
{
    const std::string path = EntryPath("class", clsid);
    if (path.empty()) return CO_E_SERVER_EXEC_FAILURE;
    IUnknown* object = nullptr;
    if (SUCCEEDED(FromEntry(path, kGetClassObjectMethod, clsid, &object))) return QueryAndRelease(object, riid, ppv);

    const std::string key = "CLSID\\" + GuidToString(clsid) + "\\LocalServer32";
    std::string commandLine;
    if (!RegReadString(HKEY_CLASSES_ROOT, key, "", commandLine) || commandLine.empty()) return REGDB_E_CLASSNOTREG;

    // Held until this function returns, so it covers the wait for registration as well. A client
    // that gets the lock next then finds the server's entry in the check below.
    StartLock lock(path);
    // Another client may have started it meanwhile.
    if (SUCCEEDED(FromEntry(path, kGetClassObjectMethod, clsid, &object))) return QueryAndRelease(object, riid, ppv);

    std::vector<std::string> args = dcs::win::CommandLineToArgv(commandLine);
    if (args.empty()) return REGDB_E_CLASSNOTREG;
    // A library serves its classes only while a process has loaded it: it is never started.
    if (args[0].size() > 3 && args[0].compare(args[0].size() - 3, 3, ".so") == 0) {
        SetError("The class " + GuidToString(clsid) + " is served by the library \"" + args[0] +
                 "\", which is not loaded by a running process.");
        return CO_E_SERVER_EXEC_FAILURE;
    }
    // The customary switch that tells a COM server it was started for a client and not by a user.
    args.emplace_back("-Embedding");
    HANDLE process = dcs::win::StartProcess(args);
    if (!process) {
        // Read before SetError, whose calls could overwrite the thread's last error.
        const DWORD err = GetLastError();
        SetError("The local server \"" + args[0] + "\" of the class " + GuidToString(clsid) + " cannot be started.");
        return err ? HRESULT_FROM_WIN32(err) : CO_E_SERVER_EXEC_FAILURE;
    }
    // A new deadline, separate from the one for the lock: with the default, a client may wait ten
    // seconds for the lock and about ten more here.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(StartTimeoutMs());
    HRESULT hr = CO_E_SERVER_EXEC_FAILURE;
    for (;;) {
        // The entry may come from the program started, or from a program it started in turn.
        hr = FromEntry(path, kGetClassObjectMethod, clsid, &object);
        if (SUCCEEDED(hr)) break;
        // The 10 ms wait also paces the polling, and it returns early when the server ends.
        if (WaitForSingleObject(process, 10) == WAIT_OBJECT_0) {
            SetError("The local server \"" + args[0] + "\" ended before it registered the class " +
                     GuidToString(clsid) + ".");
            hr = CO_E_SERVER_EXEC_FAILURE;
            break;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            SetError("The local server \"" + args[0] + "\" did not register the class " + GuidToString(clsid) +
                     " in time.");
            hr = CO_E_SERVER_EXEC_FAILURE;
            break;
        }
    }
    // Closes only the handle. A server that missed the deadline keeps running and may still
    // register for a later client.
    CloseHandle(process);
    if (FAILED(hr)) return hr;
    return QueryAndRelease(object, riid, ppv);
}

ULONG ServerProcessReferences()
{
    return g_serverProcessRefs.load();
}

} // namespace dcs::com

using namespace dcs::com;

namespace
{

// True when name is this computer (or names no computer).
bool IsLocalComputer(LPCOLESTR name)
{
    if (!name || !*name) return true;
    std::string text = Narrow(name);
    // Leading slashes are dropped, so "\\box" is compared as "box".
    while (!text.empty() && (text[0] == '\\' || text[0] == '/'))
        text.erase(0, 1);
    if (text.empty() || text == "." || strcasecmp(text.c_str(), "localhost") == 0 || text == "127.0.0.1" ||
        text == "::1")
        return true;
    // The short name matches without regard to case. With the computer named "box", "BOX" and
    // "box.lan" are local, but "boxer" is not, since the character after the prefix must be a dot.
    const std::string computer = dcs::win::ComputerName();
    if (strcasecmp(text.c_str(), computer.c_str()) == 0) return true;
    // A fully qualified name of this computer.
    return text.size() > computer.size() && text[computer.size()] == '.' &&
           strncasecmp(text.c_str(), computer.c_str(), computer.size()) == 0;
}

} // namespace

HRESULT CoCreateInstanceEx(REFCLSID rclsid, LPUNKNOWN punkOuter, DWORD dwClsCtx, COSERVERINFO* pServerInfo,
                           DWORD dwCount, MULTI_QI* pResults)
{
    if (dwCount == 0 || !pResults) return E_INVALIDARG;
    // Every result gets a defined value before anything can fail later, so callers may read pItf
    // and hr after an error from activation.
    for (DWORD i = 0; i < dwCount; ++i) {
        if (!pResults[i].pIID) return E_INVALIDARG;
        pResults[i].pItf = nullptr;
        pResults[i].hr = E_NOINTERFACE;
    }
    if (pServerInfo && !IsLocalComputer(pServerInfo->pwszName)) {
        const std::string name = Narrow(pServerInfo->pwszName);
        const HRESULT hr = RPC_S_SERVER_UNAVAILABLE_HR;
        for (DWORD i = 0; i < dwCount; ++i)
            pResults[i].hr = hr;
        SetError("Remote activation on the computer \"" + name +
                 "\" is not available; objects of other computers are reached through the network proxy.");
        return hr;
    }
    // The computer is known to be local here, so the remote flag is removed. A request for
    // CLSCTX_REMOTE_SERVER alone would leave 0 and becomes CLSCTX_LOCAL_SERVER.
    DWORD context = dwClsCtx & ~static_cast<DWORD>(CLSCTX_REMOTE_SERVER);
    if (context == 0) context = CLSCTX_LOCAL_SERVER;
    IUnknown* object = nullptr;
    // The first interface is requested with the creation itself, and the others are queried from
    // the pointer it returns. A failure here is copied to every result.
    HRESULT hr = CoCreateInstance(rclsid, punkOuter, context, *pResults[0].pIID, reinterpret_cast<void**>(&object));
    if (FAILED(hr)) {
        for (DWORD i = 0; i < dwCount; ++i)
            pResults[i].hr = hr;
        return hr;
    }
    pResults[0].pItf = object;
    pResults[0].hr = S_OK;
    // Starts at 1 for the interface that creation returned. With three requested and one refused
    // it ends at 2, and the call returns CO_S_NOTALLINTERFACES. That is a success code, so callers
    // must check each hr.
    DWORD got = 1;
    for (DWORD i = 1; i < dwCount; ++i) {
        void* pv = nullptr;
        pResults[i].hr = object->QueryInterface(*pResults[i].pIID, &pv);
        pResults[i].pItf = static_cast<IUnknown*>(pv);
        if (SUCCEEDED(pResults[i].hr)) ++got;
    }
    return got == dwCount ? S_OK : CO_S_NOTALLINTERFACES;
}

ULONG CoAddRefServerProcess()
{
    return ++g_serverProcessRefs;
}

// Returns the remaining count. From 2 it returns 1; from 1 it suspends the class objects and
// returns 0; at 0 it changes nothing, so an extra release cannot wrap the counter.
ULONG CoReleaseServerProcess()
{
    ULONG n = g_serverProcessRefs.load();
    // A failed exchange reloads n, so the zero check is repeated on the current value. After
    // success n is still the count before the release, which the lines below rely on.
    while (n != 0 && !g_serverProcessRefs.compare_exchange_weak(n, n - 1)) {
    }
    if (n == 0) return 0;
    // The last reference: no new clients are taken on while the server goes.
    if (n == 1) CoSuspendClassObjects();
    return n - 1;
}

HRESULT CoSuspendClassObjects()
{
    SuspendLocalServerClasses();
    return S_OK;
}
