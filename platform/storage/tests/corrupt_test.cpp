// Broken compound files give clean errors: never a crash, a hang or a read outside the file.
#include "platform/storage/tests/TestUtil.h"
#include "platform/testkit/FileBuilders.h"

#include <gtest/gtest.h>

#include <functional>

using namespace storagetest;
using cfbtest::CfbBuilder;
using cfbtest::Get32;
using cfbtest::Put16;
using cfbtest::Put32;

namespace
{

// The test file: a regular "Workbook" (entry 1), a mini-stream "Klein" (entry 2), a storage "Ablage"
// (entry 3) with a stream "Notiz" (entry 4).
struct Damage {
    const char* what;
    // Runs after Build, because the builder's sector lists and offsets are needed to find the
    // bytes to patch. It may also change the length of the file.
    std::function<void(const CfbBuilder&, std::vector<BYTE>&)> apply;
    HRESULT atOpen;         // S_OK when the file still opens
    // Rows that leave out the last two members get nullptr and 0 here, and the tests then skip the
    // stream check.
    const char16_t* stream; // then opening this stream fails ...
    HRESULT atStream;       // ... with this code
};

// Reads every stream that opens, in every storage that opens; failures are fine, crashes are not.
void ReadEverything(IStorage* stg)
{
    IEnumSTATSTG* e = nullptr;
    ASSERT_EQ(stg->EnumElements(0, nullptr, 0, &e), S_OK);
    STATSTG st{};
    // Asking for one element at a time allows a null count; the loop ends at the first result
    // other than S_OK.
    while (e->Next(1, &st, nullptr) == S_OK) {
        IStream* stm = nullptr;
        IStorage* sub = nullptr;
        if (st.type == STGTY_STREAM && SUCCEEDED(stg->OpenStream(st.pwcsName, nullptr, kReadExclusive, 0, &stm))) {
            // A stream that opens must deliver exactly the size in its directory entry, since a
            // chain too short for it has to be refused at opening.
            EXPECT_EQ(ReadWholeStream(stm).size(), st.cbSize.QuadPart);
            stm->Release();
        } else if (st.type == STGTY_STORAGE &&
                   SUCCEEDED(stg->OpenStorage(st.pwcsName, nullptr, kReadExclusive, nullptr, 0, &sub))) {
            // Recursion goes one level deeper per nested storage; siblings are handled by the
            // loop, so their number does not add depth.
            ReadEverything(sub);
            sub->Release();
        }
        // Freed after both open calls, which still need the name, and once for each successful
        // Next.
        StorageFreeName(st.pwcsName);
    }
    e->Release();
}

// Ids follow the order of the Add calls in Build, with 0 for the root. Changing that order would
// make the damages hit other entries.
constexpr std::uint32_t kWorkbook = 1, kKlein = 2, kAblage = 3, kNotiz = 4;

std::vector<BYTE> Build(CfbBuilder& b)
{
    // 20000 bytes lie above the 4096-byte cut-off and take 40 sectors of 512 bytes. The two small
    // streams lie below it and take 16 and 5 mini sectors of 64 bytes, together 1344 bytes of mini
    // stream.
    b.AddStream(0, u"Workbook", cfbtest::Pattern(20000, 1));
    b.AddStream(0, u"Klein", cfbtest::Pattern(1000, 2));
    const std::uint32_t sub = b.AddStorage(0, u"Ablage");
    b.AddStream(sub, u"Notiz", cfbtest::Pattern(300, 3));
    return b.Build();
}

void SetFat(const CfbBuilder& b, std::vector<BYTE>& f, std::uint32_t sector, std::uint32_t next)
{
    // Replaces one link of a chain: next becomes the sector that follows the given one. The sector
    // contents stay as they were.
    Put32(f, b.FatEntryOffset(sector), next);
}
void SetEntry32(const CfbBuilder& b, std::vector<BYTE>& f, std::uint32_t id, std::uint32_t field, std::uint32_t v)
{
    // field is a byte offset within the directory entry. The rows below use 68 and 72 for the
    // sibling links, 76 for the child link, 116 for the start sector and 120 for the size.
    Put32(f, b.DirEntryOffset(id) + field, v);
}

// The rows up to the next comment damage what is checked at opening: header, FAT, directory and
// mini stream. The later ones leave these usable and break one stream. For example, an end mark at
// link 3 of "Workbook" leaves four sectors, 2048 bytes, for a stream of 20000. A size of 4095
// keeps "Klein" just below the cut-off, so it is still looked up in the mini stream, which is far
// too short for it.
const Damage kDamages[] = {
    {"bad signature", [](const CfbBuilder&, std::vector<BYTE>& f) { f[0] ^= 0xFF; }, STG_E_FILEALREADYEXISTS},
    {"empty file", [](const CfbBuilder&, std::vector<BYTE>& f) { f.clear(); }, STG_E_FILEALREADYEXISTS},
    {"header cut short", [](const CfbBuilder&, std::vector<BYTE>& f) { f.resize(100); }, STG_E_INVALIDHEADER},
    {"bad byte order", [](const CfbBuilder&, std::vector<BYTE>& f) { Put16(f, 28, 0xFEFF); }, STG_E_INVALIDHEADER},
    {"version 3 with 4096-byte sectors", [](const CfbBuilder&, std::vector<BYTE>& f) { Put16(f, 30, 12); },
     STG_E_INVALIDHEADER},
    {"unknown version", [](const CfbBuilder&, std::vector<BYTE>& f) { Put16(f, 26, 5); }, STG_E_INVALIDHEADER},
    {"mini cut-off not 4096", [](const CfbBuilder&, std::vector<BYTE>& f) { Put32(f, 56, 0x10000); },
     STG_E_INVALIDHEADER},
    {"no FAT sector", [](const CfbBuilder&, std::vector<BYTE>& f) { Put32(f, 44, 0); }, STG_E_DOCFILECORRUPT},
    {"more FAT sectors than the file has", [](const CfbBuilder&, std::vector<BYTE>& f) { Put32(f, 44, 100000); },
     STG_E_DOCFILECORRUPT},
    {"FAT sector past the end of the file", [](const CfbBuilder&, std::vector<BYTE>& f) { Put32(f, 76, 5000); },
     STG_E_DOCFILECORRUPT},
    {"FAT sector listed twice",
     [](const CfbBuilder& b, std::vector<BYTE>& f) {
         // The count has to rise to 2 so that the second slot of the list, at 80 right behind the
         // first at 76, counts as in use. That slot then repeats the first FAT sector.
         Put32(f, 44, 2);
         Put32(f, 80, b.fatSectors[0]);
     },
     STG_E_DOCFILECORRUPT},
    {"directory start past the end", [](const CfbBuilder&, std::vector<BYTE>& f) { Put32(f, 48, 0x7FFFFFFF); },
     STG_E_DOCFILECORRUPT},
    {"directory chain loops",
     [](const CfbBuilder& b, std::vector<BYTE>& f) { SetFat(b, f, b.dirSectors[0], b.dirSectors[0]); },
     STG_E_DOCFILECORRUPT},
    {"directory shares a sector with the FAT",
     [](const CfbBuilder& b, std::vector<BYTE>& f) { Put32(f, 48, b.fatSectors[0]); }, STG_E_DOCFILECORRUPT},
    {"first entry is not the root", [](const CfbBuilder& b, std::vector<BYTE>& f) { f[b.DirEntryOffset(0) + 66] = 1; },
     STG_E_DOCFILECORRUPT},
    {"entry is its own sibling",
     [](const CfbBuilder& b, std::vector<BYTE>& f) { SetEntry32(b, f, kWorkbook, 68, kWorkbook); },
     STG_E_DOCFILECORRUPT},
    {"sibling points back to the root",
     [](const CfbBuilder& b, std::vector<BYTE>& f) { SetEntry32(b, f, kKlein, 72, 0); }, STG_E_DOCFILECORRUPT},
    {"storage's child points back to its parent's tree",
     [](const CfbBuilder& b, std::vector<BYTE>& f) { SetEntry32(b, f, kNotiz, 68, kAblage); }, STG_E_DOCFILECORRUPT},
    {"child link out of range", [](const CfbBuilder& b, std::vector<BYTE>& f) { SetEntry32(b, f, kAblage, 76, 4000); },
     STG_E_DOCFILECORRUPT},
    {"tree reaches an unused entry", [](const CfbBuilder& b, std::vector<BYTE>& f) { SetEntry32(b, f, kNotiz, 72, 5); },
     STG_E_DOCFILECORRUPT},
    {"name longer than 32 characters",
     [](const CfbBuilder& b, std::vector<BYTE>& f) { Put16(f, b.DirEntryOffset(kKlein) + 64, 66); },
     STG_E_DOCFILECORRUPT},
    {"mini stream longer than its chain",
     [](const CfbBuilder& b, std::vector<BYTE>& f) { SetEntry32(b, f, 0, 120, 64 * 1024); }, STG_E_DOCFILECORRUPT},
    {"mini FAT chain loops",
     [](const CfbBuilder& b, std::vector<BYTE>& f) {
         // The 21 mini FAT entries fit into one sector. Claiming two calls for a second one, and
         // the link of the first leads back to itself.
         Put32(f, 64, 2);
         SetFat(b, f, b.miniFatSectors[0], b.miniFatSectors[0]);
     },
     STG_E_DOCFILECORRUPT},
    // Damage that only shows when the stream is opened.
    {"stream chain loops",
     [](const CfbBuilder& b, std::vector<BYTE>& f) { SetFat(b, f, b.Chain(kWorkbook)[5], b.Chain(kWorkbook)[2]); },
     S_OK, u"Workbook", STG_E_DOCFILECORRUPT},
    {"stream chain points at itself",
     [](const CfbBuilder& b, std::vector<BYTE>& f) { SetFat(b, f, b.Chain(kWorkbook)[0], b.Chain(kWorkbook)[0]); },
     S_OK, u"Workbook", STG_E_DOCFILECORRUPT},
    {"stream sector past the end of the file",
     [](const CfbBuilder& b, std::vector<BYTE>& f) { SetFat(b, f, b.Chain(kWorkbook)[1], 1000000); }, S_OK, u"Workbook",
     STG_E_DOCFILECORRUPT},
    {"stream starts past the end of the file",
     [](const CfbBuilder& b, std::vector<BYTE>& f) { SetEntry32(b, f, kWorkbook, 116, 0xFFFFFFF0); }, S_OK, u"Workbook",
     STG_E_DOCFILECORRUPT},
    {"stream longer than its chain",
     [](const CfbBuilder& b, std::vector<BYTE>& f) { SetFat(b, f, b.Chain(kWorkbook)[3], cfbtest::kEnd); }, S_OK,
     u"Workbook", STG_E_DOCFILECORRUPT},
    {"stream chain hits a free sector",
     [](const CfbBuilder& b, std::vector<BYTE>& f) { SetFat(b, f, b.Chain(kWorkbook)[3], cfbtest::kFree); }, S_OK,
     u"Workbook", STG_E_DOCFILECORRUPT},
    {"stream size larger than the file",
     [](const CfbBuilder& b, std::vector<BYTE>& f) { SetEntry32(b, f, kWorkbook, 120, 0x7FFFFFFF); }, S_OK, u"Workbook",
     STG_E_DOCFILECORRUPT},
    {"stream runs through the FAT",
     [](const CfbBuilder& b, std::vector<BYTE>& f) { SetFat(b, f, b.Chain(kWorkbook)[2], b.fatSectors[0]); }, S_OK,
     u"Workbook", STG_E_DOCFILECORRUPT},
    {"stream starts in the directory",
     [](const CfbBuilder& b, std::vector<BYTE>& f) { SetEntry32(b, f, kWorkbook, 116, b.dirSectors[0]); }, S_OK,
     u"Workbook", STG_E_DOCFILECORRUPT},
    {"file cut inside the stream", [](const CfbBuilder&, std::vector<BYTE>& f) { f.resize(f.size() - 5000); }, S_OK,
     u"Workbook", STG_E_DOCFILECORRUPT},
    {"mini chain loops",
     [](const CfbBuilder& b,
        std::vector<BYTE>& f) { Put32(f, b.MiniFatEntryOffset(b.Chain(kKlein)[4]), b.Chain(kKlein)[1]); },
     S_OK, u"Klein", STG_E_DOCFILECORRUPT},
    {"mini sector past the mini stream",
     [](const CfbBuilder& b, std::vector<BYTE>& f) { Put32(f, b.MiniFatEntryOffset(b.Chain(kKlein)[0]), 5000); }, S_OK,
     u"Klein", STG_E_DOCFILECORRUPT},
    {"mini stream shorter than the stream",
     [](const CfbBuilder& b, std::vector<BYTE>& f) { SetEntry32(b, f, kKlein, 120, 4095); }, S_OK, u"Klein",
     STG_E_DOCFILECORRUPT},
};

TEST(Corrupt, EachDamageGivesItsError)
{
    {
        // Undamaged, the test file reads whole, and its chains are long enough for the damages below.
        CfbBuilder b(3);
        const std::vector<BYTE> file = Build(b);
        // The damages index these chains up to [5] for "Workbook" and [4] for "Klein". A shorter
        // chain would make the damage itself read out of bounds.
        ASSERT_GE(b.Chain(kWorkbook).size(), 6u);
        ASSERT_GE(b.Chain(kKlein).size(), 5u);
        IStorage* stg = nullptr;
        ASSERT_EQ(StgOpenStorageOnMemory(file.data(), file.size(), &stg), S_OK);
        // The listing goes into sub-storages: two streams and a storage at the top, and "Notiz"
        // inside "Ablage".
        EXPECT_EQ(StorageListing(stg).size(), 4u);
        stg->Release();
    }
    for (const Damage& d : kDamages) {
        // Built anew for each row, so that damages do not add up and the builder's offsets match
        // the bytes being patched.
        CfbBuilder b(3);
        std::vector<BYTE> file = Build(b);
        d.apply(b, file);
        IStorage* stg = nullptr;
        const HRESULT hr = StgOpenStorageOnMemory(file.data(), file.size(), &stg);
        EXPECT_EQ(hr, d.atOpen) << d.what;
        if (FAILED(hr)) {
            // A failed open must hand out no storage, so there is nothing to release before the
            // next row.
            EXPECT_EQ(stg, nullptr);
            continue;
        }
        ASSERT_NE(stg, nullptr) << d.what;
        HRESULT streamHr = S_OK;
        IStream* stm = nullptr;
        if (d.stream != nullptr) {
            // The code is checked along with the missing stream, so that a failure for another
            // reason, such as a name not found, does not pass.
            stm = OpenRead(stg, d.stream, &streamHr);
            EXPECT_EQ(streamHr, d.atStream) << d.what;
            EXPECT_EQ(stm, nullptr) << d.what;
        }
        if (stm) stm->Release();
        // Damage to one stream must not spoil the rest: those that still open have to read to
        // their full size.
        ReadEverything(stg);
        stg->Release();
    }
}

TEST(Corrupt, SameDamageOnDiskGivesTheSameErrors)
{
    TempDir dir;
    const std::string path = dir.File("broken.xls");
    for (const Damage& d : kDamages) {
        CfbBuilder b(3);
        std::vector<BYTE> file = Build(b);
        d.apply(b, file);
        // The same path is written again for each row, so the storage of one round is released
        // before the next round replaces the file.
        WriteFile(path, file);
        IStorage* stg = nullptr;
        // Opened for reading and writing, unlike the walk in memory, so the checks must give the
        // same codes in this mode too.
        EXPECT_EQ(OpenFile(path, kReadWrite, &stg), d.atOpen) << d.what;
        // For rows that fail at opening the code has been compared already, and there is no
        // storage to go on with.
        if (stg == nullptr) continue;
        if (d.stream != nullptr) {
            IStream* stm = nullptr;
            EXPECT_EQ(stg->OpenStream(d.stream, nullptr, kReadWrite, 0, &stm), d.atStream) << d.what;
            if (stm) stm->Release();
        }
        stg->Release();
    }
}

TEST(Corrupt, DifatDamage)
{
    struct Case {
        const char* what;
        std::function<void(const CfbBuilder&, std::vector<BYTE>&)> apply;
    };
    const Case cases[] = {
        {"DIFAT chain loops",
         [](const CfbBuilder& b, std::vector<BYTE>& f) {
             // Offset 508 is the last 4-byte value of a 512-byte sector, which in a DIFAT sector
             // links to the next one. Here it names its own sector.
             Put32(f, b.SectorOffset(b.difatSectors[0]) + 508, b.difatSectors[0]);
         }},
        {"DIFAT chain ends early",
         [](const CfbBuilder& b, std::vector<BYTE>& f) {
             // The end mark comes after the first DIFAT sector, although the FAT needs at least
             // two.
             Put32(f, b.SectorOffset(b.difatSectors[0]) + 508, cfbtest::kEnd);
         }},
        {"DIFAT sector count too small", [](const CfbBuilder&, std::vector<BYTE>& f) { Put32(f, 72, 1); }},
        {"DIFAT sector past the end", [](const CfbBuilder&, std::vector<BYTE>& f) { Put32(f, 68, 0x00FFFFFF); }},
        {"DIFAT lists a FAT sector past the end",
         [](const CfbBuilder& b, std::vector<BYTE>& f) { Put32(f, b.SectorOffset(b.difatSectors[1]), 0x00FFFFFF); }},
    };
    CfbBuilder b(3);
    // 16,000,000 bytes are 31250 sectors, and with 128 entries per FAT sector that takes at least
    // 245 of them. The header lists 109 and a DIFAT sector 127 more, so one DIFAT sector is not
    // enough.
    b.AddStream(0, u"Workbook", cfbtest::Pattern(16'000'000, 1));
    const std::vector<BYTE> good = b.Build();
    // The cases patch difatSectors[0] and [1], so both have to exist.
    ASSERT_GE(b.difatSectors.size(), 2u);
    IStorage* stg = nullptr;
    ASSERT_EQ(StgOpenStorageOnMemory(good.data(), good.size(), &stg), S_OK);
    stg->Release();
    for (const Case& c : cases) {
        // A fresh copy keeps the cases apart, and the large image is built just once.
        std::vector<BYTE> file = good;
        c.apply(b, file);
        EXPECT_EQ(StgOpenStorageOnMemory(file.data(), file.size(), &stg), STG_E_DOCFILECORRUPT) << c.what;
    }
}

TEST(Corrupt, DeepLopsidedTreeIsWalkedWithoutRecursion)
{
    // 20000 siblings in one long right-leaning line: valid, and deep enough to break a recursive walk.
    CfbBuilder b(3);
    const std::vector<BYTE> small = {1, 2, 3};
    for (int i = 0; i < 20000; ++i) {
        std::string name("S");
        name += std::to_string(i);
        b.AddStream(0, Wide(name), small);
    }
    std::vector<BYTE> file = b.Build();
    // The sibling links that Build stored are replaced for all entries, so the shape no longer
    // depends on the builder. Stream "S0" has id 1 and "S19999" has id 20000.
    for (std::uint32_t id = 1; id <= 20000; ++id) {
        Put32(file, b.DirEntryOffset(id) + 68, cfbtest::kNone);
        // Linking by id keeps the tree properly sorted: shorter names come first and equal lengths
        // compare as text, so "S9" precedes "S10" just as the numbers do. The last entry ends the
        // line.
        Put32(file, b.DirEntryOffset(id) + 72, id < 20000 ? id + 1 : cfbtest::kNone);
    }
    // The root's child link must lead to the head of the line; from any other entry, those before
    // it could not be reached.
    Put32(file, b.DirEntryOffset(0) + 76, 1);
    IStorage* stg = nullptr;
    ASSERT_EQ(StgOpenStorageOnMemory(file.data(), file.size(), &stg), S_OK);
    // This is the last entry of the line, so the lookup has to cope with the full depth, and the
    // lower-case name has to match "S19999".
    IStream* stm = OpenRead(stg, u"s19999");
    ASSERT_NE(stm, nullptr);
    EXPECT_EQ(ReadWholeStream(stm), small);
    stm->Release();
    // Released before the bytes it was opened on are patched below.
    stg->Release();
    // And closing the line into a ring is a cycle.
    Put32(file, b.DirEntryOffset(20000) + 72, 1);
    // Entry 20000 now leads back to entry 1, so the walk has no end unless the reader notices an
    // entry it has met before. Each single link is in range, so a range check would not find this.
    EXPECT_EQ(StgOpenStorageOnMemory(file.data(), file.size(), &stg), STG_E_DOCFILECORRUPT);
}

} // namespace
