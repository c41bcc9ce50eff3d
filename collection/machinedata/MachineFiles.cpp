/*
 * Keeps one machine's files for a row of shifts, each a data sheet, a history CSV and a trend CSV,
 * and serves reads, writes and client links on their cells. Folder Shift.1 belongs to the front
 * set, number 0, the one set WriteResult accepts; higher numbers are read as older shifts. A new
 * shift runs in a fixed order: copy the templates, rebuild the sets from the folders, declare the
 * sheet's ranges, fill the headers, write the sheet. Header cells are queued as copy instructions
 * for CProcessData, not set directly. Archived files are opened when asked for and kept in one
 * cached sheet and one cached CSV.
 */
#include "collection/machinedata/MachineFiles.h"

#include "collection/core/CoreTrace.h"
#include "collection/core/Dispatchers.h"
#include "collection/core/Ini.h"
#include "collection/core/ProcessData.h"
#include "collection/core/ProgramHelpers.h"
#include "collection/core/ServerRequestList.h"
#include "collection/machinedata/MachineDataObj.h"
#include "foundation/StdText.h"
#include "platform/base/Format.h"
#include "platform/base/Text.h"
#include "platform/win/Files.h"
#include "platform/win/Paths.h"

#include <cctype>
#include <cmath>
#include <filesystem>
#include <utility>

namespace
{

// Dereferences without a test, so it relies on GetThisPtr(true) giving an object. Code that can do
// without a configuration asks with false and handles null itself.
CIni& Ini()
{
    return *CIni::GetThisPtr(true);
}

LONG FileLcid()
{
    CIni* pIni = CIni::GetThisPtr(false);
    return pIni ? pIni->m_nFileLanguage : 0;
}

// A cell moved by rows and columns, by name.
std::string Offset(const std::string& strCell, int nRows, int nColumns)
{
    // The sums are signed, so offsets may be negative: Offset("B5", 6, 0) gives "B11" and
    // Offset("B5", 0, -1) gives "A5". The caller must stay inside the sheet, because a negative
    // sum would turn into a huge unsigned number.
    const CRef cell(strCell);
    return CRef(static_cast<std::uint32_t>(static_cast<int>(cell.m_nRow) + nRows),
                static_cast<std::uint32_t>(static_cast<int>(cell.m_nColumn) + nColumns))
        .GetName();
}

tagValueLocation Constant(const tagZarvoVARIANT& value)
{
    return tagValueLocation(value);
}

tagValueLocation Text(const std::string& strText)
{
    return tagValueLocation(tagZarvoVARIANT(strText));
}

// "B5", "B5:D8", "A13-E20,B9": letters followed by digits.
bool IsCellReference(const std::string& strItem)
{
    // Only the leading letters and the first digit are looked at, so "B5:D8" passes at its "5".
    // Words such as "lines", "end" or "file" run out of characters before a digit and fail, which
    // is how StartLink tells them from cells.
    std::size_t i = 0;
    while (i < strItem.size() && std::isalpha(static_cast<unsigned char>(strItem[i])))
        ++i;
    return i > 0 && i < strItem.size() && std::isdigit(static_cast<unsigned char>(strItem[i]));
}

// A range text in either form ("B5:D8" or "B5-D8").
CRefRange RangeOf(std::string strItem)
{
    // CRefRange is given the dash form only; a single cell such as "B5" passes through unchanged.
    for (char& c : strItem)
        if (c == ':') c = '-';
    return CRefRange(strItem);
}

// The item of an address: after the first "!", before a "[".
std::string ItemOf(const std::string& strAddress)
{
    // For "M1_D!B5[2]" this gives "B5". An address without "!" has no item and gives an empty
    // text.
    const std::size_t nBang = strAddress.find('!');
    if (nBang == std::string::npos) return {};
    std::string strItem = strAddress.substr(nBang + 1);
    const std::size_t nBracket = strItem.find('[');
    if (nBracket != std::string::npos) strItem.resize(nBracket);
    return strItem;
}

// A start-data block of the value: a 2-D array element by element, anything else in one cell.
_variant_t ValueBlock(const tagZarvoVARIANT& value)
{
    std::vector<std::vector<_variant_t>> rows;
    _variant_t v;
    value.GetAsVariant(&v);
    if ((v.vt & VT_ARRAY) != 0 && v.parray != nullptr && ::SafeArrayGetDim(v.parray) == 2) {
        // The upper bounds start below the lower ones, so a bound that cannot be read leaves the
        // loops with nothing to do. Dimension 1 gives the rows and dimension 2 the columns, and
        // arrays may start at 0 or 1.
        LONG l0 = 0, u0 = -1, l1 = 0, u1 = -1;
        ::SafeArrayGetLBound(v.parray, 1, &l0);
        ::SafeArrayGetUBound(v.parray, 1, &u0);
        ::SafeArrayGetLBound(v.parray, 2, &l1);
        ::SafeArrayGetUBound(v.parray, 2, &u1);
        for (LONG r = l0; r <= u0; ++r) {
            rows.emplace_back();
            for (LONG c = l1; c <= u1; ++c) {
                const LONG rgIndices[2] = {r, c};
                _variant_t cell;
                ::SafeArrayGetElement(v.parray, rgIndices, &cell);
                rows.back().push_back(cell);
            }
        }
    } else {
        // A one-dimensional array also lands here and travels whole inside the single cell.
        rows.push_back({v});
    }
    return MakeStartDataBlock(rows);
}

} // namespace

std::string GetDcsProgramFolder()
{
    // The result keeps its trailing separator, so callers append names directly: "C:\App\x.ini"
    // gives "C:\App\". An ini name without a folder gives an empty text, and the paths built on it
    // are then relative to the current directory.
    const std::string strIni = GetIniFileName();
    const std::size_t nSep = strIni.find_last_of("\\/");
    return nSep == std::string::npos ? std::string() : strIni.substr(0, nSep + 1);
}

// The item lists receive the machine's address, so the machine must outlive this object.
CMachineFiles::CMachineFiles(CMachineDataObj& machine)
    : m_Machine(machine), m_XlsItems(&machine, 1, machine.GetTopic()),
      m_HistoryItems(&machine, LOC_HISTORY, machine.GetTopic()), m_TrendItems(&machine, LOC_TREND, machine.GetTopic())
{
}

CMachineFiles::~CMachineFiles()
{
    // The sheet was created with a pointer to m_vArchiveInfo, so it has to go before the variant
    // is cleared. The same order is kept wherever an archive sheet is dropped.
    m_spArchiveSheet.reset();
    ::VariantClear(&m_vArchiveInfo);
}

std::string CMachineFiles::FileBaseName() const
{
    // CreateNewDataFiles builds file names from this text and BuildShiftFileSets searches with it,
    // so both must go on using the same one.
    return m_Machine.GetType() + m_Machine.GetTypeAppendix();
}

tagValueLocation CMachineFiles::Target(int nKind, const std::string& strCell) const
{
    // Number 0 is the current shift. WriteResult refuses any other number for the sheet and the
    // CSV files.
    return tagValueLocation(nKind, m_Machine.GetTopic(), 0, strCell);
}

bool CMachineFiles::HasCurrentShiftFiles() const
{
    // True only when all three files are there; one missing file is enough for false.
    if (m_Sets.empty()) return false;
    const tagShiftFileSet& set = *m_Sets.front();
    return set.spSheet && !set.spSheet->GetFileName().empty() && !set.History.GetFileName().empty() &&
           !set.Trend.GetFileName().empty();
}

CXlsSheet* CMachineFiles::GetCurrentSheet()
{
    return m_Sets.empty() ? nullptr : m_Sets.front()->spSheet.get();
}

std::string CMachineFiles::GetCurrentXlsFileName() const
{
    if (m_Sets.empty() || !m_Sets.front()->spSheet) return {};
    return m_Sets.front()->spSheet->GetFileName();
}

// ---------------------------------------------------------------------------------------------
// Shift-file sets and the new shift's files
// ---------------------------------------------------------------------------------------------

void CMachineFiles::BuildShiftFileSets()
{
    // Destroys the old sheets and CSV objects along with any lines still in their buffers. A
    // pointer taken from GetCurrentSheet earlier must not be used after this call, and lines worth
    // keeping have to be moved out first, as RetryNewShiftFiles does.
    m_Sets.clear();
    const int nDirs = Ini().m_nShiftDirs;
    // Every configured shift gets its set before any folder is searched, so the index stays equal
    // to the shift number even where a folder is missing or empty.
    for (int i = 0; i < nDirs; ++i)
        m_Sets.push_back(std::make_unique<tagShiftFileSet>());
    const std::string strProgram = GetDcsProgramFolder();
    for (int i = 0; i < nDirs; ++i) {
        tagShiftFileSet& set = *m_Sets[static_cast<std::size_t>(i)];
        const std::string strFolder = strProgram + dcs::base::Format("Shift.%i", i + 1);
        if (!dcs::win::DirectoryExists(strFolder)) {
            ::CreateDirectoryA(strFolder.c_str(), nullptr);
            // A folder that was not there holds no files to search, so its set stays without any.
            continue;
        }
        const std::string strPattern = strFolder + "\\?" + FileBaseName() + "_*.???";
        for (const dcs::win::FoundFile& found : dcs::win::FindFiles(strPattern)) {
            if (found.name.empty() || (found.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) continue;
            const std::string strFull = strFolder + "\\" + found.name;
            // The first letter decides the kind, in either case. If several files of one kind
            // match, the one found last ends up in the set.
            switch (std::toupper(static_cast<unsigned char>(found.name[0]))) {
            case 'D':
                // The old sheet works on vFileInfo, so it is released before the variant is
                // cleared and handed to the next sheet.
                set.spSheet.reset();
                ::VariantClear(&set.vFileInfo);
                set.spSheet = std::make_unique<CXlsSheet>(&set.vFileInfo, strFull, FileLcid());
                break;
            case 'H':
                // Only the current shift's history gets these two cache cells, and they are
                // registered before Init is given the file.
                if (i == 0) {
                    set.History.AddCacheCell(CRef("B10"));
                    set.History.AddCacheCell(CRef("B11"));
                }
                // The location carries the set's index, so the CSV object knows which shift it
                // stands for; 0 is the current one.
                set.History.Init(strFull, tagValueLocation(LOC_HISTORY, m_Machine.GetTopic(), i, "A1"));
                break;
            case 'T':
                set.Trend.Init(strFull, tagValueLocation(LOC_TREND, m_Machine.GetTopic(), i, "A1"));
                break;
            default:
                break;
            }
        }
    }
}

void CMachineFiles::RebuildAfterFileMove()
{
    // The new sets take new file information.
    BuildShiftFileSets();
}

void CMachineFiles::CreateNewDataFiles()
{
    static const char* const kFunction = "CMachineDataObj::CreateNewDataFiles";
    std::string strSuffix;
    if (CMachineShiftControl* pShift = GetMachineDataSite().GetShiftControl()) strSuffix = pShift->GetFileSuffix();
    const std::string strProgram = GetDcsProgramFolder();
    const std::string strFolder = strProgram + "Shift.1\\";
    if (!dcs::win::DirectoryExists(strFolder)) ::CreateDirectoryA(strFolder.c_str(), nullptr);
    const std::string strBase = FileBaseName() + strSuffix;
    // The sheet's template goes by the type alone, while the copy also carries the appendix and
    // the suffix. Type "AB", appendix "1" and suffix "_x" turn "dAB.xls" into "DAB1_x.xls" in
    // Shift.1.
    const std::pair<std::string, std::string> copies[] = {
        {strProgram + "d" + m_Machine.GetType() + ".xls", strFolder + "D" + strBase + ".xls"},
        {strProgram + "History.csv", strFolder + "H" + strBase + ".csv"},
        {strProgram + "Trend.csv", strFolder + "T" + strBase + ".csv"},
    };
    // The files are made in the order sheet, history, trend, and the first failure ends the loop.
    // A later call skips those already made and goes on with the rest.
    for (const auto& [strSource, strDest] : copies) {
        if (!dcs::win::FileExists(strSource)) {
            // A missing template cannot be cured by waiting, so the program state is set to
            // stopped and the error number is 2. RetryNewShiftFiles tells this case from a failed
            // copy by the number not being 0.
            CBasicError::GetModuleInfo().nProgState = PROGSTATE_STOPPED;
            std::string strText;
            CStdText::Format("Text", "IDS_FILE_NAME", "%s", strText, strSource.c_str());
            throw CAppError(2, strText.c_str(), kFunction);
        }
        // A file of the new name is the current shift's own file: it is continued, never
        // replaced by the template.
        if (dcs::win::FileExists(strDest)) {
            CoreTrace("%s - %s exists, kept\r\n", kFunction, strDest.c_str());
            continue;
        }
        // TRUE makes the copy fail if the target has appeared since the test above, so an existing
        // file is not overwritten here either.
        if (!::CopyFileA(strSource.c_str(), strDest.c_str(), TRUE)) {
            // Read at once, before another call can change the thread's last error.
            const DWORD dwError = ::GetLastError();
            std::string strText;
            CStdText::Format("Text", "IDS_FILE_COPY", "%s%s", strText, strSource.c_str(), strDest.c_str());
            if (dwError == ERROR_DISK_FULL) strText += " - disk full: " + strDest;
            // Number 0 marks a failure that may pass; RetryNewShiftFiles relies on it to keep
            // trying.
            throw CAppError(0, strText.c_str(), kFunction);
        }
    }
}

void CMachineFiles::PrepareCurrentSheet()
{
    CXlsSheet* pSheet = GetCurrentSheet();
    if (pSheet == nullptr) return;
    // An empty cell setting means that the item is not used, and its range is left out.
    const tagDataXlsCells& cells = Ini().m_DataXlsCells;
    std::vector<tagXlsRangeDef> defs;
    // The kinds follow the rows FillHeaders writes. With Header at "B2", B2 to B7 are text, B8 is
    // the shift's date, and B9 and C9 are the two dates side by side. FetchValue also uses the
    // declared kinds to convert cells of older shifts.
    if (!cells.Header.empty()) {
        defs.push_back({cells.Header, XLS_TYPE_TEXT, 6, 1});
        defs.push_back({Offset(cells.Header, 6, 0), XLS_TYPE_DATE, 1, 1});
        defs.push_back({Offset(cells.Header, 7, 0), XLS_TYPE_DATE, 1, 2});
    }
    if (!cells.OpID.empty()) defs.push_back({cells.OpID, XLS_TYPE_TEXT, Ini().m_nOpIDs, 1});
    if (!cells.Target.empty()) defs.push_back({cells.Target, XLS_TYPE_LONG, 1, 1});
    if (!cells.DCSVersion.empty()) defs.push_back({cells.DCSVersion, XLS_TYPE_TEXT, 1, 1});
    if (!cells.ShiftTimesChanged.empty()) defs.push_back({cells.ShiftTimesChanged, XLS_TYPE_TEXT, 1, 1});
    if (!cells.SystemTimeChanged.empty()) defs.push_back({cells.SystemTimeChanged, XLS_TYPE_TEXT, 1, 1});
    pSheet->Init(defs);
}

void CMachineFiles::ReadOwnRanges()
{
    // The ranges are declared first, so they are known when the file is read.
    PrepareCurrentSheet();
    if (CXlsSheet* pSheet = GetCurrentSheet()) pSheet->ReadFromFile();
}

void CMachineFiles::CreateNewShiftFiles()
{
    m_bHeadersFilled = false;
    // Until the files are there, the ticks try again: a shift is never lost for good to a disk
    // that was full at its start.
    m_bNewFilesPending = true;
    // A throw leaves the pending flag set and the old sets in place, since OpenNewShiftFiles is
    // then not reached.
    CreateNewDataFiles();
    m_bNewFilesPending = false;
    OpenNewShiftFiles();
}

void CMachineFiles::OpenNewShiftFiles()
{
    // The steps build on each other: the sets supply the sheet, the sheet needs its ranges, and
    // the headers go in before the sheet is written.
    BuildShiftFileSets();
    PrepareCurrentSheet();
    // Without the connection the headers are left out, and m_bHeadersFilled stays false as the
    // callers set it, which shows that they are still to be filled.
    if (GetMachineDataSite().IsVisiConnected()) FillHeaders();
    if (CXlsSheet* pSheet = GetCurrentSheet()) pSheet->WriteToFile();
}

bool CMachineFiles::RetryNewShiftFiles()
{
    // True means that nothing is waiting any more, false that a copy failed again and a further
    // call is needed. A missing template leaves by exception.
    if (!m_bNewFilesPending) return true;
    try {
        CreateNewDataFiles();
    } catch (CBasicError& e) {
        // A missing template stops the service and is listed; a copy that fails again is not.
        if (e.GetErrorInfo().lErrorNo != 0) {
            // Cleared before the error goes on, so a missing template is not tried again by later
            // calls.
            m_bNewFilesPending = false;
            throw;
        }
        return false;
    }
    m_bNewFilesPending = false;
    CoreTrace("%s - CMachineDataObj::CreateNewDataFiles: the shift's files are made now\r\n",
              m_Machine.GetTopic().c_str());
    // Lines of the shift that waited in memory go into its new files.
    std::string strHistory, strTrend;
    std::int32_t nHistory = 0, nTrend = 0;
    if (!m_Sets.empty()) {
        CCsv& history = m_Sets.front()->History;
        CCsv& trend = m_Sets.front()->Trend;
        // Only a CSV object without a file has lines with nowhere to go; one that has a file is
        // not touched here.
        if (history.GetFileName().empty()) {
            strHistory.swap(history.m_strBuffer);
            nHistory = std::exchange(history.m_nNewLines, 0);
        }
        if (trend.GetFileName().empty()) {
            strTrend.swap(trend.m_strBuffer);
            nTrend = std::exchange(trend.m_nNewLines, 0);
        }
    }
    m_bHeadersFilled = false;
    OpenNewShiftFiles();
    if (!m_Sets.empty()) {
        tagShiftFileSet& set = *m_Sets.front();
        // The waiting lines are older than anything added while the files were opened, so they go
        // in front. The counter is raised by the same number of lines to stay in step with the
        // buffer.
        set.History.m_strBuffer.insert(0, strHistory);
        set.History.m_nNewLines += nHistory;
        set.Trend.m_strBuffer.insert(0, strTrend);
        set.Trend.m_nNewLines += nTrend;
        // The line count for B9 is read only after the waiting lines were added, and is sent only
        // if there were some.
        if (nHistory > 0) set.History.DispatchNewResult(std::to_string(set.History.GetLineCount()), "B9");
        if (nTrend > 0) set.Trend.DispatchNewResult(std::to_string(set.Trend.GetLineCount()), "B9");
    }
    return true;
}

bool CMachineFiles::IsQuietWhilePending(const tagValueLocation& location) const
{
    // While the new files are still to come, errors about the current shift's files are expected
    // and would fill the list at each access. Older shifts and other machines are still reported.
    return m_bNewFilesPending && location.nNumber == 0 &&
           (location.nKind == LOC_DATA_XLS || location.nKind == LOC_HISTORY || location.nKind == LOC_TREND) &&
           dcs::base::EqualNoCase(location.strName, m_Machine.GetTopic());
}

void CMachineFiles::WriteCurrentFiles()
{
    static const char* const kFunction = "CMachineDataObj::WriteCurrentFiles";
    for (std::size_t i = 0; i < m_Sets.size(); ++i) {
        tagShiftFileSet& set = *m_Sets[i];
        // Each step has its own catch, so a sheet that cannot be written does not keep the
        // history, the trend or the other shifts from being saved. The error is listed and not
        // passed on.
        auto Guard = [&](auto&& step) {
            try {
                step();
            } catch (...) {
                // The number is raised by one to match the folder: set 0 is reported as shift 1,
                // which is Shift.1.
                const std::string strContext = dcs::base::Format(
                    "Machine: %s, Shift No: %u", m_Machine.GetType().c_str(), static_cast<unsigned>(i + 1));
                CAppError error(CBasicError::FromCurrentException(kFunction, strContext.c_str()));
                error.GetErrorInfo().strExtMsg = CBasicError::Concat(error.GetErrorInfo().strExtMsg, " ", strContext);
                error.AddToList();
            }
        };
        Guard([&] {
            if (set.spSheet) set.spSheet->WriteToFile();
        });
        Guard([&] { set.History.WriteBuffer(); });
        Guard([&] { set.Trend.WriteBuffer(); });
    }
}

// ---------------------------------------------------------------------------------------------
// Cells the machine writes itself
// ---------------------------------------------------------------------------------------------

void CMachineFiles::RunList(const char* pszCaller, tagInstructionList& list)
{
    // An empty list is not worth creating the process data for, which GetThisPtr(true) may do.
    if (list.empty()) return;
    CProcessData::GetThisPtr(true)->ProcessInstructionVector(pszCaller, list);
}

void CMachineFiles::FillCsvHeaders()
{
    const CIni& ini = Ini();
    tagInstructionList list;
    // An empty cell name leaves that file out, so one call can serve either CSV file or both.
    auto Both = [&](const std::string& strKey, const std::string& strHistory, const std::string& strTrend) {
        const std::string strText = ini.GetServerText(strKey.c_str());
        if (!strHistory.empty()) list.emplace_back(Text(strText), OP_COPY, Target(LOC_HISTORY, strHistory));
        if (!strTrend.empty()) list.emplace_back(Text(strText), OP_COPY, Target(LOC_TREND, strTrend));
    };
    // Texts 200 to 207 fill A1 to A8, the same in both files.
    for (int n = 200; n <= 207; ++n) {
        const std::string strCell = dcs::base::Format("A%i", n - 199);
        Both(dcs::base::Format("@dcs.%i", n), strCell, strCell);
    }
    Both("@dcs.1", "C1", "");
    Both("@dcs.2", "", "C1");
    // Texts 12 to 15 go to A9 to A12 of the history. The trend takes only the first, at A9, as its
    // A12 is used by text 20 below.
    for (int n = 12; n <= 15; ++n)
        Both(dcs::base::Format("@dcs.%i", n), dcs::base::Format("A%i", n - 3), n == 12 ? "A9" : "");
    Both("@dcs.16", "B12", "");
    Both("@dcs.17", "C12", "");
    Both("@dcs.18", "D12", "");
    Both("@dcs.20", "", "A12");
    Both("@dcs.21", "", "B12");
    Both("@dcs.22", "", "C12");
    Both("@dcs.23", "", "D12");
    // Each CSV file thus states in C7 the format its date text is written in.
    list.emplace_back(Text(ini.m_strDateFormat), OP_COPY, Target(LOC_HISTORY, "C7"));
    list.emplace_back(Text(ini.m_strDateFormat), OP_COPY, Target(LOC_TREND, "C7"));
    RunList("CMachineDataObj::FillCsvHeaders", list);
}

void CMachineFiles::FillHeaders()
{
    // Set before the work and not taken back on a throw, so a fill that fails still counts as
    // done.
    m_bHeadersFilled = true;
    // The CSV files' header cells go into each file in one rewrite (Close below writes them).
    if (!m_Sets.empty()) {
        m_Sets.front()->History.BeginCellBatch();
        m_Sets.front()->Trend.BeginCellBatch();
    }
    try {
        // Runs its own list at once, so these cells are already set if a later step throws.
        FillCsvHeaders();
        const CIni& ini = Ini();
        const std::string& strHeader = ini.m_DataXlsCells.Header;
        tagInstructionList list;
        // Queues one source for the same cell in the sheet and in both CSV files; nothing is
        // written until RunList.
        auto AllThree = [&](const tagValueLocation& source, const std::string& strCell) {
            list.emplace_back(source, OP_COPY, Target(LOC_DATA_XLS, strCell));
            list.emplace_back(source, OP_COPY, Target(LOC_HISTORY, strCell));
            list.emplace_back(source, OP_COPY, Target(LOC_TREND, strCell));
        };
        // With Header at "B2", items 0 to 2 go to B2 to B4, the type to B5, the serial number to
        // B6, item 6 to B7, the date to B8, and items 8 and 9 to B9 and C9.
        if (!strHeader.empty()) {
            AllThree(tagValueLocation(std::int32_t{0}), Offset(strHeader, 0, 0));
            AllThree(tagValueLocation(std::int32_t{1}), Offset(strHeader, 1, 0));
            AllThree(tagValueLocation(std::int32_t{2}), Offset(strHeader, 2, 0));
            AllThree(Text(m_Machine.GetType()), Offset(strHeader, 3, 0));
            AllThree(Text(m_Machine.GetSerialNo()), Offset(strHeader, 4, 0));
            AllThree(tagValueLocation(std::int32_t{6}), Offset(strHeader, 5, 0));
            // The shift's date: a date in the sheet, the DateFormat text in both CSV files.
            const std::string strDate = Offset(strHeader, 6, 0);
            list.emplace_back(tagValueLocation(std::int32_t{7}), OP_COPY, Target(LOC_DATA_XLS, strDate));
            tagZarvoVARIANT vDate;
            // Without a readable date the CSV files get no date cell from here, while the sheet's
            // copy instruction stays queued.
            if (DispatchFetch(tagValueLocation(std::int32_t{7}), vDate) && vDate.nKind == ZV_DATE) {
                const std::string strText = ConvertDateFormat(COleDateTime(vDate.dblVal));
                list.emplace_back(Text(strText), OP_COPY, Target(LOC_HISTORY, strDate));
                list.emplace_back(Text(strText), OP_COPY, Target(LOC_TREND, strDate));
            }
            AllThree(tagValueLocation(std::int32_t{8}), Offset(strHeader, 7, 0));
            AllThree(tagValueLocation(std::int32_t{9}), Offset(strHeader, 7, 1));
        }
        // The target production of this weekday and shift from the global sheet's table.
        const std::string& strTargetTable = m_Machine.GetTargetTableCell();
        if (!ini.m_DataXlsCells.Target.empty() && !strTargetTable.empty()) {
            tagZarvoVARIANT vBegin;
            if (DispatchFetch(tagValueLocation(std::int32_t{7}), vBegin) && vBegin.nKind == ZV_DATE) {
                // GetDayOfWeek counts from 1 for Sunday, so the table's first row is Sunday. With
                // the table at "C10", a Wednesday (4 - 1 = 3) and shift index 1 lead to D13.
                const int nWeekday = COleDateTime(vBegin.dblVal).GetDayOfWeek() - 1;
                // The column is the shift's index in the plan (shift item 5 is a brand line).
                int nShift = 0;
                if (const CMachineShiftControl* pShift = GetMachineDataSite().GetShiftControl())
                    nShift = pShift->GetShiftIndex();
                list.emplace_back(tagValueLocation(Offset(strTargetTable, nWeekday, nShift)), OP_COPY,
                                  Target(LOC_DATA_XLS, ini.m_DataXlsCells.Target));
            }
        }
        // Runs its own list and throws if a bound cannot be read. In that case RunList below is
        // not reached and the cells queued here are not written.
        FillSpeedRanges();
        // Operator identifiers from the shift control's block of the global sheet.
        const std::string strOpIDs = ini.GetStringEntry("global_xls", "OpIDs", "");
        // Source and target both run downward for m_nOpIDs cells, the same count
        // PrepareCurrentSheet declares for the target.
        if (!ini.m_DataXlsCells.OpID.empty() && !strOpIDs.empty())
            for (int i = 0; i < ini.m_nOpIDs; ++i)
                list.emplace_back(tagValueLocation(Offset(strOpIDs, i, 0)), OP_COPY,
                                  Target(LOC_DATA_XLS, Offset(ini.m_DataXlsCells.OpID, i, 0)));
        // The files are written straight after this call, so the copies must be finished when it
        // returns.
        RunList("CMachineDataObj::FillHeaders", list);
        if (CXlsSheet* pSheet = GetCurrentSheet()) pSheet->WriteToFile();
        if (!m_Sets.empty()) {
            m_Sets.front()->History.Close();
            m_Sets.front()->Trend.Close();
        }
    } catch (...) {
        // The cell batches were opened before the try, so they have to be ended on this path too.
        // Cells collected up to the failure are then not left waiting.
        if (!m_Sets.empty()) {
            m_Sets.front()->History.Close();
            m_Sets.front()->Trend.Close();
        }
        throw;
    }
}

void CMachineFiles::FillSpeedRanges()
{
    const std::string& strRange = Ini().m_DataXlsCells.SpeedRange;
    const int nRanges = m_Machine.GetSpeedRanges();
    if (strRange.empty() || nRanges <= 0) return;
    const std::string& strTable = m_Machine.GetSpeedTableCell();
    tagInstructionList list;
    // Each range starts one above the previous bound, and only nRanges - 1 bounds are read. Three
    // ranges with 100 and 200 in the table give "1 - 100", "101 - 200" and an open "201 -".
    long lLower = 0;
    for (int k = 0; k < nRanges; ++k) {
        std::string strText;
        if (k < nRanges - 1) {
            tagZarvoVARIANT v;
            // The bound must be a long, because both the text and the next lower limit take it
            // from lVal. A throw here comes before RunList, so no range text is written at all.
            if (!DispatchFetch(tagValueLocation(Offset(strTable, k, 0)), v) || FAILED(v.ChangeType(ZV_LONG)))
                throw CAppError(26, Offset(strTable, k, 0).c_str(), "CMachineDataObj::FillSpeedRanges");
            strText = dcs::base::Format("        %3li - %3li", lLower + 1, static_cast<long>(v.lVal));
            lLower = v.lVal;
        } else {
            strText = dcs::base::Format("         %3li -    ", lLower + 1);
        }
        // The texts stand one column left of the SpeedRange cell, so that setting must not name
        // the first column.
        list.emplace_back(Text(strText), OP_COPY, Target(LOC_DATA_XLS, Offset(strRange, k, -1)));
    }
    RunList("CMachineDataObj::FillSpeedRanges", list);
}

void CMachineFiles::WriteDCSInfos()
{
    const CIni& ini = Ini();
    tagInstructionList list;
    if (!ini.m_DataXlsCells.DCSVersion.empty())
        list.emplace_back(Text(GetMachineDataSite().GetProgramVersionText()), OP_COPY,
                          Target(LOC_DATA_XLS, ini.m_DataXlsCells.DCSVersion));
    const std::string& strInfo = ini.m_DataXlsCells.DCS_Info;
    if (!strInfo.empty()) {
        // The position in the array decides the row, so a new entry belongs at the end and the
        // loop count has to follow. With DCS_Info at "E1" the values fill F1 to F10. Counters
        // switched off in the configuration are written as 0.
        const long values[] = {m_Machine.GetStatusCounters(),
                               m_Machine.GetWarningCounters(),
                               m_Machine.GetRejectCounters(),
                               m_Machine.GetPresetCounters(),
                               m_Machine.GetTrends(),
                               m_Machine.GetSpeedRanges(),
                               m_Machine.GetUniversalCounters(),
                               ini.m_bProcessSpecialCounter ? ini.m_nCounters : 0,
                               ini.m_bProcessServiceIntervalCounter ? ini.m_nServiceIntervalCounters : 0,
                               ini.m_nFileLanguage};
        for (int r = 0; r < 10; ++r)
            list.emplace_back(Constant(tagZarvoVARIANT(static_cast<LONG>(values[r]))), OP_COPY,
                              Target(LOC_DATA_XLS, Offset(strInfo, r, 1)));
        // These go two columns further right, from H1 to H6 in the same example, again by their
        // order in the array.
        const bool flags[] = {ini.m_bSpeedInHistory,       ini.m_bBrandchangeInHistory, ini.m_bWarningEndInHistory,
                              ini.m_bDisableWarningEvents, ini.m_bVisiWinStudio,        ini.m_bCopyProdDataToHistory};
        for (int r = 0; r < 6; ++r)
            list.emplace_back(Constant(tagZarvoVARIANT(static_cast<LONG>(flags[r] ? 1 : 0))), OP_COPY,
                              Target(LOC_DATA_XLS, Offset(strInfo, r, 3)));
        // Sections DCS_Copy_01 to DCS_Copy_05 land in H12 to H16 of that example. A section
        // without an "Active" entry counts as 0.
        for (int i = 1; i <= 5; ++i) {
            const int nActive = ini.GetIntEntry(dcs::base::Format("DCS_Copy_0%i", i).c_str(), "Active", 0);
            list.emplace_back(Constant(tagZarvoVARIANT(static_cast<LONG>(nActive))), OP_COPY,
                              Target(LOC_DATA_XLS, Offset(strInfo, 10 + i, 3)));
        }
    }
    RunList("CMachineDataObj::WriteDCSInfos", list);
}

void CMachineFiles::WriteSystemTimeChanged(const tagEventEntry& entry)
{
    // Dates count in days, so the difference times 86400 gives seconds. Rounding removes the
    // fraction left by floating-point dates: one hour forward gives 3600, one hour back -3600.
    const double dSeconds = std::round((entry.dtNewSysTime - entry.dtOldSysTime) * 86400.0);
    tagInstructionList list;
    const std::string strLine =
        dcs::base::Format("%s;T;%.0f;-10;", GetTimeDateText(COleDateTime(entry.dtOldSysTime)).c_str(), dSeconds);
    // The item "end" makes WriteResult append the line to the history buffer instead of setting a
    // cell.
    list.emplace_back(Text(strLine), OP_COPY, Target(LOC_HISTORY, "end"));
    const std::string& strCell = Ini().m_DataXlsCells.SystemTimeChanged;
    if (!strCell.empty())
        list.emplace_back(Text(Ini().GetServerText("@dcs.41")), OP_COPY, Target(LOC_DATA_XLS, strCell));
    RunList("CMachineDataObj::WriteSystemTimeChanged", list);
}

void CMachineFiles::WriteShiftEndTime(DATE tEnd)
{
    const std::string& strHeader = Ini().m_DataXlsCells.Header;
    if (strHeader.empty()) return;
    // The same cell FillHeaders fills from item 9, so the actual end replaces the value written at
    // the start.
    const std::string strCell = Offset(strHeader, 7, 1);
    // One date value serves all three files; WriteResult turns dates into text for the CSV files.
    const tagValueLocation source = Constant(tagZarvoVARIANT(COleDateTime(tEnd)));
    tagInstructionList list;
    list.emplace_back(source, OP_COPY, Target(LOC_DATA_XLS, strCell));
    list.emplace_back(source, OP_COPY, Target(LOC_HISTORY, strCell));
    list.emplace_back(source, OP_COPY, Target(LOC_TREND, strCell));
    RunList("CMachineDataObj::WriteShiftEndTime", list);
}

// ---------------------------------------------------------------------------------------------
// Archive files
// ---------------------------------------------------------------------------------------------

std::string CMachineFiles::GetArchivePathOfName(const std::string& strFileName)
{
    // A plain name: no folder, no drive, no way up.
    if (strFileName.empty() || strFileName.find_first_of("\\/:") != std::string::npos ||
        strFileName.find("..") != std::string::npos)
        return {};
    CIni* pIni = CIni::GetThisPtr(false);
    // Without a configured archive folder every name is refused. An empty result is the sign of
    // refusal throughout, and callers turn it into an error or a plain false.
    if (pIni == nullptr || pIni->m_strArchivDir.empty()) return {};
    std::string strDir = pIni->m_strArchivDir;
    if (strDir.back() != '\\' && strDir.back() != '/') strDir += '\\';
    const std::string strPath = strDir + strFileName;
    // The resolved file must lie inside the archive folder.
    std::error_code ec;
    // weakly_canonical also takes a path whose last part does not exist, so whether the file is
    // there is left to the caller. Folder and file are resolved alike before they are compared, so
    // a link that leads elsewhere shows up as a different parent folder.
    const std::filesystem::path dir = std::filesystem::weakly_canonical(dcs::win::ToNativePath(strDir), ec);
    if (ec) return {};
    const std::filesystem::path file = std::filesystem::weakly_canonical(dcs::win::ToNativePath(strPath), ec);
    if (ec || file.parent_path() != dir) return {};
    return strPath;
}

std::string CMachineFiles::GetArchiveFilePath(const std::string& strAddress)
{
    // The last "(" counts, together with the first ")" after it.
    const std::size_t nOpen = strAddress.rfind('(');
    if (nOpen == std::string::npos) return {};
    const std::size_t nClose = strAddress.find(')', nOpen);
    if (nClose == std::string::npos) return {};
    const std::string strName = strAddress.substr(nOpen + 1, nClose - nOpen - 1);
    if (strName.empty() || strName.find_first_of("\\/:") != std::string::npos ||
        strName.find("..") != std::string::npos)
        return {};
    // The name that SplitFileAddress makes of the address is the one that gets opened, so it
    // passes the name tests again in GetArchivePathOfName.
    const std::string strFile = CProcessData::SplitFileAddress(strAddress);
    return GetArchivePathOfName(strFile);
}

// ---------------------------------------------------------------------------------------------
// Requests
// ---------------------------------------------------------------------------------------------

bool CMachineFiles::ClaimsAddress(const std::string& strAddress)
{
    const std::string& strTopic = m_Machine.GetTopic();
    const std::size_t nOpen = strAddress.rfind('(');
    if (nOpen != std::string::npos && nOpen > 0) {
        // Two characters stand between the Topic and the bracket. For "M1_D(" the bracket is at 4,
        // and the first two characters, "M1", are compared without regard to case.
        if (nOpen < 2 || !dcs::base::EqualNoCase(strAddress.substr(0, nOpen - 2), strTopic)) return false;
        CIni* pIni = CIni::GetThisPtr(false);
        // With a maximum age of 0 or less, archive addresses are not claimed.
        if (pIni == nullptr || pIni->m_nArchivMaxAgeInDays.load() <= 0) return false;
        const std::string strPath = GetArchiveFilePath(strAddress);
        if (strPath.empty()) return false;
        // Opening the file shows that it exists and can be read now. The share flags let other
        // programs keep it open for reading or writing meanwhile.
        HANDLE h = ::CreateFileA(strPath.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE) return false;
        ::CloseHandle(h);
        return true;
    }
    // The last underscore ends the Topic, so Topics may contain underscores themselves. "M1_D!B5"
    // gives "M1", and the letter before "!" names the file.
    const std::size_t nUnderscore = strAddress.rfind('_');
    if (nUnderscore == std::string::npos || !dcs::base::EqualNoCase(strAddress.substr(0, nUnderscore), strTopic))
        return false;
    const std::size_t nBang = strAddress.find('!');
    if (nBang == std::string::npos || nBang == 0) return false;
    // Only capitals match here, unlike the Topic, which is compared without regard to case.
    const char c = strAddress[nBang - 1];
    return c == 'D' || c == 'H' || c == 'T';
}

void CMachineFiles::OneShot(DWORD dwRequestID, const std::string& strAddress, char cFile,
                            std::vector<_variant_t>* pTable)
{
    std::string strName, strRest;
    int nIndex = 0, nCount = 1;
    CProcessData::SplitAddress(strAddress, strName, strRest, nIndex, nCount);
    // Any letter other than D and H means the trend; StartLink has already refused everything but
    // the three.
    const int nKind = cFile == 'D' ? LOC_DATA_XLS : cFile == 'H' ? LOC_HISTORY : LOC_TREND;
    tagValueLocation item(nKind, m_Machine.GetTopic(), nIndex, ItemOf(strAddress));
    // The lower-case position words as the readers know them.
    item.strItem = dcs::base::Lower(item.strItem);
    tagZarvoVARIANT value;
    DispatchFetch(item, value);
    // FetchValue returns its failures as an error value and does not throw, so the kind has to be
    // tested. The request gets the error and its table is left as it was.
    if (value.nKind == ZV_ERROR) {
        if (CServerRequestList* pList = CServerRequestList::GetThisPtr(false))
            pList->SetRequestError(dwRequestID, CBasicError(value.sText));
        return;
    }
    if (pTable != nullptr) {
        pTable->clear();
        pTable->push_back(ValueBlock(value));
    }
}

bool CMachineFiles::StartLink(DWORD dwRequestID, const std::string& strAddress, int nMode)
{
    static const char* const kFunction = "CMachineDataObj::StartLink";
    CServerRequestList* pList = CServerRequestList::GetThisPtr(false);
    try {
        // The start data table comes from this object, so it has to live until the link is set up.
        CUseServerRequest use(dwRequestID);
        // The links keep the Topic as configured (the request table upper-cases addresses).
        m_XlsItems.SetTopic(m_Machine.GetTopic());
        m_HistoryItems.SetTopic(m_Machine.GetTopic());
        m_TrendItems.SetTopic(m_Machine.GetTopic());
        const std::size_t nBang = strAddress.find('!');
        if (nBang == std::string::npos || nBang < 1) throw CAppError(37, strAddress.c_str(), kFunction);
        // Stays 1 for a one-time read, which enters no item in a list.
        int nCycle = 1;
        const std::size_t nOpen = strAddress.rfind('(');
        if (nOpen == std::string::npos || nOpen == 0) {
            const char cFile = strAddress[strAddress.rfind('!') - 1];
            if (cFile != 'D' && cFile != 'H' && cFile != 'T') throw CAppError(37, strAddress.c_str(), kFunction);
            // Cells can be linked and pushed later. Words such as "file" or "lines" are answered
            // once, and only in the two one-time modes; in other modes they end in error 64.
            if (IsCellReference(ItemOf(strAddress))) {
                if (cFile == 'D') {
                    nCycle = m_XlsItems.AddItem(strAddress, dwRequestID);
                    m_XlsItems.GetAllData(dwRequestID, use.GetStartData());
                } else {
                    CCsvItemList& list = cFile == 'H' ? m_HistoryItems : m_TrendItems;
                    nCycle = list.AddItem(strAddress, dwRequestID);
                    list.GetAllData(dwRequestID, use.GetStartData());
                }
            } else if (nMode == REQ_MODE_ON_DEMAND || nMode == REQ_MODE_READ) {
                OneShot(dwRequestID, strAddress, cFile, use.GetStartData());
            } else {
                throw CAppError(64, strAddress.c_str(), kFunction);
            }
        } else {
            const std::string strPath = GetArchiveFilePath(strAddress);
            // ClaimsAddress may have found the file earlier, but it can be gone by now, so it is
            // looked up again.
            if (strPath.empty() || !dcs::win::FileExists(strPath))
                throw CAppError(2, (strPath.empty() ? strAddress : strPath).c_str(), kFunction);
            const std::string strFile = CProcessData::SplitFileAddress(strAddress);
            // Archived sheets are known by their first letter. All other archived files, trends
            // included, go through the history list, and FetchValue gives them a history location
            // as well.
            if (!strFile.empty() && (strFile[0] == 'd' || strFile[0] == 'D')) {
                nCycle = m_XlsItems.AddItem(strAddress, dwRequestID);
                m_XlsItems.GetAllData(dwRequestID, use.GetStartData());
                // The cached archive sheet is dropped once the start data is taken, so the next
                // archive read opens its file anew.
                m_spArchiveSheet.reset();
                ::VariantClear(&m_vArchiveInfo);
            } else {
                nCycle = m_HistoryItems.AddItem(strAddress, dwRequestID);
                m_HistoryItems.GetAllData(dwRequestID, use.GetStartData());
                m_spArchiveCsv.reset();
            }
        }
        if (pList != nullptr) pList->SetRequestCycle(dwRequestID, nCycle);
        return true;
    } catch (...) {
        // The failure goes both to the error list and to the request itself, and the caller only
        // sees false.
        CAppError error(CBasicError::FromCurrentException(kFunction, strAddress.c_str()));
        error.AddToList();
        if (pList != nullptr) pList->SetRequestError(dwRequestID, error);
        return false;
    }
}

void CMachineFiles::StopLink(DWORD dwRequestID)
{
    // The ID does not tell which list holds the link, so all three are asked.
    m_XlsItems.RemoveItem(dwRequestID);
    m_HistoryItems.RemoveItem(dwRequestID);
    m_TrendItems.RemoveItem(dwRequestID);
}

void CMachineFiles::ReadSheetValue(CXlsSheet& sheet, const std::string& strItem, tagZarvoVARIANT& value)
{
    if (strItem.find_first_of(":-") == std::string::npos) {
        value = sheet.GetValue(CRef(strItem));
        return;
    }
    const CRefRange range = RangeOf(strItem);
    // The range is read into one flat array in the order of GetRef, which WriteResult uses too. It
    // is handed over only when complete, so a throw midway leaves the caller's value alone.
    tagZarvoVARIANT all;
    all.nKind = ZV_VAR_ARRAY;
    all.vecVar.reserve(range.m_nCount);
    for (std::uint32_t i = 0; i < range.m_nCount; ++i)
        all.vecVar.push_back(sheet.GetValue(range.GetRef(i)));
    value = all;
}

void CMachineFiles::ReadCsvValue(CCsv& csv, const std::string& strItem, tagZarvoVARIANT& value)
{
    if (dcs::base::EqualNoCase(strItem, "lines")) {
        value = tagZarvoVARIANT(static_cast<LONG>(csv.GetLineCount()));
    } else if (dcs::base::EqualNoCase(strItem, "end")) {
        // "end" is a place to append to and has nothing to read, so it gives an empty text.
        value = tagZarvoVARIANT(std::string());
    } else if (dcs::base::EqualNoCase(strItem, "file")) {
        std::string strText;
        csv.GetCompleteFile(strText);
        value = tagZarvoVARIANT(strText);
    } else {
        // Single cells take this way too, as a range of one.
        csv.RdRange(RangeOf(strItem), value);
    }
}

bool CMachineFiles::FetchValue(const tagValueLocation& location, tagZarvoVARIANT& value)
{
    static const char* const kFunction = "CMachineDataObj::FetchValue";
    const std::string& strTopic = m_Machine.GetTopic();
    // True means that the location belongs to this machine, even if reading failed: the value then
    // holds the error. False leaves the location to others.
    try {
        if (location.nKind == LOC_NAMED_FILE && dcs::base::EqualNoCase(location.strName, strTopic)) {
            const std::string strPath = GetArchivePathOfName(location.strText2);
            if (strPath.empty()) throw CAppError(2, location.strText2.c_str(), kFunction);
            // The name cannot be empty here, because an empty one gives no path above.
            const char c = location.strText2[0];
            if (c == 'd' || c == 'D') {
                // Repeated reads of one archive file share the open sheet; another path replaces
                // it. Reads that switch between two files open them again each time.
                if (!m_spArchiveSheet || m_spArchiveSheet->GetFileName() != strPath) {
                    m_spArchiveSheet.reset();
                    ::VariantClear(&m_vArchiveInfo);
                    m_spArchiveSheet = std::make_unique<CXlsSheet>(&m_vArchiveInfo, strPath, FileLcid());
                }
                ReadSheetValue(*m_spArchiveSheet, location.strItem, value);
            } else {
                if (!m_spArchiveCsv || m_spArchiveCsv->GetFileName() != strPath) {
                    m_spArchiveCsv = std::make_unique<CCsv>();
                    // Number -1 belongs to no shift set, which keeps the archive file apart from
                    // the current shift's 0.
                    m_spArchiveCsv->Init(strPath, tagValueLocation(LOC_HISTORY, strTopic, -1, "A1"));
                }
                // Init has left the object without a file. Its empty name also differs from the
                // path at the next read, so opening is tried again then.
                if (m_spArchiveCsv->GetFileName().empty())
                    throw CAppError(56, location.GetLocationString().c_str(), kFunction);
                ReadCsvValue(*m_spArchiveCsv, location.strItem, value);
            }
            return true;
        }
        if (location.nKind == LOC_DATA_XLS && dcs::base::EqualNoCase(location.strName, strTopic)) {
            const int n = location.nNumber;
            // The negative test has to come first, since the cast would make a huge index of a
            // negative number.
            if (n < 0 || static_cast<std::size_t>(n) >= m_Sets.size() || !m_Sets[n]->spSheet ||
                !m_Sets[n]->spSheet->GetXls().IsReady())
                throw CAppError(2, location.GetLocationString().c_str(), kFunction);
            CXlsSheet& sheet = *m_Sets[n]->spSheet;
            if (dcs::base::EqualNoCase(location.strItem, "file")) {
                _variant_t vTable;
                if (FAILED(sheet.GetXls().GetCompleteFile(&vTable)))
                    throw CAppError(2, location.GetLocationString().c_str(), kFunction);
                value = tagZarvoVARIANT(static_cast<const VARIANT&>(vTable));
                return true;
            }
            ReadSheetValue(sheet, location.strItem, value);
            // An older shift's cell takes the kind the current sheet declares for it.
            if (n > 0 && value.nKind != ZV_VAR_ARRAY && m_Sets.front()->spSheet) {
                // The declared XLS_TYPE value is compared with the variant's kind and passed to
                // ChangeType directly, so both sets of constants must use the same numbers. Ranges
                // are left out because GetRangeType takes a single cell.
                const int nType = m_Sets.front()->spSheet->GetRangeType(CRef(location.strItem));
                if (nType != XLS_TYPE_NONE && nType != value.nKind) value.ChangeType(nType);
            }
            return true;
        }
        if ((location.nKind == LOC_HISTORY || location.nKind == LOC_TREND) &&
            dcs::base::EqualNoCase(location.strName, strTopic)) {
            const int n = location.nNumber;
            if (n < 0 || static_cast<std::size_t>(n) >= m_Sets.size())
                throw CAppError(2, location.GetLocationString().c_str(), kFunction);
            CCsv& csv = location.nKind == LOC_HISTORY ? m_Sets[n]->History : m_Sets[n]->Trend;
            if (csv.GetFileName().empty()) throw CAppError(56, location.GetLocationString().c_str(), kFunction);
            ReadCsvValue(csv, location.strItem, value);
            return true;
        }
        if (location.nKind == LOC_VISI_VAR && location.strName == strTopic) {
            m_Machine.GetVisiValue(&value, location.strText2, location.nNumber);
            return true;
        }
        return false;
    } catch (...) {
        CAppError error(CBasicError::FromCurrentException(kFunction, location.GetLocationString().c_str()));
        // A quiet error is only kept out of the list; the caller still receives it as the value.
        if (!IsQuietWhilePending(location)) error.AddToList();
        value = tagZarvoVARIANT(error);
        return true;
    }
}

void CMachineFiles::WriteResult(const tagValueLocation& location, const tagZarvoVARIANT& value)
{
    static const char* const kFunction = "CMachineDataObj::WriteResult";
    if (m_Sets.empty()) return;
    const std::string& strTopic = m_Machine.GetTopic();
    try {
        if (location.nKind == LOC_DATA_XLS && dcs::base::EqualNoCase(location.strName, strTopic)) {
            CXlsSheet* pSheet = m_Sets.front()->spSheet.get();
            // Only the current shift's sheet takes values, and it has to be ready before the links
            // are told anything.
            if (location.nNumber != 0 || pSheet == nullptr || !pSheet->GetXls().IsReady())
                throw CAppError(27, location.GetLocationString().c_str(), kFunction);
            // Linked clients get the value before the sheet is changed, so they do not wait for
            // the file to be written.
            m_XlsItems.PushNewValue(location, value);
            if (location.strItem.find_first_of(":-") != std::string::npos && value.nKind == ZV_VAR_ARRAY) {
                const CRefRange range = RangeOf(location.strItem);
                // The shorter side ends the loop: three values for "B5:B8" set B5 to B7 and leave
                // B8 as it was.
                for (std::uint32_t i = 0; i < range.m_nCount && i < value.vecVar.size(); ++i)
                    pSheet->SetValue(value.vecVar[i], range.GetRef(i));
            } else {
                pSheet->SetValue(value, CRef(location.strItem));
            }
            return;
        }
        if ((location.nKind == LOC_HISTORY || location.nKind == LOC_TREND) && location.strName == strTopic) {
            if (location.nNumber != 0) throw CAppError(27, location.GetLocationString().c_str(), kFunction);
            (location.nKind == LOC_HISTORY ? m_HistoryItems : m_TrendItems).EnternewResult(location, value);
            // A CSV cell holds text only. Dates and long numbers get a fixed form here, and all
            // other kinds use their own text.
            std::string strText;
            if (value.nKind == ZV_DATE)
                strText = GetTimeDateText(COleDateTime(value.dblVal));
            else if (value.nKind == ZV_LONG)
                strText = dcs::base::Format("%li", static_cast<long>(value.lVal));
            else
                strText = value.GetAsString();
            CCsv& csv = location.nKind == LOC_HISTORY ? m_Sets.front()->History : m_Sets.front()->Trend;
            // "end" adds a line to the buffer, which WriteCurrentFiles saves later. "lines" and
            // "update_all" are not cells: they reach the linked items above but change nothing in
            // the file.
            if (location.strItem == "end")
                csv.AppendToBuffer(strText);
            else if (location.strItem != "lines" && location.strItem != "update_all")
                csv.WrCell(strText, CRef(location.strItem));
            return;
        }
        if (location.nKind == LOC_VISI_VAR && location.strName == strTopic) {
            m_Machine.SetVisiValue(value, location.strText2, location.nNumber);
        }
    } catch (...) {
        // Nothing is thrown to the caller; a failed write shows only in the error list, or nowhere
        // while the new files are pending.
        if (!IsQuietWhilePending(location))
            CBasicError::FromCurrentException(kFunction, location.GetLocationString().c_str()).AddToList();
    }
}

void InstallMachineFiles()
{
    // The machine code gets to know only the CMachineFileWork interface, and each call makes a
    // separate object owned by whoever receives it.
    SetMachineFileWorkFactory([](CMachineDataObj& machine) -> std::unique_ptr<CMachineFileWork> {
        return std::make_unique<CMachineFiles>(machine);
    });
}
