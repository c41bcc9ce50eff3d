#!/usr/bin/python3
"""Makes the shift-sheet fixture of the preset and service-counter tests
(collection/machinedata/tests/fixtures/dataobjs.xls).

    make_dataobj_fixtures.py [OUTDIR]

Needs python3-xlwt. The spreadsheet library only rewrites cells in place, so every cell the
objects write holds a record of its kind: numbers as numbers (0), texts as distinct texts padded
with blanks to WIDTH characters, so that shorter texts fit.

dataobjs.xls, first sheet, cells as the example ZDcs.ini names them:
  B18          number: run time of total-time group 3 (TotalTimesRange B16, two rows down)
  K59          number: SumPresets
  K60:L107     numbers: preset table (PresetRange K60, 48 presets: counts and values)
  P66, P67     numbers: lifetime run time and cycles of the service counters (ServiceCounters Q70)
  Q70:U89      numbers: 20 service counters (run time, cycles, last reset, last interval, cycles)
  V70:V89      texts: the counters' comments
"""

import os
import sys

import xlwt

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
WIDTH = 40


def make_sheet(path):
    book = xlwt.Workbook()
    ws = book.add_sheet('Daten')
    ws.write(0, 0, 'Kopf'.ljust(WIDTH))
    ws.write(17, 1, 0.0)
    ws.write(58, 10, 0.0)
    for r in range(59, 107):
        ws.write(r, 10, 0.0)
        ws.write(r, 11, 0.0)
    ws.write(65, 15, 0.0)
    ws.write(66, 15, 0.0)
    for j in range(20):
        for c in range(16, 21):
            ws.write(69 + j, c, 0.0)
        ws.write(69 + j, 21, ('~~V%i' % (70 + j)).ljust(WIDTH))
    book.save(path)


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, 'collection', 'machinedata', 'tests', 'fixtures')
    os.makedirs(out, exist_ok=True)
    make_sheet(os.path.join(out, 'dataobjs.xls'))


if __name__ == '__main__':
    main()
