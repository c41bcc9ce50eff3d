// Shared set-up of the foundation tests: process-wide error state reset per test, a
// message-box sink that records, a temporary directory for text files.
#pragma once

#include "foundation/BasicError.h"
#include "foundation/StdText.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace dcs_test
{

struct MessageBoxCall {
    std::string text;
    std::string caption;
};

inline std::vector<MessageBoxCall>& MessageBoxCalls()
{
    static std::vector<MessageBoxCall> calls;
    return calls;
}

inline int RecordingMessageBox(HWND, const char* text, const char* caption, UINT)
{
    MessageBoxCalls().push_back({text ? text : "", caption ? caption : ""});
    return ERRBOX_IDOK;
}

inline std::atomic<int>& TraceCalls()
{
    static std::atomic<int> calls{0};
    return calls;
}

inline void CountingTraceHook(const CBasicError&)
{
    ++TraceCalls();
}

// Resets the process-wide error state to what a program has after filling it at start.
class ErrorStateTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        CBasicError::ClearErrorList();
        CAppError::SetConfig(_APP_ERROR_CONFIG{});
        CBasicError().InitTexts();
        _MODULE_INFO& mi = CBasicError::GetModuleInfo();
        mi.strModuleName = "ZDas";
        mi.strModuleDir = "C:\\ZarvoDcs";
        mi.strProductVersion = "3, 1, 0, 7";
        mi.strComputer = "PLANT-PC";
        mi.strUser = "operator";
        mi.nProgState = PROGSTATE_RUNNING;
        mi.dwTraceFlags = 0;
        mi.nMaxLenOfErrorList = 50;
        MessageBoxCalls().clear();
        TraceCalls() = 0;
        CBasicError::SetMessageBoxSink(&RecordingMessageBox);
        CBasicError::SetTraceErrorInfoHook(nullptr);
    }
    void TearDown() override
    {
        CBasicError::SetMessageBoxSink(nullptr);
        CBasicError::SetTraceErrorInfoHook(nullptr);
        CBasicError::ClearErrorList();
    }
};

// A directory of its own below the system's temporary directory, removed at the end.
class TempDir
{
  public:
    TempDir()
    {
        static std::atomic<int> counter{0};
        m_path = std::filesystem::temp_directory_path() /
                 ("dcs_foundation_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
        std::filesystem::create_directories(m_path);
    }
    ~TempDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    std::string Path(const std::string& name) const { return (m_path / name).string(); }
    std::string Write(const std::string& name, const std::string& content) const
    {
        std::ofstream(Path(name), std::ios::binary) << content;
        return Path(name);
    }

  private:
    std::filesystem::path m_path;
};

// A fixed record for format tests.
inline _ERROR_INFO SampleRecord()
{
    _ERROR_INFO e;
    e.nErrorType = ERRTYPE_APPLICATION;
    e.lErrorNo = 5;
    e.strErrorMsg = "Connection lost.";
    e.strExtMsg = "Server=PC2";
    e.strFunction = "CComSetTime::Execute";
    e.strModule = "ZDas";
    e.strModuleVersion = "3, 1, 0, 7";
    e.strComputer = "PLANT-PC";
    e.dwThreadId = 4711;
    e.strUser = "operator";
    e.tTime.SetDateTime(2025, 12, 24, 18, 30, 5);
    return e;
}

} // namespace dcs_test
