/*
 * Copies values both ways between blocks of spreadsheet cells and PLC word arrays, with one block
 * per machine, shifted by a fixed offset. The sections must be read first, and a machine's
 * variables must be checked in before its timer call does anything. A section is then copied when
 * its interval is due, or at once after one of its source cells was written, and a condition can
 * hold back either direction. The interval decision is shared by the machines of one tick, whereas
 * the readiness of the variables and the request for an immediate copy are kept per machine.
 */
#include "collection/machinedata/CopyXlsToPlc.h"

#include "collection/core/Dispatchers.h"
#include "collection/core/Ini.h"
#include "collection/core/SplitLineObj.h"
#include "collection/machinedata/ItemLists.h"
#include "collection/machinedata/MachineDataObj.h"
#include "collection/machinedata/ShiftCtrl.h"
#include "collection/machinedata/XlsSheet.h"
#include "foundation/BasicError.h"
#include "foundation/StdText.h"
#include "platform/base/Format.h"
#include "platform/base/Text.h"
#include "platform/win/Profile.h"

#include <cmath>
#include <cstdlib>
#include <stdexcept>

namespace
{

constexpr const char* kAnalyse = "CCopyXlsToPlc::AnalyseCopySection";
constexpr const char* kOnTimer = "CCopyXlsToPlc::PrivatOnTimer";
// COleDateTime counts in days, so multiplying a difference by this gives seconds.
constexpr long long SECONDS_PER_DAY = 86400;

// Reads the leading number and ignores what follows, so "5 s" is 5; a text without a leading
// number is 0.
int ToInt(const std::string& s)
{
    return static_cast<int>(std::strtol(s.c_str(), nullptr, 10));
}

// The IDS_INI_ENTRY text of a configuration entry.
std::string IniEntryText(const std::string& strSection, const std::string& strKey, const std::string& strValue)
{
    std::string text;
    CStdText::Format("Text", "IDS_INI_ENTRY", "%s%s%s", text, strSection.c_str(), strKey.c_str(), strValue.c_str());
    return text;
}

// The cell at rows and columns from the top-left cell; error 15 of "CRef::CRef" outside the sheet.
CRef Moved(const CRef& top, long long nRows, long long nColumns)
{
    const long long r = static_cast<long long>(top.m_nRow) + nRows;
    const long long c = static_cast<long long>(top.m_nColumn) + nColumns;
    if (r < 0 || c < 0 || r > CRef::MAX_ROW || c > CRef::MAX_COLUMN)
        return CRef(r < 0 || r > CRef::MAX_ROW ? CRef::MAX_ROW + 1 : 0, 0); // throws error 15
    return CRef(static_cast<std::uint32_t>(r), static_cast<std::uint32_t>(c));
}

// The index of element n of an array of nSize elements; std::out_of_range beyond it.
std::size_t WordIndex(std::size_t nSize, long long n)
{
    // CopySection catches this exception type apart from the others and then stops the interval
    // copies of the machine, so a word outside the array has to end in std::out_of_range.
    if (n < 0 || static_cast<unsigned long long>(n) >= nSize)
        throw std::out_of_range(dcs::base::Format("word %lli of %zu", n, nSize));
    return static_cast<std::size_t>(n);
}

LONG& WordAt(std::vector<LONG>& words, long long n)
{
    return words[WordIndex(words.size(), n)];
}

LONG WordAt(const std::vector<LONG>& words, long long n)
{
    return words[WordIndex(words.size(), n)];
}

// 0x1234 becomes 0x3412, and bits above the lower 16 are dropped.
unsigned SwapBytes(unsigned w)
{
    return ((w & 0xFFu) << 8) | ((w >> 8) & 0xFFu);
}

// The first PLC word of value i.
long long FirstWord(const CCopyXlsToPlc::tagCOPY_INSTRUCTION& instr, int i, int nStringLen)
{
    // Words per value depend on the type: "d10" with index 3 starts at word 16, and "s20" with a
    // string length of 8 and index 2 at word 36.
    const long long n = instr.nPlcWord;
    switch (instr.cType) {
    case 'd':
        return n + 2LL * i;
    case 's':
        return n + static_cast<long long>(nStringLen) * i;
    default:
        return n + i;
    }
}

// Cell i of the instruction's range in the block.
CRef CellOf(const CCopyXlsToPlc::tagCOPY_INSTRUCTION& instr, const CRef& block, int i)
{
    // The range is stored relative to the block, so a cell with row index 2 and column index 1 in
    // a block at row 9, column 3 is the one at row 11, column 4.
    const CRef rel = instr.Range.GetRef(static_cast<std::uint32_t>(i));
    return Moved(block, rel.m_nRow, rel.m_nColumn);
}

bool InRange(const CCopyXlsToPlc::tagCOPY_INSTRUCTION& instr, const CRef& block, const CRef& cell)
{
    // The differences are signed, so a cell above or left of the block gives a negative number and
    // falls outside the range instead of wrapping to a large one.
    const long long r = static_cast<long long>(cell.m_nRow) - block.m_nRow;
    const long long c = static_cast<long long>(cell.m_nColumn) - block.m_nColumn;
    return r >= instr.Range.m_nFirstRow && r <= instr.Range.m_nLastRow && c >= instr.Range.m_nFirstColumn &&
           c <= instr.Range.m_nLastColumn;
}

} // namespace

// ---- conditions ------------------------------------------------------------------------------

CCopyXlsToPlc::tagCONDITION_OPERAND CCopyXlsToPlc::CCondition::ParseOperand(const std::string& strText)
{
    const std::string text = dcs::base::Lower(dcs::base::TrimCopy(strText, dcs::base::kWhiteSpace));
    // The split gives at least one part, so parts[0] exists even for an empty text.
    std::vector<std::string> parts;
    std::size_t pos = 0;
    for (;;) {
        const std::size_t dot = text.find('.', pos);
        parts.push_back(dcs::base::TrimCopy(text.substr(pos, dot == std::string::npos ? std::string::npos : dot - pos),
                                            dcs::base::kWhiteSpace));
        if (dot == std::string::npos) break;
        pos = dot + 1;
    }
    tagCONDITION_OPERAND op;
    // "plc.w4.2" means bit 2 of word 4, "xls.b3" a cell of the block. Whatever has neither prefix
    // is read as a constant, and one that does not start with a number counts as 0.
    if (parts.size() >= 2 && (parts[0] == "xls" || parts[0] == "plc")) {
        if (parts[0] == "xls") {
            op.nKind = tagCONDITION_OPERAND::CELL;
            op.Cell = CRef(parts[1]);
        } else {
            op.nKind = tagCONDITION_OPERAND::PLC;
            // Evaluate tests only for 'w', so each other letter, and also an empty address, is
            // read as a double word.
            op.cType = parts[1].empty() ? 'd' : parts[1][0];
            op.nWord = parts[1].empty() ? 0 : ToInt(parts[1].substr(1));
        }
        if (parts.size() >= 3) op.nBit = ToInt(parts[2]);
        return op;
    }
    op.nKind = tagCONDITION_OPERAND::CONSTANT;
    op.lConstant = std::strtol(parts[0].c_str(), nullptr, 10);
    return op;
}

void CCopyXlsToPlc::CCondition::Init(const std::string& strSection, const std::string& strKey,
                                     const std::string& strValue)
{
    m_nOperator = NONE;
    // An empty value leaves the condition at NONE, which Check answers with true.
    if (strValue.empty()) return;
    // The two-character operators have to come first: if "<" were tried before "<=", "plc.w0<=5"
    // would be split too early and its right operand would begin with "=". The index of each entry
    // is the case number in Check.
    static const struct {
        const char* pszText;
        int nIndex;
    } operators[] = {{"<=", 1}, {">=", 4}, {"==", 2}, {"!=", 3}, {"<", 0}, {">", 5}};
    for (const auto& o : operators) {
        // The search starts at the second character, so the left operand has at least one
        // character.
        const std::size_t pos = strValue.find(o.pszText, 1);
        if (pos == std::string::npos) continue;
        m_Left = ParseOperand(strValue.substr(0, pos));
        m_Right = ParseOperand(strValue.substr(pos + std::char_traits<char>::length(o.pszText)));
        m_nOperator = o.nIndex;
        return;
    }
    // A condition without an operator is reported once here, and from then on Check answers false,
    // so the direction it guards is not copied.
    m_nOperator = INVALID;
    CAppError(55, IniEntryText(strSection, strKey, strValue).c_str(), "CCondition::Init").AddToList();
}

long CCopyXlsToPlc::CCondition::Evaluate(const tagCONDITION_OPERAND& op, const tagZarvoVARIANT& vVariable,
                                         const CRef& block, CProcessFetch* pFetch) const
{
    // Stays 0 for a cell that cannot be fetched, is empty or holds no number, so such a cell
    // compares equal to the constant 0.
    long lValue = 0;
    switch (op.nKind) {
    case tagCONDITION_OPERAND::CELL: {
        const tagValueLocation cell(Moved(block, op.Cell.m_nRow, op.Cell.m_nColumn).GetName());
        tagZarvoVARIANT v;
        const bool bFound = pFetch != nullptr ? pFetch->FetchValue(cell, v) : DispatchFetch(cell, v);
        if (bFound && v.nKind != ZV_EMPTY && SUCCEEDED(v.ChangeType(ZV_LONG))) lValue = v.lVal;
        break;
    }
    case tagCONDITION_OPERAND::PLC:
        if (op.cType == 'w') {
            lValue = WordAt(vVariable.vecInt, op.nWord);
        } else {
            // The high word comes first here whatever the byte and word swap settings are; those
            // apply only to copied values. An address outside the array throws through to
            // CopySection.
            const auto high = static_cast<std::uint32_t>(WordAt(vVariable.vecInt, op.nWord));
            const auto low = static_cast<std::uint32_t>(WordAt(vVariable.vecInt, static_cast<long long>(op.nWord) + 1));
            lValue = static_cast<std::int32_t>((high << 16) | low);
        }
        break;
    default:
        lValue = op.lConstant;
        break;
    }
    // For the value 6, bit 1 gives 1 and bit 3 gives 0. Bit number 0 or one above 31 leaves the
    // whole value for the comparison.
    if (op.nBit >= 1 && op.nBit <= 31) lValue = (static_cast<std::uint32_t>(lValue) >> op.nBit) & 1u;
    return lValue;
}

bool CCopyXlsToPlc::CCondition::Check(const tagZarvoVARIANT& vVariable, const CRef& block, CProcessFetch* pFetch) const
{
    if (m_nOperator == NONE) return true;
    if (m_nOperator < 0 || m_nOperator > 5) return false;
    // Both sides are compared as signed 32-bit numbers, so a double word of 0xFFFFFFFF is -1 and
    // less than 0.
    const auto left = static_cast<std::int32_t>(Evaluate(m_Left, vVariable, block, pFetch));
    const auto right = static_cast<std::int32_t>(Evaluate(m_Right, vVariable, block, pFetch));
    switch (m_nOperator) {
    case 0:
        return left < right;
    case 1:
        return left <= right;
    case 2:
        return left == right;
    case 3:
        return left != right;
    case 4:
        return left >= right;
    default:
        return left > right;
    }
}

// ---- the object ------------------------------------------------------------------------------

CCopyXlsToPlc::CCopyXlsToPlc() : CSingleObject<CCopyXlsToPlc>("CCopyXlsToPlc")
{
    SetMachineCopyControl(this);
}

CCopyXlsToPlc::~CCopyXlsToPlc()
{
    // Withdraws the pointer set by the constructor, so that no later call goes to a destroyed
    // object.
    SetMachineCopyControl(nullptr);
}

void CCopyXlsToPlc::ReadIni(const std::string& strFullName)
{
    const char* file = strFullName.c_str();
    m_nDB_BytesPerIndex = static_cast<int>(::GetPrivateProfileIntA("GENERAL", "DB_BytesPerIndex", 2, file));
    m_bByteSwap = static_cast<int>(::GetPrivateProfileIntA("GENERAL", "ByteSwap", 0, file)) != 0;
    m_bWordSwap = static_cast<int>(::GetPrivateProfileIntA("GENERAL", "WordSwap", 0, file)) != 0;
    // The calls below are told a size two smaller than the buffer, so the text read from it stays
    // terminated even when it fills the whole size.
    std::vector<char> buffer(INI_BUFFER_SIZE + 2, '\0');
    for (int n = 1;; ++n) {
        const std::string key = dcs::base::Format("%02i", n);
        std::fill(buffer.begin(), buffer.end(), '\0');
        ::GetPrivateProfileStringA("COPY_SECTIONS", key.c_str(), "", buffer.data(), INI_BUFFER_SIZE, file);
        const std::string strName(buffer.data());
        // The first number without an entry ends the list, whereas a listed section that is empty
        // is only skipped below and the numbering goes on.
        if (strName.empty()) break;
        std::fill(buffer.begin(), buffer.end(), '\0');
        const DWORD nLength = ::GetPrivateProfileSectionA(strName.c_str(), buffer.data(), INI_BUFFER_SIZE, file);
        if (nLength == 0) continue;
        // The section arrives as lines separated by zero characters, so the returned length has to
        // be used, as a plain conversion would stop after the first line. The zeros then become
        // the line ends AnalyseCopySection splits at.
        std::string strText(buffer.data(), nLength);
        for (char& c : strText)
            if (c == '\0') c = '\n';
        AnalyseCopySection(strName, strText);
    }
}

HRESULT CCopyXlsToPlc::AnalyseCopySection(const std::string& strName, const std::string& strText)
{
    try {
        tagCOPY_SECTION section;
        section.strName = strName;
        // The two texts keep the values as configured for the error messages after the loop; their
        // starting values are shown when the entry is absent.
        std::string strInterval = "1";
        std::string strStringLen = "0";
        std::size_t pos = 0;
        while (pos < strText.size()) {
            const std::size_t end = strText.find('\n', pos);
            const std::string line = strText.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
            pos = end == std::string::npos ? strText.size() : end + 1;
            // 1.
            const std::size_t eq = line.find('=');
            if (eq == std::string::npos) continue;
            const std::string key = dcs::base::TrimCopy(std::string_view(line).substr(0, eq), dcs::base::kWhiteSpace);
            // Lines whose key starts with ' or / are comments, even when they contain an equals
            // sign.
            if (!key.empty() && (key[0] == '\'' || key[0] == '/')) continue;
            // 2.
            std::string value = line.substr(eq + 1);
            const std::size_t slash = value.find('/');
            // One slash is enough to start a comment, so "w10 / speed" becomes "w10". A slash as
            // the very first character is not cut.
            if (slash != std::string::npos && slash != 0) value.resize(slash);
            value = dcs::base::TrimCopy(value, dcs::base::kWhiteSpace);
            // 3.
            if (key.find(';', 1) != std::string::npos && !key.empty()) {
                const CSplitLineObj fields(key, ";");
                tagCOPY_INSTRUCTION instr;
                instr.nCount = ToInt(fields[0]);
                // A count of 0 turns the line off without a message, and this is tested before the
                // number of fields.
                if (instr.nCount == 0) continue;
                if (fields.GetCount() < 4) {
                    CAppError(55, IniEntryText(strName, key, value).c_str(), kAnalyse).AddToList();
                    continue;
                }
                const std::string f2 = dcs::base::TrimCopy(fields[1], dcs::base::kWhiteSpace);
                const std::string f3 = dcs::base::TrimCopy(fields[2], dcs::base::kWhiteSpace);
                const std::string f4 = dcs::base::TrimCopy(fields[3], dcs::base::kWhiteSpace);
                instr.bByColumn = !f2.empty() && (f2[0] == 'c' || f2[0] == 'C');
                // The third field names the target, so cell and PLC address change sides:
                // "4;c;xls;b3 = w10" copies words 10 to 13 into B3:B6, "4;c;plc;w10 = b3" copies
                // the other way. Whatever is not "xls" counts as a PLC target.
                const bool bToXls = dcs::base::EqualNoCase(f3, "xls");
                const std::string& strCell = bToXls ? f4 : value;
                const std::string& strPlc = bToXls ? value : f4;
                // The letter is not checked here. For one other than w, d or s, PlcToValue gives
                // an empty value and ValueToPlc changes no word.
                instr.cType = strPlc.empty() ? '\0' : dcs::base::AsciiLower(strPlc[0]);
                instr.nPlcWord = strPlc.empty() ? 0 : ToInt(strPlc.substr(1));
                const CRef first(strCell);
                // A negative count throws and so discards the whole section, unlike a line with
                // too few fields, which is only skipped.
                if (instr.nCount < 0)
                    throw CAppError(19, dcs::base::Format("%s - %s", first.GetName().c_str(), key.c_str()).c_str(),
                                    "CRefRange::CRefRange");
                const int nMore = instr.nCount - 1;
                // The range includes both ends, hence the count less one: 4 cells by column from
                // B3 end at B6, by row at E3.
                const CRef last = Moved(first, instr.bByColumn ? nMore : 0, instr.bByColumn ? 0 : nMore);
                instr.Range = CRefRange(first, last);
                (bToXls ? section.PlcToXls : section.XlsToPlc).push_back(instr);
                continue;
            }
            using dcs::base::EqualNoCase;
            if (EqualNoCase(key, "Interval")) {
                strInterval = value;
                section.nInterval = ToInt(value);
            } else if (EqualNoCase(key, "BasicCell")) {
                section.BasicCell = CRef(value);
            } else if (EqualNoCase(key, "XlsOffset")) {
                // "10,2" moves the block of each further machine by 10 rows and 2 columns. Without
                // a comma the whole value is the row offset and the column offset is 0.
                const std::size_t comma = value.find(',');
                section.nRowOffset = ToInt(value.substr(0, comma));
                section.nColumnOffset =
                    comma == std::string::npos
                        ? 0
                        : ToInt(dcs::base::TrimCopy(value.substr(comma + 1), dcs::base::kWhiteSpace));
            } else if (EqualNoCase(key, "VW_Name_rd")) {
                section.strVW_Name_rd = value;
            } else if (EqualNoCase(key, "VW_Name_wr")) {
                section.strVW_Name_wr = value;
            } else if (EqualNoCase(key, "StringLen")) {
                strStringLen = value;
                section.nStringLen = ToInt(value);
            } else if (EqualNoCase(key, "ConditionRd")) {
                section.ConditionRd.Init(strName, key, value);
            } else if (EqualNoCase(key, "ConditionWr")) {
                section.ConditionWr.Init(strName, key, value);
            }
        }
        // The due test divides by the interval: below 1 counts as 1.
        if (section.nInterval < 1) {
            CAppError(55, IniEntryText(strName, "Interval", strInterval).c_str(), kAnalyse).AddToList();
            section.nInterval = 1;
        }
        // A string needs at least one word (its end).
        if (section.nStringLen < 1) {
            // This test waits until all lines are read, because StringLen may stand below the
            // instructions that need it.
            for (const auto* list : {&section.XlsToPlc, &section.PlcToXls})
                for (const tagCOPY_INSTRUCTION& instr : *list)
                    if (instr.cType == 's')
                        throw CAppError(55, IniEntryText(strName, "StringLen", strStringLen).c_str(), kAnalyse);
        }
        m_Sections.push_back(std::move(section));
        return S_OK;
    } catch (CBasicError& e) {
        // Errors thrown deeper down are listed under this function's name, and the section name is
        // added only when they bring no text of their own.
        e.GetErrorInfo().strFunction = kAnalyse;
        if (e.GetErrorInfo().strExtMsg.empty()) e.GetErrorInfo().strExtMsg = strName;
        e.AddToList();
    } catch (...) {
        CAppError(CBasicError::FromCurrentException(kAnalyse, strName.c_str())).AddToList();
    }
    // The section has not been added at this point. ReadIni does not look at the result and goes
    // on with the next section.
    return E_FAIL;
}

std::string CCopyXlsToPlc::DumpInstructions() const
{
    std::string text;
    return DumpInstructions(text);
}

std::string& CCopyXlsToPlc::DumpInstructions(std::string& strText) const
{
    using dcs::base::Format;
    strText = "Copy Instructions:\n";
    auto line = [&strText](const tagCOPY_INSTRUCTION& in) {
        strText += "   ";
        // Prints for example "Count= 4, PLC=w10 , XLS=B3-B6". The cells are those of the
        // configuration, relative to the block and without a machine's offset.
        strText += Format("Count=%2i, PLC=%c%-3i, XLS=%s\n", in.nCount, in.cType, in.nPlcWord,
                          (in.Range.GetFirst().GetName() + "-" + in.Range.GetLast().GetName()).c_str());
    };
    for (const tagCOPY_SECTION& s : m_Sections) {
        strText += Format("Section: [%s]\n", s.strName.c_str());
        strText += Format("  Interval= %i, BasicCell= %s, Row Offset= %i, Column Offset= %i\n", s.nInterval,
                          s.BasicCell.GetName().c_str(), s.nRowOffset, s.nColumnOffset);
        strText += "  XLS -> PLC\n";
        for (const tagCOPY_INSTRUCTION& in : s.XlsToPlc)
            line(in);
        strText += "  PLC -> XLS\n";
        for (const tagCOPY_INSTRUCTION& in : s.PlcToXls)
            line(in);
        strText += "\n";
    }
    return strText;
}

CRef CCopyXlsToPlc::BlockOf(const tagCOPY_SECTION& section, int nMachine)
{
    // With BasicCell B5 and a row offset of 10, machine index 0 has its block at B5 and machine
    // index 2 at B25.
    return Moved(section.BasicCell, static_cast<long long>(nMachine) * section.nRowOffset,
                 static_cast<long long>(nMachine) * section.nColumnOffset);
}

CCopyXlsToPlc::tagMACHINE_STATE& CCopyXlsToPlc::StateOf(tagCOPY_SECTION& section, int nMachine)
{
    // A negative index shares the state of machine 0. The list grows on demand, and since growing
    // can move its elements, a returned reference holds only until a call with a higher index.
    const auto n = static_cast<std::size_t>(std::max(0, nMachine));
    if (section.Machines.size() <= n) section.Machines.resize(n + 1);
    return section.Machines[n];
}

bool CCopyXlsToPlc::IsCheckedIn(int nMachine) const
{
    return nMachine >= 0 && static_cast<std::size_t>(nMachine) < m_CheckedIn.size() &&
           m_CheckedIn[static_cast<std::size_t>(nMachine)];
}

int CCopyXlsToPlc::GetMachinesCount() const
{
    const CIni* pIni = CIni::GetThisPtr(false);
    const int nKnown = static_cast<int>(m_CheckedIn.size());
    // The larger number counts, so machines that have checked in are covered even without a
    // configuration object or with a smaller configured count.
    return pIni != nullptr ? std::max(pIni->m_nMachinesCount, nKnown) : nKnown;
}

void CCopyXlsToPlc::DeclareCells(CMachineDataObj& machine)
{
    CXlsSheet* pSheet = GetMachineDataSite().GetGlobalSheet();
    if (pSheet == nullptr) return;
    const int k = machine.GetMachineIdx();
    // Cells of both directions are declared, each at its place in this machine's block: strings as
    // text, the other types as whole numbers.
    std::vector<tagXlsRangeDef> definitions;
    for (const tagCOPY_SECTION& s : m_Sections) {
        const CRef block = BlockOf(s, k);
        for (const auto* list : {&s.XlsToPlc, &s.PlcToXls})
            for (const tagCOPY_INSTRUCTION& in : *list)
                definitions.push_back({Moved(block, in.Range.m_nFirstRow, in.Range.m_nFirstColumn).GetName(),
                                       in.cType == 's' ? XLS_TYPE_TEXT : XLS_TYPE_LONG,
                                       static_cast<int>(in.Range.GetHeight()), static_cast<int>(in.Range.GetWidth())});
    }
    if (definitions.empty()) return;
    // The ranges have to be declared before the loop below can have them read by their first
    // cells.
    pSheet->Init(definitions);
    for (const tagXlsRangeDef& d : definitions)
        pSheet->ReadRangesAt(CRef(d.strCell));
}

void CCopyXlsToPlc::CheckInSectionVars(CMachineDataObj& machine)
{
    const int k = machine.GetMachineIdx();
    if (k < 0 || IsCheckedIn(k)) return;
    CMachineDataSite& site = GetMachineDataSite();
    std::vector<std::pair<std::string, bool>> done; // a name is checked in once per machine
    auto checkIn = [&](const std::string& strName) {
        for (const auto& [name, bOk] : done)
            if (name == strName) return bOk;
        const bool bOk = site.CheckInVars(machine, strName, 0, 1, VISI_TAG) >= 0;
        // Failures are remembered too, so a name used by several sections is asked for once and
        // gives the same answer to each of them.
        done.emplace_back(strName, bOk);
        return bOk;
    };
    for (tagCOPY_SECTION& s : m_Sections) {
        const bool bRd = checkIn(s.strVW_Name_rd);
        const bool bWr = checkIn(s.strVW_Name_wr);
        // A section needs both variables, as CopySection reads the two arrays before it looks at
        // either direction.
        StateOf(s, k).bVarsReady = bRd && bWr;
    }
    if (m_CheckedIn.size() <= static_cast<std::size_t>(k)) m_CheckedIn.resize(static_cast<std::size_t>(k) + 1);
    // Set even when a name failed, so the check-in is not repeated on later calls but only after
    // ResetVisiVars.
    m_CheckedIn[static_cast<std::size_t>(k)] = true;
}

void CCopyXlsToPlc::ResetVisiVars()
{
    // Only the marks are cleared and the size stays, so GetMachinesCount still knows the machines.
    // Their timer calls return early until they check in again.
    std::fill(m_CheckedIn.begin(), m_CheckedIn.end(), false);
}

bool CCopyXlsToPlc::IsCopyDue(int nInterval, const COleDateTime& tNow, const COleDateTime& tLastCopy)
{
    if (nInterval < 1) nInterval = 1;
    // The absolute value lets a clock that was set back count as elapsed time, so copying does not
    // wait until the old time is reached again.
    const long long nElapsed = std::llabs(std::llround((tNow.m_dt - tLastCopy.m_dt) * SECONDS_PER_DAY));
    // Catches a tick that missed its second: with an interval of 10 a copy is due from 11 s on,
    // whatever the time of day.
    if (nElapsed >= static_cast<long long>(nInterval) + 1) return true;
    const double dFraction = tNow.m_dt - std::floor(tNow.m_dt);
    // Cut to whole seconds; the small addition keeps a whole second from falling just below.
    const auto nSecond = static_cast<long long>(dFraction * SECONDS_PER_DAY + 1e-6);
    const long long nRest = nSecond % nInterval;
    // Copies are tied to multiples of the interval within the day, with one second of tolerance.
    // With interval 10 and a copy at 12:00:00, 12:00:01 has rest 1 but only 1 s elapsed and is
    // refused; 12:00:10 has rest 0 and 10 s and is due.
    return (nRest == 0 || nRest == 1) && nElapsed >= 3;
}

tagZarvoVARIANT CCopyXlsToPlc::PlcToValue(const std::vector<LONG>& words, const tagCOPY_INSTRUCTION& instr, int i,
                                          int nStringLen) const
{
    const long long n = FirstWord(instr, i, nStringLen);
    switch (instr.cType) {
    case 'w': {
        // A single word is unsigned, so 0xFFFF gives 65535, while a double word below keeps its
        // sign and 0xFFFF, 0xFFFE gives -2.
        unsigned w = static_cast<unsigned>(WordAt(words, n)) & 0xFFFFu;
        if (m_bByteSwap) w = SwapBytes(w);
        return tagZarvoVARIANT(static_cast<LONG>(w));
    }
    case 'd': {
        unsigned high = static_cast<unsigned>(WordAt(words, n)) & 0xFFFFu;
        unsigned low = static_cast<unsigned>(WordAt(words, n + 1)) & 0xFFFFu;
        if (m_bByteSwap) {
            high = SwapBytes(high);
            low = SwapBytes(low);
        }
        if (m_bWordSwap) std::swap(high, low);
        return tagZarvoVARIANT(static_cast<LONG>(static_cast<std::int32_t>((high << 16) | low)));
    }
    case 's': {
        std::string text;
        for (int j = 0; j < nStringLen; ++j) {
            // Each word holds two characters, the low byte first, and the first zero byte ends the
            // text: 0x4241, 0x0043 is "ABC". The swap settings do not apply to strings.
            const unsigned w = static_cast<unsigned>(WordAt(words, n + j));
            const char lo = static_cast<char>(w & 0xFFu);
            const char hi = static_cast<char>((w >> 8) & 0xFFu);
            if (lo == '\0') break;
            text += lo;
            if (hi == '\0') break;
            text += hi;
        }
        return tagZarvoVARIANT(text);
    }
    default:
        return tagZarvoVARIANT();
    }
}

void CCopyXlsToPlc::ValueToPlc(const tagZarvoVARIANT& value, std::vector<LONG>& words, const tagCOPY_INSTRUCTION& instr,
                               int i, int nStringLen) const
{
    const long long n = FirstWord(instr, i, nStringLen);
    if (instr.cType == 's') {
        std::string text = value.nKind == ZV_EMPTY ? std::string() : value.GetAsString();
        // One word is reserved for the end of the text, so a string length of 4 holds at most 6
        // characters and longer text is cut.
        const std::size_t nMax = nStringLen > 0 ? 2 * static_cast<std::size_t>(nStringLen - 1) : 0;
        if (text.size() > nMax) text.resize(nMax);
        const std::size_t nPairs = text.size() / 2;
        for (std::size_t j = 0; j < nPairs; ++j)
            WordAt(words, n + static_cast<long long>(j)) =
                static_cast<LONG>(static_cast<unsigned char>(text[2 * j]) |
                                  (static_cast<unsigned>(static_cast<unsigned char>(text[2 * j + 1])) << 8));
        // The end mark is the zero high byte after an odd last character, or a whole zero word:
        // "ABC" becomes 0x4241, 0x0043 and "AB" 0x4241, 0. Words after it keep their old content,
        // which PlcToValue does not reach.
        WordAt(words, n + static_cast<long long>(nPairs)) =
            text.size() % 2 != 0 ? static_cast<LONG>(static_cast<unsigned char>(text.back())) : 0;
        return;
    }
    if (instr.cType != 'w' && instr.cType != 'd') return;
    tagZarvoVARIANT v(value);
    LONG lValue = 0;
    // An empty cell is written as 0.
    if (v.nKind != ZV_EMPTY) {
        if (FAILED(v.ChangeType(ZV_LONG))) return; // no number: the words stay as they are
        lValue = v.lVal;
    }
    const auto u = static_cast<std::uint32_t>(lValue);
    if (instr.cType == 'w') {
        // Only the lower 16 bits are kept: 70000 is written as 4464 and -1 as 65535.
        unsigned w = u & 0xFFFFu;
        if (m_bByteSwap) w = SwapBytes(w);
        WordAt(words, n) = static_cast<LONG>(w);
        return;
    }
    unsigned high = (u >> 16) & 0xFFFFu;
    unsigned low = u & 0xFFFFu;
    // The same swaps as in PlcToValue, and as each undoes itself, a value written here reads back
    // unchanged.
    if (m_bByteSwap) {
        high = SwapBytes(high);
        low = SwapBytes(low);
    }
    if (m_bWordSwap) std::swap(high, low);
    // Both references are taken before the first assignment, so a second word outside the array
    // throws while the first still has its old value.
    LONG& first = WordAt(words, n);
    LONG& second = WordAt(words, n + 1);
    first = static_cast<LONG>(high);
    second = static_cast<LONG>(low);
}

void CCopyXlsToPlc::PrivatOnTimer(CMachineDataObj& machine)
{
    // The current time rounded to the second serves as the tick, so machines called within the
    // same second, in rising order, share one pass.
    const long long nNow = std::llround(COleDateTime::GetCurrentTime().m_dt * SECONDS_PER_DAY);
    PrivatOnTimer(machine, COleDateTime(static_cast<double>(nNow) / SECONDS_PER_DAY));
}

void CCopyXlsToPlc::PrivatOnTimer(CMachineDataObj& machine, const COleDateTime& tTick)
{
    // 1.
    const int k = machine.GetMachineIdx();
    if (!IsCheckedIn(k)) return;
    // The interval is judged by the clock, while tTick only tells whether two calls belong to the
    // same pass.
    const long long nNow = std::llround(COleDateTime::GetCurrentTime().m_dt * SECONDS_PER_DAY);
    const COleDateTime tNow(static_cast<double>(nNow) / SECONDS_PER_DAY);
    try {
        // 2.
        for (tagCOPY_SECTION& s : m_Sections)
            CopySection(s, machine, tTick, tNow);
    } catch (...) {
        // An exception that CopySection does not handle itself ends the loop, so the machine's
        // remaining sections wait for the next tick.
        CBasicError::FromCurrentException(kOnTimer).AddToList();
    }
}

void CCopyXlsToPlc::CopySection(tagCOPY_SECTION& s, CMachineDataObj& machine, const COleDateTime& tTick,
                                const COleDateTime& tNow)
{
    const int k = machine.GetMachineIdx();
    tagMACHINE_STATE& state = StateOf(s, k);
    // a. One interval decision per tick: a new pass starts with another tick, or with a machine
    // not after the last one that looked at the section. A tick that runs into the next second
    // keeps its decision and its moment, so its later machines copy as well.
    if (k <= s.nLastMachine || tTick.m_dt != s.tPassTick.m_dt) {
        // With machines 0, 1 and 2, only machine 0 decides. Its copy then stamps tLastCopy, and a
        // fresh test for machine 1 would find hardly any time elapsed and refuse, so machines 1
        // and 2 use the stored answer.
        s.bPassDue = IsCopyDue(s.nInterval, tNow, s.tLastCopy);
        s.tPassTick = tTick;
        s.tPassNow = tNow;
    }
    s.nLastMachine = k;
    auto writeSheet = [] {
        if (CShiftCTRL* pShift = CShiftCTRL::GetThisPtr(false)) pShift->WriteSheet();
    };
    // A request from OnCellWritten is served whatever the interval says, and even when the
    // variables are not marked ready.
    if (!((state.bVarsReady && s.bPassDue) || state.bCopyNow)) {
        writeSheet(); // h.
        return;
    }
    // b.
    const CRef block = BlockOf(s, k);
    // Cleared before the variables are read, so a request is used up even when the copy cannot be
    // done.
    state.bCopyNow = false;
    // c.
    CMachineDataSite& site = GetMachineDataSite();
    tagZarvoVARIANT vRead, vWrite;
    site.GetVisiValue(machine, s.strVW_Name_rd, 0, vRead);
    site.GetVisiValue(machine, s.strVW_Name_wr, 0, vWrite);
    // Returns before tLastCopy is stamped, so an attempt without usable arrays does not count as a
    // copy.
    if (!vRead.IsIntArray() || !vWrite.IsIntArray()) return;
    try {
        // d.
        if (s.ConditionWr.Check(vWrite, block, nullptr)) {
            // Taken before ValueToPlc changes vWrite, because the write below needs the old words
            // to tell which ones have changed.
            const tagZarvoVARIANT vWriteRead(vWrite);
            for (const tagCOPY_INSTRUCTION& in : s.XlsToPlc) {
                for (int i = 0; i < in.nCount; ++i) {
                    // A new empty value for each cell, so nothing of the cell before can be
                    // carried into the next words.
                    tagZarvoVARIANT v;
                    DispatchFetch(tagValueLocation(CellOf(in, block, i).GetName()), v);
                    ValueToPlc(v, vWrite.vecInt, in, i, s.nStringLen);
                }
            }
            // Only the words this copy changed where the link can, so that a word the PLC
            // changed since the read keeps its value.
            site.WriteVisiArray(machine, s.strVW_Name_wr, vWriteRead, vWrite);
        }
        // e., f.
        if (s.ConditionRd.Check(vRead, block, nullptr)) {
            for (const tagCOPY_INSTRUCTION& in : s.PlcToXls)
                for (int i = 0; i < in.nCount; ++i)
                    DispatchResult(tagValueLocation(CellOf(in, block, i).GetName()),
                                   PlcToValue(vRead.vecInt, in, i, s.nStringLen));
        }
        // g. Every machine that copies stamps the moment of the tick's decision.
        s.tLastCopy = s.tPassNow;
    } catch (const std::out_of_range& e) {
        // An address outside the array would fail again on each due tick, so the interval copies
        // of this section stop for this machine until its next check-in.
        state.bVarsReady = false;
        CAppError(CBasicError(e, s.strName.c_str(), kOnTimer)).AddToList();
    }
    // h.
    writeSheet();
}

void CCopyXlsToPlc::OnCellWritten(CXlsSendItemList& list, CXlsSheet& sheet)
{
    const int nMachines = GetMachinesCount();
    bool bFound = true;
    // Handling a cell may change the pending list being walked, so each hit leaves the inner loops
    // and starts a new scan. The loop ends with a scan without a hit, which requires
    // WriteNewValues to take the handled cell off the pending list.
    while (bFound) {
        bFound = false;
        for (const CRef& cell : list.GetPendingCells()) {
            for (int k = 0; k < nMachines && !bFound; ++k) {
                if (!IsCheckedIn(k)) continue;
                for (tagCOPY_SECTION& s : m_Sections) {
                    const CRef block = BlockOf(s, k);
                    // Only source cells of the sheet-to-PLC direction count; a cell filled from
                    // the PLC alone does not ask for a copy.
                    bool bInBlock = false;
                    for (const tagCOPY_INSTRUCTION& in : s.XlsToPlc)
                        bInBlock = bInBlock || InRange(in, block, cell);
                    if (!bInBlock) continue;
                    // 1. - 3.
                    sheet.WriteRangesAt(cell);
                    list.WriteNewValues(CRefRange(cell, cell), tagValueLocation(cell.GetName()));
                    // The next timer call of this machine serves the request in CopySection. The
                    // search stops at the first machine and section whose source range contains
                    // the cell.
                    StateOf(s, k).bCopyNow = true;
                    bFound = true;
                    break;
                }
            }
            if (bFound) break; // the scan starts again from the first pending entry
        }
    }
}

void InstallCopyXlsToPlcFactory()
{
    // Starts from the factories already set and replaces one of them, so the others stay in place.
    tagDcsFactories factories = GetDcsFactories();
    factories.copyObject = [] { return std::unique_ptr<CDcsCopyObject>(std::make_unique<CCopyXlsToPlc>()); };
    SetDcsFactories(factories);
}
