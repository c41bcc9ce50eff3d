// A program with windows for the tests of the desktop's window list: a window with the title and
// class given on the command line and an untitled one, both shown (offscreen without a display).
// It ends when its titled window is closed or destroyed, when a WM_QUIT reaches it, or after a
// minute at the latest.
//   wininfo_test_window TITLE CLASS [ignore-close]
// ignore-close: the titled window ignores WM_CLOSE (and the close box).
#include "platform/ui/Dialog.h"
#include "platform/ui/qt/QtView.h"

#include <QTimer>

#include <cstring>
#include <string>

namespace
{

class TestWindow : public CDialog
{
  public:
    TestWindow(dcs::ui::DialogTemplate tmpl, bool ignoreClose, bool endsProgram)
        : CDialog(std::move(tmpl)), ignoreClose_(ignoreClose), endsProgram_(endsProgram)
    {
    }
    void OnClose() override
    {
        if (!ignoreClose_) DestroyWindow();
    }
    void OnCancel() override { OnClose(); }
    void OnDestroy() override
    {
        if (endsProgram_) dcs::ui::qt::QuitMessageLoop(0);
    }

  private:
    bool ignoreClose_;
    bool endsProgram_;
};

dcs::ui::DialogTemplate Template(const std::string& caption, const std::string& className)
{
    dcs::ui::DialogTemplate t;
    t.caption = caption;
    t.className = className;
    t.cx = 120;
    t.cy = 40;
    t.style |= WS_VISIBLE;
    return t;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3) return 2;
    const bool ignoreClose = argc > 3 && std::strcmp(argv[3], "ignore-close") == 0;
    dcs::ui::qt::EnsureApplication();
    TestWindow titled(Template(argv[1], argv[2]), ignoreClose, true);
    TestWindow untitled(Template("", "Untitled"), false, false);
    if (!titled.Create() || !untitled.Create()) return 3;
    QTimer::singleShot(60000, [] { dcs::ui::qt::QuitMessageLoop(4); });
    return dcs::ui::qt::RunMessageLoop();
}
