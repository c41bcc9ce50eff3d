// The start of a support server library's error reporting: its built-in error texts, its module
// (the library file), the base texts and its module record, once per library load.
#pragma once

#include "foundation/BasicError.h"

#include <span>

namespace dcs::support
{

// Sets the library's error texts and module (the one that holds moduleAddress).
void SetLibraryErrorConfig(std::span<const char* const> builtInTexts, const void* moduleAddress);
// Starts the module record's error list: 50 entries, no trace flags.
void StartLibraryErrorList();

// The whole start, with the library's error class Error: configuration, then the base texts and
// the module record through an Error object made after it, then the error list. Once per load.
template <class Error> void StartLibraryErrors(std::span<const char* const> builtInTexts, const void* moduleAddress)
{
    SetLibraryErrorConfig(builtInTexts, moduleAddress);
    Error error;
    error.InitTexts();
    error.CheckModuleInfo();
    StartLibraryErrorList();
}

} // namespace dcs::support
