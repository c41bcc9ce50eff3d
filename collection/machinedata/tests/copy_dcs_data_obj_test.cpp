// The copy data object: the [DCS_Copy_nn] sections of ZDcs.ini, the check-in of its variables,
// the copy commands of a timer event in both directions, the expression arithmetic, and the
// errors that disable a section or only drop its work of one timer event.
#include "collection/machinedata/CopyDcsDataObj.h"
#include "collection/machinedata/XlsSheet.h"
#include "collection/machinedata/tests/MachineDataTestSupport.h"
#include "platform/base/Format.h"
#include "platform/oleaut/ComUtil.h"
#include "platform/testkit/TestKit.h"

#include <cmath>
#include <set>

namespace
{

using namespace mdfake;

// The HMI as the copy object sees it: word arrays by name, readable once checked in (an unknown
// or not checked-in name reads as an error value), written through the request processor.
class CFakeHmi : public CProcessFetch, public CProcessResults
{
  public:
    explicit CFakeHmi(std::string strTopic) : m_strTopic(std::move(strTopic)) {}
    // Answers for a variable of its own topic that a test has put into vars. For other locations
    // it returns false and leaves v untouched.
    bool FetchValue(const tagValueLocation& l, tagZarvoVARIANT& v) override
    {
        if (l.nKind != LOC_VISI_VAR || l.strName != m_strTopic || !vars.count(l.strText2)) return false;
        v = vars[l.strText2];
        return true;
    }
    // Keeps the written array in vars, so the next tick reads back what the last one wrote. The
    // tests that expect no second write of unchanged words rest on this. The journal entry lets a
    // test compare the order with the cell writes.
    void WriteResult(const tagValueLocation& l, const tagZarvoVARIANT& v) override
    {
        if (l.nKind != LOC_VISI_VAR || l.strName != m_strTopic) return;
        vars[l.strText2] = v;
        writes.emplace_back(l.strText2, v.vecInt);
        Journal().push_back("write " + l.strText2);
    }
    // Elements are LONG, not 16-bit words, so a value such as 70000 or -1 stays as it is and can
    // be compared exactly.
    static tagZarvoVARIANT Words(std::vector<LONG> words)
    {
        tagZarvoVARIANT v;
        v.nKind = ZV_WORD_ARRAY;
        v.vecInt = std::move(words);
        return v;
    }

    std::map<std::string, tagZarvoVARIANT> vars;
    std::vector<std::pair<std::string, std::vector<LONG>>> writes;

  private:
    std::string m_strTopic;
};

class CCopySite : public CFakeSite
{
  public:
    // The error is thrown before the name is recorded, so a failed check-in leaves the variable
    // unreadable. A recorded name stays in checkedIn for the life of the site, also after the HMI
    // stops.
    HRESULT CheckInVars(CMachineDataObj& m, const std::string& strName, unsigned nCount, int nMode, int nTag) override
    {
        if (bThrowComError) throw _com_error(E_FAIL);
        checkedIn.insert(strName);
        return CFakeSite::CheckInVars(m, strName, nCount, nMode, nTag);
    }
    // Gives the whole array whatever element is asked for. A name that was not checked in or that
    // no test has put into vars gives error value 44 instead of an exception, and the copy object
    // has to notice that itself.
    void GetVisiValue(CMachineDataObj&, const std::string& strName, int, tagZarvoVARIANT& value) override
    {
        if (pHmi != nullptr && checkedIn.count(strName) && pHmi->vars.count(strName))
            value = pHmi->vars[strName];
        else
            value = tagZarvoVARIANT(CAppError(44, strName.c_str(), "CUsesVisiVars::GetInfoIdx"));
    }
    // Not owned: Make points it at the fixture's HMI. While it is null, reads give the error
    // value.
    CFakeHmi* pHmi = nullptr;
    std::set<std::string> checkedIn;
    bool bThrowComError = false;
};

class CopyDcsTest : public MachineTest
{
  protected:
    void SetUp() override
    {
        // The site and the factory are put in after the base set-up and before a test calls Make,
        // whose machine must find both when it is initialised.
        MachineTest::SetUp();
        SetMachineDataSite(&copySite);
        InstallCopyDcsDataObjFactory();
    }
    void TearDown() override
    {
        // The machine goes first, while the site and the HMI it may still use exist; the base
        // class tears down last.
        machine.reset();
        hmi.reset();
        MachineTest::TearDown();
    }

    // Appends a section to ZDcs.ini.
    void AddSection(int n, const std::string& body)
    {
        // The text grows in m_ini and the whole file is rewritten, so after AddSection(1) and
        // AddSection(2) it holds both sections. The number has two digits, as in [DCS_Copy_01].
        // The cache is flushed because a profile read could otherwise still give the old text.
        m_ini += dcs::base::Format("[DCS_Copy_%02i]\n", n) + body;
        // Without the closing line break the next header would be joined to the last line of this
        // body.
        if (m_ini.back() != '\n') m_ini += '\n';
        drive.Write("DCS/ZDcs.ini", m_ini);
        dcs::win::FlushProfileCache();
    }

    // Machine 1 with its copy object, made and initialised from ZDcs.ini.
    CCopyDcsDataObj& Make()
    {
        // Index 0 is machine 1. The HMI is made only after Init because it needs the topic, so no
        // variable has a value during Init and tests fill hmi->vars after Make.
        machine = std::make_unique<CMachineDataObj>(0);
        machine->Init();
        hmi = std::make_unique<CFakeHmi>(machine->GetTopic());
        copySite.pHmi = hmi.get();
        // The object belongs to the machine: the returned reference is dead after machine.reset()
        // or another Make.
        for (std::size_t n = 0; n < machine->GetDataObjCount(); ++n)
            if (auto* p = dynamic_cast<CCopyDcsDataObj*>(machine->GetDataObj(n))) return *p;
        throw std::runtime_error("no copy object");
    }

    // One timer event of a running shift with the PLC ready.
    static void Tick(CCopyDcsDataObj& obj)
    {
        // The flags are added to those already set, so the check-in flag from Init is kept. Tick
        // does not set that flag itself; with no link at Init it would copy nothing.
        obj.SetFlags(obj.GetFlags() | enumPLC_Ready | enumInitReady | enumShiftIsActive);
        const tagEventEntry entry(EVT_TIMER);
        obj.ProcessEvent(&entry);
    }

    // Cells of the file added last to files. The list must not be empty, so tests call this after
    // Make.
    std::map<std::string, std::string>& Cells() { return files.back()->cells; }

    struct Seen {
        long lErrorNo;
        std::string strFunction;
        std::string strExtMsg;
    };
    // The errors reported since the start, oldest first.
    static std::vector<Seen> Reported()
    {
        // Errors() has the newest entry first, hence the walk from its end.
        std::vector<Seen> out;
        const auto list = Errors();
        for (auto it = list.rbegin(); it != list.rend(); ++it)
            out.push_back({static_cast<long>(it->lErrorNo), it->strFunction, it->strExtMsg});
        return out;
    }

    CCopySite copySite;
    std::unique_ptr<CMachineDataObj> machine;
    std::unique_ptr<CFakeHmi> hmi;
};

struct CalcCase {
    const char* expression;
    double value;
};

// The rest after the first operator is calculated as a whole: 2*3+4 is 2*(3+4) = 14 and 8-2-1 is
// 8-(2-1) = 7. The result of a parenthesis goes back into the text, so 2(3+4) becomes 2 followed
// by 7, which reads as 27. A leading minus is a sign, and text that is no number, such as abc,
// counts as 0.
TEST_F(CopyDcsTest, ExpressionsSplitAtTheirFirstOperatorWithoutPrecedence)
{
    const CalcCase cases[] = {
        {"2*3+4", 14},      {"8-2-1", 7},       {"-5", -5},   {"(1+2)*(3+4)", 21}, {"", 0},
        {"(3+4)*2", 14},    {"10/4", 2.5},      {"((2))", 2}, {"2*-3", -6},        {"1.5+abc", 1.5},
        {"5.000000--3", 8}, {"(2*(1+1))-1", 3}, {"7", 7},     {"2(3+4)", 27},
    };
    for (const CalcCase& c : cases)
        EXPECT_DOUBLE_EQ(CCopyDcsDataObj::CalculateString(c.expression), c.value) << c.expression;
    // A division by zero is no error here: it gives infinity or not-a-number as floating-point
    // arithmetic does, and the caller gets that value.
    EXPECT_TRUE(std::isinf(CCopyDcsDataObj::CalculateString("1/0")));
    EXPECT_TRUE(std::isnan(CCopyDcsDataObj::CalculateString("0/0")));

    // Each of these has one closing parenthesis too few. The exception is caught by hand because
    // its number and function are checked too.
    for (const char* bad : {"(1+2", "2*(3", "((1)"}) {
        try {
            CCopyDcsDataObj::CalculateString(bad);
            ADD_FAILURE() << bad;
        } catch (const CBasicError& e) {
            EXPECT_EQ(e.GetErrorInfo().lErrorNo, 61) << bad;
            EXPECT_EQ(e.GetErrorInfo().strFunction, "CCopyDcsDataObj::CalculateString");
        }
    }
}

TEST_F(CopyDcsTest, SectionsAreReadWithBlanksAndCommentsRemovedAndKeysInAnyCase)
{
    // The lines with an empty key or without an equals sign are skipped silently, while the kind
    // abc and the target-less plc=w0 are each reported. Key, direction, kind and cell letters are
    // mixed in case on purpose.
    std::string body = "Active=1\n"
                       "VW_Name _rd = Line1.In   ' the read block\n"
                       "vw_name_WR=Line1.Out // the write block\n"
                       "=1;r;xls;a1=w0\n"
                       "no equals sign\n"
                       "CellList=A1,2|B1,3,ROW|C1,4,col|D1,1|E1,1|F1,1|G1,1|H1,1|I1,1|J1,1|K1,1\n"
                       "CellList=Z9,5,row\n"
                       "3; R ;XLS;C4 = W0 + W1\n"
                       "2;c;Plc;W10=A1*2\n"
                       "1;r;abc;b1=w0\n"
                       "1;r;plc=w0\n";
    for (int n = 0; n < 60; ++n)
        body += dcs::base::Format("1;r;plc;w%i=%i\n", n, n);
    AddSection(1, body);
    // An inactive section is left out but does not end the numbering, so section 3 is still read.
    // The missing number 4 does end it, and section 5 is never reached.
    AddSection(2, "Active=0\nVW_Name_rd=Skipped\n");
    AddSection(3, "Active=1\nVW_Name_rd=Line3.In\nVW_Name_wr=Line3.In\n");
    AddSection(5, "Active=1\nVW_Name_rd=AfterTheGap\n");

    CCopyDcsDataObj& obj = Make();
    const auto& sections = obj.GetSections();
    ASSERT_EQ(sections.size(), 2u); // DCS_Copy_02 is inactive, reading stops before DCS_Copy_05
    const CCopyDcsDataObj::tagSECTION& s = sections[0];
    EXPECT_EQ(s.strName, "DCS_Copy_01");
    EXPECT_EQ(s.strReadVar, "Line1.In");
    EXPECT_EQ(s.strWriteVar, "Line1.Out");
    EXPECT_EQ(sections[1].strReadVar, "Line3.In");

    // The second CellList line writes from the first entry on; the 11th entry is ignored.
    EXPECT_EQ(s.CellList[0].strFirstCell, "Z9");
    EXPECT_EQ(s.CellList[0].nCount, 5);
    EXPECT_FALSE(s.CellList[0].bByColumn);
    EXPECT_EQ(s.CellList[1].strFirstCell, "B1");
    EXPECT_FALSE(s.CellList[1].bByColumn);
    EXPECT_TRUE(s.CellList[2].bByColumn);
    EXPECT_EQ(s.CellList[9].strFirstCell, "J1");

    // A command reads as count;direction;kind;target=expression. From "3; R ;XLS;C4 = W0 + W1"
    // come 3, along the row, sheet, c4 and w0+w1, all in lower case without blanks.
    const CCopyDcsDataObj::tagCOPY_CMD& xls = s.Cmds[0];
    EXPECT_TRUE(xls.bToSheet);
    EXPECT_FALSE(xls.bByColumn);
    EXPECT_EQ(xls.cTarget, 'x');
    EXPECT_EQ(xls.nCount, 3);
    EXPECT_EQ(xls.strTarget, "c4");
    EXPECT_EQ(xls.strExpression, "w0+w1");
    const CCopyDcsDataObj::tagCOPY_CMD& plc = s.Cmds[1];
    EXPECT_FALSE(plc.bToSheet);
    EXPECT_TRUE(plc.bByColumn);
    // For a PLC target the letter kept is that of the word type in front of the number, here w
    // from w10, and not the p of the kind.
    EXPECT_EQ(plc.cTarget, 'w');
    EXPECT_EQ(plc.strTarget, "w10");
    EXPECT_EQ(plc.strExpression, "a1*2");
    // The bad kind and the command without target do not count; 48 of the 60 further lines fit.
    EXPECT_EQ(s.Cmds[2].strTarget, "w0");
    // A section holds 50 commands: two from the mixed lines and w0 to w47 from the loop. The
    // twelve lines w48 to w59 are dropped without an error, which is why only two errors are
    // listed below.
    EXPECT_EQ(s.Cmds[49].strTarget, "w47");

    const auto seen = Reported();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].lErrorNo, 61);
    EXPECT_EQ(seen[0].strFunction, "CCopyDcsDataObj::AnalyseCopyCmd");
    EXPECT_EQ(seen[0].strExtMsg, "Invalid copy command: [DCS_Copy_01] 1;r;abc;b1=w0");
    EXPECT_EQ(seen[1].strExtMsg, "Invalid copy command: [DCS_Copy_01] 1;r;plc=w0");
}

// The 200 keys and the two settings make 202 lines. The section is dropped as a whole with an
// error, and the reading goes on with the next one.
TEST_F(CopyDcsTest, MoreThan198LinesDropTheSection)
{
    std::string body = "Active=1\nVW_Name_rd=Big\n";
    for (int n = 0; n < 200; ++n)
        body += dcs::base::Format("k%i=1\n", n);
    AddSection(1, body);
    AddSection(2, "Active=1\nVW_Name_rd=Small\n");
    CCopyDcsDataObj& obj = Make();
    ASSERT_EQ(obj.GetSections().size(), 1u);
    EXPECT_EQ(obj.GetSections()[0].strReadVar, "Small");
    bool bReported = false;
    for (const auto& e : Errors())
        bReported = bReported || e.strFunction == "CCopyDcsDataObj::AnalyseSection";
    EXPECT_TRUE(bReported);
}

TEST_F(CopyDcsTest, VariablesAreCheckedInOnceUntilTheHmiStops)
{
    AddSection(1, "Active=1\nVW_Name_rd=A.In\nVW_Name_wr=A.Out\n");
    AddSection(2, "Active=1\nVW_Name_rd=B.Both\nVW_Name_wr=B.Both\n");
    copySite.bConnected = false;
    CCopyDcsDataObj& obj = Make();
    EXPECT_EQ(obj.GetFlags() & enumVisiVarsCheckedIn, 0u); // no link at Init
    copySite.bConnected = true;
    // Drops the entries from Make, so the journal below holds check-ins caused by the events
    // alone.
    Journal().clear();

    const tagEventEntry start(EVT_VISI_START);
    const tagEventEntry stop(EVT_VISI_STOP);
    obj.ProcessEvent(&start);
    // The second start finds the variables checked in and does nothing. B.Both is read and write
    // variable of one section and is checked in once, so two sections give three entries.
    obj.ProcessEvent(&start);
    const std::vector<std::string> once = {"checkin A.In 0 1 9", "checkin A.Out 0 1 9", "checkin B.Both 0 1 9"};
    EXPECT_EQ(Journal(), once);
    EXPECT_EQ(obj.GetFlags() & (enumVisiVarsCheckedIn | enumFirstCycleAfterCheckIn),
              DWORD{enumVisiVarsCheckedIn | enumFirstCycleAfterCheckIn});
    obj.ProcessEvent(&stop);
    obj.ProcessEvent(&start);
    // The stop cleared the flag, so the same three variables are checked in again: 3 + 3 = 6.
    EXPECT_EQ(Journal().size(), 6u);

    // A COM error of the check-in stops the service with error 49.
    obj.ProcessEvent(&stop);
    copySite.bThrowComError = true;
    try {
        obj.ProcessEvent(&start);
        ADD_FAILURE() << "no error";
    } catch (const CBasicError& e) {
        EXPECT_EQ(e.GetErrorInfo().lErrorNo, 49);
        EXPECT_EQ(e.GetErrorInfo().strFunction, "CCopyDcsDataObj::OnVisiStart");
    }
    EXPECT_EQ(CBasicError::GetModuleInfo().nProgState.load(), PROGSTATE_STOPPED);
    // The flag must stay clear after the failure, or the timer would go on to read variables that
    // were never checked in.
    EXPECT_EQ(obj.GetFlags() & enumVisiVarsCheckedIn, 0u);
}

// The word numbers move on with the target: c4 with count 3 gets w0+w1 = 3, w1+w2 = 5 and w2+w3 =
// 7. Double words move by two words, high word first: 0xFFFF, 0xFFFE is -2 and 1, 0 is 65536.
TEST_F(CopyDcsTest, SheetTargetsTakeWordsOfTheReadVariable)
{
    AddSection(1, "Active=1\nVW_Name_rd=In\nVW_Name_wr=Out\n"
                  "3;r;xls;c4=w0+w1\n" // along the row
                  "2;c;xls;b10=w3\n"   // down the column
                  "2;r;xls;f1=d6*1\n"  // double words 6-7 and 8-9
                  "1;r;xls;h1=(w1+w2)/2\n");
    CCopyDcsDataObj& obj = Make();
    hmi->vars["In"] = CFakeHmi::Words({1, 2, 3, 4, 5, 6, 0xFFFF, 0xFFFE, 1, 0});
    hmi->vars["Out"] = CFakeHmi::Words({0, 0});
    for (const char* cell : {"C4", "D4", "E4", "B10", "B11", "F1", "G1", "H1"})
        Cells()[cell] = "0";
    Tick(obj);
    const std::map<std::string, std::string> expected = {{"C4", "3"},  {"D4", "5"},  {"E4", "7"},     {"B10", "4"},
                                                         {"B11", "5"}, {"F1", "-2"}, {"G1", "65536"}, {"H1", "2.5"}};
    // The whole map is compared, so a write to a cell outside the list would fail the test as
    // well.
    EXPECT_EQ(Cells(), expected);
    EXPECT_TRUE(hmi->writes.empty()); // no word of the write variable changed
    EXPECT_TRUE(Errors().empty());
}

// A word takes the value cut towards zero (-3.9 gives -3) and is not reduced to 16 bits (70*1000
// stays 70000). The double word -2 fills words 2 and 3 with -1 and 65534. Words without a command
// keep their 7.
TEST_F(CopyDcsTest, PlcTargetsTakeCellsAndWriteTheWholeVariableOnlyWhenAWordChanged)
{
    AddSection(1, "Active=1\nVW_Name_rd=In\nVW_Name_wr=Out\n"
                  "2;r;plc;w10=a1\n" // A1, A2 (for a PLC target "r" moves down the rows)
                  "1;r;plc;w0=b5\n"
                  "1;c;plc;d2=c1\n"
                  "1;c;plc;w4=c2*1000\n"
                  "2;c;plc;w5=e1\n"            // E1, F1
                  "2000000000;r;plc;q0=a1\n"); // no such target: nothing written, nothing computed
    CCopyDcsDataObj& obj = Make();
    hmi->vars["In"] = CFakeHmi::Words({0});
    hmi->vars["Out"] = CFakeHmi::Words(std::vector<LONG>(12, 7));
    // B1 holds 99 to show the direction: if r moved along the row here, word 11 would get 99
    // instead of the 12 of A2.
    Cells() = {{"A1", "11"}, {"A2", "12"}, {"B1", "99"}, {"B5", "-3.9"},
               {"C1", "-2"}, {"C2", "70"}, {"E1", "1"},  {"F1", "2"}};
    Journal().clear();
    Tick(obj);
    ASSERT_EQ(hmi->writes.size(), 1u);
    EXPECT_EQ(hmi->writes[0].first, "Out");
    EXPECT_EQ(hmi->writes[0].second, (std::vector<LONG>{-3, 7, -1, 65534, 70000, 1, 2, 7, 7, 7, 11, 12}));

    // The same results change no word and write nothing; a changed cell writes the whole block.
    Tick(obj);
    EXPECT_EQ(hmi->writes.size(), 1u);
    Cells()["A2"] = "13";
    Tick(obj);
    ASSERT_EQ(hmi->writes.size(), 2u);
    // Word 11 follows the changed cell A2; the other words go out again with their last values
    // because the block is written whole.
    EXPECT_EQ(hmi->writes[1].second[11], 13);
    EXPECT_EQ(hmi->writes[1].second[2], -1);
    EXPECT_TRUE(Errors().empty());
}

// The PLC command stands first in the section, yet the cell is written first: B1 = 41 + 1 = 42,
// then Out. The command with count 0 hides the one after it, so D1 keeps its 0.
TEST_F(CopyDcsTest, CellsAreWrittenBeforeTheVariableAndCountZeroEndsTheList)
{
    AddSection(1, "Active=1\nVW_Name_rd=In\nVW_Name_wr=Out\n"
                  "1;r;plc;w0=a1\n"
                  "1;r;xls;b1=w0+1\n"
                  "0;r;xls;c1=w0\n"
                  "1;r;xls;d1=w0\n");
    CCopyDcsDataObj& obj = Make();
    hmi->vars["In"] = CFakeHmi::Words({41});
    hmi->vars["Out"] = CFakeHmi::Words({0});
    Cells() = {{"A1", "5"}, {"B1", "0"}, {"C1", "0"}, {"D1", "0"}};
    Journal().clear();
    Tick(obj);
    const std::vector<std::string> order = {machine->GetTopic() + " cell B1=42", "write Out"};
    EXPECT_EQ(Journal(), order);
    EXPECT_EQ(Cells()["D1"], "0");
}

// The read variable is missing in section 1 and the write variable in section 2. Both get status
// -1 and are skipped from then on, so two ticks give one error each. Section 3 works on in the
// same ticks.
TEST_F(CopyDcsTest, AMissingVariableDisablesItsSectionWithOneError62)
{
    AddSection(1, "Active=1\nVW_Name_rd=Unknown.In\nVW_Name_wr=Out\n1;r;xls;a1=w0\n");
    AddSection(2, "Active=1\nVW_Name_rd=In\nVW_Name_wr=Gone.Out\n1;r;xls;a1=w0\n");
    AddSection(3, "Active=1\nVW_Name_rd=In\nVW_Name_wr=Out\n1;r;xls;b1=w0\n");
    CCopyDcsDataObj& obj = Make();
    hmi->vars["In"] = CFakeHmi::Words({8});
    hmi->vars["Out"] = CFakeHmi::Words({0});
    Cells() = {{"A1", "0"}, {"B1", "0"}};
    Tick(obj);
    Tick(obj);
    const auto errors = Reported();
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0].lErrorNo, 62);
    EXPECT_EQ(errors[0].strFunction, "CCopyDcsDataObj::OnTimer");
    EXPECT_EQ(errors[0].strExtMsg, "Copy variable Unknown.In not available.");
    EXPECT_EQ(errors[1].strExtMsg, "Copy variable Gone.Out not available.");
    EXPECT_EQ(obj.GetSections()[0].nStatus, -1);
    EXPECT_EQ(obj.GetSections()[1].nStatus, -1);
    EXPECT_EQ(obj.GetSections()[2].nStatus, 0);
    EXPECT_EQ(Cells()["A1"], "0");
    EXPECT_EQ(Cells()["B1"], "8");
}

struct SectionErrorCase {
    const char* command;
    long lErrorNo;
};

TEST_F(CopyDcsTest, ABadCommandDropsItsSectionsWorkForThatTickOnly)
{
    // 300 terms of two characters are short as written, but each w0 is replaced by its value. With
    // 12345 that makes at least 300*5 + 299 = 1799 characters, over the limit of 1023.
    std::string longSum;
    for (int n = 0; n < 300; ++n)
        longSum += "+w0";
    const std::string longCmd = "1;r;xls;a9=" + longSum.substr(1);
    const SectionErrorCase cases[] = {
        {"2;r;plc;w3=a1", 11},    // word 4 lies beyond the 4 words of the write variable
        {"1;r;plc;d3=a1", 11},    // the low word of d3 too
        {"2;r;xls;a9=w3", 11},    // w4 beyond the read variable
        {"1;r;xls;a9=(w0+1", 61}, // no closing parenthesis
        {longCmd.c_str(), 61},    // expanded beyond 1023 characters
        {"1;r;plc;w0=zz0", 15},   // not a cell
        {"1;r;xls;a0=w0", 15},    // not a cell
    };
    for (const SectionErrorCase& c : cases) {
        SCOPED_TRACE(c.command);
        CBasicError::ClearErrorList();
        // The ini text is put back at the end of the round; otherwise the next AddSection(1) would
        // add a second [DCS_Copy_01] behind the first.
        const std::string original = m_ini;
        // Two good commands come before the bad one. That neither B1 nor Out changes shows that
        // results are held back until the whole section has been calculated.
        AddSection(1, std::string("Active=1\nVW_Name_rd=In\nVW_Name_wr=Out\n1;r;xls;b1=w0\n1;r;plc;w0=a1\n") +
                          c.command + "\n");
        CCopyDcsDataObj& obj = Make();
        hmi->vars["In"] = CFakeHmi::Words({12345, 1, 2, 3});
        hmi->vars["Out"] = CFakeHmi::Words({0, 0, 0, 0});
        Cells() = {{"A1", "5"}, {"A2", "6"}, {"B1", "0"}, {"A9", "0"}};
        Tick(obj);
        Tick(obj);
        // Nothing of the section is written, and it is tried again at the next tick.
        EXPECT_EQ(Cells()["B1"], "0");
        EXPECT_TRUE(hmi->writes.empty());
        const auto errors = Reported();
        // One error for each of the two ticks: unlike a missing variable, a bad command leaves the
        // status at 0 and the section is tried again.
        ASSERT_EQ(errors.size(), 2u);
        EXPECT_EQ(errors[0].lErrorNo, c.lErrorNo);
        EXPECT_EQ(obj.GetSections()[0].nStatus, 0);
        machine.reset();
        m_ini = original;
    }
}

// While the shift's files wait for space (a full disk), a section that reads their cells adds no
// error each tick (the cause was listed once); with the files there, the failure is listed.
TEST_F(CopyDcsTest, CellsOfShiftFilesWaitingForSpaceAddNoErrorEachTick)
{
    AddSection(1, "Active=1\nVW_Name_rd=In\nVW_Name_wr=Out\n1;r;plc;w0=a1\n");
    CCopyDcsDataObj& obj = Make();
    hmi->vars["In"] = CFakeHmi::Words({0});
    hmi->vars["Out"] = CFakeHmi::Words({0});
    Cells().clear(); // A1 cannot be read
    CBasicError::ClearErrorList();
    files.back()->bPending = true;
    Tick(obj);
    Tick(obj);
    EXPECT_TRUE(Errors().empty());
    // Only the pending state changes, A1 is still unreadable; the same failure is now listed as
    // error 26.
    files.back()->bPending = false;
    Tick(obj);
    const auto errors = Reported();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].lErrorNo, 26);
}

TEST_F(CopyDcsTest, NothingIsCopiedBeforeThePlcIsReadyAndTheVariablesAreCheckedIn)
{
    AddSection(1, "Active=1\nVW_Name_rd=In\nVW_Name_wr=Out\n1;r;xls;b1=w0\n");
    CCopyDcsDataObj& obj = Make();
    hmi->vars["In"] = CFakeHmi::Words({3});
    hmi->vars["Out"] = CFakeHmi::Words({0});
    Cells() = {{"B1", "0"}};
    const tagEventEntry timer(EVT_TIMER);
    // SetFlags replaces all flags, so each step leaves out exactly one condition: first the ready
    // PLC, then the check-in. Only the last step has both and copies the 3.
    obj.SetFlags(enumInitReady | enumShiftIsActive | enumVisiVarsCheckedIn);
    obj.ProcessEvent(&timer);
    obj.SetFlags(enumInitReady | enumShiftIsActive | enumPLC_Ready);
    obj.ProcessEvent(&timer);
    EXPECT_EQ(Cells()["B1"], "0");
    obj.SetFlags(enumInitReady | enumShiftIsActive | enumPLC_Ready | enumVisiVarsCheckedIn);
    obj.ProcessEvent(&timer);
    EXPECT_EQ(Cells()["B1"], "3");
}

// B2,3,row covers B2-D2. C3,2 names no direction and runs down the column to C4. D1 with count 0
// declares nothing. The ranges of both sections are collected in the order of the sections.
TEST_F(CopyDcsTest, TheCellListIsDeclaredAsNumberBlocksOfTheSheet)
{
    AddSection(1, "Active=1\nVW_Name_rd=In\nCellList=B2,3,row|C3,2|D1,0\n");
    AddSection(2, "Active=1\nVW_Name_rd=In\nCellList=B6,2,col\n");
    CCopyDcsDataObj& obj = Make();
    dcs::testkit::TempDir dir("copy_dcs_sheet");
    const std::string file = (dir.Path() / "sheet.xls").string();
    fs::copy_file(std::string(DCS_TEST_DIR) + "/fixtures/sheet.xls", file);
    VARIANT info;
    VariantInit(&info);
    {
        // The sheet was given a pointer to info, so the inner block ends its life before the
        // VARIANT is cleared.
        CXlsSheet sheet(&info, file, 0);
        obj.PrepareSheet(&sheet);
        std::vector<std::string> ranges;
        for (const CXlsRange& r : sheet.GetRanges()) {
            EXPECT_EQ(r.GetType(), XLS_TYPE_DOUBLE);
            ranges.push_back(r.GetRange().GetText());
        }
        EXPECT_EQ(ranges, (std::vector<std::string>{"B2-D2", "C3-C4", "B6-B7"}));
        for (const auto& e : Reported())
            ADD_FAILURE() << e.lErrorNo << " " << e.strFunction << " " << e.strExtMsg;
    }
    VariantClear(&info);
}

} // namespace
