/*
 * Carries a machine's cycles and run time on beyond the shift and measures from them how long a
 * service counter has run since its last reset. Init loads m_Record from the working file or its
 * backup, and AddShiftTotals adds the shift's values to it before they are lost. OnTimer adds the
 * running values to the stored totals for display, without changing those totals. When the HMI
 * sets a counter's bit, OnTimer closes that counter's interval, takes the current totals as its
 * new reference and clears the bit. Both methods save the record through SaveCounterFile, which
 * writes the working file first and then the backup.
 */
#include "collection/machinedata/ServiceCounterObj.h"

#include "collection/core/CoreTrace.h"
#include "collection/core/Ini.h"
#include "collection/core/ProcessData.h"
#include "collection/core/ProgramHelpers.h"
#include "collection/machinedata/MachineDataObj.h"
#include "collection/machinedata/MachineFiles.h"
#include "collection/machinedata/XlsSheet.h"
#include "foundation/StdText.h"
#include "platform/base/Format.h"
#include "platform/base/Text.h"
#include "platform/win/Files.h"
#include "platform/win/Paths.h"
#include "platform/win/Profile.h"

#include <cctype>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <limits>

namespace
{

constexpr const char* FN_ON_TIMER = "CServiceCounterObj::OnTimer";
constexpr const char* FN_UPDATE_XLS = "CServiceCounterObj::UpdateXls";
constexpr const char* FN_WRITE_INI = "CServiceCounterObj::WriteINIFile";
constexpr const char* FN_READ_INI = "CServiceCounterObj::ReadINIFile";
constexpr DWORD PROFILE_BUFFER = 512;
constexpr std::size_t MAX_RUNTIME_TEXT = 79;

CIni& Ini()
{
    return *CIni::GetThisPtr();
}

std::string SectionOf(int nMachineIdx)
{
    // Sections count from 1: machine index 0 has the section "M01". Several machines can therefore
    // share one file.
    return dcs::base::Format("M%02i", nMachineIdx + 1);
}

std::string CounterKey(int j)
{
    return dcs::base::Format("%03i", j + 1);
}

// A missing key and an empty value both come back as empty text. The buffer holds 511 characters
// and the terminating zero; the rest of a longer value is cut off.
std::string ReadKey(const std::string& strFile, const std::string& strSection, const char* pszKey)
{
    char buf[PROFILE_BUFFER] = {};
    ::GetPrivateProfileStringA(strSection.c_str(), pszKey, "", buf, PROFILE_BUFFER, strFile.c_str());
    return buf;
}

// Decimal text to a signed 64-bit number: leading white space, an optional sign, the digits up
// to the first other character; no digits give 0, too many digits the nearest number.
LONGLONG ParseInt64(const std::string& strText)
{
    std::size_t i = 0;
    while (i < strText.size() && std::isspace(static_cast<unsigned char>(strText[i])))
        ++i;
    bool bNegative = false;
    if (i < strText.size() && (strText[i] == '+' || strText[i] == '-')) bNegative = strText[i++] == '-';
    unsigned long long n = 0;
    constexpr unsigned long long kLimit = static_cast<unsigned long long>(std::numeric_limits<LONGLONG>::max());
    for (; i < strText.size() && std::isdigit(static_cast<unsigned char>(strText[i])); ++i) {
        n = n * 10 + static_cast<unsigned>(strText[i] - '0');
        if (n > kLimit) n = kLimit + 1;
    }
    if (bNegative) return n > kLimit ? std::numeric_limits<LONGLONG>::min() : -static_cast<LONGLONG>(n);
    return n > kLimit ? std::numeric_limits<LONGLONG>::max() : static_cast<LONGLONG>(n);
}

// A span whose status is kept; invalid when it leaves the valid range.
COleDateTimeSpan Checked(COleDateTimeSpan span)
{
    // A span that is already null or invalid passes through with its status. One that is too long
    // is marked invalid rather than shortened, so callers must look at the status before they use
    // the number.
    if (span.GetStatus() == COleDateTimeSpan::valid &&
        std::fabs(static_cast<double>(span)) > CServiceCounterObj::MAX_SPAN_DAYS)
        span.SetStatus(COleDateTimeSpan::invalid);
    return span;
}

// The text of the interval's comment for the file: a line break would end the key.
std::string OneLine(std::string strText)
{
    for (char& c : strText)
        if (c == '\r' || c == '\n') c = ' ';
    return strText;
}

tagValueLocation Constant(const tagZarvoVARIANT& v)
{
    // Instructions take their source as a location; this wraps a plain value as one.
    return tagValueLocation(v);
}

// The part of a "key=value" line before "=", trimmed.
std::string KeyOfLine(const std::string& strLine)
{
    // In a line without "=" find returns npos, and the whole line is then taken as the key.
    const std::size_t eq = strLine.find('=');
    return std::string(dcs::base::Trim(strLine.substr(0, eq)));
}

} // namespace

CServiceCounterObj::CServiceCounterObj(CMachineDataObj* pMObj) : CBasicDataObj(pMObj, "CServiceCounterObj")
{
    // Lines has one entry per configured counter, here and after each load. OnTimer checks a bit
    // against CounterCount but indexes Lines, so the configured number must not grow while a
    // record is in use.
    m_Record.Lines.resize(static_cast<std::size_t>(CounterCount()));
}

CServiceCounterObj::~CServiceCounterObj() = default;

int CServiceCounterObj::CounterCount() const
{
    // Works without a configuration as well: a missing CIni object or a negative number gives 0
    // counters.
    const CIni* pIni = CIni::GetThisPtr(false);
    return pIni != nullptr && pIni->m_nServiceIntervalCounters > 0 ? pIni->m_nServiceIntervalCounters : 0;
}

std::string CServiceCounterObj::CounterCell(int nRowOffset, int nColumnOffset) const
{
    const CRef anchor(Ini().m_DataXlsCells.ServiceCounters);
    // Calculated with signs, since the anchor's row and column are unsigned and the two totals lie
    // above and to the left of it. An anchor at row 10, column 2 puts the offset (-4, -1) at row
    // 6, column 1; an anchor in column 0 ends in error 15 instead of a huge column number.
    const long long nRow = static_cast<long long>(anchor.m_nRow) + nRowOffset;
    const long long nColumn = static_cast<long long>(anchor.m_nColumn) + nColumnOffset;
    if (nRow < 0 || nColumn < 0) {
        const std::string strText =
            dcs::base::Format("%s%+i%+i", Ini().m_DataXlsCells.ServiceCounters.c_str(), nRowOffset, nColumnOffset);
        throw CAppError(15, strText.c_str(), "CServiceCounterObj");
    }
    return CRef(static_cast<std::uint32_t>(nRow), static_cast<std::uint32_t>(nColumn)).GetName();
}

// ---- run-time texts -----------------------------------------------------------------------------

std::string CServiceCounterObj::FormatRuntime(const COleDateTimeSpan& span, bool bPadded)
{
    const double s = static_cast<double>(span);
    // Half a second is added away from zero before cutting, because a double can lie just below
    // the full second it stands for. For 1.5 days the parts are 1, 36 % 24 = 12, 0 and 0, which
    // gives "1:12:0:0", or "01:12:00:00" padded.
    const double s2 = s >= 0 ? s + 0.5 / 86400.0 : s - 0.5 / 86400.0;
    const auto part = [s2](double dFactor, long long nModulo) {
        const long long n = static_cast<long long>(std::trunc(s2 * dFactor));
        // The remainder keeps the sign, so -1.5 days becomes "-1:-12:0:0". ParseRuntime accepts a
        // sign in each field and therefore reads the same span back.
        return static_cast<long>(nModulo != 0 ? n % nModulo : n);
    };
    const long nDays = part(1.0, 0), nHours = part(24.0, 24), nMinutes = part(1440.0, 60), nSeconds = part(86400.0, 60);
    return dcs::base::Format(bPadded ? "%02li:%02li:%02li:%02li" : "%li:%li:%li:%li", nDays, nHours, nMinutes,
                             nSeconds);
}

std::optional<COleDateTimeSpan> CServiceCounterObj::ParseRuntime(const std::string& strText)
{
    if (strText.size() > MAX_RUNTIME_TEXT) return std::nullopt;
    long long parts[4] = {};
    std::size_t pos = 0;
    for (int i = 0; i < 4; ++i) {
        // The first three fields end at a colon and the fourth takes the rest, so a fifth field
        // fails at the digit check because of its colon.
        const std::size_t end = i < 3 ? strText.find(':', pos) : strText.size();
        if (end == std::string::npos) return std::nullopt;
        const std::string field(dcs::base::Trim(strText.substr(pos, end - pos)));
        std::size_t k = 0;
        if (k < field.size() && (field[k] == '+' || field[k] == '-')) ++k;
        // An empty field or a lone sign is refused. With at most 18 characters the number stays
        // below 10^18 and fits into 64 bits.
        if (k == field.size() || field.size() > 18) return std::nullopt;
        for (; k < field.size(); ++k)
            if (!std::isdigit(static_cast<unsigned char>(field[k]))) return std::nullopt;
        parts[i] = ParseInt64(field);
        pos = end + 1;
    }
    // The fields are not held to 24 or 60: "0:36:0:0" reads as 1.5 days. A text in the right form
    // but with too long a span returns an invalid span, not nullopt.
    const double dDays = static_cast<double>(parts[0]) + static_cast<double>(parts[1]) / 24.0 +
                         static_cast<double>(parts[2]) / 1440.0 + static_cast<double>(parts[3]) / 86400.0;
    return Checked(COleDateTimeSpan(dDays));
}

COleDateTimeSpan CServiceCounterObj::RuntimeOfText(const std::string& strText, const std::string& strWhere) const
{
    // Empty text is what a missing key gives, so it counts as zero without a report; text that is
    // there but cannot be read is listed.
    if (strText.empty()) return COleDateTimeSpan(0.0);
    if (const auto span = ParseRuntime(strText)) return *span;
    const std::string strReport = strWhere + "='" + strText + "'";
    CAppError(23, strReport.c_str(), FN_READ_INI).AddToList();
    return COleDateTimeSpan(0.0);
}

// ---- the file -----------------------------------------------------------------------------------

void CServiceCounterObj::ReadINIFile(int nMachineIdx, const std::string& strFileName, _FileInfo& record) const
{
    // 1.
    record = _FileInfo{};
    // The record is emptied and sized before the file is looked for, so a missing file still
    // leaves a usable record with bRead false. InitGlobalCounter then refuses it.
    record.Lines.resize(static_cast<std::size_t>(CounterCount()));
    // 2.
    if (!::FileExists(strFileName)) return;
    // 3.
    record.bRead = true;
    const std::string strSection = SectionOf(nMachineIdx);
    record.Type = ReadKey(strFileName, strSection, "Type");
    record.SerialNo = ReadKey(strFileName, strSection, "SerialNo");
    const std::string strWhere = strFileName + " [" + strSection + "] ";
    record.TotalRuntime = RuntimeOfText(ReadKey(strFileName, strSection, "TotalRuntime"), strWhere + "TotalRuntime");
    record.TotalCycles = ParseInt64(ReadKey(strFileName, strSection, "TotalCycles"));
    // 4.
    for (std::size_t j = 0; j < record.Lines.size(); ++j) {
        const std::string strKey = CounterKey(static_cast<int>(j));
        const std::string strLine = ReadKey(strFileName, strSection, strKey.c_str());
        // The parser only collects the texts it could not read, because it knows neither file nor
        // section; the report is put together here with both.
        std::vector<std::string> bad;
        ParseCounterLine(strLine, record.Lines[j], &bad);
        for (const std::string& strBad : bad)
            CAppError(23, (strWhere + strKey + "='" + strBad + "'").c_str(), FN_READ_INI).AddToList();
    }
}

void CServiceCounterObj::ParseCounterLine(const std::string& strLine, _LineInfo& line,
                                          std::vector<std::string>* pBadTexts)
{
    line = _LineInfo{};
    // The fields between ";", each without the one blank that follows a ";".
    std::vector<std::string> fields;
    std::size_t pos = 0;
    while (fields.size() < 6) {
        const std::size_t end = strLine.find(';', pos);
        std::string field = strLine.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        // WriteINIFile puts "; " between the fields, so exactly one blank is taken away. Further
        // blanks at the start of a comment belong to it and stay.
        if (pos > 0 && !field.empty() && field[0] == ' ') field.erase(0, 1);
        fields.push_back(std::move(field));
        if (end == std::string::npos) break;
        pos = end + 1;
    }
    // Short lines are filled up with empty fields, so the indices 0 to 5 below exist for an empty
    // line too.
    fields.resize(6);
    // A run-time text that is not four numbers reads as zero (and is told to the caller).
    const auto runtime = [pBadTexts](const std::string& strText) {
        if (const auto span = ParseRuntime(strText)) return *span;
        if (pBadTexts != nullptr) pBadTexts->push_back(strText);
        return COleDateTimeSpan(0.0);
    };
    // The first empty field among the first five ends the line; the later ones stay zero.
    if (fields[0].empty()) return;
    // For "01:12:00:00; 500; <date>; 00:08:00:00; 120; oiled" the reference becomes 1.5 days and
    // 500 cycles, the last interval 8 hours and 120 cycles. "01:12:00:00; 500" sets the two
    // reference values and leaves the rest at its defaults.
    line.RuntimeAtReset = runtime(fields[0]);
    if (fields[1].empty()) return;
    line.CyclesAtReset = ParseInt64(fields[1]);
    if (fields[2].empty()) return;
    // Read with the same locale 1033 that WriteINIFile formats with; with the user's locale the
    // date could fail or swap day and month. A text that is no date leaves an invalid time, and
    // the later fields are still read.
    if (!line.LastReset.ParseDateTime(fields[2], 0, 1033)) line.LastReset.SetStatus(COleDateTime::invalid);
    if (fields[3].empty()) return;
    line.LastIntervalRuntime = runtime(fields[3]);
    if (fields[4].empty()) return;
    line.LastIntervalCycles = ParseInt64(fields[4]);
    line.Comment = fields[5];
}

void CServiceCounterObj::WriteINIFile(int nMachineIdx, const std::string& strFileName)
{
    const std::string strSection = SectionOf(nMachineIdx);
    // The record's keys in their order.
    std::vector<std::pair<std::string, std::string>> keys;
    // Type and serial number come from the machine, not from the record. InitGlobalCounter
    // compares these two keys at the next start to decide whether the section belongs to this
    // machine.
    keys.emplace_back("Type", m_pMObj->GetType());
    keys.emplace_back("SerialNo", m_pMObj->GetSerialNo());
    // ReadINIFile does not read this key back, so it may follow the user's date format, unlike the
    // dates in the counter lines.
    keys.emplace_back("LastUpdate", COleDateTime::GetCurrentTime().Format(0, LANG_USER_DEFAULT));
    keys.emplace_back("TotalRuntime", FormatRuntime(m_Record.TotalRuntime, false));
    keys.emplace_back("TotalCycles", dcs::base::Format("%lld", static_cast<long long>(m_Record.TotalCycles)));
    for (std::size_t j = 0; j < m_Record.Lines.size(); ++j) {
        const _LineInfo& l = m_Record.Lines[j];
        keys.emplace_back(CounterKey(static_cast<int>(j)),
                          dcs::base::Format("%s; %lld; %s; %s; %lld; %s", FormatRuntime(l.RuntimeAtReset, true).c_str(),
                                            static_cast<long long>(l.CyclesAtReset),
                                            l.LastReset.Format(0, 1033).c_str(),
                                            FormatRuntime(l.LastIntervalRuntime, true).c_str(),
                                            static_cast<long long>(l.LastIntervalCycles), OneLine(l.Comment).c_str()));
    }
    // The section as it is: its other keys (counters beyond N) keep their places.
    std::vector<std::string> lines;
    // written marks the keys already placed. Each old line of an own key is replaced where it
    // stands, a second line of the same key is dropped, and foreign lines are copied. With two
    // counters configured, an old "003" line therefore survives.
    std::vector<bool> written(keys.size(), false);
    if (const auto old = dcs::win::ReadProfileSection(strFileName, strSection)) {
        for (const std::string& strLine : *old) {
            const std::string strKey = KeyOfLine(strLine);
            bool bOwn = false;
            for (std::size_t k = 0; k < keys.size(); ++k) {
                if (!dcs::base::EqualNoCase(strKey, keys[k].first)) continue;
                if (!written[k]) lines.push_back(keys[k].first + "=" + keys[k].second);
                written[k] = true;
                bOwn = true;
                break;
            }
            if (!bOwn) lines.push_back(strLine);
        }
    }
    // Keys the section did not have yet follow at its end in their order; for a new file or
    // section that is the whole record.
    for (std::size_t k = 0; k < keys.size(); ++k)
        if (!written[k]) lines.push_back(keys[k].first + "=" + keys[k].second);
    // One replacement of the whole file (written beside it and renamed into place).
    if (!dcs::win::WriteProfileSection(strFileName, strSection, lines)) {
        std::string strText;
        CStdText::FormatErrorText(59, "a", "%s", strText, strFileName.c_str());
        throw CAppError(59, strText.c_str(), FN_WRITE_INI);
    }
}

void CServiceCounterObj::SaveCounterFile()
{
    WriteINIFile(m_pMObj->GetMachineIdx(), m_strWorkingCopy);
    // The backup is replaced as a whole as well; a failure leaves the old backup and is told.
    std::ifstream in(dcs::win::ToNativePath(m_strWorkingCopy), std::ios::binary);
    std::string strContent;
    if (in) strContent.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (!in || in.bad()) {
        std::string strText;
        CStdText::FormatErrorText(59, "a", "%s", strText, m_strBackupCopy.c_str());
        CAppError(59, strText.c_str(), "CServiceCounterObj::SaveCounterFile").AddToList();
        return;
    }
    if (!dcs::win::ReplaceFileContents(m_strBackupCopy, strContent)) {
        std::string strText;
        CStdText::FormatErrorText(59, "a", "%s", strText, m_strBackupCopy.c_str());
        CAppError(59, strText.c_str(), "CServiceCounterObj::SaveCounterFile").AddToList();
    }
}

void CServiceCounterObj::InitGlobalCounter()
{
    // 1. The working copy lies beside ZDcs.ini (the process's folder is arbitrary for a service
    // started by COM).
    m_strWorkingCopy = GetDcsProgramFolder() + "ZMCycles.ini";
    m_strBackupCopy = Ini().m_strServiceCounterFile;
    // 2.
    _FileInfo working, backup;
    const int nMachine = m_pMObj->GetMachineIdx();
    ReadINIFile(nMachine, m_strWorkingCopy, working);
    ReadINIFile(nMachine, m_strBackupCopy, backup);
    // 3.
    const auto valid = [this](const _FileInfo& r) {
        return r.bRead && r.Type == m_pMObj->GetType() && r.SerialNo == m_pMObj->GetSerialNo();
    };
    const bool bWorking = valid(working), bBackup = valid(backup);
    // 4.
    for (const auto& [bValid, strFile] : {std::pair{bWorking, m_strWorkingCopy}, std::pair{bBackup, m_strBackupCopy}}) {
        // A copy that cannot be used is listed even if the other one can. At a first start without
        // files this gives two entries and an empty record.
        if (bValid) continue;
        std::string strText;
        CStdText::FormatErrorText(4, "a", "%s", strText, strFile.c_str());
        CAppError(4, strText.c_str(), "CServiceCounterObj::InitGlobalCounter").AddToList();
    }
    // 5. Only a copy of this machine is taken: of two the one with more cycles (the working
    // copy when equal), of none an empty record.
    if (bWorking && bBackup)
        m_Record = backup.TotalCycles > working.TotalCycles ? backup : working;
    else if (bWorking)
        m_Record = working;
    else if (bBackup)
        m_Record = backup;
    else {
        m_Record = _FileInfo{};
        m_Record.Lines.resize(static_cast<std::size_t>(CounterCount()));
    }
}

// ---- values of the machine ---------------------------------------------------------------------

std::optional<LONGLONG> CServiceCounterObj::ReadCycles(const char* pszFunction)
{
    tagZarvoVARIANT v;
    m_pMObj->GetVisiValue(&v, Ini().m_VisiVarNames.Cycles, 0);
    // When the variable arrives as an array, its first element is the cycle counter.
    if (v.IsIntArray() && !v.vecInt.empty()) v = tagZarvoVARIANT(v.vecInt.front());
    if (v.nKind != ZV_EMPTY && v.nKind != ZV_ERROR && SUCCEEDED(v.ChangeType(ZV_LONG))) {
        // A good read arms the report again. A lasting failure is thus listed once and not at each
        // timer tick, and OnTimer and AddShiftTotals share this flag.
        m_bCyclesReported = false;
        return static_cast<LONGLONG>(v.lVal);
    }
    if (!m_bCyclesReported) {
        m_bCyclesReported = true;
        const std::string strText = "Cycles: " + ReplaceObjectName(Ini().m_VisiVarNames.Cycles, m_pMObj->GetType());
        CAppError(57, strText.c_str(), pszFunction).AddToList();
    }
    return std::nullopt;
}

std::optional<COleDateTimeSpan> CServiceCounterObj::ReadShiftRuntime(const char* pszFunction)
{
    const CRef first(Ini().m_DataXlsCells.TotalTimesRange);
    // The run time is taken from the third row of TotalTimesRange: with the range starting at row
    // 5, that is row 7, same column. The sheet must therefore still hold the shift in question
    // when this is called.
    const std::string strCell = CRef(first.m_nRow + 2, first.m_nColumn).GetName();
    tagZarvoVARIANT v;
    if (m_pMObj->FetchValue(tagValueLocation(LOC_DATA_XLS, m_pMObj->GetTopic(), 0, strCell), v) &&
        v.nKind != ZV_ERROR && v.nKind != ZV_EMPTY && SUCCEEDED(v.ChangeType(ZV_DATE))) {
        // The cell's number is a span in days, so 0.25 means 6 hours.
        const COleDateTimeSpan span = Checked(COleDateTimeSpan(v.dblVal));
        if (span.GetStatus() == COleDateTimeSpan::valid) {
            m_bRuntimeReported = false;
            return span;
        }
    }
    // (not while the shift's files wait for space: that cause was listed)
    if (!m_bRuntimeReported && !m_pMObj->GetFiles().AreNewShiftFilesPending()) {
        m_bRuntimeReported = true;
        CAppError(57, strCell.c_str(), pszFunction).AddToList();
    }
    return std::nullopt;
}

// ---- handlers -----------------------------------------------------------------------------------

void CServiceCounterObj::Init()
{
    CMachineDataSite& site = GetMachineDataSite();
    const tagVisiVarNames& names = Ini().m_VisiVarNames;
    // 1., 2. (the check-ins report their own failures)
    site.CheckInVars(*m_pMObj, names.ServiceBitmap, 0, 1, OWNER_TAG);
    site.CheckInVars(*m_pMObj, names.ServiceComment, static_cast<unsigned>(CounterCount()), 1, OWNER_TAG);
    // 3.
    InitGlobalCounter();
}

void CServiceCounterObj::PrepareSheet(CXlsSheet* pSheet)
{
    if (pSheet == nullptr) return;
    const int n = CounterCount();
    // Relative to the anchor, columns 0 and 1 hold run time and cycles since the reset, 2 and 3
    // the reset time and the last interval's run time, 4 its cycles and 5 the comment. The last
    // two entries are the machine's totals, above and left of the anchor. OnTimer and UpdateXls
    // use the same offsets and must change together with these.
    pSheet->Init({{CounterCell(0, 0), XLS_TYPE_DATE, n, 1},
                  {CounterCell(0, 1), XLS_TYPE_DOUBLE, n, 1},
                  {CounterCell(0, 2), XLS_TYPE_DATE, n, 2},
                  {CounterCell(0, 4), XLS_TYPE_DOUBLE, n, 1},
                  {CounterCell(0, 5), XLS_TYPE_TEXT, n, 1},
                  {CounterCell(-4, -1), XLS_TYPE_DATE, 1, 1},
                  {CounterCell(-3, -1), XLS_TYPE_DOUBLE, 1, 1}});
    // Fills columns 2 to 5 from the record; columns 0, 1 and the totals wait for the next OnTimer.
    UpdateXls();
}

void CServiceCounterObj::UpdateXls()
{
    const std::string& strTopic = m_pMObj->GetTopic();
    tagInstructionList list;
    for (std::size_t j = 0; j < m_Record.Lines.size(); ++j) {
        const _LineInfo& l = m_Record.Lines[j];
        const int r = static_cast<int>(j);
        const auto cell = [&](int c) { return tagValueLocation(LOC_DATA_XLS, strTopic, 0, CounterCell(r, c)); };
        list.emplace_back(Constant(tagZarvoVARIANT(l.LastReset)), OP_COPY, cell(2));
        list.emplace_back(Constant(tagZarvoVARIANT(l.LastIntervalRuntime)), OP_COPY, cell(3));
        list.emplace_back(Constant(tagZarvoVARIANT(l.LastIntervalCycles)), OP_COPY, cell(4));
        list.emplace_back(Constant(tagZarvoVARIANT(l.Comment)), OP_COPY, cell(5));
    }
    CProcessData::GetThisPtr()->ProcessInstructionVector(FN_UPDATE_XLS, list);
}

// Must run while the PLC and the sheet still hold the ending shift's or brand's values, and once
// per ending, since it adds without knowing what was added before.
void CServiceCounterObj::AddShiftTotals(const tagEventEntry* pEntry)
{
    if (pEntry == nullptr) return;
    // 1., 2. A value that cannot be read is not added (reported once).
    const std::optional<LONGLONG> v = ReadCycles("CServiceCounterObj::AddShiftTotals");
    // 3.
    if (pEntry->nEventType == EVT_BEFORE_SHIFT_END || pEntry->nEventType == EVT_FINISH_OLD_SHIFT_FILES) {
        if (const auto t = ReadShiftRuntime("CServiceCounterObj::AddShiftTotals"))
            m_Record.TotalRuntime = Checked(m_Record.TotalRuntime + *t);
        if (v) m_Record.TotalCycles += *v;
    } else if (pEntry->nEventType == EVT_BEFORE_BRAND_CHANGE) {
        if (v) m_Record.TotalCycles += *v;
    }
    // 4.
    SaveCounterFile();
}

void CServiceCounterObj::OnBeforeShiftEnd(const tagEventEntry* pEntry)
{
    AddShiftTotals(pEntry);
}

void CServiceCounterObj::OnFinishOldShiftFiles(const tagEventEntry* pEntry)
{
    // The sheet comes first, because AddShiftTotals reads the old shift's run time from it.
    PrepareCurrentSheet(false);
    AddShiftTotals(pEntry);
}

void CServiceCounterObj::OnUpdateExistingFiles(const tagEventEntry* pEntry)
{
    PrepareCurrentSheet(false);
    if (pEntry != nullptr) m_LastTime = pEntry->tEventTime;
}

void CServiceCounterObj::OnCreateNewShiftFiles(const tagEventEntry* pEntry)
{
    SharedOnCreateNewShiftFiles(pEntry);
}

void CServiceCounterObj::OnBeforeBrandChange(const tagEventEntry* pEntry)
{
    AddShiftTotals(pEntry);
}

void CServiceCounterObj::OnVisiStart(const tagEventEntry*)
{
    m_bHmiStopped = false;
}

void CServiceCounterObj::OnVisiStop(const tagEventEntry*)
{
    m_bHmiStopped = true;
}

void CServiceCounterObj::OnTimer(const tagEventEntry*)
{
    // Without the HMI link (the HMI has stopped, as at every orderly end of the service) there
    // are no cycles to read: the cells keep what the last tick wrote, and nothing is reported.
    // The same from the HMI's stop event on, before the link is gone.
    if (m_bHmiStopped || !GetMachineDataSite().IsVisiConnected()) return;
    const std::string& strTopic = m_pMObj->GetTopic();
    const tagVisiVarNames& names = Ini().m_VisiVarNames;
    // 1.
    const LONGLONG v = ReadCycles(FN_ON_TIMER).value_or(0);
    const COleDateTimeSpan t = ReadShiftRuntime(FN_ON_TIMER).value_or(COleDateTimeSpan(0.0));
    // L and C are the machine's totals up to this moment: with 12000 cycles stored and 500 in the
    // running shift, C is 12500. They are not put back into m_Record, where the next tick would
    // add the same 500 again.
    const COleDateTimeSpan L = Checked(t + m_Record.TotalRuntime);
    const LONGLONG C = v + m_Record.TotalCycles;
    // 2.
    tagInstructionList cells;
    const auto cell = [&](int r, int c) { return tagValueLocation(LOC_DATA_XLS, strTopic, 0, CounterCell(r, c)); };
    cells.emplace_back(Constant(tagZarvoVARIANT(C)), OP_COPY, cell(-3, -1));
    cells.emplace_back(Constant(tagZarvoVARIANT(L)), OP_COPY, cell(-4, -1));
    // 3.
    for (std::size_t j = 0; j < m_Record.Lines.size(); ++j) {
        const _LineInfo& l = m_Record.Lines[j];
        // Zero cycles at the reset marks a counter without a reference; its two cells are left as
        // they are.
        if (l.CyclesAtReset == 0) continue;
        // The difference is formed from two valid spans; otherwise the cell shows zero run time,
        // while the cycles are still calculated.
        const bool bValid =
            L.GetStatus() == COleDateTimeSpan::valid && l.RuntimeAtReset.GetStatus() == COleDateTimeSpan::valid;
        const COleDateTimeSpan run = bValid ? Checked(L - l.RuntimeAtReset) : COleDateTimeSpan(0.0);
        cells.emplace_back(Constant(tagZarvoVARIANT(run)), OP_COPY, cell(static_cast<int>(j), 0));
        cells.emplace_back(Constant(tagZarvoVARIANT(C - l.CyclesAtReset)), OP_COPY, cell(static_cast<int>(j), 1));
    }
    // 4.
    CProcessData::GetThisPtr()->ProcessInstructionVector(FN_ON_TIMER, cells);
    // 5.
    tagZarvoVARIANT bitmap;
    m_pMObj->GetVisiValue(&bitmap, names.ServiceBitmap, 0);
    if (!bitmap.IsIntArray()) return;
    // Keeps the bitmap as read, because the loop clears elements in the other copy and
    // SetChangedElements needs both to find the handled ones.
    const tagZarvoVARIANT bitmapRead(bitmap);
    const int n = CounterCount();
    bool bAnySet = false;
    std::string strBeyond;
    tagInstructionList lines;
    for (std::size_t i = 0; i < bitmap.vecInt.size(); ++i) {
        // Sixteen bits count per element. The mask makes a negative element such as -32768 count
        // as bit 15 alone.
        const LONG lElement = bitmap.vecInt[i] & 0xFFFF;
        if (bitmap.vecInt[i] == 0) continue;
        bAnySet = true;
        for (int b = 0; b < 16; ++b) {
            if ((lElement & (1L << b)) == 0) continue;
            // Element 1, bit 3 gives k = 19, the line with index 19, reported as counter 20.
            const long long k = 16LL * static_cast<long long>(i) + b;
            if (k >= n) {
                // A bit of a counter that does not exist: cleared with the element, told once.
                if (!strBeyond.empty()) strBeyond += ',';
                strBeyond += std::to_string(k + 1);
                continue;
            }
            _LineInfo& l = m_Record.Lines[static_cast<std::size_t>(k)];
            // The interval it closes, and the new reference.
            l.LastReset = COleDateTime::GetCurrentTime();
            // Both intervals must be formed before the references below are overwritten. With C =
            // 12500 and a reference of 12000, the closed interval has 500 cycles, and the new one
            // starts from 12500. Counters reset in the same tick share the same L and C.
            l.LastIntervalRuntime = Checked(L - l.RuntimeAtReset); // null or invalid as either operand
            l.LastIntervalCycles = C - l.CyclesAtReset;
            tagZarvoVARIANT comment;
            m_pMObj->GetVisiValue(&comment, names.ServiceComment, static_cast<int>(k));
            // The comment is read at the moment of the reset; if that fails, the text is empty,
            // and the previous interval's comment does not stay.
            l.Comment = comment.nKind == ZV_ERROR || comment.nKind == ZV_EMPTY ? std::string() : comment.GetAsString();
            l.RuntimeAtReset = L;
            l.CyclesAtReset = C;
            // Its history line.
            const std::string strLine =
                dcs::base::Format("%s;V;%i;%lld;%s;%s\n", GetTimeDateText(l.LastReset).c_str(), static_cast<int>(k + 1),
                                  static_cast<long long>(l.LastIntervalCycles),
                                  FormatRuntime(l.LastIntervalRuntime, true).c_str(), l.Comment.c_str());
            // Collected here and written at the end, after the bits are cleared and the record is
            // saved.
            lines.emplace_back(Constant(tagZarvoVARIANT(strLine)), OP_COPY,
                               tagValueLocation(LOC_HISTORY, strTopic, 0, "end"));
        }
        // The whole element is cleared, including bits without a counter; left set, those would be
        // reported again at each tick.
        bitmap.vecInt[i] = 0;
    }
    if (!strBeyond.empty()) {
        const std::string strText =
            dcs::base::Format("%s: counters %s of %i",
                              ReplaceObjectName(names.ServiceBitmap, m_pMObj->GetType()).c_str(), strBeyond.c_str(), n);
        CAppError(11, strText.c_str(), FN_ON_TIMER).AddToList();
    }
    // 6.
    if (bAnySet) {
        // Only the handled elements where the link can: a bit the operator set in another
        // element since the read stays for the next tick.
        if (!m_pMObj->SetChangedElements(bitmapRead, bitmap, names.ServiceBitmap, 0))
            m_pMObj->SetVisiValue(bitmap, names.ServiceBitmap, 0);
        // The record goes into the files before the sheet, because the next start loads it from
        // there; the sheet is filled from m_Record and can be written again.
        SaveCounterFile();
        UpdateXls();
    }
    // 7.
    if (!lines.empty()) CProcessData::GetThisPtr()->ProcessInstructionVector(FN_ON_TIMER, lines);
}

void InstallServiceCounterObjFactory()
{
    SetDataObjFactory(DATAOBJ_SERVICE_COUNTER, [](CMachineDataObj& machine) -> std::unique_ptr<CBasicDataObj> {
        return std::make_unique<CServiceCounterObj>(&machine);
    });
}
