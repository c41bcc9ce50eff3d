-- Preset definition database (ZarvoDefs.mdb): categories of places, the HMI project path
-- and the preset databases (paths relative to the project path).
PRAGMA journal_mode = WAL;
CREATE TABLE "categories" ("category_id" SHORT NOT NULL PRIMARY KEY, "name" VARCHAR(50),
  "offset" SHORT, "length" SHORT);
CREATE TABLE "PROJECT" ("project_path" VARCHAR(50), "description" VARCHAR(100));
CREATE TABLE "PRESET_MDBS" ("ID" INTEGER PRIMARY KEY AUTOINCREMENT, "path" VARCHAR(255));
BEGIN;
INSERT INTO "categories" VALUES (1, 'Format', 0, 24);
INSERT INTO "categories" VALUES (2, 'Speed', 24, 24);
INSERT INTO "categories" VALUES (3, 'Options', 48, 24);
INSERT INTO "PROJECT" VALUES ('C:\Mira2000\', 'Example packaging line');
INSERT INTO "PRESET_MDBS" ("path") VALUES ('ZarvoDefs\Presets.mdb');
COMMIT;
