// IDispatch from the method table: names, member lookup, argument conversion and its errors
// with the argument's position, references written back, properties, and EXCEPINFO.
#include "platform/com/ComObject.h"
#include "platform/com/Dispatch.h"
#include "platform/oleaut/ComUtil.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

// Drives an object purely through IDispatch::Invoke and checks how the member table turns VARIANT
// arguments into typed calls. ICalc lists its methods in one table and its late-bound members in a
// second that points into the first; CCalc implements the methods with results that reveal what
// each parameter received. Args builds the reversed argument array, and the fixture's Call passes
// it to Invoke. From there a call is looked up by id and flags, its arguments are converted, the
// method runs, and results, references or error details travel back.
struct ICalc : IDispatch {
    virtual HRESULT Add(LONG a, LONG b, LONG* sum) = 0;
    // "a|b|c|d|e"
    virtual HRESULT Join(BSTR a, double b, short c, BYTE d, DWORD e, BSTR* joined) = 0;
    // "B4" -> row 3, column 1
    virtual HRESULT Split(BSTR cell, int* row, int* column) = 0;
    virtual HRESULT Swap(VARIANT* a, VARIANT* b) = 0;
    // Sets error info (source "Calc", description) and fails with hr; S_OK gives none.
    virtual HRESULT Fail(HRESULT hr, BSTR description) = 0;
    virtual HRESULT get_Name(BSTR* name) = 0;
    virtual HRESULT put_Name(BSTR name) = 0;
    // out = the text "filled"
    virtual HRESULT Fill(VARIANT* out) = 0;
    // The type of value and of what it refers to (VT_BYREF followed by the table's rules).
    virtual HRESULT TypeOf(VARIANT value, LONG* vt) = 0;
    // Not a dispatch member: interface pointers are not late-bound arguments.
    virtual HRESULT Attach(IUnknown* other) = 0;

  protected:
    ~ICalc() = default;
};
DCS_DECLARE_IID(ICalc, "{5E1F2A3B-4C5D-4E6F-8A9B-0C1D2E3F4A5B}");
// The position in this list, counted from 0, is the number that .method uses in the dispatch
// table: the four IDispatch methods take 0 to 3, so Add is 4 and TypeOf is 12. Inserting a method
// shifts all later numbers.
DCS_INTERFACE_METHODS(ICalc, &ICalc::GetTypeInfoCount, &ICalc::GetTypeInfo, &ICalc::GetIDsOfNames, &ICalc::Invoke,
                      &ICalc::Add, &ICalc::Join, &ICalc::Split, &ICalc::Swap, &ICalc::Fail, &ICalc::get_Name,
                      &ICalc::put_Name, &ICalc::Fill, &ICalc::TypeOf, &ICalc::Attach);

using dcs::com::DispKind;
// With .retval the last parameter leaves the argument list and comes back as Invoke's result, so
// Add takes two arguments, not three. The two Name entries share id 6, and the call's flags choose
// between get and put. Fill's .byrefOut makes its argument acceptable only as a reference.
DCS_DISPATCH_MEMBERS(ICalc, {.name = u"Add", .id = 1, .method = 4, .retval = true},
                     {.name = u"Join", .id = 2, .method = 5, .retval = true}, {.name = u"Split", .id = 3, .method = 6},
                     {.name = u"Swap", .id = 4, .method = 7}, {.name = u"Fail", .id = 5, .method = 8},
                     {.name = u"Name", .id = 6, .kind = DispKind::PropertyGet, .method = 9, .retval = true},
                     {.name = u"Name", .id = 6, .kind = DispKind::PropertyPut, .method = 10},
                     {.name = u"Fill", .id = 7, .method = 11, .byrefOut = 1},
                     {.name = u"TypeOf", .id = 8, .method = 12, .retval = true});

namespace
{

class CCalc final : public dcs::com::ComObject<CCalc, ICalc>
{
  public:
    DCS_DISPATCH_FROM_TABLE(ICalc)

    HRESULT Add(LONG a, LONG b, LONG* sum) override
    {
        *sum = a + b;
        return S_OK;
    }
    // Writes each converted value into the text, so one string comparison checks five conversions.
    // A null a counts as empty text.
    HRESULT Join(BSTR a, double b, short c, BYTE d, DWORD e, BSTR* joined) override
    {
        char text[128];
        std::snprintf(text, sizeof text, "|%g|%d|%u|%u", b, c, static_cast<unsigned>(d), e);
        std::u16string s = a ? a : u"";
        // Widening char by char is enough because the formatted numbers and separators are plain
        // ASCII.
        for (const char* p = text; *p; ++p)
            s += static_cast<char16_t>(*p);
        *joined = SysAllocString(s.c_str());
        return S_OK;
    }
    HRESULT Split(BSTR cell, int* row, int* column) override
    {
        // Row and column count from 0: "C5" gives column 'C' - 'A' = 2 and row '5' - '1' = 4. The
        // length is checked before either output is written; the characters themselves are not
        // range-checked.
        if (!cell || SysStringLen(cell) != 2) return E_INVALIDARG;
        *column = cell[0] - u'A';
        *row = cell[1] - u'1';
        return S_OK;
    }
    HRESULT Swap(VARIANT* a, VARIANT* b) override
    {
        // Swaps the structures bit by bit, which moves ownership of any string or interface along
        // with them. Nothing is copied or freed, so each resource still has exactly one owner.
        const VARIANT t = *a;
        *a = *b;
        *b = t;
        return S_OK;
    }
    HRESULT Fail(HRESULT hr, BSTR description) override
    {
        // The description alone decides whether error info is set; a null one leaves the thread's
        // error info untouched. hr is only passed through as the return value.
        if (description) {
            ICreateErrorInfo* create = nullptr;
            if (SUCCEEDED(CreateErrorInfo(&create))) {
                create->SetSource(const_cast<LPOLESTR>(u"Calc"));
                create->SetDescription(description);
                IErrorInfo* info = nullptr;
                create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info));
                // SetErrorInfo takes its own reference for the thread, so both local references
                // are released afterwards.
                SetErrorInfo(0, info);
                info->Release();
                create->Release();
            }
        }
        return hr;
    }
    HRESULT get_Name(BSTR* name) override
    {
        *name = SysAllocString(name_.c_str());
        return S_OK;
    }
    HRESULT put_Name(BSTR name) override
    {
        // Copies the text, since the BSTR still belongs to the caller. Null becomes an empty name.
        name_ = name ? name : u"";
        return S_OK;
    }
    HRESULT Fill(VARIANT* out) override
    {
        // Frees what the caller's VARIANT held before it is overwritten; without this an old
        // string would leak. It also means that out must arrive initialized.
        VariantClear(out);
        out->vt = VT_BSTR;
        out->bstrVal = SysAllocString(u"filled");
        return S_OK;
    }
    HRESULT TypeOf(VARIANT value, LONG* vt) override
    {
        *vt = value.vt;
        return S_OK;
    }
    HRESULT Attach(IUnknown*) override { return E_NOTIMPL; }

  private:
    std::u16string name_ = u"calc";
};

// Automation's marker for an omitted argument: the slot is present, but holds VT_ERROR with this
// code instead of a value.
VARIANT Missing()
{
    VARIANT v{};
    v.vt = VT_ERROR;
    v.scode = DISP_E_PARAMNOTFOUND;
    return v;
}

// The arguments of one call, given first to last (rgvarg gets them in reverse order).
struct Args {
    // Reversing puts the last argument at index 0: for (2, 3), values[0] is 3 and values[1] is 2.
    // Tests that edit values directly must use this order.
    explicit Args(std::vector<_variant_t> first_to_last) : values(first_to_last.rbegin(), first_to_last.rend()) {}
    // Built anew on each call because tests fill named after construction. The pointers lead into
    // the two vectors, so they hold only while this object lives and the vectors are not resized.
    // The cast relies on _variant_t adding no data to VARIANT.
    DISPPARAMS* Params()
    {
        params = DISPPARAMS{values.empty() ? nullptr : reinterpret_cast<VARIANT*>(values.data()),
                            named.empty() ? nullptr : named.data(), static_cast<UINT>(values.size()),
                            static_cast<UINT>(named.size())};
        return &params;
    }
    std::vector<_variant_t> values; // rgvarg order
    std::vector<DISPID> named;
    DISPPARAMS params{};
};

class DispatchTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_EQ(CCalc::CreateObject(nullptr, IID_IDispatch, reinterpret_cast<void**>(&disp)), S_OK);
    }
    void TearDown() override
    {
        // disp stays null if creation failed in SetUp, and TearDown still runs then.
        if (disp) disp->Release();
    }
    HRESULT Call(DISPID id, Args& args, VARIANT* result = nullptr, UINT* argErr = nullptr, WORD flags = DISPATCH_METHOD,
                 EXCEPINFO* info = nullptr)
    {
        return disp->Invoke(id, IID_NULL, 0, flags, args.Params(), result, info, argErr);
    }
    IDispatch* disp = nullptr;
};

TEST_F(DispatchTest, NamesFindMembersWithoutRegardToCase)
{
    struct Case {
        std::vector<const char16_t*> names;
        HRESULT hr;
        std::vector<DISPID> ids;
    };
    const Case cases[] = {
        {{u"Add"}, S_OK, {1}},
        {{u"jOIN"}, S_OK, {2}},
        {{u"NAME"}, S_OK, {6}},
        {{u"Attach"}, DISP_E_UNKNOWNNAME, {DISPID_UNKNOWN}}, // in the method table, not a member
        {{u"Ad"}, DISP_E_UNKNOWNNAME, {DISPID_UNKNOWN}},
        {{u"Add", u"a"}, DISP_E_UNKNOWNNAME, {1, DISPID_UNKNOWN}}, // parameter names are not known
    };
    for (const Case& c : cases) {
        std::vector<LPOLESTR> names;
        for (const char16_t* n : c.names)
            names.push_back(const_cast<LPOLESTR>(n));
        // Prefilled with 99, an id no member has, so an entry that GetIDsOfNames leaves unwritten
        // shows up. In the last case the known member name still gets its id although the call as
        // a whole fails.
        std::vector<DISPID> ids(names.size(), 99);
        EXPECT_EQ(disp->GetIDsOfNames(IID_NULL, names.data(), static_cast<UINT>(names.size()), 0, ids.data()), c.hr);
        EXPECT_EQ(ids, c.ids);
    }
    LPOLESTR name = const_cast<LPOLESTR>(u"Add");
    DISPID id = 0;
    // The riid parameter is reserved and must be IID_NULL; even the object's own interface id is
    // refused.
    EXPECT_EQ(disp->GetIDsOfNames(dcs::IidOf<ICalc>::value, &name, 1, 0, &id), DISP_E_UNKNOWNINTERFACE);
    UINT count = 9;
    EXPECT_EQ(disp->GetTypeInfoCount(&count), S_OK);
    EXPECT_EQ(count, 0u);
}

// Every parameter type converts its argument; what does not convert or is missing is refused
// with the argument's index in rgvarg (the last argument is index 0).
TEST_F(DispatchTest, ArgumentsConvertOrNameTheFailingPosition)
{
    struct Case {
        const char* what;
        DISPID id;
        std::vector<_variant_t> args; // first to last
        HRESULT hr;
        UINT argErr;           // when hr is an argument error
        std::u16string result; // as text, when S_OK
    };
    // Conversions follow Automation: 3.6 rounds to 4, giving 2 + 4 = 6, and true is -1, giving -4
    // - 1 = -5. 4000000000 is too large for LONG but fits DWORD. The error index counts from the
    // end: the third of five arguments is 5 - 1 - 2 = 2. Values out of range, such as 70000 for
    // short or 256 for BYTE, are reported as type mismatches.
    const Case cases[] = {
        {"numbers", 1, {_variant_t(2), _variant_t(3)}, S_OK, 0, u"5"},
        {"text and double to LONG", 1, {_variant_t(u"2"), _variant_t(3.6)}, S_OK, 0, u"6"},
        {"64-bit and unsigned to LONG", 1, {_variant_t(5LL), _variant_t(7u)}, S_OK, 0, u"12"},
        {"short and bool to LONG", 1, {_variant_t(static_cast<short>(-4)), _variant_t(true)}, S_OK, 0, u"-5"},
        {"each type of Join",
         2,
         {_variant_t(7), _variant_t(u"25"), _variant_t(3.0), _variant_t(u"9"), _variant_t(4000000000.0)},
         S_OK,
         0,
         u"7|25|3|9|4000000000"},
        {"text that is no number", 1, {_variant_t(u"x"), _variant_t(3)}, DISP_E_TYPEMISMATCH, 1, u""},
        {"second argument", 1, {_variant_t(2), _variant_t(u"y")}, DISP_E_TYPEMISMATCH, 0, u""},
        {"short overflow",
         2,
         {_variant_t(u"a"), _variant_t(1.0), _variant_t(70000), _variant_t(1), _variant_t(1)},
         DISP_E_TYPEMISMATCH,
         2,
         u""},
        {"BYTE overflow",
         2,
         {_variant_t(u"a"), _variant_t(1.0), _variant_t(1), _variant_t(256), _variant_t(1)},
         DISP_E_TYPEMISMATCH,
         1,
         u""},
        {"negative DWORD",
         2,
         {_variant_t(u"a"), _variant_t(1.0), _variant_t(1), _variant_t(1), _variant_t(-1)},
         DISP_E_TYPEMISMATCH,
         0,
         u""},
        {"missing first", 1, {_variant_t(Missing()), _variant_t(3)}, DISP_E_PARAMNOTFOUND, 1, u""},
        {"missing VARIANT", 8, {_variant_t(Missing())}, DISP_E_PARAMNOTFOUND, 0, u""},
        {"missing out", 3, {_variant_t(u"B4"), _variant_t(1), _variant_t(Missing())}, DISP_E_PARAMNOTFOUND, 0, u""},
        {"too few", 1, {_variant_t(2)}, DISP_E_BADPARAMCOUNT, 0, u""},
        {"the retval is no argument", 1, {_variant_t(2), _variant_t(3), _variant_t(0)}, DISP_E_BADPARAMCOUNT, 0, u""},
        {"no such member", 99, {}, DISP_E_MEMBERNOTFOUND, 0, u""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Args args(c.args);
        // Starts with old text so that a successful call which fails to store its result is
        // noticed.
        _variant_t result(u"stale");
        UINT argErr = 77;
        ASSERT_EQ(Call(c.id, args, &result, &argErr), c.hr);
        // The other errors concern the whole call and name no argument, so argErr is compared for
        // these two codes only.
        if (c.hr == DISP_E_TYPEMISMATCH || c.hr == DISP_E_PARAMNOTFOUND) {
            EXPECT_EQ(argErr, c.argErr);
        }
        if (c.hr == S_OK) {
            EXPECT_EQ(std::u16string(static_cast<_bstr_t>(result)), c.result);
        }
    }
    // A VARIANT parameter takes what it is given, a reference followed.
    _variant_t inner(static_cast<short>(1));
    VARIANT ref{};
    ref.vt = VT_BYREF | VT_VARIANT;
    ref.pvarVal = &inner;
    Args typeOf({_variant_t(ref)});
    _variant_t vt;
    ASSERT_EQ(Call(8, typeOf, &vt), S_OK);
    EXPECT_EQ(vt.vt, VT_I4);
    // The value itself is VT_I2, the type of inner, which shows that the reference was followed
    // before the method saw it. The retval, a LONG, arrives as VT_I4.
    EXPECT_EQ(vt.lVal, VT_I2);
}

TEST_F(DispatchTest, OutParametersGoBackToReferences)
{
    LONG row = 9;
    _variant_t column(u"old");
    VARIANT rowRef{}, columnRef{};
    rowRef.vt = VT_BYREF | VT_I4;
    rowRef.plVal = &row;
    columnRef.vt = VT_BYREF | VT_VARIANT;
    columnRef.pvarVal = &column;
    {
        // Two kinds of reference take the outputs of "C5": row is written as a plain LONG, 4,
        // while column is a VARIANT whose old string is replaced by a VT_I4 of 2.
        Args args({_variant_t(u"C5"), _variant_t(rowRef), _variant_t(columnRef)});
        _variant_t result(1);
        ASSERT_EQ(Call(3, args, &result), S_OK);
        EXPECT_EQ(row, 4);
        EXPECT_EQ(column.vt, VT_I4);
        EXPECT_EQ(column.lVal, 2);
        EXPECT_EQ(result.vt, VT_EMPTY); // no retval
    }
    {
        // Values passed by value get nothing back; a reference of another type is refused.
        Args byValue({_variant_t(u"B4"), _variant_t(0), _variant_t(0)});
        EXPECT_EQ(Call(3, byValue), S_OK);
        BSTR text = nullptr;
        VARIANT textRef{};
        textRef.vt = VT_BYREF | VT_BSTR;
        textRef.pbstrVal = &text;
        Args wrong({_variant_t(u"B4"), _variant_t(textRef), _variant_t(0)});
        UINT argErr = 77;
        // Row is the second of three arguments, so the failing index is 1. A reference must match
        // the output's type; there is no conversion on the way back.
        EXPECT_EQ(Call(3, wrong, nullptr, &argErr), DISP_E_TYPEMISMATCH);
        EXPECT_EQ(argErr, 1u);
        EXPECT_EQ(text, nullptr);
    }
    {
        // A failing method writes nothing back.
        row = 9;
        // "long" has four characters, so Split returns E_INVALIDARG. Its HRESULT comes back
        // unchanged because no EXCEPINFO was passed.
        Args args({_variant_t(u"long"), _variant_t(rowRef), _variant_t(columnRef)});
        EXPECT_EQ(Call(3, args), E_INVALIDARG);
        EXPECT_EQ(row, 9);
    }
    {
        // VARIANT* [in, out]: references reach the caller's VARIANTs.
        _variant_t a(1), b(u"two");
        VARIANT ra{}, rb{};
        ra.vt = rb.vt = VT_BYREF | VT_VARIANT;
        ra.pvarVal = &a;
        rb.pvarVal = &b;
        Args args({_variant_t(ra), _variant_t(rb)});
        // The contents trade places: a held the number and ends with the string, b the reverse.
        // Each _variant_t then frees what it now holds.
        ASSERT_EQ(Call(4, args), S_OK);
        EXPECT_EQ(a.vt, VT_BSTR);
        EXPECT_EQ(b.vt, VT_I4);
    }
    {
        // An [out] parameter taken by reference only: what the caller's VARIANT held goes.
        _variant_t target(u"old");
        VARIANT ref{};
        ref.vt = VT_BYREF | VT_VARIANT;
        ref.pvarVal = &target;
        Args good({_variant_t(ref)});
        ASSERT_EQ(Call(7, good), S_OK);
        EXPECT_EQ(std::u16string(target.bstrVal), u"filled");
        Args bad({_variant_t(1)});
        UINT argErr = 77;
        // Unlike Split's outputs, which accept plain values and discard the result, Fill refuses
        // an argument that is not a reference.
        EXPECT_EQ(Call(7, bad, nullptr, &argErr), DISP_E_TYPEMISMATCH);
        EXPECT_EQ(argErr, 0u);
    }
}

TEST_F(DispatchTest, PropertiesAndNamedArguments)
{
    Args none({});
    _variant_t name;
    ASSERT_EQ(Call(6, none, &name, nullptr, DISPATCH_PROPERTYGET), S_OK);
    EXPECT_EQ(std::u16string(name.bstrVal), u"calc");

    Args put({_variant_t(u"new")});
    // A property put passes its new value as a named argument with this reserved id. Without it
    // the call below fails with DISP_E_PARAMNOTFOUND.
    put.named = {DISPID_PROPERTYPUT};
    ASSERT_EQ(Call(6, put, nullptr, nullptr, DISPATCH_PROPERTYPUT), S_OK);
    // Callers that cannot tell a method from a property read send both flags; the lookup must
    // still find the getter.
    ASSERT_EQ(Call(6, none, &name, nullptr, DISPATCH_METHOD | DISPATCH_PROPERTYGET), S_OK);
    EXPECT_EQ(std::u16string(name.bstrVal), u"new");

    // A put needs its value named; a get takes no value; a method has no put.
    Args unnamed({_variant_t(u"x")});
    EXPECT_EQ(Call(6, unnamed, nullptr, nullptr, DISPATCH_PROPERTYPUT), DISP_E_PARAMNOTFOUND);
    EXPECT_EQ(Call(6, unnamed, &name, nullptr, DISPATCH_PROPERTYGET), DISP_E_BADPARAMCOUNT);
    Args putAdd({_variant_t(1)});
    putAdd.named = {DISPID_PROPERTYPUT};
    EXPECT_EQ(Call(1, putAdd, nullptr, nullptr, DISPATCH_PROPERTYPUT), DISP_E_MEMBERNOTFOUND);

    // Argument names are not known: a named argument is not found, at its index.
    Args named({_variant_t(2), _variant_t(3)});
    // Named arguments occupy the start of rgvarg, so this names values[0], the last argument, and
    // the reported index is 0.
    named.named = {0};
    UINT argErr = 77;
    EXPECT_EQ(Call(1, named, nullptr, &argErr), DISP_E_PARAMNOTFOUND);
    EXPECT_EQ(argErr, 0u);
    // The argument list is empty although Add needs two, yet the interface error is the one
    // returned: riid is checked before the argument count.
    EXPECT_EQ(disp->Invoke(1, dcs::IidOf<ICalc>::value, 0, DISPATCH_METHOD, none.Params(), nullptr, nullptr, nullptr),
              DISP_E_UNKNOWNINTERFACE);
}

TEST_F(DispatchTest, FailuresCarryTheErrorInfoInExcepInfo)
{
    const HRESULT kFailure = static_cast<HRESULT>(0x80040207u);
    Args args({_variant_t(kFailure), _variant_t(u"it broke")});
    EXCEPINFO info{};
    // With an EXCEPINFO the method's failure is replaced by DISP_E_EXCEPTION, and the original
    // code moves to scode.
    ASSERT_EQ(Call(5, args, nullptr, nullptr, DISPATCH_METHOD, &info), DISP_E_EXCEPTION);
    EXPECT_EQ(info.scode, kFailure);
    ASSERT_NE(info.bstrDescription, nullptr);
    EXPECT_EQ(std::u16string(info.bstrDescription), u"it broke");
    EXPECT_EQ(std::u16string(info.bstrSource), u"Calc");
    // The strings in EXCEPINFO belong to the caller. SysFreeString accepts null, so the unset help
    // file needs no check.
    SysFreeString(info.bstrDescription);
    SysFreeString(info.bstrSource);
    SysFreeString(info.bstrHelpFile);

    // Without an EXCEPINFO the method's HRESULT comes back and the error info stays.
    ASSERT_EQ(Call(5, args), kFailure);
    IErrorInfo* left = nullptr;
    // GetErrorInfo also takes the object off the thread, so the next step does not start with this
    // one.
    ASSERT_EQ(GetErrorInfo(0, &left), S_OK);
    left->Release();

    // Error info left over from before the call does not describe the method's failure.
    Args again({_variant_t(kFailure), _variant_t(u"stale")});
    ASSERT_EQ(Call(5, again), kFailure); // leaves error info on the thread
    EXCEPINFO second{};
    Args noInfo({_variant_t(kFailure), _variant_t(0)});
    // values[0] is the last argument, the description. It is built by hand because a null BSTR
    // must arrive as a string type, which makes Fail skip setting error info.
    noInfo.values[0].Clear(); // a null BSTR: no error info set
    noInfo.values[0].vt = VT_BSTR;
    noInfo.values[0].bstrVal = nullptr;
    ASSERT_EQ(Call(5, noInfo, nullptr, nullptr, DISPATCH_METHOD, &second), DISP_E_EXCEPTION);
    EXPECT_EQ(second.scode, kFailure);
    // A null description proves that the "stale" text from the earlier call was not picked up,
    // although the failure code itself is still reported.
    EXPECT_EQ(second.bstrDescription, nullptr);

    // An argument error is no exception.
    Args bad({_variant_t(u"x"), _variant_t(u"d")});
    EXCEPINFO third{};
    // "x" cannot become an HRESULT, so Fail never runs. The conversion error is returned directly
    // rather than wrapped in DISP_E_EXCEPTION, even though an EXCEPINFO was supplied.
    EXPECT_EQ(Call(5, bad, nullptr, nullptr, DISPATCH_METHOD, &third), DISP_E_TYPEMISMATCH);
}

} // namespace
