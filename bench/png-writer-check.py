#!/usr/bin/env python3
"""What an examiner sees in a PNG file's pixel data, without the picture it came from.

    bench/png-writer-check.py FILE...

For each file one line: the IDAT sizes, the zlib settings that reproduce the stream (if any) and
three verdicts; a file is flagged when one of them fails:
  R1  an empty stored block (00 00 FF FF, what a full flush leaves) inside the stream;
  R2  IDAT sizes that no common writer makes: every IDAT but the last of one fixed size (8,192
      libpng, 32,768 ImageMagick, 65,536 or 4 x width Pillow, 524,288 pngcrush), the last no
      larger; a stream that fits one IDAT of that size may be one;
  R3  no plain zlib setting with the level the zlib header names reproduces the stream byte for
      byte (levels of that class, strategies default, filtered, RLE, Huffman only, memLevel 1-9,
      the header's window).
At the end the number of files flagged by each rule. Python's zlib only.
"""
import struct
import sys
import zlib

SIZES = (8192, 32768, 65536, 524288)
LEVELS = {0: (0, 1), 1: (2, 3, 4, 5), 2: (6,), 3: (7, 8, 9)}
STRATEGIES = {zlib.Z_FILTERED: "filtered", zlib.Z_DEFAULT_STRATEGY: "default", zlib.Z_RLE: "rle",
              zlib.Z_HUFFMAN_ONLY: "huffman"}


def read_png(path):
    data = open(path, "rb").read()
    at, width, idats = 8, 0, []
    while at + 8 <= len(data):
        length, name = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        if name == b"IHDR":
            width = struct.unpack(">I", body[:4])[0]
        elif name == b"IDAT":
            idats.append(body)
        at += 12 + length
    return width, idats


def candidates(level_class):
    """The levels and strategies whose zlib header has this level class: Huffman-only and RLE
    always write the lowest class."""
    for level in LEVELS[level_class]:
        for strategy in (zlib.Z_FILTERED, zlib.Z_DEFAULT_STRATEGY):
            yield level, strategy
    if level_class == 0:
        for level in range(1, 10):
            for strategy in (zlib.Z_RLE, zlib.Z_HUFFMAN_ONLY):
                yield level, strategy


def reproduce(stream, raw):
    """The first setting that makes `stream` from `raw`, or None."""
    wbits = (stream[0] >> 4) + 8
    for level, strategy in candidates(stream[1] >> 6):
        for mem in (8, 9, 7, 6, 5, 4, 3, 2, 1):
            c = zlib.compressobj(level, zlib.DEFLATED, wbits, mem, strategy)
            # the start first: most candidates part from the stream there
            head = c.compress(raw[:1 << 20])
            if not stream.startswith(head):
                continue
            if head + c.compress(raw[1 << 20:]) + c.flush() == stream:
                return f"level {level} {STRATEGIES[strategy]} memLevel {mem} window {wbits}"
    return None


def check(path):
    width, idats = read_png(path)
    stream = b"".join(idats)
    sizes = [len(i) for i in idats]
    r1 = b"\x00\x00\xff\xff" in stream[2:-4]
    allowed = set(SIZES) | ({width * 4} if width * 4 > 65536 else set())
    r2 = not any(all(s == size for s in sizes[:-1]) and 0 < sizes[-1] <= size for size in allowed)
    try:
        raw = zlib.decompress(stream)
        setting = reproduce(stream, raw)
    except zlib.error:
        setting = None
    r3 = setting is None
    shown = sizes if len(sizes) <= 4 else sizes[:2] + ["..."] + sizes[-1:]
    print(f"{path}: IDAT {shown} {setting or 'no setting'}"
          f"{' R1' if r1 else ''}{' R2' if r2 else ''}{' R3' if r3 else ''}")
    return r1, r2, r3


def main():
    flags = [check(path) for path in sys.argv[1:]]
    count = len(flags)
    print(f"{count} files: R1 {sum(f[0] for f in flags)}, R2 {sum(f[1] for f in flags)}, "
          f"R3 {sum(f[2] for f in flags)}, any {sum(any(f) for f in flags)}")


if __name__ == "__main__":
    main()
