// The PLC command handshake worker CWork: reads the module's configuration, runs one thread (a
// single-threaded apartment with a message loop) that owns the link to the HMI kernel, takes one
// PLC command at a time, hands it to the recipe database object and writes the answer.
#pragma once

#include "foundation/BasicError.h"
#include "parameter/module/Ini.h"
#include "parameter/module/Mdb.h"
#include "parameter/module/VWItf.h"
#include "parameter/module/VWServiceObj.h"
#include "parameter/module/ZarvoLib.h"
#include "platform/win/Messages.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>



namespace dcs::zph
{

class CWork;

// Command flags of a PLC command.
constexpr DWORD CMD_VERIFY = 0x0001;
constexpr DWORD CMD_DELETE = 0x0002;
constexpr DWORD CMD_STORE = 0x0004;
constexpr DWORD CMD_RESTORE = 0x0008;
constexpr DWORD CMD_RECIPE = 0x0010;
constexpr DWORD CMD_BRAND = 0x0020;
constexpr DWORD CMD_INIT = 0x0040;
constexpr DWORD CMD_DELETE_ALL = 0x0080;
constexpr DWORD CMD_TEST_CHECKIN = 0x0100;
constexpr DWORD CMD_NOP = 0x4000;
constexpr DWORD CMD_UNKNOWN = 0x8000;

// Result codes answered in W_Error.
constexpr LONG RESULT_OK = 0x4000;
constexpr LONG RESULT_FAILED = 0x110;
constexpr LONG RESULT_VERIFY_DIFFERS = 0x211;
constexpr LONG RESULT_LINK_ERROR = 0x212;
constexpr LONG RESULT_ERROR_24 = 0x213;
constexpr LONG RESULT_VALUE_MISSING = 0x414;
constexpr LONG RESULT_RECIPE_MISSING = 0x415;
constexpr LONG RESULT_PRESET_ERRORS = 0x816;
// The command number of the idle answer.
constexpr LONG CMD_IDLE = 0x100;

// One PLC command.
struct tagPlcCommand {
    std::string strSerialNo;
    std::string strType;
    LONG lDevNo = 0;
    LONG lDevVer = 0;
    LONG lResult = 0;
    LONG lInitGroup = 0;
    LONG lDbId = 0;
    DWORD dwRecipeId = 0;
    std::string strErrMsg;
    std::vector<std::string> saMatCodes;
    std::vector<LONG> alMsValues;
    LONG lCmd = 0;
    DWORD dwFlags = 0;

    // Sets the flags from lCmd once (while they are 0).
    void Decode();
    bool IsFlag(DWORD dwMask);
    std::string GetCommandText();
};

// Makes the database object of a new worker; null (the default) makes the recipe database object.
using MdbFactory = std::function<std::unique_ptr<CMdb>()>;
void SetMdbFactory(MdbFactory factory);

// The names of the material-code and machine-value variables k (1 ..), "$$$" still in them.
std::string MaterialCodeName(int nIndex);
std::string MachineValueName(int nIndex);

class CWork final : public CWorkerBase
{
  public:
    CWork();
    ~CWork() override;
    CWork(const CWork&) = delete;
    CWork& operator=(const CWork&) = delete;

    // CWorkerBase.
    HRESULT Init() override;
    void StartThread() override { Start(); }
    void Stop() override;

    int Start();
    void PostMsg(UINT msg, WPARAM wParam, LPARAM lParam);
    CVWItf* GetVWItf() { return &m_VWItf; }
    CMdb* GetMdb() { return m_pMdb.get(); }
    DWORD GetThreadId() const { return m_dwThreadId; }

    // The most Stop waits for the thread (60000 ms); for tests.
    static void SetStopWaitForTest(DWORD dwMs);

    // Worker-thread members.
    static unsigned _ThreadProc(void* pWork);
    HRESULT _MainThread();
    void _Init();
    void _ReadDBIDVarsFromMDB();
    bool _InitCMD(tagPlcCommand& cmd, long lVisiId);
    void _OnNewData(const MSG& msg);
    void _OnError(const MSG& msg);
    void _ResetAnswer(tagPlcCommand& cmd);
    void _WriteAnswer(tagPlcCommand& cmd);
    void _OnFinishCommand();
    void _Finish();
    void _StopProgram();
    void _TranslateVarName(std::string& strName) const;

  private:
    // The machines whose R_CMD holds a command at the start, handled as if it had just changed.
    void _PostPendingCommands();
    void _WriteValue(const std::string& strVar, const tagPlcCommand& cmd, const VARIANT& v);
    LONG _ReadLong(const std::string& strVar, const tagPlcCommand& cmd);

    std::atomic<DWORD> m_dwThreadId{0};
    HANDLE m_hThread = nullptr;
    HANDLE m_hStartEvent = nullptr;
    CIni m_Ini;
    CVWItf m_VWItf;
    std::unique_ptr<CMdb> m_pMdb;
    CZarvoLib m_MsgPoster;
    bool m_bBusy = false;
    DWORD m_dwCmdStart = 0;
    LONG m_lLastCmd = 0;
    std::string m_strLastSerialNo;
    std::string m_strLastType;
    LONG m_lLastResult = 0;
    LONG m_lLastNumber = 0;
    // Per machine (serial number): the command number last answered, which a report of the same
    // R_CMD value does not execute again.
    std::map<std::string, LONG> m_lastAnswered;
};

} // namespace dcs::zph
