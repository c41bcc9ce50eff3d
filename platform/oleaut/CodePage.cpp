// Code pages: UTF-8 by own code, single-byte pages through tables built once from glibc
// iconv, double-byte pages (932, 936, 949, 950) through iconv for each call.
#include "platform/oleaut/CodePage.h"

#include <iconv.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace
{
// Process-wide code pages behind CP_ACP and CP_OEMCP. Relaxed atomics suffice because each value
// stands alone: no other data is published along with it, so a reader just gets the old page or
// the new one.
std::atomic<UINT> g_ansiCp{CP_UTF8};
std::atomic<UINT> g_oemCp{437};

// U+FFFF is a Unicode noncharacter, so it can mark a byte without a mapping and not clash with
// real text. It is kept out of the reverse map too.
constexpr char16_t kNoChar = 0xFFFF;

// Any page that has an iconv name and is not listed here is converted through a 256-entry table. A
// multi-byte page added to IconvName must therefore be added here as well.
bool IsDoubleByte(UINT cp)
{
    return cp == 932 || cp == 936 || cp == 949 || cp == 950;
}

// The iconv name of a supported code page, or nullptr.
const char* IconvName(UINT cp)
{
    // CP_UTF8 and the symbolic values (CP_ACP, CP_OEMCP, CP_THREAD_ACP) have no case and give
    // nullptr, so callers resolve the page and test for UTF-8 before they ask for a name.
    switch (cp) {
    case 437:
        return "CP437";
    case 737:
        return "CP737";
    case 775:
        return "CP775";
    case 850:
        return "CP850";
    case 852:
        return "CP852";
    case 857:
        return "CP857";
    case 862:
        return "CP862";
    case 866:
        return "CP866";
    case 874:
        return "CP874";
    case 932:
        return "CP932";
    case 936:
        return "CP936";
    case 949:
        return "CP949";
    case 950:
        return "CP950";
    case 1250:
        return "CP1250";
    case 1251:
        return "CP1251";
    case 1252:
        return "CP1252";
    case 1253:
        return "CP1253";
    case 1254:
        return "CP1254";
    case 1255:
        return "CP1255";
    case 1256:
        return "CP1256";
    case 1257:
        return "CP1257";
    case 1258:
        return "CP1258";
    case 20127:
        return "ASCII";
    case 28591:
        return "ISO-8859-1";
    case 28592:
        return "ISO-8859-2";
    case 28593:
        return "ISO-8859-3";
    case 28594:
        return "ISO-8859-4";
    case 28595:
        return "ISO-8859-5";
    case 28596:
        return "ISO-8859-6";
    case 28597:
        return "ISO-8859-7";
    case 28598:
        return "ISO-8859-8";
    case 28599:
        return "ISO-8859-9";
    case 28603:
        return "ISO-8859-13";
    case 28605:
        return "ISO-8859-15";
    default:
        return nullptr;
    }
}

// Turns a symbolic page into a real number; CP_THREAD_ACP shares the process-wide ANSI page. The
// setters refuse symbolic values, so the result is final and resolving it again changes nothing.
// The API functions rely on that: they resolve once for their flag checks, and the second Resolve
// in ToWide or ToNarrow keeps the same page even if another thread sets a new one in between.
UINT Resolve(UINT cp)
{
    switch (cp) {
    case CP_ACP:
    case CP_THREAD_ACP:
        return g_ansiCp.load(std::memory_order_relaxed);
    case CP_OEMCP:
        return g_oemCp.load(std::memory_order_relaxed);
    default:
        return cp;
    }
}

// Expects a number that has been through Resolve; a symbolic value is reported as unsupported.
bool Supported(UINT cp)
{
    return cp == CP_UTF8 || IconvName(cp) != nullptr;
}

// A single-byte code page: the character of each byte and the reverse map.
struct SingleByteTable {
    // Indexed by the unsigned byte value; kNoChar where the byte has no character.
    std::array<char16_t, 256> toWide{};
    // A character missing from this map cannot be written in the page.
    std::unordered_map<char16_t, unsigned char> toByte;
    // Stays false when iconv could not open the page; the two maps then hold nothing usable, so
    // callers test this first.
    bool ok = false;
};

// Builds the table of a page on first use and returns the kept one afterwards. The lock covers the
// whole build, so no thread sees a half-filled table. The reference stays valid after the lock is
// released because entries are held by pointer and never erased or changed once built.
const SingleByteTable& Table(UINT cp)
{
    static std::mutex mutex;
    static std::map<UINT, std::unique_ptr<SingleByteTable>> tables;
    std::lock_guard<std::mutex> lock(mutex);
    auto& slot = tables[cp];
    if (slot) return *slot;
    slot = std::make_unique<SingleByteTable>();
    SingleByteTable& t = *slot;
    iconv_t cd = iconv_open("UTF-16LE", IconvName(cp));
    // The empty table stays in the map with ok false, so a page that failed to open once is not
    // tried again.
    if (cd == reinterpret_cast<iconv_t>(-1)) return t;
    for (int b = 0; b < 256; ++b) {
        char in = static_cast<char>(b);
        char16_t out = 0;
        char* pin = &in;
        size_t inLeft = 1;
        char* pout = reinterpret_cast<char*>(&out);
        size_t outLeft = sizeof out;
        // Back to the initial state before each byte, so that what an earlier byte left in the
        // descriptor cannot affect this one.
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        // A byte counts as mapped only if this one call wrote a full UTF-16 unit.
        if (iconv(cd, &pin, &inLeft, &pout, &outLeft) == static_cast<size_t>(-1) || outLeft != 0) {
            // Windows passes the five holes of 1252 through as C1 controls.
            t.toWide[static_cast<size_t>(b)] = cp == 1252 ? static_cast<char16_t>(b) : kNoChar;
        } else {
            t.toWide[static_cast<size_t>(b)] = out;
        }
        const char16_t w = t.toWide[static_cast<size_t>(b)];
        // Bytes are visited in ascending order, so when two bytes give the same character the
        // lower one is used for writing it.
        if (w != kNoChar && !t.toByte.count(w)) t.toByte[w] = static_cast<unsigned char>(b);
    }
    iconv_close(cd);
    t.ok = true;
    return t;
}

// Converts with iconv; on an invalid or unmappable sequence calls onBad(in, inLeft) which
// must advance the input and may append to out. false when iconv cannot be opened.
template <class OnBad>
bool IconvAll(const char* from, const char* to, const char* data, size_t size, std::string& out, OnBad onBad)
{
    // iconv_open takes the target encoding first, the reverse of this function's parameter order.
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    char* in = const_cast<char*>(data);
    size_t inLeft = size;
    char buffer[1024];
    bool good = true;
    while (inLeft > 0) {
        char* pout = buffer;
        size_t outLeft = sizeof buffer;
        const size_t r = iconv(cd, &in, &inLeft, &pout, &outLeft);
        // Output is kept before the result is looked at: a call that stops with an error may
        // already have converted the text in front of the bad spot.
        out.append(buffer, static_cast<size_t>(pout - buffer));
        if (r == static_cast<size_t>(-1)) {
            // A full buffer is no fault of the input. What was produced is already in out, and the
            // next round goes on from where in now points.
            if (errno == E2BIG) continue;
            // Everything else, including a sequence cut off at the end of the input, goes to the
            // handler. It has to consume at least one byte or the loop would not end. If it
            // declines, out keeps what was converted so far.
            if (!onBad(in, inLeft, out)) {
                good = false;
                break;
            }
            // The handler moved the input by hand, so any state left from the rejected sequence
            // must be dropped before going on.
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
        }
    }
    // A call without input makes iconv write what it still holds back, such as a closing shift
    // sequence; leaving it out could lose the end of the text.
    if (good) {
        char* pout = buffer;
        size_t outLeft = sizeof buffer;
        iconv(cd, nullptr, nullptr, &pout, &outLeft);
        out.append(buffer, static_cast<size_t>(pout - buffer));
    }
    iconv_close(cd);
    return good;
}

// UTF-8 -> UTF-16. Invalid sequences become U+FFFD (false when strict).
bool DecodeUtf8(const unsigned char* s, size_t n, std::u16string& out, bool strict)
{
    size_t i = 0;
    while (i < n) {
        if (s[i] < 0x80) {
            // A run of ASCII in one piece, found eight bytes at a time.
            size_t end = i + 1;
            // A non-ASCII byte has its top bit set, so one mask tests eight bytes at once. memcpy
            // makes the read valid at any alignment, and the condition on end keeps it inside the
            // input.
            for (std::uint64_t word; end + 8 <= n; end += 8) {
                std::memcpy(&word, s + end, 8);
                if (word & 0x8080808080808080u) break;
            }
            // Finishes the last few bytes, or those in front of the non-ASCII byte that stopped
            // the word loop.
            while (end < n && s[end] < 0x80)
                ++end;
            const size_t at = out.size();
            out.resize(at + (end - i));
            char16_t* p = out.data() + at;
            const unsigned char* from = s + i;
            for (size_t k = 0, m = end - i; k < m; ++k)
                p[k] = static_cast<char16_t>(from[k]);
            i = end;
            continue;
        }
        const unsigned c = s[i];
        unsigned need = 0;
        std::uint32_t cp = 0, min = 0;
        // Lead bytes C0, C1 and F5 to FF, and stray continuation bytes, match no branch and leave
        // need at 0, which marks them invalid. min is the smallest code point that needs this
        // length. Example: E2 82 AC starts with cp = 2, goes to 0x82 and ends at 0x20AC, above min
        // 0x800.
        if (c >= 0xC2 && c <= 0xDF) {
            need = 1;
            cp = c & 0x1F;
            min = 0x80;
        } else if (c >= 0xE0 && c <= 0xEF) {
            need = 2;
            cp = c & 0x0F;
            min = 0x800;
        } else if (c >= 0xF0 && c <= 0xF4) {
            need = 3;
            cp = c & 0x07;
            min = 0x10000;
        }
        size_t j = i + 1;
        bool ok = need > 0;
        for (unsigned k = 0; ok && k < need; ++k, ++j) {
            if (j >= n || (s[j] & 0xC0) != 0x80) {
                ok = false;
                break;
            }
            cp = (cp << 6) | (s[j] & 0x3F);
        }
        // Refuses overlong forms (E0 80 80 gives 0, below 0x800), values past the Unicode range
        // (F4 90 80 80 gives 0x110000) and encoded surrogates (ED A0 80 gives 0xD800).
        if (ok && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
        if (!ok) {
            if (strict) return false;
            out.push_back(0xFFFD);
            // Skip the lead byte and any continuation bytes that belong to it.
            ++i;
            // At most need bytes are skipped, and only continuation bytes, so a following
            // character survives: E2 82 41 becomes U+FFFD and then "A". A stray continuation byte
            // has need 0 and gets a replacement of its own.
            for (unsigned k = 0; k < need && i < n && (s[i] & 0xC0) == 0x80; ++k)
                ++i;
            continue;
        }
        // Above U+FFFF a surrogate pair is needed. U+1F600 leaves 0xF600, whose top ten bits give
        // D83D and low ten bits DE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        i = j;
    }
    return true;
}

// UTF-16 -> UTF-8. Unpaired surrogates become U+FFFD (false when strict).
bool EncodeUtf8(const char16_t* s, size_t n, std::string& out, bool strict)
{
    for (size_t i = 0; i < n; ++i) {
        if (s[i] < 0x80) {
            // A run of ASCII in one piece, found four characters at a time.
            size_t end = i + 1;
            for (std::uint64_t word; end + 4 <= n; end += 4) {
                std::memcpy(&word, s + end, 8);
                // Any bit from 7 up in one of the four units means it is not ASCII. The pattern is
                // the same for each unit, so their order within the word does not matter.
                if (word & 0xFF80FF80FF80FF80u) break;
            }
            while (end < n && s[end] < 0x80)
                ++end;
            const size_t at = out.size();
            out.resize(at + (end - i));
            char* p = out.data() + at;
            const char16_t* from = s + i;
            for (size_t k = 0, m = end - i; k < m; ++k)
                p[k] = static_cast<char>(from[k]);
            i = end - 1; // the loop steps past the run's last character
            continue;
        }
        std::uint32_t cp = s[i];
        // Joins a high and a low surrogate: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
        // The extra step of i passes over the low half, which would otherwise be taken for an
        // unpaired one.
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < n && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00u);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            if (strict) return false;
            cp = 0xFFFD;
        }
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            // Three bytes carry 4, 6 and 6 bits: U+20AC becomes E2 82 AC.
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return true;
}

// The API functions report Invalid as ERROR_NO_UNICODE_TRANSLATION and BadCodePage as
// ERROR_INVALID_PARAMETER.
enum class Result { Ok, Invalid, BadCodePage };

// Appends the converted text to out and picks the way by page: own decoder, table or iconv. On any
// result but Ok, out may already hold a converted part, so callers must discard it.
Result ToWide(UINT cp, const char* s, size_t n, std::u16string& out, bool strict)
{
    cp = Resolve(cp);
    if (cp == CP_UTF8)
        return DecodeUtf8(reinterpret_cast<const unsigned char*>(s), n, out, strict) ? Result::Ok : Result::Invalid;
    const char* name = IconvName(cp);
    if (!name) return Result::BadCodePage;
    if (!IsDoubleByte(cp)) {
        const SingleByteTable& t = Table(cp);
        if (!t.ok) return Result::BadCodePage;
        // Each byte of a single-byte page gives exactly one UTF-16 unit.
        out.reserve(out.size() + n);
        for (size_t i = 0; i < n; ++i) {
            char16_t w = t.toWide[static_cast<unsigned char>(s[i])];
            if (w == kNoChar) {
                if (strict) return Result::Invalid;
                w = 0xFFFD;
            }
            out.push_back(w);
        }
        return Result::Ok;
    }
    // iconv delivers plain bytes, gathered here and copied into char16_t units below. Naming the
    // byte order in "UTF-16LE" keeps iconv from writing a byte order mark; the copy relies on a
    // little-endian machine.
    std::string bytes;
    const bool ok = IconvAll(name, "UTF-16LE", s, n, bytes, [&](char*& in, size_t& left, std::string& o) {
        if (strict) return false;
        // An invalid or incomplete sequence: one replacement character for its lead byte.
        const char16_t bad = cp == 932 ? char16_t(0x30FB) : char16_t(0x003F);
        o.append(reinterpret_cast<const char*>(&bad), 2);
        // Just one byte is dropped, so the byte after a bad lead byte is read afresh as the start
        // of a character.
        ++in;
        --left;
        return true;
    });
    if (!ok) return strict ? Result::Invalid : Result::BadCodePage;
    const size_t base = out.size();
    out.resize(base + bytes.size() / 2);
    std::memcpy(out.data() + base, bytes.data(), bytes.size() / 2 * 2);
    return Result::Ok;
}

// The way back from ToWide, with the same three routes and the same rule that out is appended to.
// usedDefault is set once a character had to be replaced; it stays false for UTF-8, where an
// unpaired surrogate becomes U+FFFD instead.
Result ToNarrow(UINT cp, const char16_t* s, size_t n, std::string& out, bool strict, const char* defaultChar,
                bool& usedDefault)
{
    cp = Resolve(cp);
    usedDefault = false;
    if (cp == CP_UTF8) return EncodeUtf8(s, n, out, strict) ? Result::Ok : Result::Invalid;
    const char* name = IconvName(cp);
    if (!name) return Result::BadCodePage;
    // Only the first byte of defaultChar counts: "ab" replaces with "a". nullptr means "?", and a
    // string of length zero drops unmappable characters without a substitute, though usedDefault
    // is still set.
    const std::string def = defaultChar ? std::string(defaultChar, std::strlen(defaultChar) ? 1 : 0) : "?";
    if (!IsDoubleByte(cp)) {
        const SingleByteTable& t = Table(cp);
        if (!t.ok) return Result::BadCodePage;
        out.reserve(out.size() + n);
        for (size_t i = 0; i < n; ++i) {
            auto it = t.toByte.find(s[i]);
            if (it == t.toByte.end()) {
                if (strict) return Result::Invalid;
                usedDefault = true;
                // A surrogate pair is one character, so it gets one default and not two.
                if (s[i] >= 0xD800 && s[i] <= 0xDBFF && i + 1 < n && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) ++i;
                out += def;
            } else {
                out.push_back(static_cast<char>(it->second));
            }
        }
        return Result::Ok;
    }
    const bool ok = IconvAll("UTF-16LE", name, reinterpret_cast<const char*>(s), n * 2, out,
                             [&](char*& in, size_t& left, std::string& o) {
                                 if (strict) return false;
                                 usedDefault = true;
                                 o += def;
                                 // Counted in bytes: one UTF-16 unit, or two when the input stands
                                 // at a complete surrogate pair, so that a pair is replaced once,
                                 // as in the table route.
                                 size_t skip = 2;
                                 if (left >= 4) {
                                     char16_t a, b;
                                     std::memcpy(&a, in, 2);
                                     std::memcpy(&b, in + 2, 2);
                                     if (a >= 0xD800 && a <= 0xDBFF && b >= 0xDC00 && b <= 0xDFFF) skip = 4;
                                 }
                                 if (skip > left) skip = left;
                                 in += skip;
                                 left -= skip;
                                 return true;
                             });
    if (!ok) return strict ? Result::Invalid : Result::BadCodePage;
    return Result::Ok;
}

// Returns the 0 that both API functions give on failure, so a caller can set the error and leave
// in one statement.
int Fail(DWORD err)
{
    SetLastError(err);
    return 0;
}
} // namespace

int MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte, LPWSTR lpWideCharStr,
                        int cchWideChar)
{
    // The only negative length allowed is -1, for terminated text. A null output pointer is
    // accepted only with a buffer size of 0, which asks for the needed size.
    if (!lpMultiByteStr || cbMultiByte == 0 || cbMultiByte < -1 || cchWideChar < 0 ||
        (cchWideChar > 0 && !lpWideCharStr))
        return Fail(ERROR_INVALID_PARAMETER);
    const UINT cp = Resolve(CodePage);
    if (!Supported(cp)) return Fail(ERROR_INVALID_PARAMETER);
    // For UTF-8 only the strict flag is allowed. The composition and glyph flags of other pages
    // are checked but do not change the conversion; only MB_ERR_INVALID_CHARS is handed on.
    const DWORD allowed = cp == CP_UTF8 ? MB_ERR_INVALID_CHARS
                                        : (MB_PRECOMPOSED | MB_COMPOSITE | MB_USEGLYPHCHARS | MB_ERR_INVALID_CHARS);
    if ((dwFlags & ~allowed) || ((dwFlags & MB_PRECOMPOSED) && (dwFlags & MB_COMPOSITE)))
        return Fail(ERROR_INVALID_FLAGS);
    // With -1 the terminator is converted and counted too. With an explicit length the output is
    // terminated only if the input included the zero.
    const size_t n = cbMultiByte == -1 ? std::strlen(lpMultiByteStr) + 1 : static_cast<size_t>(cbMultiByte);
    std::u16string wide;
    switch (ToWide(cp, lpMultiByteStr, n, wide, (dwFlags & MB_ERR_INVALID_CHARS) != 0)) {
    case Result::Ok:
        break;
    case Result::Invalid:
        return Fail(ERROR_NO_UNICODE_TRANSLATION);
    case Result::BadCodePage:
        return Fail(ERROR_INVALID_PARAMETER);
    }
    if (wide.size() > 0x7FFFFFFFu) return Fail(ERROR_NOT_ENOUGH_MEMORY);
    const int need = static_cast<int>(wide.size());
    // The size query converts the whole text first, so it fails for the same bad input as the real
    // call would.
    if (cchWideChar == 0) return need;
    if (need > cchWideChar) {
        // A buffer that is too small is filled as far as it goes, yet the call returns 0. "abc"
        // with length -1 needs 4 units; a buffer of 3 gets the letters without a terminator.
        std::memcpy(lpWideCharStr, wide.data(), static_cast<size_t>(cchWideChar) * sizeof(char16_t));
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    std::memcpy(lpWideCharStr, wide.data(), wide.size() * sizeof(char16_t));
    return need;
}

int WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar, LPSTR lpMultiByteStr,
                        int cbMultiByte, LPCSTR lpDefaultChar, BOOL* lpUsedDefaultChar)
{
    if (!lpWideCharStr || cchWideChar == 0 || cchWideChar < -1 || cbMultiByte < 0 ||
        (cbMultiByte > 0 && !lpMultiByteStr))
        return Fail(ERROR_INVALID_PARAMETER);
    const UINT cp = Resolve(CodePage);
    if (!Supported(cp)) return Fail(ERROR_INVALID_PARAMETER);
    if (cp == CP_UTF8) {
        // UTF-8 can write every character, so a default character, or a request to report its use,
        // is refused. This is tested before the flags and so decides the error when both are
        // wrong.
        if (lpDefaultChar || lpUsedDefaultChar) return Fail(ERROR_INVALID_PARAMETER);
        if (dwFlags & ~WC_ERR_INVALID_CHARS) return Fail(ERROR_INVALID_FLAGS);
    } else {
        const DWORD allowed = WC_DISCARDNS | WC_SEPCHARS | WC_DEFAULTCHAR | WC_ERR_INVALID_CHARS | WC_COMPOSITECHECK |
                              WC_NO_BEST_FIT_CHARS;
        // Of the accepted flags only WC_ERR_INVALID_CHARS has an effect: it makes an unmappable
        // character an error where the default would otherwise be used.
        if (dwFlags & ~allowed) return Fail(ERROR_INVALID_FLAGS);
    }
    size_t n = 0;
    // Counts up to the zero and then includes it, as -1 does in the other direction.
    if (cchWideChar == -1) {
        while (lpWideCharStr[n])
            ++n;
        ++n;
    } else {
        n = static_cast<size_t>(cchWideChar);
    }
    std::string narrow;
    bool usedDefault = false;
    switch (ToNarrow(cp, lpWideCharStr, n, narrow, (dwFlags & WC_ERR_INVALID_CHARS) != 0, lpDefaultChar, usedDefault)) {
    case Result::Ok:
        break;
    case Result::Invalid:
        return Fail(ERROR_NO_UNICODE_TRANSLATION);
    case Result::BadCodePage:
        return Fail(ERROR_INVALID_PARAMETER);
    }
    // Written before the size checks, so the caller also learns it from a size query or a buffer
    // that is too small. When the conversion itself fails, the variable is left untouched.
    if (lpUsedDefaultChar) *lpUsedDefaultChar = usedDefault ? TRUE : FALSE;
    if (narrow.size() > 0x7FFFFFFFu) return Fail(ERROR_NOT_ENOUGH_MEMORY);
    const int need = static_cast<int>(narrow.size());
    if (cbMultiByte == 0) return need;
    if (need > cbMultiByte) {
        // The cut is made by bytes and can fall inside a multi-byte character.
        std::memcpy(lpMultiByteStr, narrow.data(), static_cast<size_t>(cbMultiByte));
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    std::memcpy(lpMultiByteStr, narrow.data(), narrow.size());
    return need;
}

UINT GetACP()
{
    return g_ansiCp.load(std::memory_order_relaxed);
}
UINT GetOEMCP()
{
    return g_oemCp.load(std::memory_order_relaxed);
}
BOOL IsValidCodePage(UINT CodePage)
{
    // Symbolic values are not valid here, even though the conversion functions accept them.
    return CodePage != CP_ACP && Supported(CodePage) ? TRUE : FALSE;
}

namespace dcs
{
// Refuses symbolic pages, so that Resolve reaches a real number in one step, and pages that cannot
// be converted. On false the old page stays in force. A change applies to later calls with CP_ACP
// or CP_THREAD_ACP in all threads.
bool SetAnsiCodePage(UINT cp)
{
    if (cp == CP_ACP || cp == CP_OEMCP || cp == CP_THREAD_ACP || !Supported(cp)) return false;
    g_ansiCp.store(cp, std::memory_order_relaxed);
    return true;
}

bool SetOemCodePage(UINT cp)
{
    if (cp == CP_ACP || cp == CP_OEMCP || cp == CP_THREAD_ACP || !Supported(cp)) return false;
    g_oemCp.store(cp, std::memory_order_relaxed);
    return true;
}

// Has no way to report failure: bad bytes are replaced, and if the page cannot be used at all the
// text is read as UTF-8.
std::u16string AnsiToWide(std::string_view text, UINT cp)
{
    std::u16string out;
    if (ToWide(cp, text.data(), text.size(), out, false) != Result::Ok) {
        // The converters append, so a part left by the failed attempt must go before the fallback
        // runs.
        out.clear();
        DecodeUtf8(reinterpret_cast<const unsigned char*>(text.data()), text.size(), out, false);
    }
    return out;
}

// Characters the page lacks become "?" without notice to the caller; if the page cannot be used,
// the result is UTF-8.
std::string WideToAnsi(std::u16string_view text, UINT cp)
{
    std::string out;
    bool used = false;
    if (ToNarrow(cp, text.data(), text.size(), out, false, nullptr, used) != Result::Ok) {
        out.clear();
        EncodeUtf8(text.data(), text.size(), out, false);
    }
    return out;
}

std::u16string Utf8ToUtf16(std::string_view text)
{
    std::u16string out;
    DecodeUtf8(reinterpret_cast<const unsigned char*>(text.data()), text.size(), out, false);
    return out;
}

// The strict counterpart of Utf8ToUtf16. It replaces the content of out, and on failure leaves it
// empty instead of holding the part decoded before the bad sequence.
bool TryUtf8ToUtf16(std::string_view text, std::u16string& out)
{
    out.clear();
    if (DecodeUtf8(reinterpret_cast<const unsigned char*>(text.data()), text.size(), out, true)) return true;
    out.clear();
    return false;
}

std::string Utf16ToUtf8(std::u16string_view text)
{
    std::string out;
    EncodeUtf8(text.data(), text.size(), out, false);
    return out;
}
} // namespace dcs
