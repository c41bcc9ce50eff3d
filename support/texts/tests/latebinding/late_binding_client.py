"""Late binding from another process, as a script does it: creates a PresetDefs, a VisuTextObj
and an XlsObj in the process that serves them and calls them by name through IDispatch.

Arguments: the directory of dcscom.py, the COM runtime directory, the preset definition
database, the HMI text database and a spreadsheet (support/xls/tests/fixtures/biff8_labels.xls).
Exit code 0 when every check holds; each failed check is printed.
"""

import sys

sys.path.insert(0, sys.argv[1])
import dcscom as com  # noqa: E402

RUNTIME, DEFS, TEXTS, XLS = sys.argv[2:6]
CLSID_PRESETDEFS = "{94197E9D-A694-11D5-A034-00A0C9E77613}"
CLSID_VISUTEXTOBJ = "{2D6974A3-9C55-11D5-A02A-00A0C9E77613}"
CLSID_XLSOBJ = "{08C8BB05-C3A5-11D5-A055-00A0C9E77613}"

failures = []


def check(what, got, want):
    ok = got == want
    print("%s %s: %r" % ("ok  " if ok else "FAIL", what, got) + ("" if ok else " (want %r)" % (want,)))
    if not ok:
        failures.append(what)


def check_error(what, r, hr, arg_err=None, scode=None, text=None):
    check(what + " HRESULT", "0x%08X" % r.hr, "0x%08X" % hr)
    if arg_err is not None:
        check(what + " argument", r.arg_err, arg_err)
    if scode is not None:
        check(what + " scode", "0x%08X" % (r.excepinfo or {}).get("scode", 0), "0x%08X" % scode)
    if text is not None:
        description = (r.excepinfo or {}).get("description") or ""
        check(what + " description", text in description, True)


def presets():
    conn = com.Connection.to_class(RUNTIME, CLSID_PRESETDEFS)
    obj = conn.create_instance()
    check("PresetDefs: GetIDsOfNames", obj.get_ids_of_names("GetPresetsList"), (0, [2]))
    check("PresetDefs: unknown name", obj.get_ids_of_names("NoSuchMethod")[0], com.DISP_E_UNKNOWNNAME)
    check("PresetDefs: Init", obj.call("Init", DEFS, 0), None)
    table = obj.call("GetPresetsList", "710")
    check("PresetDefs: result dimensions", [count for _, count in table.dims], [10, 2])
    check("PresetDefs: positions", [table.at(3, j) for j in range(2)], [0, 200])
    check("PresetDefs: version", obj.call("GetVersion").startswith("1.0.10\n"), True)
    check_error("PresetDefs: wrong type", obj.invoke(1, [DEFS, "on"]), com.DISP_E_TYPEMISMATCH, arg_err=0)
    check_error("PresetDefs: missing", obj.invoke(2, [com.MISSING]), com.DISP_E_PARAMNOTFOUND, arg_err=0)
    check_error("PresetDefs: count", obj.invoke(2, []), com.DISP_E_BADPARAMCOUNT)
    check_error(
        "PresetDefs: unknown machine type",
        obj.invoke(2, ["999"]),
        com.DISP_E_EXCEPTION,
        scode=0x8004020C,
        text="Unknown machine type.",
    )
    conn.close()


def texts():
    conn = com.Connection.to_class(RUNTIME, CLSID_VISUTEXTOBJ)
    obj = conn.create_instance()
    check("VisuTextObj: GetIDsOfNames", obj.get_ids_of_names("gettext"), (0, [2]))
    obj.call("Init", TEXTS)
    check("VisuTextObj: GetText", obj.call("GetText", 1031, "@Shift.Early", 0), "Frühschicht")
    check("VisuTextObj: text to LCID", obj.call("GetText", "1033", "@Shift.Early", 0), "Early shift")
    check_error("VisuTextObj: unknown key", obj.invoke(2, [1031, "@Nothing", 0]), com.DISP_E_EXCEPTION, scode=0x80040209)
    check_error("VisuTextObj: wrong type", obj.invoke(2, ["German", "@Shift.Early", 0]), com.DISP_E_TYPEMISMATCH, arg_err=2)
    check_error("VisuTextObj: missing", obj.invoke(2, [1031, com.MISSING, 0]), com.DISP_E_PARAMNOTFOUND, arg_err=1)
    check_error("VisuTextObj: no member", obj.invoke(42, []), com.DISP_E_MEMBERNOTFOUND)
    conn.close()


def xls():
    conn = com.Connection.to_class(RUNTIME, CLSID_XLSOBJ)
    obj = conn.create_instance()
    check("XlsObj: GetIDsOfNames", obj.get_ids_of_names("readcell"), (0, [5]))
    info = com.ByRef(None)
    r = obj.invoke(obj.dispid("Init"), [XLS, info, 0, 0])
    check("XlsObj: Init", r.hr, com.S_OK)
    check("XlsObj: file info back by reference", isinstance(info.value, com.ObjectRef), True)
    check("XlsObj: ReadCell", obj.call("ReadCell", 0, 0, 1, com.ByRef(info.value)), "Größe")
    check("XlsObj: ReadCell, numbers as text", obj.call("ReadCell", "0", 0.0, 1, info.value), "Größe")
    check_error(
        "XlsObj: table 7",
        obj.invoke(5, [7, 0, 1, com.ByRef(info.value)]),
        com.DISP_E_EXCEPTION,
        scode=0x8004020E,
        text="Table number invalid, no= 7",
    )
    row, column = com.ByRef(0, com.VT_I4), com.ByRef(None)
    check("XlsObj: RefAsRowColumn", obj.call("RefAsRowColumn", "B4", row, column), None)
    check("XlsObj: row and column back", (row.value, column.value), (3, 1))
    check("XlsObj: RefAsString", obj.call("RefAsString", 3, 1), "B4")
    check("XlsObj: State while reading", obj.call("State", flags=com.DISPATCH_PROPERTYGET), 1)
    obj.call("Close")
    check("XlsObj: State closed", obj.call("State", flags=com.DISPATCH_PROPERTYGET), 0)
    table = com.ByRef("old")
    check("XlsObj: GetTableAsVariant", obj.call("GetTableAsVariant", 0, table, info.value), None)
    cells = table.value
    check("XlsObj: table back by reference", cells.at(1, 0) if isinstance(cells, com.SafeArray) else cells, "Größe")
    check_error("XlsObj: wrong type", obj.invoke(5, ["first", 0, 1, info.value]), com.DISP_E_TYPEMISMATCH, arg_err=3)
    check_error("XlsObj: missing", obj.invoke(5, [0, com.MISSING, 1, info.value]), com.DISP_E_PARAMNOTFOUND, arg_err=2)
    check_error("XlsObj: table by value", obj.invoke(14, [0, None, info.value]), com.DISP_E_TYPEMISMATCH, arg_err=1)
    conn.close()


for part in (presets, texts, xls):
    try:
        part()
    except Exception as e:  # a broken part must not hide the others
        print("FAIL %s: %r" % (part.__name__, e))
        failures.append(part.__name__)

print("%d failed" % len(failures))
sys.exit(1 if failures else 0)
