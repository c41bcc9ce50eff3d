#!/usr/bin/python3
"""Makes the shift-sheet template of the status, speed and warning object tests and benchmark
(collection/machinedata/tests/fixtures/status_sheet.xls).

    make_status_fixtures.py [OUTDIR]

Needs python3-xlwt. The spreadsheet library only rewrites cells in place, so every cell the
objects write holds a value already: numbers 0 in the number cells, unique texts padded with
blanks to WIDTH characters in the text cells. A number cell starts at 0.5 / 86400 (half a
second): a whole number would be stored as an RK value, whose 30 bits cannot take the time of
day of a date when the cell is rewritten in place. The layout (cells of [Data_xls]):

  B2:B7    texts (header block), B8 and B9:C9 numbers (shift begin and end), H2 text (version)
  F3:F5    numbers: LastSample, MaxSpeed, CurSpeed
  C15      number: SumStatus
  B16:B19  numbers: four total-time groups
  D16:D18  numbers: CurStatus, StatusStartTime, CurRunDownTime
  A20:A27  texts: speed range labels; B20:B27 numbers: time per speed range (up to 8 ranges)
  C30:D93  numbers: time and count of up to 64 statuses
  F30:G285 numbers: time and count of up to 256 warnings
"""

import os
import sys

import xlwt

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
WIDTH = 40


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, 'collection', 'machinedata', 'tests', 'fixtures')
    os.makedirs(out, exist_ok=True)
    book = xlwt.Workbook()
    ws = book.add_sheet('Daten')
    texts = [(r, 1) for r in range(1, 7)] + [(1, 7)] + [(r, 0) for r in range(19, 27)]
    numbers = [(7, 1), (8, 1), (8, 2), (2, 5), (3, 5), (4, 5), (14, 2)] + [(r, 1) for r in range(15, 19)]
    numbers += [(r, 3) for r in range(15, 18)] + [(r, 1) for r in range(19, 27)]
    numbers += [(r, c) for r in range(29, 93) for c in (2, 3)]
    numbers += [(r, c) for r in range(29, 285) for c in (5, 6)]
    for r, c in texts:
        ws.write(r, c, ('T%d_%d' % (r, c)).ljust(WIDTH))
    for r, c in numbers:
        ws.write(r, c, 0.5 / 86400)
    book.save(os.path.join(out, 'status_sheet.xls'))


if __name__ == '__main__':
    main()
