// Process-wide settings of the trace window and its command line.
//
//   TraceView [/lines=N] [/ColumnWidth=module,function,message,extmessage] [/RegServer]
//             [/UnregServer] [/?] [-Embedding]
//
// Every token starts after a "-" or "/" and is compared without regard to case. "RegServer",
// "UnregServer" and "?" must be the whole rest of the command line; "Lines=" and
// "ColumnWidth=" are prefixes followed by their numbers. "Embedding" is what COM adds when it
// starts the program for a client.
#pragma once

#include "platform/oleaut/WinTypes.h"

#include <string>
#include <string_view>

struct CTraceSettings {
    static constexpr LONG DEFAULT_MAX_LINES = 10001;
    static constexpr LONG MIN_LINES = 10;
    static constexpr LONG MAX_LINES = 65000;

    // Maximum lines of the display buffer (it keeps one line less).
    LONG lMaxLines = DEFAULT_MAX_LINES;
    // Widths of the module, function, message and extended-message columns of error lines.
    int nColumnWidth[4] = {10, 25, 45, 45};
};

// The program's settings; set from the command line before the window opens, read afterwards.
CTraceSettings& TraceSettings();

enum tagStartAction {
    START_RUN = 0,     // run the trace window
    START_REGSERVER,   // register and end
    START_UNREGSERVER, // unregister and end
    START_USAGE,       // show the usage box and end
};

struct CStartOptions {
    tagStartAction nAction = START_RUN;
    bool bEmbedding = false; // started by COM for a client
};

// Walks the command line (the arguments after the program name, as one text) and sets the
// settings it names. An invalid /lines value is ignored; column widths are clamped to 10..20,
// 10..50, 20..80 and 20..80.
CStartOptions ParseCommandLine(std::string_view strCommandLine, CTraceSettings& settings);

// The text of the usage box (caption "TraceView").
std::string UsageText();
