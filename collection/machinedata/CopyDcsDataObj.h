// The copy data object of a machine: copies computed values between the machine's HMI variables
// and its current shift spreadsheet, once per timer event.
//
// Its configuration is the set of [DCS_Copy_nn] sections of ZDcs.ini (n from 01, reading stops
// at the first missing or empty section; a section takes part when Active is not 0). Each
// section names one HMI variable to read (VW_Name_rd) and one to write (VW_Name_wr), both arrays
// of PLC words, a list of cell blocks of the shift spreadsheet (CellList) and up to 50 copy
// commands of the form "count;r|c;xls|plc;target = expression":
//
//     [DCS_Copy_01]
//     Active=1
//     VW_Name_rd=Line1.CopyIn
//     VW_Name_wr=Line1.CopyOut
//     CellList=B12,4,row
//     4;r;xls;b12 = w0*10      ' words 0 to 3, times 10, into B12:E12
//     2;r;plc;d10 = f20/2      // F20 and F21, halved, into words 10 to 13
//
// A spreadsheet command computes cells from words of the read variable (operands wN, dN); a PLC
// command computes words (wN) or double words (dN, high word first) of the write variable from
// cells of the sheet. Expressions are computed by CalculateString: split at the first operator,
// no precedence ("2*3+4" is 14), parenthesised groups first.
//
// Made by the machine object (Init once), then driven by the machine's events on the service
// thread.
#pragma once

#include "collection/core/ZarvoVariant.h"
#include "collection/machinedata/BasicDataObj.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

class CCopyDcsDataObj : public CBasicDataObj
{
  public:
    static constexpr int MAX_CELL_RANGES = 10;
    static constexpr int MAX_COPY_CMDS = 50;
    // An expanded expression longer than this is an error of its section for that timer event.
    static constexpr std::size_t MAX_EXPRESSION_LEN = 1023;
    // Owner tag of the variables checked in by this object.
    static constexpr int VISI_OWNER_TAG = 9;

    // One entry of CellList: first cell ("A1" form), count, column (true) or row of cells.
    struct tagCELL_RANGE {
        std::string strFirstCell;
        std::int32_t nCount = 0;
        bool bByColumn = true;
    };

    // One copy command.
    struct tagCOPY_CMD {
        bool bToSheet = false;  // target kind "xls" (true) or "plc"
        bool bByColumn = false; // false when the second field of the key is "r"
        char cTarget = 'x';     // 'x' for a sheet target, else the target's first letter
        std::int32_t nCount = 0;
        std::string strTarget;     // lowercased: a cell (b12) or a word address (w10, d20)
        std::string strExpression; // lowercased
    };

    // One [DCS_Copy_nn] section.
    struct tagSECTION {
        std::string strName; // the section name, for messages
        std::string strWriteVar;
        std::string strReadVar;
        std::array<tagCELL_RANGE, MAX_CELL_RANGES> CellList;
        std::array<tagCOPY_CMD, MAX_COPY_CMDS> Cmds; // after the last command: count 0
        std::int32_t nStatus = 0;                    // -1: disabled until the program ends
    };

    explicit CCopyDcsDataObj(CMachineDataObj* pMObj);
    ~CCopyDcsDataObj() override;

    // AnalyseINI, then OnVisiStart with a new EVT_VISI_START entry. Errors are reported.
    void Init() override;
    // Declares the cell blocks of every section's cell list (numbers) in the sheet.
    void PrepareSheet(CXlsSheet* pSheet) override;

    // Runs the copy commands of every working section.
    void OnTimer(const tagEventEntry* pEntry) override;
    // Checks in the read and write variable of every section (mode 1, owner tag 9), once until
    // the next OnVisiStop.
    void OnVisiStart(const tagEventEntry* pEntry) override;
    void OnVisiStop(const tagEventEntry* pEntry) override;
    void OnUpdateExistingFiles(const tagEventEntry* pEntry) override;
    void OnCreateNewShiftFiles(const tagEventEntry* pEntry) override;

    // Reads the active [DCS_Copy_nn] sections; an error is reported and ends the reading.
    void AnalyseINI();
    // Parses the text of one section ("key=value" lines) and appends it to the list; an error,
    // also more than 198 lines, is reported and the section is not added.
    void AnalyseSection(const std::string& strSection, const std::string& strText);
    // Fills a command from its key ("count;r;xls|plc;target") and value (the expression); a key
    // with another target kind, or without a target, is reported as error 61 and gives false.
    bool AnalyseCopyCmd(const std::string& strSection, tagCOPY_CMD& cmd, const std::string& strKey,
                        const std::string& strValue);
    // The expression of the command for value index i with every operand replaced by its
    // number: words of the read value for a sheet target, cells of the machine's current sheet
    // for a PLC target. Throws: error 11 for a word outside the read value, error 15 for a bad
    // or moved-out cell, error 26 for a cell that cannot be read, error 61 when the result would
    // be longer than MAX_EXPRESSION_LEN.
    std::string ExpandExpression(const tagZarvoVARIANT& vRead, const tagCOPY_CMD& cmd, std::int32_t i);
    // The value of an expression: split at the first of "+-*/(", the left operand the text before
    // it, the right one the whole text after it, without precedence; a "(" group is computed
    // first and its value ("%f") takes its place; a text without operator is read as a number
    // ("" is 0). A "(" without its ")" throws error 61. Division by zero follows IEEE rules.
    static double CalculateString(const std::string& strExpression);

    const std::vector<tagSECTION>& GetSections() const { return m_Sections; }

  private:
    // Runs one section's commands and its write list; errors go to the caller.
    void RunSection(tagSECTION& section);
    void ReadCellList(tagSECTION& section, const std::string& strValue);

    std::vector<tagSECTION> m_Sections;
};

// Makes CCopyDcsDataObj the data object of kind DATAOBJ_COPY.
void InstallCopyDcsDataObjFactory();
