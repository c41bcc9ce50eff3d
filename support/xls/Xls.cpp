// CXls: the Excel 97 workbook of the spreadsheet library, read and written in its storage.
//
// Divisions, in order:
//   helpers               numbers, RK values
//   the file              opening, closing, the attached stream
//   stream access
//   version and index
//   reading
//   writing
//   clearing texts
//   names and RK values
//   the sparse cell index
#include "support/xls/Xls.h"

#include "platform/oleaut/CodePage.h"
#include "support/xls/AppErr.h"
#include "support/xls/SST.h"
#include "support/xls/StmObj3.h"
#include "support/xls/XlsText.h"

#include "platform/base/Bytes.h"
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <exception>
#include <memory>

namespace
{
constexpr auto& Get16 = dcs::base::LoadLe16;
constexpr auto& Get32 = dcs::base::LoadLe32;
constexpr auto& Put16 = dcs::base::StoreLe16;
constexpr auto& Put32 = dcs::base::StoreLe32;

// A value converted to a double; a COM error when it cannot be.
double ToDouble(VARIANT* pValue, const char* pszFunction)
{
    VARIANT v;
    VariantInit(&v);
    // Converts into a copy, so the caller's value stays. A VT_R8 result owns nothing and v needs
    // no VariantClear.
    const HRESULT hr = VariantChangeType(&v, pValue, 0, VT_R8);
    if (FAILED(hr)) XlsThrowCom(hr, std::string(), pszFunction);
    return v.dblVal;
}

std::uint64_t Bits(double x)
{
    std::uint64_t u;
    std::memcpy(&u, &x, sizeof u);
    return u;
}
double FromBits(std::uint64_t u)
{
    double x;
    std::memcpy(&x, &u, sizeof x);
    return x;
}
// An RK value keeps the upper 30 bits of a double and uses its own two lowest bits as flags, so
// the lower 34 bits of x must be zero. 1.5 is 0x3FF8000000000000 and gives 0x3FF80000; 0.1 has low
// bits set and is refused.
bool AsRkDouble(double x, DWORD& rk)
{
    const std::uint64_t u = Bits(x);
    if ((u & 0x3FFFFFFFFull) != 0) return false; // lower 32 bits and the two lowest upper bits
    rk = static_cast<DWORD>(u >> 32);
    return true;
}
// The other RK form is a signed 30-bit integer above the flag bits, with flag 2 set: 5 becomes 5 *
// 4 + 2 = 22.
bool AsRkInteger(double x, DWORD& rk)
{
    // Written as a negated range test so that NaN, which fails both comparisons, is refused too.
    // The range is that of 30 bits with sign.
    if (!(x >= -536870912.0 && x <= 536870911.0) || x != std::floor(x)) return false;
    rk = (static_cast<DWORD>(static_cast<std::int32_t>(x)) << 2) | 2u;
    return true;
}

} // namespace

CXls::~CXls()
{
    // Pages still waiting in m_changed are written by this Close. An exception must not leave a
    // destructor, hence the catch.
    try {
        Close();
    } catch (...) {
        // Reported by a Close of the caller's; here nothing is left to tell it to.
    }
}

// Two records are kept for reuse: slot 0 for the cell record in hand, slot 1 for the string
// analysis in CSST. The contents last until the slot's next use, so do not rely on them across
// another read into the same slot.
XlsRecord& CXls::ScratchRecord(int nSlot)
{
    auto& rec = m_pScratch[nSlot != 0 ? 1 : 0];
    if (!rec) rec = std::make_unique<XlsRecord>();
    rec->pOwner = this;
    return *rec;
}

void CXls::SetFileName(const std::string& strName)
{
    // Comes before the new name, as Close may still write to the old file and names it in its
    // errors.
    Close();
    m_strFileName = strName;
}

bool CXls::OpenRead()
{
    // False means that the file is open already, for reading or for writing. The methods below
    // keep the result to know whether closing the file is their job.
    if (m_nState != STATE_CLOSED) return false;
    PrivatOpen(STATE_READ);
    // Set after PrivatOpen, so a failed open leaves the state closed.
    m_nState = STATE_READ;
    return true;
}

bool CXls::OpenWrite()
{
    // A file open for reading is closed and opened anew, which also puts its position back to 0.
    if (m_nState == STATE_WRITE) return false;
    Close();
    PrivatOpen(STATE_WRITE);
    m_nState = STATE_WRITE;
    return true;
}

// A write error is held back until stream and storage are released and the state is reset, and is
// thrown then. The object is closed either way.
void CXls::Close()
{
    std::exception_ptr failure;
    if (!m_changed.empty()) {
        try {
            WriteChangedPages("CXls::Close");
        } catch (...) {
            failure = std::current_exception();
        }
    }
    m_changed.clear();
    m_bGatherWrites = false;
    if (m_pStream) {
        m_pStream->Release();
        m_pStream = nullptr;
    }
    if (m_pStorage) {
        m_pStorage->Release();
        m_pStorage = nullptr;
    }
    m_nState = STATE_CLOSED;
    m_dwPos = 0;
    m_qwSize = 0;
    // Slots are looked up by page number alone, so one left valid would show this file's bytes for
    // the next file.
    for (Slot& slot : m_slots)
        slot.valid = false;
    if (failure) std::rethrow_exception(failure);
}

void CXls::AttachStream(IStream* pStream, int nState, bool bGatherWrites)
{
    Close();
    if (pStream == nullptr) return;
    // The object holds a reference of its own, which Close releases; the caller's reference stays
    // with the caller.
    pStream->AddRef();
    m_pStream = pStream;
    m_nState = nState;
    LARGE_INTEGER zero{};
    ULARGE_INTEGER end{};
    // If the end cannot be found the size stays 0, as Close left it, and reads then find no bytes.
    if (SUCCEEDED(pStream->Seek(zero, STREAM_SEEK_END, &end))) m_qwSize = end.QuadPart;
    SetPosition(0);
    m_bGatherWrites = bGatherWrites && nState == STATE_WRITE;
}

// Stores the stream, and for a compound file the storage, after the calls that open them have
// succeeded, so a failed open leaves no half-open file. Setting m_nState is left to OpenRead and
// OpenWrite.
void CXls::PrivatOpen(int nMode)
{
    static const char* const kFunction = "CXls::PrivatOpen";
    const std::u16string wname = dcs::Utf8ToUtf16(XlsNativePath(m_strFileName));
    if (wname.empty() || wname.size() > 1024 || wname.find(u'\0') != std::u16string::npos)
        XlsThrow(XLSERR_OPEN_FAILED, m_strFileName, kFunction);

    if (StgIsStorageFile(wname.c_str()) == S_OK) {
        const DWORD access = nMode == STATE_WRITE ? STGM_READWRITE : STGM_READ;
        IStorage* stg = nullptr;
        HRESULT hr = StgOpenStorage(wname.c_str(), nullptr, access | STGM_SHARE_EXCLUSIVE, nullptr, 0, &stg);
        if (FAILED(hr)) {
            XlsThrow(XLSERR_OPEN_FAILED,
                     m_strFileName + XlsFormat("; StgOpenStorage returned: 0x%x", static_cast<unsigned>(hr)),
                     kFunction);
        }
        IStream* stm = nullptr;
        hr = stg->OpenStream(u"Workbook", nullptr, access | STGM_SHARE_EXCLUSIVE, 0, &stm);
        if (FAILED(hr)) {
            // An Excel 5/95 workbook keeps its records in a stream named "Book": a version this
            // library does not read. Any other storage without the stream names what is missing.
            bool bOldBook = false;
            if (hr == STG_E_FILENOTFOUND) {
                IStream* old = nullptr;
                if (SUCCEEDED(stg->OpenStream(u"Book", nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, &old))) {
                    old->Release();
                    bOldBook = true;
                }
            }
            // Released before the throw, since m_pStorage does not hold the storage yet and Close
            // could not let it go.
            stg->Release();
            if (bOldBook) XlsThrow(XLSERR_WRONG_VERSION, m_strFileName, kFunction);
            XlsThrowCom(hr,
                        hr == STG_E_FILENOTFOUND ? m_strFileName + "; stream \"Workbook\" not found" : m_strFileName,
                        kFunction);
        }
        m_pStorage = stg;
        m_pStream = stm;
    } else {
        auto* file = new ZStmObj3;
        // The object starts with count 0. This reference is the one that Close releases later, or
        // on failure the Release below, which deletes the object.
        file->AddRef();
        const HRESULT hr =
            file->OpenFile(wname.c_str(), nMode == STATE_WRITE ? ZSTM_READWRITE_EXCLUSIVE : ZSTM_READ_SHARED);
        if (FAILED(hr)) {
            file->Release();
            XlsThrow(XLSERR_OPEN_FAILED, m_strFileName, kFunction);
        }
        m_pStream = file;
    }
    LARGE_INTEGER zero{};
    ULARGE_INTEGER end{};
    // Page and WriteBytes take m_qwSize as the stream's limit, so it has to be known before the
    // first read.
    m_qwSize = SUCCEEDED(m_pStream->Seek(zero, STREAM_SEEK_END, &end)) ? end.QuadPart : 0;
    SetPosition(0);
    // In write mode changes gather in m_changed until Close. WriteCell and ClearAllText switch
    // this off for a file they opened themselves.
    m_bGatherWrites = nMode == STATE_WRITE;
}

// ---- stream access ----

void CXls::SetPosition(DWORD dwPos)
{
    // Reads go through the cached pages: the stream is positioned when a page is read.
    m_dwPos = dwPos;
}

// Looks in the slot used last, then among the changed pages, then in the other slots, and goes to
// the stream last. Changed pages hold bytes that the stream does not have yet, and ChangePage
// drops their slots so that no old copy is found first. The pointer is good until the slot is
// refilled or the page changes; null means that the page lies behind the stream's end.
const BYTE* CXls::Page(DWORD dwPage, ULONG& cbValid)
{
    if (m_pLast && m_pLast->valid && m_pLast->page == dwPage) {
        cbValid = m_pLast->len;
        return m_pLast->bytes.get();
    }
    if (!m_changed.empty()) {
        const auto changed = m_changed.find(dwPage);
        if (changed != m_changed.end()) {
            cbValid = changed->second.len;
            return changed->second.bytes.get();
        }
    }
    // The least recently used slot takes a page that none holds.
    Slot* victim = &m_slots[0];
    for (Slot& slot : m_slots) {
        if (slot.valid && slot.page == dwPage) {
            // A rising clock value, so the lowest one marks the slot that has been idle longest.
            slot.used = ++m_clock;
            m_pLast = &slot;
            cbValid = slot.len;
            return slot.bytes.get();
        }
        if (!slot.valid || slot.used < victim->used) victim = &slot;
    }
    const ULONGLONG start = ULONGLONG{dwPage} * kPageSize;
    if (m_pStream == nullptr || start >= m_qwSize) return nullptr;
    if (!victim->bytes) victim->bytes = std::make_unique_for_overwrite<BYTE[]>(kPageSize);
    // Invalid during the read: after an error the slot must not offer its overwritten bytes under
    // the old page number.
    victim->valid = false;
    LARGE_INTEGER to{};
    to.QuadPart = static_cast<LONGLONG>(start);
    HRESULT hr = m_pStream->Seek(to, STREAM_SEEK_SET, nullptr);
    ULONG got = 0;
    if (SUCCEEDED(hr)) hr = m_pStream->Read(victim->bytes.get(), kPageSize, &got);
    if (FAILED(hr)) XlsThrowCom(hr, m_strFileName, "CXls::ReadBytes");
    victim->page = dwPage;
    // The last page can be shorter than the others; len tells the readers where its bytes end.
    victim->len = std::min<ULONG>(got, kPageSize);
    victim->used = ++m_clock;
    victim->valid = true;
    m_pLast = victim;
    cbValid = victim->len;
    return victim->bytes.get();
}

// Returns fewer bytes than asked when the stream ends and moves the position by what it delivered.
// A caller that needs the full length has to compare the result with cb.
ULONG CXls::ReadBytes(void* pv, ULONG cb)
{
    // Most reads lie inside the page read last.
    if (m_pLast && m_pLast->valid) {
        const ULONGLONG start = ULONGLONG{m_pLast->page} * kPageSize;
        // Summed in 64 bits, since position plus length can pass the 32-bit range.
        if (m_dwPos >= start && ULONGLONG{m_dwPos} + cb <= start + m_pLast->len) {
            std::memcpy(pv, m_pLast->bytes.get() + (m_dwPos - start), cb);
            m_dwPos += cb;
            return cb;
        }
    }
    auto* out = static_cast<BYTE*>(pv);
    ULONG done = 0;
    while (done < cb) {
        ULONG valid = 0;
        const BYTE* page = Page(m_dwPos / kPageSize, valid);
        const ULONG at = m_dwPos % kPageSize;
        // On a short last page the position can lie behind its bytes, and valid - at would wrap.
        if (page == nullptr || at >= valid) break;
        const ULONG n = std::min(cb - done, valid - at);
        std::memcpy(out + done, page + at, n);
        done += n;
        m_dwPos += n;
    }
    return done;
}

// Copies a page on its first change and hands out the same copy afterwards, so several small
// writes to one page reach the stream as one.
CXls::ChangedPage& CXls::ChangePage(DWORD dwPage, const char* pszFunction)
{
    const auto found = m_changed.find(dwPage);
    if (found != m_changed.end()) return found->second;
    ULONG valid = 0;
    const BYTE* bytes = Page(dwPage, valid);
    if (bytes == nullptr) XlsThrowCom(STG_E_READFAULT, m_strFileName, pszFunction);
    ChangedPage page;
    page.bytes = std::make_unique_for_overwrite<BYTE[]>(kPageSize);
    page.len = valid;
    std::memcpy(page.bytes.get(), bytes, valid);
    // From now on the page is read from here.
    for (Slot& slot : m_slots)
        if (slot.valid && slot.page == dwPage) slot.valid = false;
    return m_changed.emplace(dwPage, std::move(page)).first->second;
}

// Joins neighbouring pages into one write: changed pages 3, 4 and 7 go out as 3 with 4, then 7.
// This relies on m_changed being walked in rising page order.
void CXls::WriteChangedPages(const char* pszFunction)
{
    std::vector<BYTE> run;
    run.reserve(m_changed.size() * kPageSize);
    auto it = m_changed.begin();
    while (it != m_changed.end()) {
        // A run of neighbouring pages, each but the last one whole.
        const DWORD dwFirst = it->first;
        DWORD dwNext = dwFirst;
        run.clear();
        while (it != m_changed.end() && it->first == dwNext) {
            const ChangedPage& page = it->second;
            run.insert(run.end(), page.bytes.get(), page.bytes.get() + page.len);
            ++it;
            ++dwNext;
            // A short page ends the run, because the bytes of a page after it would land before
            // their place.
            if (page.len != kPageSize) break;
        }
        LARGE_INTEGER to{};
        to.QuadPart = static_cast<LONGLONG>(ULONGLONG{dwFirst} * kPageSize);
        HRESULT hr = m_pStream ? m_pStream->Seek(to, STREAM_SEEK_SET, nullptr) : E_FAIL;
        ULONG written = 0;
        if (SUCCEEDED(hr)) hr = m_pStream->Write(run.data(), static_cast<ULONG>(run.size()), &written);
        if (SUCCEEDED(hr) && written != run.size()) hr = STG_E_WRITEFAULT;
        if (FAILED(hr)) {
            // Some of the runs may be in the stream already. The changes are dropped and the slots
            // emptied, so that later reads show what the stream really holds.
            m_changed.clear();
            for (Slot& slot : m_slots)
                slot.valid = false;
            XlsThrowCom(hr, m_strFileName, pszFunction);
        }
    }
    m_changed.clear();
}

// Changes the pages in memory while writes are gathered, else writes to the stream at once and
// corrects the cached pages. ReadBytes shows the new bytes in both cases, and the position ends
// behind them.
void CXls::WriteBytes(DWORD dwPos, const void* pv, ULONG cb, const char* pszFunction)
{
    if (m_pStream == nullptr) XlsThrowCom(E_FAIL, m_strFileName, pszFunction);
    if (m_bGatherWrites && ULONGLONG{dwPos} + cb <= m_qwSize) {
        const auto* src = static_cast<const BYTE*>(pv);
        ULONG done = 0;
        while (done < cb) {
            const DWORD dwAt = dwPos + done;
            ChangedPage& page = ChangePage(dwAt / kPageSize, pszFunction);
            const ULONG at = dwAt % kPageSize;
            // The page was read with fewer bytes than m_qwSize promised, so there is no place for
            // these.
            if (at >= page.len) XlsThrowCom(STG_E_WRITEFAULT, m_strFileName, pszFunction);
            const ULONG n = std::min(cb - done, page.len - at);
            std::memcpy(page.bytes.get() + at, src + done, n);
            done += n;
        }
        m_dwPos = dwPos + cb;
        return;
    }
    // Written at once; so is a write beyond the end, which the stream refuses.
    LARGE_INTEGER to{};
    to.QuadPart = dwPos;
    HRESULT hr = m_pStream->Seek(to, STREAM_SEEK_SET, nullptr);
    ULONG written = 0;
    if (SUCCEEDED(hr)) hr = m_pStream->Write(pv, cb, &written);
    // A short write counts as a failure even when the stream reports success.
    if (SUCCEEDED(hr) && written != cb) hr = STG_E_WRITEFAULT;
    if (FAILED(hr)) {
        // What the stream holds now is not known: the pages are read again.
        for (Slot& slot : m_slots)
            slot.valid = false;
        XlsThrowCom(hr, m_strFileName, pszFunction);
    }
    // The cached pages follow the stream.
    for (Slot& slot : m_slots) {
        if (!slot.valid) continue;
        const ULONGLONG start = ULONGLONG{slot.page} * kPageSize;
        // The overlap of the written range with the slot: 20 bytes written at 90 change the first
        // 10 bytes of a slot that starts at 100.
        const ULONGLONG from = std::max<ULONGLONG>(dwPos, start);
        const ULONGLONG to2 = std::min<ULONGLONG>(ULONGLONG{dwPos} + cb, start + slot.len);
        if (from < to2)
            std::memcpy(slot.bytes.get() + (from - start), static_cast<const BYTE*>(pv) + (from - dwPos),
                        static_cast<std::size_t>(to2 - from));
    }
    m_dwPos = dwPos + cb;
}

// Reads type and length, 16 bits each, then the data, and leaves the position at the next record's
// header. Type 0 with length 0 stands for the end, whether it is stored in the stream or set here
// because no full header is left.
void CXls::ReadNextRecord(XlsRecord& record)
{
    record.dwPos = m_dwPos;
    BYTE head[4];
    // Positions are 32-bit: a stream beyond 4 GB ends there.
    if (ULONGLONG{m_dwPos} + 4 + XLS_MAX_RECORD > 0xFFFFFFFFull || ReadBytes(head, 4) < 4) {
        record.wType = 0;
        record.wLen = 0;
        return;
    }
    record.wType = Get16(head);
    record.wLen = Get16(head + 2);
    // Checked before the data are read, so the length passed to ReadBytes stays below
    // XLS_MAX_RECORD.
    if (record.wLen >= XLS_MAX_RECORD) XlsThrow(XLSERR_FILEINFO_WRONG, m_strFileName, "CXls::ReadNextRecord");
    if (ReadBytes(record.data, record.wLen) < record.wLen)
        XlsThrow(XLSERR_FILE_CORRUPT, m_strFileName, "CXls::ReadNextRecord");
}

// ---- version and index ----

int CXls::GetFileVersion()
{
    static const char* const kFunction = "CXls::GetFileVersion";
    // A closed file is opened just for this call and closed again; in a file already open the
    // position is put back instead.
    const bool bOpened = m_nState == STATE_CLOSED && OpenRead();
    const DWORD dwSaved = m_dwPos;
    SetPosition(0);
    // Zeroed, so a stream too short for a record type gives type 0 and is refused as no Excel
    // file.
    BYTE head[6] = {};
    ReadBytes(head, sizeof head);
    int nVersion = 0;
    const WORD wType = Get16(head);
    if (wType == XLS_REC_BOF4) {
        nVersion = XLS_VERSION_EXCEL4;
    } else if (wType == XLS_REC_BOF8) {
        // The record type alone does not settle the version: the first word of the data has to
        // name it too.
        if (Get16(head + 2) < 2 || Get16(head + 4) != XLS_BIFF8_VERSION)
            XlsThrow(XLSERR_WRONG_VERSION, m_strFileName, kFunction);
        nVersion = XLS_VERSION_EXCEL97;
    } else {
        XlsThrow(XLSERR_NO_EXCEL_FILE, m_strFileName, kFunction);
    }
    if (bOpened)
        Close();
    else
        SetPosition(dwSaved);
    return nVersion;
}

// Walks the records once from the start and fills info: a table for each worksheet with the record
// positions of its cells, the positions of the shared strings and the end of the records. Cell
// values are not kept; ReadCell fetches them through these positions.
void CXls::ScanFile(XlsInfoField& info)
{
    static const char* const kFunction = "CXls::ScanFile";
    const bool bOpened = m_nState == STATE_CLOSED && OpenRead();
    info.nVersion = XLS_VERSION_NONE;
    info.tables.clear();
    info.sstPositions.clear();
    info.sstRefs.clear();
    info.dwSstPos = 0;
    info.dwSstEnd = 0;
    info.bSstAppendable = false;
    info.dwRecordsEnd = 0;
    info.nFileCodePage = 0;
    // Called after the reset, so a file that is refused leaves info empty and without a version,
    // and the next access scans again.
    info.nVersion = GetFileVersion();
    const bool v8 = info.nVersion == XLS_VERSION_EXCEL97;

    // Whatever happens, the tables indexed so far are usable.
    struct Finisher {
        XlsInfoField& info;
        // FindCell needs the row directory that Finish builds, and a destructor also runs when an
        // exception ends the scan.
        ~Finisher()
        {
            for (auto& t : info.tables)
                t.Finish();
        }
    } finisher{info};

    auto corrupt = [this]() { XlsThrow(XLSERR_FILE_CORRUPT, m_strFileName, kFunction); };
    auto rec = std::make_unique<XlsRecord>();
    rec->pOwner = this;
    XlsTableEntry* cur = nullptr;
    auto place = [&](WORD row, WORD column, const _XlsCellEntry& e) {
        // DIMENSIONS has to come before the sheet's cells, and a cell outside the declared range
        // marks the file as corrupt.
        if (!cur->bHasDimensions || row < cur->lFirstRow || row >= cur->lRowEnd || column < cur->wFirstColumn ||
            column >= cur->wColumnEnd)
            corrupt();
        cur->SetCell(row, column, e);
    };

    SetPosition(0);
    bool bInSst = false; // the records read follow the shared string table's
    for (;;) {
        ReadNextRecord(*rec);
        const WORD len = rec->wLen;
        const BYTE* d = rec->data;
        if (rec->wType == 0 && len == 0) {
            // InsertBytes moves the records up to this position; what lies behind it does not
            // count as records.
            info.dwRecordsEnd = rec->dwPos;
            break;
        }
        if (bInSst) {
            // A CONTINUE record the analysis left: the table does not end with its last string.
            if (rec->wType == XLS_REC_CONTINUE) info.bSstAppendable = false;
            bInSst = false;
        }
        switch (rec->wType) {
        case XLS_REC_BOF4:
        case XLS_REC_BOF8:
            if (len < 4) corrupt();
            // Tables are numbered in the order in which the worksheets are met here. For other
            // sheets cur is null and their cells are passed over.
            if (Get16(d + 2) == XLS_SHEET_WORKSHEET) {
                info.tables.emplace_back();
                cur = &info.tables.back();
            } else {
                cur = nullptr; // globals, chart or macro sheet
            }
            break;
        // Excel 97 stores the two rows in 32 bits and the older format in 16, so the columns lie
        // at 8 and 10 in one and at 4 and 6 in the other.
        case XLS_REC_DIMENSIONS: {
            if (!cur) break;
            DWORD firstRow = 0, rowEnd = 0;
            WORD firstColumn = 0, columnEnd = 0;
            if (v8) {
                if (len < 12) corrupt();
                firstRow = Get32(d);
                rowEnd = Get32(d + 4);
                firstColumn = Get16(d + 8);
                columnEnd = Get16(d + 10);
            } else {
                if (len < 8) corrupt();
                firstRow = Get16(d);
                rowEnd = Get16(d + 2);
                firstColumn = Get16(d + 4);
                columnEnd = Get16(d + 6);
            }
            // A sheet has at most 65536 rows and 256 columns; the ends are exclusive.
            if (rowEnd > XLS_MAX_ROWS || columnEnd > XLS_MAX_COLUMNS || firstRow > rowEnd || firstColumn > columnEnd)
                corrupt();
            cur->lFirstRow = static_cast<LONG>(firstRow);
            cur->lRowEnd = static_cast<LONG>(rowEnd);
            cur->wFirstColumn = firstColumn;
            cur->wColumnEnd = columnEnd;
            cur->bHasDimensions = true;
            // Room for the cells to come: the declared range, but no more than the rest of the
            // stream can hold (a cell record takes 10 bytes or more but for MULRK values).
            cur->Reserve(
                static_cast<std::size_t>(std::min<ULONGLONG>(ULONGLONG{rowEnd - firstRow} * (columnEnd - firstColumn),
                                                             (m_qwSize > m_dwPos ? m_qwSize - m_dwPos : 0) / 10)));
            break;
        }
        case XLS_REC_NUMBER:
        case XLS_REC_LABEL:
        case XLS_REC_RK:
            if (!cur) break;
            // Row, column and a third 16-bit field take 6 bytes; a number adds 8, an RK value 4
            // and a label's character count 2.
            if (len < (rec->wType == XLS_REC_NUMBER ? 14 : rec->wType == XLS_REC_RK ? 10 : 8)) corrupt();
            place(Get16(d), Get16(d + 2), _XlsCellEntry{rec->wType, 0, 0, rec->dwPos});
            break;
        case XLS_REC_LABELSST:
            // Counted before cur is looked at, so a cell on a sheet that gets no table counts as a
            // user of the string too. WR_LABELSST needs this to see which strings are shared.
            if (len >= 10 && Get32(d + 6) < info.sstRefs.size()) ++info.sstRefs[Get32(d + 6)];
            if (!cur) break;
            if (len < 10) corrupt();
            place(Get16(d), Get16(d + 2), _XlsCellEntry{XLS_REC_LABELSST, 0, Get32(d + 6), rec->dwPos});
            break;
        case XLS_REC_MULRK: {
            if (!cur) break;
            // row, first column, 6 bytes per column, last column
            if (len < 12 || (len - 6) % 6 != 0) corrupt();
            const WORD first = Get16(d + 2);
            const WORD last = Get16(d + len - 2);
            // The columns and the length have to agree: columns 2 to 4 are three values, and a
            // record of 24 bytes gives (24 - 6) / 6 = 3.
            if (last < first || static_cast<unsigned>(last - first + 1) != static_cast<unsigned>((len - 6) / 6))
                corrupt();
            for (unsigned c = first; c <= last; ++c) {
                // Where the column's RK value starts in the data, behind row, first column and the
                // value's own 2-byte field: 6, 12 and 18 for three columns.
                const WORD offset = static_cast<WORD>(6 + 6 * (c - first));
                place(Get16(d), static_cast<WORD>(c), _XlsCellEntry{XLS_REC_MULRK, offset, 0, rec->dwPos});
            }
            break;
        }
        case XLS_REC_SST:
            if (!v8) break;
            // Only the first table is kept track of for appending.
            info.bSstAppendable = CSST::AnalyseSST(*rec, info.sstPositions) && info.dwSstPos == 0;
            info.sstRefs.assign(info.sstPositions.size(), 0);
            // Set after the test above, which takes 0 as the sign that this is the first table.
            info.dwSstPos = rec->dwPos;
            // The analysis has read the table's CONTINUE records too and a foreign record was
            // stepped back over, so the position now marks the table's end.
            info.dwSstEnd = m_dwPos;
            bInSst = true;
            break;
        case XLS_REC_CODEPAGE:
            // Needed for the 8-bit labels of the older format; Excel 97 labels tell their
            // character width themselves.
            if (!v8 && len >= 2) info.nFileCodePage = Get16(d);
            break;
        default:
            break;
        }
    }
    if (bOpened) Close();
}

// Has three outcomes: an error when the address lies outside the declared range, null when no
// record was indexed for the cell, else the cell's entry. For null ReadCell gives an empty result
// and WriteCell an error.
const _XlsCellEntry* CXls::CheckAddress(const XlsInfoField& info, int nTable, int nRow, int nColumn,
                                        const char* pszFunction) const
{
    if (nTable < 0 || static_cast<std::size_t>(nTable) >= info.tables.size())
        XlsThrow(XLSERR_ADDRESS_INVALID, XlsFormat("Table number invalid, no= %i", nTable), pszFunction);
    const XlsTableEntry& t = info.tables[static_cast<std::size_t>(nTable)];
    if (nRow < t.lFirstRow || nRow >= t.lRowEnd)
        XlsThrow(XLSERR_ADDRESS_INVALID, XlsFormat("Row number invalid. Row= %i", nRow), pszFunction);
    if (nColumn < t.wFirstColumn || nColumn >= t.wColumnEnd)
        XlsThrow(XLSERR_ADDRESS_INVALID, XlsFormat("Column number invalid. Column= %i", nColumn), pszFunction);
    return t.FindCell(nRow, nColumn);
}

void CXls::ReadRecordAt(DWORD dwPos, WORD wType, XlsRecord& record, const char* pszFunction)
{
    // The type is compared with the one in the index, since a file changed after the scan may hold
    // something else at this position.
    SetPosition(dwPos);
    ReadNextRecord(record);
    if (record.wType != wType || (record.wType == 0 && record.wLen == 0))
        XlsThrow(XLSERR_FILEINFO_WRONG, m_strFileName, pszFunction);
}

// Reads the header alone and returns the data length, leaving the position at the first data byte.
// The writers use it to make sure that their target lies inside a record of the right type.
WORD CXls::CheckRecordAt(DWORD dwPos, WORD wType, const char* pszFunction)
{
    SetPosition(dwPos);
    BYTE head[4];
    if (ReadBytes(head, 4) < 4 || Get16(head) != wType) XlsThrow(XLSERR_FILEINFO_WRONG, m_strFileName, pszFunction);
    return Get16(head + 2);
}

UINT CXls::LabelCodePage(const XlsInfoField& info) const
{
    const UINT cp = info.nFileCodePage;
    // 1200 means UTF-16, which cannot describe 8-bit characters, so it gives the system's ANSI
    // code page like a missing or unknown number does.
    return cp != 0 && cp != 1200 && IsValidCodePage(cp) ? cp : CP_ACP;
}

// ---- reading ----

void CXls::ReadCell(int nTable, int nRow, int nColumn, XlsInfoField& info, VARIANT* pResult)
{
    const bool bOpened = m_nState == STATE_CLOSED && OpenRead();
    // The first access fills info, and later calls use it as the index of the file, so info has to
    // stay with the same file.
    if (info.nVersion == XLS_VERSION_NONE) ScanFile(info);
    // Cleared before the address check, so an error or a cell without a record leaves pResult
    // empty. It has to be an initialised VARIANT.
    VariantClear(pResult);
    const _XlsCellEntry* e = CheckAddress(info, nTable, nRow, nColumn, "CXls::ReadCell");
    if (e && e->dwPos != 0) {
        switch (e->wType) {
        case XLS_REC_NUMBER: {
            XlsRecord* rec = &ScratchRecord(0);
            ReadRecordAt(e->dwPos, XLS_REC_NUMBER, *rec, "CXls::RD_NUMBER");
            if (rec->wLen < 14) XlsThrow(XLSERR_FILE_CORRUPT, m_strFileName, "CXls::RD_NUMBER");
            double x;
            // The double starts at data byte 6, where it need not be aligned, hence the copy.
            std::memcpy(&x, rec->data + 6, sizeof x);
            pResult->vt = VT_R8;
            pResult->dblVal = x;
            break;
        }
        case XLS_REC_RK: {
            XlsRecord* rec = &ScratchRecord(0);
            ReadRecordAt(e->dwPos, XLS_REC_RK, *rec, "CXls::RD_RK");
            if (rec->wLen < 10) XlsThrow(XLSERR_FILE_CORRUPT, m_strFileName, "CXls::RD_RK");
            pResult->vt = VT_R8;
            pResult->dblVal = DecodeRK(Get32(rec->data + 6));
            break;
        }
        case XLS_REC_MULRK: {
            XlsRecord* rec = &ScratchRecord(0);
            ReadRecordAt(e->dwPos, XLS_REC_MULRK, *rec, "CXls::RD_MULRK");
            // The last 2 bytes are the last-column field: in a record of 24 bytes the offset 18
            // just fits, as 18 + 4 = 22.
            if (rec->wLen < 2 || e->wOffset + 4u > rec->wLen - 2u)
                XlsThrow(XLSERR_FILE_CORRUPT, m_strFileName, "CXls::RD_MULRK");
            pResult->vt = VT_R8;
            pResult->dblVal = DecodeRK(Get32(rec->data + e->wOffset));
            break;
        }
        case XLS_REC_LABEL: {
            const std::u16string text = RD_LABEL(*e, info);
            BSTR b = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
            if (b == nullptr) XlsThrowCom(E_OUTOFMEMORY, m_strFileName, "CXls::RD_LABEL");
            pResult->vt = VT_BSTR;
            pResult->bstrVal = b;
            break;
        }
        case XLS_REC_LABELSST:
            RD_LABELSST(*e, info, pResult);
            break;
        default:
            break;
        }
    }
    if (bOpened) Close();
}

// The character count lies at data byte 6 in both formats. In Excel 97 an option byte follows and
// the characters start at 9; in the older format they start at 8, with 8 bits each in the file's
// code page.
std::u16string CXls::RD_LABEL(const _XlsCellEntry& entry, const XlsInfoField& info)
{
    static const char* const kFunction = "CXls::RD_LABEL";
    XlsRecord* rec = &ScratchRecord(0);
    ReadRecordAt(entry.dwPos, XLS_REC_LABEL, *rec, kFunction);
    const BYTE* d = rec->data;
    if (rec->wLen < 8) XlsThrow(XLSERR_FILE_CORRUPT, m_strFileName, kFunction);
    const WORD n = Get16(d + 6);
    if (n > XLS_MAX_LABEL) XlsThrow(XLSERR_FILE_CORRUPT, m_strFileName, kFunction);
    if (info.nVersion == XLS_VERSION_EXCEL97) {
        // count, option byte, characters of 8 or 16 bits
        if (rec->wLen < 9) XlsThrow(XLSERR_FILE_CORRUPT, m_strFileName, kFunction);
        const unsigned width = (d[8] & 0x01) ? 2 : 1;
        if (9u + n * width > rec->wLen) XlsThrow(XLSERR_FILE_CORRUPT, m_strFileName, kFunction);
        std::u16string text = XlsDecodeChars(d + 9, n, width);
        return text.substr(0, text.find(u'\0'));
    }
    if (8u + n > rec->wLen) XlsThrow(XLSERR_FILE_CORRUPT, m_strFileName, kFunction);
    const char* chars = reinterpret_cast<const char*>(d + 8);
    // Cut at the first zero before the conversion, so the bytes behind it are not converted.
    const std::size_t len = std::find(chars, chars + n, '\0') - chars;
    return dcs::AnsiToWide(std::string_view(chars, len), LabelCodePage(info));
}

// The reference points into info.sstPositions so that a write can update the record there.
// AppendSharedString adds to that list: do not use the reference after calling it.
_SST_StringPos& CXls::StringPos(const _XlsCellEntry& entry, XlsInfoField& info)
{
    if (entry.dwIndex >= info.sstPositions.size())
        XlsThrow(XLSERR_SST_HEADER, XlsFormat("SST Index= %lu", static_cast<unsigned long>(entry.dwIndex)),
                 "CXls::LABELSST");
    return info.sstPositions[entry.dwIndex];
}

void CXls::RD_LABELSST(const _XlsCellEntry& entry, XlsInfoField& info, VARIANT* pResult)
{
    CSST sst;
    sst.GetString(*this, StringPos(entry, info), pResult);
}

// ---- writing ----

void CXls::WriteCell(int nTable, int nRow, int nColumn, XlsInfoField& info, VARIANT* pValue)
{
    // Changes the value inside the cell's existing record; it can neither create a cell nor change
    // its type. For RK values pValue may come back with fewer digits, as ConvertV2RK stores them.
    const bool bOpened = m_nState != STATE_WRITE && OpenWrite();
    // A file opened here may stay open after an error: its writes go to the file at once.
    if (bOpened) m_bGatherWrites = false;
    if (info.nVersion == XLS_VERSION_NONE) ScanFile(info);
    const _XlsCellEntry* e = CheckAddress(info, nTable, nRow, nColumn, "CXls::WriteCell");
    try {
        if (e == nullptr || e->dwPos == 0) XlsThrow(XLSERR_CELL_NOT_FOUND, std::string(), "CXls::WriteCell");
        switch (e->wType) {
        case XLS_REC_NUMBER:
            WR_NUMBER(*e, pValue);
            break;
        case XLS_REC_RK:
            WR_RK(*e, pValue);
            break;
        case XLS_REC_MULRK:
            WR_MULRK(*e, pValue);
            break;
        case XLS_REC_LABEL:
            WR_LABEL(*e, info, pValue);
            break;
        case XLS_REC_LABELSST:
            // The cell may get another string: its entry in the caller's index changes with it.
            WR_LABELSST(*info.tables[static_cast<std::size_t>(nTable)].FindCell(nRow, nColumn), info, pValue);
            break;
        default:
            XlsThrow(XLSERR_CELL_NOT_FOUND, std::string(), "CXls::WriteCell");
        }
    } catch (CBasicError& err) {
        // Replaces the error's extra text by the cell's name, such as B3 for row 2 and column 1.
        // The error is caught by reference, so throw passes on the changed object. CheckAddress
        // runs before the try, and its errors keep their own text.
        err.GetErrorInfo().strExtMsg = RefAsString(nRow, nColumn);
        if (bOpened) Close();
        throw;
    }
    if (bOpened) Close();
}

void CXls::WR_NUMBER(const _XlsCellEntry& entry, VARIANT* pValue)
{
    static const char* const kFunction = "CXls::WR_NUMBER";
    // Converted first, so a value that is no number fails before the file is touched.
    const double x = ToDouble(pValue, kFunction);
    if (CheckRecordAt(entry.dwPos, XLS_REC_NUMBER, kFunction) < 14)
        XlsThrow(XLSERR_FILE_CORRUPT, m_strFileName, kFunction);
    BYTE bytes[8];
    std::memcpy(bytes, &x, sizeof bytes);
    // 4 bytes of record header and 6 bytes in front of the value make 10.
    WriteBytes(entry.dwPos + 10, bytes, sizeof bytes, kFunction);
}

void CXls::WR_RK(const _XlsCellEntry& entry, VARIANT* pValue)
{
    static const char* const kFunction = "CXls::WR_RK";
    // May replace pValue by the number that the cell will really hold.
    const DWORD rk = ConvertV2RK(pValue);
    if (CheckRecordAt(entry.dwPos, XLS_REC_RK, kFunction) < 10) XlsThrow(XLSERR_FILE_CORRUPT, m_strFileName, kFunction);
    BYTE bytes[4];
    Put32(bytes, rk);
    WriteBytes(entry.dwPos + 10, bytes, sizeof bytes, kFunction);
}

void CXls::WR_MULRK(const _XlsCellEntry& entry, VARIANT* pValue)
{
    static const char* const kFunction = "CXls::WR_MULRK";
    const DWORD rk = ConvertV2RK(pValue);
    // The value must lie inside the record, before its last-column field.
    const WORD len = CheckRecordAt(entry.dwPos, XLS_REC_MULRK, kFunction);
    if (len < 2 || entry.wOffset < 6 || entry.wOffset + 4u > len - 2u)
        XlsThrow(XLSERR_FILE_CORRUPT, m_strFileName, kFunction);
    BYTE bytes[4];
    Put32(bytes, rk);
    // wOffset counts from the record's data, so the 4 header bytes are added.
    WriteBytes(entry.dwPos + 4 + entry.wOffset, bytes, sizeof bytes, kFunction);
}

// The record keeps its length and the characters their byte size, so the text has to adapt to
// them. The old record is read to learn that size and the width in use.
void CXls::WR_LABEL(const _XlsCellEntry& entry, const XlsInfoField& info, const VARIANT* pValue)
{
    static const char* const kFunction = "CXls::WR_LABEL";
    if (pValue == nullptr || pValue->vt != VT_BSTR) XlsThrow(XLSERR_WRONG_TYPE, "No string", kFunction);
    const std::u16string text = XlsTextOf(pValue->bstrVal);
    XlsRecord* rec = &ScratchRecord(0);
    ReadRecordAt(entry.dwPos, XLS_REC_LABEL, *rec, kFunction);
    const BYTE* d = rec->data;
    if (rec->wLen < 8) XlsThrow(XLSERR_FILE_CORRUPT, m_strFileName, kFunction);
    WORD n = Get16(d + 6);
    if (n > XLS_MAX_LABEL) XlsThrow(XLSERR_FILE_CORRUPT, m_strFileName, kFunction);

    if (info.nVersion == XLS_VERSION_EXCEL97) {
        // count, option byte, characters; the byte size of the characters stays.
        if (rec->wLen < 9) XlsThrow(XLSERR_FILE_CORRUPT, m_strFileName, kFunction);
        BYTE opt = d[8];
        if (9u + n * ((opt & 0x01) ? 2u : 1u) > rec->wLen) XlsThrow(XLSERR_FILE_CORRUPT, m_strFileName, kFunction);
        const std::size_t textLen = std::min(text.size(), text.find(u'\0'));
        // n goes in twice, as the old count and as the count to be updated: 10 characters of 8
        // bits can become 5 of 16 bits, and out has 3 + 10 bytes in both cases.
        XlsFitWidth(text, textLen, 0, n, n, opt, kFunction, std::string());
        const unsigned width = (opt & 0x01) ? 2 : 1;
        std::vector<BYTE> out(3 + std::size_t{n} * width);
        Put16(out.data(), n);
        out[2] = opt;
        XlsEncodeChars(text, textLen, 0, n, width, out.data() + 3);
        // Starts at the count field, data byte 6, so count, option byte and characters change in
        // one write.
        WriteBytes(entry.dwPos + 10, out.data(), static_cast<ULONG>(out.size()), kFunction);
        return;
    }
    if (8u + n > rec->wLen) XlsThrow(XLSERR_FILE_CORRUPT, m_strFileName, kFunction);
    const std::string bytes = XlsNarrowFit(text, n, LabelCodePage(info));
    // Starts behind the count, at data byte 8; the count field itself is not written.
    WriteBytes(entry.dwPos + 12, bytes.data(), static_cast<ULONG>(bytes.size()), kFunction);
}

// Rewrites an unshared string that takes the text whole, does nothing when a shared one reads the
// same already, and else adds a new string and points the cell to it. If the table takes no more
// strings, an unshared string gets the text cut to its size and a shared one gives an error.
void CXls::WR_LABELSST(_XlsCellEntry& entry, XlsInfoField& info, const VARIANT* pValue)
{
    static const char* const kFunction = "CSST::WriteSST";
    _SST_StringPos& pos = StringPos(entry, info);
    if (pValue == nullptr || pValue->vt != VT_BSTR) XlsThrow(XLSERR_WRONG_TYPE, "New value is no string", kFunction);
    std::u16string text = XlsTextOf(pValue->bstrVal);
    // Cut at the first zero, as GetText does, so that the comparison below is between like texts.
    text.resize(std::min(text.size(), text.find(u'\0')));
    // The scan counts the cells per string and AppendSharedString keeps the counts up to date.
    // With two or more cells a rewrite would change the others as well.
    const bool bShared = entry.dwIndex < info.sstRefs.size() && info.sstRefs[entry.dwIndex] > 1;
    // A string that the analysis did not reach has no known bytes to rewrite or compare.
    if (pos.dwPos != 0) {
        CSST sst;
        // The cell's own string takes a text that fits in place (padded with blanks).
        if (!bShared && sst.Holds(*this, pos, text)) {
            // sst still holds the analysis made by Holds, so the write needs no second one.
            sst.WriteSST(*this, pos, pValue);
            return;
        }
        // The cells that share the string show the text already.
        if (bShared && CSST().GetText(*this, pos) == text) return;
    }
    if (!info.bSstAppendable) {
        // No string can be added to this table: the cell's own string is rewritten as far as it
        // reaches; a shared one is left to the other cells.
        if (!bShared) {
            CSST().WriteSST(*this, pos, pValue);
            return;
        }
        XlsThrow(XLSERR_SST_HEADER, XlsFormat("SST Index= %lu", static_cast<unsigned long>(entry.dwIndex)), kFunction);
    }
    AppendSharedString(entry, info, text);
}

// The order of steps matters: checks, room, insertion, string count, and the cell last. The cell
// gets the new index when the string is already in the table.
void CXls::AppendSharedString(_XlsCellEntry& entry, XlsInfoField& info, const std::u16string& strText)
{
    static const char* const kFunction = "CXls::AppendSharedString";
    const std::vector<BYTE> str = CSST::MakeString(strText);
    // One record holds the string: a longer text is refused, not cut.
    if (strText.size() > 0xFFFF || str.size() > XLS_MAX_RECORD - 4)
        XlsThrow(XLSERR_SST_HEADER, XlsFormat("SST Index= %lu", static_cast<unsigned long>(entry.dwIndex)), kFunction);
    // The list's length is the next free index, because bSstAppendable requires that every
    // announced string has its position record.
    const DWORD dwIndex = static_cast<DWORD>(info.sstPositions.size());

    // The table's last record: it takes the string when it has room, else a CONTINUE record of
    // its own follows it.
    DWORD dwLast = info.dwSstPos;
    // Steps from record to record by their lengths. The walk has to end exactly at dwSstEnd;
    // otherwise info no longer matches the file.
    WORD wLastLen = CheckRecordAt(dwLast, XLS_REC_SST, kFunction);
    while (dwLast + 4 + wLastLen < info.dwSstEnd) {
        dwLast += 4 + wLastLen;
        wLastLen = CheckRecordAt(dwLast, XLS_REC_CONTINUE, kFunction);
    }
    if (dwLast + 4 + wLastLen != info.dwSstEnd) XlsThrow(XLSERR_FILEINFO_WRONG, m_strFileName, kFunction);
    const DWORD dwAt = info.dwSstEnd;
    // A string is not split here: with fewer free bytes in the last record than it needs, it goes
    // whole into a new one.
    const bool bOwnRecord = wLastLen + str.size() > XLS_MAX_RECORD - 4;
    const std::size_t head = bOwnRecord ? 4 : 0;
    std::vector<BYTE> insert(head + str.size());
    if (bOwnRecord) {
        Put16(insert.data(), XLS_REC_CONTINUE);
        Put16(insert.data() + 2, static_cast<WORD>(str.size()));
    }
    std::memcpy(insert.data() + head, str.data(), str.size());
    // Checks and room first: a file that cannot take the string is left as it was.
    if (dwAt > info.dwRecordsEnd || ULONGLONG{info.dwRecordsEnd} + insert.size() + 4 + XLS_MAX_RECORD > 0xFFFFFFFFull)
        XlsThrow(XLSERR_FILE_CORRUPT, m_strFileName, kFunction);
    // Growing is a step that the stream can refuse, and none of the insertion has been written by
    // then.
    if (ULONGLONG{info.dwRecordsEnd} + insert.size() > m_qwSize)
        GrowStream(ULONGLONG{info.dwRecordsEnd} + insert.size(), kFunction);
    BYTE bytes[4];
    if (!bOwnRecord) {
        // The last record takes the string: its length first, so that the records read on.
        Put16(bytes, static_cast<WORD>(wLastLen + str.size()));
        // InsertBytes walks the records afterwards and needs the new length to step over the added
        // string to the next header.
        WriteBytes(dwLast + 2, bytes, 2, kFunction);
    }
    InsertBytes(dwAt, insert, info, kFunction);
    // The number of strings (the count of references stays: the cell's moves).
    SetPosition(info.dwSstPos + 8);
    // 4 header bytes and the 4 bytes of the reference count put the string count at 8. The SST
    // record starts before dwAt, so it has not moved.
    if (ReadBytes(bytes, 4) < 4) XlsThrow(XLSERR_FILE_CORRUPT, m_strFileName, kFunction);
    Put32(bytes, dwIndex + 1);
    WriteBytes(info.dwSstPos + 8, bytes, 4, kFunction);

    // Built as InitSST would find it, because InitFromCell compares the two. The string is the
    // last one in its record, so dwLeft equals its own size.
    _SST_StringPos pos;
    pos.dwIndex = dwIndex;
    pos.dwPos = dwAt + (bOwnRecord ? 4 : 0);
    pos.dwLeft = static_cast<DWORD>(str.size());
    pos.wCount1 = static_cast<WORD>(strText.size());
    pos.bOpt1 = str[2];
    info.sstPositions.push_back(pos);
    info.sstRefs.push_back(1);
    // InsertBytes leaves dwSstEnd to this method. The next added string goes behind this one.
    info.dwSstEnd = dwAt + static_cast<DWORD>(insert.size());

    // The cell shows the new string.
    if (CheckRecordAt(entry.dwPos, XLS_REC_LABELSST, kFunction) < 10)
        XlsThrow(XLSERR_FILE_CORRUPT, m_strFileName, kFunction);
    Put32(bytes, dwIndex);
    // The entry lies in info.tables, whose records InsertBytes has moved along, so its dwPos is
    // the new place. The string index is at data byte 6, which makes 10.
    WriteBytes(entry.dwPos + 10, bytes, 4, kFunction);
    // One cell fewer shows the old string, so a count of 3 becomes 2. The string itself stays in
    // the table.
    if (entry.dwIndex < info.sstRefs.size() && info.sstRefs[entry.dwIndex] > 0) --info.sstRefs[entry.dwIndex];
    entry.dwIndex = dwIndex;
}

// Moves everything from dwAt to the end of the records back by n bytes, then corrects the
// positions stored in records and in info. The walk over the records reads the new layout, so a
// record that takes the bytes must have its new length before this call.
void CXls::InsertBytes(DWORD dwAt, const std::vector<BYTE>& bytes, XlsInfoField& info, const char* pszFunction)
{
    const DWORD dwEnd = info.dwRecordsEnd;
    const auto n = static_cast<DWORD>(bytes.size());
    if (dwAt > dwEnd || ULONGLONG{dwEnd} + n + 4 + XLS_MAX_RECORD > 0xFFFFFFFFull)
        XlsThrow(XLSERR_FILE_CORRUPT, m_strFileName, pszFunction);
    // Read whole before the first write, since the old and the new place overlap.
    std::vector<BYTE> moved(dwEnd - dwAt);
    SetPosition(dwAt);
    if (ReadBytes(moved.data(), static_cast<ULONG>(moved.size())) < moved.size())
        XlsThrow(XLSERR_FILE_CORRUPT, m_strFileName, pszFunction);
    const DWORD dwNewEnd = dwEnd + n;
    if (dwNewEnd > m_qwSize) GrowStream(dwNewEnd, pszFunction);
    WriteBytes(dwAt, bytes.data(), n, pszFunction);
    if (!moved.empty()) WriteBytes(dwAt + n, moved.data(), static_cast<ULONG>(moved.size()), pszFunction);
    // A zero record header ends the records, whatever the padding behind them held.
    if (ULONGLONG{dwNewEnd} + 4 <= m_qwSize) {
        // Where fewer than 4 bytes are left behind the records, no header fits, and ReadNextRecord
        // takes that as the end too.
        const BYTE zero[4] = {};
        WriteBytes(dwNewEnd, zero, 4, pszFunction);
    }

    // Stream positions kept in records: the sheets' BOF (BOUNDSHEET) and, in the sheets' INDEX
    // records, the DEFCOLWIDTH and DBCELL records.
    auto rec = std::make_unique<XlsRecord>();
    rec->pOwner = this;
    SetPosition(0);
    for (;;) {
        ReadNextRecord(*rec);
        if (rec->wType == 0 && rec->wLen == 0) break;
        // WriteBytes moves the position, so the place of the next record is kept here.
        const DWORD dwNext = m_dwPos;
        // BOUNDSHEET has one position in its first 4 bytes; INDEX has a row of them from data byte
        // 12 to its end. 0xFFFF marks the records without positions and keeps the loop from
        // running.
        const WORD first = rec->wType == 0x0085                                           ? 0
                           : rec->wType == 0x020B && info.nVersion == XLS_VERSION_EXCEL97 ? 12
                                                                                          : 0xFFFF;
        const WORD last = rec->wType == 0x0085 ? 4 : rec->wLen;
        for (WORD off = first; off != 0xFFFF && off + 4u <= last && off + 4u <= rec->wLen; off += 4) {
            const DWORD value = Get32(rec->data + off);
            // With 20 bytes inserted at 5000, a stored 6000 becomes 6020 and 3000 stays. A 0 is
            // left alone.
            if (value < dwAt || value == 0) continue;
            BYTE moved4[4];
            Put32(moved4, value + n);
            WriteBytes(rec->dwPos + 4 + off, moved4, 4, pszFunction);
        }
        SetPosition(dwNext);
    }

    // The file info follows its records.
    for (XlsTableEntry& table : info.tables)
        table.MoveRecords(dwAt, n);
    for (_SST_StringPos& pos : info.sstPositions) {
        if (pos.dwPos >= dwAt) pos.dwPos += n;
        if (pos.dwContPos >= dwAt) pos.dwContPos += n;
    }
    info.dwRecordsEnd = dwNewEnd;
}

// Gathered pages are written out first and the slots emptied afterwards, because a short last page
// would keep its old len and hide the bytes added behind it.
void CXls::GrowStream(ULONGLONG qwSize, const char* pszFunction)
{
    if (m_pStream == nullptr) XlsThrowCom(E_FAIL, m_strFileName, pszFunction);
    if (!m_changed.empty()) WriteChangedPages(pszFunction);
    ULARGE_INTEGER size{};
    size.QuadPart = qwSize;
    const HRESULT hr = m_pStream->SetSize(size);
    for (Slot& slot : m_slots)
        slot.valid = false;
    m_pLast = nullptr;
    // m_qwSize follows after success, so a refused request leaves the old limit in force. A plain
    // file refuses any new size and ends here.
    if (FAILED(hr)) XlsThrowCom(hr, m_strFileName, pszFunction);
    m_qwSize = qwSize;
}

// ---- clearing texts ----

void CXls::ClearAllText(XlsInfoField& info, const std::u16string& strFilter)
{
    // Overwrites the label and shared texts that contain strFilter with as many blanks as they
    // have characters. It goes through CSST and WR_LABEL, not through WR_LABELSST, so a shared
    // string is blanked in place for all cells that show it and none is added to the table.
    const bool bOpened = m_nState != STATE_WRITE && OpenWrite();
    // A file opened here may stay open after an error: its writes go to the file at once.
    if (bOpened) m_bGatherWrites = false;
    if (info.nVersion == XLS_VERSION_NONE) ScanFile(info);
    for (const XlsTableEntry& table : info.tables) {
        for (const XlsTableEntry::Cell& cell : table.Cells()) {
            const _XlsCellEntry& e = cell.entry;
            if (e.dwPos == 0) continue;
            if (e.wType == XLS_REC_LABELSST) {
                _SST_StringPos& pos = StringPos(e, info);
                if (pos.dwPos == 0) continue; // the analysis did not reach it: an empty text
                CSST reader;
                const std::u16string text = reader.GetText(*this, pos);
                if (text.find(strFilter) == std::u16string::npos) continue;
                VARIANT blank;
                blank.vt = VT_BSTR;
                // With a null source SysAllocStringLen leaves the characters unset, so the fill
                // below has to write each of them.
                blank.bstrVal = SysAllocStringLen(nullptr, static_cast<UINT>(text.size()));
                if (blank.bstrVal == nullptr) XlsThrowCom(E_OUTOFMEMORY, m_strFileName, "CXls::ClearAllText");
                std::fill(blank.bstrVal, blank.bstrVal + text.size(), u' ');
                try {
                    CSST writer;
                    writer.WriteSST(*this, pos, &blank);
                } catch (...) {
                    // The BSTR belongs to blank and has no owner that frees it by itself, so the
                    // error path clears it too.
                    VariantClear(&blank);
                    throw;
                }
                VariantClear(&blank);
            } else if (e.wType == XLS_REC_LABEL) {
                const std::u16string text = RD_LABEL(e, info);
                if (text.find(strFilter) == std::u16string::npos) continue;
                VARIANT blank;
                blank.vt = VT_BSTR;
                blank.bstrVal = SysAllocStringLen(nullptr, static_cast<UINT>(text.size()));
                if (blank.bstrVal == nullptr) XlsThrowCom(E_OUTOFMEMORY, m_strFileName, "CXls::ClearAllText");
                std::fill(blank.bstrVal, blank.bstrVal + text.size(), u' ');
                try {
                    // Changes no record length, so the positions in the index stay right while the
                    // loop goes on.
                    WR_LABEL(e, info, &blank);
                } catch (...) {
                    VariantClear(&blank);
                    throw;
                }
                VariantClear(&blank);
            }
        }
    }
    if (bOpened) Close();
}

// ---- names and RK values ----

void CXls::CellAsRowColumn(const std::u16string& strName, int& nRow, int& nColumn)
{
    // Turns a name such as AB12 into zero-based numbers, here row 11 and column 27. Characters
    // behind the digits are not looked at. Two letters without digits give row -1, which
    // CheckAddress refuses.
    static const char* const kFunction = "CXls::CellAsRowColumn";
    auto isLetter = [](char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); };
    auto isDigit = [](char16_t c) { return c >= u'0' && c <= u'9'; };
    auto upper = [](char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; };
    if (strName.size() < 2 || !isLetter(strName[0])) XlsThrow(XLSERR_ADDRESS_INVALID, XlsNarrow(strName), kFunction);
    std::size_t at = 0;
    int column = 0;
    if (isLetter(strName[1])) {
        // 1729 is 26 * 64 + 65 and takes out both letter codes: AA gives 26 * 65 + 65 - 1729 = 26,
        // the column after Z.
        column = 26 * upper(strName[0]) + upper(strName[1]) - 1729;
        at = 2;
    } else if (isDigit(strName[1])) {
        column = upper(strName[0]) - 65;
        at = 1;
    } else {
        XlsThrow(XLSERR_ADDRESS_INVALID, XlsNarrow(strName), kFunction);
    }
    long long number = 0;
    // The number is capped at INT_MAX, so a long run of digits cannot overflow.
    for (; at < strName.size() && isDigit(strName[at]); ++at)
        number = std::min<long long>(number * 10 + (strName[at] - u'0'), INT_MAX);
    nRow = static_cast<int>(number - 1);
    nColumn = column;
}

// The way back from CellAsRowColumn: column 27 gives 27 / 26 = 1 and 27 % 26 = 1, so A and B, and
// row 11 gives 12. Two letters reach up to column 701.
std::string CXls::RefAsString(int nRow, int nColumn)
{
    const unsigned c = static_cast<WORD>(nColumn);
    std::string name;
    if (c / 26 != 0) name += static_cast<char>(64 + c / 26);
    name += static_cast<char>(65 + c % 26);
    name += std::to_string(static_cast<unsigned>(static_cast<WORD>(nRow)) + 1);
    return name;
}

// Tries the exact forms in turn: double, integer, then both for 100 times the value with flag 1.
// 0.1 does not fit as it is, but 10 does and gives 0x40240001. 1048577 needs more bits than the
// double form has and goes as an integer, 0x00400006.
DWORD CXls::ConvertV2RK(VARIANT* pValue)
{
    static const char* const kFunction = "CXls::ConvertV2RK";
    double x = ToDouble(pValue, kFunction);
    DWORD rk = 0;
    if (AsRkDouble(x, rk) || AsRkInteger(x, rk)) return rk;
    const double x100 = x * 100.0;
    if (AsRkDouble(x100, rk) || AsRkInteger(x100, rk)) return rk | 1u;
    // Reduced precision: the upper 30 bits of the double.
    const std::uint64_t u = Bits(x) & 0xFFFFFFFC00000000ull;
    x = FromBits(u);
    // The caller gets back the number that is stored, without the 34 bits dropped above. Those
    // include the two flag bits, which therefore read as a plain double.
    if (pValue) {
        VariantClear(pValue);
        pValue->vt = VT_R8;
        pValue->dblVal = x;
    }
    return static_cast<DWORD>(u >> 32);
}

// Reverses ConvertV2RK: 22 has flag 2, so 22 >> 2 = 5, and 0x40240001 holds the double 10, which
// flag 1 divides by 100. The shift works on a signed number, so negative integers keep their sign.
double CXls::DecodeRK(DWORD dwRK)
{
    double x;
    if (dwRK & 0x02u)
        x = static_cast<double>(static_cast<std::int32_t>(dwRK) >> 2);
    else
        x = FromBits(static_cast<std::uint64_t>(dwRK & 0xFFFFFFFCu) << 32);
    if (dwRK & 0x01u) x /= 100.0;
    return x;
}

// ---- the sparse cell index ----

void XlsTableEntry::SetCell(WORD row, WORD column, const _XlsCellEntry& entry)
{
    // Row in the upper half and column in the lower, so keys sort row by row: row 2, column 3 is
    // 0x00020003. Cells that arrive in this order are just appended; a smaller key marks the list
    // as unsorted and leaves order and duplicates to Finish.
    const DWORD key = (static_cast<DWORD>(row) << 16) | column;
    if (!m_cells.empty() && key <= m_cells.back().dwKey) {
        if (key == m_cells.back().dwKey) {
            m_cells.back().entry = entry;
            return;
        }
        m_bSorted = false;
    }
    m_cells.push_back(Cell{key, entry});
}

// Has to run after the last SetCell and before FindCell, which relies on the order of m_cells and
// on the row directory made here.
void XlsTableEntry::Finish()
{
    if (!m_bSorted) {
        // Stable: of several records for one cell the last one counts.
        std::stable_sort(m_cells.begin(), m_cells.end(),
                         [](const Cell& a, const Cell& b) { return a.dwKey < b.dwKey; });
        CellVector unique;
        unique.reserve(m_cells.size());
        for (const Cell& c : m_cells) {
            if (!unique.empty() && unique.back().dwKey == c.dwKey)
                unique.back() = c;
            else
                unique.push_back(c);
        }
        m_cells.swap(unique);
        m_bSorted = true;
    }
    // Gives back room that was reserved in excess: 100 cells with a capacity of 300 shrink, as 300
    // is above 2 * 100 + 64.
    if (m_cells.capacity() > 2 * m_cells.size() + 64) m_cells.shrink_to_fit();
    // The rows that have cells, each with its first cell (counted first: the directory is made
    // in one piece, without the copies of a growing vector).
    std::size_t rows = 0;
    for (std::size_t i = 0; i < m_cells.size(); ++i)
        rows += i == 0 || RowOf(m_cells[i]) != RowOf(m_cells[i - 1]);
    m_rows.clear();
    m_rows.reserve(rows);
    for (std::size_t i = 0; i < m_cells.size(); ++i) {
        const WORD row = RowOf(m_cells[i]);
        // dwFirst is an index into m_cells. A row's cells end where those of the next row begin,
        // so no count is kept.
        if (m_rows.empty() || m_rows.back().wRow != row) m_rows.push_back(Row{row, static_cast<DWORD>(i)});
    }
    // The hint is an index into m_rows, which has just been rebuilt.
    m_hint = 0;
}

// Works in two steps: the row in m_rows, then a binary search among that row's cells. Null means
// that no record was indexed for the cell. The pointer leads into m_cells, so do not keep it
// across SetCell or Finish.
const _XlsCellEntry* XlsTableEntry::FindCell(LONG row, LONG column) const
{
    if (row < 0 || row > 0xFFFF || column < 0 || column > 0xFFFF || m_rows.empty()) return nullptr;
    // The row: the one found last, the next one (reading row by row), else a search.
    std::size_t ri = m_hint;
    if (!(ri < m_rows.size() && m_rows[ri].wRow == row)) {
        if (ri + 1 < m_rows.size() && m_rows[ri + 1].wRow == row) {
            ++ri;
        } else {
            auto it = std::lower_bound(m_rows.begin(), m_rows.end(), row,
                                       [](const Row& r, LONG wanted) { return r.wRow < wanted; });
            if (it == m_rows.end() || it->wRow != row) return nullptr;
            ri = static_cast<std::size_t>(it - m_rows.begin());
        }
    }
    // Changed although the method is const. The next lookup in the same row then needs no search
    // for the row.
    m_hint = ri;
    const std::size_t first = m_rows[ri].dwFirst;
    // The last row has no successor and runs to the end of m_cells.
    const std::size_t last = ri + 1 < m_rows.size() ? m_rows[ri + 1].dwFirst : m_cells.size();
    const DWORD key = (static_cast<DWORD>(row) << 16) | static_cast<DWORD>(column);
    auto it = std::lower_bound(m_cells.begin() + static_cast<std::ptrdiff_t>(first),
                               m_cells.begin() + static_cast<std::ptrdiff_t>(last), key,
                               [](const Cell& c, DWORD k) { return c.dwKey < k; });
    // lower_bound gives the first key not below the wanted one, so a missing cell shows as the
    // row's end or as a different key.
    if (it == m_cells.begin() + static_cast<std::ptrdiff_t>(last) || it->dwKey != key) return nullptr;
    return &it->entry;
}
