// Shared fixture of the platform/win tests: every test runs with its own data directory, drive
// roots (C: and D:) and registry directory below a fresh temporary directory.
#pragma once

#include "platform/win/Environment.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <thread>

namespace dcs::win::test
{

inline std::string ReadBytes(const std::string& native)
{
    std::ifstream in(native, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void WriteBytes(const std::string& native, const std::string& content)
{
    std::filesystem::create_directories(std::filesystem::path(native).parent_path());
    std::ofstream out(native, std::ios::binary | std::ios::trunc);
    out << content;
}

// prefix + a (+ "_" + b): key names for the tests that write many of them.
inline std::string NumberedName(const char* prefix, int a, int b = -1)
{
    std::string s(prefix);
    s.append(std::to_string(a));
    if (b >= 0) {
        s.push_back('_');
        s.append(std::to_string(b));
    }
    return s;
}

// Waits until pred() holds or the time runs out; returns pred().
template <class Pred> bool WaitFor(Pred pred, int ms = 10000)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

class IsolatedTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        std::string tmpl = (std::filesystem::temp_directory_path() / "dcs_win_XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        root_ = tmpl;
        driveC_ = root_ + "/c";
        driveD_ = root_ + "/d";
        std::filesystem::create_directories(driveC_);
        std::filesystem::create_directories(driveD_);
        for (const char* name : {"DCS_DATA_DIR", "DCS_DRIVE_C", "DCS_DRIVE_D", "DCS_REGISTRY_DIR"}) {
            auto old = GetEnv(name);
            saved_.emplace_back(name, old);
        }
        SetEnv("DCS_DATA_DIR", root_ + "/data");
        SetEnv("DCS_DRIVE_C", driveC_);
        SetEnv("DCS_DRIVE_D", driveD_);
        SetEnv("DCS_REGISTRY_DIR", root_ + "/registry");
    }
    void TearDown() override
    {
        for (auto& [name, value] : saved_)
            SetEnv(name, value);
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }

    std::string root_, driveC_, driveD_;

  private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

} // namespace dcs::win::test
