// The test kernel (CLSID_VWTestKernel) and the test text server (CLSID_VWTestTextServer) as
// in-process server libraries: one source, built once per class. Each plays the project named
// by the value "Project" under its class key: a folder with
//   variables.vwl   the variable list (required by the kernel)
//   scenario.vws    the scenario, played on the plant clock while a kernel object lives
//   texts.vwt       the text table (required by the text server)
// (formats: platform/hmi/HmiFiles.md).
#include "platform/com/ComObject.h"
#include "platform/hmi/Scenario.h"
#include "platform/win/Registry.h"

#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>

namespace
{

std::string ProjectFolder(REFCLSID clsid)
{
    const std::string key = "CLSID\\" + GuidToString(clsid);
    HKEY k = nullptr;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return {};
    char buf[4096] = {};
    DWORD type = 0, size = sizeof buf - 1;
    const LSTATUS st = RegQueryValueExA(k, "Project", nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
    RegCloseKey(k);
    if (st != ERROR_SUCCESS || type != REG_SZ) return {};
    return std::string(buf);
}

bool ReadFile(const std::string& path, std::string& text)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

#ifdef DCS_VW_TEST_KERNEL
// The project being played: shared by the kernel objects alive, ended with the last of them.
struct Play {
    std::shared_ptr<dcs::hmi::Runtime> runtime = std::make_shared<dcs::hmi::Runtime>();
    std::unique_ptr<dcs::hmi::ScenarioPlayer> player;
    ~Play()
    {
        if (player) player->StopRunning();
    }
};
std::mutex g_lock;
std::weak_ptr<Play> g_play;

HRESULT StartPlay(std::shared_ptr<Play>& out)
{
    std::lock_guard<std::mutex> g(g_lock);
    out = g_play.lock();
    if (out) return S_OK;
    const std::string dir = ProjectFolder(dcs::hmi::CLSID_VWTestKernel);
    if (dir.empty()) return REGDB_E_READREGDB;
    std::string text, error;
    std::vector<dcs::hmi::VariableDef> vars;
    if (!ReadFile(dir + "/variables.vwl", text) || !dcs::hmi::ParseVariableList(text, "variables.vwl", vars, error))
        return E_FAIL;
    auto play = std::make_shared<Play>();
    if (FAILED(play->runtime->Load(vars))) return E_FAIL;
    play->player = std::make_unique<dcs::hmi::ScenarioPlayer>(play->runtime);
    if (ReadFile(dir + "/scenario.vws", text)) {
        dcs::hmi::Scenario sc;
        if (!dcs::hmi::ParseScenario(text, "scenario.vws", sc, error) || !play->player->Load(sc, error)) return E_FAIL;
        play->player->Start();
        play->player->RunOnClock();
    }
    g_play = play;
    out = play;
    return S_OK;
}

HRESULT Create(IUnknown* outer, REFIID riid, void** ppv)
{
    if (outer) return CLASS_E_NOAGGREGATION;
    std::shared_ptr<Play> play;
    const HRESULT hr = StartPlay(play);
    if (FAILED(hr)) return hr;
    return dcs::hmi::CreateKernel(play->runtime, riid, ppv, play);
}

const dcs::com::ServerClass kClasses[] = {
    {dcs::hmi::CLSID_VWTestKernel, "VisiWin test kernel (stand-in)", nullptr, nullptr, "Both", Create},
};
#else
HRESULT Create(IUnknown* outer, REFIID riid, void** ppv)
{
    if (outer) return CLASS_E_NOAGGREGATION;
    const std::string dir = ProjectFolder(dcs::hmi::CLSID_VWTestTextServer);
    if (dir.empty()) return REGDB_E_READREGDB;
    std::string text, error;
    auto table = std::make_shared<dcs::hmi::TextTable>();
    if (!ReadFile(dir + "/texts.vwt", text) || !dcs::hmi::ParseTextTable(text, "texts.vwt", *table, error))
        return E_FAIL;
    return dcs::hmi::CreateTextServer(table, riid, ppv);
}

const dcs::com::ServerClass kClasses[] = {
    {dcs::hmi::CLSID_VWTestTextServer, "VisiWin test text server (stand-in)", nullptr, nullptr, "Both", Create},
};
#endif

} // namespace

DCS_SERVER_ENTRY_POINTS(kClasses)
