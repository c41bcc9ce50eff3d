// Writes spreadsheet files for tests and benchmarks: BIFF8 workbooks (a "Workbook" stream in a
// compound file, with globals, XF records, BOUNDSHEET records, a shared string table split into
// CONTINUE records as Excel splits it, and worksheets) and BIFF4 worksheets as plain files.
// Records can also be given raw, so that a test can build exactly the layout it needs.
#pragma once

#include "platform/storage/tests/CfbBuilder.h"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace xlstest
{

using Bytes = std::vector<std::uint8_t>;

// Builds spreadsheet bytes from the bottom up: small functions append little-endian fields to a
// byte vector, and AddRecord wraps them as type, length and data. A Sheet collects finished cell
// records in call order and widens its used range as it goes. WorkbookBuilder then joins globals
// and sheets into one stream, works out where each sheet begins, and puts the stream into a
// compound file. Text cells refer to the shared strings by the index that AddString returned.
inline void Add16(Bytes& b, std::uint32_t v)
{
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}
inline void Add32(Bytes& b, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
inline void AddDouble(Bytes& b, double x)
{
    // The bit pattern goes through an integer, so the low byte comes first whatever the byte order
    // of the host: 1.0 gives 00 00 00 00 00 00 F0 3F.
    std::uint64_t u;
    std::memcpy(&u, &x, sizeof u);
    Add32(b, static_cast<std::uint32_t>(u));
    Add32(b, static_cast<std::uint32_t>(u >> 32));
}
inline void AddRecord(Bytes& out, std::uint16_t type, const Bytes& data)
{
    // The length counts the data alone, without these four header bytes: an empty 0x000A record is
    // 0A 00 00 00. It has 16 bits, so longer data must be split by the caller, as SplitSst does.
    Add16(out, type);
    Add16(out, static_cast<std::uint32_t>(data.size()));
    out.insert(out.end(), data.begin(), data.end());
}
inline bool IsWide(const std::u16string& s)
{
    for (char16_t c : s)
        if (c > 0xFF) return true;
    return false;
}
// count, option byte, characters (8-bit when every character fits).
inline void AddUnicode(Bytes& b, const std::u16string& s, int countBytes)
{
    // The count is in characters, not bytes. One byte holds up to 255; any countBytes other than 1
    // gives a 16-bit count.
    if (countBytes == 1)
        b.push_back(static_cast<std::uint8_t>(s.size()));
    else
        Add16(b, static_cast<std::uint32_t>(s.size()));
    // One character above 0xFF makes the whole string 16-bit: U+0041 U+03B2 with a 16-bit count
    // gives 02 00 01 41 00 B2 03.
    const bool wide = IsWide(s);
    b.push_back(wide ? 1 : 0);
    for (char16_t c : s) {
        if (wide)
            Add16(b, c);
        else
            b.push_back(static_cast<std::uint8_t>(c));
    }
}

// The SST record and its CONTINUE records, split as Excel does: a string header never goes
// over a record end; characters do, and their continuation begins with an option byte.
inline std::vector<Bytes> SplitSst(const std::vector<std::u16string>& strings, std::size_t limit = 8224)
{
    std::vector<Bytes> recs(1);
    // Total and distinct count are the same number, because the list is written as it stands,
    // duplicates included.
    Add32(recs[0], static_cast<std::uint32_t>(strings.size()));
    Add32(recs[0], static_cast<std::uint32_t>(strings.size()));
    for (const auto& s : strings) {
        const bool wide = IsWide(s);
        const std::size_t w = wide ? 2 : 1;
        // A header needs at least one character of its string beside it. At 8220 bytes an 8-bit
        // string still starts here (8220 + 3 + 1 = 8224), while a 16-bit one opens a new record
        // (8225).
        if (recs.back().size() + 3 + (s.empty() ? 0 : w) > limit) recs.emplace_back();
        Add16(recs.back(), static_cast<std::uint32_t>(s.size()));
        recs.back().push_back(wide ? 1 : 0);
        std::size_t i = 0;
        while (i < s.size()) {
            // Whole characters only: with one byte left, a 16-bit string has room 0 and that byte
            // stays unused.
            const std::size_t room = (limit - recs.back().size()) / w;
            // No character is consumed here. The loop runs again on a record holding just the
            // option byte, with room for 8223 8-bit or 4111 16-bit characters. limit must have
            // space for that byte and one character, or the loop would not advance.
            if (room == 0) {
                recs.emplace_back();
                recs.back().push_back(wide ? 1 : 0);
                continue;
            }
            for (std::size_t n = 0; n < room && i < s.size(); ++n, ++i) {
                if (wide)
                    Add16(recs.back(), s[i]);
                else
                    recs.back().push_back(static_cast<std::uint8_t>(s[i]));
            }
        }
    }
    return recs;
}

struct Sheet {
    std::u16string name;
    std::uint16_t sheetType = 0x0010; // 0x0020 chart
    Bytes cells;                      // records after DIMENSIONS
    // The first row and column are inclusive, the ends exclusive.
    std::uint32_t firstRow = 0, rowEnd = 0;
    std::uint16_t firstCol = 0, colEnd = 0;
    bool explicitDims = false;

    void Grow(std::uint32_t r, std::uint32_t c)
    {
        if (explicitDims) return;
        // Both ends are zero only before the first cell, which then sets the start; otherwise the
        // minimum below would stay 0. Cells (4,2) and (1,6) give rows 1 to 5 and columns 2 to 7,
        // ends excluded.
        if (rowEnd == 0 && colEnd == 0) {
            firstRow = r;
            firstCol = static_cast<std::uint16_t>(c);
        }
        firstRow = std::min(firstRow, r);
        firstCol = static_cast<std::uint16_t>(std::min<std::uint32_t>(firstCol, c));
        rowEnd = std::max(rowEnd, r + 1);
        colEnd = static_cast<std::uint16_t>(std::max<std::uint32_t>(colEnd, c + 1));
    }
    // Fixes the range by hand. Cells added later no longer widen it, so a test can declare a range
    // that disagrees with its cells.
    void Dimensions(std::uint32_t r0, std::uint32_t r1, std::uint16_t c0, std::uint16_t c1)
    {
        firstRow = r0;
        rowEnd = r1;
        firstCol = c0;
        colEnd = c1;
        explicitDims = true;
    }
    void Number(std::uint16_t r, std::uint16_t c, double x)
    {
        Bytes d;
        Add16(d, r);
        Add16(d, c);
        // 15 is the XF index: Globals writes 16 XF records, and the last is the one for cells.
        Add16(d, 15);
        AddDouble(d, x);
        AddRecord(cells, 0x0203, d);
        Grow(r, c);
    }
    void Rk(std::uint16_t r, std::uint16_t c, std::uint32_t rk)
    {
        Bytes d;
        Add16(d, r);
        Add16(d, c);
        Add16(d, 15);
        Add32(d, rk);
        AddRecord(cells, 0x027E, d);
        Grow(r, c);
    }
    // One record for neighbouring cells of a row. rks needs at least one value, since the last
    // column is c0 + count - 1: three values from column 2 end at column 4.
    void MulRk(std::uint16_t r, std::uint16_t c0, const std::vector<std::uint32_t>& rks)
    {
        Bytes d;
        Add16(d, r);
        Add16(d, c0);
        for (std::uint32_t rk : rks) {
            Add16(d, 15);
            Add32(d, rk);
        }
        Add16(d, static_cast<std::uint32_t>(c0 + rks.size() - 1));
        AddRecord(cells, 0x00BD, d);
        Grow(r, c0);
        Grow(r, static_cast<std::uint32_t>(c0 + rks.size() - 1));
    }
    // The cell holds no text, only the position in the shared strings.
    void Sst(std::uint16_t r, std::uint16_t c, std::uint32_t index)
    {
        Bytes d;
        Add16(d, r);
        Add16(d, c);
        Add16(d, 15);
        Add32(d, index);
        AddRecord(cells, 0x00FD, d);
        Grow(r, c);
    }
    // BIFF8 LABEL (count, option byte, characters).
    void Label8(std::uint16_t r, std::uint16_t c, const std::u16string& text)
    {
        Bytes d;
        Add16(d, r);
        Add16(d, c);
        Add16(d, 15);
        AddUnicode(d, text, 2);
        AddRecord(cells, 0x0204, d);
        Grow(r, c);
    }
    void Blank(std::uint16_t r, std::uint16_t c)
    {
        Bytes d;
        Add16(d, r);
        Add16(d, c);
        Add16(d, 15);
        AddRecord(cells, 0x0201, d);
        Grow(r, c);
    }
    // Leaves the used range alone, so a raw cell counts in it only through Dimensions or other
    // cells.
    void Raw(std::uint16_t type, const Bytes& data) { AddRecord(cells, type, data); }
};

class WorkbookBuilder
{
  public:
    std::vector<std::u16string> strings; // the shared strings
    std::vector<Bytes> rawSst;           // when not empty: the SST and CONTINUE data as given
    std::vector<Sheet> sheets;
    std::size_t padTo = 0; // the stream is padded with zero bytes to this size (as Excel pads to 4096)

    // Equal texts get entries of their own; no lookup is made.
    std::uint32_t AddString(const std::u16string& s)
    {
        strings.push_back(s);
        return static_cast<std::uint32_t>(strings.size() - 1);
    }
    // The reference points into the vector, and the next AddSheet may move the elements, so fill
    // one sheet before adding another.
    Sheet& AddSheet(const std::u16string& name, std::uint16_t type = 0x0010)
    {
        sheets.push_back(Sheet{});
        sheets.back().name = name;
        sheets.back().sheetType = type;
        return sheets.back();
    }

    static Bytes Bof(std::uint16_t type)
    {
        Bytes d;
        Add16(d, 0x0600);
        Add16(d, type);
        Add16(d, 0x0DBB);
        Add16(d, 0x07CC);
        Add32(d, 0);
        Add32(d, 6);
        return d;
    }

    // The "Workbook" stream.
    Bytes Stream() const
    {
        // The globals contain the sheet offsets, which in turn depend on the size of the globals.
        // A first pass with zeros gives that size, and the second keeps it because an offset takes
        // four bytes whatever its value. With 700 bytes of globals and a first sheet of 100, the
        // offsets are 700 and 800.
        Bytes globals = Globals(std::vector<std::uint32_t>(sheets.size(), 0));
        std::vector<Bytes> parts;
        std::vector<std::uint32_t> offsets;
        std::uint32_t at = static_cast<std::uint32_t>(globals.size());
        for (const Sheet& s : sheets) {
            Bytes p;
            AddRecord(p, 0x0809, Bof(s.sheetType));
            // Only worksheets get a DIMENSIONS record; other sheets go from BOF straight to their
            // own records.
            if (s.sheetType == 0x0010) {
                Bytes dims;
                Add32(dims, s.firstRow);
                Add32(dims, s.rowEnd);
                Add16(dims, s.firstCol);
                Add16(dims, s.colEnd);
                Add16(dims, 0);
                AddRecord(p, 0x0200, dims);
            }
            p.insert(p.end(), s.cells.begin(), s.cells.end());
            AddRecord(p, 0x000A, {});
            offsets.push_back(at);
            at += static_cast<std::uint32_t>(p.size());
            parts.push_back(std::move(p));
        }
        Bytes out = Globals(offsets);
        for (const Bytes& p : parts)
            out.insert(out.end(), p.begin(), p.end());
        // Padding comes after the last sheet, so no offset moves, and a stream already longer is
        // not cut.
        if (out.size() < padTo) out.resize(padTo, 0);
        return out;
    }

    // A compound file (version 3) holding the stream.
    Bytes File() const
    {
        cfbtest::CfbBuilder cfb(3);
        cfb.AddStream(0, u"Workbook", Stream());
        return cfb.Build();
    }
    void Save(const std::string& path) const { WriteFile(path, File()); }

    // Static, so bytes built by hand, such as a plain BIFF4 worksheet, can be saved without a
    // workbook. An existing file is replaced.
    static void WriteFile(const std::string& path, const Bytes& bytes)
    {
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }

  private:
    // offsets needs one entry per sheet, in the order of sheets.
    Bytes Globals(const std::vector<std::uint32_t>& offsets) const
    {
        Bytes g;
        AddRecord(g, 0x0809, Bof(0x0005));
        Bytes cp;
        Add16(cp, 1200);
        AddRecord(g, 0x0042, cp);
        for (int i = 0; i < 16; ++i) {
            Bytes xf;
            Add16(xf, 0);
            Add16(xf, 0);
            // Fifteen style XFs come first, then the cell XF that the cell records name by index.
            Add16(xf, i < 15 ? 0xFFF5 : 0x0001);
            xf.push_back(0x20);
            xf.push_back(0);
            xf.push_back(0);
            xf.push_back(0);
            Add32(xf, 0);
            Add32(xf, 0);
            Add16(xf, 0x20C0);
            AddRecord(g, 0x00E0, xf);
        }
        for (std::size_t i = 0; i < sheets.size(); ++i) {
            Bytes bs;
            Add32(bs, offsets[i]);
            bs.push_back(0);
            bs.push_back(sheets[i].sheetType == 0x0010 ? 0 : 2);
            AddUnicode(bs, sheets[i].name, 1);
            AddRecord(g, 0x0085, bs);
        }
        // rawSst wins over strings; with both empty no SST record is written at all.
        const std::vector<Bytes> sst =
            rawSst.empty() ? (strings.empty() ? std::vector<Bytes>{} : SplitSst(strings)) : rawSst;
        for (std::size_t i = 0; i < sst.size(); ++i)
            AddRecord(g, i == 0 ? 0x00FC : 0x003C, sst[i]);
        AddRecord(g, 0x000A, {});
        return g;
    }
};

// RK values as Excel stores them.
inline std::uint32_t RkInt(std::int32_t v, bool div100 = false)
{
    // The low two bits are flags (2 for an integer, 1 for division by 100), which leaves 30 bits
    // for the signed value. RkInt(-7) is 0xFFFFFFE6; RkInt(1234, true) is 0x134B and reads as
    // 12.34. The cast comes first so that a negative value is shifted as unsigned bits.
    return (static_cast<std::uint32_t>(v) << 2) | 2u | (div100 ? 1u : 0u);
}

} // namespace xlstest
