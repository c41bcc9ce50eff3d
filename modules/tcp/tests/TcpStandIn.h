// A data server stand-in for the TCP module's tests and benchmark: VBComItf objects of this
// process that answer GetData from a table, record SendData, serve one link value and fire
// OnNewData when told.
#pragma once

#include "dataserver/VBComItfDefs.h"
#include "modules/framework/tests/VBComStandIn.h"
#include "platform/com/Com.h"
#include "platform/com/ConnectionPoints.h"
#include "platform/oleaut/CodePage.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// What the stand-in's objects answer and record.
struct DataState {
    std::mutex lock;
    std::map<std::string, _variant_t> values;
    std::vector<std::vector<_variant_t>> sent;
    _variant_t linkValue;
    std::atomic<int> getDataDelayMs{0};
    std::atomic<bool> refuse{false};
    std::vector<class LinkVBCom*> objects;
};
inline DataState* g_data = nullptr;

inline std::string Ansi(BSTR b)
{
    return dcs::WideToAnsi(std::u16string_view(b, SysStringLen(b)));
}

class LinkVBCom final : public modtest::VBComEventSource<LinkVBCom>
{
  public:
    // Listed once it is whole (its first reference taken), so FireLinked never meets an object
    // that is still being made.
    HRESULT FinalConstruct()
    {
        std::lock_guard<std::mutex> lock(g_data->lock);
        g_data->objects.push_back(this);
        return S_OK;
    }
    ~LinkVBCom()
    {
        std::lock_guard<std::mutex> lock(g_data->lock);
        std::erase(g_data->objects, this);
    }
    HRESULT StartLink(BSTR, LONG, LONG) override
    {
        linked = true;
        return S_OK;
    }
    HRESULT StopLink() override { return S_OK; }
    HRESULT UpdateLink() override
    {
        FireNewData();
        return S_OK;
    }
    HRESULT GetLinkData(LONG, VARIANT* v, LONG, LONG, LONG) override
    {
        std::lock_guard<std::mutex> lock(g_data->lock);
        return VariantCopy(v, &g_data->linkValue);
    }
    HRESULT GetData(BSTR a, VARIANT* v, LONG, LONG) override
    {
        if (const int ms = g_data->getDataDelayMs.load()) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        std::lock_guard<std::mutex> lock(g_data->lock);
        const auto it = g_data->values.find(Ansi(a));
        return it == g_data->values.end() ? E_FAIL : VariantCopy(v, &it->second);
    }
    HRESULT SendData(BSTR, VARIANT v, LONG) override
    {
        std::vector<_variant_t> values;
        LONG ub = -1;
        SafeArrayGetUBound(v.parray, 1, &ub);
        for (LONG i = 0; i <= ub; ++i) {
            _variant_t e;
            SafeArrayGetElement(v.parray, &i, &e);
            values.push_back(e);
        }
        std::lock_guard<std::mutex> lock(g_data->lock);
        g_data->sent.push_back(values);
        return S_OK;
    }

    // A reference for FireLinked, taken only while the object is not being destroyed.
    bool Hold() { return TryAddRef(); }

    std::atomic<bool> linked{false}; // fired by the test once a link was started
};

inline HRESULT CreateLinkVBCom(IUnknown* pOuter, REFIID riid, void** ppv)
{
    if (g_data->refuse) return REGDB_E_CLASSNOTREG;
    return LinkVBCom::CreateObject(pOuter, riid, ppv);
}

// Registers the stand-in as the class VBComItf of this process for the scope.
class TcpStandInScope
{
  public:
    explicit TcpStandInScope(DataState& data)
    {
        g_data = &data;
        IUnknown* pFactory = nullptr;
        dcs::com::module::FunctionFactory::CreateObject(nullptr, IID_IUnknown, reinterpret_cast<void**>(&pFactory),
                                                        CreateLinkVBCom);
        m_hr = CoRegisterClassObject(CLSID_VBComItf, pFactory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &m_cookie);
        pFactory->Release();
    }
    ~TcpStandInScope()
    {
        if (SUCCEEDED(m_hr)) CoRevokeClassObject(m_cookie);
    }
    HRESULT Result() const { return m_hr; }

  private:
    HRESULT m_hr = E_FAIL;
    DWORD m_cookie = 0;
};

// Fires OnNewData on every object whose link was started.
inline void FireLinked(DataState& data)
{
    // Held while fired: a client that goes meanwhile releases its object on another thread.
    std::vector<LinkVBCom*> objects;
    {
        std::lock_guard<std::mutex> lock(data.lock);
        for (LinkVBCom* o : data.objects)
            if (o->Hold()) objects.push_back(o);
    }
    for (LinkVBCom* o : objects) {
        if (o->linked) o->FireNewData();
        o->Release();
    }
}
