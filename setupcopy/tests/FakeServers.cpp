/*
 * Provides in-process fakes of the spreadsheet, HMI text and preset definition COM servers.
 * RegisterFakes enters them under their ProgIDs, so code that creates its objects by ProgID gets
 * these classes. Tests put texts, presets and forced failures into the shared FakeWorld, and the
 * fakes answer from it and record calls there. Spreadsheets are plain text files instead: FakeXls
 * loads one on opening and writes it back on closing, and tests can use ReadWorkbook and
 * WriteWorkbook on the same files. ResetWorld clears the shared state between tests but touches
 * neither files nor registrations.
 */
#include "setupcopy/tests/TestSupport.h"

#include "platform/oleaut/CodePage.h"
#include "platform/win/Files.h"
#include "platform/win/Paths.h"

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace sctest
{

FakeWorld& World()
{
    // The object is created on first use and not deleted, so fakes that are released while the
    // program ends can still reach it.
    static FakeWorld* world = new FakeWorld;
    return *world;
}

// Keeps the lock for the whole reset, so the text and preset fakes, which take the same lock, do
// not see a half-cleared state.
void ResetWorld()
{
    FakeWorld& w = World();
    std::lock_guard<std::mutex> guard(w.lock);
    w.texts.clear();
    w.presets.clear();
    w.strPresetMdbs.clear();
    w.hrGetPresetsList = S_OK;
    w.badCells.clear();
    w.textInits.clear();
    w.defsInits.clear();
    w.nGetPresetsList = 0;
    w.nWriteCell = 0;
    w.nReadCell = 0;
}

// Turns zero-based numbers into a cell name: row 0, column 0 is "A1", and row 11, column 27 is
// "AB12", since 27 / 26 = 1 gives "A" and 27 % 26 = 1 gives "B". RefAsRowColumn is the reverse.
std::string CellName(int nRow, int nColumn)
{
    const unsigned c = static_cast<unsigned short>(nColumn);
    std::string name;
    if (c / 26) name += static_cast<char>(64 + c / 26);
    name += static_cast<char>(65 + c % 26);
    return name + std::to_string(static_cast<unsigned short>(nRow) + 1);
}

// One line is one cell: table, row, column, kind and value, separated by tabs. If a position
// occurs twice, the later line wins. A file that cannot be opened yields an empty workbook and no
// error, so FakeXls::Open tests for the file itself.
Workbook ReadWorkbook(const std::string& strPath)
{
    Workbook book;
    std::ifstream in(dcs::win::ToNativePath(strPath), std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string t, r, c, kind, value;
        // Lines with fewer than four fields are skipped. The value is read separately up to the
        // end of the line, so it may be empty or contain tabs.
        if (!std::getline(fields, t, '\t') || !std::getline(fields, r, '\t') || !std::getline(fields, c, '\t') ||
            !std::getline(fields, kind, '\t'))
            continue;
        std::getline(fields, value);
        Cell cell;
        cell.bText = kind == "S";
        if (cell.bText)
            cell.strText = dcs::Utf8ToUtf16(value);
        else
            cell.dValue = std::strtod(value.c_str(), nullptr);
        book[{std::atoi(t.c_str()), std::atoi(r.c_str()), std::atoi(c.c_str())}] = cell;
    }
    return book;
}

// Replaces the whole file in the format ReadWorkbook expects. Because a cell takes one line, its
// text must not contain a line break.
void WriteWorkbook(const std::string& strPath, const Workbook& book)
{
    std::ofstream out(dcs::win::ToNativePath(strPath), std::ios::binary | std::ios::trunc);
    for (const auto& [key, cell] : book) {
        out << std::get<0>(key) << '\t' << std::get<1>(key) << '\t' << std::get<2>(key) << '\t';
        if (cell.bText)
            out << "S\t" << dcs::Utf16ToUtf8(cell.strText) << '\n';
        else
            out << "N\t" << cell.dValue << '\n';
    }
}

namespace
{

// The interfaces derive from IDispatch, so a fake must define these four methods before it can be
// instantiated. Late binding is not offered: callers have to use the interface methods directly.
#define SCTEST_NO_DISPATCH                                                                                             \
    HRESULT GetTypeInfoCount(UINT* p) override                                                                         \
    {                                                                                                                  \
        if (p) *p = 0;                                                                                                 \
        return S_OK;                                                                                                   \
    }                                                                                                                  \
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override                                                              \
    {                                                                                                                  \
        return E_NOTIMPL;                                                                                              \
    }                                                                                                                  \
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override                                             \
    {                                                                                                                  \
        return E_NOTIMPL;                                                                                              \
    }                                                                                                                  \
    HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override                      \
    {                                                                                                                  \
        return E_NOTIMPL;                                                                                              \
    }

// The literals do not fit a signed 32-bit value, hence the casts. Their top bit is set, so FAILED
// is true for them.
constexpr HRESULT kXlsCellNotFound = static_cast<HRESULT>(0x8004020B);
constexpr HRESULT kXlsAddress = static_cast<HRESULT>(0x8004020E);
constexpr HRESULT kXlsNoInit = static_cast<HRESULT>(0x8004020C);

// Works on a copy of the workbook in memory. After OpenRead or OpenWrite it stays loaded over
// several calls until Close; a cell call on a closed object opens the file, does its work and
// closes it again.
class FakeXls final : public dcs::com::ComObject<FakeXls, IXlsObj>
{
  public:
    SCTEST_NO_DISPATCH

    HRESULT Init(BSTR sFileName, VARIANT* pvFileInfo, LONG, LONG) override
    {
        if (!pvFileInfo) return E_POINTER;
        // Must come before m_file changes: Close writes the loaded cells to the file named there,
        // which is still the previous one.
        Close();
        m_file = _bstr_t(sFileName, true).str();
        m_bInit = true;
        return S_OK;
    }
    // Reading and writing are opened alike, so Close writes the file back after OpenRead too.
    HRESULT OpenRead() override { return Open(); }
    HRESULT OpenWrite() override { return Open(); }
    HRESULT Close() override
    {
        // Saving happens only here. On an object that is not open this does nothing, so repeated
        // calls are harmless, and the file name is kept for opening again.
        if (m_bOpen) WriteWorkbook(m_file, m_book);
        m_bOpen = false;
        return S_OK;
    }
    HRESULT ReadCell(int nTable, int nRow, int nColumn, VARIANT* pFileInfo, VARIANT* pResult) override
    {
        if (!pFileInfo || !pResult) return E_POINTER;
        // Remembers whether this call has to open the workbook. If the caller opened it before, it
        // must stay open at the end, so that a series of calls does not load and save the file
        // each time.
        const bool bOpened = !m_bOpen;
        if (HRESULT hr = Open(); FAILED(hr)) return hr;
        World().nReadCell++;
        // Initialises without freeing, so the caller must not pass a VARIANT that still owns
        // something. A position without a cell stays VT_EMPTY and is still a success; a returned
        // string belongs to the caller.
        VariantInit(pResult);
        auto it = m_book.find({nTable, nRow, nColumn});
        if (it != m_book.end()) {
            if (it->second.bText) {
                pResult->vt = VT_BSTR;
                pResult->bstrVal =
                    SysAllocStringLen(it->second.strText.data(), static_cast<UINT>(it->second.strText.size()));
            } else {
                pResult->vt = VT_R8;
                pResult->dblVal = it->second.dValue;
            }
        }
        if (bOpened) Close();
        return S_OK;
    }
    HRESULT RefAsString(int nRow, int nColumn, BSTR* pRef) override
    {
        if (!pRef) return E_POINTER;
        *pRef = _bstr_t(CellName(nRow, nColumn).c_str()).copy();
        return S_OK;
    }
    HRESULT WriteCell(int nTable, int nRow, int nColumn, VARIANT* pFileInfo, VARIANT* pNewVal) override
    {
        if (!pFileInfo || !pNewVal) return E_POINTER;
        // Lets a test make chosen cells fail by name, such as "B5". The test comes before opening
        // and counting, so such a call neither loads the file nor shows up in nWriteCell.
        if (World().badCells.count(CellName(nRow, nColumn))) return kXlsCellNotFound;
        if (nRow < 0 || nColumn < 0) return kXlsAddress;
        const bool bOpened = !m_bOpen;
        if (HRESULT hr = Open(); FAILED(hr)) return hr;
        World().nWriteCell++;
        auto it = m_book.find({nTable, nRow, nColumn});
        // Only existing cells can be written, so a test's workbook must already contain each
        // target cell.
        if (it == m_book.end()) return kXlsCellNotFound;
        Cell& cell = it->second;
        if (cell.bText) {
            // The kind of a cell is fixed: a text cell takes only a string, while a number cell
            // takes whatever converts to a double.
            if (pNewVal->vt != VT_BSTR) return static_cast<HRESULT>(0x8004020F);
            std::u16string text(pNewVal->bstrVal ? pNewVal->bstrVal : u"");
            // The text keeps the length the cell had. In a cell of five characters "AB" gets three
            // blanks added, and "ABCDEFG" is cut to "ABCDE".
            text.resize(cell.strText.size(), u' ');
            cell.strText = text;
        } else {
            // ChangeType throws if the value cannot be converted; the caller then gets that error
            // code and the cell keeps its old number.
            try {
                _variant_t v(*pNewVal);
                v.ChangeType(VT_R8);
                cell.dValue = v.dblVal;
            } catch (const _com_error& e) {
                return e.Error();
            }
        }
        if (bOpened) Close();
        return S_OK;
    }
    HRESULT RefAsRowColumn(BSTR bsCell, int* pRow, int* pColumn) override
    {
        if (!pRow || !pColumn) return E_POINTER;
        std::string name = _bstr_t(bsCell, true).str();
        for (char& c : name)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        // The shortest valid name is one letter and one digit, and the test also makes the access
        // to name[1] below valid.
        if (name.size() < 2 || !std::isalpha(static_cast<unsigned char>(name[0]))) return kXlsAddress;
        size_t pos = 1;
        int column = name[0] - 'A';
        if (std::isalpha(static_cast<unsigned char>(name[1]))) {
            // 1729 is 26 * 65 + 65 - 26, which makes "AA" column 26, the one after "Z". For "AB12"
            // the result is 26 * 65 + 66 - 1729 = 27, and the row is 12 - 1 = 11.
            column = 26 * name[0] + name[1] - 1729;
            pos = 2;
        } else if (!std::isdigit(static_cast<unsigned char>(name[1]))) {
            return kXlsAddress;
        }
        *pRow = std::atoi(name.c_str() + pos) - 1;
        *pColumn = column;
        return S_OK;
    }
    HRESULT GetVersion(BSTR* pVersion) override
    {
        *pVersion = _bstr_t("fake").copy();
        return S_OK;
    }
    HRESULT ClearAllText(BSTR bsFilter, VARIANT* pFileInfo) override
    {
        if (!pFileInfo) return E_POINTER;
        const bool bOpened = !m_bOpen;
        if (HRESULT hr = Open(); FAILED(hr)) return hr;
        // An empty or null filter is found in any text, so it blanks all text cells. Matching
        // cells are filled with blanks instead of emptied, as WriteCell takes the permitted length
        // from the present text.
        const std::u16string filter(bsFilter ? bsFilter : u"");
        for (auto& [key, cell] : m_book)
            if (cell.bText && cell.strText.find(filter) != std::u16string::npos)
                cell.strText.assign(cell.strText.size(), u' ');
        if (bOpened) Close();
        return S_OK;
    }
    HRESULT GetDimensionOfTable(int nTable, LONG* pFirstRow, LONG* pFirstColumn, LONG* pLastRow, LONG* pLastColumn,
                                VARIANT* pFileInfo) override
    {
        if (!pFileInfo || !pFirstRow || !pFirstColumn || !pLastRow || !pLastColumn) return E_POINTER;
        const bool bOpened = !m_bOpen;
        if (HRESULT hr = Open(); FAILED(hr)) return hr;
        bool bAny = false;
        LONG r0 = 0, c0 = 0, r1 = 0, c1 = 0;
        for (const auto& [key, cell] : m_book) {
            if (std::get<0>(key) != nTable) continue;
            const LONG r = std::get<1>(key), c = std::get<2>(key);
            // The first cell of the table sets all four limits; starting from 0 would pull the
            // first row and column down to 0. The last row and column lie one past the end: cells
            // in rows 2 to 5 give 2 and 6.
            if (!bAny) {
                r0 = r, c0 = c, r1 = r + 1, c1 = c + 1;
                bAny = true;
            }
            r0 = std::min(r0, r), c0 = std::min(c0, c), r1 = std::max(r1, r + 1), c1 = std::max(c1, c + 1);
        }
        if (bOpened) Close();
        // A table without cells is an error, and the output values are then left untouched.
        if (!bAny) return kXlsAddress;
        *pFirstRow = r0, *pFirstColumn = c0, *pLastRow = r1, *pLastColumn = c1;
        return S_OK;
    }
    HRESULT get_FileName(BSTR* pVal) override
    {
        *pVal = _bstr_t(m_file.c_str()).copy();
        return S_OK;
    }
    HRESULT get_State(int* pVal) override
    {
        *pVal = m_bOpen ? 2 : 0;
        return S_OK;
    }
    HRESULT GetTableAsVariant(short, VARIANT*, VARIANT*) override { return E_NOTIMPL; }

    // Saves the cells if the last reference goes away without a Close.
    ~FakeXls() { Close(); }

  private:
    // Does nothing when already open, so methods can call it without losing unsaved changes.
    // Otherwise it reads the file anew and sees what a test has changed there in the meantime.
    HRESULT Open()
    {
        if (!m_bInit) return kXlsNoInit;
        if (m_bOpen) return S_OK;
        if (!dcs::win::FileExists(m_file)) return static_cast<HRESULT>(0x80040203);
        m_book = ReadWorkbook(m_file);
        m_bOpen = true;
        return S_OK;
    }

    std::string m_file;
    bool m_bInit = false;
    bool m_bOpen = false;
    // Current only while m_bOpen is true; after Close it keeps old cells until the next Open
    // replaces them.
    Workbook m_book;
};

// Looks texts up in the shared world by language and key, so a test can change them while the
// object lives. Open and Close have no effect; only Init is required before GetText.
class FakeVisuText final : public dcs::com::ComObject<FakeVisuText, IVisuTextObj>
{
  public:
    SCTEST_NO_DISPATCH

    HRESULT Init(BSTR bsDBName) override
    {
        std::lock_guard<std::mutex> guard(World().lock);
        World().textInits.push_back(_bstr_t(bsDBName, true).str());
        m_bInit = true;
        return S_OK;
    }
    HRESULT GetText(LONG lcid, BSTR bsKey, LONG, BSTR* pbsText) override
    {
        if (!m_bInit) return static_cast<HRESULT>(0x80040208);
        std::lock_guard<std::mutex> guard(World().lock);
        const std::u16string key(bsKey ? bsKey : u"");
        auto lang = World().texts.find(lcid);
        // An unknown language and an unknown key give the same code, so the caller cannot tell
        // them apart.
        if (lang == World().texts.end()) return HR_TEXT_ADDRESS_UNKNOWN;
        auto it = lang->second.find(key);
        if (it == lang->second.end()) return HR_TEXT_ADDRESS_UNKNOWN;
        *pbsText = SysAllocStringLen(it->second.data(), static_cast<UINT>(it->second.size()));
        return S_OK;
    }
    HRESULT GetVersion(BSTR* p) override
    {
        *p = _bstr_t("fake").copy();
        return S_OK;
    }
    HRESULT Open() override { return S_OK; }
    HRESULT Close() override { return S_OK; }

  private:
    bool m_bInit = false;
};

// Keeps no state of its own. Init only records the path for the tests, and the lists are available
// without it.
class FakePresetDefs final : public dcs::com::ComObject<FakePresetDefs, IPresetDefs>
{
  public:
    SCTEST_NO_DISPATCH

    HRESULT Init(BSTR path, LONG) override
    {
        std::lock_guard<std::mutex> guard(World().lock);
        World().defsInits.push_back(_bstr_t(path, true).str());
        return S_OK;
    }
    HRESULT GetPresetsList(BSTR bsMachineType, VARIANT* pResult) override
    {
        if (!pResult) return E_POINTER;
        VariantInit(pResult);
        std::lock_guard<std::mutex> guard(World().lock);
        // Counted before the failure checks, so calls that end in an error are included.
        World().nGetPresetsList++;
        // A failure set by the test goes first and applies to any machine type, known or not.
        if (FAILED(World().hrGetPresetsList)) return World().hrGetPresetsList;
        auto it = World().presets.find(_bstr_t(bsMachineType, true).str());
        if (it == World().presets.end()) return HR_PRESETS_UNKNOWN_MACHINE_TYPE;
        const std::vector<Preset>& list = it->second;
        // Ten fields by number of presets, both counted from 0. The first index selects the field
        // and the second the preset; an empty list gives a second dimension without elements.
        SAFEARRAYBOUND bounds[2] = {{10, 0}, {static_cast<ULONG>(list.size()), 0}};
        SAFEARRAY* psa = SafeArrayCreate(VT_VARIANT, 2, bounds);
        for (LONG j = 0; j < static_cast<LONG>(list.size()); ++j) {
            const Preset& p = list[static_cast<size_t>(j)];
            _variant_t fields[10];
            // VARIANT_BOOL uses -1 for true, not 1.
            fields[0] = _variant_t(static_cast<short>(p.bBit ? -1 : 0), VT_BOOL);
            fields[1] = _variant_t(p.nOffset);
            fields[2] = _variant_t(p.nType);
            fields[3] = _variant_t(p.nPlace);
            fields[4] = _variant_t(_bstr_t(it->first.c_str()));
            fields[5] = _variant_t(_bstr_t("C:\\Mira2000\\ZarvoDefs\\Presets.mdb"));
            fields[6] = _variant_t(_bstr_t(p.page.c_str()));
            fields[7] = _variant_t(_bstr_t(p.text.c_str()));
            fields[8] = _variant_t(_bstr_t(p.var.c_str()));
            fields[9] = _variant_t(p.nCategory);
            for (LONG i = 0; i < 10; ++i) {
                LONG idx[2] = {i, j};
                // SafeArrayPutElement stores a copy, so the local fields can release their strings
                // at the end of each round.
                SafeArrayPutElement(psa, idx, &fields[i]);
            }
        }
        // Hands the array over to the caller, who frees it together with the VARIANT.
        pResult->vt = VT_ARRAY | VT_VARIANT;
        pResult->parray = psa;
        return S_OK;
    }
    HRESULT GetVersion(BSTR* p) override
    {
        *p = _bstr_t("fake").copy();
        return S_OK;
    }
    HRESULT GetListOfPresetMDBs(BSTR* bsMDBs) override
    {
        if (!bsMDBs) return E_POINTER;
        std::lock_guard<std::mutex> guard(World().lock);
        *bsMDBs = _bstr_t(World().strPresetMdbs.c_str()).copy();
        return S_OK;
    }
};

// Gives each fake class a plain function with the same signature, whose address RegisterFakes can
// pass on.
template <class T> HRESULT Create(IUnknown* outer, REFIID riid, void** ppv)
{
    return T::CreateObject(outer, riid, ppv);
}

constexpr CLSID kClsidXls = dcs::GuidFromLiteral("{08C8BB05-C3A5-11D5-A055-00A0C9E77613}");
constexpr CLSID kClsidText = dcs::GuidFromLiteral("{2D6974A3-9C55-11D5-A02A-00A0C9E77613}");
constexpr CLSID kClsidDefs = dcs::GuidFromLiteral("{94197E9D-A694-11D5-A034-00A0C9E77613}");

} // namespace

// Has to run before the code under test creates its objects. Each class id is entered with the
// ProgID that production code uses, as CWork::CreateObjects does for the first two.
void RegisterFakes()
{
    dcs::com::RegisterBuiltinClass(kClsidXls, &Create<FakeXls>, dcs::com::ThreadingModel::Both, PROGID_XLSOBJ);
    dcs::com::RegisterBuiltinClass(kClsidText, &Create<FakeVisuText>, dcs::com::ThreadingModel::Both,
                                   PROGID_VISUTEXTOBJ);
    dcs::com::RegisterBuiltinClass(kClsidDefs, &Create<FakePresetDefs>, dcs::com::ThreadingModel::Both,
                                   PROGID_PRESETDEFS);
}

// Removes the same three class ids that RegisterFakes enters; a class added there needs its line
// here as well.
void UnregisterFakes()
{
    dcs::com::UnregisterBuiltinClass(kClsidXls);
    dcs::com::UnregisterBuiltinClass(kClsidText);
    dcs::com::UnregisterBuiltinClass(kClsidDefs);
}

} // namespace sctest
