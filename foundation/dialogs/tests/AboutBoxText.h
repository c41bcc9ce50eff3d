// The About box as a user opens it (from a main window's Info button), for the tests of the
// programs that show it: the text of its text control, the box closed with OK.
#pragma once

#include "foundation/dialogs/DlgInfo.h"
#include "foundation/dialogs/StdDialogs.h"
#include "platform/ui/Headless.h"

#include <gtest/gtest.h>

#include <string>

inline std::string OpenAboutBoxText()
{
    dcs::ui::ScopedHeadlessHost host;
    std::string text;
    host.SetDriver([&text](CDialog& dlg, dcs::ui::HeadlessWindow& window) {
        text = dlg.GetDlgItemText(dcs::dialogs::GetStdDialogResources().aboutText);
        window.Click(IDOK);
    });
    CDlgInfo dlg;
    EXPECT_EQ(dlg.DoModal(), IDOK);
    return text;
}
