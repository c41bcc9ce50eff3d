// The table of LCID -> Windows ANSI code page pairs of the text library: built in, merged at
// library load with the registry values under HKEY_LOCAL_MACHINE "SOFTWARE\Zarvo & Co\CodePages"
// (value name: the LCID in decimal, data: the code page in decimal). The pairs hold as listed
// even where the operating system's own code page of a language differs (1028 gives 874).
#pragma once

#include "platform/oleaut/WinTypes.h"

namespace dcs::texts
{

// The code page of the first pair with that LCID; 1252 when there is none.
UINT LcidToCodePage(LCID lcid);
// Gives an LCID of the table the new code page, or adds it behind the last pair. The table
// holds at most 99 pairs: a new LCID beyond that is not taken. LCID 0 changes nothing.
void SetLcidCodePage(LCID lcid, UINT nCodePage);
// Merges the registry values into the table; creates the key with the built-in pairs when it
// is missing. Registry problems are ignored.
void LoadCodePageTable();
// Writes the built-in pairs that the registry lacks; values present keep their data.
void RegisterCodePageTable();
// Back to the built-in pairs (tests).
void ResetCodePageTable();

} // namespace dcs::texts
