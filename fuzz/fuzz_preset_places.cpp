// Arbitrary bytes as categories and preset rows: every preset gets a place or the build stops
// with error 11, places never leave 32-bit arithmetic, and the heap sort orders every list.
#include "support/presets/DefsMdb.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace
{

// Builds up to 8 categories and 2000 presets from one byte cursor, resets the categories, places
// the presets one by one and sorts them. The sorted list must keep its length and have positions
// that never fall.
struct Reader {
    const std::uint8_t* p;
    std::size_t n;
    std::uint8_t Byte() { return n ? (--n, *p++) : 0; }
    SHORT Short()
    {
        // Separate statements fix the read order, low byte first; FE FF gives -2.
        const std::uint16_t lo = Byte();
        const std::uint16_t hi = Byte();
        return static_cast<SHORT>(static_cast<std::uint16_t>(lo | (hi << 8)));
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const bool init = (CAppErr::InitLibrary(), true);
    (void)init;
    Reader in{data, size};
    std::vector<_CATEGORIES> categories(1 + in.Byte() % 8);
    for (_CATEGORIES& c : categories) {
        c.nCategory = static_cast<USHORT>(in.Byte() % 10);
        c.nOffset = in.Short();
        c.nLength = in.Short();
    }
    CPresetList list;
    // Input is checked only before a row, so the last row may be filled up with zeros.
    while (in.n > 0 && list.size() < 2000) {
        _PRESET_VAR p;
        const std::uint8_t flags = in.Byte();
        p.bIsBitArray = (flags & 1) != 0;
        p.sMdb = (flags & 2) ? "C:\\P\\B.mdb" : "C:\\P\\A.mdb";
        // Ranges from -1 to 9, while categories carry 0 to 9 and may repeat or lack a number, so
        // some presets name no existing category.
        p.nCategory = static_cast<SHORT>((flags >> 2) % 11) - 1;
        p.cOffset_or_bitno = (flags & 0x80) ? in.Short() : static_cast<SHORT>(in.Byte() % 16);
        list.push_back(p);
    }
    CDefsMdb::_ResetCategories(categories);
    try {
        for (_PRESET_VAR& p : list)
            p.nPosition = CDefsMdb::_CalculatePosition(categories, p);
    } catch (const CAppErr& e) {
        // The first refusal ends the placing, yet the whole list is still sorted below.
        if (e.GetErrorInfo().lErrorNo != 11) std::abort();
    }
    const std::size_t n = list.size();
    CDefsMdb::_SortByPosition(list);
    if (list.size() != n) std::abort();
    for (std::size_t i = 1; i < n; ++i)
        if (list[i - 1].nPosition > list[i].nPosition) std::abort();
    return 0;
}
