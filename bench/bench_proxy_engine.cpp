// Figures for the proxy's message engine: acknowledged pings per second over loopback between
// two engine ends (a waited SendVariant, the peer's ack thread answering), next to a bare TCP
// ping-pong of the same byte counts on the same kind of socket pair in the same run.
//
// Sizes (range 0): the extra characters in the ping line; 0 is the plain "n|Ping|0|0" (1000 and
// 16000 make requests of about 2 KB and 32 KB). Last, what a failed call's error answer adds.
#include "proxy/BasicDcsObj.h"
#include "proxy/BlockingSocket.h"
#include "proxy/CommandSet.h"
#include "proxy/ErrorText.h"

#include "platform/com/Com.h"
#include "platform/oleaut/ComUtil.h"
#include "platform/oleaut/VariantStream.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace
{

struct Winsock {
    Winsock()
    {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
    }
    ~Winsock() { WSACleanup(); }
};
const Winsock g_winsock;

void MakeSocketPair(nsSocket::CBlockingSocket& a, nsSocket::CBlockingSocket& b)
{
    nsSocket::CBlockingSocket listener;
    listener.Create(SOCK_STREAM);
    listener.Bind(nsSocket::CSockAddr("127.0.0.1", 0));
    listener.Listen();
    SOCKADDR_IN bound{};
    int len = sizeof bound;
    dcs::net::getsockname(listener, reinterpret_cast<SOCKADDR*>(&bound), &len);
    a.Create(SOCK_STREAM);
    a.Connect(nsSocket::CSockAddr("127.0.0.1", ntohs(bound.sin_port)));
    listener.Accept(b, nullptr);
    listener.Close();
}

// The extra characters behind a line: a field of x.
std::string Padding(std::size_t extra)
{
    std::string pad;
    if (extra > 0) {
        pad.push_back('|');
        pad.append(extra - 1, 'x');
    }
    return pad;
}

std::string PingLine(LONG id, std::size_t extra)
{
    std::string line = DcsCommand::FormatCommandLine(id, CMD_PING, 0, 0, false);
    line.append(Padding(extra));
    return line;
}

std::size_t BlobSize(const std::string& line)
{
    _variant_t value;
    DcsCommand::MakeLineValue(line, &value);
    std::vector<BYTE> blob;
    dcs::WriteVariantToBlob(&value, blob);
    return blob.size();
}

// An engine end that answers every request with its acknowledgement.
class BenchEnd : public CBasicDcsObj
{
  public:
    explicit BenchEnd(const std::vector<int>& acknowledged) { m_AcknowledgedCommands = acknowledged; }
    ~BenchEnd() override
    {
        if (m_receiver.joinable()) {
            ShutdownSocket();
            m_receiver.join();
        }
        StopAckThread();
        m_Socket.Cleanup();
    }
    void Start(nsSocket::CBlockingSocket& socket)
    {
        m_Socket = socket;
        socket.m_hSocket = 0;
        m_pSocket = &m_Socket;
        m_receiver = std::thread([this] { BasicReceive("BenchReceive"); });
    }
    std::string AnalyseLine(const std::string& line) override
    {
        const DcsCommand::CCommandLine cl(line);
        return DcsCommand::FormatCommandLine(cl.MsgId(), cl.Command(), 0, 0, true);
    }
    std::string AnalyseArray(VARIANT*) override { return {}; }
    void TcpConnectionClosed() override {}

  private:
    nsSocket::CBlockingSocket m_Socket;
    std::thread m_receiver;
};

void BM_EngineAcknowledgedPing(benchmark::State& state)
{
    const auto extra = static_cast<std::size_t>(state.range(0));
    BenchEnd dataServerEnd(DcsCommand::DataServerEndAcknowledged());
    BenchEnd serviceEnd(DcsCommand::CollectionServiceEndAcknowledged());
    nsSocket::CBlockingSocket a, b;
    MakeSocketPair(a, b);
    dataServerEnd.Start(a);
    serviceEnd.Start(b);
    const std::string pad = Padding(extra);
    long failures = 0;
    for (auto _ : state) {
        const LONG id = DcsCommand::NextMessageId();
        std::string line = DcsCommand::FormatCommandLine(id, CMD_PING, 0, 0, false);
        line.append(pad);
        _variant_t value;
        DcsCommand::MakeLineValue(line, &value);
        try {
            if (dataServerEnd.SendVariant(id, &value, true, "Ping") != 0) ++failures;
        } catch (...) {
            ++failures;
        }
    }
    state.counters["pings_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["request_bytes"] = static_cast<double>(BlobSize(PingLine(1000000, extra)));
    state.counters["failures"] = static_cast<double>(failures);
}
BENCHMARK(BM_EngineAcknowledgedPing)->Arg(0)->Arg(1000)->Arg(16000)->UseRealTime();

// The same exchange without the engine: the client writes a request of the engine's request
// size, the server reads it whole and writes an answer of the engine's acknowledgement size.
void BM_BareTcpPingPong(benchmark::State& state)
{
    const auto extra = static_cast<std::size_t>(state.range(0));
    const std::size_t requestSize = BlobSize(PingLine(1000000, extra));
    const std::size_t answerSize = BlobSize(DcsCommand::FormatCommandLine(1000000, CMD_PING, 0, 0, true));
    nsSocket::CBlockingSocket client, server;
    MakeSocketPair(client, server);
    auto readExactly = [](nsSocket::CBlockingSocket& s, std::vector<char>& buf, std::size_t n) {
        std::size_t got = 0;
        while (got < n) {
            const int r = s.Receive(buf.data() + got, static_cast<int>(n - got));
            if (r <= 0) return false;
            got += static_cast<std::size_t>(r);
        }
        return true;
    };
    std::thread echo([&] {
        std::vector<char> in(requestSize), out(answerSize, 'a');
        try {
            while (readExactly(server, in, requestSize))
                server.Send(out.data(), static_cast<int>(answerSize));
        } catch (...) {
        }
    });
    std::vector<char> request(requestSize, 'r'), answer(answerSize);
    for (auto _ : state) {
        client.Send(request.data(), static_cast<int>(requestSize));
        readExactly(client, answer, answerSize);
    }
    client.Shutdown();
    echo.join();
    client.Cleanup();
    server.Cleanup();
    state.counters["pings_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["request_bytes"] = static_cast<double>(requestSize);
}
BENCHMARK(BM_BareTcpPingPong)->Arg(0)->Arg(1000)->Arg(16000)->UseRealTime();

// What a failed call adds to its answer: the failure handled as the proxy's classes do (its
// joined text and trace line, the error report set as the thread's COM error information) and
// the caller's fetch of that information. Compare with the acknowledged ping above, the normal
// answer's round trip.
void BM_ErrorAnswerOfACall(benchmark::State& state)
{
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    const IID iid = IID_IUnknown;
    for (auto _ : state) {
        std::string last;
        HRESULT hr = S_OK;
        try {
            ThrowErrorText(JoinErrorText("Socket invalid.", "", "CBasicDcsObj::SendVariant", 10038));
        } catch (...) {
            hr = HandleCurrentException("CSimZDcs::Ping", &last);
        }
        SetProxyErrorInfo(last, "ZDcs_psi.SimZDcs.1", iid, hr);
        IErrorInfo* info = nullptr;
        if (GetErrorInfo(0, &info) == S_OK && info != nullptr) info->Release();
    }
    CoUninitialize();
    state.counters["errors_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ErrorAnswerOfACall)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
