// The command set: words, line formats, the tokenizer, the acknowledged lists, the array
// forms and the message-id counter.
#include "proxy/CommandSet.h"

#include "platform/oleaut/CodePage.h"
#include "platform/oleaut/ComUtil.h"
#include "platform/oleaut/VariantStream.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

using namespace DcsCommand;

// Fixes the text protocol by comparing with exact literals in both directions. The formatters
// build lines of message id, command word and further fields separated by a bar, and an
// acknowledgement carries the same word with a q in front. CCommandLine splits such a line and the
// Read functions turn it into structures. For transport a line becomes a BSTR, or element 0 of a
// VARIANT array that must pass WriteVariantToBlob. The ANSI code page and the message-id counter
// outlive a single call, so a test that depends on either sets it or puts it back.
TEST(CommandSet, WordTableAndLookupIgnoreCase)
{
    const char* expected[] = {"ConnectToDcs", "DcsReady", "DcsShutdown", "StartLink", "StopLink",  "UpdateLink",
                              "OnNewData",    "SendData", "Ping",        "Error",     "BlockSize", "NO_Command"};
    // The loop runs to CMD_COUNT, so expected needs one word per command, in the order of the
    // command numbers. A new command must also get its word here.
    for (int i = 0; i < CMD_COUNT; ++i) {
        EXPECT_STREQ(Word(i), expected[i]);
        EXPECT_EQ(FromWord(expected[i]), i);
    }
    EXPECT_EQ(Word(-1), nullptr);
    EXPECT_EQ(Word(CMD_COUNT), nullptr);
    EXPECT_EQ(FromWord("STARTLINK"), CMD_STARTLINK);
    // The q is not part of any word in the table, so a reader has to take it off before it looks
    // the word up.
    EXPECT_EQ(FromWord("qStartLink"), -1);
    EXPECT_EQ(FromWord(""), -1);
}

TEST(CommandSet, LineFormats)
{
    EXPECT_EQ(FormatCommandLine(7, CMD_STOPLINK, 17, 0, false), "7|StopLink|17|0");
    EXPECT_EQ(FormatCommandLine(7, CMD_STOPLINK, 17, 0, true), "7|qStopLink|17|0");
    // The result is written as a signed decimal: E_FAIL, 0x80004005, appears as -2147467259.
    EXPECT_EQ(FormatCommandLine(4, CMD_STOPLINK, 17, E_FAIL, true), "4|qStopLink|17|-2147467259");
    EXPECT_EQ(FormatCommandLine(1, CMD_DCSREADY, 0, 0, false), "1|DcsReady|0|0");
    EXPECT_EQ(FormatCommandLine(-5, CMD_PING, 0, E_POINTER, true), "-5|qPing|0|-2147467261");
    // A command number outside the table still gives a complete line with the word NO_Command,
    // although Word returns null for such numbers.
    EXPECT_EQ(FormatCommandLine(3, 99, 0, 0, false), "3|NO_Command|0|0");
    // The caller supplies only the message id; the request id 0 and the 13 are fixed by the
    // function.
    EXPECT_EQ(FormatErrorLine(8), "8|Error|0|13");
    // The client name goes in unescaped, separator included, so the line has four fields here and
    // could have more. The reader must take the rest of the line as the name.
    EXPECT_EQ(FormatConnectToDcs(1, "PC07|Admin"), "1|ConnectToDcs|PC07|Admin");
    EXPECT_EQ(FormatStartLink(2, 17, "M01!COUNTER", 2), "2|StartLink|17|M01!COUNTER|2");
    EXPECT_EQ(FormatSendData(9, -1, "M01!SOLL"), "9|SendData|-1|M01!SOLL");
}

// There is no error result. Leading blanks and a sign are accepted, reading stops at the first
// character that is not a digit, and values out of range are clamped: 99999999999 gives INT32_MAX.
// Text without a leading number gives 0, so a caller can't tell it from a real 0.
TEST(CommandSet, ToLongReadsDecimalUpToFirstOtherCharacter)
{
    struct Case {
        const char* text;
        LONG value;
    } cases[] = {
        {"", 0},
        {"17", 17},
        {"-2147467259", -2147467259},
        {"12ab", 12},
        {"ab12", 0},
        {"  42", 42},
        {"+7", 7},
        {"0x10", 0},
        {"2147483647", INT32_MAX},
        {"99999999999", INT32_MAX},
        {"-99999999999", INT32_MIN},
        {"-", 0},
        {"3.9", 3},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ToLong(c.text), c.value) << c.text;
}

// The table of received lines: what the reading end takes from each.
TEST(CommandSet, TokenizerTable)
{
    // Empty fields are dropped before anything is numbered, so later fields move forward:
    // 9|StartLink|17||2 has four fields, with the 2 at index 3. Id and command come from the first
    // two that remain, which is why leading bars do no harm. An unknown word gives command -1, and
    // so does a lone q, which does not count as an acknowledgement either.
    struct Case {
        const char* line;
        LONG id;
        int command;
        bool ack;
        std::vector<std::string> fields;
    } cases[] = {
        {"5|startlink|17|M01!COUNTER|2", 5, CMD_STARTLINK, false, {"5", "startlink", "17", "M01!COUNTER", "2"}},
        {"9|StartLink|17||2", 9, CMD_STARTLINK, false, {"9", "StartLink", "17", "2"}},
        {"5|qStartLink|7|0", 5, CMD_STARTLINK, true, {"5", "qStartLink", "7", "0"}},
        {"5|QSTARTLINK|7|0", 5, CMD_STARTLINK, true, {"5", "QSTARTLINK", "7", "0"}},
        {"||3|Ping|0|0", 3, CMD_PING, false, {"3", "Ping", "0", "0"}},
        {"0|qOnNewData|0|-2147467259", 0, CMD_ONNEWDATA, true, {"0", "qOnNewData", "0", "-2147467259"}},
        {"8|Error|0|13", 8, CMD_ERROR, false, {"8", "Error", "0", "13"}},
        {"1|Bogus|1|2", 1, -1, false, {"1", "Bogus", "1", "2"}},
        {"1|q|1|2", 1, -1, false, {"1", "q", "1", "2"}},
        {"", 0, -1, false, {}},
        {"|||", 0, -1, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const CCommandLine line(c.line);
        EXPECT_EQ(line.MsgId(), c.id);
        EXPECT_EQ(line.Command(), c.command);
        EXPECT_EQ(line.IsAcknowledge(), c.ack);
        // A wrong count ends the test here, before fields are compared that don't correspond.
        ASSERT_EQ(line.FieldCount(), c.fields.size());
        for (std::size_t i = 0; i < c.fields.size(); ++i)
            EXPECT_EQ(line.Field(i), c.fields[i]);
        // Reading past the last field gives empty text, so a short line can be read without
        // checking its length first.
        EXPECT_EQ(line.Field(c.fields.size()), "");
    }

    const tagStartLinkLine a = ReadStartLink(CCommandLine("5|startlink|17|M01!COUNTER|2"));
    EXPECT_EQ(a.lMsgId, 5);
    EXPECT_EQ(a.lRequestId, 17);
    EXPECT_EQ(a.strAddress, "M01!COUNTER");
    EXPECT_EQ(a.nMode, 2);

    const tagStartLinkLine b = ReadStartLink(CCommandLine("9|StartLink|17||2"));
    // The dropped empty address lets the mode slide into its place: index 3 now holds the 2, index
    // 4 does not exist, and its empty text converts to mode 0.
    EXPECT_EQ(b.strAddress, "2");
    EXPECT_EQ(b.nMode, 0);

    const tagSendDataLine s = ReadSendData(CCommandLine("4|SendData|-3|M02!SOLL"));
    EXPECT_EQ(s.lRequestId, -3);
    EXPECT_EQ(s.strAddress, "M02!SOLL");
}

// The name must come from the raw line behind the second bar, not from the split fields, because
// splitting would lose the empty field in x||y. For the same reason a doubled bar after the word
// leaves one bar at the start of the name.
TEST(CommandSet, ConnectToDcsClientNameIsTheRestOfTheLine)
{
    struct Case {
        const char* line;
        const char* client;
    } cases[] = {
        {"1|ConnectToDcs|PC12|TEST", "PC12|TEST"},
        {"1|ConnectToDcs|PC07|Admin|x||y", "PC07|Admin|x||y"},
        {"1|ConnectToDcs|", ""},
        {"1|ConnectToDcs", ""},
        {"1|ConnectToDcs||PC12", "|PC12"},
    };
    for (const Case& c : cases) {
        const tagConnectToDcsLine line = ReadConnectToDcs(CCommandLine(c.line));
        EXPECT_EQ(line.lMsgId, 1) << c.line;
        EXPECT_EQ(line.strClientName, c.client) << c.line;
    }
}

TEST(CommandSet, AcknowledgedListsOfBothEnds)
{
    // Compared as sets, so the order within the lists is free. The begin and end iterators come
    // from two separate calls, so each function has to hand out the same container both times.
    const std::set<int> dataServer(DataServerEndAcknowledged().begin(), DataServerEndAcknowledged().end());
    const std::set<int> service(CollectionServiceEndAcknowledged().begin(), CollectionServiceEndAcknowledged().end());
    EXPECT_EQ(dataServer,
              (std::set<int>{CMD_PING, CMD_STARTLINK, CMD_STOPLINK, CMD_SENDDATA, CMD_UPDATELINK, CMD_ERROR}));
    EXPECT_EQ(service, (std::set<int>{CMD_ONNEWDATA, CMD_DCSREADY, CMD_DCSSHUTDOWN, CMD_ERROR}));

    EXPECT_TRUE(IsAcknowledgementOf("qStartLink", DataServerEndAcknowledged()));
    EXPECT_TRUE(IsAcknowledgementOf("QSTARTLINK", DataServerEndAcknowledged()));
    // Without the q this is the command itself, not its acknowledgement.
    EXPECT_FALSE(IsAcknowledgementOf("StartLink", DataServerEndAcknowledged()));
    // ConnectToDcs is resolved by the data-server end's line analysis, which keeps the cookie.
    EXPECT_FALSE(IsAcknowledgementOf("qConnectToDcs", DataServerEndAcknowledged()));
    // The same word can be an acknowledgement for one end and not for the other; only the list
    // passed in decides.
    EXPECT_FALSE(IsAcknowledgementOf("qStartLink", CollectionServiceEndAcknowledged()));
    EXPECT_TRUE(IsAcknowledgementOf("qOnNewData", CollectionServiceEndAcknowledged()));
    EXPECT_FALSE(IsAcknowledgementOf("q", CollectionServiceEndAcknowledged()));
}

// A line is held as bytes in the current ANSI code page and a BSTR as UTF-16. The same letter is
// C3 BC under UTF-8 and the single byte FC under 1252, and both must become U+00FC and return to
// the bytes they came from.
TEST(CommandSet, LinesTravelInTheAnsiCodePage)
{
    // The literal is broken after \xBC because the 1 that follows would otherwise be read as
    // another hex digit of the escape.
    const std::string line = FormatStartLink(2, 17,
                                             "M\xC3\xBC"
                                             "1!Z\xC3\xA4hler",
                                             0); // "Mü1!Zähler" in UTF-8
    BSTR bstr = LineToBstr(line);
    ASSERT_NE(bstr, nullptr);
    EXPECT_EQ(std::u16string(bstr, SysStringLen(bstr)), u"2|StartLink|17|M\u00fc1!Z\u00e4hler|0");
    EXPECT_EQ(BstrToLine(bstr), line);
    SysFreeString(bstr);

    // The first half expected UTF-8 to be in force. From here to the switch back the checks are
    // EXPECTs, so a mismatch does not leave 1252 set for later tests.
    ASSERT_TRUE(dcs::SetAnsiCodePage(1252));
    bstr = LineToBstr("1|ConnectToDcs|M\xFC"
                      "ller");
    EXPECT_EQ(std::u16string(bstr, SysStringLen(bstr)), u"1|ConnectToDcs|M\u00fcller");
    EXPECT_EQ(BstrToLine(bstr), "1|ConnectToDcs|M\xFC"
                                "ller");
    SysFreeString(bstr);
    ASSERT_TRUE(dcs::SetAnsiCodePage(CP_UTF8));
}

// An OnNewData array holds the line at 0, the positions at 1 and the values at 2. A SendData array
// has no positions, so its value sits at 1.
TEST(CommandSet, ArrayFormsCarryTheLineAndTheValues)
{
    VARIANT pos, val, arr, el;
    VariantInit(&pos);
    VariantInit(&val);
    VariantInit(&arr);
    VariantInit(&el);
    pos.vt = VT_I4;
    pos.lVal = 3;
    val.vt = VT_BSTR;
    val.bstrVal = SysAllocString(u"abc");

    ASSERT_EQ(MakeOnNewDataArray(FormatCommandLine(2, CMD_ONNEWDATA, 17, 0, false), &pos, &val, &arr), S_OK);
    EXPECT_EQ(arr.vt, VT_ARRAY | VT_VARIANT);
    // Started at -1 so that a failed bounds call, which leaves them untouched, can't pass for a
    // lower bound of 0.
    LONG lb = -1, ub = -1;
    SafeArrayGetLBound(arr.parray, 1, &lb);
    SafeArrayGetUBound(arr.parray, 1, &ub);
    EXPECT_EQ(lb, 0);
    EXPECT_EQ(ub, 2);
    std::string line;
    ASSERT_TRUE(ReadArrayLine(&arr, line));
    EXPECT_EQ(line, "2|OnNewData|17|0");
    ASSERT_EQ(GetArrayElement(&arr, 1, &el), S_OK);
    EXPECT_EQ(el.vt, VT_I4);
    EXPECT_EQ(el.lVal, 3);
    ASSERT_EQ(GetArrayElement(&arr, 2, &el), S_OK);
    ASSERT_EQ(el.vt, VT_BSTR);
    EXPECT_EQ(std::u16string(el.bstrVal), u"abc");

    // The array goes through the wire codec as it is.
    std::vector<BYTE> blob;
    EXPECT_EQ(dcs::WriteVariantToBlob(&arr, blob), S_OK);

    // A value passed by reference travels as the referenced value.
    VARIANT ref;
    VariantInit(&ref);
    // The variant only points to the local integer. The array must hold 44 itself, as plain VT_I4,
    // because the pointer would mean nothing at the receiving end. As ref owns nothing, it needs
    // no clearing.
    ref.vt = VT_BYREF | VT_I4;
    LONG referenced = 44;
    ref.plVal = &referenced;
    ASSERT_EQ(MakeSendDataArray(FormatSendData(3, 17, "M01!SOLL"), &ref, &arr), S_OK);
    ASSERT_EQ(GetArrayElement(&arr, 1, &el), S_OK);
    EXPECT_EQ(el.vt, VT_I4);
    EXPECT_EQ(el.lVal, 44);
    ASSERT_TRUE(ReadArrayLine(&arr, line));
    EXPECT_EQ(line, "3|SendData|17|M01!SOLL");

    // What is not a command array has no line.
    EXPECT_FALSE(ReadArrayLine(&pos, line));
    VariantClear(&el);
    el.vt = VT_ARRAY | VT_VARIANT;
    el.parray = SafeArrayCreateVector(VT_VARIANT, 0, 1); // element [0] empty
    // The right array type is not enough; element 0 must also hold the line.
    EXPECT_FALSE(ReadArrayLine(&el, line));
    // Frees the array of the previous case; overwriting vt and parray without this would leak it.
    VariantClear(&el);
    el.vt = VT_ARRAY | VT_I4;
    el.parray = SafeArrayCreateVector(VT_I4, 0, 1);
    EXPECT_FALSE(ReadArrayLine(&el, line));

    VariantClear(&el);
    VariantClear(&arr);
    VariantClear(&val);
}

// Ids run through the whole signed 32-bit range and wrap from INT32_MAX to INT32_MIN, so negative
// ids are valid. Only 0 is left out, and the step from -1 goes straight to 1.
TEST(CommandSet, MessageIdsAreUniqueAcrossThreadsAndSkipZero)
{
    SetNextMessageIdForTest(1);
    EXPECT_EQ(NextMessageId(), 1);
    EXPECT_EQ(NextMessageId(), 2);

    SetNextMessageIdForTest(INT32_MAX);
    EXPECT_EQ(NextMessageId(), INT32_MAX);
    EXPECT_EQ(NextMessageId(), INT32_MIN);
    SetNextMessageIdForTest(-1);
    EXPECT_EQ(NextMessageId(), -1);
    EXPECT_EQ(NextMessageId(), 1); // 0 names no sender

    // With 4000 ids drawn from -2000, the threads use up the 2000 negative ones and go on to 1
    // through 2000, so the skip over 0 happens while they compete.
    SetNextMessageIdForTest(-2000);
    // All four lists exist before the first thread starts and the outer vector is not resized, so
    // the captured references stay valid. Each thread appends only to its own list and needs no
    // lock.
    std::vector<std::vector<LONG>> ids(4);
    std::vector<std::thread> threads;
    for (auto& list : ids)
        threads.emplace_back([&list] {
            for (int i = 0; i < 1000; ++i)
                list.push_back(NextMessageId());
        });
    for (auto& t : threads)
        t.join();
    std::set<LONG> all;
    for (const auto& list : ids)
        all.insert(list.begin(), list.end());
    // The set drops duplicates, so 4000 entries mean that no id was given out twice.
    EXPECT_EQ(all.size(), 4000u);
    EXPECT_EQ(all.count(0), 0u);
}

// Building an array narrows VT_I8 values that fit into 32 bits to VT_I4, at each nesting level
// tried here: the positions, an element of the values, and an element of an array inside the
// values.
TEST(CommandSet, ArrayValuesTravelAsThirtyTwoBitIntegers)
{
    // _variant_t(long) is VT_I8 on this platform; the stream has no VT_I8.
    _variant_t small(static_cast<long>(-17)), big(static_cast<long long>(1) << 40);
    ASSERT_EQ(small.vt, VT_I8);
    SAFEARRAY* psa = SafeArrayCreateVector(VT_VARIANT, 0, 2);
    LONG i = 0;
    SafeArrayPutElement(psa, &i, &small);
    i = 1;
    SAFEARRAY* inner = SafeArrayCreateVector(VT_VARIANT, 0, 1);
    LONG j = 0;
    // The lowest value that still fits into 32 bits.
    _variant_t innerValue(static_cast<long>(INT32_MIN));
    SafeArrayPutElement(inner, &j, &innerValue);
    VARIANT nested;
    VariantInit(&nested);
    nested.vt = VT_ARRAY | VT_VARIANT;
    nested.parray = inner;
    SafeArrayPutElement(psa, &i, &nested);
    // SafeArrayPutElement stored a copy with its own array, so this frees only the original.
    VariantClear(&nested);
    VARIANT values;
    VariantInit(&values);
    values.vt = VT_ARRAY | VT_VARIANT;
    values.parray = psa;

    _variant_t array, element, leaf;
    ASSERT_EQ(MakeOnNewDataArray("2|OnNewData|17|0", &small, &values, &array), S_OK);
    // The result is read after the source is destroyed, so it can't share memory with it.
    VariantClear(&values);
    ASSERT_EQ(GetArrayElement(&array, 1, &element), S_OK);
    EXPECT_EQ(element.vt, VT_I4);
    EXPECT_EQ(element.lVal, -17);
    ASSERT_EQ(GetArrayElement(&array, 2, &element), S_OK);
    ASSERT_EQ(GetArrayElement(&element, 0, &leaf), S_OK);
    EXPECT_EQ(leaf.vt, VT_I4);
    ASSERT_EQ(GetArrayElement(&element, 1, &leaf), S_OK);
    ASSERT_EQ(leaf.vt, VT_ARRAY | VT_VARIANT);
    _variant_t deepest;
    ASSERT_EQ(GetArrayElement(&leaf, 0, &deepest), S_OK);
    EXPECT_EQ(deepest.vt, VT_I4);
    EXPECT_EQ(deepest.lVal, INT32_MIN);
    std::vector<BYTE> blob;
    EXPECT_EQ(dcs::WriteVariantToBlob(&array, blob), S_OK);

    // Beyond 32 bits it stays as it is, and the wire refuses it.
    ASSERT_EQ(MakeSendDataArray("3|SendData|17|M01!SOLL", &big, &array), S_OK);
    ASSERT_EQ(GetArrayElement(&array, 1, &element), S_OK);
    EXPECT_EQ(element.vt, VT_I8);
    // Building the array succeeded with this value; the refusal shows only when it is written, so
    // both results have to be checked.
    EXPECT_NE(dcs::WriteVariantToBlob(&array, blob), S_OK);
}
