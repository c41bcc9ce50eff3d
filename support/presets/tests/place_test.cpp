// Places of presets in their categories, and the order of a list by place.
#include "support/presets/DefsMdb.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace
{

// Checks how presets get their places within a category and how a list is sorted by place, by
// calling static functions of CDefsMdb directly, with no database involved. A helper sets up one
// category, resets it and passes the presets in one at a time. The category vector carries the
// state from call to call, so each place depends on the presets before it. The sort is compared
// with a reference heap sort, including the order among equal places.
struct Step {
    const char* mdb;
    bool bit;
    SHORT offsetOrBit;
};

// The places that a sequence of presets of category 1 gets.
std::vector<LONG> Places(LONG offset, LONG length, const std::vector<Step>& steps)
{
    std::vector<_CATEGORIES> categories(1);
    categories[0].nCategory = 1;
    categories[0].nOffset = offset;
    categories[0].nLength = length;
    CDefsMdb::_ResetCategories(categories);
    std::vector<LONG> places;
    for (const Step& s : steps) {
        _PRESET_VAR p;
        p.sMdb = s.mdb;
        p.nCategory = 1;
        p.bIsBitArray = s.bit;
        p.cOffset_or_bitno = s.offsetOrBit;
        places.push_back(CDefsMdb::_CalculatePosition(categories, p));
    }
    return places;
}

std::vector<Step> Words(const char* mdb, int n)
{
    return std::vector<Step>(static_cast<std::size_t>(n), Step{mdb, false, 0});
}

TEST(PresetPlaces, AFurtherMdbStartsOnARoundPlaceWhenThereIsRoom)
{
    // Twelve presets of A.mdb fill 100 to 111, so 112 is the next free place. B.mdb starts right
    // there for length 20, but at 114 for length 30 and at 120 for 40 and 100.
    struct Case {
        LONG length;
        LONG expected;
    } cases[] = {{100, 120}, {40, 120}, {30, 114}, {20, 112}};
    for (const Case& c : cases) {
        std::vector<Step> steps = Words("C:\\P\\A.mdb", 12);
        steps.push_back({"C:\\P\\B.mdb", false, 0});
        steps.push_back({"C:\\P\\B.mdb", false, 0});
        const std::vector<LONG> places = Places(100, c.length, steps);
        for (LONG i = 0; i < 12; ++i)
            EXPECT_EQ(places[static_cast<std::size_t>(i)], 100 + i);
        EXPECT_EQ(places[12], c.expected) << "length " << c.length;
        // Only the first preset of the new file jumps; the next one follows directly, for example
        // 121 after 120.
        EXPECT_EQ(places[13], c.expected + 1);
    }
}

TEST(PresetPlaces, BitsOfABitWordFollowItsBitZero)
{
    const char* a = "C:\\P\\A.mdb";
    // A bit lies at the place of its word's bit 0 plus its number: with bit 0 at 101, bit 2 gets
    // 103. Another bit 0 opens a new word 16 places on, at 117, and its bit 3 gets 120. A word
    // that begins with bit 3 still leaves room for the bits below: 101 + 3 = 104.
    struct Case {
        std::vector<Step> steps;
        std::vector<LONG> places;
    } cases[] = {
        // word, bits 0 1 2, word
        {{{a, false, 0}, {a, true, 0}, {a, true, 1}, {a, true, 2}, {a, false, 0}}, {100, 101, 102, 103, 104}},
        // word, bits 0 1 2, bit 0 of the next bit word
        {{{a, false, 0}, {a, true, 0}, {a, true, 1}, {a, true, 2}, {a, true, 0}, {a, true, 3}},
         {100, 101, 102, 103, 117, 120}},
        // a bit word whose first preset is bit 3
        {{{a, false, 0}, {a, true, 3}, {a, false, 0}}, {100, 104, 105}},
        // a word after bit 15 and more: at most bit 0 plus 16
        {{{a, true, 0}, {a, true, 15}, {a, false, 0}}, {100, 115, 116}},
        {{{a, true, 0}, {a, true, 20}, {a, false, 0}}, {100, 120, 116}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Places(100, 100, c.steps), c.places);
}

TEST(PresetPlaces, APresetOfAnUnknownCategoryIsError11)
{
    std::vector<_CATEGORIES> categories(1);
    // 65535 and -1 have the same low 16 bits, so a comparison cut to 16 bits would take them for
    // equal; the last check of this test needs this value.
    categories[0].nCategory = 65535;
    CDefsMdb::_ResetCategories(categories);
    _PRESET_VAR p;
    p.sMdb = "C:\\P\\A.mdb";
    p.sVarName = "M700.X";
    p.nCategory = 2;
    try {
        CDefsMdb::_CalculatePosition(categories, p);
        FAIL();
    } catch (const CAppErr& e) {
        EXPECT_EQ(e.GetErrorInfo().lErrorNo, 11);
        EXPECT_EQ(e.GetErrorInfo().strExtMsg, "Database: 'C:\\P\\A.mdb', Category: 2, Variable: 'M700.X'");
        EXPECT_EQ(e.GetErrorInfo().strFunction, "CDefsMdb::_CalculatePosition");
    }
    // A negative id matches no category, not even 65535.
    p.nCategory = -1;
    EXPECT_THROW(CDefsMdb::_CalculatePosition(categories, p), CAppErr);
}

TEST(PresetPlaces, ListsAreOrderedByAHeapSort)
{
    // The fixed seed gives the same lists in each run, so a failing round can be repeated.
    std::mt19937 random(7);
    for (int round = 0; round < 50; ++round) {
        const std::size_t n = 1 + random() % 40;
        CPresetList list(n);
        for (std::size_t i = 0; i < n; ++i) {
            list[i].nPosition = static_cast<LONG>(random() % 6); // many equal places
            // The original index as name tells presets with equal places apart. A heap sort is not
            // stable, so comparing the names checks the exact order among equals, which ascending
            // places alone would not show.
            list[i].sVarName = std::to_string(i);
        }
        // The reference: every preset pushed onto a max-heap, then the heap taken apart.
        CPresetList reference = list;
        auto less = [](const _PRESET_VAR& x, const _PRESET_VAR& y) { return x.nPosition < y.nPosition; };
        for (std::size_t i = 1; i <= n; ++i)
            std::push_heap(reference.begin(), reference.begin() + static_cast<std::ptrdiff_t>(i), less);
        std::sort_heap(reference.begin(), reference.end(), less);

        CDefsMdb::_SortByPosition(list);
        for (std::size_t i = 0; i < n; ++i) {
            EXPECT_EQ(list[i].sVarName, reference[i].sVarName) << "round " << round << ", " << i;
            if (i) {
                EXPECT_LE(list[i - 1].nPosition, list[i].nPosition);
            }
        }
    }
}

} // namespace
