// ZphMaint: the recipe database maintenance program.
//
//   ZphMaint [-source=<mdb>] [-target=<mdb>] [-dbg=<0..100>] [-lcid=<n>] [-s]
//
// -s runs without any window: one engineering copy run, every logged text also on standard
// output. Otherwise the main dialog shows on the display that DISPLAY or WAYLAND_DISPLAY names
// (QT_QPA_PLATFORM=offscreen draws it off screen). The log file lies beside the program
// (ZphMaint.log).
#include "parameter/maint/App.h"
#include "parameter/maint/Dialogs.h"
#include "platform/com/Com.h"
#include "platform/ui/MessageBox.h"
#include "platform/win/Paths.h"
#include "platform/win/VersionInfo.h"

#ifdef DCS_ZPHMAINT_QT
#include "platform/ui/qt/QtView.h"
#endif

DCS_VERSION_INFO(.productName = "ZphMaint", .productVersion = "1.0.0.6", .fileVersion = {1, 0, 0, 6},
                 .companyName = "Zarvo & Co", .fileDescription = "ZphMaint", .internalName = "ZphMaint",
                 .originalFilename = "ZphMaint.exe", .language = 0x0409, .codePage = 0x04b0);

int main(int argc, char** argv)
{
    CoInitialize(nullptr);
    std::string programPath = dcs::win::ModuleFileName(nullptr);
    // The engineering copy run comes with the copy object; until then a run does nothing.
    auto run = [] {};
    auto interactive = [&] {
#ifdef DCS_ZPHMAINT_QT
        if (dcs::ui::qt::DisplayWanted()) dcs::ui::qt::EnsureApplication();
#endif
        dcs::zphmaint::CZphMaintDlg dlg;
        dlg.SetWork(run);
        if (dlg.DoModal() == -1)
            dcs::ui::ShowStartError("No display for the dialog (set DISPLAY, or run with -s).", "ZphMaint");
    };
    int rc = dcs::zphmaint::RunZphMaint(dcs::zphmaint::JoinCommandLine(argc, argv), programPath, run, interactive);
    CoUninitialize();
    return rc;
}
