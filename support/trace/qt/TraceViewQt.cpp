/*
 * Connects the trace window's logic in CMainWin to Qt widgets: a scroll bar laid over the
 * place-holder control, the scrolling keys and a PNG picture. The logic owns the scroll position
 * and reports it to the bar through its scroll listener; what the user does on the bar goes back
 * as OnVScroll codes. Keys take a path of their own, through an event filter into KeyboardScroll.
 * The window's handles must exist before AttachView looks them up, and win must outlive the
 * widgets, since the filter and the bar's handlers refer to it directly.
 */
#include "support/trace/qt/TraceViewQt.h"

#include "platform/ui/qt/QtView.h"
#include "support/trace/MainWin.h"

#include <QApplication>
#include <QEvent>
#include <QKeyEvent>
#include <QPixmap>
#include <QPointer>
#include <QScrollBar>
#include <QSignalBlocker>

namespace dcs::traceview::qt
{
namespace
{

// Keeps the scroll bar on its place holder and hands the window's keys to the logic.
class ViewFilter : public QObject
{
  public:
    // As a child of window the filter is deleted with it. The QPointers turn null when their
    // widget goes first; win has no such guard.
    ViewFilter(CMainWin& win, QWidget* window, QWidget* holder, QScrollBar* bar)
        : QObject(window), m_win(win), m_window(window), m_holder(holder), m_bar(bar)
    {
    }

  protected:
    bool eventFilter(QObject* watched, QEvent* e) override
    {
        if (watched == m_holder && (e->type() == QEvent::Resize || e->type() == QEvent::Show)) {
            if (m_bar != nullptr && m_holder != nullptr) m_bar->setGeometry(m_holder->rect());
        } else if (e->type() == QEvent::KeyPress && m_window != nullptr) {
            // A key goes first to the window's focus widget; one the widget leaves goes on to its
            // parents as the same event: it scrolls once, when it reaches its first receiver.
            QWidget* first = m_window->focusWidget() != nullptr ? m_window->focusWidget() : m_window.data();
            if (watched == first) {
                const UINT vk = VirtualKey(static_cast<QKeyEvent*>(e)->key());
                if (vk != 0) m_win.KeyboardScroll(vk);
            }
        }
        return false; // the key still goes on to the widget
    }

  private:
    // Returns 0 for a key that does not scroll, which the caller skips.
    static UINT VirtualKey(int key)
    {
        switch (key) {
        case Qt::Key_PageUp:
            return CMainWin::VK_PRIOR;
        case Qt::Key_PageDown:
            return CMainWin::VK_NEXT;
        case Qt::Key_End:
            return CMainWin::VK_END;
        case Qt::Key_Home:
            return CMainWin::VK_HOME;
        case Qt::Key_Up:
            return CMainWin::VK_UP;
        case Qt::Key_Down:
            return CMainWin::VK_DOWN;
        default:
            return 0;
        }
    }

    CMainWin& m_win;
    QPointer<QWidget> m_window;
    QPointer<QWidget> m_holder;
    QPointer<QScrollBar> m_bar;
};

} // namespace

void AttachView(CMainWin& win)
{
    auto* dlg = dcs::ui::qt::QtWindow::FromHandleQt(win.m_hWnd);
    auto* holderWin = dcs::ui::qt::QtWindow::FromHandleQt(win.GetDlgItem(CMainWin::IDC_VSCROLL));
    if (dlg == nullptr || holderWin == nullptr || dlg->Widget() == nullptr || holderWin->Widget() == nullptr) return;
    QWidget* window = dlg->Widget();
    QWidget* holder = holderWin->Widget();
    window->setWindowIcon(dcs::ui::qt::IconResource(CMainWin::IDI_MAIN));

    auto* bar = new QScrollBar(Qt::Vertical, holder);
    bar->setGeometry(holder->rect());
    // If a click gave the bar the focus, Qt's own key handling would move it in addition to
    // KeyboardScroll.
    bar->setFocusPolicy(Qt::NoFocus);
    bar->show();
    // The listener is kept by win and may be called after the bar was destroyed with its window.
    QPointer<QScrollBar> guarded(bar);
    win.SetScrollListener([guarded](int nPos, int nMax, int nPage) {
        if (guarded == nullptr) return;
        const QSignalBlocker block(guarded.data());
        // The range goes before the value because setValue clamps to it: when 40 lines become 41,
        // a value of 41 set first would stay at 40.
        guarded->setRange(0, nMax);
        guarded->setPageStep(std::max(nPage, 1));
        guarded->setValue(nPos);
    });
    CMainWin* logic = &win;
    QObject::connect(bar, &QScrollBar::actionTriggered, bar, [logic, guarded](int action) {
        UINT code = CMainWin::SB_ENDSCROLL;
        switch (action) {
        case QAbstractSlider::SliderSingleStepAdd:
            code = CMainWin::SB_LINEDOWN;
            break;
        case QAbstractSlider::SliderSingleStepSub:
            code = CMainWin::SB_LINEUP;
            break;
        case QAbstractSlider::SliderPageStepAdd:
            code = CMainWin::SB_PAGEDOWN;
            break;
        case QAbstractSlider::SliderPageStepSub:
            code = CMainWin::SB_PAGEUP;
            break;
        case QAbstractSlider::SliderToMinimum:
            code = CMainWin::SB_TOP;
            break;
        case QAbstractSlider::SliderToMaximum:
            code = CMainWin::SB_BOTTOM;
            break;
        default:
            return; // dragging: the view follows when the thumb is let go
        }
        // The logic decides the position; the bar shows it afterwards.
        QMetaObject::invokeMethod(
            guarded.data(), [logic, code] { logic->OnVScroll(code, 0); }, Qt::QueuedConnection);
    });
    QObject::connect(bar, &QScrollBar::sliderReleased, bar,
                     [logic, guarded] { logic->OnVScroll(CMainWin::SB_THUMBPOSITION, guarded->sliderPosition()); });

    auto* filter = new ViewFilter(win, window, holder, bar);
    holder->installEventFilter(filter);
    // On the application the filter also sees keys sent to the window's child controls. The
    // holder's events then arrive twice, which merely sets the same geometry again.
    qApp->installEventFilter(filter);
}

bool SaveScreenshot(CMainWin& win, const char* pszFile)
{
    auto* dlg = dcs::ui::qt::QtWindow::FromHandleQt(win.m_hWnd);
    if (dlg == nullptr || dlg->Widget() == nullptr) return false;
    // The format is given, so the file name's extension does not matter.
    return dlg->Widget()->grab().save(QString::fromUtf8(pszFile), "PNG");
}

} // namespace dcs::traceview::qt
