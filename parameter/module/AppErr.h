// The error class of the parameter handling module ZPH: the foundation's error object with the
// module's texts (section "Errors" of ZPH_<LCID>.txt, numbers 0 to 34).
#pragma once

#include "foundation/BasicError.h"

namespace dcs::zph
{

// Error numbers of the module that its own code raises.
constexpr LONG ZPH_ERR_INI_MISSING = 4;      // the module's INI file cannot be opened
constexpr LONG ZPH_ERR_INI_KEY_MISSING = 8;  // an INI key is missing or empty ("8a")
constexpr LONG ZPH_ERR_CONVERSION = 15;      // a value cannot be converted to or from an HMI type
constexpr LONG ZPH_ERR_PRG_NOT_STARTED = 22; // a program cannot be started ("22a")
constexpr LONG ZPH_ERR_PRG_TIMEOUT = 23;     // a program did not end in time ("23a")
constexpr LONG ZPH_ERR_LAST = 34;            // the highest error number with a text

class CAppErr : public CAppError
{
  public:
    using CAppError::CAppError;
    CAppErr() = default;
    CAppErr(const CBasicError& src) : CAppError(src) {}

    // The built-in base texts (the text file's are not read at start).
    void InitTexts() override;
    // Fills the module record and the base texts when the module name is still empty.
    void CheckModuleInfo() override;

    // The error configuration of the module whose file holds moduleAddress: its texts come
    // from the text file, up to number 34; then the module record, the base texts and the
    // error list (50 entries). Every call starts it again (each load of the library).
    static void StartErrors(const void* moduleAddress);
};

} // namespace dcs::zph
