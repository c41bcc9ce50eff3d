#!/usr/bin/env python3
"""Makes the hand-built spreadsheet fixtures in support/xls/tests/fixtures/.

    make_xls_biff_fixtures.py [OUTDIR]     write the fixtures (default: support/xls/tests/fixtures)

Every record is written by this script, so the files hold exactly the records a case needs:

  biff4_plain.xls   an Excel 4 worksheet as a plain file (BIFF4, BOF 0x0409): CODEPAGE 1252, a FORMAT and
                    16 XF records,
                    a used range starting at row 2, column 1 (DIMENSIONS 2..9 x 1..4), NUMBER,
                    RK (integer, integer / 100, floating point), LABEL (Windows-1252 texts of
                    several lengths), BLANK and BOOLERR cells
  biff8_labels.xls  an Excel 97 workbook (compound file, "Workbook" stream) whose first sheet is
                    a chart and whose second is a worksheet holding BIFF8 LABEL records
                    (8-bit and 16-bit characters, with their option byte), LABELSST cells, a
                    MULRK and a NUMBER; its used range ends at row 5 (row 3 is empty)

The files need nothing but Python; the compound file is written by make_xls_fixtures.py's writer.
Both files are read by python3-xlrd (the tests compare every cell with it).
"""

import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from make_xls_fixtures import write_compound_file  # noqa: E402


def rec(rtype, data):
    return struct.pack('<HH', rtype, len(data)) + data


def rk_int(v, div100=False):
    return ((v << 2) | 2 | (1 if div100 else 0)) & 0xFFFFFFFF


def rk_float(x):
    upper = struct.unpack('<Q', struct.pack('<d', x))[0] >> 32
    return upper & 0xFFFFFFFC


# ---- BIFF4 plain worksheet ----

def biff4_label(row, col, text):
    raw = text.encode('cp1252')
    return rec(0x0204, struct.pack('<HHHH', row, col, 15, len(raw)) + raw)


def make_biff4(path):
    body = b''
    body += rec(0x0409, struct.pack('<HHH', 0x0000, 0x0010, 0x0000))   # BOF, worksheet
    body += rec(0x0042, struct.pack('<H', 1252))                         # CODEPAGE
    body += rec(0x041E, struct.pack('<HB', 0, 7) + b'General')          # FORMAT 0
    for i in range(16):                                                  # XF 0..15 (15: the cells')
        body += rec(0x0443, struct.pack('<BBHBBHI', 0, 0, 0xFFF5 if i < 15 else 0x0001, 0x20, 0, 0, 0))
    body += rec(0x0200, struct.pack('<HHHHH', 2, 10, 1, 5, 0))          # DIMENSIONS rows 2..9, cols 1..4
    body += biff4_label(2, 1, 'Schichtbericht')
    body += biff4_label(2, 2, 'Größe')
    body += biff4_label(2, 3, 'Hallo')                                   # 5 characters
    body += rec(0x0201, struct.pack('<HHH', 2, 4, 15))                   # BLANK
    body += biff4_label(3, 1, 'Stückzahl')
    body += rec(0x0203, struct.pack('<HHHd', 3, 2, 15, 12345.0))         # NUMBER
    body += rec(0x0203, struct.pack('<HHHd', 3, 3, 15, 3.14159265358979))
    body += rec(0x027E, struct.pack('<HHHI', 3, 4, 15, rk_int(42)))      # RK integer
    body += biff4_label(4, 1, 'Ausschuß xx')
    body += rec(0x027E, struct.pack('<HHHI', 4, 2, 15, rk_int(1234, True)))   # RK 12.34
    body += rec(0x027E, struct.pack('<HHHI', 4, 3, 15, rk_float(1.5)))        # RK 1.5
    body += rec(0x027E, struct.pack('<HHHI', 4, 4, 15, rk_int(-123456)))      # RK negative
    body += biff4_label(5, 1, 'Bemerkung')
    body += biff4_label(5, 2, '')                                        # empty text
    body += rec(0x0205, struct.pack('<HHHBB', 5, 3, 15, 1, 0))           # BOOLERR: TRUE
    body += rec(0x0203, struct.pack('<HHHd', 5, 4, 15, -0.001))
    body += biff4_label(6, 1, 'xx am Anfang')
    body += rec(0x0203, struct.pack('<HHHd', 6, 2, 15, 1e100))
    body += biff4_label(8, 4, 'Ende')                                    # row 7 has no cell
    body += rec(0x000A, b'')                                             # EOF
    with open(path, 'wb') as f:
        f.write(body)


# ---- BIFF8 workbook with LABEL records and a chart sheet ----

def xl_unicode(text, lenlen):
    """An XLUnicodeString: count (1 or 2 bytes), option byte, characters (8 bit when possible)."""
    try:
        raw, opt = text.encode('latin-1'), 0
    except UnicodeEncodeError:
        raw, opt = text.encode('utf-16-le'), 1
    count = struct.pack('<B' if lenlen == 1 else '<H', len(text))
    return count + struct.pack('<B', opt) + raw


def biff8_label(row, col, text):
    return rec(0x0204, struct.pack('<HHH', row, col, 15) + xl_unicode(text, 2))


def bof8(sheet_type):
    return rec(0x0809, struct.pack('<HHHHII', 0x0600, sheet_type, 0x0DBB, 0x07CC, 0, 6))


def make_biff8_labels(path):
    strings = ['Anlage', 'Stück', 'Zählerstand', 'Привет мир']
    sst = struct.pack('<II', 6, len(strings)) + b''.join(xl_unicode(s, 2) for s in strings)

    def globals_part(chart_pos, sheet_pos):
        g = bof8(0x0005)
        g += rec(0x0042, struct.pack('<H', 1200))                            # CODEPAGE
        for i in range(5):                                                   # FONT 0..4 (4 is never used)
            g += rec(0x0031, struct.pack('<HHHHHBBBB', 200, 0, 0x7FFF, 400, 0, 0, 2, 0, 0) + xl_unicode('Arial', 1))
        for i in range(16):                                                  # XF 0..15 (15: the cells')
            g += rec(0x00E0, struct.pack('<HHHBBBBIiH', 0, 0, 0xFFF5 if i < 15 else 0x0001, 0x20, 0, 0, 0, 0, 0, 0x20C0))
        g += rec(0x003D, struct.pack('<HHHHHHHHH', 0, 0, 0x4000, 0x2000, 0x38, 1, 0, 1, 0x258))  # WINDOW1
        g += rec(0x0085, struct.pack('<IBB', chart_pos, 0, 2) + xl_unicode('Diagramm', 1))   # BOUNDSHEET chart
        g += rec(0x0085, struct.pack('<IBB', sheet_pos, 0, 0) + xl_unicode('Etiketten', 1))  # BOUNDSHEET sheet
        g += rec(0x00FC, sst)
        g += rec(0x000A, b'')
        return g

    chart = bof8(0x0020) + rec(0x000A, b'')
    sheet = bof8(0x0010)
    sheet += rec(0x0200, struct.pack('<IIHHH', 0, 5, 0, 5, 0))              # DIMENSIONS rows 0..4, cols 0..4
    sheet += biff8_label(0, 0, 'Hallo')                                      # 8-bit, 5 characters
    sheet += biff8_label(0, 1, 'Größe')                                      # 8-bit with Latin-1 letters
    sheet += biff8_label(0, 2, 'Ωmega')                                      # 16-bit, 5 characters
    sheet += biff8_label(0, 3, 'Anlage')                                     # 8-bit, 6 characters
    sheet += biff8_label(0, 4, 'Ключ')                                       # 16-bit, 4 characters
    for c, idx in enumerate([0, 1, 2, 3]):
        sheet += rec(0x00FD, struct.pack('<HHHI', 1, c, 15, idx))           # LABELSST
    sheet += rec(0x0201, struct.pack('<HHH', 1, 4, 15))                      # BLANK
    sheet += rec(0x00BD, struct.pack('<HH', 2, 0) + b''.join(
        struct.pack('<HI', 15, v) for v in [rk_int(7), rk_float(0.5), rk_int(250, True)]) + struct.pack('<H', 2))
    sheet += rec(0x0203, struct.pack('<HHHd', 2, 3, 15, 2.5e-3))
    sheet += biff8_label(4, 0, 'xx Ende')                                    # row 3 has no cell
    sheet += rec(0x000A, b'')

    head = globals_part(0, 0)
    stream = globals_part(len(head), len(head) + len(chart)) + chart + sheet
    write_compound_file(path, 3, [('stream', 'Workbook', stream)])


def main(argv):
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    out = argv[1] if len(argv) > 1 else os.path.join(root, 'support', 'xls', 'tests', 'fixtures')
    os.makedirs(out, exist_ok=True)
    make_biff4(os.path.join(out, 'biff4_plain.xls'))
    make_biff8_labels(os.path.join(out, 'biff8_labels.xls'))
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
