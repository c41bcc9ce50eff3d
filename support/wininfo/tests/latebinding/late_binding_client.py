"""Late binding from another process, as a script does it: creates a StringConversion and a
WinInfo in the process that serves them and calls them by name through IDispatch.

Arguments: the directory of dcscom.py, the COM runtime directory, an INI file to write, a file
whose time to set, the serving process's id and program name. A test window program titled
"Untitled - Notepad" runs beside. Exit code 0 when every check holds; each failed check is
printed.
"""

import configparser
import datetime
import os
import sys
import time

sys.path.insert(0, sys.argv[1])
import dcscom as com  # noqa: E402

RUNTIME, INI, STAMP, HOST_PID, HOST_NAME = sys.argv[2:7]
CLSID_STRINGCONVERSION = "{16C44421-7847-4FE8-BB02-3449123E9FEE}"
CLSID_WININFO = "{01BBE5C9-D729-11D4-9F83-00A0C9E77613}"

failures = []


def check(what, got, want):
    ok = got == want
    print("%s %s: %r" % ("ok  " if ok else "FAIL", what, got) + ("" if ok else " (want %r)" % (want,)))
    if not ok:
        failures.append(what)


def check_error(what, r, scode, text=None):
    check(what + " HRESULT", "0x%08X" % r.hr, "0x%08X" % com.DISP_E_EXCEPTION)
    check(what + " scode", "0x%08X" % (r.excepinfo or {}).get("scode", 0), "0x%08X" % scode)
    if text is not None:
        check(what + " description", (r.excepinfo or {}).get("description"), text)


def conversion():
    conn = com.Connection.to_class(RUNTIME, CLSID_STRINGCONVERSION)
    obj = conn.create_instance()
    check("GetIDsOfNames", obj.get_ids_of_names("getcodepage"), (0, [2]))
    for lcid, cp in ((1049, 1251), (1041, 932), (1031, 1252), (0, 1252)):
        check("GetCodePage(%d)" % lcid, obj.call("GetCodePage", lcid), cp)
    wide = com.ByRef(None)
    check("MultiByteToWideChar length", obj.call("MultiByteToWideChar", 1251, "\xc0\xc1\xc2", wide), 3)
    check("MultiByteToWideChar text", wide.value, "АБВ")
    check("MultiByteToWideChar 0 as 1252", (obj.call("MultiByteToWideChar", 0, "\x80", wide), wide.value), (1, "€"))
    data = com.ByRef(None)
    check("WideCharToMultiByte length", obj.call("WideCharToMultiByte", 1251, "АБВ", data), 3)
    check("WideCharToMultiByte bytes", data.value, "\xc0\xc1\xc2")
    check("WideCharToMultiByte of 12", (obj.call("WideCharToMultiByte", 0, 12, data), data.value), (2, "12"))
    conn.close()


def windows(obj):
    deadline = time.time() + 20
    while True:
        table = obj.call("GetCurrentWndList")
        titles = [table.at(0, i) for i in range(table.dims[1][1])]
        if "Untitled - Notepad" in titles or time.time() > deadline:
            break
        time.sleep(0.05)
    check("GetCurrentWndList dimensions", [count for _, count in table.dims], [3, 1])
    check("GetCurrentWndList title", table.at(0, 0), "Untitled - Notepad")
    check("GetCurrentWndList class", table.at(1, 0), "Notepad")
    check("GetCurrentWndList handle", isinstance(table.at(2, 0), int) and table.at(2, 0) != 0, True)
    check_error("CloseApplication notepad&word", obj.invoke(2, ["notepad&word", 1, 0, 2000]), 0x80040201,
                "Window not found.")
    check_error("CloseApplication ' ab '", obj.invoke(2, [" ab ", 1, table.at(2, 0), 2000]), 0x80040203,
                "The window name has to have at least 3 characters.")
    check("CloseApplication note&pad", obj.call("CloseApplication", "note&pad", 1, 0, 2000), None)
    check("window gone", obj.call("GetCurrentWndList").dims[1][1], 0)


def info():
    conn = com.Connection.to_class(RUNTIME, CLSID_WININFO)
    obj = conn.create_instance()
    check("GetIDsOfNames", obj.get_ids_of_names("SetNewFileTime"), (0, [9]))
    windows(obj)

    check("SetIniSection", obj.call("SetIniSection", "S", INI, "a=1\r\nb=2"), None)
    length = com.ByRef(None)
    check("GetIniSection", obj.call("GetIniSection", "S", INI, length), "a=1\nb=2\n")
    check("GetIniSection length", length.value, 8)
    check("SetIniString", obj.call("SetIniString", "S", "c", INI, "drei"), None)
    check("GetIniString", (obj.call("GetIniString", "S", "c", INI, length), length.value), ("drei", 4))
    check("GetIniString missing", (obj.call("GetIniString", "S", "x", INI, length), length.value), ("", 0))
    parser = configparser.ConfigParser()
    parser.read(INI)
    check("configparser", dict(parser["S"]), {"a": "1", "b": "2", "c": "drei"})

    procs = obj.call("GetProcessList")
    found = [procs.at(0, i) for i in range(procs.dims[1][1]) if procs.at(1, i) == int(HOST_PID)]
    check("GetProcessList host", found, [HOST_NAME])

    # 2024-03-15 13:45:30 local time as an automation date (days since 1899-12-30).
    when = datetime.datetime(2024, 3, 15, 13, 45, 30)
    date = (when - datetime.datetime(1899, 12, 30)).total_seconds() / 86400.0
    check("SetNewFileTime", obj.call("SetNewFileTime", STAMP, com.Variant(com.VT_DATE, date)), None)
    check("file time", time.localtime(os.stat(STAMP).st_mtime)[:6], (2024, 3, 15, 13, 45, 30))
    check_error("SetNewFileTime string", obj.invoke(9, [STAMP, "2024-03-15"]), 0x80070057)
    check_error("SetNewFileTime missing file", obj.invoke(9, [STAMP + ".missing", com.Variant(com.VT_DATE, date)]),
                0x80004005, "The system cannot find the file specified.")
    conn.close()


for part in (conversion, info):
    try:
        part()
    except Exception as e:  # a broken part must not hide the other
        print("FAIL %s: %r" % (part.__name__, e))
        failures.append(part.__name__)

print("%d failed" % len(failures))
sys.exit(1 if failures else 0)
