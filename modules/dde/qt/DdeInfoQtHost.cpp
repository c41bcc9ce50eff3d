#include "modules/dde/qt/DdeInfoQtHost.h"

#include "modules/dde/qt/DdeInfoView.h"

#include <QApplication>
#include <QEvent>
#include <QThread>

#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>

namespace
{

// A display as the programs' Qt view decides it: DISPLAY, WAYLAND_DISPLAY or QT_QPA_PLATFORM set.
bool DdeInfoDisplayWanted()
{
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') return true;
    }
    return false;
}

// A call that travels to the application's thread as a posted event.
class CDdeInfoCallEvent : public QEvent
{
  public:
    explicit CDdeInfoCallEvent(std::function<void()> fn) : QEvent(QEvent::User), m_fn(std::move(fn)) {}
    void Run() { m_fn(); }

  private:
    std::function<void()> m_fn;
};

class CDdeInfoCallReceiver : public QObject
{
  public:
    bool event(QEvent* e) override
    {
        if (e->type() != QEvent::User) return QObject::event(e);
        static_cast<CDdeInfoCallEvent*>(e)->Run();
        return true;
    }
};

void PostToDdeInfoThread(QCoreApplication& app, std::function<void()> fn)
{
    static std::mutex lock;
    static CDdeInfoCallReceiver* receiver = nullptr; // lives as long as the process
    static QThread* thread = nullptr;
    std::lock_guard<std::mutex> guard(lock);
    if (receiver == nullptr || thread != app.thread()) {
        receiver = new CDdeInfoCallReceiver;
        thread = app.thread();
        receiver->moveToThread(thread);
    }
    QCoreApplication::postEvent(receiver, new CDdeInfoCallEvent(std::move(fn)));
}

void ExecDdeInfoView(const CDdeInfoSheet& sheet, CDlgTopic& topics, CDlgLinks& links)
{
    CDdeInfoView view(sheet, topics, links, QApplication::activeModalWidget());
    view.exec();
}

} // namespace

bool ShowDdeInfoViewOnQt(const CDdeInfoSheet& sheet, CDlgTopic& topics, CDlgLinks& links)
{
    QApplication* app = qobject_cast<QApplication*>(QCoreApplication::instance());
    if (app == nullptr || !DdeInfoDisplayWanted()) return false;
    if (QThread::currentThread() == app->thread()) {
        ExecDdeInfoView(sheet, topics, links);
        return true;
    }
    // The promise is kept by the call: a call dropped with an ending application releases the
    // wait as well (broken promise).
    auto closed = std::make_shared<std::promise<void>>();
    std::future<void> done = closed->get_future();
    PostToDdeInfoThread(*app, [closed, &sheet, &topics, &links] {
        ExecDdeInfoView(sheet, topics, links);
        closed->set_value();
    });
    closed.reset();
    done.wait();
    return true;
}

void InstallDdeInfoQtHost()
{
    SetDdeInfoViewHost(&ShowDdeInfoViewOnQt);
}
