// VariantStreaming over the codec: the blob, the reporting of failures, objects never made.
#include "ProxyTestSupport.h"

#include "platform/oleaut/ComUtil.h"
#include "proxy/BlockingSocket.h"
#include "proxy/VariantStreaming.h"

#include <cstring>
#include <vector>

namespace
{

using proxy_test::Recorder;

// Copies GetSize() bytes, the used part of the blob, so spare capacity never enters a comparison.
std::vector<BYTE> Bytes(const CBlob& blob)
{
    return std::vector<BYTE>(blob.GetData(), blob.GetData() + blob.GetSize());
}

// Loads raw bytes into the blob in place of its earlier content. The buffer is sized before the
// copy and the used size is set after it. An empty vector skips memcpy, since its data() may be
// null.
void Fill(CBlob& blob, const std::vector<BYTE>& bytes)
{
    blob.SetBufferSize(static_cast<unsigned long>(bytes.size()));
    if (!bytes.empty()) std::memcpy(blob.GetData(), bytes.data(), bytes.size());
    blob.SetSize(static_cast<unsigned long>(bytes.size()));
}

// A blob of one object payload naming classId (and a few bytes the object would read).
std::vector<BYTE> ObjectBlob(VARTYPE vt, const CLSID& classId)
{
    // The layout is 10 header bytes, 16 of class id and 4 of object data, 30 in all. The first
    // four bytes hold that total and count themselves, so a length of 30 covers the whole vector.
    std::vector<BYTE> b(10 + sizeof classId + 4, 0);
    const auto n = static_cast<std::uint32_t>(b.size());
    std::memcpy(b.data(), &n, 4);
    b[4] = 1;
    // The type is stored low byte first: VT_UNKNOWN, which is 13, becomes 13, 0.
    b[8] = static_cast<BYTE>(vt & 0xFF);
    b[9] = static_cast<BYTE>(vt >> 8);
    std::memcpy(b.data() + 10, &classId, sizeof classId);
    for (int i = 0; i < 4; ++i)
        b[10 + sizeof classId + i] = static_cast<BYTE>(i + 1);
    return b;
}

class VariantStreamingTest : public proxy_test::TracedTest
{
};

// Compares the wrapper with a direct call of the codec for several types, then reads each blob
// back. The hand-written bytes at the end pin the format itself, which a comparison of two routes
// through the same codec could not do.
TEST_F(VariantStreamingTest, WriteGivesTheCodecsBytes)
{
    const std::vector<_variant_t> values = {_variant_t(), _variant_t(_bstr_t("ab")), _variant_t(static_cast<int>(5)),
                                            _variant_t(2.5), _variant_t(true)};
    for (const _variant_t& v : values) {
        CBlob blob(3); // an earlier buffer is replaced
        VariantStreaming::WriteVariantToBlob(&v, &blob);
        std::vector<BYTE> expected;
        ASSERT_EQ(dcs::WriteVariantToBlob(&v, expected), S_OK);
        EXPECT_EQ(Bytes(blob), expected) << v.vt;
        EXPECT_EQ(blob.GetCapacity(), blob.GetSize());
        _variant_t back;
        ASSERT_EQ(VariantStreaming::ReadVariantFromBlob(&blob, &back), S_OK);
        EXPECT_EQ(back.vt, v.vt);
    }
    const _variant_t ab(_bstr_t("ab"));
    CBlob blob;
    VariantStreaming::WriteVariantToBlob(&ab, &blob);
    // The length 18 is 4 for itself, 4 for the field holding 1, 2 for the type, 4 for the string's
    // byte count and 4 for the text. Type 8 is VT_BSTR, and the count is 4 because two UTF-16
    // characters take two bytes each.
    const std::vector<BYTE> golden = {18, 0, 0, 0, 1, 0, 0, 0, 8, 0, 4, 0, 0, 0, 'a', 0, 'b', 0};
    EXPECT_EQ(Bytes(blob), golden);
}

TEST_F(VariantStreamingTest, AFailedWriteIsReportedAndThrownAndLeavesTheBlob)
{
    CBlob blob;
    const _variant_t ab(_bstr_t("ab"));
    VariantStreaming::WriteVariantToBlob(&ab, &blob);
    // The blob holds a good value before the failures, so a write that emptied or half filled it
    // would show as a difference.
    const std::vector<BYTE> before = Bytes(blob);

    // _variant_t(long) is VT_I8 on this platform: refused, callers build VT_I4.
    const _variant_t wide(static_cast<long>(7));
    // Checks the premise first: if the constructor chose VT_I4, the value would be writable and
    // the loop below would test nothing.
    ASSERT_EQ(wide.vt, VT_I8);
    VARIANT dec;
    VariantInit(&dec);
    dec.vt = VT_DECIMAL;
    // A live object: the writer has no object writer.
    IUnknown* pUnk = nullptr;
    ASSERT_EQ(proxy_test::CreateRecordingDbgItf(nullptr, IID_IUnknown, reinterpret_cast<void**>(&pUnk)), S_OK);
    // The variant takes its own reference, so releasing pUnk next leaves the object alive until
    // the variant goes.
    const _variant_t object(pUnk, true);
    pUnk->Release();

    for (const VARIANT* v : {static_cast<const VARIANT*>(&wide), static_cast<const VARIANT*>(&dec),
                             static_cast<const VARIANT*>(&object)}) {
        // Reset in each round, or the report of the previous value would satisfy the check for
        // this one.
        Recorder().Reset();
        EXPECT_THROW(VariantStreaming::WriteVariantToBlob(v, &blob), VariantStreaming::CWriteError) << v->vt;
        EXPECT_TRUE(Recorder().Saw("VariantStreaming::WriteVariantToBlob")) << v->vt;
        EXPECT_EQ(Bytes(blob), before);
    }
    // The catchers' last branch takes it.
    try {
        // The loop above has already shown that this value throws. Here the question is only which
        // handler takes it: none of the typed ones may match CWriteError.
        VariantStreaming::WriteVariantToBlob(&wide, &blob);
    } catch (const nsSocket::CBlockingSocketException&) {
        ADD_FAILURE();
    } catch (const _com_error&) {
        ADD_FAILURE();
    } catch (const char*) {
        ADD_FAILURE();
    } catch (...) {
    }
}

TEST_F(VariantStreamingTest, AFailedReadIsReportedAndClearsTheOutput)
{
    CBlob blob;
    const _variant_t ab(_bstr_t("ab"));
    VariantStreaming::WriteVariantToBlob(&ab, &blob);
    const std::vector<BYTE> good = Bytes(blob);

    // The good blob has 18 bytes, so the cuts leave 3 and 17. The last entry claims 0x7FFFFFFF
    // bytes of text, a count so large that adding an offset to it in a signed 32-bit integer would
    // overflow.
    const std::vector<std::vector<BYTE>> bad = {
        {},                                                      // nothing
        {std::vector<BYTE>(good.begin(), good.begin() + 3)},     // inside the length
        {std::vector<BYTE>(good.begin(), good.end() - 1)},       // inside the string
        {10, 0, 0, 0, 1, 0, 0, 0, 14, 0},                        // VT_DECIMAL
        {10, 0, 0, 0, 1, 0, 0, 0, 8, 0, 0xFF, 0xFF, 0xFF, 0x7F}, // a byte count beyond the blob
    };
    for (const std::vector<BYTE>& bytes : bad) {
        Fill(blob, bytes);
        Recorder().Reset();
        // The output starts with a string, because a fresh variant is VT_EMPTY already and could
        // not show that the failed read cleared it.
        _variant_t out(_bstr_t("previous"));
        EXPECT_EQ(VariantStreaming::ReadVariantFromBlob(&blob, &out), E_FAIL) << bytes.size();
        EXPECT_EQ(out.vt, VT_EMPTY);
        EXPECT_TRUE(Recorder().Saw("VariantStreaming::ReadVariantFromBlob"));
    }
    _variant_t out;
    EXPECT_EQ(VariantStreaming::ReadVariantFromBlob(nullptr, &out), E_FAIL);
    EXPECT_EQ(VariantStreaming::ReadVariantFromBlob(&blob, nullptr), E_FAIL);

    // Bytes after the value are ignored.
    std::vector<BYTE> longer = good;
    // The vector grows to 21 bytes while its length field still says 18.
    longer.insert(longer.end(), {9, 9, 9});
    Fill(blob, longer);
    ASSERT_EQ(VariantStreaming::ReadVariantFromBlob(&blob, &out), S_OK);
    EXPECT_EQ(out.vt, VT_BSTR);
    // The _bstr_t makes a copy of the string, as out still owns bstrVal and frees it itself.
    EXPECT_EQ(std::string(static_cast<const char*>(_bstr_t(out.bstrVal, true))), "ab");
}

// A class the peer could name in an object payload: it must never be instantiated.
std::atomic<int> g_persistableCreated{0};
HRESULT CreatePersistable(IUnknown* outer, REFIID riid, void** ppv)
{
    // Counts before creating, so even an attempt that fails afterwards is seen.
    ++g_persistableCreated;
    return proxy_test::CreateRecordingDbgItf(outer, riid, ppv);
}
constexpr CLSID CLSID_Persistable = dcs::GuidFromLiteral("{3A2D1C55-6E0B-4C11-9E36-0F5D2A7B8C90}");

TEST_F(VariantStreamingTest, NoObjectIsEverMadeFromReceivedBytes)
{
    // The class is registered so that creating it by its id could work. Otherwise a count of zero
    // would only show that the class was unknown.
    dcs::com::RegisterBuiltinClass(CLSID_Persistable, &CreatePersistable, dcs::com::ThreadingModel::Both,
                                   "Test.Persistable.1");
    CBlob blob;
    for (VARTYPE vt : {VARTYPE{VT_UNKNOWN}, VARTYPE{VT_DISPATCH}}) {
        Fill(blob, ObjectBlob(vt, CLSID_Persistable));
        _variant_t out;
        EXPECT_EQ(VariantStreaming::ReadVariantFromBlob(&blob, &out), E_FAIL);
        EXPECT_EQ(out.vt, VT_EMPTY);

        // A null reference reads as one.
        Fill(blob, ObjectBlob(vt, GUID_NULL));
        // Only the class id differs from the refused blob; the four data bytes are still there.
        // The type survives and the pointer is null.
        ASSERT_EQ(VariantStreaming::ReadVariantFromBlob(&blob, &out), S_OK);
        EXPECT_EQ(out.vt, vt);
        EXPECT_EQ(out.punkVal, nullptr);
    }
    EXPECT_EQ(g_persistableCreated.load(), 0);
    dcs::com::UnregisterBuiltinClass(CLSID_Persistable);
}

TEST_F(VariantStreamingTest, PutElementStoresByArrayKind)
{
    // Three elements from lower bound 0, so the valid indexes are 0 to 2.
    SAFEARRAYBOUND bound{3, 0};
    SAFEARRAY* variants = SafeArrayCreate(VT_VARIANT, 1, &bound);
    SAFEARRAY* strings = SafeArrayCreate(VT_BSTR, 1, &bound);
    SAFEARRAY* numbers = SafeArrayCreate(VT_I4, 1, &bound);
    _variant_t text(_bstr_t("x"));
    _variant_t number(static_cast<int>(42));
    LONG i = 1;
    EXPECT_EQ(VariantStreaming::SafeArrayPutElementFromVariant(variants, &i, &text), S_OK);
    EXPECT_EQ(VariantStreaming::SafeArrayPutElementFromVariant(strings, &i, &text), S_OK);
    EXPECT_EQ(VariantStreaming::SafeArrayPutElementFromVariant(numbers, &i, &number), S_OK);
    LONG got = 0;
    ASSERT_EQ(SafeArrayGetElement(numbers, &i, &got), S_OK);
    EXPECT_EQ(got, 42);
    BSTR s = nullptr;
    // SafeArrayGetElement hands out a copy of the string, which the caller has to free.
    ASSERT_EQ(SafeArrayGetElement(strings, &i, &s), S_OK);
    EXPECT_EQ(SysStringLen(s), 1u);
    SysFreeString(s);

    // Two failures follow: a text that is no number, then index 7 outside 0 to 2. The recorder is
    // read once after both, so it shows that at least one was reported.
    Recorder().Reset();
    EXPECT_TRUE(FAILED(VariantStreaming::SafeArrayPutElementFromVariant(numbers, &i, &text)));
    i = 7;
    EXPECT_TRUE(FAILED(VariantStreaming::SafeArrayPutElementFromVariant(numbers, &i, &number)));
    EXPECT_TRUE(Recorder().Saw("VariantStreaming::SafeArrayPutElementFromVariant"));
    SafeArrayDestroy(variants);
    SafeArrayDestroy(strings);
    SafeArrayDestroy(numbers);
}

} // namespace
