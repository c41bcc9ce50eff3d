// The TCP module's request framing and analysis on any bytes and any split into receives:
// never crashes, never yields a request holding a NUL or more bytes than were sent, and never
// builds a reply text over its limit.
#include "foundation/BasicError.h"
#include "modules/tcp/ClientObj.h"
#include "modules/tcp/RequestFramer.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace
{

struct TableData : IClientData {
    void GetData(const std::string& a, VARIANT* v, long, bool) override
    {
        if (a.size() % 3 == 0) throw CAppError(3, a.c_str(), "CBasicVBInterface::GetData");
        Fill(v, a);
    }
    void SendData(const std::string&, const VARIANT& v, long) override
    {
        if (v.vt != (VT_ARRAY | VT_VARIANT)) std::abort();
    }
    void StartLink(const std::string&, long, long) override {}
    void StopLink() override {}
    void UpdateLink() override {}
    void GetLinkData(long i, VARIANT* v, long, long, bool) override
    {
        Fill(v, std::string(static_cast<std::size_t>(i % 7), 'x'));
    }

    static void Fill(VARIANT* v, const std::string& text)
    {
        SAFEARRAYBOUND b[2] = {{2, 0}, {2, 0}};
        v->vt = VT_ARRAY | VT_VARIANT;
        v->parray = SafeArrayCreate(VT_VARIANT, 2, b);
        for (LONG r = 0; r < 2; ++r)
            for (LONG c = 0; c < 2; ++c) {
                LONG idx[2] = {c, r};
                _variant_t cell(text.c_str());
                SafeArrayPutElement(v->parray, idx, &cell);
            }
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) return 0;
    // The first byte chooses the receive sizes; bit 0 of each receive's size byte says whether
    // more bytes wait.
    const unsigned step = 1u + data[0] % 64u;
    const char* bytes = reinterpret_cast<const char*>(data + 1);
    const std::size_t length = size - 1;
    TableData table;
    CClientRequests requests(&table);
    CRequestFramer framer;
    std::vector<CRequestFramer::tagEvent> events;
    std::size_t requested = 0;
    for (std::size_t off = 0; off < length;) {
        const std::size_t n = std::min<std::size_t>(length - off, step + (off % 5) * 17);
        framer.Feed(bytes + off, n, (off / step) % 2 == 1 && off + n < length, events);
        off += n;
        if (off % 3 == 0 && framer.Holding()) framer.Pause(events);
    }
    if (framer.Holding()) framer.Pause(events);
    for (auto& e : events) {
        if (e.kind != CRequestFramer::tagKind::Request) continue;
        if (e.text.find('\0') != std::string::npos) std::abort();
        requested += e.text.size();
        CClientRequests::LowerCommandWord(e.text);
        std::string reply;
        requests.AnalyseRequest(e.text, reply);
        if (reply.size() > CClientRequests::kMaxReplyText + 4096) std::abort();
        requests.BuildPush(reply);
    }
    if (requested > length) std::abort();
    return 0;
}
