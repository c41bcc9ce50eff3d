// Shared set-up of the machine-data tests: the collection service's error state (as
// CoreTestSupport.h has it), the spreadsheet library ZXls loaded and registered in this
// process, scratch copies of the fixtures and python3-xlrd as the outside reader.
#pragma once

#include "collection/core/tests/CoreTestSupport.h"
#include "collection/machinedata/tests/XlrdReader.h"
#include "platform/testkit/ComTestKit.h"
#include "platform/testkit/TestKit.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace mdtest
{

inline std::string FixturePath(const std::string& name)
{
    return std::string(DCS_TEST_DIR) + "/fixtures/" + name;
}

// The errors reported since the fixture started, oldest first: (number, function).
struct ErrorSeen {
    long lErrorNo;
    std::string strFunction;
    std::string strExtMsg;
};

inline std::vector<ErrorSeen> ReportedErrors()
{
    std::vector<_ERROR_INFO> list;
    CBasicError::GetErrorList(list); // newest first
    std::vector<ErrorSeen> out;
    for (auto it = list.rbegin(); it != list.rend(); ++it)
        out.push_back({static_cast<long>(it->lErrorNo), it->strFunction, it->strExtMsg});
    return out;
}

class MachineDataTest : public dcs_test::CoreTest
{
  protected:
    void SetUp() override { CoreTest::SetUp(); }

    std::string CopyFixture(const std::string& name, const std::string& as = {}) const
    {
        const std::filesystem::path to = m_dir / (as.empty() ? name : as);
        std::filesystem::copy_file(FixturePath(name), to, std::filesystem::copy_options::overwrite_existing);
        return to.string();
    }
    static std::vector<ErrorSeen> Reported() { return ReportedErrors(); }

    // Every non-empty cell of the first sheet as python3-xlrd reads it: "B2" -> "1.0" or "'text'".
    static std::map<std::string, std::string> Xlrd(const std::string& path)
    {
        return mdxlrd::XlrdCells(path, "v != ''");
    }

    dcs::testkit::TempDir m_dir{"dcs_machinedata"};
};

} // namespace mdtest
