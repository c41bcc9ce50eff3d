// Helpers of the spreadsheet tests: fixture copies in a scratch directory, python3-xlrd as the
// outside reader, and the error a call throws.
#pragma once

#include "platform/oleaut/OleAuto.h"
#include "platform/testkit/TestKit.h"
#include "support/xls/AppErr.h"
#include "support/xls/Xls.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace xlstest
{

// Lets a test compare two readers on the same file. A fixture is found by name or copied into a
// scratch directory, then read once through python3-xlrd and once through CXls. Both paths end in
// a CellValue, which compares and prints in test assertions, and Num and Text build expected
// values of the same type. Calls that should fail go through ErrorOf, which turns the thrown error
// into a value.
inline std::string FixturePath(const std::string& name)
{
    return std::string(DCS_TEST_DIR) + "/fixtures/" + name;
}

// A scratch directory, removed with its content.
class TempDir : public dcs::testkit::TempDir
{
  public:
    TempDir() : dcs::testkit::TempDir("xlstest") {}
    std::string Path(const std::string& name) const { return File(name); }
    // A copy of a fixture.
    std::string Copy(const std::string& fixture, const std::string& as = {}) const
    {
        const std::string to = Path(as.empty() ? fixture : as);
        // Overwriting lets a test copy the same fixture again for a fresh start. Changes to the
        // copy leave the fixture as it is.
        std::filesystem::copy_file(FixturePath(fixture), to, std::filesystem::copy_options::overwrite_existing);
        return to;
    }
};

inline std::vector<std::uint8_t> ReadAll(const std::string& path)
{
    // A file that cannot be opened gives an empty vector, so check the size before using the
    // content.
    std::ifstream f(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Runs a program (no shell) and gives its standard output; the exit code in *pStatus.
inline std::string RunCapture(const std::vector<std::string>& argv, int* pStatus = nullptr)
{
    const dcs::testkit::RunResult r = dcs::testkit::RunCapture(argv);
    if (pStatus) *pStatus = r.exitCode;
    return r.out;
}

// A cell value as both readers give it.
struct CellValue {
    // XlrdBook::At also uses VT_ERROR, for a sheet that does not exist.
    VARTYPE vt = VT_EMPTY; // VT_EMPTY, VT_R8 or VT_BSTR
    double number = 0;
    std::u16string text;
    bool operator==(const CellValue& o) const
    {
        // Numbers count only for VT_R8, and two NaNs are equal here, unlike with plain ==;
        // otherwise a NaN cell could never match between the readers.
        return vt == o.vt && (vt != VT_R8 || number == o.number || (number != number && o.number != o.number)) &&
               text == o.text;
    }
};
inline std::ostream& operator<<(std::ostream& os, const CellValue& v)
{
    if (v.vt == VT_R8) return os << "R8 " << v.number;
    if (v.vt == VT_BSTR) {
        os << "BSTR \"";
        // Characters outside ASCII print as a question mark, so two different texts can look alike
        // in a failure message.
        for (char16_t c : v.text)
            os << (c < 0x80 ? static_cast<char>(c) : '?');
        return os << '"';
    }
    return os << "EMPTY";
}

inline std::u16string FromUtf8Hex(const std::string& hex)
{
    std::string bytes;
    // A dash stands for empty text, because the reader of the dump splits at white space and could
    // not see an empty word.
    if (hex != "-")
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
            bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    std::u16string out;
    for (std::size_t i = 0; i < bytes.size();) {
        // The lead byte gives the sequence length, and each following byte adds six bits: C3 A4
        // gives 3 << 6 | 0x24 = 0xE4. The input has to be complete, well-formed UTF-8.
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        char32_t cp;
        int n;
        if (c < 0x80) {
            cp = c;
            n = 1;
        } else if ((c >> 5) == 6) {
            cp = c & 0x1F;
            n = 2;
        } else if ((c >> 4) == 14) {
            cp = c & 0x0F;
            n = 3;
        } else {
            cp = c & 0x07;
            n = 4;
        }
        for (int k = 1; k < n; ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(bytes[i + k]) & 0x3F);
        i += static_cast<std::size_t>(n);
        // Code points above 0xFFFF become a surrogate pair: 0x1F600 less 0x10000 is 0xF600, which
        // gives 0xD83D and 0xDE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

// What python3-xlrd reads: per worksheet, the cells that are not empty. Booleans and errors
// are kept as empty values (CXls reads no value from them).
struct XlrdBook {
    struct Sheet {
        int rows = 0, cols = 0;
        std::map<std::pair<int, int>, CellValue> cells;
    };
    std::vector<Sheet> sheets;
    bool ok = false;

    CellValue At(std::size_t sheet, int row, int col) const
    {
        // A missing sheet answers VT_ERROR, so it cannot pass for an empty cell, which answers
        // VT_EMPTY.
        if (sheet >= sheets.size()) return CellValue{VT_ERROR};
        auto it = sheets[sheet].cells.find({row, col});
        return it == sheets[sheet].cells.end() ? CellValue{} : it->second;
    }
};

inline XlrdBook ReadWithXlrd(const std::string& path)
{
    int status = -1;
    const std::string out =
        RunCapture({"/usr/bin/python3", std::string(DCS_TEST_DIR) + "/xlrd_dump.py", path}, &status);
    XlrdBook book;
    // Any exit code but 0 leaves ok false, so test it before trusting the cells.
    book.ok = status == 0;
    std::istringstream in(out);
    std::string kind;
    while (in >> kind) {
        // Sheets are stored in the order of their S lines; idx is read only to move past it. Each
        // S line must therefore come in sheet order and before the cells of that sheet.
        if (kind == "S") {
            XlrdBook::Sheet s;
            int idx;
            in >> idx >> s.rows >> s.cols;
            book.sheets.push_back(s);
            continue;
        }
        int si, r, c;
        in >> si >> r >> c;
        CellValue v;
        if (kind == "N") {
            // Read as a word and converted by strtod, which accepts "nan" and "inf" where stream
            // extraction of a double does not.
            std::string num;
            in >> num;
            v.vt = VT_R8;
            v.number = std::strtod(num.c_str(), nullptr);
        } else if (kind == "T") {
            std::string hex;
            in >> hex;
            v.vt = VT_BSTR;
            v.text = FromUtf8Hex(hex);
        } else {
            continue; // booleans and errors
        }
        book.sheets[static_cast<std::size_t>(si)].cells[{r, c}] = v;
    }
    return book;
}

// The value of a variant as the tests compare it.
inline CellValue ValueOf(const VARIANT& v)
{
    CellValue c;
    c.vt = v.vt;
    if (v.vt == VT_R8) c.number = v.dblVal;
    // The length comes from the BSTR, so embedded zero characters are kept. A null BSTR counts as
    // empty text.
    if (v.vt == VT_BSTR && v.bstrVal) c.text.assign(v.bstrVal, SysStringLen(v.bstrVal));
    return c;
}

// A VARIANT that frees what it holds.
struct Var : VARIANT {
    Var() { VariantInit(this); }
    explicit Var(double x)
    {
        vt = VT_R8;
        dblVal = x;
    }
    explicit Var(const std::u16string& s)
    {
        vt = VT_BSTR;
        bstrVal = SysAllocStringLen(s.data(), static_cast<UINT>(s.size()));
    }
    Var(const Var&) = delete;
    // The source is emptied after its fields are taken, so only one of the two frees the string.
    // Copying is deleted for the same reason.
    Var(Var&& o) noexcept : VARIANT(o) { VariantInit(&o); }
    ~Var() { VariantClear(this); }
};

inline CellValue ReadValue(CXls& xls, XlsInfoField& info, int table, int row, int col)
{
    // ValueOf copies the text before v is destroyed and frees it.
    Var v;
    xls.ReadCell(table, row, col, info, &v);
    return ValueOf(v);
}

// The error a call throws (nullopt when it throws none).
inline std::optional<_ERROR_INFO> ErrorOf(const std::function<void()>& call)
{
    // Only CBasicError is turned into a result; any other exception goes on to the test and fails
    // it.
    try {
        call();
    } catch (const CBasicError& e) {
        return e.GetErrorInfo();
    }
    return std::nullopt;
}

inline CellValue Num(double x)
{
    CellValue v;
    v.vt = VT_R8;
    v.number = x;
    return v;
}
inline CellValue Text(const std::u16string& s)
{
    CellValue v;
    v.vt = VT_BSTR;
    v.text = s;
    return v;
}

} // namespace xlstest
