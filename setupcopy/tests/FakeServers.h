// Stand-ins for the support servers in the tests of setupcopy32: a spreadsheet object over a
// plain text form of a workbook, an HMI text object over a table of texts and a preset
// definitions object over lists given by the test. They are registered as built-in classes
// under the ProgIDs that setupcopy32 creates.
//
// The workbook text form: one cell a line, "table<TAB>row<TAB>column<TAB>N|S<TAB>value", numbers
// as decimal text, texts in UTF-8. As in the real file format, only cells that hold a value can
// be written, and a text keeps its length (cut or padded with blanks).
#pragma once

#include "platform/com/ComObject.h"
#include "setupcopy/SetupCopy.h"

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace sctest
{

struct Cell {
    bool bText = false;
    double dValue = 0;
    std::u16string strText;
};
using CellKey = std::tuple<int, int, int>; // table, row, column
using Workbook = std::map<CellKey, Cell>;

Workbook ReadWorkbook(const std::string& strPath);
void WriteWorkbook(const std::string& strPath, const Workbook& book);
std::string CellName(int nRow, int nColumn);

// One preset of a fake preset list (fields 0..9 of the preset definitions object).
struct Preset {
    bool bBit = false;
    short nOffset = 0;
    short nType = 2;
    short nPlace = 0;
    std::u16string page;
    std::u16string text;
    std::u16string var;
    short nCategory = 1;
};

// What the fakes know and what they saw; reset by the test fixture.
struct FakeWorld {
    std::mutex lock;
    // texts[lcid][key]
    std::map<LONG, std::map<std::u16string, std::u16string>> texts;
    std::map<std::string, std::vector<Preset>> presets;
    std::string strPresetMdbs; // GetListOfPresetMDBs
    HRESULT hrGetPresetsList = S_OK;
    std::set<std::string> badCells; // WriteCell fails on these cell names
    // Seen.
    std::vector<std::string> textInits; // VisuTextObj::Init names
    std::vector<std::string> defsInits;
    int nGetPresetsList = 0;
    int nWriteCell = 0;
    int nReadCell = 0;
};
FakeWorld& World();
void ResetWorld();

// Registers (or removes) the three fakes as built-in classes.
void RegisterFakes();
void UnregisterFakes();

} // namespace sctest
