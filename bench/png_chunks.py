"""png_chunks.py [--colour] FILE: the chunk types of a PNG file.

Without --colour it prints them, one line. With --colour it prints nothing
and exits 0 when the file has an sRGB, gAMA or iCCP chunk (the chunks that
make the server recompress with advdef, which keeps them), 1 otherwise.
"""
import struct
import sys


def chunk_types(path):
    types = []
    with open(path, "rb") as f:
        if f.read(8) != b"\x89PNG\r\n\x1a\n":
            return types
        while True:
            head = f.read(8)
            if len(head) < 8:
                return types
            length, kind = struct.unpack(">I4s", head)
            types.append(kind.decode("latin-1"))
            if kind == b"IEND":
                return types
            f.seek(length + 4, 1)


def main(argv):
    colour = argv[1:2] == ["--colour"]
    path = argv[-1]
    types = chunk_types(path)
    if colour:
        return 0 if {"sRGB", "gAMA", "iCCP"} & set(types) else 1
    print(" ".join(types))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
