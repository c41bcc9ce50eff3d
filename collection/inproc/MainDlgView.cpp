#include "collection/inproc/MainDlgView.h"

#include "collection/core/MainDlgUi.h"
#include "collection/inproc/MainDlg.h"
#include "platform/win/Messages.h"
#include "platform/win/Threads.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace zdcs
{
namespace
{

// What the view shows: the model's texts as they were after one refresh.
struct tagViewTexts {
    std::string strCaption;
    std::map<int, std::string> texts;
    std::map<UINT, std::string> commands; // the menu's commands and their texts
    int nIconId = 0;
};

tagViewTexts TakeTexts(const CMainDlg& dlg)
{
    tagViewTexts t;
    t.strCaption = dlg.GetCaption();
    for (const auto& [nID, strTemplate] : CMainDlg::TemplateTexts())
        t.texts[nID] = dlg.GetItemText(nID);
    for (const tagMenuItem& popup : CMainDlg::MakeMenu().items)
        for (const tagMenuItem& item : popup.subMenu)
            t.commands[item.nID] = dlg.GetCommandText(item.nID);
    t.nIconId = dlg.GetIconId();
    return t;
}

// One model and its view. The model pointer is read and cleared on the model's thread only.
struct tagViewLink {
    std::mutex lock;
    CMainDlg* pModel = nullptr;
    DWORD dwModelThread = 0;
    MainDlgGuiRunner runOnGui;
};

// The view on the GUI thread: a stand-in model that answers from the texts last sent and
// passes commands and the close box to the model's thread.
class CHostView : public CMainDlgModel
{
  public:
    CHostView(std::shared_ptr<tagViewLink> spLink, tagViewTexts texts)
        : m_spLink(std::move(spLink)), m_texts(std::move(texts))
    {
    }
    bool Open()
    {
        m_spHandle = OpenMainDlgView(*this, &m_pObserver, {});
        return m_spHandle != nullptr;
    }
    const std::shared_ptr<tagViewLink>& Link() const { return m_spLink; }
    void Show(tagViewTexts texts)
    {
        m_texts = std::move(texts);
        if (m_pObserver != nullptr) m_pObserver->OnModelChanged();
    }

    std::string GetItemText(int nID) const override
    {
        const auto it = m_texts.texts.find(nID);
        return it == m_texts.texts.end() ? std::string() : it->second;
    }
    std::string GetCaption() const override { return m_texts.strCaption; }
    std::string GetCommandText(UINT nID) const override
    {
        const auto it = m_texts.commands.find(nID);
        return it == m_texts.commands.end() ? std::string() : it->second;
    }
    int GetIconId() const override { return m_texts.nIconId; }
    // The dialog's menu has no Exit: the view greys every other command.
    bool IsMenuItemEnabled(UINT nID) const override
    {
        return nID == CMainDlg::ID_ERROR_LIST || nID == CMainDlg::ID_REQUEST_LIST || nID == CMainDlg::ID_CLIENT_LIST ||
               nID == CMainDlg::ID_INFO;
    }
    void OnCommand(UINT nID) override
    {
        if (IsMenuItemEnabled(nID))
            PostToModel([nID](CMainDlg& dlg, const std::shared_ptr<tagViewLink>&) { dlg.OnCommand(nID); });
    }
    // The model decides on its thread; the view closes when it may (the service is ending).
    bool OnCloseQuery() override
    {
        PostToModel([](CMainDlg& dlg, const std::shared_ptr<tagViewLink>& spLink) {
            if (dlg.OnCloseQuery()) spLink->runOnGui(CloseViewOf(spLink));
        });
        return false;
    }

    static std::function<void()> CloseViewOf(std::shared_ptr<tagViewLink> spLink);

  private:
    template <class Fn> void PostToModel(Fn fn)
    {
        std::shared_ptr<tagViewLink> spLink = m_spLink;
        const DWORD dwThread = spLink->dwModelThread;
        dcs::win::PostThreadCall(dwThread, [spLink, fn]() {
            CMainDlg* pDlg = nullptr;
            {
                std::lock_guard<std::mutex> guard(spLink->lock);
                pDlg = spLink->pModel;
            }
            if (pDlg != nullptr) fn(*pDlg, spLink);
        });
    }

    std::shared_ptr<tagViewLink> m_spLink;
    tagViewTexts m_texts;
    std::unique_ptr<CMainDlgViewHandle> m_spHandle;
    CMainDlgObserver* m_pObserver = nullptr;
};

std::mutex g_hostLock;
MainDlgGuiRunner& HostRunner()
{
    static MainDlgGuiRunner runner;
    return runner;
}

// The model side's current link (one main dialog at a time).
std::shared_ptr<tagViewLink>& CurrentLink()
{
    static std::shared_ptr<tagViewLink> spLink;
    return spLink;
}

// The open view, touched on the GUI thread only; never destroyed at exit (the GUI may be gone).
std::unique_ptr<CHostView>& OpenView()
{
    static auto* pView = new std::unique_ptr<CHostView>();
    return *pView;
}

std::function<void()> CHostView::CloseViewOf(std::shared_ptr<tagViewLink> spLink)
{
    return [spLink] {
        std::unique_ptr<CHostView>& spView = OpenView();
        if (spView && spView->Link() == spLink) spView.reset();
    };
}

} // namespace

void SetMainDlgViewHost(MainDlgGuiRunner runOnGui)
{
    std::lock_guard<std::mutex> guard(g_hostLock);
    HostRunner() = std::move(runOnGui);
}

bool HasMainDlgViewHost()
{
    std::lock_guard<std::mutex> guard(g_hostLock);
    return static_cast<bool>(HostRunner());
}

void OpenMainDlgViewOnHost(CMainDlg& dlg)
{
    auto spLink = std::make_shared<tagViewLink>();
    {
        std::lock_guard<std::mutex> guard(g_hostLock);
        if (!HostRunner()) return;
        spLink->runOnGui = HostRunner();
        spLink->pModel = &dlg;
        spLink->dwModelThread = ::GetCurrentThreadId();
        CurrentLink() = spLink;
    }
    // Called by the model after each refresh, on its thread: the texts go to the view.
    dlg.SetRefreshListener([spLink, pDlg = &dlg] {
        spLink->runOnGui([spLink, texts = TakeTexts(*pDlg)]() mutable {
            std::unique_ptr<CHostView>& spView = OpenView();
            if (spView && spView->Link() == spLink) spView->Show(std::move(texts));
        });
    });
    spLink->runOnGui([spLink, texts = TakeTexts(dlg)]() mutable {
        {
            std::lock_guard<std::mutex> guard(spLink->lock);
            if (spLink->pModel == nullptr) return; // closed before the GUI came to it
        }
        auto spView = std::make_unique<CHostView>(spLink, std::move(texts));
        if (spView->Open()) OpenView() = std::move(spView);
    });
}

void CloseMainDlgViewOnHost(CMainDlg& dlg)
{
    std::shared_ptr<tagViewLink> spLink;
    {
        std::lock_guard<std::mutex> guard(g_hostLock);
        if (!CurrentLink() || CurrentLink()->pModel != &dlg) return;
        spLink = std::move(CurrentLink());
    }
    dlg.SetRefreshListener({});
    {
        std::lock_guard<std::mutex> guard(spLink->lock);
        spLink->pModel = nullptr;
    }
    spLink->runOnGui(CHostView::CloseViewOf(spLink));
}

bool IsMainDlgViewOpen()
{
    return OpenView() != nullptr;
}

} // namespace zdcs
