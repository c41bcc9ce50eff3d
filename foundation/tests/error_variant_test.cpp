/*
 * Checks how a CBasicError travels as a VARIANT: AsVariant writes it into a two-column SAFEARRAY,
 * labels in column 0 and values in column 1, and operator = reads such an array back. The helpers
 * build arrays by hand, so the tests can also feed the reader layouts that AsVariant does not
 * produce: MakeArray creates, Put fills, and Wrap hands the array to a _variant_t that frees it. A
 * refused value leaves error number 6 in the target itself, while a reading that breaks off half
 * way is reported in the shared error list.
 */
#include "ErrorTestSupport.h"

#include "platform/win/Threads.h"

using namespace dcs_test;

namespace
{

class ErrorVariantTest : public ErrorStateTest
{
};

// A two-dimensional VARIANT array of 2 columns and the given rows.
SAFEARRAY* MakeArray(ULONG rows)
{
    // Each pair is element count, then lower bound, so columns run 0..1 and rows 0..rows-1. The
    // caller owns the array until it goes to Wrap.
    const SAFEARRAYBOUND bounds[2] = {{2, 0}, {rows, 0}};
    return ::SafeArrayCreate(VT_VARIANT, 2, bounds);
}

// SafeArrayPutElement copies the value, so callers may pass temporaries. A failed ASSERT leaves
// just this helper; the calling test runs on.
void Put(SAFEARRAY* psa, LONG col, LONG row, const _variant_t& v)
{
    const LONG idx[2] = {col, row};
    ASSERT_EQ(::SafeArrayPutElement(psa, idx, static_cast<const VARIANT*>(&v)), S_OK);
}

// Uses EXPECT because ASSERT needs a function returning void. After a failed read the result is an
// empty variant.
_variant_t Get(SAFEARRAY* psa, LONG col, LONG row)
{
    const LONG idx[2] = {col, row};
    _variant_t v;
    EXPECT_EQ(::SafeArrayGetElement(psa, idx, static_cast<VARIANT*>(&v)), S_OK);
    return v;
}

// Takes over psa: the false attaches the VARIANT without copying it, so the array is destroyed
// with the result and the caller must not destroy it too.
_variant_t Wrap(SAFEARRAY* psa)
{
    VARIANT v;
    v.vt = VT_ARRAY | VT_VARIANT;
    v.parray = psa;
    return _variant_t(v, false);
}

// The layout of an older peer: no version row, module version missing, a system-error flag.
SAFEARRAY* MakeVersion0()
{
    SAFEARRAY* psa = MakeArray(10);
    Put(psa, 1, 0, _variant_t("OLD-PC"));
    Put(psa, 1, 1, _variant_t("shift"));
    Put(psa, 1, 2, _variant_t("ZDcs"));
    Put(psa, 1, 3, _variant_t("CDcs::Init"));
    Put(psa, 1, 4, _variant_t(77));
    // The type flag: 1 is read as ERRTYPE_SYSTEM, 0 as ERRTYPE_APPLICATION.
    Put(psa, 1, 5, _variant_t(1));
    Put(psa, 1, 6, _variant_t(31));
    Put(psa, 1, 7, _variant_t("message"));
    Put(psa, 1, 8, _variant_t("extended"));
    Put(psa, 1, 9, _variant_t(45000.5, VT_DATE));
    return psa;
}

} // namespace

TEST_F(ErrorVariantTest, AsVariantLayout)
{
    _variant_t v;
    ASSERT_EQ(CBasicError(SampleRecord()).AsVariant(&v), S_OK);
    ASSERT_EQ(v.vt, VT_ARRAY | VT_VARIANT);
    ASSERT_EQ(::SafeArrayGetDim(v.parray), 2u);
    // Starting at -1 keeps a failed bound query from passing as the expected 0 or 1.
    LONG lb = -1, ub = -1;
    ::SafeArrayGetLBound(v.parray, 1, &lb);
    ::SafeArrayGetUBound(v.parray, 1, &ub);
    EXPECT_EQ(lb, 0);
    EXPECT_EQ(ub, 1);
    ::SafeArrayGetUBound(v.parray, 2, &ub);
    // Rows 0..11: the class version and eleven values.
    EXPECT_EQ(ub, 11);

    EXPECT_EQ(_bstr_t(Get(v.parray, 0, 0)).str(), "Class Version");
    // The type is checked as well because lVal is a union member and means something only for
    // VT_I4.
    EXPECT_EQ(Get(v.parray, 1, 0).vt, VT_I4);
    EXPECT_EQ(Get(v.parray, 1, 0).lVal, 1);
    EXPECT_EQ(_bstr_t(Get(v.parray, 0, 1)).str(), "Time / Date");
    EXPECT_EQ(_bstr_t(Get(v.parray, 0, 11)).str(), "Ext. message");
    EXPECT_EQ(Get(v.parray, 1, 1).vt, VT_DATE);
    EXPECT_EQ(_bstr_t(Get(v.parray, 1, 4)).str(), "ZDas");
    EXPECT_EQ(Get(v.parray, 1, 7).lVal, 4711);
    EXPECT_EQ(Get(v.parray, 1, 8).lVal, 1);
    EXPECT_EQ(Get(v.parray, 1, 9).lVal, 5);
    EXPECT_EQ(_bstr_t(Get(v.parray, 1, 10)).str(), "Connection lost.");
}

TEST_F(ErrorVariantTest, AsVariantThenAssignRoundTrips)
{
    _ERROR_INFO sent = SampleRecord();
    // Flags and GUID are set to values other than 0 and GUID_NULL, so the checks below show that
    // they do not cross over.
    sent.wFlags = ERRFLAG_LISTED;
    sent.guidError = IID_IDispatch;
    // A large negative number, so a lost sign or a narrowed value would show.
    sent.lErrorNo = -2147467259;
    sent.strErrorMsg = "Ümlaut # and ; text";
    _variant_t v;
    ASSERT_EQ(CBasicError(sent).AsVariant(&v), S_OK);
    CBasicError received;
    received = v;
    const _ERROR_INFO& r = received.GetErrorInfo();
    EXPECT_EQ(r.nErrorType, sent.nErrorType);
    EXPECT_EQ(r.lErrorNo, sent.lErrorNo);
    EXPECT_EQ(r.strErrorMsg, sent.strErrorMsg);
    EXPECT_EQ(r.strExtMsg, sent.strExtMsg);
    EXPECT_EQ(r.strFunction, sent.strFunction);
    EXPECT_EQ(r.strModule, sent.strModule);
    EXPECT_EQ(r.strModuleVersion, sent.strModuleVersion);
    EXPECT_EQ(r.strComputer, sent.strComputer);
    EXPECT_EQ(r.strUser, sent.strUser);
    EXPECT_EQ(r.dwThreadId, sent.dwThreadId);
    EXPECT_EQ(r.tTime.m_dt, sent.tTime.m_dt);
    EXPECT_EQ(r.tTime.GetStatus(), COleDateTime::valid);
    EXPECT_EQ(r.wFlags, 0);
    EXPECT_EQ(r.guidError, GUID_NULL);
    // Equality holds although the flags and the GUID given to sent did not arrive.
    EXPECT_TRUE(received.IsEqual(CBasicError(sent)));
}

TEST_F(ErrorVariantTest, AsVariantWithoutBaseTextsStillCarriesTheValues)
{
    CBasicError::ClearBaseTexts();
    _variant_t v;
    ASSERT_EQ(CBasicError(SampleRecord()).AsVariant(&v), S_OK);
    CBasicError received;
    received = v;
    EXPECT_EQ(received.GetErrorInfo().strErrorMsg, "Connection lost.");
}

TEST_F(ErrorVariantTest, VersionZeroArrays)
{
    // Element (1, 0) a text: an older peer's array.
    _variant_t old = Wrap(MakeVersion0());
    CBasicError e1;
    e1 = old;
    EXPECT_EQ(e1.GetErrorInfo().strComputer, "OLD-PC");
    EXPECT_EQ(e1.GetErrorInfo().strUser, "shift");
    EXPECT_EQ(e1.GetErrorInfo().strModule, "ZDcs");
    EXPECT_EQ(e1.GetErrorInfo().strFunction, "CDcs::Init");
    EXPECT_EQ(e1.GetErrorInfo().dwThreadId, 77u);
    EXPECT_EQ(e1.GetErrorInfo().nErrorType, ERRTYPE_SYSTEM);
    EXPECT_EQ(e1.GetErrorInfo().lErrorNo, 31);
    EXPECT_EQ(e1.GetErrorInfo().strErrorMsg, "message");
    EXPECT_EQ(e1.GetErrorInfo().strExtMsg, "extended");
    EXPECT_EQ(e1.GetErrorInfo().tTime.m_dt, 45000.5);
    EXPECT_TRUE(e1.GetErrorInfo().strModuleVersion.empty());

    // Element (1, 0) VT_I4 0 selects the same layout; flag 0 gives an application error.
    SAFEARRAY* psa = MakeVersion0();
    // Row 0 holds the computer name in this layout, so the number overwrites it; that is why
    // strComputer comes back empty below.
    Put(psa, 1, 0, _variant_t(0));
    Put(psa, 1, 5, _variant_t(0));
    _variant_t zero = Wrap(psa);
    CBasicError e2;
    e2 = zero;
    EXPECT_EQ(e2.GetErrorInfo().nErrorType, ERRTYPE_APPLICATION);
    EXPECT_EQ(e2.GetErrorInfo().strComputer, ""); // VT_I4 where a text was expected
    EXPECT_EQ(e2.GetErrorInfo().lErrorNo, 31);
}

TEST_F(ErrorVariantTest, ClassVersionDecides)
{
    struct Case {
        const char* what;
        _variant_t version;
        // True: number and function must still be those of the sample. False: the assignment must
        // have put its own error into the target.
        bool unchanged;
    };
    // The type counts as well as the value: 1.0 equals the current version but is a double, and is
    // refused like -1 and an empty variant.
    const Case cases[] = {
        {"later version", _variant_t(2), true},
        {"version -1", _variant_t(-1), false},
        {"double", _variant_t(1.0), false},
        {"empty", _variant_t(), false},
    };
    for (const Case& c : cases) {
        _variant_t v;
        CBasicError(SampleRecord()).AsVariant(&v);
        Put(v.parray, 1, 0, c.version);
        _ERROR_INFO before = SampleRecord();
        // Differs from the message inside v, so the check below can tell that a refusal replaces
        // number, function and extended text but leaves the message alone.
        before.strErrorMsg = "kept";
        CBasicError target(before);
        target = v;
        const _ERROR_INFO& r = target.GetErrorInfo();
        if (c.unchanged) {
            EXPECT_EQ(r.lErrorNo, 5) << c.what;
            EXPECT_EQ(r.strFunction, "CComSetTime::Execute") << c.what;
        } else {
            EXPECT_EQ(r.nErrorType, ERRTYPE_APPLICATION) << c.what;
            EXPECT_EQ(r.lErrorNo, 6) << c.what;
            EXPECT_EQ(r.strFunction, "CBasicError::operator =") << c.what;
            EXPECT_EQ(r.strExtMsg, "") << c.what;
            EXPECT_EQ(r.strErrorMsg, "kept") << c.what;
            // The refusal is stamped with the thread doing the assignment, not with the one in the
            // record.
            EXPECT_EQ(r.dwThreadId, ::GetCurrentThreadId()) << c.what;
        }
    }
}

TEST_F(ErrorVariantTest, ValuesThatAreNotErrorArrays)
{
    std::vector<_variant_t> values;
    values.emplace_back(42);
    values.emplace_back("text");
    values.push_back(Wrap(::SafeArrayCreateVector(VT_VARIANT, 0, 12))); // one dimension
    {
        const SAFEARRAYBOUND bounds[2] = {{2, 0}, {12, 0}};
        VARIANT v;
        v.vt = VT_ARRAY | VT_VARIANT; // claims VARIANT elements, holds texts
        // The array's own element type contradicts vt, so looking at vt alone would not be enough
        // to refuse it.
        v.parray = ::SafeArrayCreate(VT_BSTR, 2, bounds);
        values.emplace_back(v, false);
    }
    {
        const SAFEARRAYBOUND bounds[3] = {{2, 0}, {12, 0}, {2, 0}};
        VARIANT v;
        v.vt = VT_ARRAY | VT_VARIANT;
        // The first two dimensions are those of a good array; the third one makes the difference.
        v.parray = ::SafeArrayCreate(VT_VARIANT, 3, bounds);
        values.emplace_back(v, false);
    }
    {
        // Two columns from lower bound 5 have the indexes 5 and 6.
        const SAFEARRAYBOUND bounds[2] = {{2, 5}, {12, 0}}; // element (1, 0) does not exist
        VARIANT v;
        v.vt = VT_ARRAY | VT_VARIANT;
        v.parray = ::SafeArrayCreate(VT_VARIANT, 2, bounds);
        values.emplace_back(v, false);
    }
    for (const _variant_t& value : values) {
        CBasicError target;
        target = value;
        EXPECT_EQ(target.GetErrorInfo().lErrorNo, 6);
        EXPECT_EQ(target.GetErrorInfo().strFunction, "CBasicError::operator =");
    }
}

TEST_F(ErrorVariantTest, ShortArrayEndsTheReadingAndReportsIt)
{
    // Fields are taken over row by row: rows 1 to 4 replace time, computer, user and module, then
    // row 5 is missing and the later fields keep the sample's values.
    SAFEARRAY* psa = MakeArray(5); // rows 0..4 of a version-1 array
    Put(psa, 1, 0, _variant_t(1));
    Put(psa, 1, 1, _variant_t(45000.25, VT_DATE));
    Put(psa, 1, 2, _variant_t("PC9"));
    Put(psa, 1, 3, _variant_t("user9"));
    Put(psa, 1, 4, _variant_t("Mod9"));
    _variant_t v = Wrap(psa);
    CBasicError target(SampleRecord());
    target = v;
    const _ERROR_INFO& r = target.GetErrorInfo();
    EXPECT_EQ(r.strComputer, "PC9");
    EXPECT_EQ(r.strModule, "Mod9");
    EXPECT_EQ(r.tTime.m_dt, 45000.25);
    EXPECT_EQ(r.strFunction, "CComSetTime::Execute"); // not reached
    std::vector<_ERROR_INFO> list;
    CBasicError::GetErrorList(list);
    // One entry although rows 5 to 11 are missing: the reading stops at the first gap instead of
    // reporting each.
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].nErrorType, ERRTYPE_COM);
    EXPECT_EQ(list[0].strFunction, "CBasicError::RdVariantVersion_1");
}

TEST_F(ErrorVariantTest, UnconvertibleValuesInAVersion1Array)
{
    _variant_t v;
    CBasicError(SampleRecord()).AsVariant(&v);
    // A bad date or text does not stop the reading: the date becomes 0.0 with a valid status, the
    // text becomes empty, and row 9 still yields 5.
    Put(v.parray, 1, 1, _variant_t("not a date"));
    Put(v.parray, 1, 2, _variant_t(12)); // a number where a text belongs
    CBasicError target;
    target = v;
    EXPECT_EQ(target.GetErrorInfo().tTime.m_dt, 0.0);
    EXPECT_EQ(target.GetErrorInfo().tTime.GetStatus(), COleDateTime::valid);
    EXPECT_EQ(target.GetErrorInfo().strComputer, "");
    EXPECT_EQ(target.GetErrorInfo().lErrorNo, 5);

    // Unlike date and text, a number that cannot be converted ends the reading. Row 8, the type,
    // is already taken over by then; row 10, the message, is not.
    Put(v.parray, 1, 9, _variant_t("five"));
    _ERROR_INFO before;
    before.strErrorMsg = "before";
    CBasicError partial(before);
    partial = v;
    EXPECT_EQ(partial.GetErrorInfo().nErrorType, 1);         // read before the failure
    EXPECT_EQ(partial.GetErrorInfo().strErrorMsg, "before"); // not reached
    std::vector<_ERROR_INFO> list;
    CBasicError::GetErrorList(list);
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(list[0].strFunction, "CBasicError::RdVariantVersion_1");
}
