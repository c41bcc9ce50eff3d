// The example preset definition database in a temporary directory.
#pragma once

#include "support/common/tests/DbTestSupport.h"
#include "support/presets/PresetDefsItf.h"

#include "platform/oleaut/CodePage.h"
#include "platform/oleaut/ComUtil.h"
#include "platform/win/Paths.h"

#include <string>
#include <vector>

namespace dcs_test
{

// ZarvoDefs.mdb, Presets700.mdb and Presets800.mdb; the project directory is the temporary
// directory.
class PresetDatabases
{
  public:
    PresetDatabases()
    {
        RunSql(Defs(), ExampleScript("ZarvoDefs.sql") + ProjectPathSql(dir_.Str()));
        RunSql(dir_.File("Presets700.mdb"), ExampleScript("Presets700.sql"));
        RunSql(dir_.File("Presets800.mdb"), ExampleScript("Presets800.sql"));
    }
    std::string Defs() const { return dir_.File("ZarvoDefs.mdb"); }
    std::string File(const std::string& name) const { return dir_.File(name); }
    std::string Dir() const { return dir_.Str(); }
    // The path of a file of the project as the library reports it (Windows form).
    std::string Reported(const std::string& name) const { return dcs::win::GetFullPath(dir_.File(name)); }
    static std::string ProjectPathSql(const std::string& path)
    {
        std::string quoted;
        for (char c : path) {
            quoted += c;
            if (c == '\'') quoted += '\'';
        }
        return "UPDATE PROJECT SET project_path = '" + quoted + "';";
    }

  private:
    TempDir dir_;
};

// One preset of a result array, by its fields.
struct PresetRow {
    bool bit = false;
    SHORT offsetOrBit = 0;
    SHORT type = 0;
    SHORT position = 0;
    std::string machineType;
    std::string mdb;
    std::string page;
    std::string text;
    std::string varName;
    SHORT category = 0;
};

// The rows of a result array; checks its shape and the field types on the way.
inline std::vector<PresetRow> RowsOf(const VARIANT& result)
{
    std::vector<PresetRow> rows;
    EXPECT_EQ(result.vt, VT_ARRAY | VT_VARIANT);
    if (result.vt != (VT_ARRAY | VT_VARIANT)) return rows;
    SAFEARRAY* psa = result.parray;
    EXPECT_EQ(SafeArrayGetDim(psa), 2u);
    LONG lb1 = -1, ub1 = -1, lb2 = -1, ub2 = -1;
    SafeArrayGetLBound(psa, 1, &lb1);
    SafeArrayGetUBound(psa, 1, &ub1);
    SafeArrayGetLBound(psa, 2, &lb2);
    SafeArrayGetUBound(psa, 2, &ub2);
    EXPECT_EQ(lb1, 0);
    EXPECT_EQ(ub1, 9);
    EXPECT_EQ(lb2, 0);
    for (LONG j = 0; j <= ub2; ++j) {
        _variant_t f[10];
        for (LONG i = 0; i < 10; ++i) {
            const LONG index[2] = {i, j};
            EXPECT_EQ(SafeArrayGetElement(psa, index, &f[i]), S_OK);
        }
        EXPECT_EQ(f[0].vt, VT_BOOL);
        for (int i : {1, 2, 3, 9})
            EXPECT_EQ(f[i].vt, VT_I2) << i;
        for (int i : {4, 5, 6, 7, 8})
            EXPECT_EQ(f[i].vt, VT_BSTR) << i;
        auto text = [](const _variant_t& v) { return v.bstrVal ? dcs::WideToAnsi(v.bstrVal) : std::string(); };
        rows.push_back({f[0].boolVal != VARIANT_FALSE, f[1].iVal, f[2].iVal, f[3].iVal, text(f[4]), text(f[5]),
                        text(f[6]), text(f[7]), text(f[8]), f[9].iVal});
    }
    return rows;
}

inline std::vector<SHORT> PositionsOf(const std::vector<PresetRow>& rows)
{
    std::vector<SHORT> positions;
    for (const PresetRow& r : rows)
        positions.push_back(r.position);
    return positions;
}

} // namespace dcs_test
