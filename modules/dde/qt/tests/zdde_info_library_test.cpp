// ShowInfo of the library ZDde in a program with a Qt application, as the data server's module
// list calls it: the sheet opens modally and the call returns once it is closed.
#include "modules/framework/tests/ModuleTestSupport.h"
#include "platform/testkit/ComTestKit.h"

#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QTabWidget>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

DCS_TESTKIT_FRESH_REGISTRY()

namespace
{

// Runs during static initialisation, so the variable is set before the test creates its
// QApplication, which picks its platform then. A non-empty value also passes the sheet's own check
// for a display.
const bool g_zddeInfoOffscreen = [] { return setenv("QT_QPA_PLATFORM", "offscreen", 1) == 0; }();

// What the user saw of the sheet before closing it.
struct tagSeenDdeSheet {
    std::string title;
    std::string tabs;
    QWidget* parent = nullptr;
};

// Closes the sheet if it is the modal dialog now; true when it was.
bool CloseOpenDdeSheet(tagSeenDdeSheet& seen)
{
    auto* sheet = qobject_cast<QDialog*>(QApplication::activeModalWidget());
    auto* tabs = sheet ? sheet->findChild<QTabWidget*>() : nullptr;
    // A modal dialog without tabs, such as the module list, is not the sheet: seen stays untouched
    // and the next timer tick tries again.
    if (tabs == nullptr) return false;
    seen.title = sheet->windowTitle().toStdString();
    for (int i = 0; i < tabs->count(); ++i)
        seen.tabs += tabs->tabText(i).toStdString() + ";";
    seen.parent = sheet->parentWidget();
    // Ends the sheet's exec(), which lets the waiting ShowInfo return.
    sheet->reject();
    return true;
}

TEST(ZDdeInfoLibrary, ShowInfoOpensTheSheetModallyOnTheApplicationsThread)
{
    (void)g_zddeInfoOffscreen;
    // The runtime directory and its variable come before the COM scope, so they are there when it
    // starts and are destroyed after it.
    dcs::testkit::TempDir runtime("zdde_info_rt");
    dcs::testkit::ScopedEnv env("DCS_COM_RUNTIME_DIR", runtime.Str());
    dcs::testkit::ComScope com;
    // QApplication keeps references to argc and argv, so both are locals that outlive it.
    int argc = 1;
    char name[] = "zdde_info_library_test";
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    dcs::testkit::InprocServer server(ZDDE_LIBRARY);
    ASSERT_EQ(server.Registered(), S_OK) << server.Error();
    CLSID clsid{};
    ASSERT_EQ(CLSIDFromProgID(u"ZDde.ZarvoExtItf", &clsid), S_OK);
    IZarvoExtItfPtr itf;
    ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IZarvoExtItf,
                               reinterpret_cast<void**>(&itf.GetInterfacePtr())),
              S_OK);
    dcs::testkit::TempDir dir;
    const std::string ini = modtest::WriteModuleIni(dir.Path(), "[ZDDE]", "TimeOut=1000\n");
    EXPECT_EQ(modtest::StartModule(itf, modtest::StartArray(1033, 0, ini)), ITF_INIT);
    const std::string kTitle = "Zarvo DDE Interface Module", kTabs = "Topics;Links;";

    {
        SCOPED_TRACE("called on the application's thread, over the module list");
        QDialog list;
        list.setModal(true);
        list.show();
        tagSeenDdeSheet seen;
        QTimer closer;
        // ShowInfo blocks this thread in the sheet's own event loop, so only an event handled
        // there, such as this timer's, can close the sheet.
        QObject::connect(&closer, &QTimer::timeout, [&seen] { CloseOpenDdeSheet(seen); });
        closer.start(10);
        EXPECT_EQ(itf->ShowInfo(0), S_OK);
        closer.stop();
        EXPECT_EQ(seen.title, kTitle);
        EXPECT_EQ(seen.tabs, kTabs);
        // The sheet takes the modal widget active at the call as its parent, here the list.
        EXPECT_EQ(seen.parent, &list);
    }
    {
        SCOPED_TRACE("called from another thread: waits for the sheet shown on the application's thread");
        tagSeenDdeSheet seen;
        bool closed = false;
        QTimer closer;
        // Once closed is true the helper is not called again, so seen.tabs cannot be appended to
        // twice.
        QObject::connect(&closer, &QTimer::timeout, [&] { closed = closed || CloseOpenDdeSheet(seen); });
        closer.start(10);
        // The flag is atomic because this thread polls it while the caller runs; hr is a plain
        // variable, read only after join().
        std::atomic<bool> returned{false};
        HRESULT hr = E_FAIL;
        std::thread caller([&] {
            hr = itf->ShowInfo(0);
            returned = true;
        });
        QElapsedTimer clock;
        clock.start();
        // The caller's ShowInfo posts the sheet to this thread and waits, so events must be
        // processed here for the sheet to open, for the timer to close it and for the call to
        // return.
        while (!returned && clock.elapsed() < 3000)
            QApplication::processEvents(QEventLoop::AllEvents, 10);
        closer.stop();
        caller.join();
        EXPECT_TRUE(closed);
        EXPECT_EQ(hr, S_OK);
        EXPECT_EQ(seen.title, kTitle);
        EXPECT_EQ(seen.tabs, kTabs);
    }
    itf->Stop(0);
    itf->Terminate();
}

} // namespace
