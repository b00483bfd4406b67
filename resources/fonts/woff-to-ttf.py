#!/usr/bin/env python3
"""Unwraps a WOFF 1.0 file into the TrueType/OpenType font it holds (tables unchanged)."""
import math
import struct
import sys
import zlib


def unwrap(src: str, dst: str) -> None:
    data = open(src, "rb").read()
    sig, flavor, _length, count, _reserved, _total = struct.unpack(">4sIIHHI", data[:20])
    if sig != b"wOFF":
        sys.exit(f"{src}: not a WOFF 1.0 file")
    tables = []
    for i in range(count):
        tag, off, clen, olen, checksum = struct.unpack(">4sIIII", data[44 + i * 20 : 64 + i * 20])
        body = data[off : off + clen]
        if clen < olen:
            body = zlib.decompress(body)
        if len(body) != olen:
            sys.exit(f"{src}: table {tag!r} has the wrong length")
        tables.append((tag, checksum, body))
    entries = 1 << int(math.log2(count))
    head = struct.pack(">IHHHH", flavor, count, entries * 16, int(math.log2(entries)),
                       count * 16 - entries * 16)
    offset = 12 + 16 * count
    directory, bodies = bytearray(), bytearray()
    for tag, checksum, body in tables:
        directory += struct.pack(">4sIII", tag, checksum, offset + len(bodies), len(body))
        bodies += body + b"\0" * (-len(body) % 4)
    with open(dst, "wb") as out:
        out.write(head + directory + bodies)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit("uso: woff-to-ttf.py ENTRADA.woff SALIDA.ttf")
    unwrap(sys.argv[1], sys.argv[2])
