// Shared set-up of the tests that run the program ZDcsExe: a folder with copies of the programs
// and the example's text files, and the HMI runtime's project that takes ZDcsExe's service as
// its component.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace zdcsexe_test
{

inline const std::filesystem::path kExample =
    std::filesystem::path(DCS_SOURCE_DIR) / "examples/installation/c/ZarvoDcs";

inline std::string Read(const std::filesystem::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void Write(const std::filesystem::path& p, const std::string& text)
{
    std::ofstream(p, std::ios::binary) << text;
}

// Creates inst with copies of ZDcsExe and TraceView and the example's text files.
inline void CopyPrograms(const std::filesystem::path& inst)
{
    std::filesystem::create_directories(inst);
    std::filesystem::copy_file(ZDCSEXE_PROGRAM, inst / "ZDcsExe");
    std::filesystem::copy_file(TRACEVIEW_PROGRAM, inst / "TraceView");
    for (const char* f : {"ZDcs_1033.txt", "ZDcs_1031.txt"})
        std::filesystem::copy_file(kExample / f, inst / f);
}

// Writes the HMI runtime's project into dir (one counter, a ping every 200 ms, ZDcsExe's
// service as its component; its log goes to dir/line.log); the project file.
inline std::filesystem::path WriteRuntimeProject(const std::filesystem::path& dir)
{
    Write(dir / "line.vwl", "Counter 310 = 0\n");
    Write(dir / "line.vws", "every 0.5: add Counter 1\n");
    Write(dir / "line.ini",
          "[Project]\nVariables=line.vwl\nScenario=line.vws\nPingMs=200\nComponents=ZDcsExe.DcsServiceItf.1\n");
    return dir / "line.ini";
}

} // namespace zdcsexe_test
