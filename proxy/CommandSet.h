// The command set of the network proxy: the twelve command words, the text of every line the
// two ends exchange, the tokenizer that reads them back, the array form of the commands that
// carry values, and the commands whose acknowledgements each end resolves in its receive
// thread.
//
// A line is 8-bit text in the process's ANSI code page (UTF-8 unless the installation sets
// another) and travels as a BSTR; its fields are separated by "|":
//
//   id|ConnectToDcs|client name            (the client name may itself hold "|")
//   id|StartLink|request id|address|mode
//   id|SendData|request id|address         (element [0] of a two-element array)
//   id|OnNewData|request id|0              (element [0] of a three-element array)
//   id|<word>|n1|n2                        every other command, the Error line and every
//                                          acknowledgement ("q" + word), from FormatCommandLine
//
// Reading skips empty fields (a run of "|" counts as one separator), compares words without
// regard to case and reads numbers in decimal up to the first character that is not part of
// the number (empty text reads as 0).
#pragma once

#include "platform/oleaut/OleAuto.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// Command codes: the index into the command table.
enum tagDcsCommand : int {
    CMD_CONNECTTODCS = 0,
    CMD_DCSREADY = 1,
    CMD_DCSSHUTDOWN = 2,
    CMD_STARTLINK = 3,
    CMD_STOPLINK = 4,
    CMD_UPDATELINK = 5,
    CMD_ONNEWDATA = 6,
    CMD_SENDDATA = 7,
    CMD_PING = 8,
    CMD_ERROR = 9,
    CMD_BLOCKSIZE = 10,  // reserved, never sent
    CMD_NO_COMMAND = 11, // reserved, never sent
    CMD_COUNT = 12,
};

namespace DcsCommand
{

// The result that asks a waiting sender to send its message again (the Error line's result).
constexpr LONG kResendResult = 13;
// The answer of the data-server end to an array it cannot use; its id 0 completes the oldest
// waiting sender at the collection-service end with E_FAIL.
inline constexpr const char* kOnNewDataFailedLine = "0|qOnNewData|0|-2147467259";
// Elements of the array forms: the line and the values behind it.
constexpr std::size_t kOnNewDataElements = 3; // [0] line, [1] positions, [2] values
constexpr std::size_t kSendDataElements = 2;  // [0] line, [1] value to write

// The word of a command code ("ConnectToDcs" ... "NO_Command"); nullptr out of range.
const char* Word(int nCommand);
// The code of a command word compared without case; -1 for none.
int FromWord(std::string_view word);

// The next message id of this process: one counter for every connection, incremented
// atomically before use, first id 1. After 2^32 ids it wraps through the negative numbers and
// skips 0, since id 0 names no sender.
LONG NextMessageId();
// Sets the counter so that the next id is lNext (0 skipped): for tests of the wrap.
void SetNextMessageIdForTest(LONG lNext);

// The four-field line "%li|%s%s|%li|%li": id, "q" for an acknowledgement (else nothing), word,
// first and second number. An unknown code gives "NO_Command".
std::string FormatCommandLine(LONG lMsgId, int nCommand, LONG lValue1, LONG lValue2, bool bAcknowledge);
// "%li|%s|%s": id, "ConnectToDcs", client name.
std::string FormatConnectToDcs(LONG lMsgId, std::string_view clientName);
// "%li|%s|%li|%s|%i": id, "StartLink", request id, address, mode.
std::string FormatStartLink(LONG lMsgId, LONG lRequestId, std::string_view address, int nMode);
// "%li|%s|%li|%s": id, "SendData", request id, address.
std::string FormatSendData(LONG lMsgId, LONG lRequestId, std::string_view address);
// "id|Error|0|13".
std::string FormatErrorLine(LONG lMsgId);

// The decimal reading of a field: leading blanks, an optional sign, then digits up to the
// first other character; empty text or no digits give 0; values beyond 32 bits saturate.
LONG ToLong(std::string_view text);

// A received line split into its fields (empty fields skipped).
class CCommandLine
{
  public:
    CCommandLine() = default;
    explicit CCommandLine(std::string_view line);

    const std::string& Text() const { return m_line; }
    // Moves the text out (the fields are gone afterwards).
    std::string TakeText()
    {
        m_fields.clear();
        return std::move(m_line);
    }
    // The i-th field (0: message id, 1: word, ...); empty text when missing.
    std::string_view Field(std::size_t i) const;
    LONG Number(std::size_t i) const { return ToLong(Field(i)); }
    std::size_t FieldCount() const { return m_fields.size(); }

    LONG MsgId() const { return Number(0); }
    std::string_view Word() const { return Field(1); }
    // The command the word names (without the "q"), or -1.
    int Command() const { return m_nCommand; }
    // The word is "q" + a command word.
    bool IsAcknowledge() const { return m_bAcknowledge; }
    // The fourth field of an acknowledgement or an Error line: the result.
    LONG Result() const { return Number(3); }
    // Everything after the separator that follows the word (the ConnectToDcs client name).
    std::string_view RestAfterWord() const;

  private:
    std::string m_line;
    std::vector<std::pair<std::size_t, std::size_t>> m_fields; // offset, length
    int m_nCommand = -1;
    bool m_bAcknowledge = false;
};

// The fields of the lines that carry more than two numbers.
struct tagConnectToDcsLine {
    LONG lMsgId = 0;
    std::string strClientName;
};
struct tagStartLinkLine {
    LONG lMsgId = 0;
    LONG lRequestId = 0;
    std::string strAddress;
    int nMode = 0;
};
struct tagSendDataLine {
    LONG lMsgId = 0;
    LONG lRequestId = 0;
    std::string strAddress;
};
tagConnectToDcsLine ReadConnectToDcs(const CCommandLine& line);
tagStartLinkLine ReadStartLink(const CCommandLine& line);
tagSendDataLine ReadSendData(const CCommandLine& line);

// The acknowledged commands of each end: the commands whose acknowledgement lines its engine
// resolves in the receive thread.
const std::vector<int>& DataServerEndAcknowledged();        // Ping, StartLink, StopLink, SendData, UpdateLink, Error
const std::vector<int>& CollectionServiceEndAcknowledged(); // OnNewData, DcsReady, DcsShutdown, Error
// The word is "q" + the word of one of the commands listed (without case).
bool IsAcknowledgementOf(std::string_view word, const std::vector<int>& acknowledged);

// A line as the BSTR that carries it (ANSI code page -> UTF-16), and back.
BSTR LineToBstr(std::string_view line);
std::string BstrToLine(BSTR bstr);
// A string value holding the line (VT_BSTR); *value must be initialised and is cleared first.
HRESULT MakeLineValue(std::string_view line, VARIANT* value);

// The wire carries 32-bit integers only (the variant stream has no VT_I8): turns a VT_I8 that
// fits into 32 bits into VT_I4, also inside VARIANT arrays at any depth (as a 64-bit long from
// _variant_t(long) on this platform would be). A VT_I8 beyond 32 bits stays, and the writer then
// refuses it.
void NarrowToWireIntegers(VARIANT* value);

// The array form: a one-dimensional VARIANT array from 0 whose element [0] is the line and
// whose further elements are copies of args (references resolved, 64-bit integers that fit
// narrowed to VT_I4). *value must be initialised and is cleared first; on failure it stays
// empty.
HRESULT MakeCommandArray(std::string_view line, const VARIANT* const* args, std::size_t nArgs, VARIANT* value);
HRESULT MakeOnNewDataArray(std::string_view line, const VARIANT* vPosArray, const VARIANT* vValArray, VARIANT* value);
HRESULT MakeSendDataArray(std::string_view line, const VARIANT* val, VARIANT* value);
// The line of a received array: true when value is a one-dimensional VARIANT array whose
// first element is a BSTR.
bool ReadArrayLine(const VARIANT* value, std::string& line);
// Copies element [lIndex] (counted from the lower bound) of a VARIANT array into *element.
HRESULT GetArrayElement(const VARIANT* value, LONG lIndex, VARIANT* element);

} // namespace DcsCommand
