// The proxy's socket layer and VariantStreaming against their bare peers, in one run:
// - CBlockingSocket::Send of 10 MB to a reader over loopback, next to a plain send loop on the
//   same socket pair (the ratio is Send's cost over the bare calls);
// - VariantStreaming's write and read of a 100 x 20 table of strings, doubles and dates, next to
//   the bare codec on the same value (the wrapper's cost: the copy into the CBlob, the lock).
#include "platform/oleaut/ComUtil.h"
#include "platform/oleaut/VariantStream.h"
#include "proxy/BlockingSocket.h"
#include "proxy/VariantStreaming.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace
{

constexpr int kBytes = 10 * 1024 * 1024;

// A connected loopback pair with a reader thread that drains the server end. Each round: the
// writer sends kBytes, the reader counts them, the round ends when all arrived.
class Pair
{
  public:
    Pair()
    {
        WSADATA wsa{};
        WSAStartup(MAKEWORD(2, 2), &wsa);
        listener_.Create(SOCK_STREAM);
        listener_.Bind(nsSocket::CSockAddr(INADDR_LOOPBACK, 0));
        listener_.Listen();
        SOCKADDR_IN a{};
        int len = sizeof a;
        dcs::net::getsockname(listener_, reinterpret_cast<SOCKADDR*>(&a), &len);
        client_.Create(SOCK_STREAM);
        client_.Connect(nsSocket::CSockAddr("127.0.0.1", ntohs(a.sin_port)));
        listener_.Accept(server_, nullptr);
        reader_ = std::thread([this] {
            std::vector<char> buf(256 * 1024);
            for (;;) {
                const int n = dcs::net::recv(server_, buf.data(), static_cast<int>(buf.size()), 0);
                if (n <= 0) return;
                received_.fetch_add(n);
            }
        });
    }
    ~Pair()
    {
        client_.Cleanup();
        server_.Shutdown();
        reader_.join();
        server_.Cleanup();
        listener_.Cleanup();
        WSACleanup();
    }
    void WaitFor(long long total)
    {
        while (received_.load() < total)
            std::this_thread::yield();
    }
    nsSocket::CBlockingSocket& Client() { return client_; }
    long long Received() const { return received_.load(); }

  private:
    nsSocket::CBlockingSocket listener_, client_, server_;
    std::thread reader_;
    std::atomic<long long> received_{0};
};

const std::vector<char>& Data()
{
    static const std::vector<char> data(kBytes, 'x');
    return data;
}

void BM_BlockingSocketSend10MB(benchmark::State& state)
{
    Pair pair;
    long long total = 0;
    for (auto _ : state) {
        pair.Client().Send(Data().data(), kBytes);
        total += kBytes;
        pair.WaitFor(total);
    }
    state.SetBytesProcessed(total);
}
BENCHMARK(BM_BlockingSocketSend10MB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlainSendLoop10MB(benchmark::State& state)
{
    Pair pair;
    long long total = 0;
    const int fd = static_cast<int>(static_cast<SOCKET>(pair.Client()));
    for (auto _ : state) {
        int sent = 0;
        while (sent < kBytes) {
            const ssize_t n = ::send(fd, Data().data() + sent, static_cast<size_t>(kBytes - sent), MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<int>(n);
        }
        total += kBytes;
        pair.WaitFor(total);
    }
    state.SetBytesProcessed(total);
}
BENCHMARK(BM_PlainSendLoop10MB)->Unit(benchmark::kMillisecond)->UseRealTime();

// A 100 x 20 table: per row strings, doubles and dates in turn.
_variant_t Table()
{
    SAFEARRAYBOUND bounds[2] = {{100, 0}, {20, 0}};
    SAFEARRAY* psa = SafeArrayCreate(VT_VARIANT, 2, bounds);
    for (LONG r = 0; r < 100; ++r) {
        for (LONG c = 0; c < 20; ++c) {
            LONG index[2] = {r, c};
            _variant_t v;
            switch (c % 3) {
            case 0:
                v = _variant_t(_bstr_t(("Machine 700, counter " + std::to_string(r * 20 + c)).c_str()));
                break;
            case 1:
                v = _variant_t(r * 1.5 + c);
                break;
            default:
                v.vt = VT_DATE;
                v.date = 46000.25 + r + c / 24.0;
                break;
            }
            SafeArrayPutElement(psa, index, &v);
        }
    }
    VARIANT out;
    VariantInit(&out);
    out.vt = VT_ARRAY | VT_VARIANT;
    out.parray = psa;
    return _variant_t(out, false);
}

void BM_CodecWriteTable(benchmark::State& state)
{
    const _variant_t table = Table();
    std::vector<BYTE> blob;
    for (auto _ : state) {
        dcs::WriteVariantToBlob(&table, blob);
        benchmark::DoNotOptimize(blob.data());
    }
    state.SetBytesProcessed(static_cast<long long>(state.iterations()) * static_cast<long long>(blob.size()));
}
BENCHMARK(BM_CodecWriteTable);

void BM_WrapperWriteTable(benchmark::State& state)
{
    const _variant_t table = Table();
    CBlob blob;
    for (auto _ : state) {
        VariantStreaming::WriteVariantToBlob(&table, &blob);
        benchmark::DoNotOptimize(blob.GetData());
    }
    state.SetBytesProcessed(static_cast<long long>(state.iterations()) * blob.GetSize());
}
BENCHMARK(BM_WrapperWriteTable);

void BM_CodecReadTable(benchmark::State& state)
{
    const _variant_t table = Table();
    std::vector<BYTE> blob;
    dcs::WriteVariantToBlob(&table, blob);
    for (auto _ : state) {
        _variant_t back;
        dcs::ReadVariantFromBlob(blob, &back);
        benchmark::DoNotOptimize(back.parray);
    }
}
BENCHMARK(BM_CodecReadTable);

void BM_WrapperReadTable(benchmark::State& state)
{
    const _variant_t table = Table();
    CBlob blob;
    VariantStreaming::WriteVariantToBlob(&table, &blob);
    for (auto _ : state) {
        _variant_t back;
        VariantStreaming::ReadVariantFromBlob(&blob, &back);
        benchmark::DoNotOptimize(back.parray);
    }
}
BENCHMARK(BM_WrapperReadTable);

} // namespace

BENCHMARK_MAIN();
