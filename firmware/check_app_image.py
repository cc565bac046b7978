#!/usr/bin/env python3
"""Checks an ESP32-S3 application image and prints the line the tool would print.

The build runs it on the support image it embeds, and the page's build on a firmware
that a single-file page carries (web/publish.py imports it), so that a wrong file is
noticed at configure time, on any host and for any target. It makes the same checks in
the same order as app_image.cpp and must stay in step with it (firmware_script_test
compares the two on the table of broken images).

    check_app_image.py IMAGE
Prints "IMAGE: ESP32-S3 application ..." and exits with 0 for a good image, prints
"IMAGE: not an ESP32-S3 application image: <problem>" and exits with 1 otherwise,
exits with 2 when the file cannot be read.
"""

import hashlib
import sys

IMAGE_MAGIC = 0xE9
HEADER_LENGTH = 24
MAX_SEGMENTS = 16
SEGMENT_HEADER_LENGTH = 8
CHECKSUM_SEED = 0xEF
DIGEST_LENGTH = 32
ESP32S3_CHIP_ID = 9
DESCRIPTOR_MAGIC = 0xABCD5432
DESCRIPTOR_LENGTH = 256
# The second-stage loader's view of a segment, by its load address: [first, end) ranges.
FLASH_MAPPED = [(0x3C000000, 0x3D000000), (0x42000000, 0x44000000)]
LOWEST_LOADED = 0x10000000
RAM = [(0x3FC88000, 0x3FD00000), (0x40370000, 0x403E0000), (0x600FE000, 0x60100000),
       (0x50000000, 0x50002000)]
CACHE_PAGE = 0x10000
# (offset, length) of the descriptor's texts
VERSION, PROJECT, TIME, DATE, IDF_VERSION = (16, 32), (48, 32), (80, 16), (96, 16), (112, 32)

PARTIAL = " (a partial download?)"
OTHER_FORMATS = [
    (b"\x7FELF", "an ELF file?"),
    (b"PK\x03\x04", "a ZIP archive?"),
    (b"\x1F\x8B", "a gzip file?"),
]
CHIPS = {0: "ESP32", 2: "ESP32-S2", 5: "ESP32-C3", 12: "ESP32-C2", 13: "ESP32-C6",
         16: "ESP32-H2", 18: "ESP32-P4"}


class Problem(Exception):
    pass


def le(data, at, width):
    return int.from_bytes(data[at:at + width], "little")


def describe_start(image):
    start = "it starts with " + " ".join("%02X" % b for b in image[:4])
    for signature, guess in OTHER_FORMATS:
        if image.startswith(signature):
            return f"{start} ({guess})"
    if len(image) >= 4 and all(0x20 <= b < 0x7F or b in b"\t\n\r" for b in image[:64]):
        return start + " (a text file?)"
    return start + ", not E9"


def text(descriptor, field):
    at, length = field
    out = ""
    for byte in descriptor[at:at + length]:
        if byte == 0:
            break
        out += chr(byte) if 0x20 <= byte < 0x7F and byte != 0x5C else "\\x%02x" % byte
    return out or "?"


def segment_problem(segment, address, data_at, length):
    """The loader's rules for one segment, in its order; None when it keeps them."""
    name = f"its segment {segment}"
    if length % 4:
        return f"{name} is {length} bytes, not a multiple of 4"
    if any(first <= address < end for first, end in FLASH_MAPPED):
        if data_at % CACHE_PAGE != address % CACHE_PAGE:
            return (f"{name} at file offset 0x{data_at:X} cannot be mapped to 0x{address:08X}"
                    " (not the same place in a 64 KiB page)")
        return None
    if address < LOWEST_LOADED or length == 0:
        return None
    if not any(first <= address < end and length <= end - address for first, end in RAM):
        return f"{name} loads {length} bytes at 0x{address:08X}, outside the ESP32-S3's RAM"
    return None


def check(image):
    """The description of a good image; raises Problem with the first problem found."""
    return application(image)["line"]


def application(image):
    """What a good image is, as the line tells it: {"line", "project", "version"} (the
    descriptor's texts as the line writes them); raises Problem with the first problem."""
    if not image:
        raise Problem("it is empty")
    if image[0] != IMAGE_MAGIC:
        raise Problem(describe_start(image))
    if len(image) < HEADER_LENGTH:
        raise Problem("it ends inside the header" + PARTIAL)
    chip_id = le(image, 12, 2)
    if chip_id != ESP32S3_CHIP_ID:
        name = f" ({CHIPS[chip_id]})" if chip_id in CHIPS else ""
        raise Problem(f"built for chip id {chip_id}{name}")
    segment_count = image[1]
    if not 1 <= segment_count <= MAX_SEGMENTS:
        raise Problem(f"it has {segment_count} segments, not 1 to 16")
    hash_flag = image[23]
    if hash_flag > 1:
        raise Problem(f"its hash flag is {hash_flag}, not 0 or 1")

    at = HEADER_LENGTH
    checksum = CHECKSUM_SEED
    first_segment = b""
    places = []
    for segment in range(1, segment_count + 1):
        left = len(image) - at
        length = le(image, at + 4, 4) if left >= SEGMENT_HEADER_LENGTH else None
        if length is None or length > left - SEGMENT_HEADER_LENGTH:
            raise Problem(f"it ends inside segment {segment}{PARTIAL}")
        data = image[at + SEGMENT_HEADER_LENGTH:at + SEGMENT_HEADER_LENGTH + length]
        if segment == 1:
            first_segment = data
        places.append((le(image, at, 4), at + SEGMENT_HEADER_LENGTH, length))
        for byte in data:
            checksum ^= byte
        at += SEGMENT_HEADER_LENGTH + length
    checksum_at = at | 15
    if checksum_at >= len(image):
        raise Problem("it ends before the checksum" + PARTIAL)
    end = checksum_at + 1
    if hash_flag == 1 and len(image) - end < DIGEST_LENGTH:
        raise Problem("its SHA-256 is missing or cut short" + PARTIAL)

    if image[checksum_at] != checksum:
        raise Problem("the checksum does not match")
    if any(image[at:checksum_at]):
        raise Problem("the padding before the checksum is not zero")
    if hash_flag == 1:
        if hashlib.sha256(image[:end]).digest() != image[end:end + DIGEST_LENGTH]:
            raise Problem("the SHA-256 does not match")
        end += DIGEST_LENGTH

    if len(first_segment) < 4 or le(first_segment, 0, 4) != DESCRIPTOR_MAGIC:
        raise Problem("its first segment does not begin with an application descriptor"
                      " (a bootloader?)")
    if len(first_segment) < DESCRIPTOR_LENGTH:
        raise Problem(f"its first segment ({len(first_segment)} bytes) is too short for an"
                      " application descriptor")
    for segment, place in enumerate(places, 1):
        problem = segment_problem(segment, *place)
        if problem:
            raise Problem(problem)

    line = (f"ESP32-S3 application {text(first_segment, PROJECT)} {text(first_segment, VERSION)}"
            f", built {text(first_segment, DATE)} {text(first_segment, TIME)}"
            f", ESP-IDF {text(first_segment, IDF_VERSION)}")
    after = len(image) - end
    if after:
        follow = "more byte follows" if after == 1 else "more bytes follow"
        line += f"; {after} {follow} the image (a signature?)"
    return {"line": line, "project": text(first_segment, PROJECT),
            "version": text(first_segment, VERSION)}


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    path = sys.argv[1]
    try:
        with open(path, "rb") as file:
            image = file.read()
    except OSError as error:
        print(f"{path}: {error.strerror}", file=sys.stderr)
        sys.exit(2)
    try:
        print(f"{path}: {check(image)}")
    except Problem as problem:
        print(f"{path}: not an ESP32-S3 application image: {problem}")
        sys.exit(1)


if __name__ == "__main__":
    main()
