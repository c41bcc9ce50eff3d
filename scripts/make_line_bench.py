#!/usr/bin/python3
"""Lays out a generated line of N machines for the service's cross-process benchmark.

    make_line_bench.py DIR [--machines N] [--setupcopy32 PROGRAM]

DIR stands for drive C. The example installation is laid out there first
(scripts/make_installation.sh), then its line is widened to N machines of the types 700, 701,
... (N at most 100): ZDcs.ini ([Mnn] sections, the global spreadsheet's speed and target tables
of every machine, a save every SAVE_INTERVAL seconds, REJECTS reject counters), global.xls with
those tables, the templates with a cell for every reject counter, and the HMI runtime's project C:\\Mira2000\\Runtime\\bench.ini (variables of
every machine, the texts the service reads, the scenario below). The example line's own files in
examples/installation are not changed.

The scenario, in seconds of the plant clock from its start (START, a Monday shortly before the
14:00 shift change), with a rate of 1:
    0 - RATE_FROM          quiet: the service starts and its ticks run with nothing to do
    RATE_FROM - RATE_TO    every 0.1 s each machine adds to its production counters (which the
                           service reads itself) and to each of its REJECTS reject counters
                           (which the runtime reports to the service)
    BURST                  BURST_ROUNDS additions to every reject counter of every machine at
                           once
    SHIFT                  the shift change to shift B (14:00:00)
    END                    the runtime ends
The PLC side of every handshake (ResetProduction, ResetRejects, TrendReset, TrendRead) answers
as in the example line.
"""

import argparse
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import make_example_installation as ex  # noqa: E402

# The benchmark (bench/bench_line_xproc.cpp) starts the plant clock at START and knows these times.
START = '2026-03-02 13:59:05'
SHIFT = 55            # 14:00:00
RATE_FROM, RATE_TO = 20, 40
BURST = 45
END = 66
SAVE_INTERVAL = 10
TREND_K = ex.TREND_K
REJECTS = 60          # reject counters per machine: the variables the service has reported
SUM_REJECTS = 'F%d' % (ex.REJECT_ROW + REJECTS + 1)
BURST_ROUNDS = 20     # the burst: every reject counter of every machine 20 times at once
ACTIONS_PER_LINE = 100


def machine_types(n):
    return ['%d' % (700 + m) for m in range(n)]


def rate_actions(t):
    """The changes of one machine every 0.1 s of the rate phase: its production counters (which
    the service reads on its own) and every reject counter (which the runtime reports)."""
    out = ['add %s.Counter.%s 1' % (t, v) for v in ('Good', 'Bad', 'Cycles', 'CyclesIntern')]
    out += ['add %s.Reject.Counter%d 1' % (t, i) for i in range(1, REJECTS + 1)]
    return out



def scenario(types):
    out = ['# The PLC side of a generated line of %d machines (make_line_bench.py).' % len(types)]
    for t in types:
        out += ['when %s.Command.ResetProduction becomes 1: set %s.Counter.Good 0; set %s.Counter.Bad 0; '
                'set %s.Counter.Cycles 0; set %s.Command.ResetProduction 0' % (t, t, t, t, t),
                'when %s.Command.ResetRejects becomes 1: %s; set %s.Command.ResetRejects 0' %
                (t, '; '.join('set %s.Reject.Counter%d 0' % (t, i) for i in range(1, REJECTS + 1)), t),
                'when %s.Trend1.Reset becomes 1: set %s.Trend1.Data[30] 0; set %s.Trend1.Data[31] 0; '
                'set %s.Trend1.Data[0] 0; set %s.Trend1.Reset 0' % (t, t, t, t, t)]
        for k in range(1, TREND_K):
            out.append('when %s.Trend1.Read becomes %d: set %s.Trend1.Data[30] %d' % (t, k, t, k))
    for t in types:
        out += ['at 1: set %s.Machine.Status 1; set %s.Machine.Speed 100' % (t, t),
                'every 0.1 from %d to %d: %s' % (RATE_FROM, RATE_TO, '; '.join(rate_actions(t)))]
    burst = ['add %s.Reject.Counter%d 1' % (t, i) for _ in range(BURST_ROUNDS) for t in types
             for i in range(1, REJECTS + 1)]
    for i in range(0, len(burst), ACTIONS_PER_LINE):
        out.append('at %d: %s' % (BURST, '; '.join(burst[i:i + ACTIONS_PER_LINE])))
    out.append('at %d: end' % END)
    return '\n'.join(out) + '\n'


def zdcs_ini(example_text, types):
    """The example's ZDcs.ini with the machines of the generated line."""
    lines = example_text.replace('\r\n', '\n').split('\n')
    out = []
    section = ''
    for line in lines:
        s = line.strip()
        if s.startswith('['):
            section = s
            if section.startswith('[M0'):
                continue
            if section == '[DCS_Copy_01]':
                for m in range(4, len(types) + 1):
                    out += ['SpeedMachine%02d=%s' % (m, ex.cell_name(29 + 10 * (m - 1), 1)),
                            'TargetMachine%02d=%s' % (m, ex.cell_name(29 + 10 * (m - 1), 3))]
        if section.startswith('[M0'):
            continue
        if s.startswith('MachinesCount='):
            line = 'MachinesCount=%d' % len(types)
        elif s.startswith('SaveInterval='):
            line = 'SaveInterval=%d' % SAVE_INTERVAL
        elif s.startswith('SumRejects='):
            line = 'SumRejects=%s' % SUM_REJECTS
        out.append(line)
    while out and not out[-1].strip():
        out.pop()
    for m, t in enumerate(types, 1):
        out += ['', '[M%02d]' % m, 'Type=%s' % t, 'TypeAppendix=', 'Topic=Machine%02d' % m,
                'SerialNo=%s-%04d' % (t, 1000 + m), 'StatusCounters=12', 'WarningCounters=16', 'RejectCounters=%d' % REJECTS,
                'UniversalCounters=4', 'PresetCounters=48', 'Trends=1', 'TrendBuffer_1=%d' % TREND_K, 'SpeedRanges=4']
    return '\r\n'.join(out) + '\r\n'


def generate(root, machines, setupcopy32=None):
    types = machine_types(machines)
    cmd = [os.path.join(HERE, 'make_installation.sh'), root] + ([setupcopy32] if setupcopy32 else [])
    subprocess.run(cmd, check=True)
    dcs = os.path.join(root, 'ZarvoDcs')
    with open(os.path.join(dcs, 'ZDcs.ini'), encoding='utf-8', newline='') as f:
        example = f.read()
    with open(os.path.join(dcs, 'ZDcs.ini'), 'w', encoding='utf-8', newline='') as f:
        f.write(zdcs_ini(example, types))
    # The example's tables for every machine: speed limits and targets of its own.
    ex.LINE_TYPES = tuple(types)
    ex.SPEED_LIMITS = tuple(ex.SPEED_LIMITS[m % 3] for m in range(machines))
    ex.TARGET_BASE = tuple(ex.TARGET_BASE[m % 3] + m for m in range(machines))
    ex.write_global_xls(os.path.join(dcs, 'global.xls'))
    # Reject counters: the parameter file's count (setupcopy32 copies it into ZDcs.ini) and a
    # template with a text and a number cell for each, and their sum below.
    program = os.path.join(root, 'Mira2000', 'Parameter', 'Program.ini')
    with open(program, encoding='utf-8') as f:
        text = f.read()
    with open(program, 'w', encoding='utf-8') as f:
        f.write(text.replace('[Rejects]\nCount=8', '[Rejects]\nCount=%d' % REJECTS))
    inst = ex.example_installation()
    for i in range(REJECTS + 1):
        if i < REJECTS:
            inst.text_cells.add((ex.REJECT_ROW + i, 4))
        inst.number_cells[(ex.REJECT_ROW + i, 5)] = 0.0
    ex.write_template(os.path.join(dcs, 'Templates', 'Template.xls'), inst)
    for name in ('d700.xls', 'd699.xls'):   # setupcopy32 makes every machine type's template anew
        os.remove(os.path.join(dcs, name))
    runtime = os.path.join(root, 'Mira2000', 'Runtime')
    os.makedirs(runtime, exist_ok=True)
    variables = ex.line_variables() + ''.join('%s.Reject.Counter%d 310\n' % (t, i) for t in types
                                              for i in range(9, REJECTS + 1))
    files = {'bench.vwl': variables, 'bench.vwt': ex.line_texts(), 'bench.vws': scenario(types),
             'bench.ini': '[Project]\nVariables=bench.vwl\nScenario=bench.vws\nTexts=bench.vwt\n'
                          'Components=ZDcsExe.DcsServiceItf.1\nPingMs=5000\nLog=bench.log\n'}
    for name, text in files.items():
        with open(os.path.join(runtime, name), 'w', encoding='utf-8', newline='\n') as f:
            f.write(text)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument('dir')
    ap.add_argument('--machines', type=int, default=10)
    ap.add_argument('--setupcopy32')
    args = ap.parse_args()
    if not 1 <= args.machines <= 100:
        ap.error('--machines: 1 to 100')
    generate(args.dir, args.machines, args.setupcopy32)
    return 0


if __name__ == '__main__':
    sys.exit(main())
