#include "support/wininfo/StringConversion.h"

#include "platform/oleaut/CodePage.h"
#include "platform/oleaut/ComUtil.h"
#include "support/common/CodePageTable.h"
#include "support/wininfo/ErrorReport.h"

#include <algorithm>
#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace
{

constexpr UINT kDefaultCodePage = 1252;

// Lookups and reloads of the code-page table, one at a time, so that a lookup never sees a
// half-merged table.
std::mutex& TableLock()
{
    static std::mutex lock;
    return lock;
}

// The byte-string boundary. A script holds a byte string as a string whose characters stand
// for its bytes "through the system's ANSI code page". This system's ANSI code page (CP_ACP) is
// UTF-8, which cannot carry arbitrary bytes (0x80 alone is no UTF-8 text), so at this boundary
// a character U+0000..U+00FF is its byte one to one (Latin-1), both ways; a character above
// U+00FF has no byte and becomes "?", as a character the ANSI code page lacks does on Windows.
std::string CharactersToBytes(const OLECHAR* text, std::size_t n)
{
    std::string bytes;
    bytes.reserve(n);
    for (std::size_t i = 0; i < n && text[i] != 0; ++i)
        bytes.push_back(text[i] <= 0xFF ? static_cast<char>(text[i]) : '?');
    return bytes;
}

BSTR BytesToCharacters(const char* bytes)
{
    std::u16string text;
    for (const char* p = bytes; *p != 0; ++p)
        text.push_back(static_cast<char16_t>(static_cast<unsigned char>(*p)));
    BSTR b = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    if (b == nullptr) throw _com_error(E_OUTOFMEMORY);
    return b;
}

// A copy of the argument as a string: a string unchanged, anything else through the standard
// conversion (its failure is thrown as a COM error).
_variant_t AsString(const VARIANT& v)
{
    _variant_t copy(v);
    if (copy.vt != VT_BSTR) {
        const HRESULT hr = VariantChangeType(&copy, &copy, 0, VT_BSTR);
        if (FAILED(hr)) throw _com_error(hr);
    }
    return copy;
}

UINT CodePageOf(LONG codePage)
{
    return codePage == 0 ? kDefaultCodePage : static_cast<UINT>(codePage);
}

std::size_t LengthOf(const _variant_t& text)
{
    return text.bstrVal != nullptr ? SysStringLen(text.bstrVal) : 0;
}

HRESULT Report(HRESULT hr, const std::string& description)
{
    return zarvoinfo::ReportError(hr, IID_IStringConversion, ZARVOINFO_STRINGCONVERSION_PROGID, description);
}

// The answers of the methods to what they throw.
HRESULT HandleComError(const _com_error& e)
{
    return Report(e.Error(), e.ErrorMessage());
}
HRESULT HandleOther()
{
    return Report(E_FAIL, "Error");
}

} // namespace

HRESULT CStringConversion::CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppv)
{
    return CreateObject(pUnkOuter, riid, ppv);
}

HRESULT CStringConversion::MultiByteToWideChar(LONG CodePage, VARIANT sMultibyte, VARIANT* sWideString, LONG* lpWideLen)
{
    if (sWideString == nullptr || lpWideLen == nullptr) return E_POINTER;
    try {
        const UINT cp = CodePageOf(CodePage);
        const _variant_t text = AsString(sMultibyte);
        const std::size_t n = LengthOf(text);
        const std::string bytes = CharactersToBytes(text.bstrVal, n);
        std::vector<OLECHAR> wide(n + 2, 0);
        const int written = ::MultiByteToWideChar(cp, 0, bytes.data(), static_cast<int>(bytes.size()), wide.data(),
                                                  static_cast<int>(n + 2));
        *lpWideLen = written > 0 ? written : 0;
        if (written <= 0) wide.assign(n + 2, 0);
        VariantClear(sWideString);
        BSTR result = SysAllocString(wide.data());
        if (result == nullptr) throw _com_error(E_OUTOFMEMORY);
        sWideString->vt = VT_BSTR;
        sWideString->bstrVal = result;
        return S_OK;
    } catch (const _com_error& e) {
        return HandleComError(e);
    } catch (...) {
        return HandleOther();
    }
}

HRESULT CStringConversion::GetCodePage(LONG lcid, LONG* lpCodePage)
{
    if (lpCodePage == nullptr) return E_POINTER;
    try {
        *lpCodePage = kDefaultCodePage;
        std::lock_guard<std::mutex> guard(TableLock());
        // At most two lookups, each miss followed by a reload from the registry.
        for (int attempt = 0; attempt < 2; ++attempt) {
            UINT codePage = 0;
            if (dcs::support::FindLcidCodePage(static_cast<LCID>(lcid), codePage)) {
                *lpCodePage = static_cast<LONG>(codePage);
                break;
            }
            dcs::support::LoadCodePageTable();
        }
        return S_OK;
    } catch (const _com_error& e) {
        return HandleComError(e);
    } catch (...) {
        return HandleOther();
    }
}

HRESULT CStringConversion::WideCharToMultiByte(LONG CodePage, VARIANT sWideString, VARIANT* sMultibyte, LONG* lpLen)
{
    if (sMultibyte == nullptr || lpLen == nullptr) return E_POINTER;
    try {
        const UINT cp = CodePageOf(CodePage);
        const _variant_t text = AsString(sWideString);
        const std::size_t n = LengthOf(text);
        if (n == 0) return S_OK; // neither result is written
        // The room the code page needs (UTF-8 takes up to three bytes for one character), at
        // least the two bytes per character and the terminator a double-byte code page takes.
        const int need = ::WideCharToMultiByte(cp, 0, text.bstrVal, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
        const std::size_t room = std::max<std::size_t>(2 * n, need > 0 ? static_cast<std::size_t>(need) : 0) + 2;
        std::vector<char> bytes(room, 0);
        const int written = ::WideCharToMultiByte(cp, 0, text.bstrVal, static_cast<int>(n), bytes.data(),
                                                  static_cast<int>(room), nullptr, nullptr);
        *lpLen = written > 0 ? written : 0;
        if (written <= 0) bytes.assign(room, 0);
        BSTR result = BytesToCharacters(bytes.data());
        // Cleared before it is written: an old value that is no string would leak or be misread.
        VariantClear(sMultibyte);
        sMultibyte->vt = VT_BSTR;
        sMultibyte->bstrVal = result;
        return S_OK;
    } catch (const _com_error& e) {
        return HandleComError(e);
    } catch (...) {
        return HandleOther();
    }
}

HRESULT CStringConversion::InterfaceSupportsErrorInfo(REFIID riid)
{
    return riid == IID_IStringConversion ? S_OK : S_FALSE;
}
