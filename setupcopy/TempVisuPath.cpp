// CTempVisuPath: the temporary HMI project path in the preset definition database.
#include "setupcopy/TempVisuPath.h"

#include "platform/dao/Dao.h"
#include "platform/win/Paths.h"
#include "setupcopy/SetupCopy.h"

#include <algorithm>
#include <memory>
#include <vector>

namespace
{

constexpr char kTable[] = "Project";
constexpr char kColumn[] = "project_path";
// Jet's largest text column.
constexpr long kMaxTextSize = 255;

// Makes the column at least nSize characters wide. Every record keeps its value: the values are
// read first and written back into the new column, all in one transaction, so that a failure
// leaves the table as it was.
void WidenColumn(CDaoDatabase& db, CDaoTableDef& td, std::unique_ptr<CDaoRecordset>& rs, CDaoFieldInfo info, long nSize)
{
    std::vector<COleVariant> values;
    for (rs->MoveFirst(); !rs->IsEOF(); rs->MoveNext())
        values.push_back(rs->GetFieldValue(kColumn));
    rs->Close();
    rs.reset();

    db.BeginTrans();
    try {
        td.DeleteField(kColumn);
        info.m_lSize = nSize;
        info.m_bRequired = FALSE;
        td.CreateField(info);
        rs = std::make_unique<CDaoRecordset>(&db);
        rs->Open(&td, dbOpenTable);
        size_t i = 0;
        for (rs->MoveFirst(); !rs->IsEOF() && i < values.size(); rs->MoveNext(), ++i) {
            rs->Edit();
            if (values[i].vt == VT_NULL || values[i].vt == VT_EMPTY)
                rs->SetFieldValueNull(kColumn);
            else
                rs->SetFieldValue(kColumn, values[i]);
            rs->Update();
        }
        db.CommitTrans();
    } catch (...) {
        if (rs) {
            rs->Close();
            rs.reset();
        }
        db.Rollback();
        throw;
    }
    rs->MoveFirst();
}

} // namespace

CTempVisuPath::CTempVisuPath(const std::string& strDatabase, const std::string& strNewValue)
    : m_strDatabase(strDatabase), m_strNewValue(strNewValue)
{
    m_nMode = 1;
    MyThread();
}

CTempVisuPath::~CTempVisuPath()
{
    m_nMode = 2;
    MyThread();
    try {
        m_vSaved.Clear();
    } catch (...) {
    }
}

void CTempVisuPath::MyThread()
{
    try {
        AfxDaoInit();
        CDaoWorkspace ws;
        ws.Open();
        CDaoDatabase db(&ws);
        // The database layer takes native file names.
        db.Open(dcs::win::ToNativePath(m_strDatabase).c_str(), FALSE, FALSE, "");
        CDaoTableDef td(&db);
        td.Open(kTable);
        auto rs = std::make_unique<CDaoRecordset>(&db);
        rs->Open(&td, dbOpenTable);

        if (!rs->IsBOF() && !rs->IsEOF()) {
            COleVariant value;
            bool bWrite = true;
            if (m_nMode == 1) {
                m_vSaved = rs->GetFieldValue(kColumn);
                m_bSaved = true;
                // The column is looked up by its name, wherever it stands in the table.
                CDaoFieldInfo info;
                td.GetFieldInfo(kColumn, info, AFX_DAO_ALL_INFO);
                const long needed = static_cast<long>(m_strNewValue.size()) + 14;
                if (needed >= info.m_lSize)
                    WidenColumn(db, td, rs, info, std::min(kMaxTextSize, std::max(WIDENED_SIZE, needed)));
                value = COleVariant(m_strNewValue);
            } else {
                bWrite = m_bSaved;
                value = COleVariant(static_cast<const VARIANT&>(m_vSaved));
            }
            if (bWrite) {
                rs->Edit();
                if (value.vt == VT_NULL || value.vt == VT_EMPTY)
                    rs->SetFieldValueNull(kColumn);
                else
                    rs->SetFieldValue(kColumn, value);
                rs->Update();
            }
        }
        rs->Close();
        td.Close();
        db.Close();
        ws.Close();
    } catch (...) {
        CAppError error = ErrorFromCurrentException("CTempVisuPath::MyThread");
        LogError(error);
    }
    AfxDaoTerm();
}
