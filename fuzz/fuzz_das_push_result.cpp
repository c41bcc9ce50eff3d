// Results of any shape for a request of the data server's client request list. The first byte
// sets up the request (mode, a table held before, stopped before); the rest holds the position
// and the value of the result, each in the proxy's variant stream format (as the network proxy
// delivers them), read one after the other. Storing a result never fails the caller, a stopped
// request stays stopped, and reading the result afterwards fails with error 17 at most.
#include "dataserver/ClientRequestList.h"
#include "dataserver/DasContext.h"
#include "dataserver/NetObj.h"
#include "platform/oleaut/Clock.h"
#include "platform/oleaut/VariantStream.h"

#include <cstdint>
#include <cstdlib>
#include <memory>

namespace
{
struct Fixture {
    std::unique_ptr<CClientRequestList> pList;
    std::unique_ptr<CNetObj> pNetObj;
    Fixture()
    {
        // A stopped clock: the connection's last contact stays fresh however long the run
        // (real time would count it lost after three ping intervals).
        SYSTEMTIME start{};
        start.wYear = 2026;
        start.wMonth = 3;
        start.wDay = 2;
        start.wHour = 10;
        if (!dcs::clock::SetClockForTest(start, 0.0)) std::abort();
        CBasicError().InitTexts();
        CBasicError::GetModuleInfo().strComputer = "LOCALPC";
        pList = std::make_unique<CClientRequestList>();
        pNetObj = std::make_unique<CNetObj>("PC12", 2010, nullptr);
        pNetObj->SetServiceLink(true);
        pNetObj->SetLastContact();
    }
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static Fixture s_fixture;
    if (size == 0) return 0;
    CBasicError::ClearErrorList();
    CClientRequestList& list = *s_fixture.pList;
    const LONG lMode = REQ_MODE_WATCH + (data[0] & 3);
    const DWORD id = list.AddRequest(nullptr, nullptr, "PC12.M01!X", lMode);
    if (data[0] & 4) {
        CDataObj table;
        table.SetTable({{{_variant_t(1, VT_I4), _variant_t(2, VT_I4)}, {_variant_t(3, VT_I4), _variant_t(4, VT_I4)}}});
        list.PushResult(id, _variant_t(0, VT_I4), table.GetHeldValue());
    }
    const bool bStopped = (data[0] & 8) != 0;
    if (bStopped) list.StopLink(id);

    dcs::VariantStreamReader reader(data + 1, size - 1);
    VARIANT vPosition, vValue;
    ::VariantInit(&vPosition);
    ::VariantInit(&vValue);
    dcs::ReadVariantFromStream(reader, &vPosition);
    dcs::ReadVariantFromStream(reader, &vValue);
    try {
        if (!list.PushResult(id, vPosition, vValue)) std::abort();
    } catch (...) {
        std::abort();
    }
    if (bStopped && list.GetState(id) != REQ_STATE_STOPPED) std::abort();
    VARIANT vOut, vChanges;
    ::VariantInit(&vOut);
    ::VariantInit(&vChanges);
    for (LONG lIndex : {-1L, 0L, 1L}) {
        try {
            list.GetArray(id, lIndex, &vOut, (data[0] & 16) != 0, &vChanges);
        } catch (const CBasicError& e) {
            if (e.GetErrorInfo().lErrorNo != 17) std::abort();
        } catch (...) {
            std::abort();
        }
        ::VariantClear(&vOut);
        ::VariantClear(&vChanges);
    }
    ::VariantClear(&vPosition);
    ::VariantClear(&vValue);
    list.RemoveRequestFromList(id);
    return 0;
}
