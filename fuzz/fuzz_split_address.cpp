// Client input to the request table and the request processor: item addresses split into
// machine, kind, shift index and update count, and change arrays decoded from the variant stream
// (as a data server hands them back) put into a linked request.
#include "collection/core/Ini.h"
#include "collection/core/ProcessData.h"
#include "collection/core/ServerRequestList.h"
#include "foundation/BasicError.h"
#include "platform/oleaut/VariantStream.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace
{
struct Var : VARIANT {
    Var() { ::VariantInit(this); }
    ~Var() { ::VariantClear(this); }
};

struct Setup {
    CIni* pIni;
    CServerRequestList* pList;
    Setup()
    {
        CBasicError().InitTexts();
        pIni = new CIni;
        pList = new CServerRequestList;
        pList->AddRequest(nullptr, 1, "M_1D!A1", REQ_MODE_CYCLIC);
        pList->SetRequestState(1, REQ_STATE_LINKED);
    }
};

Setup& Get()
{
    static Setup* s_pSetup = new Setup;
    return *s_pSetup;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1) return 0;
    Setup& setup = Get();
    setup.pIni->m_nShiftDirs = data[0] % 8;
    CBasicError::ClearErrorList();
    if (data[0] & 0x80) {
        dcs::VariantStreamReader in(data + 1, size - 1);
        Var vPos, vVal, vStatus, vValues;
        dcs::ReadVariantFromStream(in, &vPos);
        dcs::ReadVariantFromStream(in, &vVal);
        setup.pList->PushUpdateArray(vVal, vPos, 1);
        setup.pList->GetResult(1, &vStatus, &vValues);
        return 0;
    }
    const std::string item(reinterpret_cast<const char*>(data + 1), size - 1);
    std::string name, rest;
    int index = 0, count = 0;
    try {
        CProcessData::SplitAddress(item, name, rest, index, count);
    } catch (const CBasicError&) {
    }
    (void)CProcessData::SplitFileAddress(item);
    return 0;
}
