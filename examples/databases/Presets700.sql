-- Preset MDB of the 700 and 710 machines (table PRESET_DEFS), as the preset definition
-- library reads it. Build it with
--   sqlite3 Presets700.mdb < Presets700.sql
-- Rows are read in the order of ID. machine_type "0" or empty: no machine; a page name with
-- IGNORE_DCS: a preset that is not collected. Bit presets (isBitArray) are bits of one word,
-- offset_or_bitno is then the bit number.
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
    (1, '700', 0, 0, 1, 'M700.Format.Length', 'Format', 'Bag length', 1),
    (2, '700', 0, 2, 1, 'M700.Format.Width', 'Format', 'Bag width', 1),
    (3, '700', 0, 0, 2, 'M700.Seal.TempFront', 'Sealing', 'Sealing temperature front', 2),
    (4, '700', 0, 0, 2, 'M700.Seal.TempRear', 'Sealing', 'Sealing temperature rear', 2),
    (5, '700', -1, 0, 3, 'M700.Options.Bits', 'Options', 'Printer on', 4),
    (6, '700', -1, 1, 3, 'M700.Options.Bits', 'Options', 'Labeller on', 4),
    (7, '700', -1, 2, 3, 'M700.Options.Bits', 'Options', 'Gas flush on', 4),
    (8, '700', 0, 0, 1, 'M700.Options.Lanes', 'Options', 'Number of lanes', 4),
    (9, '  700 ', 0, 0, 1, ' M700.Format.Pitch ', ' Format ', ' Pitch ', 1),
    (10, '700', 0, 0, 1, 'M700.Service.Hours', 'Service IGNORE_DCS', 'Operating hours', 1),
    (11, '0', 0, 0, 1, 'Spare.Value1', 'Format', 'Spare', 1),
    (12, '', 0, 0, 1, 'Spare.Value2', 'Format', 'Spare', 1),
    (13, NULL, 0, 0, 1, 'Spare.Value3', 'Format', 'Spare', 1),
    (14, '710', 0, 0, 1, 'M710.Format.Length', 'Format', 'Bag length', 1),
    (15, '710', 0, 0, 4, 'M710.Feeder.Speed', 'Feeder', 'Feeder speed', 3),
    (16, '700', 0, 0, 1, 'M700.Format.Offset', 'Format ignore_dcs', 'Print mark offset', 1),
    (17, '720', 0, 0, 1, 'M720.Format.Length', 'Format', 'Bag length', NULL),
    (18, '700', NULL, 0, 1, 'M700.Broken', 'Format', 'No bit flag', 1),
    (19, '700', 0, 0, 1, 'M700.Format.Film', 'Format', NULL, 1);
