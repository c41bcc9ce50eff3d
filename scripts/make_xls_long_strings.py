#!/usr/bin/env python3
"""Makes the long shared strings fixture in support/xls/tests/fixtures/.

    make_xls_long_strings.py [OUTDIR]      write long_strings.xls (default: support/xls/tests/fixtures)

long_strings.xls   xlwt, BIFF8, one sheet "Notizen": column A holds short texts and between them
                   two shared strings longer than two records hold, as spreadsheet writers store
                   long notes: 9,000 16-bit characters (A2) and 20,000 8-bit characters (A4); the
                   shared string table goes on over four CONTINUE records. Column B holds a number
                   and the short texts again, so strings after the long ones are read too.

Needs python3-xlwt. python3-xlrd reads every cell (the tests compare them with it).
"""

import os
import sys


def wide_text():
    # Cyrillic with a digit now and then: every character of the string is stored in 16 bits.
    return ''.join(str(i // 100 % 10) if i % 100 == 99 else chr(0x0410 + i % 64) for i in range(9000))


def narrow_text():
    # Latin-1 only (umlauts included): stored in 8 bits.
    words = ['Förderband', 'Störung', 'Füllventil', 'Größe', 'Maß', 'Kühlung']
    out = ''
    i = 0
    while len(out) < 20000:
        out += '%s %d; ' % (words[i % len(words)], i)
        i += 1
    return out[:20000]


def make_long_strings(path):
    import xlwt
    wb = xlwt.Workbook(encoding='utf-8')
    ws = wb.add_sheet('Notizen')
    ws.write(0, 0, 'Anfang')
    ws.write(1, 0, wide_text())
    ws.write(2, 0, 'Mitte')
    ws.write(3, 0, narrow_text())
    ws.write(4, 0, 'Ende')
    ws.write(0, 1, 4711)
    ws.write(1, 1, 'Schicht A')
    ws.write(2, 1, 'Mitte')
    ws.write(3, 1, 2.5)
    ws.write(4, 1, 'Zähler')
    wb.save(path)


def main(argv):
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    out = argv[1] if len(argv) > 1 else os.path.join(root, 'support', 'xls', 'tests', 'fixtures')
    os.makedirs(out, exist_ok=True)
    make_long_strings(os.path.join(out, 'long_strings.xls'))
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
