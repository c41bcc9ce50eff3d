#!/usr/bin/python3
"""Makes the global spreadsheet fixture of the spreadsheet-to-PLC copy tests
(collection/machinedata/tests/fixtures/copy_global.xls).

    make_copy_fixtures.py [OUTDIR]

Needs python3-xlwt. The spreadsheet library only rewrites cells in place, so every cell a test
writes holds a value already; texts are padded with blanks to WIDTH characters.

copy_global.xls, first sheet: the shift control's blocks as global.xls of the shift tests has
them (B1 .. F17, B19:E25), the machines' speed and target tables of the example ZDcs.ini
(B30, F30; B40, F40; B50, F50), and per machine k = 0, 1, 2 the block of the copy tests whose
top-left cell is C5 moved by 4k columns:
  D6:D8     (k*10 + 11 .. k*10 + 13)  cells copied into the PLC words
  E6        text ""                   a string cell
  F6:F7     0                         cells the PLC words are copied into
"""

import os
import sys

import xlwt

from make_shift_fixtures import ROOT, text, write_shift_blocks


def make_copy_global(path):
    book = xlwt.Workbook()
    ws = book.add_sheet('global')
    write_shift_blocks(ws)
    for m in range(3):
        for r in range(4):
            ws.write(29 + 10 * m + r, 1, 0.0)
        for r in range(7):
            for c in range(4):
                ws.write(29 + 10 * m + r, 5 + c, 0.0)
        c0 = 2 + 4 * m
        for r in range(3):
            ws.write(5 + r, c0 + 1, float(m * 10 + 11 + r))
        ws.write(5, c0 + 2, text(''))
        for r in range(2):
            ws.write(5 + r, c0 + 3, 0.0)
    book.save(path)


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, 'collection', 'machinedata', 'tests', 'fixtures')
    os.makedirs(out, exist_ok=True)
    make_copy_global(os.path.join(out, 'copy_global.xls'))


if __name__ == '__main__':
    main()
