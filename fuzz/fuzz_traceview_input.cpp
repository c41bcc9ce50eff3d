// What reaches the trace window from outside: its command line, the texts of error records
// (any bytes a client sends) and trace lines, through the formatting, the display buffer, the
// view and the log writer.
#include "platform/oleaut/CodePage.h"
#include "platform/oleaut/OleAuto.h"
#include "support/trace/DbgItf.h"
#include "support/trace/MainWin.h"
#include "support/trace/TraceSettings.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <unistd.h>

namespace
{

// The text up to the next zero byte (or the end), consumed.
std::string_view Take(std::string_view& rest)
{
    const std::size_t zero = rest.find('\0');
    const std::string_view part = rest.substr(0, zero);
    rest.remove_prefix(zero == std::string_view::npos ? rest.size() : zero + 1);
    return part;
}

CMainWin& Window()
{
    static const std::string dir = [] {
        const auto d = std::filesystem::temp_directory_path() / ("dcs_fuzz_traceview_" + std::to_string(::getpid()));
        std::filesystem::create_directories(d);
        static std::string path = d.string();
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        });
        return d.string();
    }();
    static CMainWin* win = new CMainWin(dir + "/TraceView", false);
    return *win;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    CTraceSettings settings;
    ParseCommandLine(Take(rest), settings);
    settings.lMaxLines = std::max<LONG>(settings.lMaxLines % 50, CTraceSettings::MIN_LINES);
    TraceSettings() = settings;

    const std::string_view module = Take(rest);
    const std::string_view function = Take(rest);
    const std::string_view message = Take(rest);
    const std::string_view ext = Take(rest);
    const LONG number = static_cast<LONG>(size * 2654435761u);
    const SYSTEMTIME st{2026, 12, 4, 17, 23, 59, 59, 999};
    const std::string line =
        FormatErrorLine(st, module, function, number, static_cast<LONG>(size & 1), message, ext, settings.nColumnWidth);
    if (line.size() < 4 || line.compare(line.size() - 2, 2, "\r\n") != 0) __builtin_trap();

    // A trace line as a client sends it: UTF-16 from any bytes, back to the ANSI code page.
    std::u16string wide(rest.size() / 2, u'\0');
    std::memcpy(wide.data(), rest.data(), wide.size() * 2);
    BSTR bstr = SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
    CDbgItf* itf = nullptr;
    if (CDbgItf::Create(&itf) == S_OK) {
        itf->AddLine(bstr);
        itf->Release();
    }
    SysFreeString(bstr);

    CMainWin& win = Window();
    win.AddLine(line);
    if (win.DisplayLines().size() >= static_cast<std::size_t>(settings.lMaxLines)) __builtin_trap();
    win.WriteLog();
    return 0;
}
