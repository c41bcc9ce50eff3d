// One checked-in HMI variable; the same record is the variable part of an event entry.
#pragma once

#include "collection/core/ZarvoVariant.h"
#include "platform/oleaut/OleDateTime.h"

#include <cstdint>
#include <string>

struct tagVisiVarEntry {
    static constexpr std::size_t NAME_SIZE = 60; // 59 characters and the terminating zero

    char szName[NAME_SIZE] = {};
    std::int32_t lVisiId = 0; // the HMI kernel's variable id
    std::int32_t lType = 0;   // the kernel's type code
    std::int32_t nMode = 0;   // 1 read, 2 read and write
    std::int32_t lCount = 0;  // elements; 1 or less for a single value
    COleDateTime tTime;       // time of the last change
    tagZarvoVARIANT vValue;   // the last known value

    tagVisiVarEntry() : tTime(0.0) {}

    // Sets the name, cut to 59 characters.
    void SetName(const std::string& strName);
    // True when pszEntryName, an entry's or event's name, names strFullName: an entry carries
    // the first 59 characters of a longer name.
    static bool NameOf(const std::string& strFullName, const char* pszEntryName)
    {
        return strFullName.compare(0, NAME_SIZE - 1, pszEntryName) == 0;
    }
    // "Name: %s; VisiId: %i; Type: %i; Mode: %i; VarCount: %i; Time: %s; Value: '%s'".
    std::string Format() const;
};
