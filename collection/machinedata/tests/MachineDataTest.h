// Shared set-up of the machine-data tests: the collection service's error state (as
// CoreTestSupport.h has it), the spreadsheet library ZXls loaded and registered in this
// process, scratch copies of the fixtures and python3-xlrd as the outside reader.
#pragma once

#include "collection/core/tests/CoreTestSupport.h"
#include "platform/testkit/ComTestKit.h"
#include "platform/testkit/TestKit.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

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
    static std::vector<ErrorSeen> Reported()
    {
        std::vector<ErrorSeen> out;
        const auto list = Errors();
        for (auto it = list.rbegin(); it != list.rend(); ++it)
            out.push_back({static_cast<long>(it->lErrorNo), it->strFunction, it->strExtMsg});
        return out;
    }

    // Every non-empty cell of the first sheet as python3-xlrd reads it: "B2" -> "1.0" or "'text'".
    static std::map<std::string, std::string> Xlrd(const std::string& path)
    {
        const char* script =
            "import sys, xlrd\n"
            "s = xlrd.open_workbook(sys.argv[1]).sheet_by_index(0)\n"
            "for r in range(s.nrows):\n"
            "    for c in range(s.ncols):\n"
            "        v = s.cell_value(r, c)\n"
            "        if v != '':\n"
            "            print('%s=%s' % (xlrd.cellname(r, c), repr(v.rstrip() if isinstance(v, str) else v)))\n";
        const auto r = dcs::testkit::RunPython(script, {path});
        EXPECT_EQ(r.exitCode, 0) << r.out;
        std::map<std::string, std::string> cells;
        std::size_t pos = 0;
        while (pos < r.out.size()) {
            const std::size_t end = r.out.find('\n', pos);
            const std::string line = r.out.substr(pos, end - pos);
            const std::size_t eq = line.find('=');
            if (eq != std::string::npos) cells[line.substr(0, eq)] = line.substr(eq + 1);
            if (end == std::string::npos) break;
            pos = end + 1;
        }
        return cells;
    }

    dcs::testkit::TempDir m_dir{"dcs_machinedata"};
};

} // namespace mdtest
