// Resources and text sources of the standard dialogs (About box, information box, list dialog).
//
// The programs carry the three dialogs under their own resource numbers and control ids: the
// standard set (templates 100, 501, 132) and the collection service's set (139, 212, 207). A
// program selects its set once at start (SetStdDialogResources); every standard dialog created
// afterwards uses it.
//
// The About box reads the program's version block and the "IDS_VERSION" text through two hooks
// that the program connects to its version information and its text table at start
// (UseModuleTextsInStdDialogs).
#pragma once

#include "platform/ui/DialogTemplate.h"

#include <functional>
#include <string>

namespace dcs::dialogs
{

struct StdDialogResources {
    dcs::ui::DialogTemplate about;
    dcs::ui::DialogTemplate info;
    dcs::ui::DialogTemplate list;
    int aboutText = 203;   // About box: multi-line text
    int infoText = 206;    // information box: multi-line text
    int listHeader = 1004; // list dialog: header line
    int listLines = 1002;  // list dialog: list box
    int listButton1 = 1003;
    int listButton2 = 1005;

    static StdDialogResources Standard();
    static StdDialogResources CollectionService();
};

// The set in use (the standard one until set).
void SetStdDialogResources(const StdDialogResources& resources);
StdDialogResources GetStdDialogResources();

struct StdDialogTexts {
    // A value of the program's version block, by query ("\\StringFileInfo\\?\\ProductName");
    // empty when there is none. Default: empty.
    std::function<std::string(const std::string& query)> versionInfo;
    // A text of the text table formatted with one string argument after checking that it holds
    // the required format. Default: the missing-text marker "[section].key".
    std::function<std::string(const std::string& section, const std::string& key, const std::string& requiredFormat,
                              const std::string& arg)>
        format;
};

void SetStdDialogTexts(StdDialogTexts texts);
StdDialogTexts GetStdDialogTexts();

// Connects the hooks to the version block of the module that holds this code (GetVersionInfo)
// and to the text table the module has registered (CStdText::Format). Every program with an
// About box calls it once at start, when its text table is set up.
void UseModuleTextsInStdDialogs();

} // namespace dcs::dialogs
