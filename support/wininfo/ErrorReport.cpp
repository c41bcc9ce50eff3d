/*
 * Attaches a COM error object to the calling thread on a best-effort basis: whichever step fails,
 * the caller's hr comes back unchanged.
 */
#include "support/wininfo/ErrorReport.h"

#include "platform/oleaut/CodePage.h"

namespace zarvoinfo
{

HRESULT ReportError(HRESULT hr, REFIID riid, const char* source, const std::string& description)
{
    ICreateErrorInfo* create = nullptr;
    if (FAILED(CreateErrorInfo(&create)) || create == nullptr) return hr;
    create->SetGUID(riid);
    std::u16string text = dcs::AnsiToWide(source != nullptr ? source : "");
    create->SetSource(text.data());
    text = dcs::AnsiToWide(description);
    create->SetDescription(text.data());
    IErrorInfo* info = nullptr;
    if (SUCCEEDED(create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info))) && info != nullptr) {
        SetErrorInfo(0, info);
        // SetErrorInfo holds its own reference, so the local one is given up here.
        info->Release();
    }
    create->Release();
    return hr;
}

} // namespace zarvoinfo
