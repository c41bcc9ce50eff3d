// The collection service's core object: builds, in a fixed order, everything that collects
// and serves data (the dispatchers, the request processor, the global spreadsheet, the shift
// control, the copy object, the machine objects, the system pseudo machine and the network
// proxy's server) and tears it down again; receives four kinds of events; moves the shift
// directories and fills the archive.
//
// The service thread creates the one CDcs, calls Init at its start and Finish at its end, and
// deletes it. Everything here runs on the service thread except the main window's reads
// (GetDcsShiftSnapshot, GetDcsTcpState), which take the core lock.
#pragma once

#include "collection/core/DcsObjects.h"
#include "collection/core/EventList.h"
#include "collection/core/ShiftArchive.h"
#include "foundation/SingleObject.h"
#include "platform/oleaut/OleAuto.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct ISimDcsSvr;
class CSystemInfo;
class CDispResults;
class CDispFetch;
class CProcessData;

// The process-wide cell-offset caches of the machines' spreadsheets and of global.xls.
extern VARIANT g_DataXlsCellOffsets;
extern VARIANT g_GlobalXlsCellOffsets;

// The in-process build's HMI event sink as the core object holds it: made, connected, checked
// out and disconnected by the core (the in-process module installs the factory). The stand-alone
// service's core holds none.
class CDcsVisiSink
{
  public:
    virtual ~CDcsVisiSink() = default; // releases the sink
    // Connects the sink to the HMI runtime; throws on failure.
    virtual void Connect() = 0;
    virtual void CheckOutVars() = 0;
    virtual void Disconnect() = 0;
};
// Makes the sink: a failing HRESULT, or S_OK with no object. Null: the core makes no sink.
using PFN_CREATE_DCS_VISI_SINK = HRESULT (*)(std::unique_ptr<CDcsVisiSink>& spSink);
void SetDcsVisiSinkFactory(PFN_CREATE_DCS_VISI_SINK pfn) noexcept;
// What repaints the main window after a shift starts or ends (the in-process module installs
// it; the stand-alone service repaints its own main window).
using PFN_REPAINT_DCS_MAIN_WINDOW = void (*)();
void SetDcsMainWindowRepaint(PFN_REPAINT_DCS_MAIN_WINDOW pfn) noexcept;
// Repaints the service's main window, whichever build runs (nothing without a window).
void RepaintDcsMainWindow();

class CDcs : public CSingleObject<CDcs>, public CProcessEvents
{
  public:
    static constexpr DWORD PROXY_START_TIMEOUT_MS = 15000;

    CDcs();
    ~CDcs() override;

    // Builds everything in order (see the source). S_OK, or E_FAIL with the error reported and
    // the program state 4; what was built stays for Finish and the destructor.
    HRESULT Init();
    // Tears everything down in order; every step guarded. Sets state 3 first.
    void Finish();
    void ProcessEvent(const tagEventEntry& entry) override;

    // Shift directories and archive (ShiftArchive.h).
    void MoveDirectories();
    void HandleArchiv();
    // Every machine's current-shift sheet has its three file names; true without machines.
    bool CheckMachineFiles() const;
    // Shift.1 beside ZDcs.ini holds no entry (a missing one is reported and counts as empty).
    bool IsShiftDirEmpty() const;

    bool HasProxyServer() const { return m_pSimDcsSvr != nullptr; }
    std::size_t GetMachineCount() const { return m_vspMachineDataObj.size(); }
    bool HasCopyObject() const { return m_spCopyXlsToPlc != nullptr; }
    bool HasShiftControl() const { return m_spShiftCtrl != nullptr; }
    // The in-process build's HMI sink while the core holds it.
    bool HasVisiSink() const { return m_spVisiSink != nullptr; }
    // The machine object of the index (null outside the list).
    CDcsMachine* GetMachineObject(std::size_t n) const
    {
        return n < m_vspMachineDataObj.size() ? m_vspMachineDataObj[n].get() : nullptr;
    }
    // True while Finish runs.
    bool IsFinishing() const { return m_bFinishing.load(); }

    // The folder of setupcopy32 (the program's folder, with a closing separator, unless set).
    static std::string GetProgramFolder();
    static void SetProgramFolder(const std::string& strFolder);

  private:
    CShiftArchive& Archive();

    ISimDcsSvr* m_pSimDcsSvr = nullptr;
    std::unique_ptr<CSystemInfo> m_spSystemInfo;
    std::vector<std::unique_ptr<CDcsMachine>> m_vspMachineDataObj;
    std::unique_ptr<CDcsShiftControl> m_spShiftCtrl;
    std::unique_ptr<CDispResults> m_spDispResults;
    std::unique_ptr<CDispFetch> m_spDispFetch;
    std::unique_ptr<CProcessData> m_spProcessData;
    std::unique_ptr<CDcsCopyObject> m_spCopyXlsToPlc;
    std::unique_ptr<CDcsGlobalSheet> m_spGlobalXls;
    std::unique_ptr<CShiftArchive> m_spArchive;
    std::unique_ptr<CDcsVisiSink> m_spVisiSink;
    std::atomic<bool> m_bFinishing{false};

    friend bool GetDcsShiftSnapshot(tagShiftSnapshot& snapshot);
};

// The lock that the service thread holds while it deletes the core object or the shift
// control, and that the main window's reads take.
std::recursive_mutex& GetDcsCoreLock();
// The shift control's fields when the core object and its shift control exist (main window).
bool GetDcsShiftSnapshot(tagShiftSnapshot& snapshot);
// -1 without core object, 1 when it holds the network proxy's server, else 0 (main window).
int GetDcsTcpState();
