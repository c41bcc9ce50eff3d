#!/usr/bin/env python3
"""Makes the spreadsheet fixtures in support/xls/tests/fixtures/.

    make_xls_fixtures.py [OUTDIR]          write every fixture (default: support/xls/tests/fixtures)
    make_xls_fixtures.py --records FILE..  list the BIFF records of the "Workbook" (or "Book") stream

The fixtures are made once and committed; making them needs python3-xlwt, python3-olefile and
gnumeric (ssconvert). Files:

  template.xls         xlwt, BIFF8, 4 sheets: texts with umlauts (shared strings, one table large
                       enough to continue in CONTINUE records), integers, fractions, negatives and
                       large values (RK, MULRK and NUMBER records; RK as integers, integers / 100
                       and, patched in place, as floating-point values), blank formatted cells
                       (BLANK, MULBLANK); the "Workbook" stream is a regular stream (>= 4096 bytes)
  small_gnumeric.xls   ssconvert of a small xlwt workbook; its "Workbook" stream (< 4096 bytes)
                       lives in the mini stream
  template_gnumeric.xls ssconvert of template.xls (the same content as written by another program)
  v4_storage.xls       compound file of version 4 (4096-byte sectors), written by this script:
                       "Workbook" of template.xls (regular stream), "\\x05SummaryInformation" of
                       small_gnumeric.xls (mini stream) and a storage "Ablage" with a stream "Notiz"
  biff7_gnumeric.xls   ssconvert to Excel 95 (BIFF7): a compound file whose stream is "Book",
                       not "Workbook"
"""

import os
import shutil
import struct
import subprocess
import sys
import tempfile

ENDOFCHAIN = 0xFFFFFFFE
FREESECT = 0xFFFFFFFF
FATSECT = 0xFFFFFFFD
DIFSECT = 0xFFFFFFFC
NOSTREAM = 0xFFFFFFFF


def ceil_div(a, b):
    return (a + b - 1) // b


def write_compound_file(path, version, tree):
    """Writes a compound file. tree: list of ('stream', name, bytes) and ('storage', name, tree)."""
    ss = 4096 if version == 4 else 512
    per = ss // 4
    nodes = [{'name': 'Root Entry', 'type': 5, 'data': b'', 'kids': []}]

    def add(parent, items):
        for item in items:
            node = {'name': item[1], 'type': 2 if item[0] == 'stream' else 1,
                    'data': item[2] if item[0] == 'stream' else b'', 'kids': []}
            nodes.append(node)
            idx = len(nodes) - 1
            nodes[parent]['kids'].append(idx)
            if item[0] == 'storage':
                add(idx, item[2])
    add(0, tree)

    chains = [[] for _ in nodes]
    mini = 0
    for i, n in enumerate(nodes):
        if n['type'] == 2 and 0 < len(n['data']) < 4096:
            count = ceil_div(len(n['data']), 64)
            chains[i] = list(range(mini, mini + count))
            mini += count
    mini_size = mini * 64
    n_ministream = ceil_div(mini_size, ss)
    n_minifat = ceil_div(mini * 4, ss)
    n_dir = ceil_div(len(nodes) * 128, ss)
    n_streams = sum(ceil_div(len(n['data']), ss) for n in nodes if n['type'] == 2 and len(n['data']) >= 4096)
    rest = n_dir + n_minifat + n_ministream + n_streams
    fat, difat = 1, 0
    while True:
        need_fat = ceil_div(rest + fat + difat, per)
        need_difat = ceil_div(need_fat - 109, per - 1) if need_fat > 109 else 0
        if (need_fat, need_difat) == (fat, difat):
            break
        fat, difat = need_fat, need_difat
    total = fat + difat + rest
    counter = [0]

    def take(count):
        v = list(range(counter[0], counter[0] + count))
        counter[0] += count
        return v
    fat_secs, difat_secs, dir_secs = take(fat), take(difat), take(n_dir)
    minifat_secs, ministream_secs = take(n_minifat), take(n_ministream)
    for i, n in enumerate(nodes):
        if n['type'] == 2 and len(n['data']) >= 4096:
            chains[i] = take(ceil_div(len(n['data']), ss))

    buf = bytearray(ss * (total + 1))

    def sect(s):
        return (s + 1) * ss

    def put32(at, v):
        struct.pack_into('<I', buf, at, v)

    fat_table = [FREESECT] * (fat * per)
    for s in fat_secs:
        fat_table[s] = FATSECT
    for s in difat_secs:
        fat_table[s] = DIFSECT

    def link(chain):
        for k, s in enumerate(chain):
            fat_table[s] = chain[k + 1] if k + 1 < len(chain) else ENDOFCHAIN
    link(dir_secs)
    link(minifat_secs)
    link(ministream_secs)
    minifat_table = [FREESECT] * (n_minifat * per)
    ministream = bytearray(n_ministream * ss)
    for i, n in enumerate(nodes):
        if n['type'] != 2 or not n['data']:
            continue
        c = chains[i]
        if len(n['data']) >= 4096:
            link(c)
            for k, s in enumerate(c):
                part = n['data'][k * ss:(k + 1) * ss]
                buf[sect(s):sect(s) + len(part)] = part
        else:
            for k, m in enumerate(c):
                minifat_table[m] = c[k + 1] if k + 1 < len(c) else ENDOFCHAIN
                part = n['data'][k * 64:(k + 1) * 64]
                ministream[m * 64:m * 64 + len(part)] = part

    # Header.
    buf[0:8] = bytes([0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1])
    struct.pack_into('<HHHHH', buf, 24, 0x3E, version, 0xFFFE, 12 if version == 4 else 9, 6)
    struct.pack_into('<IIIIIIIIII', buf, 40, n_dir if version == 4 else 0, fat, dir_secs[0], 0, 4096,
                     minifat_secs[0] if minifat_secs else ENDOFCHAIN, n_minifat,
                     difat_secs[0] if difat_secs else ENDOFCHAIN, difat, 0)
    for i in range(109):
        put32(76 + 4 * i, fat_secs[i] if i < fat else FREESECT)
    for d, s in enumerate(difat_secs):
        for j in range(per - 1):
            idx = 109 + d * (per - 1) + j
            put32(sect(s) + 4 * j, fat_secs[idx] if idx < fat else FREESECT)
        put32(sect(s) + ss - 4, difat_secs[d + 1] if d + 1 < difat else ENDOFCHAIN)
    for k, s in enumerate(fat_secs):
        struct.pack_into('<%dI' % per, buf, sect(s), *fat_table[k * per:(k + 1) * per])
    for k, s in enumerate(minifat_secs):
        struct.pack_into('<%dI' % per, buf, sect(s), *minifat_table[k * per:(k + 1) * per])
    for k, s in enumerate(ministream_secs):
        buf[sect(s):sect(s) + ss] = ministream[k * ss:(k + 1) * ss]

    # Directory: balanced trees of the children in compound-file order (length, then upper case).
    entries = [bytearray(128) for _ in range(n_dir * (ss // 128))]
    for e in entries:
        struct.pack_into('<III', e, 68, NOSTREAM, NOSTREAM, NOSTREAM)

    def tree_of(kids):
        kids = sorted(kids, key=lambda k: (len(nodes[k]['name']), nodes[k]['name'].upper()))

        def build(lo, hi):
            if lo >= hi:
                return NOSTREAM
            mid = (lo + hi) // 2
            struct.pack_into('<II', entries[kids[mid]], 68, build(lo, mid), build(mid + 1, hi))
            return kids[mid]
        return build(0, len(kids))

    for i, n in enumerate(nodes):
        e = entries[i]
        name = n['name'].encode('utf-16-le')
        e[0:len(name)] = name
        struct.pack_into('<HBB', e, 64, len(name) + 2, n['type'], 1)
        struct.pack_into('<I', e, 76, tree_of(n['kids']))
        if i == 0:
            start, size = (ministream_secs[0] if ministream_secs else ENDOFCHAIN), mini_size
        elif n['type'] == 2:
            start, size = (chains[i][0] if chains[i] else ENDOFCHAIN), len(n['data'])
        else:
            start, size = 0, 0
        struct.pack_into('<IQ', e, 116, start, size)
    for i, e in enumerate(entries):
        s = dir_secs[i // (ss // 128)]
        at = sect(s) + (i % (ss // 128)) * 128
        buf[at:at + 128] = e
    with open(path, 'wb') as f:
        f.write(buf)


def make_template(path):
    import xlwt
    wb = xlwt.Workbook(encoding='utf-8')
    head = xlwt.easyxf('font: bold on; align: horiz center')
    money = xlwt.easyxf(num_format_str='#,##0.00')
    framed = xlwt.easyxf('borders: left thin, right thin, top thin, bottom thin; pattern: pattern solid, fore_colour yellow')

    ws = wb.add_sheet('Schicht')
    ws.write(0, 0, 'Schichtbericht Verpackungslinie', head)
    ws.write(1, 0, 'Maschine')
    ws.write(1, 1, 'Füller Größe 2')
    ws.write(2, 0, 'Schicht')
    ws.write(2, 1, 'A')
    ws.write(3, 0, 'Bediener')
    ws.write(3, 1, 'Jürgen Müßig')
    ws.write(4, 0, 'Übersicht')
    ws.write(4, 1, 'Ausschuß / Störungen')
    labels = ['Stückzahl', 'Gutteile', 'Ausschuss', 'Laufzeit [min]', 'Stillstand [min]', 'Leistung [%]',
              'Temperatur [°C]', 'Druck [bar]']
    values = [12345, 12001, 344, 480, 37.5, 92.25, -4.5, 1.013]
    for r, (label, value) in enumerate(zip(labels, values)):
        ws.write(6 + r, 0, label)
        ws.write(6 + r, 1, value)
        ws.write(6 + r, 2, '', framed)  # a formatted blank cell the collection service fills in
    # A row of adjacent numbers (MULRK), followed by values that need a full NUMBER record.
    for c, v in enumerate([1, 2, 3, 4, 5, 6]):
        ws.write(15, c, v)
    ws.write(16, 0, 3.14159265358979)
    ws.write(16, 1, 1234567890123.0)
    ws.write(16, 2, -0.1)
    ws.write(16, 3, 1e-10)
    ws.write(16, 4, 600000000.5)
    ws.write(16, 5, -536870912)
    ws.write(16, 6, 536870912)
    for c in range(8):
        ws.write(18, c, None, framed)  # MULBLANK
    # Two RK cells that patch_float_rks gives the floating-point RK forms other programs write.
    ws.write(17, 0, 0.5)
    ws.write(17, 1, 'RK')
    ws.write(17, 2, 1.25)

    ws2 = wb.add_sheet('Zähler')
    ws2.write(0, 0, 'Stunde', head)
    ws2.write(0, 1, 'Stück', head)
    ws2.write(0, 2, 'Ausschuß', head)
    ws2.write(0, 3, 'Anteil', head)
    ws2.write(0, 4, 'Betrag', head)
    for h in range(24):
        pieces = 500 + 37 * h
        rejects = (h * 7) % 11
        ws2.write(1 + h, 0, h)
        ws2.write(1 + h, 1, pieces)
        ws2.write(1 + h, 2, rejects)
        ws2.write(1 + h, 3, round(rejects / pieces, 6))
        ws2.write(1 + h, 4, -12.5 * h, money)

    ws3 = wb.add_sheet('Texte')
    words = ['Ölpumpe', 'Fördergurt', 'Kühlung', 'Etikettierer', 'Verschließer', 'Waage', 'Palettierer',
             'Schrumpftunnel', 'Kartonaufrichter', 'Füllventil']
    for r in range(400):
        ws3.write(r, 0, 'Meldung %03d: %s außer Betrieb – Grund äöü ÄÖÜ ß' % (r, words[r % len(words)]))
        ws3.write(r, 1, r * 1000 + 0.25)
    ws3.write(400, 0, 'Ende')

    ws4 = wb.add_sheet('Leer')
    for r in range(3):
        for c in range(4):
            ws4.write(r, c, None, framed)
    wb.save(path)


def patch_float_rks(path):
    """xlwt writes RK values only as (scaled) integers. Rewrites the RK records of cells A18 (0.5) and
    C18 (1.25) of the first worksheet in place with the same values as 30-bit floating-point RKs
    (0x3FE00000, and 125.0 with the divide-by-100 bit: 0x405F4001), as Excel writes them."""
    import olefile
    with olefile.OleFileIO(path, write_mode=True) as o:
        data = bytearray(o.openstream('Workbook').read())
        pos, bofs, done = 0, 0, 0
        while pos + 4 <= len(data):
            rtype, length = struct.unpack_from('<HH', data, pos)
            if rtype == 0x0809:
                bofs += 1
            if rtype == 0x027E and bofs == 2:
                row, col = struct.unpack_from('<HH', data, pos + 4)
                new = {(17, 0): 0x3FE00000, (17, 2): 0x405F4001}.get((row, col))
                if new is not None:
                    struct.pack_into('<I', data, pos + 10, new)
                    done += 1
            pos += 4 + length
        assert done == 2, 'RK cells to patch not found'
        o.write_stream('Workbook', bytes(data))


def make_small(path):
    import xlwt
    wb = xlwt.Workbook(encoding='utf-8')
    ws = wb.add_sheet('Tabelle1')
    ws.write(0, 0, 'Größe')
    ws.write(0, 1, 'Maß')
    ws.write(1, 0, 42)
    ws.write(1, 1, -7)
    ws.write(1, 2, 0.5)
    ws.write(2, 0, 2.718281828459045)
    ws.write(2, 1, 99999999999.0)
    ws.write(3, 0, 'Übermorgen')
    wb.save(path)


def ssconvert(src, dst, exporter):
    subprocess.run(['ssconvert', '-T', exporter, src, dst], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_all(out):
    import olefile
    os.makedirs(out, exist_ok=True)
    work = tempfile.mkdtemp()
    try:
        template = os.path.join(out, 'template.xls')
        make_template(template)
        patch_float_rks(template)
        small_src = os.path.join(work, 'small_src.xls')
        make_small(small_src)
        small = os.path.join(out, 'small_gnumeric.xls')
        ssconvert(small_src, small, 'Gnumeric_Excel:excel_biff8')
        ssconvert(template, os.path.join(out, 'template_gnumeric.xls'), 'Gnumeric_Excel:excel_biff8')
        ssconvert(small_src, os.path.join(out, 'biff7_gnumeric.xls'), 'Gnumeric_Excel:excel_biff7')

        with olefile.OleFileIO(template) as t, olefile.OleFileIO(small) as s:
            workbook = t.openstream('Workbook').read()
            summary = s.openstream('\x05SummaryInformation').read()
        write_compound_file(os.path.join(out, 'v4_storage.xls'), 4, [
            ('stream', 'Workbook', workbook),
            ('stream', '\x05SummaryInformation', summary),
            ('storage', 'Ablage', [('stream', 'Notiz', 'Zählerstände der Frühschicht'.encode('utf-8'))]),
        ])
    finally:
        shutil.rmtree(work)

    for name in sorted(os.listdir(out)):
        if not name.endswith('.xls'):
            continue
        with olefile.OleFileIO(os.path.join(out, name)) as o:
            streams = ['/'.join(p) for p in o.listdir()]
            main = 'Workbook' if o.exists('Workbook') else 'Book'
            size = o.get_size(main)
            print('%-22s v%d sectors %4d  %-8s %6d bytes (%s)  %s' % (
                name, o.dll_version if hasattr(o, 'dll_version') else 0, o.sectorsize, main, size,
                'mini stream' if size < o.minisectorcutoff else 'regular', ', '.join(repr(s) for s in streams)))


RECORD_NAMES = {
    0x0809: 'BOF', 0x000A: 'EOF', 0x0200: 'DIMENSIONS', 0x0208: 'ROW', 0x0203: 'NUMBER', 0x027E: 'RK',
    0x00BD: 'MULRK', 0x0204: 'LABEL', 0x00FD: 'LABELSST', 0x00FC: 'SST', 0x003C: 'CONTINUE', 0x00FF: 'EXTSST',
    0x0201: 'BLANK', 0x00BE: 'MULBLANK', 0x0006: 'FORMULA', 0x0085: 'BOUNDSHEET', 0x00E0: 'XF', 0x0031: 'FONT',
    0x041E: 'FORMAT', 0x00D6: 'RSTRING', 0x0205: 'BOOLERR', 0x0207: 'STRING', 0x0042: 'CODEPAGE',
    0x023E: 'WINDOW2', 0x0055: 'DEFCOLWIDTH', 0x007D: 'COLINFO', 0x0225: 'DEFAULTROWHEIGHT',
}


def list_records(path):
    import olefile
    with olefile.OleFileIO(path) as o:
        main = 'Workbook' if o.exists('Workbook') else 'Book'
        data = o.openstream(main).read()
    counts = {}
    pos = 0
    sheet = -1
    sst_info = ''
    while pos + 4 <= len(data):
        rtype, length = struct.unpack_from('<HH', data, pos)
        if rtype == 0x0809:
            sheet += 1
        if rtype == 0x00FC:
            total, unique = struct.unpack_from('<II', data, pos + 4)
            sst_info = ' (SST: %d strings, record length %d)' % (unique, length)
        key = (sheet, RECORD_NAMES.get(rtype, '0x%04X' % rtype))
        counts[key] = counts.get(key, 0) + 1
        pos += 4 + length
    print('%s: %s stream, %d bytes%s' % (os.path.basename(path), main, len(data), sst_info))
    for part in range(sheet + 1):
        items = sorted((name, n) for (s, name), n in counts.items() if s == part)
        label = 'globals' if part == 0 else 'part %d' % part
        print('  %-8s %s' % (label, ', '.join('%s %d' % item for item in items)))


def main(argv):
    if len(argv) > 1 and argv[1] == '--records':
        for path in argv[2:]:
            list_records(path)
        return 0
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    out = argv[1] if len(argv) > 1 else os.path.join(root, 'support', 'xls', 'tests', 'fixtures')
    make_all(out)
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
