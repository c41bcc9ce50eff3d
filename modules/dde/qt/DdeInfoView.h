// The DDE module's information sheet (ShowInfo) as a Qt dialog: a tab per page, each with its
// static text and its list, and a close button (the sheet's Cancel button). The models decide
// everything; the view only shows them and refills a page when its tab becomes active.
#pragma once

#include "modules/dde/DdeInfo.h"

#include <QDialog>

class QLabel;
class QListWidget;
class QPushButton;
class QTabWidget;

class CDdeInfoView : public QDialog
{
  public:
    CDdeInfoView(const CDdeInfoSheet& sheet, CDlgTopic& topics, CDlgLinks& links, QWidget* parent = nullptr);

    QTabWidget* Tabs() const { return m_pTabs; }
    QListWidget* List(int page) const { return m_pLists[page]; }
    QLabel* Static(int page) const { return m_pStatics[page]; }
    QPushButton* ExitButton() const { return m_pExit; }

  private:
    void Show(int page);

    CDdeInfoPage* m_pPages[2];
    QTabWidget* m_pTabs;
    QListWidget* m_pLists[2];
    QLabel* m_pStatics[2];
    QPushButton* m_pExit;
};
