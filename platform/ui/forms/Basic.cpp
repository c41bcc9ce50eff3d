/*
 * Helpers that forms programs call for program details, message boxes, error state, value
 * conversion and starting other programs. The conversions share one COM variant change whose
 * failure codes become numbered forms errors, and Format then lays the result out as a date or a
 * number according to the letters in its pattern. Shell and the editor opener split a command line
 * into arguments and share one start routine, which returns a process id or raises file not found.
 * MsgBox and DoEvents work through the calling thread's FormsRuntime, while the screen pointer is
 * one atomic value for the whole process.
 */
#include "platform/ui/forms/Basic.h"

#include "platform/oleaut/OleAuto.h"
#include "platform/ui/WinUser.h"
#include "platform/win/Environment.h"
#include "platform/win/Handle.h"
#include "platform/win/Paths.h"
#include "platform/win/Process.h"
#include "platform/win/VersionInfo.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace dcs::forms
{

namespace
{

std::atomic<int> gScreenMousePointer{0};

std::string ProgramFile()
{
    char path[4096] = {};
    const DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
    // GetModuleFileNameA returns the buffer size when the path did not fit, so a full buffer gives
    // an empty string instead of a cut path.
    return std::string(path, n < sizeof path ? n : 0);
}

// The converted value, or the conversion's error as the toolkit's number.
_variant_t ConvertOrRaise(const _variant_t& value, VARTYPE vt)
{
    // Null is refused before the conversion is tried, so it is a type mismatch for every target
    // type.
    if (value.vt == VT_NULL) Raise(kErrTypeMismatch);
    _variant_t out;
    const HRESULT hr = VariantChangeTypeEx(&out, &value, LOCALE_USER_DEFAULT, 0, vt);
    if (hr == DISP_E_OVERFLOW) Raise(kErrOverflow);
    if (FAILED(hr)) Raise(kErrTypeMismatch);
    return out;
}

std::string Pad2(int v)
{
    char b[16];
    std::snprintf(b, sizeof b, "%02d", v);
    return b;
}

// Walks the pattern in runs of one repeated letter, ignoring case; the run's length picks the
// padding. For 5 March 2024, 09:07, "d.mm.yy hh:mm" gives "5.03.24 09:07". Characters that are no
// date letter are copied as they stand, and a date that SYSTEMTIME cannot hold raises an invalid
// call.
std::string FormatDate(DATE d, const std::string& f)
{
    SYSTEMTIME st{};
    if (!VariantTimeToSystemTime(d, &st)) Raise(kErrInvalidCall);
    std::string out;
    bool lastWasHour = false;
    for (size_t i = 0; i < f.size();) {
        const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(f[i])));
        size_t n = 1;
        while (i + n < f.size() && std::tolower(static_cast<unsigned char>(f[i + n])) == c)
            ++n;
        switch (c) {
        case 'y':
            out += n >= 4 ? std::to_string(st.wYear) : Pad2(st.wYear % 100);
            break;
        case 'm':
            // "mm" after an hour is minutes, as the toolkit reads it.
            if (lastWasHour)
                out += n >= 2 ? Pad2(st.wMinute) : std::to_string(st.wMinute);
            else
                out += n >= 2 ? Pad2(st.wMonth) : std::to_string(st.wMonth);
            break;
        case 'd':
            out += n >= 2 ? Pad2(st.wDay) : std::to_string(st.wDay);
            break;
        case 'h':
            out += n >= 2 ? Pad2(st.wHour) : std::to_string(st.wHour);
            break;
        case 'n':
            out += n >= 2 ? Pad2(st.wMinute) : std::to_string(st.wMinute);
            break;
        case 's':
            out += n >= 2 ? Pad2(st.wSecond) : std::to_string(st.wSecond);
            break;
        default:
            out.append(f, i, n);
            break;
        }
        // Blanks and colons keep the flag, so "hh:mm" reads as minutes. Any other run sets it
        // anew: in "hh:mm-mm" the second "mm" is the month.
        if (c != ' ' && c != ':') lastWasHour = c == 'h';
        i += n;
    }
    return out;
}

// Rounds with printf to the number of places after the pattern's point, then shapes whole and
// fraction digits separately. 1234.5 with "#,##0.00" prints as "1234.50", groups to "1,234" and
// ends as "1,234.50". The sign is added last, so padding and grouping count digits alone.
std::string FormatNumber(double v, const std::string& f)
{
    const size_t dot = f.find('.');
    const std::string intPart = f.substr(0, dot);
    const std::string fracPart = dot == std::string::npos ? std::string() : f.substr(dot + 1);
    int decimals = 0;
    for (char c : fracPart)
        if (c == '0' || c == '#') ++decimals;
    int minInt = 0;
    for (char c : intPart)
        if (c == '0') ++minInt;
    const bool grouped = intPart.find(',') != std::string::npos;
    char buf[512];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, std::fabs(v));
    std::string digits = buf;
    std::string frac;
    if (const size_t p = digits.find('.'); p != std::string::npos) {
        frac = digits.substr(p + 1);
        digits.erase(p);
    }
    // Trailing optional places ('#') drop their zeros.
    int optional = 0;
    for (auto it = fracPart.rbegin(); it != fracPart.rend() && *it == '#'; ++it)
        ++optional;
    // Only '#' places at the very end are optional: 2.5 with "0.##" shortens "50" to "5", while 2
    // with "0.0#" keeps one zero and gives "2.0".
    while (optional-- > 0 && !frac.empty() && frac.back() == '0')
        frac.pop_back();
    if (digits == "0" && minInt == 0) digits.clear();
    while (static_cast<int>(digits.size()) < minInt)
        digits.insert(digits.begin(), '0');
    if (grouped) {
        std::string withCommas;
        for (size_t i = 0; i < digits.size(); ++i) {
            // A comma goes where a multiple of three digits is left: in 1234567 before i = 1 (6
            // left) and i = 4 (3 left).
            if (i > 0 && (digits.size() - i) % 3 == 0) withCommas += ',';
            withCommas += digits[i];
        }
        digits = std::move(withCommas);
    }
    std::string out = digits;
    if (dot != std::string::npos && (!frac.empty() || fracPart.find('0') != std::string::npos)) out += "." + frac;
    if (out.empty()) out = "0";
    // A value that rounds to zero loses its sign: -0.001 with "0.00" gives "0.00".
    const bool zero = out.find_first_not_of("0.,") == std::string::npos;
    if (v < 0 && !zero) out.insert(out.begin(), '-');
    return out;
}

double StartOrRaise(const std::vector<std::string>& args)
{
    if (args.empty() || args[0].empty() || dcs::win::FindProgram(args[0]).empty()) Raise(kErrFileNotFound, "Shell");
    const HANDLE h = dcs::win::StartProcess(args);
    if (!h) Raise(kErrFileNotFound, "Shell");
    // The id has to be read while the handle is open; closing the handle leaves the new process
    // running.
    const DWORD pid = GetProcessId(h);
    CloseHandle(h);
    return static_cast<double>(pid);
}

} // namespace

AppInfo App()
{
    AppInfo a;
    const std::string file = ProgramFile();
    // The module's path as the platform hands paths to the program (Windows form).
    const size_t slash = file.find_last_of("\\/");
    a.Path = slash == std::string::npos ? std::string(".") : file.substr(0, slash);
    a.EXEName = slash == std::string::npos ? file : file.substr(slash + 1);
    if (const size_t dot = a.EXEName.rfind('.'); dot != std::string::npos && dot > 0) a.EXEName.erase(dot);
    DWORD handle = 0;
    const DWORD size = GetFileVersionInfoSizeA(file.c_str(), &handle);
    if (size > 0) {
        std::vector<char> block(size);
        void* p = nullptr;
        UINT len = 0;
        if (GetFileVersionInfoA(file.c_str(), 0, size, block.data()) && VerQueryValueA(block.data(), "\\", &p, &len) &&
            len >= sizeof(VS_FIXEDFILEINFO)) {
            const auto* fi = static_cast<const VS_FIXEDFILEINFO*>(p);
            // Each 32-bit half packs two 16-bit numbers: version 2.5.7 has 0x00020005 in
            // dwFileVersionMS and 7 in the upper word of dwFileVersionLS.
            a.Major = static_cast<int>(fi->dwFileVersionMS >> 16);
            a.Minor = static_cast<int>(fi->dwFileVersionMS & 0xFFFF);
            a.Revision = static_cast<int>(fi->dwFileVersionLS >> 16);
        }
    }
    return a;
}

int ScreenMousePointer()
{
    return gScreenMousePointer.load();
}

void SetScreenMousePointer(int pointer)
{
    if ((pointer < 0 || pointer > 15) && pointer != 99) Raise(kErrInvalidProperty, "Screen");
    gScreenMousePointer.store(pointer);
}

void DoEvents()
{
    if (FormsRuntime* rt = FormsRuntime::Current()) rt->DoEvents();
}

int MsgBox(const std::string& prompt, UINT buttons, const std::string& title)
{
    FormsRuntime* rt = FormsRuntime::Current();
    const std::string caption = !title.empty() ? title : rt ? rt->Title() : App().EXEName;
    if (!rt) return MessageBox(nullptr, prompt.c_str(), caption.c_str(), buttons);
    // Lets events run inside the calling handler while the box is up. Events already waiting run
    // here, before the box appears.
    FormsRuntime::OpenForEvents open(*rt);
    return MessageBox(nullptr, prompt.c_str(), caption.c_str(), buttons);
}

void ErrObject::Set(const FormsError& e)
{
    Number = e.Number();
    Description = e.Description();
    Source = e.Source();
    HelpContext = e.HelpContext();
}

void ErrObject::Set(const _com_error& e)
{
    // The cast through 32 bits keeps the sign where long is 64 bits wide: 0x80004005 becomes
    // -2147467259.
    Number = static_cast<long>(static_cast<std::int32_t>(e.Error()));
    const _bstr_t d = e.Description();
    Description = d.length() ? static_cast<std::string>(d) : std::string(e.ErrorMessage());
    const _bstr_t s = e.Source();
    Source = s.length() ? static_cast<std::string>(s) : std::string();
    HelpContext = static_cast<long>(e.HelpContext());
}

void ErrObject::Raise() const
{
    throw FormsError(Number, Description, Source, HelpContext);
}

double Val(const std::string& text)
{
    std::string s;
    // Blanks go from the whole text, not just its start, so "1 234" reads as 1234.
    for (char c : text)
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') s += c;
    if (s.size() > 2 && s[0] == '&' && (s[1] == 'H' || s[1] == 'h' || s[1] == 'O' || s[1] == 'o')) {
        const int base = (s[1] == 'H' || s[1] == 'h') ? 16 : 8;
        // The digit count matters as well as the value: "&HFFFF" is -1, but "&H0FFFF" is too long
        // for the 16-bit rule and gives 65535.
        const unsigned long long v = std::strtoull(s.c_str() + 2, nullptr, base);
        // A 16-bit value (up to 4 hex digits) is signed as the toolkit's Integer.
        if (v <= 0xFFFF && s.size() <= (base == 16 ? 6u : 8u)) return static_cast<double>(static_cast<short>(v));
        return static_cast<double>(static_cast<std::int32_t>(static_cast<std::uint32_t>(v)));
    }
    // Only digits, one point, a sign and an exponent: no locale, no hex, no "inf".
    size_t i = 0;
    std::string num;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) num += s[i++];
    bool point = false, digits = false;
    for (; i < s.size(); ++i) {
        if (std::isdigit(static_cast<unsigned char>(s[i]))) {
            num += s[i];
            digits = true;
        } else if (s[i] == '.' && !point) {
            num += s[i];
            point = true;
        } else
            break;
    }
    if (!digits) return 0;
    // 'D' is an exponent letter like 'E' and is rewritten to 'e' for strtod. The exponent counts
    // only with digits behind it: "1D3" is 1000, "1E+" is 1.
    if (i + 1 < s.size() && (s[i] == 'e' || s[i] == 'E' || s[i] == 'd' || s[i] == 'D')) {
        std::string e = "e";
        size_t j = i + 1;
        if (s[j] == '+' || s[j] == '-') e += s[j++];
        const size_t start = j;
        while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j])))
            e += s[j++];
        if (j > start) num += e;
    }
    return std::strtod(num.c_str(), nullptr);
}

short CInt(const _variant_t& value)
{
    return ConvertOrRaise(value, VT_I2).iVal;
}

long CLng(const _variant_t& value)
{
    return ConvertOrRaise(value, VT_I4).lVal;
}

double CDbl(const _variant_t& value)
{
    return ConvertOrRaise(value, VT_R8).dblVal;
}

DATE CDate(const _variant_t& value)
{
    return ConvertOrRaise(value, VT_DATE).date;
}

std::string Format(const _variant_t& value, const std::string& format)
{
    if (value.vt == VT_NULL || value.vt == VT_EMPTY) return {};
    if (format.empty()) {
        const _variant_t s = ConvertOrRaise(value, VT_BSTR);
        return s.bstrVal ? static_cast<std::string>(_bstr_t(s.bstrVal)) : std::string();
    }
    // One of these letters makes it a date pattern whatever the value's type; 'm' alone decides
    // only for a value that is already a date.
    const bool dateFormat = format.find_first_of("yYdDhHnNsS") != std::string::npos ||
                            (value.vt == VT_DATE && format.find_first_of("mM") != std::string::npos);
    if (dateFormat) return FormatDate(CDate(value), format);
    return FormatNumber(CDbl(value), format);
}

double Shell(const std::string& commandLine, int /*windowStyle*/)
{
    return StartOrRaise(dcs::win::CommandLineToArgv(commandLine));
}

std::string EditorCommand()
{
    if (auto e = dcs::win::GetEnv("editor"); e && !e->empty()) return *e;
    return dcs::win::GetEnv("windir").value_or("") + "\\system32\\notepad.exe";
}

double OpenInEditor(const std::string& editorCommand, const std::string& path)
{
    // An unquoted C:\My Tools\ed.exe splits into "C:\My" and "Tools\ed.exe". When the first piece
    // names no program but the whole text does, the split is undone.
    std::vector<std::string> args = dcs::win::CommandLineToArgv(editorCommand);
    // An editor named by a path with blanks and no quotes: the whole command is the program.
    if (args.size() > 1 && dcs::win::FindProgram(args[0]).empty() && !dcs::win::FindProgram(editorCommand).empty())
        args = {editorCommand};
    if (args.empty()) Raise(kErrFileNotFound, "Shell");
    args.push_back(path);
    return StartOrRaise(args);
}

} // namespace dcs::forms
