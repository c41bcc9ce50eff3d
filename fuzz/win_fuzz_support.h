// Scratch space of the platform/win fuzz targets: one folder per process, on a memory file
// system where there is one (every iteration writes and syncs files). libFuzzer may end the
// process without running exit handlers, so folders of processes that are gone are removed at
// the next start.
#pragma once

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace dcs::win::fuzz
{

inline std::string ScratchDirectory(const std::string& prefix)
{
    namespace fs = std::filesystem;
    fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(base, ec)) {
        std::string name = entry.path().filename().string();
        if (name.rfind(prefix, 0) != 0) continue;
        pid_t pid = static_cast<pid_t>(std::atol(name.c_str() + prefix.size()));
        if (pid > 0 && kill(pid, 0) != 0 && errno == ESRCH) fs::remove_all(entry.path(), ec);
    }
    fs::path dir = base / (prefix + std::to_string(getpid()));
    fs::create_directories(dir, ec);
    return dir.string();
}

} // namespace dcs::win::fuzz
