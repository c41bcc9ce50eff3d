// The DDE stand-in's server side reads frames from any local peer of the user. The input is a
// byte stream as a client would send it: it is decoded frame by frame as the conversation's
// reader decodes it, and it is sent as it stands to a live server of this process, whose
// callbacks answer every transaction; the server must close the conversation or serve it,
// never crash. Each input's conversation ends whole (its reader thread too) before the next.
#include "win_fuzz_support.h"

#include "platform/dde/DdeWire.h"
#include "platform/dde/Ddeml.h"

#include "platform/base/Bytes.h"
#include "platform/win/LocalSocket.h"
#include "platform/win/Messages.h"

#include <dirent.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

namespace
{

DWORD g_inst = 0;

HDDEDATA Callback(UINT type, UINT fmt, HCONV, HSZ, HSZ item, HDDEDATA, ULONG_PTR, ULONG_PTR)
{
    switch (type) {
    case XTYP_CONNECT:
    case XTYP_ADVSTART:
        return reinterpret_cast<HDDEDATA>(1);
    case XTYP_REQUEST:
    case XTYP_ADVREQ:
        return DdeCreateDataHandle(g_inst, (LPBYTE) "1\t\n", 4, 0, item, fmt, 0);
    case XTYP_POKE:
    case XTYP_EXECUTE:
        return reinterpret_cast<HDDEDATA>(static_cast<std::uintptr_t>(DDE_FACK));
    default:
        return nullptr;
    }
}

// The runtime folder of the server's socket, removed when the run ends (and, for a run that
// could not, at the next start).
std::string g_runtimeDir;

void RemoveRuntimeDir()
{
    std::error_code ec;
    std::filesystem::remove_all(g_runtimeDir, ec);
}

// The threads of this process now.
std::size_t DdeFuzzThreadCount()
{
    std::size_t n = 0;
    if (DIR* d = ::opendir("/proc/self/task")) {
        while (const dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') ++n;
        ::closedir(d);
    }
    return n;
}

// The server: started once, on a thread of its own.
std::string StartServer()
{
    static const std::string path = [] {
        g_runtimeDir = dcs::win::fuzz::ScratchDirectory("dcs_fuzz_dde_");
        std::atexit(RemoveRuntimeDir);
        setenv("DCS_COM_RUNTIME_DIR", g_runtimeDir.c_str(), 1);
        std::promise<void> up;
        std::thread([&up] {
            DdeInitialize(&g_inst, Callback, APPCMD_FILTERINITS, 0);
            DdeNameService(g_inst, DdeCreateStringHandle(g_inst, "FUZZ", CP_WINANSI), nullptr, DNS_REGISTER);
            up.set_value();
            MSG m;
            while (GetMessage(&m, nullptr, 0, 0) > 0)
                DispatchMessage(&m);
        }).detach();
        up.get_future().wait();
        return dcs::dde::ServiceSocketPath("FUZZ");
    }();
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace dcs::dde::wire;
    Frame f;
    Decode(data, size, f); // the input as one body
    std::size_t pos = 0;
    while (size - pos >= 4) { // the input as a stream
        const std::uint32_t len = dcs::base::LoadLe32(data + pos);
        pos += 4;
        if (len == 0 || len > size - pos) break;
        if (Decode(data + pos, len, f)) {
            const std::vector<BYTE> again = Encode(f);
            Frame g;
            if (!Decode(again.data(), again.size(), g) || g.kind != f.kind || g.item != f.item || g.data != f.data)
                __builtin_trap();
        }
        pos += len;
    }

    const std::string path = StartServer();
    // The server's threads at rest (instance, acceptor), before the first conversation.
    static const std::size_t s_restingThreads = DdeFuzzThreadCount();
    int fd = -1;
    if (path.empty() || FAILED(dcs::win::local::ConnectTo(path, fd))) __builtin_trap();
    // The answers are read while the input goes out, so that neither side waits for the other.
    std::thread drain([fd] {
        char buf[4096];
        while (::recv(fd, buf, sizeof buf, 0) > 0) {
        }
    });
    dcs::win::local::SendAll(fd, data, size);
    ::shutdown(fd, SHUT_WR);
    drain.join();
    ::close(fd);
    // The server ends the conversation: its reader thread sees the end, and the server's thread
    // forgets the conversation and joins the reader. The next input (or the end of the run)
    // finds no reader still at work.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (DdeFuzzThreadCount() > s_restingThreads && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    return 0;
}
