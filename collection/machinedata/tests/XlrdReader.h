// python3-xlrd as the outside reader of the tests' spreadsheets (first sheet only).
#pragma once

#include "platform/testkit/TestKit.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

namespace mdxlrd
{

// The cells of the first sheet for which the Python condition pyWhich on v (the cell's value)
// holds, as python3-xlrd reads them: "B2" -> "1.0" or "'text'" (texts without trailing blanks).
inline std::map<std::string, std::string> XlrdCells(const std::string& path, const std::string& pyWhich = "True")
{
    const std::string script =
        "import sys, xlrd\n"
        "s = xlrd.open_workbook(sys.argv[1]).sheet_by_index(0)\n"
        "for r in range(s.nrows):\n"
        "    for c in range(s.ncols):\n"
        "        v = s.cell_value(r, c)\n"
        "        if " +
        pyWhich +
        ":\n"
        "            print('%s=%s' % (xlrd.cellname(r, c), repr(v.rstrip() if isinstance(v, str) "
        "else v)))\n";
    const auto r = dcs::testkit::RunPython(script, {path});
    EXPECT_EQ(r.exitCode, 0) << r.out;
    std::map<std::string, std::string> cells;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
        const std::size_t eq = line.find('=');
        if (eq != std::string::npos) cells[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return cells;
}

// One cell ("F6") as python3-xlrd reads it: "65538.0" or "'text'" (bTrimText: without trailing blanks).
inline std::string XlrdCell(const std::string& path, const std::string& cell, bool bTrimText)
{
    const char* script = bTrimText ? "import sys, xlrd\n"
                                     "s = xlrd.open_workbook(sys.argv[1]).sheet_by_index(0)\n"
                                     "r, c = xlrd.xlsx.cell_name_to_rowx_colx(sys.argv[2])\n"
                                     "v = s.cell_value(r, c)\n"
                                     "print(repr(v.rstrip() if isinstance(v, str) else v))\n"
                                   : "import sys, xlrd\n"
                                     "s = xlrd.open_workbook(sys.argv[1]).sheet_by_index(0)\n"
                                     "r, c = xlrd.xlsx.cell_name_to_rowx_colx(sys.argv[2])\n"
                                     "print(repr(s.cell_value(r, c)))\n";
    const auto r = dcs::testkit::RunPython(script, {path, cell});
    EXPECT_EQ(r.exitCode, 0) << r.out;
    std::string out = r.out;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

} // namespace mdxlrd
