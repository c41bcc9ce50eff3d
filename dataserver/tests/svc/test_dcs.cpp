// test_dcs: a collection service stand-in for the data server's tests. It serves the class
// DcsNetConnectItf for local COM and plays the service's side of the connection: a client
// thread per connection that calls DcsReady, delivers values with OnNewData (whole values and
// position arrays), sends keep-alives and DcsShutdown. It can be told to misbehave.
//
//   test_dcs [TABLEFILE] [--proxy=PORT]
//     TABLEFILE: lines "ITEM TYPE VALUE" served from the start
//     --proxy:   also carries the service over TCP through the network proxy's server object
//                (ZDcs_psi, found through the registry) on PORT, loopback only, as the real
//                service does at its start; first line "proxy <port>" (or "proxy 0xHRESULT").
//
// Items: TYPE I4, R8, S, D (a date as days since 1899-12-30), E (an empty cell), or TAB with rows separated by "/" and
// cells by "," (cells that parse as integers are VT_I4, others texts). A value goes out as a one-element array holding
// a two-dimensional table (dimension 1 the columns, dimension 2 the rows); a scalar is a 1 x 1 table. ROWS, written
// like TAB ("-" for no rows), goes out in the real service's form: a one-element array holding the list of rows, each
// a list of cells. Unknown items are answered with position 2 (no value).
//
// Commands on standard input, one per line; each answers one line "<command> ok" unless said:
//   set ITEM TYPE VALUE    changes an item; its links get the whole value
//   cell ITEM ROW COL I4 V changes one cell; its links get a position array
//   endclient              DcsShutdown to every client, which is then dropped
//   shutdown / run         state 3 (every IDcsNetCom method answers 1115) / state 2
//   late MS                every IDcsNetCom method and ConnectToDcs waits MS first
//   ready MODE [MS]        DcsReady: "normal", "never", "twice", "delay MS"
//   refuse HR              ConnectToDcs answers HR (0 = normal again)
//   keepalive MS           keep-alive OnNewData(0, VT_I4 0, VT_I4 0) every MS (0 = off)
//   burst N                N rounds: every link's value goes up by one and is sent
//                          -> "burst ok <results> <ms>"
//   stream ROUNDS SLICE MS  paced changes: per round the next SLICE links (in turn) get a
//                          VT_R8 value holding the moment of the call (monotonic clock, ms),
//                          then a pause of MS; -> "stream ok <results> <ms>"
//   quietping              pings are no longer written
//   links                  -> "links <count>"
//   die                    ends the process at once (exit code 3)
//   exit
// Events: "connect <client> <cookie>" (the client marked "|TCP" when its callback is the
// proxy's), "ready <hr>", "start <id> <address> <mode>", "stop <id>", "update <id>",
// "write <id> <address> <value>" (an array as "[vt:text;...]"), "ping", "data <id> <hr>" for an
// OnNewData that failed, "shutdown <hr>".
#include "collection/core/DcsNetItf.h"
#include "dataserver/ZDasNetItf.h"
#include "platform/com/LocalServer.h"
#include "platform/net/WinSock.h"
#include "platform/oleaut/CodePage.h"
#include "proxy/SimDcsSvrAccess.h"
#include "proxy/SimItf.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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

std::string Text(const VARIANT& v)
{
    if (v.vt == (VT_ARRAY | VT_VARIANT) && v.parray != nullptr && SafeArrayGetDim(v.parray) == 1) {
        // "[vt:text;vt:text]" for a one-dimensional array of values.
        LONG lower = 0, upper = -1;
        SafeArrayGetLBound(v.parray, 1, &lower);
        SafeArrayGetUBound(v.parray, 1, &upper);
        std::string out = "[";
        for (LONG i = lower; i <= upper; ++i) {
            _variant_t element;
            SafeArrayGetElement(v.parray, &i, &element);
            if (i > lower) out += ";";
            out += std::to_string(element.vt) + ":" + Text(element);
        }
        return out + "]";
    }
    _variant_t copy;
    if (FAILED(VariantChangeType(&copy, &v, 0, VT_BSTR)) || copy.vt != VT_BSTR) return "VT" + std::to_string(v.vt);
    return dcs::WideToAnsi(std::u16string_view(copy.bstrVal, SysStringLen(copy.bstrVal)));
}

// Cell text to a value: an integer is VT_I4 (never VT_I8, which the variant stream lacks).
_variant_t Cell(const std::string& text)
{
    char* end = nullptr;
    const long n = std::strtol(text.c_str(), &end, 10);
    if (!text.empty() && end != nullptr && *end == '\0') return _variant_t(static_cast<LONG>(n), VT_I4);
    return _variant_t(text.c_str());
}

// rows[r][c] as a two-dimensional table inside a one-element array.
_variant_t MakeValue(const std::vector<std::vector<_variant_t>>& rows)
{
    std::size_t cols = 1;
    for (const auto& r : rows)
        cols = std::max(cols, r.size());
    SAFEARRAYBOUND bounds[2] = {{static_cast<ULONG>(cols), 0}, {static_cast<ULONG>(rows.size()), 0}};
    SAFEARRAY* table = SafeArrayCreate(VT_VARIANT, 2, bounds);
    for (std::size_t r = 0; r < rows.size(); ++r)
        for (std::size_t c = 0; c < rows[r].size(); ++c) {
            LONG idx[2] = {static_cast<LONG>(c), static_cast<LONG>(r)};
            SafeArrayPutElement(table, idx, const_cast<VARIANT*>(static_cast<const VARIANT*>(&rows[r][c])));
        }
    SAFEARRAYBOUND outer{1, 0};
    SAFEARRAY* one = SafeArrayCreate(VT_VARIANT, 1, &outer);
    VARIANT element;
    VariantInit(&element);
    element.vt = VT_ARRAY | VT_VARIANT;
    element.parray = table;
    LONG zero = 0;
    SafeArrayPutElement(one, &zero, &element);
    VariantClear(&element);
    _variant_t v;
    v.vt = VT_ARRAY | VT_VARIANT;
    v.parray = one;
    return v;
}

// A one-dimensional array of the values (lower bound 0).
_variant_t MakeVector(const std::vector<_variant_t>& values)
{
    SAFEARRAY* psa = SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(values.size()));
    for (std::size_t i = 0; i < values.size(); ++i) {
        const LONG idx = static_cast<LONG>(i);
        SafeArrayPutElement(psa, &idx, const_cast<VARIANT*>(static_cast<const VARIANT*>(&values[i])));
    }
    _variant_t v;
    v.vt = VT_ARRAY | VT_VARIANT;
    v.parray = psa;
    return v;
}

// rows[r][c] as the service answers a request: [ [ row 0, row 1, ... ] ], each row a list of cells.
_variant_t MakeRowListValue(const std::vector<std::vector<_variant_t>>& rows)
{
    std::vector<_variant_t> rowValues;
    for (const auto& row : rows)
        rowValues.push_back(MakeVector(row));
    return MakeVector({MakeVector(rowValues)});
}

// Rows separated by "/", cells by ",".
std::vector<std::vector<_variant_t>> ParseRows(const std::string& text)
{
    std::vector<std::vector<_variant_t>> rows;
    std::stringstream rs(text);
    std::string row;
    while (std::getline(rs, row, '/')) {
        rows.emplace_back();
        std::stringstream cs(row);
        std::string cell;
        while (std::getline(cs, cell, ','))
            rows.back().push_back(Cell(cell));
    }
    return rows;
}

_variant_t ParseValue(const std::string& type, const std::string& text)
{
    std::vector<std::vector<_variant_t>> rows;
    if (type == "ROWS") return MakeRowListValue(text == "-" ? rows : ParseRows(text));
    if (type == "TAB") {
        rows = ParseRows(text);
    } else if (type == "R8") {
        rows.push_back({_variant_t(std::atof(text.c_str()))});
    } else if (type == "D") {
        rows.push_back({_variant_t(std::atof(text.c_str()), VT_DATE)});
    } else if (type == "E") {
        rows.push_back({_variant_t()});
    } else if (type == "I4") {
        rows.push_back({_variant_t(static_cast<LONG>(std::atol(text.c_str())), VT_I4)});
    } else {
        rows.push_back({_variant_t(text.c_str())});
    }
    return MakeValue(rows);
}

struct Behaviour {
    std::atomic<long> state{2};
    std::atomic<long> lateMs{0};
    std::atomic<int> readyMode{0}; // 0 normal, 1 never, 2 twice, 3 delay
    std::atomic<long> readyDelayMs{0};
    std::atomic<HRESULT> refuse{S_OK};
    std::atomic<long> keepAliveMs{0};
} g_behaviour;

std::atomic<bool> g_quietPing{false};
std::mutex g_itemsLock;
std::map<std::string, _variant_t> g_items;

class Client;
class NetComItf;

// One connection: its callback and the thread that calls it.
class Client : public std::enable_shared_from_this<Client>
{
  public:
    explicit Client(IZDasNetCom* pCallback) : m_pCallback(pCallback) {}
    ~Client() { Stop(); }

    void Start()
    {
        m_thread = std::thread([this] { Run(); });
    }
    void Stop()
    {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_bStop = true;
        }
        m_cv.notify_all();
        if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id()) m_thread.join();
    }
    void Post(std::function<void(IZDasNetCom*)> fn)
    {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_work.push_back(std::move(fn));
        }
        m_cv.notify_all();
    }
    // id -> (item, mode) of the running links.
    std::map<DWORD, std::pair<std::string, int>> Links()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_links;
    }
    void AddLink(DWORD id, const std::string& item, int mode)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (mode != 4) m_links[id] = {item, mode};
    }
    void RemoveLink(DWORD id)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_links.erase(id);
    }
    // Sends the item's whole value (or position 2) to request id.
    void SendValue(DWORD id, const std::string& item)
    {
        _variant_t value;
        bool found = false;
        {
            std::lock_guard<std::mutex> lock(g_itemsLock);
            auto it = g_items.find(item);
            if (it != g_items.end()) {
                value = it->second;
                found = true;
            }
        }
        auto self = shared_from_this();
        Post([self, id, value, found](IZDasNetCom* cb) {
            _variant_t pos(static_cast<LONG>(found ? 0 : 2), VT_I4);
            self->Deliver(cb, id, pos, found ? value : _variant_t());
        });
    }
    void Deliver(IZDasNetCom* cb, DWORD id, const VARIANT& pos, const VARIANT& val)
    {
        const HRESULT hr = cb->OnNewData(id, pos, val);
        ++m_delivered;
        if (hr == E_ABORT) RemoveLink(id);
        if (FAILED(hr)) Out("data " + std::to_string(id) + " " + Hex(hr));
    }
    void SetNetCom(IUnknown* p) { m_pNetCom = p; }
    std::atomic<long> m_delivered{0};

  private:
    void Run()
    {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        auto lastSend = std::chrono::steady_clock::now();
        for (;;) {
            std::function<void(IZDasNetCom*)> fn;
            {
                std::unique_lock<std::mutex> lock(m_lock);
                m_cv.wait_for(lock, std::chrono::milliseconds(20), [&] { return m_bStop || !m_work.empty(); });
                if (m_bStop) break;
                if (!m_work.empty()) {
                    fn = std::move(m_work.front());
                    m_work.pop_front();
                }
            }
            if (fn) {
                fn(m_pCallback);
                lastSend = std::chrono::steady_clock::now();
                continue;
            }
            const long keepAlive = g_behaviour.keepAliveMs.load();
            if (keepAlive > 0 && std::chrono::steady_clock::now() - lastSend > std::chrono::milliseconds(keepAlive)) {
                _variant_t zero(static_cast<LONG>(0), VT_I4);
                Deliver(m_pCallback, 0, zero, zero);
                lastSend = std::chrono::steady_clock::now();
            }
        }
        m_pNetCom = nullptr;
        if (m_pCallback) m_pCallback->Release();
        m_pCallback = nullptr;
        CoUninitialize();
    }

    IZDasNetCom* m_pCallback;
    _com_ptr_t<IUnknown> m_pNetCom;
    std::mutex m_lock;
    std::condition_variable m_cv;
    std::deque<std::function<void(IZDasNetCom*)>> m_work;
    std::map<DWORD, std::pair<std::string, int>> m_links;
    bool m_bStop = false;
    std::thread m_thread;
};

std::mutex g_clientsLock;
std::vector<std::shared_ptr<Client>> g_clients;

void Late()
{
    if (const long ms = g_behaviour.lateMs.load()) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}
bool ShuttingDown()
{
    return g_behaviour.state.load() == 3;
}

class NetComItf final : public dcs::com::ComObject<NetComItf, IDcsNetCom>
{
  public:
    explicit NetComItf(std::weak_ptr<Client> client) : m_client(std::move(client)) {}

    HRESULT StartLink(DWORD id, BSTR bstrAddress, int nMode) override
    {
        Late();
        if (ShuttingDown()) return DCSNET_S_SHUTDOWN;
        const std::string item =
            bstrAddress ? dcs::WideToAnsi(std::u16string_view(bstrAddress, SysStringLen(bstrAddress))) : "";
        Out("start " + std::to_string(id) + " " + item + " " + std::to_string(nMode));
        if (auto c = m_client.lock()) {
            c->AddLink(id, item, nMode);
            c->SendValue(id, item);
        }
        return S_OK;
    }
    HRESULT StopLink(DWORD id) override
    {
        Late();
        if (ShuttingDown()) return DCSNET_S_SHUTDOWN;
        Out("stop " + std::to_string(id));
        if (auto c = m_client.lock()) c->RemoveLink(id);
        return S_OK;
    }
    HRESULT UpdateLink(DWORD id) override
    {
        Late();
        if (ShuttingDown()) return DCSNET_S_SHUTDOWN;
        Out("update " + std::to_string(id));
        if (auto c = m_client.lock()) {
            auto links = c->Links();
            auto it = links.find(id);
            if (it != links.end()) c->SendValue(id, it->second.first);
        }
        return S_OK;
    }
    HRESULT SendData(DWORD id, BSTR bstrAddress, VARIANT Val) override
    {
        Late();
        if (ShuttingDown()) return DCSNET_S_SHUTDOWN;
        const std::string item =
            bstrAddress ? dcs::WideToAnsi(std::u16string_view(bstrAddress, SysStringLen(bstrAddress))) : "";
        Out("write " + std::to_string(id) + " " + item + " " + Text(Val));
        if (auto c = m_client.lock()) {
            c->Post([c, id](IZDasNetCom* cb) {
                _variant_t pos(static_cast<LONG>(3), VT_I4);
                c->Deliver(cb, id, pos, _variant_t());
            });
        }
        return S_OK;
    }
    HRESULT Ping() override
    {
        Late();
        if (ShuttingDown()) return DCSNET_S_SHUTDOWN;
        if (!g_quietPing.load()) Out("ping");
        return S_OK;
    }

  private:
    std::weak_ptr<Client> m_client;
};

class ConnectItf final : public dcs::com::ComObject<ConnectItf, IDcsNetConnect>
{
  public:
    HRESULT ConnectToDcs(IUnknown* pUnk, BSTR bstrClient, DWORD* dwCookie) override
    {
        static std::atomic<DWORD> s_cookie{0};
        Late();
        if (pUnk == nullptr || dwCookie == nullptr) return E_INVALIDARG;
        if (FAILED(g_behaviour.refuse.load())) return g_behaviour.refuse.load();
        if (g_behaviour.state.load() != 2) return E_FAIL;
        IZDasNetCom* pCallback = nullptr;
        if (FAILED(pUnk->QueryInterface(dcs::IidOf<IZDasNetCom>::value, reinterpret_cast<void**>(&pCallback))))
            return E_POINTER;
        *dwCookie = ++s_cookie;
        std::string client =
            bstrClient ? dcs::WideToAnsi(std::u16string_view(bstrClient, SysStringLen(bstrClient))) : "";
        // A TCP client's callback is the proxy's object: the service lists it as such.
        ISimZDas* pSim = nullptr;
        if (SUCCEEDED(pUnk->QueryInterface(dcs::IidOf<ISimZDas>::value, reinterpret_cast<void**>(&pSim)))) {
            pSim->Release();
            client += "|TCP";
        }
        Out("connect " + client + " " + std::to_string(*dwCookie));
        auto c = std::make_shared<Client>(pCallback);
        NetComItf* pNetCom = nullptr;
        NetComItf::Create(&pNetCom, std::weak_ptr<Client>(c));
        c->SetNetCom(static_cast<IDcsNetCom*>(pNetCom));
        const int mode = g_behaviour.readyMode.load();
        const long delay = mode == 3 ? g_behaviour.readyDelayMs.load() : 0;
        if (mode != 1) {
            const int times = mode == 2 ? 2 : 1;
            c->Post([pNetCom, delay, times](IZDasNetCom* cb) {
                if (delay) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
                for (int i = 0; i < times; ++i)
                    Out("ready " + Hex(cb->DcsReady(static_cast<IDcsNetCom*>(pNetCom))));
            });
        }
        pNetCom->Release();
        c->Start();
        std::lock_guard<std::mutex> lock(g_clientsLock);
        g_clients.push_back(c);
        return S_OK;
    }
};

// The proxy's server object on the given port, as the service starts it.
std::string StartProxy(ISimDcsSvr** ppProxy, LONG lPort)
{
    HRESULT hr = ::CoCreateInstance(CLSID_CSimDcsSvr, nullptr, CLSCTX_INPROC_SERVER, dcs::IidOf<ISimDcsSvr>::value,
                                    reinterpret_cast<void**>(ppProxy));
    if (FAILED(hr)) return Hex(hr);
    ISimDcsSvrAccess* pAccess = nullptr;
    if (SUCCEEDED(
            (*ppProxy)->QueryInterface(dcs::IidOf<ISimDcsSvrAccess>::value, reinterpret_cast<void**>(&pAccess)))) {
        pAccess->SetAccess(_bstr_t("127.0.0.1"), _bstr_t("127.0.0.1"));
        pAccess->Release();
    }
    hr = (*ppProxy)->StartServer(lPort, 5000, 0);
    return SUCCEEDED(hr) ? std::to_string(lPort) : Hex(hr);
}

HRESULT CreateConnect(IUnknown* pOuter, REFIID riid, void** ppv)
{
    if (g_behaviour.state.load() != 2) {
        if (ppv) *ppv = nullptr;
        return SEC_E_SHUTDOWN_IN_PROGRESS;
    }
    return ConnectItf::CreateObject(pOuter, riid, ppv);
}

std::vector<std::shared_ptr<Client>> Clients()
{
    std::lock_guard<std::mutex> lock(g_clientsLock);
    return g_clients;
}

void SetItem(const std::string& item, const _variant_t& value)
{
    {
        std::lock_guard<std::mutex> lock(g_itemsLock);
        g_items[item] = value;
    }
    for (auto& c : Clients())
        for (auto& [id, link] : c->Links())
            if (link.first == item) c->SendValue(id, item);
}

void EndClients()
{
    std::vector<std::shared_ptr<Client>> clients;
    {
        std::lock_guard<std::mutex> lock(g_clientsLock);
        clients.swap(g_clients);
    }
    for (auto& c : clients) {
        HANDLE done = nullptr;
        (void)done;
        std::mutex m;
        std::condition_variable cv;
        bool sent = false;
        c->Post([&](IZDasNetCom* cb) {
            const HRESULT hr = cb->DcsShutdown();
            Out("shutdown " + Hex(hr));
            std::lock_guard<std::mutex> lock(m);
            sent = true;
            cv.notify_all();
        });
        std::unique_lock<std::mutex> lock(m);
        cv.wait_for(lock, std::chrono::seconds(5), [&] { return sent; });
        lock.unlock();
        c->Stop();
    }
}

} // namespace

int main(int argc, char** argv)
{
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    dcs::collection::RegisterDcsNetProxies();
    dcs::dataserver::RegisterZDasNetComProxy();
    bool bProxy = false;
    LONG lProxyPort = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--proxy", 0) == 0) {
            bProxy = true;
            if (arg.size() > 8 && arg[7] == '=') lProxyPort = std::atol(arg.c_str() + 8);
            continue;
        }
        std::ifstream table(argv[i]);
        std::string item, type, value;
        while (table >> item >> type >> value)
            g_items[item] = ParseValue(type, value);
    }
    const dcs::com::ServerClass classes[] = {
        {CLSID_DcsNetConnectItf, "DcsNetConnectItf (test)", nullptr, nullptr, "Free", &CreateConnect}};
    dcs::com::LocalServerClassObjects objects(classes, 1);
    const HRESULT hrRegister = objects.Register();
    ISimDcsSvr* pProxy = nullptr;
    WSADATA wsa{};
    if (bProxy) ::WSAStartup(MAKEWORD(2, 2), &wsa);
    if (bProxy) Out("proxy " + StartProxy(&pProxy, lProxyPort));
    Out("registered " + Hex(hrRegister));

    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string cmd;
        in >> cmd;
        if (cmd == "exit") break;
        if (cmd == "die") ::_exit(3);
        if (cmd == "set") {
            std::string item, type, value;
            in >> item >> type >> value;
            SetItem(item, ParseValue(type, value));
        } else if (cmd == "cell") {
            std::string item, type, value;
            LONG row = 0, col = 0;
            in >> item >> row >> col >> type >> value;
            // The held table changes too, so that a later whole value agrees.
            {
                std::lock_guard<std::mutex> lock(g_itemsLock);
                auto it = g_items.find(item);
                if (it != g_items.end()) {
                    LONG zero = 0;
                    VARIANT table;
                    VariantInit(&table);
                    SafeArrayGetElement(it->second.parray, &zero, &table);
                    LONG idx[2] = {col, row};
                    _variant_t cell = Cell(value);
                    SafeArrayPutElement(table.parray, idx, &cell);
                    SafeArrayPutElement(it->second.parray, &zero, &table);
                    VariantClear(&table);
                }
            }
            // Positions: one row (element index, row, column); values: one element.
            SAFEARRAYBOUND pb[2] = {{3, 0}, {1, 0}};
            SAFEARRAY* positions = SafeArrayCreate(VT_VARIANT, 2, pb);
            const LONG cells[3] = {0, row, col};
            for (LONG i = 0; i < 3; ++i) {
                LONG idx[2] = {i, 0};
                _variant_t v(cells[i], VT_I4);
                SafeArrayPutElement(positions, idx, &v);
            }
            SAFEARRAYBOUND vb{1, 0};
            SAFEARRAY* values = SafeArrayCreate(VT_VARIANT, 1, &vb);
            LONG zero = 0;
            _variant_t cell = Cell(value);
            SafeArrayPutElement(values, &zero, &cell);
            _variant_t vPos, vVal;
            vPos.vt = VT_ARRAY | VT_VARIANT;
            vPos.parray = positions;
            vVal.vt = VT_ARRAY | VT_VARIANT;
            vVal.parray = values;
            for (auto& c : Clients())
                for (auto& [id, link] : c->Links())
                    if (link.first == item) {
                        const DWORD linkId = id;
                        c->Post([c, linkId, vPos, vVal](IZDasNetCom* cb) { c->Deliver(cb, linkId, vPos, vVal); });
                    }
        } else if (cmd == "endclient") {
            EndClients();
        } else if (cmd == "shutdown") {
            g_behaviour.state = 3;
            EndClients();
        } else if (cmd == "run") {
            g_behaviour.state = 2;
        } else if (cmd == "late") {
            long ms = 0;
            in >> ms;
            g_behaviour.lateMs = ms;
        } else if (cmd == "ready") {
            std::string mode;
            long ms = 0;
            in >> mode >> ms;
            g_behaviour.readyMode = mode == "never" ? 1 : mode == "twice" ? 2 : mode == "delay" ? 3 : 0;
            g_behaviour.readyDelayMs = ms;
        } else if (cmd == "refuse") {
            std::string hr;
            in >> hr;
            g_behaviour.refuse = static_cast<HRESULT>(std::strtoul(hr.c_str(), nullptr, 0));
        } else if (cmd == "keepalive") {
            long ms = 0;
            in >> ms;
            g_behaviour.keepAliveMs = ms;
        } else if (cmd == "burst") {
            long rounds = 0;
            in >> rounds;
            const auto t0 = std::chrono::steady_clock::now();
            long sent = 0;
            const auto clients = Clients();
            long before = 0;
            for (auto& c : clients)
                before += c->m_delivered.load();
            for (long r = 0; r < rounds; ++r)
                for (auto& c : clients)
                    for (auto& [id, link] : c->Links()) {
                        const _variant_t value = ParseValue("I4", std::to_string(r + 1000 * static_cast<long>(id)));
                        const DWORD linkId = id;
                        c->Post([c, linkId, value](IZDasNetCom* cb) {
                            _variant_t pos(static_cast<LONG>(0), VT_I4);
                            c->Deliver(cb, linkId, pos, value);
                        });
                        ++sent;
                    }
            for (;;) {
                long now = 0;
                for (auto& c : clients)
                    now += c->m_delivered.load();
                if (now - before >= sent) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            const auto ms =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
            Out("burst ok " + std::to_string(sent) + " " + std::to_string(ms));
            continue;
        } else if (cmd == "stream") {
            long rounds = 0, slice = 0, pauseMs = 0;
            in >> rounds >> slice >> pauseMs;
            std::vector<std::pair<std::shared_ptr<Client>, DWORD>> all;
            for (auto& c : Clients())
                for (auto& [id, link] : c->Links())
                    all.emplace_back(c, id);
            const auto t0 = std::chrono::steady_clock::now();
            long sent = 0;
            std::size_t next = 0;
            for (long r = 0; r < rounds && !all.empty(); ++r) {
                for (long i = 0; i < slice; ++i, ++next) {
                    auto& [c, linkId] = all[next % all.size()];
                    const DWORD id = linkId;
                    auto client = c;
                    // Stamped when the client thread calls, so that the service's own queue
                    // does not count.
                    c->Post([client, id](IZDasNetCom* cb) {
                        const double ms = std::chrono::duration<double, std::milli>(
                                              std::chrono::steady_clock::now().time_since_epoch())
                                              .count();
                        const _variant_t value = MakeValue({{_variant_t(ms)}});
                        _variant_t pos(static_cast<LONG>(0), VT_I4);
                        client->Deliver(cb, id, pos, value);
                    });
                    ++sent;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
            }
            const auto ms =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
            Out("stream ok " + std::to_string(sent) + " " + std::to_string(ms));
            continue;
        } else if (cmd == "quietping") {
            g_quietPing = true;
        } else if (cmd == "links") {
            std::size_t n = 0;
            for (auto& c : Clients())
                n += c->Links().size();
            Out("links " + std::to_string(n));
            continue;
        } else {
            Out("unknown " + line);
            continue;
        }
        Out(cmd + " ok");
    }
    EndClients();
    if (pProxy != nullptr) {
        pProxy->StopServer();
        pProxy->Release();
        ::WSACleanup();
    }
    objects.Revoke();
    CoUninitialize();
    return 0;
}
