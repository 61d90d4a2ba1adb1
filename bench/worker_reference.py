#!/usr/bin/python3
"""Times Pillow, OpenCV and numpy on the same inputs and steps as worker_bench.cpp, one thread. Prints one JSON object per line: name
(the worker benchmark's name), reference (what ran) and seconds (the median of the timed runs).

    /usr/bin/python3 bench/worker_reference.py [--quick]
"""
import io
import json
import os
import sys
import tempfile

import cv2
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
    return np.clip((86 - d) / 6, 0, 1).astype(np.float32)


def to_pixel(fraction, size):
    return min(max(int(np.floor(np.float32(fraction) * np.float32(size) + np.float32(0.5))), 0), size)


class Cutout:
    """A cropped cut-out written as well as OpenCV and numpy allow: the mask resized inside the crop only (an
    affine warp with the resize's pixel-centre mapping, edges replicated), clamped and scaled in place, and colour
    and alpha joined by one mixChannels, all into buffers kept across calls."""

    def __init__(self, rgb, mask, box, padding=4):
        h, w = rgb.shape[:2]
        self.left = max(to_pixel(box[0], w) - padding, 0)
        self.top = max(to_pixel(box[1], h) - padding, 0)
        right = min(to_pixel(box[2], w) + padding, w)
        bottom = min(to_pixel(box[3], h) + padding, h)
        self.size = (right - self.left, bottom - self.top)
        sx, sy = 288 / w, 288 / h
        self.warp = np.float64([[sx, 0, (self.left + 0.5) * sx - 0.5], [0, sy, (self.top + 0.5) * sy - 0.5]])
        self.rgb = rgb[self.top:bottom, self.left:right]
        self.mask = mask
        self.soft = np.empty((self.size[1], self.size[0]), np.float32)
        self.alpha = np.empty((self.size[1], self.size[0]), np.uint8)
        self.out = np.empty((self.size[1], self.size[0], 4), np.uint8)

    def __call__(self):
        cv2.warpAffine(self.mask, self.warp, self.size, dst=self.soft,
                       flags=cv2.INTER_LINEAR | cv2.WARP_INVERSE_MAP, borderMode=cv2.BORDER_REPLICATE)
        np.clip(self.soft, 0, 1, out=self.soft)
        np.multiply(self.soft, 255, out=self.soft)
        np.copyto(self.alpha, self.soft, casting="unsafe")
        cv2.mixChannels([self.rgb, self.alpha], [self.out], [0, 0, 1, 1, 2, 2, 3, 3])
        return self.out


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

    grey = Image.fromarray((disc_mask() * 255).astype(np.uint8), "L")
    cutout = Cutout(photo(4000, 3000), disc_mask(), [63 / 288, 43 / 288, 237 / 288, 217 / 288])

    def mask_png():
        grey.save(io.BytesIO(), "PNG")

    cases = [
        ("open_4000x3000_jpeg", "Pillow open+load, resize BILINEAR, save JPEG q75 4:4:4, resize to 1008",
         open_jpeg, runs),
        ("mask_to_png_base64_288", "Pillow PNG save of the 288x288 grey mask", mask_png, runs * 20),
        ("build_cutout_crop_4000x3000", "OpenCV warpAffine of the crop, numpy alpha, OpenCV mixChannels",
         cutout, runs),
    ]
    for name, reference, fn, n in cases:
        print(json.dumps({"name": name, "reference": reference, "seconds": timed(fn, n)}), flush=True)
    for f in (source, preview):
        os.remove(f)
    os.rmdir(folder)


if __name__ == "__main__":
    main()
