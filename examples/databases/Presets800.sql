-- Preset MDB of the 800 machines, with further presets of the 700 machines (table
-- PRESET_DEFS). Build it with
--   sqlite3 Presets800.mdb < Presets800.sql
-- The 700 presets of this file start on a round place behind those of Presets700.mdb in the
-- same category.
PRAGMA journal_mode = WAL;

CREATE TABLE PRESET_DEFS (
    ID LONG PRIMARY KEY,
    machine_type VARCHAR(50),
    isBitArray BIT,
    offset_or_bitno SHORT,
    type SHORT,
    var_name VARCHAR(255),
    page_name VARCHAR(255),
    text VARCHAR(255),
    category_id SHORT
);
INSERT INTO PRESET_DEFS (ID, machine_type, isBitArray, offset_or_bitno, type, var_name, page_name, text, category_id) VALUES
    (1, '800', 0, 0, 1, 'M800.Format.Length', 'Format', 'Carton length', 1),
    (2, '800', 0, 0, 1, 'M800.Format.Height', 'Format', 'Carton height', 1),
    (3, '800', 0, 0, 2, 'M800.Glue.Temp', 'Sealing', 'Glue temperature', 2),
    (4, '700', 0, 0, 1, 'M700.Cutter.Delay', 'Cutter', 'Cutter delay', 1),
    (5, '700', 0, 0, 2, 'M700.Seal.Time', 'Sealing', 'Sealing time', 2);
