// A folder of its own below /tmp for one benchmark program, removed when the program ends.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace dcs::bench
{

class BenchDir
{
  public:
    // prefix: the folder's name before its random ending.
    explicit BenchDir(const char* prefix)
    {
        std::string tmpl = std::string("/tmp/") + prefix + "_XXXXXX";
        if (::mkdtemp(tmpl.data()) == nullptr) std::exit(1);
        m_dir = tmpl;
    }
    ~BenchDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }
    BenchDir(const BenchDir&) = delete;
    BenchDir& operator=(const BenchDir&) = delete;

    const std::filesystem::path& Path() const { return m_dir; }

  private:
    std::filesystem::path m_dir;
};

} // namespace dcs::bench
