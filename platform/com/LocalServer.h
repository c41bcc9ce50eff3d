// Programs that are local servers: their command-line switches, their registry entries
// (/RegServer, /UnregServer), their class objects, and a message loop that ends the program
// when no client is left.
//
//   int main(int argc, char** argv) {
//       switch (dcs::com::ParseServerCommandLine(argc, argv)) {
//       case ServerCommand::RegServer:
//           return FAILED(RegisterLocalServer(CurrentProgramPath(), kClasses, std::size(kClasses)));
//       case ServerCommand::UnregServer: ...
//       default: break;
//       }
//       CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
//       LocalServerClassObjects objects(kClasses, std::size(kClasses));
//       if (SUCCEEDED(objects.Register())) RunLocalServer(5000);
//       objects.Revoke();
//       CoUninitialize();
//   }
#pragma once

#include "platform/com/ComObject.h"

#include <string>
#include <vector>

namespace dcs::com
{

enum class ServerCommand { Run, Embedding, RegServer, UnregServer };

// The first switch among the arguments after the program's name: "RegServer" or "Register",
// "UnregServer" or "Unregister", "Embedding" or "Automation" (COM started the program), each
// with a leading '/' or '-' or none, in any case. Run when there is none.
ServerCommand ParseServerCommandLine(int argc, const char* const* argv);

// The application (AppID) of a local server.
struct ServerApp {
    GUID appId;       // GUID_NULL: no AppID entries
    const char* name; // default value of the AppID key
};

// The running program's file (absolute).
std::string CurrentProgramPath();

// Writes the registry entries of the classes served by the program programPath:
// HKCR\CLSID\{clsid} (description, LocalServer32 = the program's path quoted as a command
// line, ProgID, VersionIndependentProgID, and the value AppID), HKCR\<ProgID> (description,
// CLSID), HKCR\<VersionIndependentProgID> (description, CLSID, CurVer); with app:
// HKCR\AppID\{appid} (name) and HKCR\AppID\<program file name> (value AppID).
// SELFREG_E_CLASS when a key cannot be written.
HRESULT RegisterLocalServer(const std::string& programPath, const ServerClass* classes, std::size_t count,
                            const ServerApp* app = nullptr);
// Removes those entries (a ProgID key only when it names the class).
HRESULT UnregisterLocalServer(const std::string& programPath, const ServerClass* classes, std::size_t count,
                              const ServerApp* app = nullptr);

// The class objects of a local server, registered on the calling thread: objects they make
// live in its apartment. A class factory's LockServer is a server-process reference
// (CoAddRefServerProcess).
class LocalServerClassObjects
{
  public:
    LocalServerClassObjects(const ServerClass* classes, std::size_t count);
    ~LocalServerClassObjects();
    LocalServerClassObjects(const LocalServerClassObjects&) = delete;
    LocalServerClassObjects& operator=(const LocalServerClassObjects&) = delete;

    // CoRegisterClassObject (CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, suspended) for every class,
    // then CoResumeClassObjects: clients see all classes at once. The first failure revokes
    // what was registered and is returned.
    HRESULT Register();
    void Revoke();

  private:
    const ServerClass* classes_;
    std::size_t count_;
    std::vector<DWORD> cookies_;
};

// True while another process holds a reference to an object of this process, or a
// server-process reference is held.
bool LocalServerInUse();

// Runs the calling thread's message loop (serving the calls into its apartment) until WM_QUIT
// or until the server has not been in use (LocalServerInUse) for idleMs; the class objects
// are then suspended, so that new clients start a new server. Answers the exit code of
// WM_QUIT, or 0. A server that other processes cannot reach (its runtime directory is refused,
// its socket path too long) does not run deaf: it answers 1 at once, with error info saying why.
int RunLocalServer(DWORD idleMs);

// The words for a failed start of a local server (Register, RunLocalServer): the description of
// the error info the failure left on this thread (taken from it), which names the COM runtime
// folder and why it cannot be used; else the HRESULT's message.
std::string LocalServerStartError(HRESULT hr);

} // namespace dcs::com
