#!/usr/bin/python3
"""Makes the data of the example installation (examples/installation) and generated installations.

    make_example_installation.py
        Writes the committed files of examples/installation: the SQL scripts of the HMI text
        database and the preset definition databases (databases/*.sql), the BIFF8 spreadsheet
        templates (c/ZarvoDcs/Templates/Template.xls, c/ZarvoDcs/d700.xls and d699.xls), the
        global spreadsheet c/ZarvoDcs/global.xls, the CSV templates c/ZarvoDcs/History.csv and
        Trend.csv, the HMI runtime's project of the line (c/Mira2000/Runtime: line.ini,
        line.vwl, line.vwt, line.vws) and the HMI project's files that the maintenance programs
        read: the studio project database (databases/Mira2000vws.sql, built into
        Mira2000/Program/Mira2000.vws) and the text file c/Mira2000/Program/Mira2000.dxt.
    make_example_installation.py --generate DIR [--machines N] [--texts N] [--presets N]
        Writes a complete installation of N machines (types 700, 701, ...) into DIR (drive root:
        DIR/ZarvoDcs, DIR/Mira2000): INI files, templates and SQLite databases, with the given
        number of HMI texts and presets per machine type. Used by the benchmark.

Needs python3-xlwt. The databases are SQLite files in the form the DAO layer reads (declared
column types BIT, SHORT, LONG, VARCHAR(n); index "X" of table "T" is the SQLite index "T:X").

Templates: the spreadsheet library only rewrites cells in place, so every cell that gets a text
holds a text already: a marker of its own (shared strings must not be shared between cells),
"~~" followed by the sheet and cell name and padded with "~" to WIDTH characters. The templates
entry of setupcopy32.ini names "~~" as the filter text, so markers that no text replaced are
blanked after the fill.
"""

import argparse
import os
import re
import sqlite3
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
EXAMPLE = os.path.join(ROOT, 'examples', 'installation')
WIDTH = 40
LANGUAGES = (1031, 1033)

# ---------------------------------------------------------------------------------------------
# The example line
# ---------------------------------------------------------------------------------------------

HEADER = [('Schicht', 'Shift'), ('Datum', 'Date'), ('Bediener', 'Operator'), ('Sorte', 'Brand'),
          ('Soll', 'Target'), ('Ist', 'Actual')]
STATUS = [('Produktion', 'Production'), ('Stillstand', 'Standstill'), ('Störung', 'Fault'),
          ('Formatwechsel', 'Changeover'), ('Reinigung', 'Cleaning'), ('Materialmangel', 'Material shortage'),
          ('Stau Auslauf', 'Outfeed jam'), ('Not-Halt', 'Emergency stop'), ('Wartung', 'Maintenance'),
          ('Leerlauf', 'Idle')]
WARNINGS = {
    '700': [('Folienrolle fast leer', 'Film reel nearly empty'), ('Siegeltemperatur niedrig', 'Sealing temperature low'),
            ('Druckluft niedrig', 'Air pressure low'), ('Schutztür offen', 'Guard door open'),
            ('Messer stumpf', 'Knife blunt'), ('Etikett fehlt', 'Label missing')],
    '701': [('Faltschachtel-Magazin leer', 'Carton magazine empty'), ('Leim niedrig', 'Glue low'),
            ('Beipackzettel fehlt', 'Leaflet missing'), ('Schutztür offen', 'Guard door open'),
            ('Übergabe gestört', 'Transfer disturbed'), ('Codierer gestört', 'Coder fault')],
    '702': [('Palette fehlt', 'Pallet missing'), ('Lagenbildung gestört', 'Layer forming fault'),
            ('Zwischenlage fehlt', 'Tier sheet missing'), ('Schutzzaun offen', 'Safety fence open'),
            ('Wickler gestört', 'Wrapper fault'), ('Fördertechnik voll', 'Conveyor full')],
}
REJECTS = [('Fehlende Packung', 'Missing pack'), ('Falsches Gewicht', 'Wrong weight'), ('Code unlesbar', 'Code unreadable'),
           ('Siegelnaht offen', 'Seal open'), ('Etikett schief', 'Label skewed'), ('Fremdkörper', 'Foreign body'),
           ('Deckel fehlt', 'Lid missing'), ('Sonstige', 'Other')]
PAGES = [('Format', 'Format'), ('Geschwindigkeit', 'Speed'), ('Temperaturen', 'Temperatures'),
         ('Optionen', 'Options')]
PRESET_TEXTS = [('Länge', 'Length'), ('Breite', 'Width'), ('Höhe', 'Height'), ('Taktzahl', 'Cycle rate'),
                ('Anlauframpe', 'Start ramp'), ('Siegeltemperatur', 'Sealing temperature'),
                ('Messertemperatur', 'Knife temperature'), ('Drucker ein', 'Printer on'),
                ('Etikettierer ein', 'Labeller on'), ('Kontrollwaage ein', 'Checkweigher on'),
                ('Fotozelle', 'Photo cell'), ('Vorlauf', 'Lead'), ('Nachlauf', 'Lag'), ('Verzögerung', 'Delay')]

# Data_xls cells of ZDcs.ini that the templates follow (rows from 0).
STATUS_ROW, STATUS_COL = 19, 0  # A20 down: status names; B20.. times, C20.. counts
WARNING_ROW = 29                # E30 down: warning texts; F30.. values
REJECT_ROW = 55                 # E56 down: reject texts; F56.. values
PRESET_ROW, PRESET_COL = 59, 10  # K60: preset values; I60..: preset texts
CATEGORIES = [(1, 'Format', 0, 24), (2, 'Speed', 24, 24), (3, 'Options', 48, 24)]


def col_name(c):
    return (chr(64 + c // 26) if c // 26 else '') + chr(65 + c % 26)


def cell_name(r, c):
    return '%s%d' % (col_name(c), r + 1)


# ---------------------------------------------------------------------------------------------
# Installation model
# ---------------------------------------------------------------------------------------------

class Installation:
    """Texts (key -> (German, English)), presets per type, copy lines and template cells."""

    def __init__(self):
        self.texts = {}
        self.presets = {}
        self.copy_lines = []
        self.text_cells = set()       # (row, col) that receive a text
        self.number_cells = {}        # (row, col) -> value
        self.static_cells = {}        # (row, col) -> text that stays
        self.service_text_cells = set()  # (row, col) that the collection service writes a text into
        self.categories = []

    def add_text(self, key, de, en):
        self.texts[key] = (de, en)

    def add_copy(self, prefix, first, last, row, col, down, comment=None):
        if comment:
            self.copy_lines.append('// ' + comment)
        target = cell_name(row, col) + ('.' if down else '')
        rng = '%d' % first if last is None else '%d-%s' % (first, last)
        self.copy_lines.append('%s%s;%s' % (prefix, rng, target))


def example_installation():
    inst = Installation()
    inst.categories = CATEGORIES
    for i, (de, en) in enumerate(HEADER, 1):
        inst.add_text('@DCS.Header.%d' % i, de, en)
        inst.text_cells.add((0, i))
    inst.add_copy('@DCS.Header.', 1, 6, 0, 1, False, 'column headers of the shift report')
    for i, (de, en) in enumerate(STATUS, 1):
        inst.add_text('@DCS.Status.%d' % i, de, en)
        inst.text_cells.add((STATUS_ROW + i - 1, STATUS_COL))
    inst.add_copy('@DCS.Status.', 1, 10, STATUS_ROW, STATUS_COL, True, 'status names down column A')
    # Warnings: as many as the HMI project has (parameter file: Warnings.Count = 24); texts exist
    # for the first six of every machine type, the rest count as missing texts.
    for t, rows in WARNINGS.items():
        for i, (de, en) in enumerate(rows, 1):
            inst.add_text('@M%s.Warning.%d' % (t, i), de, en)
    for i in range(24):
        inst.text_cells.add((WARNING_ROW + i, 4))
        inst.number_cells[(WARNING_ROW + i, 5)] = 0
    inst.add_copy('@M$$$.Warning.', 1, '%Warnings%', WARNING_ROW, 4, True, 'warnings of the machine type')
    for t in WARNINGS:
        for i, (de, en) in enumerate(REJECTS, 1):
            inst.add_text('@M%s.Reject.%d' % (t, i), de, en)
    for i in range(8):
        inst.text_cells.add((REJECT_ROW + i, 4))
        inst.number_cells[(REJECT_ROW + i, 5)] = 0
    inst.add_copy('@M$$$.Reject.', 1, '%Rejects%', REJECT_ROW, 4, True, 'reject reasons')
    for i, (de, en) in enumerate(PAGES, 1):
        inst.add_text('@Presets.Page.%d' % i, de, en)
    for i, (de, en) in enumerate(PRESET_TEXTS, 1):
        inst.add_text('@Presets.Text.%d' % i, de, en)
    inst.add_text('@Presets.Unit.mm', 'mm', 'mm')
    inst.add_text('@Presets.Unit.degC', '°C', '°C')

    # Presets: word presets of the format and speed pages, a bit word of options.
    for t in WARNINGS:
        rows = []
        def word(page, text, cat, unit=None):
            t_ref = '@Presets.Text.%d' % text + (' @Presets.Unit.%s' % unit if unit else '')
            rows.append(dict(bit=False, offset=len(rows) * 2, type=2, var='$$$.Preset.W%d' % len(rows),
                             page='@Presets.Page.%d' % page, text=t_ref, cat=cat))
        word(1, 1, 1, 'mm'); word(1, 2, 1, 'mm'); word(1, 3, 1, 'mm')
        word(2, 4, 2); word(2, 5, 2)
        word(3, 6, 2, 'degC'); word(3, 7, 2, 'degC')
        for bit, text in enumerate((8, 9, 10)):
            rows.append(dict(bit=True, offset=bit, type=1, var='$$$.Preset.Options', page='@Presets.Page.4',
                             text='@Presets.Text.%d' % text, cat=3))
        if t == '701':
            rows.append(dict(bit=False, offset=40, type=2, var='$$$.Preset.Glue', page='@Presets.Page.2',
                             text='Leimmenge (Gramm)', cat=2))
        if t == '702':
            rows.append(dict(bit=False, offset=44, type=2, var='$$$.Preset.Tiers', page='@Presets.Page.1',
                             text='Lagen je Palette', cat=1))
            rows.append(dict(bit=False, offset=46, type=2, var='$$$.Preset.Hidden', page='Service IGNORE_DCS',
                             text='Servicewert', cat=1))
        inst.presets[t] = rows
    add_preset_cells(inst)
    inst.number_cells[(PRESET_ROW + 1, PRESET_COL)] = 12.5    # fractions: cleared by the fill
    inst.number_cells[(PRESET_ROW + 2, PRESET_COL)] = -2.75
    inst.number_cells[(PRESET_ROW, PRESET_COL)] = 250         # whole numbers stay
    inst.static_cells[(PRESET_ROW - 2, PRESET_COL)] = 'Value'
    add_line_cells(inst)
    return inst


# Cells the collection service writes into the shift spreadsheet of the example line, as
# [Data_xls] of its ZDcs.ini names them: (first cell, kind, rows, columns). Every cell holds a
# record of its kind in the template (numbers as numbers, texts as padded texts of their own),
# since the spreadsheet library rewrites cells in place.
LINE_CELLS = [
    ('E2', 'text', 6, 1), ('E8', 'num', 1, 1), ('E9', 'num', 1, 2),       # Header
    ('D2', 'text', 4, 1),                                                  # OpID (OpIDs=4)
    ('F2', 'num', 4, 1),                                                   # Target, LastSample, MaxSpeed, CurSpeed
    ('H2', 'text', 1, 1), ('I3', 'num', 10, 1), ('K3', 'num', 6, 1), ('K14', 'num', 5, 1),  # version, DCS_Info
    ('H14', 'text', 2, 1),                                                 # ShiftTimesChanged, SystemTimeChanged
    ('B20', 'num', 12, 2),                                                 # StatusRange (12 statuses)
    ('E20', 'num', 3, 1), ('E24', 'num', 4, 1),                            # TotalTimesRange; SumStatus..CurRunDownTime
    ('F20', 'text', 4, 1), ('G20', 'num', 4, 1),                           # speed range texts and times
    ('F30', 'num', 24, 2),                                                 # WarningRange (24 warnings)
    ('F56', 'num', 9, 1),                                                  # RejectRange (8), SumRejects F64
    ('K59', 'num', 1, 1), ('L60', 'num', 48, 1),                           # SumPresets; preset values
    ('A140', 'text', 5, 2), ('C140', 'num', 5, 2), ('E140', 'num', 6, 7), ('D145', 'num', 1, 1),  # brands
    ('A150', 'num', 4, 1), ('B150', 'text', 4, 1), ('C150', 'num', 4, 3),  # special counters
    ('A156', 'num', 2, 1), ('B160', 'num', 4, 5), ('G160', 'text', 4, 1),  # service counters
    ('N6', 'num', 15, 1),                                                  # trend table (one trend)
    ('N30', 'num', 4, 1),                                                  # [DCS_Copy_01] cells
]


def parse_cell(name):
    m = re.match(r'([A-Z]+)([0-9]+)$', name)
    col = 0
    for ch in m.group(1):
        col = col * 26 + ord(ch) - 64
    return int(m.group(2)) - 1, col - 1


def add_line_cells(inst):
    for first, kind, rows, cols in LINE_CELLS:
        r0, c0 = parse_cell(first)
        for r in range(r0, r0 + rows):
            for c in range(c0, c0 + cols):
                if kind == 'text':
                    inst.service_text_cells.add((r, c))
                else:
                    inst.number_cells.setdefault((r, c), 0.0)


def add_preset_cells(inst):
    for _, _, offset, length in inst.categories:
        for place in range(offset, offset + length):
            inst.text_cells.add((PRESET_ROW + place, PRESET_COL - 2))
            inst.number_cells.setdefault((PRESET_ROW + place, PRESET_COL), 0)


def generated_installation(machines, texts, presets):
    """texts per machine type as one copy line down column A; presets of one category."""
    inst = Installation()
    types = ['%d' % (700 + m) for m in range(machines)]
    for t in types:
        for i in range(1, texts + 1):
            inst.add_text('@M%s.Text.%d' % (t, i), 'Text %d von Typ %s, Länge' % (i, t), 'Text %d of type %s, length' % (i, t))
    for i in range(texts):
        inst.text_cells.add((i, 0))
        inst.number_cells[(i, 1)] = i
    inst.add_copy('@M$$$.Text.', 1, texts, 0, 0, True, 'all texts of the machine type')
    for i in range(1, 11):
        inst.add_text('@Presets.Page.%d' % i, 'Seite %d' % i, 'Page %d' % i)
    for i in range(1, presets + 1):
        inst.add_text('@Presets.Text.%d' % i, 'Vorgabe %d' % i, 'Preset %d' % i)
    inst.categories = [(1, 'All', 0, presets + 16)]
    for t in types:
        inst.presets[t] = [dict(bit=False, offset=i, type=2, var='$$$.Preset.W%d' % i, page='@Presets.Page.%d' % (i % 10 + 1),
                                text='@Presets.Text.%d' % (i + 1), cat=1) for i in range(presets)]
    global PRESET_ROW
    PRESET_ROW = texts + 10
    add_preset_cells(inst)
    return inst, types


# ---------------------------------------------------------------------------------------------
# SQL scripts
# ---------------------------------------------------------------------------------------------

def q(text):
    return "'" + text.replace("'", "''") + "'"


def hmi_text_sql(inst):
    out = ['-- HMI text database of the example project (Mira2000.mdb): text groups and texts with',
           '-- one column per language (L1031 German, L1033 English). Keys: @Group.Subgroup.Name.',
           'PRAGMA journal_mode = WAL;',
           'CREATE TABLE "TidxGroups" ("ID" LONG NOT NULL PRIMARY KEY, "PID" LONG NOT NULL,',
           '  "Name" VARCHAR(64) NOT NULL COLLATE NOCASE, "Type" LONG NOT NULL);',
           'CREATE UNIQUE INDEX "TidxGroups:PIDNameType" ON "TidxGroups" ("PID", "Name", "Type");',
           'CREATE TABLE "TidxTexts" ("ID" LONG NOT NULL PRIMARY KEY, "PID" LONG NOT NULL,',
           '  "Name" VARCHAR(64) NOT NULL COLLATE NOCASE, "L1031" VARCHAR(255), "L1033" VARCHAR(255));',
           'CREATE UNIQUE INDEX "TidxTexts:PIDName" ON "TidxTexts" ("PID", "Name");',
           'BEGIN;']
    groups = {}
    text_id = 0
    for key in sorted(inst.texts):
        parts = key[1:].split('.')
        parent = 0
        path = ()
        for part in parts[:-1]:
            path = path + (part,)
            if path not in groups:
                groups[path] = len(groups) + 1
                out.append('INSERT INTO "TidxGroups" VALUES (%d, %d, %s, 0);' % (groups[path], parent, q(part)))
            parent = groups[path]
        text_id += 1
        de, en = inst.texts[key]
        out.append('INSERT INTO "TidxTexts" VALUES (%d, %d, %s, %s, %s);' % (text_id, parent, q(parts[-1]), q(de), q(en)))
    out.append('COMMIT;')
    return '\n'.join(out) + '\n'


def defs_sql(inst, project_path):
    out = ['-- Preset definition database (ZarvoDefs.mdb): categories of places, the HMI project path,',
           '-- the preset databases (paths relative to the project path) and, per machine type, the HMI',
           '-- variables that receive the machine\'s database id from the parameter module ZPH.',
           'PRAGMA journal_mode = WAL;',
           'CREATE TABLE "categories" ("category_id" SHORT NOT NULL PRIMARY KEY, "name" VARCHAR(50),',
           '  "offset" SHORT, "length" SHORT);',
           'CREATE TABLE "PROJECT" ("project_path" VARCHAR(50), "description" VARCHAR(100));',
           'CREATE TABLE "PRESET_MDBS" ("ID" INTEGER PRIMARY KEY AUTOINCREMENT, "path" VARCHAR(255));',
           'CREATE TABLE "DBID_Vars" ("machine_type" VARCHAR(20), "var_name" VARCHAR(80));',
           'BEGIN;']
    for cid, name, offset, length in inst.categories:
        out.append('INSERT INTO "categories" VALUES (%d, %s, %d, %d);' % (cid, q(name), offset, length))
    out.append('INSERT INTO "PROJECT" VALUES (%s, %s);' % (q(project_path), q('Example packaging line')))
    out.append('INSERT INTO "PRESET_MDBS" ("path") VALUES (%s);' % q('ZarvoDefs\\Presets.mdb'))
    for t in sorted(inst.presets):
        out.append('INSERT INTO "DBID_Vars" VALUES (%s, %s);' % (q(t), q('%s.PH.DBID' % t)))
    out.append('COMMIT;')
    return '\n'.join(out) + '\n'


def presets_sql(inst):
    out = ['-- Preset definitions of the machine types (Presets.mdb).',
           'PRAGMA journal_mode = WAL;',
           'CREATE TABLE "PRESET_DEFS" ("ID" INTEGER PRIMARY KEY AUTOINCREMENT, "machine_type" VARCHAR(20),',
           '  "isBitArray" BIT, "offset_or_bitno" SHORT, "type" SHORT, "var_name" VARCHAR(80),',
           '  "page_name" VARCHAR(80), "text" VARCHAR(255), "category_id" SHORT);',
           'BEGIN;']
    for t in sorted(inst.presets):
        for p in inst.presets[t]:
            out.append('INSERT INTO "PRESET_DEFS" ("machine_type", "isBitArray", "offset_or_bitno", "type", "var_name", '
                       '"page_name", "text", "category_id") VALUES (%s, %d, %d, %d, %s, %s, %s, %d);' %
                       (q(t), -1 if p['bit'] else 0, p['offset'], p['type'], q(p['var'].replace('$$$', t)),
                        q(p['page']), q(p['text']), p['cat']))
    out.append('COMMIT;')
    return '\n'.join(out) + '\n'


# The machines of the example ZDcs.ini: type and serial number.
RECIPE_MACHINES = [('700', '700-4711'), ('701', '701-0815'), ('702', '702-1234')]

# The recipe database's tables in the structure the maintenance program's upgrade leaves: each
# column as (name, declared type); the first column is the key. Auto-numbered keys are the
# table's rowid; DeviceType_idx and Influence_idx are plain numbers.
COUNTER = 'INTEGER PRIMARY KEY AUTOINCREMENT'
NUMBER_KEY = 'LONG NOT NULL PRIMARY KEY'
TEXT50 = 'VARCHAR(50) COLLATE NOCASE'
TEXT80 = 'VARCHAR(80) COLLATE NOCASE'
TEXT255 = 'VARCHAR(255) COLLATE NOCASE'
RECIPE_TABLES = [
    ('M_Machines', [('Machine_idx', COUNTER), ('Type', TEXT50), ('SerialNo', TEXT50), ('VariantofType', TEXT50),
                    ('CommentMachine', TEXT255)]),
    ('M_VWPresets', [('VWPreset_idx', COUNTER), ('Machine_id', 'LONG'), ('PresetNo', 'LONG'), ('PresetText', TEXT255),
                     ('VWName', TEXT255), ('VWIndex', 'SHORT'), ('IsBitArray', 'BIT'), ('DoNotUse', 'BIT'),
                     ('PresetText_en', TEXT255)]),
    ('M_Devices', [('Device_idx', COUNTER), ('Machine_id', 'LONG'), ('DeviceType_id', 'LONG'), ('DeviceNo', 'LONG'),
                   ('Version', 'LONG'), ('Comment', TEXT255)]),
    ('M_Influences', [('Influence_idx', NUMBER_KEY), ('Machine_id', 'LONG'), ('InfluenceNo', 'SHORT'),
                      ('Name', TEXT50), ('Comment', TEXT255)]),
    ('M_Dependences', [('Dependence_idx', COUNTER), ('Device_id', 'LONG'), ('Is_VWVariable', 'BIT'),
                       ('VWPreset_id', 'LONG'), ('Unit_id', 'LONG'), ('InfluenceType_id_1', 'LONG'),
                       ('InfluenceType_id_2', 'LONG'), ('InfluenceType_id_3', 'LONG'), ('InitGroup', 'SHORT')] +
                      [('InfluenceType_id_%d' % n, 'LONG') for n in range(4, 11)]),
    ('M_Units', [('Unit_idx', COUNTER), ('UnitTypeId', 'LONG'), ('Device_id', 'LONG'), ('Name', TEXT50),
                 ('Version', 'LONG'), ('VersionText', TEXT50), ('SetCommand', TEXT255), ('InitCommand', TEXT255),
                 ('Comment', TEXT255)]),
    ('D_Environment', [('Environment_idx', COUNTER), ('Dependence_id', 'LONG'), ('IsInitialization', 'BIT'),
                       ('Influence_1', TEXT80), ('Influence_2', TEXT80), ('Influence_3', TEXT80),
                       ('VW_Value', 'DOUBLE'), ('FileName', TEXT255), ('WriteTime', 'DATETIME'),
                       ('ReadTime', 'DATETIME')] + [('Influence_%d' % n, TEXT80) for n in range(4, 11)]),
    ('D_DBValues', [('VW_DBValue_idx', COUNTER), ('Environment_id', 'LONG'), ('DW_No', 'LONG'), ('Value', 'LONG')]),
    ('M_DeviceTypes', [('DeviceType_idx', NUMBER_KEY), ('Machine_id', 'LONG'), ('Name', TEXT50),
                       ('Comment', TEXT255)]),
    ('M_Recipe', [('Recipe_idx', COUNTER), ('Machine_id', 'LONG'), ('RecipeName', TEXT50), ('Comment', TEXT255)]),
    ('M_RecipeValues', [('RecipeValue_idx', COUNTER), ('Recipe_id', 'LONG'), ('VWPreset_id', 'LONG'),
                        ('Value', 'DOUBLE'), ('WriteTime', 'DATETIME'), ('ReadTime', 'DATETIME')]),
    ('M_RecipeUnitValues', [('RecipeUnitValue_idx', COUNTER), ('Unit_id', 'LONG'), ('Recipe_id', 'LONG'),
                            ('DW_No', 'LONG'), ('Value', 'LONG'), ('FileName', TEXT255), ('WriteTime', 'DATETIME'),
                            ('ReadTime', 'DATETIME')]),
]
# Relations: name, primary table, foreign table, attributes, primary field, foreign field
# (0x1000 cascading deletes, 0x100 cascading updates, 2 not enforced).
RECIPE_RELATIONS = [
    ('Machine_Presets', 'M_Machines', 'M_VWPresets', 0x1000, 'Machine_idx', 'Machine_id'),
    ('Machine_Devices', 'M_Machines', 'M_Devices', 0x1000, 'Machine_idx', 'Machine_id'),
    ('Machine_Recipe', 'M_Machines', 'M_Recipe', 0x1000, 'Machine_idx', 'Machine_id'),
    ('Devices_Dependences', 'M_Devices', 'M_Dependences', 0x1000, 'Device_idx', 'Device_id'),
    ('Devices_Units', 'M_Devices', 'M_Units', 0x1000, 'Device_idx', 'Device_id'),
    ('Presets_RecipeValues', 'M_VWPresets', 'M_RecipeValues', 0x1000, 'VWPreset_idx', 'VWPreset_id'),
    ('Recipe_RecipeValues', 'M_Recipe', 'M_RecipeValues', 0x1000, 'Recipe_idx', 'Recipe_id'),
    ('Recipe_RecipeUnitValues', 'M_Recipe', 'M_RecipeUnitValues', 0x1000, 'Recipe_idx', 'Recipe_id'),
    ('Dependences_Environment', 'M_Dependences', 'D_Environment', 0x1000, 'Dependence_idx', 'Dependence_id'),
    ('Environment_DBValues', 'D_Environment', 'D_DBValues', 0x1000, 'Environment_idx', 'Environment_id'),
    ('Units_RecipeUnitValues', 'M_Units', 'M_RecipeUnitValues', 0x1100, 'Unit_idx', 'Unit_id'),
    ('Machine_Influences', 'M_Machines', 'M_Influences', 0x1000002, 'Machine_idx', 'Machine_id'),
    ('DeviceTypes_Devices', 'M_DeviceTypes', 'M_Devices', 3, 'DeviceType_idx', 'DeviceType_id'),
    ('Dependences_Influence1', 'M_Influences', 'M_Dependences', 2, 'Influence_idx', 'InfluenceType_id_1'),
    ('Dependences_Influence2', 'M_Influences', 'M_Dependences', 2, 'Influence_idx', 'InfluenceType_id_2'),
    ('Dependences_Influence3', 'M_Influences', 'M_Dependences', 2, 'Influence_idx', 'InfluenceType_id_3'),
]
RECIPE_INDEXED = ['Machine_id', 'Device_id', 'Dependence_id', 'Environment_id', 'Recipe_id', 'Unit_id']
UNITS_FOLDER = 'C:\\Brandchange\\Units'


def recipe_sql():
    out = ['-- Recipe database of the parameter module ZPH (C:\\Brandchange\\Recipe.mdb): machines, presets,',
           '-- devices, influences, dependences and units of the example line, with the relations that',
           '-- the module relies on (enforced ones as foreign keys, all of them in MSysDaoRelations).',
           'PRAGMA journal_mode = WAL;',
           'CREATE TABLE "MSysDaoRelations" ("Name" TEXT PRIMARY KEY COLLATE NOCASE, "Table" TEXT, '
           '"ForeignTable" TEXT, "Attributes" INTEGER, "Fields" TEXT, "ForeignFields" TEXT);']
    for table, columns in RECIPE_TABLES:
        parts = ['"%s" %s' % (name, decl) for name, decl in columns]
        for name, parent, child, attributes, pfield, cfield in RECIPE_RELATIONS:
            if child != table or attributes & 2:
                continue
            fk = 'CONSTRAINT "%s" FOREIGN KEY ("%s") REFERENCES "%s" ("%s")' % (name, cfield, parent, pfield)
            if attributes & 0x1000:
                fk += ' ON DELETE CASCADE'
            if attributes & 0x100:
                fk += ' ON UPDATE CASCADE'
            parts.append(fk)
        out.append('CREATE TABLE "%s" (%s);' % (table, ', '.join(parts)))
        for name, _ in columns[1:]:
            if name in RECIPE_INDEXED:
                out.append('CREATE INDEX "%s:%s" ON "%s" ("%s");' % (table, name, table, name))
    out.append('BEGIN;')
    for name, parent, child, attributes, pfield, cfield in RECIPE_RELATIONS:
        out.append('INSERT INTO "MSysDaoRelations" VALUES (%s, %s, %s, %d, %s, %s);' %
                   (q(name), q(parent), q(child), attributes, q(pfield), q(cfield)))

    def insert(table, *values):
        def lit(v):
            if v is None:
                return 'NULL'
            if isinstance(v, str):
                return q(v)
            return str(v)
        out.append('INSERT INTO "%s" VALUES (%s);' % (table, ', '.join(lit(v) for v in values)))

    no_influence = [-1] * 7
    for m, (mtype, serial) in enumerate(RECIPE_MACHINES, 1):
        insert('M_Machines', m, mtype, serial, '', 'Example line, machine %s' % mtype)
        insert('M_DeviceTypes', m, m, 'Machine', '')
        insert('M_Devices', m, m, m, 1, 1, 'Machine %s' % mtype)
        # Material codes 1 and 2, machine value 1.
        first = 3 * (m - 1) + 1
        insert('M_Influences', first, m, 1, 'Material code 1', '')
        insert('M_Influences', first + 1, m, 2, 'Material code 2', '')
        insert('M_Influences', first + 2, m, 12, 'Machine value 1', '')
        # Presets: a 32-bit value, a 16-bit value and a bit of the options word.
        presets = [(1, 'Format length', 'Format length', '$$$.Preset.L0', 0, 0),
                   (2, 'Speed', 'Speed', '$$$.Preset.W0', 0, 0),
                   (3, 'Option 1', 'Option 1', '$$$.Preset.Options', 0, -1)]
        preset_ids = []
        for no, text, text_en, var, index, bit in presets:
            preset_ids.append(3 * (m - 1) + no)
            insert('M_VWPresets', preset_ids[-1], m, no, text, var, index, bit, 0, text_en)
        # One DB unit (its data block in an HMI array) and one EXE unit (the test unit program).
        com = '-com=%s\\%s.ini' % (UNITS_FOLDER, mtype)
        exe_units = 'EXE|{%s}{ZPHTESTUNIT.EXE -save %s}{ZPHTESTUNIT.EXE -load %s}{ZPHTESTUNIT.EXE -test %s}' % (
            UNITS_FOLDER, com, com, com)
        units = [(2 * m - 1, 1, 'Data block', 'DB|$$$.Unit.Block'), (2 * m, 2, 'Unit program', exe_units)]
        for idx, type_id, name, command in units:
            insert('M_Units', idx, type_id, m, name, 1, '1.0', command, '', '')
        dep = 5 * (m - 1)
        for k, preset in enumerate(preset_ids, 1):
            insert('M_Dependences', dep + k, m, -1, preset, 0, first, first + 1 if k == 1 else -1,
                   first + 2 if k == 2 else -1, 0, *no_influence)
        for k, (idx, _, _, _) in enumerate(units, 4):
            insert('M_Dependences', dep + k, m, 0, 0, idx, first, -1, -1, 0, *no_influence)
    out.append('COMMIT;')
    return '\n'.join(out) + '\n'


# ---------------------------------------------------------------------------------------------
# Templates
# ---------------------------------------------------------------------------------------------

def marker(sheet, r, c):
    text = '~~%d%s' % (sheet, cell_name(r, c))
    return text + '~' * (WIDTH - len(text))


def numbers_as_number_records():
    """Has xlwt write every number as a NUMBER record (an 8-byte double). Its default, the
    compact RK record, keeps only 30 bits: a date with a time of day written into it in place
    would lose its fraction."""
    import struct
    import xlwt.Cell

    def encoded(cell):
        return 0, struct.pack('<5Hd', 0x0203, 14, cell.rowx, cell.colx, cell.xf_idx, cell.number)
    xlwt.Cell.NumberCell.get_encoded_data = encoded


def write_template(path, inst, sheets=('Deutsch', 'English')):
    import xlwt
    numbers_as_number_records()
    wb = xlwt.Workbook(encoding='utf-8')
    for s, name in enumerate(sheets):
        ws = wb.add_sheet(name)
        for (r, c) in sorted(inst.text_cells):
            ws.write(r, c, marker(s, r, c))
        for (r, c) in sorted(inst.service_text_cells - inst.text_cells):
            ws.write(r, c, ('#%d%s' % (s, cell_name(r, c))).ljust(WIDTH))
        for (r, c), v in sorted(inst.number_cells.items()):
            ws.write(r, c, float(v))
        for (r, c), v in sorted(inst.static_cells.items()):
            ws.write(r, c, v)
    tmp = path + '.tmp'
    wb.save(tmp)
    os.replace(tmp, path)


# ---------------------------------------------------------------------------------------------
# INI files of a generated installation
# ---------------------------------------------------------------------------------------------

def write_ini(path, lines):
    with open(path, 'w', newline='\r\n') as f:
        f.write('\n'.join(lines) + '\n')


def own_ini(inst):
    return ['[general]', 'LanguageTable2=1033', r'PathZDcs=%ZarvoDcsDir%\ZDcs.ini',
            r'Mira2000_mdb=%VisuDir%\Program\Mira2000.???', r'Templates=%ZarvoDcsDir%\Templates',
            r'Parameter=%VisuDir%\Parameter\Program.ini', 'VWStudio=Project.VWStudio', 'Alarms=Alarms.Count',
            'Warnings=Warnings.Count', 'Rejects=Rejects.Count', 'MaxPresets=3000', 'PresetTextList=PresetTextList.txt',
            'Mode=-1', 'UseTraceView=0', '', '[ZDcsINI_256]', r'1=general.ProjectMdb=%VisuDir%\ZarvoDefs\ZarvoDefs.mdb',
            '2=M?.WarningCounters=%Warnings%', '', '[copy]'] + inst.copy_lines + [
            '', '[Templates]', '1031=Template.xls; 2; a ~~; a ~~', '1033=Template.xls; 2; a ~~; a ~~']


def zdcs_ini(types):
    lines = ['[general]', 'DebugLevel=0', 'MachinesCount=%d' % len(types), 'TestClient=0', 'FileLanguage=1031',
             r'ProjectMdb=C:\Mira2000\ZarvoDefs\ZarvoDefs.mdb', '', '[Data_xls]',
             'PresetRange=%s' % cell_name(PRESET_ROW, PRESET_COL)]
    for m, t in enumerate(types, 1):
        lines += ['', '[M%02d]' % m, 'Type=%s' % t, 'SerialNo=%s-%04d' % (t, m), 'WarningCounters=16']
    return lines


def build_db(path, sql):
    if os.path.exists(path):
        os.remove(path)
    con = sqlite3.connect(path)
    con.executescript(sql)
    con.close()


def generate(root, machines, texts, presets):
    inst, types = generated_installation(machines, texts, presets)
    dcs = os.path.join(root, 'ZarvoDcs')
    visu = os.path.join(root, 'Mira2000')
    for d in (os.path.join(dcs, 'Templates'), os.path.join(visu, 'Parameter'), os.path.join(visu, 'Program'),
              os.path.join(visu, 'ZarvoDefs')):
        os.makedirs(d, exist_ok=True)
    write_ini(os.path.join(dcs, 'setupcopy32.ini'), own_ini(inst))
    write_ini(os.path.join(dcs, 'ZDcs.ini'), zdcs_ini(types))
    write_ini(os.path.join(visu, 'Parameter', 'Program.ini'),
              ['[Project]', 'VWStudio=false', 'WithRejectCounter=true', '[Machine1]', 'DCSMainPictureStatus=1',
               '[Alarms]', 'Count=64', '[Warnings]', 'Count=24', '[Rejects]', 'Count=8'])
    build_db(os.path.join(visu, 'Program', 'Mira2000.vws'), studio_project_sql())
    write_project_dxt(os.path.join(visu, 'Program', 'Mira2000.dxt'))
    write_template(os.path.join(dcs, 'Templates', 'Template.xls'), inst)
    build_db(os.path.join(visu, 'Program', 'Mira2000.mdb'), hmi_text_sql(inst))
    build_db(os.path.join(visu, 'ZarvoDefs', 'ZarvoDefs.mdb'), defs_sql(inst, 'C:\\Mira2000\\'))
    build_db(os.path.join(visu, 'ZarvoDefs', 'Presets.mdb'), presets_sql(inst))


# ---------------------------------------------------------------------------------------------
# The line: global.xls, the CSV templates and the HMI runtime project with its scenario
# ---------------------------------------------------------------------------------------------

LINE_TYPES = ('700', '701', '702')
TREND_K = 32          # TrendBuffer_1 of every machine: records in the PLC's ring
TREND_DIVISOR = 10
# [global_xls] of ZDcs.ini: HeaderInfo B2, BrandInfo B6, SysTime D2, AutoShiftChange D3,
# ShiftTimes B10 (7 x 4, Sunday first), ShiftActivePassive G10, ChangeCell B19, OpIDs B21,
# SpeedMachine%02i B30/B40/B50 (3 limits), TargetMachine%02i D30/D40/D50 (7 x 4).
SHIFT_BEGINS = (6 / 24.0, 14 / 24.0, 22 / 24.0, 23 / 24.0)  # A 06:00, B 14:00, C 22:00, D 23:00 every day
SPEED_LIMITS = ((60, 120, 180), (40, 80, 120), (10, 20, 30))
TARGET_BASE = (12000, 9000, 600)


def global_targets(m):
    """Target of machine m for weekday row (Sunday 0) and shift column."""
    return [[TARGET_BASE[m] + 100 * row + 10 * col for col in range(4)] for row in range(7)]


def write_global_xls(path):
    import xlwt
    numbers_as_number_records()
    wb = xlwt.Workbook(encoding='utf-8')
    ws = wb.add_sheet('Global')
    texts = {(1, 1): 'Zarvo Verpackung GmbH', (2, 1): 'Werk Nord', (3, 1): 'Linie 1',
             (5, 1): 'Sorte Nord 250g', (6, 1): 'Sorte Nord', (7, 1): 'Karton 12x'}
    for (r, c), t in texts.items():
        ws.write(r, c, t.ljust(WIDTH))
    for i in range(5):
        ws.write(20 + i, 1, ('Bediener %d' % (i + 1)).ljust(WIDTH))
    ws.write(1, 3, 0.0)             # SysTime
    ws.write(2, 3, 1.0)             # AutoShiftChange on
    for row in range(7):
        for col in range(4):
            ws.write(9 + row, 1 + col, SHIFT_BEGINS[col] if col < len(SHIFT_BEGINS) else 0.0)
            ws.write(9 + row, 6 + col, 1.0 if col < len(SHIFT_BEGINS) else 0.0)
    ws.write(18, 1, 0.0)            # ChangeCell
    for m in range(len(LINE_TYPES)):
        base = 29 + 10 * m
        for k, v in enumerate(SPEED_LIMITS[m]):
            ws.write(base + k, 1, float(v))
        for row, values in enumerate(global_targets(m)):
            for col, v in enumerate(values):
                ws.write(base + row, 3 + col, float(v))
        for k in range(8):          # spreadsheet-to-PLC copy of dcs_copy.ini: counters back from the PLC
            ws.write(base + k, 8, 0.0)
    tmp = path + '.tmp'
    wb.save(tmp)
    os.replace(tmp, path)


def write_csv_template(path):
    """12 header lines of empty fields; B9 (the line count) 0."""
    lines = [';' * 8] * 12
    lines[8] = ';0' + ';' * 7
    with open(path, 'w', newline='') as f:
        f.write(''.join(l + '\r\n' for l in lines))


# Texts of the HMI text server that the collection service reads ("@dcs.N").
DCS_TEXTS = {
    1: ('Historie', 'History'), 2: ('Trend', 'Trend'),
    12: ('Zeilen', 'Lines'), 13: ('Gutteile', 'Good'), 14: ('Schlechtteile', 'Bad'), 15: ('Bemerkung', 'Remark'),
    16: ('Art', 'Kind'), 17: ('Wert', 'Value'), 18: ('Text', 'Text'),
    20: ('Zeit', 'Time'), 21: ('SPS-Zeit', 'PLC time'), 22: ('Trend', 'Trend'), 23: ('Wert', 'Value'),
    40: ('Schichtzeiten geändert', 'Shift times changed'), 41: ('Uhrzeit geändert', 'Clock changed'),
    100: ('Programmstart', 'Program start'), 101: ('Programmende', 'Program end'),
    200: ('Betriebsdaten', 'Production data'), 201: ('Firma', 'Company'), 202: ('Werk', 'Plant'),
    203: ('Linie', 'Line'), 204: ('Maschinentyp', 'Machine type'), 205: ('Seriennummer', 'Serial number'),
    206: ('Schicht', 'Shift'), 207: ('Datum', 'Date'),
}


def line_variables():
    out = ['# Variables of the example line\'s HMI project: three machines, types 700, 701 and 702.',
           'System.Language 310 = 1031', 'System.CompanyName 265 = Zarvo Verpackung GmbH']
    for t in LINE_TYPES:
        data = [0] * (40 + 3 * TREND_K)
        data[0] = 0x8000                 # not ready until the first reset
        data[1] = 3                      # pointers valid
        data[2] = TREND_DIVISOR
        data[5] = 1
        out += ['%s.PLC.Ready 310 = 1' % t, '%s.Machine.Speed 310' % t, '%s.Machine.Status 310 = 4' % t,
                '%s.Machine.Override 310' % t, '%s.Counter.Good 310' % t, '%s.Counter.Bad 310' % t,
                '%s.Counter.Cycles 310' % t, '%s.Counter.CyclesIntern 310' % t,
                '%s.Alarm.Warnings1 371' % t, '%s.Alarm.Warnings2 371' % t]
        out += ['%s.Reject.Counter%d 310' % (t, i) for i in range(1, 9)]
        out += ['%s.Reject.CountersIntern 371 8' % t]
        out += ['%s.Counter.Universal%d 310' % (t, i) for i in range(1, 5)]
        out += ['%s.Command.ResetProduction 310' % t, '%s.Command.ResetRejects 310' % t,
                '%s.Brand.Name 265' % t, '%s.Brand.ChangeBit 310' % t,
                '%s.Trend1.Data 371 %d = %s' % (t, len(data), ', '.join(str(v) for v in data[:6])),
                '%s.Trend1.Read 310' % t, '%s.Trend1.Reset 310' % t, '%s.Trend1.NewRecord 310' % t,
                '%s.Special.Cur 310 4' % t, '%s.Special.Old 310 4' % t]
        out += ['%s.Special.Text%d 265 = Sonderzähler %d' % (t, i, i) for i in range(1, 5)]
        out += ['%s.Service.Bitmap 371 2' % t]
        out += ['%s.Service.Comment%d 265 = Wartung %d' % (t, i, i) for i in range(1, 5)]
        out += ['%s.Preset.W%d 295%s' % (t, i, ' = 2.5' if i == 0 else '') for i in range(7)]
        out += ['%s.Preset.Options 371' % t]
        if t == '701':
            out += ['701.Preset.Glue 295']
        if t == '702':
            out += ['702.Preset.Tiers 295', '702.Preset.Hidden 295']
        out += ['%s.PLC.DB%d 371 64' % (t, n) for n in (20, 21, 22, 23)]
        out += ['%s.Copy.In 371 16 = %s' % (t, ', '.join(str(10 * (i + 1)) for i in range(4))),
                '%s.Copy.Out 371 16' % t]
    return '\n'.join(out) + '\n'


def line_texts():
    out = ['# Texts of the example line\'s HMI text server: German first (the fallback), then English.']
    for lcid, idx in ((1031, 0), (1033, 1)):
        for n in sorted(DCS_TEXTS):
            out.append('%d @dcs.%d %d %s' % (lcid, n, n, DCS_TEXTS[n][idx]))
    return '\n'.join(out) + '\n'


# Scenario times, seconds from 13:57:00 on Monday 2 March 2026 (the plant clock's start).
RUN_A = (60, 150)      # 13:58:00 - 13:59:30
RUN_B = (210, 240)     # 14:00:30 - 14:01:00
END = 270              # 14:01:30


def line_scenario():
    out = ['# The PLC side of the example line, on the plant clock from Monday 2 March 2026 13:57:00.',
           '# Handshakes first: the collection service asks, the PLC answers.']
    for m, t in enumerate(LINE_TYPES):
        out += ['when %s.Command.ResetProduction becomes 1: set %s.Counter.Good 0; set %s.Counter.Bad 0; '
                'set %s.Counter.Cycles 0; set %s.Command.ResetProduction 0' % (t, t, t, t, t),
                'when %s.Command.ResetRejects becomes 1: %s; set %s.Command.ResetRejects 0' %
                (t, '; '.join('set %s.Reject.Counter%d 0' % (t, i) for i in range(1, 9)), t),
                'when %s.Trend1.Reset becomes 1: set %s.Trend1.Data[30] 0; set %s.Trend1.Data[31] 0; '
                'set %s.Trend1.Data[0] 0; set %s.Trend1.Reset 0' % (t, t, t, t, t)]
        for k in range(1, TREND_K):
            out.append('when %s.Trend1.Read becomes %d: set %s.Trend1.Data[30] %d' % (t, k, t, k))
    for m, t in enumerate(LINE_TYPES):
        good, bad_every, rej2_every = 3 + m, 10, 15
        speed = 100 + 20 * m
        out.append('# machine %s' % t)
        for (t0, t1) in (RUN_A, RUN_B):
            out += ['at %d: set %s.Machine.Status 1; set %s.Machine.Speed %d' % (t0, t, t, speed),
                    'every 1 from %d to %d: add %s.Counter.Good %d; add %s.Counter.Cycles %d' %
                    (t0, t1, t, good, t, good),
                    'every %d from %d to %d: add %s.Counter.Bad 1; add %s.Counter.Cycles 1; add %s.Reject.Counter1 1' %
                    (bad_every, t0 + 5, t1, t, t, t),
                    'every %d from %d to %d: add %s.Counter.Bad 1; add %s.Counter.Cycles 1; add %s.Reject.Counter%d 1' %
                    (rej2_every, t0 + 7, t1, t, t, t, 2 + m),
                    'at %d: set %s.Machine.Speed 0; set %s.Machine.Status 2' % (t1, t, t)]
        out += ['at %d: setbit %s.Alarm.Warnings1 %d' % (80 + m, t, m),
                'at %d: clearbit %s.Alarm.Warnings1 %d' % (100 + m, t, m),
                'at %d: set %s.Machine.Status 3; set %s.Machine.Speed 0' % (105, t, t),
                'at %d: set %s.Machine.Status 1; set %s.Machine.Speed %d' % (125, t, t, speed),
                'at %d: set %s.Preset.W0 3' % (90, t),
                'at %d: setbit %s.Service.Bitmap 0' % (125, t),
                'at %d: copy %s.Special.Cur[0] %s.Special.Old[0]; set %s.Special.Cur[0] 0' % (130, t, t, t),
                'every 1 from %d to %d: add %s.Special.Cur[0] %d' % (RUN_A[0], RUN_A[1], t, 1 + m)]
        # Trend records every 5 s while the line runs: value, time stamp (seconds of the plant
        # clock since 1970 as a word pair) and write pointer, as the PLC's ring buffer holds them.
        for (t0, t1) in (RUN_A, RUN_B):
            for n, at in enumerate(range(t0, t1 + 1, 5)):
                value = 200 + 10 * m + n
                out.append('at %d: set %s.Trend1.Data[%d] %d; set %s.Trend1.Data[%d] %d; set %s.Trend1.Data[%d] %d; '
                           'set %s.Trend1.Data[31] %d' % (at, t, 40 + n, value, t, 40 + TREND_K + 2 * n,
                                                          (STAMP_BASE + at) >> 16, t, 40 + TREND_K + 2 * n + 1,
                                                          (STAMP_BASE + at) & 0xFFFF, t, n + 1))
    out.append('at %d: end' % END)
    return '\n'.join(out) + '\n'


# 2026-03-02 13:57:00 as seconds since 1970 (the plant's local time taken as UTC: the PLC's clock).
STAMP_BASE = 1772459820


def write_line_project(runtime_dir):
    os.makedirs(runtime_dir, exist_ok=True)
    files = {'line.vwl': line_variables(), 'line.vwt': line_texts(), 'line.vws': line_scenario(),
             'line.ini': '[Project]\nVariables=line.vwl\nScenario=line.vws\nTexts=line.vwt\n'
                         'Components=ZDcsExe.DcsServiceItf.1\nPingMs=5000\nLog=line.log\nValueLog=line.values\n'
                         'Progress=%s\nProgressMs=10000\n' % ', '.join(
                             '%s.%s' % (t, v) for t in LINE_TYPES
                             for v in ('Machine.Status', 'Counter.Good', 'Counter.Bad'))}
    for name, text in files.items():
        with open(os.path.join(runtime_dir, name), 'w', encoding='utf-8', newline='\n') as f:
            f.write(text)


# The HMI project's own files beside its text database: the studio project database (a SQLite
# file named Mira2000.vws, unrelated to the runtime's scenarios in Runtime\) with one row of
# TpdbStructMembers per variable, and the older project's text file with one variable name a line.

def project_variable_names():
    return [line.split(' ')[0] for line in line_variables().splitlines() if line and not line.startswith('#')]


def studio_project_sql():
    out = ['-- Studio project database of the example HMI project (Mira2000.vws): one row per variable.',
           'CREATE TABLE TpdbStructMembers (ID LONG PRIMARY KEY, Name VARCHAR(255), Type LONG);']
    for n, name in enumerate(project_variable_names(), 1):
        out.append('INSERT INTO TpdbStructMembers VALUES (%d, %s, 0);' % (n, q(name)))
    return '\n'.join(out) + '\n'


def write_project_dxt(path):
    with open(path, 'w', encoding='utf-8', newline='\r\n') as f:
        f.write('\n'.join(project_variable_names()) + '\n')


def make_example():
    inst = example_installation()
    dbdir = os.path.join(EXAMPLE, 'databases')
    os.makedirs(dbdir, exist_ok=True)
    for name, text in (('Mira2000.sql', hmi_text_sql(inst)), ('ZarvoDefs.sql', defs_sql(inst, 'C:\\Mira2000\\')),
                       ('Presets.sql', presets_sql(inst)), ('Recipe.sql', recipe_sql())):
        with open(os.path.join(dbdir, name), 'w', encoding='utf-8') as f:
            f.write(text)
    dcs = os.path.join(EXAMPLE, 'c', 'ZarvoDcs')
    os.makedirs(os.path.join(dcs, 'Templates'), exist_ok=True)
    write_template(os.path.join(dcs, 'Templates', 'Template.xls'), inst)
    # Templates as an earlier run left them: d700.xls (now outdated) and d699.xls (a machine
    # type that is no longer configured).
    write_template(os.path.join(dcs, 'd700.xls'), inst)
    write_template(os.path.join(dcs, 'd699.xls'), inst)
    write_global_xls(os.path.join(dcs, 'global.xls'))
    write_csv_template(os.path.join(dcs, 'History.csv'))
    write_csv_template(os.path.join(dcs, 'Trend.csv'))
    write_line_project(os.path.join(EXAMPLE, 'c', 'Mira2000', 'Runtime'))
    with open(os.path.join(dbdir, 'Mira2000vws.sql'), 'w', encoding='utf-8') as f:
        f.write(studio_project_sql())
    os.makedirs(os.path.join(EXAMPLE, 'c', 'Mira2000', 'Program'), exist_ok=True)
    write_project_dxt(os.path.join(EXAMPLE, 'c', 'Mira2000', 'Program', 'Mira2000.dxt'))
    print('\n'.join(inst.copy_lines))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument('--generate', metavar='DIR')
    ap.add_argument('--machines', type=int, default=5)
    ap.add_argument('--texts', type=int, default=2000)
    ap.add_argument('--presets', type=int, default=3000)
    args = ap.parse_args()
    if args.generate:
        generate(args.generate, args.machines, args.texts, args.presets)
    else:
        make_example()
    return 0


if __name__ == '__main__':
    sys.exit(main())
