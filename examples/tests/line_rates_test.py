#!/usr/bin/python3
"""A plant day replays at any rate with the same results: a short line across the 14:00 shift
change (39 plant seconds from 13:59:39, the example installation's handshakes and a few counts,
rejects, status changes and warnings in each shift) is played by scripts/main-job.sh in real time
and twenty times as fast, side by side. Each run must pass the line checker; then the result files
of both (shift sheets, histories, trends) must agree cell by cell and line by line, with times
within 2 plant seconds.

What the service does on its own costs real time, which a fast clock turns into plant seconds:
its start, its work at the shift change (the files) and its stop. The line rests meanwhile, and
the moments the service stamps within such work stand for each other in both runs (its start: from
its first line to its first evaluation; the shift change: from the shift's begin to the start of
its brand rows; the stop: from the line's end to the shutdown line); a span of time may differ by
as much as that work's end moved. What the HMI's stop brings after the line's end (a status line
of its own, its status row) is left out: a tick may or may not fall in between.

    line_rates_test.py BUILD WORK [--compare-only]
                                    exit status 0 when both runs pass and their files agree
"""
import configparser
import csv
import datetime
import io
import os
import re
import subprocess
import sys

import xlrd

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, '..', '..'))
JOB = os.path.join(ROOT, 'scripts', 'main-job.sh')
PROJECT_SCENARIO = os.path.join(ROOT, 'examples', 'installation', 'c', 'Mira2000', 'Runtime', 'line.vws')
START = datetime.datetime(2026, 3, 2, 13, 59, 39)
CHANGE_S = 21  # the shift change (14:00:00), plant seconds after START
END_S = 39  # the scenario's end, plant seconds after START
RATES = (1, 20)
TOLERANCE_S = 2.0  # plant seconds
HEADER_LINES = 12  # of a history file


def short_scenario():
    """The project's handshakes (the service asks, the PLC answers) and a short line."""
    lines = ['# A short line across the 14:00 shift change, from %s.' % START]
    with open(PROJECT_SCENARIO, encoding='utf-8') as f:
        lines += [l.rstrip('\n') for l in f if l.startswith('when ')]
    # Events lie 2 plant seconds apart or more: the service takes the runtime's change reports,
    # the last value of each variable, at most every 50 ms of real time (a plant second at rate
    # 20: a pause that lets its thread catch up, not a timer). The line rests while the service
    # starts and while it changes the shift: that work takes real time (half a second for the
    # shift change's files), some plant seconds at rate 20.
    for m in ('700', '701', '702'):
        lines += [
            # shift A, once the service is up
            'at 12: set %s.Machine.Status 1; set %s.Machine.Speed 100' % (m, m),
            'every 1 from 12 to 17: add %s.Counter.Good 3; add %s.Counter.Cycles 3' % (m, m),
            'every 3 from 13 to 17: add %s.Counter.Bad 1; add %s.Counter.Cycles 1; add %s.Reject.Counter1 1' % (m, m, m),
            'at 13: setbit %s.Alarm.Warnings1 0' % m,
            'at 15: set %s.Machine.Status 3; set %s.Machine.Speed 0' % (m, m),
            'at 16: clearbit %s.Alarm.Warnings1 0' % m,
            'at 18: set %s.Machine.Status 2' % m,
            # the shift change at 21 (14:00:00); shift B once the service's new shift is open
            'at 33: set %s.Machine.Status 1; set %s.Machine.Speed 100' % (m, m),
            'every 1 from 33 to 37: add %s.Counter.Good 3; add %s.Counter.Cycles 3' % (m, m),
            'every 3 from 34 to 37: add %s.Counter.Bad 1; add %s.Counter.Cycles 1; add %s.Reject.Counter1 1' % (m, m, m),
            'at 34: setbit %s.Alarm.Warnings1 1' % m,
            'at 37: clearbit %s.Alarm.Warnings1 1; set %s.Machine.Status 2; set %s.Machine.Speed 0' % (m, m, m),
        ]
    lines.append('at %d: end' % END_S)
    return '\n'.join(lines) + '\n'


def result_files(work):
    """C:\\ZarvoDcs of a run and its result files (Shift.N folders), relative to it."""
    base = os.path.join(work, 'installation', 'ZarvoDcs')
    found = []
    for folder in sorted(os.listdir(base)):
        if folder.startswith('Shift.') and os.path.isdir(os.path.join(base, folder)):
            found += [os.path.join(folder, n) for n in sorted(os.listdir(os.path.join(base, folder)))]
    return base, found


TIME = re.compile(r'^(\d{1,2}):(\d{2}):(\d{2})$')


def as_seconds(text):
    """Seconds of the day of a "hh:mm:ss" text, or None."""
    m = TIME.match(text.strip())
    return int(m.group(1)) * 3600 + int(m.group(2)) * 60 + int(m.group(3)) if m else None


def cell_address(name):
    """Row and column (from 0) of a cell name such as "B20"."""
    m = re.match(r'^([A-Z]+)(\d+)$', name.strip().upper())
    col = 0
    for ch in m.group(1):
        col = col * 26 + ord(ch) - 64
    return int(m.group(2)) - 1, col - 1


def history_lines(path):
    with open(path, 'rb') as f:
        return list(csv.reader(io.StringIO(f.read().decode('cp1252')), delimiter=';'))


class Shift:
    """What the comparison of one shift's files allows: the service's own work in both runs (for
    each run the span of seconds of the day it took: a time stamped within it in one run stands
    for one stamped within it in the other), the slack of a span of time, and, in the last shift,
    what the HMI's stop brings after the line's end."""

    def __init__(self, work, last, after_end_status=None):
        self.work = [w for w in work if None not in w[0] and None not in w[1]]
        self.span_slack = max([max(abs(b[0] - a[0]), abs(b[1] - a[1])) for a, b in self.work] + [0])
        self.last = last
        self.after_end_status = after_end_status  # statuses the HMI's stop set (last shift)

    def same_time(self, sa, sb):
        return abs(sa - sb) <= TOLERANCE_S or any(a[0] - 1 <= sa <= a[1] + 1 and b[0] - 1 <= sb <= b[1] + 1
                                                  for a, b in self.work)

    def same_span(self, da, db):
        return abs(da - db) <= TOLERANCE_S + self.span_slack

    def same_field(self, a, b):
        if a.strip() == b.strip():
            return True
        sa, sb = as_seconds(a), as_seconds(b)
        return sa is not None and sb is not None and self.same_time(sa, sb)


SCENARIO_STATUSES = {'1', '2', '3'}


def after_the_end(row, end):
    """A line of the status the HMI's stop brings, from the line's end on (a status the scenario
    never sets; not the shutdown's -1)."""
    t = as_seconds(row[0]) if row else None
    return (t is not None and t >= end - TOLERANCE_S and len(row) > 2 and row[1] == 'A' and
            row[2].strip() not in SCENARIO_STATUSES | {'-1'})


def compare_csv(path_a, path_b, shift, end):
    """The header line by line; the event lines as sets: each line of one file matches a line of
    the other with the same fields and its time within the tolerance (events a second apart may
    come in either order). The header's line count goes without the lines left out."""
    ra, rb = history_lines(path_a), history_lines(path_b)
    if shift.last and os.path.basename(path_a).startswith('H'):
        ra, rb = ([r for r in rows if not after_the_end(r, end)] for rows in (ra, rb))
        for rows, path in ((ra, path_a), (rb, path_b)):
            dropped = len(history_lines(path)) - len(rows)
            if len(rows) > 8 and len(rows[8]) > 1 and rows[8][1].strip().isdigit():
                rows[8] = rows[8][:1] + [str(int(rows[8][1]) - dropped)] + rows[8][2:]
    if len(ra) != len(rb):
        return ['%d lines against %d' % (len(ra), len(rb))]
    out = []
    for n, (la, lb) in enumerate(zip(ra[:HEADER_LINES], rb[:HEADER_LINES]), 1):
        if len(la) != len(lb) or not all(shift.same_field(a, b) for a, b in zip(la, lb)):
            out.append('line %d: %r against %r' % (n, ';'.join(la), ';'.join(lb)))
    left = list(rb[HEADER_LINES:])
    for la in ra[HEADER_LINES:]:
        fits = [i for i, lb in enumerate(left)
                if len(lb) == len(la) and all(shift.same_field(a, b) for a, b in zip(la, lb))]
        if not fits:
            out.append('no line alike for %r' % ';'.join(la))
            continue
        ta = (as_seconds(la[0]) or 0) if la else 0
        fits.sort(key=lambda i: abs((as_seconds(left[i][0]) or 0) - ta))
        del left[fits[0]]
    out += ['no line alike for %r (second run)' % ';'.join(lb) for lb in left]
    return out


def compare_xls(path_a, path_b, shift, skip_rows):
    ba, bb = xlrd.open_workbook(path_a), xlrd.open_workbook(path_b)
    if ba.sheet_names() != bb.sheet_names():
        return ['sheets %r against %r' % (ba.sheet_names(), bb.sheet_names())]
    out = []
    for sa, sb in zip(ba.sheets(), bb.sheets()):
        for r in range(max(sa.nrows, sb.nrows)):
            if r in skip_rows:
                continue
            for c in range(max(sa.ncols, sb.ncols)):
                va = sa.cell_value(r, c) if r < sa.nrows and c < sa.ncols else ''
                vb = sb.cell_value(r, c) if r < sb.nrows and c < sb.ncols else ''
                if va == vb:
                    continue
                if isinstance(va, float) and isinstance(vb, float):
                    # a date and time (days since 1899), or a span of time (days)
                    if va > 1 and vb > 1 and shift.same_time((va * 86400) % 86400, (vb * 86400) % 86400):
                        continue
                    if va < 1 and vb < 1 and shift.same_span(va * 86400, vb * 86400):
                        continue
                if isinstance(va, str) and isinstance(vb, str) and shift.same_field(va, vb):
                    continue
                out.append('%s!%s: %r against %r' % (sa.name, xlrd.cellname(r, c), va, vb))
    return out


def brand_start(sheet_path, brand_row):
    """Seconds of the day at which the brand row of a shift sheet starts (its third cell)."""
    v = xlrd.open_workbook(sheet_path).sheet_by_index(0).cell_value(*brand_row)
    return round((v * 86400) % 86400) if isinstance(v, float) else None


def play(build, work):
    scenario = os.path.join(work, 'short-line.vws')
    with open(scenario, 'w', encoding='utf-8') as f:
        f.write(short_scenario())
    runs = {}
    for rate in RATES:
        env = dict(os.environ, DCS_LINE_WORK=os.path.join(work, 'rate%d' % rate), DCS_LINE_SCENARIO=scenario,
                   DCS_LINE_START=START.strftime('%Y-%m-%d %H:%M:%S'), DCS_LINE_ZTCP='0')
        log = open(os.path.join(work, 'rate%d.log' % rate), 'w')
        runs[rate] = (subprocess.Popen([JOB, build, str(rate)], env=env, stdout=log, stderr=subprocess.STDOUT), log)
    failed = 0
    for rate, (proc, log) in runs.items():
        proc.wait()
        log.close()
        ok = proc.returncode == 0
        print('%s  the line at rate %d passes its checks (%s)' % ('ok   ' if ok else 'FAIL ', rate, log.name))
        if not ok:
            failed += 1
            with open(log.name, encoding='utf-8', errors='replace') as f:
                print(''.join(l for l in f if l.startswith('FAIL') or 'main job' in l), end='')
    return failed == 0


def compare(work):
    (base_a, files_a), (base_b, files_b) = (result_files(os.path.join(work, 'rate%d' % r)) for r in RATES)
    if files_a != files_b or not any(n.startswith('Shift.1/') for n in files_a) or \
            not any(n.startswith('Shift.2/') for n in files_a):
        print('FAIL  the same result files in Shift.1 and Shift.2: %r against %r' % (files_a, files_b))
        return False
    ini = configparser.ConfigParser(interpolation=None, strict=False)
    ini.optionxform = str
    ini.read(os.path.join(base_a, 'ZDcs.ini'), encoding='cp1252')
    status_row, status_col = cell_address(ini['Data_xls']['StatusRange'])
    brand_row, brand_col = cell_address(ini['Data_xls']['BrandRange'])
    end = as_seconds((START + datetime.timedelta(seconds=END_S)).strftime('%H:%M:%S'))

    # Shift.2 holds the shift the service started in, Shift.1 the one the line ended in.
    def histories(base, folder):
        return [history_lines(os.path.join(base, n)) for n in files_a if n.startswith(folder + '/H')]
    first_a, first_b = histories(base_a, 'Shift.2'), histories(base_b, 'Shift.2')
    last_a, last_b = histories(base_a, 'Shift.1'), histories(base_b, 'Shift.1')
    def times(rows, kind, status=None):
        return [as_seconds(r[0]) for r in rows[HEADER_LINES:]
                if len(r) > 2 and r[1] == kind and (status is None or r[2].strip() == status)]

    # the service's start: from its first line (the A line of its start) to its first evaluation
    # (the first U line) or the start of the brand row, whichever comes later, over all machines
    def brand_starts(base, folder):
        return [brand_start(os.path.join(base, n), (brand_row, brand_col + 2))
                for n in files_a if n.startswith(folder + '/D')]
    started = tuple((min(min(times(h, 'A') or [None]) for h in hs),
                     max(max(times(h, 'U')[:1] + brand_starts(b, 'Shift.2')) for h in hs))
                    for hs, b in ((first_a, base_a), (first_b, base_b)))
    # the shift change: from the shift's begin to the start of its brand rows
    change = as_seconds((START + datetime.timedelta(seconds=CHANGE_S)).strftime('%H:%M:%S'))
    opened = tuple((change, max(brand_starts(b, 'Shift.1'))) for b in (base_a, base_b))
    # the end: from the line's end to the last shutdown line
    ended = tuple((end, max(max(times(h, 'A', '-1') or [end]) for h in hs)) for hs in (last_a, last_b))
    stopped = {int(r[2]) for hs in (last_a, last_b) for h in hs for r in h if after_the_end(r, end)}
    print('      the service started in %r, changed the shift in %r and ended in %r (seconds of the day,'
          ' rates %d and %d); the HMI\'s stop brought status %s'
          % (started, opened, ended, RATES[0], RATES[1], sorted(stopped) or 'none'))
    failed = 0
    for name in files_a:
        folder = name.split('/')[0]
        if folder == 'Shift.2':
            shift = Shift([started], last=False)
        elif folder == 'Shift.1':
            shift = Shift([opened, ended], last=True, after_end_status=stopped)
        else:
            shift = Shift([], last=False)
        pa, pb = os.path.join(base_a, name), os.path.join(base_b, name)
        if name.endswith('.xls'):
            skip = {status_row + s - 1 for s in (shift.after_end_status or ())}
            diffs = compare_xls(pa, pb, shift, skip)
        elif name.endswith('.csv'):
            diffs = compare_csv(pa, pb, shift, end)
        else:
            continue
        print('%s  %s alike at rates %d and %d' % ('ok   ' if not diffs else 'FAIL ', name, RATES[0], RATES[1]))
        for d in diffs[:20]:
            print('      ' + d)
        failed += 1 if diffs else 0
    return failed == 0


def main():
    args = [a for a in sys.argv[1:] if a != '--compare-only']
    if len(args) != 2:
        print(__doc__)
        return 2
    build, work = args[0], os.path.abspath(args[1])
    os.makedirs(work, exist_ok=True)
    if '--compare-only' not in sys.argv and not play(build, work):
        return 1
    return 0 if compare(work) else 1


if __name__ == '__main__':
    sys.exit(main())
