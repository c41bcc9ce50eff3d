/*
 * Keeps a message queue for each thread and a process-wide table of message windows, and builds
 * the Win32 message calls on the two. Other threads put messages and calls into a queue under its
 * lock and then wake the owner; only the owning thread takes them out, in Retrieve or while it
 * waits for an answer in SendAndWait. Retrieve serves sent items first, then posted messages, the
 * quit flag and due timers. DispatchMessage hands the result to a window procedure, a timer
 * procedure or a registered thread handler. No queue or table lock is held while such a procedure
 * runs, so it may call back into these functions.
 */
#include "platform/win/Messages.h"
#include "platform/win/Desktop.h"
#include "platform/win/MessagePump.h"

#include "platform/oleaut/Clock.h"
#include "platform/win/Handle.h"
#include "platform/win/Threads.h"
#include "platform/win/Timers.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

namespace dcs::win
{

namespace
{

using Clock = std::chrono::steady_clock;

// A posted queue holds at most this many messages: a thread that stopped reading its queue
// makes its posters fail instead of eating the memory.
constexpr std::size_t kPostQuota = 1000000;

// A message sent from another thread (SendMessage) or a thread call; run by the receiver
// while it reads its queue.
struct SentItem {
    std::function<void()> call; // a thread call, or empty for a window message
    HWND hwnd = nullptr;
    UINT msg = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
    // Written by the receiver before Complete takes the sender's lock to set done, so the sender
    // may read it without a lock once it has seen done.
    LRESULT result = 0;
    std::shared_ptr<MessageQueue> replyTo; // the waiting sender's queue, or nullptr
    // Guarded by replyTo's lock.
    bool done = false;
    // Set when the receiving thread ended first or the call was left by an exception. A window
    // that has gone is not a failure: the sender then gets result 0.
    bool failed = false;
};

// One SetTimer registration, kept in the queue of the thread that serves it. Nothing is queued
// when it comes due; Retrieve makes the WM_TIMER message when the owner reads, so a slow reader
// never piles them up.
struct Timer {
    HWND hwnd;
    UINT_PTR id;
    UINT interval;
    TIMERPROC proc;
    Clock::time_point due;
};

// The window and message range a reader asks for. A null hwnd accepts messages for windows and for
// the thread alike, while HWND_THREAD_ONLY accepts only those without a window.
struct Filter {
    HWND hwnd;
    UINT min;
    UINT max;

    // Both ends are inclusive, and 0..0 means no limit: {0, 0} takes WM_TIMER, {WM_TIMER,
    // WM_TIMER} takes nothing else.
    bool MatchesRange(UINT msg) const { return (min == 0 && max == 0) || (msg >= min && msg <= max); }
    bool MatchesWindow(HWND h) const
    {
        if (hwnd == nullptr) return true;
        if (hwnd == HWND_THREAD_ONLY) return h == nullptr;
        return h == hwnd;
    }
    bool Matches(const MSG& m) const
    {
        // A posted WM_QUIT passes every filter, so a loop that reads for one window or range still
        // learns that it must end.
        if (m.message == WM_QUIT) return true;
        return MatchesRange(m.message) && MatchesWindow(m.hwnd);
    }
};

// Handed out as shared_ptr, so a caller that has found a window can go on using the record after
// another call took it out of the table. hwnd, owner and name are set before the window is
// published and do not change after; proc and userData are atomic because SetWindowLongPtr does
// not check which thread calls it.
struct Window {
    HWND hwnd = nullptr;
    DWORD owner = 0;
    std::string name;
    std::atomic<WNDPROC> proc{nullptr};
    std::atomic<LONG_PTR> userData{0};
};

// Handles are numbers from a counter, not addresses, so a stale or made-up HWND is merely not
// found and is never dereferenced. The counter moves on by 2, which makes the first handle
// 0x10002, and a destroyed window's number is not given out again.
struct WindowTable {
    std::mutex lock;
    std::unordered_map<std::uintptr_t, std::shared_ptr<Window>> windows;
    std::uintptr_t last = 0x10000;
};

WindowTable& Windows()
{
    static WindowTable* t = new WindowTable; // never destroyed: threads may end during exit
    return *t;
}

// Copies the shared_ptr under the table lock and returns with the lock released. The window may
// therefore leave the table at any moment after this; the caller holds a valid record, not a
// promise that the handle still exists.
std::shared_ptr<Window> FindWindow(HWND h)
{
    if (h == nullptr) return nullptr;
    WindowTable& t = Windows();
    std::lock_guard<std::mutex> lock(t.lock);
    auto it = t.windows.find(reinterpret_cast<std::uintptr_t>(h));
    return it == t.windows.end() ? nullptr : it->second;
}

std::atomic<UINT_PTR> g_lastThreadTimerId{0};

// The layers' own thread messages (SetThreadMessageHandler): read on every dispatch of a
// thread message, so the slots are atomics and a slot once taken keeps its number.
constexpr std::size_t kHandlerSlots = 16;
std::atomic<UINT> g_handlerMessage[kHandlerSlots];
std::atomic<ThreadMessageHandler> g_handler[kHandlerSlots];
std::mutex g_handlerLock;

// Takes no lock. The acquire load of the handler pairs with the release store in
// SetThreadMessageHandler, so whoever sees a handler also sees the message number stored before
// it, which is why that second load can be relaxed.
ThreadMessageHandler FindThreadMessageHandler(UINT message)
{
    for (std::size_t i = 0; i < kHandlerSlots; ++i) {
        const ThreadMessageHandler h = g_handler[i].load(std::memory_order_acquire);
        if (h && g_handlerMessage[i].load(std::memory_order_relaxed) == message) return h;
    }
    return nullptr;
}

} // namespace

// Registers, replaces or (with a null handler) removes the handler of one thread message. Removing
// keeps the slot's message number, so the same message finds its slot again later. Slots are thus
// used up by distinct messages: after 16 of them a new one gets false, even if some have no
// handler now. WM_NULL is refused because it marks a free slot.
bool SetThreadMessageHandler(UINT message, ThreadMessageHandler handler)
{
    if (message == WM_NULL) return false;
    std::lock_guard<std::mutex> lock(g_handlerLock);
    for (std::size_t i = 0; i < kHandlerSlots; ++i)
        if (g_handlerMessage[i].load() == message) {
            g_handler[i].store(handler, std::memory_order_release);
            return true;
        }
    // Removing a handler that was never set succeeds without using up a slot.
    if (!handler) return true;
    for (std::size_t i = 0; i < kHandlerSlots; ++i)
        if (g_handlerMessage[i].load() == WM_NULL) {
            // The number must go in before the handler: a reader that found the handler first
            // could compare it with the old number and miss the message.
            g_handlerMessage[i].store(message, std::memory_order_relaxed);
            g_handler[i].store(handler, std::memory_order_release);
            return true;
        }
    return false;
}

// The lock guards all but owner_ and inMsgWait_. Others hold the queue by shared_ptr and may still
// have it after its thread ended; alive_ then turns their posts away.
class MessageQueue
{
  public:
    explicit MessageQueue(DWORD owner) : owner_(owner) {}

    const DWORD owner_;
    std::mutex lock_;
    std::condition_variable cv_; // only the owner waits on it
    std::deque<MSG> posted_;
    std::deque<std::shared_ptr<SentItem>> sent_;
    std::vector<Timer> timers_;
    bool quit_ = false;
    int quitCode_ = 0;
    // Cleared once, by OnThreadEnded, under the same lock under which posts are added, so nothing
    // can be queued after the final clean-up.
    bool alive_ = true;
    bool sleeping_ = false;              // the owner waits on cv_
    std::atomic<bool> inMsgWait_{false}; // the owner waits in MsgWaitForMultipleObjects

    // Wakes the owner after something was queued (call without the lock).
    void Wake(bool sleeping)
    {
        if (sleeping) cv_.notify_one();
        if (inMsgWait_.load()) KernelObject::SetStateChanged();
    }

    // Returns a Win32 error code rather than setting the last error, so that PostMessage and
    // PostThreadMessage can each report it in their own terms.
    DWORD Post(const MSG& m)
    {
        bool sleeping;
        {
            std::lock_guard<std::mutex> lock(lock_);
            if (!alive_) return ERROR_INVALID_THREAD_ID;
            if (posted_.size() >= kPostQuota) return ERROR_NOT_ENOUGH_QUOTA;
            posted_.push_back(m);
            // Read under the lock: the owner sets sleeping_ and starts to wait without letting go
            // of the lock in between, so either it is seen asleep here and gets notified, or it
            // will find the new message before it sleeps.
            sleeping = sleeping_;
        }
        Wake(sleeping);
        return ERROR_SUCCESS;
    }

    // Sent items have a queue of their own and no quota. False means that the owner has ended and
    // the item will never run.
    bool PostSent(std::shared_ptr<SentItem> item)
    {
        bool sleeping;
        {
            std::lock_guard<std::mutex> lock(lock_);
            if (!alive_) return false;
            sent_.push_back(std::move(item));
            sleeping = sleeping_;
        }
        Wake(sleeping);
        return true;
    }

    // A due timer matching the filter (lock held).
    Timer* DueTimerLocked(const Filter& f, Clock::time_point now)
    {
        if (!f.MatchesRange(WM_TIMER)) return nullptr;
        for (Timer& t : timers_)
            if (t.due <= now && f.MatchesWindow(t.hwnd)) return &t;
        return nullptr;
    }

    // The earliest due time among the timers the filter accepts, which may already lie in the
    // past; empty when there is none, and the caller may then wait without a time limit.
    std::optional<Clock::time_point> NextTimerLocked(const Filter& f) const
    {
        std::optional<Clock::time_point> next;
        if (!f.MatchesRange(WM_TIMER)) return next;
        for (const Timer& t : timers_)
            if (f.MatchesWindow(t.hwnd) && (!next || t.due < *next)) next = t.due;
        return next;
    }

    // Answers for the wake mask without taking anything out. A pending quit counts as a posted
    // message, since Retrieve would return it as one.
    bool HasInputLocked(DWORD mask)
    {
        if ((mask & QS_SENDMESSAGE) && !sent_.empty()) return true;
        if ((mask & (QS_POSTMESSAGE | QS_ALLPOSTMESSAGE)) && (!posted_.empty() || quit_)) return true;
        if (mask & QS_TIMER) {
            const Filter all{nullptr, 0, 0};
            if (DueTimerLocked(all, Clock::now())) return true;
        }
        return false;
    }
};

namespace
{

// Answers the waiting sender. done and failed change under the lock of the sender's queue, the one
// its wait loop holds while testing done, so the wake-up cannot fall between test and wait. Items
// without replyTo (PostThreadCall) need no answer.
void Complete(SentItem& item, bool failed)
{
    if (!item.replyTo) return;
    {
        std::lock_guard<std::mutex> lock(item.replyTo->lock_);
        item.done = true;
        item.failed = failed;
    }
    item.replyTo->cv_.notify_all();
}

LRESULT CallWindowProcOf(const std::shared_ptr<Window>& w, UINT msg, WPARAM wParam, LPARAM lParam)
{
    WNDPROC proc = w->proc.load();
    return proc ? proc(w->hwnd, msg, wParam, lParam) : 0;
}

// Runs a sent item on the receiving thread and answers the sender.
void RunSent(SentItem& item)
{
    // Answers from its destructor, so the sender is released even if the call leaves by an
    // exception; ran is then still false and the item counts as failed.
    struct Answer {
        SentItem& item;
        bool ran = false;
        ~Answer() { Complete(item, !ran); }
    } answer{item};
    if (item.call) {
        item.call();
    } else {
        std::shared_ptr<Window> w = FindWindow(item.hwnd);
        // The window is looked up again here because it may have been destroyed while the item was
        // queued; the procedure is then skipped and result stays 0.
        if (w && w->owner == GetCurrentThreadId())
            item.result = CallWindowProcOf(w, item.msg, item.wParam, item.lParam);
    }
    answer.ran = true;
}

// Reads the calling thread's queue. Sent items are run (not returned). With wait set, blocks
// until a message matches; otherwise answers false when none does.
bool Retrieve(MessageQueue& q, MSG* out, const Filter& f, bool remove, bool wait)
{
    std::unique_lock<std::mutex> lock(q.lock_);
    for (;;) {
        if (!q.sent_.empty()) {
            std::shared_ptr<SentItem> item = std::move(q.sent_.front());
            q.sent_.pop_front();
            // The lock is released for the call, which may post, send or read this very queue. The
            // queue can look quite different afterwards, so the loop starts over instead of going
            // on with what it knew.
            lock.unlock();
            RunSent(*item);
            lock.lock();
            continue;
        }
        // Takes the oldest message that matches; those passed over stay in the queue in their
        // order.
        for (auto it = q.posted_.begin(); it != q.posted_.end(); ++it) {
            if (!f.Matches(*it)) continue;
            *out = *it;
            if (remove) q.posted_.erase(it);
            return true;
        }
        // Comes after the posted messages, so those that match are delivered before the quit. The
        // filter is not asked, and reading without remove leaves the flag set for the next call.
        if (q.quit_) {
            *out = MSG{nullptr, WM_QUIT, static_cast<WPARAM>(q.quitCode_), 0, GetTickCount(), {0, 0}};
            if (remove) q.quit_ = false;
            return true;
        }
        const Clock::time_point now = Clock::now();
        if (Timer* t = q.DueTimerLocked(f, now)) {
            *out = MSG{t->hwnd, WM_TIMER, t->id, reinterpret_cast<LPARAM>(t->proc), GetTickCount(), {0, 0}};
            if (remove) {
                // The next period after now, on the timer's own grid.
                const auto period = std::chrono::milliseconds(t->interval);
                const auto late = now - t->due;
                // Ticks missed meanwhile merge into this one message. With a period of 100 ms, due
                // at 1000 and read at 1250, late is 250, so due moves by 100 * (250 / 100 + 1) =
                // 300 to 1300. The division needs a period above zero, which the clamp in SetTimer
                // provides.
                t->due += period * (late / period + 1);
            }
            return true;
        }
        if (!wait) return false;
        // A timer coming due notifies nobody, so the wait itself has to end at the next one the
        // filter accepts. Waking early or for a message that does not match does no harm: the loop
        // looks at everything again.
        const std::optional<Clock::time_point> next = q.NextTimerLocked(f);
        q.sleeping_ = true;
        if (next)
            q.cv_.wait_until(lock, *next);
        else
            q.cv_.wait(lock);
        q.sleeping_ = false;
    }
}

// Queues a sent item to target and waits for its answer, serving items sent to the caller.
bool SendAndWait(const std::shared_ptr<MessageQueue>& target, const std::shared_ptr<SentItem>& item)
{
    std::shared_ptr<MessageQueue> self = detail::CurrentQueue(true);
    if (!self) return false;
    // Must be set before the item is queued, as the receiver may run and answer it at once.
    item->replyTo = self;
    if (!target->PostSent(item)) return false;
    std::unique_lock<std::mutex> lock(self->lock_);
    // done is tested before each wait. An item run below may itself send and wait on the same cv_
    // and use up the notification meant for this one, but the flag remains.
    while (!item->done) {
        if (!self->sent_.empty()) {
            std::shared_ptr<SentItem> incoming = std::move(self->sent_.front());
            self->sent_.pop_front();
            lock.unlock();
            RunSent(*incoming);
            lock.lock();
            continue;
        }
        self->sleeping_ = true;
        self->cv_.wait(lock);
        self->sleeping_ = false;
    }
    return !item->failed;
}

// The queue that serves a window: its owner's.
std::shared_ptr<MessageQueue> QueueOfThread(DWORD threadId)
{
    if (threadId == GetCurrentThreadId()) return detail::CurrentQueue(true);
    return detail::FindQueue(threadId);
}

// A filter naming an unknown window is refused up front; no message would match it and GetMessage
// could wait without end.
bool ValidFilter(HWND h)
{
    return h == nullptr || h == HWND_THREAD_ONLY || FindWindow(h) != nullptr;
}

} // namespace

namespace detail
{

std::shared_ptr<MessageQueue> NewMessageQueue(DWORD ownerId)
{
    return std::make_shared<MessageQueue>(ownerId);
}

// Closes the queue of an ended thread and drops its windows, without calling their procedures.
// Senders still waiting on it are answered as failed; without that they would wait for ever.
void OnThreadEnded(DWORD threadId, const std::shared_ptr<MessageQueue>& queue)
{
    if (queue) {
        std::deque<std::shared_ptr<SentItem>> pending;
        {
            std::lock_guard<std::mutex> lock(queue->lock_);
            queue->alive_ = false;
            // Moved out so that Complete, which locks the sender's queue, runs without this lock.
            // Two threads ending or sending at once thus never hold one queue lock while asking
            // for another.
            pending.swap(queue->sent_);
            queue->posted_.clear();
            queue->timers_.clear();
        }
        for (auto& item : pending)
            Complete(*item, true);
    }
    WindowTable& t = Windows();
    std::lock_guard<std::mutex> lock(t.lock);
    for (auto it = t.windows.begin(); it != t.windows.end();) {
        if (it->second->owner == threadId)
            it = t.windows.erase(it);
        else
            ++it;
    }
}

} // namespace detail

// The window belongs to the calling thread, which from then on has to read its queue for messages
// from other threads to be handled.
HWND CreateMessageWindow(WNDPROC proc, const std::string& name, LONG_PTR userData)
{
    std::shared_ptr<MessageQueue> q = detail::CurrentQueue(true);
    if (!q) {
        SetLastError(ERROR_INVALID_THREAD_ID);
        return nullptr;
    }
    auto w = std::make_shared<Window>();
    w->owner = GetCurrentThreadId();
    w->name = name;
    w->proc.store(proc);
    w->userData.store(userData);
    {
        WindowTable& t = Windows();
        std::lock_guard<std::mutex> lock(t.lock);
        t.last += 2;
        w->hwnd = reinterpret_cast<HWND>(t.last);
        t.windows.emplace(t.last, w);
    }
    // Called after the window is in the table, so the procedure can already use its handle. An
    // answer of -1 refuses the creation: the window is taken out again, with no WM_DESTROY.
    if (CallWindowProcOf(w, WM_CREATE, 0, 0) == -1) {
        WindowTable& t = Windows();
        std::lock_guard<std::mutex> lock(t.lock);
        t.windows.erase(reinterpret_cast<std::uintptr_t>(w->hwnd));
        return nullptr;
    }
    return w->hwnd;
}

bool EnsureMessageQueue()
{
    return detail::CurrentQueue(true) != nullptr;
}

bool HasMessageQueue(DWORD threadId)
{
    return QueueOfThread(threadId) != nullptr;
}

// Runs fn on the given thread and returns when it is done; for the calling thread that is a plain
// call, since queueing to itself and waiting would gain nothing. The target has to reach its
// queue, by reading it or by waiting in a send.
bool SendThreadCall(DWORD threadId, std::function<void()> fn)
{
    if (threadId == GetCurrentThreadId()) {
        fn();
        return true;
    }
    std::shared_ptr<MessageQueue> q = detail::FindQueue(threadId);
    if (q) {
        auto item = std::make_shared<SentItem>();
        item->call = std::move(fn);
        if (SendAndWait(q, item)) return true;
    }
    SetLastError(ERROR_INVALID_THREAD_ID);
    return false;
}

// Serves the sent items only, including those that arrive meanwhile, and leaves posted messages
// and timers for the thread's own loop.
void RunSentToThisThread()
{
    std::shared_ptr<MessageQueue> q = detail::CurrentQueue(false);
    if (!q) return;
    std::unique_lock<std::mutex> lock(q->lock_);
    while (!q->sent_.empty()) {
        std::shared_ptr<SentItem> item = std::move(q->sent_.front());
        q->sent_.pop_front();
        lock.unlock();
        RunSent(*item);
        lock.lock();
    }
}

// Does not wait, and queues even for the calling thread, where SendThreadCall would run fn at
// once. fn runs later, so what it refers to must live until then; if the thread ends first it is
// dropped unrun.
bool PostThreadCall(DWORD threadId, std::function<void()> fn)
{
    std::shared_ptr<MessageQueue> q = QueueOfThread(threadId);
    if (q) {
        auto item = std::make_shared<SentItem>();
        item->call = std::move(fn);
        if (q->PostSent(std::move(item))) return true;
    }
    SetLastError(ERROR_INVALID_THREAD_ID);
    return false;
}

} // namespace dcs::win

using dcs::win::MessageQueue;

BOOL PostThreadMessage(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam)
{
    std::shared_ptr<MessageQueue> q = dcs::win::QueueOfThread(idThread);
    if (!q) {
        SetLastError(ERROR_INVALID_THREAD_ID);
        return FALSE;
    }
    const DWORD err = q->Post(MSG{nullptr, Msg, wParam, lParam, GetTickCount(), {0, 0}});
    if (err != ERROR_SUCCESS) {
        SetLastError(err);
        return FALSE;
    }
    return TRUE;
}

BOOL GetMessage(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax)
{
    if (!lpMsg || !dcs::win::ValidFilter(hWnd)) {
        SetLastError(lpMsg ? ERROR_INVALID_WINDOW_HANDLE : ERROR_INVALID_PARAMETER);
        return -1;
    }
    std::shared_ptr<MessageQueue> q = dcs::win::detail::CurrentQueue(true);
    if (!q) {
        SetLastError(ERROR_INVALID_THREAD_ID);
        return -1;
    }
    // The result can be ignored: with wait set, Retrieve returns only once it has filled *lpMsg.
    dcs::win::Retrieve(*q, lpMsg, {hWnd, wMsgFilterMin, wMsgFilterMax}, true, true);
    return lpMsg->message == WM_QUIT ? FALSE : TRUE;
}

BOOL PeekMessage(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg)
{
    if (!lpMsg || !dcs::win::ValidFilter(hWnd)) {
        SetLastError(lpMsg ? ERROR_INVALID_WINDOW_HANDLE : ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::shared_ptr<MessageQueue> q = dcs::win::detail::CurrentQueue(true);
    if (!q) return FALSE;
    return dcs::win::Retrieve(*q, lpMsg, {hWnd, wMsgFilterMin, wMsgFilterMax}, (wRemoveMsg & PM_REMOVE) != 0, false)
               ? TRUE
               : FALSE;
}

// Sets a flag instead of queueing a message, so the quota cannot stop it and a second call merely
// replaces the exit code. No wake-up is needed, as the caller is the queue's owner and so is not
// asleep.
void PostQuitMessage(int nExitCode)
{
    std::shared_ptr<MessageQueue> q = dcs::win::detail::CurrentQueue(true);
    if (!q) return;
    std::lock_guard<std::mutex> lock(q->lock_);
    q->quit_ = true;
    q->quitCode_ = nExitCode;
}

BOOL WaitMessage()
{
    std::shared_ptr<MessageQueue> q = dcs::win::detail::CurrentQueue(true);
    if (!q) return FALSE;
    MSG m;
    // Nothing is removed, so the message is still there for the next read. Sent items are run
    // during the wait but do not end it; a message already in the queue ends it at once.
    dcs::win::Retrieve(*q, &m, {nullptr, 0, 0}, false, true);
    return TRUE;
}

BOOL TranslateMessage(const MSG*)
{
    return FALSE;
}

LRESULT DispatchMessage(const MSG* lpMsg)
{
    if (!lpMsg) return 0;
    if (lpMsg->message == WM_TIMER && lpMsg->lParam != 0) {
        // Only a live timer's own procedure is called: a WM_TIMER posted with an arbitrary
        // lParam must not become a call through that value.
        std::shared_ptr<MessageQueue> q = dcs::win::detail::CurrentQueue(false);
        if (!q) return 0;
        TIMERPROC proc = nullptr;
        {
            std::lock_guard<std::mutex> lock(q->lock_);
            for (const auto& t : q->timers_)
                if (t.hwnd == lpMsg->hwnd && t.id == lpMsg->wParam && reinterpret_cast<LPARAM>(t.proc) == lpMsg->lParam)
                    proc = t.proc;
        }
        // Called after the lock is released, since the procedure may well call SetTimer or
        // KillTimer, which take it. If the timer was killed after its message was read, proc is
        // null and nothing happens.
        if (proc) proc(lpMsg->hwnd, WM_TIMER, lpMsg->wParam, GetTickCount());
        return 0;
    }
    // A message without a window goes to the handler registered for its number, if there is one;
    // otherwise it is dropped with result 0.
    if (lpMsg->hwnd == nullptr) {
        const dcs::win::ThreadMessageHandler handler = dcs::win::FindThreadMessageHandler(lpMsg->message);
        return handler ? handler(lpMsg->wParam, lpMsg->lParam) : 0;
    }
    std::shared_ptr<dcs::win::Window> w = dcs::win::FindWindow(lpMsg->hwnd);
    if (!w || w->owner != GetCurrentThreadId()) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    return dcs::win::CallWindowProcOf(w, lpMsg->message, lpMsg->wParam, lpMsg->lParam);
}

BOOL PostMessage(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam)
{
    if (hWnd == nullptr) return PostThreadMessage(GetCurrentThreadId(), Msg, wParam, lParam);
    std::shared_ptr<dcs::win::Window> w = dcs::win::FindWindow(hWnd);
    // A window of the desktop list: this process's or another's.
    if (!w && dcs::win::desktop::IsDesktopHandle(hWnd)) return dcs::win::desktop::Post(hWnd, Msg, wParam, lParam);
    std::shared_ptr<MessageQueue> q = w ? dcs::win::QueueOfThread(w->owner) : nullptr;
    if (!q) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    const DWORD err = q->Post(MSG{hWnd, Msg, wParam, lParam, GetTickCount(), {0, 0}});
    if (err != ERROR_SUCCESS) {
        // The caller named a window, not a thread, so an ended owner is reported as an invalid
        // window.
        SetLastError(err == ERROR_INVALID_THREAD_ID ? ERROR_INVALID_WINDOW_HANDLE : err);
        return FALSE;
    }
    return TRUE;
}

// On the window's own thread the procedure is called directly, ahead of everything queued; from
// another thread the call waits until the owner serves it. As 0 is also a possible answer, only
// the last error tells a failure apart.
LRESULT SendMessage(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam)
{
    std::shared_ptr<dcs::win::Window> w = dcs::win::FindWindow(hWnd);
    if (!w) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    if (w->owner == GetCurrentThreadId()) return dcs::win::CallWindowProcOf(w, Msg, wParam, lParam);
    std::shared_ptr<MessageQueue> q = dcs::win::detail::FindQueue(w->owner);
    if (q) {
        auto item = std::make_shared<dcs::win::SentItem>();
        item->hwnd = hWnd;
        item->msg = Msg;
        item->wParam = wParam;
        item->lParam = lParam;
        if (dcs::win::SendAndWait(q, item)) return item->result;
    }
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
}

LRESULT DefWindowProc(HWND hWnd, UINT Msg, WPARAM, LPARAM)
{
    if (Msg == WM_CLOSE) DestroyWindow(hWnd);
    return 0;
}

namespace dcs::win
{
namespace
{
std::atomic<BOOL (*)(HWND)> g_foreignIsWindow{nullptr};
std::atomic<BOOL (*)(HWND)> g_foreignDestroyWindow{nullptr};
} // namespace

void SetForeignWindowCalls(const ForeignWindowCalls& calls)
{
    g_foreignIsWindow = calls.isWindow;
    g_foreignDestroyWindow = calls.destroyWindow;
}
} // namespace dcs::win

// Asks this process's table first, then the foreign hook if one is set, then the desktop list.
BOOL IsWindow(HWND hWnd)
{
    if (dcs::win::FindWindow(hWnd)) return TRUE;
    auto* foreign = dcs::win::g_foreignIsWindow.load();
    if (foreign != nullptr && foreign(hWnd)) return TRUE;
    dcs::win::desktop::Entry entry;
    return dcs::win::desktop::Find(hWnd, entry) ? TRUE : FALSE;
}

// Only the owner thread may destroy a window. The handle leaves the table before WM_DESTROY is
// sent, so a nested call from the procedure cannot destroy it twice, and lookups by handle fail
// from then on; w keeps the record alive for the last two messages.
BOOL DestroyWindow(HWND hWnd)
{
    std::shared_ptr<dcs::win::Window> w = dcs::win::FindWindow(hWnd);
    if (!w) {
        if (auto* foreign = dcs::win::g_foreignDestroyWindow.load()) return foreign(hWnd);
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    if (w->owner != GetCurrentThreadId()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    {
        dcs::win::WindowTable& t = dcs::win::Windows();
        std::lock_guard<std::mutex> lock(t.lock);
        if (t.windows.erase(reinterpret_cast<std::uintptr_t>(hWnd)) == 0) return FALSE; // destroyed meanwhile
    }
    if (std::shared_ptr<MessageQueue> q = dcs::win::detail::CurrentQueue(false)) {
        std::lock_guard<std::mutex> lock(q->lock_);
        // Otherwise the window's timers would go on producing WM_TIMER messages for a handle that
        // no longer exists.
        std::erase_if(q->timers_, [&](const dcs::win::Timer& t) { return t.hwnd == hWnd; });
    }
    dcs::win::CallWindowProcOf(w, WM_DESTROY, 0, 0);
    dcs::win::CallWindowProcOf(w, WM_NCDESTROY, 0, 0);
    return TRUE;
}

DWORD GetWindowThreadProcessId(HWND hWnd, DWORD* lpdwProcessId)
{
    std::shared_ptr<dcs::win::Window> w = dcs::win::FindWindow(hWnd);
    if (!w) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    if (lpdwProcessId) *lpdwProcessId = static_cast<DWORD>(getpid());
    return w->owner;
}

LONG_PTR GetWindowLongPtr(HWND hWnd, int nIndex)
{
    std::shared_ptr<dcs::win::Window> w = dcs::win::FindWindow(hWnd);
    if (!w) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    if (nIndex == GWLP_USERDATA) return w->userData.load();
    if (nIndex == GWLP_WNDPROC) return reinterpret_cast<LONG_PTR>(w->proc.load());
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
}

LONG_PTR SetWindowLongPtr(HWND hWnd, int nIndex, LONG_PTR dwNewLong)
{
    std::shared_ptr<dcs::win::Window> w = dcs::win::FindWindow(hWnd);
    if (!w) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    if (nIndex == GWLP_USERDATA) return w->userData.exchange(dwNewLong);
    if (nIndex == GWLP_WNDPROC)
        return reinterpret_cast<LONG_PTR>(w->proc.exchange(reinterpret_cast<WNDPROC>(dwNewLong)));
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
}

UINT_PTR SetTimer(HWND hWnd, UINT_PTR nIDEvent, UINT uElapse, TIMERPROC lpTimerFunc)
{
    std::shared_ptr<MessageQueue> q;
    if (hWnd == nullptr) {
        q = dcs::win::detail::CurrentQueue(true);
    } else {
        std::shared_ptr<dcs::win::Window> w = dcs::win::FindWindow(hWnd);
        if (w) q = dcs::win::QueueOfThread(w->owner);
        if (!q) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return 0;
        }
    }
    if (!q) return 0;
    uElapse = std::clamp(static_cast<UINT>(dcs::clock::PacingMs(uElapse)), USER_TIMER_MINIMUM, USER_TIMER_MAXIMUM);
    const auto due = dcs::win::Clock::now() + std::chrono::milliseconds(uElapse);
    std::lock_guard<std::mutex> lock(q->lock_);
    for (auto& t : q->timers_) {
        // Setting a timer again under the same window and id changes it in place and starts its
        // period anew. Without a window, id 0 always asks for a new timer.
        if (t.hwnd == hWnd && t.id == nIDEvent && (hWnd != nullptr || nIDEvent != 0)) {
            t.interval = uElapse;
            t.proc = lpTimerFunc;
            t.due = due;
            return hWnd ? (nIDEvent ? nIDEvent : 1) : nIDEvent;
        }
    }
    UINT_PTR id = nIDEvent;
    // A thread timer that was not found gets a number from the process-wide counter, whatever id
    // was asked for; the caller has to keep the returned one for KillTimer. Zero is skipped on
    // wrap-around because it means failure.
    if (hWnd == nullptr) {
        do {
            id = ++dcs::win::g_lastThreadTimerId;
        } while (id == 0);
    }
    q->timers_.push_back({hWnd, id, uElapse, lpTimerFunc, due});
    return hWnd ? (id ? id : 1) : id;
}

BOOL KillTimer(HWND hWnd, UINT_PTR uIDEvent)
{
    std::shared_ptr<MessageQueue> q;
    if (hWnd == nullptr) {
        q = dcs::win::detail::CurrentQueue(false);
    } else {
        std::shared_ptr<dcs::win::Window> w = dcs::win::FindWindow(hWnd);
        if (!w) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        q = dcs::win::QueueOfThread(w->owner);
    }
    if (q) {
        std::lock_guard<std::mutex> lock(q->lock_);
        if (std::erase_if(q->timers_, [&](const dcs::win::Timer& t) { return t.hwnd == hWnd && t.id == uIDEvent; }) > 0)
            return TRUE;
    }
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
}

DWORD MsgWaitForMultipleObjectsEx(DWORD nCount, const HANDLE* pHandles, DWORD dwMilliseconds, DWORD dwWakeMask,
                                  DWORD dwFlags)
{
    std::shared_ptr<MessageQueue> q = dcs::win::detail::CurrentQueue(true);
    if (!q) {
        SetLastError(ERROR_INVALID_THREAD_ID);
        return WAIT_FAILED;
    }
    const BOOL waitAll = (dwFlags & MWMO_WAITALL) ? TRUE : FALSE;
    dwMilliseconds = dcs::clock::RealWaitMs(dwMilliseconds);
    const auto start = dcs::win::Clock::now();
    // Set before the first look at the queue. A poster queues first and reads this flag after, so
    // it either sees the flag and signals, or its message is there when hasInput looks.
    q->inMsgWait_.store(true);
    auto hasInput = [&] {
        std::lock_guard<std::mutex> lock(q->lock_);
        return q->HasInputLocked(dwWakeMask);
    };
    DWORD result;
    for (;;) {
        // Bounded by the next timer, whose coming due no poster announces.
        DWORD slice = dwMilliseconds;
        if (dwWakeMask & QS_TIMER) {
            std::optional<dcs::win::Clock::time_point> next;
            {
                std::lock_guard<std::mutex> lock(q->lock_);
                next = q->NextTimerLocked({nullptr, 0, 0});
            }
            if (next) {
                const auto toNext =
                    std::chrono::ceil<std::chrono::milliseconds>(*next - dcs::win::Clock::now()).count();
                const DWORD ms = toNext <= 0 ? 0 : static_cast<DWORD>(std::min<long long>(toNext, 0x7FFFFFFF));
                if (dwMilliseconds == INFINITE || ms < slice) slice = ms;
            }
        }
        if (dwMilliseconds != INFINITE) {
            const auto spent =
                std::chrono::duration_cast<std::chrono::milliseconds>(dcs::win::Clock::now() - start).count();
            const DWORD left = spent >= dwMilliseconds ? 0 : dwMilliseconds - static_cast<DWORD>(spent);
            // The slice is the shorter of the time to the next timer and what is left of the
            // caller's time. With 100 ms asked for, 40 spent and a timer due in 25, left is 60 and
            // the slice 25.
            if (left < slice) slice = left;
        }
        result = dcs::win::WaitForObjectsOrWake(nCount, pHandles, waitAll, slice, hasInput);
        // A time-out may mean only that the slice is over. Input is checked first and reported as
        // the index after the last handle; then the caller's full time is tested, and if some is
        // left the loop waits again.
        if (result != WAIT_TIMEOUT) break;
        if (hasInput()) {
            result = WAIT_OBJECT_0 + nCount;
            break;
        }
        if (dwMilliseconds != INFINITE && dcs::win::Clock::now() - start >= std::chrono::milliseconds(dwMilliseconds))
            break;
    }
    q->inMsgWait_.store(false);
    return result;
}

DWORD MsgWaitForMultipleObjects(DWORD nCount, const HANDLE* pHandles, BOOL fWaitAll, DWORD dwMilliseconds,
                                DWORD dwWakeMask)
{
    return MsgWaitForMultipleObjectsEx(nCount, pHandles, dwMilliseconds, dwWakeMask, fWaitAll ? MWMO_WAITALL : 0);
}

namespace dcs::win
{

bool PumpQueuedMessages(int* pExitCode)
{
    MSG msg;
    // Also takes messages posted by the handlers it runs, so it returns when the queue is empty,
    // not after a fixed number. At WM_QUIT it stops at once and leaves the rest in the queue.
    while (::PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_QUIT) {
            if (pExitCode != nullptr) *pExitCode = static_cast<int>(msg.wParam);
            return false;
        }
        ::DispatchMessage(&msg);
    }
    return true;
}

} // namespace dcs::win
