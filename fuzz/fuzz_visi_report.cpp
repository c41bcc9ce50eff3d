// The HMI link's change reports on arbitrary bytes: the first 4 bytes are the record count the
// kernel claims, the rest the byte array of records. The link is connected to a kernel in this
// process whose variables (single values of several types, a text and an array) are checked in,
// so that known ids, unknown ids, short arrays and counts beyond the bytes all occur.
#include "collection/core/VisiItf.h"
#include "fuzz/VisiReportFuzz.h"
#include "platform/win/Timers.h"

#include <cstddef>
#include <cstdint>

namespace
{

const CLSID CLSID_FuzzKernel = dcs::GuidFromLiteral("{5C1F7A2E-9B34-4D08-A6E1-2F7D3B9C0E55}");

CVisiItf* Link()
{
    static CVisiItf* s_link = visi_fuzz::StartLink<CVisiItf>(CLSID_FuzzKernel, [] {
        for (int i = 0; i < 500 && !CVisiItf::IsConnected(); ++i)
            ::Sleep(5);
    });
    return s_link;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    return visi_fuzz::FeedReport(Link(), data, size);
}
