// The COM support classes.
//
// Divisions, in order:
//   _com_error
//   _bstr_t
//   _variant_t
//   CComVariant
//   CComBSTR
#include "platform/oleaut/ComUtil.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

// ---------------------------------------------------------------------------------------------
// _com_error
// ---------------------------------------------------------------------------------------------
namespace
{
// The HRESULT range that carries a 16-bit dispatch error code: the code is the offset from
// kWCodeFirst. The range holds 0xFE00 values, so codes 0 to 0xFDFF fit. The 0x8004xxxx codes in
// KnownMessage lie below 0x80040200 and so cannot collide with it.
constexpr HRESULT kWCodeFirst = static_cast<HRESULT>(0x80040200u);
constexpr HRESULT kWCodeLast = static_cast<HRESULT>(0x8004FFFFu);

// Returns a string literal, so the caller never frees it, or null for a code without a text here.
// ErrorMessage relies on that null to build a numbered text instead, and dcs::HresultSystemText
// passes it on to its caller.
const char* KnownMessage(HRESULT hr)
{
    // HRESULT is signed and failure codes are negative, so the switch works on the unsigned value
    // to match labels such as 0x80004005u.
    switch (static_cast<std::uint32_t>(hr)) {
    case 0x00000000u:
        return "The operation completed successfully.";
    case 0x00000001u:
        return "Incorrect function.";
    case 0x80004001u:
        return "Not implemented";
    case 0x80004002u:
        return "No such interface supported";
    case 0x80004003u:
        return "Invalid pointer";
    case 0x80004004u:
        return "Operation aborted";
    case 0x80004005u:
        return "Unspecified error";
    case 0x8000FFFFu:
        return "Catastrophic failure";
    case 0x80070002u:
        return "The system cannot find the file specified.";
    case 0x80070003u:
        return "The system cannot find the path specified.";
    case 0x80070005u:
        return "Access is denied.";
    case 0x80070006u:
        return "The handle is invalid.";
    case 0x8007000Eu:
        return "Not enough memory resources are available to complete this operation.";
    case 0x80070057u:
        return "The parameter is incorrect.";
    case 0x8007007Au:
        return "The data area passed to a system call is too small.";
    case 0x80020001u:
        return "Unknown interface.";
    case 0x80020003u:
        return "Member not found.";
    case 0x80020004u:
        return "Parameter not found.";
    case 0x80020005u:
        return "Type mismatch.";
    case 0x80020006u:
        return "Unknown name.";
    case 0x80020008u:
        return "Bad variable type.";
    case 0x80020009u:
        return "Exception occurred.";
    case 0x8002000Au:
        return "Out of present range.";
    case 0x8002000Bu:
        return "Invalid index.";
    case 0x8002000Du:
        return "Memory is locked.";
    case 0x8002000Eu:
        return "Invalid number of parameters.";
    case 0x80020012u:
        return "Division by zero.";
    case 0x80040110u:
        return "Class does not support aggregation (or class object is remote)";
    case 0x80040111u:
        return "ClassFactory cannot supply requested class";
    case 0x80040154u:
        return "Class not registered";
    case 0x800401F0u:
        return "CoInitialize has not been called.";
    case 0x800401F3u:
        return "Invalid class string";
    case 0x800401FDu:
        return "Object is not connected to server";
    case 0x80010106u:
        return "Cannot change thread mode after it is set.";
    case 0x80010108u:
        return "The object invoked has disconnected from its clients.";
    case 0x8001010Eu:
        return "The application called an interface that was marshalled for a different thread.";
    case 0x800706BAu:
        return "The RPC server is unavailable.";
    case 0x800706BEu:
        return "The remote procedure call failed.";
    case 0x80080005u:
        return "Server execution failed";
    // Structured storage. Where the system's text names the file by an insert, the file is
    // named in words: the caller's report carries the name.
    case 0x80030001u:
        return "Unable to perform requested operation.";
    case 0x80030002u:
        return "The system cannot find the file specified.";
    case 0x80030003u:
        return "The system cannot find the path specified.";
    case 0x80030004u:
        return "There are insufficient resources to open another file.";
    case 0x80030005u:
        return "Access Denied.";
    case 0x80030006u:
        return "Attempted an operation on an invalid object.";
    case 0x80030008u:
        return "There is insufficient memory available to complete operation.";
    case 0x80030009u:
        return "Invalid pointer error.";
    case 0x80030012u:
        return "There are no more entries to return.";
    case 0x80030013u:
        return "Disk is write-protected.";
    case 0x80030019u:
        return "An error occurred during a seek operation.";
    case 0x8003001Du:
        return "A disk error occurred during a write operation.";
    case 0x8003001Eu:
        return "A disk error occurred during a read operation.";
    case 0x80030020u:
        return "A share violation has occurred.";
    case 0x80030021u:
        return "A lock violation has occurred.";
    case 0x80030050u:
        return "The file already exists.";
    case 0x80030057u:
        return "Invalid parameter error.";
    case 0x80030070u:
        return "There is insufficient disk space to complete operation.";
    case 0x800300FAu:
        return "An API call exited abnormally.";
    case 0x800300FBu:
        return "The file is not a valid compound file.";
    case 0x800300FCu:
        return "The name is not valid.";
    case 0x800300FDu:
        return "An unexpected error occurred.";
    case 0x800300FEu:
        return "That function is not implemented.";
    case 0x800300FFu:
        return "Invalid flag error.";
    case 0x80030100u:
        return "Attempted to use an object that is busy.";
    case 0x80030101u:
        return "The storage has been changed since the last commit.";
    case 0x80030102u:
        return "Attempted to use an object that has ceased to exist.";
    case 0x80030103u:
        return "Can't save.";
    case 0x80030104u:
        return "The compound file was produced with an incompatible version of storage.";
    case 0x80030105u:
        return "The compound file was produced with a newer version of storage.";
    case 0x80030107u:
        return "Illegal operation called on non-file based storage.";
    case 0x80030109u:
        return "The docfile has been corrupted.";
    default:
        return nullptr;
    }
}

// Shared body of Description, Source and HelpFile: the member pointer picks the IErrorInfo getter
// to call. Without an error object, or when the getter fails, the result is an empty _bstr_t, so
// these calls do not turn a missing text into a second error.
_bstr_t TextOf(IErrorInfo* info, HRESULT (IErrorInfo::*get)(BSTR*))
{
    if (!info) return _bstr_t();
    BSTR b = nullptr;
    if (FAILED((info->*get)(&b))) return _bstr_t();
    // The getter hands over a BSTR that the receiver must free; false makes the _bstr_t take it
    // over instead of copying it.
    return _bstr_t(b, false);
}
} // namespace

// With fAddRef false the new object takes over the caller's reference to perrinfo; with true it
// adds its own. Either way the destructor releases one reference.
_com_error::_com_error(HRESULT hr, IErrorInfo* perrinfo, bool fAddRef) noexcept : m_hresult(hr), m_perrinfo(perrinfo)
{
    if (m_perrinfo && fAddRef) m_perrinfo->AddRef();
}

// The cached message is not copied. ErrorMessage rebuilds it from m_hresult on first use, which
// leaves nothing here that could throw while an exception object is being copied.
_com_error::_com_error(const _com_error& that) noexcept : m_hresult(that.m_hresult), m_perrinfo(that.m_perrinfo)
{
    if (m_perrinfo) m_perrinfo->AddRef();
}

_com_error& _com_error::operator=(const _com_error& that) noexcept
{
    if (this != &that) {
        // The new reference is taken before the old one is dropped, because both objects may hold
        // the same IErrorInfo and the release could otherwise destroy it.
        if (that.m_perrinfo) that.m_perrinfo->AddRef();
        if (m_perrinfo) m_perrinfo->Release();
        m_hresult = that.m_hresult;
        m_perrinfo = that.m_perrinfo;
        // The cached text belongs to the old m_hresult; an empty m_message makes ErrorMessage
        // build it again.
        m_message.clear();
    }
    return *this;
}

_com_error::~_com_error()
{
    if (m_perrinfo) m_perrinfo->Release();
}

IErrorInfo* _com_error::ErrorInfo() const noexcept
{
    // The caller gets a reference of its own and must release it; the returned pointer may be
    // null.
    if (m_perrinfo) m_perrinfo->AddRef();
    return m_perrinfo;
}

_bstr_t _com_error::Description() const
{
    return TextOf(m_perrinfo, &IErrorInfo::GetDescription);
}
_bstr_t _com_error::Source() const
{
    return TextOf(m_perrinfo, &IErrorInfo::GetSource);
}
_bstr_t _com_error::HelpFile() const
{
    return TextOf(m_perrinfo, &IErrorInfo::GetHelpFile);
}

DWORD _com_error::HelpContext() const noexcept
{
    // 0 is the answer when there is no error object.
    DWORD c = 0;
    if (m_perrinfo) m_perrinfo->GetHelpContext(&c);
    return c;
}

::GUID _com_error::GUID() const noexcept
{
    ::GUID g = GUID_NULL;
    if (m_perrinfo) m_perrinfo->GetGUID(&g);
    return g;
}

// Unlike ErrorMessage this gives null for a code without a known text, so callers can tell "no
// text" from a generic one.
const char* dcs::HresultSystemText(HRESULT hr) noexcept
{
    return KnownMessage(hr);
}

// Builds the text on the first call and keeps it in m_message. The pointer stays valid until this
// object is assigned to or destroyed. A known code gives its system text, a code in the dispatch
// range gives its offset, and the rest give the hex value: 0x80040205 becomes "IDispatch error #5"
// and 0x80041234 becomes "IDispatch error #4148".
const char* _com_error::ErrorMessage() const noexcept
{
    if (m_message.empty()) {
        try {
            if (const char* known = KnownMessage(m_hresult)) {
                m_message = known;
            } else {
                char buf[64];
                // Offset 0 is also what HRESULTToWCode returns for codes outside the range, so
                // 0x80040200 itself takes the "Unknown error" branch.
                if (const WORD w = HRESULTToWCode(m_hresult))
                    std::snprintf(buf, sizeof buf, "IDispatch error #%u", static_cast<unsigned>(w));
                else
                    std::snprintf(buf, sizeof buf, "Unknown error 0x%08X", static_cast<unsigned>(m_hresult));
                m_message = buf;
            }
        } catch (...) {
            // Storing the text may fail to allocate, and this method is noexcept. The literal
            // needs no memory, and m_message stays empty so that a later call tries again.
            return "Unknown error";
        }
    }
    return m_message.c_str();
}

// Adds the code to kWCodeFirst: 5 gives 0x80040205. From 0xFE00 on the sum would run past
// 0x8004FFFF into the next facility (0x80040200 + 0xFE00 = 0x80050000), so those codes share the
// last value and do not survive a round trip.
HRESULT _com_error::WCodeToHRESULT(WORD wCode) noexcept
{
    return wCode >= 0xFE00 ? kWCodeLast : static_cast<HRESULT>(static_cast<std::uint32_t>(kWCodeFirst) + wCode);
}

// Inverse of WCodeToHRESULT for codes up to 0xFDFF. The comparison is unsigned because these
// HRESULTs are negative as signed numbers. The result 0 means either "outside the range" or
// exactly kWCodeFirst.
WORD _com_error::HRESULTToWCode(HRESULT hr) noexcept
{
    const auto u = static_cast<std::uint32_t>(hr);
    return u >= static_cast<std::uint32_t>(kWCodeFirst) && u <= static_cast<std::uint32_t>(kWCodeLast)
               ? static_cast<WORD>(u - static_cast<std::uint32_t>(kWCodeFirst))
               : 0;
}

void _com_issue_error(HRESULT hr)
{
    throw _com_error(hr);
}

void _com_raise_error(HRESULT hr, IErrorInfo* perrinfo)
{
    throw _com_error(hr, perrinfo);
}

// Throws hr together with the thread's current error object, provided punk states through
// ISupportErrorInfo that it reports errors for riid. In the other cases (null punk, no such
// interface, answer other than S_OK) the exception carries the HRESULT alone.
void _com_issue_errorex(HRESULT hr, IUnknown* punk, REFIID riid)
{
    IErrorInfo* info = nullptr;
    if (punk) {
        void* pv = nullptr;
        if (SUCCEEDED(punk->QueryInterface(IID_ISupportErrorInfo, &pv)) && pv) {
            auto* support = static_cast<ISupportErrorInfo*>(pv);
            // The thread's error object may stem from an unrelated earlier call, so the object is
            // asked about riid first. GetErrorInfo returns S_FALSE, a success code, when there is
            // none; hence the test against S_OK rather than FAILED.
            if (support->InterfaceSupportsErrorInfo(riid) == S_OK && GetErrorInfo(0, &info) != S_OK) info = nullptr;
            support->Release();
        }
    }
    throw _com_error(hr, info);
}

// ---------------------------------------------------------------------------------------------
// _bstr_t
// ---------------------------------------------------------------------------------------------
struct _bstr_t::Data {
    // Data is the block that copies of a _bstr_t share. It starts with one reference for its
    // creator; the count is atomic because the copies may live on different threads. The block
    // owns wide and frees it when the last holder lets go.
    std::atomic<long> refs{1};
    BSTR wide = nullptr;
    // Guards the filling of narrow, so that threads sharing the block and asking for the narrow
    // text at the same moment convert it once.
    std::once_flag narrowOnce;
    std::string narrow;

    explicit Data(BSTR b) : wide(b) {}
    ~Data() { SysFreeString(wide); }
    Data(const Data&) = delete;
    Data& operator=(const Data&) = delete;

    // Converts to the ANSI code page on the first call and returns the cached text afterwards. The
    // pointer belongs to the block and dies with it. A null wide counts as length 0 and gives "",
    // not null.
    const char* Narrow()
    {
        std::call_once(narrowOnce, [this] { narrow = dcs::WideToAnsi(std::u16string_view(wide, SysStringLen(wide))); });
        return narrow.c_str();
    }
};

namespace
{
// Copies by byte length rather than up to a terminator, so embedded zeros and an odd trailing byte
// survive. Null stays null, which is why a null result is tested as out of memory only after the
// source has been checked.
BSTR CopyBstr(BSTR b)
{
    if (!b) return nullptr;
    BSTR c = SysAllocStringByteLen(reinterpret_cast<LPCSTR>(b), SysStringByteLen(b));
    if (!c) _com_issue_error(E_OUTOFMEMORY);
    return c;
}

// Takes the length from the caller, so embedded zeros are kept; n = 0 gives an empty BSTR, not a
// null one.
BSTR FromWide(const char16_t* s, size_t n)
{
    BSTR b = SysAllocStringLen(s, static_cast<UINT>(n));
    if (!b) _com_issue_error(E_OUTOFMEMORY);
    return b;
}
} // namespace

// Takes ownership of b even when it fails: b is freed before the throw, so callers can pass a
// fresh BSTR straight in without cleaning up. A null b is allowed and gives a block with no text
// yet.
_bstr_t::Data* _bstr_t::NewData(BSTR b)
{
    auto* d = new (std::nothrow) _bstr_t::Data(b);
    if (!d) {
        SysFreeString(b);
        _com_issue_error(E_OUTOFMEMORY);
    }
    return d;
}

// Copying shares the block and raises its count; the text itself is not duplicated.
_bstr_t::_bstr_t(const _bstr_t& s) noexcept : m_Data(s.m_Data)
{
    if (m_Data) ++m_Data->refs;
}

_bstr_t::_bstr_t(_bstr_t&& s) noexcept : m_Data(std::exchange(s.m_Data, nullptr)) {}

// A null pointer leaves the object without a block, for which operator! is true. "" gives a block
// with an empty BSTR, for which operator! is false.
_bstr_t::_bstr_t(const char* s)
{
    if (s) {
        const std::u16string w = dcs::AnsiToWide(s);
        m_Data = NewData(FromWide(w.data(), w.size()));
    }
}

_bstr_t::_bstr_t(const std::string& s)
{
    const std::u16string w = dcs::AnsiToWide(s);
    m_Data = NewData(FromWide(w.data(), w.size()));
}

_bstr_t::_bstr_t(const char16_t* s)
{
    if (s) m_Data = NewData(FromWide(s, std::char_traits<char16_t>::length(s)));
}

_bstr_t::_bstr_t(const std::u16string& s)
{
    m_Data = NewData(FromWide(s.data(), s.size()));
}

// With fCopy false the object takes over bstr and the caller must no longer free it; with true the
// caller keeps its own. A null bstr creates no block.
_bstr_t::_bstr_t(BSTR bstr, bool fCopy)
{
    if (!bstr) return;
    m_Data = NewData(fCopy ? CopyBstr(bstr) : bstr);
}

_bstr_t::~_bstr_t()
{
    Release();
}

// Drops this object's share and leaves it empty, so it may be called again without harm. Other
// holders keep the text; the last one deletes the block and with it the BSTR.
void _bstr_t::Release() noexcept
{
    if (Data* d = std::exchange(m_Data, nullptr))
        if (--d->refs == 0) delete d;
}

_bstr_t& _bstr_t::operator=(const _bstr_t& s) noexcept
{
    // Comparing blocks rather than object addresses covers self-assignment as well as two copies
    // that already share one block; in both cases the count must stay as it is.
    if (m_Data != s.m_Data) {
        if (s.m_Data) ++s.m_Data->refs;
        Release();
        m_Data = s.m_Data;
    }
    return *this;
}

_bstr_t& _bstr_t::operator=(_bstr_t&& s) noexcept
{
    // Without this test a self-move would release the text before taking it.
    if (this != &s) {
        Release();
        m_Data = std::exchange(s.m_Data, nullptr);
    }
    return *this;
}

_bstr_t& _bstr_t::operator=(const char* s)
{
    return *this = _bstr_t(s);
}
_bstr_t& _bstr_t::operator=(const char16_t* s)
{
    return *this = _bstr_t(s);
}

// Builds a new block for the joined text instead of extending the shared one, so other copies keep
// the old text. s may be this same object, because the sum is complete before the old block is
// released.
_bstr_t& _bstr_t::operator+=(const _bstr_t& s)
{
    return *this = *this + s;
}

_bstr_t _bstr_t::operator+(const _bstr_t& s) const
{
    BSTR r = nullptr;
    // A side without a block is passed as a null BSTR. Any failure of the call is reported as
    // E_OUTOFMEMORY, whatever code it returned.
    if (FAILED(VarBstrCat(m_Data ? m_Data->wide : nullptr, s.m_Data ? s.m_Data->wide : nullptr, &r)))
        _com_issue_error(E_OUTOFMEMORY);
    // VarBstrCat allocated r for the caller, so it is taken over without another copy.
    return _bstr_t(r, false);
}

_bstr_t operator+(const char* s1, const _bstr_t& s2)
{
    return _bstr_t(s1) + s2;
}
_bstr_t operator+(const char16_t* s1, const _bstr_t& s2)
{
    return _bstr_t(s1) + s2;
}

// Lends out the block's own BSTR: the caller must not free it, and it lasts only as long as the
// block. The result is null when there is no block.
_bstr_t::operator const char16_t*() const noexcept
{
    return m_Data ? m_Data->wide : nullptr;
}
_bstr_t::operator char16_t*() const noexcept
{
    return m_Data ? m_Data->wide : nullptr;
}
// Null without a block, but "" for a block whose BSTR is null, since Narrow then converts a text
// of length 0.
_bstr_t::operator const char*() const
{
    return m_Data ? m_Data->Narrow() : nullptr;
}
_bstr_t::operator char*() const
{
    return m_Data ? const_cast<char*>(m_Data->Narrow()) : nullptr;
}

bool _bstr_t::operator!() const noexcept
{
    return !m_Data || !m_Data->wide;
}

namespace
{
// Turns VARCMP_LT, VARCMP_EQ and VARCMP_GT (0, 1, 2) into -1, 0 and 1, so the six relational
// operators can test the sign against 0.
int Compare(BSTR a, BSTR b) noexcept
{
    return static_cast<int>(VarBstrCmp(a, b, 0, 0)) - static_cast<int>(VARCMP_EQ);
}
} // namespace

bool _bstr_t::operator==(const _bstr_t& s) const noexcept
{
    return Compare(*this, s) == 0;
}
bool _bstr_t::operator!=(const _bstr_t& s) const noexcept
{
    return Compare(*this, s) != 0;
}
bool _bstr_t::operator<(const _bstr_t& s) const noexcept
{
    return Compare(*this, s) < 0;
}
bool _bstr_t::operator>(const _bstr_t& s) const noexcept
{
    return Compare(*this, s) > 0;
}
bool _bstr_t::operator<=(const _bstr_t& s) const noexcept
{
    return Compare(*this, s) <= 0;
}
bool _bstr_t::operator>=(const _bstr_t& s) const noexcept
{
    return Compare(*this, s) >= 0;
}
// The narrow text is first converted from the ANSI code page into a temporary _bstr_t, so the
// comparison is made on UTF-16. That conversion allocates and may throw, so unlike the _bstr_t
// forms this one is not noexcept.
bool _bstr_t::operator==(const char* s) const
{
    return *this == _bstr_t(s);
}
bool _bstr_t::operator!=(const char* s) const
{
    return !(*this == s);
}
bool _bstr_t::operator==(const char16_t* s) const
{
    return *this == _bstr_t(s);
}
bool _bstr_t::operator!=(const char16_t* s) const
{
    return !(*this == s);
}

// With fCopy true the caller gets a BSTR of its own to free. With false it gets the block's BSTR
// on loan and must not free it.
BSTR _bstr_t::copy(bool fCopy) const
{
    if (!m_Data) return nullptr;
    return fCopy ? CopyBstr(m_Data->wide) : m_Data->wide;
}

// Counts UTF-16 units, so a character outside the BMP counts as two.
unsigned int _bstr_t::length() const noexcept
{
    return m_Data ? SysStringLen(m_Data->wide) : 0;
}

void _bstr_t::Assign(BSTR s)
{
    *this = _bstr_t(s, true);
}

BSTR& _bstr_t::GetBSTR()
{
    // A reference needs something to refer to, so an object without text first gets a block with a
    // null BSTR.
    if (!m_Data) m_Data = NewData(nullptr);
    return m_Data->wide;
}

// Meant for use as an out parameter. The old share is dropped first and a fresh block made, so a
// BSTR written through the pointer is owned by this object alone and copies made earlier keep
// their text.
BSTR* _bstr_t::GetAddress()
{
    Release();
    m_Data = NewData(nullptr);
    return &m_Data->wide;
}

// Takes over s without copying; the caller must not free it afterwards. Null just leaves the
// object empty.
void _bstr_t::Attach(BSTR s)
{
    Release();
    if (s) m_Data = NewData(s);
}

// Leaves this object empty and gives the caller a BSTR to free. A sole holder hands over the BSTR
// itself; when the block is shared, the others still need it, so the caller gets a copy made by
// byte length.
BSTR _bstr_t::Detach() noexcept
{
    if (!m_Data) return nullptr;
    BSTR b;
    if (m_Data->refs == 1) {
        // Nulling wide keeps the block's destructor, run by the Release below, from freeing the
        // BSTR just handed out.
        b = std::exchange(m_Data->wide, nullptr);
    } else {
        b = SysAllocStringByteLen(reinterpret_cast<LPCSTR>(m_Data->wide), SysStringByteLen(m_Data->wide));
    }
    Release();
    return b;
}

std::string _bstr_t::str() const
{
    return m_Data ? std::string(m_Data->Narrow()) : std::string();
}

std::u16string _bstr_t::wstr() const
{
    // The length comes from the BSTR, not from a terminator, so embedded zeros are kept.
    return m_Data && m_Data->wide ? std::u16string(m_Data->wide, SysStringLen(m_Data->wide)) : std::u16string();
}

// ---------------------------------------------------------------------------------------------
// _variant_t
// ---------------------------------------------------------------------------------------------
namespace
{
// Turns a failed HRESULT into a thrown _com_error. Success codes other than S_OK pass.
void Check(HRESULT hr)
{
    if (FAILED(hr)) _com_issue_error(hr);
}

// Same type and value, references followed.
bool SameValue(const VARIANT& a0, const VARIANT& b0) noexcept
{
    // Shallow copies that own nothing, so they must not be cleared. They let a reference to a
    // VARIANT be replaced by its target, one level deep, without touching the arguments.
    VARIANT a = a0, b = b0;
    if (a.vt == (VT_BYREF | VT_VARIANT) && a.pvarVal) a = *a.pvarVal;
    if (b.vt == (VT_BYREF | VT_VARIANT) && b.pvarVal) b = *b.pvarVal;
    // No conversion takes place: a VT_I2 of 5 and a VT_I4 of 5 differ.
    if (a.vt != b.vt) return false;
    // Remaining references and arrays are compared by address, so two arrays with the same
    // elements count as different unless they are the same SAFEARRAY.
    if (a.vt & VT_BYREF) return a.byref == b.byref;
    if (a.vt & VT_ARRAY) return a.parray == b.parray;
    switch (a.vt) {
    case VT_EMPTY:
    case VT_NULL:
        return true;
    case VT_I1:
    // Signed and unsigned types of one width share a case: the types are already known to match,
    // so comparing the bits through one member is enough.
    case VT_UI1:
        return a.bVal == b.bVal;
    case VT_I2:
    case VT_UI2:
    case VT_BOOL:
        return a.iVal == b.iVal;
    case VT_I4:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
    case VT_ERROR:
        return a.lVal == b.lVal;
    case VT_R4:
        return a.fltVal == b.fltVal;
    case VT_R8:
    case VT_DATE:
        return a.dblVal == b.dblVal;
    case VT_I8:
    case VT_UI8:
    case VT_CY:
        return a.llVal == b.llVal;
    case VT_BSTR:
        return VarBstrCmp(a.bstrVal, b.bstrVal, 0, 0) == VARCMP_EQ;
    case VT_UNKNOWN:
    case VT_DISPATCH:
        return a.punkVal == b.punkVal;
    case VT_DECIMAL:
        // Compares the representation, not the number: 1 (scale 0, digits 1) and 1.0 (scale 1,
        // digits 10) are unequal.
        return a.decVal.scale == b.decVal.scale && a.decVal.sign == b.decVal.sign && a.decVal.Hi32 == b.decVal.Hi32 &&
               a.decVal.Lo64 == b.decVal.Lo64;
    // A type not listed above compares unequal even to itself.
    default:
        return false;
    }
}

// Reads v as type vt through the matching member, converting into a temporary when the type
// differs: a VT_I4 of 7 read as VT_R8 gives 7.0. A failed conversion throws and leaves v
// unchanged. It suits plain values only, because the temporary is cleared before the result is
// returned and a pointer taken from it would dangle.
template <class T> T Extract(const _variant_t& v, VARTYPE vt, T VARIANT::*member)
{
    if (v.vt == vt) return v.*member;
    VARIANT tmp;
    VariantInit(&tmp);
    Check(VariantChangeType(&tmp, &v, 0, vt));
    const T r = tmp.*member;
    VariantClear(&tmp);
    return r;
}

// Puts a scalar into v after freeing what it held.
void Reset(_variant_t& v, VARTYPE vt)
{
    // A failed clear throws before the type changes. Once vt is set, the value field still has its
    // old bits, so the caller must write the matching member straight after.
    Check(VariantClear(&v));
    v.vt = vt;
}
} // namespace

// Most other constructors delegate here first. VariantCopy clears its destination before writing,
// so it needs a valid VT_EMPTY there and not random memory; and if a constructor body throws
// later, the destructor runs on a valid variant.
_variant_t::_variant_t() noexcept
{
    vt = VT_EMPTY;
    wReserved1 = wReserved2 = wReserved3 = 0;
    llVal = 0;
}

_variant_t::_variant_t(const VARIANT& varSrc) : _variant_t()
{
    Check(VariantCopy(this, &varSrc));
}

_variant_t::_variant_t(const VARIANT* pSrc) : _variant_t()
{
    // Null is an error here, E_POINTER, and does not mean an empty variant.
    if (!pSrc) _com_issue_error(E_POINTER);
    Check(VariantCopy(this, pSrc));
}

_variant_t::_variant_t(const _variant_t& varSrc) : _variant_t()
{
    Check(VariantCopy(this, &varSrc));
}

// Takes the bits over without adding references. Marking the source VT_EMPTY leaves one owner;
// otherwise both destructors would free the same BSTR, array or object.
_variant_t::_variant_t(_variant_t&& varSrc) noexcept : VARIANT(varSrc)
{
    varSrc.vt = VT_EMPTY;
}

// With fCopy false the value moves in and varSrc ends up VT_EMPTY, so the caller's later
// VariantClear frees nothing.
_variant_t::_variant_t(VARIANT& varSrc, bool fCopy) : _variant_t()
{
    if (fCopy) {
        Check(VariantCopy(this, &varSrc));
    } else {
        static_cast<VARIANT&>(*this) = varSrc;
        varSrc.vt = VT_EMPTY;
    }
}

_variant_t::_variant_t(short sSrc, VARTYPE vtSrc) : _variant_t()
{
    if (vtSrc != VT_I2 && vtSrc != VT_BOOL) _com_issue_error(E_INVALIDARG);
    if (vtSrc == VT_BOOL) {
        vt = VT_BOOL;
        // Automation's true is -1, so a nonzero value is normalised: 5 is stored as VARIANT_TRUE,
        // not as 5.
        boolVal = sSrc ? VARIANT_TRUE : VARIANT_FALSE;
    } else {
        vt = VT_I2;
        iVal = sSrc;
    }
}

// int gives VT_I4 by default use of that type, while VT_ERROR stores the number as an SCODE and
// VT_BOOL reduces it to true or false. Another type throws E_INVALIDARG.
_variant_t::_variant_t(int lSrc, VARTYPE vtSrc) : _variant_t()
{
    if (vtSrc == VT_I4) {
        vt = VT_I4;
        lVal = lSrc;
    } else if (vtSrc == VT_ERROR) {
        vt = VT_ERROR;
        scode = lSrc;
    } else if (vtSrc == VT_BOOL) {
        vt = VT_BOOL;
        boolVal = lSrc ? VARIANT_TRUE : VARIANT_FALSE;
    } else {
        _com_issue_error(E_INVALIDARG);
    }
}

// long is stored as a 64-bit VT_I8, the same as long long; a caller that needs VT_I4 must pass an
// int.
_variant_t::_variant_t(long llSrc) : _variant_t()
{
    vt = VT_I8;
    llVal = llSrc;
}

_variant_t::_variant_t(long long llSrc) : _variant_t()
{
    vt = VT_I8;
    llVal = static_cast<LONGLONG>(llSrc);
}

_variant_t::_variant_t(float fltSrc) noexcept : _variant_t()
{
    vt = VT_R4;
    fltVal = fltSrc;
}

_variant_t::_variant_t(double dblSrc, VARTYPE vtSrc) : _variant_t()
{
    // VT_R8 and VT_DATE are both held as a double, so the type alone tells a number from a date.
    if (vtSrc != VT_R8 && vtSrc != VT_DATE) _com_issue_error(E_INVALIDARG);
    vt = vtSrc;
    dblVal = dblSrc;
}

_variant_t::_variant_t(const CY& cySrc) noexcept : _variant_t()
{
    vt = VT_CY;
    cyVal = cySrc;
}

_variant_t::_variant_t(const _bstr_t& bstrSrc) : _variant_t()
{
    BSTR b = bstrSrc.copy();
    // A _bstr_t without text becomes a VT_BSTR with an empty string rather than with a null
    // pointer. A null from this second allocation therefore does mean out of memory.
    if (!b) b = SysAllocStringLen(nullptr, 0);
    if (!b) _com_issue_error(E_OUTOFMEMORY);
    vt = VT_BSTR;
    bstrVal = b;
}

_variant_t::_variant_t(const char16_t* pSrc) : _variant_t()
{
    BSTR b = pSrc ? SysAllocString(pSrc) : SysAllocStringLen(nullptr, 0);
    if (!b) _com_issue_error(E_OUTOFMEMORY);
    vt = VT_BSTR;
    bstrVal = b;
}

_variant_t::_variant_t(const char* pSrc) : _variant_t()
{
    *this = pSrc;
}
_variant_t::_variant_t(const std::string& s) : _variant_t()
{
    *this = s;
}

// With fAddRef false the variant takes over the caller's reference, with true it adds one; the
// destructor releases it in both cases. A null pointer is kept as VT_DISPATCH with null.
_variant_t::_variant_t(IDispatch* pSrc, bool fAddRef) noexcept : _variant_t()
{
    vt = VT_DISPATCH;
    pdispVal = pSrc;
    if (pSrc && fAddRef) pSrc->AddRef();
}

_variant_t::_variant_t(bool boolSrc) noexcept : _variant_t()
{
    vt = VT_BOOL;
    boolVal = boolSrc ? VARIANT_TRUE : VARIANT_FALSE;
}

_variant_t::_variant_t(IUnknown* pSrc, bool fAddRef) noexcept : _variant_t()
{
    vt = VT_UNKNOWN;
    punkVal = pSrc;
    if (pSrc && fAddRef) pSrc->AddRef();
}

_variant_t::_variant_t(const DECIMAL& decSrc) noexcept : _variant_t()
{
    vt = VT_DECIMAL;
    decVal = decSrc;
}

_variant_t::_variant_t(BYTE bSrc) noexcept : _variant_t()
{
    vt = VT_UI1;
    bVal = bSrc;
}

_variant_t::_variant_t(char cSrc) noexcept : _variant_t()
{
    vt = VT_I1;
    cVal = cSrc;
}

_variant_t::_variant_t(unsigned short usSrc) noexcept : _variant_t()
{
    vt = VT_UI2;
    uiVal = usSrc;
}

_variant_t::_variant_t(unsigned int ulSrc) noexcept : _variant_t()
{
    vt = VT_UI4;
    ulVal = ulSrc;
}

_variant_t::_variant_t(unsigned long ullSrc) noexcept : _variant_t()
{
    vt = VT_UI8;
    ullVal = ullSrc;
}

_variant_t::_variant_t(unsigned long long ullSrc) noexcept : _variant_t()
{
    vt = VT_UI8;
    ullVal = static_cast<ULONGLONG>(ullSrc);
}

_variant_t::~_variant_t()
{
    // A locked array cannot be freed; it is left to its owner rather than aborting.
    VariantClear(this);
}

_variant_t::operator short() const
{
    return Extract(*this, VT_I2, &VARIANT::iVal);
}
_variant_t::operator int() const
{
    return Extract(*this, VT_I4, &VARIANT::lVal);
}
// Reads VT_I8, matching the type the long constructor stores, so such a value comes back without a
// conversion.
_variant_t::operator long() const
{
    return Extract(*this, VT_I8, &VARIANT::llVal);
}
_variant_t::operator long long() const
{
    return Extract(*this, VT_I8, &VARIANT::llVal);
}
_variant_t::operator float() const
{
    return Extract(*this, VT_R4, &VARIANT::fltVal);
}
_variant_t::operator double() const
{
    return Extract(*this, VT_R8, &VARIANT::dblVal);
}
_variant_t::operator CY() const
{
    return Extract(*this, VT_CY, &VARIANT::cyVal);
}
_variant_t::operator bool() const
{
    // Compares with VARIANT_FALSE because a stored true is -1, not 1.
    return Extract(*this, VT_BOOL, &VARIANT::boolVal) != VARIANT_FALSE;
}
_variant_t::operator DECIMAL() const
{
    return Extract(*this, VT_DECIMAL, &VARIANT::decVal);
}
_variant_t::operator BYTE() const
{
    return Extract(*this, VT_UI1, &VARIANT::bVal);
}
_variant_t::operator char() const
{
    return Extract(*this, VT_I1, &VARIANT::cVal);
}
_variant_t::operator unsigned short() const
{
    return Extract(*this, VT_UI2, &VARIANT::uiVal);
}
_variant_t::operator unsigned int() const
{
    return Extract(*this, VT_UI4, &VARIANT::ulVal);
}
_variant_t::operator unsigned long() const
{
    return Extract(*this, VT_UI8, &VARIANT::ullVal);
}
_variant_t::operator unsigned long long() const
{
    return Extract(*this, VT_UI8, &VARIANT::ullVal);
}

_variant_t::operator _bstr_t() const
{
    if (vt == VT_BSTR) return _bstr_t(bstrVal, true);
    VARIANT tmp;
    VariantInit(&tmp);
    Check(VariantChangeType(&tmp, this, 0, VT_BSTR));
    // The converted BSTR passes to the _bstr_t, so tmp must not be cleared.
    return _bstr_t(tmp.bstrVal, false);
}

_variant_t::operator IDispatch*() const
{
    VARIANT tmp;
    VariantInit(&tmp);
    Check(VariantChangeType(&tmp, this, 0, VT_DISPATCH));
    return tmp.pdispVal; // the reference of tmp goes to the caller
}

_variant_t::operator IUnknown*() const
{
    VARIANT tmp;
    VariantInit(&tmp);
    Check(VariantChangeType(&tmp, this, 0, VT_UNKNOWN));
    // As with IDispatch, tmp is deliberately not cleared: its reference goes to the caller, who
    // must release it.
    return tmp.punkVal;
}

_variant_t& _variant_t::operator=(const VARIANT& varSrc)
{
    Check(VariantCopy(this, &varSrc));
    return *this;
}

_variant_t& _variant_t::operator=(const VARIANT* pSrc)
{
    if (!pSrc) _com_issue_error(E_POINTER);
    Check(VariantCopy(this, pSrc));
    return *this;
}

_variant_t& _variant_t::operator=(const _variant_t& varSrc)
{
    Check(VariantCopy(this, &varSrc));
    return *this;
}

_variant_t& _variant_t::operator=(_variant_t&& varSrc) noexcept
{
    // Guards against a self-move, which would clear the value and then take back the freed
    // pointer.
    if (this != &varSrc) {
        VariantClear(this);
        static_cast<VARIANT&>(*this) = varSrc;
        varSrc.vt = VT_EMPTY;
    }
    return *this;
}

_variant_t& _variant_t::operator=(short sSrc)
{
    // A variant that is already VT_BOOL keeps its type, so assigning 5 gives VARIANT_TRUE. Other
    // types become VT_I2.
    if (vt == VT_BOOL) {
        boolVal = sSrc ? VARIANT_TRUE : VARIANT_FALSE;
    } else {
        if (vt != VT_I2) Reset(*this, VT_I2);
        iVal = sSrc;
    }
    return *this;
}

_variant_t& _variant_t::operator=(int lSrc)
{
    // VT_ERROR and VT_BOOL survive the assignment of an int; the number is read in the sense of
    // the type already there. Other types become VT_I4.
    if (vt == VT_ERROR) {
        scode = lSrc;
    } else if (vt == VT_BOOL) {
        boolVal = lSrc ? VARIANT_TRUE : VARIANT_FALSE;
    } else {
        if (vt != VT_I4) Reset(*this, VT_I4);
        lVal = lSrc;
    }
    return *this;
}

_variant_t& _variant_t::operator=(long llSrc)
{
    if (vt != VT_I8) Reset(*this, VT_I8);
    llVal = llSrc;
    return *this;
}

_variant_t& _variant_t::operator=(long long llSrc)
{
    return *this = static_cast<long>(llSrc);
}

_variant_t& _variant_t::operator=(float fltSrc)
{
    if (vt != VT_R4) Reset(*this, VT_R4);
    fltVal = fltSrc;
    return *this;
}

_variant_t& _variant_t::operator=(double dblSrc)
{
    // A VT_DATE stays a date when a double is assigned; only other types turn into VT_R8.
    if (vt != VT_R8 && vt != VT_DATE) Reset(*this, VT_R8);
    dblVal = dblSrc;
    return *this;
}

_variant_t& _variant_t::operator=(const CY& cySrc)
{
    if (vt != VT_CY) Reset(*this, VT_CY);
    cyVal = cySrc;
    return *this;
}

_variant_t& _variant_t::operator=(const _bstr_t& bstrSrc)
{
    // The new string is built in a temporary first, so a failed allocation throws with the old
    // value still in place.
    _variant_t tmp(bstrSrc);
    return *this = std::move(tmp);
}

_variant_t& _variant_t::operator=(const char16_t* pSrc)
{
    _variant_t tmp(pSrc);
    return *this = std::move(tmp);
}

_variant_t& _variant_t::operator=(const char* pSrc)
{
    // Null goes to the UTF-16 overload, which stores an empty VT_BSTR.
    if (!pSrc) return *this = static_cast<const char16_t*>(nullptr);
    // Conversion and allocation come before Reset, so running out of memory leaves the old value
    // untouched.
    const std::u16string w = dcs::AnsiToWide(pSrc);
    BSTR b = SysAllocStringLen(w.data(), static_cast<UINT>(w.size()));
    if (!b) _com_issue_error(E_OUTOFMEMORY);
    Reset(*this, VT_BSTR);
    bstrVal = b;
    return *this;
}

_variant_t& _variant_t::operator=(const std::string& s)
{
    return *this = s.c_str();
}

_variant_t& _variant_t::operator=(IDispatch* pSrc)
{
    // Adds the new reference before clearing: when the variant already holds this object's last
    // reference, the clear would otherwise destroy it.
    if (pSrc) pSrc->AddRef();
    VariantClear(this);
    vt = VT_DISPATCH;
    pdispVal = pSrc;
    return *this;
}

_variant_t& _variant_t::operator=(bool boolSrc)
{
    if (vt != VT_BOOL) Reset(*this, VT_BOOL);
    boolVal = boolSrc ? VARIANT_TRUE : VARIANT_FALSE;
    return *this;
}

_variant_t& _variant_t::operator=(IUnknown* pSrc)
{
    // Same order as for IDispatch, for the same reason: pSrc may be the object held now.
    if (pSrc) pSrc->AddRef();
    VariantClear(this);
    vt = VT_UNKNOWN;
    punkVal = pSrc;
    return *this;
}

_variant_t& _variant_t::operator=(const DECIMAL& decSrc)
{
    if (vt != VT_DECIMAL) Reset(*this, VT_DECIMAL);
    decVal = decSrc;
    return *this;
}

_variant_t& _variant_t::operator=(BYTE bSrc)
{
    if (vt != VT_UI1) Reset(*this, VT_UI1);
    bVal = bSrc;
    return *this;
}

_variant_t& _variant_t::operator=(char cSrc)
{
    if (vt != VT_I1) Reset(*this, VT_I1);
    cVal = cSrc;
    return *this;
}

_variant_t& _variant_t::operator=(unsigned short usSrc)
{
    if (vt != VT_UI2) Reset(*this, VT_UI2);
    uiVal = usSrc;
    return *this;
}

_variant_t& _variant_t::operator=(unsigned int ulSrc)
{
    if (vt != VT_UI4) Reset(*this, VT_UI4);
    ulVal = ulSrc;
    return *this;
}

_variant_t& _variant_t::operator=(unsigned long ullSrc)
{
    if (vt != VT_UI8) Reset(*this, VT_UI8);
    ullVal = ullSrc;
    return *this;
}

_variant_t& _variant_t::operator=(unsigned long long ullSrc)
{
    return *this = static_cast<unsigned long>(ullSrc);
}

bool _variant_t::operator==(const VARIANT& varSrc) const noexcept
{
    return SameValue(*this, varSrc);
}
// A null pointer equals nothing, not even an empty variant.
bool _variant_t::operator==(const VARIANT* pSrc) const noexcept
{
    return pSrc && SameValue(*this, *pSrc);
}

void _variant_t::Clear()
{
    Check(VariantClear(this));
}

// Moves varSrc in without copying and leaves it VT_EMPTY. If the old value cannot be cleared, this
// throws first and varSrc keeps its value.
void _variant_t::Attach(VARIANT& varSrc)
{
    Clear();
    static_cast<VARIANT&>(*this) = varSrc;
    varSrc.vt = VT_EMPTY;
}

// Hands the value to the caller, who must call VariantClear on it. Setting vt to VT_EMPTY stops
// this object's destructor from freeing it too.
VARIANT _variant_t::Detach()
{
    VARIANT v = *this;
    vt = VT_EMPTY;
    return v;
}

VARIANT* _variant_t::GetAddress()
{
    // The callee writes over the variant without freeing its content, so the old value has to go
    // first.
    Clear();
    return this;
}

// Converts pSrc into this variant, or this variant in place when pSrc is null. In place with the
// type unchanged there is nothing to do; a failed conversion throws.
void _variant_t::ChangeType(VARTYPE vartype, const _variant_t* pSrc)
{
    const VARIANT* src = pSrc ? static_cast<const VARIANT*>(pSrc) : this;
    if (src == this && vt == vartype) return;
    Check(VariantChangeType(this, src, 0, vartype));
}

void _variant_t::SetString(const char* pSrc)
{
    *this = pSrc;
}

// ---------------------------------------------------------------------------------------------
// CComVariant
// ---------------------------------------------------------------------------------------------
CComVariant::CComVariant(const VARIANT& varSrc) : CComVariant()
{
    // CComVariant's constructors do not report failed VARIANT calls by throwing, unlike
    // _variant_t. A failed copy shows as VT_ERROR with E_OUTOFMEMORY, whatever the real code was,
    // so callers have to look at vt.
    if (FAILED(VariantCopy(this, &varSrc))) {
        vt = VT_ERROR;
        scode = E_OUTOFMEMORY;
    }
}

CComVariant::CComVariant(const CComVariant& varSrc) : CComVariant(static_cast<const VARIANT&>(varSrc)) {}

CComVariant::CComVariant(CComVariant&& varSrc) noexcept : VARIANT(varSrc)
{
    varSrc.vt = VT_EMPTY;
}

CComVariant::CComVariant(const char16_t* lpszSrc) : CComVariant()
{
    vt = VT_BSTR;
    bstrVal = SysAllocString(lpszSrc ? lpszSrc : u"");
    if (!bstrVal) {
        // vt must leave VT_BSTR on failure, since scode is about to be written over the storage
        // and the destructor would treat it as a string pointer.
        vt = VT_ERROR;
        scode = E_OUTOFMEMORY;
    }
}

// Null counts as "". The temporary UTF-16 text lives until the delegated constructor has copied
// it.
CComVariant::CComVariant(const char* lpszSrc) : CComVariant(dcs::AnsiToWide(lpszSrc ? lpszSrc : "").c_str()) {}

CComVariant::CComVariant(bool bSrc) noexcept : CComVariant()
{
    vt = VT_BOOL;
    boolVal = bSrc ? VARIANT_TRUE : VARIANT_FALSE;
}

CComVariant::CComVariant(int nSrc, VARTYPE vtSrc) noexcept : CComVariant()
{
    // A type other than VT_ERROR is taken as VT_I4 without complaint, where _variant_t throws.
    // lVal and scode share storage, so one assignment serves both types.
    vt = vtSrc == VT_ERROR ? VT_ERROR : VT_I4;
    lVal = nSrc;
}

CComVariant::CComVariant(BYTE nSrc) noexcept : CComVariant()
{
    vt = VT_UI1;
    bVal = nSrc;
}

CComVariant::CComVariant(short nSrc) noexcept : CComVariant()
{
    vt = VT_I2;
    iVal = nSrc;
}

CComVariant::CComVariant(long long nSrc) noexcept : CComVariant()
{
    vt = VT_I8;
    llVal = static_cast<LONGLONG>(nSrc);
}

CComVariant::CComVariant(long nSrc) noexcept : CComVariant()
{
    vt = VT_I8;
    llVal = nSrc;
}

CComVariant::CComVariant(unsigned int nSrc) noexcept : CComVariant()
{
    vt = VT_UI4;
    ulVal = nSrc;
}

CComVariant::CComVariant(float fltSrc) noexcept : CComVariant()
{
    vt = VT_R4;
    fltVal = fltSrc;
}

CComVariant::CComVariant(double dblSrc, VARTYPE vtSrc) noexcept : CComVariant()
{
    // Types other than VT_DATE fall back to VT_R8.
    vt = vtSrc == VT_DATE ? VT_DATE : VT_R8;
    dblVal = dblSrc;
}

CComVariant::CComVariant(CY cySrc) noexcept : CComVariant()
{
    vt = VT_CY;
    cyVal = cySrc;
}

CComVariant::CComVariant(IDispatch* pSrc) noexcept : CComVariant()
{
    vt = VT_DISPATCH;
    pdispVal = pSrc;
    if (pSrc) pSrc->AddRef();
}

CComVariant::CComVariant(IUnknown* pSrc) noexcept : CComVariant()
{
    vt = VT_UNKNOWN;
    punkVal = pSrc;
    if (pSrc) pSrc->AddRef();
}

// Stores a copy of the array, so the caller keeps and frees its own. The element type is read from
// the array and combined with VT_ARRAY: VT_I4 (3) gives 0x2003. A null pointer, an array without a
// readable type or a failed copy gives VT_ERROR with E_INVALIDARG.
CComVariant::CComVariant(const SAFEARRAY* pSrc) : CComVariant()
{
    SAFEARRAY* copy = nullptr;
    VARTYPE elem = VT_EMPTY;
    // The SafeArray calls take a non-const pointer, though the source is merely read here.
    auto* src = const_cast<SAFEARRAY*>(pSrc);
    if (src && SUCCEEDED(SafeArrayGetVartype(src, &elem)) && SUCCEEDED(SafeArrayCopy(src, &copy))) {
        vt = static_cast<VARTYPE>(VT_ARRAY | elem);
        parray = copy;
    } else {
        vt = VT_ERROR;
        scode = E_INVALIDARG;
    }
}

CComVariant::~CComVariant()
{
    VariantClear(this);
}

CComVariant& CComVariant::operator=(const CComVariant& varSrc)
{
    if (this != &varSrc) VariantCopy(this, &varSrc);
    return *this;
}

CComVariant& CComVariant::operator=(CComVariant&& varSrc) noexcept
{
    if (this != &varSrc) {
        VariantClear(this);
        static_cast<VARIANT&>(*this) = varSrc;
        varSrc.vt = VT_EMPTY;
    }
    return *this;
}

CComVariant& CComVariant::operator=(const VARIANT& varSrc)
{
    VariantCopy(this, &varSrc);
    return *this;
}

bool CComVariant::operator==(const VARIANT& varSrc) const noexcept
{
    return SameValue(*this, varSrc);
}

HRESULT CComVariant::CopyTo(BSTR* pstrDest) const
{
    if (!pstrDest) return E_POINTER;
    // No conversion is tried: a VT_I4 is refused here, and ChangeType has to be called first.
    if (vt != VT_BSTR) return DISP_E_TYPEMISMATCH;
    *pstrDest = SysAllocStringByteLen(reinterpret_cast<LPCSTR>(bstrVal), SysStringByteLen(bstrVal));
    // A null result is a failure only if there was a string to copy.
    return *pstrDest || !bstrVal ? S_OK : E_OUTOFMEMORY;
}

HRESULT CComVariant::Attach(VARIANT* pSrc)
{
    if (!pSrc) return E_INVALIDARG;
    // The old value is cleared before pSrc is touched, so on failure the caller still owns what it
    // passed.
    const HRESULT hr = VariantClear(this);
    if (FAILED(hr)) return hr;
    static_cast<VARIANT&>(*this) = *pSrc;
    pSrc->vt = VT_EMPTY;
    return S_OK;
}

HRESULT CComVariant::Detach(VARIANT* pDest)
{
    if (!pDest) return E_POINTER;
    // pDest must be an initialised VARIANT, because its content is freed before it is overwritten.
    // If that fails, this object keeps its value.
    const HRESULT hr = VariantClear(pDest);
    if (FAILED(hr)) return hr;
    *pDest = *this;
    vt = VT_EMPTY;
    return S_OK;
}

HRESULT CComVariant::ChangeType(VARTYPE vtNew, const VARIANT* pSrc)
{
    // A null pSrc converts in place; VariantChangeType accepts the same variant as source and
    // destination.
    return VariantChangeType(this, pSrc ? pSrc : this, 0, vtNew);
}

// ---------------------------------------------------------------------------------------------
// CComBSTR
// ---------------------------------------------------------------------------------------------
CComBSTR::CComBSTR(const char16_t* pSrc) : m_str(pSrc ? SysAllocString(pSrc) : nullptr) {}

CComBSTR::CComBSTR(const char* pSrc)
{
    if (pSrc) {
        const std::u16string w = dcs::AnsiToWide(pSrc);
        m_str = SysAllocStringLen(w.data(), static_cast<UINT>(w.size()));
    }
}

// Takes nSize units as they are, with embedded zeros. A negative size would become a huge UINT, so
// it gives a null string instead.
CComBSTR::CComBSTR(int nSize, const char16_t* sz)
    : m_str(nSize >= 0 ? SysAllocStringLen(sz, static_cast<UINT>(nSize)) : nullptr)
{
}

CComBSTR::CComBSTR(const CComBSTR& src) : m_str(src.Copy()) {}

CComBSTR::CComBSTR(CComBSTR&& src) noexcept : m_str(std::exchange(src.m_str, nullptr)) {}

CComBSTR::~CComBSTR()
{
    SysFreeString(m_str);
}

CComBSTR& CComBSTR::operator=(const CComBSTR& src)
{
    // std::addressof yields the real address even where a class overloads operator&, as ATL's
    // string class does to hand out its BSTR.
    if (this != std::addressof(src)) {
        BSTR c = src.Copy();
        SysFreeString(m_str);
        m_str = c;
    }
    return *this;
}

CComBSTR& CComBSTR::operator=(CComBSTR&& src) noexcept
{
    if (this != std::addressof(src)) {
        SysFreeString(m_str);
        m_str = std::exchange(src.m_str, nullptr);
    }
    return *this;
}

CComBSTR& CComBSTR::operator=(const char16_t* pSrc)
{
    // The text is copied before the old BSTR is freed, so pSrc may point into this object's own
    // string.
    CComBSTR tmp(pSrc);
    return *this = std::move(tmp);
}

CComBSTR& CComBSTR::operator=(const char* pSrc)
{
    CComBSTR tmp(pSrc);
    return *this = std::move(tmp);
}

bool CComBSTR::operator==(const CComBSTR& other) const noexcept
{
    return VarBstrCmp(m_str, other.m_str, 0, 0) == VARCMP_EQ;
}

// The caller owns the result and must free it. Copying by byte length keeps embedded zeros. Null
// means either no text or a failed allocation; CopyTo tells the two apart by looking at m_str.
BSTR CComBSTR::Copy() const
{
    return m_str ? SysAllocStringByteLen(reinterpret_cast<LPCSTR>(m_str), SysStringByteLen(m_str)) : nullptr;
}

HRESULT CComBSTR::CopyTo(BSTR* pbstr) const
{
    if (!pbstr) return E_POINTER;
    *pbstr = Copy();
    return *pbstr || !m_str ? S_OK : E_OUTOFMEMORY;
}

void CComBSTR::Attach(BSTR src) noexcept
{
    // Attaching the BSTR already held must do nothing, or it would be freed and then kept.
    if (src != m_str) {
        SysFreeString(m_str);
        m_str = src;
    }
}

void CComBSTR::Empty() noexcept
{
    SysFreeString(m_str);
    // Without the null the destructor would free the string a second time.
    m_str = nullptr;
}

HRESULT CComBSTR::Append(const CComBSTR& bstrSrc)
{
    // Passing the length keeps embedded zeros in the appended text. Appending an object to itself
    // works, because the overload below copies the tail first.
    return Append(bstrSrc.m_str, static_cast<int>(bstrSrc.Length()));
}

HRESULT CComBSTR::Append(const char16_t* lpsz)
{
    return lpsz ? Append(lpsz, static_cast<int>(std::char_traits<char16_t>::length(lpsz))) : S_OK;
}

// Appends the first nLen units of lpsz: "ab" with ("cde", 2) becomes "abcd". On failure m_str
// keeps its old text, since it is replaced only after the join has succeeded.
HRESULT CComBSTR::Append(const char16_t* lpsz, int nLen)
{
    if (nLen < 0) return E_INVALIDARG;
    // With no string yet, an empty append goes on and produces an empty BSTR in place of null.
    if (nLen == 0 && m_str) return S_OK;
    // VarBstrCat reads lengths from the BSTR prefix, which a plain pointer lacks, so the tail
    // needs a BSTR of its own. The copy also allows lpsz to point into m_str.
    BSTR tail = SysAllocStringLen(lpsz, static_cast<UINT>(nLen));
    if (!tail) return E_OUTOFMEMORY;
    BSTR joined = nullptr;
    const HRESULT hr = VarBstrCat(m_str, tail, &joined);
    SysFreeString(tail);
    if (FAILED(hr)) return hr;
    // The joined text is a new BSTR, so the old one can be freed now and not earlier: VarBstrCat
    // was still reading it.
    SysFreeString(m_str);
    m_str = joined;
    return S_OK;
}

HRESULT CComBSTR::Append(const char* lpsz)
{
    if (!lpsz) return S_OK;
    const std::u16string w = dcs::AnsiToWide(lpsz);
    // The length is that of the converted UTF-16 text, which can differ from the byte count of
    // lpsz.
    return Append(w.data(), static_cast<int>(w.size()));
}

std::string CComBSTR::str() const
{
    // A null m_str is replaced by an empty literal, so a string without text converts to "".
    return dcs::WideToAnsi(std::u16string_view(m_str ? m_str : u"", Length()));
}
