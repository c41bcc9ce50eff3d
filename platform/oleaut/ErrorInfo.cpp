// The per-thread error object and the object CreateErrorInfo makes.
#include "platform/oleaut/OleAuto.h"

#include <atomic>
#include <new>

namespace
{
// One object with two interfaces and a single reference count: it is filled through
// ICreateErrorInfo and read through IErrorInfo. The private destructor leaves Release as the way
// to destroy it.
class ErrorObject final : public ICreateErrorInfo, public IErrorInfo
{
  public:
    ErrorObject() = default;
    ErrorObject(const ErrorObject&) = delete;
    ErrorObject& operator=(const ErrorObject&) = delete;

    HRESULT QueryInterface(REFIID riid, void** ppv) override
    {
        if (!ppv) return E_POINTER;
        // IUnknown is answered with the same base each time, because COM compares IUnknown
        // pointers to tell whether two interfaces belong to one object.
        if (riid == IID_IUnknown || riid == IID_ICreateErrorInfo)
            *ppv = static_cast<ICreateErrorInfo*>(this);
        else if (riid == IID_IErrorInfo)
            *ppv = static_cast<IErrorInfo*>(this);
        else {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return ++m_refs; }
    ULONG Release() override
    {
        // The count is kept in a local because the members are gone after the delete.
        const ULONG n = --m_refs;
        if (n == 0) delete this;
        return n;
    }

    HRESULT GetGUID(GUID* p) override
    {
        if (!p) return E_INVALIDARG;
        *p = m_guid;
        return S_OK;
    }
    HRESULT GetSource(BSTR* p) override { return Get(m_source, p); }
    HRESULT GetDescription(BSTR* p) override { return Get(m_description, p); }
    HRESULT GetHelpFile(BSTR* p) override { return Get(m_helpFile, p); }
    HRESULT GetHelpContext(DWORD* p) override
    {
        if (!p) return E_INVALIDARG;
        *p = m_helpContext;
        return S_OK;
    }

    HRESULT SetGUID(REFGUID g) override
    {
        m_guid = g;
        return S_OK;
    }
    HRESULT SetSource(LPOLESTR s) override { return Set(m_source, s); }
    HRESULT SetDescription(LPOLESTR s) override { return Set(m_description, s); }
    HRESULT SetHelpFile(LPOLESTR s) override { return Set(m_helpFile, s); }
    HRESULT SetHelpContext(DWORD c) override
    {
        m_helpContext = c;
        return S_OK;
    }

  private:
    ~ErrorObject()
    {
        SysFreeString(m_source);
        SysFreeString(m_description);
        SysFreeString(m_helpFile);
    }
    // Hands out a copy that the caller must free. A text that was not set gives S_OK with a null
    // string.
    static HRESULT Get(BSTR value, BSTR* out)
    {
        if (!out) return E_INVALIDARG;
        *out = nullptr;
        if (value) {
            *out = SysAllocStringLen(value, SysStringLen(value));
            if (!*out) return E_OUTOFMEMORY;
        }
        return S_OK;
    }
    static HRESULT Set(BSTR& slot, LPOLESTR value)
    {
        // The copy is made before the old string is freed, so a failed allocation leaves the old
        // text in place. A null value clears the slot.
        BSTR fresh = nullptr;
        if (value && !(fresh = SysAllocString(value))) return E_OUTOFMEMORY;
        SysFreeString(slot);
        slot = fresh;
        return S_OK;
    }

    // Starts at 1, the reference that the caller of CreateErrorInfo receives.
    std::atomic<ULONG> m_refs{1};
    GUID m_guid = GUID_NULL;
    BSTR m_source = nullptr;
    BSTR m_description = nullptr;
    BSTR m_helpFile = nullptr;
    DWORD m_helpContext = 0;
};

// The thread's error object; released when the thread ends.
struct ThreadSlot {
    IErrorInfo* info = nullptr;
    ~ThreadSlot()
    {
        if (info) info->Release();
    }
};
thread_local ThreadSlot t_slot;
} // namespace

HRESULT CreateErrorInfo(ICreateErrorInfo** pperrinfo)
{
    if (!pperrinfo) return E_INVALIDARG;
    *pperrinfo = new (std::nothrow) ErrorObject();
    return *pperrinfo ? S_OK : E_OUTOFMEMORY;
}

HRESULT SetErrorInfo(ULONG, IErrorInfo* perrinfo)
{
    // The new reference is taken before the old one is released, so setting the same object again
    // cannot destroy it. A null argument clears the slot.
    if (perrinfo) perrinfo->AddRef();
    IErrorInfo* old = t_slot.info;
    t_slot.info = perrinfo;
    if (old) old->Release();
    return S_OK;
}

HRESULT GetErrorInfo(ULONG, IErrorInfo** pperrinfo)
{
    // The slot's own reference passes to the caller, so there is no AddRef. Reading empties the
    // slot, and a second call gives S_FALSE and null.
    if (!pperrinfo) return E_INVALIDARG;
    *pperrinfo = t_slot.info;
    t_slot.info = nullptr;
    return *pperrinfo ? S_OK : S_FALSE;
}
