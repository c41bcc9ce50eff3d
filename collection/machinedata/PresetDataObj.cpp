/*
 * Records changes of a machine's presets in the history, the counters and the preset table of the
 * shift sheet. OnVisiStart loads the definitions through a COM object into m_PresetList and checks
 * their variables in. OnTimer then runs SetStartupValues until the current values are in the
 * table, and from then on OnVisiChange hands changes to EvalEvent. The old value lives in the
 * table cell, not in the object, so EvalEvent reads the cell, compares, and lets WriteNewValue
 * replace it. m_bStartupDone guards this order and falls back to false when new shift files are
 * made.
 */
#include "collection/machinedata/PresetDataObj.h"

#include "collection/core/CoreTrace.h"
#include "collection/core/Dispatchers.h"
#include "collection/core/Ini.h"
#include "collection/core/ProcessData.h"
#include "collection/core/ProgramHelpers.h"
#include "collection/machinedata/MachineDataObj.h"
#include "collection/machinedata/XlsSheet.h"
#include "platform/base/Format.h"
#include "platform/com/Com.h"
#include "platform/oleaut/CodePage.h"
#include "platform/oleaut/ComUtil.h"
#include "support/presets/PresetDefsItf.h"

#include <atomic>
#include <cstdio>

namespace
{

constexpr const char* FN_INIT_FROM_MDB = "CPresetDataObj::InitFromMdb";
// ElementOf and ReadStoredValue put this name into their errors too, so an index error raised
// while SetStartupValues runs also carries it.
constexpr const char* FN_EVAL_EVENT = "CPresetDataObj::EvalEvent";
// ZPresetsMdb's error 12: the machine type has no preset definitions.
constexpr HRESULT HR_NO_DEFINITIONS = static_cast<HRESULT>(0x8004020C);
constexpr LONG PRESET_COLUMNS = PRESET_FIELD_COUNT;

// The PresetDefs object shared by the preset objects of the service (held only while one of
// them reads its list) and the number of preset objects. Service thread only, but the count
// changes atomically as objects come and go.
IPresetDefs*& SharedPresetDefs()
{
    static IPresetDefs* p = nullptr;
    return p;
}

std::atomic<long>& InstanceCount()
{
    static std::atomic<long> n{0};
    return n;
}

// The shared pointer is cleared before Release is called, so a nested call during the release
// finds null and cannot release the object a second time. Calling it with nothing held does
// nothing.
void ReleaseSharedPresetDefs() noexcept
{
    IPresetDefs*& p = SharedPresetDefs();
    if (p == nullptr) return;
    IPresetDefs* q = p;
    p = nullptr;
    q->Release();
}

// Releases the shared pointer whatever way the reading ends.
struct CReleaseAtEnd {
    ~CReleaseAtEnd() { ReleaseSharedPresetDefs(); }
};

// A cell moved from an anchor; a cell outside the sheet's limits throws error 15.
std::string OffsetCell(const std::string& strAnchor, long long nRows, long long nColumns)
{
    const CRef anchor(strAnchor);
    // Signed 64-bit sums let a negative offset give a negative row or column, which the check
    // below can see; in unsigned arithmetic it would wrap to a huge number.
    const long long nRow = static_cast<long long>(anchor.m_nRow) + nRows;
    const long long nColumn = static_cast<long long>(anchor.m_nColumn) + nColumns;
    // Both limits are inclusive: a cell exactly on MAX_ROW or MAX_COLUMN is still accepted.
    if (nRow < 0 || nColumn < 0 || nRow > CRef::MAX_ROW || nColumn > CRef::MAX_COLUMN) {
        // The plus flag prints the sign of both offsets, so an anchor moved by 70 rows and 1
        // column is reported as the anchor text followed by "+70+1".
        const std::string strText = dcs::base::Format("%s%+lli%+lli", strAnchor.c_str(), nRows, nColumns);
        throw CAppError(15, strText.c_str(), "CPresetDataObj");
    }
    return CRef(static_cast<std::uint32_t>(nRow), static_cast<std::uint32_t>(nColumn)).GetName();
}

// The result belongs to the caller. For VT_BSTR that includes the string, which has to be freed
// with VariantClear, as TextOf does; the integer types hold nothing to free. A failed conversion
// throws _com_error, which InitFromMdb turns into an error record.
VARIANT ConvertedElement(const VARIANT& v, VARTYPE vt)
{
    VARIANT out;
    ::VariantInit(&out);
    const HRESULT hr = ::VariantChangeType(&out, &v, 0, vt);
    if (FAILED(hr)) _com_issue_error(hr);
    return out;
}

// Converting to VT_I2 also checks the range: a number that does not fit into 16 bits throws
// instead of being cut off.
int ShortOf(const VARIANT& v)
{
    const VARIANT s = ConvertedElement(v, VT_I2);
    return s.iVal;
}

std::string TextOf(const VARIANT& v)
{
    VARIANT s = ConvertedElement(v, VT_BSTR);
    // A null BSTR is a valid empty string and becomes "". The length comes from SysStringLen, not
    // from a search for the terminating zero.
    std::string strText =
        s.bstrVal != nullptr ? dcs::WideToAnsi(std::u16string_view(s.bstrVal, ::SysStringLen(s.bstrVal))) : "";
    ::VariantClear(&s);
    return strText;
}

// Element nIndex of an integer array as a long; any other value as it is.
tagZarvoVARIANT ElementOf(const tagZarvoVARIANT& v, int nIndex, const std::string& strVarName)
{
    // Scalars pass through whatever the index is, so callers can use one path for plain variables
    // and for arrays. For an array of 4 elements, indexes 0 to 3 are valid; 4 or -1 throws error
    // 11 with the text "name[4]" or "name[-1]".
    if (!v.IsIntArray()) return v;
    if (nIndex < 0 || static_cast<std::size_t>(nIndex) >= v.vecInt.size()) {
        const std::string strText = dcs::base::Format("%s[%i]", strVarName.c_str(), nIndex);
        throw CAppError(11, strText.c_str(), FN_EVAL_EVENT);
    }
    return tagZarvoVARIANT(v.vecInt[static_cast<std::size_t>(nIndex)]);
}

// The value is taken by copy because ChangeType converts in place. Empty and error values are
// refused before the conversion, so they cannot turn into a number that looks real.
LONG LongOf(tagZarvoVARIANT v, const std::string& strVarName, const char* pszFunction)
{
    if (v.nKind == ZV_EMPTY || v.nKind == ZV_ERROR || FAILED(v.ChangeType(ZV_LONG)))
        throw CAppError(10, strVarName.c_str(), pszFunction);
    return v.lVal;
}

tagValueLocation Constant(const tagZarvoVARIANT& v)
{
    return tagValueLocation(v);
}

} // namespace

CPresetDataObj::CPresetDataObj(CMachineDataObj* pMObj) : CBasicDataObj(pMObj, "CPresetDataObj")
{
    ++InstanceCount();
}

CPresetDataObj::~CPresetDataObj()
{
    m_PresetList.clear();
    // The decrement and the test use one atomic result, so exactly one destructor sees the count
    // reach 0 and releases the shared pointer.
    if (--InstanceCount() == 0) ReleaseSharedPresetDefs();
}

bool CPresetDataObj::IsPresetDefsHeld()
{
    return SharedPresetDefs() != nullptr;
}

long CPresetDataObj::GetInstanceCount()
{
    return InstanceCount().load();
}

void CPresetDataObj::OnTimer(const tagEventEntry*)
{
    // When SetStartupValues returns early or throws, the flag stays false and the next timer event
    // tries again.
    if (!m_bStartupDone) SetStartupValues();
}

void CPresetDataObj::OnVisiChange(const tagEventEntry* pEntry)
{
    // Changes that arrive before the startup values are written are dropped here. SetStartupValues
    // reads the current HMI values itself, so the table still gets the latest state, only without
    // a history line.
    if (pEntry == nullptr || m_pMObj == nullptr || !m_bStartupDone) return;
    // FindVar gets the event's bIsManualShiftChange field as its key, whatever that name suggests;
    // variables checked in under another owner tag are ignored.
    if (m_pMObj->FindVar(pEntry->bIsManualShiftChange) != OWNER_TAG) return;
    EvalEvent(*pEntry);
}

void CPresetDataObj::OnShutDown(const tagEventEntry*)
{
    ReleaseSharedPresetDefs();
}

void CPresetDataObj::OnUpdateExistingFiles(const tagEventEntry* pEntry)
{
    SharedOnUpdateExistingFiles(pEntry);
}

void CPresetDataObj::OnCreateNewShiftFiles(const tagEventEntry*)
{
    // If the sheet is not prepared, neither the total nor the startup flag is touched.
    if (!PrepareCurrentSheet(true)) return;
    const tagValueLocation sum(LOC_DATA_XLS, m_pMObj->GetTopic(), 0, CIni::GetThisPtr()->m_DataXlsCells.SumPresets);
    // The -1 marks a total that nothing has been counted into yet. SetStartupValues replaces
    // exactly this value by 0 and leaves every other total alone.
    DispatchResult(sum, tagZarvoVARIANT(static_cast<LONG>(-1)));
    // Lowering the flag also stops OnVisiChange, because the value cells of the new sheet cannot
    // serve as old values until SetStartupValues has filled them.
    m_bStartupDone = false;
}

void CPresetDataObj::OnVisiStart(const tagEventEntry*)
{
    if (m_pMObj == nullptr) return;
    CMachineDataSite& site = GetMachineDataSite();
    // The flag makes a repeated start event do nothing, which matters because InitFromMdb appends
    // to the list.
    if (!site.IsVisiConnected() || (m_dwFlags & enumVisiVarsCheckedIn) != 0) return;
    // InitFromMdb reports its failures itself and does not throw them on, so the flags below are
    // set even when the list stayed empty.
    InitFromMdb();
    for (const tagPresetEntry& entry : m_PresetList) {
        try {
            site.CheckInVars(*m_pMObj, entry.strVarName, 0, 2, OWNER_TAG);
        } catch (...) {
            // The check-in reports its own failures; the next entry follows.
        }
    }
    m_dwFlags |= enumVisiVarsCheckedIn | enumFirstCycleAfterCheckIn;
}

void CPresetDataObj::OnVisiStop(const tagEventEntry* pEntry)
{
    SharedOnVisiStop(pEntry);
}

void CPresetDataObj::Init()
{
    SharedInit();
}

void CPresetDataObj::PrepareSheet(CXlsSheet* pSheet)
{
    if (pSheet == nullptr || m_pMObj == nullptr) return;
    const tagDataXlsCells& cells = CIni::GetThisPtr()->m_DataXlsCells;
    const int nRows = m_pMObj->GetPresetCounters();
    // The two columns are separate ranges because their types differ: counts start at the anchor,
    // values one column to the right, both nRows high. The total is a single cell with its own
    // address.
    pSheet->Init({{cells.PresetRange, XLS_TYPE_LONG, nRows, 1},
                  {OffsetCell(cells.PresetRange, 0, 1), XLS_TYPE_DOUBLE, nRows, 1},
                  {cells.SumPresets, XLS_TYPE_LONG, 1, 1}});
}

void CPresetDataObj::InitFromMdb()
{
    std::string strContext;
    try {
        // Declared first in the try block, so it is destroyed last, after the result list, and
        // before a catch block runs. The shared pointer is therefore already released when an
        // error is being recorded.
        CReleaseAtEnd release;
        IPresetDefs*& pDefs = SharedPresetDefs();
        if (pDefs == nullptr) {
            IUnknown* pUnknown = nullptr;
            if (SUCCEEDED(::CoCreateInstance(CLSID_PresetDefs, nullptr, CLSCTX_SERVER, IID_IUnknown,
                                             reinterpret_cast<void**>(&pUnknown))) &&
                pUnknown != nullptr) {
                // OleRun brings a server object into the running state before the working
                // interface is asked for. QueryInterface adds a reference of its own, so pUnknown
                // can be released afterwards whether it succeeded or not.
                if (SUCCEEDED(::OleRun(pUnknown))) {
                    IPresetDefs* pNew = nullptr;
                    if (SUCCEEDED(pUnknown->QueryInterface(IID_IPresetDefs, reinterpret_cast<void**>(&pNew))))
                        pDefs = pNew;
                }
                pUnknown->Release();
            }
            // A failure in creating, running or querying the object ends up as the same null
            // pointer and is raised as E_POINTER.
            if (pDefs == nullptr) _com_issue_error(E_POINTER);
            const std::string& strMdb = CIni::GetThisPtr()->m_strProjectMdb;
            // The context is set only around the Init call and cleared after it succeeds, so the
            // handlers name the database call for errors from there and not for errors from
            // reading the list.
            strContext = dcs::base::Format("m_spPresetObj->Init(%s)", strMdb.c_str());
            const _MODULE_INFO& mi = CBasicError::GetModuleInfo();
            const LONG bTrace =
                (mi.dwTraceFlags.load() & TRACE_DETAILED) != 0 && mi.nProgState.load() != PROGSTATE_SYSTEM_SHUTDOWN ? 1
                                                                                                                    : 0;
            const _bstr_t bsMdb(strMdb.c_str());
            const HRESULT hr = pDefs->Init(bsMdb, bTrace);
            // The interface is passed along so that the error description the object supplied can
            // be fetched, which needs the object to be still alive.
            if (FAILED(hr)) _com_issue_errorex(hr, pDefs, IID_IPresetDefs);
            strContext.clear();
        }
        const _bstr_t bsType(m_pMObj->GetType().c_str());
        _variant_t vList;
        const HRESULT hr = pDefs->GetPresetsList(bsType, &vList);
        if (FAILED(hr)) _com_issue_errorex(hr, pDefs, IID_IPresetDefs);
        ReadPresetsList(vList);
    } catch (const _com_error& e) {
        if (e.Error() == HR_NO_DEFINITIONS) return;
        CBasicError error(e, strContext.c_str(), FN_INIT_FROM_MDB);
        // A record taken over from the library is in the library's own list, not in ours.
        error.GetErrorInfo().wFlags &= static_cast<WORD>(~ERRFLAG_LISTED);
        error.GetErrorInfo().strFunction = FN_INIT_FROM_MDB;
        // The comparison keeps a message that already equals the context from being written twice,
        // as "text - text".
        if (!strContext.empty() && error.GetErrorInfo().strExtMsg != strContext)
            error.GetErrorInfo().strExtMsg = CBasicError::Concat(strContext, " - ", error.GetErrorInfo().strExtMsg);
        error.AddToList();
    } catch (...) {
        // Takes the CAppError exceptions of ReadPresetsList and whatever else is not a _com_error,
        // so that nothing leaves this method.
        CBasicError error = CBasicError::FromCurrentException(FN_INIT_FROM_MDB, strContext.c_str());
        if (!strContext.empty() && error.GetErrorInfo().strExtMsg != strContext)
            error.GetErrorInfo().strExtMsg = CBasicError::Concat(strContext, " - ", error.GetErrorInfo().strExtMsg);
        error.AddToList();
    }
}

void CPresetDataObj::ReadPresetsList(const VARIANT& vList)
{
    const std::string& strType = m_pMObj->GetType();
    // The type must match exactly; a by-reference array or an array of another element type is
    // treated as no array and gives error 23.
    SAFEARRAY* psa = (vList.vt == (VT_ARRAY | VT_VARIANT)) ? vList.parray : nullptr;
    // SafeArray dimensions are counted from 1 in the bound calls: dimension 1 holds the columns,
    // dimension 2 the rows.
    LONG lColumnLow = 0, lColumnHigh = -1, lRowLow = 0, lRowHigh = -1;
    if (psa == nullptr || ::SafeArrayGetDim(psa) != 2 || FAILED(::SafeArrayGetLBound(psa, 1, &lColumnLow)) ||
        FAILED(::SafeArrayGetUBound(psa, 1, &lColumnHigh)) || FAILED(::SafeArrayGetLBound(psa, 2, &lRowLow)) ||
        FAILED(::SafeArrayGetUBound(psa, 2, &lRowHigh))) {
        const std::string strText = dcs::base::Format("GetPresetsList(%s): no two-dimensional array (vt=0x%04x)",
                                                      strType.c_str(), static_cast<unsigned>(vList.vt));
        throw CAppError(23, strText.c_str(), FN_INIT_FROM_MDB);
    }
    // The columns come first: element (column, row) is read with the index vector {column, row}.
    if (lColumnLow != 0 || lColumnHigh - lColumnLow + 1 < PRESET_COLUMNS) {
        const std::string strText = dcs::base::Format(
            "GetPresetsList(%s): columns %li..%li instead of 0..%li", strType.c_str(), static_cast<long>(lColumnLow),
            static_cast<long>(lColumnHigh), static_cast<long>(PRESET_COLUMNS - 1));
        throw CAppError(23, strText.c_str(), FN_INIT_FROM_MDB);
    }
    // An upper bound of -1 means no rows, and the loop does not run. Entries are appended one by
    // one, so rows read before a failing one stay in the list.
    for (LONG lRow = 0; lRow <= lRowHigh; ++lRow) {
        // A new set of variants for each row: SafeArrayGetElement fills them with copies that this
        // code owns, and their destructors free the strings at the end of the pass.
        _variant_t f[PRESET_COLUMNS];
        for (LONG lColumn = 0; lColumn < PRESET_COLUMNS; ++lColumn) {
            const LONG rgIndices[2] = {lColumn, lRow};
            const HRESULT hr = ::SafeArrayGetElement(psa, rgIndices, &f[lColumn]);
            if (FAILED(hr)) _com_issue_error(hr);
        }
        tagPresetEntry entry;
        // Converted to a number and compared with 0 because a COM true is -1, not 1.
        entry.bIsBitArray = ConvertedElement(f[PRESET_FIELD_IS_BIT_ARRAY], VT_I4).lVal != 0;
        entry.nOffsetOrBitNo = ShortOf(f[PRESET_FIELD_OFFSET_OR_BITNO]);
        // Only the low byte is kept, so 0x0141 gives 0x41.
        entry.cType = static_cast<BYTE>(ShortOf(f[PRESET_FIELD_TYPE]) & 0xFF);
        entry.nPosition = ShortOf(f[PRESET_FIELD_POSITION]);
        entry.strMachineType = TextOf(f[PRESET_FIELD_MACHINE_TYPE]);
        entry.strDatabase = TextOf(f[PRESET_FIELD_MDB]);
        entry.strPageName = TextOf(f[PRESET_FIELD_PAGE_NAME]);
        entry.strText = TextOf(f[PRESET_FIELD_TEXT]);
        entry.strVarName = TextOf(f[PRESET_FIELD_VAR_NAME]);
        entry.nCategory = static_cast<std::int16_t>(ShortOf(f[PRESET_FIELD_CATEGORY]));
        m_PresetList.push_back(std::move(entry));
    }
}

std::string CPresetDataObj::ValueCell(int nPosition) const
{
    return OffsetCell(CIni::GetThisPtr()->m_DataXlsCells.PresetRange, nPosition, 1);
}

std::string CPresetDataObj::CountCell(int nPosition) const
{
    return OffsetCell(CIni::GetThisPtr()->m_DataXlsCells.PresetRange, nPosition, 0);
}

// Supplies the old value for EvalEvent. A failed fetch, an error value and a content that is not a
// number all give the same error 57 with the cell's name, and the event is then not booked.
double CPresetDataObj::ReadStoredValue(int nPosition) const
{
    const std::string strCell = ValueCell(nPosition);
    tagZarvoVARIANT v;
    if (!DispatchFetch(tagValueLocation(LOC_DATA_XLS, m_pMObj->GetTopic(), 0, strCell), v) || v.nKind == ZV_ERROR ||
        FAILED(v.ChangeType(ZV_DOUBLE)))
        throw CAppError(57, strCell.c_str(), FN_EVAL_EVENT);
    return v.dblVal;
}

void CPresetDataObj::SetStartupValues()
{
    // Both bits must be set; with one missing, the method returns without a change and OnTimer
    // calls it again later.
    if ((m_dwFlags & (enumPLC_Ready | enumVisiVarsCheckedIn)) != (enumPLC_Ready | enumVisiVarsCheckedIn)) return;
    const std::string& strTopic = m_pMObj->GetTopic();
    // 1.
    const tagValueLocation sum(LOC_DATA_XLS, strTopic, 0, CIni::GetThisPtr()->m_DataXlsCells.SumPresets);
    tagZarvoVARIANT vSum;
    DispatchFetch(sum, vSum);
    if (vSum == tagZarvoVARIANT(static_cast<LONG>(-1))) DispatchResult(sum, tagZarvoVARIANT(static_cast<LONG>(0)));
    // 2.
    tagInstructionList list;
    // The instructions are only collected here. If one variable cannot be read, the exception
    // leaves before a preset value is written, and the next timer event starts over with the whole
    // list.
    for (const tagPresetEntry& entry : m_PresetList) {
        tagZarvoVARIANT v;
        if (entry.bIsBitArray) {
            m_pMObj->GetVisiValue(&v, entry.strVarName, 0);
            const LONG lWord =
                LongOf(ElementOf(v, 0, entry.strVarName), entry.strVarName, "CPresetDataObj::SetStartupValues");
            // Shifts the wanted bit to position 0 and masks it: a word of 5 gives 1 for bit 2 and
            // 0 for bit 1. The mask 31 keeps the shift count below the width of a LONG.
            v = tagZarvoVARIANT(static_cast<LONG>((lWord >> (entry.nOffsetOrBitNo & 31)) & 1));
        } else {
            m_pMObj->GetVisiValue(&v, entry.strVarName, entry.nOffsetOrBitNo);
            if (v.nKind == ZV_ERROR) throw CAppError(10, entry.strVarName.c_str(), "CPresetDataObj::SetStartupValues");
            v = ElementOf(v, entry.nOffsetOrBitNo, entry.strVarName);
        }
        list.emplace_back(Constant(v), OP_COPY,
                          tagValueLocation(LOC_DATA_XLS, strTopic, 0, ValueCell(entry.nPosition)));
    }
    // 3.
    CProcessData::GetThisPtr()->ProcessInstructionVector("CPresetDataObj::SetStartupValues", list);
    // Set last, so an exception in the steps above leaves the startup due.
    m_bStartupDone = true;
}

// The first match wins, so the list order decides between duplicates. The result points into
// m_PresetList and is valid only until the list changes.
const tagPresetEntry* CPresetDataObj::FindPresetEntry(const std::string& strVarName, int nOffsetOrBitNo) const
{
    // strVarName is an event's: the first 59 characters of a longer name.
    for (const tagPresetEntry& entry : m_PresetList)
        if (entry.nOffsetOrBitNo == nOffsetOrBitNo && tagVisiVarEntry::NameOf(entry.strVarName, strVarName.c_str()))
            return &entry;
    return nullptr;
}

void CPresetDataObj::EvalEvent(const tagEventEntry& entry)
{
    // An event carries the first 59 characters of the name.
    const std::string strVarName(entry.VisiVar.szName);
    const int nElement = entry.nInfoIdx;
    // 1.
    const tagPresetEntry* pFound = FindPresetEntry(strVarName, nElement);
    if (pFound == nullptr) return;
    const std::string& strTopic = m_pMObj->GetTopic();
    const COleDateTime& tTime = entry.VisiVar.tTime;
    // 2.
    const tagZarvoVARIANT v = ElementOf(entry.VisiVar.vValue, nElement, strVarName);
    const std::string strValueText = entry.VisiVar.vValue.GetAsString();
    if (pFound->bIsBitArray) {
        // 3.
        const LONG lWord = LongOf(v, strVarName, FN_EVAL_EVENT);
        // One event can change several presets, so each bit with an entry is compared with its own
        // cell. If bits 0 to 2 have entries and the word goes from 5 to 6, bit 0 is booked as 1 to
        // 0, bit 1 as 0 to 1, and bit 2 is left alone: two history lines, and the total rises by
        // 2.
        for (int nBit = 0; nBit < 16; ++nBit) {
            const tagPresetEntry* pBit = FindPresetEntry(strVarName, nBit);
            if (pBit == nullptr) continue;
            const double dOld = ReadStoredValue(pBit->nPosition);
            const bool bSet = ((lWord >> nBit) & 1) != 0;
            // A stored value above 0 counts as a set bit.
            if ((dOld > 0) == bSet) continue;
            CoreTrace("%s - CPresetDataObj::EvalEvent EVT_VISI, VarName=%s BitNo=%i, Value= %s\r\n", strTopic.c_str(),
                      strVarName.c_str(), nBit, strValueText.c_str());
            WriteNewValue(tTime, pBit->nPosition, dOld, bSet ? 1.0 : 0.0);
        }
        return;
    }
    // 4.
    tagZarvoVARIANT vNew = v;
    if (vNew.nKind == ZV_EMPTY || vNew.nKind == ZV_ERROR || FAILED(vNew.ChangeType(ZV_DOUBLE)))
        throw CAppError(10, strVarName.c_str(), FN_EVAL_EVENT);
    const double dOld = ReadStoredValue(pFound->nPosition);
    // An event that brings the value already stored ends here, without a line and without
    // counting.
    if (tagZarvoVARIANT(dOld, ZV_DOUBLE) == vNew) return;
    CoreTrace("%s - CPresetDataObj::EvalEvent EVT_VISI, VarName=%s Offset= %i, Value= %s\r\n", strTopic.c_str(),
              strVarName.c_str(), nElement, strValueText.c_str());
    WriteNewValue(tTime, pFound->nPosition, dOld, vNew.dblVal);
}

void CPresetDataObj::WriteNewValue(const COleDateTime& tTime, int nPosition, double dOld, double dNew)
{
    const std::string& strTopic = m_pMObj->GetTopic();
    // The number in the line starts at 1 while positions start at 0, so position 4 is written as
    // 5. The caller passes dOld because the cell is overwritten further down.
    const std::string strLine = dcs::base::Format("%s;P;%i;%s;%s\n", GetTimeDateText(tTime).c_str(), nPosition + 1,
                                                  DoubleToText(dOld).c_str(), DoubleToText(dNew).c_str());
    tagInstructionList list;
    // 1.
    list.emplace_back(Constant(tagZarvoVARIANT(strLine)), OP_COPY, tagValueLocation(LOC_HISTORY, strTopic, 0, "end"));
    // 2.
    list.emplace_back(Constant(tagZarvoVARIANT(static_cast<LONG>(1))), OP_ADD,
                      tagValueLocation(LOC_DATA_XLS, strTopic, 0, CountCell(nPosition)));
    // 3.
    list.emplace_back(Constant(tagZarvoVARIANT(static_cast<LONG>(1))), OP_ADD,
                      tagValueLocation(LOC_DATA_XLS, strTopic, 0, CIni::GetThisPtr()->m_DataXlsCells.SumPresets));
    // 4.
    list.emplace_back(Constant(tagZarvoVARIANT(dNew, ZV_DOUBLE)), OP_COPY,
                      tagValueLocation(LOC_DATA_XLS, strTopic, 0, ValueCell(nPosition)));
    // The last instruction makes dNew the stored value, which EvalEvent takes as the old value of
    // the next change.
    CProcessData::GetThisPtr()->ProcessInstructionVector("CPresetDataObj::WriteNewValue", list);
}

void InstallPresetDataObjFactory()
{
    SetDataObjFactory(DATAOBJ_PRESET, [](CMachineDataObj& machine) -> std::unique_ptr<CBasicDataObj> {
        return std::make_unique<CPresetDataObj>(&machine);
    });
}
