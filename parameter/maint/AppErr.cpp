/*
 * Builds error objects that carry a time, a kind, a cause and the place they arose, and formats
 * them as one message. Each constructor takes its cause from another source: the caller or the
 * system's last error, a fixed table, a framework exception or a COM error. The two constructors
 * that begin with a number differ only in the count of strings behind it: three make the number a
 * kind, two make it a table index.
 */
#include "parameter/maint/AppErr.h"

#include "platform/dao/DaoException.h"
#include "platform/oleaut/ComUtil.h"
#include "platform/oleaut/WinTypes.h"

#include <cstdio>
#include <cstring>
#include <iterator>

namespace dcs::zphmaint
{

namespace
{

const char* const kErrorTable[] = {
    "No Error",
    "File not found.",
    "Wrong file.",
    "Wrong file structure.",
    "Object not initialized.",
    "No Data.",
    "Text is missing.",
    "The recipe.mdb is configured for a different machine type.",
    "Error in DAO function.",
};

const char* const kBuiltInTexts[] = {
    "Missing file (%s): %s",
    "Entry in PresetTextList.txt in section '%s', enrty: '%s', value: '%s'",
};

// The time of an error: now, to the second.
COleDateTime ErrorTimeNow()
{
    COleDateTime now = COleDateTime::GetCurrentTime();
    return COleDateTime(now.GetYear(), now.GetMonth(), now.GetDay(), now.GetHour(), now.GetMinute(),
                        now.GetSecond());
}

} // namespace

std::string GetErrorTableText(long number)
{
    // The table has nine entries, so 8 is the last valid number; 9 or -1 gives an empty text
    // instead of a read outside the array.
    if (number < 0 || number >= static_cast<long>(std::size(kErrorTable))) return {};
    return kErrorTable[number];
}

std::string GetBuiltInText(long number)
{
    if (number < 0 || number >= static_cast<long>(std::size(kBuiltInTexts)))
        return "Missing Text. Text number is out of range.";
    return kBuiltInTexts[number];
}

std::string SystemErrorText(unsigned long code)
{
    switch (code) {
    case ERROR_SUCCESS: return "The operation completed successfully.";
    case ERROR_FILE_NOT_FOUND: return "The system cannot find the file specified.";
    case ERROR_PATH_NOT_FOUND: return "The system cannot find the path specified.";
    case ERROR_ACCESS_DENIED: return "Access is denied.";
    default: break;
    }
    // The longest result fits: 7 fixed characters, up to 20 digits of a 64-bit value and the
    // terminator make 28 bytes.
    char text[48];
    std::snprintf(text, sizeof text, "Error %lu.", code);
    return text;
}

CAppErr::CAppErr(long kind, const std::string& errorText, const std::string& text, const std::string& function)
    : m_time(ErrorTimeNow()), m_kind(kind), m_errorText(errorText), m_text(text), m_function(function)
{
    if (kind == kErrSystem) {
        std::string message = SystemErrorText(GetLastError());
        m_errorText.clear();
        for (char c : message)
            if (c != '\n' && c != '\r') m_errorText += c;
    }
}

CAppErr::CAppErr(long number, const std::string& text, const std::string& function)
    : m_time(ErrorTimeNow()), m_kind(kErrProgram), m_errorText(GetErrorTableText(number)), m_text(text),
      m_function(function)
{
}

CAppErr::CAppErr(CException* exception, const std::string& text, const std::string& function)
    : m_time(ErrorTimeNow()), m_kind(kErrException), m_text(text), m_function(function)
{
    if (exception) {
        // Zero-filled, so the text is an empty string if GetErrorMessage writes nothing.
        char message[255] = {};
        exception->GetErrorMessage(message, sizeof message);
        m_errorText = message;
        // The message has been copied by now; the caller must not touch the exception after this
        // constructor.
        exception->Delete();
    }
}

CAppErr::CAppErr(const _com_error& error, const std::string& text, const std::string& function)
    : m_time(ErrorTimeNow()), m_text(text), m_function(function)
{
    const char* message = error.ErrorMessage();
    m_errorText = message ? message : "";
    // This local owns the characters that d points to, so it has to live until they are appended.
    _bstr_t description = error.Description();
    const char* d = static_cast<const char*>(description);
    if (d && *d) m_text += std::string(" / ") + d;
}

std::string CAppErr::GetText() const
{
    return "Error: " + m_errorText + "\n Text : " + m_text + "\n Function: " + m_function;
}

} // namespace dcs::zphmaint
