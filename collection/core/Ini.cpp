#include "collection/core/Ini.h"

#include "collection/core/CoreTrace.h"
#include "collection/core/HmiRuntime.h"
#include "collection/core/ProgramHelpers.h"
#include "foundation/BasicError.h"
#include "foundation/dialogs/StdDialogs.h"
#include "platform/com/Com.h"
#include "platform/oleaut/CodePage.h"
#include "platform/win/Paths.h"
#include "platform/win/Profile.h"
#include "platform/win/Timers.h"

#include "platform/base/Text.h"
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <mutex>

namespace
{

// String resources of the program.
constexpr const char* IDS_INI_FILE_MISSING = "ZDcs.INI file is missing. File= $1"; // 108
constexpr const char* IDS_TEXT_FILE_MISSING =
    "Text file is missing, or the entry 'ProgLanguage' is worng or missing in the 'ZDcs.ini' file."; // 107

constexpr const char* SEC_GENERAL = "general";
constexpr const char* SEC_VERSION = "Version_1_2";
constexpr const char* SEC_STATUS = "StatusValues";
constexpr const char* SEC_VISIWIN = "VisiWin";
constexpr const char* SEC_DATA_XLS = "Data_xls";

std::mutex g_IniNameLock;
std::string g_strIniFileName;

std::atomic<IGlobalInterfaceTable*> g_pGIT{nullptr};

[[noreturn]] void ThrowMissing(const char* pszSection, const char* pszKey, const char* pszFunction)
{
    char text[600];
    std::snprintf(text, sizeof text, "Section= %s, Entry= %s", pszSection, pszKey);
    throw CAppError(22, text, pszFunction);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// File name and global interface table
// ---------------------------------------------------------------------------------------------

std::string GetIniFileName()
{
    std::lock_guard<std::mutex> guard(g_IniNameLock);
    if (g_strIniFileName.empty()) {
        char buf[512] = {};
        const DWORD n = ::GetModuleFileNameA(nullptr, buf, sizeof buf - 1);
        std::string name(buf, std::min<DWORD>(n, sizeof buf - 1));
        const std::size_t slash = name.rfind('\\');
        name = (slash == std::string::npos ? std::string() : name.substr(0, slash + 1)) + "ZDcs.ini";
        g_strIniFileName = name;
    }
    return g_strIniFileName;
}

void SetIniFileName(const std::string& strFullName)
{
    std::lock_guard<std::mutex> guard(g_IniNameLock);
    g_strIniFileName = strFullName;
}

IGlobalInterfaceTable* GetDcsGlobalInterfaceTable() noexcept
{
    return g_pGIT.load();
}

HRESULT CreateDcsGlobalInterfaceTable()
{
    if (g_pGIT.load() != nullptr) return S_OK;
    IGlobalInterfaceTable* pGIT = nullptr;
    const HRESULT hr = CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER,
                                        IID_IGlobalInterfaceTable, reinterpret_cast<void**>(&pGIT));
    if (FAILED(hr)) return hr;
    IGlobalInterfaceTable* pExpected = nullptr;
    if (!g_pGIT.compare_exchange_strong(pExpected, pGIT)) pGIT->Release();
    return S_OK;
}

void ReleaseDcsGlobalInterfaceTable()
{
    if (IGlobalInterfaceTable* pGIT = g_pGIT.exchange(nullptr)) pGIT->Release();
}

// ---------------------------------------------------------------------------------------------
// CIni
// ---------------------------------------------------------------------------------------------

CIni::CIni() : CSingleObject<CIni>("CIni") {}

CIni::~CIni()
{
    RevokeTextServer();
    m_pText.reset();
}

int CIni::GetIntEntry(const char* pszSection, const char* pszKey) const
{
    const int n = static_cast<int>(::GetPrivateProfileIntA(pszSection, pszKey, -1, GetIniFileName().c_str()));
    if (n == -1) ThrowMissing(pszSection, pszKey, "CIni::GetIntEntry");
    return n;
}

int CIni::GetIntEntry(const char* pszSection, const char* pszKey, int nDefault) const
{
    const int n = static_cast<int>(::GetPrivateProfileIntA(pszSection, pszKey, -1, GetIniFileName().c_str()));
    return n == -1 ? nDefault : n;
}

std::string CIni::GetStringEntry(const char* pszSection, const char* pszKey, const char* pszDefault) const
{
    char buf[TEXT_BUFFER_SIZE] = {};
    const DWORD n = ::GetPrivateProfileStringA(pszSection, pszKey, "", buf, sizeof buf, GetIniFileName().c_str());
    std::string value(buf, std::min<DWORD>(n, sizeof buf - 1));
    if (!value.empty()) return value;
    if (pszDefault == nullptr) ThrowMissing(pszSection, pszKey, "CIni::GetStringEntry");
    return pszDefault;
}

bool CIni::ReadSection(const char* pszSection, std::string& strText) const
{
    strText.clear();
    std::vector<char> buf(SECTION_BUFFER_SIZE, '\0');
    const DWORD n =
        ::GetPrivateProfileSectionA(pszSection, buf.data(), static_cast<DWORD>(buf.size()), GetIniFileName().c_str());
    std::size_t pos = 0;
    while (pos < n && pos < buf.size() && buf[pos] != '\0') {
        const std::size_t len = strnlen(buf.data() + pos, buf.size() - pos);
        strText.append(buf.data() + pos, len);
        strText += '\n';
        pos += len + 1;
    }
    return !strText.empty();
}

void CIni::TranslateVarName(std::string& strName) const
{
    const std::size_t bar = strName.find('|');
    if (bar == std::string::npos) {
        strName = dcs::base::TrimCopy(strName, dcs::base::kLineBlanks);
        return;
    }
    const std::string classic = dcs::base::TrimCopy(strName.substr(0, bar), dcs::base::kLineBlanks);
    if (!m_bVisiWinStudio) {
        strName = classic;
        return;
    }
    std::string studio = dcs::base::TrimCopy(strName.substr(bar + 1), dcs::base::kLineBlanks);
    std::size_t pos = 0;
    while ((pos = studio.find("###", pos)) != std::string::npos) {
        studio.replace(pos, 3, classic);
        pos += classic.size();
    }
    strName = dcs::base::TrimCopy(studio, dcs::base::kLineBlanks);
}

std::string CIni::ReadVisiVarName(const char* pszKey) const
{
    std::string name = GetStringEntry(SEC_VISIWIN, pszKey);
    TranslateVarName(name);
    return name;
}

HRESULT CIni::Init()
{
    try {
        const std::string file = GetIniFileName();
        if (!FileExists(file)) {
            std::string text = IDS_INI_FILE_MISSING;
            const std::size_t marker = text.find("$1");
            text = text.substr(0, marker) + file + text.substr(marker + 2);
            throw CAppError(4, text.c_str(), "CIni::Init");
        }
        m_nProgLanguage = GetIntEntry(SEC_GENERAL, "ProgLanguage", 1033);
        if (!m_pText) {
            auto pText = std::make_unique<CStdText>();
            const std::string modulePath =
                m_strTextModulePath.empty() ? ::dcs::win::ModuleFileName(nullptr) : m_strTextModulePath;
            const HRESULT hr = pText->InitFromModulePath(modulePath, static_cast<LCID>(m_nProgLanguage));
            m_pText = std::move(pText);
            if (FAILED(hr)) {
                m_pText.reset();
                throw CAppError(5, IDS_TEXT_FILE_MISSING, "CIni::Init");
            }
            // The About box shows the version text of this table.
            dcs::dialogs::UseModuleTextsInStdDialogs();
        }
        ReadAll();
#if defined(DCS_INPROC_EVENT_KINDS)
        // The in-process build obtains the HMI text server while the service object initialises.
        if (m_dwTextServerCookie.load() == 0) InitTextServer();
#endif
        return S_OK;
    } catch (CBasicError& e) {
        e.AddToList();
        return e.GetHResult();
    } catch (...) {
        return E_FAIL;
    }
}

void CIni::ReadAll()
{
    // [Version_1_2]
    m_bSpeedInHistory = GetIntEntry(SEC_VERSION, "SpeedInHistory", 0) != 0;
    m_bBrandchangeInHistory = GetIntEntry(SEC_VERSION, "BrandchangeInHistory", 0) != 0;
    m_bWarningEndInHistory = GetIntEntry(SEC_VERSION, "WarningEndInHistory", 0) != 0;
    m_bDisableWarningEvents = GetIntEntry(SEC_VERSION, "DisableWarningEvents", 0) != 0;
    m_bProcessServiceIntervalCounter = GetIntEntry(SEC_VERSION, "ProcessServiceIntervalCounter", 0) != 0;
    m_bProcessSpecialCounter = GetIntEntry(SEC_VERSION, "ProcessSpecialCounter", 0) != 0;
    m_bCopyProdDataToHistory = GetIntEntry(SEC_VERSION, "CopyProdDataToHistory", 0) != 0;
    m_nTCP_Port = GetIntEntry(SEC_VERSION, "TCP_Port", 2010);
    // The proxy listener's access (checked by the proxy; empty means its default).
    m_strTCP_BindAddress = GetStringEntry(SEC_VERSION, "TCP_BindAddress", "");
    m_strTCP_AllowedPeers = GetStringEntry(SEC_VERSION, "TCP_AllowedPeers", "");
    // Seconds a proxy connection may stay silent before it is closed (0: never).
    m_nTCP_IdleTimeout = GetIntEntry(SEC_VERSION, "TCP_IdleTimeout", 300);
    CoreTrace("SpeedInHistory= %i\n", m_bSpeedInHistory ? 1 : 0);
    CoreTrace("BrandchangeInHistory= %i\n", m_bBrandchangeInHistory ? 1 : 0);
    CoreTrace("WarningEndInHistory= %i\n", m_bWarningEndInHistory ? 1 : 0);
    CoreTrace("DisableWarningEvents= %i\n", m_bDisableWarningEvents ? 1 : 0);
    CoreTrace("ProcessServiceIntervalCounter= %i\n", m_bProcessServiceIntervalCounter ? 1 : 0);
    CoreTrace("ProcessSpecialCounter= %i\n", m_bProcessSpecialCounter ? 1 : 0);

    // [general]
    m_nDebugLevel = GetIntEntry(SEC_GENERAL, "DebugLevel");
    m_nMachinesCount = GetIntEntry(SEC_GENERAL, "MachinesCount");
    m_nMaxBrandCount = GetIntEntry(SEC_GENERAL, "MaxBrandCount");
    m_nMaxLenOfErrorList = GetIntEntry(SEC_GENERAL, "MaxLenOfErrorList");
    m_nOpIDs = GetIntEntry(SEC_GENERAL, "OpIDs");
    m_nSaveInterval = GetIntEntry(SEC_GENERAL, "SaveInterval");
    m_nShiftDirs = GetIntEntry(SEC_GENERAL, "ShiftDirs");
    m_nTotalTimeCounters = GetIntEntry(SEC_GENERAL, "TotalTimeCounters");
    m_nTestClient = GetIntEntry(SEC_GENERAL, "TestClient");
    m_nArchivMaxAgeInDays = GetIntEntry(SEC_GENERAL, "ArchivMaxAgeInDays", 150);
    m_strArchivDir = GetStringEntry(SEC_GENERAL, "ArchivDir", "d:\\Archiv\\DCS");
    m_nRejectedCounters = GetIntEntry(SEC_GENERAL, "RejectedCounters", 0);
    if (m_bProcessSpecialCounter) m_nCounters = GetIntEntry(SEC_GENERAL, "Counters");
    if (m_bProcessServiceIntervalCounter) {
        m_nServiceIntervalCounters = GetIntEntry(SEC_GENERAL, "ServiceIntervalCounters");
        std::string path = GetStringEntry(SEC_GENERAL, "BackupPath");
        if (path.back() != '\\') path += '\\';
        path += "ZMCycles.ini";
        GetFullPath(nullptr, path);
        m_strServiceCounterFile = path;
    }
    std::string format = GetStringEntry(SEC_GENERAL, "DateFormat");
    std::transform(format.begin(), format.end(), format.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    if (format.find('Y') == std::string::npos || format.find('D') == std::string::npos ||
        format.find('M') == std::string::npos) {
        CAppError(22, format.c_str(), "CIni::Init").AddToList();
        format = "DD.MM.YYYY";
    }
    m_strDateFormat = format;
    m_nPingInterval = GetIntEntry(SEC_GENERAL, "PingInterval");
    std::string mdb = GetStringEntry(SEC_GENERAL, "ProjectMdb");
    GetFullPath(nullptr, mdb);
    m_strProjectMdb = mdb;
    m_nFileLanguage = GetIntEntry(SEC_GENERAL, "FileLanguage");
    m_nMaxFileSize = GetIntEntry(SEC_GENERAL, "MaxFileSize");
    // Read by a stop that may come from another thread while the service thread still reads the file.
    std::atomic_ref<int>(m_nWaitBeforeTerminate).store(GetIntEntry(SEC_GENERAL, "WaitBeforeTerminate"));

    // [StatusValues]
    m_TotalTimeNames.assign(static_cast<std::size_t>(std::max(0, m_nTotalTimeCounters)), std::string());
    for (std::size_t i = 0; i < m_TotalTimeNames.size(); ++i) {
        char key[32];
        std::snprintf(key, sizeof key, "TotalTime%02i", static_cast<int>(i + 1));
        m_TotalTimeNames[i] = GetStringEntry(SEC_STATUS, key);
    }
    m_nSoftware_Error = GetIntEntry(SEC_STATUS, "Software_Error");
    m_nDCS_Stop = GetIntEntry(SEC_STATUS, "DCS_Stop");
    m_nRUN = GetIntEntry(SEC_STATUS, "RUN");
    m_nPlcNotReady = GetIntEntry(SEC_STATUS, "PlcNotReady");
#if !defined(DCS_INPROC_EVENT_KINDS)
    // The in-process build has no status for a lost HMI link.
    m_nVisiDisconnected = GetIntEntry(SEC_STATUS, "VisiDisconnected");
#endif

    // [VisiWin]
    m_bVisiWinStudio = GetIntEntry(SEC_VISIWIN, "VisiWinStudio", 0) != 0;
    tagVisiVarNames& v = m_VisiVarNames;
    v.SpsReady = ReadVisiVarName("SpsReady");
    v.CurSpeed = ReadVisiVarName("CurSpeed");
    v.GoodProd = ReadVisiVarName("GoodProd");
    v.BadProd = ReadVisiVarName("BadProd");
    v.Cycles = ReadVisiVarName("Cycles");
    v.CyclesIntern = ReadVisiVarName("CyclesIntern");
    v.OverrideValue = ReadVisiVarName("OverrideValue");
    v.Warnings = ReadVisiVarName("Warnings");
    v.Status = ReadVisiVarName("Status");
    v.Rejects = ReadVisiVarName("Rejects");
    v.RejectsIntern = ReadVisiVarName("RejectsIntern");
    if (m_nRejectedCounters != 0) {
        v.Rejected = ReadVisiVarName("Rejected");
        v.RejectedIntern = ReadVisiVarName("RejectedIntern");
    }
    v.UniCounter = ReadVisiVarName("UniCounter");
    v.Language = ReadVisiVarName("Language");
    v.ResetProduction = ReadVisiVarName("ResetProduction");
    v.ResetRejects = ReadVisiVarName("ResetRejects");
    v.BrandName = ReadVisiVarName("BrandName");
    v.CompanyName = ReadVisiVarName("CompanyName");
    v.ShiftChangeFlag = GetStringEntry(SEC_VISIWIN, "ShiftChangeFlag", "");
    if (!v.ShiftChangeFlag.empty()) TranslateVarName(v.ShiftChangeFlag);
    v.TrendDataBlock = ReadVisiVarName("TrendDataBlock");
    v.TrendRead = ReadVisiVarName("TrendRead");
    v.TrendReset = ReadVisiVarName("TrendReset");
    v.TrendNewRecord = ReadVisiVarName("TrendNewRecord");
    if (m_bProcessSpecialCounter) {
        v.Counter_cur = ReadVisiVarName("Counter_cur");
        v.Counter_old = ReadVisiVarName("Counter_old");
        v.Counter_txt = ReadVisiVarName("Counter_txt");
    }
    if (m_bProcessServiceIntervalCounter) {
        v.ServiceBitmap = ReadVisiVarName("ServiceBitmap");
        v.ServiceComment = ReadVisiVarName("ServiceComment");
        v.BrandChangeBit = ReadVisiVarName("BrandChangeBit");
    }

    // [Data_xls]
    tagDataXlsCells& c = m_DataXlsCells;
    struct {
        const char* key;
        std::string* target;
    } const cells[] = {
        {"Header", &c.Header},
        {"OpID", &c.OpID},
        {"Target", &c.Target},
        {"Trends", &c.Trends},
        {"DCSVersion", &c.DCSVersion},
        {"DCS_Info", &c.DCS_Info},
        {"TotalTimesRange", &c.TotalTimesRange},
        {"LastSample", &c.LastSample},
        {"SpeedRange", &c.SpeedRange},
        {"MaxSpeed", &c.MaxSpeed},
        {"CurSpeed", &c.CurSpeed},
        {"ShiftTimesChanged", &c.ShiftTimesChanged},
        {"SystemTimeChanged", &c.SystemTimeChanged},
        {"CurStatus", &c.CurStatus},
        {"StatusStartTime", &c.StatusStartTime},
        {"CurRunDownTime", &c.CurRunDownTime},
        {"BrandRange", &c.BrandRange},
        {"StatusRange", &c.StatusRange},
        {"WarningRange", &c.WarningRange},
        {"RejectRange", &c.RejectRange},
        {"PresetRange", &c.PresetRange},
        {"SumStatus", &c.SumStatus},
        {"SumRejects", &c.SumRejects},
        {"SumPresets", &c.SumPresets},
    };
    for (const auto& cell : cells)
        *cell.target = GetStringEntry(SEC_DATA_XLS, cell.key);
    if (m_bProcessSpecialCounter) c.CounterStart = GetStringEntry(SEC_DATA_XLS, "CounterStart");
    if (m_bProcessServiceIntervalCounter) c.ServiceCounters = GetStringEntry(SEC_DATA_XLS, "ServiceCounters");
}

// ---------------------------------------------------------------------------------------------
// Text server
// ---------------------------------------------------------------------------------------------

void CIni::InitTextServer()
{
    IUnknown* pUnknown = nullptr;
    if (m_nTestClient != 0) {
        if (SUCCEEDED(CoCreateInstance(dcs::hmi::CLSID_VWTestTextServer, nullptr, CLSCTX_ALL, IID_IUnknown,
                                       reinterpret_cast<void**>(&pUnknown))) &&
            pUnknown != nullptr)
            OleRun(pUnknown);
    } else if (!GetActiveVWObject(dcs::hmi::CLSID_VWTextServer, &pUnknown)) {
        ::Sleep(TEXT_SERVER_RETRY_MS);
        if (!GetActiveVWObject(dcs::hmi::CLSID_VWTextServer, &pUnknown))
            throw CAppError(42, "", "CIni::InitTextServer");
    }
    IVWTextServer* pText = nullptr;
    if (pUnknown != nullptr) {
        pUnknown->QueryInterface(dcs::uuidof<IVWTextServer>(), reinterpret_cast<void**>(&pText));
        pUnknown->Release();
    }
    if (pText == nullptr) throw CAppError(42, "", "CIni::InitTextServer");

#if defined(DCS_INPROC_EVENT_KINDS)
    // The in-process build only checks that the text server is there.
    if (IGlobalInterfaceTable* pGIT = nullptr) {
#else
    if (IGlobalInterfaceTable* pGIT = GetDcsGlobalInterfaceTable()) {
#endif
        // A registration of an earlier start is dropped, not leaked.
        RevokeTextServer();
        DWORD dwCookie = 0;
        if (SUCCEEDED(pGIT->RegisterInterfaceInGlobal(pText, dcs::uuidof<IVWTextServer>(), &dwCookie)))
            m_dwTextServerCookie = dwCookie;
        BSTR bstrKey = ::SysAllocString(u"@DCS.100");
        BSTR bstrText = nullptr;
        LONG lNumber = 0;
        pText->GetText(1033, bstrKey, 0, 0, &bstrText, &lNumber);
        ::SysFreeString(bstrText);
        ::SysFreeString(bstrKey);
    }
    pText->Release();
}

std::string CIni::GetServerText(const char* pszKey) const
{
    IGlobalInterfaceTable* pGIT = GetDcsGlobalInterfaceTable();
    const DWORD dwCookie = m_dwTextServerCookie.load();
    if (pGIT == nullptr || dwCookie == 0 || pszKey == nullptr) return std::string();
    IVWTextServer* pText = nullptr;
    if (FAILED(
            pGIT->GetInterfaceFromGlobal(dwCookie, dcs::uuidof<IVWTextServer>(), reinterpret_cast<void**>(&pText))) ||
        pText == nullptr)
        return std::string();
    const std::u16string key = dcs::AnsiToWide(pszKey);
    BSTR bstrKey = ::SysAllocStringLen(key.data(), static_cast<UINT>(key.size()));
    BSTR bstrText = nullptr;
    LONG lNumber = 0;
    std::string text;
    if (SUCCEEDED(pText->GetText(static_cast<LCID>(m_nFileLanguage), bstrKey, 0, 0, &bstrText, &lNumber)) &&
        bstrText != nullptr)
        text = dcs::WideToAnsi(std::u16string_view(bstrText, ::SysStringLen(bstrText)));
    ::SysFreeString(bstrText);
    ::SysFreeString(bstrKey);
    pText->Release();
    return text;
}

void CIni::RevokeTextServer()
{
    const DWORD dwCookie = m_dwTextServerCookie.exchange(0);
    if (dwCookie == 0) return;
    if (IGlobalInterfaceTable* pGIT = GetDcsGlobalInterfaceTable()) pGIT->RevokeInterfaceFromGlobal(dwCookie);
}
