/*
 * Exercises the COM helper classes: _bstr_t, _variant_t, the smart pointers and _com_error. Gadget
 * stands in for a COM object; it counts references but does not delete itself, so a test can read
 * the count at each step and see that it returns to 1. Error details travel through the error info
 * slot, from SetErrorInfo to GetErrorInfo and then into the exception. The last test runs
 * conversions and error info calls on four threads at once, counting failures in an atomic that is
 * read after the joins.
 */
#include "platform/oleaut/ComUtil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

struct IGadget : IUnknown {
    virtual HRESULT Twice(LONG in, LONG* out) = 0;
};
// Ties the IID to the interface, so that dcs::uuidof<IGadget>() in Gadget::QueryInterface can
// compare against it.
DCS_DECLARE_IID(IGadget, "{6B29FC40-CA47-1067-B31D-00DD010662DA}");
DCS_SMARTPTR_TYPEDEF(IGadget);

namespace
{

// A small object with IGadget and IDispatch (its value property is 42).
class Gadget final : public IGadget, public IDispatch
{
  public:
    // Starts at 1 for the test that owns the object; each smart pointer or variant holding it adds
    // one.
    std::atomic<ULONG> refs{1};
    HRESULT QueryInterface(REFIID riid, void** ppv) override
    {
        // IUnknown is answered with the IGadget base every time, since COM identifies an object by
        // comparing its IUnknown pointers. The casts matter: the two bases lie at different
        // addresses, and a plain this would carry the wrong method table for one of them.
        if (riid == IID_IUnknown || riid == dcs::uuidof<IGadget>())
            *ppv = static_cast<IGadget*>(this);
        else if (riid == IID_IDispatch)
            *ppv = static_cast<IDispatch*>(this);
        else {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        // The caller receives a counted reference. Either base would do here, because both share
        // the one AddRef override.
        static_cast<IGadget*>(this)->AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return ++refs; }
    ULONG Release() override { return --refs; } // lives on the stack of the test
    HRESULT Twice(LONG in, LONG* out) override
    {
        *out = 2 * in;
        return S_OK;
    }
    HRESULT GetTypeInfoCount(UINT* n) override
    {
        *n = 0;
        return S_OK;
    }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return DISP_E_UNKNOWNNAME; }
    HRESULT Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS*, VARIANT* result, EXCEPINFO*, UINT*) override
    {
        // Answers just a read of the default property with a place for the result, which is what a
        // conversion of a dispatch variant needs.
        if (id != DISPID_VALUE || !(flags & DISPATCH_PROPERTYGET) || !result) return DISP_E_MEMBERNOTFOUND;
        result->vt = VT_I4;
        result->lVal = 42;
        return S_OK;
    }
};

TEST(ComUtil, BstrSharesCopiesAndConverts)
{
    // The 6 bytes become 4 UTF-16 units, as each of the last two letters takes two bytes in UTF-8.
    _bstr_t a("Gr\xC3\xBC\xC3\x9F"); // UTF-8 in, the ANSI code page being UTF-8
    EXPECT_EQ(a.length(), 4u);
    EXPECT_EQ(std::u16string(static_cast<const char16_t*>(a)), u"Gr\u00FC\u00DF");
    EXPECT_STREQ(static_cast<const char*>(a), "Gr\xC3\xBC\xC3\x9F");
    _bstr_t b = a;
    EXPECT_EQ(static_cast<const char16_t*>(a), static_cast<const char16_t*>(b)); // shared
    // Appending must give b a buffer of its own, or a would change along with it.
    b += " x";
    EXPECT_EQ(a, "Gr\xC3\xBC\xC3\x9F");
    EXPECT_EQ(b.str(), "Gr\xC3\xBC\xC3\x9F x");
    EXPECT_TRUE(a < b);

    _bstr_t null;
    EXPECT_TRUE(!null);
    EXPECT_EQ(static_cast<const char*>(null), nullptr);
    EXPECT_EQ(null, _bstr_t("")); // null equals empty
    EXPECT_EQ(null.length(), 0u);

    // copy() returns a string the caller owns. The false makes owner adopt it without copying, and
    // Detach gives the same pointer back, so the test frees it exactly once.
    BSTR raw = a.copy();
    _bstr_t owner(raw, false);
    BSTR back = owner.Detach();
    EXPECT_EQ(back, raw);
    SysFreeString(back);
}

TEST(ComUtil, VariantTConstructsExtractsAndThrows)
{
    _variant_t i(5);
    EXPECT_EQ(i.vt, VT_I4);
    // The shift needs a 64-bit operand: 1 << 40 does not fit an int.
    _variant_t big(LONGLONG{1} << 40);
    EXPECT_EQ(big.vt, VT_I8);
    _variant_t d(2.5);
    EXPECT_EQ(static_cast<_bstr_t>(d), "2.5");
    _variant_t s("12");
    EXPECT_EQ(s.vt, VT_BSTR);
    EXPECT_EQ(static_cast<int>(s), 12);
    _variant_t t(true);
    EXPECT_EQ(t.boolVal, VARIANT_TRUE);
    // VARIANT_TRUE is -1, all bits set, and the conversion keeps that value instead of giving 1.
    EXPECT_EQ(static_cast<int>(t), -1);
    _variant_t date(73501.5, VT_DATE);
    EXPECT_EQ(date.vt, VT_DATE);

    _variant_t bad("x");
    try {
        (void)static_cast<int>(bad);
        FAIL() << "no exception";
    } catch (const _com_error& e) {
        EXPECT_EQ(e.Error(), DISP_E_TYPEMISMATCH);
        EXPECT_STREQ(e.ErrorMessage(), "Type mismatch.");
    }
    // 300 exceeds the BYTE maximum of 255. The conversion must throw, not cut the value down to
    // 44.
    _variant_t over(300);
    EXPECT_THROW((void)static_cast<BYTE>(over), _com_error);

    // Assignment keeps VT_BOOL / VT_DATE as Windows does.
    t = 0;
    EXPECT_EQ(t.vt, VT_BOOL);
    EXPECT_EQ(t.boolVal, VARIANT_FALSE);
    date = 1.0;
    EXPECT_EQ(date.vt, VT_DATE);
    i = "now text";
    EXPECT_EQ(i.vt, VT_BSTR);
    EXPECT_TRUE(i == _variant_t("now text"));
    EXPECT_FALSE(i == _variant_t("other"));

    // Converts s into i: the text 12 is nonzero, so it becomes a boolean, and the old text in i is
    // released. s itself keeps its string for the Detach below.
    i.ChangeType(VT_BOOL, &s);
    EXPECT_EQ(i.vt, VT_BOOL);
    // Detach moves the string out and leaves s empty. From here raw owns it and has to be cleared
    // by hand.
    VARIANT raw = s.Detach();
    EXPECT_EQ(s.vt, VT_EMPTY);
    VariantClear(&raw);
}

TEST(ComUtil, SmartPointersCountReferences)
{
    Gadget g;
    {
        // This inner block ends the life of all holders before the final count; checked inside it,
        // the count would still include them.
        IGadgetPtr p(static_cast<IGadget*>(&g));
        EXPECT_EQ(g.refs, 2u);
        LONG out = 0;
        EXPECT_EQ(p->Twice(21, &out), S_OK);
        EXPECT_EQ(out, 42);
        IDispatchPtr disp(p); // QueryInterface
        EXPECT_TRUE(disp);
        EXPECT_EQ(g.refs, 3u);
        IErrorInfoPtr none(p); // not supported: null, no exception
        EXPECT_FALSE(none);
        CComPtr<IGadget> c(p);
        EXPECT_EQ(g.refs, 4u);
        // Gadget reaches IUnknown through both of its bases, so a direct cast would be ambiguous;
        // going through IGadget picks one.
        CComQIPtr<IDispatch> q(static_cast<IUnknown*>(static_cast<IGadget*>(&g)));
        EXPECT_NE(q.p, nullptr);

        // A dispatch value converts through its value property.
        _variant_t v(static_cast<IDispatch*>(disp));
        EXPECT_EQ(static_cast<int>(v), 42);
        _variant_t copy(v);
        // The variant holds an IDispatch pointer, so the smart pointer has to query it for
        // IGadget.
        IGadgetPtr fromVariant(copy);
        EXPECT_TRUE(fromVariant);
    }
    EXPECT_EQ(g.refs, 1u);
    IGadgetPtr empty;
    // The arrow operator throws on a null pointer before the method is entered, so the null
    // argument is not touched.
    EXPECT_THROW(empty->Twice(1, nullptr), _com_error);
}

TEST(ComUtil, ComErrorCarriesTheErrorInfo)
{
    ICreateErrorInfo* create = nullptr;
    ASSERT_EQ(CreateErrorInfo(&create), S_OK);
    create->SetDescription(const_cast<LPOLESTR>(u"#Class:CTest#Number:5"));
    create->SetSource(const_cast<LPOLESTR>(u"Test.Source"));
    IErrorInfo* info = nullptr;
    // The description is written through ICreateErrorInfo and read through IErrorInfo, two
    // interfaces of one object. Each pointer is released once it has been handed on, as the slot
    // holds a reference of its own.
    ASSERT_EQ(create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info)), S_OK);
    create->Release();
    ASSERT_EQ(SetErrorInfo(0, info), S_OK);
    info->Release();

    IErrorInfo* taken = nullptr;
    ASSERT_EQ(GetErrorInfo(0, &taken), S_OK);
    EXPECT_EQ(GetErrorInfo(0, &info), S_FALSE); // taken only once
    try {
        // The code is 0x80040205. WCode subtracts the base 0x80040200 and gives 5, the number
        // shown in the message. The reference in taken passes to the exception, so it is not
        // released here.
        _com_raise_error(MAKE_HRESULT(1, FACILITY_ITF, 0x205), taken);
    } catch (const _com_error& e) {
        EXPECT_EQ(e.Description(), "#Class:CTest#Number:5");
        EXPECT_EQ(e.Source(), "Test.Source");
        EXPECT_EQ(e.WCode(), 5);
        EXPECT_STREQ(e.ErrorMessage(), "IDispatch error #5");
        const _com_error copy = e;
        EXPECT_EQ(copy.Error(), e.Error());
    }
    const _com_error plain(E_FAIL);
    EXPECT_EQ(plain.Description().length(), 0u);
    EXPECT_STREQ(plain.ErrorMessage(), "Unspecified error");
    // The sum is 0x80141234. The addition moves the code out of the interface facility, where
    // 0x80041234 would count as an IDispatch error, so the text falls back to the hexadecimal
    // value.
    EXPECT_STREQ(_com_error(static_cast<HRESULT>(0x80041234u) + 0x100000).ErrorMessage(), "Unknown error 0x80141234");
}

// The storage calls' failure codes read as the system words them, never as a number.
TEST(ComUtil, StorageErrorsHaveTheSystemsTexts)
{
    const struct {
        HRESULT hr;
        const char* text;
    } cases[] = {
        {STG_E_FILENOTFOUND, "The system cannot find the file specified."},
        {STG_E_PATHNOTFOUND, "The system cannot find the path specified."},
        {STG_E_ACCESSDENIED, "Access Denied."},
        {STG_E_FILEALREADYEXISTS, "The file already exists."},
        {STG_E_INVALIDHEADER, "The file is not a valid compound file."},
        {STG_E_DOCFILECORRUPT, "The docfile has been corrupted."},
        {STG_E_SHAREVIOLATION, "A share violation has occurred."},
        {STG_E_LOCKVIOLATION, "A lock violation has occurred."},
        {STG_E_INSUFFICIENTMEMORY, "There is insufficient memory available to complete operation."},
        {STG_E_TOOMANYOPENFILES, "There are insufficient resources to open another file."},
        {STG_E_READFAULT, "A disk error occurred during a read operation."},
        {STG_E_WRITEFAULT, "A disk error occurred during a write operation."},
        {STG_E_MEDIUMFULL, "There is insufficient disk space to complete operation."},
        {STG_E_INVALIDNAME, "The name is not valid."},
        {STG_E_INVALIDFLAG, "Invalid flag error."},
        {STG_E_INVALIDPARAMETER, "Invalid parameter error."},
        {STG_E_INVALIDPOINTER, "Invalid pointer error."},
        {STG_E_INVALIDFUNCTION, "Unable to perform requested operation."},
        {STG_E_UNIMPLEMENTEDFUNCTION, "That function is not implemented."},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(_com_error(c.hr).ErrorMessage(), c.text) << std::hex << c.hr;
        EXPECT_STREQ(dcs::HresultSystemText(c.hr), c.text);
    }
    // A code without a text gives null here; _com_error turns the same code into its hexadecimal
    // message.
    EXPECT_EQ(dcs::HresultSystemText(static_cast<HRESULT>(0x80141234u)), nullptr);
}

TEST(ComUtil, ThreadsConvertAndShareStringsSafely)
{
    const _bstr_t shared(u"\u0416\u0438\u0437\u043D\u044C");
    std::vector<std::thread> threads;
    std::atomic<int> bad{0};
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop goes on changing it. The rest is captured by
        // reference, so the threads must be joined before these locals go away.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                // Five letters of two UTF-8 bytes each make 10.
                if (std::string(static_cast<const char*>(shared)).size() != 10) ++bad;
                const std::string cp = dcs::WideToAnsi(u"\u0416", t % 2 ? 1251 : 866);
                if (cp.size() != 1) ++bad;
                _variant_t v(2.5);
                if (static_cast<_bstr_t>(v) != "2.5") ++bad;
                ICreateErrorInfo* info = nullptr;
                CreateErrorInfo(&info);
                IErrorInfo* e = nullptr;
                info->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&e));
                // Each pass replaces the object set by the one before. Both local references are
                // released afterwards, leaving the slot as its holder.
                SetErrorInfo(0, e);
                e->Release();
                info->Release();
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(bad, 0);
}

} // namespace
