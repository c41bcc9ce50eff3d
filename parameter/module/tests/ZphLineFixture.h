// A packaging line for the worker: the HMI runtime in this process (kernel, controller) with the
// handshake variables of machines 700 and 701, ZPH.ini and ZDcs.ini beside the library, a project
// database with DBID_Vars written by the sqlite3 program, and a recording database object that
// can fail or hold a command.
#pragma once

#include "parameter/module/Work.h"
#include "parameter/module/WorkCfg.h"
#include "parameter/module/tests/ZphTestSupport.h"
#include "platform/hmi/Runtime.h"
#include "platform/hmi/VisiWinProxies.h"
#include "platform/oleaut/CodePage.h"
#include "platform/testkit/ComTestKit.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

namespace zph_test
{

// What the recording database object was asked.
struct tagZphMdbCalls {
    std::mutex lock;
    std::condition_variable cv;
    int nInit = 0;
    std::string strInitPath;
    std::vector<dcs::zph::tagPlcCommand> commands;
    // Called inside SetCmdParameter (on the worker's thread), before it records the command.
    std::function<void(dcs::zph::tagPlcCommand&)> onCommand;

    std::size_t Count()
    {
        std::lock_guard<std::mutex> g(lock);
        return commands.size();
    }
    // Waits for at least n commands, not exactly n, and counts those already recorded; false after
    // ms milliseconds. SetCmdParameter notifies cv for each command.
    bool WaitCount(std::size_t n, int ms = 3000)
    {
        std::unique_lock<std::mutex> g(lock);
        return cv.wait_for(g, std::chrono::milliseconds(ms), [&] { return commands.size() >= n; });
    }
};

// Opens no database: it notes its calls in a tagZphMdbCalls shared with the test and leaves the
// outcome of a command to the onCommand hook. Because the record is shared, the test can still
// read it after the worker has destroyed this object.
class CRecordingZphMdb : public dcs::zph::CMdb
{
  public:
    explicit CRecordingZphMdb(std::shared_ptr<tagZphMdbCalls> calls) : m_calls(std::move(calls)) {}
    void Init(const std::string& strPath, dcs::zph::CWork*) override
    {
        std::lock_guard<std::mutex> g(m_calls->lock);
        ++m_calls->nInit;
        m_calls->strInitPath = strPath;
    }
    // Records the command as it came in, then runs the hook. What the hook changes in cmd, such as
    // lResult, therefore reaches the caller but not the recorded copy, and an exception from the
    // hook passes on to the caller.
    void SetCmdParameter(dcs::zph::tagPlcCommand& cmd) override
    {
        // Copied under the lock but called without it, so that a hook that blocks in order to hold
        // a command does not lock out Count and WaitCount.
        std::function<void(dcs::zph::tagPlcCommand&)> fn;
        {
            std::lock_guard<std::mutex> g(m_calls->lock);
            fn = m_calls->onCommand;
        }
        {
            std::lock_guard<std::mutex> g(m_calls->lock);
            m_calls->commands.push_back(cmd);
            m_calls->cv.notify_all();
        }
        if (fn) fn(cmd);
    }

  private:
    std::shared_ptr<tagZphMdbCalls> m_calls;
};

// One handshake variable of the line: "$$$" stands for the machine type.
struct tagZphLineVar {
    const char* pszName;
    std::int32_t lType;
    std::int32_t lCount;
};

// The PH names must match the values that WriteZphIni puts under [VisiWin]; DBID_A and DBID_B are
// named by the DBID_Vars rows of WriteProjectMdb instead.
inline const std::vector<tagZphLineVar>& ZphLineVariables()
{
    static const std::vector<tagZphLineVar> vars = {
        {"$$$.PH.R_CMD", VW_TYPE_INT16, 1},       {"$$$.PH.W_CMD", VW_TYPE_INT16, 1},
        {"$$$.PH.R_DBID", VW_TYPE_INT32, 1},      {"$$$.PH.W_DBID", VW_TYPE_INT32, 1},
        {"$$$.PH.R_DevNo", VW_TYPE_INT16, 1},     {"$$$.PH.W_DevNo", VW_TYPE_INT16, 1},
        {"$$$.PH.R_DevVer", VW_TYPE_INT16, 1},    {"$$$.PH.W_DevVer", VW_TYPE_INT16, 1},
        {"$$$.PH.R_Error", VW_TYPE_INT16, 1},     {"$$$.PH.W_Error", VW_TYPE_INT16, 1},
        {"$$$.PH.R_RECIPE_ID", VW_TYPE_INT32, 1}, {"$$$.PH.W_RECIPE_ID", VW_TYPE_INT32, 1},
        {"$$$.PH.R_INIT_GRP", VW_TYPE_INT16, 1},  {"$$$.PH.W_INIT_GRP", VW_TYPE_INT16, 1},
        {"$$$.PH.Code01", VW_TYPE_TEXT, 1},       {"$$$.PH.Code02", VW_TYPE_TEXT, 1},
        {"$$$.PH.Code03", VW_TYPE_TEXT, 1},       {"$$$.PH.MS01", VW_TYPE_INT16, 1},
        {"$$$.PH.MS02", VW_TYPE_INT16, 1},        {"$$$.PH.W_ERR_MSG", VW_TYPE_TEXT, 1},
        {"$$$.PH.R_DB_ALL", VW_TYPE_INT16, 10},   {"$$$.PH.W_DB_ALL", VW_TYPE_INT16, 10},
        {"$$$.DBID_A", VW_TYPE_INT32, 1},         {"$$$.DBID_B", VW_TYPE_INT32, 1},
    };
    return vars;
}

inline std::string ZphMachineVar(const char* pszType, const std::string& strName)
{
    return dcs::zph::ReplaceMachineType(strName, pszType);
}

// The sqlite3 program found on PATH.
inline std::string ZphSqliteProgram()
{
    const char* pszPath = std::getenv("PATH");
    std::string strPath = pszPath ? pszPath : "/usr/bin";
    std::size_t nStart = 0;
    // Goes through the entries between the colons: for "/bin:/usr/bin" (13 characters) it takes
    // positions 0 .. 3, then 5 .. 12, and stops when nStart is 14. The min turns a missing colon
    // into the end of the string.
    while (nStart <= strPath.size()) {
        const std::size_t nEnd = std::min(strPath.find(':', nStart), strPath.size());
        const fs::path candidate = fs::path(strPath.substr(nStart, nEnd - nStart)) / "sqlite3";
        if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
        nStart = nEnd + 1;
    }
    return "sqlite3";
}

// Builds the whole line in its constructor but starts no worker, so a test can first rewrite the
// ini files with WriteZphIni or WriteZdcsIni and then call StartLine. After that the test plays
// the PLC through Set, Command and WaitValue, and checks the results through m_calls, Writes and
// ErrorListed.
class ZphLineTest : public ZphStartedInFolder
{
  protected:
    ZphLineTest()
    {
        dcs::hmi::RegisterVisiWinProxies();
        m_calls = std::make_shared<tagZphMdbCalls>();
        auto calls = m_calls;
        dcs::zph::SetMdbFactory([calls]() -> std::unique_ptr<dcs::zph::CMdb> {
            return std::make_unique<CRecordingZphMdb>(calls);
        });
        // The factory hands the worker over to its caller; m_pWork does not own it and is valid
        // only as long as that owner keeps the worker.
        dcs::zph::SetWorkerFactory([this]() -> std::unique_ptr<dcs::zph::CWorkerBase> {
            auto p = std::make_unique<dcs::zph::CWork>();
            m_pWork = p.get();
            return p;
        });
        std::vector<dcs::hmi::VariableDef> defs;
        for (const char* pszType : {"700", "701"})
            for (const tagZphLineVar& v : ZphLineVariables())
                defs.push_back({ZphMachineVar(pszType, v.pszName), v.lType, v.lCount, {}, {}});
        // With WriteZdcsIni(3) the third machine is of type 702, which has just this one variable.
        defs.push_back({"702.PH.R_CMD", VW_TYPE_INT16, 1, {}, {}});
        defs.push_back({"Pin.U32", VW_TYPE_INT32_C, 3, {}, {}});
        defs.push_back({"Pin.F", VW_TYPE_FLOAT, 2, {}, {}});
        defs.push_back({"Pin.D", VW_TYPE_DOUBLE, 2, {}, {}});
        EXPECT_EQ(m_runtime->Load(defs), S_OK);
        m_runtime->SetReportPeriodMs(5);
        EXPECT_EQ(dcs::hmi::CreateKernel(m_runtime, dcs::uuidof<VWControl>(), reinterpret_cast<void**>(&m_pKernel)),
                  S_OK);
        dcs::hmi::SetRunningObject(dcs::hmi::CLSID_VWKernel, m_pKernel);
        dcs::hmi::RegisterControllerClass();
        // Keeps the name, new value and source of a change for Writes. The lock is needed because
        // the worker can change variables while the test reads the list.
        m_runtime->SetChangeObserver([this](LONG id, LONG, double, double newValue, const std::string& source) {
            std::lock_guard<std::mutex> g(m_writesLock);
            m_writes.push_back({m_runtime->Name(id), newValue, source});
        });
        Set("700", "$$$.PH.R_DBID", 7000);
        Set("701", "$$$.PH.R_DBID", 7010);
        // Must come before WriteZdcsIni, which writes the path set here into ProjectMdb.
        WriteProjectMdb();
        WriteZdcsIni(2);
        WriteZphIni({});
        std::ofstream(m_dir / "Recipe.mdb") << "";
    }
    // The order matters: the service object is stopped, exited and released first, while the
    // kernel, the runtime and the database factory are still there for its worker. Only then is
    // the kernel withdrawn as running object and the fixture's own reference given up. The
    // observer is removed because it refers to this fixture. A test that never called StartLine
    // has no object to stop.
    ~ZphLineTest() override
    {
        if (m_pObj) {
            m_pObj->SStopServer();
            m_pObj->SExitServer();
            m_pObj->Release();
        }
        dcs::hmi::SetRunningObject(dcs::hmi::CLSID_VWKernel, nullptr);
        m_runtime->SetChangeObserver(nullptr);
        if (m_pKernel) m_pKernel->Release();
        dcs::zph::SetMdbFactory(nullptr);
    }

    // ZPH.ini with its keys, each replaced or (empty value) left out by the overrides.
    void WriteZphIni(const std::vector<std::pair<std::string, std::string>>& overrides)
    {
        std::vector<std::pair<std::string, std::string>> general = {
            {"VWStudio", "0"},     {"Language", "1033"}, {"LogFileLen", "100"},
            {"DebugLevel", "0"},   {"WordSwap", "0"},    {"ByteSwap", "0"},
            {"ZDcsINI", (m_dir / "ZDcs.ini").string()},  {"ZarvoPlcProgramMDB", "Recipe.mdb"},
        };
        // The counts follow ZphLineVariables: 3 codes Code01 .. Code03, 2 values MS01 and MS02,
        // and 10 elements each in R_DB_ALL and W_DB_ALL.
        std::vector<std::pair<std::string, std::string>> visiwin = {
            {"R_DBID", "$$$.PH.R_DBID"},
            {"W_DBID", "$$$.PH.W_DBID"},
            {"R_DevNo", "$$$.PH.R_DevNo"},
            {"W_DevNo", "$$$.PH.W_DevNo"},
            {"R_DevVer", "$$$.PH.R_DevVer"},
            {"W_DevVer", "$$$.PH.W_DevVer"},
            {"R_Error", "$$$.PH.R_Error"},
            {"W_Error", "$$$.PH.W_Error"},
            {"R_CMD", "$$$.PH.R_CMD"},
            {"W_CMD", "$$$.PH.W_CMD"},
            {"R_RECIPE_ID", "$$$.PH.R_RECIPE_ID"},
            {"W_RECIPE_ID", "$$$.PH.W_RECIPE_ID"},
            {"R_INIT_GRP", "$$$.PH.R_INIT_GRP"},
            {"W_INIT_GRP", "$$$.PH.W_INIT_GRP"},
            {"R_MC_COUNT", "3"},
            {"R_MC", "$$$.PH.Code%%"},
            {"R_MS_COUNT", "2"},
            {"R_MS", "$$$.PH.MS%%"},
            {"W_ERR_MSG", "$$$.PH.W_ERR_MSG"},
            {"R_DB_ALL", "$$$.PH.R_DB_ALL"},
            {"W_DB_ALL", "$$$.PH.W_DB_ALL"},
            {"R_DB_LEN", "10"},
            {"W_DB_LEN", "10"},
            {"OFFSET_UNIT_COUNT", "0"},
            {"MAX_UNITS", "8"},
        };
        std::ofstream ini(m_dir / "ZPH.ini", std::ios::trunc);
        auto section = [&](const char* pszName, const std::vector<std::pair<std::string, std::string>>& keys) {
            ini << "[" << pszName << "]\n";
            for (const auto& [key, value] : keys) {
                std::string v = value;
                bool bOmit = false;
                // An override applies to its key in either section, and one whose key is in
                // neither list is ignored. If a key is given twice the last one wins, for the
                // value as for the omission. {"WordSwap", "1"} writes WordSwap=1, {"R_MC_COUNT",
                // ""} drops that line.
                for (const auto& [k, o] : overrides)
                    if (k == key) {
                        v = o;
                        bOmit = o.empty();
                    }
                if (!bOmit) ini << key << "=" << v << "\n";
            }
        };
        section("general", general);
        section("VisiWin", visiwin);
    }
    // ZDcs.ini with nMachines machines 700, 701, ... in sections "M01" ...
    void WriteZdcsIni(int nMachines)
    {
        std::ofstream ini(m_dir / "ZDcs.ini", std::ios::trunc);
        ini << "[GENERAL]\nProjectMdb=" << m_strProjectMdb << "\nMachinesCount=" << nMachines << "\n";
        // n = 1 gives [M01] with Type=700 and SerialNo=S700, n = 2 gives [M02] with 701 and S701.
        for (int n = 1; n <= nMachines; ++n) {
            char section[16];
            std::snprintf(section, sizeof section, "M%02i", n);
            ini << "[" << section << "]\nType=" << 699 + n << "\nSerialNo=S" << 699 + n << "\n";
        }
    }
    // The project database: DBID_Vars rows for 700 and 701 (and one of a type not on the line).
    void WriteProjectMdb()
    {
        m_strProjectMdb = (m_dir / "ZarvoDefs.mdb").string();
        // CREATE TABLE fails if the table is already there, so this can run only once per folder.
        // The row of type 799 names a variable of 701: a reader that went by the variable name
        // instead of the machine type would wrongly pick it up.
        const auto r = dcs::testkit::RunCapture(
            {ZphSqliteProgram(), m_strProjectMdb,
             "CREATE TABLE DBID_Vars (machine_type TEXT, var_name TEXT);"
             "INSERT INTO DBID_Vars VALUES ('700', '700.DBID_A');"
             "INSERT INTO DBID_Vars VALUES ('700', '700.DBID_B');"
             "INSERT INTO DBID_Vars VALUES ('701', '701.DBID_A');"
             "INSERT INTO DBID_Vars VALUES ('799', '701.DBID_B');"},
            30000, true);
        ASSERT_EQ(r.exitCode, 0) << r.out;
    }

    // An unknown variable or a failed write is a fatal failure, which ends this method but not the
    // test that called it.
    void Set(const char* pszType, const char* pszVar, double value)
    {
        ASSERT_EQ(m_runtime->Set(m_runtime->Id(ZphMachineVar(pszType, pszVar)), value), S_OK);
    }
    double Get(const char* pszType, const char* pszVar)
    {
        // Starts at a value unlikely on the line, so that a failed read is not mistaken for a real
        // 0.
        double v = -999999;
        EXPECT_EQ(m_runtime->Get(m_runtime->Id(ZphMachineVar(pszType, pszVar)), &v), S_OK);
        return v;
    }
    std::u16string GetText(const char* pszType, const char* pszVar)
    {
        std::u16string t;
        EXPECT_EQ(m_runtime->GetText(m_runtime->Id(ZphMachineVar(pszType, pszVar)), &t), S_OK);
        return t;
    }
    // Waits until a variable holds a value.
    bool WaitValue(const char* pszType, const char* pszVar, double value, int ms = 3000)
    {
        // Polls every 2 ms. A failed read counts as not there yet and is not reported; a value
        // that is already there returns true at once.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < until) {
            double v = 0;
            if (SUCCEEDED(m_runtime->Get(m_runtime->Id(ZphMachineVar(pszType, pszVar)), &v)) && v == value)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }
    // The level is polled, so one that lasts less than the 2 ms between two looks can be missed.
    bool WaitRunLevel(LONG lLevel, int ms = 5000)
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < until) {
            if (dcs::zph::GetRunLevel() == lLevel) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }
    // SInitServer and SStartServer; the state SStartServer answered.
    tagSERVER_STATE StartLine()
    {
        // The destructor stops and releases m_pObj. Call this once per test, since a second call
        // would overwrite the pointer.
        EXPECT_EQ(dcs::zph::CVWServiceObj::Create(&m_pObj), S_OK);
        tagSERVER_STATE state = SERVER_PASSIVE;
        EXPECT_EQ(m_pObj->SInitServer(0, &state), S_OK);
        EXPECT_EQ(m_pObj->SStartServer(0, &state), S_OK);
        return state;
    }
    // The PLC's side of one handshake: a command into R_CMD, then the wait for W_CMD.
    bool Command(const char* pszType, double lCmd, double lAnswer)
    {
        // If W_CMD already holds lAnswer, the wait ends at once and says nothing about the new
        // command.
        Set(pszType, "$$$.PH.R_CMD", lCmd);
        return WaitValue(pszType, "$$$.PH.W_CMD", lAnswer);
    }
    // Runs fn on the worker's thread and waits for it.
    void OnWorkerThread(const std::function<void()>& fn)
    {
        std::mutex m;
        std::condition_variable cv;
        bool bDone = false;
        // Needs a worker made by the factory, as m_pWork is null before that. A failed post ends
        // the method without running fn.
        ASSERT_TRUE(dcs::win::PostThreadCall(m_pWork->GetThreadId(), [&] {
            fn();
            // Notified under the lock, so that the waiting side cannot return and destroy cv while
            // notify_all still uses it. bDone covers the case that fn ends before the wait begins.
            std::lock_guard<std::mutex> g(m);
            bDone = true;
            cv.notify_all();
        }));
        std::unique_lock<std::mutex> g(m);
        ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(3), [&] { return bDone; }));
    }
    struct tagZphWrite {
        std::string strVar;
        double value;
        std::string strSource;
    };
    std::vector<tagZphWrite> Writes()
    {
        std::lock_guard<std::mutex> g(m_writesLock);
        return m_writes;
    }
    bool ErrorListed(LONG lErrNo)
    {
        for (const _ERROR_INFO& e : Errors())
            if (e.lErrorNo == lErrNo) return true;
        return false;
    }

    // Declared first, so it is made before the other members and destroyed after them.
    dcs::testkit::ComScope m_com;
    std::shared_ptr<dcs::hmi::Runtime> m_runtime = std::make_shared<dcs::hmi::Runtime>();
    VWControl* m_pKernel = nullptr;
    std::shared_ptr<tagZphMdbCalls> m_calls;
    dcs::zph::CWork* m_pWork = nullptr;
    dcs::zph::CVWServiceObj* m_pObj = nullptr;
    std::string m_strProjectMdb;
    std::mutex m_writesLock;
    std::vector<tagZphWrite> m_writes;
};

} // namespace zph_test
