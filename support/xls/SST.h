// CSST: the shared string table of an Excel 97 workbook (the SST record and its CONTINUE
// records). Finds where each string lies, reads a string, and rewrites a string in place within
// the bytes it occupies: record lengths, the string's byte size and everything after it never
// change. A string may go on over any number of CONTINUE records (its characters, each record's
// part with an option byte of its own, or its trailing data). A string over more than two records
// takes a new text only when it fits into the characters those records hold (else error 17);
// a string in one or two records takes any text, cut to its characters. Shorter texts are
// padded with blanks either way.
#pragma once

#include "platform/oleaut/OleAuto.h"
#include "support/xls/XlsDefs.h"

#include <string>
#include <vector>

class CSST
{
  public:
    CSST() = default;

    // Fills one position record per string from the SST record (read by the scan; the analysis
    // reads its CONTINUE records from the stream, so the scan goes on after them). No error
    // leaves it: an error is added to the error list and the analysis stops; strings not
    // analysed keep zero position records. True when every announced string was analysed and
    // the last one ends exactly where the records read end (a string may be appended there).
    static bool AnalyseSST(const XlsRecord& record, dcs::BulkVector<_SST_StringPos>& positions);

    // Analyses the string that begins at dwOffset (counted from the record position) and
    // advances dwOffset past it, reading the next record into record when the string goes on.
    void InitSST(DWORD& dwOffset, XlsRecord& record, DWORD dwIndex);
    // Re-reads the string at a recorded position; error 14 when its layout changed.
    void InitFromCell(CXls& xls, const _SST_StringPos& pos);
    // The string as VT_BSTR.
    void GetString(CXls& xls, const _SST_StringPos& pos, VARIANT* pResult);
    // The string as text.
    std::u16string GetText(CXls& xls, const _SST_StringPos& pos);
    // Reads the text of the current string.
    void ReadData(CXls& xls);
    // Rewrites the string with the text of a VT_BSTR value; pos (the file info's record) is
    // updated with the new counts and widths.
    void WriteSST(CXls& xls, _SST_StringPos& pos, const VARIANT* pValue);
    // Fits the new text's widths into the string's parts; updates pos.
    void AdjustStringLenInfos(_SST_StringPos& pos);
    // True when the string at pos takes strText (up to its first zero) whole, without cutting
    // it; a text that would need an odd part to turn 16-bit counts as taken (WriteSST reports
    // it as error 16).
    bool Holds(CXls& xls, const _SST_StringPos& pos, const std::u16string& strText);
    // The bytes of a string that holds strText (up to its first zero) whole: count, option byte
    // (16-bit characters when one is above 0xFF) and the characters.
    static std::vector<BYTE> MakeString(const std::u16string& strText);

  private:
    // The characters of one continuation record: where its option byte lies (its characters
    // follow it), how many it holds and its option byte.
    struct Part {
        DWORD dwOptPos;
        WORD wCount;
        BYTE bOpt;
    };

    void WriteData(CXls& xls, _SST_StringPos& pos);
    // A string over more than two records: reads or rewrites it part by part.
    void ReadParts(CXls& xls);
    void WriteParts(CXls& xls, _SST_StringPos& pos);
    // Bytes from the string's position to the end of its last character.
    DWORD CharSpan() const;

    WORD m_wCount = 0;          // character count of the string
    DWORD m_dwPhoneticSize = 0; // bytes of phonetic data
    WORD m_wRuns = 0;           // formatting runs
    DWORD m_dwHeaderSize = 0;   // 3, 5 with runs, 4 more with phonetic data
    DWORD m_dwTrailingSize = 0; // 4 * runs + phonetic data size
    bool m_bTooLong = false;    // spread over more than two records
    std::vector<Part> m_Parts;  // the continuation records' characters (a split string only)
    _SST_StringPos m_Pos;
    std::u16string m_strText;
    bool m_bHasText = false;
};
