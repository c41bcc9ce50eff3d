// The machine data in the in-process build: the data-object base's own table (no HMI start and
// stop, the program start replaces the flags word, the flags word put back after the handlers)
// and the machine object's check-in of its PLC-ready variable in its Init.
#include "collection/machinedata/tests/MachineDataTestSupport.h"
#include "platform/com/Com.h"
#include "platform/hmi/Runtime.h"
#include "platform/testkit/TestKit.h"

DCS_TESTKIT_FRESH_REGISTRY()

namespace
{

using namespace mdfake;

constexpr DWORD READY = enumInitReady | enumShiftIsActive;
constexpr DWORD PLC = enumPLC_Ready;
constexpr DWORD MARK = enumNoHistoryEntry; // what every handler of the test object sets

static_assert(EVT_SHUT_DOWN == 6 && EVT_CHANGE_SYS_TIME == 20, "the in-process numbering");

// A data object whose every handler records the flags it sees and then sets MARK.
class CMarkingObj : public CRecordingObj
{
  public:
    using CRecordingObj::CRecordingObj;
    void OnTimer(const tagEventEntry* p) override
    {
        CRecordingObj::OnTimer(p);
        Mark();
    }
    void OnVisiChange(const tagEventEntry* p) override
    {
        CRecordingObj::OnVisiChange(p);
        Mark();
    }
    void OnProgStart(const tagEventEntry* p) override
    {
        CRecordingObj::OnProgStart(p);
        Mark();
    }
    void OnShiftEnd(const tagEventEntry* p) override
    {
        CRecordingObj::OnShiftEnd(p);
        Mark();
    }
    void OnShutDown(const tagEventEntry* p) override
    {
        CRecordingObj::OnShutDown(p);
        Mark();
    }
    void OnCreateNewShiftFiles(const tagEventEntry* p) override
    {
        CRecordingObj::OnCreateNewShiftFiles(p);
        Mark();
    }
    void OnShiftStart(const tagEventEntry* p) override
    {
        CRecordingObj::OnShiftStart(p);
        Mark();
    }
    void OnBrandChange(const tagEventEntry* p) override
    {
        CRecordingObj::OnBrandChange(p);
        Mark();
    }
    void OnPlcReadyChanged(const tagEventEntry* p) override
    {
        CRecordingObj::OnPlcReadyChanged(p);
        Mark();
    }
    void OnWriteSysTimeChanged(const tagEventEntry* p) override
    {
        CRecordingObj::OnWriteSysTimeChanged(p);
        Mark();
    }

  private:
    void Mark() { m_dwFlags |= MARK; }
};

// The machine tests' set-up, with a running HMI text server (the in-process configuration
// obtains it while it initialises).
class InprocMachineTest : public MachineTest
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
        IUnknown* pText = nullptr;
        ASSERT_EQ(dcs::hmi::CreateTextServer(std::make_shared<const dcs::hmi::TextTable>(), IID_IUnknown,
                                             reinterpret_cast<void**>(&pText)),
                  S_OK);
        ASSERT_EQ(RegisterActiveObject(pText, dcs::hmi::CLSID_VWTextServer, 0, &m_dwTextCookie), S_OK);
        pText->Release();
        MachineTest::SetUp();
    }
    void TearDown() override
    {
        MachineTest::TearDown();
        RevokeActiveObject(m_dwTextCookie, nullptr);
        CoUninitialize();
    }
    DWORD m_dwTextCookie = 0;
};

class InprocDataObjTest : public InprocMachineTest
{
  protected:
    void SetUp() override
    {
        InprocMachineTest::SetUp();
        machine = std::make_unique<CMachineDataObj>(0);
        machine->Init(); // checks the PLC-ready variable in
        obj = std::make_unique<CMarkingObj>(machine.get(), "CTestObj");
        TakeQueued();
    }
    void TearDown() override
    {
        obj.reset();
        machine.reset();
        InprocMachineTest::TearDown();
    }
    std::unique_ptr<CMachineDataObj> machine;
    std::unique_ptr<CMarkingObj> obj;
};

struct DispatchCase {
    std::int32_t kind;
    DWORD before;
    const char* handler; // null: no handler call
    DWORD atCall;        // flags seen by the handler
    DWORD after;
};

TEST_F(InprocDataObjTest, HandlersLeaveTheFlagsWordAsTheyFoundItButPlcReadyAndSysTimeChanges)
{
    const DispatchCase cases[] = {
        {EVT_TIMER, READY, "OnTimer", READY, READY},
        {EVT_TIMER, enumShiftIsActive, nullptr, 0, enumShiftIsActive},
        {EVT_VISI, READY | PLC, "OnVisiChange", READY | PLC, READY | PLC},
        {EVT_VISI, READY, nullptr, 0, READY},
        // The program start replaces the whole word (READY and the shutdown flag go).
        {EVT_PROG_START, READY | enumProgShutdown, "OnProgStart", enumFirstCycle | enumProgStart | PLC,
         enumFirstCycle | enumProgStart | PLC},
        // ... but for the check-in state of Init, which no later event of this build restores.
        {EVT_PROG_START, READY | enumVisiVarsCheckedIn | enumFirstCycleAfterCheckIn, "OnProgStart",
         enumFirstCycle | enumProgStart | PLC | enumVisiVarsCheckedIn | enumFirstCycleAfterCheckIn,
         enumFirstCycle | enumProgStart | PLC | enumVisiVarsCheckedIn | enumFirstCycleAfterCheckIn},
        // Clearing after the handler works on the restored word.
        {EVT_SHIFT_END, READY | PLC, "OnShiftEnd", READY | PLC | enumLastCycle, PLC},
        {EVT_SHIFT_END, enumShiftIsActive | enumFirstCycle, nullptr, 0, enumFirstCycle},
        {EVT_SHUT_DOWN, READY, "OnShutDown", READY | enumProgShutdown, enumShiftIsActive},
        {EVT_CREATE_NEW_SHIFT_FILES, enumLastCycle, "OnCreateNewShiftFiles", enumShiftIsActive, enumShiftIsActive},
        {EVT_SHIFT_START, enumProgStart, "OnShiftStart", enumProgStart | enumShiftIsActive | enumFirstCycle | PLC,
         enumShiftIsActive | enumInitReady | PLC},
        {EVT_BRAND_CHANGE, READY, "OnBrandChange", READY, READY},
        // These two keep what the handler did.
        {EVT_PLC_READY_CHANGED, 0, "OnPlcReadyChanged", PLC, PLC | MARK},
        {EVT_WRITE_SYS_TIME_CHANGED, READY, "OnWriteSysTimeChanged", READY, READY | MARK},
        // No kind 0 and nothing above 20.
        {EVT_NO_EVENT, READY, nullptr, 0, READY},
        {EVT_CHANGE_SYS_TIME, READY, nullptr, 0, READY},
        {21, READY, nullptr, 0, READY},
    };
    for (const DispatchCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.kind) + " from " + FormatDataObjFlags(c.before));
        obj->calls.clear();
        obj->SetFlags(c.before);
        const tagEventEntry e(c.kind);
        obj->ProcessEvent(&e);
        if (c.handler == nullptr) {
            EXPECT_TRUE(obj->calls.empty());
        } else {
            ASSERT_EQ(obj->calls.size(), 1u);
            EXPECT_EQ(obj->calls[0].first, c.handler);
            EXPECT_EQ(FormatDataObjFlags(obj->calls[0].second), FormatDataObjFlags(c.atCall));
        }
        EXPECT_EQ(FormatDataObjFlags(obj->GetFlags()), FormatDataObjFlags(c.after));
    }
    // The HMI start and stop have no slot: SharedInit calls the check-in hook with no event.
    EXPECT_EQ(CBasicDataObj::GetDispatchTable().size(), static_cast<std::size_t>(EVT_CHANGE_SYS_TIME + 1));
}

TEST_F(InprocMachineTest, MachineInitChecksInItsPlcReadyVariableAndTheCopyOnceSoTheFirstStartSeesThePlc)
{
    site.bHasCopy = true;
    CMachineDataObj m(0);
    m.Init();
    int nPlc = 0, nCopy = 0;
    for (const std::string& line : Journal()) {
        if (line.starts_with("checkin ") && line.ends_with(" 0 2 9")) ++nPlc;
        if (line == "copy checkin " + m.GetTopic()) ++nCopy;
    }
    EXPECT_EQ(nPlc, 1);
    EXPECT_EQ(nCopy, 1);
    EXPECT_TRUE(m.IsPlcReady());

    // No event of this build checks in again.
    Journal().clear();
    for (std::int32_t kind : {EVT_PROG_START, EVT_SHIFT_START, EVT_PLC_READY_CHANGED})
        m.ProcessEvent(tagEventEntry(kind));
    for (const std::string& line : Journal())
        EXPECT_FALSE(line.starts_with("checkin ") || line.starts_with("copy checkin")) << line;

    // A refused check-in leaves the PLC not ready.
    site.hrCheckIn = E_FAIL;
    CMachineDataObj refused(0);
    refused.Init();
    EXPECT_FALSE(refused.IsPlcReady());
}

} // namespace
