#!/usr/bin/python3
"""Times the well-known implementations that the engine's kernels are measured against, on the same inputs as
engine_bench.cpp, one thread each. Prints one JSON object per line: name (the engine benchmark's name), reference
(what ran) and seconds (the median of the timed runs).

    /usr/bin/python3 bench/engine_reference.py [--quick]
"""
import json
import sys

import cv2
import numpy as np
from PIL import Image

from bench_common import grid, mix, timed


def photo(w, h):
    x, y = grid(w, h)
    return np.stack([(mix(x, y, c) & 0xFF).astype(np.uint8) for c in range(3)], axis=-1)


def soft_mask():
    x, y = grid(288, 288)
    return ((mix(x, y, 7) & 0xFF).astype(np.float32) / np.float32(255))


def erase_mask(w, h):
    x, y = grid(w, h)
    return np.where(mix(x, y, 3) % 97 == 0, 255, 0).astype(np.uint8)


def main():
    runs = 2 if "--quick" in sys.argv else 15
    cv2.setNumThreads(1)
    img = Image.fromarray(photo(4000, 3000), "RGB")
    mask = soft_mask()
    erase = erase_mask(4000, 3000)
    rect = cv2.getStructuringElement(cv2.MORPH_RECT, (41, 41))
    cases = [
        ("stretch_4000x3000_to_1008", "Pillow resize BILINEAR",
         lambda: img.resize((1008, 1008), Image.BILINEAR)),
        ("resize_mask_to_4000x3000", "OpenCV resize INTER_LINEAR (float32)",
         lambda: cv2.resize(mask, (4000, 3000), interpolation=cv2.INTER_LINEAR)),
        ("dilate_4000x3000_r20", "OpenCV dilate 41x41 rectangle",
         lambda: cv2.dilate(erase, rect)),
    ]
    for name, reference, fn in cases:
        print(json.dumps({"name": name, "reference": reference, "seconds": timed(fn, runs)}), flush=True)


if __name__ == "__main__":
    main()
