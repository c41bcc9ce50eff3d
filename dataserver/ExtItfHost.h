// Hosting of the interface modules: in-process COM servers of [InterfaceList] that offer the
// collected data to outside systems (DDE, TCP). The host creates every module by its ProgID,
// advises the one error sink CExtItfSink on it, starts it with [VT_I2 language, VT_I2 trace
// flags, VT_BSTR INI path], stops it when the main window closes and terminates, unadvises and
// releases it at the end.
//
// Terminate runs on a worker thread that the host waits for at most 15000 ms. A module whose
// Terminate does not return in that time is reported and stays referenced (its code may still
// run on the worker; a library is never unmapped here); the others are unadvised and released.
#pragma once

#include "modules/framework/ZarvoExtItf.h"
#include "platform/com/ComObject.h"

#include <memory>
#include <string>
#include <vector>

namespace dcs::das
{
struct tagTerminateWork;
}

// A module entry of [InterfaceList].
struct tagExtItfEntry {
    std::string strProgId;
    IZarvoExtItfPtr pModule; // empty until created; empty again after it was released
    LONG lState = ITF_NOT_INIT;
    DWORD dwAdviseCookie = 0;
};

// The one sink of the modules' error reports: each report goes into the error list.
class CExtItfSink final : public dcs::com::ComObject<CExtItfSink, _IZarvoExtItfEvents>
{
  public:
    HRESULT WriteErrorMsg(VARIANT vErrorStruct) override;
};

inline constexpr CLSID CLSID_ExtItfSink = dcs::GuidFromLiteral("{EC44EDB1-C35E-11D3-86C3-00A0C9E77613}");

class CExtItfHost
{
  public:
    static constexpr DWORD TERMINATE_WAIT_MS = 15000;

    CExtItfHost() = default;
    ~CExtItfHost();
    CExtItfHost(const CExtItfHost&) = delete;
    CExtItfHost& operator=(const CExtItfHost&) = delete;

    // The entries, in key order, before the start.
    void SetProgIds(const std::vector<std::string>& progIds);
    const std::vector<tagExtItfEntry>& GetEntries() const { return m_entries; }
    std::size_t GetCount() const { return m_entries.size(); }

    // The start parameter array of a module.
    static _variant_t MakeStartParameters(LCID lcid, DWORD dwTraceFlags, const std::string& strIniPath);

    // Creates the sink, then creates, advises and starts every module (nothing without modules).
    void Start(LCID lcid, DWORD dwTraceFlags, const std::string& strIniPath);
    // Stop(1) for a system shutdown, else Stop(0), to every created module.
    void Stop(bool bIsSysShutdown);
    // Terminate on the worker (waited for at most the terminate wait), then unadvise and release.
    // False when a module's Terminate did not return in time.
    bool Terminate();

    bool HasSink() const { return m_pSink != nullptr; }
    // The modules kept because their Terminate did not return.
    std::size_t GetStuckCount() const { return m_stuck.size(); }
    // True once a terminate worker that was given up on has ended after all.
    bool HasStuckWorkerEnded() const;
    void SetTerminateWait(DWORD dwMs) { m_dwTerminateWaitMs = dwMs; }

  private:
    void StartOne(tagExtItfEntry& entry, LCID lcid, DWORD dwTraceFlags, const std::string& strIniPath);
    void Release(tagExtItfEntry& entry);

    std::vector<tagExtItfEntry> m_entries;
    _IZarvoExtItfEventsPtr m_pSink;
    std::vector<IZarvoExtItfPtr> m_stuck;
    std::shared_ptr<dcs::das::tagTerminateWork> m_spStuckWork;
    DWORD m_dwTerminateWaitMs = TERMINATE_WAIT_MS;
};
