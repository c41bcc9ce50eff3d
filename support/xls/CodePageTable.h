// The table of LCID -> Windows ANSI code page pairs: built in, and merged with the registry
// values under HKEY_LOCAL_MACHINE "SOFTWARE\Zarvo & Co\CodePages" (value name: the LCID in
// decimal, data: the code page in decimal).
#pragma once

#include "platform/oleaut/WinTypes.h"

// The code page of the first pair with that LCID; 1252 when there is none.
UINT LcidToCodePage(LCID lcid);
// Gives an LCID of the table the new code page, or adds it behind the last pair (a full table
// of 99 pairs takes no more; LCID 0 changes nothing).
void SetLcidCodePage(LCID lcid, UINT nCodePage);
// Merges the registry values into the table; creates the key with the built-in pairs when it
// is missing. Registry problems are ignored.
void LoadCodePageTable();
// Writes the built-in pairs that the registry lacks; values present keep their data.
void RegisterCodePageTable();
// The table as built in (for a fresh start and for tests).
void ResetCodePageTable();

// Registry location of the table.
inline constexpr const char* XLS_CODEPAGE_KEY = "SOFTWARE\\Zarvo & Co";
inline constexpr const char* XLS_CODEPAGE_SUBKEY = "CodePages";
