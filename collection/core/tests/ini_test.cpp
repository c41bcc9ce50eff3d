// The configuration: every key of ZDcs.ini with its default and check, the entry rules, the
// variable-name forms and the HMI text server.
#include "collection/core/Ini.h"
#include "collection/core/tests/CoreTestSupport.h"
#include "platform/com/ComObject.h"
#include "platform/hmi/VisiWin.h"

#include "platform/testkit/TestKit.h"
#include <map>
#include <regex>

// A registry of its own: the HMI runtime's classes that other test programs register must not
// stand in for this program's controller double.
DCS_TESTKIT_FRESH_REGISTRY()

namespace
{

using dcs_test::CoreTest;
using dcs_test::DriveDir;

// A complete ZDcs.ini; tests change single lines.
const char* const kFullIni = R"([general]
ProgLanguage=1033
DebugLevel=4
MachinesCount=2
MaxBrandCount=20
MaxLenOfErrorList=50
OpIDs=3
SaveInterval=60
ShiftDirs=4
TotalTimeCounters=2
TestClient=1
ArchivMaxAgeInDays=30
ArchivDir=t:\archiv
RejectedCounters=1
Counters=5
ServiceIntervalCounters=6
BackupPath=c:\data
DateFormat=dd.mm.yyyy
PingInterval=30
ProjectMdb=t:\project\visu.mdb
FileLanguage=1031
MaxFileSize=2048
WaitBeforeTerminate=5000

[Version_1_2]
SpeedInHistory=1
BrandchangeInHistory=0
WarningEndInHistory=1
DisableWarningEvents=0
ProcessServiceIntervalCounter=1
ProcessSpecialCounter=1
CopyProdDataToHistory=1
TCP_Port=2020
TCP_BindAddress=192.168.5.1
TCP_AllowedPeers=192.168.5.0/24,private

[StatusValues]
TotalTime01=1,3-5
TotalTime02=7
Software_Error=90
DCS_Stop=91
RUN=1
PlcNotReady=92
VisiDisconnected=93

[VisiWin]
VisiWinStudio=0
SpsReady=$$$.SpsReady|@###.Ready
CurSpeed=$$$.Speed
GoodProd=$$$.Good
BadProd=$$$.Bad
Cycles=$$$.Cycles
CyclesIntern=$$$.CyclesI
OverrideValue=$$$.Override
Warnings=$$$.Warn%%
Status=$$$.Status
Rejects=$$$.Rej%%
RejectsIntern=$$$.RejI%%
Rejected=$$$.Rejected
RejectedIntern=$$$.RejectedI
UniCounter=$$$.Uni
Language=Sys.Language
ResetProduction=$$$.ResetProd
ResetRejects=$$$.ResetRej
BrandName=$$$.Brand
CompanyName=Sys.Company
ShiftChangeFlag=
TrendDataBlock=$$$.Trend@
TrendRead=$$$.TrendRead@
TrendReset=$$$.TrendReset@
TrendNewRecord=$$$.TrendNew@
Counter_cur=$$$.CntCur%%
Counter_old=$$$.CntOld%%
Counter_txt=$$$.CntTxt%%
ServiceBitmap=$$$.SrvBits
ServiceComment=$$$.SrvText
BrandChangeBit=$$$.BrandBit

[Data_xls]
Header=A1
OpID=B2
Target=B3
Trends=B4
DCSVersion=B5
DCS_Info=B6
TotalTimesRange=C1
LastSample=C2
SpeedRange=C3
MaxSpeed=C4
CurSpeed=C5
ShiftTimesChanged=C6
SystemTimeChanged=C7
CurStatus=C8
StatusStartTime=C9
CurRunDownTime=C10
BrandRange=D1
StatusRange=D2
WarningRange=D3
RejectRange=D4
PresetRange=D5
SumStatus=D6
SumRejects=D7
SumPresets=D8
CounterStart=E1
ServiceCounters=E2
)";

// Sets "key=value" in the text (the first line of the key anywhere); an empty value of
// nullptr removes the line.
std::string WithLine(std::string ini, const std::string& key, const char* value)
{
    // The key must start a line, because the pattern begins with the text start or a newline;
    // changing Counters therefore leaves RejectedCounters alone. The key goes into the pattern
    // unescaped, so it must hold no regex metacharacters. A key that is absent leaves the text as
    // it was.
    const std::regex line("(^|\n)" + key + "=[^\n]*\n");
    // Putting "$1" back keeps the newline that the match took from the previous line; without it
    // that line and the next one would run together. In this format string a dollar sign is
    // special, so a value holding "$$" would come out as a single "$". A key found in two
    // sections, such as CurSpeed, changes in the first one, [VisiWin].
    return std::regex_replace(ini, line, value ? "$1" + key + "=" + value + "\n" : std::string("$1"),
                              std::regex_constants::format_first_only);
}

// Cuts a section from its header up to the next header and returns the remaining text. The section
// must exist: for an unknown name find gives npos, and erase throws std::out_of_range.
std::string WithoutSection(std::string ini, const std::string& section)
{
    const std::size_t b = ini.find("[" + section + "]");
    // The search starts behind the section's own bracket and finds the newline just before the
    // next header. Erasing e + 1 - b characters takes that newline too, so the next header moves
    // to the very place where the removed one stood. The last section has no follower and is cut
    // to the end of the text.
    const std::size_t e = ini.find("\n[", b + 1);
    return ini.erase(b, e == std::string::npos ? std::string::npos : e + 1 - b);
}

// Gives each test a drive holding a text file for language 1033 but no INI file. A test writes its
// INI through Load, which also creates the CIni under test, and then looks at the object and at
// the reported errors.
class IniTest : public CoreTest
{
  protected:
    void SetUp() override
    {
        CoreTest::SetUp();
        // Just the 1033 file exists, so an INI that asks for another ProgLanguage cannot start;
        // MissingFilesStopTheStart relies on that.
        drive.Write("DCS/ZDcs_1033.txt", "[Text]\nIDS_X=x\n");
        SetIniFileName("t:\\dcs\\ZDcs.ini");
    }
    void TearDown() override
    {
        // Undoes the INI path from SetUp before the base class cleans up, in the reverse order of
        // the set-up.
        SetIniFileName("");
        CoreTest::TearDown();
    }
    // Writes the INI and runs CIni::Init on a new object.
    HRESULT Load(const std::string& text)
    {
        // The file has to be on the drive before Init reads it. Load does not clear the error
        // list, so a test that loads several times and counts errors must clear it in between.
        drive.Write("DCS/ZDcs.ini", text);
        // The new object is built before the assignment destroys the old one, so during a second
        // Load two CIni objects exist for a moment.
        ini = std::make_unique<CIni>();
        ini->SetTextModulePath("t:\\dcs\\ZDcs.exe");
        return ini->Init();
    }
    // The one reported error 22's extended message ("" when there is none).
    std::string Error22() const
    {
        // Returns the first match, and "" both for no error 22 and for one without extended text.
        // Tests that need exactly one error therefore check the size of the list as well.
        for (const _ERROR_INFO& e : Errors())
            if (e.lErrorNo == 22) return e.strExtMsg;
        return std::string();
    }

    // Members are destroyed in reverse order, so the CIni goes before the drive its files came
    // from.
    DriveDir drive;
    std::unique_ptr<CIni> ini;
};

TEST_F(IniTest, CompleteFileGivesEverySetting)
{
    ASSERT_EQ(Load(kFullIni), S_OK);
    EXPECT_TRUE(Errors().empty());
    const CIni& c = *ini;
    EXPECT_EQ(CIni::GetThisPtr(false), ini.get());
    EXPECT_EQ(c.m_nProgLanguage, 1033);
    EXPECT_EQ(c.m_nDebugLevel, 4);
    EXPECT_EQ(c.m_nMachinesCount, 2);
    EXPECT_EQ(c.m_nMaxBrandCount, 20);
    EXPECT_EQ(c.m_nMaxLenOfErrorList, 50);
    EXPECT_EQ(c.m_nOpIDs, 3);
    EXPECT_EQ(c.m_nSaveInterval, 60);
    EXPECT_EQ(c.m_nShiftDirs, 4);
    EXPECT_EQ(c.m_nTestClient, 1);
    EXPECT_EQ(c.m_nArchivMaxAgeInDays, 30);
    EXPECT_EQ(c.m_strArchivDir, "t:\\archiv");
    EXPECT_EQ(c.m_nRejectedCounters, 1);
    EXPECT_EQ(c.m_nCounters, 5);
    EXPECT_EQ(c.m_nServiceIntervalCounters, 6);
    // The file name is built from BackupPath: c:\data gives c:\data\ZMCycles.ini.
    EXPECT_EQ(c.m_strServiceCounterFile, "c:\\data\\ZMCycles.ini");
    // The file has dd.mm.yyyy; Init stores the format in upper case.
    EXPECT_EQ(c.m_strDateFormat, "DD.MM.YYYY");
    EXPECT_EQ(c.m_nPingInterval, 30);
    EXPECT_EQ(c.m_strProjectMdb, "t:\\project\\visu.mdb");
    EXPECT_EQ(c.m_nFileLanguage, 1031);
    EXPECT_EQ(c.m_nMaxFileSize, 2048);
    EXPECT_EQ(c.m_nWaitBeforeTerminate, 5000);
    // TotalTimeCounters=2 asks for TotalTime01 and TotalTime02. The status lists are kept as text
    // here, so "1,3-5" is not expanded into 1, 3, 4 and 5.
    EXPECT_EQ(c.m_TotalTimeNames, (std::vector<std::string>{"1,3-5", "7"}));
    EXPECT_EQ(c.m_nSoftware_Error, 90);
    EXPECT_EQ(c.m_nDCS_Stop, 91);
    EXPECT_EQ(c.m_nRUN, 1);
    EXPECT_EQ(c.m_nPlcNotReady, 92);
    EXPECT_EQ(c.m_nVisiDisconnected, 93);
    EXPECT_TRUE(c.m_bSpeedInHistory);
    EXPECT_FALSE(c.m_bBrandchangeInHistory);
    EXPECT_TRUE(c.m_bWarningEndInHistory);
    EXPECT_FALSE(c.m_bDisableWarningEvents);
    EXPECT_TRUE(c.m_bProcessServiceIntervalCounter);
    EXPECT_TRUE(c.m_bProcessSpecialCounter);
    EXPECT_TRUE(c.m_bCopyProdDataToHistory);
    EXPECT_EQ(c.m_nTCP_Port, 2020);
    EXPECT_EQ(c.m_strTCP_BindAddress, "192.168.5.1");
    EXPECT_EQ(c.m_strTCP_AllowedPeers, "192.168.5.0/24,private");
    EXPECT_FALSE(c.m_bVisiWinStudio);
    // The entry is "$$$.SpsReady|@###.Ready"; with VisiWinStudio=0 the part before the bar is
    // taken.
    EXPECT_EQ(c.m_VisiVarNames.SpsReady, "$$$.SpsReady");
    EXPECT_EQ(c.m_VisiVarNames.Warnings, "$$$.Warn%%");
    EXPECT_EQ(c.m_VisiVarNames.Rejected, "$$$.Rejected");
    EXPECT_EQ(c.m_VisiVarNames.ShiftChangeFlag, "");
    EXPECT_EQ(c.m_VisiVarNames.Counter_txt, "$$$.CntTxt%%");
    EXPECT_EQ(c.m_VisiVarNames.BrandChangeBit, "$$$.BrandBit");
    EXPECT_EQ(c.m_DataXlsCells.Header, "A1");
    EXPECT_EQ(c.m_DataXlsCells.SumPresets, "D8");
    EXPECT_EQ(c.m_DataXlsCells.ServiceCounters, "E2");

    const std::vector<std::string> traces = dcs_test::CapturedTraces();
    // Compares the first six traces in their order, so a trace written ahead of the flags, or a
    // changed reading order, fails here. CopyProdDataToHistory is not part of the comparison.
    const std::vector<std::string> flags(traces.begin(), traces.begin() + 6);
    EXPECT_EQ(flags, (std::vector<std::string>{"SpeedInHistory= 1\n", "BrandchangeInHistory= 0\n",
                                               "WarningEndInHistory= 1\n", "DisableWarningEvents= 0\n",
                                               "ProcessServiceIntervalCounter= 1\n", "ProcessSpecialCounter= 1\n"}));
}

TEST_F(IniTest, WithoutVersionSectionItsFlagsAreOffAndThePortIs2010)
{
    // With the section gone both counter switches are off. The same Counters, BackupPath and
    // ServiceCounters entries that are required in MissingRequiredEntriesStopTheStartWithError22,
    // where the switches are on, can then be left out.
    std::string text = WithoutSection(kFullIni, "Version_1_2");
    // Without the two counter switches their entries are not needed either.
    for (const char* key :
         {"Counters", "ServiceIntervalCounters", "BackupPath", "Counter_cur", "Counter_old", "Counter_txt",
          "ServiceBitmap", "ServiceComment", "BrandChangeBit", "CounterStart", "ServiceCounters"})
        text = WithLine(text, key, nullptr);
    ASSERT_EQ(Load(text), S_OK) << Error22();
    EXPECT_FALSE(ini->m_bSpeedInHistory || ini->m_bBrandchangeInHistory || ini->m_bWarningEndInHistory ||
                 ini->m_bDisableWarningEvents || ini->m_bProcessServiceIntervalCounter ||
                 ini->m_bProcessSpecialCounter || ini->m_bCopyProdDataToHistory);
    // The complete file sets 2020, so 2010 can come from nothing but the default.
    EXPECT_EQ(ini->m_nTCP_Port, 2010);
    // The proxy applies its own defaults to empty access keys.
    EXPECT_EQ(ini->m_strTCP_BindAddress, "");
    EXPECT_EQ(ini->m_strTCP_AllowedPeers, "");
    EXPECT_EQ(ini->m_strServiceCounterFile, "");
}

TEST_F(IniTest, MissingRequiredEntriesStopTheStartWithError22)
{
    struct Case {
        const char* key;
        const char* value; // nullptr: the line is removed
        const char* message;
    };
    // Three ways of having no value are covered: the line is gone, the value is empty, or a number
    // is -1. Each case changes one line of the otherwise complete file, and the message must name
    // the section and entry concerned.
    const Case cases[] = {
        {"DebugLevel", "-1", "Section= general, Entry= DebugLevel"},
        {"MachinesCount", nullptr, "Section= general, Entry= MachinesCount"},
        {"TestClient", "", "Section= general, Entry= TestClient"},
        {"ProjectMdb", "", "Section= general, Entry= ProjectMdb"},
        {"WaitBeforeTerminate", "-1", "Section= general, Entry= WaitBeforeTerminate"},
        {"Counters", nullptr, "Section= general, Entry= Counters"},
        {"BackupPath", nullptr, "Section= general, Entry= BackupPath"},
        {"TotalTime02", nullptr, "Section= StatusValues, Entry= TotalTime02"},
        {"VisiDisconnected", nullptr, "Section= StatusValues, Entry= VisiDisconnected"},
        {"Status", nullptr, "Section= VisiWin, Entry= Status"},
        {"RejectedIntern", nullptr, "Section= VisiWin, Entry= RejectedIntern"},
        {"BrandChangeBit", "", "Section= VisiWin, Entry= BrandChangeBit"},
        {"SumRejects", nullptr, "Section= Data_xls, Entry= SumRejects"},
        {"ServiceCounters", nullptr, "Section= Data_xls, Entry= ServiceCounters"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        // All cases share one error list; without clearing it, Error22 would still return the
        // message of the first case and the size check would fail.
        CBasicError::ClearErrorList();
        const HRESULT hr = Load(WithLine(kFullIni, c.key, c.value));
        EXPECT_TRUE(FAILED(hr));
        EXPECT_EQ(Error22(), c.message);
        // Exactly one error shows that Init stops at the first missing entry. Its return value
        // must be the HRESULT made from that same error.
        ASSERT_EQ(Errors().size(), 1u);
        EXPECT_EQ(hr, CBasicError::GetHResult(Errors()[0]));
    }
}

TEST_F(IniTest, OptionalEntriesTakeTheirDefaults)
{
    std::string text = kFullIni;
    // Rejected and RejectedIntern can go because RejectedCounters goes with them and falls back to
    // 0. With RejectedCounters=1 a missing RejectedIntern is error 22, as the test above shows.
    for (const char* key : {"ProgLanguage", "ArchivMaxAgeInDays", "ArchivDir", "RejectedCounters", "Rejected",
                            "RejectedIntern", "ShiftChangeFlag", "VisiWinStudio"})
        text = WithLine(text, key, nullptr);
    // For the port, -1 means "not set" and gives the default 2010, whereas for DebugLevel, which
    // has no default, it stops the start.
    text = WithLine(text, "TCP_Port", "-1");
    ASSERT_EQ(Load(text), S_OK) << Error22();
    EXPECT_EQ(ini->m_nProgLanguage, 1033);
    EXPECT_EQ(ini->m_nArchivMaxAgeInDays, 150);
    EXPECT_EQ(ini->m_strArchivDir, "d:\\Archiv\\DCS");
    EXPECT_EQ(ini->m_nRejectedCounters, 0);
    EXPECT_EQ(ini->m_VisiVarNames.Rejected, "");
    EXPECT_EQ(ini->m_nTCP_Port, 2010);
}

TEST_F(IniTest, DateFormatIsUpperCasedAndChecked)
{
    ASSERT_EQ(Load(WithLine(kFullIni, "DateFormat", "dd/mm/yy")), S_OK);
    EXPECT_EQ(ini->m_strDateFormat, "DD/MM/YY");
    EXPECT_TRUE(Errors().empty());

    // An unusable format does not stop the start: Init still returns S_OK, uses DD.MM.YYYY and
    // reports error 22. Its extended text is the rejected value itself, not the section and entry
    // as for a missing one.
    ASSERT_EQ(Load(WithLine(kFullIni, "DateFormat", "HH:MM")), S_OK);
    EXPECT_EQ(ini->m_strDateFormat, "DD.MM.YYYY");
    ASSERT_EQ(Errors().size(), 1u);
    EXPECT_EQ(Errors()[0].lErrorNo, 22);
    EXPECT_EQ(Errors()[0].strExtMsg, "HH:MM");
    EXPECT_EQ(Errors()[0].strFunction, "CIni::Init");
}

TEST_F(IniTest, BackupPathWithAndWithoutBackslash)
{
    // The separator is added only where the path lacks it, so both spellings lead to the same
    // file.
    for (const char* path : {"c:\\data", "c:\\data\\"}) {
        ASSERT_EQ(Load(WithLine(kFullIni, "BackupPath", path)), S_OK);
        EXPECT_EQ(ini->m_strServiceCounterFile, "c:\\data\\ZMCycles.ini") << path;
    }
}

TEST_F(IniTest, StudioNamesAndTextLimits)
{
    // In studio mode the part behind the bar is the pattern, and the part before it replaces ###:
    // "$$$.SpsReady|@###.Ready" becomes "@$$$.SpsReady.Ready". The blanks around " Shift|@###.Flag
    // " are dropped.
    std::string text = WithLine(kFullIni, "VisiWinStudio", "1");
    text = WithLine(text, "ShiftChangeFlag", " Shift|@###.Flag ");
    const std::string longName(300, 'n');
    text = WithLine(text, "CurSpeed", longName.c_str());
    ASSERT_EQ(Load(text), S_OK);
    EXPECT_EQ(ini->m_VisiVarNames.SpsReady, "@$$$.SpsReady.Ready");
    EXPECT_EQ(ini->m_VisiVarNames.ShiftChangeFlag, "@Shift.Flag");
    // The 300 characters are cut to 254 without an error, since Load still returns S_OK.
    EXPECT_EQ(ini->m_VisiVarNames.CurSpeed, std::string(254, 'n'));
}

TEST_F(IniTest, TranslateVarNameForms)
{
    // Needs no INI file and no Init: the translation depends on the name and on m_bVisiWinStudio,
    // which the loop sets directly.
    CIni c;
    struct Case {
        const char* in;
        bool studio;
        const char* out;
    };
    // Shows that blanks around the name and around both parts are trimmed, that a name without a
    // bar stays as it is even in studio mode, and that each ### is replaced: A in B###C### gives
    // BACA. An empty part behind the bar gives an empty name in studio mode.
    const Case cases[] = {
        {"Speed|@###.Speed", false, "Speed"},
        {"Speed|@###.Speed", true, "@Speed.Speed"},
        {"  Plain  ", true, "Plain"},
        {" A | B###C### ", true, "BACA"},
        {" A | B ", false, "A"},
        {"A|", true, ""},
    };
    for (const Case& k : cases) {
        c.m_bVisiWinStudio = k.studio;
        std::string name = k.in;
        // The name is translated in place, so each case works on its own copy.
        c.TranslateVarName(name);
        EXPECT_EQ(name, k.out) << k.in;
    }
}

TEST_F(IniTest, EntryReadersForTheDataObjects)
{
    ASSERT_EQ(Load(std::string(kFullIni) + "\n[M01]\nType=Packer\nSerialNo=4711\nSpeedMax=-1\n; note\nEmpty=\n"), S_OK);
    EXPECT_EQ(ini->GetStringEntry("M01", "Type"), "Packer");
    EXPECT_EQ(ini->GetStringEntry("M01", "Empty", "dflt"), "dflt");
    EXPECT_EQ(ini->GetIntEntry("M01", "SerialNo"), 4711);
    // A value of -1 counts as missing, so the default 100 is returned. The same entry read without
    // a default throws error 22 instead.
    EXPECT_EQ(ini->GetIntEntry("M01", "SpeedMax", 100), 100);
    try {
        ini->GetIntEntry("M01", "SpeedMax");
        FAIL() << "no error";
    } catch (const CBasicError& e) {
        EXPECT_EQ(e.GetErrorInfo().lErrorNo, 22);
        EXPECT_EQ(e.GetErrorInfo().strExtMsg, "Section= M01, Entry= SpeedMax");
        EXPECT_EQ(e.GetErrorInfo().strFunction, "CIni::GetIntEntry");
    }
    try {
        // Here the whole section is missing; without a default this ends in an exception as well,
        // and strFunction names the reader that threw it.
        ini->GetStringEntry("M02", "Type");
        FAIL() << "no error";
    } catch (const CBasicError& e) {
        EXPECT_EQ(e.GetErrorInfo().strFunction, "CIni::GetStringEntry");
    }
    std::string section;
    ASSERT_TRUE(ini->ReadSection("M01", section));
    // ReadSection gives the lines as written: -1 and the empty value stay, while the comment line
    // is left out and the header is not included.
    EXPECT_EQ(section, "Type=Packer\nSerialNo=4711\nSpeedMax=-1\nEmpty=\n");
    // The string still holds the text of M01, so the check after this one proves that a failed
    // read empties it.
    EXPECT_FALSE(ini->ReadSection("M09", section));
    EXPECT_EQ(section, "");
}

TEST_F(IniTest, MissingFilesStopTheStart)
{
    // No INI file: error 4 naming the file.
    ini = std::make_unique<CIni>();
    // Load is not used here because it would write the INI file. The text file for 1033 is
    // present, so the INI is the one file that is missing.
    ini->SetTextModulePath("t:\\dcs\\ZDcs.exe");
    EXPECT_TRUE(FAILED(ini->Init()));
    ASSERT_EQ(Errors().size(), 1u);
    EXPECT_EQ(Errors()[0].lErrorNo, 4);
    EXPECT_EQ(Errors()[0].strExtMsg, "ZDcs.INI file is missing. File= t:\\dcs\\ZDcs.ini");

    // No text file for the language: error 5.
    CBasicError::ClearErrorList();
    // Now the INI exists and asks for 1031, for which SetUp wrote no text file. Init fails and the
    // text table stays null.
    EXPECT_TRUE(FAILED(Load(WithLine(kFullIni, "ProgLanguage", "1031"))));
    ASSERT_EQ(Errors().size(), 1u);
    EXPECT_EQ(Errors()[0].lErrorNo, 5);
    EXPECT_EQ(ini->GetTextTable(), nullptr);
}

// ---------------------------------------------------------------------------------------------
// Text server
// ---------------------------------------------------------------------------------------------

// A stand-in for the runtime's text server: "<key>/<lcid>".
class CTextServerDouble : public dcs::com::ComObject<CTextServerDouble, IVWTextServer>
{
  public:
    // Shared by all instances, as the tests never hold the object that CIni creates, and atomic
    // because the COM classes run in a multithreaded apartment. SetUp sets it back to 0 for each
    // test.
    static inline std::atomic<int> s_nCalls{0};
    HRESULT Reserved3() override { return E_NOTIMPL; }
    // Builds the answer from the key and the language, so a test can see which of both CIni passed
    // on: key "@dcs.41" with 1031 gives "@dcs.41/1031". A null BSTR is treated as an empty key.
    // The returned string belongs to the caller, who frees it as usual in COM.
    HRESULT GetText(LCID lcid, BSTR bstrKey, LONG, LONG, BSTR* pbstrText, LONG* plNumber) override
    {
        ++s_nCalls;
        std::u16string text = bstrKey ? std::u16string(bstrKey) : std::u16string();
        text += u"/";
        for (char c : std::to_string(lcid))
            text += static_cast<char16_t>(c);
        *pbstrText = SysAllocString(text.c_str());
        *plNumber = 0;
        return S_OK;
    }
};

// Class factory function for RegisterBuiltinClass. The double cannot be part of an outer object,
// so aggregation is refused.
HRESULT CreateTextServer(IUnknown* pOuter, REFIID riid, void** ppv)
{
    if (pOuter != nullptr) return CLASS_E_NOAGGREGATION;
    return CTextServerDouble::CreateObject(nullptr, riid, ppv);
}

// A stand-in for the controller: hands out a text server for the runtime's text-server class.
class CControllerDouble : public dcs::com::ComObject<CControllerDouble, IVWController>
{
  public:
    HRESULT Reserved3() override { return E_NOTIMPL; }
    HRESULT Reserved4() override { return E_NOTIMPL; }
    // Knows the text-server class alone; for other classes the out pointer is null and the result
    // is MK_E_UNAVAILABLE. Each successful call makes a new server and hands it out as IUnknown,
    // so the caller has to query for IVWTextServer.
    HRESULT GetRunningObject(CLSID clsid, IUnknown** ppObject) override
    {
        *ppObject = nullptr;
        if (clsid != dcs::hmi::CLSID_VWTextServer) return MK_E_UNAVAILABLE;
        return CTextServerDouble::CreateObject(nullptr, IID_IUnknown, reinterpret_cast<void**>(ppObject));
    }
};

HRESULT CreateController(IUnknown* pOuter, REFIID riid, void** ppv)
{
    if (pOuter != nullptr) return CLASS_E_NOAGGREGATION;
    return CControllerDouble::CreateObject(nullptr, riid, ppv);
}

// CIni is not given this id. The controller double is reached through the ProgID registered with
// it, and the id serves to register and unregister the class.
const CLSID kControllerClsid = dcs::GuidFromLiteral("{6A1C0D11-57D2-4E2B-9C1D-0F3D2B7A9E01}");

// Adds COM and the global interface table to the INI fixture. A test registers the class it needs,
// loads the INI and then calls InitTextServer.
class TextServerTest : public IniTest
{
  protected:
    void SetUp() override
    {
        IniTest::SetUp();
        // The table is created after COM is up. If one of these assertions fails, GoogleTest skips
        // the test body but still runs TearDown.
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
        ASSERT_EQ(CreateDcsGlobalInterfaceTable(), S_OK);
        CTextServerDouble::s_nCalls = 0;
    }
    void TearDown() override
    {
        // The CIni must go first, while the interface table and COM still exist, since it may hold
        // a registration there. The base class would leave it alive until the fixture is
        // destroyed.
        ini.reset();
        // Both classes are unregistered whichever the test used; a double left behind would answer
        // in the later tests that expect no text server.
        dcs::com::UnregisterBuiltinClass(dcs::hmi::CLSID_VWTestTextServer);
        dcs::com::UnregisterBuiltinClass(kControllerClsid);
        ReleaseDcsGlobalInterfaceTable();
        CoUninitialize();
        IniTest::TearDown();
    }
};

TEST_F(TextServerTest, TestServerIsKeptInTheGlobalInterfaceTable)
{
    dcs::com::RegisterBuiltinClass(dcs::hmi::CLSID_VWTestTextServer, &CreateTextServer, dcs::com::ThreadingModel::Both);
    ASSERT_EQ(Load(kFullIni), S_OK); // TestClient=1, FileLanguage=1031
    // Before InitTextServer there is no server, and the answer is an empty text, not an error. The
    // call count of 1 below confirms that this request did not reach the double.
    EXPECT_EQ(ini->GetServerText("@dcs.41"), "");
    ini->InitTextServer();
    EXPECT_NE(ini->GetTextServerCookie(), 0u);
    EXPECT_EQ(CTextServerDouble::s_nCalls, 1); // "@DCS.100" read once after registering
    // The language in the answer is FileLanguage (1031), not ProgLanguage (1033).
    EXPECT_EQ(ini->GetServerText("@dcs.41"), "@dcs.41/1031");

    // A second start replaces the registration.
    const DWORD first = ini->GetTextServerCookie();
    ini->InitTextServer();
    EXPECT_NE(ini->GetTextServerCookie(), first);
    void* pv = nullptr;
    // The old cookie must be dead, otherwise each restart would leave one more server held in the
    // table. As the call fails, there is no interface to release.
    EXPECT_TRUE(FAILED(GetDcsGlobalInterfaceTable()->GetInterfaceFromGlobal(first, dcs::uuidof<IVWTextServer>(), &pv)));

    ini->RevokeTextServer();
    // Cookie 0 stands for "nothing registered"; from then on texts are empty again, as before the
    // start.
    EXPECT_EQ(ini->GetTextServerCookie(), 0u);
    EXPECT_EQ(ini->GetServerText("@dcs.41"), "");
}

TEST_F(TextServerTest, RuntimeTextServerThroughTheController)
{
    dcs::com::RegisterBuiltinClass(kControllerClsid, &CreateController, dcs::com::ThreadingModel::Both,
                                   dcs::hmi::kControllerProgId);
    // TestClient=0 selects the way through the runtime: the controller is found by its ProgID and
    // asked for the running text server. The test server's class is not registered here, so the
    // text can come only through the controller.
    ASSERT_EQ(Load(WithLine(kFullIni, "TestClient", "0")), S_OK);
    ini->InitTextServer();
    EXPECT_EQ(ini->GetServerText("@dcs.1"), "@dcs.1/1031");
}

TEST_F(TextServerTest, NoTextServerIsError42)
{
    ASSERT_EQ(Load(kFullIni), S_OK); // TestClient=1, but no test server registered
    try {
        ini->InitTextServer();
        FAIL() << "no error";
    } catch (const CBasicError& e) {
        EXPECT_EQ(e.GetErrorInfo().lErrorNo, 42);
        EXPECT_EQ(e.GetErrorInfo().strFunction, "CIni::InitTextServer");
    }
    // After the failed start the object remains usable and gives empty texts.
    EXPECT_EQ(ini->GetServerText("@dcs.41"), "");
}

TEST_F(TextServerTest, NoRuntimeIsError42AfterOneRetry)
{
    // Neither class is registered, so there is no controller to ask, and InitTextServer reports
    // this by throwing a CBasicError.
    ASSERT_EQ(Load(WithLine(kFullIni, "TestClient", "0")), S_OK);
    EXPECT_THROW(ini->InitTextServer(), CBasicError);
}

} // namespace
