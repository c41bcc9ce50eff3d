// One test_dcs process (the collection service stand-in) driven through its standard input,
// with its output lines collected.
#pragma once

#include "platform/net/WinSock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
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

class ChildService
{
  public:
    // test_dcs with its table file.
    explicit ChildService(const std::string& strTableFile = {})
        : ChildService(std::vector<std::string>{TEST_DCS_PROGRAM, strTableFile})
    {
    }
    // Any program: argv[0] its path; empty arguments are left out.
    explicit ChildService(const std::vector<std::string>& args)
    {
        // Commands to a child that died must not end the test.
        ::signal(SIGPIPE, SIG_IGN);
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        std::vector<char*> argv;
        for (const std::string& a : args)
            if (!a.empty()) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        m_pid = ::fork();
        if (m_pid == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        m_fdIn = in[1];
        m_fdOut = out[0];
        m_reader = std::thread([this] { Read(); });
    }
    ~ChildService()
    {
        if (m_fdIn >= 0) {
            Send("exit");
            ::close(m_fdIn);
        }
        Reap(5000);
        if (m_reader.joinable()) m_reader.join();
        if (m_fdOut >= 0) ::close(m_fdOut);
    }
    ChildService(const ChildService&) = delete;
    ChildService& operator=(const ChildService&) = delete;

    void Send(const std::string& command)
    {
        const std::string line = command + "\n";
        if (m_fdIn >= 0) (void)!::write(m_fdIn, line.data(), line.size());
    }
    // Sends a command and waits for the line that starts with answer (default "<cmd> ok").
    bool Call(const std::string& command, const std::string& answer = {}, int timeoutMs = 10000)
    {
        Send(command);
        return WaitFor(answer.empty() ? command.substr(0, command.find(' ')) + " ok" : answer, timeoutMs);
    }
    // Waits for a line not taken yet that starts with prefix, and takes it.
    bool WaitFor(const std::string& prefix, int timeoutMs = 10000, std::string* pLine = nullptr)
    {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
            for (std::size_t i = 0; i < m_lines.size(); ++i)
                if (!m_taken[i] && m_lines[i].compare(0, prefix.size(), prefix) == 0) {
                    m_taken[i] = true;
                    if (pLine) *pLine = m_lines[i];
                    return true;
                }
            return false;
        });
    }
    // Lines so far that start with prefix (taken or not).
    std::size_t Count(const std::string& prefix)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        std::size_t n = 0;
        for (const std::string& l : m_lines)
            n += l.compare(0, prefix.size(), prefix) == 0;
        return n;
    }
    // Sends a signal and returns at once (SIGSTOP / SIGCONT: a service that hangs and returns).
    void Signal(int sig)
    {
        if (m_pid > 0) ::kill(m_pid, sig);
    }
    void Kill()
    {
        if (m_pid > 0) ::kill(m_pid, SIGKILL);
        Reap(5000);
    }
    // Sends a signal and waits at most timeoutMs for the end; false when it had to be killed.
    bool Stop(int sig, int timeoutMs)
    {
        if (m_pid <= 0) return true;
        ::kill(m_pid, sig);
        for (int i = 0; i < timeoutMs / 20; ++i) {
            if (::waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
                m_pid = -1;
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        Kill();
        return false;
    }
    bool IsRunning()
    {
        if (m_pid <= 0) return false;
        if (::waitpid(m_pid, nullptr, WNOHANG) != m_pid) return true;
        m_pid = -1;
        return false;
    }

  private:
    void Reap(int timeoutMs)
    {
        if (m_pid <= 0) return;
        for (int i = 0; i < timeoutMs / 20; ++i) {
            if (::waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
                m_pid = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }
    void Read()
    {
        std::string pending;
        char buf[65536];
        for (;;) {
            const ssize_t n = ::read(m_fdOut, buf, sizeof buf);
            if (n <= 0) break;
            pending.append(buf, static_cast<std::size_t>(n));
            std::size_t nl;
            while ((nl = pending.find('\n')) != std::string::npos) {
                std::lock_guard<std::mutex> lock(m_lock);
                m_lines.push_back(pending.substr(0, nl));
                m_taken.push_back(false);
                pending.erase(0, nl + 1);
                m_cv.notify_all();
            }
        }
    }

    pid_t m_pid = -1;
    int m_fdIn = -1;
    int m_fdOut = -1;
    std::thread m_reader;
    std::mutex m_lock;
    std::condition_variable m_cv;
    std::vector<std::string> m_lines;
    std::vector<bool> m_taken;
};

} // namespace das_net_test
