// COM helper classes: _bstr_t, _variant_t, _com_error with the raising helpers, the smart
// pointer _com_ptr_t<T> (interface identifiers through dcs::IidOf<T>), and the ATL-style
// CComPtr / CComQIPtr / CComVariant / CComBSTR.
//
// The classes throw _com_error where their Windows namesakes do (failed conversions, memory);
// nothing aborts the process. Narrow texts are in the process's ANSI code page (CP_ACP).
#pragma once

#include "platform/oleaut/CodePage.h"
#include "platform/oleaut/OleAuto.h"
#include "platform/oleaut/Unknown.h"

#include <cstddef>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

// ---------------------------------------------------------------------------------------------
// Object creation. Declared here for the smart pointers; defined by the COM library
// (platform/com), which a program that creates objects links.
// ---------------------------------------------------------------------------------------------
enum CLSCTX {
    CLSCTX_INPROC_SERVER = 0x1,
    CLSCTX_INPROC_HANDLER = 0x2,
    CLSCTX_LOCAL_SERVER = 0x4,
    CLSCTX_REMOTE_SERVER = 0x10,
    CLSCTX_SERVER = CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER,
    CLSCTX_ALL = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER,
};
using LPCLSID = CLSID*;
HRESULT CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext, REFIID riid, LPVOID* ppv);
HRESULT CLSIDFromProgID(LPCOLESTR lpszProgID, LPCLSID lpclsid);
HRESULT CLSIDFromString(LPCOLESTR lpsz, LPCLSID pclsid);

class _variant_t;
class _bstr_t;

// ---------------------------------------------------------------------------------------------
// _com_error
// ---------------------------------------------------------------------------------------------
class _com_error
{
  public:
    // perrinfo is taken over (not AddRef'd) unless fAddRef is true.
    explicit _com_error(HRESULT hr, IErrorInfo* perrinfo = nullptr, bool fAddRef = false) noexcept;
    _com_error(const _com_error& that) noexcept;
    _com_error& operator=(const _com_error& that) noexcept;
    virtual ~_com_error();

    HRESULT Error() const noexcept { return m_hresult; }
    WORD WCode() const noexcept { return HRESULTToWCode(m_hresult); }
    // The error object (AddRef'd for the caller), or nullptr.
    IErrorInfo* ErrorInfo() const noexcept;

    // From the error object; null strings when there is none.
    _bstr_t Description() const;
    _bstr_t Source() const;
    _bstr_t HelpFile() const;
    DWORD HelpContext() const noexcept;
    ::GUID GUID() const noexcept;

    // A readable text for the HRESULT: the system's message for well-known codes
    // ("Type mismatch.", "Invalid index." ...), "IDispatch error #n" for dispatch exception
    // codes, otherwise "Unknown error 0x8xxxxxxx". Valid as long as the object lives.
    const char* ErrorMessage() const noexcept;

    static HRESULT WCodeToHRESULT(WORD wCode) noexcept;
    static WORD HRESULTToWCode(HRESULT hr) noexcept;

  private:
    HRESULT m_hresult;
    IErrorInfo* m_perrinfo;
    mutable std::string m_message;
};

namespace dcs
{
// The system's message of a well-known HRESULT (the text _com_error::ErrorMessage gives), or
// nullptr for a code without one.
const char* HresultSystemText(HRESULT hr) noexcept;
} // namespace dcs

// Throws _com_error(hr) / with the error object. Never return.
[[noreturn]] void _com_issue_error(HRESULT hr);
[[noreturn]] void _com_issue_errorex(HRESULT hr, IUnknown* punk, REFIID riid);
[[noreturn]] void _com_raise_error(HRESULT hr, IErrorInfo* perrinfo = nullptr);

// ---------------------------------------------------------------------------------------------
// _bstr_t: a reference-counted BSTR with a cached narrow copy.
// ---------------------------------------------------------------------------------------------
class _bstr_t
{
  public:
    _bstr_t() noexcept = default;
    _bstr_t(const _bstr_t& s) noexcept;
    _bstr_t(_bstr_t&& s) noexcept;
    _bstr_t(const char* s);           // CP_ACP; nullptr gives a null string
    _bstr_t(const std::string& s);    // CP_ACP
    _bstr_t(const char16_t* s);       // nullptr gives a null string
    _bstr_t(const std::u16string& s); // embedded zeros kept
    _bstr_t(BSTR bstr, bool fCopy);   // fCopy false: takes the BSTR over
    ~_bstr_t();

    _bstr_t& operator=(const _bstr_t& s) noexcept;
    _bstr_t& operator=(_bstr_t&& s) noexcept;
    _bstr_t& operator=(const char* s);
    _bstr_t& operator=(const char16_t* s);

    _bstr_t& operator+=(const _bstr_t& s);
    _bstr_t operator+(const _bstr_t& s) const;
    friend _bstr_t operator+(const char* s1, const _bstr_t& s2);
    friend _bstr_t operator+(const char16_t* s1, const _bstr_t& s2);

    // The wide text (nullptr for a null string).
    operator const char16_t*() const noexcept;
    operator char16_t*() const noexcept;
    // The narrow text in CP_ACP (nullptr for a null string); cached until the next change.
    operator const char*() const;
    operator char*() const;

    bool operator!() const noexcept;
    // Comparisons by UTF-16 code units; a null string equals "".
    bool operator==(const _bstr_t& s) const noexcept;
    bool operator!=(const _bstr_t& s) const noexcept;
    bool operator<(const _bstr_t& s) const noexcept;
    bool operator>(const _bstr_t& s) const noexcept;
    bool operator<=(const _bstr_t& s) const noexcept;
    bool operator>=(const _bstr_t& s) const noexcept;
    bool operator==(const char* s) const;
    bool operator!=(const char* s) const;
    bool operator==(const char16_t* s) const;
    bool operator!=(const char16_t* s) const;

    // A copy of the BSTR owned by the caller (fCopy true), or the shared BSTR itself.
    BSTR copy(bool fCopy = true) const;
    unsigned int length() const noexcept;

    // Replaces the content by a copy of s.
    void Assign(BSTR s);
    // The BSTR (owned by this object); GetAddress frees the old content first.
    BSTR& GetBSTR();
    BSTR* GetAddress();
    // Takes s over / gives the BSTR away (this becomes null).
    void Attach(BSTR s);
    BSTR Detach() noexcept;

    // Convenience: the text as std::string (CP_ACP) and std::u16string.
    std::string str() const;
    std::u16string wstr() const;

  private:
    struct Data;
    Data* m_Data = nullptr;
    void Release() noexcept;
    static Data* NewData(BSTR b); // takes b over
};

// ---------------------------------------------------------------------------------------------
// _variant_t: a VARIANT that frees what it holds.
//
// Integer constructors on this platform: short -> VT_I2, int (LONG) -> VT_I4,
// long / long long (LONGLONG) -> VT_I8, with the unsigned forms VT_UI2 / VT_UI4 / VT_UI8.
// The extractors convert with VariantChangeType and throw _com_error on failure.
// ---------------------------------------------------------------------------------------------
class _variant_t : public VARIANT
{
  public:
    _variant_t() noexcept;
    _variant_t(const VARIANT& varSrc);                // VariantCopy
    _variant_t(const VARIANT* pSrc);                  // VariantCopy; throws E_POINTER for nullptr
    _variant_t(const _variant_t& varSrc);             // VariantCopy
    _variant_t(_variant_t&& varSrc) noexcept;         // takes the content over
    _variant_t(VARIANT& varSrc, bool fCopy);          // fCopy false: takes the content (varSrc becomes VT_EMPTY)
    _variant_t(short sSrc, VARTYPE vtSrc = VT_I2);    // VT_I2 or VT_BOOL
    _variant_t(int lSrc, VARTYPE vtSrc = VT_I4);      // VT_I4, VT_ERROR or VT_BOOL
    _variant_t(long llSrc);                           // VT_I8
    _variant_t(long long llSrc);                      // VT_I8
    _variant_t(float fltSrc) noexcept;                // VT_R4
    _variant_t(double dblSrc, VARTYPE vtSrc = VT_R8); // VT_R8 or VT_DATE
    _variant_t(const CY& cySrc) noexcept;
    _variant_t(const _bstr_t& bstrSrc);
    _variant_t(const char16_t* pSrc);
    _variant_t(const char* pSrc); // CP_ACP
    _variant_t(const std::string& s);
    _variant_t(IDispatch* pSrc, bool fAddRef = true) noexcept;
    _variant_t(bool boolSrc) noexcept;
    _variant_t(IUnknown* pSrc, bool fAddRef = true) noexcept;
    _variant_t(const DECIMAL& decSrc) noexcept;
    _variant_t(BYTE bSrc) noexcept;
    _variant_t(char cSrc) noexcept; // VT_I1
    _variant_t(unsigned short usSrc) noexcept;
    _variant_t(unsigned int ulSrc) noexcept;
    _variant_t(unsigned long ullSrc) noexcept;
    _variant_t(unsigned long long ullSrc) noexcept;
    ~_variant_t();

    operator short() const;
    operator int() const;
    operator long() const;
    operator long long() const;
    operator float() const;
    operator double() const;
    operator CY() const;
    operator _bstr_t() const;    // VariantChangeType to VT_BSTR
    operator IDispatch*() const; // AddRef'd
    operator bool() const;
    operator IUnknown*() const; // AddRef'd
    operator DECIMAL() const;
    operator BYTE() const;
    operator char() const;
    operator unsigned short() const;
    operator unsigned int() const;
    operator unsigned long() const;
    operator unsigned long long() const;

    _variant_t& operator=(const VARIANT& varSrc);
    _variant_t& operator=(const VARIANT* pSrc);
    _variant_t& operator=(const _variant_t& varSrc);
    _variant_t& operator=(_variant_t&& varSrc) noexcept;
    _variant_t& operator=(short sSrc); // keeps VT_BOOL when the variant is a BOOL
    _variant_t& operator=(int lSrc);   // keeps VT_ERROR / VT_BOOL when the variant is one
    _variant_t& operator=(long llSrc);
    _variant_t& operator=(long long llSrc);
    _variant_t& operator=(float fltSrc);
    _variant_t& operator=(double dblSrc); // keeps VT_DATE when the variant is a date
    _variant_t& operator=(const CY& cySrc);
    _variant_t& operator=(const _bstr_t& bstrSrc);
    _variant_t& operator=(const char16_t* pSrc);
    _variant_t& operator=(const char* pSrc);
    _variant_t& operator=(const std::string& s);
    _variant_t& operator=(IDispatch* pSrc);
    _variant_t& operator=(bool boolSrc);
    _variant_t& operator=(IUnknown* pSrc);
    _variant_t& operator=(const DECIMAL& decSrc);
    _variant_t& operator=(BYTE bSrc);
    _variant_t& operator=(char cSrc);
    _variant_t& operator=(unsigned short usSrc);
    _variant_t& operator=(unsigned int ulSrc);
    _variant_t& operator=(unsigned long ullSrc);
    _variant_t& operator=(unsigned long long ullSrc);

    // Same type and value (strings by content, arrays by identity, references followed).
    bool operator==(const VARIANT& varSrc) const noexcept;
    bool operator!=(const VARIANT& varSrc) const noexcept { return !(*this == varSrc); }
    bool operator==(const _variant_t& varSrc) const noexcept { return *this == static_cast<const VARIANT&>(varSrc); }
    bool operator!=(const _variant_t& varSrc) const noexcept { return !(*this == varSrc); }
    bool operator==(const VARIANT* pSrc) const noexcept;
    bool operator!=(const VARIANT* pSrc) const noexcept { return !(*this == pSrc); }

    // Frees the content (VT_EMPTY afterwards); throws _com_error on failure.
    void Clear();
    // Takes varSrc's content over (varSrc becomes VT_EMPTY).
    void Attach(VARIANT& varSrc);
    // Gives the content away (this becomes VT_EMPTY).
    VARIANT Detach();
    VARIANT& GetVARIANT() noexcept { return *this; }
    VARIANT* GetAddress(); // clears first
    // Converts in place (or from pSrc into this); throws _com_error on failure.
    void ChangeType(VARTYPE vartype, const _variant_t* pSrc = nullptr);
    // Makes this a VT_BSTR from CP_ACP text.
    void SetString(const char* pSrc);
};

// ---------------------------------------------------------------------------------------------
// _com_ptr_t<T>: smart interface pointer; T needs an identifier (DCS_DECLARE_IID).
// ---------------------------------------------------------------------------------------------
template <class T> class _com_ptr_t
{
  public:
    using Interface = T;

    static const IID& GetIID() noexcept { return dcs::IidOf<T>::value; }

    _com_ptr_t() noexcept = default;
    _com_ptr_t(T* p) noexcept : m_p(p) { AddRefNonNull(); }
    _com_ptr_t(T* p, bool fAddRef) noexcept : m_p(p)
    {
        if (fAddRef) AddRefNonNull();
    }
    _com_ptr_t(const _com_ptr_t& that) noexcept : m_p(that.m_p) { AddRefNonNull(); }
    _com_ptr_t(_com_ptr_t&& that) noexcept : m_p(std::exchange(that.m_p, nullptr)) {}
    // From another interface: QueryInterface; null when it is not supported, _com_error for
    // other failures.
    template <class Q> _com_ptr_t(const _com_ptr_t<Q>& that) { QueryFrom(that.GetInterfacePtr()); }
    template <class Q>
    requires(!std::is_same_v<Q, T>) _com_ptr_t(Q* p) { QueryFrom(p); }
    // From a VT_UNKNOWN / VT_DISPATCH variant (null for an empty one); _com_error otherwise.
    _com_ptr_t(const _variant_t& var)
    {
        _variant_t copy(var);
        if (copy.vt == VT_EMPTY || copy.vt == VT_NULL) return;
        copy.ChangeType(VT_UNKNOWN);
        QueryFrom(copy.punkVal);
    }
    // Creates an object of the class; _com_error on failure.
    explicit _com_ptr_t(REFCLSID rclsid, IUnknown* pOuter = nullptr, DWORD dwClsContext = CLSCTX_ALL)
    {
        const HRESULT hr = CreateInstance(rclsid, pOuter, dwClsContext);
        if (FAILED(hr) && hr != E_NOINTERFACE) _com_issue_error(hr);
    }
    ~_com_ptr_t() { ReleaseNonNull(); }

    _com_ptr_t& operator=(T* p) noexcept
    {
        if (p != m_p) {
            T* old = m_p;
            m_p = p;
            AddRefNonNull();
            if (old) old->Release();
        }
        return *this;
    }
    _com_ptr_t& operator=(const _com_ptr_t& that) noexcept { return *this = that.m_p; }
    _com_ptr_t& operator=(_com_ptr_t&& that) noexcept
    {
        if (this != std::addressof(that)) {
            ReleaseNonNull();
            m_p = std::exchange(that.m_p, nullptr);
        }
        return *this;
    }
    template <class Q> _com_ptr_t& operator=(const _com_ptr_t<Q>& that)
    {
        _com_ptr_t tmp(that);
        return *this = std::move(tmp);
    }
    template <class Q>
    requires(!std::is_same_v<Q, T>) _com_ptr_t& operator=(Q* p)
    {
        _com_ptr_t tmp(p);
        return *this = std::move(tmp);
    }

    HRESULT CreateInstance(REFCLSID rclsid, IUnknown* pOuter = nullptr, DWORD dwClsContext = CLSCTX_ALL) noexcept
    {
        ReleaseNonNull();
        void* pv = nullptr;
        const HRESULT hr = CoCreateInstance(rclsid, pOuter, dwClsContext, GetIID(), &pv);
        if (SUCCEEDED(hr)) m_p = static_cast<T*>(pv);
        return hr;
    }
    // By ProgID ("Zarvo.Trace") or class identifier text ("{...}").
    HRESULT CreateInstance(LPCOLESTR clsidString, IUnknown* pOuter = nullptr, DWORD dwClsContext = CLSCTX_ALL) noexcept
    {
        if (clsidString == nullptr) return E_INVALIDARG;
        CLSID clsid{};
        HRESULT hr =
            clsidString[0] == u'{' ? CLSIDFromString(clsidString, &clsid) : CLSIDFromProgID(clsidString, &clsid);
        if (FAILED(hr)) return hr;
        return CreateInstance(clsid, pOuter, dwClsContext);
    }
    HRESULT CreateInstance(const char* clsidStringA, IUnknown* pOuter = nullptr,
                           DWORD dwClsContext = CLSCTX_ALL) noexcept
    {
        if (clsidStringA == nullptr) return E_INVALIDARG;
        const std::u16string wide = dcs::AnsiToWide(clsidStringA);
        return CreateInstance(wide.c_str(), pOuter, dwClsContext);
    }

    void Attach(T* p) noexcept
    {
        ReleaseNonNull();
        m_p = p;
    }
    void Attach(T* p, bool fAddRef) noexcept
    {
        ReleaseNonNull();
        m_p = p;
        if (fAddRef) AddRefNonNull();
    }
    T* Detach() noexcept { return std::exchange(m_p, nullptr); }
    // Releases the held reference (nothing for a null pointer).
    void Release() noexcept { ReleaseNonNull(); }
    void AddRef()
    {
        if (m_p == nullptr) _com_issue_error(E_POINTER);
        m_p->AddRef();
    }

    T* GetInterfacePtr() const noexcept { return m_p; }
    T*& GetInterfacePtr() noexcept { return m_p; }
    operator T*() const noexcept { return m_p; }
    // Throws _com_error(E_POINTER) for a null pointer.
    T* operator->() const
    {
        if (m_p == nullptr) _com_issue_error(E_POINTER);
        return m_p;
    }
    T& operator*() const
    {
        if (m_p == nullptr) _com_issue_error(E_POINTER);
        return *m_p;
    }
    // Releases the held reference and gives the slot for an out parameter.
    T** operator&() noexcept
    {
        ReleaseNonNull();
        return &m_p;
    }
    explicit operator bool() const noexcept { return m_p != nullptr; }
    bool operator!() const noexcept { return m_p == nullptr; }
    bool operator==(std::nullptr_t) const noexcept { return m_p == nullptr; }
    bool operator!=(std::nullptr_t) const noexcept { return m_p != nullptr; }
    bool operator==(const T* p) const noexcept { return m_p == p; }
    bool operator!=(const T* p) const noexcept { return m_p != p; }
    bool operator==(const _com_ptr_t& that) const noexcept { return m_p == that.m_p; }
    bool operator!=(const _com_ptr_t& that) const noexcept { return m_p != that.m_p; }

    template <class Q> HRESULT QueryInterface(REFIID iid, Q*& p) const noexcept
    {
        if (m_p == nullptr) return E_POINTER;
        return m_p->QueryInterface(iid, reinterpret_cast<void**>(&p));
    }
    template <class Q> HRESULT QueryInterface(REFIID iid, Q** p) const noexcept
    {
        if (m_p == nullptr) return E_POINTER;
        return m_p->QueryInterface(iid, reinterpret_cast<void**>(p));
    }

  private:
    T* m_p = nullptr;

    void AddRefNonNull() noexcept
    {
        if (m_p) m_p->AddRef();
    }
    void ReleaseNonNull() noexcept
    {
        if (T* p = std::exchange(m_p, nullptr)) p->Release();
    }
    template <class Q> void QueryFrom(Q* p)
    {
        if (p == nullptr) return;
        void* pv = nullptr;
        const HRESULT hr = p->QueryInterface(GetIID(), &pv);
        if (SUCCEEDED(hr))
            m_p = static_cast<T*>(pv);
        else if (hr != E_NOINTERFACE)
            _com_issue_error(hr);
    }
};

// Declares InterfacePtr as _com_ptr_t<Interface> (the identifier comes from DCS_DECLARE_IID).
#define _COM_SMARTPTR_TYPEDEF(Interface, iid) using Interface##Ptr = _com_ptr_t<Interface>
#define DCS_SMARTPTR_TYPEDEF(Interface) using Interface##Ptr = _com_ptr_t<Interface>

DCS_SMARTPTR_TYPEDEF(IUnknown);
DCS_SMARTPTR_TYPEDEF(IDispatch);
DCS_SMARTPTR_TYPEDEF(IErrorInfo);
DCS_SMARTPTR_TYPEDEF(ICreateErrorInfo);
DCS_SMARTPTR_TYPEDEF(ISupportErrorInfo);

// ---------------------------------------------------------------------------------------------
// ATL-style helpers. They never throw; calls report HRESULTs.
// ---------------------------------------------------------------------------------------------
template <class T> class CComPtr
{
  public:
    T* p = nullptr;

    CComPtr() noexcept = default;
    CComPtr(std::nullptr_t) noexcept {}
    CComPtr(T* lp) noexcept : p(lp)
    {
        if (p) p->AddRef();
    }
    CComPtr(const CComPtr& that) noexcept : CComPtr(that.p) {}
    CComPtr(CComPtr&& that) noexcept : p(std::exchange(that.p, nullptr)) {}
    ~CComPtr() { Release(); }

    CComPtr& operator=(T* lp) noexcept
    {
        if (lp != p) {
            if (lp) lp->AddRef();
            T* old = std::exchange(p, lp);
            if (old) old->Release();
        }
        return *this;
    }
    CComPtr& operator=(const CComPtr& that) noexcept { return *this = that.p; }
    CComPtr& operator=(CComPtr&& that) noexcept
    {
        if (this != std::addressof(that)) {
            Release();
            p = std::exchange(that.p, nullptr);
        }
        return *this;
    }

    operator T*() const noexcept { return p; }
    T* operator->() const noexcept { return p; }
    T& operator*() const noexcept { return *p; }
    // The slot for an out parameter; the pointer must be null (release it first).
    T** operator&() noexcept { return &p; }
    bool operator!() const noexcept { return p == nullptr; }
    bool operator==(std::nullptr_t) const noexcept { return p == nullptr; }
    bool operator!=(std::nullptr_t) const noexcept { return p != nullptr; }
    bool operator==(T* pT) const noexcept { return p == pT; }
    bool operator!=(T* pT) const noexcept { return p != pT; }

    void Release() noexcept
    {
        if (T* old = std::exchange(p, nullptr)) old->Release();
    }
    void Attach(T* p2) noexcept
    {
        Release();
        p = p2;
    }
    T* Detach() noexcept { return std::exchange(p, nullptr); }
    HRESULT CopyTo(T** ppT) const noexcept
    {
        if (ppT == nullptr) return E_POINTER;
        *ppT = p;
        if (p) p->AddRef();
        return S_OK;
    }
    template <class Q> HRESULT QueryInterface(Q** pp) const noexcept
    {
        if (pp == nullptr) return E_POINTER;
        if (p == nullptr) return E_POINTER;
        return p->QueryInterface(dcs::IidOf<Q>::value, reinterpret_cast<void**>(pp));
    }
    HRESULT CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter = nullptr, DWORD dwClsContext = CLSCTX_ALL) noexcept
    {
        Release();
        void* pv = nullptr;
        const HRESULT hr = ::CoCreateInstance(rclsid, pUnkOuter, dwClsContext, dcs::IidOf<T>::value, &pv);
        if (SUCCEEDED(hr)) p = static_cast<T*>(pv);
        return hr;
    }
};

// CComPtr that queries another interface pointer for T on construction/assignment.
template <class T> class CComQIPtr : public CComPtr<T>
{
  public:
    CComQIPtr() noexcept = default;
    CComQIPtr(T* lp) noexcept : CComPtr<T>(lp) {}
    CComQIPtr(const CComQIPtr& that) noexcept : CComPtr<T>(that.p) {}
    template <class Q>
    requires(!std::is_same_v<Q, T>) CComQIPtr(Q* lp)
    noexcept
    {
        if (lp) lp->QueryInterface(dcs::IidOf<T>::value, reinterpret_cast<void**>(&this->p));
    }
    CComQIPtr& operator=(const CComQIPtr& that) noexcept
    {
        CComPtr<T>::operator=(that.p);
        return *this;
    }
    CComQIPtr& operator=(T* lp) noexcept
    {
        CComPtr<T>::operator=(lp);
        return *this;
    }
    template <class Q>
    requires(!std::is_same_v<Q, T>) CComQIPtr& operator=(Q* lp) noexcept
    {
        CComQIPtr tmp(lp);
        std::swap(this->p, tmp.p);
        return *this;
    }
};

// A VARIANT that frees what it holds; failures are reported by HRESULT (no exceptions
// apart from std::bad_alloc).
class CComVariant : public VARIANT
{
  public:
    CComVariant() noexcept { vt = VT_EMPTY; }
    CComVariant(const VARIANT& varSrc);
    CComVariant(const CComVariant& varSrc);
    CComVariant(CComVariant&& varSrc) noexcept;
    CComVariant(const char16_t* lpszSrc);
    CComVariant(const char* lpszSrc); // CP_ACP
    CComVariant(bool bSrc) noexcept;
    CComVariant(int nSrc, VARTYPE vtSrc = VT_I4) noexcept; // VT_I4 or VT_ERROR
    CComVariant(BYTE nSrc) noexcept;
    CComVariant(short nSrc) noexcept;
    CComVariant(long long nSrc) noexcept; // VT_I8
    CComVariant(long nSrc) noexcept;      // VT_I8
    CComVariant(unsigned int nSrc) noexcept;
    CComVariant(float fltSrc) noexcept;
    CComVariant(double dblSrc, VARTYPE vtSrc = VT_R8) noexcept; // VT_R8 or VT_DATE
    CComVariant(CY cySrc) noexcept;
    CComVariant(IDispatch* pSrc) noexcept;
    CComVariant(IUnknown* pSrc) noexcept;
    CComVariant(const SAFEARRAY* pSrc); // a copy of the array
    ~CComVariant();

    CComVariant& operator=(const CComVariant& varSrc);
    CComVariant& operator=(CComVariant&& varSrc) noexcept;
    CComVariant& operator=(const VARIANT& varSrc);

    bool operator==(const VARIANT& varSrc) const noexcept;
    bool operator!=(const VARIANT& varSrc) const noexcept { return !(*this == varSrc); }
    bool operator==(const CComVariant& varSrc) const noexcept { return *this == static_cast<const VARIANT&>(varSrc); }
    bool operator!=(const CComVariant& varSrc) const noexcept { return !(*this == varSrc); }

    HRESULT Clear() { return ::VariantClear(this); }
    HRESULT Copy(const VARIANT* pSrc) { return ::VariantCopy(this, pSrc); }
    HRESULT CopyTo(BSTR* pstrDest) const;
    HRESULT Attach(VARIANT* pSrc);
    HRESULT Detach(VARIANT* pDest);
    HRESULT ChangeType(VARTYPE vtNew, const VARIANT* pSrc = nullptr);
};

// A BSTR owner.
class CComBSTR
{
  public:
    BSTR m_str = nullptr;

    CComBSTR() noexcept = default;
    CComBSTR(const char16_t* pSrc);
    CComBSTR(const char* pSrc); // CP_ACP
    CComBSTR(int nSize, const char16_t* sz);
    CComBSTR(const CComBSTR& src);
    CComBSTR(CComBSTR&& src) noexcept;
    ~CComBSTR();
    CComBSTR& operator=(const CComBSTR& src);
    CComBSTR& operator=(CComBSTR&& src) noexcept;
    CComBSTR& operator=(const char16_t* pSrc);
    CComBSTR& operator=(const char* pSrc);

    unsigned int Length() const noexcept { return ::SysStringLen(m_str); }
    operator BSTR() const noexcept { return m_str; }
    // The slot for an out parameter; the string must be null (Empty() it first).
    BSTR* operator&() noexcept { return &m_str; }
    bool operator!() const noexcept { return m_str == nullptr; }
    bool operator==(const CComBSTR& other) const noexcept;
    bool operator!=(const CComBSTR& other) const noexcept { return !(*this == other); }

    BSTR Copy() const;
    HRESULT CopyTo(BSTR* pbstr) const;
    void Attach(BSTR src) noexcept;
    BSTR Detach() noexcept { return std::exchange(m_str, nullptr); }
    void Empty() noexcept;
    HRESULT Append(const CComBSTR& bstrSrc);
    HRESULT Append(const char16_t* lpsz);
    HRESULT Append(const char16_t* lpsz, int nLen);
    HRESULT Append(const char* lpsz);
    // The text as std::string in CP_ACP.
    std::string str() const;
};
