// One test_dcs process (the collection service stand-in) driven through its standard input,
// with its output lines collected (dcs::testkit::LineChild).
#pragma once

#include "platform/net/WinSock.h"
#include "platform/testkit/LineChild.h"

#include <string>
#include <vector>

namespace das_net_test
{

// A loopback port free at the moment (bound and let go), for the stand-in's --proxy=PORT; 0 when
// none could be had. The caller has started the sockets (WSAStartup).
inline WORD FreeLoopbackPort()
{
    const SOCKET s = dcs::net::socket(AF_INET, SOCK_STREAM, 0);
    SOCKADDR_IN addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = ::inet_addr("127.0.0.1");
    int len = sizeof addr;
    WORD wPort = 0;
    if (s != INVALID_SOCKET && dcs::net::bind(s, reinterpret_cast<SOCKADDR*>(&addr), sizeof addr) == 0 &&
        dcs::net::getsockname(s, reinterpret_cast<SOCKADDR*>(&addr), &len) == 0)
        wPort = ntohs(addr.sin_port);
    if (s != INVALID_SOCKET) ::closesocket(s);
    return wPort;
}

// test_dcs or another program, driven through its standard input.
class ChildService : public dcs::testkit::LineChild
{
  public:
    // test_dcs with its table file.
    explicit ChildService(const std::string& strTableFile = {})
        : ChildService(std::vector<std::string>{TEST_DCS_PROGRAM, strTableFile})
    {
    }
    // Any program: argv[0] its path; empty arguments are left out.
    explicit ChildService(const std::vector<std::string>& args) : LineChild(args) {}

    // Sends a command and waits for the line that starts with answer (default "<cmd> ok").
    bool Call(const std::string& command, const std::string& answer = {}, int timeoutMs = 10000)
    {
        Send(command);
        return WaitFor(answer.empty() ? command.substr(0, command.find(' ')) + " ok" : answer, timeoutMs);
    }
    // Waits for a line not taken yet that starts with prefix, and takes it.
    bool WaitFor(const std::string& prefix, int timeoutMs = 10000, std::string* pLine = nullptr)
    {
        const auto line = Take(prefix, timeoutMs);
        if (line && pLine) *pLine = line->text;
        return line.has_value();
    }
};

} // namespace das_net_test
