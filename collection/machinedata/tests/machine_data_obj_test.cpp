// The machine object's configuration and set-up: [Mnn] and [global_xls], the errors of a missing
// file or key, the long Topic, the creation table of the data objects, the registrations and
// the destructor.
#include "collection/core/Dcs.h"
#include "collection/machinedata/tests/MachineDataTestSupport.h"

namespace
{

using namespace mdfake;

using MachineDataObjTest = MachineTest;

// The machine number is zero based and the section is one based with two digits, so index 1 reads
// [M02] and index 0 reads [M01]. The keys are set before Init because Init is what reads them.
TEST_F(MachineDataObjTest, ReadsItsSectionAndTheGlobalSheetCells)
{
    SetKey("M02", "Trends", "2");
    SetKey("M02", "TrendBuffer_1", "100");
    SetKey("M02", "TrendBuffer_2", "250");
    SetKey("M02", "TypeAppendix", "_B");
    CMachineDataObj m(1);
    m.Init();
    EXPECT_EQ(m.GetSection(), "M02");
    EXPECT_EQ(m.GetType(), "701");
    EXPECT_EQ(m.GetTypeAppendix(), "_B");
    EXPECT_EQ(m.GetTopic(), "Cartoner2");
    EXPECT_EQ(m.GetSerialNo(), "701-0815");
    EXPECT_EQ(m.GetTrends(), 2);
    // The buffer sizes stand in the order of their key numbers, one for each trend: Trends 2 gives
    // TrendBuffer_1 and then TrendBuffer_2.
    EXPECT_EQ(m.GetTrendBufferSizes(), (std::vector<int>{100, 250}));
    EXPECT_EQ(m.GetSpeedTableCell(), "B40");
    EXPECT_EQ(m.GetTargetTableCell(), "F40");
    // The name is derived, not read whole: the machine's Type takes the place of the dollars in
    // the configured variable name, so type 701 leads to 701.PLC.Ready.
    EXPECT_EQ(m.GetPlcReadyVarName(), "701.PLC.Ready");
    EXPECT_EQ(m.GetName(), "701");

    CMachineDataObj first(0);
    first.Init();
    EXPECT_EQ(first.GetTypeAppendix(), ""); // empty counts as the default
    EXPECT_EQ(first.GetStatusCounters(), 12);
    EXPECT_EQ(first.GetWarningCounters(), 16);
    EXPECT_EQ(first.GetRejectCounters(), 8);
    EXPECT_EQ(first.GetUniversalCounters(), 4);
    EXPECT_EQ(first.GetPresetCounters(), 48);
    EXPECT_EQ(first.GetSpeedRanges(), 4);
    // No buffer key is asked for while the machine has no trends, so the missing TrendBuffer keys
    // of M01 are no error.
    EXPECT_TRUE(first.GetTrendBufferSizes().empty());
    EXPECT_TRUE(Errors().empty());
}

// One broken key and the text the error must carry. The text names the section and the entry,
// which is all a user gets to find the gap in the ini file.
struct MissingCase {
    const char* section;
    const char* key;
    const char* value; // null: the key is removed
    const char* ext;
};

// A key counts as missing when it is absent, when a needed text is empty and when a number is -1.
// All of them end Init with the same error 22, and only the section and entry in the extended
// message differ.
TEST_F(MachineDataObjTest, AMissingOrMinusOneKeyStopsTheStartWithError22)
{
    const MissingCase cases[] = {
        {"M01", "Topic", nullptr, "Section= M01, Entry= Topic"},
        {"M01", "Type", "", "Section= M01, Entry= Type"},
        {"M01", "StatusCounters", "-1", "Section= M01, Entry= StatusCounters"},
        {"M01", "SpeedRanges", nullptr, "Section= M01, Entry= SpeedRanges"},
        {"M01", "Trends", "2", "Section= M01, Entry= TrendBuffer_1"},
        {"global_xls", "TargetMachine01", nullptr, "Section= global_xls, Entry= TargetMachine01"},
    };
    // Every case starts again from the unbroken text. Otherwise the gap of an earlier case would
    // be met first and hide the one under test.
    const std::string original = m_ini;
    for (const MissingCase& c : cases) {
        SCOPED_TRACE(c.key);
        m_ini = original;
        // A null value sets the last argument, which removes the key. An empty string keeps the
        // key with nothing behind it, which is a case of its own.
        SetKey(c.section, c.key, c.value ? c.value : "", c.value == nullptr);
        CMachineDataObj m(0);
        try {
            m.Init();
            ADD_FAILURE() << "no error";
        } catch (const CBasicError& e) {
            EXPECT_EQ(e.GetErrorInfo().lErrorNo, 22);
            EXPECT_EQ(e.GetErrorInfo().strExtMsg, c.ext);
        }
    }
    // Trends 2 needs both buffer sizes.
    m_ini = original;
    // With TrendBuffer_1 present the error moves on to TrendBuffer_2, so each number from 1 to
    // Trends is asked for and not just the first.
    SetKey("M01", "Trends", "2");
    SetKey("M01", "TrendBuffer_1", "10");
    CMachineDataObj m(0);
    try {
        m.Init();
        ADD_FAILURE() << "no error";
    } catch (const CBasicError& e) {
        EXPECT_EQ(e.GetErrorInfo().strExtMsg, "Section= M01, Entry= TrendBuffer_2");
    }
}

// A missing file is told apart from a missing key: error 4 instead of 22. ReadIni is called
// directly, so nothing else of Init can be the source of the error.
TEST_F(MachineDataObjTest, WithoutIniFileTheStartStopsWithError4)
{
    SetIniFileName("t:\\dcs\\missing\\ZDcs.ini");
    CMachineDataObj m(0);
    try {
        m.ReadIni();
        ADD_FAILURE() << "no error";
    } catch (const CBasicError& e) {
        EXPECT_EQ(e.GetErrorInfo().lErrorNo, 4);
        EXPECT_EQ(e.GetErrorInfo().strFunction, "CMachineDataObj::ReadIni");
    }
}

// The Topic has 25 letters and keeps the first 19, A to S. The report carries the uncut text, so
// the user sees which entry was too long. Unlike a missing key this does not throw: Init returns
// and the trend buffer is there as well.
TEST_F(MachineDataObjTest, ALongTopicIsCutTo19AfterOneReportAndTheStartGoesOn)
{
    SetKey("M01", "Topic", "ABCDEFGHIJKLMNOPQRSTUVWXY");
    SetKey("M01", "Trends", "1");
    SetKey("M01", "TrendBuffer_1", "5");
    CMachineDataObj m(0);
    m.Init();
    EXPECT_EQ(m.GetTopic(), "ABCDEFGHIJKLMNOPQRS");
    EXPECT_EQ(m.GetTrendBufferSizes(), std::vector<int>{5});
    const auto errors = Errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].lErrorNo, 46);
    EXPECT_EQ(errors[0].strExtMsg, "ABCDEFGHIJKLMNOPQRSTUVWXY");
    EXPECT_EQ(errors[0].strFunction, "CMachineDataObj::ReadIni");
}

// Lists the names by index, which is the order of creation. The objects exist only after Init, so
// call it afterwards.
std::vector<std::string> Made(const CMachineDataObj& m)
{
    std::vector<std::string> names;
    for (std::size_t i = 0; i < m.GetDataObjCount(); ++i)
        names.push_back(m.GetDataObj(i)->GetName());
    return names;
}

// The same ini section gives three different lists, depending on the flags, the trend count and
// the installed factories. The order of the names is compared too, since it is also the order in
// which events are handed on.
TEST_F(MachineDataObjTest, DataObjectsAreMadeInTableOrderUnderTheirConditions)
{
    RecordAllKinds();
    SetKey("M01", "Trends", "1");
    SetKey("M01", "TrendBuffer_1", "5");
    ini->m_bProcessSpecialCounter = true;
    ini->m_bProcessServiceIntervalCounter = true;
    {
        CMachineDataObj m(0);
        m.Init();
        EXPECT_EQ(Made(m),
                  (std::vector<std::string>{"CStatusDataObj", "CProdDataObj", "CWarningDataObj", "CSpeedDataObj",
                                            "CRejectDataObj", "CPresetDataObj", "CCopyDcsDataObj", "CCounterObj",
                                            "CServiceCounterObj", "CTrendDataObj"}));
    }
    // A test client goes without the preset, copy and trend objects, although Trends is still 1
    // here. The service counter stays because its own flag is still set.
    ini->m_nTestClient = 1;
    ini->m_bProcessSpecialCounter = false;
    {
        CMachineDataObj m(0);
        m.Init();
        EXPECT_EQ(Made(m), (std::vector<std::string>{"CStatusDataObj", "CProdDataObj", "CWarningDataObj",
                                                     "CSpeedDataObj", "CRejectDataObj", "CServiceCounterObj"}));
    }
    // Trends 0: no trend object; a kind without factory is not made.
    ini->m_nTestClient = 0;
    SetKey("M01", "Trends", "0");
    // A null factory takes the kind out again. The table skips it without an error and the kinds
    // behind it move up.
    SetDataObjFactory(DATAOBJ_PROD, nullptr);
    {
        CMachineDataObj m(0);
        m.Init();
        EXPECT_EQ(Made(m),
                  (std::vector<std::string>{"CStatusDataObj", "CWarningDataObj", "CSpeedDataObj", "CRejectDataObj",
                                            "CPresetDataObj", "CCopyDcsDataObj", "CServiceCounterObj"}));
    }
}

// The constructor enters the machine into four lists and the destructor takes it out again. A
// machine left in one of them would be called through a dangling pointer.
TEST_F(MachineDataObjTest, InitSetsUpInOrderAndTheDestructorSavesDeletesAndLeavesTheLists)
{
    // The factories write to the journal themselves, so that making an object and its Init can be
    // told apart in the order below.
    SetDataObjFactory(DATAOBJ_STATUS, [](CMachineDataObj& m) -> std::unique_ptr<CBasicDataObj> {
        Journal().push_back("make status");
        return std::make_unique<CRecordingObj>(&m, "CStatusDataObj");
    });
    SetDataObjFactory(DATAOBJ_SPEED, [](CMachineDataObj& m) -> std::unique_ptr<CBasicDataObj> {
        Journal().push_back("make speed");
        return std::make_unique<CRecordingObj>(&m, "CSpeedDataObj");
    });
    site.bHasCopy = true;
    // The counts are taken before the machine exists and only the differences are checked, so
    // other entries in the lists do no harm.
    const std::size_t nEvents = events->GetReceiverCount();
    const std::size_t nFetch = fetch->GetCount();
    const std::size_t nResults = results->GetCount();
    const std::size_t nHandlers = GetRequestHandlerCount();
    {
        CMachineDataObj m(0);
        EXPECT_EQ(events->GetReceiverCount(), nEvents + 1);
        EXPECT_EQ(fetch->GetCount(), nFetch + 1);
        EXPECT_EQ(results->GetCount(), nResults + 1);
        EXPECT_EQ(GetRequestHandlerCount(), nHandlers + 1);
        m.Init();
        // The file sets are built before the first data object is made, and all data objects are
        // made before the first one gets its Init. An object's Init can therefore rely on the sets
        // and on its neighbours being there.
        EXPECT_EQ(Journal(), (std::vector<std::string>{"copy init Wrapper1", "Wrapper1 build sets", "make status",
                                                       "make speed", "CStatusDataObj Init", "CSpeedDataObj Init"}));
        EXPECT_EQ(dcs_test::CapturedTraces().back(), "CMachineDataObj::Init, Maschine= Wrapper1 \r\n");
        Journal().clear();
    }
    EXPECT_EQ(Journal(), std::vector<std::string>{"Wrapper1 write files"});
    EXPECT_EQ(events->GetReceiverCount(), nEvents);
    EXPECT_EQ(fetch->GetCount(), nFetch);
    EXPECT_EQ(results->GetCount(), nResults);
    EXPECT_EQ(GetRequestHandlerCount(), nHandlers);

    // A stopped program saves nothing at the end.
    Journal().clear();
    {
        // The state changes inside the block because the destructor looks at it when the block
        // ends.
        CMachineDataObj m(0);
        CBasicError::GetModuleInfo().nProgState = PROGSTATE_STOPPED;
    }
    EXPECT_TRUE(Journal().empty());
}

// Init does not swallow or rewrap what a factory throws: the caller gets the factory's own
// message, so the start ends with the real cause.
TEST_F(MachineDataObjTest, AFailingDataObjectFactoryOrInitEndsTheStart)
{
    SetDataObjFactory(DATAOBJ_STATUS, [](CMachineDataObj&) -> std::unique_ptr<CBasicDataObj> {
        throw CAppError(22, "Section= VisiWin, Entry= Status", "CIni::GetStringEntry");
    });
    CMachineDataObj m(0);
    try {
        m.Init();
        ADD_FAILURE() << "no error";
    } catch (const CBasicError& e) {
        EXPECT_EQ(e.GetErrorInfo().strExtMsg, "Section= VisiWin, Entry= Status");
    }
}

TEST_F(MachineDataObjTest, TheInstalledFactoryMakesMachineObjectsForTheCore)
{
    // Starts from empty factories, so the machine factory found below can only come from the
    // install call. The reset at the end keeps it away from later tests.
    ResetDcsFactories();
    InstallMachineDataFactories();
    const tagDcsFactories f = GetDcsFactories();
    ASSERT_TRUE(f.machine);
    std::unique_ptr<CDcsMachine> sp = f.machine(2);
    auto* pMachine = dynamic_cast<CMachineDataObj*>(sp.get());
    ASSERT_NE(pMachine, nullptr);
    // The section is known from the constructor on, without Init: index 2 gives M03.
    EXPECT_EQ(pMachine->GetSection(), "M03");
    ResetDcsFactories();
}

} // namespace
