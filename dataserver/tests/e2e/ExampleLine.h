// The example line for the end-to-end tests of the data server and its modules: the
// installation of examples/installation laid out as the main job does it, the HMI runtime playing
// the line's scenario on a fast plant clock with the collection service as its server component
// (ZDcsExe in its own process, or ZDcs.so inside the runtime), and the program ZDas beside it with
// the service under this computer's name (local COM).
#pragma once

#include "dataserver/tests/net/ChildService.h"
#include "foundation/SafeArrayUtil.h"
#include "platform/base/Text.h"
#include "platform/oleaut/ComUtil.h"
#include "platform/testkit/ComTestKit.h"
#include "platform/testkit/TestKit.h"
#include "platform/win/Environment.h"

#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace das_line_test
{

namespace fs = std::filesystem;
using das_net_test::ChildService;
using dcs::testkit::ReadFileBytes;
using dcs::testkit::ScopedEnv;
using dcs::testkit::WriteFileBytes;

inline const fs::path kBin = fs::path(ZDAS_PROGRAM).parent_path();

// Plant seconds per real second: the line starts running 60 plant seconds after the start.
inline constexpr double kRate = 4.0;

inline bool WaitUntil(const std::function<bool()>& fn, int timeoutMs)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        if (fn()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return fn();
}

// Cell (0, 0) of a table value as text ("" when there is none).
inline std::string FirstCell(const VARIANT& table)
{
    if ((table.vt & VT_ARRAY) == 0 || table.parray == nullptr) return {};
    _variant_t cell;
    if (FAILED(GetSafeArrayElement2D(0, 0, table.parray, &cell))) return {};
    _variant_t text;
    if (FAILED(::VariantChangeType(&text, &cell, 0, VT_BSTR))) return {};
    return static_cast<const char*>(_bstr_t(text.bstrVal));
}

// A table value as text: rows by line, cells by " | " (for failure messages).
inline std::string TableText(const VARIANT& table)
{
    if ((table.vt & VT_ARRAY) == 0 || table.parray == nullptr) return "(no table)";
    std::string out;
    try {
        for (LONG r = GetSafeArrayLBound(table.parray, 2); r <= GetSafeArrayUBound(table.parray, 2); ++r) {
            for (LONG c = GetSafeArrayLBound(table.parray, 1); c <= GetSafeArrayUBound(table.parray, 1); ++c) {
                _variant_t cell, text;
                if (SUCCEEDED(GetSafeArrayElement2D(r, c, table.parray, &cell)) &&
                    SUCCEEDED(::VariantChangeType(&text, &cell, 0, VT_BSTR)))
                    out += static_cast<const char*>(_bstr_t(text.bstrVal));
                out += " | ";
            }
            out += "\n";
        }
    } catch (const _com_error&) {
        out += "(not two-dimensional)";
    }
    return out;
}

// The example installation in a work folder of its own, with its registry, data and COM runtime
// directories beside it, and the HMI runtime playing the line with one service component.
class ExampleLine
{
  public:
    enum class Service { Program, Library };

    ExampleLine(const fs::path& work, Service service) : m_work(work), m_inst(work / "installation")
    {
        fs::create_directories(m_work / "data");
        fs::create_directories(m_work / "registry");
        fs::create_directories(m_work / "run");
        ::chmod((m_work / "run").c_str(), 0700);
        m_env.emplace_back("DCS_DATA_DIR", (m_work / "data").string());
        m_env.emplace_back("DCS_REGISTRY_DIR", (m_work / "registry").string());
        m_env.emplace_back("DCS_COM_RUNTIME_DIR", (m_work / "run").string());
        m_env.emplace_back("DCS_DRIVE_C", m_inst.string());
        m_env.emplace_back("TZ", "UTC");
        for (const char* name : {"ZarvoDcsDir", "VisuDir", "Alarms", "Warnings", "Rejects", "FileID", "MaxPresets",
                                 "DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
            m_env.emplace_back(name, std::nullopt);
        m_component = service == Service::Program ? "ZDcsExe.DcsServiceItf.1" : "ZDcs.Service.1";
        m_module = m_inst / "ZarvoDcs" / (service == Service::Program ? "ZDcsExe" : "ZDcs.so");
    }

    // Lays the installation out, registers the servers; false with the reason in why.
    bool Prepare(std::string& why)
    {
        auto run = [&](const std::vector<std::string>& argv) {
            const auto r = dcs::testkit::RunCapture(argv, 120000, true);
            if (r.exitCode != 0) why = argv[0] + " " + (argv.size() > 1 ? argv[1] : "") + ": " + r.out;
            return r.exitCode == 0;
        };
        const std::string script = std::string(DCS_SOURCE_DIR) + "/scripts/make_installation.sh";
        if (!run({script, m_inst.string(), (kBin / "setupcopy32").string()})) return false;
        for (const char* server : {"ZXls.so", "ZVisuMdb.so", "ZPresetsMdb.so"})
            if (!run({(kBin / "dcs-regsvr").string(), (kBin / server).string()})) return false;
        const fs::path dir = m_inst / "ZarvoDcs";
        fs::create_directories(dir / "Backup");
        fs::copy_file(kBin / m_module.filename(), m_module);
        fs::copy_file(kBin / "TraceView", dir / "TraceView");
        if (m_module.extension() == ".so") {
            if (!run({(kBin / "dcs-regsvr").string(), m_module.string()})) return false;
        } else if (!run({m_module.string(), "/RegServer"})) {
            return false;
        }
        if (!run({(dir / "TraceView").string(), "/RegServer"})) return false;
        if (!run({(kBin / "hmiruntime").string(), "/RegServer"})) return false;
        // The line's project with this run's service component.
        const fs::path runtime = m_inst / "Mira2000" / "Runtime";
        m_project = runtime / "line-das.ini";
        std::string project = ReadFileBytes(runtime / "line.ini");
        project = std::regex_replace(project, std::regex("Components=[^\r\n]*"), "Components=" + m_component);
        WriteFileBytes(m_project, project);
        return true;
    }

    // Plays the line from Monday 2 March 2026 13:57:00 on the fast clock, shared by every
    // program started from now on.
    void Start()
    {
        char anchor[64];
        std::snprintf(anchor, sizeof anchor, "%.6f",
                      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());
        m_env.emplace_back("DCS_CLOCK_START", "2026-03-02 13:57:00");
        m_env.emplace_back("DCS_CLOCK_RATE", std::to_string(kRate));
        m_env.emplace_back("DCS_CLOCK_ANCHOR", anchor);
        m_runtime = std::make_unique<ChildService>(
            std::vector<std::string>{(kBin / "hmiruntime").string(), m_project.string()});
    }

    // The runtime's log so far (its project names line.log).
    std::string Log() const { return ReadFileBytes(m_inst / "Mira2000" / "Runtime" / "line.log"); }

    // True once the service answered a ping as running (its start, setupcopy32 included, is done).
    bool ServiceRunning() const
    {
        return Log().find(m_component + "\tSPing\t0x00000000\tSERVER_ACTIVE") != std::string::npos;
    }

    // Stops the runtime as an operator does (SIGINT); true when it ended in time.
    bool Stop()
    {
        if (!m_runtime) return true;
        const bool ok = m_runtime->Stop(SIGINT, 60000);
        m_runtime.reset();
        return ok;
    }

    const fs::path& Module() const { return m_module; }
    // What the trace window logged so far (it keeps its logs beside the installation's copy).
    std::string TraceLog() const
    {
        std::string text;
        for (int n = 1; n <= 3; ++n)
            text += ReadFileBytes(m_inst / "ZarvoDcs" / ("TraceView_" + std::to_string(n) + ".log"));
        return text;
    }

  private:
    fs::path m_work, m_inst, m_project, m_module;
    std::string m_component;
    std::list<ScopedEnv> m_env;
    std::unique_ptr<ChildService> m_runtime;
};

// ZDas in a folder of its own, with this computer as its only collection service; setup holds
// further lines of its [setup] section, more further sections. It keeps the real clock, as its
// waits are meant in real time.
inline std::unique_ptr<ChildService> StartDataServer(const fs::path& dir, const std::string& setup = "DebugLevel=0\n",
                                                     const std::string& more = {})
{
    ScopedEnv start{"DCS_CLOCK_START", std::nullopt}, rate{"DCS_CLOCK_RATE", std::nullopt},
        anchor{"DCS_CLOCK_ANCHOR", std::nullopt};
    fs::create_directories(dir);
    fs::copy_file(ZDAS_PROGRAM, dir / "ZDas");
    fs::copy_file(std::string(DCS_SOURCE_DIR) + "/examples/installation/c/ZarvoDcs/ZDas_1033.txt",
                  dir / "ZDas_1033.txt");
    WriteFileBytes(dir / "ZDas.ini", "[setup]\nLanguage=1033\nReconnectInterval=10\nPingInterval=60\n"
                                     "StdTimeout=5000\n" +
                                         setup + "[ServerList]\n1=" + dcs::base::Upper(dcs::win::ComputerName()) +
                                         "=1\n" + more);
    return std::make_unique<ChildService>(std::vector<std::string>{(dir / "ZDas").string()});
}

} // namespace das_line_test
