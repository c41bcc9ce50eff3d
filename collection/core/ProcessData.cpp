/*
 * Runs lists of small copy, add and subtract steps between value locations, and turns item
 * addresses and locations into their parts or into text. Each step reads its two sides through the
 * fetch dispatcher and hands the outcome to the result dispatcher, so the code here knows nothing
 * about where a value is kept, except for constants, which it answers itself. Failures become
 * entries in the error list rather than exceptions for the caller, and the location text built at
 * the end of the file names the source in them. The address and description functions are static
 * and keep no state between calls.
 */
#include "collection/core/ProcessData.h"

#include "collection/core/Dispatchers.h"
#include "collection/core/Ini.h"
#include "foundation/BasicError.h"
#include "foundation/StdText.h"
#include "platform/base/Format.h"

#include <cctype>
#include <climits>
#include <cstdlib>
#include <vector>

namespace
{

// The function name that the errors of the instruction loop carry.
constexpr const char* FN_PROCESS = "CProcessData::ProcessInstructionVector";

// The decimal number at pos (an optional sign, then digits), saturated to int; 0 without digits.
int ParseInt(const std::string& s, std::size_t pos)
{
    // The sum stops growing once it reaches INT_MAX, while the remaining digits are still skipped.
    // The last step taken starts below INT_MAX, so it fits in long long. "99999999999" gives
    // 2147483647 and "-99999999999" gives -2147483647.
    bool bNegative = false;
    if (pos < s.size() && (s[pos] == '-' || s[pos] == '+')) {
        bNegative = s[pos] == '-';
        ++pos;
    }
    long long v = 0;
    while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) {
        if (v < INT_MAX) v = v * 10 + (s[pos] - '0');
        ++pos;
    }
    if (v > INT_MAX) v = INT_MAX;
    return static_cast<int>(bNegative ? -v : v);
}

// The bounds test lets callers ask about a position past the end. The cast is needed because
// isdigit is undefined for negative char values.
bool IsDigit(const std::string& s, std::size_t pos)
{
    return pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]));
}

// Words of a comma-separated text; a missing word is empty.
struct Words {
    std::vector<std::string> list;
    // Splits at every comma without trimming, so "a,,b" gives "a", "" and "b", and an empty text
    // gives one empty word.
    explicit Words(const std::string& text)
    {
        std::size_t begin = 0;
        for (;;) {
            const std::size_t end = text.find(',', begin);
            list.push_back(text.substr(begin, end == std::string::npos ? std::string::npos : end - begin));
            if (end == std::string::npos) break;
            begin = end + 1;
        }
    }
    // The pointer refers into the list and is valid only while this Words object lives.
    const char* operator[](std::size_t i) const { return i < list.size() ? list[i].c_str() : ""; }
};

} // namespace

// Both bases get false, so nothing is registered until the body runs. A dispatcher may call from
// another thread as soon as it knows the object, and by then the virtual methods must be the ones
// of this class.
CProcessData::CProcessData() : CSingleObject<CProcessData>("CProcessData"), CProcessResults(false), CProcessFetch(false)
{
    RegisterResults();
    RegisterFetch();
}

// Registration is undone first and in reverse order, while FetchValue and WriteResult can still be
// called on a complete object.
CProcessData::~CProcessData()
{
    UnregisterFetch();
    UnregisterResults();
}

bool CProcessData::FetchValue(const tagValueLocation& location, tagZarvoVARIANT& value)
{
    if (location.nKind != LOC_CONSTANT) return false;
    value = location.vValue;
    return true;
}

// A constant can stand as a target: its value is fetched and calculated with, but the write has no
// effect here.
void CProcessData::WriteResult(const tagValueLocation&, const tagZarvoVARIANT&) {}

bool CProcessData::ProcessInstructionVector(const char* pszCaller, tagInstructionList& list)
{
    const std::string strCaller = pszCaller ? pszCaller : "";
    bool bResult = true;
    int nErrors = 0;
    while (!list.empty()) {
        // A reference into the list, valid until pop_front below; Context uses it too.
        const tagInstruction& instr = list.front();
        // The caller and the source's description, for the reports; made only when one is made
        // (the description reads the text table).
        const auto Context = [&]() -> std::string {
            std::string strContext = strCaller + " - ";
            // Context also runs inside the catch blocks below, where a second exception would
            // leave the function with the instruction still in the list. If the description fails,
            // the text is just the caller and " - ".
            try {
                strContext += GetLocationString(instr.Source);
            } catch (...) {
            }
            return strContext;
        };
        bool bFailed = false;
        try {
            tagZarvoVARIANT vSource;
            tagZarvoVARIANT vTarget;
            // These two reports leave bFailed false, so an unanswered location neither changes the
            // result nor counts towards MAX_ERRORS.
            if (!DispatchFetch(instr.Source, vSource) || vSource.nKind == ZV_ERROR) {
                CAppError(26, Context().c_str(), FN_PROCESS).AddToList();
            } else if (!DispatchFetch(instr.Target, vTarget)) {
                CAppError(26, Context().c_str(), FN_PROCESS).AddToList();
            } else {
                // The target is read even for a plain copy, because its current kind decides what
                // the source is converted to and its value decides whether a write is needed. A
                // source that cannot be converted ends in one of the catch blocks, before anything
                // is written.
                if (vSource.nKind != vTarget.nKind) {
                    tagZarvoVARIANT vChanged(vSource);
                    vChanged.ChangeType(vTarget.nKind);
                    vSource = vChanged;
                }
                bool bWrite = true;
                // Only a copy can skip the write; add and subtract write even when the value stays
                // the same. An operation outside the three writes the target's fetched value back.
                switch (instr.nOperation) {
                case OP_COPY:
                    if (vSource == vTarget)
                        bWrite = false;
                    else
                        vTarget = vSource;
                    break;
                case OP_ADD:
                    vTarget += vSource;
                    break;
                case OP_SUBTRACT:
                    vTarget -= vSource;
                    break;
                default:
                    break;
                }
                if (bWrite) DispatchResult(instr.Target, vTarget);
            }
        } catch (CBasicError& e) {
            // The error keeps its own number and only its extra text is replaced, so the report
            // says which instruction failed.
            e.GetErrorInfo().strExtMsg = Context();
            e.AddToList();
            bFailed = true;
        } catch (const CSE_Exception& e) {
            CAppError(CBasicError(e, Context().c_str(), FN_PROCESS)).AddToList();
            bFailed = true;
        } catch (...) {
            CAppError(0, Context().c_str(), FN_PROCESS).AddToList();
            bFailed = true;
        }
        // The instruction is dropped whether it worked or not, so a failing one cannot hold up the
        // list. With ten instructions that all throw, six are removed, and the last four are still
        // in the list when false is returned.
        list.pop_front();
        if (bFailed) {
            bResult = false;
            if (++nErrors >= MAX_ERRORS) break;
        }
    }
    return bResult;
}

std::string CProcessData::SplitFileAddress(const std::string& strItem)
{
    // For "NAME_X(t123)!A1" the parentheses are at 6 and 11, the name between them is "t123" and
    // the result "t123.csv". Only the first letter picks the extension, and the name keeps its
    // case: "D5" becomes "D5.xls".
    const std::size_t nOpen = strItem.find('(');
    if (nOpen == std::string::npos || nOpen == 0) return std::string();
    const std::size_t nClose = strItem.find(')', nOpen + 1);
    if (nClose == std::string::npos) return std::string();
    std::string strName = strItem.substr(nOpen + 1, nClose - nOpen - 1);
    if (strName.empty()) return std::string();
    switch (std::tolower(static_cast<unsigned char>(strName[0]))) {
    case 'd':
        return strName + ".xls";
    case 'h':
    case 't':
        return strName + ".csv";
    default:
        return std::string();
    }
}

void CProcessData::SplitAddress(const std::string& strItem, std::string& strName, std::string& strRest, int& nIndex,
                                int& nCount)
{
    strName.clear();
    strRest.clear();
    nIndex = 0;
    nCount = 1;
    // A parenthesis after the first character marks the named-file form. "NAME_X(d123)!A1" gives
    // the name "NAME", the rest "d123.xls" and the index -1; the '_' is searched backwards from
    // the parenthesis, so one inside the file name does not count.
    const std::size_t nParen = strItem.rfind('(');
    if (nParen != std::string::npos && nParen > 0) {
        strRest = SplitFileAddress(strItem);
        nIndex = -1;
        const std::size_t nUnderscore = strItem.rfind('_', nParen);
        if (nUnderscore != std::string::npos) strName = strItem.substr(0, nUnderscore);
    } else {
        const std::size_t nUnderscore = strItem.rfind('_');
        if (nUnderscore == std::string::npos) throw CAppError(37, strItem.c_str(), "SplitAddress");
        strName = strItem.substr(0, nUnderscore);
        const std::size_t nPos = nUnderscore + 1;
        // One or two digits after the last '_' are the shift number, counted from 1, and the
        // single character after them is the kind. "M1_2d[5]" gives "M1", "d", index 1 and,
        // further down, count 5. Without a digit, "M1_ab" means index 0 and the two characters
        // "ab".
        if (IsDigit(strItem, nPos)) {
            const std::size_t nAfter = IsDigit(strItem, nPos + 1) ? nPos + 2 : nPos + 1;
            if (nAfter < strItem.size()) strRest = strItem.substr(nAfter, 1);
            const int nNumber = ParseInt(strItem, nPos);
            nIndex = nNumber - 1;
            // The limit is read from the settings at each call, so CIni must exist before an
            // address with a shift number is split.
            const int nShiftDirs = CIni::GetThisPtr()->m_nShiftDirs;
            if (nIndex < 0 || nIndex >= nShiftDirs) throw CAppError(54, strItem.c_str(), "SplitAddress");
        } else {
            nIndex = 0;
            strRest = strItem.substr(nPos, 2);
        }
    }
    // Applies to both forms. "[12]" gives 12 and "[-3]" gives 1, while "[0]" stays 0.
    const std::size_t nBracket = strItem.find('[');
    if (nBracket != std::string::npos) {
        nCount = ParseInt(strItem, nBracket + 1);
        if (nCount < 0) nCount = 1;
    }
}

std::string CProcessData::GetLocationString(const tagValueLocation& location)
{
    // The words are used by position, so the order in the text table must match the indexes below.
    // Word 0 opens each description, and a text with too few words leaves gaps instead of failing.
    std::string strText;
    CStdText::GetText("Text", "IDS_LOCATION_STRING", strText);
    const Words w(strText);
    switch (location.nKind) {
    case LOC_EMPTY:
        return dcs::base::Format("%s: %s", w[0], w[1]);
    case LOC_DATA_XLS:
    case LOC_HISTORY:
    case LOC_TREND: {
        // The three kinds share one layout and differ only in the word for the file. The table
        // number is shown counted from 1, so nNumber 0 appears as 1.
        const std::size_t nWord = location.nKind == LOC_DATA_XLS ? 2 : location.nKind == LOC_HISTORY ? 3 : 4;
        return dcs::base::Format("%s: %s, %s, %s: %i, %s: %s", w[0], w[nWord], location.strName.c_str(), w[8],
                                 location.nNumber + 1, w[9], location.strItem.c_str());
    }
    case LOC_GLOBAL_XLS:
        return dcs::base::Format("%s: %s, %s: %s", w[0], w[5], w[9], location.strName.c_str());
    case LOC_SHIFT_ITEM: {
        // Item names start at word 10, so item 3 is word 13. The sum is made in long long because
        // nNumber near INT_MAX would overflow an int, and a negative position gives an empty name.
        const long long nWord = 10LL + location.nNumber;
        return dcs::base::Format("%s: %s, %s", w[0], w[7], nWord >= 0 ? w[static_cast<std::size_t>(nWord)] : "");
    }
    case LOC_CONSTANT:
        return dcs::base::Format("%s: %s = '%s'", w[0], w[20], location.vValue.GetAsString().c_str());
    case LOC_VISI_VAR:
        return dcs::base::Format("%s: %s, %s, %s", w[0], w[6], location.strName.c_str(), location.strText2.c_str());
    // Kinds without a case, LOC_NAMED_FILE among them, have an empty description.
    default:
        return std::string();
    }
}
