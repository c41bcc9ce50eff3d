// A child program driven through its standard input, with its output lines collected: the
// data server and collection service stand-ins of the network tests and benchmarks. Needs no
// test framework (the benchmarks include it too).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace dcs::testkit
{

// A child program driven through its standard input, its standard output collected line by
// line. Each line keeps what stamp() gave when it arrived (0 without a stamp function). At the
// end the child is sent "exit" and the end of its input, and is killed when it has not ended
// within 5 s. A command to a child that died does not end the test program (SIGPIPE ignored).
class LineChild
{
  public:
    struct Line {
        std::string text;
        double stamp = 0;
    };

    // argv[0] the program's path; empty arguments are left out.
    explicit LineChild(const std::vector<std::string>& args, std::function<double()> stamp = {})
        : stamp_(std::move(stamp))
    {
        ::signal(SIGPIPE, SIG_IGN);
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        std::vector<char*> argv;
        for (const std::string& a : args)
            if (!a.empty()) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        fdIn_ = in[1];
        fdOut_ = out[0];
        reader_ = std::thread([this] { Read(); });
    }
    ~LineChild()
    {
        if (fdIn_ >= 0) {
            Send("exit");
            ::close(fdIn_);
        }
        Reap(5000);
        if (reader_.joinable()) reader_.join();
        if (fdOut_ >= 0) ::close(fdOut_);
    }
    LineChild(const LineChild&) = delete;
    LineChild& operator=(const LineChild&) = delete;

    void Send(const std::string& command)
    {
        const std::string line = command + "\n";
        if (fdIn_ >= 0) (void)!::write(fdIn_, line.data(), line.size());
    }
    // Waits at most timeoutMs for a line not taken yet that starts with prefix, and takes it.
    std::optional<Line> Take(const std::string& prefix, int timeoutMs)
    {
        std::unique_lock<std::mutex> lock(lock_);
        std::optional<Line> found;
        cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
            for (std::size_t i = 0; i < lines_.size(); ++i)
                if (!taken_[i] && lines_[i].text.compare(0, prefix.size(), prefix) == 0) {
                    taken_[i] = true;
                    found = lines_[i];
                    return true;
                }
            return false;
        });
        return found;
    }
    // Every line so far that starts with prefix (taken or not), and their number.
    std::vector<Line> All(const std::string& prefix)
    {
        std::lock_guard<std::mutex> lock(lock_);
        std::vector<Line> result;
        for (const Line& l : lines_)
            if (l.text.compare(0, prefix.size(), prefix) == 0) result.push_back(l);
        return result;
    }
    std::size_t Count(const std::string& prefix) { return All(prefix).size(); }

    // Sends a signal and returns at once (SIGSTOP / SIGCONT: a child that hangs and returns).
    void Signal(int sig)
    {
        if (pid_ > 0) ::kill(pid_, sig);
    }
    // Kills the child and waits for its end.
    void Kill()
    {
        Signal(SIGKILL);
        Reap(5000);
    }
    // Sends a signal and waits at most timeoutMs for the end; false when it had to be killed.
    bool Stop(int sig, int timeoutMs)
    {
        if (pid_ <= 0) return true;
        ::kill(pid_, sig);
        for (int i = 0; i < timeoutMs / 20; ++i) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        Kill();
        return false;
    }
    bool IsRunning()
    {
        if (pid_ <= 0) return false;
        if (::waitpid(pid_, nullptr, WNOHANG) != pid_) return true;
        pid_ = -1;
        return false;
    }
    // The child's process id; -1 once it has been waited for.
    pid_t Pid() const { return pid_; }

  private:
    // Waits for the child's end; one that the test has waited for itself has ended too.
    void Reap(int timeoutMs)
    {
        if (pid_ <= 0) return;
        for (int i = 0; i < timeoutMs / 20; ++i) {
            const pid_t r = ::waitpid(pid_, nullptr, WNOHANG);
            if (r == pid_ || (r < 0 && errno == ECHILD)) {
                pid_ = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    void Read()
    {
        std::string pending;
        char buf[65536];
        for (;;) {
            const ssize_t n = ::read(fdOut_, buf, sizeof buf);
            if (n <= 0) break;
            pending.append(buf, static_cast<std::size_t>(n));
            std::size_t nl;
            while ((nl = pending.find('\n')) != std::string::npos) {
                Line l{pending.substr(0, nl), stamp_ ? stamp_() : 0.0};
                pending.erase(0, nl + 1);
                std::lock_guard<std::mutex> lock(lock_);
                lines_.push_back(std::move(l));
                taken_.push_back(false);
                cv_.notify_all();
            }
        }
    }

    std::function<double()> stamp_;
    pid_t pid_ = -1;
    int fdIn_ = -1;
    int fdOut_ = -1;
    std::thread reader_;
    std::mutex lock_;
    std::condition_variable cv_;
    std::vector<Line> lines_;
    std::vector<bool> taken_;
};

} // namespace dcs::testkit
