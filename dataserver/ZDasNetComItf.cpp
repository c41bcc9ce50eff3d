/*
 * Passes a collection service's results on to the request list and its connection events to the
 * CNetObj. The constructor and destructor enter and clear the object in the shared link under the
 * exclusive lock; the interface calls hold that lock shared, so the CNetObj pointer they read
 * stays usable until they return. Exceptions caught in OnNewData and DcsReady end as HRESULTs,
 * because none may cross a COM call.
 */
#include "dataserver/ZDasNetComItf.h"

#include "dataserver/ClientRequestList.h"
#include "dataserver/DasContext.h"
#include "dataserver/NetObj.h"
#include "foundation/Trace.h"
#include "platform/base/Format.h"
#include "platform/base/Text.h"

#include <mutex>

namespace
{
// Runs inside catch handlers; an exception leaving a noexcept function would end the process, so a
// failure to record the error is dropped.
void Report(const CBasicError& error) noexcept
{
    try {
        CBasicError copy(error);
        copy.AddToList();
    } catch (...) {
    }
}
} // namespace

CZDasNetComItf::CZDasNetComItf(std::shared_ptr<tagNetComLink> pLink) : m_pLink(std::move(pLink))
{
    std::unique_lock<std::shared_mutex> guard(m_pLink->lock);
    m_pLink->pCallback = this;
}

HRESULT CZDasNetComItf::FinalConstruct()
{
    TraceOut("CZDasNetComItf::FinalConstruct");
    return S_OK;
}

CZDasNetComItf::~CZDasNetComItf()
{
    {
        // The link's pointer is uncounted and must be cleared before the object is gone.
        // OnCallbackReleased runs under the exclusive lock, so it must not lock the link again.
        std::unique_lock<std::shared_mutex> guard(m_pLink->lock);
        m_pLink->pCallback = nullptr;
        if (m_pLink->pNetObj != nullptr) m_pLink->pNetObj->OnCallbackReleased();
    }
    TraceOut("CZDasNetComItf::FinalRelease");
    LeaveObjectList();
}

HRESULT CZDasNetComItf::OnNewData(DWORD dwRequestID, VARIANT vPosArray, VARIANT vValArray)
{
    const char* const pszFunction = "CZDasNetComItf::OnNewData";
    std::shared_lock<std::shared_mutex> guard(m_pLink->lock);
    CNetObj* pNetObj = m_pLink->pNetObj;
    // Status 0 with VT_EMPTY values carries no data and stops here, whatever the id. The
    // keep-alive has VT_I4 values, so it passes on to SetLastContact.
    if (vPosArray.vt == VT_EMPTY || (vPosArray.vt == VT_I4 && vPosArray.lVal == 0 && vValArray.vt == VT_EMPTY)) {
        const std::string strText = dcs::base::Format(
            "Server= %s,dwRequestID= %li, vPosArray.vt= 0x%x, vValArray.vt= 0x%x",
            pNetObj != nullptr ? pNetObj->GetServerNameOnly().c_str() : "", static_cast<long>(dwRequestID),
            static_cast<unsigned>(vPosArray.vt), static_cast<unsigned>(vValArray.vt));
        TraceOut("%s; %s\r\n", pszFunction, strText);
        return S_OK;
    }
    if (vPosArray.vt == VT_I4 && vPosArray.lVal > 0 && (vValArray.vt & VT_ARRAY) != 0)
        TraceOut("%s, dwRequestID= %li, vPosArray.vt==VT_I4, vPosArray.lVal=%li", pszFunction,
                 static_cast<long>(dwRequestID), static_cast<long>(vPosArray.lVal));
    try {
        // A callback whose connection is gone knows no request any more.
        if (pNetObj == nullptr) return dwRequestID == 0 ? S_OK : E_ABORT;
        // Comes before the id check so that a keep-alive, id 0, also counts as contact.
        pNetObj->SetLastContact();
        if (dwRequestID == 0) return S_OK;
        CClientRequestList* pList = CClientRequestList::GetThisPtr(false);
        if (pList == nullptr || !pList->PushResult(dwRequestID, vPosArray, vValArray)) return E_ABORT;
        return S_OK;
    } catch (...) {
        Report(CBasicError::FromCurrentException(pszFunction));
        return E_FAIL;
    }
}

HRESULT CZDasNetComItf::DcsReady(IUnknown* pDcsNetCom)
{
    const char* const pszFunction = "CZDasNetComItf::DcsReady";
    std::shared_lock<std::shared_mutex> guard(m_pLink->lock);
    CNetObj* pNetObj = m_pLink->pNetObj;
    if (pNetObj == nullptr) return E_FAIL;
    try {
        pNetObj->ResetCallbackReleased();
        if (pDcsNetCom != nullptr) {
            IDcsNetComPtr pNetCom;
            const HRESULT hr = pDcsNetCom->QueryInterface(dcs::IidOf<IDcsNetCom>::value,
                                                          reinterpret_cast<void**>(&pNetCom.GetInterfacePtr()));
            if (FAILED(hr)) _com_issue_error(hr);
            pNetObj->SetNetCom(pNetCom);
        }
        // A null pDcsNetCom is accepted as long as the connection already holds an interface from
        // before; otherwise the throw below leads to HandleComError and E_FAIL.
        if (!pNetObj->HasNetCom()) {
            CBasicError(_com_error(E_FAIL), nullptr, pszFunction)
                .SetComErrorInfo(dcs::IidOf<IZDasNetCom>::value, "ZDas.NetCom");
            _com_issue_error(E_FAIL);
        }
        if (CClientRequestList* pList = CClientRequestList::GetThisPtr(false)) pList->SetNetObjReconnect(pNetObj);
        pNetObj->SetLastContact();
        // Signalled only after the interface is set and the requests have been handed to
        // SetNetObjReconnect.
        pNetObj->SignalReady();
        RepaintStatusPage();
        TraceOut("CZDasNetComItf::DcsReady von %s\r\n", pNetObj->GetServerName());
        return S_OK;
    } catch (const _com_error& e) {
        pNetObj->HandleComError(e, pszFunction);
        return e.Error();
    } catch (...) {
        Report(CBasicError::FromCurrentException(pszFunction));
        return S_OK;
    }
}

HRESULT CZDasNetComItf::DcsShutdown()
{
    std::shared_lock<std::shared_mutex> guard(m_pLink->lock);
    // Only posted: detaching takes the link's lock exclusively, which cannot succeed while this
    // call holds it shared.
    if (m_pLink->pNetObj != nullptr) m_pLink->pNetObj->PostThreadMessage(WM_NETOBJ_DISCONNECT, 0, 0);
    return S_OK;
}
