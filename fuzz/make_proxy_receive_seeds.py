#!/usr/bin/env python3
"""Writes the seed inputs of fuzz_proxy_receive: byte streams as the proxy's TCP connection
carries them (variant stream blobs back to back), each led by the byte that chooses the size of
the writes.

    fuzz/make_proxy_receive_seeds.py

The seeds go to fuzz/corpus/fuzz_proxy_receive/ under fixed names."""
import os
import struct

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FOLDER = os.path.join(ROOT, "fuzz", "corpus", "fuzz_proxy_receive")

VT_I4, VT_BSTR, VT_BOOL, VT_VARIANT, VT_ARRAY = 3, 8, 11, 12, 0x2000


def payload_bstr(text):
    raw = text.encode("utf-16-le")
    return struct.pack("<I", len(raw)) + raw


def blob(vt, payload):
    body = struct.pack("<IH", 1, vt) + payload
    return struct.pack("<I", len(body) + 4) + body


def line(text):
    return blob(VT_BSTR, payload_bstr(text))


def variant_array(elements):
    """A one-dimensional VARIANT array from 0; elements are (vt, payload) pairs."""
    data = struct.pack("<HiI", 1, 0, len(elements))
    for vt, payload in elements:
        data += struct.pack("<H", vt) + payload
    return blob(VT_ARRAY | VT_VARIANT, data)


SEEDS = {
    "ping": b"\xff" + line("1|Ping|0|0"),
    "two_lines_split": b"\x02" + line("1|StartLink|17|M01!COUNTER|2") + line("2|StopLink|17|0"),
    "ack_and_error": b"\x10" + line("5|qStartLink|7|0") + line("8|Error|0|13") + line("0|qOnNewData|0|-2147467259"),
    "connect": b"\x40" + line("1|ConnectToDcs|PC07|Admin"),
    "on_new_data": b"\x20" + variant_array([(VT_BSTR, payload_bstr("2|OnNewData|17|0")),
                                            (VT_I4, struct.pack("<i", 3)),
                                            (VT_BOOL, b"\xff\xff")]),
    "garbage_then_ping": b"\x03" + struct.pack("<I", 14) + b"\x01\x00\x00\x00\x99\x99\x01\x02\x03\x04" + line("3|Ping|0|0"),
    "scalar": b"\x08" + blob(VT_I4, struct.pack("<i", 5)) + line("4|Ping|0|0"),
    "bad_length": b"\x01" + struct.pack("<I", 0xFFFFFFFF),
}


def main():
    os.makedirs(FOLDER, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(FOLDER, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
