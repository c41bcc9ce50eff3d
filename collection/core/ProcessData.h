// The request processor: executes instruction lists through the dispatchers, answers the
// constant locations itself, splits the item addresses that the data objects receive, and
// describes locations for error texts.
#pragma once

#include "collection/core/ProcessInterfaces.h"
#include "foundation/SingleObject.h"

#include <string>

class CProcessData : public CSingleObject<CProcessData>, public CProcessResults, public CProcessFetch
{
  public:
    // After this many errors in one list the rest of the list is left unprocessed.
    static constexpr int MAX_ERRORS = 6;

    CProcessData();
    ~CProcessData() override;

    // Runs the instructions from the front of the list, each one dropped when done or failed:
    // fetch source and target values through the fetch dispatcher, change the source to the
    // target's kind when they differ, copy (only when the values differ), add or subtract, and
    // write the target through the result dispatcher. A source or target nobody answers, or a
    // source that is an error value, is reported as application error 26 and skipped (not
    // counted). Any other error is reported with the caller's text and the source's description
    // and counted; after the sixth the rest of the list stays unprocessed. True when no counted
    // error occurred.
    bool ProcessInstructionVector(const char* pszCaller, tagInstructionList& list);

    // Kind 4: a copy of the constant and true; false for every other kind.
    bool FetchValue(const tagValueLocation& location, tagZarvoVARIANT& value) override;
    // Does nothing.
    void WriteResult(const tagValueLocation& location, const tagZarvoVARIANT& value) override;

    // Splits a client item address into the machine name, the rest (the kind text, or for the
    // named-file form the file name), the shift index (-1 for the named-file form) and the
    // update count (the number after '[', 1 when there is none or it is negative).
    // Errors: 37 (no '_'), 54 (shift number 0 or above ShiftDirs), both with the item as text
    // and function "SplitAddress".
    static void SplitAddress(const std::string& strItem, std::string& strName, std::string& strRest, int& nIndex,
                             int& nCount);
    // The file name of a named-file address "NAME_X(d123)!A1": "d123.xls" for 'd', ".csv"
    // appended for 'h' and 't' (any case); empty otherwise.
    static std::string SplitFileAddress(const std::string& strItem);
    // The location's description from the text IDS_LOCATION_STRING (section Text).
    static std::string GetLocationString(const tagValueLocation& location);
};
