// The error class of the preset definition library ZPresetsMdb: the foundation's error object
// with the library's built-in error texts (the library has no text file).
#pragma once

#include "foundation/BasicError.h"

// Error numbers of the library.
constexpr LONG ZPM_ERR_NEW_FAILED = 1;        // "'new' operator failed."
constexpr LONG ZPM_ERR_NOT_INITIALIZED = 8;   // "Object not initilized."
constexpr LONG ZPM_ERR_TABLE_EMPTY = 9;       // "Table empty."
constexpr LONG ZPM_ERR_LIST_EMPTY = 10;       // "Presets list is empty."
constexpr LONG ZPM_ERR_UNKNOWN_CATEGORY = 11; // "Unknown category."
constexpr LONG ZPM_ERR_UNKNOWN_MACHINE = 12;  // "Unknown machine type."
constexpr LONG ZPM_ERR_INVALID_PATH = 13;     // "Invalid path or file name."
constexpr LONG ZPM_ERR_INVALID_VALUE = 14;    // "Invalid value in database."

class CAppErr : public CAppError
{
  public:
    using CAppError::CAppError;
    CAppErr() = default;
    CAppErr(const CBasicError& src) : CAppError(src) {}

    // 3. The built-in base texts.
    void InitTexts() override;
    // 5. Fills the module record and the base texts when the module name is still empty.
    void CheckModuleInfo() override;

    // Library start (once): error texts, module record, error list length, trace hook.
    static void InitLibrary();
    // Throws the error as this class.
    [[noreturn]] static void Throw(const CBasicError& error);
};
