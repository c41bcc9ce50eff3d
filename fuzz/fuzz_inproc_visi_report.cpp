// The in-process HMI event sink's change reports on arbitrary bytes: the first 4 bytes are the
// record count the kernel claims, the rest the byte array of records. The sink is connected to
// a kernel in this process whose variables (single values of several types, a text and an
// array) are checked in, so that known ids, unknown ids, unknown type codes, text re-reads,
// array re-reads and counts beyond the bytes all occur.
#include "collection/inproc/VisiItf.h"
#include "fuzz/VisiReportFuzz.h"

#include <cstddef>
#include <cstdint>

namespace
{

const CLSID CLSID_FuzzKernel = dcs::GuidFromLiteral("{1E8D4C27-6A0B-4F93-B5D2-7C3A9E1F4B60}");

CVisiItf* Sink()
{
    // Connect waits for the kernel's readiness.
    static CVisiItf* s_sink = visi_fuzz::StartLink<CVisiItf>(CLSID_FuzzKernel);
    return s_sink;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    return visi_fuzz::FeedReport(Sink(), data, size);
}
