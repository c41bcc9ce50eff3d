#!/usr/bin/python3
"""Checks what the collection service wrote on the example line against the line's scenario.

    check_line.py --installation DIR [--rate R] [--start 'YYYY-MM-DD hh:mm:ss'] [--inproc]

DIR stands for drive C after a run of scripts/main-job.sh (C:\\ZarvoDcs with the result files,
C:\\Mira2000\\Runtime with the HMI project). Every expected value is worked out from the HMI
project (the scenario, the variable list, the text table) and from the installation's settings
(ZDcs.ini, global.xls), never from the service's output. One line per check, "ok" or "FAIL" with
the value that differs; exit status 1 when a check fails. Times are checked within 2 s of plant
time whatever the rate: the service's timers follow the plant clock. R, the plant clock's rate of
the run, only widens the wait for the runtime's first ping, whose period is real time.

--inproc: the in-process service ZDcs ("ZDcs.Service.1" inside the HMI runtime) ran instead of
ZDcsExe. One of its rules changes what it writes, and the checks that it touches say so
("[in-process: ...]") and expect the in-process result:
  - no HMI texts: the in-process configuration only checks that the HMI text server is there and
    reads no text from it, so the history header's labels (@dcs.200 ... @dcs.207) are empty;

The service's errors: every error the service lists it also sends to TraceView (trace flag 4,
which main-job.sh sets in DebugLevel), which logs it as an error log line ("E; date; time;
module; function; number; message; ext. message;") in C:\ZarvoDcs\TraceView_N.log. Each error
the scenario does not provoke on purpose (EXPECTED_ERRORS, by number and count) fails the run
with its text. --errors-only checks these alone (the data server's run, which plays no scenario).
"""

import argparse
import configparser
import csv
import datetime
import io
import os
import re
import sys

import xlrd

START = datetime.datetime(2026, 3, 2, 13, 57, 0)   # plant time at the scenario's 0

# Errors the scenario provokes on purpose: error number -> how many the service lists. The
# example line provokes none.
EXPECTED_ERRORS = {}


def sheet_cell(sheet, name, dr=0, dc=0, missing=None):
    """The value of cell name ("B12") moved by dr rows and dc columns; missing outside the sheet."""
    m = re.match(r'([A-Z]+)(\d+)$', name)
    col = 0
    for ch in m.group(1):
        col = col * 26 + ord(ch) - 64
    r, c = int(m.group(2)) - 1 + dr, col - 1 + dc
    return sheet.cell_value(r, c) if r < sheet.nrows and c < sheet.ncols else missing


# ---------------------------------------------------------------------------------------------
# The HMI project
# ---------------------------------------------------------------------------------------------

def read_project(path):
    cp = configparser.ConfigParser(interpolation=None)
    cp.optionxform = str
    cp.read(path, encoding='utf-8')
    folder = os.path.dirname(path)
    p = cp['Project']
    out = {k: os.path.join(folder, p[k]) for k in ('Variables', 'Scenario', 'Texts') if k in p}
    out['Components'] = [c.strip() for c in p.get('Components', '').split(',') if c.strip()]
    out['PingMs'] = int(p.get('PingMs', '5000'))
    return out


def content_lines(path):
    with open(path, encoding='utf-8') as f:
        for n, line in enumerate(f, 1):
            s = line.strip()
            if s and not s.startswith('#'):
                yield n, s


def read_variables(path):
    """name -> list of element values (numbers) or a text."""
    out = {}
    for _, s in content_lines(path):
        head, _, values = s.partition('=')
        parts = head.split()
        name, code = parts[0], int(parts[1])
        count = int(parts[2]) if len(parts) > 2 else 1
        if code == 265:
            out[name] = values.strip()
            continue
        v = [0.0] * count
        for i, x in enumerate(x for x in values.split(',') if x.strip()):
            v[i] = float(x)
        out[name] = v
    return out


def read_texts(path):
    out = {}
    for _, s in content_lines(path):
        lcid, key, _num, text = (s.split(None, 3) + [''])[:4]
        out[(int(lcid), key.lower())] = text.strip()
    return out


def parse_ref(text):
    m = re.match(r'^([^\[]+)(?:\[(\d+)\])?$', text)
    return m.group(1), int(m.group(2) or 0)


def read_scenario(path):
    """The timed rules as (time s, order, actions); 'when' rules are the PLC's answers to the
    service (handshakes) and are left out: the service's writes are not the scenario's."""
    rules = []
    end = None
    for n, s in content_lines(path):
        head, _, body = s.partition(':')
        actions = [a.split() for a in body.split(';') if a.strip()]
        words = head.split()
        if words[0] == 'at':
            times = [float(words[1])]
        elif words[0] == 'every':
            step = float(words[1])
            t0 = float(words[words.index('from') + 1]) if 'from' in words else 0.0
            t1 = float(words[words.index('to') + 1]) if 'to' in words else None
            if t1 is None:
                raise SystemExit('%s:%d: a rule without end cannot be checked' % (path, n))
            times = []
            t = t0
            while t < t1 - 1e-9:
                times.append(round(t, 3))
                t += step
        else:
            continue
        for t in times:
            rules.append((t, n, actions))
            if any(a[0] == 'end' for a in actions):
                end = t if end is None else min(end, t)
    rules.sort(key=lambda r: (r[0], r[1]))
    return rules, end


class Plant:
    """Plays the timed rules and records every change: (time, variable, element, old, new)."""

    def __init__(self, variables, rules, end):
        self.values = {k: (list(v) if isinstance(v, list) else v) for k, v in variables.items()}
        self.changes = []
        for t, _, actions in rules:
            if end is not None and t > end:
                break
            for a in actions:
                if a[0] == 'end':
                    break
                self.act(t, a)

    def get(self, ref):
        name, i = parse_ref(ref)
        return self.values[name][i]

    def put(self, t, ref, value):
        name, i = parse_ref(ref)
        old = self.values[name][i]
        if old != value:
            self.values[name][i] = value
            self.changes.append((t, name, i, old, value))

    def act(self, t, a):
        if a[0] == 'set':
            self.put(t, a[1], float(a[2]))
        elif a[0] == 'add':
            self.put(t, a[1], self.get(a[1]) + float(a[2]))
        elif a[0] in ('setbit', 'clearbit'):
            bits = int(self.get(a[1]))
            mask = 1 << int(a[2])
            self.put(t, a[1], float(bits | mask if a[0] == 'setbit' else bits & ~mask))
        elif a[0] == 'copy':
            self.put(t, a[2], self.get(a[1]))
        else:
            raise SystemExit('unknown action %r' % a[0])

    def of(self, name, i=0, t0=0.0, t1=1e18):
        return [c for c in self.changes if c[1] == name and c[2] == i and t0 <= c[0] < t1]

    def added(self, name, t0, t1, i=0):
        """Sum of the increases of an element in [t0, t1)."""
        return sum(c[4] - c[3] for c in self.of(name, i, t0, t1) if c[4] > c[3])


# ---------------------------------------------------------------------------------------------
# Checks
# ---------------------------------------------------------------------------------------------

class Checks:
    def __init__(self):
        self.failed = 0
        self.count = 0

    def check(self, name, ok, detail=''):
        self.count += 1
        if ok:
            print('ok    %s' % name)
        else:
            self.failed += 1
            print('FAIL  %s%s' % (name, (': ' + detail) if detail else ''))
        return ok

    def equal(self, name, got, want):
        return self.check(name, got == want, 'got %r, expected %r' % (got, want))

    def near(self, name, got, want, tol):
        ok = got is not None and abs(got - want) <= tol
        return self.check(name, ok, 'got %r, expected %r (within %g)' % (got, want, tol))


def seconds_of(text, day):
    """Scenario seconds of a history time text ("hh:mm:ss", perhaps after a date)."""
    m = re.search(r'(\d{1,2}):(\d{2}):(\d{2})\s*$', text.strip())
    if not m:
        return None
    t = datetime.datetime.combine(day, datetime.time(int(m.group(1)), int(m.group(2)), int(m.group(3))))
    return (t - START).total_seconds()


def read_csv(path):
    with open(path, 'rb') as f:
        raw = f.read()
    lines = raw.split(b'\n')
    if lines and lines[-1] == b'':
        lines.pop()
    crlf = all(l.endswith(b'\r') for l in lines)
    rows = list(csv.reader(io.StringIO(raw.decode('cp1252')), delimiter=';'))
    return rows, crlf


def cell(rows, name):
    m = re.match(r'([A-Z])(\d+)$', name)
    r, c = int(m.group(2)) - 1, ord(m.group(1)) - 65
    if r < len(rows) and c < len(rows[r]):
        return rows[r][c].strip()
    return None


def read_service_errors(folder):
    """The error log lines (number, text) in TraceView's logs of folder, oldest log first."""
    errors = []
    names = sorted((n for n in os.listdir(folder) if re.match(r'TraceView_\d+\.log$', n)),
                   key=lambda n: os.path.getmtime(os.path.join(folder, n)))
    for name in names:
        with open(os.path.join(folder, name), encoding='cp1252', errors='replace') as f:
            for line in f:
                fields = [x.strip() for x in line.rstrip('\r\n').split(';')]
                if len(fields) < 8 or fields[0] != 'E':
                    continue
                try:
                    number = int(fields[5], 16) if fields[5].lower().startswith('0x') else int(fields[5])
                except ValueError:
                    number = None
                errors.append((number, '; '.join(fields[1:8])))
    return errors


# The data server's part starts the service without the HMI runtime: when it gets as far as
# finishing the old shift's files before it is ended, it cannot read a machine's cycles for the
# lifetime total (error 57, once a machine). That part provokes it, by running no HMI.
def without_hmi(number, text):
    return number == 57 and 'AddShiftTotals' in text and 'Cycles' in text


def check_service_errors(c, folder, expected, tolerated=lambda number, text: False):
    """Fails for each error beyond what expected (number -> count) allows and tolerated does not
    pass, with its text."""
    logs = [n for n in os.listdir(folder) if re.match(r'TraceView_\d+\.log$', n)]
    if not c.check("the service's errors are readable (TraceView's log in %s)" % folder, bool(logs),
                   'no TraceView_N.log: did the service run with DebugLevel 4?'):
        return
    errors = read_service_errors(folder)
    left = dict(expected)
    unexpected = []
    for number, text in errors:
        if left.get(number, 0) > 0:
            left[number] -= 1
        elif not tolerated(number, text):
            unexpected.append(text)
    missing = {n: k for n, k in left.items() if k}
    c.check('the service lists no unexpected error (%d listed)' % len(errors), not unexpected,
            '%d unexpected:\n      ' % len(unexpected) + '\n      '.join(unexpected))
    if expected:
        c.check('the service lists the errors the scenario provokes', not missing,
                'missing (number: count) %r' % missing)


def xls_date(value):
    try:
        return xlrd.xldate.xldate_as_datetime(value, 0)
    except Exception:
        return None


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument('--installation', required=True)
    ap.add_argument('--rate', type=float, default=1.0)
    ap.add_argument('--start', default='2026-03-02 13:57:00',
                    help="plant time at the scenario's 0 (the run's DCS_CLOCK_START)")
    ap.add_argument('--inproc', action='store_true',
                    help='the in-process service "ZDcs.Service.1" ran inside the HMI runtime')
    ap.add_argument('--errors-only', action='store_true',
                    help="check only the errors the service listed (TraceView's logs)")
    args = ap.parse_args()
    global START
    START = datetime.datetime.strptime(args.start, '%Y-%m-%d %H:%M:%S')
    if args.errors_only:
        c = Checks()
        check_service_errors(c, os.path.join(args.installation, 'ZarvoDcs'), {}, without_hmi)
        print('%d checks, %d failed' % (c.count, c.failed))
        return 1 if c.failed else 0
    tol = 2.0  # plant seconds
    root = args.installation
    dcs = os.path.join(root, 'ZarvoDcs')
    project = read_project(os.path.join(root, 'Mira2000', 'Runtime', 'line.ini'))
    variables = read_variables(project['Variables'])
    texts = read_texts(project['Texts'])
    rules, end = read_scenario(project['Scenario'])
    plant = Plant(variables, rules, end)

    ini = configparser.ConfigParser(interpolation=None, strict=False)
    ini.optionxform = str
    ini.read(os.path.join(dcs, 'ZDcs.ini'), encoding='cp1252')
    general = ini['general']
    lang = int(general['FileLanguage'])
    data_xls = ini['Data_xls']
    visi = ini['VisiWin']
    gx = ini['global_xls']

    # The shift plan of global.xls: the shift at the scenario's start and at its end.
    gbook = xlrd.open_workbook(os.path.join(dcs, 'global.xls'))
    gsheet = gbook.sheet_by_index(0)

    def gcell(name, dr=0, dc=0):
        return sheet_cell(gsheet, name, dr, dc, 0.0)

    def shift_at(moment):
        weekday = (moment.weekday() + 1) % 7          # Sunday 0
        day = datetime.datetime.combine(moment.date(), datetime.time())
        begins = [gcell(gx['ShiftTimes'], weekday, j) or 0.0 for j in range(4)]
        found = None
        for j, b in enumerate(begins):
            start = day + datetime.timedelta(days=b)
            if start <= moment and (found is None or start >= found[1]):
                if j == 0 or b > 0:
                    found = (j, start)
        nxt = [day + datetime.timedelta(days=b) for b in begins if b > 0 and day + datetime.timedelta(days=b) > moment]
        return found[0], found[1], (min(nxt) if nxt else day + datetime.timedelta(days=1, hours=6)), weekday

    end_time = START + datetime.timedelta(seconds=end)
    shift_a = shift_at(START)
    shift_b = shift_at(end_time)
    change = (shift_b[1] - START).total_seconds()      # scenario seconds of the shift change
    shifts = [('Shift.2', shift_a, 0.0, change), ('Shift.1', shift_b, change, end)]

    component = 'ZDcs.Service.1' if args.inproc else 'ZDcsExe.DcsServiceItf.1'
    inproc = args.inproc
    NO_TEXTS = ' [in-process: no HMI texts]'

    def var(key, t):
        return visi[key].replace('$$$', t)

    c = Checks()
    c.check('scenario ends (%s)' % end_time, end is not None)
    check_service_errors(c, dcs, EXPECTED_ERRORS)
    c.check('the project starts %s' % component, component in project['Components'], repr(project['Components']))
    log = os.path.join(root, 'Mira2000', 'Runtime', 'line.log')
    runtime_log = open(log, encoding='utf-8').read() if os.path.exists(log) else ''
    steps = ['Create', 'Advise', 'SVersionInfo', 'SInitServer', 'SStartServer', 'SPing', 'SStopServer',
             'SExitServer', 'Release']
    # The runtime pings on real time: a play shorter than its ping period sees no ping.
    pinged = end is not None and end * 1000.0 / args.rate >= project['PingMs']
    if not pinged:
        steps.remove('SPing')
    for step in steps:
        lines = [l.split('\t') for l in runtime_log.splitlines() if '\t%s\t%s\t' % (component, step) in l]
        c.check('runtime log: %s succeeds' % step, bool(lines) and all(l[3] == '0x00000000' for l in lines),
                '%d lines: %s' % (len(lines), ' | '.join('\t'.join(l) for l in lines)))
    if not inproc:
        c.check('runtime log: ZDcsExe exits', '\t%s\tExit\t0x00000000\t' % component in runtime_log)
    pings = [l.split('\t') for l in runtime_log.splitlines() if '\t%s\tSPing\t' % component in l]
    if pinged:
        c.check('runtime log: the service answers SERVER_ACTIVE to the pings',
                bool(pings) and pings[-1][4].startswith('SERVER_ACTIVE'), repr(pings[-1:]))
    if inproc:
        # The in-process service answers its start at once and is active at the first ping
        # (within 5 s of real time, the runtime's ping period).
        calls = [l.split('\t') for l in runtime_log.splitlines() if '\t%s\t' % component in l]
        states = [(f[2], f[4].split(' ')[0] if len(f) > 4 else '') for f in calls]
        starts = [st for st in states if st[0] in ('SInitServer', 'SStartServer')]
        c.equal('runtime log: SInitServer SERVER_ON_INIT, then SStartServer SERVER_ACTIVE', starts,
                [('SInitServer', 'SERVER_ON_INIT'), ('SStartServer', 'SERVER_ACTIVE')])

        def at(f):
            return datetime.datetime.strptime(f[0], '%Y-%m-%d %H:%M:%S.%f')
        start = [f for f in calls if f[2] == 'SStartServer']
        first = pings[0] if pings else None
        zlog = os.path.join(dcs, 'ZDcs.log')
        ztext = open(zlog, encoding='cp1252', errors='replace').read() if os.path.exists(zlog) else ''
        c.check('C:\\ZarvoDcs\\ZDcs.log holds the start of the service', '*** Start ZDcs ***' in ztext, repr(ztext[:200]))
        if pinged:
            c.check('runtime log: the first ping within 5 s answers SERVER_ACTIVE',
                    bool(start) and first is not None and first[4].startswith('SERVER_ACTIVE') and
                    (at(first) - at(start[0])).total_seconds() <= 5.0 * max(1.0, args.rate) + tol,
                    repr((start[:1], first)))

    # The service must be up before the line runs: its first reset of the production counters
    # (a client write in the runtime's value log) comes before the scenario's first count.
    values = os.path.join(os.path.dirname(log), 'line.values')
    first_count = min((x[0] for x in plant.changes if x[1].endswith('.Counter.Good') and x[4] > x[3]), default=None)
    first_reset = None
    if os.path.exists(values):
        for line in open(values, encoding='utf-8'):
            f = line.rstrip('\n').split('\t')
            if len(f) == 5 and f[1].endswith('.Command.ResetProduction') and f[4] == 'client':
                at = datetime.datetime.strptime(f[0], '%Y-%m-%d %H:%M:%S.%f')
                first_reset = (at - START).total_seconds()
                break
    if first_count is not None and (first_reset is None or first_reset >= first_count):
        c.check('the service resets the production before the line runs (+%.0f s)' % first_count, False,
                'the service started too slowly for the scenario: ' +
                ('no reset at all' if first_reset is None else 'first reset at %+.1f s' % first_reset) +
                '; the counts are not checked')
        print('%d checks, %d failed' % (c.count, c.failed))
        return 1

    machines = [ini['M%02d' % (i + 1)] for i in range(int(general['MachinesCount']))]
    for mi, m in enumerate(machines):
        t = m['Type'] + m.get('TypeAppendix', '')
        for folder, (letter_index, begin, end_of_shift, weekday), t0, t1 in shifts:
            letter = chr(65 + letter_index)
            suffix = '_%02d%02d%02d_%s1' % (begin.day, begin.month, begin.year % 100, letter)
            names = {k: os.path.join(dcs, folder, k + t + suffix + ext) for k, ext in (('D', '.xls'), ('H', '.csv'), ('T', '.csv'))}
            where = '%s %s' % (t, folder)
            present = {k: c.check('%s holds %s' % (where, os.path.basename(p)), os.path.exists(p)) for k, p in names.items()}
            last_shift = folder == 'Shift.1'

            # History file
            line_end_at = None
            if present['H']:
                rows, crlf = read_csv(names['H'])
                c.check('%s history: CR LF line ends' % where, crlf)
                c.check('%s history: 12 header lines' % where, len(rows) >= 12, '%d lines' % len(rows))
                data = rows[12:]
                c.equal('%s history: B9 is the line count' % where, cell(rows, 'B9'), str(len(rows)))
                for n in range(200, 208):
                    c.equal('%s history: A%d%s' % (where, n - 199, NO_TEXTS if inproc else ''),
                            cell(rows, 'A%d' % (n - 199)), '' if inproc else texts.get((lang, '@dcs.%d' % n)))
                day = begin.date()
                kinds = {}
                for r in data:
                    if len(r) > 1:
                        kinds.setdefault(r[1].strip(), []).append(r)
                status_var = var('Status', t)
                a_lines = kinds.get('A', [])
                for (ts, _n, _i, old, new) in plant.of(status_var, 0, t0, t1):
                    hits = [seconds_of(r[0], day) for r in a_lines if r[2].strip() == str(int(new))]
                    best = min(hits, key=lambda h: abs(h - ts)) if hits else None
                    c.near('%s history: A line of status %d at %+.0f s' % (where, new, ts), best, ts, tol)
                if last_shift:
                    # The stand-alone service (ZDcsExe) keeps the HMI text server until its
                    # shutdown event: the shutdown line carries the text "@dcs.101" in the file
                    # language. The in-process service reads no HMI text: no text there.
                    text = '' if inproc else texts.get((lang, '@dcs.101'), '')
                    last = a_lines[-1] if a_lines else None
                    # the line's end: the first A line from the scenario's end on (the HMI's stop
                    # or the service's shutdown) ends the status the line ended in
                    ends = [seconds_of(r[0], day) for r in a_lines if seconds_of(r[0], day) >= t1]
                    line_end_at = min(ends) if ends else None
                    c.check('%s history: ends with the shutdown A line (-1, "%s")%s' % (where, text, NO_TEXTS if inproc else ''),
                            last is not None and last[2].strip() == '-1' and last[3].strip() == text, repr(last))
                else:
                    c.check('%s history: an A line with -1 at the end' % where,
                            any(r[2].strip() == '-1' for r in a_lines[-2:]), repr(a_lines[-2:]))
                # warnings: word w bit b is warning 16 (w - 1) + b + 1
                words = int(m['WarningCounters']) // 16 + (1 if int(m['WarningCounters']) % 16 else 0)
                for w in range(1, words + 1):
                    name = var('Warnings', t).replace('%', str(w))
                    for (ts, _n, _i, old, new) in plant.of(name, 0, t0, t1):
                        for b in range(16):
                            was, now = (int(old) >> b) & 1, (int(new) >> b) & 1
                            if was == now:
                                continue
                            code = '-10' if now else '-20'
                            no = 16 * (w - 1) + b + 1
                            hits = [seconds_of(r[0], day) for r in kinds.get('W', [])
                                    if r[2].strip() == str(no) and r[3].strip() == code]
                            best = min(hits, key=lambda h: abs(h - ts)) if hits else None
                            c.near('%s history: W %d %s at %+.0f s' % (where, no, code, ts), best, ts, tol)
                for k in range(1, int(m['RejectCounters']) + 1):
                    name = var('Rejects', t).replace('%', str(k))
                    want = plant.added(name, t0, t1)
                    got = sum(int(r[3]) for r in kinds.get('D', []) if r[2].strip() == str(k) and r[3].strip().lstrip('-').isdigit())
                    if want or got:
                        c.equal('%s history: D lines of reject %d' % (where, k), got, int(want))
                    times = [seconds_of(r[0], day) for r in kinds.get('D', []) if r[2].strip() == str(k)]
                    late = [x[0] for x in plant.of(name, 0, t0, t1) if x[4] > x[3]
                            and not any(abs(d - x[0]) <= tol for d in times)]
                    if want:
                        c.check('%s history: a D line of reject %d at each reject' % (where, k), not late,
                                'none within %g s of %r' % (tol, late))
                if not last_shift:
                    presets = [x for x in plant.changes if '.Preset.' in x[1] and t0 <= x[0] < t1 and x[1].startswith(t + '.')]
                    p_lines = kinds.get('P', [])
                    c.equal('%s history: P lines' % where, len(p_lines), len(presets))
                    for (ts, _n, _i, old, new) in presets:
                        ok = any(len(r) > 4 and _num(r[3]) == old and _num(r[4]) == new and
                                 abs(seconds_of(r[0], day) - ts) <= tol for r in p_lines)
                        c.check('%s history: P line %g -> %g at %+.0f s' % (where, old, new, ts), ok, repr(p_lines))
                    # service counters reset by bits of ServiceBitmap: a V line with the counter's number
                    bitmap = var('ServiceBitmap', t)
                    want = []
                    for e in range(len(variables[bitmap])):
                        for x in plant.of(bitmap, e, t0, t1):
                            want += [(x[0], 16 * e + b + 1) for b in range(16) if (int(x[4]) & ~int(x[3])) >> b & 1]
                    v_lines = kinds.get('V', [])
                    c.equal('%s history: V lines' % where, len(v_lines), len(want))
                    for ts, no in want:
                        ok = any(r[2].strip() == str(no) and abs(seconds_of(r[0], day) - ts) <= tol for r in v_lines)
                        c.check('%s history: V line of counter %d at %+.0f s' % (where, no, ts), ok, repr(v_lines))
                    # special counters: the PLC copies the count into Counter_old and clears Counter_cur
                    old_var = var('Counter_old', t)
                    want = [(x[0], x[2] + 1, x[4]) for e in range(len(variables[old_var]))
                            for x in plant.of(old_var, e, t0, t1)]
                    c_lines = kinds.get('C', [])
                    c.equal('%s history: C lines' % where, len(c_lines), len(want))
                    for ts, no, value in want:
                        ok = any(r[2].strip() == str(no) and _num(r[3]) == value and
                                 abs(seconds_of(r[0], day) - ts) <= tol for r in c_lines)
                        c.check('%s history: C line of counter %d with %g at %+.0f s' % (where, no, value, ts), ok,
                                repr(c_lines))
                    # the first at the service's first evaluation, then one at every minute
                    u = [seconds_of(r[0], day) for r in kinds.get('U', [])]
                    off = START.second + START.microsecond / 1e6   # the plant minutes in scenario seconds
                    minutes = [60.0 * k - off for k in range(int((u[0] + off) // 60) + 1, int((t1 + off) // 60) + 1)] if u else []
                    c.check('%s history: a U line per minute' % where,
                            len(u) == len(minutes) + 1 and all(abs(a - b) <= tol for a, b in zip(u[1:], minutes)),
                            'lines at %r s, minutes at %r s' % (u, minutes))

            # Trend file
            if present['T']:
                rows, crlf = read_csv(names['T'])
                c.check('%s trend: CR LF line ends' % where, crlf)
                records = [r for r in rows[12:] if len(r) > 3 and r[3].strip() != 'Error' and ',T' not in r[2]]
                data_var = visi['TrendDataBlock'].replace('@', '1').replace('$$$', t)
                K = int(m['TrendBuffer_1'])
                divisor = variables[data_var][2]
                want = []
                for (ts, name, i, old, new) in plant.changes:
                    if name == data_var and t0 <= ts < t1 and 40 <= i < 40 + K:
                        want.append((ts, i - 40, new))
                expected = []
                for ts, p, value in want:
                    hi = plant_value_at(plant, data_var, 40 + K + 2 * p, ts)
                    lo = plant_value_at(plant, data_var, 40 + K + 2 * p + 1, ts)
                    v = value - 65536 if value >= 32768 else value
                    expected.append((int(hi) << 16 | int(lo), v / divisor))
                got = [(int(r[1]), float(r[3])) for r in records]
                c.equal('%s trend: records (stamp, value) in order' % where, got, expected)

            # Shift spreadsheet
            if present['D']:
                book = xlrd.open_workbook(names['D'])
                sh = book.sheet_by_index(0)

                def xv(name, dr=0, dc=0):
                    return sheet_cell(sh, name, dr, dc)

                hdr = data_xls['Header']
                c.equal('%s sheet: Type' % where, str(xv(hdr, 3)).strip(), m['Type'])
                c.equal('%s sheet: SerialNo' % where, str(xv(hdr, 4)).strip(), m['SerialNo'])
                c.equal('%s sheet: shift begin' % where, xls_date(xv(hdr, 7)), begin)
                c.equal('%s sheet: shift end' % where, xls_date(xv(hdr, 7, 1)), end_of_shift)
                target = gcell(gx['TargetMachine%02d' % (mi + 1)], weekday, letter_index)
                c.equal('%s sheet: Target from global.xls' % where, xv(data_xls['Target']), target)
                good = plant.added(var('GoodProd', t), t0, t1)
                bad = plant.added(var('BadProd', t), t0, t1)
                bn = int(general['MaxBrandCount'])
                brand = data_xls['BrandRange']
                c.equal('%s sheet: brand row good' % where, xv(brand, 0, 5), good)
                c.equal('%s sheet: brand row bad' % where, xv(brand, 0, 6), bad)
                c.equal('%s sheet: totals row good' % where, xv(brand, bn, 5), good)
                c.equal('%s sheet: totals row bad' % where, xv(brand, bn, 6), bad)
                rejects = sum(plant.added(var('Rejects', t).replace('%', str(k)), t0, t1)
                              for k in range(1, int(m['RejectCounters']) + 1))
                c.equal('%s sheet: SumRejects' % where, xv(data_xls['SumRejects']), rejects)
                # time in each status the scenario sets. The service starts within the first
                # shift: there the status the shift starts with is left out (its time begins when
                # the service starts); in the last shift it counts from the shift change, and the
                # status the line ends in runs until the line's end in the history.
                ch = plant.of(var('Status', t), 0, t0, t1)
                until = t1
                if last_shift and line_end_at is not None:
                    until = line_end_at
                spent = {}
                if last_shift:
                    first = int(ch[0][3]) if ch else int(plant_value_at(plant, var('Status', t), 0, t0))
                    spent[first] = (ch[0][0] if ch else until) - t0
                for (a, b) in zip(ch, ch[1:] + [(until, None, None, None, None)]):
                    spent[int(a[4])] = spent.get(int(a[4]), 0.0) + (b[0] - a[0])
                if ch and not last_shift:
                    spent.pop(int(ch[0][3]), None)
                for status, secs in sorted(spent.items()):
                    if status < 1:
                        continue
                    got = xv(data_xls['StatusRange'], status - 1)
                    c.near('%s sheet: time in status %d (s)' % (where, status),
                           None if got is None else got * 86400, secs, tol)
                words = int(m['WarningCounters']) // 16 + (1 if int(m['WarningCounters']) % 16 else 0)
                for w in range(1, words + 1):
                    name = var('Warnings', t).replace('%', str(w))
                    on = {}
                    for (ts, _n, _i, old, new) in plant.of(name, 0, t0, t1):
                        for b in range(16):
                            was, now = (int(old) >> b) & 1, (int(new) >> b) & 1
                            if now and not was:
                                on[b] = ts
                            elif was and not now and b in on:
                                secs = ts - on.pop(b)
                                got = xv(data_xls['WarningRange'], 16 * (w - 1) + b)
                                c.near('%s sheet: time of warning %d (s)' % (where, 16 * (w - 1) + b + 1),
                                       None if got is None else got * 86400, secs, tol)
    print('%d checks, %d failed' % (c.count, c.failed))
    return 1 if c.failed else 0


def _num(text):
    try:
        return float(text.strip().replace(',', '.'))
    except ValueError:
        return None


def plant_value_at(plant, name, i, ts):
    """The value an element held at scenario time ts (0 before its first change)."""
    v = 0.0
    for (t, n, e, _old, new) in plant.changes:
        if n == name and e == i and t <= ts:
            v = new
    return v


if __name__ == '__main__':
    sys.exit(main())
