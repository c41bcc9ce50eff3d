#!/usr/bin/python3
"""Makes the spreadsheet fixture of the machine-data tests (collection/machinedata/tests/fixtures).

    make_machinedata_fixtures.py [OUTDIR]

Needs python3-xlwt. The spreadsheet library only rewrites cells in place, so every cell a test
writes holds a value already; every text is unique (shared strings must not be shared between
cells) and padded with blanks to WIDTH characters, so that shorter texts fit.

sheet.xls, first sheet:
  A1       text "Kopf"
  B2:D4    numbers 1 to 9, row by row
  F2:F4    texts "Alpha", "Beta", "Gamma"
  H2       no record (an empty cell); H3 text "Leer"
  J2       number 5; J3 text "Direkt"
  B6:C7    numbers 46000.25, 46001.5, 46002.75, 46003 (dates as day numbers)
  L2       text "Kurz", not padded (the library cuts a longer text to its 4 characters)

prod.xls, first sheet (the blocks of the counter, reject and production objects):
  H2             text (the version cell)
  B24:C44        texts (brand texts of 20 brand rows and the totals row)
  D24:Z44        numbers 0 (start and running times, counters; the totals row below them)
  F50:G59        numbers 0 (reject counters F50:G57, their sums F59:G59)
  B70:F72        counter block: B, D, E, F numbers 0, C texts
  R100:S140      numbers 0 (a block of 32 reject counters R100:S131 with sums R140:S140)
"""

import os
import sys

import xlwt

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
WIDTH = 40


def text(s, width=WIDTH):
    return s.ljust(width)


def make_sheet(path):
    book = xlwt.Workbook()
    ws = book.add_sheet('Daten')
    ws.write(0, 0, text('Kopf'))
    n = 1
    for r in range(1, 4):
        for c in range(1, 4):
            ws.write(r, c, float(n))
            n += 1
    for r, s in zip(range(1, 4), ('Alpha', 'Beta', 'Gamma')):
        ws.write(r, 5, text(s))
    ws.write(2, 7, text('Leer'))
    ws.write(1, 9, 5.0)
    ws.write(2, 9, text('Direkt'))
    for i, v in enumerate((46000.25, 46001.5, 46002.75, 46003.0)):
        ws.write(5 + i // 2, 1 + i % 2, v)
    ws.write(1, 11, 'Kurz')
    book.add_sheet('Zwei').write(0, 0, 1.0)
    book.save(path)


def make_prod(path):
    book = xlwt.Workbook()
    ws = book.add_sheet('Daten')
    n = [0]

    def unique():
        n[0] += 1
        return text('t%i' % n[0])

    ws.write(1, 7, unique())
    for r in range(23, 44):
        ws.write(r, 1, unique())
        ws.write(r, 2, unique())
        for c in range(3, 26):
            ws.write(r, c, 0.0)
    for r in range(49, 59):
        for c in (5, 6):
            ws.write(r, c, 0.0)
    for r in range(69, 72):
        for c in (1, 3, 4, 5):
            ws.write(r, c, 0.0)
        ws.write(r, 2, unique())
    for r in range(99, 140):
        for c in (17, 18):
            ws.write(r, c, 0.0)
    book.save(path)


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, 'collection', 'machinedata', 'tests', 'fixtures')
    os.makedirs(out, exist_ok=True)
    make_sheet(os.path.join(out, 'sheet.xls'))
    make_prod(os.path.join(out, 'prod.xls'))


if __name__ == '__main__':
    main()
