#!/usr/bin/env python3
"""Tries zorvik-mcp from outside on a photo that changes between calls while its times say it did not.

    scripts/try-changed-photo.py [build/bin/zorvik-mcp]            # the changes, every answer printed
    scripts/try-changed-photo.py [build/bin/zorvik-mcp] PHOTO ...   # times three find_objects on each photo

The first form writes a.png (a 40 x 30 grey PNG), asks find_objects, then replaces a.png by PNGs of the same byte size
and other dimensions (in place, and deleted and written anew) with its first times put back (as touch -r does), and asks
find_objects, erase_objects and cut_out_objects again; each answer must be of the picture the file holds then.
The second form prints how long each find_objects takes: the first decodes the photo, the later ones keep it.

ZORVIK_MODEL_DIR defaults to build/test-models/tiny; the program's folders go to a temporary folder.
"""
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import zlib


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


def png_size(path):
    with open(path, "rb") as f:
        return struct.unpack(">II", f.read(24)[16:24])


class Server:
    def __init__(self, command, home):
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": home,
            "XDG_CONFIG_HOME": os.path.join(home, "config"),
            "XDG_CACHE_HOME": os.path.join(home, "cache"),
            "XDG_DATA_HOME": os.path.join(home, "data"),
            "ZORVIK_MODEL_DIR": os.environ.get("ZORVIK_MODEL_DIR", os.path.abspath("build/test-models/tiny")),
            "ZORVIK_CPU": "1",
        }
        self.process = subprocess.Popen([command], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env, text=True)
        self.next_id = 0
        self.request("initialize", {"protocolVersion": "2025-06-18", "capabilities": {},
                                    "clientInfo": {"name": "try-changed-photo", "version": "1"}})
        self.send({"jsonrpc": "2.0", "method": "notifications/initialized"})

    def send(self, message):
        self.process.stdin.write(json.dumps(message) + "\n")
        self.process.stdin.flush()

    def request(self, method, params):
        self.next_id += 1
        self.send({"jsonrpc": "2.0", "id": self.next_id, "method": method, "params": params})
        while True:
            line = self.process.stdout.readline()
            if not line:
                sys.exit("zorvik-mcp ended")
            answer = json.loads(line)
            if answer.get("id") == self.next_id:
                return answer

    def tool(self, name, arguments):
        result = self.request("tools/call", {"name": name, "arguments": arguments})["result"]
        print(f"  {name}: {json.dumps(result.get('structuredContent') or result['content'][0]['text'])}")
        return result

    def close(self):
        self.process.stdin.close()
        self.process.wait()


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
