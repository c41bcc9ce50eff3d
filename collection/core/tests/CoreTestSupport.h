// Shared set-up of the collection core tests: the process-wide error state of a started
// collection service, captured trace lines, a temporary directory reachable as a drive letter;
// and, for the tests that run the program ZDcsExe (where its path is known), a folder with
// copies of the programs and the example's text files, and the HMI runtime's project that takes
// ZDcsExe's service as its component.
#pragma once

#include "collection/core/CoreTrace.h"
#include "foundation/BasicError.h"
#include "platform/testkit/TestKit.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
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

#ifdef ZDCSEXE_PROGRAM
namespace zdcsexe_test
{

inline const std::filesystem::path kExample =
    std::filesystem::path(DCS_SOURCE_DIR) / "examples/installation/c/ZarvoDcs";

inline std::string Read(const std::filesystem::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void Write(const std::filesystem::path& p, const std::string& text)
{
    std::ofstream(p, std::ios::binary) << text;
}

// Creates inst with copies of ZDcsExe and TraceView and the example's text files.
inline void CopyPrograms(const std::filesystem::path& inst)
{
    std::filesystem::create_directories(inst);
    std::filesystem::copy_file(ZDCSEXE_PROGRAM, inst / "ZDcsExe");
    std::filesystem::copy_file(TRACEVIEW_PROGRAM, inst / "TraceView");
    for (const char* f : {"ZDcs_1033.txt", "ZDcs_1031.txt"})
        std::filesystem::copy_file(kExample / f, inst / f);
}

// Writes the HMI runtime's project into dir (one counter, a ping every 200 ms, ZDcsExe's
// service as its component; its log goes to dir/line.log); the project file.
inline std::filesystem::path WriteRuntimeProject(const std::filesystem::path& dir)
{
    Write(dir / "line.vwl", "Counter 310 = 0\n");
    Write(dir / "line.vws", "every 0.5: add Counter 1\n");
    Write(dir / "line.ini",
          "[Project]\nVariables=line.vwl\nScenario=line.vws\nPingMs=200\nComponents=ZDcsExe.DcsServiceItf.1\n");
    return dir / "line.ini";
}

} // namespace zdcsexe_test
#endif // ZDCSEXE_PROGRAM
