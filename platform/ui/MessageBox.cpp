/*
 * Routes a message box to whoever can answer it: the installed sink, else the screen function,
 * else stderr and the default button. The sink and the screen function share one mutex with their
 * setters; callers copy them under it and call the copies after it is released. A callback can
 * therefore open another box or replace the sink without locking the same mutex twice.
 */
#include "platform/ui/MessageBox.h"

#include <cstdio>
#include <mutex>
#include <utility>
#include <vector>

namespace dcs::ui
{

namespace
{

struct Sinks {
    std::mutex lock;
    MessageBoxSink sink;
    ScreenMessageBox screen;
};

Sinks& State()
{
    static Sinks* sinks = new Sinks; // message boxes may come while static objects go away
    return *sinks;
}

std::vector<int> Buttons(UINT type)
{
    switch (type & MB_TYPEMASK) {
    case MB_OKCANCEL:
        return {IDOK, IDCANCEL};
    case MB_ABORTRETRYIGNORE:
        return {IDABORT, IDRETRY, IDIGNORE};
    case MB_YESNOCANCEL:
        return {IDYES, IDNO, IDCANCEL};
    case MB_YESNO:
        return {IDYES, IDNO};
    case MB_RETRYCANCEL:
        return {IDRETRY, IDCANCEL};
    case MB_CANCELTRYCONTINUE:
        return {IDCANCEL, IDTRYAGAIN, IDCONTINUE};
    // MB_OK and unlisted types land here, so the list has at least one button and front() below is
    // valid.
    default:
        return {IDOK};
    }
}

} // namespace

MessageBoxSink SetMessageBoxSink(MessageBoxSink sink)
{
    auto& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    return std::exchange(s.sink, std::move(sink));
}

void SetScreenMessageBox(ScreenMessageBox show)
{
    auto& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    s.screen = std::move(show);
}

int DefaultMessageBoxAnswer(UINT type)
{
    const std::vector<int> buttons = Buttons(type);
    // The default button's number sits in bits 8 to 11: MB_YESNO | MB_DEFBUTTON2 is 0x104, so n is
    // 1 and the answer IDNO. MB_OK | MB_DEFBUTTON3 gives n = 2, beyond the single button, and
    // falls back to IDOK.
    const size_t n = (type & MB_DEFMASK) >> 8;
    return n < buttons.size() ? buttons[n] : buttons.front();
}

int DefaultMessageBox(const MessageBoxRequest& request)
{
    ScreenMessageBox screen;
    {
        auto& s = State();
        std::lock_guard<std::mutex> guard(s.lock);
        screen = s.screen;
    }
    if (screen) {
        if (std::optional<int> answer = screen(request)) return *answer;
    }
    std::string text;
    for (char c : request.text)
        if (c != '\r') text += c;
    std::fprintf(stderr, "%s: %s\n", request.caption.c_str(), text.c_str());
    std::fflush(stderr);
    return DefaultMessageBoxAnswer(request.type);
}

void ShowStartError(const std::string& text, const std::string& caption)
{
    const MessageBoxRequest request{nullptr, text, caption, MB_OK | MB_ICONERROR};
    MessageBoxSink sink;
    ScreenMessageBox screen;
    {
        auto& s = State();
        std::lock_guard<std::mutex> guard(s.lock);
        sink = s.sink;
        screen = s.screen;
    }
    std::string line;
    for (char c : text)
        if (c != '\r') line += c;
    std::fprintf(stderr, "%s: %s\n", caption.c_str(), line.c_str());
    std::fflush(stderr);
    // With neither callback nothing more happens here: DefaultMessageBox() would write the same
    // line to stderr again.
    if (sink)
        sink(request);
    else if (screen)
        screen(request);
}

} // namespace dcs::ui

int MessageBox(HWND hWnd, LPCSTR lpText, LPCSTR lpCaption, UINT uType)
{
    // A std::string must not be built from a null pointer.
    dcs::ui::MessageBoxRequest request{hWnd, lpText != nullptr ? lpText : "",
                                       lpCaption != nullptr ? lpCaption : "Error", uType};
    dcs::ui::MessageBoxSink sink;
    {
        auto& s = dcs::ui::State();
        std::lock_guard<std::mutex> guard(s.lock);
        sink = s.sink;
    }
    return sink ? sink(request) : dcs::ui::DefaultMessageBox(request);
}
