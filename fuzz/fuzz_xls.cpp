// Fuzz target of the spreadsheet reader and writer: the input is taken as an Excel 97
// "Workbook" stream (in memory) and as an Excel 4 plain file, and goes through the cell index,
// reading every indexed cell, writing numbers and texts into them, and clearing texts.
// Failures must be error objects; nothing may crash, hang or write outside the stream.
//
// Seeds (fuzz/corpus/fuzz_xls): the "Workbook" streams of the spreadsheet fixtures and the
// plain Excel 4 fixture, and inputs that once found faults (scripts/make_xls_fuzz_seeds.py).
#include "platform/oleaut/OleAuto.h"
#include "platform/storage/Storage.h"
#include "support/xls/AppErr.h"
#include "support/xls/Xls.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

void Exercise(CXls& xls, std::uint8_t seed)
{
    XlsInfoField info;
    try {
        xls.ScanFile(info);
    } catch (const CBasicError&) {
        // what was indexed is used below
    }
    VARIANT v;
    VariantInit(&v);
    int budget = 300;
    for (std::size_t t = 0; t < info.tables.size() && budget > 0; ++t) {
        const XlsTableEntry& table = info.tables[t];
        // The corners of the used range, then the indexed cells.
        for (const auto& rc : {std::pair<LONG, LONG>{table.lFirstRow, table.wFirstColumn},
                               std::pair<LONG, LONG>{table.lRowEnd - 1, table.wColumnEnd - 1}}) {
            try {
                xls.ReadCell(static_cast<int>(t), rc.first, static_cast<int>(rc.second), info, &v);
            } catch (const CBasicError&) {
            }
            VariantClear(&v);
        }
        const auto cells = table.Cells(); // a copy: writes may not change the index, but be safe
        for (const auto& cell : cells) {
            if (--budget <= 0) break;
            const int row = XlsTableEntry::RowOf(cell);
            const int col = XlsTableEntry::ColumnOf(cell);
            try {
                xls.ReadCell(static_cast<int>(t), row, col, info, &v);
            } catch (const CBasicError&) {
            }
            VariantClear(&v);
            // A number or a text, by the seed and the cell.
            if (((seed + row + col) & 1) == 0) {
                v.vt = VT_R8;
                v.dblVal = (seed & 2) ? 1.5 : 600000000.5;
            } else {
                v.vt = VT_BSTR;
                v.bstrVal = SysAllocString((seed & 4) ? u"Zähler \u0100\U0001F600" : u"Text");
            }
            try {
                xls.WriteCell(static_cast<int>(t), row, col, info, &v);
            } catch (const CBasicError&) {
            }
            VariantClear(&v);
        }
    }
    if (seed & 8) {
        try {
            xls.ClearAllText(info, (seed & 16) ? u"" : u"e");
        } catch (const CBasicError&) {
        }
    }
}

std::string ScratchFile()
{
    char name[64];
    std::snprintf(name, sizeof name, "fuzz_xls_%d.xls", static_cast<int>(::getpid()));
    return name;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const bool initialised = (CAppErr::InitLibrary(nullptr), true);
    (void)initialised;
    const std::uint8_t seed = size ? data[size - 1] : 0;

    // As a "Workbook" stream.
    {
        IStream* stream = nullptr;
        if (SUCCEEDED(CreateStreamOnBytes(std::vector<BYTE>(data, data + size), &stream))) {
            CXls xls;
            xls.AttachStream(stream, CXls::STATE_WRITE);
            stream->Release();
            Exercise(xls, seed);
        }
    }
    // As a plain file.
    {
        static const std::string path = ScratchFile();
        if (FILE* f = std::fopen(path.c_str(), "wb")) {
            if (size) std::fwrite(data, 1, size, f);
            std::fclose(f);
            CXls xls;
            xls.SetFileName(path);
            Exercise(xls, seed);
            xls.Close();
        }
    }
    return 0;
}
