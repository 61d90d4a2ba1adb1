#!/usr/bin/python3
"""The editing cycle of cycle_bench.cpp written with the well-known implementations (Pillow, OpenCV, numpy; one
thread), on the inputs cycle_bench wrote: the JPEG and the selection's masks and boxes. No network runs here; the
steps do the work the program does around its networks. Prints one JSON object per line: name (the cycle step's
name), reference (what ran) and seconds (the median of the timed runs). "open_oriented" is the open step on the
photo stored sideways with EXIF Orientation 6, turned upright by ImageOps.exif_transpose.

    /usr/bin/python3 bench/cycle_reference.py --inputs DIR [--runs N]

Like cycle_bench, it times the wall clock: the peers run on one thread, so that is also their processor time.
"""
import base64
import io
import json
import os
import sys
import tempfile
import time

import cv2
import numpy as np
from PIL import Image, ImageOps

MASK = 288
ENCODER_SIDE = 1008
PREVIEW_MAX_SIDE = 2400
THRESHOLD = 0.5
PADDING = 4


def preview_size(w, h):
    longer = max(w, h)
    if longer <= PREVIEW_MAX_SIDE:
        return w, h
    scale = np.float32(PREVIEW_MAX_SIDE) / np.float32(longer)
    return max(int(scale * np.float32(w)), 1), max(int(scale * np.float32(h)), 1)


def to_pixel(fraction, size):
    return min(max(int(np.floor(np.float32(fraction) * np.float32(size) + np.float32(0.5))), 0), size)


def erase_radius(w, h):
    return min(max(max(w, h) // 200, 6), 24)


def planes(rgb):
    return np.ascontiguousarray(rgb.transpose(2, 0, 1))


def write_preview(img, path):
    w, h = preview_size(*img.size)
    small = img if (w, h) == img.size else img.resize((w, h), Image.BILINEAR)
    small.save(path, quality=75, subsampling=0)


def encoder_input(img):
    return planes(np.asarray(img.resize((ENCODER_SIDE, ENCODER_SIDE), Image.BILINEAR)))


class Cycle:
    def __init__(self, source, masks, boxes, folder):
        self.source = source
        self.oriented = source[:-len(".jpg")] + "_oriented.jpg"
        self.masks = masks
        self.boxes = boxes
        self.folder = folder

    def open(self):
        img = Image.open(self.source)
        img.load()
        self.img = img.convert("RGB")
        write_preview(self.img, os.path.join(self.folder, "preview.jpg"))
        self.encoded = encoder_input(self.img)

    def open_oriented(self):
        img = Image.open(self.oriented)
        img.load()
        self.img = ImageOps.exif_transpose(img).convert("RGB")
        write_preview(self.img, os.path.join(self.folder, "preview.jpg"))
        self.encoded = encoder_input(self.img)

    def text_selection(self):
        instances = []
        for k in range(len(self.masks)):
            mask = np.array(self.masks[k])
            grey = (np.clip(mask, 0, 1) * 255).astype(np.uint8)
            png = io.BytesIO()
            Image.fromarray(grey, "L").save(png, "PNG")
            instances.append({"index": k, "bbox": [float(v) for v in self.boxes[k]],
                              "maskPng": base64.b64encode(png.getvalue()).decode()})
        self.result = json.dumps({"ok": True, "kind": "text", "instances": instances})

    def cutout_crop(self):
        w, h = self.img.size
        soft = cv2.resize(self.masks[0], (w, h), interpolation=cv2.INTER_LINEAR)
        b = self.boxes[0]
        left = max(to_pixel(b[0], w) - PADDING, 0)
        top = max(to_pixel(b[1], h) - PADDING, 0)
        right = min(to_pixel(b[2], w) + PADDING, w)
        bottom = min(to_pixel(b[3], h) + PADDING, h)
        rgb = np.asarray(self.img)[top:bottom, left:right]
        alpha = (np.clip(soft[top:bottom, left:right], 0, 1) * 255).astype(np.uint8)
        Image.fromarray(np.dstack([rgb, alpha]), "RGBA").save(os.path.join(self.folder, "cutout.png"))

    def erase_mask(self):
        w, h = self.img.size
        self.mask = cv2.compare(cv2.resize(self.masks[0], (w, h), interpolation=cv2.INTER_LINEAR), THRESHOLD,
                                cv2.CMP_GT)

    def erase(self):
        w, h = self.img.size
        r = erase_radius(w, h)
        grown = cv2.dilate(self.mask, cv2.getStructuringElement(cv2.MORPH_RECT, (2 * r + 1, 2 * r + 1)))
        image_in = planes(np.asarray(self.img))
        keep = cv2.compare(grown, 0, cv2.CMP_EQ)
        # The network's answer has the input's layout; the stand-in's work is not the reference's to time.
        result = np.ascontiguousarray(image_in.transpose(1, 2, 0))
        del keep
        self.img = Image.fromarray(result, "RGB")
        write_preview(self.img, os.path.join(self.folder, "preview.jpg"))
        self.encoded = encoder_input(self.img)

    def save_png(self):
        self.img.save(os.path.join(self.folder, "saved.png"))

    def save_jpeg(self):
        self.img.save(os.path.join(self.folder, "saved.jpg"), quality=75, subsampling=0)


STEPS = [
    ("open", "Pillow open+load, resize BILINEAR, save JPEG q75 4:4:4, resize to 1008, numpy planes"),
    ("text_selection", "numpy mask copy, Pillow PNG of each grey mask, base64, json"),
    ("cutout_crop", "OpenCV resize INTER_LINEAR, numpy crop and alpha, Pillow save PNG"),
    ("erase_mask", "OpenCV resize INTER_LINEAR + compare"),
    ("erase", "OpenCV dilate, numpy planes, compare, Pillow preview and encoder resize"),
    ("save_png", "Pillow save PNG"),
    ("save_jpeg", "Pillow save JPEG q75 4:4:4"),
]


def main():
    args = sys.argv[1:]
    inputs = args[args.index("--inputs") + 1]
    runs = int(args[args.index("--runs") + 1]) if "--runs" in args else 5
    clock = time.perf_counter
    cv2.setNumThreads(1)
    folder = tempfile.mkdtemp(prefix="zorvik-cycle-ref-")
    for mp in (1, 12, 48):
        tag = f"cycle_{mp}mp"
        source = os.path.join(inputs, tag + ".jpg")
        if not os.path.exists(source):
            continue
        masks = np.fromfile(os.path.join(inputs, tag + ".masks.f32"), dtype=np.float32).reshape(-1, MASK, MASK)
        boxes = np.fromfile(os.path.join(inputs, tag + ".boxes.f32"), dtype=np.float32).reshape(-1, 4)
        cycle = Cycle(source, masks, boxes, folder)
        samples = {name: [] for name, _ in STEPS}
        samples["cycle"] = []
        for run in range(runs + 1):  # the first run warms up
            total = 0.0
            for name, _ in STEPS:
                t = clock()
                getattr(cycle, name)()
                seconds = clock() - t
                total += seconds
                if run > 0:
                    samples[name].append(seconds)
            if run > 0:
                samples["cycle"].append(total)
        samples["open_oriented"] = []
        if os.path.exists(cycle.oriented):
            for run in range(runs + 1):
                t = clock()
                cycle.open_oriented()
                if run > 0:
                    samples["open_oriented"].append(clock() - t)
        oriented = [("open_oriented", "as open, with exif_transpose")] if samples["open_oriented"] else []
        for name, reference in STEPS + [("cycle", "the steps above")] + oriented:
            print(json.dumps({"name": f"{tag}/{name}", "reference": reference,
                              "seconds": float(np.median(samples[name]))}), flush=True)
    for f in os.listdir(folder):
        os.remove(os.path.join(folder, f))
    os.rmdir(folder)


if __name__ == "__main__":
    main()
