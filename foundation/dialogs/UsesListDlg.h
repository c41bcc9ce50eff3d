// Owner of list dialogs: gets the clicks on a list dialog's two extra buttons.
#pragma once

class CListDlg;

class CUsesListDlg
{
  public:
    virtual ~CUsesListDlg() = default;
    // nButton: 0 for extra button 1, 1 for extra button 2; nDlgId: the identifier the owner gave
    // the list dialog; pDlg: the dialog, open while this runs.
    virtual void OnListDlgButton(int nButton, int nDlgId, CListDlg* pDlg) = 0;
};
