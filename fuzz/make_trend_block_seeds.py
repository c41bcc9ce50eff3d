#!/usr/bin/env python3
"""Writes the seed inputs of fuzz_trend_block: a flags byte (bit 0 long elements, bit 1 program
start, bit 2 shutdown, bit 3 first cycle, bits 4-5 polls after the reset), the read-pointer byte
(low nibble trend 1, high nibble trend 2), the split byte, then the 16-bit elements of trend 1
(ring size 10) and trend 2 (ring size 3), low byte first."""
import os
import struct


def block(ring, read, write, status=3, divisor=1, length=None):
    n = 40 + 3 * ring if length is None else length
    e = [0] * n
    for i, v in ((1, status), (2, divisor), (8, 1), (9, 2), (30, read), (31, write)):
        if i < n:
            e[i] = v
    for k in range(ring):
        if 40 + k < n:
            e[40 + k] = (k * 4099) & 0xFFFF
    return struct.pack("<%iH" % n, *e)


def seed(flags, reads, first, second):
    split = (len(first) * 256 + len(first) + len(second) - 1) // max(1, len(first) + len(second))
    return bytes([flags, reads, min(255, split)]) + first + second


SEEDS = {
    "recording": seed(0x30, 0x08, block(10, 8, 2), block(3, 0, 2)),
    "handshake": seed(0x10, 0x00, block(10, 0, 0), block(3, 0, 0)),
    "short_block": seed(0x30, 0x18, block(10, 8, 2, length=60), block(3, 1, 2)),
    "write_pointer_outside": seed(0x30, 0x08, block(10, 8, 12, status=0), block(3, 0, 7)),
    "status_bits": seed(0x3A, 0x55, block(10, 5, 5, status=0x800F), block(3, 0, 0, divisor=0)),
    "longs_shutdown": seed(0x35, 0x13, block(10, 13, 3, status=0), block(3, 1, 1)),
}

out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "fuzz_trend_block")
os.makedirs(out, exist_ok=True)
for name, data in SEEDS.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
