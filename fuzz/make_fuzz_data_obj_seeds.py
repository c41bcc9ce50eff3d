#!/usr/bin/env python3
"""Writes the seed inputs of fuzz_data_obj: a mode byte, then three values in the variant
stream form (format version, type word, payload): the held value, the positions and the new
values of element changes."""
import os
import struct

VT_EMPTY, VT_I4, VT_BSTR, VT_VARIANT, VT_ARRAY = 0, 3, 8, 12, 0x2000


def value(vt, payload=b""):
    return struct.pack("<IH", 1, vt) + payload


def element(vt, payload=b""):
    return struct.pack("<H", vt) + payload


def i4(n):
    return element(VT_I4, struct.pack("<i", n))


def bstr(text):
    data = text.encode("utf-16-le")
    return element(VT_BSTR, struct.pack("<I", len(data)) + data)


def variant_array(dims, elements):
    """dims: (lower bound, count) from the first dimension to the last."""
    head = struct.pack("<H", len(dims))
    for lb, count in reversed(dims):
        head += struct.pack("<iI", lb, count)
    return value(VT_ARRAY | VT_VARIANT, head + b"".join(elements))


def positions(entries):
    # Elements with the last dimension (the entry) varying fastest.
    cells = [i4(entries[e][f]) for f in range(3) for e in range(len(entries))]
    return variant_array([(0, 3), (0, len(entries))], cells)


def main():
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "fuzz_data_obj")
    os.makedirs(out, exist_ok=True)
    seeds = {
        "changes": bytes([4]) + value(VT_I4, struct.pack("<i", 5))
        + positions([(0, 1, 0), (1, 0, 1), (0, 1, 0)]) + variant_array([(0, 3)], [i4(7), bstr("x"), i4(9)]),
        "table_text": bytes([9]) + variant_array([(0, 2), (0, 2)], [i4(1), i4(2), bstr("a"), bstr("b")])
        + value(VT_I4, struct.pack("<i", 0)) + value(VT_EMPTY),
        "transposed": bytes([6]) + value(VT_EMPTY) + positions([(1, 1, 1)]) + variant_array([(0, 1)], [i4(3)]),
    }
    for name, data in seeds.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
