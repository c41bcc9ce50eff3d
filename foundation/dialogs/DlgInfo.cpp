/*
 * Fills the About box from the resource set and text hooks of StdDialogs: the constructor takes
 * the template and the text control's id, and OnInitDialog writes InfoText into that control.
 */
#include "foundation/dialogs/DlgInfo.h"

#include "foundation/dialogs/StdDialogs.h"

namespace
{

dcs::dialogs::StdDialogResources Resources()
{
    return dcs::dialogs::GetStdDialogResources();
}

} // namespace

CDlgInfo::CDlgInfo(CWnd* pParentWnd) : CDialog(Resources().about, pParentWnd), m_nTextId(Resources().aboutText) {}

std::string CDlgInfo::InfoText()
{
    const dcs::dialogs::StdDialogTexts texts = dcs::dialogs::GetStdDialogTexts();
    std::string text = texts.versionInfo("\\StringFileInfo\\?\\ProductName");
    text += "\r\n";
    text += texts.format("Text", "IDS_VERSION", "%s", texts.versionInfo("\\StringFileInfo\\?\\ProductVersion"));
    text += "\r\n";
    text += texts.versionInfo("\\StringFileInfo\\?\\LegalCopyright");
    text += "\r\n(release version, ";
    // Date and time are those at which this source file was compiled, so a build that does not
    // recompile it keeps the old ones.
    text += __DATE__;
    text += ", ";
    text += __TIME__;
    text += ")";
    return text;
}

BOOL CDlgInfo::OnInitDialog()
{
    CDialog::OnInitDialog();
    SetDlgItemText(m_nTextId, InfoText());
    return TRUE;
}
