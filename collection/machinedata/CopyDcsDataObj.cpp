/*
 * Turns the active configuration sections into lists of copy commands and, on each timer event,
 * runs them between a pair of PLC word arrays and the current shift sheet. Parsing has to come
 * before the check-in of the variables, and the check-in before the first timer run, which tests a
 * flag for it. For each value, the operands of an expression are first replaced by decimal text,
 * and the result is then calculated from that text. The results of a section are collected in one
 * instruction list and sent at the end, so an error halfway through writes nothing of that
 * section.
 */
#include "collection/machinedata/CopyDcsDataObj.h"

#include "collection/core/Ini.h"
#include "collection/core/ProcessData.h"
#include "collection/core/SplitLineObj.h"
#include "collection/machinedata/MachineDataObj.h"
#include "collection/machinedata/MachineSite.h"
#include "collection/machinedata/XlsRef.h"
#include "collection/machinedata/XlsSheet.h"
#include "foundation/BasicError.h"
#include "foundation/StdText.h"
#include "platform/base/Format.h"
#include "platform/base/Text.h"
#include "platform/oleaut/ComUtil.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string_view>

namespace
{

constexpr const char* kOnTimer = "CCopyDcsDataObj::OnTimer";
constexpr const char* kExpand = "CCopyDcsDataObj::ExpandExpression";

bool IsAsciiLetter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool IsAsciiDigit(char c)
{
    return c >= '0' && c <= '9';
}

// AnalyseSection drops these characters everywhere in a line, not only at its ends, so keys,
// variable names and expressions cannot contain a blank.
bool IsWhiteSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// An integer field as the configuration reads it: leading digits with an optional sign, 0 when
// there are none, numbers beyond 32 bits held at the nearest end.
std::int32_t ToInt32(std::string_view text)
{
    // strtoll needs a terminated text, and a view such as the "4" in "B12,4,row" has none at its
    // end, hence the copy.
    const std::string s(text);
    errno = 0;
    // strtoll itself stops at the ends of its 64-bit range, so a digit run of any length still
    // reaches the two limits below: "99999999999" gives 2147483647.
    const long long n = std::strtoll(s.c_str(), nullptr, 10);
    if (n > INT32_MAX) return INT32_MAX;
    if (n < INT32_MIN) return INT32_MIN;
    return static_cast<std::int32_t>(n);
}

// A text without operator as a number: its leading number, 0 when there is none.
double ReadNumber(std::string_view text)
{
    const std::string s(text);
    return std::strtod(s.c_str(), nullptr);
}

// Empty fields are kept, and there is at least one field even for an empty text, so callers may
// use element 0 without a test. The views point into the given text, which has to outlive them.
std::vector<std::string_view> Split(std::string_view text, char cSeparator)
{
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    for (;;) {
        const std::size_t pos = text.find(cSeparator, start);
        fields.push_back(text.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
        if (pos == std::string_view::npos) break;
        start = pos + 1;
    }
    return fields;
}

// The right operand is computed as a whole before the first operator is applied, so operators
// group from the right: "10-4-3" is 10 - (4 - 3) = 9. A leading minus has an empty left operand,
// which reads as 0, so "-5" is 0 - 5.
double Calculate(std::string_view s)
{
    const std::size_t pos = s.find_first_of("+-*/(");
    if (pos == std::string_view::npos) return ReadNumber(s);
    if (s[pos] == '(') {
        // The depth count finds the bracket that closes this group and not an inner one: in
        // "(2*(3+4))" the first ")" only brings the depth back to 1.
        int nDepth = 0;
        std::size_t close = std::string_view::npos;
        for (std::size_t k = pos; k < s.size(); ++k) {
            if (s[k] == '(') {
                ++nDepth;
            } else if (s[k] == ')' && --nDepth == 0) {
                close = k;
                break;
            }
        }
        if (close == std::string_view::npos)
            throw CAppError(61, std::string(s).c_str(), "CCopyDcsDataObj::CalculateString");
        const double inner = Calculate(s.substr(pos + 1, close - pos - 1));
        // The group's value takes the place of the group; text before it stays in front.
        std::string next(s.substr(0, pos));
        // The value goes on as text with six decimals, so a group is rounded here: "(1/3)*3"
        // continues as "0.333333*3" and gives 0.999999. Text in front of the group holds no
        // operator, because the bracket was the first match, and is joined character by character.
        next += dcs::base::Format("%f", inner);
        next += s.substr(close + 1);
        return Calculate(next);
    }
    const double left = Calculate(s.substr(0, pos));
    const double right = Calculate(s.substr(pos + 1));
    switch (s[pos]) {
    case '+':
        return left + right;
    case '-':
        return left - right;
    case '*':
        return left * right;
    default:
        return left / right;
    }
}

// Element n of an integer array; error 11 outside it.
LONG Element(const tagZarvoVARIANT& v, long long n, const std::string& strWhat, const char* pszFunction)
{
    // n arrives as 64 bits, so the sum of a word address and an index cannot wrap before this
    // test. An array of 10 words accepts 0 to 9.
    if (n < 0 || static_cast<unsigned long long>(n) >= v.vecInt.size())
        throw CAppError(11, dcs::base::Format("%s[%lli]", strWhat.c_str(), n).c_str(), pszFunction);
    return v.vecInt[static_cast<std::size_t>(n)];
}

// Two words as one double word, high word first, taken as the signed 32-bit number the PLC
// holds.
std::int32_t DoubleWord(LONG lHigh, LONG lLow)
{
    // The shift is done unsigned so that a high word from 0x8000 up can reach the sign bit: high
    // 0xFFFF and low 0xFFFE give 0xFFFFFFFE, which is returned as -2.
    const std::uint32_t u = (static_cast<std::uint32_t>(lHigh) << 16) + static_cast<std::uint32_t>(lLow);
    return static_cast<std::int32_t>(u);
}

// The result of a PLC command as the word value: truncated toward zero to 32 bits by the
// service's own conversion (beyond the range the nearest end, NaN 0).
std::int32_t ToWord(double d)
{
    tagZarvoVARIANT v(d, ZV_DOUBLE);
    v.ChangeType(ZV_LONG);
    return static_cast<std::int32_t>(v.lVal);
}

// The cell moved by n rows or columns; error 15 beyond the sheet.
CRef Moved(const CRef& first, std::int32_t n, bool bRows, const char* pszFunction)
{
    // The sums are 64 bits wide, so a large index is caught by the range test instead of wrapping
    // around to a valid cell.
    const long long row = static_cast<long long>(first.m_nRow) + (bRows ? n : 0);
    const long long col = static_cast<long long>(first.m_nColumn) + (bRows ? 0 : n);
    if (row < 0 || col < 0 || row > CRef::MAX_ROW || col > CRef::MAX_COLUMN)
        throw CAppError(15, dcs::base::Format("%s + %i", first.GetName().c_str(), n).c_str(), pszFunction);
    return CRef(static_cast<std::uint32_t>(row), static_cast<std::uint32_t>(col));
}

// The length is tested before the text grows, and a result of exactly MAX_EXPRESSION_LEN
// characters still passes. The error carries the expression as configured, not the expanded one.
void AppendChecked(std::string& strOut, std::string_view piece, const std::string& strExpression)
{
    if (strOut.size() + piece.size() > CCopyDcsDataObj::MAX_EXPRESSION_LEN)
        throw CAppError(
            61, dcs::base::Format("%s (> %zu)", strExpression.c_str(), CCopyDcsDataObj::MAX_EXPRESSION_LEN).c_str(),
            kExpand);
    strOut += piece;
}

// Call it only inside a catch block, because it builds the report from the exception being
// handled.
void Report(const char* pszFunction, const char* pszExtMsg = nullptr) noexcept
{
    try {
        CBasicError::FromCurrentException(pszFunction, pszExtMsg).AddToList();
    } catch (...) {
        // A report never stops the work.
    }
}

} // namespace

CCopyDcsDataObj::CCopyDcsDataObj(CMachineDataObj* pMObj) : CBasicDataObj(pMObj, "CCopyDcsDataObj") {}

CCopyDcsDataObj::~CCopyDcsDataObj() = default;

void CCopyDcsDataObj::Init()
{
    try {
        // The sections have to be there before SharedInit, since that runs OnVisiStart, which
        // checks in the variables named in them.
        AnalyseINI();
        SharedInit();
    } catch (...) {
        Report("CCopyDcsDataObj::Init");
    }
}

void CCopyDcsDataObj::AnalyseINI()
{
    try {
        CIni* pIni = CIni::GetThisPtr();
        for (int n = 1;; ++n) {
            const std::string strSection = dcs::base::Format("DCS_Copy_%02i", n);
            std::string strText;
            if (!pIni->ReadSection(strSection.c_str(), strText)) break;
            // An inactive section only skips its own number, while a gap in the numbers ends the
            // loop: with 01 active, 02 inactive and 04 active, only 01 is used.
            if (pIni->GetIntEntry(strSection.c_str(), "Active", 0) == 0) continue;
            AnalyseSection(strSection, strText);
        }
    } catch (...) {
        Report("CCopyDcsDataObj::AnalyseINI");
    }
}

void CCopyDcsDataObj::AnalyseSection(const std::string& strSection, const std::string& strText)
{
    try {
        const CSplitLineObj lines(strText, "\n");
        // Filled locally and moved into m_Sections after the last line, so an exception on the way
        // leaves no half-read section behind.
        tagSECTION section;
        section.strName = strSection;
        int nCmds = 0;
        for (int k = 0; k < lines.GetCount(); ++k) {
            std::string strLine;
            for (const char* p = lines[k]; *p != '\0'; ++p)
                if (!IsWhiteSpace(*p)) strLine += *p;
            // Both comment forms are cut before the search for "=", so an equals sign inside a
            // comment does not make a command. A line holding only a comment becomes empty and is
            // skipped below.
            if (const std::size_t quote = strLine.find('\''); quote != std::string::npos) strLine.erase(quote);
            if (const std::size_t slashes = strLine.find("//"); slashes != std::string::npos) strLine.erase(slashes);
            const std::size_t eq = strLine.find('=');
            if (eq == std::string::npos || eq == 0) continue;
            const std::string strKey = strLine.substr(0, eq);
            const std::string strValue = strLine.substr(eq + 1);

            if (dcs::base::EqualNoCase(strKey, "active")) continue;
            if (dcs::base::EqualNoCase(strKey, "VW_Name_rd") || dcs::base::EqualNoCase(strKey, "VW_Name_wr")) {
                std::string strName = strValue;
                CIni::GetThisPtr()->TranslateVarName(strName);
                (dcs::base::AsciiLower(strKey.back()) == 'd' ? section.strReadVar : section.strWriteVar) = strName;
                continue;
            }
            if (dcs::base::EqualNoCase(strKey, "CellList")) {
                ReadCellList(section, strValue);
                continue;
            }
            // Lines beyond the limit are dropped without a message, but the loop goes on, so
            // variable names and a CellList further down are still read.
            if (nCmds >= MAX_COPY_CMDS) continue;
            // The counter moves only on success: a rejected line leaves its slot to the next
            // command, so no unused slot, which would end the run in RunSection, lies between two
            // commands.
            if (AnalyseCopyCmd(strSection, section.Cmds[static_cast<std::size_t>(nCmds)], strKey, strValue)) ++nCmds;
        }
        m_Sections.push_back(std::move(section));
    } catch (...) {
        Report("CCopyDcsDataObj::AnalyseSection", strSection.c_str());
    }
}

void CCopyDcsDataObj::ReadCellList(tagSECTION& section, const std::string& strValue)
{
    const std::vector<std::string_view> entries = Split(strValue, '|');
    for (std::size_t n = 0; n < entries.size() && n < section.CellList.size(); ++n) {
        const std::vector<std::string_view> fields = Split(entries[n], ',');
        // "B12,4,row|C3,2" gives four cells along row 12 and two cells down from C3. Entries
        // beyond the size of the array are ignored, and an entry without a count gets 0, which
        // PrepareSheet skips.
        tagCELL_RANGE& range = section.CellList[n];
        range.strFirstCell = std::string(fields[0]);
        range.nCount = fields.size() > 1 ? ToInt32(fields[1]) : 0;
        range.bByColumn = !(fields.size() > 2 && dcs::base::EqualNoCase(fields[2], "row"));
    }
}

bool CCopyDcsDataObj::AnalyseCopyCmd(const std::string& strSection, tagCOPY_CMD& cmd, const std::string& strKey,
                                     const std::string& strValue)
{
    try {
        const CSplitLineObj fields(strKey, ";");
        const char* pszKind = fields[2];
        const bool bXls = pszKind != nullptr && dcs::base::EqualNoCase(pszKind, "xls");
        const bool bPlc = pszKind != nullptr && dcs::base::EqualNoCase(pszKind, "plc");
        const char* pszTarget = fields[3];
        if ((!bXls && !bPlc) || pszTarget == nullptr || *pszTarget == '\0') {
            std::string strText;
            CStdText::FormatErrorText(61, "a", "%s%s%s", strText, strSection.c_str(), strKey.c_str(), strValue.c_str());
            throw CAppError(61, strText.c_str(), "CCopyDcsDataObj::AnalyseCopyCmd");
        }
        // The command is built aside and moved into cmd only when complete, so after an error the
        // caller's slot still has count 0.
        tagCOPY_CMD c;
        c.bByColumn = !(fields[1] != nullptr && dcs::base::EqualNoCase(fields[1], "r"));
        c.bToSheet = bXls;
        c.nCount = ToInt32(fields[0]);
        c.strTarget = dcs::base::Lower(pszTarget);
        // The test above has ruled out an empty target, which front() must not be called on.
        c.cTarget = bXls ? 'x' : c.strTarget.front();
        c.strExpression = dcs::base::Lower(strValue);
        cmd = std::move(c);
        return true;
    } catch (...) {
        Report("CCopyDcsDataObj::AnalyseCopyCmd");
        return false;
    }
}

void CCopyDcsDataObj::OnVisiStart(const tagEventEntry*)
{
    CMachineDataSite& site = GetMachineDataSite();
    // Without a connection the check-in flag stays clear, so OnTimer does nothing until a later
    // OnVisiStart succeeds.
    if (m_pMObj == nullptr || !site.IsVisiConnected() || (m_dwFlags & enumVisiVarsCheckedIn) != 0) return;
    try {
        for (const tagSECTION& section : m_Sections) {
            site.CheckInVars(*m_pMObj, section.strReadVar, 0, 1, VISI_OWNER_TAG);
            if (section.strWriteVar != section.strReadVar)
                site.CheckInVars(*m_pMObj, section.strWriteVar, 0, 1, VISI_OWNER_TAG);
        }
    } catch (const _com_error&) {
        // A COM error stops the program state and goes to the caller as error 49, while other
        // exceptions pass through unchanged. Either way the flags below are not set.
        Report("CCopyDcsDataObj::OnVisiStart");
        CBasicError::GetModuleInfo().nProgState = PROGSTATE_STOPPED;
        std::string strText;
        CStdText::GetText("Text", "IDS_CFG_DCS", strText);
        throw CAppError(49, strText.c_str(), "CCopyDcsDataObj::OnVisiStart");
    }
    m_dwFlags |= enumVisiVarsCheckedIn | enumFirstCycleAfterCheckIn;
}

void CCopyDcsDataObj::OnVisiStop(const tagEventEntry* pEntry)
{
    SharedOnVisiStop(pEntry);
}

void CCopyDcsDataObj::OnUpdateExistingFiles(const tagEventEntry* pEntry)
{
    SharedOnUpdateExistingFiles(pEntry);
}

void CCopyDcsDataObj::OnCreateNewShiftFiles(const tagEventEntry* pEntry)
{
    SharedOnCreateNewShiftFiles(pEntry);
}

void CCopyDcsDataObj::PrepareSheet(CXlsSheet* pSheet)
{
    if (pSheet == nullptr) return;
    std::vector<tagXlsRangeDef> definitions;
    for (const tagSECTION& section : m_Sections) {
        for (const tagCELL_RANGE& range : section.CellList) {
            // A block of no cells (count 0 or below) declares nothing.
            if (range.nCount <= 0) continue;
            // The sizes are rows first, then columns: "B12,4,row" becomes 1 row by 4 columns, and
            // the same entry without "row" 4 rows by 1 column.
            definitions.push_back({range.strFirstCell, XLS_TYPE_DOUBLE, range.bByColumn ? range.nCount : 1,
                                   range.bByColumn ? 1 : range.nCount});
        }
    }
    pSheet->Init(definitions);
}

void CCopyDcsDataObj::OnTimer(const tagEventEntry*)
{
    const DWORD dwNeeded = enumPLC_Ready | enumVisiVarsCheckedIn;
    if (m_pMObj == nullptr || (m_dwFlags & dwNeeded) != dwNeeded) return;
    for (tagSECTION& section : m_Sections) {
        if (section.nStatus < 0) continue;
        // Each section has its own try, so an error in one does not keep the following ones from
        // running in the same tick.
        try {
            RunSection(section);
        } catch (CBasicError& e) {
            // A cell of the shift's files while they wait for space (a full disk): that cause was
            // listed once, each tick's cell is not.
            if (e.GetErrorInfo().lErrorNo != 26 || !m_pMObj->GetFiles().AreNewShiftFilesPending())
                Report(kOnTimer, section.strName.c_str());
        } catch (...) {
            Report(kOnTimer, section.strName.c_str());
        }
    }
}

void CCopyDcsDataObj::RunSection(tagSECTION& section)
{
    CMachineDataSite& site = GetMachineDataSite();
    // 1. and 2.
    tagZarvoVARIANT vRead;
    tagZarvoVARIANT vWrite;
    site.GetVisiValue(*m_pMObj, section.strReadVar, 0, vRead);
    site.GetVisiValue(*m_pMObj, section.strWriteVar, 0, vWrite);
    for (const std::string* pName : {&section.strReadVar, &section.strWriteVar}) {
        const tagZarvoVARIANT& v = pName == &section.strReadVar ? vRead : vWrite;
        if (v.IsIntArray()) continue;
        // Switching the section off here keeps error 62 from being listed again on each timer
        // event.
        section.nStatus = -1;
        std::string strText;
        CStdText::FormatErrorText(62, "a", "%s", strText, pName->c_str());
        CAppError(62, strText.c_str(), kOnTimer).AddToList();
        return;
    }

    // 3. and 4.
    const std::string& strTopic = m_pMObj->GetTopic();
    tagInstructionList list;
    bool bChanged = false;
    for (const tagCOPY_CMD& cmd : section.Cmds) {
        // Count 0 marks the end of the list, be it an unused slot or a command configured with 0.
        // A negative count only runs no values, and the commands after it still run.
        if (cmd.nCount == 0) break;
        // A PLC target other than w or d writes nothing: its values are not computed at all (a
        // large count would otherwise hold the service thread for nothing).
        if (!cmd.bToSheet && cmd.cTarget != 'w' && cmd.cTarget != 'd') continue;
        const CRef first = cmd.bToSheet ? CRef(cmd.strTarget) : CRef();
        const std::int32_t nWord = cmd.bToSheet ? 0 : ToInt32(std::string_view(cmd.strTarget).substr(1));
        for (std::int32_t i = 0; i < cmd.nCount; ++i) {
            const double dResult = CalculateString(ExpandExpression(vRead, cmd, i));
            if (cmd.bToSheet) {
                // For a sheet target "r" moves along the row: "4;r;xls;b12" fills B12, C12, D12
                // and E12.
                const CRef cell = Moved(first, i, cmd.bByColumn, kOnTimer);
                list.emplace_back(tagValueLocation(tagZarvoVARIANT(dResult, ZV_DOUBLE)), OP_COPY,
                                  tagValueLocation(LOC_DATA_XLS, strTopic, 0, cell.GetName()));
                continue;
            }
            const std::int32_t v = ToWord(dResult);
            if (cmd.cTarget == 'w') {
                const long long n = static_cast<long long>(nWord) + i;
                const LONG lOld = Element(vWrite, n, section.strWriteVar, kOnTimer);
                if (lOld != v) {
                    vWrite.vecInt[static_cast<std::size_t>(n)] = v;
                    bChanged = true;
                }
            } else if (cmd.cTarget == 'd') {
                // A value takes two words, so "d10" uses words 10 and 11 for index 0 and words 12
                // and 13 for index 1.
                const long long h = static_cast<long long>(nWord) + 2LL * i;
                const LONG lHigh = Element(vWrite, h, section.strWriteVar, kOnTimer);
                const LONG lLow = Element(vWrite, h + 1, section.strWriteVar, kOnTimer);
                const std::uint32_t uOld = (static_cast<std::uint32_t>(lHigh) << 16) | static_cast<std::uint32_t>(lLow);
                if (uOld != static_cast<std::uint32_t>(v)) {
                    // The shift keeps the sign, so -2 is stored as -1 and 65534. The comparison
                    // above drops the upper half of the high word again, so on the next tick the
                    // same value counts as unchanged.
                    vWrite.vecInt[static_cast<std::size_t>(h)] = v >> 16;
                    vWrite.vecInt[static_cast<std::size_t>(h + 1)] = v & 0xFFFF;
                    bChanged = true;
                }
            }
        }
    }

    // 5. The whole variable, written without a trace line of the machine.
    if (bChanged)
        list.emplace_back(tagValueLocation(vWrite), OP_COPY, tagValueLocation(strTopic, section.strWriteVar, 0));
    // 6. Cells first, the variable last.
    if (!list.empty()) CProcessData::GetThisPtr()->ProcessInstructionVector(kOnTimer, list);
}

std::string CCopyDcsDataObj::ExpandExpression(const tagZarvoVARIANT& vRead, const tagCOPY_CMD& cmd, std::int32_t i)
{
    const std::string& e = cmd.strExpression;
    std::string out;
    std::size_t k = 0;
    while (k < e.size()) {
        const char c = e[k];
        // Each operand moves with the value index: for index 1 "w0+w5" reads words 1 and 6. Other
        // letters are copied as they are for a sheet target.
        if (cmd.bToSheet && (c == 'w' || c == 'd')) {
            // A word operand of the read value: wN or dN.
            long long n = 0;
            // Once n has passed the 32-bit range further digits are consumed but no longer added,
            // so it cannot overflow and Element reports the word as outside. A letter without
            // digits means word 0.
            for (++k; k < e.size() && IsAsciiDigit(e[k]); ++k)
                if (n < INT32_MAX) n = n * 10 + (e[k] - '0');
            long long value;
            if (c == 'w') {
                value = Element(vRead, n + i, "w", kExpand);
            } else {
                const long long h = n + 2LL * i;
                value = DoubleWord(Element(vRead, h, "d", kExpand), Element(vRead, h + 1, "d", kExpand));
            }
            AppendChecked(out, std::to_string(value), e);
            continue;
        }
        if (!cmd.bToSheet && IsAsciiLetter(c)) {
            // A cell of the machine's current sheet.
            const std::size_t start = k;
            while (k < e.size() && (IsAsciiLetter(e[k]) || IsAsciiDigit(e[k])))
                ++k;
            // The direction is the reverse of a sheet target's: "2;r;plc;d10 = f20/2" reads F20
            // and then F21, moving down the rows.
            const CRef cell = Moved(CRef(e.substr(start, k - start)), i, !cmd.bByColumn, kExpand);
            const tagValueLocation location(LOC_DATA_XLS, m_pMObj->GetTopic(), 0, cell.GetName());
            tagZarvoVARIANT value;
            // A failed fetch, an error value and a text that is no number all become error 26, the
            // number OnTimer looks for when it leaves out reports while new shift files are
            // pending.
            if (!m_pMObj->FetchValue(location, value) || value.nKind == ZV_ERROR || FAILED(value.ChangeType(ZV_DOUBLE)))
                throw CAppError(26, location.GetLocationString().c_str(), kExpand);
            // Cell values enter the expression with six decimals, so 0.1234567 is calculated as
            // 0.123457.
            AppendChecked(out, dcs::base::Format("%lf", value.dblVal), e);
            continue;
        }
        AppendChecked(out, std::string_view(&e[k], 1), e);
        ++k;
    }
    return out;
}

double CCopyDcsDataObj::CalculateString(const std::string& strExpression)
{
    return Calculate(strExpression);
}

void InstallCopyDcsDataObjFactory()
{
    // The object keeps the address of the machine it is made for, so the machine has to outlive
    // it.
    SetDataObjFactory(DATAOBJ_COPY, [](CMachineDataObj& machine) -> std::unique_ptr<CBasicDataObj> {
        return std::make_unique<CCopyDcsDataObj>(&machine);
    });
}
