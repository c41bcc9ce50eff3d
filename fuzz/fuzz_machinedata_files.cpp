// Cell names and CSV result files from outside: the first byte picks the work. Names go through
// CRef and CRefRange (every failure must be an application error); file bytes become a
// History.csv that is opened, read cell by cell and as a range, written in place and at another
// length, appended to and cut to its newest lines (a limit of 1 kB).
#include "collection/core/Ini.h"
#include "collection/machinedata/Csv.h"
#include "collection/machinedata/XlsRef.h"
#include "foundation/BasicError.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace
{

CIni& Settings()
{
    static CIni* s_pIni = [] {
        CBasicError().InitTexts();
        CBasicError::GetModuleInfo().nMaxLenOfErrorList = 10;
        return new CIni;
    }();
    return *s_pIni;
}

const std::string& File()
{
    static const std::string s_file = [] {
        char tmpl[] = "/tmp/fuzz_machinedata_XXXXXX";
        if (::mkdtemp(tmpl) == nullptr) std::abort();
        return std::string(tmpl) + "/History.csv";
    }();
    return s_file;
}

void Names(const std::string& text)
{
    try {
        const CRef ref(text);
        if (CRef(ref.GetName()) != ref) std::abort();
    } catch (const CBasicError&) {
    }
    try {
        const CRefRange range(text);
        if (range.m_nCount == 0 || !range.Contains(range.GetRef(range.m_nCount - 1))) std::abort();
    } catch (const CBasicError&) {
    }
}

void CsvFile(const std::string& bytes, std::uint8_t flags)
{
    FILE* f = std::fopen(File().c_str(), "wb");
    if (f == nullptr) return;
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    Settings().m_nMaxFileSize = (flags & 1) ? 1 : 0;
    CCsv csv;
    csv.Init(File(), tagValueLocation(LOC_HISTORY, "M01", 1, ""));
    std::string text;
    const CRef cells[] = {CRef(8, 1), CRef(0, 0), CRef(12, 2), CRef(20, 198), CRef(3, 0)};
    for (const CRef& cell : cells)
        csv.RdSingleText(cell, text);
    tagZarvoVARIANT value;
    csv.RdRange(CRefRange("A10-C14"), value);
    try {
        csv.WrCell((flags & 2) ? "a much longer text than before" : "x", CRef(9, 1 + (flags >> 4)));
    } catch (const CBasicError&) {
    }
    try {
        csv.AppendToBuffer(bytes.substr(0, 200));
    } catch (const CBasicError&) {
    }
    csv.WriteBuffer();
    if (flags & 4) csv.AdjustSize();
    std::string all;
    try {
        csv.GetCompleteFile(all);
    } catch (const CBasicError&) {
    }
    CBasicError::ClearErrorList();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) return 0;
    Settings();
    const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    if (data[0] & 0x80)
        CsvFile(rest, data[0]);
    else
        Names(rest);
    return 0;
}
