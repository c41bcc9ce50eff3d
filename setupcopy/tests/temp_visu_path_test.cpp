// The temporary project path in the preset definition database.
#include "setupcopy/tests/TestSupport.h"

#include "platform/dao/Dao.h"
#include "setupcopy/TempVisuPath.h"

using namespace sctest;

namespace
{

// Create builds the PROJECT table in db_ and Rows reads it back over a connection of its own, so
// the tests compare what is stored, both while a CTempVisuPath lives and after it is gone.
class TempVisuPathTest : public InstallationTest
{
  protected:
    void SetUp() override
    {
        // Has to come first, since the paths below are built from root_.
        InstallationTest::SetUp();
        InitSetupCopyErrors();
        db_ = (root_ / "ZarvoDefs.mdb").string();
        // The log goes to a file because the missing-database test looks for the reported failure
        // there.
        GetLog().Init((root_ / "test.log").c_str(), nullptr, 100, 0.5f);
    }
    // nSize sets the width of project_path, which decides between the widening case and the
    // in-place case. A null pointer in paths becomes a database Null.
    void Create(long nSize, const std::vector<const char*>& paths)
    {
        CDaoDatabase db;
        db.Create(db_.c_str());
        CDaoTableDef td(&db);
        td.Create("PROJECT");
        td.CreateField("project_path", dbText, nSize);
        td.CreateField("description", dbText, 50);
        td.Append();
        CDaoRecordset rs(&db);
        rs.Open(&td, dbOpenTable);
        int n = 0;
        for (const char* p : paths) {
            rs.AddNew();
            if (p)
                rs.SetFieldValue("project_path", p);
            else
                rs.SetFieldValueNull("project_path");
            // The numbers start at 1 and tie each path to its row, so a lost, swapped or rebuilt
            // row shows up in the comparison.
            rs.SetFieldValue("description", ("row " + std::to_string(++n)).c_str());
            rs.Update();
        }
        rs.Close();
        td.Close();
        db.Close();
    }
    struct Row {
        std::string path; // "<null>" for Null
        std::string description;
        bool operator==(const Row&) const = default;
    };
    std::vector<Row> Rows(long* pSize = nullptr)
    {
        CDaoDatabase db;
        db.Open(db_.c_str());
        CDaoTableDef td(&db);
        td.Open("PROJECT");
        if (pSize) {
            CDaoFieldInfo info;
            td.GetFieldInfo("project_path", info);
            *pSize = info.m_lSize;
        }
        CDaoRecordset rs(&db);
        rs.Open(&td, dbOpenTable);
        std::vector<Row> rows;
        for (; !rs.IsEOF(); rs.MoveNext()) {
            const COleVariant p = rs.GetFieldValue("project_path");
            const COleVariant d = rs.GetFieldValue("description");
            // A Null variant carries no string, so its type is tested before bstrVal is used.
            rows.push_back({p.vt == VT_NULL ? "<null>" : _bstr_t(p.bstrVal).str(), _bstr_t(d.bstrVal).str()});
        }
        return rows;
    }
    std::string db_;
};

TEST_F(TempVisuPathTest, NarrowColumnIsWidenedAndKeepsEveryRow)
{
    // The 40-character path below would fit into 50, yet the column is expected to grow to 128:
    // the old width counts here, not the length of the path.
    Create(50, {"C:\\Mira2000\\", "D:\\Other\\", nullptr});
    const std::string copy(40, 'x');
    {
        CTempVisuPath path(db_, copy);
        long nSize = 0;
        EXPECT_EQ(Rows(&nSize), (std::vector<Row>{{copy, "row 1"}, {"D:\\Other\\", "row 2"}, {"<null>", "row 3"}}));
        EXPECT_EQ(nSize, 128);
    }
    // Leaving the block destroyed the object, which puts the first row's old path back. The width
    // is not checked again.
    EXPECT_EQ(Rows(), (std::vector<Row>{{"C:\\Mira2000\\", "row 1"}, {"D:\\Other\\", "row 2"}, {"<null>", "row 3"}}));
}

TEST_F(TempVisuPathTest, WideColumnIsWrittenInPlace)
{
    // The first row starts as Null, so the restore must bring back Null and not an empty string.
    Create(255, {nullptr, "D:\\Other\\"});
    const std::string copy = "/tmp/some copy\\";
    {
        CTempVisuPath path(db_, copy);
        long nSize = 0;
        EXPECT_EQ(Rows(&nSize), (std::vector<Row>{{copy, "row 1"}, {"D:\\Other\\", "row 2"}}));
        EXPECT_EQ(nSize, 255);
    }
    EXPECT_EQ(Rows(), (std::vector<Row>{{"<null>", "row 1"}, {"D:\\Other\\", "row 2"}}));
}

TEST_F(TempVisuPathTest, EmptyTableAndMissingDatabaseChangeNothing)
{
    Create(50, {});
    {
        CTempVisuPath path(db_, "C:\\Copy\\");
        EXPECT_TRUE(Rows().empty());
    }
    EXPECT_TRUE(Rows().empty());

    const std::string missing = (root_ / "none.mdb").string();
    {
        CTempVisuPath path(missing, "C:\\Copy\\");
    } // reported, not thrown
    // The failed attempt must not leave a new database file behind.
    EXPECT_FALSE(fs::exists(missing));
    EXPECT_NE(ReadText(root_ / "test.log").find("CTempVisuPath::MyThread"), std::string::npos);
}

} // namespace
