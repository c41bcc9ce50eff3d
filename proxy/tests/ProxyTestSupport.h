// Support of the proxy's tests: a trace window built into the test program that records the
// lines it gets (trace output and error reporting), and the message engine's kit: a connected
// loopback pair of sockets, an engine end as a small subclass that runs its receive loop on a
// thread of its own, and a raw peer that reads and writes blobs on the other socket.
#pragma once

#include "foundation/Trace.h"
#include "platform/base/Format.h"
#include "platform/com/ComObject.h"
#include "platform/oleaut/CodePage.h"
#include "platform/oleaut/ComUtil.h"
#include "platform/oleaut/VariantStream.h"
#include "platform/testkit/ComTestKit.h"
#include "proxy/BasicDcsObj.h"
#include "proxy/BlockingSocket.h"
#include "proxy/CommandSet.h"
#include "proxy/ProxyTrace.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace proxy_test
{

struct TraceRecorder {
    std::mutex lock;
    std::vector<std::string> lines;
    std::atomic<int> objectsCreated{0};
    std::atomic<int> failCalls{0}; // calls to fail: the trace window "went away"

    void Reset()
    {
        std::lock_guard<std::mutex> g(lock);
        lines.clear();
        objectsCreated = 0;
        failCalls = 0;
    }
    std::vector<std::string> Lines()
    {
        std::lock_guard<std::mutex> g(lock);
        return lines;
    }
    // True when some line holds the text.
    bool Saw(const std::string& text)
    {
        for (const std::string& line : Lines())
            if (line.find(text) != std::string::npos) return true;
        return false;
    }
};

inline TraceRecorder& Recorder()
{
    static TraceRecorder r;
    return r;
}

class RecordingDbgItf final : public dcs::com::ComObject<RecordingDbgItf, IDbgItf, IAgileObject>
{
  public:
    HRESULT AddLine(BSTR bstrLine) override
    {
        int n = Recorder().failCalls.load();
        while (n > 0)
            if (Recorder().failCalls.compare_exchange_weak(n, n - 1)) return RPC_E_DISCONNECTED;
        std::lock_guard<std::mutex> g(Recorder().lock);
        Recorder().lines.push_back(bstrLine ? dcs::Utf16ToUtf8(std::u16string_view(bstrLine, SysStringLen(bstrLine)))
                                            : std::string());
        return S_OK;
    }
    HRESULT AddErrorInfo(BSTR, BSTR, LONG, LONG, BSTR, BSTR) override { return S_OK; }
};

inline HRESULT CreateRecordingDbgItf(IUnknown* outer, REFIID riid, void** ppv)
{
    ++Recorder().objectsCreated;
    return RecordingDbgItf::CreateObject(outer, riid, ppv);
}

// COM for the test's thread, the recording trace window as the trace window class, the proxy's
// trace switch on.
class TracedTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        dcs::com::RegisterBuiltinClass(CLSID_DbgItf, &CreateRecordingDbgItf, dcs::com::ThreadingModel::Both);
        dcs::trace::ResetTraceClient();
        dcs::trace::SetTraceRetryPause(0);
        Recorder().Reset();
        SetProxyTrace(true);
    }
    void TearDown() override
    {
        SetProxyTrace(false);
        dcs::trace::ResetTraceClient();
        dcs::com::UnregisterBuiltinClass(CLSID_DbgItf);
    }

    dcs::testkit::ComScope com_;
};

} // namespace proxy_test

namespace enginetest
{

// A bound of "at once" for waits the engine promises to end promptly: 100 ms, and ten times that
// under the sanitizers, whose threads run many times slower (still far below the 60 s time-out).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kPromptMs = 1000;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr int kPromptMs = 1000;
#else
constexpr int kPromptMs = 100;
#endif
#else
constexpr int kPromptMs = 100;
#endif

// Windows Sockets for the life of a test fixture (the host's start, which the engine relies on).
class WinsockScope
{
  public:
    WinsockScope()
    {
        WSADATA data;
        EXPECT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
    }
    ~WinsockScope() { WSACleanup(); }
    WinsockScope(const WinsockScope&) = delete;
    WinsockScope& operator=(const WinsockScope&) = delete;
};

// Makes listener listen on a free loopback port; the port (0 when it cannot be read).
inline USHORT ListenOnLoopback(nsSocket::CBlockingSocket& listener)
{
    listener.Create(SOCK_STREAM);
    listener.Bind(nsSocket::CSockAddr("127.0.0.1", 0));
    listener.Listen();
    SOCKADDR_IN bound{};
    int len = sizeof bound;
    if (dcs::net::getsockname(listener, reinterpret_cast<SOCKADDR*>(&bound), &len) != 0) return 0;
    return ntohs(bound.sin_port);
}

// Two connected sockets over loopback (the listener binds port 0).
inline void MakeSocketPair(nsSocket::CBlockingSocket& a, nsSocket::CBlockingSocket& b)
{
    nsSocket::CBlockingSocket listener;
    const USHORT port = ListenOnLoopback(listener);
    ASSERT_NE(port, 0);
    a.Create(SOCK_STREAM);
    a.Connect(nsSocket::CSockAddr("127.0.0.1", port));
    ASSERT_TRUE(listener.Accept(b, nullptr));
    listener.Close();
}

// An engine end: answers every request line by the rule in Answer (default: the acknowledgement
// "id|q<word>|<third field>|0"), records what reached its hooks.
class TestEnd : public CBasicDcsObj
{
  public:
    using Rule = std::function<std::string(const std::string& line)>;

    TestEnd(const std::vector<int>& acknowledged, const char* local = "ZDas", const char* represented = "ZDcs")
    {
        m_AcknowledgedCommands = acknowledged;
        m_strLocalSide = local;
        m_strRepresentedSide = represented;
    }
    ~TestEnd() override
    {
        Stop();
        StopAckThread();
        m_Socket.Cleanup();
    }

    // Takes the socket over and starts the receive loop.
    void Start(nsSocket::CBlockingSocket& socket)
    {
        m_Socket = socket;
        socket.m_hSocket = 0;
        m_pSocket = &m_Socket;
        m_receiver = std::thread([this] { BasicReceive("TestReceive"); });
    }
    void Stop()
    {
        if (m_receiver.joinable()) {
            ShutdownSocket();
            m_receiver.join();
        }
    }
    void WaitForEnd()
    {
        if (m_receiver.joinable()) m_receiver.join();
    }
    void SetShutdownFlag() { m_bShutdown = true; }

    std::string AnalyseLine(const std::string& line) override
    {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_lines.push_back(line);
        }
        if (m_gate) m_gate();
        if (m_rule) return m_rule(line);
        const DcsCommand::CCommandLine cl(line);
        const std::string word(cl.Word()), third(cl.Field(2));
        return dcs::base::Format("%d|q%s|%s|0", static_cast<int>(cl.MsgId()), word.c_str(), third.c_str());
    }
    std::string AnalyseArray(VARIANT* value) override
    {
        std::string line;
        DcsCommand::ReadArrayLine(value, line);
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_arrays.push_back(line);
            m_arrayValues.emplace_back(*value);
        }
        const DcsCommand::CCommandLine cl(line);
        return DcsCommand::FormatCommandLine(cl.MsgId(), cl.Command(), cl.Number(2), 0, true);
    }
    void TcpConnectionClosed() override { ++m_closedCalls; }

    std::vector<std::string> Lines()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_lines;
    }
    std::vector<std::string> Arrays()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_arrays;
    }
    std::vector<_variant_t> ArrayValues()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_arrayValues;
    }

    Rule m_rule;
    std::function<void()> m_gate;
    std::atomic<int> m_closedCalls{0};
    nsSocket::CBlockingSocket m_Socket;

  private:
    std::thread m_receiver;
    std::mutex m_lock;
    std::vector<std::string> m_lines;
    std::vector<std::string> m_arrays;
    std::vector<_variant_t> m_arrayValues;
};

// The blob of a value, made by the codec.
inline std::vector<BYTE> BlobOf(const VARIANT& value)
{
    std::vector<BYTE> blob;
    EXPECT_EQ(dcs::WriteVariantToBlob(&value, blob), S_OK);
    return blob;
}

inline std::vector<BYTE> LineBlob(const std::string& line)
{
    _variant_t value;
    DcsCommand::MakeLineValue(line, &value);
    return BlobOf(value);
}

// The other end of a connection, driven byte by byte.
class RawPeer
{
  public:
    explicit RawPeer(nsSocket::CBlockingSocket& socket) : m_socket(socket) {}

    void Write(const std::vector<BYTE>& bytes)
    {
        ASSERT_EQ(m_socket.Send(reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size())),
                  static_cast<int>(bytes.size()));
    }
    void WriteLine(const std::string& line) { Write(LineBlob(line)); }

    // True when the socket has bytes (or an end) within ms.
    bool Readable(DWORD ms) { return dcs::net::WaitSocket(m_socket, false, ms) > 0; }

    // Reads one frame; false on end of stream or time-out.
    bool ReadFrame(std::vector<BYTE>& frame, DWORD ms = 5000)
    {
        frame.clear();
        BYTE header[4];
        if (!ReadExactly(header, 4, ms)) return false;
        const std::uint32_t length =
            header[0] | header[1] << 8 | header[2] << 16 | static_cast<std::uint32_t>(header[3]) << 24;
        if (length < 4 || length > 64u * 1024 * 1024) return false;
        frame.assign(header, header + 4);
        frame.resize(length);
        return ReadExactly(frame.data() + 4, length - 4, ms);
    }
    // Reads one frame holding a line; "" when none came or it was no line.
    std::string ReadLine(DWORD ms = 5000)
    {
        std::vector<BYTE> frame;
        if (!ReadFrame(frame, ms)) return {};
        VARIANT value;
        VariantInit(&value);
        if (FAILED(dcs::ReadVariantFromBlob(frame, &value)) || value.vt != VT_BSTR) {
            VariantClear(&value);
            return {};
        }
        std::string line = DcsCommand::BstrToLine(value.bstrVal);
        VariantClear(&value);
        return line;
    }
    // True when the peer closed the stream within ms.
    bool SeesEnd(DWORD ms)
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        char buf[4096];
        while (std::chrono::steady_clock::now() < until) {
            if (!Readable(50)) continue;
            try {
                if (m_socket.Receive(buf, sizeof buf) <= 0) return true;
            } catch (...) {
                return true;
            }
        }
        return false;
    }

  private:
    bool ReadExactly(BYTE* dst, std::size_t n, DWORD ms)
    {
        std::size_t got = 0;
        while (got < n) {
            if (!Readable(ms)) return false;
            int r = 0;
            try {
                r = m_socket.Receive(reinterpret_cast<char*>(dst + got), static_cast<int>(n - got));
            } catch (...) {
                return false;
            }
            if (r <= 0) return false;
            got += static_cast<std::size_t>(r);
        }
        return true;
    }

    nsSocket::CBlockingSocket& m_socket;
};

// Polls cond for up to ms.
inline bool WaitUntil(const std::function<bool()>& cond, int ms = 5000)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return cond();
}

// The HRESULT of what a SendVariant threw: the joined text's code, E_FAIL for anything else.
HRESULT ThrownResult(const std::function<void()>& call, std::string* text = nullptr);

} // namespace enginetest
