#!/usr/bin/env python3
"""Writes the seed inputs of the fuzz targets whose inputs are made rather than found:
fuzz_version (program files with a version section, made with the C++ compiler and objcopy),
fuzz_traceview_input, fuzz_error_array, fuzz_std_text_format, dcs_dialogs_format_fuzz and
fuzz_das_push_result.

    fuzz/make_fuzz_seeds.py [target ...]     (default: every target above)

The seeds go to fuzz/corpus/<target>/ under fixed names; the inputs longer runs add there
(scripts/fuzz-long.sh) are left alone."""
import os
import shutil
import struct
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CORPUS = os.path.join(ROOT, "fuzz", "corpus")


def write(target, name, data):
    folder = os.path.join(CORPUS, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data.encode("utf-8") if isinstance(data, str) else data)


# fuzz_version: an object file holding only the version section, in both ELF classes.
VERSION_SOURCES = {
    "short": '.productName = "ZarvoInfo", .productVersion = "1.0.11", .fileVersion = {1, 0, 11, 0}',
    "full": '.productName = "SetupCopy32", .productVersion = "4.2.0", .fileVersion = {4, 2, 0, 17}, '
    '.companyName = "Zarvo", .legalCopyright = "(c) Zarvo", .fileDescription = "Copies the setup", '
    '.comments = "seed"',
}


def version_seeds():
    cxx = os.environ.get("CXX") or shutil.which("c++") or "g++"
    with tempfile.TemporaryDirectory() as tmp:
        for name, fields in VERSION_SOURCES.items():
            src = os.path.join(tmp, name + ".cpp")
            obj = os.path.join(tmp, name + ".o")
            with open(src, "w") as f:
                f.write('#include "platform/win/VersionInfo.h"\nDCS_VERSION_INFO(%s);\n' % fields)
            subprocess.run([cxx, "-std=c++20", "-I", ROOT, "-c", src, "-o", obj], check=True)
            small = os.path.join(tmp, name + ".64")
            subprocess.run(["objcopy", "-j", ".dcs_version", obj, small], check=True)
            with open(small, "rb") as f:
                write("fuzz_version", name + "_elf64", f.read())
            if name == "short":
                narrow = os.path.join(tmp, name + ".32")
                subprocess.run(["objcopy", "-I", "elf64-x86-64", "-O", "elf32-i386", small, narrow], check=True)
                with open(narrow, "rb") as f:
                    write("fuzz_version", name + "_elf32", f.read())
    # Not a program file at all.
    write("fuzz_version", "text", "MZ not a program\n")


def traceview_seeds():
    # Command line, module, function, message, extended text (zero-terminated), then a trace
    # line in UTF-16.
    def seed(cmd, module, function, message, ext, line):
        return b"\0".join(s.encode("utf-8") for s in (cmd, module, function, message, ext)) + b"\0" + \
            line.encode("utf-16-le")
    write("fuzz_traceview_input", "plain",
          seed("TraceView /lines=500 /ColumnWidth=10,25,45,45", "SetupCopy32", "CWork::Fill",
               "File 'a.xls' could not be written", "disk full", "12:00:01 start"))
    write("fuzz_traceview_input", "embedding",
          seed("-Embedding", "ZXls", "Open", "Umsätze für März", "", "Zeile mit Ümlaut\r\nund zweiter"))
    write("fuzz_traceview_input", "usage", seed("/?", "", "", "", "", ""))


def error_array_seeds():
    # Even first byte: a two-column array, cols (1 + b % 3), rows (b % 14), lower bound choice,
    # then elements: a type byte (% 7) and its value.
    def i4(n):
        return bytes([1]) + struct.pack("<i", n)

    def text(s):
        units = s.encode("utf-16-le")
        return bytes([4, len(units) // 2]) + units

    write("fuzz_error_array", "array_2x3",
          bytes([0, 1, 3, 1]) + i4(4711) + text("File not found") + i4(2) + text("Fill") + i4(0) + bytes([6]))
    write("fuzz_error_array", "array_mixed",
          bytes([2, 2, 2, 2]) + i4(17) + bytes([2]) + struct.pack("<d", 1.5) + bytes([3]) +
          struct.pack("<d", 45000.25) + text("Ä") + bytes([5, 1]) + bytes([0]))
    # Odd first byte: a value in the variant stream form (format version, type word, payload).
    stream_dir = os.path.join(CORPUS, "fuzz_variant_stream")
    for name in ("variant_array", "string_ab", "nested"):
        path = os.path.join(stream_dir, name)
        if os.path.exists(path):
            with open(path, "rb") as f:
                write("fuzz_error_array", "stream_" + name, b"\x01" + f.read())


def std_text_seeds():
    write("fuzz_std_text_format", "file_error", "File '%s' could not be read (error %li).")
    write("fuzz_std_text_format", "all_kinds", "%s %d %5.2f %u %p %-10s|%%|%x")
    write("fuzz_std_text_format", "positional", "%2$s, %1$s: %s")
    write("fuzz_std_text_format", "tokens", "a,b-c,,d")


def dialogs_seeds():
    write("dcs_dialogs_format_fuzz", "header", "Name      |Type |Date         |Text\nSetupCopy\n3\n2026-12-17\nok")
    write("dcs_dialogs_format_fuzz", "row_format", "! %-8s| %5s| %s\nZXls\nÄnderung\nlong text " + "x" * 40)
    write("dcs_dialogs_format_fuzz", "umlauts", "Größe|Maß|\nä\nö\nü")


def das_push_result_seeds():
    # A set-up byte (mode, table held, stopped, transposed), then position and value, each as a
    # variant stream (format version, type word, payload).
    def i4(n):
        return struct.pack("<IHi", 1, 3, n)

    stream_dir = os.path.join(CORPUS, "fuzz_variant_stream")
    write("fuzz_das_push_result", "whole_value", bytes([0]) + i4(0) + i4(42))
    write("fuzz_das_push_result", "unchanged_stopped", bytes([8]) + i4(4) + i4(0))
    write("fuzz_das_push_result", "unknown_code", bytes([1]) + i4(7) + i4(0))
    for name in ("variant_array", "i2_2d", "nested"):
        path = os.path.join(stream_dir, name)
        if os.path.exists(path):
            with open(path, "rb") as f:
                stream = f.read()[4:]
            write("fuzz_das_push_result", "changes_" + name, bytes([4 | 16]) + stream + stream)
            write("fuzz_das_push_result", "value_" + name, bytes([1]) + i4(0) + stream)


MAKERS = {
    "fuzz_version": version_seeds,
    "fuzz_traceview_input": traceview_seeds,
    "fuzz_error_array": error_array_seeds,
    "fuzz_std_text_format": std_text_seeds,
    "dcs_dialogs_format_fuzz": dialogs_seeds,
    "fuzz_das_push_result": das_push_result_seeds,
}

if __name__ == "__main__":
    for target in sys.argv[1:] or MAKERS:
        MAKERS[target]()
