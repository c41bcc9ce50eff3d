-- HMI text database of the example machine line: the tables of the HMI project that the
-- text library ZVisuMdb reads. Build it with
--   sqlite3 VisuTexts.mdb < VisuTexts.sql
-- Groups form a tree (PID = parent group, 0 = root); a text row belongs to a group and holds
-- one column per language, "L" and the LCID (1031 German, 1033 English).
-- A key "@Machine.Presets.Speed" names group Machine, its subgroup Presets and the text Speed.
PRAGMA journal_mode = WAL;
PRAGMA encoding = 'UTF-8';

CREATE TABLE TidxGroups (
    ID LONG PRIMARY KEY,
    PID LONG NOT NULL,
    Name VARCHAR(64) NOT NULL COLLATE NOCASE,
    Type LONG NOT NULL DEFAULT 0
);
CREATE UNIQUE INDEX "TidxGroups:PIDNameType" ON TidxGroups (PID, Name, Type);

CREATE TABLE TidxTexts (
    ID LONG PRIMARY KEY,
    PID LONG NOT NULL,
    Name VARCHAR(64) NOT NULL COLLATE NOCASE,
    L1031 VARCHAR(255),
    L1033 VARCHAR(255)
);
CREATE UNIQUE INDEX "TidxTexts:PIDName" ON TidxTexts (PID, Name);

INSERT INTO TidxGroups (ID, PID, Name, Type) VALUES
    (1, 0, 'Machine', 0),
    (2, 1, 'Presets', 0),
    (3, 1, 'Counters', 0),
    (4, 0, 'Shift', 0),
    (5, 2, 'Presets', 0),
    -- the user texts of an HMI project file
    (10, 0, 'Benutzertexte', 0),
    (11, 10, 'Machine', 0),
    (12, 11, 'Presets', 0);

INSERT INTO TidxTexts (ID, PID, Name, L1031, L1033) VALUES
    (1, 0, 'Title', 'Produktionsdaten', 'Production data'),
    (2, 2, 'Speed', 'Geschwindigkeit', 'Speed'),
    (3, 2, 'Length', 'Länge', 'Length'),
    (4, 2, 'Temperature', 'Siegeltemperatur', 'Sealing temperature'),
    (5, 2, 'Empty', NULL, NULL),
    (6, 3, 'Good', 'Gutteile', 'Good parts'),
    (7, 3, 'Reject', 'Ausschuss', 'Rejects'),
    (8, 4, 'Early', 'Frühschicht', 'Early shift'),
    (9, 4, 'Late', 'Spätschicht', 'Late shift'),
    (10, 1, 'Speed', 'Maschinengeschwindigkeit', 'Machine speed'),
    (11, 5, 'Speed', 'Vorgabe der Geschwindigkeit', 'Speed set point'),
    (12, 2, 'Größe', 'Formatgröße', 'Size'),
    (20, 10, 'Title', 'Projekt-Produktionsdaten', 'Project production data'),
    (21, 12, 'Speed', 'Geschwindigkeit (Projekt)', 'Speed (project)');
