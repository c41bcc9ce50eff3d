// What the module's tests share: the library started in a folder of its own (the texts beside
// a library file that need not exist), and a worker that records what the service object does
// with it.
#pragma once

#include "parameter/module/VWServiceObj.h"
#include "parameter/module/ZphApp.h"
#include "platform/testkit/TestKit.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace zph_test
{

namespace fs = std::filesystem;

inline fs::path BrandchangeFolder()
{
    return fs::path(DCS_SOURCE_DIR) / "examples/installation/c/Brandchange";
}

// The library "started" at <folder>/ZPH.so with the English texts beside it.
class ZphStartedInFolder : public ::testing::Test
{
  protected:
    ZphStartedInFolder()
    {
        fs::copy_file(BrandchangeFolder() / "ZPH_1033.txt", m_dir / "ZPH_1033.txt");
        StartLibrary();
    }
    ~ZphStartedInFolder() override
    {
        dcs::zph::SetWorkerFactory(nullptr);
        dcs::zph::theApp.ExitInstance();
        CBasicError::ClearErrorList();
    }
    void StartLibrary()
    {
        dcs::zph::theApp.InitInstance(LibraryPath(), reinterpret_cast<const void*>(&BrandchangeFolder));
        CBasicError::ClearErrorList();
    }
    std::string LibraryPath() const { return (m_dir / "ZPH.so").string(); }
    std::string ReadLog(const char* pszName) const { return dcs::testkit::ReadFileText(m_dir / pszName); }
    // The lines of a log, carriage returns removed.
    std::vector<std::string> LogLines(const char* pszName) const
    {
        std::vector<std::string> lines;
        std::string line;
        for (char c : ReadLog(pszName)) {
            if (c == '\r') continue;
            if (c == '\n') {
                lines.push_back(line);
                line.clear();
            } else {
                line += c;
            }
        }
        if (!line.empty()) lines.push_back(line);
        return lines;
    }
    static std::vector<_ERROR_INFO> Errors()
    {
        std::vector<_ERROR_INFO> list;
        CBasicError::GetErrorList(list);
        return list;
    }

    dcs::testkit::TempDir m_dir{"dcs_zph"};
};

// What the service object asked of its worker.
struct tagFakeWorkerCalls {
    int nInit = 0;
    int nStart = 0;
    int nStop = 0;
    int nDeleted = 0;
};

class CRecordingZphWorker : public dcs::zph::CWorkerBase
{
  public:
    CRecordingZphWorker(std::shared_ptr<tagFakeWorkerCalls> calls, HRESULT hrInit)
        : m_calls(std::move(calls)), m_hrInit(hrInit)
    {
    }
    ~CRecordingZphWorker() override { ++m_calls->nDeleted; }
    HRESULT Init() override
    {
        ++m_calls->nInit;
        return m_hrInit;
    }
    void StartThread() override { ++m_calls->nStart; }
    void Stop() override { ++m_calls->nStop; }

  private:
    std::shared_ptr<tagFakeWorkerCalls> m_calls;
    HRESULT m_hrInit;
};

} // namespace zph_test
