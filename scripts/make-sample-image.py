#!/usr/bin/env python3
"""Writes a sample ESP32-S3 application image of about SIZE bytes, for the demo.

An image the tool recognises, with made-up contents: the 24-byte header (chip id 9,
SHA-256 appended), three segments of pseudo-random bytes with the application
descriptor at the start of the first, the zero padding, the checksum and the SHA-256.
No device can run it.

    make-sample-image.py SIZE OUTPUT
"""

import hashlib
import random
import struct
import sys


def descriptor():
    def text(value, length):
        return value.encode().ljust(length, b"\0")

    return (struct.pack("<II8x", 0xABCD5432, 1) + text("1.0.0", 32) + text("demo-synth", 32)
            + text("10:20:30", 16) + text("Dec 16 2026", 16) + text("v5.2.1", 32)
            + bytes(256 - 144))


def image(size):
    rng = random.Random(12345)
    data_length = max(size - 24 - 3 * 8 - 16 - 32, 3 * 1024)
    first = descriptor() + rng.randbytes(data_length // 2 - 256)
    segments = [(0x3C000020, first), (0x3FC92B00, rng.randbytes(data_length // 8)),
                (0x42000020, rng.randbytes(data_length - len(first) - data_length // 8))]
    # Magic, segment count, flash mode, speed and size, entry address, write-protect pin,
    # drive bytes, chip id, revisions, reserved, hash appended.
    out = bytearray(struct.pack("<BBBBIB3sHBHH4sB", 0xE9, len(segments), 2, 0x2F, 0x40375A88,
                                0xEE, bytes(3), 9, 0, 0, 0xFFFF, bytes(4), 1))
    checksum = 0xEF
    for address, data in segments:
        out += struct.pack("<II", address, len(data)) + data
        for byte in data:
            checksum ^= byte
    out += bytes(15 - len(out) % 16) + bytes([checksum])
    return bytes(out) + hashlib.sha256(out).digest()


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    with open(sys.argv[2], "wb") as output:
        output.write(image(int(sys.argv[1])))
