/*
 * Turns the bits of the warning words into active time, counts and history lines. Timer ticks,
 * value changes, shift end and shutdown all lead to EvalWarnings, which sets each word against its
 * last known state in m_Words and hands both to UpdateWarnings. That method changes nothing in the
 * object; it only builds one list of instructions for the shift sheet and the history.
 * OnShiftStart lays a new base for the comparison, so it has to run before the evaluations of a
 * new shift.
 */
#include "collection/machinedata/WarningDataObj.h"

#include "collection/core/CoreTrace.h"
#include "collection/core/Dispatchers.h"
#include "collection/core/Ini.h"
#include "collection/core/ProcessData.h"
#include "collection/core/ProgramHelpers.h"
#include "collection/machinedata/MachineDataObj.h"
#include "collection/machinedata/MachineSite.h"
#include "collection/machinedata/StatusDataObj.h"
#include "collection/machinedata/XlsSheet.h"
#include "platform/base/Format.h"

namespace
{

constexpr const char* FN_EVAL = "CWarningDataObj::EvalWarnings";
constexpr const char* FN_UPDATE = "CWarningDataObj::UpdateWarnings";
constexpr int BITS_PER_WORD = 16;

CIni& Ini()
{
    return *CIni::GetThisPtr();
}

} // namespace

CWarningDataObj::CWarningDataObj(CMachineDataObj* pMObj) : CBasicDataObj(pMObj, "CWarningDataObj") {}

CWarningDataObj::~CWarningDataObj() = default;

void CWarningDataObj::Init()
{
    // Integer division keeps whole words only: 40 counters give 2 words, warnings 1 to 32. A
    // negative setting gives no word.
    m_Words.assign(static_cast<std::size_t>(std::max(0, m_pMObj->GetWarningCounters() / BITS_PER_WORD)), 0);
    SharedInit();
}

void CWarningDataObj::PrepareSheet(CXlsSheet* pSheet)
{
    const std::string& strRange = Ini().m_DataXlsCells.WarningRange;
    const int nWarnings = m_pMObj->GetWarningCounters();
    // Two columns side by side: the active time at the anchor cell and the count to its right.
    // UpdateWarnings addresses the same cells by offset, so the layout must change in both places
    // together.
    pSheet->Init({{strRange, XLS_TYPE_DATE, nWarnings, 1}, {OffsetCell(strRange, 0, 1), XLS_TYPE_LONG, nWarnings, 1}});
}

void CWarningDataObj::OnVisiStart(const tagEventEntry*)
{
    CMachineDataSite& site = GetMachineDataSite();
    // The flag keeps a repeated start event from checking the words in twice.
    if (!site.IsVisiConnected() || (m_dwFlags & enumVisiVarsCheckedIn) != 0) return;
    const int nMode = Ini().m_bDisableWarningEvents ? 1 : 2;
    try {
        // A block of no word would be one variable of that name: nothing to check in.
        if (!m_Words.empty())
            site.CheckInVars(*m_pMObj, Ini().m_VisiVarNames.Warnings, static_cast<unsigned>(m_Words.size()), nMode,
                             VISI_TAG);
    } catch (const _com_error& e) {
        StopOnCheckInFailure(e.Error(), "CWarningDataObj::OnVisiStart");
    }
    m_dwFlags |= enumVisiVarsCheckedIn | enumFirstCycleAfterCheckIn;
}

void CWarningDataObj::OnVisiStop(const tagEventEntry* pEntry)
{
    SharedOnVisiStop(pEntry);
}

void CWarningDataObj::OnUpdateExistingFiles(const tagEventEntry* pEntry)
{
    SharedOnUpdateExistingFiles(pEntry);
}

void CWarningDataObj::OnCreateNewShiftFiles(const tagEventEntry* pEntry)
{
    SharedOnCreateNewShiftFiles(pEntry);
}

void CWarningDataObj::OnTimer(const tagEventEntry* pEntry)
{
    // The index -1 matches no word, so a ready PLC has every word read afresh.
    EvalWarnings(pEntry, -1, false);
}

void CWarningDataObj::OnVisiChange(const tagEventEntry* pEntry)
{
    long nOffset = 0;
    // The owner tag sorts out changes that belong to other data objects; the offset found with it
    // is the index of the changed word.
    if (m_pMObj->FindVar(pEntry->bIsManualShiftChange, &nOffset) != VISI_TAG) return;
    EvalWarnings(pEntry, static_cast<int>(nOffset), false);
}

void CWarningDataObj::OnShiftEnd(const tagEventEntry* pEntry)
{
    // A closing run books the time up to the event before the shift ends. Whether the warnings
    // also go away depends on m_bWarningEndInHistory.
    EvalWarnings(pEntry, -1, true);
}

void CWarningDataObj::OnShutDown(const tagEventEntry* pEntry)
{
    EvalWarnings(pEntry, -1, true);
}

bool CWarningDataObj::ReadWord(int w, long& lValue)
{
    const std::string& strName = Ini().m_VisiVarNames.Warnings;
    tagZarvoVARIANT v;
    // The value is converted only after a successful fetch, so v.nKind below tells a failed read
    // from a value that is no number.
    if (DispatchFetch(tagValueLocation(m_pMObj->GetTopic(), strName, w), v) && GetLongValue(v, lValue)) return true;
    // A failed read reported itself; an empty or odd value is reported here.
    if (v.nKind != ZV_ERROR)
        CAppError(10, dcs::base::Format("%s [%i]", strName.c_str(), w).c_str(), FN_EVAL).AddToList();
    return false;
}

void CWarningDataObj::EvalWarnings(const tagEventEntry* pEntry, int nWord, bool bClosing)
{
    // 1.
    const bool bChange = pEntry->nEventType == EVT_VISI;
    // A change counts from the time stamp of the variable itself, any other event from the time of
    // the event.
    const COleDateTime t = bChange ? pEntry->VisiVar.tTime : pEntry->tEventTime;
    // 2.
    const COleDateTimeSpan span = GetTimeDiff(t, FN_EVAL);
    // Without the setting a closing run takes the normal path below, and active warnings stay
    // active.
    const bool bCloseAll = bClosing && Ini().m_bWarningEndInHistory;
    // 3.
    for (std::size_t i = 0; i < m_Words.size(); ++i) {
        const int w = static_cast<int>(i);
        const WORD o = m_Words[i];
        // A new word of 0 makes every active bit count as gone, with its time booked first and no
        // read from the HMI. Clearing the stored word keeps a shutdown after a shift end from
        // writing the same end lines again.
        if (bCloseAll) {
            UpdateWarnings(t, span, o, 0, w);
            m_Words[i] = 0;
            continue;
        }
        long n = o;
        bool bRead = false;
        if ((m_dwFlags & enumPLC_Ready) != 0) {
            // The changed word takes the value carried by the event; the other words are read, so
            // that all of them are booked up to the same time.
            if (bChange && w == nWord) {
                bRead = GetLongValue(pEntry->VisiVar.vValue, n);
                if (!bRead) CAppError(10, pEntry->VisiVar.Format().c_str(), FN_EVAL).AddToList();
            } else {
                bRead = ReadWord(w, n);
            }
        }
        // Not ready or not readable: the active warnings only go on.
        if (!bRead) n = o;
        // The mask brings a signed reading back to its 16 bits: -32768 becomes 0x8000, which is
        // bit 15.
        UpdateWarnings(t, span, o, static_cast<WORD>(n & 0xFFFF), w);
        m_Words[i] = static_cast<WORD>(n & 0xFFFF);
    }
    // 4.
    m_LastTime = t;
}

// With w = 1, o = 0x0005 and n = 0x0006, warnings 17 and 19 get the span because they were active
// until now. Then 17 goes away with -20, and 18 is counted and comes up with -10. Warning 19 is
// set in both words and gets time only.
void CWarningDataObj::UpdateWarnings(const COleDateTime& t, const COleDateTimeSpan& d, WORD o, WORD n, int w)
{
    const std::string& strTopic = m_pMObj->GetTopic();
    const std::string& strRange = Ini().m_DataXlsCells.WarningRange;
    tagInstructionList list;
    // 1.
    if (o != 0 && static_cast<double>(d) != 0.0) {
        const tagValueLocation span{tagZarvoVARIANT(d)};
        for (int j = 0; j < BITS_PER_WORD; ++j)
            if ((o & (1u << j)) != 0)
                list.emplace_back(
                    span, OP_ADD,
                    tagValueLocation(LOC_DATA_XLS, strTopic, 0, OffsetCell(strRange, BITS_PER_WORD * w + j, 0)));
    }
    // 2.
    if (o != n) {
        const std::string strTime = GetTimeDateText(t);
        const tagValueLocation history(LOC_HISTORY, strTopic, 0, "end");
        for (int j = 0; j < BITS_PER_WORD; ++j) {
            const unsigned bit = 1u << j;
            // The exclusive or leaves just the bits that differ, so a warning that goes on gets no
            // second line.
            if (((o ^ n) & bit) == 0) continue;
            // Warning numbers start at 1 and row offsets at 0, hence x - 1 for the cell below.
            const int x = BITS_PER_WORD * w + j + 1;
            if ((n & bit) != 0) {
                CoreTrace("%s - neue Warnung Nr: %i\r\n", strTopic.c_str(), x);
                list.emplace_back(tagValueLocation(tagZarvoVARIANT(LONG{1})), OP_ADD,
                                  tagValueLocation(LOC_DATA_XLS, strTopic, 0, OffsetCell(strRange, x - 1, 1)));
                list.emplace_back(
                    tagValueLocation(tagZarvoVARIANT(dcs::base::Format("%s;W;%i;-10", strTime.c_str(), x))), OP_COPY,
                    history);
            } else {
                CoreTrace("%s - Warnung gelöscht Nr: %i\r\n", strTopic.c_str(), x);
                list.emplace_back(
                    tagValueLocation(tagZarvoVARIANT(dcs::base::Format("%s;W;%i;-20", strTime.c_str(), x))), OP_COPY,
                    history);
            }
        }
    }
    // All bookings of a word go out in one call; a word without changes and without time to book
    // causes none.
    if (!list.empty()) CProcessData::GetThisPtr()->ProcessInstructionVector(FN_UPDATE, list);
}

// Starts every word from 0 with an empty span, so a warning still active is counted once in the
// new shift and gets a -10 line, but no time yet. A word that can't be read stays 0, and its
// active bits come up at the first evaluation that reads it.
void CWarningDataObj::OnShiftStart(const tagEventEntry* pEntry)
{
    const COleDateTime t = pEntry->tEventTime;
    m_LastTime = t;
    for (std::size_t i = 0; i < m_Words.size(); ++i) {
        m_Words[i] = 0;
        if ((m_dwFlags & enumPLC_Ready) == 0) continue;
        tagZarvoVARIANT v;
        long n = 0;
        const std::string& strName = Ini().m_VisiVarNames.Warnings;
        m_pMObj->GetVisiValue(&v, strName, static_cast<int>(i));
        if (!GetLongValue(v, n)) {
            // A failed read reported itself.
            if (v.nKind != ZV_ERROR)
                CAppError(10, dcs::base::Format("%s [%i]", strName.c_str(), static_cast<int>(i)).c_str(),
                          "CWarningDataObj::OnShiftStart")
                    .AddToList();
            continue;
        }
        m_Words[i] = static_cast<WORD>(n & 0xFFFF);
        UpdateWarnings(t, COleDateTimeSpan(0.0), 0, m_Words[i], static_cast<int>(i));
    }
}

void InstallWarningDataObjFactory()
{
    SetDataObjFactory(DATAOBJ_WARNING, [](CMachineDataObj& machine) -> std::unique_ptr<CBasicDataObj> {
        return std::make_unique<CWarningDataObj>(&machine);
    });
}
