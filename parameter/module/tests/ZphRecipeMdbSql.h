// A small recipe database for the tests, as SQL for the sqlite3 program: the module's twelve
// tables (no relations), machine 700 with serial number S700, a device, presets, influences, two
// dependences, a unit, a recipe, and one orphaned environment row with two values.
#pragma once

#include <string>

namespace zph_test
{

// The tables as the module expects them (no relations: the start-up's own clean-up is tested).
inline const char* const kZphRecipeMdbTables = R"SQL(
CREATE TABLE M_Machines (Machine_idx INTEGER PRIMARY KEY AUTOINCREMENT, Type VARCHAR(50), SerialNo VARCHAR(50),
  VariantofType VARCHAR(50));
CREATE TABLE M_VWPresets (VWPreset_idx INTEGER PRIMARY KEY AUTOINCREMENT, Machine_id LONG, PresetNo LONG,
  PresetText VARCHAR(100), VWName VARCHAR(100), VWIndex SHORT, IsBitArray BIT, DoNotUse BIT);
CREATE TABLE M_Devices (Device_idx INTEGER PRIMARY KEY AUTOINCREMENT, Machine_id LONG, DeviceType_id LONG,
  DeviceNo LONG, Version LONG, Comment VARCHAR(100));
CREATE TABLE M_Influences (Influence_idx INTEGER PRIMARY KEY AUTOINCREMENT, Machine_id LONG, InfluenceNo SHORT,
  Name VARCHAR(50), Comment VARCHAR(100));
CREATE TABLE M_Dependences (Dependence_idx INTEGER PRIMARY KEY AUTOINCREMENT, Device_id LONG, Is_VWVariable BIT,
  VWPreset_id LONG, Unit_id LONG, InfluenceType_id_1 LONG, InfluenceType_id_2 LONG, InfluenceType_id_3 LONG,
  InitGroup SHORT, InfluenceType_id_4 LONG);
CREATE TABLE M_Units (Unit_idx INTEGER PRIMARY KEY AUTOINCREMENT, UnitTypeId LONG, Device_id LONG,
  Name VARCHAR(50), Version LONG, VersionText VARCHAR(50), SetCommand VARCHAR(255), InitCommand VARCHAR(255),
  Comment VARCHAR(100));
CREATE TABLE D_Environment (Environment_idx INTEGER PRIMARY KEY AUTOINCREMENT, Dependence_id LONG,
  IsInitialization BIT, Influence_1 VARCHAR(50), Influence_2 VARCHAR(50), Influence_3 VARCHAR(50),
  VW_Value DOUBLE, FileName VARCHAR(255), WriteTime DATETIME, ReadTime DATETIME, Influence_4 VARCHAR(50),
  Influence_5 VARCHAR(50), Influence_6 VARCHAR(50), Influence_7 VARCHAR(50), Influence_8 VARCHAR(50),
  Influence_9 VARCHAR(50), Influence_10 VARCHAR(50));
CREATE TABLE D_DBValues (VW_DBValue_idx INTEGER PRIMARY KEY AUTOINCREMENT, Environment_id LONG, DW_No LONG,
  Value LONG);
CREATE TABLE M_DeviceTypes (DeviceType_idx INTEGER PRIMARY KEY AUTOINCREMENT, Machine_id LONG, Name VARCHAR(50),
  Comment VARCHAR(100));
CREATE TABLE M_Recipe (Recipe_idx INTEGER PRIMARY KEY AUTOINCREMENT, Machine_id LONG, RecipeName VARCHAR(50),
  Comment VARCHAR(100));
CREATE TABLE M_RecipeValues (RecipeValue_idx INTEGER PRIMARY KEY AUTOINCREMENT, Recipe_id LONG, VWPreset_id LONG,
  Value DOUBLE, WriteTime DATETIME, ReadTime DATETIME);
CREATE TABLE M_RecipeUnitValues (RecipeUnitValue_idx INTEGER PRIMARY KEY AUTOINCREMENT, Unit_id LONG,
  Recipe_id LONG, DW_No LONG, Value LONG, FileName VARCHAR(255), WriteTime DATETIME, ReadTime DATETIME);
INSERT INTO M_Machines VALUES (1, '700', 'S700', '');
INSERT INTO M_DeviceTypes VALUES (1, 1, 'Printer', '');
INSERT INTO M_Devices VALUES (1, 1, 1, 5, 1, '');
INSERT INTO M_VWPresets VALUES (1, 1, 1, 'Speed', '$$$.PH.Speed', 0, 0, 0);
INSERT INTO M_Influences VALUES (1, 1, 12, 'Speed value', '');
INSERT INTO M_Influences VALUES (2, 1, 0, 'None', '');
INSERT INTO M_Influences VALUES (3, 1, 17, 'Beyond', '');
INSERT INTO M_Influences VALUES (4, 1, 2, 'Code 2', '');
INSERT INTO M_Units VALUES (1, 3, 1, 'Glue', 1, '1.0', 'db|Var_$$$', '', '');
INSERT INTO M_Dependences VALUES (1, 1, -1, 1, 0, 1, 0, 99, 0, 4);
INSERT INTO M_Dependences VALUES (2, 1, 0, 0, 1, 3, 2, 0, 0, 0);
INSERT INTO D_Environment (Environment_idx, Dependence_id, Influence_1, Influence_2) VALUES (1, 1, 'A@', 'B@@');
INSERT INTO D_Environment (Environment_idx, Dependence_id, Influence_1) VALUES (2, 77, 'X');
INSERT INTO D_DBValues VALUES (1, 1, 0, 10);
INSERT INTO D_DBValues VALUES (2, 2, 0, 20);
INSERT INTO D_DBValues VALUES (3, 2, 1, 21);
INSERT INTO M_Recipe VALUES (1, 1, 'Summer', '');
INSERT INTO M_RecipeValues VALUES (1, 1, 1, 3.5, NULL, NULL);
INSERT INTO M_RecipeUnitValues VALUES (1, 1, 1, 0, 7, '', NULL, NULL);
)SQL";

// The schema with texts compared without case, as the database layer makes them.
inline std::string ZphRecipeMdbSql()
{
    // Works on a copy, since the insertions below lengthen the text. The constant keeps its plain
    // column types, and each call starts from it afresh.
    std::string strSql = kZphRecipeMdbTables;
    // The step sits in the condition: a search from nPos either moves nPos to the next "VARCHAR("
    // or returns npos and ends the loop. Starting behind the previous match is what makes the loop
    // advance; a search from 0 would find the first column again and again.
    for (std::size_t nPos = 0; (nPos = strSql.find("VARCHAR(", nPos)) != std::string::npos;) {
        // From the V the first ')' is the one that closes the length. In "Type VARCHAR(50)," with
        // the V at offset p, the bracket is at p + 10 and nPos becomes p + 11, the comma. The
        // tables must close each length: with no ')' left, npos + 1 wraps to 0 and the clause
        // would land at the front of the script.
        nPos = strSql.find(')', nPos) + 1;
        // The leading blank separates the clause from the bracket, giving "VARCHAR(50) COLLATE
        // NOCASE,". nPos stays in front of the inserted words, which is harmless because they
        // contain no "VARCHAR(" to match.
        strSql.insert(nPos, " COLLATE NOCASE");
    }
    // Number, BIT and DATETIME columns and the INSERT rows come back unchanged, as none of them
    // contains the searched text. A collation in a column definition is sqlite's default for
    // comparing and sorting that column, so Influence_1 = 'a@' finds the row stored as 'A@'.
    // NOCASE folds the ASCII letters only; an umlaut still differs between upper and lower case.
    return strSql;
}

} // namespace zph_test
