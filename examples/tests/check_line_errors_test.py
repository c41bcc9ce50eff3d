#!/usr/bin/python3
"""scripts/check_line.py fails a run on each error the service listed that the scenario does not
provoke, with its text. The fixture is TraceView's log of a real line run whose ZDcs.ini had a
broken cell address ([Data_xls] SumRejects=F640, below the last row of the templates): its first
trace lines and the first two of its 132 errors.

    check_line_errors_test.py            exit status 0 when every case holds
"""
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
CHECKER = os.path.join(HERE, '..', '..', 'scripts', 'check_line.py')
with open(os.path.join(HERE, 'fixtures', 'broken_cell_TraceView_1.log'), encoding='ascii') as f:
    BROKEN = f.read()
CLEAN = ''.join(l for l in BROKEN.splitlines(True) if not l.startswith('E;'))
WITHOUT_HMI = ''.join('E; 18:12:2026; 07:12:46.735; ZDcs; CServiceCounterObj::AddShiftTotals; 57; Value missing.; '
                      'Cycles: %s.Counter.Cycles\n' % m for m in ('700', '701', '702'))
OTHER_57 = 'E; 18:12:2026; 07:12:47.001; ZDcs; CStatusDataObj::EvalStatus; 57; Value missing.; Status: 700.Status\n'

# (case, {log file name: text}, expected exit status, texts the output must hold)
CASES = [
    ('trace lines only', {'TraceView_1.log': CLEAN}, 0, ['ok    the service lists no unexpected error (0 listed)']),
    ('errors of a broken cell address', {'TraceView_1.log': BROKEN}, 1,
     ['FAIL  the service lists no unexpected error (2 listed): 2 unexpected',
      '13:57:06.477; ZDcs; CXls::IsNumber; 60; Brand change could not be processed.',
      'Row number invalid. Row= 639']),
    ('an error in an older rotated log counts too', {'TraceView_1.log': CLEAN, 'TraceView_3.log': BROKEN}, 1,
     ['(2 listed)']),
    ('no TraceView log: the errors cannot be read', {}, 1, ["FAIL  the service's errors are readable"]),
    # The data server's part runs the service without an HMI: its cycles cannot be read for the
    # lifetime total (tolerated); any other error 57 still fails.
    ('cycles unread without the HMI', {'TraceView_1.log': CLEAN + WITHOUT_HMI}, 0, ['(3 listed)']),
    ('another error 57', {'TraceView_1.log': CLEAN + WITHOUT_HMI + OTHER_57}, 1, ['1 unexpected', 'Status: 700.Status']),
]


def run_case(name, logs, want_status, want_texts):
    root = tempfile.mkdtemp(prefix='check_line_errors_')
    try:
        dcs = os.path.join(root, 'ZarvoDcs')
        os.makedirs(dcs)
        for file_name, text in logs.items():
            with open(os.path.join(dcs, file_name), 'w', encoding='cp1252', newline='\r\n') as f:
                f.write(text)
        r = subprocess.run(['/usr/bin/python3', CHECKER, '--installation', root, '--errors-only'],
                           capture_output=True, text=True, timeout=60)
        problems = []
        if r.returncode != want_status:
            problems.append('exit status %d, expected %d' % (r.returncode, want_status))
        problems += ['output lacks %r' % t for t in want_texts if t not in r.stdout]
        for p in problems:
            print('FAIL  %s: %s\n%s%s' % (name, p, r.stdout, r.stderr))
        if not problems:
            print('ok    %s' % name)
        return not problems
    finally:
        shutil.rmtree(root)


def main():
    results = [run_case(*case) for case in CASES]
    return 0 if all(results) else 1


if __name__ == '__main__':
    sys.exit(main())
