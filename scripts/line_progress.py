#!/usr/bin/python3
"""What the example line shows on the console while it plays, and its summary at the end.

    line_progress.py follow --installation DIR --out FILE
    line_progress.py summary --installation DIR --checks FILE --errors-dir DIR2 [--play-status N]
                             [--extra TEXT ...]

follow: reads the HMI runtime's console on standard input and copies every line to FILE. The
runtime's progress lines (the project's Progress= variables, every ProgressMs of plant time:
"<time> TAB hmiruntime TAB Progress TAB TAB name=value ...") are printed readable: plant time,
the shift of global.xls's shift plan, and per machine of ZDcs.ini its status (the status names
of its shift sheet template), good and bad counts. It never stops reading: a line it cannot make
readable is printed as it came, so that the runtime's output is never cut off.

summary: the result files (Shift.N folders) and what their names mean, how many errors the
service listed (TraceView's logs in DIR2), and the checker's verdict (the output of
check_line.py in FILE).

DIR stands for drive C (C:\\ZarvoDcs, C:\\Mira2000).
"""

import argparse
import configparser
import datetime
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

KINDS = {'D': 'shift sheet', 'H': 'history', 'T': 'trend'}
SHIFT_LETTERS = 'ABCD'


def read_ini(dcs):
    ini = configparser.ConfigParser(interpolation=None, strict=False)
    ini.optionxform = str
    ini.read(os.path.join(dcs, 'ZDcs.ini'), encoding='cp1252')
    return ini


def machines_of(ini):
    """[(type, topic)] of the machine sections M01, M02, ... in order."""
    out = []
    count = int(ini['general'].get('MachinesCount', '0') or 0)
    for i in range(1, count + 1):
        sec = 'M%02d' % i
        if sec in ini:
            out.append((ini[sec].get('Type', '') + ini[sec].get('TypeAppendix', ''), ini[sec].get('Topic', '')))
    return out


def status_names(dcs, ini, machine):
    """Status number -> name, from the machine's template (its last sheet: the program language's
    texts, beside the names' column of StatusRange); {} when the template cannot be read."""
    try:
        import xlrd
        from check_line import sheet_cell
        path = os.path.join(dcs, 'd%s.xls' % machine)
        if not os.path.exists(path):
            path = os.path.join(dcs, 'D%s.xls' % machine)
        book = xlrd.open_workbook(path)
        sheet = book.sheet_by_index(book.nsheets - 1)
        first = ini['Data_xls']['StatusRange']
        out = {}
        for n in range(1, 33):
            name = str(sheet_cell(sheet, first, n - 1, -1, '') or '').strip()
            if name:
                out[n] = name
        return out
    except Exception:
        return {}


class ShiftPlan:
    """The shift plan of global.xls (ShiftTimes: a row per weekday from Sunday, four begins)."""

    def __init__(self, dcs, ini):
        self.rows = None
        try:
            import xlrd
            from check_line import sheet_cell
            sheet = xlrd.open_workbook(os.path.join(dcs, 'global.xls')).sheet_by_index(0)
            first = ini['global_xls']['ShiftTimes']
            self.rows = [[sheet_cell(sheet, first, d, j, 0.0) or 0.0 for j in range(4)] for d in range(7)]
        except Exception:
            self.rows = None

    def at(self, moment):
        """(letter, begin) of the shift that runs at moment, or None."""
        if not self.rows:
            return None
        found = None
        for back in (0, 1):   # a shift that began the day before runs on past midnight
            day = datetime.datetime.combine(moment.date(), datetime.time()) - datetime.timedelta(days=back)
            weekday = (day.weekday() + 1) % 7
            for j, b in enumerate(self.rows[weekday]):
                if j > 0 and not b:
                    continue
                begin = day + datetime.timedelta(days=b)
                if begin <= moment and (found is None or begin > found[1]):
                    found = (SHIFT_LETTERS[j], begin)
        return found


def follow(args):
    dcs = os.path.join(args.installation, 'ZarvoDcs')
    try:
        ini = read_ini(dcs)
        machines = machines_of(ini)
        visi = ini['VisiWin']
        names = {m: status_names(dcs, ini, m) for m, _ in machines}
        plan = ShiftPlan(dcs, ini)
    except Exception:
        machines, visi, names, plan = [], {}, {}, None

    def readable(time_text, values):
        moment = datetime.datetime.strptime(time_text[:19], '%Y-%m-%d %H:%M:%S')
        shift = plan.at(moment) if plan else None
        head = '%s  shift %s' % (time_text[11:19], '%s (since %s)' % (shift[0], shift[1].strftime('%H:%M'))
                                 if shift else '?')
        parts = []
        for machine, topic in machines:
            def value(key):
                v = values.get(visi.get(key, '').replace('$$$', machine).lower())
                return None if v is None else int(float(v))
            status = value('Status')
            if status is None:
                continue
            parts.append('%s %s: %s, good %s, bad %s' % (
                machine, topic, names.get(machine, {}).get(status, 'status %d' % status),
                value('GoodProd'), value('BadProd')))
        return head + ''.join('  | ' + p for p in parts)

    with open(args.out, 'w', encoding='utf-8') as out:
        for line in sys.stdin:
            out.write(line)
            out.flush()
            fields = line.rstrip('\n').split('\t')
            if len(fields) < 5 or fields[1] != 'hmiruntime' or fields[2] != 'Progress':
                continue
            try:
                values = dict(p.split('=', 1) for p in fields[4].split())
                text = readable(fields[0], {k.lower(): v for k, v in values.items()})
            except Exception:
                text = line.rstrip('\n')
            print('   ' + text, flush=True)
    return 0


def result_files(dcs):
    """{folder: [file names]} of the Shift.N folders."""
    out = {}
    for folder in sorted(os.listdir(dcs)):
        path = os.path.join(dcs, folder)
        if re.match(r'Shift\.\d+$', folder) and os.path.isdir(path):
            out[folder] = sorted(os.listdir(path))
    return out


def describe(name, topics):
    """"shift sheet of machine 700 (Wrapper1), 02.03.2026, shift B, file 1" for D700_020326_B1.xls."""
    m = re.match(r'([DHT])(.+)_(\d\d)(\d\d)(\d\d)_([A-Z])(\d+)(?:-\d+)?\.(\w+)$', name, re.I)
    if not m:
        return ''
    kind, machine, dd, mm, yy, letter, number, ext = m.groups()
    topic = topics.get(machine, '')
    return '%s of machine %s%s, %s.%s.20%s, shift %s, file %s' % (
        KINDS[kind.upper()], machine, ' (%s)' % topic if topic else '', dd, mm, yy, letter, number)


def summary(args):
    dcs = os.path.join(args.installation, 'ZarvoDcs')
    print('== Summary')
    try:
        topics = dict(machines_of(read_ini(dcs)))
    except Exception:
        topics = {}
    files = result_files(dcs)
    print('Result files, in %s (C:\\ZarvoDcs): one folder per shift (Shift.1, Shift.2, ... in turn):' % dcs)
    if not any(files.values()):
        print('   none')
    for folder, names in files.items():
        if not names:
            print('   %s/  (empty)' % folder)
            continue
        for name in names:
            print('   %s/%-22s %s' % (folder, name, describe(name, topics)))
    print('   A name is <kind><machine type>_<date DDMMYY>_<shift letter><file number>: kind D = shift sheet')
    print('   (Excel .xls, a sheet per language), H = history (CSV: a line per status change, reject, ...),')
    print('   T = trend (CSV: the values the machine recorded). Open them with any spreadsheet program, or')
    print('   with python3 and xlrd (xlrd.open_workbook(path)).')

    try:
        from check_line import read_service_errors
        errors = read_service_errors(args.errors_dir) if os.path.isdir(args.errors_dir) else None
    except Exception:
        errors = None
    if errors is None:
        print("Errors the service listed: unknown (no TraceView log in %s)" % args.errors_dir)
    else:
        print('Errors the service listed: %d (TraceView_N.log in %s)' % (len(errors), args.errors_dir))
        for _, text in errors[:5]:
            print('   ' + text)
        if len(errors) > 5:
            print('   ... and %d more' % (len(errors) - 5))

    verdict, failed = None, []
    if args.checks and os.path.exists(args.checks):
        with open(args.checks, encoding='utf-8', errors='replace') as f:
            for line in f:
                if re.match(r'\d+ checks, \d+ failed$', line.strip()):
                    verdict = line.strip()
                elif line.startswith('FAIL'):
                    failed.append(line.rstrip('\n'))
    if args.play_status:
        print('The HMI runtime failed (exit code %d): see %s' % (args.play_status, args.out_hint or 'its log'))
    if verdict is None:
        print('Checker (scripts/check_line.py): did not run to its end')
    else:
        ok = verdict.endswith(' 0 failed')
        print('Checker (scripts/check_line.py, every expected value worked out from the scenario): %s: %s' % (
            verdict, 'the result files are as the scenario makes them' if ok else 'FAILED'))
        for line in failed[:10]:
            print('   ' + line)
        if len(failed) > 10:
            print('   ... and %d more FAIL lines above' % (len(failed) - 10))
    for text in args.extra or []:
        print(text)
    return 0


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest='command', required=True)
    f = sub.add_parser('follow')
    f.add_argument('--installation', required=True)
    f.add_argument('--out', required=True)
    s = sub.add_parser('summary')
    s.add_argument('--installation', required=True)
    s.add_argument('--checks')
    s.add_argument('--errors-dir', required=True)
    s.add_argument('--play-status', type=int, default=0)
    s.add_argument('--out-hint')
    s.add_argument('--extra', action='append')
    args = ap.parse_args()
    return follow(args) if args.command == 'follow' else summary(args)


if __name__ == '__main__':
    sys.exit(main())
