#!/usr/bin/env python3
"""Writes seeds of the spreadsheet fuzz target into fuzz/corpus/fuzz_xls/ (or OUTDIR).

    make_xls_fuzz_seeds.py [OUTDIR]

  dimensions_negative_first_row.stream  a "Workbook" stream whose worksheet declares its used
                                        range from row 0x80000000 (negative when read as a
                                        signed 32-bit row) to row 0x7FFFFFF0: a file the reader
                                        must refuse as corrupt
  long_strings.stream                   the "Workbook" stream of the fixture long_strings.xls
                                        (shared strings over four CONTINUE records)

Needs python3-olefile for the second seed (made by make_xls_long_strings.py first).
"""

import os
import struct
import sys


def rec(rtype, data):
    return struct.pack('<HH', rtype, len(data)) + data


def bof8(sheet_type):
    return rec(0x0809, struct.pack('<HHHHII', 0x0600, sheet_type, 0x0DBB, 0x07CC, 0, 6))


def negative_first_row():
    sheet = bof8(0x0010)
    sheet += rec(0x0200, struct.pack('<IIHHH', 0x80000000, 0x7FFFFFF0, 0, 4, 0))   # DIMENSIONS
    sheet += rec(0x0203, struct.pack('<HHHd', 0, 0, 15, 0.5))                       # NUMBER
    sheet += rec(0x0203, struct.pack('<HHHd', 3, 2, 15, 2.25))
    sheet += rec(0x000A, b'')
    globals_ = bof8(0x0005) + rec(0x000A, b'')
    return globals_ + sheet


def main(argv):
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    out = argv[1] if len(argv) > 1 else os.path.join(root, 'fuzz', 'corpus', 'fuzz_xls')
    os.makedirs(out, exist_ok=True)
    with open(os.path.join(out, 'dimensions_negative_first_row.stream'), 'wb') as f:
        f.write(negative_first_row())
    import olefile
    fixture = os.path.join(root, 'support', 'xls', 'tests', 'fixtures', 'long_strings.xls')
    with olefile.OleFileIO(fixture) as o:
        data = o.openstream('Workbook').read()
    with open(os.path.join(out, 'long_strings.stream'), 'wb') as f:
        f.write(data)
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
