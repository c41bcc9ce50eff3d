// ZphMaint: the recipe database maintenance program.
//
//   ZphMaint [-source=<mdb>] [-target=<mdb>] [-dbg=<0..100>] [-lcid=<n>] [-s]
//
// -s runs without any window: one engineering copy run, every logged text also on standard
// output. The log file lies beside the program (ZphMaint.log).
#include "parameter/maint/App.h"
#include "platform/com/Com.h"
#include "platform/win/Paths.h"
#include "platform/win/VersionInfo.h"

DCS_VERSION_INFO(.productName = "ZphMaint", .productVersion = "1.0.0.6", .fileVersion = {1, 0, 0, 6},
                 .companyName = "Zarvo & Co", .fileDescription = "ZphMaint", .internalName = "ZphMaint",
                 .originalFilename = "ZphMaint.exe", .language = 0x0409, .codePage = 0x04b0);

int main(int argc, char** argv)
{
    CoInitialize(nullptr);
    std::string programPath = dcs::win::ModuleFileName(nullptr);
    // The engineering copy run comes with the copy object; until then a run does nothing.
    int rc = dcs::zphmaint::RunZphMaint(dcs::zphmaint::JoinCommandLine(argc, argv), programPath, [] {}, [] {});
    CoUninitialize();
    return rc;
}
