#!/usr/bin/python3
"""scripts/main-job.sh deletes and remakes its work folder (DCS_LINE_WORK) only when it made that
folder: a folder with other files is left as it is and the job stops. The build folder holds
stand-in programs that fail at once, so that a job that gets past the work folder stops soon
after (its exit status is not looked at then, only what became of the folder).

    main_job_work_folder_test.py         exit status 0 when every case holds
"""
import os
import shutil
import stat
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
JOB = os.path.join(HERE, '..', '..', 'scripts', 'main-job.sh')
MARK = '.main-job-work'
LEGACY = {'installation/ZarvoDcs/ZDcs.ini': '', 'registry/x': '', 'run/y': '', 'data/z': '', 'hmiruntime.out': ''}

# (case, files in the folder before (None: no folder), refused, files that must be left,
#  files that must be gone)
CASES = [
    ("a folder of the user's: refused, nothing deleted", {'thesis.tex': 'mine'}, True, ['thesis.tex'], []),
    ('the job\'s layout with a file of the user\'s beside it: refused', dict(LEGACY, **{'notes.txt': 'mine'}),
     True, ['notes.txt', 'installation/ZarvoDcs/ZDcs.ini'], []),
    ('a folder with the mark: remade', {MARK: '', 'stale.txt': ''}, False, [MARK], ['stale.txt']),
    ('an earlier run\'s folder without the mark: remade', LEGACY, False, [MARK], ['hmiruntime.out', 'data/z']),
    ('an empty folder: used and marked', {}, False, [MARK], []),
    ('no folder yet: made and marked', None, False, [MARK], []),
]


def fake_build(root):
    """A build folder whose programs exist and fail: the job stops at its first program."""
    bin_dir = os.path.join(root, 'build', 'bin')
    os.makedirs(bin_dir)
    for name in ('setupcopy32', 'dcs-regsvr', 'ZDcsExe', 'hmiruntime', 'TraceView'):
        path = os.path.join(bin_dir, name)
        with open(path, 'w') as f:
            f.write('#!/bin/sh\nexit 3\n')
        os.chmod(path, stat.S_IRWXU)
    return os.path.join(root, 'build')


def run_case(name, files, refused, kept, gone):
    root = tempfile.mkdtemp(prefix='main_job_work_')
    try:
        build = fake_build(root)
        work = os.path.join(root, 'work')
        if files is not None:
            os.makedirs(work)
            for rel, text in files.items():
                os.makedirs(os.path.dirname(os.path.join(work, rel)), exist_ok=True)
                with open(os.path.join(work, rel), 'w') as f:
                    f.write(text)
        env = dict(os.environ, DCS_LINE_WORK=work)
        r = subprocess.run(['bash', JOB, build, '3'], capture_output=True, text=True, timeout=60, env=env)
        out = r.stdout + r.stderr
        problems = []
        said = 'holds files this job did not make' in out
        if refused and (r.returncode == 0 or not said):
            problems.append('not refused (exit status %d)' % r.returncode)
        if not refused and said:
            problems.append('refused')
        problems += ['%s was deleted' % k for k in kept if not os.path.exists(os.path.join(work, k))]
        problems += ['%s is still there' % g for g in gone if os.path.exists(os.path.join(work, g))]
        for p in problems:
            print('FAIL  %s: %s\n%s' % (name, p, out))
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
