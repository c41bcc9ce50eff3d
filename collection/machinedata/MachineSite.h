// What a machine object uses of its neighbours, behind small interfaces: the shift control, the
// spreadsheet-to-PLC copy object, the global spreadsheet, the core object's file test, the HMI
// link, and the machine's own file work (shift-file sets, result files, headers).
//
// The neighbours register themselves here while they exist (SetMachineShiftControl, ...); the
// machine object asks only through the site (GetMachineDataSite), so that a test can put a site
// of its own in place.
#pragma once

#include "collection/core/EventList.h"
#include "collection/core/ProcessInterfaces.h"
#include "platform/oleaut/WinTypes.h"

#include <functional>
#include <memory>
#include <string>

class CMachineDataObj;
class CXlsSendItemList;
class CXlsSheet;

// The shift control as the machine objects see it.
class CMachineShiftControl
{
  public:
    virtual ~CMachineShiftControl() = default;
    // Number of shifts of the shift plan.
    virtual int GetShiftCount() const = 0;
    // Automatic shift change is on.
    virtual bool IsAutoShiftChange() const = 0;
    // The part of the file name after its first "_" begins with the current file suffix
    // (case-insensitive).
    virtual bool IsCurrentShiftFile(const std::string& strFileName) const = 0;
    // The current file suffix: "_" + day, month, two-digit year of the shift begin + "_" +
    // shift letter and counter.
    virtual std::string GetFileSuffix() const { return {}; }
    // Column of the current shift in the shift plan (0 = shift A).
    virtual int GetShiftIndex() const { return 0; }
};

// The spreadsheet-to-PLC copy object as the machine objects see it.
class CMachineCopyControl
{
  public:
    virtual ~CMachineCopyControl() = default;
    // Per-machine set-up at the machine's Init.
    virtual void InitMachine(CMachineDataObj& machine) = 0;
    // Timer work for one machine whose PLC is ready; every machine of one tick hands on the same
    // timer event.
    virtual void OnMachineTimer(CMachineDataObj& machine, const tagEventEntry& entry) = 0;
    // Checks the copy object's HMI variables in through the machine (once until the next reset).
    virtual void CheckInVars(CMachineDataObj& machine) = 0;
    // The HMI link stopped: the variables must be checked in again.
    virtual void ResetVisiVars() = 0;
    // A client's values for cells of global.xls were added to the shift control's pending-write
    // list of the sheet.
    virtual void OnCellWritten(CXlsSendItemList&, CXlsSheet&) {}
};

// The machine's result files: its shift-file sets, the shift spreadsheet, History.csv and
// Trend.csv. One per machine object, made by the file-work factory.
class CMachineFileWork
{
  public:
    virtual ~CMachineFileWork() = default;
    // The machine has at least one shift-file set.
    virtual bool HasShiftFileSets() const = 0;
    // The current set names its spreadsheet, its history and its trend file.
    virtual bool HasCurrentShiftFiles() const = 0;
    // The current set's spreadsheet (null without a set).
    virtual CXlsSheet* GetCurrentSheet() = 0;
    // The file name of the current set's spreadsheet (empty without a set).
    virtual std::string GetCurrentXlsFileName() const = 0;
    // Builds the sets from the shift directories and scans them.
    virtual void BuildShiftFileSets() = 0;
    // Destroys every set (no file of the shift directories stays open).
    virtual void DestroyShiftFileSets() = 0;
    // After a file move: clears the shared file information, rebuilds the sets and scans again.
    virtual void RebuildAfterFileMove() = 0;
    // Declares the machine's own ranges in the current sheet and reads them back from its file.
    virtual void ReadOwnRanges() = 0;
    // The new shift's files: created from the templates, scanned, ranges declared, headers
    // filled when the HMI link is connected, the sheet written.
    virtual void CreateNewShiftFiles() = 0;
    // The new shift's files could not be made (a full disk): each tick tries again with
    // RetryNewShiftFiles, which is quiet while it fails (the cause was listed once) and true
    // once the files are there.
    virtual bool AreNewShiftFilesPending() const { return false; }
    virtual bool RetryNewShiftFiles() { return true; }
    virtual void WriteCurrentFiles() = 0;
    virtual void FillHeaders() = 0;
    virtual bool AreHeadersFilled() const = 0;
    virtual void WriteDCSInfos() = 0;
    virtual void WriteSystemTimeChanged(const tagEventEntry& entry) = 0;
    // Client reads and writes of the machine's cells and files; false / nothing when not served.
    virtual bool FetchValue(const tagValueLocation& location, tagZarvoVARIANT& value) = 0;
    virtual void WriteResult(const tagValueLocation& location, const tagZarvoVARIANT& value) = 0;
    // Client links of the machine's cells and files (the machine's request handling).
    virtual bool ClaimsAddress(const std::string&) { return false; }
    virtual bool StartLink(DWORD, const std::string&, int) { return false; }
    virtual void StopLink(DWORD) {}
};

// The file work of a machine without result files: no sets, nothing written.
class CNoMachineFiles : public CMachineFileWork
{
  public:
    bool HasShiftFileSets() const override { return false; }
    bool HasCurrentShiftFiles() const override { return false; }
    CXlsSheet* GetCurrentSheet() override { return nullptr; }
    std::string GetCurrentXlsFileName() const override { return {}; }
    void BuildShiftFileSets() override {}
    void DestroyShiftFileSets() override {}
    void RebuildAfterFileMove() override {}
    void ReadOwnRanges() override {}
    void CreateNewShiftFiles() override {}
    void WriteCurrentFiles() override {}
    void FillHeaders() override {}
    bool AreHeadersFilled() const override { return false; }
    void WriteDCSInfos() override {}
    void WriteSystemTimeChanged(const tagEventEntry&) override {}
    bool FetchValue(const tagValueLocation&, tagZarvoVARIANT&) override { return false; }
    void WriteResult(const tagValueLocation&, const tagZarvoVARIANT&) override {}
};

using PFN_MACHINE_FILE_WORK = std::function<std::unique_ptr<CMachineFileWork>(CMachineDataObj& machine)>;
// The factory of the machines' file work (null: CNoMachineFiles).
void SetMachineFileWorkFactory(PFN_MACHINE_FILE_WORK factory);
std::unique_ptr<CMachineFileWork> MakeMachineFileWork(CMachineDataObj& machine);

// The neighbours of the machine objects. The default asks the core and the registered objects.
class CMachineDataSite
{
  public:
    virtual ~CMachineDataSite() = default;

    // HMI link (IsVisiConnected, the machine's CUsesVisiVars).
    virtual bool IsVisiConnected();
    virtual HRESULT CheckInVars(CMachineDataObj& machine, const std::string& strName, unsigned nCount, int nMode,
                                int nTag);
    // The variable's current value as a long (0 when it cannot be read).
    virtual long GetVisiLong(CMachineDataObj& machine, const std::string& strName);
    // The value of an element of the variable as the machine reads it (CUsesVisiVars::GetVisiValue:
    // empty without link, an error value for a variable that is not checked in).
    virtual void GetVisiValue(CMachineDataObj& machine, const std::string& strName, int nElement,
                              tagZarvoVARIANT& value);
    // Writes vNew, the integer array read as vRead with the caller's changes, back to the
    // variable: only the changed elements where the HMI link writes single elements
    // (CUsesVisiVars::SetChangedElements), else the whole array through the result dispatcher
    // (the machine's HMI variable item, element 0).
    virtual void WriteVisiArray(CMachineDataObj& machine, const std::string& strName, const tagZarvoVARIANT& vRead,
                                const tagZarvoVARIANT& vNew);
    virtual void RefreshVars(CMachineDataObj& machine);

    // The files of all machines are complete (CDcs::CheckMachineFiles; true without core).
    virtual bool CheckMachineFiles();
    // The registered neighbours (null while they do not exist).
    virtual CMachineShiftControl* GetShiftControl();
    virtual CMachineCopyControl* GetCopyControl();
    virtual CXlsSheet* GetGlobalSheet();
    // "<OriginalFileName>, <ProductVersion>" of the program's version block.
    virtual std::string GetProgramVersionText();
};

// The site in force: the one set, else the default.
CMachineDataSite& GetMachineDataSite();
// Puts a site in place (null: the default again). Not owned.
void SetMachineDataSite(CMachineDataSite* pSite);

// Registration of the neighbours by themselves (null when they go).
void SetMachineShiftControl(CMachineShiftControl* pShiftControl);
void SetMachineCopyControl(CMachineCopyControl* pCopyControl);
void SetMachineGlobalSheet(CXlsSheet* pGlobalSheet);

// The program's version text: the version-block entries OriginalFileName and ProductVersion
// joined by ", ".
std::string GetProgramVersionText();
