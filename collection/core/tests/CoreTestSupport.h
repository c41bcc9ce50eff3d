// Shared set-up of the collection core tests: the process-wide error state of a started
// collection service, captured trace lines, a temporary directory reachable as a drive letter.
#pragma once

#include "collection/core/CoreTrace.h"
#include "foundation/BasicError.h"
#include "platform/testkit/TestKit.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

namespace dcs_test
{

inline std::mutex& TraceLock()
{
    static std::mutex lock;
    return lock;
}

inline std::vector<std::string>& TraceLines()
{
    static std::vector<std::string> lines;
    return lines;
}

inline void CaptureTrace(const char* text)
{
    std::lock_guard<std::mutex> guard(TraceLock());
    TraceLines().emplace_back(text);
}

inline std::vector<std::string> CapturedTraces()
{
    std::lock_guard<std::mutex> guard(TraceLock());
    return TraceLines();
}

inline int QuietMessageBox(HWND, const char*, const char*, UINT)
{
    return ERRBOX_IDOK;
}

// The error list as the collection service has it while running; trace lines captured.
class CoreTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        CBasicError::ClearErrorList();
        _APP_ERROR_CONFIG config;
        config.lMaxErrorNo = 64;
        CAppError::SetConfig(config);
        CBasicError().InitTexts();
        _MODULE_INFO& mi = CBasicError::GetModuleInfo();
        mi.strModuleName = "ZDcs";
        mi.nProgState = PROGSTATE_RUNNING;
        mi.dwTraceFlags = 0;
        mi.nMaxLenOfErrorList = 1000;
        CBasicError::SetMessageBoxSink(&QuietMessageBox);
        {
            std::lock_guard<std::mutex> guard(TraceLock());
            TraceLines().clear();
        }
        SetCoreTraceHook(&CaptureTrace);
    }
    void TearDown() override
    {
        SetCoreTraceHook(nullptr);
        CBasicError::SetMessageBoxSink(nullptr);
        CBasicError::ClearErrorList();
        CBasicError::GetModuleInfo().nProgState = PROGSTATE_RUNNING;
    }

    // The reported errors, newest first.
    static std::vector<_ERROR_INFO> Errors()
    {
        std::vector<_ERROR_INFO> list;
        CBasicError::GetErrorList(list);
        return list;
    }
};

// A fresh directory, reachable as drive T: (Windows-form paths "T:\...") while it lives.
class DriveDir
{
  public:
    DriveDir() : m_dir("dcs_core"), m_drive("DCS_DRIVE_T", m_dir.Str()) {}

    const std::filesystem::path& Native() const { return m_dir.Path(); }
    // Writes a file below the directory (native relative name).
    void Write(const std::string& relative, const std::string& content) const
    {
        const std::filesystem::path p = m_dir / relative;
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << content;
    }

  private:
    dcs::testkit::TempDir m_dir;
    dcs::testkit::ScopedEnv m_drive;
};

} // namespace dcs_test
