// Variable lists and scenarios of the HMI runtime stand-in; the scenario player.
#include "platform/hmi/Scenario.h"

#include "platform/oleaut/Clock.h"
#include "platform/oleaut/CodePage.h"

#include "platform/base/Text.h"
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>
#include <unordered_set>

namespace dcs::hmi
{

namespace
{

// Counted in bytes before any trimming and without the newline, so a CR at the end of a line
// counts too: 4096 bytes pass, 4097 are refused.
constexpr std::size_t kMaxLineLength = 4096;
// Bounds the element count in a variable list and, as kMaxCount - 1, the index in a scenario
// reference: `x[65535]` parses, `x[65536]` does not.
constexpr LONG kMaxCount = 65536;
// Far below 2^53, so a whole number of milliseconds up to this limit is exact in the double that
// ParseSeconds computes with.
constexpr long long kMaxMs = 10000000000LL; // 10^7 s
constexpr int kMaxReactionDepth = 16;
// The elements of all variables of one list together: 4 Mi (32 MB of values in the runtime).
constexpr long long kMaxListElements = 4LL * 1024 * 1024;
// How much of a file's own bytes an error message repeats.
constexpr std::size_t kMaxQuotedBytes = 160;

// Splits at runs of blanks and tabs and yields no empty words: "  set  a 1 " gives three. A text
// of blanks alone gives an empty vector, which callers must handle before they read element 0.
std::vector<std::string> Words(const std::string& s)
{
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t'))
            ++i;
        std::size_t j = i;
        while (j < s.size() && s[j] != ' ' && s[j] != '\t')
            ++j;
        // Blanks at the end of the text leave i and j both at its size; without this test they
        // would add an empty last word.
        if (j > i) out.push_back(s.substr(i, j - i));
        i = j;
    }
    return out;
}

// Spelled out as ranges so that neither the locale nor a negative char matters. Brackets, ':',
// ';', '=' and blanks stay out because the list and scenario grammars use them as separators.
bool IsNameChar(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
}

bool IsName(const std::string& s)
{
    return !s.empty() && s.size() <= 255 && std::all_of(s.begin(), s.end(), IsNameChar);
}

// Takes the whole string or fails, independent of the locale. v may have been written even when
// the result is false, so callers use it only after success.
bool ParseNumber(const std::string& s, double& v)
{
    if (s.empty() || s.size() > 64) return false;
    const char* b = s.data();
    const char* e = b + s.size();
    // std::from_chars does not accept a leading plus sign.
    if (*b == '+') ++b;
    auto r = std::from_chars(b, e, v);
    // The end pointer test refuses trailing characters such as "12x"; the isfinite test refuses
    // "inf" and "nan", which from_chars reads as numbers.
    return r.ec == std::errc() && r.ptr == e && std::isfinite(v);
}

bool ParseInt(const std::string& s, long long lo, long long hi, long long& v)
{
    // 20 characters hold the longest 64-bit value, 19 digits and a minus sign.
    if (s.empty() || s.size() > 20) return false;
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    return r.ec == std::errc() && r.ptr == s.data() + s.size() && v >= lo && v <= hi;
}

// Seconds with up to three decimals, as milliseconds.
bool ParseSeconds(const std::string& s, long long& ms)
{
    double v;
    if (!ParseNumber(s, v) || v < 0 || v > static_cast<double>(kMaxMs) / 1000) return false;
    // Decimal fractions are seldom exact in binary: 1.005 * 1000 comes out a hair below 1005, and
    // the tolerance accepts it and rounds it to 1005. 0.0005 gives 0.5, which is half a
    // millisecond away from a whole one and is refused.
    const double m = v * 1000;
    if (std::fabs(m - std::round(m)) > 1e-6) return false;
    ms = static_cast<long long>(std::round(m));
    return true;
}

bool ParseRef(const std::string& s, VarRef& ref)
{
    // `speed` means element 0 and `speed[3]` element 3. The index is held only against the general
    // limit here; whether the variable has that element is checked in ScenarioPlayer::Load, where
    // the runtime is at hand.
    const auto open = s.find('[');
    if (open == std::string::npos) {
        ref = {s, 0};
        return IsName(s);
    }
    // The string holds a '[' and so is not empty. For "x[" this test also keeps the length
    // computed below from going under zero; "x[]" passes it and then fails as an empty number.
    if (s.back() != ']') return false;
    long long e;
    if (!ParseInt(s.substr(open + 1, s.size() - open - 2), 0, kMaxCount - 1, e)) return false;
    ref = {s.substr(0, open), static_cast<LONG>(e)};
    return IsName(ref.name);
}

std::u16string FromUtf8(const std::string& s, bool& ok)
{
    std::u16string out;
    ok = dcs::TryUtf8ToUtf16(s, out);
    return out;
}

// Splits text into lines; false when a line is too long (its number in `bad`).
bool Lines(const std::string& text, std::vector<std::string>& lines, int& bad)
{
    // An empty text gives one empty line, and a text ending in a newline gives an empty last one;
    // the parsers skip both. A CR before the newline stays in the line for the caller to trim.
    std::size_t i = 0;
    while (i <= text.size()) {
        std::size_t j = text.find('\n', i);
        if (j == std::string::npos) j = text.size();
        // Stored before the length test so that lines.size() is already the 1-based number of the
        // line that is too long.
        lines.push_back(text.substr(i, j - i));
        if (j - i > kMaxLineLength) {
            bad = static_cast<int>(lines.size());
            return false;
        }
        if (j == text.size()) break;
        i = j + 1;
    }
    return true;
}

// The length of the well-formed UTF-8 sequence at s[i], or 0.
std::size_t Utf8SequenceAt(const std::string& s, std::size_t i)
{
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    if (c < 0x80) return 1;
    // The lead bytes 0xC0, 0xC1 and those above 0xF4 start no valid sequence and end in the final
    // else with 0.
    std::size_t n = 0;
    unsigned char lo = 0x80, hi = 0xBF; // the second byte's range
    if (c >= 0xC2 && c <= 0xDF)
        n = 2;
    else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        // After 0xE0 or 0xF0 a lower second byte would be an overlong form, a longer spelling of a
        // smaller code point.
        if (c == 0xE0) lo = 0xA0;
        // A second byte of 0xA0 or more after 0xED would encode a UTF-16 surrogate.
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0) lo = 0x90;
        // A second byte of 0x90 or more after 0xF4 would pass U+10FFFF, the last code point.
        if (c == 0xF4) hi = 0x8F;
    } else
        return 0;
    // The size test must come first: it is what makes reading the second byte, and the later ones
    // in the loop, stay inside the string.
    if (i + n > s.size() || b(i + 1) < lo || b(i + 1) > hi) return 0;
    for (std::size_t k = 2; k < n; ++k)
        if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
    return n;
}

// The reason as one printable line: control bytes and bytes that are not UTF-8 (a file's own
// bytes quoted in it) shown as \xNN, and cut after kMaxQuotedBytes of them.
std::string Printable(const std::string& s)
{
    std::string out;
    std::size_t i = 0;
    while (i < s.size()) {
        // Measured on the output, where an escape takes four bytes, and tested between steps, so a
        // cut splits neither a character nor an escape. The text can therefore run up to three
        // bytes past the limit before the dots.
        if (out.size() >= kMaxQuotedBytes) return out + "...";
        const std::size_t n = Utf8SequenceAt(s, i);
        const auto c = static_cast<unsigned char>(s[i]);
        if (n == 0 || c < 0x20 || c == 0x7F) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
            // Moves on by one byte even after a broken longer sequence, so a valid character right
            // behind the bad byte is still shown as itself.
            ++i;
        } else {
            out.append(s, i, n);
            i += n;
        }
    }
    return out;
}

std::string Where(const std::string& file, int line, const std::string& why)
{
    return file + ":" + std::to_string(line) + ": " + Printable(why);
}

using dcs::base::Lower;

} // namespace

// ---------------------------------------------------------------------------------------------
// Variable list
// ---------------------------------------------------------------------------------------------

bool ParseVariableList(const std::string& text, const std::string& file, std::vector<VariableDef>& out,
                       std::string& error)
{
    // The list is built in a local vector and moved to `out` at the very end, so a failure at any
    // line leaves `out` as it was and sets `error`.
    std::vector<std::string> lines;
    int bad = 0;
    if (!Lines(text, lines, bad)) return error = Where(file, bad, "line too long"), false;
    std::vector<VariableDef> vars;
    std::unordered_set<std::string> seen;
    long long elements = 0;
    for (std::size_t n = 0; n < lines.size(); ++n) {
        const int ln = static_cast<int>(n + 1);
        auto fail = [&](const std::string& why) {
            error = Where(file, ln, why);
            return false;
        };
        const std::string line = dcs::base::TrimCopy(lines[n], dcs::base::kSpaceTabCr);
        if (line.empty() || line[0] == '#') continue;
        const auto eq = line.find('=');
        // Without a '=' the position is npos and the head is the whole line. The split is at the
        // first '=', so a text value may contain further ones.
        const std::string head = dcs::base::TrimCopy(line.substr(0, eq), dcs::base::kSpaceTabCr);
        const auto w = Words(head);
        if (w.size() < 2 || w.size() > 3) return fail("expected: <name> <type code> [<count>] [= <values>]");
        VariableDef d;
        if (!IsName(w[0])) return fail("bad name \"" + w[0] + "\"");
        d.name = w[0];
        long long v;
        // The range limit keeps the number within 32 bits before the cast that IsKnownType needs.
        if (!ParseInt(w[1], 0, 1000000, v) || !IsKnownType(static_cast<std::int32_t>(v)))
            return fail("unknown type code \"" + w[1] + "\"");
        d.type = static_cast<std::int32_t>(v);
        if (w.size() == 3) {
            if (!ParseInt(w[2], 1, kMaxCount, v)) return fail("bad element count \"" + w[2] + "\"");
            d.count = static_cast<std::int32_t>(v);
        }
        if (d.type == VW_TYPE_TEXT && d.count != 1) return fail("a text variable has one element");
        // Names that differ only in case would share one id in the runtime, whose lookup ignores
        // case, so duplicates are found on the lower-case form.
        const std::string lower = Lower(d.name);
        if (seen.count(lower)) return fail("duplicate name " + d.name);
        // Added up before the values are read. 64 variables of 65536 elements make exactly 4194304
        // and pass; one more element in the list is refused.
        elements += d.count;
        if (elements > kMaxListElements)
            return fail("the list's variables pass " + std::to_string(kMaxListElements) + " elements together");
        if (eq != std::string::npos) {
            const std::string rest = dcs::base::TrimCopy(line.substr(eq + 1), dcs::base::kSpaceTabCr);
            if (d.type == VW_TYPE_TEXT) {
                bool ok;
                d.text = FromUtf8(rest, ok);
                if (!ok) return fail("text is not UTF-8");
            } else {
                std::size_t i = 0;
                // The `<=` lets a comma at the end produce one more, empty item, so "1,2," is
                // refused as a bad value, as is a numeric variable with nothing after its '='.
                while (i <= rest.size()) {
                    std::size_t j = rest.find(',', i);
                    if (j == std::string::npos) j = rest.size();
                    double x;
                    const std::string item = dcs::base::TrimCopy(rest.substr(i, j - i), dcs::base::kSpaceTabCr);
                    if (!ParseNumber(item, x)) return fail("bad value \"" + item + "\"");
                    d.values.push_back(x);
                    // Tested after each value, so a long row of values stops at the first one too
                    // many. Fewer values than elements are allowed; the rest start at 0.
                    if (d.values.size() > static_cast<std::size_t>(d.count)) return fail("more values than elements");
                    i = j + 1;
                }
                // The values must fit the type: the runtime checks them as it loads.
                Runtime probe;
                if (FAILED(probe.Load({d}))) return fail("value out of range for type " + std::to_string(d.type));
            }
        }
        seen.insert(lower);
        vars.push_back(std::move(d));
    }
    out = std::move(vars);
    return true;
}

// ---------------------------------------------------------------------------------------------
// Text table
// ---------------------------------------------------------------------------------------------

bool ParseTextTable(const std::string& text, const std::string& file, TextTable& out, std::string& error)
{
    // As in ParseVariableList, the result is built aside and `out` changes only on success.
    std::vector<std::string> lines;
    int bad = 0;
    if (!Lines(text, lines, bad)) return error = Where(file, bad, "line too long"), false;
    TextTable table;
    std::unordered_set<std::string> seen; // "<lcid> <key in lower case>"
    for (std::size_t n = 0; n < lines.size(); ++n) {
        const int ln = static_cast<int>(n + 1);
        const std::string line = dcs::base::TrimCopy(lines[n], dcs::base::kSpaceTabCr);
        if (line.empty() || line[0] == '#') continue;
        // Three words, then the text (the rest of the line, blanks around it trimmed).
        std::vector<std::string> w;
        // Words() would lose the position at which the text starts. After the loop i stands just
        // behind the third word: "1033 ok 5 Start now" leaves " Start now", with its inner blanks
        // untouched. The text may also be empty.
        std::size_t i = 0;
        while (w.size() < 3 && i < line.size()) {
            while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
                ++i;
            std::size_t j = i;
            while (j < line.size() && line[j] != ' ' && line[j] != '\t')
                ++j;
            if (j > i) w.push_back(line.substr(i, j - i));
            i = j;
        }
        if (w.size() < 3) return error = Where(file, ln, "expected: <lcid> <key> <number> <text>"), false;
        long long lcid, number;
        if (!ParseInt(w[0], 1, 0xFFFF, lcid)) return error = Where(file, ln, "bad language \"" + w[0] + "\""), false;
        // The limits are those of a 32-bit LONG, so the cast in Add's arguments loses nothing.
        if (!ParseInt(w[2], -2147483648LL, 2147483647LL, number))
            return error = Where(file, ln, "bad number \"" + w[2] + "\""), false;
        bool ok;
        const std::u16string t =
            FromUtf8(dcs::base::TrimCopy(line.substr(std::min(i, line.size())), dcs::base::kSpaceTabCr), ok);
        if (!ok) return error = Where(file, ln, "text is not UTF-8"), false;
        // Neither part can contain a blank, so two different pairs cannot form the same string.
        // The same key may appear once per language.
        if (!seen.insert(std::to_string(lcid) + " " + Lower(w[1])).second)
            return error = Where(file, ln, "duplicate key " + w[1]), false;
        // The order of lines matters: the language of the first entry is the first one added,
        // which a text server falls back to for a missing language.
        table.Add(static_cast<LCID>(lcid), w[1], t, static_cast<LONG>(number));
    }
    out = std::move(table);
    return true;
}

// ---------------------------------------------------------------------------------------------
// Scenario
// ---------------------------------------------------------------------------------------------

namespace
{

// Turns the words of one action into `a`, or sets `why` and returns false. `a` may be half filled
// then, and the caller discards it. Variables are checked for their spelling only; Load checks
// that they exist.
bool ParseAction(const std::vector<std::string>& w, ScenarioAction& a, std::string& why)
{
    if (w.empty()) return why = "empty action", false;
    const std::string& op = w[0];
    // n counts the operands without the action word. The test has to stand first in each
    // condition, since the operand checks after it index into w.
    auto arity = [&](std::size_t n) {
        if (w.size() != n + 1) {
            why = op + " takes " + std::to_string(n) + " operand(s)";
            return false;
        }
        return true;
    };
    auto ref = [&](const std::string& s, VarRef& r) {
        if (!ParseRef(s, r)) {
            why = "bad variable \"" + s + "\"";
            return false;
        }
        return true;
    };
    if (op == "set" || op == "add") {
        a.kind = op == "set" ? ScenarioAction::Set : ScenarioAction::Add;
        if (!arity(2) || !ref(w[1], a.target)) return false;
        if (!ParseNumber(w[2], a.number)) return why = "bad number \"" + w[2] + "\"", false;
        return true;
    }
    if (op == "setbit" || op == "clearbit") {
        a.kind = op == "setbit" ? ScenarioAction::SetBit : ScenarioAction::ClearBit;
        if (!arity(2) || !ref(w[1], a.target)) return false;
        long long bit;
        // Execute shifts a 32-bit mask by this number, so 31 is the highest bit allowed.
        if (!ParseInt(w[2], 0, 31, bit)) return why = "bad bit number \"" + w[2] + "\"", false;
        a.number = static_cast<double>(bit);
        return true;
    }
    if (op == "copy") {
        a.kind = ScenarioAction::Copy;
        // The order is source then target, while set and add name their target first.
        return arity(2) && ref(w[1], a.source) && ref(w[2], a.target);
    }
    if (op == "append") {
        a.kind = ScenarioAction::Append;
        // The operands are the value array, the array of time stamps, the variable holding the
        // next position, and the variable to record.
        return arity(4) && ref(w[1], a.target) && ref(w[2], a.stamps) && ref(w[3], a.pointer) && ref(w[4], a.source);
    }
    if (op == "end") {
        a.kind = ScenarioAction::End;
        return arity(0);
    }
    return why = "unknown action \"" + op + "\"", false;
}

} // namespace

bool ParseScenario(const std::string& text, const std::string& file, Scenario& out, std::string& error)
{
    std::vector<std::string> lines;
    int bad = 0;
    if (!Lines(text, lines, bad)) return error = Where(file, bad, "line too long"), false;
    Scenario sc;
    sc.file = file;
    for (std::size_t n = 0; n < lines.size(); ++n) {
        const int ln = static_cast<int>(n + 1);
        auto fail = [&](const std::string& why) {
            error = Where(file, ln, why);
            return false;
        };
        const std::string line = dcs::base::TrimCopy(lines[n], dcs::base::kSpaceTabCr);
        if (line.empty() || line[0] == '#') continue;
        // The header ends at the first ':'; the actions follow, separated by ';'.
        const auto colon = line.find(':');
        if (colon == std::string::npos) return fail("expected ':' after the rule's head");
        const auto head = Words(line.substr(0, colon));
        ScenarioRule rule;
        rule.line = ln;
        if (head.empty()) return fail("empty rule head");
        if (head[0] == "at") {
            rule.kind = ScenarioRule::At;
            if (head.size() != 2 || !ParseSeconds(head[1], rule.atMs)) return fail("expected: at <seconds>:");
        } else if (head[0] == "every") {
            rule.kind = ScenarioRule::Every;
            // -1 stands for a window without an end; PlayUntil then repeats the rule until the
            // scenario ends.
            rule.untilMs = -1;
            // A period of 0 must be refused: PlayUntil would set the rule due again at the same
            // time and not get past it.
            if (head.size() < 2 || !ParseSeconds(head[1], rule.everyMs) || rule.everyMs <= 0)
                return fail("expected: every <seconds> [from <seconds>] [to <seconds>]:");
            // i marks how much of the head is used up. Both parts are optional but their order is
            // fixed: for "every 5 to 20 from 10" the word "from" is left over and reported.
            std::size_t i = 2;
            if (i + 1 < head.size() && head[i] == "from") {
                if (!ParseSeconds(head[i + 1], rule.atMs)) return fail("bad window start \"" + head[i + 1] + "\"");
                i += 2;
            }
            if (i + 1 < head.size() && head[i] == "to") {
                if (!ParseSeconds(head[i + 1], rule.untilMs)) return fail("bad window end \"" + head[i + 1] + "\"");
                // An equal start and end are allowed; the rule then plays once, as the end is
                // tested for repeats and not for the first time.
                if (rule.untilMs < rule.atMs) return fail("the window ends before it starts");
                i += 2;
            }
            if (i != head.size()) return fail("unexpected \"" + head[i] + "\" in the rule's head");
        } else if (head[0] == "when") {
            rule.kind = ScenarioRule::When;
            if (head.size() != 4 || head[2] != "becomes" || !ParseRef(head[1], rule.watch) ||
                !ParseNumber(head[3], rule.becomes))
                return fail("expected: when <variable> becomes <number>:");
        } else {
            return fail("unknown rule \"" + head[0] + "\"");
        }
        const std::string body = line.substr(colon + 1);
        std::size_t i = 0;
        // Each piece between semicolons must hold an action. The `<=` also looks at what follows
        // the last one, so "at 1:" and a line ending in ';' fail as an empty action.
        while (i <= body.size()) {
            std::size_t j = body.find(';', i);
            if (j == std::string::npos) j = body.size();
            ScenarioAction a;
            a.line = ln;
            std::string why;
            if (!ParseAction(Words(body.substr(i, j - i)), a, why)) return fail(why);
            rule.actions.push_back(std::move(a));
            i = j + 1;
        }
        sc.rules.push_back(std::move(rule));
    }
    out = std::move(sc);
    return true;
}

// One line with five fields separated by tabs: plant local time, variable, old value, new value,
// source. The caller adds the newline.
std::string FormatLogEntry(const ValueLogEntry& e)
{
    SYSTEMTIME st{};
    dcs::FileTimeTicksToSystemTime(e.plantLocalTicks, st);
    char buf[160];
    std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u.%03u\t", st.wYear, st.wMonth, st.wDay, st.wHour,
                  st.wMinute, st.wSecond, st.wMilliseconds);
    std::string s = buf;
    // Appended to the string rather than printed into buf, since a name may be longer than buf.
    s += e.variable;
    std::snprintf(buf, sizeof buf, "\t%.15g\t%.15g\t", e.oldValue, e.newValue);
    s += buf;
    s += e.source;
    return s;
}

// ---------------------------------------------------------------------------------------------
// Player
// ---------------------------------------------------------------------------------------------

struct ScenarioPlayer::State {
    std::shared_ptr<Runtime> runtime;
    // Guards scenario, next, startTicks, started, ended and depth. It is recursive because a Write
    // in Execute can lead through the change observer into OnChange, which takes it again on the
    // same thread. The log has its own mutex so that reading it need not wait for an action list.
    std::recursive_mutex run; // one action list at a time (reactions may nest)
    mutable std::mutex logLock;
    std::vector<ValueLogEntry> log;
    Scenario scenario;
    // Runs parallel to scenario.rules by index and is filled by Start, so the two must change
    // together.
    std::vector<long long> next; // per rule: the next due time (ms from start), -1 none
    // The plant's local clock at Start in units of 100 ns; the due times are relative to it.
    ULONGLONG startTicks = 0;
    bool started = false;
    bool ended = false;
    int depth = 0; // reactions running inside reactions

    // Looked up by name at each use; the state keeps no ids that a reload of the runtime's
    // variables could change.
    LONG IdOf(const VarRef& r) const { return runtime->Id(r.name); }

    double Read(const VarRef& r) const
    {
        double v = 0;
        runtime->Get(IdOf(r), &v, r.element);
        return v;
    }
    // The source "scenario" sets the player's own writes apart in the log from those of the PLC
    // and the clients.
    void Write(const VarRef& r, double v) { runtime->Set(IdOf(r), v, r.element, "scenario"); }

    void Execute(const std::vector<ScenarioAction>& actions)
    {
        std::lock_guard<std::recursive_mutex> g(run);
        for (const auto& a : actions) {
            // Tested before each action because the write just made may have set off a rule whose
            // actions include `end`.
            if (ended) return;
            switch (a.kind) {
            case ScenarioAction::Set:
                Write(a.target, a.number);
                break;
            case ScenarioAction::Add:
                Write(a.target, Read(a.target) + a.number);
                break;
            case ScenarioAction::SetBit:
            case ScenarioAction::ClearBit: {
                // The step through a signed 64-bit integer is needed because converting a negative
                // double straight to an unsigned type is undefined. With the value 5, setting bit
                // 1 writes 7 and clearing bit 0 writes 4.
                auto bits = static_cast<std::uint32_t>(static_cast<std::int64_t>(Read(a.target)));
                const std::uint32_t mask = 1u << static_cast<int>(a.number);
                bits = a.kind == ScenarioAction::SetBit ? (bits | mask) : (bits & ~mask);
                Write(a.target, bits);
                break;
            }
            case ScenarioAction::Copy:
                Write(a.target, Read(a.source));
                break;
            case ScenarioAction::Append: {
                // Uses the target as a ring. With 10 elements and the pointer at 9, the value goes
                // to element 9, its time to stamps 18 and 19, and the pointer returns to 0. A
                // pointer outside 0 to n - 1 starts again at element 0.
                const LONG n = runtime->Count(IdOf(a.target));
                const double at = Read(a.pointer);
                const LONG p = at >= 0 && at < n ? static_cast<LONG>(at) : 0;
                Write({a.target.name, p}, Read(a.source));
                const auto secs = static_cast<std::uint32_t>(dcs::clock::NowUnixSeconds());
                // The Unix time is split into two 16-bit words, the high one first: 0x12345678 is
                // stored as 0x1234 and 0x5678.
                Write({a.stamps.name, 2 * p}, secs >> 16);
                Write({a.stamps.name, 2 * p + 1}, secs & 0xFFFF);
                // Written last, so that whoever reacts to the pointer finds the value and its
                // stamps already in place.
                Write(a.pointer, (p + 1) % n);
                break;
            }
            case ScenarioAction::End:
                ended = true;
                return;
            }
        }
    }

    // 10000 ticks of 100 ns make one millisecond; a started fraction is cut off.
    long long NowMs() const { return static_cast<long long>((dcs::clock::NowLocalTicks() - startTicks) / 10000); }

    // The earliest due time of the timed rules, -1 none.
    long long NextDue() const
    {
        long long best = -1;
        for (long long t : next)
            if (t >= 0 && (best < 0 || t < best)) best = t;
        return best;
    }

    // Plays every rule due at or before `upTo` (ms from start), in time then file order.
    void PlayUntil(long long upTo)
    {
        std::lock_guard<std::recursive_mutex> g(run);
        // Takes the earliest due time and plays the rules of that time in one pass, then looks
        // again. A late call catches up in order: a rule repeating each second that last played at
        // 0 and is called for 3500 plays for 1000, 2000 and 3000.
        for (;;) {
            if (ended) return;
            const long long t = NextDue();
            if (t < 0 || t > upTo) return;
            for (std::size_t i = 0; i < next.size() && !ended; ++i) {
                if (next[i] != t) continue;
                const auto& rule = scenario.rules[i];
                if (rule.kind == ScenarioRule::Every) {
                    // The next time is set before the actions run, so the rule is no longer due at
                    // t whatever they do. It counts from t and not from the clock, so late calls
                    // do not make the rule drift.
                    next[i] = t + rule.everyMs;
                    // The end of the window is not part of it: every 5 s from 10 to 20 plays at 10
                    // and 15.
                    if (rule.untilMs >= 0 && next[i] >= rule.untilMs) next[i] = -1;
                } else {
                    next[i] = -1;
                }
                Execute(rule.actions);
            }
        }
    }

    // Receives the runtime's change reports. It logs the change whether or not a scenario runs,
    // then plays the `when` rules that wait for this element to take this value.
    void OnChange(LONG id, LONG element, double oldValue, double newValue, const std::string& source)
    {
        ValueLogEntry e;
        e.plantLocalTicks = dcs::clock::NowLocalTicks();
        e.variable = runtime->Name(id);
        if (runtime->Count(id) > 1) e.variable += "[" + std::to_string(element) + "]";
        e.oldValue = oldValue;
        e.newValue = newValue;
        e.source = source;
        {
            std::lock_guard<std::mutex> g(logLock);
            log.push_back(e);
        }
        // Writing the value a variable already has is logged, but it does not count as becoming
        // that value.
        if (oldValue == newValue) return;
        // The matching rules are collected before the first one runs, so what their actions change
        // cannot alter the selection. The pointers lead into the scenario, which Load replaces
        // under the same lock.
        std::vector<const ScenarioRule*> due;
        {
            std::lock_guard<std::recursive_mutex> g(run);
            if (!started || ended) return;
            for (const auto& r : scenario.rules)
                if (r.kind == ScenarioRule::When && r.becomes == newValue && r.watch.element == element &&
                    IdOf(r.watch) == id)
                    due.push_back(&r);
            // Rules that answer each other would never end: a chain deeper than this is cut.
            if (depth >= kMaxReactionDepth) return;
            // Sixteen reactions can be nested; the change that would start a seventeenth is made
            // and logged but answered by no rule. The count belongs to one chain at a time because
            // the lock is held throughout.
            ++depth;
            for (const auto* r : due)
                Execute(r->actions);
            --depth;
        }
    }
};

ScenarioPlayer::ScenarioPlayer(std::shared_ptr<Runtime> runtime) : state_(std::make_shared<State>())
{
    state_->runtime = std::move(runtime);
    // The state holds the runtime and the runtime holds the observer, so a shared pointer here
    // would form a cycle that frees neither. Locking it in the callback keeps the state alive
    // until OnChange returns.
    std::weak_ptr<State> weak = state_;
    state_->runtime->SetChangeObserver([weak](LONG id, LONG element, double o, double n, const std::string& src) {
        if (auto s = weak.lock()) s->OnChange(id, element, o, n, src);
    });
}

struct ScenarioPlayer::Runner {
    std::mutex lock;
    std::condition_variable wake;
    // Read and written under `lock`, so a stop request cannot slip in unnoticed between the
    // thread's test and its wait.
    bool stop = false;
    std::thread thread;
};

// periodMs is real time between polls, while what is due is decided by the plant clock in Poll. A
// thread already running is stopped first, so there is one at most.
void ScenarioPlayer::RunOnClock(unsigned periodMs)
{
    StopRunning();
    runner_ = std::make_unique<Runner>();
    // The thread uses this plain pointer and `this`; both stay valid because StopRunning joins the
    // thread before it frees the Runner.
    Runner* r = runner_.get();
    r->thread = std::thread([this, r, periodMs] {
        std::unique_lock<std::mutex> g(r->lock);
        // wait_for returns false when the period has passed, which means poll, and true when a
        // stop was asked for, which ends the loop.
        while (!r->wake.wait_for(g, std::chrono::milliseconds(periodMs), [r] { return r->stop; })) {
            // Released while the rules play, so StopRunning can set its flag meanwhile.
            g.unlock();
            Poll();
            g.lock();
            // The thread finishes by itself here, but the Runner stays until StopRunning joins it.
            if (Ended()) return;
        }
    });
}

void ScenarioPlayer::StopRunning()
{
    if (!runner_) return;
    {
        std::lock_guard<std::mutex> g(runner_->lock);
        runner_->stop = true;
    }
    runner_->wake.notify_all();
    // Waits for a Poll in progress to finish. It must not be reached from the runner's own thread,
    // which would then be joining itself.
    runner_->thread.join();
    runner_.reset();
}

ScenarioPlayer::~ScenarioPlayer()
{
    // The thread must be gone before the members it uses through `this` are destroyed.
    StopRunning();
    state_->runtime->SetChangeObserver(nullptr);
}

// Checks the scenario against the variables the runtime holds now, so these must be loaded first.
// On an error the previous scenario stays in place. Success leaves the player stopped until Start.
bool ScenarioPlayer::Load(const Scenario& scenario, std::string& error)
{
    auto& rt = *state_->runtime;
    auto check = [&](const VarRef& r, int line, bool numeric = true) {
        const LONG id = rt.Id(r.name);
        // Ids start at 1, and an unknown name gives -1.
        if (id < 1) return error = Where(scenario.file, line, "unknown variable " + r.name), false;
        if (r.element >= rt.Count(id))
            return error = Where(scenario.file, line, "element " + std::to_string(r.element) + " beyond " + r.name),
                   false;
        if (numeric && rt.Type(id) == VW_TYPE_TEXT)
            return error = Where(scenario.file, line, r.name + " is a text variable"), false;
        return true;
    };
    for (const auto& rule : scenario.rules) {
        if (rule.kind == ScenarioRule::When && !check(rule.watch, rule.line)) return false;
        for (const auto& a : rule.actions) {
            switch (a.kind) {
            case ScenarioAction::End:
                break;
            case ScenarioAction::Copy:
                if (!check(a.source, a.line) || !check(a.target, a.line)) return false;
                break;
            case ScenarioAction::Append: {
                if (!check(a.target, a.line) || !check(a.stamps, a.line) || !check(a.pointer, a.line) ||
                    !check(a.source, a.line))
                    return false;
                // Execute stores two words per value, so a target of 10 elements needs at least 20
                // stamps.
                if (rt.Count(rt.Id(a.stamps.name)) < 2 * rt.Count(rt.Id(a.target.name)))
                    return error =
                               Where(scenario.file, a.line, a.stamps.name + " holds fewer than two words per value"),
                           false;
                break;
            }
            case ScenarioAction::SetBit:
            case ScenarioAction::ClearBit:
                if (!check(a.target, a.line)) return false;
                // A width of 0 covers text and unknown codes; the two floating types have a width
                // but no integer bits to set.
                if (TypeWidth(rt.Type(rt.Id(a.target.name))) == 0 || rt.Type(rt.Id(a.target.name)) == VW_TYPE_FLOAT ||
                    rt.Type(rt.Id(a.target.name)) == VW_TYPE_DOUBLE)
                    return error = Where(scenario.file, a.line, a.target.name + " holds no bits"), false;
                break;
            // Set and Add, which name nothing but a target.
            default:
                if (!check(a.target, a.line)) return false;
            }
        }
    }
    std::lock_guard<std::recursive_mutex> g(state_->run);
    state_->scenario = scenario;
    state_->started = false;
    state_->ended = false;
    return true;
}

void ScenarioPlayer::Start()
{
    {
        std::lock_guard<std::recursive_mutex> g(state_->run);
        state_->startTicks = dcs::clock::NowLocalTicks();
        state_->next.clear();
        // A `when` rule gets -1 because it is set off by OnChange and not by time, yet it needs
        // its place to keep the indices in step.
        for (const auto& r : state_->scenario.rules)
            state_->next.push_back(r.kind == ScenarioRule::When ? -1 : r.atMs);
        // Must be set before the rules of time 0 play, or OnChange would ignore the `when` rules
        // their writes set off.
        state_->started = true;
        state_->ended = false;
    }
    state_->PlayUntil(0);
}

void ScenarioPlayer::Poll()
{
    std::lock_guard<std::recursive_mutex> g(state_->run);
    // The time is read once, so a rule that falls due while others play waits for the next Poll.
    if (state_->started) state_->PlayUntil(state_->NowMs());
}

// Moves the plant clock from one due time to the next, so that log times and stamps show the
// planned moments. With a rule due each second after 0, Step(2500) from 0 advances 1000, plays,
// advances 1000, plays, then advances the last 500.
void ScenarioPlayer::Step(ULONGLONG ms)
{
    std::lock_guard<std::recursive_mutex> g(state_->run);
    // Fixed before the loop, so the step ends at the same time however many rules play on the way.
    const long long target = state_->NowMs() + static_cast<long long>(ms);
    for (;;) {
        const long long now = state_->NowMs();
        const long long t = state_->ended ? -1 : state_->NextDue();
        if (t < 0 || t > target) {
            // The remaining time passes even when the scenario has ended or nothing more is due.
            if (target > now) dcs::clock::AdvanceClock(static_cast<ULONGLONG>(target - now));
            return;
        }
        // A rule already overdue plays without moving the clock, which cannot go back.
        if (t > now) dcs::clock::AdvanceClock(static_cast<ULONGLONG>(t - now));
        state_->PlayUntil(t);
    }
}

bool ScenarioPlayer::Ended() const
{
    // Shares the lock with the action lists, so a call from another thread waits until the current
    // one is done.
    std::lock_guard<std::recursive_mutex> g(state_->run);
    return state_->ended;
}

std::vector<ValueLogEntry> ScenarioPlayer::Log() const
{
    std::lock_guard<std::mutex> g(state_->logLock);
    // Returns a copy, so the caller can go through it while new changes are being logged.
    return state_->log;
}

std::string ScenarioPlayer::LogText() const
{
    std::string s;
    for (const auto& e : Log())
        s += FormatLogEntry(e) + "\n";
    return s;
}

} // namespace dcs::hmi

namespace dcs::hmi
{

bool ScenarioPlayer::SaveLog(const std::string& path) const
{
    // The log goes to a file beside the target and then takes its name, so a reader of `path` does
    // not meet a half-written log.
    const std::string temp = path + ".tmp";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        if (!out) return false;
        out << LogText();
        // Flushing here brings out write errors such as a full disk; the stream's destructor would
        // pass over them in silence. The scope then closes the file before the rename, which
        // Windows would otherwise refuse.
        if (!out.flush()) return false;
    }
    std::error_code ec;
    std::filesystem::rename(temp, path, ec);
    return !ec;
}

} // namespace dcs::hmi
