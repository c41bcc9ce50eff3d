/*
 * Connects machine objects to their neighbours through process-wide pointers and a replaceable
 * file-work factory. Neighbours register through the free setters, and the default site loads the
 * matching pointer afresh on each request, so a null means that neighbour is not registered at
 * that moment. Calls about HMI variables go back into the machine passed in, which holds the link.
 * The pointers are atomics, while the factory, a std::function, is guarded by a mutex.
 */
#include "collection/machinedata/MachineSite.h"

#include "collection/core/Dcs.h"
#include "collection/core/Dispatchers.h"
#include "collection/core/VisiItf.h"
#include "collection/core/VisiVarLink.h"
#include "collection/machinedata/MachineDataObj.h"

#include <atomic>
#include <mutex>

namespace
{

// Not owned: the atomics protect the exchange of a pointer, not the life of its object, so a
// neighbour must be unregistered before it is destroyed.
std::atomic<CMachineDataSite*> g_pSite{nullptr};
std::atomic<CMachineShiftControl*> g_pShiftControl{nullptr};
std::atomic<CMachineCopyControl*> g_pCopyControl{nullptr};
std::atomic<CXlsSheet*> g_pGlobalSheet{nullptr};

std::mutex& FileWorkLock()
{
    static std::mutex lock;
    return lock;
}

PFN_MACHINE_FILE_WORK& FileWorkFactory()
{
    // Constructed on first use, so a registration made during static initialisation already finds
    // it usable.
    static PFN_MACHINE_FILE_WORK factory;
    return factory;
}

} // namespace

void SetMachineFileWorkFactory(PFN_MACHINE_FILE_WORK factory)
{
    std::lock_guard<std::mutex> guard(FileWorkLock());
    FileWorkFactory() = std::move(factory);
}

std::unique_ptr<CMachineFileWork> MakeMachineFileWork(CMachineDataObj& machine)
{
    PFN_MACHINE_FILE_WORK factory;
    {
        // The lock covers just the copy. The factory then runs unlocked, so it may itself call
        // SetMachineFileWorkFactory without deadlocking on this non-recursive mutex.
        std::lock_guard<std::mutex> guard(FileWorkLock());
        factory = FileWorkFactory();
    }
    std::unique_ptr<CMachineFileWork> sp;
    if (factory) sp = factory(machine);
    // Reached with no factory set and also when the factory returns null, so the result is
    // non-null either way.
    if (!sp) sp = std::make_unique<CNoMachineFiles>();
    return sp;
}

bool CMachineDataSite::IsVisiConnected()
{
#if defined(DCS_INPROC_EVENT_KINDS)
    // The in-process build's sink is current from its connection to its disconnection.
    CUseVisiLink link;
    return link.Get() != nullptr;
#else
    // The "::" is needed: unqualified, the name would find this member and recurse without end.
    return ::IsVisiConnected();
#endif
}

HRESULT CMachineDataSite::CheckInVars(CMachineDataObj& machine, const std::string& strName, unsigned nCount, int nMode,
                                      int nTag)
{
    return machine.CUsesVisiVars::CheckInVars(strName, nCount, nMode, nTag);
}

long CMachineDataSite::GetVisiLong(CMachineDataObj& machine, const std::string& strName)
{
    tagZarvoVARIANT v;
    machine.GetVisiValue(&v, strName, 0);
    // Callers cannot tell a real 0 from an empty, error or unconvertible value.
    if (v.nKind == ZV_EMPTY || v.nKind == ZV_ERROR || FAILED(v.ChangeType(ZV_LONG))) return 0;
    return v.lVal;
}

void CMachineDataSite::GetVisiValue(CMachineDataObj& machine, const std::string& strName, int nElement,
                                    tagZarvoVARIANT& value)
{
    value = tagZarvoVARIANT();
    machine.GetVisiValue(&value, strName, nElement);
}

void CMachineDataSite::WriteVisiArray(CMachineDataObj& machine, const std::string& strName,
                                      const tagZarvoVARIANT& vRead, const tagZarvoVARIANT& vNew)
{
    if (machine.SetChangedElements(vRead, vNew, strName, 0)) return;
    DispatchResult(tagValueLocation(machine.GetTopic(), strName, 0), vNew);
}

void CMachineDataSite::RefreshVars(CMachineDataObj& machine)
{
    machine.CUsesVisiVars::RefreshVars();
}

bool CMachineDataSite::CheckMachineFiles()
{
    CDcs* pDcs = CDcs::GetThisPtr(false);
    return pDcs == nullptr || pDcs->CheckMachineFiles();
}

CMachineShiftControl* CMachineDataSite::GetShiftControl()
{
    return g_pShiftControl.load();
}

CMachineCopyControl* CMachineDataSite::GetCopyControl()
{
    return g_pCopyControl.load();
}

CXlsSheet* CMachineDataSite::GetGlobalSheet()
{
    return g_pGlobalSheet.load();
}

std::string CMachineDataSite::GetProgramVersionText()
{
    return ::GetProgramVersionText();
}

CMachineDataSite& GetMachineDataSite()
{
    static CMachineDataSite defaultSite;
    // Loaded per call: a later SetMachineDataSite does not redirect a reference the caller has
    // kept.
    CMachineDataSite* p = g_pSite.load();
    return p != nullptr ? *p : defaultSite;
}

void SetMachineDataSite(CMachineDataSite* pSite)
{
    g_pSite.store(pSite);
}

void SetMachineShiftControl(CMachineShiftControl* pShiftControl)
{
    g_pShiftControl.store(pShiftControl);
}

void SetMachineCopyControl(CMachineCopyControl* pCopyControl)
{
    g_pCopyControl.store(pCopyControl);
}

void SetMachineGlobalSheet(CXlsSheet* pGlobalSheet)
{
    g_pGlobalSheet.store(pGlobalSheet);
}

std::string GetProgramVersionText()
{
    return GetVersionInfo("\\StringFileInfo\\?\\OriginalFileName") + ", " +
           GetVersionInfo("\\StringFileInfo\\?\\ProductVersion");
}
