#!/usr/bin/python3
"""The HMI project of the example installation as scripts/make_installation.sh lays it out: the
parameter file reads as an INI file with the studio flag, the reject counter flag and the main
picture status of machine 1; the studio project database Mira2000.vws lists its variables in
TpdbStructMembers (read with the sqlite3 program, as the maintenance programs' tests do); the
text file Mira2000.dxt holds the same names; the HMI text database is there beside them.

    hmi_project_fixture_test.py         exit status 0 when every check holds
"""
import configparser
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
MAKE = os.path.join(HERE, '..', '..', 'scripts', 'make_installation.sh')


def main():
    failures = []

    def check(ok, what):
        if not ok:
            failures.append(what)

    with tempfile.TemporaryDirectory(prefix='hmi_project_') as dest:
        subprocess.run(['bash', MAKE, dest], check=True)
        visu = os.path.join(dest, 'Mira2000')

        ini = configparser.ConfigParser()
        read = ini.read(os.path.join(visu, 'Parameter', 'Program.ini'))
        check(len(read) == 1, 'Program.ini read')
        check(ini.get('Project', 'VWStudio', fallback=None) == 'false', 'VWStudio')
        check(ini.get('Project', 'WithRejectCounter', fallback=None) == 'true', 'WithRejectCounter')
        check(ini.get('Machine1', 'DCSMainPictureStatus', fallback='').isdigit(), 'DCSMainPictureStatus')

        vws = os.path.join(visu, 'Program', 'Mira2000.vws')
        out = subprocess.run(['sqlite3', vws, 'SELECT Name FROM TpdbStructMembers ORDER BY ID;'],
                             check=True, capture_output=True, text=True).stdout.split()
        check('700.Machine.Status' in out and '702.Preset.Tiers' in out, 'variables of TpdbStructMembers')

        with open(os.path.join(visu, 'Program', 'Mira2000.dxt'), encoding='utf-8') as f:
            dxt = f.read().split()
        check(dxt == out, 'Mira2000.dxt holds the names of TpdbStructMembers')
        check(os.path.getsize(os.path.join(visu, 'Program', 'Mira2000.mdb')) > 0, 'Mira2000.mdb')

    for f in failures:
        print('FAILED:', f)
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
