#!/usr/bin/python3
"""scripts/line_progress.py: the readable progress lines while the example line plays (shift of
global.xls's plan, per machine status, good and bad counts), every line of the runtime's console
kept in its output file even when a progress line cannot be read, and the summary's reading of
the result files' names. The installation is the example's own (examples/installation/c).

    line_progress_test.py                exit status 0 when every case holds
"""
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, '..', '..', 'scripts', 'line_progress.py')
INSTALLATION = os.path.join(HERE, '..', 'installation', 'c')

VALUES = ('700.Machine.Status=1 700.Counter.Good=120 700.Counter.Bad=3 701.Machine.Status=2 '
          '701.Counter.Good=0 701.Counter.Bad=0')
CONSOLE = ('2026-03-02 13:57:00.014\thmiruntime\tStart\t0x00000000\t\n'
           '2026-03-02 13:59:59.990\thmiruntime\tProgress\t\t' + VALUES + '\n'
           '2026-03-02 14:00:00.010\thmiruntime\tProgress\t\t' + VALUES + '\n'
           '2026-03-02 14:00:10.000\thmiruntime\tProgress\t\tgarbage\n'
           '2026-03-02 14:01:30.117\thmiruntime\tStop (scenario end)\t0x00000000\t\n')


def main():
    root = tempfile.mkdtemp(prefix='line_progress_')
    problems = []
    try:
        out_file = os.path.join(root, 'hmiruntime.out')
        r = subprocess.run(['/usr/bin/python3', SCRIPT, 'follow', '--installation', INSTALLATION, '--out', out_file],
                           input=CONSOLE, capture_output=True, text=True, timeout=60)
        shown = r.stdout.splitlines()
        with open(out_file, encoding='utf-8') as f:
            if f.read() != CONSOLE:
                problems.append('the output file is not the console as it came')
        if r.returncode != 0 or len(shown) != 3:
            problems.append('exit status %d, %d lines shown, expected 3' % (r.returncode, len(shown)))
        else:
            # The shift changes at 14:00 (global.xls); machines of ZDcs.ini with their counts.
            for i, want in ((0, ['13:59:59  shift A (since 06:00)', '700 Wrapper1: ', 'good 120, bad 3',
                                 '701 Cartoner2: ', 'good 0, bad 0']),
                            (1, ['14:00:00  shift B (since 14:00)']),
                            (2, ['garbage'])):
                problems += ['line %d lacks %r: %s' % (i, w, shown[i]) for w in want if w not in shown[i]]
            if '702' in shown[0]:
                problems.append('a machine without values is shown: %s' % shown[0])

        dcs = os.path.join(root, 'c', 'ZarvoDcs')
        shutil.copytree(os.path.join(INSTALLATION, 'ZarvoDcs'), dcs)
        os.makedirs(os.path.join(dcs, 'Shift.1'))
        open(os.path.join(dcs, 'Shift.1', 'H701_020326_B1.csv'), 'w').close()
        r = subprocess.run(['/usr/bin/python3', SCRIPT, 'summary', '--installation', os.path.join(root, 'c'),
                            '--errors-dir', os.path.join(root, 'none')], capture_output=True, text=True, timeout=60)
        for want in ('Shift.1/H701_020326_B1.csv', 'history of machine 701 (Cartoner2), 02.03.2026, shift B, file 1',
                     'Errors the service listed: unknown', 'Checker (scripts/check_line.py): did not run'):
            if want not in r.stdout:
                problems.append('the summary lacks %r:\n%s%s' % (want, r.stdout, r.stderr))
    finally:
        shutil.rmtree(root)
    for p in problems:
        print('FAIL  ' + p)
    if not problems:
        print('ok    progress lines and summary')
    return 1 if problems else 0


if __name__ == '__main__':
    sys.exit(main())
