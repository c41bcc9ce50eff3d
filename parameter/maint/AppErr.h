// ZphMaint's error object, thrown by value and caught by reference, and its built-in texts.
#pragma once

#include "platform/oleaut/OleDateTime.h"

#include <string>

class CException;
class _com_error;

namespace dcs::zphmaint
{

// Kinds of an error.
constexpr long kErrProgram = 0;   // from the error table
constexpr long kErrException = 1; // from a framework or database exception
constexpr long kErrSystem = 2;    // the operating system's last error

// Numbers of the error table (0..8).
constexpr long ERR_NO_ERROR = 0;
constexpr long ERR_FILE_NOT_FOUND = 1;
constexpr long ERR_WRONG_FILE = 2;
constexpr long ERR_WRONG_STRUCTURE = 3;
constexpr long ERR_NOT_INITIALIZED = 4;
constexpr long ERR_NO_DATA = 5;
constexpr long ERR_TEXT_MISSING = 6;
constexpr long ERR_WRONG_MACHINE_TYPE = 7;
constexpr long ERR_DAO = 8;
constexpr long ERR_LAST = 8;

class CAppErr
{
  public:
    // With kind 2 the error text is the system's message for the thread's last error.
    CAppErr(long kind, const std::string& errorText, const std::string& text, const std::string& function);
    // The error table's text of number (0..8), kind 0.
    CAppErr(long number, const std::string& text, const std::string& function);
    // The exception's own message (at most 254 characters), kind 1; the exception is deleted.
    CAppErr(CException* exception, const std::string& text, const std::string& function);
    // The COM error's message; its description, when it has one, goes after " / " to the text.
    CAppErr(const _com_error& error, const std::string& text, const std::string& function);

    // "Error: <error text>\n Text : <text>\n Function: <function>".
    std::string GetText() const;

    COleDateTime m_time;
    long m_kind = 0;
    std::string m_errorText;
    std::string m_text;
    std::string m_function;
};

// The error table's text of a number; "" outside 0..8.
std::string GetErrorTableText(long number);
// Built-in message texts 0 and 1; any other number gives the "missing text" text.
std::string GetBuiltInText(long number);
// The system's message for an error code, on one line.
std::string SystemErrorText(unsigned long code);

} // namespace dcs::zphmaint
