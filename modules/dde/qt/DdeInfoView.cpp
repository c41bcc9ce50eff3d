/*
 * Builds a dialog with a tab for each of two page models and copies their texts into its widgets.
 * The constructor initialises page 0 and fills it at once, while page 1 stays blank until its tab
 * is selected. From then on a tab change activates the page's model first and reads its text and
 * lines afterwards.
 */
#include "modules/dde/qt/DdeInfoView.h"

#include <QFont>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>

CDdeInfoView::CDdeInfoView(const CDdeInfoSheet& sheet, CDlgTopic& topics, CDlgLinks& links, QWidget* parent)
    : QDialog(parent), m_pPages{&topics, &links}
{
    setWindowTitle(QString::fromStdString(sheet.strCaption));
    auto* layout = new QVBoxLayout(this);
    m_pTabs = new QTabWidget(this);
    const std::string titles[2] = {sheet.strTopicsTitle, sheet.strLinksTitle};
    QFont font("Courier New", 8);
    for (int i = 0; i < 2; ++i) {
        auto* page = new QWidget(m_pTabs);
        auto* pageLayout = new QVBoxLayout(page);
        m_pStatics[i] = new QLabel(page);
        m_pLists[i] = new QListWidget(page);
        m_pStatics[i]->setFont(font);
        m_pLists[i]->setFont(font);
        pageLayout->addWidget(m_pStatics[i]);
        pageLayout->addWidget(m_pLists[i]);
        m_pTabs->addTab(page, QString::fromStdString(titles[i]));
    }
    layout->addWidget(m_pTabs);
    m_pExit = new QPushButton(QString::fromStdString(sheet.strExit), this);
    m_pExit->setVisible(sheet.ExitVisible());
    layout->addWidget(m_pExit, 0, Qt::AlignRight);
    connect(m_pExit, &QPushButton::clicked, this, &QDialog::reject);
    m_pPages[0]->OnInitDialog();
    Show(0);
    // Connected after the tabs exist, because adding the first tab already emits currentChanged,
    // which would activate page 0 before its OnInitDialog.
    connect(m_pTabs, &QTabWidget::currentChanged, this, [this](int page) {
        if (page < 0 || page > 1) return;
        m_pPages[page]->OnSetActive();
        Show(page);
    });
}

void CDdeInfoView::Show(int page)
{
    m_pStatics[page]->setText(QString::fromStdString(m_pPages[page]->StaticText()));
    // A refill replaces the rows; without this they would pile up at each tab change.
    m_pLists[page]->clear();
    for (const std::string& line : m_pPages[page]->Lines())
        m_pLists[page]->addItem(QString::fromStdString(line));
}
