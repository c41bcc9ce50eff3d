// test_das: a data server stand-in for the tests of the collection service's client
// connections. It reads commands from standard input, one per line, and writes what happens to
// standard output, one line per event:
//
//   create K                     make connect object K (DcsNetConnectItf)      -> "create K <hr>"
//   connect K NAME               ConnectToDcs with callback K                  -> "connect K <hr> <cookie>"
//   connectnull K                ConnectToDcs with a null callback             -> "connectnull K <hr>"
//   connectbad K NAME            ConnectToDcs with an object without IZDasNetCom
//                                                                   -> "connectbad K <hr> <error description>"
//   createcom K                  make a DcsNetComItf from its class object     -> "createcom K <hr>"
//   start K ID ADDRESS MODE      IDcsNetCom::StartLink (ID decimal or 0x hex)  -> "start K <hr>"
//   stop K ID / update K ID      StopLink / UpdateLink                         -> "stop K <hr>" / "update K <hr>"
//   send K ID ADDRESS I4|R8|S V  SendData                                      -> "send K <hr>"
//   ping K                       Ping                                          -> "ping K <hr>"
//   answer K HR                  OnNewData of callback K answers HR from now on -> "answer K ok"
//   answerid K ID HR             ... for request ID only                        -> "answerid K ok"
//   autorelease K                DcsShutdown of K releases the per-client object -> "autorelease K ok"
//   slowshutdown K MS            DcsShutdown of K answers only after MS ms     -> "slowshutdown K ok"
//   release K                    releases the per-client object                -> "release K ok"
//   quiet K                      callback K only counts what arrives            -> "quiet K ok"
//   count K                      results arrived at K                          -> "count K <n>"
//   startmany K FIRST N PREFIX MODE  N links FIRST.., addresses PREFIX0..   -> "startmany K <hr>"
//   waitcount K N                waits for N results                  -> "waitcount K <ms since connect>"
//   exit
// Callbacks: "ready K", "data K <id> <status> <values>", "shutdown K". Values are written as
// E, I4:n, R8:x, DATE:x, S:text, I8:n, VT<n>, and arrays as A<dims>[e;e;...] in memory order.
// g++ 12 warns falsely about overlapping copies in chains of std::string additions.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wrestrict"
#endif

#include "collection/core/DcsNetItf.h"
#include "dataserver/ZDasNetItf.h"
#include "platform/com/ComObject.h"
#include "platform/oleaut/CodePage.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

namespace
{

std::mutex g_outLock;

void Out(const std::string& line)
{
    std::lock_guard<std::mutex> lock(g_outLock);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

std::string Hex(HRESULT hr)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(hr));
    return buf;
}

std::string Describe(const VARIANT& v, int depth = 0);

std::string DescribeArray(SAFEARRAY* psa, VARTYPE vt, int depth)
{
    if (psa == nullptr) return "A0[]";
    std::string s = "A" + std::to_string(psa->cDims) + "(";
    std::size_t n = 1;
    for (UINT d = psa->cDims; d-- > 0;) {
        s += std::to_string(psa->rgsabound[d].cElements) + (d ? "x" : "");
        n *= psa->rgsabound[d].cElements;
    }
    s += ")[";
    void* data = nullptr;
    if (FAILED(SafeArrayAccessData(psa, &data))) return s + "?]";
    for (std::size_t i = 0; i < n; ++i) {
        if (i) s += ";";
        VARIANT cell{};
        if (vt == VT_VARIANT) {
            s += Describe(static_cast<VARIANT*>(data)[i], depth + 1);
            continue;
        }
        std::memcpy(&cell.llVal, static_cast<BYTE*>(data) + i * psa->cbElements,
                    psa->cbElements < 8 ? psa->cbElements : 8);
        cell.vt = vt;
        s += Describe(cell, depth + 1);
    }
    SafeArrayUnaccessData(psa);
    return s + "]";
}

std::string Describe(const VARIANT& v, int depth)
{
    if (depth > 20) return "...";
    if (v.vt & VT_ARRAY) return DescribeArray(v.parray, static_cast<VARTYPE>(v.vt & VT_TYPEMASK), depth);
    char buf[64];
    switch (v.vt) {
    case VT_EMPTY:
        return "E";
    case VT_I4:
        return "I4:" + std::to_string(v.lVal);
    case VT_I8:
        return "I8:" + std::to_string(v.llVal);
    case VT_R8:
        std::snprintf(buf, sizeof buf, "R8:%.17g", v.dblVal);
        return buf;
    case VT_DATE:
        std::snprintf(buf, sizeof buf, "DATE:%.10f", v.date);
        return buf;
    case VT_BSTR: {
        std::string text = v.bstrVal ? dcs::WideToAnsi(std::u16string_view(v.bstrVal, SysStringLen(v.bstrVal))) : "";
        for (char& c : text)
            if (c == ';' || c == '\n' || c == '[' || c == ']') c = '_';
        return "S:" + text;
    }
    default:
        return "VT" + std::to_string(v.vt);
    }
}

class Callback final : public dcs::com::ComObject<Callback, IZDasNetCom>
{
  public:
    explicit Callback(int k) : k_(k) {}
    ~Callback() override { DropNetCom(); }

    HRESULT OnNewData(DWORD id, VARIANT pos, VARIANT val) override
    {
        ++count_;
        if (quiet_) return answer_.load();
        Out("data " + std::to_string(k_) + " " + std::to_string(id) + " " + Describe(pos) + " " + Describe(val));
        std::lock_guard<std::mutex> lock(lock_);
        auto it = answers_.find(id);
        return it != answers_.end() ? it->second : answer_.load();
    }
    HRESULT DcsReady(IUnknown* pDcsNetCom) override
    {
        IDcsNetCom* p = nullptr;
        if (!pDcsNetCom ||
            FAILED(pDcsNetCom->QueryInterface(dcs::IidOf<IDcsNetCom>::value, reinterpret_cast<void**>(&p))))
            return E_FAIL;
        {
            std::lock_guard<std::mutex> lock(lock_);
            if (netCom_) netCom_->Release();
            netCom_ = p;
        }
        Out("ready " + std::to_string(k_));
        return S_OK;
    }
    HRESULT DcsShutdown() override
    {
        Out("shutdown " + std::to_string(k_));
        std::this_thread::sleep_for(std::chrono::milliseconds(shutdownDelayMs_.load()));
        if (autoRelease_) DropNetCom();
        return S_OK;
    }

    IDcsNetCom* NetCom()
    {
        std::lock_guard<std::mutex> lock(lock_);
        if (netCom_) netCom_->AddRef();
        return netCom_;
    }
    void DropNetCom()
    {
        IDcsNetCom* p = nullptr;
        {
            std::lock_guard<std::mutex> lock(lock_);
            p = netCom_;
            netCom_ = nullptr;
        }
        if (p) p->Release();
    }
    void SetAnswer(DWORD id, HRESULT hr)
    {
        std::lock_guard<std::mutex> lock(lock_);
        answers_[id] = hr;
    }
    std::atomic<HRESULT> answer_{S_OK};
    std::atomic<bool> quiet_{false};
    std::atomic<long> count_{0};
    std::chrono::steady_clock::time_point tConnect;
    std::atomic<bool> autoRelease_{false};
    std::atomic<long> shutdownDelayMs_{0};

  private:
    int k_;
    std::mutex lock_;
    IDcsNetCom* netCom_ = nullptr;
    std::map<DWORD, HRESULT> answers_;
};

// An object that is no data server callback.
class NotACallback final : public dcs::com::ComObject<NotACallback, IDispatch>
{
  public:
    HRESULT GetTypeInfoCount(UINT* n) override
    {
        if (n) *n = 0;
        return S_OK;
    }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override { return E_NOTIMPL; }
};

struct Conn {
    IDcsNetConnect* connect = nullptr;
    Callback* callback = nullptr;
    IDcsNetCom* outsideCom = nullptr; // made from the class object
};

DWORD ParseId(const std::string& s)
{
    return static_cast<DWORD>(std::strtoul(s.c_str(), nullptr, 0));
}

} // namespace

int main()
{
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    dcs::collection::RegisterDcsNetProxies();
    dcs::dataserver::RegisterZDasNetComProxy();
    std::map<int, Conn> conns;
    auto netCom = [&](int k) -> IDcsNetCom* {
        Conn& c = conns[k];
        if (c.outsideCom) {
            c.outsideCom->AddRef();
            return c.outsideCom;
        }
        return c.callback ? c.callback->NetCom() : nullptr;
    };
    auto createConnect = [&](int k) -> HRESULT {
        Conn& c = conns[k];
        if (c.connect) return S_OK;
        return CoCreateInstance(CLSID_DcsNetConnectItf, nullptr, CLSCTX_LOCAL_SERVER, dcs::IidOf<IDcsNetConnect>::value,
                                reinterpret_cast<void**>(&c.connect));
    };

    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string cmd;
        int k = 0;
        in >> cmd >> k;
        const std::string ks = std::to_string(k);
        if (cmd == "exit") break;
        if (cmd == "create") {
            Out("create " + ks + " " + Hex(createConnect(k)));
        } else if (cmd == "connect" || cmd == "connectbad" || cmd == "connectnull") {
            std::string name;
            in >> name;
            HRESULT hr = createConnect(k);
            DWORD cookie = 0;
            std::string extra;
            if (SUCCEEDED(hr)) {
                _bstr_t bstrName(name.c_str());
                if (cmd == "connect") {
                    Conn& c = conns[k];
                    if (!c.callback) Callback::Create(&c.callback, k);
                    c.callback->tConnect = std::chrono::steady_clock::now();
                    hr = c.connect->ConnectToDcs(static_cast<IZDasNetCom*>(c.callback), bstrName, &cookie);
                    extra = " " + std::to_string(cookie);
                } else if (cmd == "connectnull") {
                    hr = conns[k].connect->ConnectToDcs(nullptr, bstrName, &cookie);
                } else {
                    NotACallback* bad = nullptr;
                    NotACallback::Create(&bad);
                    hr = conns[k].connect->ConnectToDcs(static_cast<IDispatch*>(bad), bstrName, &cookie);
                    bad->Release();
                    IErrorInfo* info = nullptr;
                    std::string description = "-";
                    if (GetErrorInfo(0, &info) == S_OK && info) {
                        BSTR d = nullptr;
                        if (SUCCEEDED(info->GetDescription(&d)) && d) {
                            description = dcs::WideToAnsi(std::u16string_view(d, SysStringLen(d)));
                            SysFreeString(d);
                        }
                        info->Release();
                    }
                    extra = " " + description;
                }
            }
            Out(cmd + " " + ks + " " + Hex(hr) + extra);
        } else if (cmd == "createcom") {
            Conn& c = conns[k];
            const HRESULT hr = CoCreateInstance(CLSID_DcsNetComItf, nullptr, CLSCTX_LOCAL_SERVER,
                                                dcs::IidOf<IDcsNetCom>::value, reinterpret_cast<void**>(&c.outsideCom));
            Out("createcom " + ks + " " + Hex(hr));
        } else if (cmd == "start" || cmd == "stop" || cmd == "update" || cmd == "send" || cmd == "ping") {
            std::string id, address, type, value;
            int mode = 0;
            if (cmd != "ping") in >> id;
            if (cmd == "start") in >> address >> mode;
            if (cmd == "send") in >> address >> type >> value;
            IDcsNetCom* p = netCom(k);
            HRESULT hr = E_POINTER;
            if (p) {
                _bstr_t bstrAddress(address.c_str());
                if (cmd == "start") hr = p->StartLink(ParseId(id), bstrAddress, mode);
                if (cmd == "stop") hr = p->StopLink(ParseId(id));
                if (cmd == "update") hr = p->UpdateLink(ParseId(id));
                if (cmd == "ping") hr = p->Ping();
                if (cmd == "send") {
                    _variant_t v;
                    if (type == "I4") v = _variant_t(std::atoi(value.c_str()));
                    if (type == "R8") v = _variant_t(std::atof(value.c_str()));
                    if (type == "S") v = _variant_t(value.c_str());
                    hr = p->SendData(ParseId(id), bstrAddress, v);
                }
                p->Release();
            }
            Out(cmd + " " + ks + " " + Hex(hr));
        } else if (cmd == "answer") {
            std::string hr;
            in >> hr;
            if (conns[k].callback)
                conns[k].callback->answer_ = static_cast<HRESULT>(std::strtoul(hr.c_str(), nullptr, 0));
            Out("answer " + ks + " ok");
        } else if (cmd == "quiet") {
            if (conns[k].callback) conns[k].callback->quiet_ = true;
            Out("quiet " + ks + " ok");
        } else if (cmd == "count") {
            Out("count " + ks + " " + std::to_string(conns[k].callback ? conns[k].callback->count_.load() : -1));
        } else if (cmd == "startmany") {
            // startmany K FIRST N PREFIX MODE: StartLink(FIRST + i, PREFIX + i, MODE) for i < N.
            std::string first, prefix;
            long n = 0;
            int mode = 0;
            in >> first >> n >> prefix >> mode;
            IDcsNetCom* p = netCom(k);
            HRESULT hr = E_POINTER;
            if (p) {
                for (long i = 0; i < n; ++i) {
                    hr = p->StartLink(ParseId(first) + static_cast<DWORD>(i),
                                      _bstr_t((prefix + std::to_string(i)).c_str()), mode);
                    if (FAILED(hr)) break;
                }
                p->Release();
            }
            Out("startmany " + ks + " " + Hex(hr));
        } else if (cmd == "waitcount") {
            // waitcount K N: waits until N results arrived; the milliseconds since the connect.
            long n = 0;
            in >> n;
            Callback* cb = conns[k].callback;
            while (cb && cb->count_.load() < n)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            const auto ms = cb ? std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - cb->tConnect)
                                     .count()
                               : -1;
            Out("waitcount " + ks + " " + std::to_string(ms));
        } else if (cmd == "answerid") {
            std::string id, hr;
            in >> id >> hr;
            if (conns[k].callback)
                conns[k].callback->SetAnswer(ParseId(id), static_cast<HRESULT>(std::strtoul(hr.c_str(), nullptr, 0)));
            Out("answerid " + ks + " ok");
        } else if (cmd == "autorelease") {
            if (conns[k].callback) conns[k].callback->autoRelease_ = true;
            Out("autorelease " + ks + " ok");
        } else if (cmd == "slowshutdown") {
            long ms = 0;
            in >> ms;
            if (conns[k].callback) conns[k].callback->shutdownDelayMs_ = ms;
            Out("slowshutdown " + ks + " ok");
        } else if (cmd == "release") {
            if (conns[k].callback) conns[k].callback->DropNetCom();
            Out("release " + ks + " ok");
        } else {
            Out("unknown " + line);
        }
    }
    for (auto& [k, c] : conns) {
        if (c.outsideCom) c.outsideCom->Release();
        if (c.callback) {
            c.callback->DropNetCom();
            c.callback->Release();
        }
        if (c.connect) c.connect->Release();
    }
    CoUninitialize();
    return 0;
}
