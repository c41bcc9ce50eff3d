// Small builders for the instruction lists of the data objects: cells of the machine's current
// shift sheet, positions of its History.csv, elements of its HMI variables and constants, and
// running a list through the request processor.
#pragma once

#include "collection/core/ProcessData.h"
#include "collection/core/ProcessInterfaces.h"
#include "collection/machinedata/XlsRef.h"

#include <cstdint>
#include <string>

namespace dataobj
{

// Cell (row, column) of the machine's current shift sheet.
inline tagValueLocation Cell(const std::string& strTopic, std::uint32_t nRow, std::uint32_t nColumn)
{
    return tagValueLocation(LOC_DATA_XLS, strTopic, 0, CRef(nRow, nColumn).GetName());
}

// A position of the machine's current History.csv ("end" appends a line, "B10" a header field).
inline tagValueLocation History(const std::string& strTopic, const std::string& strItem)
{
    return tagValueLocation(LOC_HISTORY, strTopic, 0, strItem);
}

// Element nElement (from 0) of an HMI variable of the machine (a pattern with '%' names a block).
inline tagValueLocation Var(const std::string& strTopic, const std::string& strName, std::int32_t nElement = 0)
{
    return tagValueLocation(strTopic, strName, nElement);
}

inline tagValueLocation Constant(const tagZarvoVARIANT& value)
{
    return tagValueLocation(value);
}

inline tagValueLocation Long(long lValue)
{
    return tagValueLocation(tagZarvoVARIANT(static_cast<LONG>(lValue)));
}

inline tagValueLocation Text(const std::string& strText)
{
    return tagValueLocation(tagZarvoVARIANT(strText));
}

// The value as a long when it is one; false for every other kind (empty cells, errors, texts).
inline bool AsLong(const tagZarvoVARIANT& value, long& lOut)
{
    if (value.nKind != ZV_LONG) return false;
    lOut = value.lVal;
    return true;
}

// Runs the list through the request processor under the caller's name; nothing without one or
// for an empty list.
inline bool RunList(const char* pszCaller, tagInstructionList& list)
{
    if (list.empty()) return true;
    CProcessData* pProcess = CProcessData::GetThisPtr(false);
    return pProcess == nullptr || pProcess->ProcessInstructionVector(pszCaller, list);
}

} // namespace dataobj
