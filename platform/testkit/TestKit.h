// The test programs' shared kit: temporary folders and drives, a fresh registry per test
// program, child programs with their output (the Python oracles among them). ComTestKit.h adds
// what COM tests need. Test code only: nothing outside a tests/ folder includes it.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace dcs::testkit
{

// A folder made fresh under /tmp and removed with everything in it at the end of the scope.
class TempDir
{
  public:
    explicit TempDir(const std::string& prefix = "dcs_test")
    {
        std::string pattern = "/tmp/" + prefix + "_XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + pattern);
        path_ = pattern;
    }
    ~TempDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& Path() const { return path_; }
    std::string Str() const { return path_.string(); }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
    // The native path of a file in the folder.
    std::string File(const std::string& name) const { return (path_ / name).string(); }

  private:
    std::filesystem::path path_;
};

// Sets (or, given std::nullopt, removes) an environment variable for the scope and puts back
// what was there before.
class ScopedEnv
{
  public:
    ScopedEnv(std::string name, const std::string& value) : name_(std::move(name))
    {
        if (const char* old = std::getenv(name_.c_str())) old_ = old;
        ::setenv(name_.c_str(), value.c_str(), 1);
    }
    ScopedEnv(std::string name, std::nullopt_t) : name_(std::move(name))
    {
        if (const char* old = std::getenv(name_.c_str())) old_ = old;
        ::unsetenv(name_.c_str());
    }
    ~ScopedEnv()
    {
        if (old_)
            ::setenv(name_.c_str(), old_->c_str(), 1);
        else
            ::unsetenv(name_.c_str());
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::string name_;
    std::optional<std::string> old_;
};

// A temporary drive C (DCS_DRIVE_C) and data folder (DCS_DATA_DIR) for the scope:
// "C:\ZarvoDcs\ZDcs.ini" then lies at Drive() / "ZarvoDcs/ZDcs.ini".
class TempDrive
{
  public:
    TempDrive()
        : root_("dcs_drive"), drive_(Make(root_.Path() / "c")), data_(Make(root_.Path() / "data")),
          driveEnv_("DCS_DRIVE_C", drive_.string()), dataEnv_("DCS_DATA_DIR", data_.string())
    {
    }
    const std::filesystem::path& Drive() const { return drive_; }
    const std::filesystem::path& Data() const { return data_; }

  private:
    static std::filesystem::path Make(const std::filesystem::path& p)
    {
        std::filesystem::create_directories(p);
        return p;
    }
    TempDir root_;
    std::filesystem::path drive_, data_;
    ScopedEnv driveEnv_, dataEnv_;
};

// Gives the whole test program a registry of its own (DCS_REGISTRY_DIR) and a COM runtime
// directory of its own (DCS_COM_RUNTIME_DIR: the running class objects and services it and its
// children meet), made before the first test and removed after the last. Use it once per test
// program: DCS_TESTKIT_FRESH_REGISTRY().
class FreshRegistry : public ::testing::Environment
{
  public:
    FreshRegistry()
    {
        char dir[] = "/tmp/dcs_test_registry_XXXXXX";
        if (::mkdtemp(dir)) path_ = dir;
        ::setenv("DCS_REGISTRY_DIR", path_.c_str(), 1);
        char runtime[] = "/tmp/dcs_test_runtime_XXXXXX"; // mode 0700, as the runtime wants it
        if (::mkdtemp(runtime)) runtime_ = runtime;
        if (!runtime_.empty()) ::setenv("DCS_COM_RUNTIME_DIR", runtime_.c_str(), 1);
    }
    void TearDown() override
    {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
        if (!runtime_.empty()) std::filesystem::remove_all(runtime_, ec);
    }
    const std::string& Path() const { return path_; }

  private:
    std::string path_;
    std::string runtime_;
};

#define DCS_TESTKIT_FRESH_REGISTRY()                                                                                   \
    namespace                                                                                                          \
    {                                                                                                                  \
    ::testing::Environment* const g_dcsTestkitRegistry =                                                               \
        ::testing::AddGlobalTestEnvironment(new ::dcs::testkit::FreshRegistry);                                        \
    }

// A whole file as bytes ("" when it cannot be read), and a file written whole.
inline std::string ReadFileBytes(const std::filesystem::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}
// A text file with its line ends as LF (carriage returns dropped).
inline std::string ReadFileText(const std::filesystem::path& p)
{
    std::string text = ReadFileBytes(p);
    std::erase(text, '\r');
    return text;
}
inline void WriteFileBytes(const std::filesystem::path& p, const std::string& bytes)
{
    std::ofstream(p, std::ios::binary) << bytes;
}

// A loopback TCP port of first .. first + count - 1 that is free at the moment, picked at random
// so that test programs running side by side rarely pick the same one (the last of the range
// when none of 200 tries was free).
inline int FreeLoopbackPort(int first, int count)
{
    std::mt19937 random(static_cast<unsigned>(std::random_device{}()));
    for (int attempt = 0; attempt < 200; ++attempt) {
        const int port = first + static_cast<int>(random() % static_cast<unsigned>(count));
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        if (free) return port;
    }
    return first + count - 1;
}

// COM runtime folders a program cannot use, each with the reason its start must name: a folder
// below a plain file (the file is made here, in dir) and a path too long for a socket.
struct UnusableComFolder {
    std::filesystem::path folder;
    const char* why;
};
inline std::vector<UnusableComFolder> UnusableComRuntimeFolders(const std::filesystem::path& dir)
{
    std::ofstream(dir / "plain-file") << "x";
    return {{dir / "plain-file" / "run", "cannot be created: Not a directory"},
            {dir / std::string(110, 'd'), "is too long for a socket"}};
}

// Waits (at most timeoutMs) until a started child program blocks sig, its signal thread taking
// it from then on. The mask counts only once the child runs its own program: between fork and
// exec it is a copy of the test program, whose mask a sanitizer's fork may have filled.
inline bool WaitUntilProgramBlocks(pid_t pid, int sig, int timeoutMs = 10000)
{
    namespace fs = std::filesystem;
    const std::string proc = "/proc/" + std::to_string(pid);
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const fs::path exe = fs::read_symlink(proc + "/exe", ec);
        if (!ec && exe != self) {
            std::ifstream status(proc + "/status");
            for (std::string line; std::getline(status, line);)
                if (line.rfind("SigBlk:", 0) == 0 && ((std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1u))
                    return true;
        }
        if (std::chrono::steady_clock::now() >= until) return false;
        ::usleep(5000);
    }
}

struct RunResult {
    int exitCode = -1; // the program's exit code; 128 + signal when a signal ended it; -1 when it did not start
    bool timedOut = false;
    std::string out; // standard output (and standard error with mergeStderr)
};

// Runs a program (argument vector, no shell) and collects its output; a program still running
// after timeoutMs is killed. With a working folder the program starts there.
inline RunResult RunCapture(const std::vector<std::string>& argv, int timeoutMs = 120000, bool mergeStderr = false,
                            const std::string& workingFolder = {})
{
    RunResult r;
    if (argv.empty()) return r;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return r;
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return r;
    }
    if (pid == 0) {
        ::dup2(fds[1], 1);
        if (mergeStderr) ::dup2(fds[1], 2);
        if (!workingFolder.empty() && ::chdir(workingFolder.c_str()) != 0) ::_exit(126);
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    char buf[65536];
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            r.timedOut = true;
            ::kill(pid, SIGKILL);
            break;
        }
        pollfd p{fds[0], POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left > 1000 ? 1000 : left));
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        r.out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
    return r;
}

// The outside oracles are Debian's Python packages, which belong to /usr/bin/python3.
inline constexpr const char* kPython = "/usr/bin/python3";

// Runs a Python script given as text, with its arguments.
inline RunResult RunPython(const std::string& script, const std::vector<std::string>& args = {}, int timeoutMs = 120000)
{
    std::vector<std::string> argv{kPython, "-c", script};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunCapture(argv, timeoutMs);
}

// Runs a Python script file, with its arguments.
inline RunResult RunPythonFile(const std::string& file, const std::vector<std::string>& args = {},
                               int timeoutMs = 120000)
{
    std::vector<std::string> argv{kPython, file};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunCapture(argv, timeoutMs);
}

} // namespace dcs::testkit
