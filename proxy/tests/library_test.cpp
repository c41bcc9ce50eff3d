// The library ZDcs_psi as its hosts load it: entry points and registration.
#include "platform/com/Com.h"
#include "platform/net/WinSock.h"
#include "platform/oleaut/Locale.h"
#include "platform/testkit/ComTestKit.h"
#include "platform/win/Registry.h"
#include "proxy/ProxyModule.h"
#include "proxy/SimDcsSvrAccess.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

// Drives the built library from outside, through its exported entry points and through COM.
// InprocServer loads and registers it, and each test checks Registered before going on. One test
// compares dumps of the whole classes root before, during and after registration, one follows the
// lock count through the class factories, and the last creates the server object by its class id
// and starts and stops it. The registry is shared state, so the comparisons hold only if nothing
// else writes to it meanwhile.
DCS_TESTKIT_FRESH_REGISTRY()

namespace
{

using Tree = std::map<std::string, std::string>; // "key|value name" -> data

// Walks a key and everything below it into a flat map, so that two registry states can be compared
// with a single ==. Each value is entered as path, bar and name with its raw bytes. The key itself
// gets an entry too, so an empty key left behind also shows as a difference. A key that can't be
// opened adds nothing.
void DumpKey(HKEY root, const std::string& path, Tree& out)
{
    HKEY key = nullptr;
    if (RegOpenKeyExA(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return;
    for (DWORD i = 0;; ++i) {
        char name[256];
        BYTE data[2048];
        // The lengths are both input and output: each call replaces the buffer sizes with the
        // actual lengths, so they are set anew for every value.
        DWORD nameLen = sizeof name, dataLen = sizeof data, type = 0;
        if (RegEnumValueA(key, i, name, &nameLen, nullptr, &type, data, &dataLen) != ERROR_SUCCESS) break;
        out[path + "|" + std::string(name, nameLen)] = std::string(reinterpret_cast<char*>(data), dataLen);
    }
    out[path + "|<key>"] = "";
    // The names are gathered first so that the key can be closed before the descent; only one
    // handle is open at a time, however deep the tree.
    std::vector<std::string> subkeys;
    for (DWORD i = 0;; ++i) {
        char name[256];
        DWORD nameLen = sizeof name;
        if (RegEnumKeyExA(key, i, name, &nameLen, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        subkeys.emplace_back(name, nameLen);
    }
    RegCloseKey(key);
    for (const std::string& sub : subkeys)
        DumpKey(root, path.empty() ? sub : path + "\\" + sub, out);
}

Tree ClassesRoot()
{
    Tree t;
    DumpKey(HKEY_CLASSES_ROOT, "", t);
    return t;
}

std::string Read(const std::string& key, const std::string& name = "")
{
    std::string value;
    // The marker keeps an absent value apart from an empty one, which is what the Programmable key
    // is expected to give.
    return RegReadString(HKEY_CLASSES_ROOT, key, name, value) ? value : "<missing>";
}

using EntryPoint = HRESULT (*)();
using GetClassObject = HRESULT (*)(REFCLSID, REFIID, void**);

class LibraryTest : public ::testing::Test
{
  protected:
    // A fixture member outlives the locals of the test body, so the server is gone before the COM
    // scope ends.
    dcs::testkit::ComScope com_;
};

TEST_F(LibraryTest, RegistersItsKeysTwiceAlikeAndRemovesThemAll)
{
    // The standard keys of a registry.
    for (const char* key : {"AppID", "CLSID", "TypeLib"})
        ASSERT_TRUE(RegWriteString(HKEY_CLASSES_ROOT, key, "", ""));
    // Taken after the standard keys are written, so that they count as part of the state that
    // unregistering has to restore.
    const Tree before = ClassesRoot();
    // A locale different from the 409 under which the type library is entered, so a registration
    // that changed the thread's locale and left it so would be noticed.
    SetThreadLocale(0x0407);
    dcs::testkit::InprocServer server(ZDCS_PSI_LIBRARY);
    ASSERT_EQ(server.Registered(), S_OK) << server.Error();
    EXPECT_EQ(GetThreadLocale(), 0x0407u); // restored
    const Tree once = ClassesRoot();

    const std::string appId = "{C5F7E8BB-1912-4933-B528-98E72200B7FB}";
    EXPECT_EQ(Read("AppID\\" + appId), "ZDcs_psi");
    EXPECT_EQ(Read("AppID\\ZDcs_psi.DLL", "AppID"), appId);
    EXPECT_EQ(Read("TypeLib\\" + appId + "\\1.0"), "ZDcs_psi 1.0 Typbibliothek");
    EXPECT_EQ(Read("TypeLib\\" + appId + "\\1.0\\409\\win32"), ZDCS_PSI_LIBRARY);
    const struct {
        const char* clsid;
        const char* name;
        const char* progId;
    } classes[] = {
        {"{D2A238E3-EFB7-44C6-BDE7-A949A33533F6}", "CSimDcsSvr Object", "ZDcs_psi.SimDcsSvr"},
        {"{F036F16C-0B2E-4284-AEA8-36AF722718BE}", "CSimZDcs Object", "ZDcs_psi.SimZDcs"},
        {"{9AC61082-C5F1-470F-88FD-42D3DDA0D267}", "CSimZDas Object", "ZDcs_psi.SimZDas"},
    };
    // Checks the links in both directions: the class names its ProgIDs, and both ProgIDs name the
    // class. The one without a version also points through CurVer to the one ending in .1.
    for (const auto& c : classes) {
        const std::string key = std::string("CLSID\\") + c.clsid;
        const std::string progId = c.progId;
        EXPECT_EQ(Read(key), c.name);
        EXPECT_EQ(Read(key + "\\ProgID"), progId + ".1");
        EXPECT_EQ(Read(key + "\\VersionIndependentProgID"), progId);
        EXPECT_EQ(Read(key + "\\Programmable"), "");
        EXPECT_EQ(Read(key + "\\InprocServer32"), ZDCS_PSI_LIBRARY);
        EXPECT_EQ(Read(key + "\\InprocServer32", "ThreadingModel"), "free");
        EXPECT_EQ(Read(key, "AppID"), appId);
        EXPECT_EQ(Read(key + "\\TypeLib"), appId);
        EXPECT_EQ(Read(progId + ".1"), c.name);
        EXPECT_EQ(Read(progId + ".1\\CLSID"), c.clsid);
        EXPECT_EQ(Read(progId), c.name);
        EXPECT_EQ(Read(progId + "\\CLSID"), c.clsid);
        EXPECT_EQ(Read(progId + "\\CurVer"), progId + ".1");
        CLSID fromProgId{};
        // Widening character by character is enough, because these ProgIDs are plain ASCII.
        const std::u16string wide(progId.begin(), progId.end());
        EXPECT_EQ(CLSIDFromProgID(wide.c_str(), &fromProgId), S_OK);
        EXPECT_EQ(GuidToString(fromProgId), c.clsid);
    }

    auto reg = reinterpret_cast<EntryPoint>(server.Symbol("DllRegisterServer"));
    auto unreg = reinterpret_cast<EntryPoint>(server.Symbol("DllUnregisterServer"));
    ASSERT_NE(reg, nullptr);
    ASSERT_NE(unreg, nullptr);
    // The library was already registered when server was built, so this is the second time and may
    // change nothing.
    EXPECT_EQ(reg(), S_OK);
    EXPECT_EQ(ClassesRoot(), once);
    EXPECT_EQ(unreg(), S_OK);
    EXPECT_EQ(ClassesRoot(), before);
    // Unregistering must also succeed when its keys are already gone.
    EXPECT_EQ(unreg(), S_OK); // nothing left to remove
}

TEST_F(LibraryTest, ServesTheThreeClassFactoriesAndCountsLocks)
{
    dcs::testkit::InprocServer server(ZDCS_PSI_LIBRARY);
    ASSERT_EQ(server.Registered(), S_OK) << server.Error();
    auto get = reinterpret_cast<GetClassObject>(server.Symbol("DllGetClassObject"));
    auto canUnload = reinterpret_cast<EntryPoint>(server.Symbol("DllCanUnloadNow"));
    ASSERT_NE(get, nullptr);
    ASSERT_NE(canUnload, nullptr);
    // Nothing is held yet, so the library may be unloaded; the loop returns to this state after
    // each class.
    EXPECT_EQ(canUnload(), S_OK);
    for (const CLSID& clsid : {dcs::proxy::CLSID_SimDcsSvr, dcs::proxy::CLSID_SimZDcs, dcs::proxy::CLSID_SimZDas}) {
        IClassFactory* factory = nullptr;
        ASSERT_EQ(get(clsid, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
        // A living factory is enough to keep the library loaded.
        EXPECT_EQ(canUnload(), S_FALSE);
        EXPECT_EQ(factory->LockServer(TRUE), S_OK);
        factory->Release();
        // The factory is gone, so only the lock holds the library now.
        EXPECT_EQ(canUnload(), S_FALSE);
        IClassFactory* again = nullptr;
        ASSERT_EQ(get(clsid, IID_IClassFactory, reinterpret_cast<void**>(&again)), S_OK);
        // The lock is taken back through a different factory object, so the count has to belong to
        // the library and not to the object that locked it.
        EXPECT_EQ(again->LockServer(FALSE), S_OK);
        again->Release();
        EXPECT_EQ(canUnload(), S_OK);
    }
    IClassFactory* none = nullptr;
    // An interface id serves as a class id the library does not know. The call must fail and leave
    // the pointer null.
    EXPECT_EQ(get(IID_IUnknown, IID_IClassFactory, reinterpret_cast<void**>(&none)), CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(none, nullptr);
}

// As the collection service makes its server object: through COM from the registered library.
TEST_F(LibraryTest, TheServerObjectIsCreatedAndStartedThroughTheRegistry)
{
    dcs::testkit::InprocServer server(ZDCS_PSI_LIBRARY);
    ASSERT_EQ(server.Registered(), S_OK) << server.Error();
    WSADATA data;
    // Winsock has to be up before the server starts, and WSACleanup at the end balances this call.
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
    IUnknown* unknown = nullptr;
    ASSERT_EQ(
        CoCreateInstance(CLSID_CSimDcsSvr, nullptr, CLSCTX_SERVER, IID_IUnknown, reinterpret_cast<void**>(&unknown)),
        S_OK);
    ISimDcsSvr* svr = nullptr;
    ISimDcsSvrAccess* access = nullptr;
    ASSERT_EQ(unknown->QueryInterface(dcs::uuidof<ISimDcsSvr>(), reinterpret_cast<void**>(&svr)), S_OK);
    ASSERT_EQ(unknown->QueryInterface(dcs::uuidof<ISimDcsSvrAccess>(), reinterpret_cast<void**>(&access)), S_OK);
    // The two interface pointers hold references of their own, so the object lives on without this
    // one.
    unknown->Release();
    _bstr_t bind("127.0.0.1"), peers("127.0.0.1");
    // The access settings are made before the start, with the loopback address for both arguments.
    EXPECT_EQ(access->SetAccess(bind, peers), S_OK);
    access->Release();
    EXPECT_EQ(svr->StartServer(0, 15000, 0), S_OK);
    EXPECT_EQ(svr->StopServer(), S_OK);
    // The last reference goes before WSACleanup, so the object is not destroyed after Winsock has
    // been shut down.
    svr->Release();
    WSACleanup();
}

} // namespace
