// Shared between the parts of cross-process COM (RpcChannel.cpp, RpcActivation.cpp,
// Classes.cpp, LocalServer.cpp); not for users of COM.
//
// Each process that serves objects to others listens on a Unix-domain socket in the per-user
// runtime directory (RuntimeDirectory). A connection is symmetric: either side sends calls on
// objects the other side exported to it. Every peer must be the same user (SO_PEERCRED).
//
// Directory entries, each a small text file "pid instance" written atomically:
//   proc-<pid>.sock       the socket of the process pid
//   class-{CLSID}         the process serving the class as a local server
//   rot-{CLSID}           the process holding the running object of the class
//   class-{CLSID}.lock    held (flock) while a client starts the class's server
#pragma once

#include "platform/com/ComInternal.h"

#include <cstdint>
#include <memory>
#include <string>

namespace dcs::com
{

// --- provided by Classes.cpp --------------------------------------------------------------------

// The class object registered with CLSCTX_LOCAL_SERVER for clsid (not suspended); a
// REGCLS_SINGLEUSE registration is used up by this (lastUse tells that no other registration
// of the class is left to hand out). CO_E_SERVER_STOPPING when suspended, REGDB_E_CLASSNOTREG
// when there is none.
HRESULT FindLocalServerClassObject(REFCLSID clsid, MarshalToken& token, bool& lastUse);
// The object registered with RegisterActiveObject for clsid; MK_E_UNAVAILABLE when none.
HRESULT FindLocalActiveObject(REFCLSID clsid, MarshalToken& token);
// True when a usable local-server registration of clsid exists in this process.
bool HasLocalServerClass(REFCLSID clsid);
bool HasLocalActiveObject(REFCLSID clsid);
// Marks every local-server registration suspended (CoSuspendClassObjects).
void SuspendLocalServerClasses();

// --- provided by RpcActivation.cpp --------------------------------------------------------------

// CoGetClassObject's local-server step: the class object of a running server, or the server
// started from the class's LocalServer32 entry.
HRESULT GetLocalServerClassObject(REFCLSID clsid, REFIID riid, void** ppv);
// Makes sure this process listens for other processes' calls (ServeOtherProcesses) and
// writes / removes the directory entry that tells them this one serves clsid. A failure (a
// refused runtime directory, a socket path too long, an entry that cannot be written) is
// returned with error info (SetErrorInfo) that says it in words.
HRESULT ServeOtherProcesses();
HRESULT PublishClass(REFCLSID clsid);
void WithdrawClass(REFCLSID clsid);
HRESULT PublishActiveObject(REFCLSID clsid);
void WithdrawActiveObject(REFCLSID clsid);
// GetActiveObject's step for running objects of other processes.
HRESULT GetRemoteActiveObject(REFCLSID clsid, IUnknown** ppunk);
// References taken with CoAddRefServerProcess and not yet released.
ULONG ServerProcessReferences();

namespace rpc
{

class Connection;
using ConnectionPtr = std::shared_ptr<Connection>;

// The per-user runtime directory (mode 0700, owned by the user): DCS_COM_RUNTIME_DIR, else
// $XDG_RUNTIME_DIR/zarvodcs-com, else /tmp/zarvodcs-com-<uid>. E_ACCESSDENIED when it exists
// but belongs to someone else, is a symbolic link or is not a directory (why says which).
HRESULT RuntimeDirectory(std::string& dir);
HRESULT RuntimeDirectory(std::string& dir, std::string& why);
std::uint32_t SelfPid();
// A random number naming this run of the process (never 0).
std::uint64_t SelfInstance();

// Starts listening on this process's socket in the runtime directory (once per directory).
// The runtime directory's failure, HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE) when the
// socket's path is too long, or E_FAIL; why says what went wrong in words.
HRESULT Listen(std::string& why);
// A live connection to the process pid whose instance is instance: an existing one, or a new
// one. RPC_S_SERVER_UNAVAILABLE when the process does not answer as that instance.
HRESULT ConnectTo(std::uint32_t pid, std::uint64_t instance, ConnectionPtr& out);
// Asks the process on c for its class object (kGetClassObjectMethod) or running object
// (kGetActiveObjectMethod) of clsid: a proxy.
HRESULT SystemCall(const ConnectionPtr& c, std::uint16_t method, REFCLSID clsid, IUnknown** out);

// Objects of this process that other processes hold references to.
std::size_t ExportedObjectCount();
// Cuts other processes off the object (CoDisconnectObject): their calls then fail with
// RPC_E_DISCONNECTED and the references they held are released.
void DisconnectRemoteClients(IUnknown* identity);
// Removes path at process exit when it still names this process.
void RemoveAtExit(const std::string& path);

// Directory entries.
std::string EntryPath(const char* kind, REFCLSID clsid);
bool WriteEntry(const std::string& path);
bool ReadEntry(const std::string& path, std::uint32_t& pid, std::uint64_t& instance);
// Removes the entry when it names this process.
void RemoveOwnEntry(const std::string& path);

} // namespace rpc
} // namespace dcs::com
