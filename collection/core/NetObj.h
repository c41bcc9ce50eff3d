// The client threads of the collection service: one CNetObj per connected data server.
//
// A CNetObj is a worker thread (CThreadWrapper) that owns the connection's callback
// (IZDasNetCom), creates the per-client object DcsNetComItf through which the data server sends
// its requests and hands it over with IZDasNetCom::DcsReady, and sends every result of that
// client's requests back through the callback. It keeps an idle connection alive with a
// keep-alive (OnNewData(0, VT_I4 0, VT_I4 0)) after PingInterval seconds without traffic, and
// cuts the client off when a call on its callback fails.
//
// Request ids: each client takes an id base (a multiple of 0x10000, 0 to 0xFFFC0000) when it is
// made; its request d lives in the request table as base + (d AND 0xFFFF) and its results go
// back as internal id - base.
//
// Messages of the thread: WM_USER+6 (request id): send that request's result; WM_USER+7: send
// the due links and, when due, the keep-alive; WM_USER+100: end; WM_USER+101: thread name.
//
// Every live CNetObj is in the client list (CObjectList<CNetObj>); walk it with
// CUseObjList<CNetObj>.
#pragma once

#include "collection/core/ServerRequestList.h"
#include "dataserver/ZDasNetItf.h"
#include "foundation/ObjectList.h"
#include "foundation/ThreadWrapper.h"
#include "platform/oleaut/OleAuto.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

class CDcsNetComItf;

class CNetObj : public CThreadWrapper, public CObjectList<CNetObj>, public CRequestOwner
{
  public:
    static constexpr DWORD ID_BASE_STEP = 0x10000;
    static constexpr DWORD ID_BASE_END = 0xFFFD0000;                   // bases run from 0 to 0xFFFC0000
    static constexpr DWORD ID_BASE_COUNT = ID_BASE_END / ID_BASE_STEP; // 65533
    static constexpr DWORD FINISH_RELEASE_WAIT_MS = 1000;
    static constexpr LONG MAX_CONTACT_AGE = 29; // ages are counted up to 29 seconds

    // Enters the client list, takes an id base, marshals the callback for the client thread
    // (through the global interface table). Throws an error object (function "CNetObj::CNetObj")
    // when every id base is taken or the callback cannot be marshalled; the object then does not
    // exist. Make client objects with new, holding GetListLock() through the construction, and
    // start them with StartThread; the thread deletes its object when it ends.
    CNetObj(const std::string& sClient, IZDasNetCom* pCallback, HWND hMainWnd);
    ~CNetObj() override;

    void OnThreadMessage(const MSG& msg) override;
    void FinishThread() override;
    void InitThread() override;

    // "" while the service shuts down (state 3); otherwise the client's name followed by "|TCP"
    // when the callback answers ISimZDas, else "|DCOM"; the bare name without a callback.
    std::string GetName();
    const std::string& GetClient() const { return m_sClient; }
    DWORD GetIdBase() const { return m_dwIdBase; }
    bool IsReady() const { return m_bReady.load(); }
    // Whether the client still has its callback (false once it was cut off).
    bool HasCallback() const { return m_bHasCallback.load(); }
    // Stamps the last contact with the client (now).
    void SetLastContact();

    // The main window that client objects notify (null: none).
    static void SetMainWindow(HWND hMainWnd) noexcept;
    static HWND GetMainWindow() noexcept;

    // Posts WM_USER+100 to the thread of every live client object.
    static void KillAll();
    // Ends the communication with every client (the core object's finish): KillAll.
    static void StopCommunication() { KillAll(); }
    // The service's last word to the clients still in the list, which were told to stop: each
    // is named to onEach, told again, and waited for, at most dwWaitMs in all; a client's
    // thread deletes its own object when it ends. A client whose thread does not end in time
    // is reported and left running, never deleted under its thread. True when none is left.
    static bool EndRemaining(DWORD dwWaitMs, const std::function<void(const std::string&)>& onEach);
    // Posts WM_USER+7 to every live client object (the service thread's tick).
    static void PostUpdateHotLinksToAll();

    // Makes a value fit for the variant stream of the network proxy: values of the types only
    // cross-process calls carry (VT_I1, VT_UI2, VT_UI4, VT_I8, VT_UI8, VT_INT, VT_UINT,
    // VT_DECIMAL), alone, in arrays of that type or inside arrays of VARIANT, become VT_R8.
    // S_OK, or the failing conversion's HRESULT (the value is then as far converted as it got).
    static HRESULT MakeSendable(VARIANT& v);

    // CRequestOwner.
    DWORD GetOwnerThreadId() const override { return GetThreadId(); }
    std::string GetOwnerName() const override;

    // The next free base at or after dwStart (the last one given), stepping 0x10000 and
    // wrapping at 0xFFFD0000 to 0; false when all 65533 are taken.
    template <class TInUse> static bool FindFreeIdBase(DWORD dwStart, TInUse&& inUse, DWORD& dwBase);
    // Test seam: bases that count as taken besides those of live clients (null: none).
    using PFN_BASE_TAKEN = bool (*)(DWORD dwBase);
    static PFN_BASE_TAKEN SetBaseTakenHook(PFN_BASE_TAKEN pfn) noexcept;
    // Called (without locks) when the client list changed, to repaint the main window's list.
    using PFN_CLIENTS_CHANGED = void (*)();
    static PFN_CLIENTS_CHANGED SetClientsChangedHook(PFN_CLIENTS_CHANGED pfn) noexcept;
    // Called on the client thread at the end of every WM_USER+7 run, with the number of results
    // sent (for measurements; null: none).
    using PFN_HOTLINKS_DONE = void (*)(CNetObj* pNetObj, std::size_t nSent);
    static PFN_HOTLINKS_DONE SetHotLinksDoneHook(PFN_HOTLINKS_DONE pfn) noexcept;
    // The thread message the main window gets when a client connects under a name that is
    // already connected (lParam: the earlier client object); it takes no action on it.
    static constexpr UINT WM_CLIENT_NAME_TWICE = WM_USER + 2;

    // Links between a client object and its per-client object (DcsNetComItf), under one lock.
    friend class CDcsNetComItf;

  private:
    void OnNewData(DWORD dwRequestID);
    void OnUpdateHotLinks();
    // Sends one result through the callback; values the variant stream cannot carry are
    // converted first. Throws _com_error for a failing HRESULT.
    void SendToClient(DWORD dwClientID, VARIANT& vStatus, VARIANT& vValues);
    // A COM error of the callback: reported once per error number, callback released, the
    // client's requests removed.
    void HandleClientError(const _com_error& e, const char* pszFunction);
    void ReleaseCallback();
    static LONG AgeInSeconds(DATE tStamp, DATE tNow);
    // Guards the links between client objects and per-client objects (m_pNetCom, m_bFinished,
    // CDcsNetComItf::m_pNetObj) and the per-client objects' final release.
    static std::recursive_mutex& LinkLock();

    std::string m_sClient;
    IZDasNetCom* m_pCallback = nullptr; // valid on the client thread after InitThread
    DWORD m_dwCallbackCookie = 0;       // the callback in the global interface table until InitThread
    std::atomic<bool> m_bHasCallback{false};
    std::atomic<bool> m_bIsTcp{false};  // the callback answers ISimZDas
    HANDLE m_hReleased = nullptr;       // auto-reset: the per-client object was released
    CDcsNetComItf* m_pNetCom = nullptr; // not owned; cleared by the object itself (link lock)
    bool m_bFinished = false;           // FinishThread has begun (link lock)
    std::atomic<bool> m_bReady{false};
    std::atomic<DATE> m_tLastContact{0.0};
    std::atomic<DATE> m_tLastPing{0.0};
    DWORD m_dwIdBase = 0;
};

template <class TInUse> bool CNetObj::FindFreeIdBase(DWORD dwStart, TInUse&& inUse, DWORD& dwBase)
{
    DWORD dwCandidate = dwStart >= ID_BASE_END ? 0 : dwStart - dwStart % ID_BASE_STEP;
    for (DWORD n = 0; n < ID_BASE_COUNT; ++n) {
        if (!inUse(dwCandidate)) {
            dwBase = dwCandidate;
            return true;
        }
        dwCandidate += ID_BASE_STEP;
        if (dwCandidate >= ID_BASE_END) dwCandidate = 0;
    }
    return false;
}
