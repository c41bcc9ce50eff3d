#!/usr/bin/python3
"""Makes the global spreadsheet fixture of the shift control's tests
(collection/machinedata/tests/fixtures/global.xls).

    make_shift_fixtures.py [OUTDIR]

Needs python3-xlwt. The spreadsheet library only rewrites cells in place, so every cell a test
writes holds a value already; texts are unique and padded with blanks to WIDTH characters.

global.xls, first sheet ([global_xls] of the tests):
  B1        change cell, 0
  B2:B4     header texts "Header 0" .. "Header 2"
  B5        SysTime, 0
  B6        AutoShiftChange, 1
  B7:B9     brand texts "Brand 0" .. "Brand 2"
  B10:E16   active/passive, all 1
  F10:F17   operator IDs "Op0" .. "Op7"
  B19:E25   shift times, every day A 06:00, B 14:00, C 22:00, D 23:00
"""

import os
import sys

import xlwt

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
WIDTH = 40


def text(s):
    return s.ljust(WIDTH)


def write_shift_blocks(ws):
    """The shift control's blocks (B1 .. F17, B19:E25) into the sheet ws."""
    ws.write(0, 1, 0.0)
    for i in range(3):
        ws.write(1 + i, 1, text('Header %d' % i))
        ws.write(6 + i, 1, text('Brand %d' % i))
    ws.write(4, 1, 0.0)
    ws.write(5, 1, 1.0)
    for r in range(7):
        for c in range(4):
            ws.write(9 + r, 1 + c, 1.0)
            ws.write(18 + r, 1 + c, (6.0, 14.0, 22.0, 23.0)[c] / 24.0)
    for i in range(8):
        ws.write(9 + i, 5, text('Op%d' % i))


def make_global(path):
    book = xlwt.Workbook()
    ws = book.add_sheet('global')
    write_shift_blocks(ws)
    book.save(path)


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, 'collection', 'machinedata', 'tests', 'fixtures')
    os.makedirs(out, exist_ok=True)
    make_global(os.path.join(out, 'global.xls'))


if __name__ == '__main__':
    main()
