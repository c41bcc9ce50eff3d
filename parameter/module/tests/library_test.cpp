// The library ZPH.so as a host meets it: registered with dcs-regsvr, created by ProgID, asked
// for its version, driven through a start without a worker, and unregistered again; and played
// by the HMI runtime as a component of its project.
#include "parameter/module/VWServiceObj.h"
#include "platform/com/Com.h"
#include "platform/testkit/ComTestKit.h"
#include "platform/testkit/TestKit.h"
#include "platform/win/Registry.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace
{

namespace fs = std::filesystem;

// Exercises the built library from outside, in a temporary folder that holds a copy of it, a COM
// run directory and a registry directory of its own. One test registers the copy, turns the ProgID
// into a class id, creates the object in this process, takes it through start and stop, then reads
// the logs beside the library and unregisters it. The other registers the library and the HMI
// runtime, writes a small project, runs it and compares the calls in its log with an expected
// sequence. Creation by ProgID needs the registration first, and the exit lines are looked for
// only after the object is released.
class ZphLibraryTest : public ::testing::Test
{
  protected:
    // The initializers already use m_root, so it must stay declared before both ScopedEnv members;
    // it is then also destroyed after them, and the folder outlives the settings that point into
    // it.
    ZphLibraryTest()
        : m_run("DCS_COM_RUNTIME_DIR", (m_root / "run").string()),
          m_registry("DCS_REGISTRY_DIR", (m_root / "registry").string())
    {
        fs::create_directories(m_root / "run");
        // Replaces the mode with 0700, so group and others have no access to the run directory.
        fs::permissions(m_root / "run", fs::perms::owner_all);
        fs::copy_file(ZPH_LIBRARY, Library());
        fs::copy_file(fs::path(ZPH_LIBRARY).parent_path() / "ZPH_1033.txt", m_root / "ZPH_1033.txt");
    }
    std::string Library() const { return (m_root / "ZPH.so").string(); }
    // Opens the key for reading and closes it at once; a failure of whatever kind counts as "not
    // there".
    static bool KeyExists(const std::string& key)
    {
        HKEY h = nullptr;
        if (RegOpenKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return false;
        RegCloseKey(h);
        return true;
    }
    // The result of the read is ignored: a value that cannot be read shows up as a mismatch with
    // the expected text. The name is left out for texts that COM keeps as a key's default value.
    static std::string Value(const std::string& key, const std::string& name = "")
    {
        std::string value;
        RegReadString(HKEY_CLASSES_ROOT, key, name, value);
        return value;
    }

    dcs::testkit::TempDir m_root{"dcs_zph_library"};
    dcs::testkit::ScopedEnv m_run;
    dcs::testkit::ScopedEnv m_registry;
};

TEST_F(ZphLibraryTest, RegisteredCreatedByProgIdAndUnregistered)
{
    // Registration runs in a process of its own; everything below rests on its entries, hence
    // ASSERT.
    ASSERT_EQ(dcs::testkit::RunCapture({DCS_REGSVR, Library()}, 30000, true).exitCode, 0);
    const std::string clsid = "CLSID\\" + GuidToString(dcs::zph::CLSID_VWServiceObj);
    const std::string libid = GuidToString(dcs::zph::LIBID_ZPHLib);
    EXPECT_EQ(Value(clsid), "Zarvo & Co, VWServiceObj Class (internal)");
    EXPECT_EQ(Value(clsid + "\\InprocServer32", "ThreadingModel"), "Free");
    EXPECT_EQ(Value(clsid + "\\TypeLib"), libid);
    EXPECT_TRUE(KeyExists(clsid + "\\Programmable"));
    EXPECT_EQ(Value("Zph.VWServiceObj"), "Zarvo & Co, VWServiceObj Class (internal)");
    // The ProgID without a number names the current version, and the numbered ProgID leads to the
    // class id.
    EXPECT_EQ(Value("Zph.VWServiceObj\\CurVer"), "Zph.VWServiceObj.1");
    EXPECT_EQ(Value("Zph.VWServiceObj.1\\CLSID"), GuidToString(dcs::zph::CLSID_VWServiceObj));
    EXPECT_TRUE(KeyExists("TypeLib\\" + libid));

    {
        // The block ends COM before the logs are read, and the interface pointer has to be
        // released inside it.
        dcs::testkit::ComScope com;
        CLSID found{};
        ASSERT_EQ(CLSIDFromProgID(u"Zph.VWServiceObj", &found), S_OK);
        IVWService* pService = nullptr;
        ASSERT_EQ(CoCreateInstance(found, nullptr, CLSCTX_INPROC_SERVER, dcs::IidOf<IVWService>::value,
                                   reinterpret_cast<void**>(&pService)),
                  S_OK);
        BSTR bstrDescription = nullptr, bstrVersion = nullptr;
        EXPECT_EQ(pService->SVersionInfo(&bstrDescription, &bstrVersion), S_OK);
        // With false, _bstr_t takes over the returned string without copying it, so the temporary
        // also frees it.
        EXPECT_EQ(_bstr_t(bstrDescription, false), _bstr_t("Zarvo Presets Handler"));
        EXPECT_EQ(_bstr_t(bstrVersion, false), _bstr_t("1.2.0.4"));

        // Without a worker the module stops at once, and says so.
        tagSERVER_STATE state = SERVER_PASSIVE;
        // The state starts as SERVER_PASSIVE, so a call that left it unwritten would fail the
        // comparison.
        EXPECT_EQ(pService->SInitServer(0, &state), S_OK);
        EXPECT_EQ(state, SERVER_ON_INIT);
        EXPECT_EQ(pService->SStartServer(0, &state), S_OK);
        EXPECT_EQ(state, SERVER_DOWN);
        // Stop and exit still succeed on a server that is already down.
        EXPECT_EQ(pService->SStopServer(), S_OK);
        EXPECT_EQ(pService->SExitServer(), S_OK);
        pService->Release();
    }
    const std::string strLog = dcs::testkit::ReadFileText(m_root / "ZPH.log");
    // The searched text ends before the date, which differs from run to run.
    EXPECT_NE(strLog.find("*** Program start *** (zph.dll, Version: 1.2.0.4, Date: "), std::string::npos) << strLog;
    EXPECT_NE(strLog.find("*** Program exit *** (zph.dll)"), std::string::npos) << strLog;
    EXPECT_EQ(dcs::testkit::ReadFileBytes(m_root / "ZPH_erros.log").substr(0, 2), "\r\n");

    ASSERT_EQ(dcs::testkit::RunCapture({DCS_REGSVR, "-u", Library()}, 30000, true).exitCode, 0);
    // Both ProgIDs and the type library have to go along with the class key.
    EXPECT_FALSE(KeyExists(clsid));
    EXPECT_FALSE(KeyExists("Zph.VWServiceObj"));
    EXPECT_FALSE(KeyExists("Zph.VWServiceObj.1"));
    EXPECT_FALSE(KeyExists("TypeLib\\" + libid));
}

// The runtime's calls into its component "Zph.VWServiceObj.1": "method state" each, in order.
std::vector<std::string> ZphComponentCalls(const std::string& log)
{
    std::vector<std::string> calls;
    std::istringstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> fields;
        // A line is split at tabs: field 1 is the component, field 2 the method, and field 4
        // begins with the state. SPing with "SERVER_DOWN ..." in field 4 becomes "SPing
        // SERVER_DOWN"; a line of only four fields gives "Release " with its trailing blank.
        std::stringstream ls(line);
        std::string field;
        while (std::getline(ls, field, '\t'))
            fields.push_back(field);
        if (fields.size() >= 4 && fields[1] == "Zph.VWServiceObj.1")
            calls.push_back(fields[2] + " " + (fields.size() > 4 ? fields[4].substr(0, fields[4].find(' ')) : ""));
    }
    return calls;
}

// The HMI runtime loads the module by the ProgID of its project and drives it; without a worker
// the module stops at its start (run level 4) and answers SERVER_DOWN from then on.
TEST_F(ZphLibraryTest, HmiRuntimeLoadsAndDrivesIt)
{
    ASSERT_EQ(dcs::testkit::RunCapture({DCS_REGSVR, Library()}, 30000, true).exitCode, 0);
    ASSERT_EQ(dcs::testkit::RunCapture({HMIRUNTIME_PROGRAM, "/RegServer"}, 30000, true).exitCode, 0);
    dcs::testkit::WriteFileBytes(m_root / "line.vwl", "Counter 310 = 0\n");
    dcs::testkit::WriteFileBytes(m_root / "line.vws", "at 1: end\n");
    // Components holds the numbered ProgID, the same text ZphComponentCalls filters by.
    dcs::testkit::WriteFileBytes(m_root / "line.ini", "[Project]\nVariables=line.vwl\nScenario=line.vws\n"
                                                      "Components=Zph.VWServiceObj.1\nPingMs=250\n");
    const dcs::testkit::RunResult result =
        dcs::testkit::RunCapture({HMIRUNTIME_PROGRAM, (m_root / "line.ini").string()}, 60000, true);
    // Exit code 1: a component that does not answer SERVER_ACTIVE to its start.
    EXPECT_EQ(result.exitCode, 1) << result.out;
    const std::vector<std::string> calls = ZphComponentCalls(dcs::testkit::ReadFileText(m_root / "line.log"));
    // The refused start does not cut the sequence short: one ping, the stop, the exit and the
    // release still follow.
    const std::vector<std::string> expected = {"Create ",
                                               "Advise ",
                                               "SVersionInfo ",
                                               "SInitServer SERVER_ON_INIT",
                                               "SStartServer SERVER_DOWN",
                                               "SPing SERVER_DOWN",
                                               "SStopServer ",
                                               "SExitServer ",
                                               "Release "};
    EXPECT_EQ(calls, expected) << result.out;
    const std::string strLog = dcs::testkit::ReadFileText(m_root / "ZPH.log");
    EXPECT_NE(strLog.find("*** Program start *** (zph.dll"), std::string::npos) << strLog;
    EXPECT_NE(strLog.find("; Run level: Stopped"), std::string::npos) << strLog;
    EXPECT_NE(strLog.find("*** Program exit *** (zph.dll)"), std::string::npos) << strLog;
}

} // namespace
