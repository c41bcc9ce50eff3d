// The error class of the HMI text library ZVisuMdb: the foundation's error object with the
// library's built-in error texts (the library has no text file).
#pragma once

#include "foundation/BasicError.h"

// Error numbers of the library.
constexpr LONG ZVM_ERR_NEW_FAILED = 1;      // "'new' operator failed."
constexpr LONG ZVM_ERR_NOT_INITIALIZED = 8; // "Object not initalized."
constexpr LONG ZVM_ERR_ADDRESS_UNKNOWN = 9; // "Address unknown."
constexpr LONG ZVM_ERR_START_THREAD = 10;   // "Start thread failed"

class CAppErr : public CAppError
{
  public:
    using CAppError::CAppError;
    CAppErr() = default;
    CAppErr(const CBasicError& src) : CAppError(src) {}

    // 3. The built-in base texts.
    void InitTexts() override;
    // 5. Fills the module record from the library's own file when it is still empty.
    void CheckModuleInfo() override;

    // Sets the library's error texts, fills the module record and the base texts; once per
    // library load.
    static void InitLibrary();
    // Throws the error as this class.
    [[noreturn]] static void Throw(const CBasicError& error);
};
