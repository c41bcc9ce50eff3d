#!/usr/bin/python3
"""Writes an HMI change report for the in-process sink's test, packed with struct only.

Output lines (the test reads them):
  var <name> <type code>        one variable per line; the kernel numbers them 1, 2, ... in order
  text <name> <text>            the kernel's text of a text variable
  report <hex>                  the packed 24-byte change records: id (int32), 4 reserved bytes,
                                then the 16-byte value record: type code (int32), 4 reserved
                                bytes, 8 value bytes
  expect <name> <kind> <value>  the value the sink must store (kind 2 long, 3 text, 4 double)
"""
import struct
import sys

# (name, type code, value bytes of the record (padded to 8), expected kind, expected value)
CASES = [
    ("Text265", 265, b"", 3, "Cola"),  # the record carries no text: read back from the kernel
    ("Float295", 295, struct.pack("<f", 1.5), 4, "1.5"),
    ("Double296", 296, struct.pack("<d", -2.25), 4, "-2.25"),
    ("Bit305", 305, struct.pack("<B", 1), 2, "1"),
    ("Byte306", 306, struct.pack("<B", 200), 2, "200"),
    ("Byte370", 370, struct.pack("<B", 255), 2, "255"),
    ("Int307", 307, struct.pack("<h", -12345), 2, "-12345"),
    ("Word356", 356, struct.pack("<H", 65535), 2, "65535"),
    ("Word371", 371, struct.pack("<H", 40000), 2, "40000"),
    ("Long310", 310, struct.pack("<i", -2000000000), 2, "-2000000000"),
    ("Long357", 357, struct.pack("<i", 123456789), 2, "123456789"),
    ("Long374", 374, struct.pack("<I", 0xFFFFFFFF), 2, "-1"),
]


def record(var_id, type_code, value):
    return struct.pack("<ii", var_id, 0) + struct.pack("<ii", type_code, 0) + value.ljust(8, b"\0")


def main():
    out = sys.stdout
    packed = b""
    for number, (name, type_code, value, _, _) in enumerate(CASES, start=1):
        out.write("var %s %d\n" % (name, type_code))
        packed += record(number, type_code, value)
    out.write("text Text265 Cola\n")
    out.write("report %s\n" % packed.hex())
    for name, _, _, kind, expected in CASES:
        out.write("expect %s %d %s\n" % (name, kind, expected))
    return 0


if __name__ == "__main__":
    sys.exit(main())
