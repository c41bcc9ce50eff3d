// Class StringConversion of ZarvoInfo: text between code pages for scripts, and the ANSI code
// page of a language from the library's code-page table.
#pragma once

#include "platform/com/ComObject.h"
#include "support/wininfo/ZarvoInfo.h"

class CStringConversion final : public dcs::com::ComObject<CStringConversion, IStringConversion, ISupportErrorInfo>
{
  public:
    static constexpr unsigned kComOptions = dcs::com::kAggregatable;

    static HRESULT CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppv);

    DCS_DISPATCH_FROM_TABLE(IStringConversion)

    // IStringConversion
    HRESULT MultiByteToWideChar(LONG CodePage, VARIANT sMultibyte, VARIANT* sWideString, LONG* lpWideLen) override;
    HRESULT GetCodePage(LONG lcid, LONG* lpCodePage) override;
    HRESULT WideCharToMultiByte(LONG CodePage, VARIANT sWideString, VARIANT* sMultibyte, LONG* lpLen) override;

    // ISupportErrorInfo
    HRESULT InterfaceSupportsErrorInfo(REFIID riid) override;
};
