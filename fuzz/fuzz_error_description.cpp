// Feeds arbitrary text to the error-description parser (what a _com_error receiver reads
// from another module), and checks that a record it accepts is written and read back to
// the same record.
#include "foundation/BasicError.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace
{
int DropMessageBox(HWND, const char*, const char*, UINT)
{
    return ERRBOX_IDOK;
}

bool SameRecord(const _ERROR_INFO& a, const _ERROR_INFO& b)
{
    return a.nErrorType == b.nErrorType && a.lErrorNo == b.lErrorNo && a.strErrorMsg == b.strErrorMsg &&
           a.strExtMsg == b.strExtMsg && a.strFunction == b.strFunction && a.strModule == b.strModule &&
           a.strModuleVersion == b.strModuleVersion && a.strComputer == b.strComputer && a.dwThreadId == b.dwThreadId &&
           a.strUser == b.strUser;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const bool init = [] {
        CBasicError().InitTexts();
        CBasicError::SetMessageBoxSink(&DropMessageBox);
        CBasicError::GetModuleInfo().strModuleName = "Fuzz";
        return true;
    }();
    (void)init;

    const std::string description(reinterpret_cast<const char*>(data), size);
    _ERROR_INFO first;
    if (CBasicError::InitErrorInfoFromDescription(description, first) == S_OK) {
        const CBasicError parsed(first);
        _ERROR_INFO second;
        if (CBasicError::InitErrorInfoFromDescription(parsed.GetDescription(), second) != S_OK) __builtin_trap();
        if (!SameRecord(first, second)) __builtin_trap();
    }

    // The same text as a COM error of another module.
    const CBasicError fromCom(description);
    std::string report;
    fromCom.Format(report, nullptr, 0);
    fromCom.Format(report, nullptr, 1);
    return 0;
}
