/*
 * Builds the collection service's objects in a fixed order, takes them down again and reacts to
 * shift and file events in between. CDcs::Init runs numbered steps in which later objects use
 * earlier ones; an error before the proxy step ends the start, while a proxy error does not.
 * Finish stops incoming work first, then deletes the objects, each step guarded so that the rest
 * still runs. The core lock covers the shift control's pointer, which the free functions at the
 * end read for other threads.
 */
#include "collection/core/Dcs.h"

#include "collection/core/CoreTrace.h"
#include "collection/core/Dispatchers.h"
#include "collection/core/FileName.h"
#include "collection/core/Ini.h"
#if !defined(DCS_INPROC_EVENT_KINDS)
#include "collection/core/MainDlg.h"
#endif
#include "collection/core/NetObj.h"
#include "collection/core/ProcessData.h"
#include "collection/core/ProgramHelpers.h"
#include "collection/core/ServerRequestList.h"
#include "collection/core/SystemInfo.h"
#include "foundation/StdText.h"
#include "platform/base/Format.h"
#include "platform/win/Files.h"
#include "platform/win/Paths.h"
#include "proxy/SimDcsSvrAccess.h"
#include "proxy/SimItf.h"

#include <cstdio>
#include <functional>
#include <string>
#include <utility>

// Both start zeroed, which is VT_EMPTY, so Finish can clear them even if no sheet ever filled
// them. Init hands the address of the global one to the sheet factory.
VARIANT g_DataXlsCellOffsets{};
VARIANT g_GlobalXlsCellOffsets{};

namespace
{

// A function static is made at its first use, so the folder can be set or asked for even while
// other static objects are still being constructed.
std::mutex& ProgramFolderLock()
{
    static std::mutex lock;
    return lock;
}

std::string& ProgramFolder()
{
    static std::string folder;
    return folder;
}

std::string FolderOf(const std::string& strFullName)
{
    const std::size_t pos = strFullName.find_last_of("\\/");
    // Keeps the separator, so callers append a file name directly: "C:\Dcs\dcs.ini" gives
    // "C:\Dcs\". A bare file name gives an empty text.
    return pos == std::string::npos ? std::string() : strFullName.substr(0, pos + 1);
}

// Runs one step of Finish: a reporting guard reports every error with the function
// "CDcs::Finish" (errors that are not application errors get the step text as extended
// message); a silent guard swallows them.
bool Guard(bool bReport, const char* pszStep, const std::function<void()>& step)
{
    try {
        step();
        return true;
    } catch (CBasicError& e) {
        if (bReport) e.AddToList();
    } catch (...) {
        if (bReport) CBasicError::FromCurrentException("CDcs::Finish", pszStep).AddToList();
    }
    // The callers in Finish ignore this result, so one failed step does not keep the next from
    // running.
    return false;
}

// The bytes of a file ("" when it cannot be read).
std::string ReadWholeFile(const std::string& strName)
{
    std::string text;
    // Shares reading and writing, so the file can be read while another program has it open for
    // writing, provided that one shares it too.
    HANDLE h = ::CreateFileA(strName.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return text;
    char buf[65536];
    DWORD n = 0;
    // The end of the file is a successful read of zero bytes. A read error also ends the loop, and
    // the bytes read so far are returned.
    while (::ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0)
        text.append(buf, n);
    ::CloseHandle(h);
    return text;
}

// The machines' topics in configuration order, answered by the system item TOPICS: taken when
// the machine objects have been made, dropped when they go. Any thread may read them.
std::mutex& MachineTopicsLock()
{
    static std::mutex lock;
    return lock;
}

std::vector<std::string>& MachineTopics()
{
    static std::vector<std::string> topics;
    return topics;
}

// Returns a copy made under the lock, so the caller can walk through the list while
// SetMachineTopics replaces it.
std::vector<std::string> CurrentMachineTopics()
{
    std::lock_guard<std::mutex> guard(MachineTopicsLock());
    return MachineTopics();
}

void SetMachineTopics(std::vector<std::string> topics)
{
    std::lock_guard<std::mutex> guard(MachineTopicsLock());
    MachineTopics() = std::move(topics);
}

// Both hooks are null until the program sets them and are loaded at each use; a null hook means no
// sink is made and no repaint is asked for.
std::atomic<PFN_CREATE_DCS_VISI_SINK> g_pfnCreateVisiSink{nullptr};
std::atomic<PFN_REPAINT_DCS_MAIN_WINDOW> g_pfnRepaintMainWindow{nullptr};

void RepaintMainWindow()
{
#if defined(DCS_INPROC_EVENT_KINDS)
    if (PFN_REPAINT_DCS_MAIN_WINDOW pfn = g_pfnRepaintMainWindow.load()) pfn();
#else
    if (CMainDlg* pDlg = CMainDlg::GetThis()) pDlg->Invalidate();
#endif
}

// Turns a missing object into application error 1 with the class name. This matters for the
// factories, which may be unset or return null; make_unique throws by itself.
template <class T> void Require(const std::unique_ptr<T>& p, const char* pszClass)
{
    if (!p) throw CAppError(1, pszClass, "CDcs::Init");
}

// A client's age is counted up to CNetObj::MAX_CONTACT_AGE seconds, so a ping interval that
// reaches it never sends a keep-alive: listed once per start as error 15 with the entry.
void ListUnreachablePingInterval(int nPingInterval)
{
    if (nPingInterval < CNetObj::MAX_CONTACT_AGE) return;
    std::string text;
    CStdText::Format("Text", "IDS_INI_ENTRY", "%s%s%s", text, "general", "PingInterval",
                     std::to_string(nPingInterval).c_str());
    text += dcs::base::Format(" (no keep-alive: below %li s)", static_cast<long>(CNetObj::MAX_CONTACT_AGE));
    // Listed and not thrown: the start goes on with the interval as configured.
    CAppError(15, text.c_str(), "CDcs::Init").AddToList();
}

} // namespace

void RepaintDcsMainWindow()
{
    RepaintMainWindow();
}

void SetDcsVisiSinkFactory(PFN_CREATE_DCS_VISI_SINK pfn) noexcept
{
    g_pfnCreateVisiSink.store(pfn);
}

void SetDcsMainWindowRepaint(PFN_REPAINT_DCS_MAIN_WINDOW pfn) noexcept
{
    g_pfnRepaintMainWindow.store(pfn);
}

// Recursive, so a thread that already holds it can still call GetDcsShiftSnapshot or
// GetDcsTcpState, which take it again.
std::recursive_mutex& GetDcsCoreLock()
{
    static std::recursive_mutex lock;
    return lock;
}

// A folder set before wins; an empty one counts as not set and gives way to the folder of the
// running program file.
std::string CDcs::GetProgramFolder()
{
    {
        std::lock_guard<std::mutex> guard(ProgramFolderLock());
        if (!ProgramFolder().empty()) return ProgramFolder();
    }
    return FolderOf(dcs::win::ModuleFileName(nullptr));
}

void CDcs::SetProgramFolder(const std::string& strFolder)
{
    std::lock_guard<std::mutex> guard(ProgramFolderLock());
    ProgramFolder() = strFolder;
}

CDcs::CDcs() : CSingleObject<CDcs>("CDcs"), CProcessEvents(false)
{
    RegisterEvents();
}

// Also covers a start that failed halfway or a service that was never finished. After a complete
// Finish the pointers are already null and the resets do nothing.
CDcs::~CDcs()
{
    // Comes first, so that no event is delivered to an object whose members are going.
    UnregisterEvents();
    SetMachineTopics({});
    m_vspMachineDataObj.clear();
    m_spGlobalXls.reset();
    m_spCopyXlsToPlc.reset();
    m_spProcessData.reset();
    m_spDispFetch.reset();
    m_spDispResults.reset();
    {
        // Other threads read this pointer under the same lock in GetDcsShiftSnapshot.
        std::lock_guard<std::recursive_mutex> guard(GetDcsCoreLock());
        m_spShiftCtrl.reset();
    }
    m_spSystemInfo.reset();
    if (m_pSimDcsSvr != nullptr) {
        m_pSimDcsSvr->Release();
        m_pSimDcsSvr = nullptr;
    }
}

// On failure it lists the error, sets the program state to stopped and returns E_FAIL. Objects
// made up to then stay in their members, for Finish or the destructor to delete.
HRESULT CDcs::Init()
{
    try {
        // 1.
        CIni* pIni = CIni::GetThisPtr();
        CoreTrace("Start 'setupcopy32.exe'\r\n");

        // 2. The installation copy tool beside the program (program files carry no ".exe" here).
        const std::string setupCopy = GetProgramFolder() + "setupcopy32";
        if (!CFileName(setupCopy, true, true).FileExists()) throw CAppError(2, setupCopy.c_str(), "CDcs::Init");
        // Has to be read before the tool runs, as it is the state the file is compared with
        // afterwards.
        const std::string iniBefore = ReadWholeFile(GetIniFileName());
        // Quoted, because the program folder may contain spaces.
        StartPrg("\"" + setupCopy + "\"", START_PRG_TIMEOUT_MS);
        // What setupcopy32 wrote applies at this start (read again only when the file changed, so
        // that threads reading the settings meanwhile meet no rewrite without need).
#if defined(DCS_INPROC_EVENT_KINDS)
        // The in-process build reads the file again after the tool in any case.
        static_cast<void>(iniBefore);
        if (FAILED(pIni->Init())) throw CAppError(4, GetIniFileName().c_str(), "CDcs::Init");
#else
        // The second read decides first, so Init runs only after a change. If the file cannot be
        // read either time, both texts are empty and count as unchanged.
        if (ReadWholeFile(GetIniFileName()) != iniBefore && FAILED(pIni->Init()))
            throw CAppError(4, GetIniFileName().c_str(), "CDcs::Init");
#endif
        ListUnreachablePingInterval(pIni->m_nPingInterval);
        _MODULE_INFO& mi = CBasicError::GetModuleInfo();
        mi.dwTraceFlags = static_cast<DWORD>(pIni->m_nDebugLevel);
        mi.nMaxLenOfErrorList = pIni->m_nMaxLenOfErrorList;
        // Made after the settings may have been read again, so the archive gets the values the
        // tool left behind.
        m_spArchive = std::make_unique<CShiftArchive>(GetIniFileName(), pIni->m_nShiftDirs, pIni->m_strArchivDir,
                                                      pIni->m_nArchivMaxAgeInDays.load());

        // 3. - 5.
        CoreTrace("Init CDispResults\r\n");
        m_spDispResults = std::make_unique<CDispResults>();
        Require(m_spDispResults, "CDispResults");
        CoreTrace("CDispFetch\r\n");
        m_spDispFetch = std::make_unique<CDispFetch>();
        Require(m_spDispFetch, "CDispFetch");
        CoreTrace("CProcessData\r\n");
        m_spProcessData = std::make_unique<CProcessData>();
        Require(m_spProcessData, "CProcessData");
#if defined(DCS_INPROC_EVENT_KINDS)
        // The HMI event sink, connected before the shift control and the machine objects check
        // their variables in.
        if (PFN_CREATE_DCS_VISI_SINK pfn = g_pfnCreateVisiSink.load()) {
            CoreTrace("Init CVisiItf\r\n");
            const HRESULT hr = pfn(m_spVisiSink);
            if (FAILED(hr)) throw _com_error(hr);
            Require(m_spVisiSink, "CVisiItf");
            m_spVisiSink->Connect();
        }
#endif

        // 6.
        CoreTrace("Init CShiftCTRL\r\n");
        const tagDcsFactories factories = GetDcsFactories();
        const std::string iniFolder = FolderOf(GetIniFileName());
        if (factories.globalSheet)
            m_spGlobalXls = factories.globalSheet(iniFolder + "global.xls", &g_GlobalXlsCellOffsets,
                                                  static_cast<LCID>(pIni->m_nFileLanguage));
        Require(m_spGlobalXls, "CXlsSheet");
        {
            // The factory runs without the core lock, which is taken just to move the pointer in;
            // threads asking for a snapshot do not wait for the construction.
            std::unique_ptr<CDcsShiftControl> spShiftCtrl;
            if (factories.shiftControl) spShiftCtrl = factories.shiftControl();
            Require(spShiftCtrl, "CShiftCTRL");
            std::lock_guard<std::recursive_mutex> guard(GetDcsCoreLock());
            m_spShiftCtrl = std::move(spShiftCtrl);
        }
        m_spShiftCtrl->Init(m_spGlobalXls.get());

        // 7.
        const std::string copyIni = iniFolder + "dcs_copy.ini";
        // The copy instructions are optional: without this file no copy object is asked for and
        // the member stays null.
        if (CFileName(copyIni, true, true).FileExists()) {
            if (factories.copyObject) m_spCopyXlsToPlc = factories.copyObject();
            Require(m_spCopyXlsToPlc, "CCopyXlsToPlc");
            m_spCopyXlsToPlc->ReadIni(copyIni);
            CoreTrace("\n%s", m_spCopyXlsToPlc->DumpInstructions().c_str());
        }

        // 8. Without a machine factory the service has no machine objects.
        if (factories.machine) {
            for (int i = 0; i < pIni->m_nMachinesCount; ++i) {
                std::unique_ptr<CDcsMachine> spMachine = factories.machine(i);
                Require(spMachine, "CMachineDataObj");
                spMachine->Init();
                // Added only once its Init has succeeded. If that throws, the local pointer
                // deletes this machine and the whole start fails.
                m_vspMachineDataObj.push_back(std::move(spMachine));
            }
        }

        // 9. The system pseudo machine, which lists the machines' topics.
        m_spSystemInfo = std::make_unique<CSystemInfo>();
        Require(m_spSystemInfo, "CSystemInfo");
        {
            // Collected completely before it is published, so a reader gets either the former list
            // or the full new one, in machine index order.
            std::vector<std::string> topics;
            for (const std::unique_ptr<CDcsMachine>& spMachine : m_vspMachineDataObj)
                topics.push_back(spMachine->GetTopic());
            SetMachineTopics(std::move(topics));
            CSystemInfo::SetTopicSource(&CurrentMachineTopics);
        }

        // 10.
        CoreTrace("Send EVT_PROG_START\r\n");
        ::PushEvent(tagEventEntry(EVT_PROG_START));
        PostProcessEvents();

        // 11. The network proxy's server: a failure is only reported.
        try {
            IUnknown* pUnknown = nullptr;
            // A failed result here or from QueryInterface skips the proxy without an entry in the
            // error list, and Init still returns S_OK. Only a thrown error reaches the handler
            // below.
            if (SUCCEEDED(::CoCreateInstance(CLSID_CSimDcsSvr, nullptr, CLSCTX_SERVER, IID_IUnknown,
                                             reinterpret_cast<void**>(&pUnknown))) &&
                pUnknown != nullptr) {
                ISimDcsSvr* pSvr = nullptr;
                const HRESULT hr =
                    pUnknown->QueryInterface(dcs::IidOf<ISimDcsSvr>::value, reinterpret_cast<void**>(&pSvr));
                // The interface pointer just obtained holds its own reference, so the first one is
                // given back whether the query worked or not.
                pUnknown->Release();
                if (SUCCEEDED(hr) && pSvr != nullptr) {
                    // Stored before the calls that follow: if one of them throws, the reference is
                    // still released by Finish or the destructor.
                    m_pSimDcsSvr = pSvr;
                    // The listener's bind address and allowed peers; without the call the
                    // proxy's defaults apply. An unreadable value is reported by the proxy.
                    ISimDcsSvrAccess* pAccess = nullptr;
                    if (SUCCEEDED(pSvr->QueryInterface(dcs::IidOf<ISimDcsSvrAccess>::value,
                                                       reinterpret_cast<void**>(&pAccess))) &&
                        pAccess != nullptr) {
                        _bstr_t bind(pIni->m_strTCP_BindAddress.c_str());
                        _bstr_t peers(pIni->m_strTCP_AllowedPeers.c_str());
                        // Set before StartServer, so the listener opens with these limits already
                        // in place.
                        pAccess->SetAccess(bind, peers);
                        pAccess->SetIdleTimeout(pIni->m_nTCP_IdleTimeout);
                        pAccess->Release();
                    }
                    // Only the bit of value 8 in the trace flags is passed on: flags 12 give 8,
                    // flags 7 give 0.
                    m_pSimDcsSvr->StartServer(pIni->m_nTCP_Port, static_cast<LONG>(PROXY_START_TIMEOUT_MS),
                                              static_cast<LONG>(mi.dwTraceFlags & 8));
                    CoreTrace("TCP Interface wurde geladen und gestartet.");
                }
            }
        } catch (...) {
            CBasicError::FromCurrentException("CDcs::Init").AddToList();
        }
        return S_OK;
    } catch (...) {
        CBasicError error = CBasicError::FromCurrentException("CDcs::Init");
        error.AddToList();
        CBasicError::GetModuleInfo().nProgState = PROGSTATE_STOPPED;
        return E_FAIL;
    }
}

// Takes the service down in an order that matters: communication and open requests first, then
// machines, shared objects, the event sink and last the proxy. Members already null are passed
// over, so it also works after a failed Init.
void CDcs::Finish()
{
    m_bFinishing.store(true);
    // 1.
    CBasicError::GetModuleInfo().nProgState = PROGSTATE_SHUTDOWN;
    CoreTrace("CDcs::Finish 1\r\n");
    // 2.
    {
        const char* step = "CNetObj::StopCommunication";
        Guard(true, step, [&] {
            CNetObj::StopCommunication();
            step = "CServerRequestList::GetThisPtr()->EraseAllRequests";
            CServerRequestList::GetThisPtr()->EraseAllRequests();
        });
    }
    // 3.
    SetMachineTopics({});
    for (std::size_t i = 0; i < m_vspMachineDataObj.size(); ++i) {
        char step[64];
        // Each machine has its own guard and step text, so index 2 is reported as
        // "m_vspMachineDataObj[2]" and the others are still deleted.
        std::snprintf(step, sizeof step, "m_vspMachineDataObj[%i]", static_cast<int>(i));
        Guard(true, step, [&] { m_vspMachineDataObj[i].reset(); });
    }
    m_vspMachineDataObj.clear();
    // 4. Each member is cleared when its deletion succeeded.
    auto release = [](auto& sp) {
        Guard(false, "", [&] {
            // Differs from reset, which nulls the pointer before deleting: here the member still
            // points to the object while its destructor runs. Deleting null does nothing, so an
            // absent copy object needs no check.
            delete sp.get();
            sp.release();
        });
    };
    release(m_spSystemInfo);
    release(m_spCopyXlsToPlc);
    // Written out because this pointer needs the core lock. The control goes before the global
    // sheet, whose raw pointer Init handed to it.
    Guard(false, "", [&] {
        std::lock_guard<std::recursive_mutex> guard(GetDcsCoreLock());
        delete m_spShiftCtrl.get();
        m_spShiftCtrl.release();
    });
    release(m_spGlobalXls);
    release(m_spProcessData);
    release(m_spDispFetch);
    release(m_spDispResults);
    // 5.
    CoreTrace("CDcs::Finish 2\r\n");
    CoreTrace("CDcs::Finish 3\r\n");
    // 6.
    Guard(true, "m_spShiftCtrl   = CShiftCtrlSPtr(NULL)", [&] {
        std::lock_guard<std::recursive_mutex> guard(GetDcsCoreLock());
        m_spShiftCtrl.reset();
    });
    // The in-process build's sink: its variables out, disconnected, released.
    if (m_spVisiSink) {
        // The variables are checked out while the sink is still connected. Separate guards let the
        // disconnect and the release follow even if this fails.
        Guard(true, "m_pVisiItf->CheckOutVars()", [&] { m_spVisiSink->CheckOutVars(); });
        Guard(true, "m_pVisiItf->Disconnect", [&] { m_spVisiSink->Disconnect(); });
        Guard(true, "m_pVisiItf->Release()", [&] { m_spVisiSink.reset(); });
        m_spVisiSink.reset();
    }
    // 7.
    {
        const char* step = "VariantClear(&g_DataXlsCellOffsets)";
        Guard(true, step, [&] {
            ::VariantClear(&g_DataXlsCellOffsets);
            step = "VariantClear(&g_GlobalXlsCellOffsets)";
            ::VariantClear(&g_GlobalXlsCellOffsets);
        });
    }
    // 8.
    if (m_pSimDcsSvr != nullptr) {
        try {
            // Stopped before the reference is given up; an exception is swallowed so that the
            // release below still happens.
            m_pSimDcsSvr->StopServer();
        } catch (...) {
        }
        m_pSimDcsSvr->Release();
        m_pSimDcsSvr = nullptr;
    }
    // 9.
    CoreTrace("CDcs::Finish 4\r\n");
    m_bFinishing.store(false);
}

void CDcs::ProcessEvent(const tagEventEntry& entry)
{
    switch (entry.nEventType) {
#if !defined(DCS_INPROC_EVENT_KINDS)
    case EVT_VISI_START:
        CIni::GetThisPtr()->InitTextServer();
        break;
    case EVT_VISI_STOP:
        // The text server stays for the shutdown's texts (see CDcsServiceItf::SStopServer).
        break;
#endif
    case EVT_SHIFT_END:
    case EVT_SHIFT_START:
        // The end and the start of a shift both ask for a repaint of the main window, through the
        // hook or the dialog depending on the build.
        RepaintMainWindow();
        break;
    case EVT_FILE_MOVE:
        MoveDirectories();
        break;
    default:
        break;
    }
}

// Makes the archive on demand from the current settings when Init has not got that far, so its
// callers need no null check.
CShiftArchive& CDcs::Archive()
{
    if (!m_spArchive) {
        CIni* pIni = CIni::GetThisPtr();
        m_spArchive = std::make_unique<CShiftArchive>(GetIniFileName(), pIni->m_nShiftDirs, pIni->m_strArchivDir,
                                                      pIni->m_nArchivMaxAgeInDays.load());
    }
    return *m_spArchive;
}

// Errors end up in the error list and not with the caller, which is the event handling when
// EVT_FILE_MOVE arrives.
void CDcs::MoveDirectories()
{
    try {
        Archive().MoveDirectories();
    } catch (...) {
        CBasicError::FromCurrentException("CDcs::MoveDirectories").AddToList();
    }
}

void CDcs::HandleArchiv()
{
    try {
        Archive().HandleArchiv();
    } catch (...) {
        CBasicError::FromCurrentException("CDcs::HandleArchiv").AddToList();
    }
}

// Stops at the first machine without its current shift files. With no machines configured the
// answer is true.
bool CDcs::CheckMachineFiles() const
{
    for (const auto& spMachine : m_vspMachineDataObj)
        if (!spMachine || !spMachine->HasCurrentShiftFiles()) return false;
    return true;
}

bool CDcs::IsShiftDirEmpty() const
{
    std::vector<std::string> list;
    // The folder is looked for beside the ini file: "C:\Dcs\dcs.ini" leads to the pattern
    // "C:\Dcs\shift.1\*.*".
    return CFileName(FolderOf(GetIniFileName()) + "shift.1\\*.*", true).FindFiles(list) == 0;
}

// Holds the core lock over the whole copy, so Finish cannot delete the shift control meanwhile. On
// false the caller's snapshot is left untouched.
bool GetDcsShiftSnapshot(tagShiftSnapshot& snapshot)
{
    std::lock_guard<std::recursive_mutex> guard(GetDcsCoreLock());
    CDcs* pDcs = CDcs::GetThisPtr(false);
    if (pDcs == nullptr || !pDcs->m_spShiftCtrl) return false;
    snapshot = pDcs->m_spShiftCtrl->GetShiftSnapshot();
    return true;
}

// Returns -1 without a service object, otherwise 1 or 0 for a proxy server present or not.
int GetDcsTcpState()
{
    std::lock_guard<std::recursive_mutex> guard(GetDcsCoreLock());
    CDcs* pDcs = CDcs::GetThisPtr(false);
    if (pDcs == nullptr) return -1;
    return pDcs->HasProxyServer() ? 1 : 0;
}
