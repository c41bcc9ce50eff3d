-- Preset definition database (ZarvoDefs.mdb): categories of places, the HMI project path,
-- the preset databases (paths relative to the project path) and, per machine type, the HMI
-- variables that receive the machine's database id from the parameter module ZPH.
PRAGMA journal_mode = WAL;
CREATE TABLE "categories" ("category_id" SHORT NOT NULL PRIMARY KEY, "name" VARCHAR(50),
  "offset" SHORT, "length" SHORT);
CREATE TABLE "PROJECT" ("project_path" VARCHAR(50), "description" VARCHAR(100));
CREATE TABLE "PRESET_MDBS" ("ID" INTEGER PRIMARY KEY AUTOINCREMENT, "path" VARCHAR(255));
CREATE TABLE "DBID_Vars" ("machine_type" VARCHAR(20), "var_name" VARCHAR(80));
BEGIN;
INSERT INTO "categories" VALUES (1, 'Format', 0, 24);
INSERT INTO "categories" VALUES (2, 'Speed', 24, 24);
INSERT INTO "categories" VALUES (3, 'Options', 48, 24);
INSERT INTO "PROJECT" VALUES ('C:\Mira2000\', 'Example packaging line');
INSERT INTO "PRESET_MDBS" ("path") VALUES ('ZarvoDefs\Presets.mdb');
INSERT INTO "DBID_Vars" VALUES ('700', '700.PH.DBID');
INSERT INTO "DBID_Vars" VALUES ('701', '701.PH.DBID');
INSERT INTO "DBID_Vars" VALUES ('702', '702.PH.DBID');
COMMIT;
