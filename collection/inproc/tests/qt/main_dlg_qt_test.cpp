// The main dialog's view on the Qt view (offscreen): the model runs on a window thread of its
// own, the view on the Qt application's thread; the model's refreshes reach the view, and the
// view's commands and close box are handled by the model on its thread.
#include "collection/core/tests/CoreTestSupport.h"
#include "collection/inproc/MainDlg.h"
#include "collection/inproc/MainDlgView.h"
#include "collection/inproc/ZDcsApp.h"
#include "collection/inproc/qt/MainDlgQtHost.h"
#include "foundation/StdText.h"
#include "platform/win/Messages.h"
#include "platform/win/Threads.h"

#include <QApplication>
#include <QPushButton>
#include <QWidget>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

namespace
{

namespace fs = std::filesystem;

// Makes the one QApplication on the first call and keeps it for the rest of the process; it is not
// deleted. QApplication holds argc by reference and needs argv as long as it lives, so both are
// static, as is the name they point to.
QApplication& App()
{
    static int argc = 1;
    static char name[] = "dcs_collection_inproc_qt_tests";
    static char* argv[] = {name, nullptr};
    static QApplication* pApp = [] {
        // The platform plugin is chosen when the QApplication is constructed, so the variable has
        // to be set before that; the 1 overrides a value from the environment.
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        return new QApplication(argc, argv);
    }();
    return *pApp;
}

// Serves the Qt queue until pred holds (at most 5 s).
bool Spin(const std::function<bool()>& pred)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < end) {
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        // Tested after each round of events, so a condition met by the last round counts. pred may
        // run many times and may itself block on the model thread, as the polls that copy recorded
        // calls do.
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// A minimized window is not hidden for Qt, so the view is found although it opens minimized. Null
// until a window with this title is shown, which lets the tests poll it with Spin.
QWidget* ViewWindow(const std::string& caption)
{
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->windowTitle().toStdString() == caption && !w->isHidden()) return w;
    return nullptr;
}

// Finds the control by its object name, which is the ID in decimal. An unknown ID gives "(no
// control)", so a comparison fails with a readable value instead of a crash.
std::string Text(QWidget* window, int nID)
{
    QWidget* w = window->findChild<QWidget*>(QString::number(nID));
    if (w == nullptr) return "(no control)";
    // A group box shows its text as its title.
    const QVariant title = w->property("title");
    return (title.isValid() ? title : w->property("text")).toString().toStdString();
}

// Answers at once instead of opening boxes or lists, and notes for each the thread it was called
// on, which the tests compare with the model thread's ID.
class CRecordingUi : public CMainDlgUi
{
  public:
    int MessageBox(const std::string& strText, const std::string&, UINT, CListDlg*) override
    {
        boxes.push_back({strText, ::GetCurrentThreadId()});
        return MAINDLG_IDOK;
    }
    void ShowList(const tagMainListDlg& spec, CUsesListDlg*) override
    {
        lists.push_back({spec.nDlgId, ::GetCurrentThreadId()});
    }
    void ClearList(CListDlg*) override {}
    void ShowInfo() override {}
    // Touched on the model's thread only.
    std::vector<std::pair<std::string, DWORD>> boxes;
    std::vector<std::pair<int, DWORD>> lists;
};

// The library's window thread: a message loop that owns the model.
class CModelThread
{
  public:
    // Returns only once the thread has its message queue and its ID is known. The queue is made
    // before the ID is handed over, as a message posted to a thread without a queue is lost.
    CModelThread()
    {
        std::promise<DWORD> started;
        auto id = started.get_future();
        m_thread = std::thread([&started] {
            dcs::win::EnsureMessageQueue();
            started.set_value(::GetCurrentThreadId());
            MSG msg;
            while (::GetMessage(&msg, nullptr, 0, 0) > 0)
                ::DispatchMessage(&msg);
        });
        m_dwId = id.get();
    }
    ~CModelThread()
    {
        ::PostThreadMessage(m_dwId, WM_QUIT, 0, 0);
        m_thread.join();
    }
    // Waits until fn has run on the model thread; callers pass locals by reference and read them
    // right afterwards. A failed ASSERT leaves only Run, not the test.
    void Run(std::function<void()> fn) { ASSERT_TRUE(dcs::win::SendThreadCall(m_dwId, std::move(fn))); }
    DWORD Id() const { return m_dwId; }

  private:
    std::thread m_thread;
    DWORD m_dwId = 0;
};

class MainDlgQtView : public dcs_test::CoreTest
{
  protected:
    void SetUp() override
    {
        CoreTest::SetUp();
        App();
        const fs::path example = fs::path(DCS_SOURCE_DIR) / "examples/installation/c/ZarvoDcs";
        ASSERT_EQ(m_text.InitFromModulePath((example / "ZDcs.so").string(), 1033), S_OK);
        CBasicError().InitTexts();
    }
    void TearDown() override
    {
        zdcs::SetMainDlgViewHost({});
        CoreTest::TearDown();
    }
    // Creates the model on the model thread as the window thread does, and opens its view.
    void CreateModel()
    {
        m_model.Run([this] {
            CMainDlg::tagSources s;
            s.getShift = [](tagShiftSnapshot&) { return false; };
            // Read on the model thread while the test sets it on its own, hence the atomic.
            s.getClientCount = [this] { return m_nClients.load(); };
            s.getTcpState = [] { return 0; };
            m_spDlg = std::make_unique<CMainDlg>(s);
            auto spUi = std::make_unique<CRecordingUi>();
            // Taken before the move: the dialog then owns the UI, so m_pUi is valid only while the
            // model exists.
            m_pUi = spUi.get();
            m_spDlg->SetUi(std::move(spUi));
            m_spDlg->SetDialogTexts();
            zdcs::OpenMainDlgViewOnHost(*m_spDlg);
        });
    }
    // Has to be called by a test that used CreateModel, since m_spDlg would otherwise be deleted
    // on the test's thread. The view is closed first, while the model it belongs to still exists;
    // without a model nothing happens.
    void DestroyModel()
    {
        m_model.Run([this] {
            if (!m_spDlg) return;
            zdcs::CloseMainDlgViewOnHost(*m_spDlg);
            m_spDlg.reset();
        });
    }

    // Declared before m_model and so destroyed after it, when the thread using the texts has been
    // joined.
    CStdText m_text;
    CModelThread m_model;
    std::unique_ptr<CMainDlg> m_spDlg; // model thread only
    CRecordingUi* m_pUi = nullptr;
    std::atomic<int> m_nClients{0};
};

TEST_F(MainDlgQtView, ShowsTheModelsRefreshesAndHandsCommandsAndCloseToTheModelThread)
{
    ASSERT_TRUE(zdcs::InstallQtMainDlgViewHost());
    CreateModel();
    QWidget* window = nullptr;
    ASSERT_TRUE(Spin([&] { return (window = ViewWindow("Zarvo DCS")) != nullptr; }));
    EXPECT_TRUE(zdcs::IsMainDlgViewOpen());
    EXPECT_TRUE(window->isMinimized());
    EXPECT_EQ(Text(window, CMainDlg::IDC_F_CLIENT_INFO), "Client Information");

    // A refresh on the model's thread reaches the view.
    CBasicError::GetModuleInfo().nProgState = PROGSTATE_RUNNING;
    m_nClients = 3;
    // The model rebuilds its lines during PumpRepaint on its own thread; the view takes them over
    // later on the Qt thread, hence the Spin below.
    m_model.Run([this] {
        m_spDlg->Invalidate();
        m_spDlg->PumpRepaint();
    });
    EXPECT_TRUE(Spin([&] { return Text(window, CMainDlg::IDC_L_CLIENTS) == "Connected Clients    : 3"; }))
        << Text(window, CMainDlg::IDC_L_CLIENTS);
    EXPECT_EQ(Text(window, CMainDlg::IDC_L_RUN_MODE), "Run Mode          : Running");

    // The first command button (Error List) runs on the model's thread; Exit is not there.
    auto* errorList = window->findChild<QPushButton*>("300");
    auto* exitButton = window->findChild<QPushButton*>("304");
    ASSERT_NE(errorList, nullptr);
    ASSERT_NE(exitButton, nullptr);
    EXPECT_FALSE(exitButton->isEnabled());
    errorList->click();
    std::vector<std::pair<int, DWORD>> lists;
    // The click returns before the model has handled it. The recorded lists belong to the model's
    // thread, so each poll copies them there.
    ASSERT_TRUE(Spin([&] {
        m_model.Run([&] { lists = m_pUi->lists; });
        return !lists.empty();
    }));
    EXPECT_EQ(lists[0].first, CMainDlg::LIST_ERRORS);
    EXPECT_EQ(lists[0].second, m_model.Id());

    // The close box in the running state: the model refuses on its thread, the view stays.
    window->close();
    std::vector<std::pair<std::string, DWORD>> boxes;
    ASSERT_TRUE(Spin([&] {
        m_model.Run([&] { boxes = m_pUi->boxes; });
        return !boxes.empty();
    }));
    EXPECT_EQ(boxes[0].first, "The data collection service cannot be closed now.");
    EXPECT_EQ(boxes[0].second, m_model.Id());
    EXPECT_TRUE(zdcs::IsMainDlgViewOpen());
    // While shutting down the close box closes the view.
    CBasicError::GetModuleInfo().nProgState = PROGSTATE_SHUTDOWN;
    window->close();
    EXPECT_TRUE(Spin([] { return !zdcs::IsMainDlgViewOpen(); }));
    // The view is already closed here, so closing it again with the model has to do nothing.
    DestroyModel();
}

// The library's menu in the language of its text file, one button per command (no Exit), and
// its icon on the window.
TEST_F(MainDlgQtView, ButtonsShowTheTranslatedMenuAndTheWindowTheLibrarysIcon)
{
    const fs::path example = fs::path(DCS_SOURCE_DIR) / "examples/installation/c/ZarvoDcs";
    // SetUp has loaded language 1033; the German texts replace it before CreateModel, because the
    // dialog takes its texts when the model is made.
    ASSERT_EQ(m_text.InitFromModulePath((example / "ZDcs.so").string(), 1031), S_OK);
    ASSERT_TRUE(zdcs::InstallQtMainDlgViewHost());
    CreateModel();
    QWidget* window = nullptr;
    ASSERT_TRUE(Spin([&] { return (window = ViewWindow("Zarvo DCS")) != nullptr; }));
    const struct {
        int nButton;
        const char* text;
    } buttons[] = {{300, "Fehlerliste"}, {301, "Anfrageliste"}, {302, "Verbundene Clients"}, {303, "&Info"}};
    for (const auto& b : buttons) {
        auto* button = window->findChild<QPushButton*>(QString::number(b.nButton));
        ASSERT_NE(button, nullptr) << b.nButton;
        EXPECT_EQ(button->text().toStdString(), b.text);
        EXPECT_FALSE(button->isHidden()) << b.nButton;
    }
    auto* exitButton = window->findChild<QPushButton*>("304");
    ASSERT_NE(exitButton, nullptr);
    EXPECT_TRUE(exitButton->isHidden());
    EXPECT_FALSE(window->windowIcon().isNull());
    DestroyModel();
    EXPECT_TRUE(Spin([] { return !zdcs::IsMainDlgViewOpen(); }));
}

TEST_F(MainDlgQtView, TheModelsEndClosesTheViewAndLaterRefreshesGoNowhere)
{
    ASSERT_TRUE(zdcs::InstallQtMainDlgViewHost());
    CreateModel();
    ASSERT_TRUE(Spin([] { return zdcs::IsMainDlgViewOpen(); }));
    DestroyModel();
    EXPECT_TRUE(Spin([] { return !zdcs::IsMainDlgViewOpen(); }));
    // Gives a refresh still in the queue its chance to arrive; it must not bring the window back.
    QApplication::processEvents();
    EXPECT_EQ(ViewWindow("Zarvo DCS"), nullptr);
}

// Takes the library's own path through CZDcsApp instead of the fixture's model, so there is no
// DestroyModel at the end.
TEST_F(MainDlgQtView, TheLibrarysMainDialogGetsItsViewWhileItExists)
{
    ASSERT_TRUE(zdcs::InstallQtMainDlgViewHost());
    CBasicError::GetModuleInfo().nProgState = PROGSTATE_INIT;
    m_model.Run([] { EXPECT_TRUE(CZDcsApp::CreateMainDlg()); });
    QWidget* window = nullptr;
    ASSERT_TRUE(Spin([&] { return (window = ViewWindow("Zarvo DCS")) != nullptr; }));
    CBasicError::GetModuleInfo().nProgState = PROGSTATE_RUNNING;
    m_model.Run([] {
        CZDcsApp::RepaintMainDlg();
        // The pointer from GetMainDlg is used under the dialog's lock, which keeps another thread
        // from destroying the dialog meanwhile.
        std::lock_guard<std::recursive_mutex> guard(CZDcsApp::GetMainDlgLock());
        CZDcsApp::GetMainDlg()->PumpRepaint();
    });
    EXPECT_TRUE(Spin([&] { return Text(window, CMainDlg::IDC_L_RUN_MODE) == "Run Mode          : Running"; }))
        << Text(window, CMainDlg::IDC_L_RUN_MODE);
    m_model.Run([] { CZDcsApp::DestroyMainDlg(); });
    EXPECT_TRUE(Spin([] { return !zdcs::IsMainDlgViewOpen(); }));
}

TEST_F(MainDlgQtView, WithoutAViewHostOnlyTheModelRuns)
{
    zdcs::SetMainDlgViewHost({});
    CreateModel();
    m_nClients = 2;
    m_model.Run([this] {
        m_spDlg->Invalidate();
        EXPECT_TRUE(m_spDlg->PumpRepaint());
        EXPECT_EQ(m_spDlg->GetItemText(CMainDlg::IDC_L_CLIENTS), "Connected Clients    : 2");
    });
    QApplication::processEvents();
    EXPECT_FALSE(zdcs::IsMainDlgViewOpen());
    EXPECT_EQ(ViewWindow("Zarvo DCS"), nullptr);
    DestroyModel();
}

} // namespace
