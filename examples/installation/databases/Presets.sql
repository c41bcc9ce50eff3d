-- Preset definitions of the machine types (Presets.mdb).
CREATE TABLE "PRESET_DEFS" ("ID" INTEGER PRIMARY KEY AUTOINCREMENT, "machine_type" VARCHAR(20),
  "isBitArray" BIT, "offset_or_bitno" SHORT, "type" SHORT, "var_name" VARCHAR(80),
  "page_name" VARCHAR(80), "text" VARCHAR(255), "category_id" SHORT);
BEGIN;
INSERT INTO "PRESET_DEFS" ("machine_type", "isBitArray", "offset_or_bitno", "type", "var_name", "page_name", "text", "category_id") VALUES ('700', 0, 0, 2, '700.Preset.W0', '@Presets.Page.1', '@Presets.Text.1 @Presets.Unit.mm', 1);
INSERT INTO "PRESET_DEFS" ("machine_type", "isBitArray", "offset_or_bitno", "type", "var_name", "page_name", "text", "category_id") VALUES ('700', 0, 2, 2, '700.Preset.W1', '@Presets.Page.1', '@Presets.Text.2 @Presets.Unit.mm', 1);
INSERT INTO "PRESET_DEFS" ("machine_type", "isBitArray", "offset_or_bitno", "type", "var_name", "page_name", "text", "category_id") VALUES ('700', 0, 4, 2, '700.Preset.W2', '@Presets.Page.1', '@Presets.Text.3 @Presets.Unit.mm', 1);
INSERT INTO "PRESET_DEFS" ("machine_type", "isBitArray", "offset_or_bitno", "type", "var_name", "page_name", "text", "category_id") VALUES ('700', 0, 6, 2, '700.Preset.W3', '@Presets.Page.2', '@Presets.Text.4', 2);
INSERT INTO "PRESET_DEFS" ("machine_type", "isBitArray", "offset_or_bitno", "type", "var_name", "page_name", "text", "category_id") VALUES ('700', 0, 8, 2, '700.Preset.W4', '@Presets.Page.2', '@Presets.Text.5', 2);
INSERT INTO "PRESET_DEFS" ("machine_type", "isBitArray", "offset_or_bitno", "type", "var_name", "page_name", "text", "category_id") VALUES ('700', 0, 10, 2, '700.Preset.W5', '@Presets.Page.3', '@Presets.Text.6 @Presets.Unit.degC', 2);
INSERT INTO "PRESET_DEFS" ("machine_type", "isBitArray", "offset_or_bitno", "type", "var_name", "page_name", "text", "category_id") VALUES ('700', 0, 12, 2, '700.Preset.W6', '@Presets.Page.3', '@Presets.Text.7 @Presets.Unit.degC', 2);
INSERT INTO "PRESET_DEFS" ("machine_type", "isBitArray", "offset_or_bitno", "type", "var_name", "page_name", "text", "category_id") VALUES ('700', -1, 0, 1, '700.Preset.Options', '@Presets.Page.4', '@Presets.Text.8', 3);
INSERT INTO "PRESET_DEFS" ("machine_type", "isBitArray", "offset_or_bitno", "type", "var_name", "page_name", "text", "category_id") VALUES ('700', -1, 1, 1, '700.Preset.Options', '@Presets.Page.4', '@Presets.Text.9', 3);
INSERT INTO "PRESET_DEFS" ("machine_type", "isBitArray", "offset_or_bitno", "type", "var_name", "page_name", "text", "category_id") VALUES ('700', -1, 2, 1, '700.Preset.Options', '@Presets.Page.4', '@Presets.Text.10', 3);
INSERT INTO "PRESET_DEFS" ("machine_type", "isBitArray", "offset_or_bitno", "type", "var_name", "page_name", "text", "category_id") VALUES ('701', 0, 0, 2, '701.Preset.W0', '@Presets.Page.1', '@Presets.Text.1 @Presets.Unit.mm', 1);
INSERT INTO "PRESET_DEFS" ("machine_type", "isBitArray", "offset_or_bitno", "type", "var_name", "page_name", "text", "category_id") VALUES ('701', 0, 2, 2, '701.Preset.W1', '@Presets.Page.1', '@Presets.Text.2 @Presets.Unit.mm', 1);
INSERT INTO "PRESET_DEFS" ("machine_type", "isBitArray", "offset_or_bitno", "type", "var_name", "page_name", "text", "category_id") VALUES ('701', 0, 4, 2, '701.Preset.W2', '@Presets.Page.1', '@Presets.Text.3 @Presets.Unit.mm', 1);
INSERT INTO "PRESET_DEFS" ("machine_type", "isBitArray", "offset_or_bitno", "type", "var_name", "page_name", "text", "category_id") VALUES ('701', 0, 6, 2, '701.Preset.W3', '@Presets.Page.2', '@Presets.Text.4', 2);
INSERT INTO "PRESET_DEFS" ("machine_type", "isBitArray", "offset_or_bitno", "type", "var_name", "page_name", "text", "category_id") VALUES ('701', 0, 8, 2, '701.Preset.W4', '@Presets.Page.2', '@Presets.Text.5', 2);
INSERT INTO "PRESET_DEFS" ("machine_type", "isBitArray", "offset_or_bitno", "type", "var_name", "page_name", "text", "category_id") VALUES ('701', 0, 10, 2, '701.Preset.W5', '@Presets.Page.3', '@Presets.Text.6 @Presets.Unit.degC', 2);
INSERT INTO "PRESET_DEFS" ("machine_type", "isBitArray", "offset_or_bitno", "type", "var_name", "page_name", "text", "category_id") VALUES ('701', 0, 12, 2, '701.Preset.W6', '@Presets.Page.3', '@Presets.Text.7 @Presets.Unit.degC', 2);
INSERT INTO "PRESET_DEFS" ("machine_type", "isBitArray", "offset_or_bitno", "type", "var_name", "page_name", "text", "category_id") VALUES ('701', -1, 0, 1, '701.Preset.Options', '@Presets.Page.4', '@Presets.Text.8', 3);
INSERT INTO "PRESET_DEFS" ("machine_type", "isBitArray", "offset_or_bitno", "type", "var_name", "page_name", "text", "category_id") VALUES ('701', -1, 1, 1, '701.Preset.Options', '@Presets.Page.4', '@Presets.Text.9', 3);
INSERT INTO "PRESET_DEFS" ("machine_type", "isBitArray", "offset_or_bitno", "type", "var_name", "page_name", "text", "category_id") VALUES ('701', -1, 2, 1, '701.Preset.Options', '@Presets.Page.4', '@Presets.Text.10', 3);
INSERT INTO "PRESET_DEFS" ("machine_type", "isBitArray", "offset_or_bitno", "type", "var_name", "page_name", "text", "category_id") VALUES ('701', 0, 40, 2, '701.Preset.Glue', '@Presets.Page.2', 'Leimmenge (Gramm)', 2);
INSERT INTO "PRESET_DEFS" ("machine_type", "isBitArray", "offset_or_bitno", "type", "var_name", "page_name", "text", "category_id") VALUES ('702', 0, 0, 2, '702.Preset.W0', '@Presets.Page.1', '@Presets.Text.1 @Presets.Unit.mm', 1);
INSERT INTO "PRESET_DEFS" ("machine_type", "isBitArray", "offset_or_bitno", "type", "var_name", "page_name", "text", "category_id") VALUES ('702', 0, 2, 2, '702.Preset.W1', '@Presets.Page.1', '@Presets.Text.2 @Presets.Unit.mm', 1);
INSERT INTO "PRESET_DEFS" ("machine_type", "isBitArray", "offset_or_bitno", "type", "var_name", "page_name", "text", "category_id") VALUES ('702', 0, 4, 2, '702.Preset.W2', '@Presets.Page.1', '@Presets.Text.3 @Presets.Unit.mm', 1);
INSERT INTO "PRESET_DEFS" ("machine_type", "isBitArray", "offset_or_bitno", "type", "var_name", "page_name", "text", "category_id") VALUES ('702', 0, 6, 2, '702.Preset.W3', '@Presets.Page.2', '@Presets.Text.4', 2);
INSERT INTO "PRESET_DEFS" ("machine_type", "isBitArray", "offset_or_bitno", "type", "var_name", "page_name", "text", "category_id") VALUES ('702', 0, 8, 2, '702.Preset.W4', '@Presets.Page.2', '@Presets.Text.5', 2);
INSERT INTO "PRESET_DEFS" ("machine_type", "isBitArray", "offset_or_bitno", "type", "var_name", "page_name", "text", "category_id") VALUES ('702', 0, 10, 2, '702.Preset.W5', '@Presets.Page.3', '@Presets.Text.6 @Presets.Unit.degC', 2);
INSERT INTO "PRESET_DEFS" ("machine_type", "isBitArray", "offset_or_bitno", "type", "var_name", "page_name", "text", "category_id") VALUES ('702', 0, 12, 2, '702.Preset.W6', '@Presets.Page.3', '@Presets.Text.7 @Presets.Unit.degC', 2);
INSERT INTO "PRESET_DEFS" ("machine_type", "isBitArray", "offset_or_bitno", "type", "var_name", "page_name", "text", "category_id") VALUES ('702', -1, 0, 1, '702.Preset.Options', '@Presets.Page.4', '@Presets.Text.8', 3);
INSERT INTO "PRESET_DEFS" ("machine_type", "isBitArray", "offset_or_bitno", "type", "var_name", "page_name", "text", "category_id") VALUES ('702', -1, 1, 1, '702.Preset.Options', '@Presets.Page.4', '@Presets.Text.9', 3);
INSERT INTO "PRESET_DEFS" ("machine_type", "isBitArray", "offset_or_bitno", "type", "var_name", "page_name", "text", "category_id") VALUES ('702', -1, 2, 1, '702.Preset.Options', '@Presets.Page.4', '@Presets.Text.10', 3);
INSERT INTO "PRESET_DEFS" ("machine_type", "isBitArray", "offset_or_bitno", "type", "var_name", "page_name", "text", "category_id") VALUES ('702', 0, 44, 2, '702.Preset.Tiers', '@Presets.Page.1', 'Lagen je Palette', 1);
INSERT INTO "PRESET_DEFS" ("machine_type", "isBitArray", "offset_or_bitno", "type", "var_name", "page_name", "text", "category_id") VALUES ('702', 0, 46, 2, '702.Preset.Hidden', 'Service IGNORE_DCS', 'Servicewert', 1);
COMMIT;
