// One test_das process (a data server stand-in) driven through its standard input and output.
#pragma once

#include "platform/oleaut/OleDateTime.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace net_test
{

// One test_das process: commands to its standard input, its lines collected with their arrival
// time (plant clock).
class ChildDas
{
  public:
    struct Line {
        std::string text;
        double tArrival; // plant time, days
    };

    ChildDas()
    {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        m_pid = ::fork();
        if (m_pid == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            const char* argv[] = {TEST_DAS_PROGRAM, nullptr};
            ::execv(argv[0], const_cast<char* const*>(argv));
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        m_fdIn = in[1];
        m_fdOut = out[0];
        m_reader = std::thread([this] { Read(); });
    }
    ~ChildDas()
    {
        if (m_fdIn >= 0) {
            Send("exit");
            ::close(m_fdIn);
        }
        if (m_pid > 0) {
            bool ended = false;
            for (int i = 0; i < 100 && !ended; ++i) {
                int status = 0;
                ended = ::waitpid(m_pid, &status, WNOHANG) == m_pid;
                if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            if (!ended) {
                ::kill(m_pid, SIGKILL);
                ::waitpid(m_pid, nullptr, 0);
            }
        }
        if (m_reader.joinable()) m_reader.join();
        if (m_fdOut >= 0) ::close(m_fdOut);
    }
    ChildDas(const ChildDas&) = delete;
    ChildDas& operator=(const ChildDas&) = delete;

    void Send(const std::string& command)
    {
        const std::string line = command + "\n";
        if (m_fdIn >= 0) (void)!::write(m_fdIn, line.data(), line.size());
    }
    // Sends a command and waits for its answer line (the command's first two words).
    std::string Call(const std::string& command, int timeoutMs = 20000)
    {
        Send(command);
        const std::size_t sp = command.find(' ', command.find(' ') + 1);
        const auto line = WaitFor(command.substr(0, sp) + " ", timeoutMs);
        return line ? line->text : std::string("(no answer to ") + command + ")";
    }
    // The next line not taken yet that starts with prefix.
    std::optional<Line> WaitFor(const std::string& prefix, int timeoutMs = 20000)
    {
        std::unique_lock<std::mutex> lock(m_lock);
        std::optional<Line> found;
        m_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
            for (std::size_t i = 0; i < m_lines.size(); ++i) {
                if (!m_taken[i] && m_lines[i].text.compare(0, prefix.size(), prefix) == 0) {
                    m_taken[i] = true;
                    found = m_lines[i];
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    // The next line not taken yet that starts with prefix and contains needle.
    std::optional<Line> WaitForContaining(const std::string& prefix, const std::string& needle, int timeoutMs = 20000)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            auto line = WaitFor(prefix, static_cast<int>(left.count()));
            if (!line) return std::nullopt;
            if (line->text.find(needle) != std::string::npos) return line;
        }
    }
    // Every line so far that starts with prefix (taken or not).
    std::vector<Line> All(const std::string& prefix)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        std::vector<Line> result;
        for (const Line& l : m_lines)
            if (l.text.compare(0, prefix.size(), prefix) == 0) result.push_back(l);
        return result;
    }
    void Kill()
    {
        if (m_pid > 0) ::kill(m_pid, SIGKILL);
    }
    pid_t Pid() const { return m_pid; }

  private:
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
                Line l{pending.substr(0, nl), COleDateTime::GetCurrentTime().m_dt};
                pending.erase(0, nl + 1);
                std::lock_guard<std::mutex> lock(m_lock);
                m_lines.push_back(std::move(l));
                m_taken.push_back(false);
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
    std::deque<Line> m_lines;
    std::deque<bool> m_taken;
};

} // namespace net_test
