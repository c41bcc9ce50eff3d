// The objects of the machine-data subsystem that the core object builds and tears down: the
// global spreadsheet, the shift control, the spreadsheet-to-PLC copy object and one data object
// per machine. The core reaches them only through these interfaces and makes them through the
// process's factories, so that it never depends on the machine-data library; that library (or a
// test) installs its factories before the service thread starts.
//
// Until then the defaults hold: a global spreadsheet and a copy object that do nothing, a shift
// control that reports no shift, and no machine objects at all.
#pragma once

#include "platform/oleaut/OleAuto.h"
#include "platform/oleaut/OleDateTime.h"

#include <functional>
#include <memory>
#include <string>

// The shift control's fields the main window shows, taken together under the shift control's
// lock (the service thread rewrites them at every shift change).
struct tagShiftSnapshot {
    bool bHasInfo = false; // the shift information text is not empty
    bool bActive = false;
    COleDateTime tBegin;
    COleDateTime tEnd;
    int nLetterIdx = 0; // 0 for "A"
    int nShiftNo = 0;   // counted from 0
};

// global.xls (CXlsSheet): its destructor writes the pending cell ranges into the file.
class CDcsGlobalSheet
{
  public:
    virtual ~CDcsGlobalSheet() = default;
};

// The shift control (CShiftCTRL). Registers itself as event receiver and handler on
// construction.
class CDcsShiftControl
{
  public:
    virtual ~CDcsShiftControl() = default;
    // Reads section "global_xls", computes the current shift, fills the shift information.
    virtual void Init(CDcsGlobalSheet* pGlobalSheet) = 0;
    // A copy of the fields the main window shows (any thread).
    virtual tagShiftSnapshot GetShiftSnapshot() const = 0;
};

// The spreadsheet-to-PLC copy object (CCopyXlsToPlc).
class CDcsCopyObject
{
  public:
    virtual ~CDcsCopyObject() = default;
    virtual void ReadIni(const std::string& strFullName) = 0;
    // "Copy Instructions:\n" followed by one block per section.
    virtual std::string DumpInstructions() const = 0;
};

// One machine's data object (CMachineDataObj). Registers itself as event receiver and handler
// on construction.
class CDcsMachine
{
  public:
    virtual ~CDcsMachine() = default;
    virtual void Init() = 0;
    // The first per-shift sheet has a spreadsheet, a history and a trend file name.
    virtual bool HasCurrentShiftFiles() const = 0;
    // The machine's name in item addresses ([Mnn] Topic), known once Init has read it.
    virtual const std::string& GetTopic() const = 0;
};

struct tagDcsFactories {
    // File global.xls, the cell-offset cache, the file language.
    std::function<std::unique_ptr<CDcsGlobalSheet>(const std::string& strFileName, VARIANT* pCellOffsets, LCID lcid)>
        globalSheet;
    std::function<std::unique_ptr<CDcsShiftControl>()> shiftControl;
    std::function<std::unique_ptr<CDcsCopyObject>()> copyObject;
    // Empty: the service has no machine objects.
    std::function<std::unique_ptr<CDcsMachine>(int nMachine)> machine;
};

// The factories in force (the defaults above until set).
tagDcsFactories GetDcsFactories();
void SetDcsFactories(const tagDcsFactories& factories);
// Back to the defaults.
void ResetDcsFactories();
