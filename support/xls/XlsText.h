// Text helpers of the spreadsheet library: characters of 8 or 16 bits as BIFF8 stores them,
// texts cut or padded to a record's room, and file names.
#pragma once

#include "platform/oleaut/OleAuto.h"

#include <string>

// A BSTR as text (a null BSTR is empty).
std::u16string XlsTextOf(BSTR bstr);
// A text in the system's ANSI code page.
std::string XlsNarrow(const std::u16string& text);
// The native path (UTF-8) of a file name given in Windows form or natively, in the system's
// code page.
std::string XlsNativePath(const std::string& name);

// count characters of width 1 (Latin-1 codes) or 2 (UTF-16 little-endian).
std::u16string XlsDecodeChars(const BYTE* p, std::size_t count, unsigned width);
// Writes count characters of the given width from text index start: each character as its low
// byte or as 2 bytes; blanks (0x20) after the end of the text (textLen). A surrogate pair that
// the part cannot hold whole becomes a blank.
void XlsEncodeChars(const std::u16string& text, std::size_t textLen, std::size_t start, std::size_t count,
                    unsigned width, BYTE* out);
// True when a character of text[from, min(to, textLen)) is above 0xFF.
bool XlsNeeds16Bits(const std::u16string& text, std::size_t textLen, std::size_t from, std::size_t to);
// Fits a part of count characters whose width is bit 0 of opt to text[from, to): 8 -> 16 bits
// halves the count (an odd count is error 16 with strExtMsg), 16 -> 8 bits doubles it.
void XlsFitWidth(const std::u16string& text, std::size_t textLen, std::size_t from, std::size_t to, WORD& count,
                 BYTE& opt, const char* pszFunction, const std::string& strExtMsg);
// The text in code page cp, cut to n bytes (never inside a character) or padded with blanks to n.
std::string XlsNarrowFit(const std::u16string& text, std::size_t n, UINT cp);
