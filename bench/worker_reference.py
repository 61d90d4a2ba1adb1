#!/usr/bin/python3
"""Times Pillow on the same inputs and steps as worker_bench.cpp, one thread. Prints one JSON object per line: name
(the worker benchmark's name), reference (what ran) and seconds (the median of the timed runs).

    /usr/bin/python3 bench/worker_reference.py [--quick]
"""
import io
import json
import os
import sys
import tempfile

import numpy as np
from PIL import Image

from bench_common import grid, mix, timed


def photo(w, h):
    x, y = grid(w, h)
    base = [x * 200 // w, y * 200 // h, (x + y) * 100 // (w + h) + 60]
    return np.stack([(base[c] + (mix(x, y, c) & 31)).astype(np.uint8) for c in range(3)], axis=-1)


def disc_mask():
    y, x = np.meshgrid(np.arange(288, dtype=np.float32), np.arange(288, dtype=np.float32), indexing="ij")
    d = np.sqrt((x - 150) ** 2 + (y - 130) ** 2)
    m = np.clip((86 - d) / 6, 0, 1).astype(np.float32)
    return (np.clip(m, 0, 1) * 255).astype(np.uint8)


def main():
    runs = 2 if "--quick" in sys.argv else 15
    folder = tempfile.mkdtemp(prefix="zorvik-worker-ref-")
    source = os.path.join(folder, "photo.jpg")
    Image.fromarray(photo(4000, 3000), "RGB").save(source, quality=90, subsampling=0)
    preview = os.path.join(folder, "preview.jpg")

    def open_jpeg():
        img = Image.open(source)
        img.load()
        img = img.convert("RGB")
        img.resize((2400, 1800), Image.BILINEAR).save(preview, quality=75, subsampling=0)
        img.resize((1008, 1008), Image.BILINEAR)

    grey = Image.fromarray(disc_mask(), "L")

    def mask_png():
        grey.save(io.BytesIO(), "PNG")

    cases = [
        ("open_4000x3000_jpeg", "Pillow open+load, resize BILINEAR, save JPEG q75 4:4:4, resize to 1008",
         open_jpeg, runs),
        ("mask_to_png_base64_288", "Pillow PNG save of the 288x288 grey mask", mask_png, runs * 20),
    ]
    for name, reference, fn, n in cases:
        print(json.dumps({"name": name, "reference": reference, "seconds": timed(fn, n)}), flush=True)
    for f in (source, preview):
        os.remove(f)
    os.rmdir(folder)


if __name__ == "__main__":
    main()
