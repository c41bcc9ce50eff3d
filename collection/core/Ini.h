// The collection service's configuration: ZDcs.ini, read once at start-up into typed settings;
// typed access to single entries and whole sections of the same file for the data objects; the
// program's text table; and the HMI runtime's text server.
//
// Entry rules (every reader of the file): an integer entry that is absent or reads -1 is
// missing; a text entry that is absent or empty is missing, and a text is cut to 254
// characters. A missing entry without a default raises application error 22 with the
// extended message "Section= %s, Entry= %s".
//
// After CIni::Init the settings are read without a lock from every thread; only the archive age
// and the text-server cookie change later (atomically).
#pragma once

#include "foundation/SingleObject.h"
#include "foundation/StdText.h"
#include "platform/oleaut/WinTypes.h"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

struct IGlobalInterfaceTable;

// The full name of ZDcs.ini: the program file's folder and "ZDcs.ini" (computed on the first
// call), unless SetIniFileName has named another file.
std::string GetIniFileName();
// Names the configuration file (the in-process build names it after its library; tests).
void SetIniFileName(const std::string& strFullName);

// The process's COM global interface table, once start-up has created it (null before and
// after). Start-up creates it with CreateDcsGlobalInterfaceTable and drops it at exit.
IGlobalInterfaceTable* GetDcsGlobalInterfaceTable() noexcept;
HRESULT CreateDcsGlobalInterfaceTable();
void ReleaseDcsGlobalInterfaceTable();

// HMI variable names of section [VisiWin], after CIni::TranslateVarName.
struct tagVisiVarNames {
    std::string SpsReady, CurSpeed, GoodProd, BadProd, Cycles, CyclesIntern, OverrideValue, Warnings, Status, Rejects,
        RejectsIntern;
    std::string Rejected, RejectedIntern; // only with RejectedCounters
    std::string UniCounter, Language, ResetProduction, ResetRejects, BrandName, CompanyName;
    std::string ShiftChangeFlag; // optional
    std::string TrendDataBlock, TrendRead, TrendReset, TrendNewRecord;
    std::string Counter_cur, Counter_old, Counter_txt;         // only with ProcessSpecialCounter
    std::string ServiceBitmap, ServiceComment, BrandChangeBit; // only with ProcessServiceIntervalCounter
};

// Cell names of section [Data_xls] (not translated).
struct tagDataXlsCells {
    std::string Header, OpID, Target, Trends, DCSVersion, DCS_Info, TotalTimesRange, LastSample, SpeedRange, MaxSpeed,
        CurSpeed, ShiftTimesChanged, SystemTimeChanged, CurStatus, StatusStartTime, CurRunDownTime, BrandRange,
        StatusRange, WarningRange, RejectRange, PresetRange, SumStatus, SumRejects, SumPresets;
    std::string CounterStart;    // only with ProcessSpecialCounter
    std::string ServiceCounters; // only with ProcessServiceIntervalCounter
};

class CIni : public CSingleObject<CIni>
{
  public:
    static constexpr int TEXT_BUFFER_SIZE = 255;      // a text entry is cut to 254 characters
    static constexpr int SECTION_BUFFER_SIZE = 10000; // ReadSection
    static constexpr DWORD TEXT_SERVER_RETRY_MS = 2000;

    CIni();
    ~CIni() override;

    // Reads every setting (see the file's sections). S_OK; on an application error it is
    // reported and its HRESULT returned; any other failure gives E_FAIL without a report.
    HRESULT Init();

    // An integer entry; a missing one gives the default, or without one throws error 22
    // (function "CIni::GetIntEntry").
    int GetIntEntry(const char* pszSection, const char* pszKey) const;
    int GetIntEntry(const char* pszSection, const char* pszKey, int nDefault) const;
    // A text entry (at most 254 characters); a missing one gives the default, or without one
    // throws error 22 (function "CIni::GetStringEntry").
    std::string GetStringEntry(const char* pszSection, const char* pszKey, const char* pszDefault = nullptr) const;
    // The whole section (at most 10000 characters) as "key=value\n" lines in file order; false
    // when the section is missing or empty.
    bool ReadSection(const char* pszSection, std::string& strText) const;

    // "classic|studio": the classic form, or with VisiWinStudio the studio form with every "###"
    // replaced by the classic form; trimmed of blanks.
    void TranslateVarName(std::string& strName) const;

    // Obtains the HMI text server (the test server with TestClient) and keeps it in the global
    // interface table; error 42 ("CIni::InitTextServer") when there is none.
    void InitTextServer();
    // The text of a key in the FileLanguage; empty without text server or on failure.
    std::string GetServerText(const char* pszKey) const;
    // Drops the text server from the global interface table.
    void RevokeTextServer();
    DWORD GetTextServerCookie() const { return m_dwTextServerCookie.load(); }

    // The text file of the program (module path without extension + "_%4i.txt"): the program
    // file unless set otherwise before Init.
    void SetTextModulePath(const std::string& strModulePath) { m_strTextModulePath = strModulePath; }
    CStdText* GetTextTable() const { return m_pText.get(); }

    // ---- settings ----
    int m_nDebugLevel = 0;
    int m_nMachinesCount = 0;
    int m_nMaxBrandCount = 0;
    int m_nMaxLenOfErrorList = 0;
    int m_nOpIDs = 0;
    int m_nSaveInterval = 0;
    int m_nShiftDirs = 0;
    int m_nTotalTimeCounters = 0;
    int m_nTestClient = 0;
    std::string m_strDateFormat;
    int m_nPingInterval = 0;
    std::string m_strProjectMdb;
    int m_nFileLanguage = 0;
    int m_nProgLanguage = 0;
    int m_nMaxFileSize = 0;
    int m_nWaitBeforeTerminate = 0;
    int m_nCounters = 0;
    int m_nServiceIntervalCounters = 0;
    std::string m_strServiceCounterFile; // BackupPath + "ZMCycles.ini", full path
    int m_nRejectedCounters = 0;
    std::string m_strArchivDir;
    std::atomic<int> m_nArchivMaxAgeInDays{0}; // compared as unsigned 32-bit by the archive clean-up

    std::vector<std::string> m_TotalTimeNames; // [StatusValues] TotalTime01..
    int m_nSoftware_Error = 0;
    int m_nDCS_Stop = 0;
    int m_nRUN = 0;
    int m_nPlcNotReady = 0;
    int m_nVisiDisconnected = 0;

    bool m_bVisiWinStudio = false;
    tagVisiVarNames m_VisiVarNames;
    tagDataXlsCells m_DataXlsCells;

    bool m_bSpeedInHistory = false;
    bool m_bBrandchangeInHistory = false;
    bool m_bWarningEndInHistory = false;
    bool m_bDisableWarningEvents = false;
    bool m_bProcessServiceIntervalCounter = false;
    bool m_bProcessSpecialCounter = false;
    bool m_bCopyProdDataToHistory = false;
    int m_nTCP_Port = 0;
    // TCP_BindAddress ("0.0.0.0") and TCP_AllowedPeers ("private,local"); "" when not set.
    std::string m_strTCP_BindAddress;
    std::string m_strTCP_AllowedPeers;
    // TCP_IdleTimeout: seconds a proxy connection may send nothing before it is closed (300;
    // 0: never).
    int m_nTCP_IdleTimeout = 300;

  private:
    void ReadAll();
    std::string ReadVisiVarName(const char* pszKey) const;

    std::atomic<DWORD> m_dwTextServerCookie{0};
    std::unique_ptr<CStdText> m_pText;
    std::string m_strTextModulePath;
};
