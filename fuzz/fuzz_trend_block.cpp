// Trend data blocks as a PLC could deliver them, into one machine's trend object: any length,
// word or long elements, any pointers, status words and divisors, in any handshake state. A poll
// never reads outside the block nor loops without end, and lets nothing escape; a clock change
// may only end with its range error (a block without time stamp).
//
// Input: byte 0 flags (bit 0 long elements, bit 1 program start, bit 2 shutdown, bit 3 first
// cycle, bits 4-5 the handshake state to start from), byte 1 the read-pointer variable, then the
// elements of trend 1 and trend 2 (two bytes each, low byte first), split at byte 2.
#include "collection/core/Dispatchers.h"
#include "collection/core/Ini.h"
#include "collection/core/ProcessData.h"
#include "collection/machinedata/MachineDataObj.h"
#include "collection/machinedata/TrendDataObj.h"
#include "foundation/BasicError.h"

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

namespace
{

namespace fs = std::filesystem;

// HMI variables and trend table cells in memory; Trend.csv lines counted.
class CMemoryFiles : public CNoMachineFiles
{
  public:
    explicit CMemoryFiles(CMachineDataObj& m) : m_machine(m) {}
    bool HasShiftFileSets() const override { return true; }
    bool HasCurrentShiftFiles() const override { return true; }
    bool FetchValue(const tagValueLocation& loc, tagZarvoVARIANT& value) override
    {
        if (loc.strName != m_machine.GetTopic()) return false;
        if (loc.nKind == LOC_VISI_VAR) {
            const auto it = vars.find(loc.strText2);
            value = it == vars.end() ? tagZarvoVARIANT() : it->second;
        } else if (loc.nKind == LOC_DATA_XLS) {
            const auto it = cells.find(loc.strItem);
            value = it == cells.end() ? tagZarvoVARIANT(0.0, ZV_DOUBLE) : it->second;
        } else if (loc.nKind == LOC_TREND) {
            value = tagZarvoVARIANT(std::string());
        } else {
            return false;
        }
        return true;
    }
    void WriteResult(const tagValueLocation& loc, const tagZarvoVARIANT& value) override
    {
        if (loc.strName != m_machine.GetTopic()) return;
        if (loc.nKind == LOC_VISI_VAR) vars[loc.strText2] = value;
        if (loc.nKind == LOC_DATA_XLS) cells[loc.strItem] = value;
        if (loc.nKind == LOC_TREND) ++nLines;
    }
    std::map<std::string, tagZarvoVARIANT> vars;
    std::map<std::string, tagZarvoVARIANT> cells;
    long nLines = 0;

  private:
    CMachineDataObj& m_machine;
};

std::string ReadText(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void Replace(std::string& text, const std::string& from, const std::string& to)
{
    const std::size_t at = text.find(from);
    if (at == std::string::npos) std::abort();
    text.replace(at, from.size(), to);
}

struct World {
    World()
    {
        char tmpl[] = "/tmp/fuzz_trend_block_XXXXXX";
        if (::mkdtemp(tmpl) == nullptr) std::abort();
        const fs::path dir = tmpl;
        const fs::path example = fs::path(DCS_SOURCE_DIR) / "examples/installation/c/ZarvoDcs";
        // The settings the target was written against (the machine-data tests' fixture).
        std::string ini = ReadText(fs::path(DCS_SOURCE_DIR) / "collection/machinedata/tests/fixtures/ZDcs.ini");
        for (const char* kind : {"Data", "Read", "Reset", "NewRecord"})
            Replace(ini, std::string("$$$.Trend.") + kind, std::string("$$$.Trend@.") + kind);
        // Machine 1: two trends, ring sizes 10 and 3.
        Replace(ini, "Trends=0", "Trends=2\r\nTrendBuffer_1=10\r\nTrendBuffer_2=3");
        std::ofstream(dir / "ZDcs.ini", std::ios::binary) << ini;
        std::ofstream(dir / "ZDcs_1033.txt", std::ios::binary) << ReadText(example / "ZDcs_1033.txt");
        SetIniFileName((dir / "ZDcs.ini").string());
        _APP_ERROR_CONFIG config;
        config.lMaxErrorNo = 64;
        CAppError::SetConfig(config);
        CBasicError().InitTexts();
        CBasicError::GetModuleInfo().nMaxLenOfErrorList = 10;
        CBasicError::GetModuleInfo().dwTraceFlags = 0;
        pIni = std::make_unique<CIni>();
        pIni->SetTextModulePath((dir / "ZDcs.exe").string());
        if (FAILED(pIni->Init())) std::abort();
        pResults = std::make_unique<CDispResults>();
        pFetch = std::make_unique<CDispFetch>();
        pProcess = std::make_unique<CProcessData>();
        SetMachineFileWorkFactory([this](CMachineDataObj& m) -> std::unique_ptr<CMachineFileWork> {
            auto sp = std::make_unique<CMemoryFiles>(m);
            pFiles = sp.get();
            return sp;
        });
        InstallTrendDataObjFactory();
        pMachine = std::make_unique<CMachineDataObj>(0);
        pMachine->Init();
        if (pMachine->GetDataObjCount() != 1) std::abort();
        pTrend = static_cast<CTrendDataObj*>(pMachine->GetDataObj(0));
    }
    std::unique_ptr<CIni> pIni;
    std::unique_ptr<CDispResults> pResults;
    std::unique_ptr<CDispFetch> pFetch;
    std::unique_ptr<CProcessData> pProcess;
    std::unique_ptr<CMachineDataObj> pMachine;
    CMemoryFiles* pFiles = nullptr;
    CTrendDataObj* pTrend = nullptr;
};

World& GetWorld()
{
    static World* s_pWorld = new World;
    return *s_pWorld;
}

tagZarvoVARIANT Elements(const std::uint8_t* p, std::size_t n, bool bLongs)
{
    tagZarvoVARIANT value;
    value.nKind = bLongs ? ZV_LONG_ARRAY : ZV_WORD_ARRAY;
    for (std::size_t i = 0; i + 1 < n; i += 2) {
        const auto w = static_cast<std::uint16_t>(p[i] | (p[i + 1] << 8));
        // Long elements also take negative and large values.
        value.vecInt.push_back(bLongs ? static_cast<LONG>(static_cast<std::int16_t>(w)) * 3 : w);
    }
    return value;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 3) return 0;
    World& world = GetWorld();
    const std::uint8_t flags = data[0];
    const bool bLongs = (flags & 1) != 0;
    const std::size_t nSplit = 3 + (size - 3) * data[2] / 256;
    CMemoryFiles& files = *world.pFiles;
    files.vars["$$$.Trend1.Data"] = Elements(data + 3, nSplit - 3, bLongs);
    files.vars["$$$.Trend2.Data"] = Elements(data + nSplit, size - nSplit, bLongs);
    files.vars["$$$.Trend1.Read"] = tagZarvoVARIANT(static_cast<LONG>(data[1] % 16));
    files.vars["$$$.Trend2.Read"] = tagZarvoVARIANT(static_cast<LONG>(data[1] / 16));

    // Bring both trends into the state asked for: a shift end resets them, polls move them on.
    CTrendDataObj& trend = *world.pTrend;
    DWORD dwFlags = enumInitReady | enumShiftIsActive | enumPLC_Ready | enumVisiVarsCheckedIn;
    trend.SetFlags(dwFlags);
    const tagEventEntry end(EVT_SHIFT_END, COleDateTime(2026, 12, 17, 6, 0, 0));
    trend.ProcessEvent(&end);
    if (flags & 0x02) dwFlags |= enumProgStart;
    if (flags & 0x04) dwFlags |= enumProgShutdown;
    if (flags & 0x08) dwFlags |= enumFirstCycle;
    const tagEventEntry timer(EVT_TIMER, COleDateTime(2026, 12, 17, 6, 0, 1));
    for (int n = 0; n <= ((flags >> 4) & 3); ++n) {
        trend.SetFlags(dwFlags);
        trend.ProcessEvent(&timer);
    }
    tagEventEntry clock(EVT_WRITE_SYS_TIME_CHANGED, COleDateTime(2026, 12, 17, 6, 0, 2));
    clock.dtOldSysTime = clock.tEventTime.m_dt;
    clock.dtNewSysTime = clock.dtOldSysTime + data[1] / 86400.0;
    try {
        trend.ProcessEvent(&clock);
    } catch (const std::out_of_range&) {
        // A block without time stamp: the range error the dispatcher reports.
    }
    files.cells.clear();
    CBasicError::ClearErrorList();
    return 0;
}
