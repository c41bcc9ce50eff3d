/*
 * Follows an error record through its life: constructors fill it from the different failure
 * sources, Format and GetDescription turn it into text, and a receiver rebuilds it from a
 * description, directly or out of a COM error. The fixture resets the process-wide module data,
 * texts and configuration before each test. The expected module, computer and user come from
 * there, and tests may clear the texts or change the configuration without restoring them.
 * Programs exchange descriptions, so their layout, number of parts and escaping are checked
 * closely.
 */
#include "ErrorTestSupport.h"

#include "platform/win/Threads.h"

#include <cmath>
#include <stdexcept>

using namespace dcs_test;

namespace
{

class BasicErrorTest : public ErrorStateTest
{
};

// Every field but the flags and the interface GUID.
void ExpectSameRecord(const _ERROR_INFO& a, const _ERROR_INFO& b)
{
    EXPECT_EQ(a.nErrorType, b.nErrorType);
    EXPECT_EQ(a.lErrorNo, b.lErrorNo);
    EXPECT_EQ(a.strErrorMsg, b.strErrorMsg);
    EXPECT_EQ(a.strExtMsg, b.strExtMsg);
    EXPECT_EQ(a.strFunction, b.strFunction);
    EXPECT_EQ(a.strModule, b.strModule);
    EXPECT_EQ(a.strModuleVersion, b.strModuleVersion);
    EXPECT_EQ(a.strComputer, b.strComputer);
    EXPECT_EQ(a.dwThreadId, b.dwThreadId);
    EXPECT_EQ(a.strUser, b.strUser);
    EXPECT_EQ(a.tTime.GetStatus(), b.tTime.GetStatus());
    // The time is compared with a small tolerance, because a record read from text computes its
    // value anew from date and time parts.
    EXPECT_DOUBLE_EQ(a.tTime.m_dt, b.tTime.m_dt);
}

// Builds the error a COM client sees after a failed call: a result code together with an
// error-info object that carries the description.
_com_error ComErrorWithDescription(HRESULT hr, const std::string& description)
{
    ICreateErrorInfoPtr create;
    EXPECT_EQ(::CreateErrorInfo(&create), S_OK);
    std::u16string wide = dcs::AnsiToWide(description);
    create->SetDescription(wide.data());
    // A raw pointer, because QueryInterface returns a counted reference and _com_error takes it
    // without adding one. A smart pointer here would release the same reference a second time.
    IErrorInfo* info = nullptr;
    create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info));
    return _com_error(hr, info); // takes the reference over
}

} // namespace

TEST_F(BasicErrorTest, NewRecordIsEmpty)
{
    const CBasicError error;
    const _ERROR_INFO& e = error.GetErrorInfo();
    EXPECT_EQ(e.nErrorType, 0);
    EXPECT_EQ(e.lErrorNo, 0);
    EXPECT_TRUE(e.strErrorMsg.empty() && e.strModule.empty() && e.strFunction.empty());
    EXPECT_EQ(e.dwThreadId, 0u);
    EXPECT_EQ(e.tTime.m_dt, 0.0);
    // The time of a new record is zero but its status is valid, so the status alone does not tell
    // that the record was never filled.
    EXPECT_EQ(e.tTime.GetStatus(), COleDateTime::valid);
    EXPECT_EQ(e.wFlags, 0);
    EXPECT_EQ(e.guidError, GUID_NULL);
}

TEST_F(BasicErrorTest, ApplicationErrorTextsAndMissingNumbers)
{
    _APP_ERROR_CONFIG config;
    config.lMaxErrorNo = 25; // the data server's highest number
    CAppError::SetConfig(config);
    struct Case {
        LONG no;
        HRESULT hr;
        const char* text;
    };
    // Numbers from 0 up to and including lMaxErrorNo are known. Others return E_FAIL but still
    // give a readable text, and the record keeps the number it was given.
    const Case cases[] = {
        {0, S_OK, "[Errors].0"}, // no text table: the entry's address
        {25, S_OK, "[Errors].25"},
        {26, E_FAIL, "Fault message is missing. Error No: 26"},
        {-5, E_FAIL, "Fault message is missing. Error No: -5"},
    };
    for (const Case& c : cases) {
        std::string text;
        EXPECT_EQ(CBasicError::GetErrorText(c.no, text), c.hr) << c.no;
        EXPECT_EQ(text, c.text);
        const CAppError error(c.no, "ext", "CTest::Run");
        EXPECT_EQ(error.GetErrorInfo().nErrorType, ERRTYPE_APPLICATION);
        EXPECT_EQ(error.GetErrorInfo().lErrorNo, c.no);
        EXPECT_EQ(error.GetErrorInfo().strErrorMsg, c.text);
    }

    // The built-in texts are indexed by error number. Number 2 lies behind the two entries and
    // fails, although lMaxErrorNo is still 25.
    config.builtInTexts = {"No error.", "File not found."};
    CAppError::SetConfig(config);
    std::string text;
    EXPECT_EQ(CBasicError::GetErrorText(1, text), S_OK);
    EXPECT_EQ(text, "File not found.");
    EXPECT_EQ(CBasicError::GetErrorText(2, text), E_FAIL);
    EXPECT_EQ(text, "Fault message is missing. Error No: 2");
}

TEST_F(BasicErrorTest, SystemErrorInHresultFormHasItsText)
{
    // A storage call's code as the last error: its text, not a number; an unknown one keeps
    // the numbered text.
    ::SetLastError(static_cast<DWORD>(STG_E_INVALIDHEADER));
    EXPECT_EQ(CBasicError(-1, "", "f").GetErrorInfo().strErrorMsg, "The file is not a valid compound file.");
    ::SetLastError(static_cast<DWORD>(STG_E_FILENOTFOUND));
    EXPECT_EQ(CBasicError(-1, "", "f").GetErrorInfo().strErrorMsg, "The system cannot find the file specified.");
    ::SetLastError(0x80141234u);
    // An unknown code is written as an unsigned decimal number: 0x80141234 is 2148799028.
    EXPECT_EQ(CBasicError(-1, "", "f").GetErrorInfo().strErrorMsg, "System error 2148799028.");
}

// The number -1 selects the thread's last error: the record becomes a system error with that
// error's text, while lErrorNo is 0. SetLastError therefore has to stand directly before the
// constructor, since another system call in between could change the value.
TEST_F(BasicErrorTest, ConstructorsFillCommonFields)
{
    ::SetLastError(ERROR_FILE_NOT_FOUND);
    const CBasicError error(-1, "Path=C:\\x", "CLog::Write");
    const _ERROR_INFO& e = error.GetErrorInfo();
    EXPECT_EQ(e.nErrorType, ERRTYPE_SYSTEM);
    EXPECT_EQ(e.lErrorNo, 0);
    EXPECT_EQ(e.strErrorMsg, "The system cannot find the file specified.");
    EXPECT_EQ(e.strExtMsg, "Path=C:\\x");
    EXPECT_EQ(e.strFunction, "CLog::Write");
    EXPECT_EQ(e.strModule, "ZDas");
    EXPECT_EQ(e.strModuleVersion, "3, 1, 0, 7");
    EXPECT_EQ(e.strComputer, "PLANT-PC");
    EXPECT_EQ(e.strUser, "operator");
    EXPECT_EQ(e.dwThreadId, ::GetCurrentThreadId());
    EXPECT_EQ(e.tTime.GetStatus(), COleDateTime::valid);
    EXPECT_GT(e.tTime.m_dt, 45000.0);
    // The time is counted in days, so multiplying by 86400 gives seconds. The fraction of a day is
    // not exact in a double, hence the small tolerance around a whole number.
    const double seconds = e.tTime.m_dt * 86400.0;
    EXPECT_NEAR(seconds, std::round(seconds), 1e-3) << "whole seconds";

    // Null pointers count as empty texts.
    const CBasicError nulls(3, nullptr, nullptr);
    EXPECT_TRUE(nulls.GetErrorInfo().strExtMsg.empty());
    EXPECT_TRUE(nulls.GetErrorInfo().strFunction.empty());
}

TEST_F(BasicErrorTest, ConstructorsPerFailureSource)
{
    // The types are given as numbers because the number itself is written into descriptions and
    // read by other programs; changing one would alter what a receiver sees.
    struct Case {
        CBasicError error;
        int type;
        LONG no;
        std::string message;
        std::string function;
    };
    _DAO_ERROR_INFO daoWithInfo;
    // This flag decides which members are used: with it the code, description and source, without
    // it the status code and the message.
    daoWithInfo.bHasErrorInfo = true;
    daoWithInfo.lErrorCode = 3021;
    daoWithInfo.strDescription = "No current record.";
    daoWithInfo.strSource = "DAO.Recordset";
    _DAO_ERROR_INFO daoPlain;
    daoPlain.lStatusCode = 17;
    daoPlain.strErrorMessage = std::string(600, 'd');
    // Without a source the function stands alone, with no " / " in front.
    _DAO_ERROR_INFO daoNoSource = daoWithInfo;
    daoNoSource.strSource.clear();
    const _LIB_EXCEPTION_INFO lib{"CFileException", std::string(300, 'm')};
    const Case cases[] = {
        {CBasicError(std::runtime_error("vector too long"), "", "F"), 6, 0, "vector too long", "F"},
        {CBasicError(CSE_Exception(0xC0000005u), "", "F"), 8, static_cast<LONG>(0xC0000005u),
         "EXCEPTION_ACCESS_VIOLATION", "F"},
        {CBasicError(CSE_Exception(0xC000013Au), "", "F"), 8, static_cast<LONG>(0xC000013Au), "CONTROL_C_EXIT", "F"},
        {CBasicError(CSE_Exception(0x12345678u), "", "F"), 8, 0x12345678, "Unknown exception: 0x12345678", "F"},
        {CBasicError(daoWithInfo, "", "CRecipe::Load"), 4, 3021, "No current record.", "DAO.Recordset / CRecipe::Load"},
        {CBasicError(daoNoSource, "", "CRecipe::Load"), 4, 3021, "No current record.", "CRecipe::Load"},
        {CBasicError(daoPlain, "", "F"), 4, 17, std::string(512, 'd'), "F"},
        {CBasicError(lib, "", "F"), 5, 0, std::string(255, 'm'), "CFileException / F"},
        {CBasicError(lib, "", nullptr), 5, 0, std::string(255, 'm'), "CFileException"},
    };
    for (const Case& c : cases) {
        // Long messages are cut, at 512 characters for the DAO message and at 255 for the library
        // exception. The structured exception codes have the top bit set, so as LONG they are
        // negative.
        const _ERROR_INFO& e = c.error.GetErrorInfo();
        EXPECT_EQ(e.nErrorType, c.type) << c.message;
        EXPECT_EQ(e.lErrorNo, c.no) << c.message;
        EXPECT_EQ(e.strErrorMsg, c.message);
        EXPECT_EQ(e.strFunction, c.function);
        EXPECT_EQ(e.strModule, "ZDas");
    }
}

TEST_F(BasicErrorTest, ConcatJoinsOnlyNonEmptyTexts)
{
    EXPECT_EQ(CBasicError::Concat("a", " / ", "b"), "a / b");
    EXPECT_EQ(CBasicError::Concat("a", " / ", ""), "a");
    EXPECT_EQ(CBasicError::Concat("", " / ", "b"), "b");
    EXPECT_EQ(CBasicError::Concat("", " / ", ""), "");
}

// Application errors are mapped to 0x80040200 plus their number, so 5 gives 0x80040205. COM
// reserves the interface facility's codes from 0x200 upward for such use. A COM error keeps its
// own result code, and an STL error with number 0 gives the bare base value.
TEST_F(BasicErrorTest, HResultMapping)
{
    EXPECT_EQ(CAppError(5, "", "F").GetHResult(), static_cast<HRESULT>(0x80040205u));
    EXPECT_EQ(CAppError(0, "", "F").GetHResult(), static_cast<HRESULT>(0x80040200u));
    EXPECT_EQ(CBasicError(_com_error(E_INVALIDARG), "", "F").GetHResult(), E_INVALIDARG);
    _ERROR_INFO info;
    info.nErrorType = ERRTYPE_STL;
    info.lErrorNo = 0;
    EXPECT_EQ(CBasicError::GetHResult(info), static_cast<HRESULT>(0x80040200u));
}

TEST_F(BasicErrorTest, TypeTexts)
{
    EXPECT_EQ(CBasicError::GetTypeText(0), "Not yet initialized.");
    EXPECT_EQ(CBasicError::GetTypeText(3), "COM function failed.");
    EXPECT_EQ(CBasicError::GetTypeText(8), "Hardware exception.");
    // A type outside the table gives an empty text. That differs from a cleared table, which
    // throws even for a valid type.
    EXPECT_EQ(CBasicError::GetTypeText(9), "");
    EXPECT_EQ(CBasicError::GetTypeText(-4), "");
    EXPECT_EQ(CBasicError::GetBaseText(12), "Not yet initialized");
    EXPECT_EQ(CBasicError::GetBaseText(17), "Shutdown");
    CBasicError::ClearBaseTexts();
    EXPECT_THROW(CBasicError::GetTypeText(1), std::out_of_range);
}

TEST_F(BasicErrorTest, ReportLayout)
{
    CBasicError error(SampleRecord());
    // The labels are right-aligned to 14 characters, the length of "Module Version", so the colons
    // stand in one column. The type appears as its number, an arrow and its text.
    const std::string expected = "   Time / Date : 24.12.2025 / 18:30:05\n"
                                 "      Computer : PLANT-PC\n"
                                 "          User : operator\n"
                                 "        Module : ZDas\n"
                                 "Module Version : 3, 1, 0, 7\n"
                                 "      Function : CComSetTime::Execute\n"
                                 "        Thread : 4711\n"
                                 " Type of Error : 1 -> Application Error.\n"
                                 "      Error No : 5\n"
                                 " Error message : Connection lost.\n"
                                 "  Ext. message : Server=PC2\n";
    EXPECT_EQ(error.FormatReport(), expected);
    std::string text;
    error.Format(text, nullptr, 0);
    EXPECT_EQ(text, expected);

    const std::string description = error.GetDescription();
    // A description is the report with "#" before each line and a version line in front. Both
    // pieces compared here are 18 characters long, which makes 36.
    EXPECT_EQ(description.substr(0, 36), "#Class version: 1\n#   Time / Date : ");
    EXPECT_NE(description.find("\n#      Error No : 5\n"), std::string::npos);

    // Format 2 is the short form on one line: the prefix, the message and the extended message.
    error.Format(text, "> ", 2);
    EXPECT_EQ(text, "> Connection lost. / Server=PC2");

    // Negative numbers appear in hexadecimal, as result codes usually do; -2147467259 is
    // 0x80004005.
    error.GetErrorInfo().lErrorNo = -2147467259;
    EXPECT_NE(error.FormatReport().find("      Error No : 0x80004005\n"), std::string::npos);

    // Without the base texts the report is empty, and no exception leaves FormatReport.
    CBasicError::ClearBaseTexts();
    EXPECT_EQ(error.FormatReport(), "");
}

TEST_F(BasicErrorTest, IsEqualComparesNumberTimeAndThread)
{
    const CBasicError a(SampleRecord());
    _ERROR_INFO other = SampleRecord();
    // Message and function do not take part in the comparison, so records that differ only there
    // are equal.
    other.strErrorMsg = "different text";
    other.strFunction = "elsewhere";
    EXPECT_TRUE(a.IsEqual(CBasicError(other)));

    struct Case {
        const char* what;
        void (*change)(_ERROR_INFO&);
        bool equal;
    };
    const Case cases[] = {
        {"number", [](_ERROR_INFO& e) { e.lErrorNo = 6; }, false},
        {"thread", [](_ERROR_INFO& e) { e.dwThreadId = 1; }, false},
        {"time", [](_ERROR_INFO& e) { e.tTime.m_dt += 1.0 / 86400.0; }, false},
        {"status", [](_ERROR_INFO& e) { e.tTime.SetStatus(COleDateTime::null); }, false},
    };
    for (const Case& c : cases) {
        _ERROR_INFO changed = SampleRecord();
        c.change(changed);
        EXPECT_EQ(a.IsEqual(CBasicError(changed)), c.equal) << c.what;
    }
    // Two null times are equal whatever their values are, here with 7.0 in one of them. An invalid
    // time equals nothing, so such a record does not even equal a copy of itself.
    _ERROR_INFO n1 = SampleRecord(), n2 = SampleRecord();
    n1.tTime.SetStatus(COleDateTime::null);
    n2.tTime.SetStatus(COleDateTime::null);
    n2.tTime.m_dt = 7.0;
    EXPECT_TRUE(CBasicError(n1).IsEqual(CBasicError(n2)));
    n1.tTime.SetStatus(COleDateTime::invalid);
    EXPECT_FALSE(CBasicError(n1).IsEqual(CBasicError(n1)));
}

TEST_F(BasicErrorTest, DescriptionRoundTrip)
{
    const CBasicError sender(SampleRecord());
    const CBasicError receiver(sender.GetDescription());
    ExpectSameRecord(receiver.GetErrorInfo(), sender.GetErrorInfo());

    // Checks values with the top bit set: the error number has to come back negative from its
    // hexadecimal form, and the thread id, -16 when read as a signed 32-bit number, has to come
    // back unsigned.
    _ERROR_INFO negative = SampleRecord();
    negative.lErrorNo = -2147467259;
    negative.nErrorType = ERRTYPE_EXTERNAL;
    negative.dwThreadId = 0xFFFFFFF0u; // written as a negative long
    ExpectSameRecord(CBasicError(CBasicError(negative).GetDescription()).GetErrorInfo(), negative);
}

TEST_F(BasicErrorTest, HashInsideTextsSurvivesTheDescription)
{
    _ERROR_INFO e = SampleRecord();
    e.strErrorMsg = "Item #3 of list #12 failed";
    e.strExtMsg = "#leading and trailing#";
    // This text already contains what looks like an escape for "#". It has to return letter for
    // letter and not turned into a "#"; the user name does the same with an escaped backslash.
    e.strFunction = "C:\\dir\\u0023\\x #";
    e.strUser = "a\\u005Cb";
    const CBasicError sender(e);
    const std::string description = sender.GetDescription();
    // Twelve parts begin with one "#" each: the version line and eleven fields. A "#" left in a
    // text would add a part and make the description unreadable.
    EXPECT_EQ(std::count(description.begin(), description.end(), '#'), 12);
    ExpectSameRecord(CBasicError(description).GetErrorInfo(), e);
}

TEST_F(BasicErrorTest, TextsWithoutHashKeepTheOldDescriptionFormat)
{
    _ERROR_INFO e = SampleRecord();
    e.strExtMsg = "Path=C:\\ZarvoDcs\\ZDas.ini; key: value";
    // Backslashes, semicolons and colons stay as they are in a text without "#", so a reader that
    // knows no escapes still gets the right text.
    const std::string description = CBasicError(e).GetDescription();
    EXPECT_NE(description.find("#  Ext. message : Path=C:\\ZarvoDcs\\ZDas.ini; key: value\n"), std::string::npos);
}

TEST_F(BasicErrorTest, DescriptionOfAnOlderPeerIsRead)
{
    // The order of the fields is that of FormatReport, but labels and padding differ, so reading
    // must not depend on the English labels. The type is the number before the arrow, the thread
    // id may be hexadecimal, and the empty last field is valid.
    const std::string description = "#Class version: 1\n"
                                    "#  Zeit / Datum : 03.02.2024 / 07:08:09\n"
                                    "#      Computer : LINE-4\n"
                                    "#      Benutzer : schicht\n"
                                    "#        Modul : ZDcs\n"
                                    "#Modul Version : 2, 0\n"
                                    "#      Funktion : CDcs::Init\n"
                                    "#        Thread : 0x00000abc\n"
                                    "# Fehlertyp : 3 -> COM Funktion fehlgeschlagen.\n"
                                    "#   Fehler Nr : 0x80070005\n"
                                    "#   Fehlertext : Zugriff verweigert.\n"
                                    "#   Zusatz : \n";
    _ERROR_INFO info;
    EXPECT_EQ(CBasicError::InitErrorInfoFromDescription(description, info), S_OK);
    EXPECT_EQ(info.nErrorType, 3);
    EXPECT_EQ(info.lErrorNo, static_cast<LONG>(0x80070005u));
    EXPECT_EQ(info.dwThreadId, 0xabcu);
    EXPECT_EQ(info.strComputer, "LINE-4");
    EXPECT_EQ(info.strModuleVersion, "2, 0");
    EXPECT_EQ(info.strFunction, "CDcs::Init");
    EXPECT_EQ(info.strErrorMsg, "Zugriff verweigert.");
    EXPECT_EQ(info.strExtMsg, "");
    EXPECT_EQ(info.tTime.GetYear(), 2024);
    EXPECT_EQ(info.tTime.GetMonth(), 2);
    EXPECT_EQ(info.tTime.GetDay(), 3);
    EXPECT_EQ(info.tTime.GetSecond(), 9);
}

TEST_F(BasicErrorTest, MalformedDescriptionsGiveApplicationError6)
{
    const std::string good = CBasicError(SampleRecord()).GetDescription();
    // Cutting at the last "#" leaves eleven parts, and the next text has thirteen; only twelve are
    // accepted.
    const std::string eleven = good.substr(0, good.rfind('#'));
    const std::string thirteen = good + "#Extra : x\n";
    std::string version2 = good;
    // The 10 is the length of "version: 1".
    version2.replace(version2.find("version: 1"), 10, "version: 2");
    const std::string cases[] = {eleven, thirteen, version2, "", "no hash at all", "#####", "#Class version: 1\n"};
    for (const std::string& description : cases) {
        _ERROR_INFO info;
        // Set beforehand to show that the flags survive while the other fields are replaced by the
        // new error.
        info.wFlags = ERRFLAG_LISTED;
        EXPECT_EQ(CBasicError::InitErrorInfoFromDescription(description, info), E_FAIL) << description;
        EXPECT_EQ(info.nErrorType, ERRTYPE_APPLICATION);
        EXPECT_EQ(info.lErrorNo, 6);
        EXPECT_EQ(info.strFunction, "CBasicError::InitErrorInfoFromDescription");
        // The extended message keeps the unreadable description whole, so its content is not lost.
        EXPECT_EQ(info.strExtMsg, description);
        EXPECT_EQ(info.strModule, "ZDas");
        EXPECT_EQ(info.dwThreadId, ::GetCurrentThreadId());
        EXPECT_EQ(info.wFlags, ERRFLAG_LISTED);
    }
}

TEST_F(BasicErrorTest, ComErrorFromAnotherModuleIsRebuilt)
{
    _ERROR_INFO sent = SampleRecord();
    sent.strModule = "ZDcs";
    sent.strComputer = "LINE-4";
    const CBasicError sender(sent);
    // Precondition for the rebuilding: the result code belongs to the interface facility and its
    // code part is 512 or more, here 0x205 = 517.
    ASSERT_EQ(sender.GetHResult(), static_cast<HRESULT>(0x80040205u));

    // The sender's record wins completely; the "ext" text and the function given here do not enter
    // it.
    const CBasicError received(ComErrorWithDescription(sender.GetHResult(), sender.GetDescription()), "ext",
                               "CClient::Call");
    ExpectSameRecord(received.GetErrorInfo(), sent);

    // Through the thread's error info, as a failing COM method leaves it.
    ASSERT_EQ(sender.SetComErrorInfo(IID_IDispatch, "ZDcs"), static_cast<HRESULT>(0x80040205u));
    IErrorInfo* info = nullptr;
    // Takes the error info from the thread and clears it there. The reference goes on to
    // _com_error, which releases it.
    ASSERT_EQ(::GetErrorInfo(0, &info), S_OK);
    const CBasicError viaThread(_com_error(sender.GetHResult(), info), "ext", "CClient::Call");
    ExpectSameRecord(viaThread.GetErrorInfo(), sent);
    // The description has no field for the interface GUID; it travels in the COM error info, and
    // ExpectSameRecord leaves it out.
    EXPECT_EQ(viaThread.GetErrorInfo().guidError, IID_IDispatch);
}

TEST_F(BasicErrorTest, ComErrorsThatCarryNoRecord)
{
    // The code lies in the range for rebuilding, but there is no description to read, so the
    // record stays a plain COM error with its own code and the caller's texts.
    const CBasicError noDescription(_com_error(static_cast<HRESULT>(0x80040205u)), "ext", "F");
    EXPECT_EQ(noDescription.GetErrorInfo().nErrorType, ERRTYPE_COM);
    EXPECT_EQ(noDescription.GetErrorInfo().lErrorNo, static_cast<LONG>(0x80040205u));
    EXPECT_EQ(noDescription.GetErrorInfo().strExtMsg, "ext");
    EXPECT_EQ(noDescription.GetHResult(), static_cast<HRESULT>(0x80040205u));

    // Another facility, or a code below 512: the description is only a text.
    for (const HRESULT hr : {E_ACCESSDENIED, static_cast<HRESULT>(0x800401FFu)}) {
        // 0x1FF is 511, one below the first code that is rebuilt, and E_ACCESSDENIED belongs to
        // another facility. The description then stands before the caller's text in the extended
        // message, joined with " / ".
        const CBasicError plain(ComErrorWithDescription(hr, "Disk is full"), "while saving", "F");
        EXPECT_EQ(plain.GetErrorInfo().nErrorType, ERRTYPE_COM);
        EXPECT_EQ(plain.GetErrorInfo().lErrorNo, hr);
        EXPECT_EQ(plain.GetErrorInfo().strExtMsg, "Disk is full / while saving");
        EXPECT_FALSE(plain.GetErrorInfo().strErrorMsg.empty());
    }

    // An interface-facility error whose description is no record: application error 6.
    const CBasicError garbage(ComErrorWithDescription(static_cast<HRESULT>(0x80040210u), "just text"), "x", "F");
    EXPECT_EQ(garbage.GetErrorInfo().lErrorNo, 6);
    EXPECT_EQ(garbage.GetErrorInfo().strFunction, "CBasicError::InitErrorInfoFromDescription");
}

TEST_F(BasicErrorTest, StructuredExceptionTranslatorThrows)
{
    EXPECT_THROW(CSE_Exception::TranslateSEH(0xC0000094u, nullptr), CSE_Exception);
    try {
        // Called once more because EXPECT_THROW swallows the exception, while its content is
        // needed here.
        CSE_Exception::TranslateSEH(0xC0000094u, nullptr);
    } catch (const CSE_Exception& e) {
        EXPECT_EQ(CBasicError(e, "", "F").GetErrorInfo().strErrorMsg, "EXCEPTION_INT_DIVIDE_BY_ZERO");
    }
}

TEST_F(BasicErrorTest, CatchOrderOfThePrograms)
{
    // FromCurrentException works on the exception being handled, so it has to be called inside the
    // catch block. If the thrower throws nothing, an empty record of type 0 comes back and the
    // check on it fails.
    auto caught = [](auto&& thrower) {
        try {
            thrower();
        } catch (...) {
            return CBasicError::FromCurrentException("CDcs::Init");
        }
        return CBasicError();
    };
    const CBasicError app = caught([] { throw CAppError(22, "Section= general, Entry= x", "CIni::Get"); });
    EXPECT_EQ(app.GetErrorInfo().lErrorNo, 22);
    EXPECT_EQ(app.GetErrorInfo().strFunction, "CIni::Get"); // the program's own error stays as it is
    const CBasicError com = caught([] { _com_issue_error(E_POINTER); });
    EXPECT_EQ(com.GetErrorInfo().nErrorType, ERRTYPE_COM);
    EXPECT_EQ(com.GetErrorInfo().strFunction, "CDcs::Init");
    EXPECT_EQ(caught([] { throw std::out_of_range("index"); }).GetErrorInfo().nErrorType, ERRTYPE_STL);
    EXPECT_EQ(caught([] { throw CSE_Exception(0xC0000005u); }).GetErrorInfo().nErrorType, ERRTYPE_HARDWARE);
    EXPECT_EQ(caught([] { throw _DAO_ERROR_INFO{}; }).GetErrorInfo().nErrorType, ERRTYPE_DAO);
    // An exception of an unknown type, here an int, ends up as a system error.
    EXPECT_EQ(caught([] { throw 42; }).GetErrorInfo().nErrorType, ERRTYPE_SYSTEM);
}
