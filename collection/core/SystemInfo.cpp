// The system pseudo machine "DCS!".
#include "collection/core/SystemInfo.h"

#include "collection/core/ServerRequestList.h"
#include "foundation/BasicError.h"
#include "foundation/StdText.h"
#include "platform/base/Format.h"
#include "platform/oleaut/OleDateTime.h"

#include <atomic>
#include <cmath>
#include <cstdio>

namespace
{

std::atomic<CSystemInfo::PFN_TOPICS> g_pfnTopics{nullptr};

// An error record of the list as an error object, for its variant form.
class CListedError : public CBasicError
{
  public:
    explicit CListedError(const _ERROR_INFO& info) { m_ErrorInfo = info; }
};

// A one-dimensional array of VARIANT holding the given values.
_variant_t MakeArray(std::vector<_variant_t>& values)
{
    SAFEARRAY* psa = SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(values.size()));
    if (psa == nullptr) _com_issue_error(E_OUTOFMEMORY);
    VARIANT* pCells = nullptr;
    HRESULT hr = SafeArrayAccessData(psa, reinterpret_cast<void**>(&pCells));
    if (FAILED(hr)) {
        SafeArrayDestroy(psa);
        _com_issue_error(hr);
    }
    // Detach hands each value to its cell without a copy and leaves the caller's vector full of
    // empty variants; from here the array owns the values.
    for (std::size_t i = 0; i < values.size(); ++i)
        pCells[i] = values[i].Detach();
    SafeArrayUnaccessData(psa);
    VARIANT v{};
    v.vt = VT_ARRAY | VT_VARIANT;
    v.parray = psa;
    // The false attaches the array instead of copying it, so the returned variant is its one owner
    // and destroys it.
    return _variant_t(v, false);
}

// Wraps a value twice, as one row with one column, so that single values have the same
// list-of-rows shape as ERRORS and TOPICS.
_variant_t OneCell(_variant_t value)
{
    std::vector<_variant_t> row{std::move(value)};
    std::vector<_variant_t> rows{MakeArray(row)};
    return MakeArray(rows);
}

// Works on a copy of the error list, so the count in the head row matches the number of rows that
// follow even if errors are added meanwhile.
_variant_t ErrorsItem()
{
    std::vector<_ERROR_INFO> list;
    CBasicError::GetErrorList(list);
    std::string strLabel;
    CStdText::GetText("Dialog", "IDC_L_ERRORS", strLabel);
    char szCount[32];
    std::snprintf(szCount, sizeof szCount, " %i", static_cast<int>(list.size()));

    std::vector<_variant_t> rows;
    // The head row is as wide as a record row; the ten cells not set below stay VT_EMPTY.
    std::vector<_variant_t> head(12);
    head[0] = _variant_t((strLabel + szCount).c_str());
    head[1] = _variant_t(static_cast<int>(list.size()));
    rows.push_back(MakeArray(head));
    for (const _ERROR_INFO& info : list) {
        _variant_t vRecord;
        HRESULT hr = CListedError(info).AsVariant(&vRecord);
        if (FAILED(hr)) _com_issue_error(hr);
        std::vector<_variant_t> row(12);
        for (LONG r = 0; r < 12; ++r) {
            const LONG idx[2] = {1, r};
            VARIANT cell{};
            hr = SafeArrayGetElement(vRecord.parray, idx, &cell);
            if (FAILED(hr)) _com_issue_error(hr);
            // SafeArrayGetElement has already made a copy of the cell, so it is attached with
            // false; copying it again would leak the first copy.
            row[static_cast<std::size_t>(r)] = _variant_t(cell, false);
        }
        rows.push_back(MakeArray(row));
    }
    return MakeArray(rows);
}

_variant_t TopicsItem()
{
    std::vector<_variant_t> rows;
    // The pointer is loaded once, so the function tested is also the one called if SetTopicSource
    // swaps it in between.
    if (const CSystemInfo::PFN_TOPICS pfn = g_pfnTopics.load()) {
        for (const std::string& strTopic : pfn()) {
            std::vector<_variant_t> row{_variant_t(strTopic.c_str())};
            rows.push_back(MakeArray(row));
        }
    }
    return MakeArray(rows);
}

_variant_t VersionItem()
{
    return OneCell(_variant_t(GetVersionInfo("\\StringFileInfo\\?\\ProductVersion").c_str()));
}

_variant_t TimeItem()
{
    const double dNow = COleDateTime::GetCurrentTime().m_dt;
    // Whole seconds.
    const double dDays = std::floor(dNow);
    // The small addend keeps a full second from being cut to the one before. For dates around
    // 36526 neighbouring doubles lie about 6e-7 seconds apart, so second 43201 can come out as
    // 43200.9999995, which floor alone would turn into 43200.
    double dSeconds = std::floor((dNow - dDays) * 86400.0 + 1e-6);
    const double dTime = dDays + dSeconds / 86400.0;
    return OneCell(_variant_t(dTime, VT_DATE));
}

} // namespace

CSystemInfo::PFN_TOPICS CSystemInfo::SetTopicSource(PFN_TOPICS pfn) noexcept
{
    return g_pfnTopics.exchange(pfn);
}

void CSystemInfo::StopLink(DWORD) {}

CProcessRequests* CSystemInfo::GetRequestHandler(const std::string& sAddress)
{
    return sAddress.find("DCS!") != std::string::npos ? this : nullptr;
}

bool CSystemInfo::SendData(DWORD, const std::string&, const VARIANT&)
{
    return false;
}

_variant_t CSystemInfo::BuildItem(const std::string& sItem, const std::string& sAddress)
{
    if (sItem == "ERRORS") return ErrorsItem();
    if (sItem == "TOPICS") return TopicsItem();
    if (sItem == "VERSION") return VersionItem();
    if (sItem == "TIME") return TimeItem();
    throw CAppError(37, sAddress.c_str(), "CSystemInfo::StartLink");
}

bool CSystemInfo::StartLink(DWORD dwRequestID, const std::string& sAddress, int nMode)
{
    const std::size_t nBang = sAddress.find('!');
    // "DCS!TIME,VERSION" leaves "TIME,VERSION"; an address without "!" is taken as the item list
    // itself.
    const std::string sItems = nBang == std::string::npos ? sAddress : sAddress.substr(nBang + 1);
    // Declared outside the try block so that the handlers can name the item that was being built.
    std::string sItem;
    CServerRequestList* pList = CServerRequestList::GetThisPtr(false);
    // Common end of every caught failure: the error goes into the error list first, then into the
    // request if a request list exists.
    auto fail = [&](CBasicError& error) {
        error.AddToList();
        if (pList != nullptr) pList->SetRequestError(dwRequestID, error);
        StopLink(dwRequestID);
        return false;
    };
    try {
        // Lives inside the try block, so unwinding destroys it before a handler stores the error
        // in the same request.
        CUseServerRequest use(dwRequestID);
        std::vector<_variant_t>* pTable = use.GetStartData();
        // Without a start data table there is nothing to fill; this path returns false without
        // recording an error.
        if (pTable == nullptr) return false;
        // The elements go into the table only when every item was answered: a failing item
        // leaves the table empty, so the request never shows start data before its error.
        std::vector<_variant_t> elements;
        int nItems = 0;
        std::size_t nPos = 0;
        // The position may equal the length after a trailing comma: "TIME," gives "TIME", then an
        // empty item at position 5, which ends the loop with one element.
        while (nPos <= sItems.size()) {
            const std::size_t nComma = sItems.find(',', nPos);
            sItem = sItems.substr(nPos, nComma == std::string::npos ? std::string::npos : nComma - nPos);
            if (sItem.empty()) break;
            ++nItems;
            elements.push_back(BuildItem(sItem, sAddress));
            if (nComma == std::string::npos) break;
            nPos = nComma + 1;
        }
        // An address without any item would leave the request unanswered.
        if (nItems == 0) {
            sItem.clear();
            throw CAppError(37, sAddress.c_str(), "CSystemInfo::StartLink");
        }
        // Set only once all items are built, so a failed request keeps the cycle it had.
        if (pList != nullptr) pList->SetRequestCycle(dwRequestID, 1);
        for (_variant_t& element : elements)
            pTable->push_back(std::move(element));
        return true;
    } catch (CBasicError& e) {
        return fail(e);
    } catch (const _com_error& e) {
        CAppError error(e, sItem.c_str(), "CSystemInfo::StartLink");
        return fail(error);
    } catch (...) {
        CAppError error(0, sItem.c_str(), "CSystemInfo::StartLink");
        return fail(error);
    }
}
