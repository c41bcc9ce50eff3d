/*
 * Builds the text lines and VARIANT arrays of the proxy's commands and takes received ones apart
 * again. On the way out, an id from NextMessageId goes into one of the Format functions, and
 * LineToBstr, MakeLineValue or MakeCommandArray wraps the resulting line for COM. On the way in,
 * BstrToLine or ReadArrayLine recovers the text, CCommandLine splits it, and the Read functions
 * pick the fields by position. The id counter is the one piece of state that changes between
 * calls, and it is atomic.
 */
#include "proxy/CommandSet.h"

#include "platform/base/Format.h"
#include "platform/base/Text.h"
#include "platform/oleaut/CodePage.h"

#include <atomic>
#include <climits>
#include <cstdint>

namespace DcsCommand
{
namespace
{

// Indexed by the CMD_ codes, so the order must follow the enum. A code added there without a word
// here would leave a null entry for FromWord to compare against.
constexpr const char* kWords[CMD_COUNT] = {
    "ConnectToDcs", "DcsReady", "DcsShutdown", "StartLink", "StopLink",  "UpdateLink",
    "OnNewData",    "SendData", "Ping",        "Error",     "BlockSize", "NO_Command",
};

// One counter per process; unsigned so that the wrap is defined, read as signed 32 bits.
std::atomic<std::uint32_t> g_msgIdCounter{0};

} // namespace

const char* Word(int nCommand)
{
    return nCommand >= 0 && nCommand < CMD_COUNT ? kWords[nCommand] : nullptr;
}

int FromWord(std::string_view word)
{
    // The table index is the command code. The reserved words match too: "NO_Command" gives 11,
    // not -1.
    for (int i = 0; i < CMD_COUNT; ++i)
        if (dcs::base::EqualNoCase(word, kWords[i])) return i;
    return -1;
}

LONG NextMessageId()
{
    for (;;) {
        // fetch_add returns the old value, so adding 1 gives the id that belongs to this call
        // alone. At 0xFFFFFFFF the sum is 0 and the loop draws again, giving 1. Relaxed order is
        // enough because no other data is published through the counter.
        const std::uint32_t id = g_msgIdCounter.fetch_add(1, std::memory_order_relaxed) + 1;
        if (id != 0) return static_cast<LONG>(id);
    }
}

void SetNextMessageIdForTest(LONG lNext)
{
    // Stores one less because NextMessageId increments before use. For 0 this stores 0xFFFFFFFF,
    // so the next call computes 0, skips it and returns 1.
    g_msgIdCounter.store(static_cast<std::uint32_t>(lNext) - 1);
}

std::string FormatCommandLine(LONG lMsgId, int nCommand, LONG lValue1, LONG lValue2, bool bAcknowledge)
{
    const char* word = Word(nCommand);
    if (word == nullptr) word = kWords[CMD_NO_COMMAND];
    // The casts match %li, since LONG has 32 bits whatever the width of long. Example: id 7,
    // CMD_PING, values 3 and 0, acknowledged, gives "7|qPing|3|0".
    return dcs::base::Format("%li|%s%s|%li|%li", static_cast<long>(lMsgId), bAcknowledge ? "q" : "", word,
                             static_cast<long>(lValue1), static_cast<long>(lValue2));
}

std::string FormatConnectToDcs(LONG lMsgId, std::string_view clientName)
{
    // The precision limits the read to the view, which need not end in a zero byte.
    return dcs::base::Format("%li|%s|%.*s", static_cast<long>(lMsgId), kWords[CMD_CONNECTTODCS],
                             static_cast<int>(clientName.size()), clientName.data());
}

std::string FormatStartLink(LONG lMsgId, LONG lRequestId, std::string_view address, int nMode)
{
    // The address must be non-empty and free of "|", because ReadStartLink picks fields by
    // position. In "5|StartLink|9||1" the empty field is skipped and the mode 1 would be read as
    // the address.
    return dcs::base::Format("%li|%s|%li|%.*s|%i", static_cast<long>(lMsgId), kWords[CMD_STARTLINK],
                             static_cast<long>(lRequestId), static_cast<int>(address.size()), address.data(), nMode);
}

std::string FormatSendData(LONG lMsgId, LONG lRequestId, std::string_view address)
{
    return dcs::base::Format("%li|%s|%li|%.*s", static_cast<long>(lMsgId), kWords[CMD_SENDDATA],
                             static_cast<long>(lRequestId), static_cast<int>(address.size()), address.data());
}

std::string FormatErrorLine(LONG lMsgId)
{
    return FormatCommandLine(lMsgId, CMD_ERROR, 0, kResendResult, false);
}

LONG ToLong(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r')))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    long long value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        // The cap is one above INT32_MAX so that "-2147483648" still comes out exactly; without a
        // sign the same digits are lowered to 2147483647 at the end. Leaving the loop here also
        // keeps long digit runs from overflowing value.
        if (value > static_cast<long long>(INT32_MAX) + 1) {
            value = static_cast<long long>(INT32_MAX) + 1;
            break;
        }
    }
    if (negative) return static_cast<LONG>(-value);
    return static_cast<LONG>(value > INT32_MAX ? INT32_MAX : value);
}

CCommandLine::CCommandLine(std::string_view line) : m_line(line)
{
    std::size_t pos = 0;
    while (pos < m_line.size()) {
        if (m_line[pos] == '|') {
            ++pos;
            continue;
        }
        std::size_t end = m_line.find('|', pos);
        if (end == std::string::npos) end = m_line.size();
        // Fields are kept as offsets rather than views, so they stay right when the object is
        // copied or moved together with its text.
        m_fields.emplace_back(pos, end - pos);
        pos = end;
    }
    const std::string_view word = Word();
    m_nCommand = FromWord(word);
    // The whole word is tried first and the "q" is dropped only when that fails. "qPing" thus
    // gives command 8 with the acknowledge flag, while "qFoo" keeps -1 and no flag.
    if (m_nCommand < 0 && !word.empty() && (word[0] == 'q' || word[0] == 'Q')) {
        m_nCommand = FromWord(word.substr(1));
        m_bAcknowledge = m_nCommand >= 0;
    }
}

std::string_view CCommandLine::Field(std::size_t i) const
{
    if (i >= m_fields.size()) return {};
    // The view points into m_line, so it must not outlive this object or a call of TakeText.
    return std::string_view(m_line).substr(m_fields[i].first, m_fields[i].second);
}

std::string_view CCommandLine::RestAfterWord() const
{
    if (m_fields.size() < 2) return {};
    // Works on the raw text instead of the fields, so later separators survive:
    // "3|ConnectToDcs|A|B" gives "A|B".
    const std::size_t end = m_fields[1].first + m_fields[1].second;
    if (end >= m_line.size()) return {};
    return std::string_view(m_line).substr(end + 1);
}

tagConnectToDcsLine ReadConnectToDcs(const CCommandLine& line)
{
    return {line.MsgId(), std::string(line.RestAfterWord())};
}

tagStartLinkLine ReadStartLink(const CCommandLine& line)
{
    // Missing fields read as 0 or empty text. The word is not looked at here, so the caller
    // decides by Command() which reader fits.
    return {line.MsgId(), line.Number(2), std::string(line.Field(3)), static_cast<int>(line.Number(4))};
}

tagSendDataLine ReadSendData(const CCommandLine& line)
{
    return {line.MsgId(), line.Number(2), std::string(line.Field(3))};
}

const std::vector<int>& DataServerEndAcknowledged()
{
    static const std::vector<int> list = {CMD_PING,     CMD_STARTLINK,  CMD_STOPLINK,
                                          CMD_SENDDATA, CMD_UPDATELINK, CMD_ERROR};
    return list;
}

const std::vector<int>& CollectionServiceEndAcknowledged()
{
    static const std::vector<int> list = {CMD_ONNEWDATA, CMD_DCSREADY, CMD_DCSSHUTDOWN, CMD_ERROR};
    return list;
}

bool IsAcknowledgementOf(std::string_view word, const std::vector<int>& acknowledged)
{
    if (word.empty() || (word[0] != 'q' && word[0] != 'Q')) return false;
    const std::string_view name = word.substr(1);
    // Narrower than IsAcknowledge: "qConnectToDcs" is an acknowledgement there, but is in neither
    // end's list and gives false here.
    for (int code : acknowledged)
        if (const char* w = Word(code); w != nullptr && dcs::base::EqualNoCase(name, w)) return true;
    return false;
}

BSTR LineToBstr(std::string_view line)
{
    const std::u16string wide = dcs::AnsiToWide(line, CP_ACP);
    // The caller owns the BSTR and frees it with SysFreeString; null means that the allocation
    // failed.
    return SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
}

std::string BstrToLine(BSTR bstr)
{
    if (bstr == nullptr) return {};
    return dcs::WideToAnsi(std::u16string_view(bstr, SysStringLen(bstr)), CP_ACP);
}

HRESULT MakeLineValue(std::string_view line, VARIANT* value)
{
    if (value == nullptr) return E_POINTER;
    const HRESULT hr = VariantClear(value);
    if (FAILED(hr)) return hr;
    BSTR bstr = LineToBstr(line);
    if (bstr == nullptr) return E_OUTOFMEMORY;
    // The type is set only once the string exists, so a failed allocation leaves the value empty.
    // From here the VARIANT owns the string.
    value->vt = VT_BSTR;
    value->bstrVal = bstr;
    return S_OK;
}

namespace
{
void NarrowWithin(VARIANT* value, unsigned depth)
{
    // Bounds the recursion; values nested deeper than 32 levels are left as they are.
    if (value == nullptr || depth > 32) return;
    if (value->vt == VT_I8) {
        if (value->llVal >= INT32_MIN && value->llVal <= INT32_MAX) {
            const LONG narrowed = static_cast<LONG>(value->llVal);
            value->vt = VT_I4;
            value->lVal = narrowed;
        }
        return;
    }
    // The exact comparison leaves out references and arrays of other element types.
    if (value->vt != (VT_ARRAY | VT_VARIANT) || value->parray == nullptr) return;
    SAFEARRAY* psa = value->parray;
    // Elements of all dimensions lie in one block, so the product of the bounds serves a single
    // flat loop: 2 by 3 gives 6. An array without dimensions counts as empty.
    std::size_t count = psa->cDims > 0 ? 1 : 0;
    for (USHORT d = 0; d < psa->cDims; ++d)
        count *= psa->rgsabound[d].cElements;
    void* data = nullptr;
    // A successful access locks the array, so nothing may return between here and
    // SafeArrayUnaccessData.
    if (count == 0 || FAILED(SafeArrayAccessData(psa, &data))) return;
    auto* elements = static_cast<VARIANT*>(data);
    for (std::size_t i = 0; i < count; ++i)
        NarrowWithin(&elements[i], depth + 1);
    SafeArrayUnaccessData(psa);
}
} // namespace

void NarrowToWireIntegers(VARIANT* value)
{
    NarrowWithin(value, 0);
}

HRESULT MakeCommandArray(std::string_view line, const VARIANT* const* args, std::size_t nArgs, VARIANT* value)
{
    if (value == nullptr) return E_POINTER;
    HRESULT hr = VariantClear(value);
    if (FAILED(hr)) return hr;
    SAFEARRAY* psa = SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(nArgs + 1));
    if (psa == nullptr) return E_OUTOFMEMORY;
    VARIANT element;
    VariantInit(&element);
    hr = MakeLineValue(line, &element);
    LONG index = 0;
    // The array stores its own copy, so the local element still has to be cleared after each put.
    if (SUCCEEDED(hr)) hr = SafeArrayPutElement(psa, &index, &element);
    VariantClear(&element);
    for (std::size_t i = 0; SUCCEEDED(hr) && i < nArgs; ++i) {
        index = static_cast<LONG>(i + 1);
        // Skipping without closing the gap keeps the later arguments at their fixed positions.
        if (args[i] == nullptr) continue; // stays VT_EMPTY
        // Narrowing works on this copy, so the caller's own value keeps its type.
        hr = VariantCopyInd(&element, args[i]);
        if (SUCCEEDED(hr)) {
            NarrowToWireIntegers(&element);
            hr = SafeArrayPutElement(psa, &index, &element);
        }
        VariantClear(&element);
    }
    if (FAILED(hr)) {
        // Also frees the elements already stored. *value was cleared at the start and is still
        // empty.
        SafeArrayDestroy(psa);
        return hr;
    }
    value->vt = VT_ARRAY | VT_VARIANT;
    value->parray = psa;
    return S_OK;
}

HRESULT MakeOnNewDataArray(std::string_view line, const VARIANT* vPosArray, const VARIANT* vValArray, VARIANT* value)
{
    const VARIANT* args[] = {vPosArray, vValArray};
    return MakeCommandArray(line, args, 2, value);
}

HRESULT MakeSendDataArray(std::string_view line, const VARIANT* val, VARIANT* value)
{
    const VARIANT* args[] = {val};
    return MakeCommandArray(line, args, 1, value);
}

bool ReadArrayLine(const VARIANT* value, std::string& line)
{
    line.clear();
    if (value == nullptr || value->vt != (VT_ARRAY | VT_VARIANT) || value->parray == nullptr) return false;
    if (SafeArrayGetDim(value->parray) != 1) return false;
    VARIANT first;
    VariantInit(&first);
    if (FAILED(GetArrayElement(value, 0, &first))) return false;
    const bool ok = first.vt == VT_BSTR;
    if (ok) line = BstrToLine(first.bstrVal);
    VariantClear(&first);
    return ok;
}

HRESULT GetArrayElement(const VARIANT* value, LONG lIndex, VARIANT* element)
{
    if (value == nullptr || element == nullptr) return E_POINTER;
    if (value->vt != (VT_ARRAY | VT_VARIANT) || value->parray == nullptr) return DISP_E_TYPEMISMATCH;
    if (SafeArrayGetDim(value->parray) != 1) return DISP_E_BADINDEX;
    LONG lower = 0;
    HRESULT hr = SafeArrayGetLBound(value->parray, 1, &lower);
    if (FAILED(hr)) return hr;
    // With a lower bound of 1, lIndex 0 addresses element 1. An index past the end is refused by
    // SafeArrayGetElement.
    const LONG index = lower + lIndex;
    hr = VariantClear(element);
    if (FAILED(hr)) return hr;
    // Hands out a copy that the caller must clear. The element must be initialised beforehand,
    // since VariantClear reads its type.
    return SafeArrayGetElement(value->parray, &index, element);
}

} // namespace DcsCommand
