// The HMI link's change reports on arbitrary bytes: the first 4 bytes are the record count the
// kernel claims, the rest the byte array of records. The link is connected to a kernel in this
// process whose variables (single values of several types, a text and an array) are checked in,
// so that known ids, unknown ids, short arrays and counts beyond the bytes all occur.
#include "collection/core/EventList.h"
#include "collection/core/Ini.h"
#include "collection/core/VisiItf.h"
#include "foundation/BasicError.h"
#include "platform/com/Com.h"
#include "platform/hmi/Runtime.h"
#include "platform/win/Timers.h"

#include <cstdint>
#include <cstring>
#include <memory>

namespace
{

const CLSID CLSID_FuzzKernel = dcs::GuidFromLiteral("{5C1F7A2E-9B34-4D08-A6E1-2F7D3B9C0E55}");
std::shared_ptr<dcs::hmi::Runtime> g_runtime;

HRESULT CreateFuzzKernel(IUnknown* outer, REFIID riid, void** ppv)
{
    if (outer) return CLASS_E_NOAGGREGATION;
    return dcs::hmi::CreateKernel(g_runtime, riid, ppv);
}

CVisiItf* Link()
{
    static CVisiItf* s_link = [] {
        CBasicError().InitTexts();
        CBasicError::GetModuleInfo().nMaxLenOfErrorList = 20;
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        g_runtime = std::make_shared<dcs::hmi::Runtime>();
        g_runtime->Load({{"A", VW_TYPE_INT32, 1, {}, {}},
                         {"B", VW_TYPE_FLOAT, 1, {}, {}},
                         {"C", VW_TYPE_BIT, 1, {}, {}},
                         {"D", VW_TYPE_TEXT, 1, {}, {}},
                         {"E", VW_TYPE_UINT16_B, 8, {1, 2, 3}, {}}});
        dcs::com::RegisterBuiltinClass(CLSID_FuzzKernel, &CreateFuzzKernel, dcs::com::ThreadingModel::Both);
        CVisiItf::SetTestKernelClass(CLSID_FuzzKernel);
        (new CIni)->m_nTestClient = 1;
        new CEventList;
        CVisiItf* link = nullptr;
        CVisiItf::Create(&link);
        link->Connect();
        for (int i = 0; i < 500 && !CVisiItf::IsConnected(); ++i)
            ::Sleep(5);
        for (const char* name : {"A", "B", "C", "D", "E"}) {
            long idx = 0;
            link->CheckinVarName(&idx, name, 1);
        }
        return link;
    }();
    return s_link;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    CVisiItf* link = Link();
    if (size < 4) return 0;
    std::int32_t count = 0;
    std::memcpy(&count, data, 4);
    VARIANT v{};
    SAFEARRAY* psa = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(size - 4));
    if (!psa) return 0;
    void* p = nullptr;
    if (SUCCEEDED(SafeArrayAccessData(psa, &p))) {
        if (size > 4) std::memcpy(p, data + 4, size - 4);
        SafeArrayUnaccessData(psa);
    }
    v.vt = VT_ARRAY | VT_UI1;
    v.parray = psa;
    link->OnValueChange(count, v, 0);
    VariantClear(&v);
    // Keep the queue from growing without end.
    tagEventEntry e;
    while (CSingleObject<CEventList>::GetThisPtr()->GetNextEvent(e)) {
    }
    CBasicError::ClearErrorList();
    return 0;
}
