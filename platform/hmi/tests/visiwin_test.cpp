// The HMI interfaces: vtable positions, identifiers and record layouts as the runtime expects them.
#include "platform/hmi/VisiWin.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace
{

// The vtable slot of a virtual member function (Itanium C++ ABI: the pointer holds 1 + the
// slot's byte offset).
template <class F> int Slot(F f)
{
    // In this ABI a pointer to member function is two words, the function part and an adjustment
    // of the object pointer. Rep gives both words a name.
    struct Rep {
        std::uintptr_t ptr;
        std::ptrdiff_t adj;
    } rep{};
    // Stops the build on a platform where member pointers have another size, since the arithmetic
    // below would mean nothing there.
    static_assert(sizeof(F) == sizeof(Rep));
    // The bytes are copied because the language has no cast from a member pointer to a plain
    // struct.
    std::memcpy(&rep, &f, sizeof rep);
    EXPECT_EQ(rep.ptr & 1u, 1u) << "not a virtual function";
    // With 8-byte pointers, slot 3 lies at byte offset 24 and is stored as 25, so (25 - 1) / 8
    // gives 3 again.
    return static_cast<int>((rep.ptr - 1) / sizeof(void*));
}

TEST(VisiWinInterfaces, MethodsSitAtTheirPositions)
{
    // Slots 0 to 2 belong to QueryInterface, AddRef and Release, so an interface's own first
    // method sits at 3.
    EXPECT_EQ(Slot(&IVWService::SInitServer), 3);
    EXPECT_EQ(Slot(&IVWService::SExitServer), 4);
    EXPECT_EQ(Slot(&IVWService::SVersionInfo), 5);
    EXPECT_EQ(Slot(&IVWService::SPing), 6);
    EXPECT_EQ(Slot(&IVWService::SShutDown), 7);
    EXPECT_EQ(Slot(&IVWService::SStartServer), 8);
    EXPECT_EQ(Slot(&IVWService::SStopServer), 9);

    EXPECT_EQ(Slot(&IVWEvents::OnValueChange), 3);
    EXPECT_EQ(Slot(&IVWEvents::OnClearSystemAlarm), 6);

    EXPECT_EQ(Slot(&IVWController::GetRunningObject), 5);

    EXPECT_EQ(Slot(&VWControl::WriteValue), 6);
    EXPECT_EQ(Slot(&VWControl::ReadValue), 7);
    EXPECT_EQ(Slot(&VWControl::CheckIn), 8);
    // Slots 9, 11 and 12 are held by Reserved methods. Removing one would shift the methods after
    // it, and a caller built against the old table would then reach the wrong function.
    EXPECT_EQ(Slot(&VWControl::CheckOut), 10);
    EXPECT_EQ(Slot(&VWControl::StartEvents), 13);
    EXPECT_EQ(Slot(&VWControl::StopEvents), 14);
    EXPECT_EQ(Slot(&VWControl::WriteArray), 15);
    EXPECT_EQ(Slot(&VWControl::ReadArray), 16);

    EXPECT_EQ(Slot(&IVWTextServer::GetText), 4);
}

TEST(VisiWinInterfaces, Identifiers)
{
    // Clients ask for an interface by this value, so one changed digit would make QueryInterface
    // or activation fail although the code still builds.
    EXPECT_EQ(GuidToString(dcs::uuidof<IVWService>()), "{3CF6D3E1-5C6F-11D2-97EA-00A024A8F6A1}");
    EXPECT_EQ(GuidToString(dcs::uuidof<IVWServiceEvents>()), "{3CF6D3E2-5C6F-11D2-97EA-00A024A8F6A1}");
    EXPECT_EQ(GuidToString(dcs::uuidof<IVWEvents>()), "{5BE21343-224B-11D2-97EA-00A024A8F6A1}");
    EXPECT_EQ(GuidToString(dcs::uuidof<VWControl>()), "{5BE21341-224B-11D2-97EA-00A024A8F6A1}");
    EXPECT_EQ(GuidToString(dcs::uuidof<IVWController>()), "{F349FB96-1FBE-11D2-B566-006008103DE4}");
    EXPECT_EQ(GuidToString(dcs::uuidof<IVWTextServer>()), "{CB940D92-7270-11D3-83BC-0080C8462341}");
    EXPECT_EQ(GuidToString(dcs::hmi::CLSID_VWKernel), "{5BE21342-224B-11D2-97EA-00A024A8F6A1}");
    EXPECT_EQ(GuidToString(dcs::hmi::CLSID_VWTestKernel), "{E5DECE31-CFB7-11D2-85CC-00A0C9E77613}");
    EXPECT_EQ(GuidToString(dcs::hmi::CLSID_VWTextServer), "{CB940D93-7270-11D3-83BC-0080C8462341}");
    EXPECT_EQ(GuidToString(dcs::hmi::CLSID_VWTestTextServer), "{5D9A8506-B758-11D4-A5EC-00105AFA3A8C}");
}

TEST(VisiWinInterfaces, ChangeRecordsPackIntoTheEventArray)
{
    // Two change records as the kernel packs them: id, padding, type, reserved, value.
    const unsigned char bytes[48] = {
        0x07, 0, 0, 0, 0, 0, 0, 0, 0x33, 0x01, 0, 0, 0, 0, 0, 0, 0xFE, 0xFF, 0, 0, 0, 0, 0, 0,
        0x08, 0, 0, 0, 0, 0, 0, 0, 0x27, 0x01, 0, 0, 0, 0, 0, 0, 0x2A, 0,    0, 0, 0, 0, 0, 0,
    };
    VWChangeRecord records[2];
    // Copies 48 bytes over two records, which fits only while VWChangeRecord is 24 bytes long.
    // Padding added or lost in the struct would move the second record's fields and fail the
    // checks on it.
    std::memcpy(records, bytes, sizeof bytes);
    EXPECT_EQ(records[0].lVisiId, 7);
    EXPECT_EQ(records[0].value.lType, VW_TYPE_INT16);
    // The value field is raw bytes, so the reader picks the width from lType: two bytes here, with
    // -2 showing that the sign is kept.
    std::int16_t v16;
    std::memcpy(&v16, records[0].value.value, 2);
    EXPECT_EQ(v16, -2);
    EXPECT_EQ(records[1].lVisiId, 8);
    EXPECT_EQ(records[1].value.lType, VW_TYPE_FLOAT);
}

} // namespace
