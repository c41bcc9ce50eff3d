// The table of LCID -> Windows ANSI code page pairs of the support servers: built in, and merged
// with the registry values under HKEY_LOCAL_MACHINE "SOFTWARE\Zarvo & Co\CodePages" (value name:
// the LCID in decimal, data: the code page in decimal) when a server library loads. The pairs
// hold as listed even where the operating system's own code page of a language differs (1028
// gives 874). Each server library carries its own table (its statics), read from the same
// registry values.
#pragma once

#include "platform/oleaut/WinTypes.h"

#include <span>

namespace dcs::support
{

struct CodePagePair {
    LCID lcid;
    UINT codePage;
};

// The built-in pairs, in table order.
std::span<const CodePagePair> BuiltInCodePages();

// The code page of the first pair with that LCID; 1252 when there is none.
UINT LcidToCodePage(LCID lcid);
// The code page of the first pair with that LCID; false (and nCodePage untouched) when the
// table holds none. LCID 0 is the table's end mark and never found.
bool FindLcidCodePage(LCID lcid, UINT& nCodePage);
// Gives an LCID of the table the new code page, or adds it behind the last pair. The table
// holds at most 99 pairs: a new LCID beyond that is not taken. LCID 0 changes nothing.
void SetLcidCodePage(LCID lcid, UINT nCodePage);
// Merges the registry values into the table; creates the key with the built-in pairs when it
// is missing. A value name or data is read as the decimal digits it starts with; a name that
// starts with none is skipped. Registry problems are ignored.
void LoadCodePageTable();
// Writes the built-in pairs that the registry lacks; values present keep their data.
void RegisterCodePageTable();
// Back to the built-in pairs (a fresh start, tests).
void ResetCodePageTable();

// Registry location of the table (below HKEY_LOCAL_MACHINE).
inline constexpr const char* CODEPAGE_KEY = "SOFTWARE\\Zarvo & Co";
inline constexpr const char* CODEPAGE_SUBKEY = "CodePages";

} // namespace dcs::support
