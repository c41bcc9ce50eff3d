// Fuzz target of the proxy engine's receive path: an arbitrary byte stream arrives on one end of
// a connected socket pair, an engine end reads it (framing, the blob reader, the sorting into
// results and requests, the ack thread and its answers), and the stream's end closes the
// connection. No crash, no hang (every input ends with the end sequence) and bounded memory
// (frame lengths above 52,428,800 are refused before anything is allocated).
//
// The first input byte chooses the size of the writes (1..256 bytes), so that frames arrive
// split anywhere, inside their length fields too.
#include "proxy/BasicDcsObj.h"
#include "proxy/BlockingSocket.h"
#include "proxy/CommandSet.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <thread>

namespace
{

class FuzzEnd : public CBasicDcsObj
{
  public:
    FuzzEnd()
    {
        m_AcknowledgedCommands = DcsCommand::DataServerEndAcknowledged();
        m_strLocalSide = "ZDas";
        m_strRepresentedSide = "ZDcs";
    }
    ~FuzzEnd() override
    {
        if (m_receiver.joinable()) {
            ShutdownSocket();
            m_receiver.join();
        }
        StopAckThread();
        m_Socket.Cleanup();
    }
    void Start(int fd)
    {
        m_Socket.m_hSocket = static_cast<SOCKET>(fd); // a socket handle is its descriptor
        m_pSocket = &m_Socket;
        m_receiver = std::thread([this] { BasicReceive("FuzzReceive"); });
    }
    void Join()
    {
        if (m_receiver.joinable()) m_receiver.join();
    }

    std::string AnalyseLine(const std::string& line) override
    {
        const DcsCommand::CCommandLine cl(line);
        if (cl.Command() == CMD_CONNECTTODCS) (void)DcsCommand::ReadConnectToDcs(cl);
        if (cl.Command() == CMD_STARTLINK) (void)DcsCommand::ReadStartLink(cl);
        return DcsCommand::FormatCommandLine(cl.MsgId(), cl.Command(), cl.Number(2), 0, true);
    }
    std::string AnalyseArray(VARIANT* value) override
    {
        std::string line;
        if (!DcsCommand::ReadArrayLine(value, line)) return DcsCommand::kOnNewDataFailedLine;
        VARIANT element;
        VariantInit(&element);
        DcsCommand::GetArrayElement(value, 1, &element);
        VariantClear(&element);
        const DcsCommand::CCommandLine cl(line);
        return DcsCommand::FormatCommandLine(cl.MsgId(), cl.Command(), cl.Number(2), 0, true);
    }
    void TcpConnectionClosed() override {}

  private:
    nsSocket::CBlockingSocket m_Socket;
    std::thread m_receiver;
};

// Reads and drops everything until the other end closes.
void Drain(int fd)
{
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) continue;
        if (n < 0 && errno == EINTR) continue;
        return;
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) return 0;
    const std::size_t chunk = static_cast<std::size_t>(data[0]) + 1;
    ++data;
    --size;

    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
    {
        FuzzEnd end;
        end.Start(fds[0]);
        std::thread drain(Drain, fds[1]);
        for (std::size_t pos = 0; pos < size;) {
            const std::size_t n = std::min(chunk, size - pos);
            const ssize_t w = ::send(fds[1], data + pos, n, MSG_NOSIGNAL);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) break; // the engine closed the connection
            pos += static_cast<std::size_t>(w);
        }
        ::shutdown(fds[1], SHUT_WR);
        end.Join();   // the end of the stream ends the receive loop and closes the engine's side
        drain.join(); // which the drain sees as the end of the answers
    }
    ::close(fds[1]);
    return 0;
}
