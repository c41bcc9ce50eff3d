-- Preset definition database ZarvoDefs.mdb of the example machine line, as the preset
-- definition library ZPresetsMdb reads it. Build it with
--   sqlite3 ZarvoDefs.mdb < ZarvoDefs.sql
-- categories: blocks of places in the machines' preset tables; the library reads the first
-- column (id), the third (first place) and the fourth (number of places).
-- PROJECT: the HMI project directory (project_path, the table's first column); the
-- installation copy tool writes it. Empty (Null) means: no preset MDBs.
-- PRESET_MDBS: the preset MDBs, relative to the project directory, read in the order of path.
PRAGMA journal_mode = WAL;

CREATE TABLE categories (
    id SHORT PRIMARY KEY,
    name VARCHAR(50),
    offset SHORT NOT NULL,
    length SHORT NOT NULL
);
INSERT INTO categories (id, name, offset, length) VALUES
    (1, 'Format', 0, 100),
    (2, 'Sealing', 100, 100),
    (3, 'Feeder', 200, 40),
    (4, 'Options', 240, 30);

CREATE TABLE PROJECT (
    project_path VARCHAR(128),
    description VARCHAR(50)
);
INSERT INTO PROJECT (project_path, description) VALUES (NULL, 'Example line');

CREATE TABLE PRESET_MDBS (
    path VARCHAR(255) PRIMARY KEY COLLATE NOCASE
);
INSERT INTO PRESET_MDBS (path) VALUES ('Presets700.mdb'), ('Presets800.mdb');
