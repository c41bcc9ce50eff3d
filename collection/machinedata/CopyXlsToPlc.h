// The spreadsheet-to-PLC copy (CCopyXlsToPlc): copies between blocks of cells of global.xls and
// the words of PLC data blocks that the HMI shows as array variables, configured by
// dcs_copy.ini beside ZDcs.ini.
//
// The file lists copy sections. Each names a read and a write variable, the top-left cell of
// machine 0's block, the offset by which the block moves from one machine to the next, an
// interval, two optional conditions and the instructions that map cells to words. Machine k
// uses the block BasicCell + k * XlsOffset; the PLC words are the same for all machines.
//
// Every machine checks the variables in through its own registry and copies its own block: the
// copy-now flag and the variables-ready flag are kept per section and machine. The interval
// decision is taken once per tick for a section (by the first machine that reaches it, at that
// moment) and holds for every machine of that tick, however long the tick takes; each machine
// that copies stamps the section's last-copy time with that moment. The write variable goes
// back with only the words the copy changed where the HMI link writes single elements, so that a
// word the PLC changed after the read keeps its value; otherwise as a whole array.
//
// Everything runs on the service thread.
#pragma once

#include "collection/core/DcsObjects.h"
#include "collection/core/ProcessInterfaces.h"
#include "collection/core/ZarvoVariant.h"
#include "collection/machinedata/MachineSite.h"
#include "collection/machinedata/XlsRef.h"
#include "foundation/SingleObject.h"
#include "platform/oleaut/OleDateTime.h"

#include <string>
#include <vector>

class CMachineDataObj;
class CXlsSendItemList;
class CXlsSheet;

class CCopyXlsToPlc : public CSingleObject<CCopyXlsToPlc>, public CDcsCopyObject, public CMachineCopyControl
{
  public:
    // The owner tag of the copy variables in a machine's registry.
    static constexpr int VISI_TAG = 7;
    static constexpr DWORD INI_BUFFER_SIZE = 2047;

    // One instruction: count values from the range (relative to the block, cells numbered row
    // by row) and the PLC words from n ("w": n + i, "d": n + 2i, "s": n + StringLen * i).
    struct tagCOPY_INSTRUCTION {
        int nCount = 1;
        bool bByColumn = false;
        int nPlcWord = 0;
        char cType = 'w';
        CRefRange Range;
    };

    // One side of a condition: a cell of the block, a PLC word ('w') or double word (any other
    // letter), or a constant; with a bit number 1 to 31 only that bit counts.
    struct tagCONDITION_OPERAND {
        enum : int { CELL = 0, PLC = 1, CONSTANT = 2 };
        int nKind = CONSTANT;
        int nBit = -1;
        CRef Cell;
        int nWord = 0;
        char cType = 'w';
        long lConstant = 0;
    };

    class CCondition
    {
      public:
        static constexpr int NONE = -1;    // no condition: always true
        static constexpr int INVALID = -2; // never true

        // Fills the condition from "operand operator operand"; an empty value leaves it at none.
        // Without an operator it becomes invalid and application error 55 is reported (not
        // thrown). A bad cell of an operand throws its error.
        void Init(const std::string& strSection, const std::string& strKey, const std::string& strValue);
        // The truth of the condition: PLC operands read the variable's array, cell operands the
        // cell block + cell fetched through pFetch (null: the fetch dispatcher). A word beyond
        // the array throws std::out_of_range.
        bool Check(const tagZarvoVARIANT& vVariable, const CRef& block, CProcessFetch* pFetch) const;

        int GetOperator() const { return m_nOperator; }
        const tagCONDITION_OPERAND& GetLeft() const { return m_Left; }
        const tagCONDITION_OPERAND& GetRight() const { return m_Right; }

        // Trimmed, lowercased and cut at ".": "xls.B2[.bit]", "plc.w10[.bit]", or a constant.
        static tagCONDITION_OPERAND ParseOperand(const std::string& strText);

      private:
        long Evaluate(const tagCONDITION_OPERAND& op, const tagZarvoVARIANT& vVariable, const CRef& block,
                      CProcessFetch* pFetch) const;

        int m_nOperator = NONE;
        tagCONDITION_OPERAND m_Left;
        tagCONDITION_OPERAND m_Right;
    };

    // A section's state for one machine.
    struct tagMACHINE_STATE {
        bool bCopyNow = false;
        bool bVarsReady = false;
    };

    struct tagCOPY_SECTION {
        std::string strName;
        int nInterval = 1;
        CRef BasicCell{1, 1};
        int nRowOffset = 0;
        int nColumnOffset = 0;
        int nStringLen = 0;
        CCondition ConditionRd;
        CCondition ConditionWr;
        std::string strVW_Name_rd;
        std::string strVW_Name_wr;
        std::vector<tagCOPY_INSTRUCTION> PlcToXls; // target "xls"
        std::vector<tagCOPY_INSTRUCTION> XlsToPlc; // every other target
        COleDateTime tLastCopy{0.0};
        std::vector<tagMACHINE_STATE> Machines; // by machine index

        // The interval decision of the current tick: the tick it belongs to, the moment it was
        // taken (whole seconds) and its result.
        int nLastMachine = -1;
        COleDateTime tPassTick{-1.0};
        COleDateTime tPassNow{0.0};
        bool bPassDue = false;
    };

    // Registers the instance ("CCopyXlsToPlc") and itself as the machines' copy control.
    CCopyXlsToPlc();
    ~CCopyXlsToPlc() override;

    // CDcsCopyObject: reads [GENERAL] and every section listed in [COPY_SECTIONS].
    void ReadIni(const std::string& strFullName) override;
    std::string DumpInstructions() const override;
    // Replaces the text with the dump and returns it.
    std::string& DumpInstructions(std::string& strText) const;

    // Reads one section's text (lines separated by "\n") and appends it; 0, or E_FAIL when an
    // error (reported) stopped it and the section was not added.
    HRESULT AnalyseCopySection(const std::string& strName, const std::string& strText);

    // Declares the machine's blocks in the global spreadsheet and reads them from its file.
    void DeclareCells(CMachineDataObj& machine);
    // Checks the variables of all sections in through the machine (once until the HMI stops).
    void CheckInSectionVars(CMachineDataObj& machine);
    // The copy for one machine whose PLC is ready, in the tick named by tTick (the time of the
    // tick's timer event, the same for every machine of the tick).
    void PrivatOnTimer(CMachineDataObj& machine, const COleDateTime& tTick);
    // The same with the current time, in whole seconds, as the tick.
    void PrivatOnTimer(CMachineDataObj& machine);
    // A client wrote cells of global.xls: each pending value in a sheet-to-PLC block of a
    // machine is written into the sheet at once and flags that section of that machine.
    void OnCellWritten(CXlsSendItemList& list, CXlsSheet& sheet) override;

    // CMachineCopyControl
    void InitMachine(CMachineDataObj& machine) override { DeclareCells(machine); }
    void OnMachineTimer(CMachineDataObj& machine, const tagEventEntry& entry) override
    {
        PrivatOnTimer(machine, entry.tEventTime);
    }
    void CheckInVars(CMachineDataObj& machine) override { CheckInSectionVars(machine); }
    void ResetVisiVars() override;

    // The due test: whole seconds since the last copy (rounded) reach Interval + 1, or the
    // second of the day is a multiple of Interval (or one later) and at least 3 s have passed.
    static bool IsCopyDue(int nInterval, const COleDateTime& tNow, const COleDateTime& tLastCopy);
    // Value i of the instruction from the words of the array (std::out_of_range beyond it).
    tagZarvoVARIANT PlcToValue(const std::vector<LONG>& words, const tagCOPY_INSTRUCTION& instr, int i,
                               int nStringLen) const;
    // Puts the value into the words of the array for value i (std::out_of_range beyond it).
    void ValueToPlc(const tagZarvoVARIANT& value, std::vector<LONG>& words, const tagCOPY_INSTRUCTION& instr, int i,
                    int nStringLen) const;

    const std::vector<tagCOPY_SECTION>& GetSections() const { return m_Sections; }
    bool GetByteSwap() const { return m_bByteSwap; }
    bool GetWordSwap() const { return m_bWordSwap; }
    int GetBytesPerIndex() const { return m_nDB_BytesPerIndex; }
    void SetSwap(bool bByteSwap, bool bWordSwap)
    {
        m_bByteSwap = bByteSwap;
        m_bWordSwap = bWordSwap;
    }
    // The variables are checked in through machine k.
    bool IsCheckedIn(int nMachine) const;
    // The top-left cell of machine k's block of the section.
    static CRef BlockOf(const tagCOPY_SECTION& section, int nMachine);

  private:
    tagMACHINE_STATE& StateOf(tagCOPY_SECTION& section, int nMachine);
    void CopySection(tagCOPY_SECTION& section, CMachineDataObj& machine, const COleDateTime& tTick,
                     const COleDateTime& tNow);
    int GetMachinesCount() const;

    std::vector<tagCOPY_SECTION> m_Sections;
    std::vector<bool> m_CheckedIn; // by machine index
    bool m_bByteSwap = false;
    bool m_bWordSwap = false;
    int m_nDB_BytesPerIndex = 2;
};

// Installs the core's factory of the copy object (tagDcsFactories::copyObject).
void InstallCopyXlsToPlcFactory();
