// The information sheet of the DDE module (ShowInfo): a caption, the topic page and the link
// page. Plain models: the pages fill their lines from copies taken under the owners' locks
// (the main thread's server list, the DDE server's conversations); a thin view shows them.
#pragma once

#include "modules/dde/Dde.h"
#include "modules/dde/DdeHost.h"

#include <string>
#include <vector>

// The sheet: caption Text/IDS_MAIN_TITLE, page titles Text/IDS_TOPICS_TITLE and
// Text/IDS_LINKS_TITLE, no Apply and no OK button; the Cancel button shows Text/IDS_EXIT and
// is hidden when that text is empty.
struct CDdeInfoSheet {
    std::string strCaption;
    std::string strTopicsTitle;
    std::string strLinksTitle;
    std::string strExit;
    bool ExitVisible() const { return !strExit.empty(); }
    // From the module's text table.
    static CDdeInfoSheet FromTexts();
};

// One page (dialog 204): a static text (id 210, "List of all Topics" in the resource) and a
// sorted list box (id 209). Initialising the page and every activation empty both and fill the
// list box again.
class CDdeInfoPage
{
  public:
    virtual ~CDdeInfoPage() = default;
    void OnInitDialog() { Refill(); }
    void OnSetActive() { Refill(); }
    const std::vector<std::string>& Lines() const { return m_Lines; }
    const std::string& StaticText() const { return m_strStatic; }

  protected:
    virtual std::vector<std::string> ReadLines() = 0;

  private:
    void Refill();
    std::vector<std::string> m_Lines;
    std::string m_strStatic = "List of all Topics";
};

// Topics: one line "SERVER.TOPIC" per topic of every server of the main thread's list (none
// without a main thread).
class CDlgTopic : public CDdeInfoPage
{
  public:
    explicit CDlgTopic(IDdeModuleHost& host) : m_pHost(&host) {}
    explicit CDlgTopic(IDdeModuleHost* pHost) : m_pHost(pHost) {}

  protected:
    std::vector<std::string> ReadLines() override;

  private:
    IDdeModuleHost* m_pHost;
};

// Links: one line "TOPIC!ITEM" per link of every conversation (topic as the client sent it).
class CDlgLinks : public CDdeInfoPage
{
  public:
    std::vector<std::string> ReadLines() override
    {
        CDde* dde = CDde::GetThis();
        return dde ? dde->GetLinkLines() : std::vector<std::string>{};
    }
};

// The window that shows the sheet modally: true once the user has closed it, false when the
// program has no screen to show it on. Installed by the library's window layer.
using DdeInfoViewHost = bool (*)(const CDdeInfoSheet& sheet, CDlgTopic& topics, CDlgLinks& links);
void SetDdeInfoViewHost(DdeInfoViewHost host) noexcept;

// ShowInfo: the sheet from the module's texts, with its two pages, shown modally through the
// view host; without a view host (or a screen) the pages are filled once and nothing is shown.
HRESULT ShowDdeInfoSheet(IDdeModuleHost* pMainThread);
