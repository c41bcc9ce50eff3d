#!/usr/bin/python3
"""Makes the data of the example installation (examples/installation) and generated installations.

    make_example_installation.py
        Writes the committed files of examples/installation: the SQL scripts of the HMI text
        database and the preset definition databases (databases/*.sql) and the BIFF8 spreadsheet
        templates (c/ZarvoDcs/Templates/Template.xls, c/ZarvoDcs/d700.xls and d699.xls).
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
STATUS_ROW, STATUS_COL = 5, 1   # B6 down: status names; C6.. values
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
        inst.number_cells[(STATUS_ROW + i - 1, STATUS_COL + 1)] = 0
    inst.add_copy('@DCS.Status.', 1, 10, STATUS_ROW, STATUS_COL, True, 'status names down column B')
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
    inst.static_cells[(PRESET_ROW - 1, PRESET_COL)] = 'Value'
    return inst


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
    out = ['-- Preset definition database (ZarvoDefs.mdb): categories of places, the HMI project path',
           '-- and the preset databases (paths relative to the project path).',
           'PRAGMA journal_mode = WAL;',
           'CREATE TABLE "categories" ("category_id" SHORT NOT NULL PRIMARY KEY, "name" VARCHAR(50),',
           '  "offset" SHORT, "length" SHORT);',
           'CREATE TABLE "PROJECT" ("project_path" VARCHAR(50), "description" VARCHAR(100));',
           'CREATE TABLE "PRESET_MDBS" ("ID" INTEGER PRIMARY KEY AUTOINCREMENT, "path" VARCHAR(255));',
           'BEGIN;']
    for cid, name, offset, length in inst.categories:
        out.append('INSERT INTO "categories" VALUES (%d, %s, %d, %d);' % (cid, q(name), offset, length))
    out.append('INSERT INTO "PROJECT" VALUES (%s, %s);' % (q(project_path), q('Example packaging line')))
    out.append('INSERT INTO "PRESET_MDBS" ("path") VALUES (%s);' % q('ZarvoDefs\\Presets.mdb'))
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


# ---------------------------------------------------------------------------------------------
# Templates
# ---------------------------------------------------------------------------------------------

def marker(sheet, r, c):
    text = '~~%d%s' % (sheet, cell_name(r, c))
    return text + '~' * (WIDTH - len(text))


def write_template(path, inst, sheets=('Deutsch', 'English')):
    import xlwt
    wb = xlwt.Workbook(encoding='utf-8')
    for s, name in enumerate(sheets):
        ws = wb.add_sheet(name)
        for (r, c) in sorted(inst.text_cells):
            ws.write(r, c, marker(s, r, c))
        for (r, c), v in sorted(inst.number_cells.items()):
            ws.write(r, c, v)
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
              ['[Project]', 'VWStudio=false', '[Alarms]', 'Count=64', '[Warnings]', 'Count=24', '[Rejects]', 'Count=8'])
    write_template(os.path.join(dcs, 'Templates', 'Template.xls'), inst)
    build_db(os.path.join(visu, 'Program', 'Mira2000.mdb'), hmi_text_sql(inst))
    build_db(os.path.join(visu, 'ZarvoDefs', 'ZarvoDefs.mdb'), defs_sql(inst, 'C:\\Mira2000\\'))
    build_db(os.path.join(visu, 'ZarvoDefs', 'Presets.mdb'), presets_sql(inst))


def make_example():
    inst = example_installation()
    dbdir = os.path.join(EXAMPLE, 'databases')
    os.makedirs(dbdir, exist_ok=True)
    for name, text in (('Mira2000.sql', hmi_text_sql(inst)), ('ZarvoDefs.sql', defs_sql(inst, 'C:\\Mira2000\\')),
                       ('Presets.sql', presets_sql(inst))):
        with open(os.path.join(dbdir, name), 'w', encoding='utf-8') as f:
            f.write(text)
    dcs = os.path.join(EXAMPLE, 'c', 'ZarvoDcs')
    os.makedirs(os.path.join(dcs, 'Templates'), exist_ok=True)
    write_template(os.path.join(dcs, 'Templates', 'Template.xls'), inst)
    # Templates as an earlier run left them: d700.xls (now outdated) and d699.xls (a machine
    # type that is no longer configured).
    write_template(os.path.join(dcs, 'd700.xls'), inst)
    write_template(os.path.join(dcs, 'd699.xls'), inst)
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
