#!/usr/bin/env python3
"""Writes a sample ESP32-S3 application image of about SIZE bytes, for the demo.

An image the tool recognises, with made-up contents: the 24-byte header (chip id 9,
SHA-256 appended), four segments of pseudo-random bytes (flash-mapped data starting
with the application descriptor, data RAM, instruction RAM, flash-mapped code on its
place in a 64 KiB page), the zero padding, the checksum and the SHA-256. SIZE is at
least 65,632; a multiple of 16 is met exactly. No device can run it.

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


PAGE = 0x10000
MIN_SIZE = PAGE + 0x20 + 64  # the code's page, its place there, the end of the image


def image(size):
    rng = random.Random(12345)
    ram_data, ram_code = rng.randbytes(16 * 1024), rng.randbytes(32 * 1024)
    # The code's data starts where 0x42000020 sits in a 64 KiB page, about halfway; the
    # flash-mapped data before it fills the room. Every length is a multiple of 4.
    code_at = max(1, size // 2 // PAGE) * PAGE + 0x20
    first_length = code_at - 24 - 4 * 8 - len(ram_data) - len(ram_code)
    code_length = (size - 33 - code_at) & ~3
    segments = [(0x3C000020, descriptor() + rng.randbytes(first_length - 256)),
                (0x3FC92B00, ram_data), (0x40374000, ram_code),
                (0x42000020, rng.randbytes(code_length))]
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
    if len(sys.argv) != 3 or not sys.argv[1].isdigit() or int(sys.argv[1]) < MIN_SIZE:
        sys.exit(__doc__)
    with open(sys.argv[2], "wb") as output:
        output.write(image(int(sys.argv[1])))
