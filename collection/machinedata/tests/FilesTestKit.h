// What the tests of a machine's real result files share: a shift control whose files end in
// "_170126_A1", a site that hands it out, and the HMI text server whose text of a key is the
// key, "/" and the language.
#pragma once

#include "collection/machinedata/tests/MachineFakes.h"
#include "platform/com/ComObject.h"
#include "platform/hmi/VisiWin.h"

#include <string>

namespace mdfiles
{

class CSuffixShift : public mdfake::CFakeShiftControl
{
  public:
    std::string GetFileSuffix() const override { return "_170126_A1"; }
    int GetShiftIndex() const override { return index; }
    int index = 0;
};

class CFilesSite : public mdfake::CFakeSite
{
  public:
    CMachineShiftControl* GetShiftControl() override { return &suffixShift; }
    CSuffixShift suffixShift;
};

class CEchoTextServer : public dcs::com::ComObject<CEchoTextServer, IVWTextServer>
{
  public:
    HRESULT Reserved3() override { return E_NOTIMPL; }
    HRESULT GetText(LCID lcid, BSTR bstrKey, LONG, LONG, BSTR* pbstrText, LONG* plNumber) override
    {
        std::u16string text = bstrKey ? std::u16string(bstrKey) : std::u16string();
        text += u"/";
        for (char c : std::to_string(lcid))
            text += static_cast<char16_t>(c);
        *pbstrText = SysAllocString(text.c_str());
        *plNumber = 0;
        return S_OK;
    }
};

inline HRESULT CreateEchoTextServer(IUnknown* pOuter, REFIID riid, void** ppv)
{
    if (pOuter != nullptr) return CLASS_E_NOAGGREGATION;
    return CEchoTextServer::CreateObject(nullptr, riid, ppv);
}

} // namespace mdfiles
