/*
 * Locates, reads and rewrites the strings of an Excel 97 shared string table directly in the
 * workbook stream. AnalyseSST walks the table and lets InitSST work out a position record for each
 * string; later calls hand such a record back, and InitFromCell analyses the string again unless
 * m_Pos equals it already. GetText and Holds build on that, and WriteSST fits a new text into the
 * bytes of the old one, through WriteData for one or two records and WriteParts for more. m_Pos,
 * m_Parts and m_strText belong to the string analysed last, so its layout must be known before
 * text is read or written.
 */
#include "support/xls/SST.h"

#include "support/xls/AppErr.h"
#include "support/xls/Xls.h"
#include "support/xls/XlsText.h"

#include "platform/base/Bytes.h"
#include <algorithm>
#include <memory>

namespace
{
constexpr auto& Get16 = dcs::base::LoadLe16;
constexpr auto& Get32 = dcs::base::LoadLe32;
constexpr auto& Put16 = dcs::base::StoreLe16;
unsigned WidthOf(BYTE opt)
{
    return (opt & 0x01) ? 2 : 1;
}
std::string IndexText(DWORD dwIndex)
{
    return XlsFormat("SST Index= %lu", static_cast<unsigned long>(dwIndex));
}
} // namespace

// The offset that InitSST moves on carries from one string to the next, together with rec, which
// then holds the record where the last string ended. After an error the positions before the
// failing index stay filled.
bool CSST::AnalyseSST(const XlsRecord& record, dcs::BulkVector<_SST_StringPos>& positions)
{
    positions.clear();
    DWORD i = 0;
    bool bWhole = false;
    try {
        // The record starts with two 32-bit numbers and the second is the count of strings, so 8
        // bytes are the least it can have.
        if (record.wLen < 8 || record.pOwner == nullptr) XlsThrow(XLSERR_SST_HEADER, std::string(), "CSST::AnalyseSST");
        const DWORD count = Get32(record.data + 4);
        // Every string takes 3 bytes at least: a count beyond what the stream holds is not believed.
        const ULONGLONG room = record.pOwner->GetStreamSize() / 3 + 1;
        positions.resize(static_cast<std::size_t>(std::min<ULONGLONG>(count, room)));
        // InitSST overwrites the record with the continuations it reads, so it gets a copy and the
        // caller's record stays as it was.
        auto rec = std::make_unique<XlsRecord>(record);
        // Offsets count from the record's start: 4 bytes of type and length and 8 bytes of counts
        // put the first string at 12.
        DWORD offset = 12;
        for (i = 0; i < positions.size(); ++i) {
            CSST s;
            s.InitSST(offset, *rec, i);
            positions[i] = s.m_Pos;
        }
        // False also when the count was cut to room above, or when bytes follow the last string:
        // an added string would then not lie where the next analysis looks for it.
        bWhole = positions.size() == count && offset == DWORD{rec->wLen} + 4;
    } catch (...) {
        // An error object is listed as it is; any other failure as an error of the analysis.
        CBasicError err = CBasicError::FromCurrentException("CSST::AnalyseSST",
                                                            XlsFormat("Index= %li", static_cast<long>(i)).c_str());
        err.AddToList();
        return false;
    }
    return bWhole;
}

// Depends on the stream position as well as on record: the stream must stand right behind record,
// since the next record and the bytes read ahead come from there. On return record is the one in
// which the string ended, and dwOffset counts from that record's start.
void CSST::InitSST(DWORD& dwOffset, XlsRecord& record, DWORD dwIndex)
{
    static const char* const kFunction = "CSST::InitSST";
    CXls& xls = *record.pOwner;
    // The next record as the string's continuation. Another record than CONTINUE ends the
    // table: it is left to the scan.
    auto next = [&]() {
        xls.ReadNextRecord(record);
        if (record.wType != XLS_REC_CONTINUE) {
            if (record.wType != 0 || record.wLen != 0) xls.SetPosition(record.dwPos);
            XlsThrow(XLSERR_SST_HEADER, IndexText(dwIndex), kFunction);
        }
    };

    // Bytes from the string's start to the record's end: 100 bytes of data and offset 12 give 100
    // + 4 - 12 = 92.
    long long left = static_cast<long long>(record.wLen) + 4 - dwOffset;
    // A string due exactly at the record's end begins with the next record's first data byte,
    // without an extra option byte in front.
    if (left == 0) {
        next();
        dwOffset = 4;
        left = record.wLen;
    }
    // An offset behind the record's end shows as a negative rest.
    if (left < 0 || left >= 8225) XlsThrow(XLSERR_SST_HEADER, std::string(), kFunction);

    // The header: 9 bytes at most; when fewer are left, the next record's first bytes are read
    // ahead (a header that really goes on there is refused below).
    BYTE hdr[9] = {};
    const std::size_t have = static_cast<std::size_t>(std::min<long long>(left, 9));
    std::copy(record.data + (dwOffset - 4), record.data + (dwOffset - 4) + have, hdr);
    if (have < 9) {
        const DWORD saved = xls.GetPosition();
        BYTE ahead[4 + 9] = {};
        // The read also covers the next record's 4-byte header, which is skipped when copying:
        // with 2 bytes left it asks for 11 bytes and puts the last 7 behind the 2 already in hdr.
        const ULONG got = xls.ReadBytes(ahead, static_cast<ULONG>(4 + 9 - have));
        if (got > 4) std::copy(ahead + 4, ahead + got, hdr + have);
        // Back to the end of the current record, where next has to start.
        xls.SetPosition(saved);
    }
    m_wCount = Get16(hdr);
    const BYTE opt = hdr[2];
    DWORD h = 3;
    m_wRuns = 0;
    m_dwPhoneticSize = 0;
    // The optional fields follow in this order. Option byte 0x0C announces both and gives a header
    // of 3 + 2 + 4 = 9 bytes.
    if (opt & 0x08) {
        m_wRuns = Get16(hdr + h);
        h += 2;
    }
    if (opt & 0x04) {
        m_dwPhoneticSize = Get32(hdr + h);
        h += 4;
    }
    m_dwHeaderSize = h;
    // The phonetic size can be any 32-bit number, so the sums are made in 64 bits and
    // m_dwTrailingSize is capped instead of wrapping.
    const ULONGLONG trailing = 4ull * m_wRuns + m_dwPhoneticSize;
    m_dwTrailingSize = static_cast<DWORD>(std::min<ULONGLONG>(trailing, 0xFFFFFFFFu));
    const ULONGLONG charBytes = ULONGLONG{m_wCount} * WidthOf(opt);
    const ULONGLONG total = h + charBytes + trailing;

    m_Pos = _SST_StringPos{};
    m_Pos.dwIndex = dwIndex;
    m_Pos.dwPos = record.dwPos + dwOffset;
    m_Pos.dwLeft = static_cast<DWORD>(left);
    m_Pos.bOpt1 = opt;
    m_bTooLong = false;
    m_Parts.clear();

    // The whole string lies in this record. Five 8-bit characters without extras take 3 + 5 = 8
    // bytes and move an offset of 12 to 20.
    if (static_cast<ULONGLONG>(left) >= total) {
        m_Pos.wCount1 = m_wCount;
        dwOffset += static_cast<DWORD>(total);
        return;
    }
    if (left < static_cast<long long>(h)) XlsThrow(XLSERR_SST_HEADER, IndexText(dwIndex), kFunction);

    // The string goes on in the next record: split in its characters (the continuation begins
    // with an option byte of its own) or in its trailing data.
    ULONGLONG charsLeft = 0;
    ULONGLONG trailingLeft = trailing;
    if (static_cast<ULONGLONG>(left) < h + charBytes) {
        // With 13 bytes left, a 3-byte header and 20 characters of 16 bits, part 1 holds (13 - 3)
        // / 2 = 5 characters and 15 go on in the next record.
        m_Pos.wCount1 = static_cast<WORD>((left - h) / WidthOf(opt));
        charsLeft = m_wCount - m_Pos.wCount1;
    } else {
        m_Pos.wCount1 = m_wCount;
        trailingLeft = total - static_cast<ULONGLONG>(left);
    }
    next();
    unsigned width = 1;
    DWORD p = 0;
    if (charsLeft > 0) {
        if (record.wLen < 1) XlsThrow(XLSERR_SST_HEADER, IndexText(dwIndex), kFunction);
        m_Pos.dwContPos = record.dwPos;
        // The continuation has its own width, which may differ from part 1. wCount2 below counts
        // the characters of all continuation records together; m_Parts tells them apart.
        m_Pos.bOpt2 = record.data[0];
        m_Pos.wCount2 = static_cast<WORD>(charsLeft);
        width = WidthOf(record.data[0]);
        p = 1;
    }
    int records = 2;
    // One turn per record: characters first, then trailing data behind them. For the 15 characters
    // of the example, a record of 50 bytes with 8-bit characters takes them all, so p is 1 + 15 =
    // 16 and the next string starts at offset 4 + 16 = 20.
    for (;;) {
        if (charsLeft > 0) {
            const ULONGLONG n = std::min<ULONGLONG>(charsLeft, (record.wLen - p) / width);
            // A record too short for one character gets no part, so the first part can lie in a
            // later record than dwContPos.
            if (n > 0) m_Parts.push_back(Part{record.dwPos + 4, static_cast<WORD>(n), record.data[0]});
            charsLeft -= n;
            p += static_cast<DWORD>(n * width);
            if (charsLeft > 0) {
                next();
                ++records;
                if (record.wLen < 1) XlsThrow(XLSERR_SST_HEADER, IndexText(dwIndex), kFunction);
                width = WidthOf(record.data[0]);
                p = 1;
                continue;
            }
        }
        const ULONGLONG t = std::min<ULONGLONG>(trailingLeft, record.wLen - p);
        trailingLeft -= t;
        p += static_cast<DWORD>(t);
        if (trailingLeft > 0) {
            next();
            ++records;
            // Trailing data goes on at the record's first byte; unlike characters it has no option
            // byte in front.
            p = 0;
            continue;
        }
        break;
    }
    // Long trailing data can cause this as well, and m_Parts is then empty if the characters ended
    // in the first record.
    if (records > 2) {
        m_bTooLong = true;
        m_Pos.bTooLong = 1;
    }
    dwOffset = 4 + p;
}

// Rebuilds the first record from the position record: it starts 4 bytes before the string and is
// dwLeft long, so the string sits at offset 4 and InitSST arrives at the same dwPos and dwLeft as
// the scan did.
void CSST::InitFromCell(CXls& xls, const _SST_StringPos& pos)
{
    static const char* const kFunction = "CSST::InitFromCell";
    m_strText.clear();
    m_bHasText = false;
    // The limits keep dwPos - 4 from wrapping and let dwLeft fit the record's 16-bit length.
    if (pos.dwLeft == 0 || pos.dwLeft > 8224 || pos.dwPos < 4)
        XlsThrow(XLSERR_ADDRESS_INVALID, xls.GetFileName(), kFunction);
    // The string's first record from the string on, as if it were a record's data. The analysis
    // looks at the header (9 bytes at most) and, for a split string, at the records after it.
    XlsRecord& rec = xls.ScratchRecord(1);
    rec.dwPos = pos.dwPos - 4;
    rec.wType = XLS_REC_CONTINUE;
    rec.wLen = static_cast<WORD>(pos.dwLeft);
    const ULONG head = std::min<ULONG>(pos.dwLeft, 9);
    xls.SetPosition(pos.dwPos);
    if (xls.ReadBytes(rec.data, head) < head) XlsThrow(XLSERR_ADDRESS_INVALID, xls.GetFileName(), kFunction);
    // InitSST expects the stream behind the string's first record; with 9 bytes or fewer the read
    // above has already got there.
    if (head < pos.dwLeft) xls.SetPosition(pos.dwPos + pos.dwLeft);
    DWORD offset = 4;
    try {
        InitSST(offset, rec, pos.dwIndex);
    } catch (const CBasicError& e) {
        // A string that no longer parses means that the position record does not fit the file.
        // Errors of other types go on unchanged.
        if (e.GetErrorInfo().nErrorType != ERRTYPE_APPLICATION) throw;
        XlsThrow(XLSERR_ADDRESS_INVALID, xls.GetFileName(), kFunction);
    }
    // The string must come out as recorded; a write through an outdated record could otherwise hit
    // other data.
    if (!(m_Pos == pos)) XlsThrow(XLSERR_ADDRESS_INVALID, xls.GetFileName(), kFunction);
}

// For a split string the span crosses the second record's 4-byte header and option byte: dwLeft 13
// and 15 characters of 8 bits give 13 + 5 + 15 = 33. This holds for up to two records; longer
// strings go through m_Parts.
DWORD CSST::CharSpan() const
{
    if (m_Pos.wCount2 > 0) return m_Pos.dwLeft + 5 + m_Pos.wCount2 * WidthOf(m_Pos.bOpt2);
    return m_dwHeaderSize + m_Pos.wCount1 * WidthOf(m_Pos.bOpt1);
}

void CSST::ReadData(CXls& xls)
{
    if (m_bTooLong) {
        ReadParts(xls);
        return;
    }
    const DWORD span = CharSpan();
    std::vector<BYTE> buf(span);
    xls.SetPosition(m_Pos.dwPos);
    if (xls.ReadBytes(buf.data(), span) < span) XlsThrow(XLSERR_FILE_CORRUPT, xls.GetFileName(), "CSST::ReadData");
    std::u16string text = XlsDecodeChars(buf.data() + m_dwHeaderSize, m_Pos.wCount1, WidthOf(m_Pos.bOpt1));
    if (m_Pos.wCount2 > 0) {
        if (m_Pos.wCount1 == 0) XlsThrow(XLSERR_UNICODE_LENGTH, std::string(), "CSST::ReadData");
        text += XlsDecodeChars(buf.data() + m_Pos.dwLeft + 5, m_Pos.wCount2, WidthOf(m_Pos.bOpt2));
    }
    m_strText = std::move(text);
    m_bHasText = true;
}

std::u16string CSST::GetText(CXls& xls, const _SST_StringPos& pos)
{
    if (pos.dwPos == 0) return {}; // not reached by the analysis
    // Analysis and text are kept, so asking again for the same string need not read the stream.
    if (!(m_Pos == pos)) InitFromCell(xls, pos);
    if (!m_bHasText) ReadData(xls);
    return m_strText.substr(0, m_strText.find(u'\0'));
}

void CSST::GetString(CXls& xls, const _SST_StringPos& pos, VARIANT* pResult)
{
    const std::u16string text = GetText(xls, pos);
    // Allocated before pResult is cleared, so a failure leaves the caller's value as it was.
    BSTR b = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    if (b == nullptr) XlsThrowCom(E_OUTOFMEMORY, xls.GetFileName(), "CSST::GetString");
    VariantClear(pResult);
    pResult->vt = VT_BSTR;
    pResult->bstrVal = b;
}

void CSST::WriteSST(CXls& xls, _SST_StringPos& pos, const VARIANT* pValue)
{
    static const char* const kFunction = "CSST::WriteSST";
    m_strText.clear();
    m_bHasText = false;
    // A zero position record names no bytes of the stream.
    if (pos.dwPos == 0) XlsThrow(XLSERR_SST_HEADER, IndexText(pos.dwIndex), kFunction);
    if (!(m_Pos == pos)) InitFromCell(xls, pos);
    if (pValue == nullptr || pValue->vt != VT_BSTR) XlsThrow(XLSERR_WRONG_TYPE, "New value is no string", kFunction);
    // Set after InitFromCell, which empties m_strText. m_bHasText stays false, so a later GetText
    // reads back what was really stored, cut or padded.
    m_strText = XlsTextOf(pValue->bstrVal);
    if (m_bTooLong)
        WriteParts(xls, pos);
    else
        WriteData(xls, pos);
}

// Takes the text from m_strText. A part keeps its bytes, so 10 characters of 8 bits become 5 when
// the text needs 16 bits there.
void CSST::AdjustStringLenInfos(_SST_StringPos& pos)
{
    static const char* const kFunction = "CSST::AdjustStringLenInfos";
    const std::string ext = XlsFormat("SST Idx= %li", static_cast<long>(pos.dwIndex));
    const std::size_t textLen = std::min(m_strText.size(), m_strText.find(u'\0'));
    // Kept because the call below may change wCount1; part 2 then starts at the new wCount1, not
    // at this old count.
    const std::size_t oldCount1 = pos.wCount1;
    XlsFitWidth(m_strText, textLen, 0, oldCount1, pos.wCount1, pos.bOpt1, kFunction, ext);
    // A text that ends inside part 1 leaves part 2 as it is.
    if (pos.wCount2 > 0 && textLen >= oldCount1)
        XlsFitWidth(m_strText, textLen, pos.wCount1, textLen, pos.wCount2, pos.bOpt2, kFunction, ext);
}

// The fit is tried on copies and nothing is written. WriteSST can then follow on the same object
// without a new analysis.
bool CSST::Holds(CXls& xls, const _SST_StringPos& pos, const std::u16string& strText)
{
    if (pos.dwPos == 0) return false;
    if (!(m_Pos == pos)) InitFromCell(xls, pos);
    const std::size_t textLen = std::min(strText.size(), strText.find(u'\0'));
    if (m_bTooLong) {
        // Over more than two records: each part keeps its bytes and takes the width of its
        // characters, as WriteParts fits them.
        std::size_t from = 0;
        auto fit = [&](WORD count, BYTE opt) {
            if (from < textLen) {
                // The part's size in bytes, which is the most characters it can take: 5 characters
                // of 16 bits give 10.
                const std::size_t window = std::size_t{count} * ((opt & 0x01) ? 2 : 1);
                XlsFitWidth(strText, textLen, from, from + window, count, opt, "CSST::AdjustStringLenInfos",
                            std::string());
            }
            from += count;
        };
        try {
            fit(m_Pos.wCount1, m_Pos.bOpt1);
            for (const Part& part : m_Parts)
                fit(part.wCount, part.bOpt);
        } catch (const CBasicError&) {
            return true; // the write reports it
        }
        return textLen <= from;
    }
    // AdjustStringLenInfos reads m_strText, so the candidate is put there for the call and removed
    // afterwards.
    m_strText = strText;
    m_bHasText = false;
    _SST_StringPos fitted = m_Pos;
    try {
        AdjustStringLenInfos(fitted);
    } catch (const CBasicError&) {
        m_strText.clear();
        return true; // the write reports it
    }
    m_strText.clear();
    // The counts after fitting decide: 10 characters of 8 bits turned into 5 of 16 bits no longer
    // take a text of 8.
    if (textLen > std::size_t{fitted.wCount1} + fitted.wCount2) return false;
    // A surrogate pair across the split would become a blank.
    const std::size_t split = fitted.wCount1;
    return fitted.wCount2 == 0 || textLen <= split || split == 0 ||
           !(strText[split - 1] >= 0xD800 && strText[split - 1] < 0xDC00);
}

// Makes a string without runs or phonetic data: abc takes 3 + 3 = 6 bytes, and with one character
// above 0xFF among the three it is 3 + 6 = 9. The count field has 16 bits, so the caller has to
// refuse longer texts, as AppendSharedString does.
std::vector<BYTE> CSST::MakeString(const std::u16string& strText)
{
    const std::size_t textLen = std::min(strText.size(), strText.find(u'\0'));
    const bool bWide = XlsNeeds16Bits(strText, textLen, 0, textLen);
    const unsigned width = bWide ? 2 : 1;
    std::vector<BYTE> out(3 + textLen * width);
    Put16(out.data(), static_cast<WORD>(textLen));
    out[2] = bWide ? 0x01 : 0x00;
    XlsEncodeChars(strText, textLen, 0, textLen, width, out.data() + 3);
    return out;
}

void CSST::WriteData(CXls& xls, _SST_StringPos& pos)
{
    const DWORD span = CharSpan();
    // Read first, because the span also holds bytes that must go back unchanged: run count,
    // phonetic size and the second record's header.
    std::vector<BYTE> buf(span);
    xls.SetPosition(m_Pos.dwPos);
    if (xls.ReadBytes(buf.data(), span) < span) XlsThrow(XLSERR_FILE_CORRUPT, xls.GetFileName(), "CSST::WriteData");

    _SST_StringPos fitted = m_Pos;
    AdjustStringLenInfos(fitted);
    const std::size_t textLen = std::min(m_strText.size(), m_strText.find(u'\0'));
    Put16(buf.data(), static_cast<WORD>(fitted.wCount1 + fitted.wCount2));
    // Bit 0 alone may change; bits 2 and 3 still announce the phonetic data and the runs, which
    // stay in place.
    buf[2] = static_cast<BYTE>((buf[2] & ~0x01) | (fitted.bOpt1 & 0x01));
    XlsEncodeChars(m_strText, textLen, 0, fitted.wCount1, WidthOf(fitted.bOpt1), buf.data() + m_dwHeaderSize);
    if (fitted.wCount2 > 0) {
        BYTE& opt2 = buf[m_Pos.dwLeft + 4];
        opt2 = static_cast<BYTE>((opt2 & ~0x01) | (fitted.bOpt2 & 0x01));
        XlsEncodeChars(m_strText, textLen, fitted.wCount1, fitted.wCount2, WidthOf(fitted.bOpt2),
                       buf.data() + m_Pos.dwLeft + 5);
    }
    xls.WriteBytes(m_Pos.dwPos, buf.data(), span, "CSST::WriteData");
    // The file holds the new layout: the position records follow it.
    fitted.bOpt2 = static_cast<BYTE>((m_Pos.bOpt2 & ~0x01) | (fitted.bOpt2 & 0x01));
    // InitFromCell compares a position record with what the stream holds, so the caller's copy
    // must change together with m_Pos.
    m_Pos = fitted;
    pos = fitted;
}

void CSST::ReadParts(CXls& xls)
{
    static const char* const kFunction = "CSST::ReadData";
    if (m_Pos.wCount2 > 0 && m_Pos.wCount1 == 0) XlsThrow(XLSERR_UNICODE_LENGTH, std::string(), kFunction);
    std::u16string text;
    text.reserve(m_wCount);
    std::vector<BYTE> buf;
    auto append = [&](DWORD dwAt, WORD wCount, BYTE bOpt) {
        const unsigned width = WidthOf(bOpt);
        buf.resize(std::size_t{wCount} * width);
        xls.SetPosition(dwAt);
        if (xls.ReadBytes(buf.data(), static_cast<ULONG>(buf.size())) < buf.size())
            XlsThrow(XLSERR_FILE_CORRUPT, xls.GetFileName(), kFunction);
        text += XlsDecodeChars(buf.data(), wCount, width);
    };
    append(m_Pos.dwPos + m_dwHeaderSize, m_Pos.wCount1, m_Pos.bOpt1);
    for (const Part& part : m_Parts)
        append(part.dwOptPos + 1, part.wCount, part.bOpt);
    m_strText = std::move(text);
    m_bHasText = true;
}

void CSST::WriteParts(CXls& xls, _SST_StringPos& pos)
{
    static const char* const kFunction = "CSST::WriteSST";
    const std::string ext = XlsFormat("SST Idx= %li", static_cast<long>(m_Pos.dwIndex));
    const std::size_t textLen = std::min(m_strText.size(), m_strText.find(u'\0'));

    // Each part keeps its bytes; its width follows the characters that fall into them (a part
    // the text does not reach keeps its width and takes blanks).
    std::size_t from = 0;
    auto fit = [&](WORD& count, BYTE& opt) {
        if (from < textLen) {
            const std::size_t window = std::size_t{count} * WidthOf(opt);
            XlsFitWidth(m_strText, textLen, from, from + window, count, opt, "CSST::AdjustStringLenInfos", ext);
        }
        from += count;
    };
    WORD count1 = m_Pos.wCount1;
    BYTE opt1 = m_Pos.bOpt1;
    fit(count1, opt1);
    std::vector<Part> parts = m_Parts;
    // from runs on across the parts: when part 1 shrinks from 10 characters to 5, the next part
    // starts with the sixth character of the text.
    for (Part& part : parts)
        fit(part.wCount, part.bOpt);
    // The records stay as they are: a text longer than the characters they hold is refused.
    if (textLen > from || from > 0xFFFF) XlsThrow(XLSERR_SST_HEADER, IndexText(m_Pos.dwIndex), kFunction);

    // From the string's start to its last character, written back in one piece.
    const DWORD end = parts.empty()
                          ? m_Pos.dwPos + m_dwHeaderSize + DWORD{m_Pos.wCount1} * WidthOf(m_Pos.bOpt1)
                          : m_Parts.back().dwOptPos + 1 + DWORD{m_Parts.back().wCount} * WidthOf(m_Parts.back().bOpt);
    // The end is worked out from the old counts and widths but suits the new ones too, since the
    // byte size of a part stays. parts is empty when nothing but trailing data goes on.
    const DWORD span = end - m_Pos.dwPos;
    std::vector<BYTE> buf(span);
    xls.SetPosition(m_Pos.dwPos);
    if (xls.ReadBytes(buf.data(), span) < span) XlsThrow(XLSERR_FILE_CORRUPT, xls.GetFileName(), kFunction);
    Put16(buf.data(), static_cast<WORD>(from));
    buf[2] = static_cast<BYTE>((buf[2] & ~0x01) | (opt1 & 0x01));
    XlsEncodeChars(m_strText, textLen, 0, count1, WidthOf(opt1), buf.data() + m_dwHeaderSize);
    std::size_t start = count1;
    for (const Part& part : parts) {
        // An index into buf is a stream position less m_Pos.dwPos. The record headers between the
        // parts go back as they were read.
        BYTE& opt = buf[part.dwOptPos - m_Pos.dwPos];
        opt = static_cast<BYTE>((opt & ~0x01) | (part.bOpt & 0x01));
        XlsEncodeChars(m_strText, textLen, start, part.wCount, WidthOf(part.bOpt), &opt + 1);
        start += part.wCount;
    }
    xls.WriteBytes(m_Pos.dwPos, buf.data(), span, kFunction);

    // The file holds the new layout: the position records follow it.
    _SST_StringPos fitted = m_Pos;
    fitted.wCount1 = count1;
    fitted.bOpt1 = static_cast<BYTE>((m_Pos.bOpt1 & ~0x01) | (opt1 & 0x01));
    fitted.wCount2 = static_cast<WORD>(from - count1);
    // bOpt2 belongs to the first continuation record. If that one holds no characters, the first
    // part lies further on and must not change it.
    if (!parts.empty() && parts.front().dwOptPos == m_Pos.dwContPos + 4)
        fitted.bOpt2 = static_cast<BYTE>((m_Pos.bOpt2 & ~0x01) | (parts.front().bOpt & 0x01));
    for (std::size_t i = 0; i < parts.size(); ++i)
        parts[i].bOpt = static_cast<BYTE>((m_Parts[i].bOpt & ~0x01) | (parts[i].bOpt & 0x01));
    m_Parts = std::move(parts);
    m_wCount = static_cast<WORD>(from);
    m_Pos = fitted;
    pos = fitted;
}
