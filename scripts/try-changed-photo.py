#!/usr/bin/env python3
"""Tries zorvik-mcp from outside on a photo that changes between calls while its times say it did not.

    scripts/try-changed-photo.py [build/bin/zorvik-mcp]            # the changes, every answer printed
    scripts/try-changed-photo.py [build/bin/zorvik-mcp] PHOTO ...   # times three find_objects on each photo

The first form writes a.png (a 40 x 30 grey PNG), asks find_objects, then replaces a.png by PNGs of the same byte size
and other dimensions (in place, and deleted and written anew) with its first times put back (as touch -r does), and asks
find_objects, erase_objects and cut_out_objects again; each answer must be of the picture the file holds then.
Last, it writes a 64 x 64 white BMP, asks find_objects, and puts its twin in its place (same size, 16 bytes apart,
made to match it under a 64-bit hash whose steps are each a bijection of a lane); the erase that follows must be made
from the twin's pixels.
The second form prints how long each find_objects takes: the first decodes the photo, the later ones keep it.

ZORVIK_MODEL_DIR defaults to build/test-models/tiny; the program's folders go to a temporary folder.
"""
import json
import os
import shutil
import struct
import sys
import tempfile
import time
import zlib

import mcp_lines


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def grey_png(width, height, length=0):
    header = struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0)
    rows = b"".join(b"\0" + b"\x80" * width for _ in range(height))
    head = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows))
    end = chunk(b"IEND", b"")
    if length:
        head += chunk(b"tEXt", b"pad\0" + b" " * (length - len(head) - len(end) - 16))
    return head + end


def white_bmp_and_twin():
    """A 64 x 64 white 24-bit BMP, and its twin: 8 bytes black at 3200 and 8 others at 3232, which undo the
    difference of the first 8 in the same lane of the hash."""
    width = height = 64
    pixels = width * 3 * height
    header = b"BM" + struct.pack("<IHHI", 54 + pixels, 0, 0, 54) + struct.pack(
        "<IiiHHIIiiII", 40, width, height, 1, 24, 0, pixels, 2835, 2835, 0, 0)
    white = header + b"\xff" * pixels
    twin = bytearray(white)
    twin[3200:3208] = bytes(8)
    twin[3232:3240] = bytes.fromhex("adf5fddc4e8e48a2")
    return white, bytes(twin)


def bmp_pixel(data, x, y):
    """The (r, g, b) of a bottom-up 24-bit BMP's pixel at (x, y), y from the top."""
    width = struct.unpack("<i", data[18:22])[0]
    height = struct.unpack("<i", data[22:26])[0]
    at = 54 + (height - 1 - y) * width * 3 + x * 3
    return data[at + 2], data[at + 1], data[at]


def png_pixel(path, x, y):
    """The (r, g, b) of an 8-bit RGB or RGBA PNG's pixel, rows unfiltered here."""
    with open(path, "rb") as f:
        data = f.read()
    width, height = struct.unpack(">II", data[16:24])
    channels = {2: 3, 6: 4}[data[25]]
    at, idat = 8, b""
    while at < len(data):
        length = struct.unpack(">I", data[at:at + 4])[0]
        if data[at + 4:at + 8] == b"IDAT":
            idat += data[at + 8:at + 8 + length]
        at += 12 + length
    raw = zlib.decompress(idat)
    stride = width * channels
    rows, previous = [], bytearray(stride)
    for r in range(height):
        kind, line = raw[r * (stride + 1)], bytearray(raw[r * (stride + 1) + 1:(r + 1) * (stride + 1)])
        for i in range(stride):
            left = line[i - channels] if i >= channels else 0
            up, corner = previous[i], previous[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + left) & 255
            elif kind == 2:
                line[i] = (line[i] + up) & 255
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 255
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                line[i] = (line[i] + (left if pa <= pb and pa <= pc else up if pb <= pc else corner)) & 255
        rows.append(line)
        previous = line
    return tuple(rows[y][x * channels:x * channels + 3])


def png_size(path):
    with open(path, "rb") as f:
        return struct.unpack(">II", f.read(24)[16:24])


class Server(mcp_lines.Server):
    def __init__(self, command, home):
        super().__init__(command, home)
        self.initialize("try-changed-photo")

    def tool(self, name, arguments):
        result = self.request("tools/call", {"name": name, "arguments": arguments})["result"]
        print(f"  {name}: {json.dumps(result.get('structuredContent') or result['content'][0]['text'])}")
        return result


def changes(server, folder):
    photo = os.path.join(folder, "a.png")
    length = max(len(grey_png(40, 30)), len(grey_png(30, 40)), len(grey_png(20, 60))) + 16
    wide, tall, narrow = grey_png(40, 30, length), grey_png(30, 40, length), grey_png(20, 60, length)
    with open(photo, "wb") as f:
        f.write(wide)
    first = os.stat(photo)
    faults = 0

    def replace(picture, anew):
        if anew:
            os.remove(photo)
        with open(photo, "wb") as f:
            f.write(picture)
        os.utime(photo, ns=(first.st_atime_ns, first.st_mtime_ns))
        now = os.stat(photo)
        print(f"a.png now {png_size(photo)}, {now.st_size} bytes, inode {now.st_ino} (first {first.st_ino}), "
              f"mtime {'put back' if now.st_mtime_ns == first.st_mtime_ns else 'moved'}")

    def expect(what, got, want):
        nonlocal faults
        if tuple(got) != tuple(want):
            faults += 1
            print(f"  FAULT: {what} is {tuple(got)}, the file holds {tuple(want)}")

    print(f"a.png {png_size(photo)}, {first.st_size} bytes, inode {first.st_ino}")
    found = server.tool("find_objects", {"image": photo, "prompt": "person"})["structuredContent"]
    expect("find_objects", (found["width"], found["height"]), (40, 30))
    replace(tall, False)
    erased = server.tool("erase_objects", {"image": photo, "box": [0, 0, 10, 10]})["structuredContent"]
    expect("erase_objects' output", png_size(erased["output"]), (30, 40))
    found = server.tool("find_objects", {"image": photo, "prompt": "person"})["structuredContent"]
    expect("find_objects", (found["width"], found["height"]), (30, 40))
    replace(wide, True)
    found = server.tool("find_objects", {"image": photo, "prompt": "person"})["structuredContent"]
    expect("find_objects", (found["width"], found["height"]), (40, 30))
    replace(narrow, False)
    cut = server.tool("cut_out_objects", {"image": photo, "box": [0, 0, 20, 60]})["structuredContent"]
    expect("cut_out_objects' height", (png_size(cut["outputs"][0])[1],), (60,))
    bmp = os.path.join(folder, "b.bmp")
    white, twin = white_bmp_and_twin()
    with open(bmp, "wb") as f:
        f.write(white)
    first_bmp = os.stat(bmp)
    server.tool("find_objects", {"image": bmp, "box": [0, 0, 4, 4]})
    with open(bmp, "wb") as f:
        f.write(twin)
    os.utime(bmp, ns=(first_bmp.st_atime_ns, first_bmp.st_mtime_ns))
    print("b.bmp now its crafted twin, times put back")
    erased = server.tool("erase_objects", {"image": bmp, "box": [0, 0, 4, 4]})["structuredContent"]
    expect("the erased twin's pixel (25, 47)", png_pixel(erased["output"], 25, 47), bmp_pixel(twin, 25, 47))
    print("no faults" if faults == 0 else f"{faults} faults")
    return faults


def timings(server, photos):
    for photo in photos:
        print(f"{photo} ({os.path.getsize(photo)} bytes)")
        for n in range(3):
            start = time.monotonic()
            result = server.request("tools/call", {"name": "find_objects",
                                                   "arguments": {"image": os.path.abspath(photo), "box": [0, 0, 8, 8]}})
            took = time.monotonic() - start
            content = result["result"].get("structuredContent") or result["result"]["content"][0]["text"]
            print(f"  find_objects {n + 1}: {took * 1000:.0f} ms  {json.dumps(content)[:80]}")
    return 0


def main():
    args = sys.argv[1:]
    command = args.pop(0) if args and os.path.basename(args[0]).startswith("zorvik-mcp") else "build/bin/zorvik-mcp"
    folder = tempfile.mkdtemp(prefix="try-changed-photo-")
    try:
        server = Server(os.path.abspath(command), folder)
        faults = timings(server, args) if args else changes(server, folder)
        server.close()
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    sys.exit(1 if faults else 0)


if __name__ == "__main__":
    main()
