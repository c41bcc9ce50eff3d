/*
 * Carries out the spreadsheet calls of COM clients on one CXls, translating VARIANTs, BSTRs and
 * exceptions at the border. Init comes first: it sets the code page and the file name and puts an
 * index object into the caller's VARIANT. A call that needs the index then fetches it from that
 * VARIANT through InfoOf and passes it to m_xls, converting texts when a code page is set. Such
 * work runs as a lambda inside Guarded, while the plain getters check their pointer and return
 * E_POINTER themselves.
 */
#include "support/xls/XlsObj.h"

#include "platform/oleaut/CodePage.h"
#include "support/common/CodePageTable.h"
#include "support/xls/AppErr.h"
#include "support/xls/XlsFileInfo.h"
#include "support/xls/XlsText.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace
{
// Counted in bytes of the converted text, not in characters.
constexpr std::size_t kMaxConvertedBytes = 8227;

[[noreturn]] void ThrowPointer(const char* pszName, const char* pszFunction)
{
    throw CAppErr(_com_error(E_POINTER), pszName, pszFunction);
}

// The length is passed along, so embedded nulls survive. The receiver owns the BSTR; null means
// that memory ran out, and each caller checks for it.
BSTR AllocText(const std::u16string& text)
{
    return SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
}

// A VARIANT that frees what it holds.
struct LocalVariant {
    VARIANT v;
    LocalVariant() { VariantInit(&v); }
    // A copy would own the same BSTR and free it a second time.
    LocalVariant(const LocalVariant&) = delete;
    LocalVariant& operator=(const LocalVariant&) = delete;
    ~LocalVariant() { VariantClear(&v); }
};

// The VARIANT a [in,out] VARIANT* argument stands for.
VARIANT* Deref(VARIANT* v)
{
    // Follows a chain of references to its last VARIANT. A reference whose pvarVal is null is
    // returned as it stands, and a null argument gives null, so the result needs a test before
    // use.
    while (v && v->vt == (VT_BYREF | VT_VARIANT) && v->pvarVal)
        v = v->pvarVal;
    return v;
}
} // namespace

// ---------------------------------------------------------------------------------------------
// Identity and error boundary
// ---------------------------------------------------------------------------------------------

HRESULT CXlsObj::InterfaceSupportsErrorInfo(REFIID riid)
{
    // S_OK lets a client trust the thread's error object after a failed IXlsObj call; S_FALSE is
    // the regular "no" for other interfaces.
    return riid == IID_IXlsObj ? S_OK : S_FALSE;
}

// Catches every exception type, because a C++ exception must not cross a COM interface. strExtMsg
// adds context such as the cell's name to the error record. With bSetErrorInfo false the error is
// still listed and returned, but the thread's COM error info is left alone.
HRESULT CXlsObj::Guarded(const char* pszFunction, const std::string& strExtMsg, const std::function<void()>& work,
                         bool bSetErrorInfo)
{
    try {
        work();
        return S_OK;
    } catch (...) {
        // Works on the exception being handled, so it has to stay inside the catch block.
        CBasicError err = CBasicError::FromCurrentException(pszFunction, strExtMsg.c_str());
        err.AddToList();
        if (bSetErrorInfo) return err.SetComErrorInfo(IID_IXlsObj, PROGID);
        return err.GetHResult();
    }
}

XlsInfoField& CXlsObj::InfoOf(VARIANT* pFileInfo, const char* pszFunction)
{
    // Accepts VT_UNKNOWN and VT_DISPATCH alike: both pointers share the VARIANT's union, and
    // IDispatch derives from IUnknown. The object is then asked for IXlsFileInfo, so a foreign
    // object ends in an error and not in a wrong cast.
    const VARIANT* v = Deref(pFileInfo);
    IUnknown* unk = v && (v->vt == VT_UNKNOWN || v->vt == VT_DISPATCH) ? v->punkVal : nullptr;
    if (unk == nullptr) XlsThrow(XLSERR_NO_INIT, std::string(), pszFunction);
    IXlsFileInfo* fi = nullptr;
    if (FAILED(unk->QueryInterface(IID_IXlsFileInfo, reinterpret_cast<void**>(&fi))) || fi == nullptr)
        throw CAppErr(_com_error(E_POINTER), nullptr, pszFunction);
    LONG* field = nullptr;
    const HRESULT hr = fi->GetXlsInfoField(&field);
    // The caller's VARIANT keeps the object (and its index) alive.
    fi->Release();
    if (FAILED(hr) || field == nullptr) throw CAppErr(_com_error(FAILED(hr) ? hr : E_POINTER), nullptr, pszFunction);
    // Undoes the cast of CXlsFileInfo::GetXlsInfoField. The reference points into the object, so
    // it must not outlive the caller's VARIANT.
    return *reinterpret_cast<XlsInfoField*>(field);
}

const XlsTableEntry& CXlsObj::TableOf(int nTable, XlsInfoField& info, const char* pszFunction)
{
    // The first call on an empty index pays for the scan; later calls with the same file info find
    // the tables present.
    if (info.tables.empty()) m_xls.ScanFile(info);
    // With 3 tables the numbers 0 to 2 pass, while 3 and -1 throw.
    if (nTable < 0 || static_cast<std::size_t>(nTable) >= info.tables.size())
        XlsThrow(XLSERR_ADDRESS_INVALID, XlsFormat("Table number invalid, no= %i", nTable), pszFunction);
    return info.tables[static_cast<std::size_t>(nTable)];
}

// Turns the text into bytes of the Init code page and reads those bytes as the system's ANSI code
// page. With code page 1251 on a 1252 system, U+0414 becomes byte 0xC4 and comes back as U+00C4.
// Callers skip this for code page 0.
std::u16string CXlsObj::ForReading(const std::u16string& text) const
{
    std::string bytes = dcs::WideToAnsi(text, m_nCodePage);
    if (bytes.size() > kMaxConvertedBytes) bytes.resize(kMaxConvertedBytes);
    return dcs::AnsiToWide(bytes, CP_ACP);
}

// The opposite way to ForReading: in the same example U+00C4 becomes byte 0xC4 and then U+0414. No
// length limit applies here.
std::u16string CXlsObj::ForWriting(const std::u16string& text) const
{
    return dcs::AnsiToWide(dcs::WideToAnsi(text, CP_ACP), m_nCodePage);
}

void CXlsObj::ConvertResultForReading(VARIANT* pValue) const
{
    // Numbers and empty cells pass through untouched.
    if (m_nCodePage == 0 || pValue->vt != VT_BSTR) return;
    // The new string is complete before the old one is freed, so a failure leaves pValue with a
    // valid text.
    BSTR converted = AllocText(ForReading(XlsTextOf(pValue->bstrVal)));
    if (converted == nullptr) throw CAppErr(_com_error(E_OUTOFMEMORY));
    SysFreeString(pValue->bstrVal);
    pValue->bstrVal = converted;
}

// ---------------------------------------------------------------------------------------------
// IXlsObj
// ---------------------------------------------------------------------------------------------

HRESULT CXlsObj::Init(BSTR sFileName, VARIANT* pvFileInfo, LONG LCID, LONG /*bUseTraceView*/)
{
    static const char* const kFunction = "CXlsObj::Init";
    return Guarded(kFunction, std::string(), [&] {
        // LCID 0 also switches off a conversion chosen by an earlier Init.
        m_nCodePage = LCID == 0 ? 0 : dcs::support::LcidToCodePage(static_cast<DWORD>(LCID));
        VARIANT* v = Deref(pvFileInfo);
        if (v == nullptr) ThrowPointer("pvFileInfo", kFunction);
        // An empty VARIANT, or VT_UNKNOWN with a null pointer, takes the other branch and gets a
        // new object.
        if (v->vt == VT_UNKNOWN && v->punkVal != nullptr) {
            // A file info of the caller: kept, index included.
            IUnknown* fi = nullptr;
            // Only a test that the object has the interface. The reference gained is given back at
            // once, since the VARIANT holds its own.
            const HRESULT hr = v->punkVal->QueryInterface(IID_IXlsFileInfo, reinterpret_cast<void**>(&fi));
            if (FAILED(hr)) throw CAppErr(_com_error(hr), "Query IID_IXlsFileInfo", kFunction);
            if (fi) fi->Release();
        } else {
            IUnknown* fi = nullptr;
            // Created before the VARIANT is cleared, so that a failure here leaves the caller's
            // value as it was.
            const HRESULT hr = CXlsFileInfo::CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(&fi));
            if (FAILED(hr)) throw CAppErr(_com_error(hr), nullptr, kFunction);
            if (FAILED(VariantClear(v))) v->vt = VT_EMPTY;
            v->vt = VT_UNKNOWN;
            // The reference from CreateInstance passes to the VARIANT, hence no Release here; the
            // caller's VariantClear ends it.
            v->punkVal = fi;
        }
        // Set last: if the file info is refused, m_xls keeps its former name. A null sFileName
        // gives an empty one.
        m_xls.SetFileName(dcs::WideToAnsi(XlsTextOf(sFileName)));
    });
}

HRESULT CXlsObj::OpenRead()
{
    return Guarded("CXlsObj::OpenRead", std::string(), [&] { m_xls.OpenRead(); });
}

HRESULT CXlsObj::OpenWrite()
{
    return Guarded("CXlsObj::OpenWrite", std::string(), [&] { m_xls.OpenWrite(); });
}

HRESULT CXlsObj::Close()
{
    return Guarded("CXlsObj::Close", std::string(), [&] { m_xls.Close(); });
}

HRESULT CXlsObj::ReadCell(int nTable, int nRow, int nColumn, VARIANT* pFileInfo, VARIANT* pResult)
{
    static const char* const kFunction = "CXlsObj::ReadCell";
    // The cell's name goes into the error record, for example B4 for row 3, column 1.
    return Guarded(kFunction, CXls::RefAsString(nRow, nColumn), [&] {
        if (pFileInfo == nullptr) ThrowPointer("pFileInfo", kFunction);
        if (pResult == nullptr) ThrowPointer("pResult", kFunction);
        XlsInfoField& info = InfoOf(pFileInfo, kFunction);
        m_xls.ReadCell(nTable, nRow, nColumn, info, pResult);
        // Runs after the read, on the caller's VARIANT itself, and changes it only if it holds a
        // text.
        ConvertResultForReading(pResult);
    });
}

HRESULT CXlsObj::RefAsString(int nRow, int nColumn, BSTR* pRef)
{
    if (pRef == nullptr) return E_POINTER;
    *pRef = AllocText(dcs::AnsiToWide(CXls::RefAsString(nRow, nColumn)));
    return *pRef ? S_OK : E_OUTOFMEMORY;
}

HRESULT CXlsObj::WriteCell(int nTable, int nRow, int nColumn, VARIANT* pFileInfo, VARIANT* pNewVal)
{
    static const char* const kFunction = "CXlsObj::WriteCell";
    return Guarded(kFunction, std::string(), [&] {
        if (pFileInfo == nullptr) ThrowPointer("pFileInfo", kFunction);
        if (pNewVal == nullptr) ThrowPointer("pNewVal", kFunction);
        XlsInfoField& info = InfoOf(pFileInfo, kFunction);
        // The conversion below replaces the string, so it works on a private copy and the caller's
        // value stays unchanged. VariantCopyInd also resolves references: VT_BYREF | VT_BSTR
        // arrives as a plain VT_BSTR.
        LocalVariant copy;
        const HRESULT hr = VariantCopyInd(&copy.v, pNewVal);
        if (FAILED(hr)) throw CAppErr(_com_error(hr), nullptr, kFunction);
        if (m_nCodePage != 0 && copy.v.vt == VT_BSTR) {
            BSTR converted = AllocText(ForWriting(XlsTextOf(copy.v.bstrVal)));
            if (converted == nullptr) throw CAppErr(_com_error(E_OUTOFMEMORY), nullptr, kFunction);
            // From here to the assignment bstrVal dangles. Nothing may throw between the two
            // lines, or the destructor of copy would free the string twice.
            SysFreeString(copy.v.bstrVal);
            copy.v.bstrVal = converted;
        }
        m_xls.WriteCell(nTable, nRow, nColumn, info, &copy.v);
    });
}

HRESULT CXlsObj::RefAsRowColumn(BSTR bsCell, int* pRow, int* pColumn)
{
    static const char* const kFunction = "CXlsObj::RefAsRowColumn";
    return Guarded(kFunction, std::string(), [&] {
        if (pRow == nullptr) ThrowPointer("pRow", kFunction);
        if (pColumn == nullptr) ThrowPointer("pColumn", kFunction);
        // Parsed into locals, so a bad reference leaves the caller's two numbers untouched.
        int row = 0, column = 0;
        CXls::CellAsRowColumn(XlsTextOf(bsCell), row, column);
        *pRow = row;
        *pColumn = column;
    });
}

HRESULT CXlsObj::GetVersion(BSTR* pVersion)
{
    if (pVersion == nullptr) return E_POINTER;
    const std::string product = GetVersionInfo("\\StringFileInfo\\?\\ProductVersion");
    // Three lines: the product version, the date and time at which this source was compiled, and
    // the two fixed words in brackets.
    const std::string text = XlsFormat("%s\n%s\n(%s, %s)", product.c_str(), __DATE__ ", " __TIME__, "release", "mbcs");
    *pVersion = AllocText(dcs::AnsiToWide(text));
    return *pVersion ? S_OK : E_OUTOFMEMORY;
}

HRESULT CXlsObj::ClearAllText(BSTR bsFilter, VARIANT* pFileInfo)
{
    static const char* const kFunction = "CXlsObj::ClearAllText";
    return Guarded(kFunction, std::string(), [&] {
        if (pFileInfo == nullptr) ThrowPointer("pFileInfo", kFunction);
        XlsInfoField& info = InfoOf(pFileInfo, kFunction);
        std::u16string filter = XlsTextOf(bsFilter);
        // The filter gets the same conversion as a text given to WriteCell, so that it can match
        // what is stored.
        if (m_nCodePage != 0) filter = ForWriting(filter);
        m_xls.ClearAllText(info, filter);
    });
}

HRESULT CXlsObj::GetDimensionOfTable(int nTable, LONG* pFirstRow, LONG* pFirstColumn, LONG* pLastRow, LONG* pLastColumn,
                                     VARIANT* pFileInfo)
{
    static const char* const kFunction = "CXlsObj::GetDimensionOfTable";
    return Guarded(kFunction, std::string(), [&] {
        if (pFileInfo == nullptr) ThrowPointer("pFileInfo", kFunction);
        if (!pFirstRow || !pFirstColumn || !pLastRow || !pLastColumn)
            ThrowPointer("pFirstRow, pFirstColumn, pLastRow, pLastColumn", kFunction);
        XlsInfoField& info = InfoOf(pFileInfo, kFunction);
        // The two end values lie one behind the last used row and column: for used rows 2 to 5 the
        // caller gets 2 and 6.
        const XlsTableEntry& t = TableOf(nTable, info, kFunction);
        *pFirstRow = t.lFirstRow;
        *pFirstColumn = t.wFirstColumn;
        *pLastRow = t.lRowEnd;
        *pLastColumn = t.wColumnEnd;
    });
}

HRESULT CXlsObj::get_FileName(BSTR* pVal)
{
    if (pVal == nullptr) return E_POINTER;
    *pVal = AllocText(dcs::AnsiToWide(m_xls.GetFileName()));
    return *pVal ? S_OK : E_OUTOFMEMORY;
}

HRESULT CXlsObj::get_State(int* pVal)
{
    if (pVal == nullptr) return E_POINTER;
    *pVal = m_xls.GetState();
    return S_OK;
}

HRESULT CXlsObj::GetTableAsVariant(short nTableNo, VARIANT* vTableArray, VARIANT* pFileInfo)
{
    static const char* const kFunction = "CXlsObj::GetTableAsVariant";
    // Passes false for bSetErrorInfo, so a failure here reaches the caller as the HRESULT alone.
    return Guarded(
        kFunction, std::string(),
        [&] {
            if (pFileInfo == nullptr) ThrowPointer("pFileInfo", kFunction);
            if (vTableArray == nullptr) ThrowPointer("vTableArray", kFunction);
            XlsInfoField& info = InfoOf(pFileInfo, kFunction);
            // A file opened here is closed again, also when the table cannot be read.
            struct Closer {
                // opened is true only if the file was closed on entry and OpenRead succeeded; a
                // file the caller had open stays open. It must precede TableOf, which may scan the
                // file.
                CXls& xls;
                bool opened;
                ~Closer()
                {
                    if (opened) xls.Close();
                }
            } closer{m_xls, m_xls.GetState() == CXls::STATE_CLOSED && m_xls.OpenRead()};

            const XlsTableEntry& t = TableOf(nTableNo, info, kFunction);
            const ULONG columns = t.wColumnEnd;
            // A negative end would turn into a huge unsigned count, so it becomes 0 rows.
            const ULONG rows = t.lRowEnd > 0 ? static_cast<ULONG>(t.lRowEnd) : 0;
            // Both dimensions start at 0 and not at the first used cell, so array indexes equal
            // sheet indexes. Elements before the used area stay VT_EMPTY.
            const SAFEARRAYBOUND bounds[2] = {{columns, 0}, {rows, 0}};
            // Destroys the array with its elements if anything below throws.
            std::unique_ptr<SAFEARRAY, decltype(&SafeArrayDestroy)> array(SafeArrayCreate(VT_VARIANT, 2, bounds),
                                                                          &SafeArrayDestroy);
            if (!array) XlsThrow(XLSERR_NEW_FAILED, std::string(), kFunction);
            VARIANT* cells = nullptr;
            if (FAILED(SafeArrayAccessData(array.get(), reinterpret_cast<void**>(&cells))))
                XlsThrow(XLSERR_NEW_FAILED, std::string(), kFunction);
            for (ULONG c = t.wFirstColumn; c < columns; ++c) {
                // A negative first row would address memory before the array.
                for (LONG r = std::max<LONG>(t.lFirstRow, 0); r < t.lRowEnd; ++r) {
                    // The first dimension, the column, varies fastest in a SAFEARRAY: with 5
                    // columns, row 2 and column 3 give 3 + 2 * 5 = 13.
                    VARIANT& cell = cells[c + static_cast<std::size_t>(r) * columns];
                    try {
                        m_xls.ReadCell(nTableNo, r, static_cast<int>(c), info, &cell);
                        ConvertResultForReading(&cell);
                    } catch (...) {
                        // The cell holds the failure; the table goes on.
                        CBasicError err = CBasicError::FromCurrentException(
                            kFunction, CXls::RefAsString(r, static_cast<int>(c)).c_str());
                        err.AddToList();
                        // Frees a text that was read before its conversion failed; setting vt
                        // alone would leak it.
                        VariantClear(&cell);
                        cell.vt = VT_ERROR;
                        cell.scode = err.GetHResult();
                    }
                }
            }
            // The lock has to go before the caller gets the array, since a locked SAFEARRAY cannot
            // be destroyed.
            SafeArrayUnaccessData(array.get());
            vTableArray->vt = VT_ARRAY | VT_VARIANT;
            // Ownership moves to the caller's VARIANT, which stays untouched up to this point if
            // the call fails.
            vTableArray->parray = array.release();
        },
        false);
}
