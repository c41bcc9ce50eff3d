// CComSetTime: keeps the clock of one collection service in step with the data server's clock.
//
// The connection calls Execute on every tick while AutoTimeSync is on; at most once per 20 s the
// object asks its own thread "TimeSync" for one check. A check reads the service's time through a
// VBComItf object of this process (the system item DCS!TIME from version 1.3.0.2 on, else cell
// B19 of the first machine topic's "_1d" sheet while a shift runs), counts the checks that find
// the clocks more than 2 s apart, and at the fifth (at once for more than 20 s) writes
// [now (VT_DATE), 32768 (VT_I4)] to "<server>.<topic>_pp!B10,B1".
#pragma once

#include "dataserver/VBComItfDefs.h"
#include "platform/com/ComObject.h"
#include "platform/oleaut/OleDateTime.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

struct ICComSetTime : IUnknown {
    virtual HRESULT Execute() = 0;
    virtual HRESULT SetServer(BSTR bstrServer) = 0;

  protected:
    ~ICComSetTime() = default;
};
DCS_DECLARE_IID(ICComSetTime, "{9C7CDAF8-11EC-4078-841C-7389419BF283}");
DCS_SMARTPTR_TYPEDEF(ICComSetTime);

inline constexpr CLSID CLSID_CComSetTime = dcs::GuidFromLiteral("{B1CBAE44-B351-4CE2-8612-B79196C6D051}");

namespace dcs::das
{

// Versions as the collection services write them: up to four parts split at "." or ",", each
// a decimal number (missing or empty parts are 0). Negative, zero or positive as a < = > b.
int CompareVersions(const std::string& a, const std::string& b);

// The state a check works on; shared by the object and its thread, so that a thread that is
// still in a check when the object goes never meets freed fields.
struct tagTimeSyncState;

} // namespace dcs::das

class CComSetTime final : public dcs::com::ComObject<CComSetTime, ICComSetTime, IVBComEvents>
{
  public:
    static constexpr unsigned kComOptions = dcs::com::kAggregatable;
    // Thread message that runs one check.
    static constexpr UINT WM_DO_TIME_SYNC = 0x0400 + 1;
    // Seconds between two checks (a check runs when more than this has passed).
    static constexpr long CHECK_INTERVAL_S = 20;
    // How long a release waits for a running check.
    static constexpr DWORD RELEASE_WAIT_MS = 60000;

    CComSetTime();
    ~CComSetTime() override;

    HRESULT FinalConstruct();

    // ICComSetTime
    HRESULT Execute() override;
    HRESULT SetServer(BSTR bstrServer) override;
    // IVBComEvents: the object never advises itself.
    HRESULT OnNewData() override { return E_NOTIMPL; }
    HRESULT OnNewLinkStatus(LONG) override { return E_NOTIMPL; }

    // For diagnostics and tests: the checks finished so far, the addressing (0, 1, 2), the
    // deviation count, and the sync thread's id.
    long GetChecksDone() const;
    int GetAddressing() const;
    int GetDeviationCount() const;
    DWORD GetThreadId() const { return m_dwThreadId; }

  private:
    std::shared_ptr<dcs::das::tagTimeSyncState> m_spState;
    HANDLE m_hThread = nullptr;
    DWORD m_dwThreadId = 0;
};
