#!/usr/bin/env python3
"""Writes the image files the worker's decoder tests read: one small picture in every format and sample layout we
accept, each with a raw RGB file of the pixels a decoder must give for it (lossless formats only)."""
import os
import sys

from PIL import Image

out = sys.argv[1]
os.makedirs(out, exist_ok=True)

W, H = 13, 7  # odd sizes catch row-stride mistakes


def gradient():
    img = Image.new("RGB", (W, H))
    img.putdata([((x * 19) % 256, (y * 37) % 256, (x * y * 11 + 5) % 256) for y in range(H) for x in range(W)])
    return img


def save(img, name, expected=None, **kwargs):
    img.save(os.path.join(out, name), **kwargs)
    if expected is not None:
        with open(os.path.join(out, name + ".rgb"), "wb") as f:
            f.write(expected.convert("RGB").tobytes())


rgb = gradient()
save(rgb, "rgb.png", rgb)
grey = rgb.convert("L")
save(grey, "grey.png", grey)
pal = rgb.convert("P", palette=Image.ADAPTIVE, colors=16)
save(pal, "palette.png", pal)
rgba = rgb.copy()
rgba.putalpha(Image.new("L", (W, H), 40))
save(rgba, "rgba.png", rgb)  # alpha dropped, not blended
grey16 = Image.new("I;16", (W, H))
grey16.putdata([(x * 5000 + y * 300) % 65536 for y in range(H) for x in range(W)])
save(grey16, "grey16.png")  # pixels checked by the test (16 to 8 bits)
save(rgb, "rgb.bmp", rgb)
save(pal, "palette.bmp", pal)
save(pal, "palette.gif", pal)
save(pal, "interlaced.gif", pal, interlace=True)
save(rgb, "lossless.webp", rgb, lossless=True)
save(rgba, "alpha.webp", rgb, lossless=True, exact=True)
save(rgb, "rgb.tif", rgb)
save(rgb, "lzw.tif", rgb, compression="tiff_lzw")
save(grey, "grey.tif", grey)
# Orientation tags change nothing: a flip (3) and the two quarter turns (6, 8) still give the stored pixels.
for orientation in (3, 6, 8):
    save(rgb, f"orientation{orientation}.tif", rgb, tiffinfo={274: orientation})
save(rgb, "rgb.jpg", None, quality=95, subsampling=0)
save(grey, "grey.jpg", None, quality=95)
save(rgb.convert("CMYK"), "cmyk.jpg", None, quality=95)
save(rgb, "lossy.webp", None, quality=90)

# The worker's scene: a bright left third, a middle grey third and a dark right third (the stand-in networks find
# "bright", "dark" and "middle" regions by grey level).
scene = Image.new("RGB", (96, 64))
scene.putdata([(235, 235, 235) if x < 32 else (100, 100, 100) if x < 64 else (15, 15, 15)
               for y in range(64) for x in range(96)])
save(scene, "scene.png", scene)
save(scene, "scene.jpg", None, quality=95, subsampling=0)
# The same thirds in colours whose three channels all differ, so that a swap of two channels shows.
colours = Image.new("RGB", (96, 64))
colours.putdata([(250, 200, 160) if x < 32 else (40, 120, 200) if x < 64 else (10, 30, 60)
                 for y in range(64) for x in range(96)])
save(colours, "colours.png", colours)
with open(os.path.join(out, "notes.txt"), "w") as f:
    f.write("not an image\n")

# Damaged files that once leaked the decoded picture when the decoder's error jump came back (the fuzz smoke test
# takes every picture here as a seed): a PNG cut inside its pixel data, and JPEGs cut or spoiled in their scan.
def read(name):
    with open(os.path.join(out, name), "rb") as f:
        return f.read()


def write(name, data):
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)


scene_png = read("scene.png")
write("cut-in-pixels.png", scene_png[:scene_png.index(b"IDAT") + 44])
for name in ("rgb.jpg", "cmyk.jpg"):
    jpeg = read(name)
    scan = jpeg.index(b"\xff\xda")
    write("cut-in-scan-" + name, jpeg[:scan + 30])
    spoiled = bytearray(jpeg)
    for i in range(scan + 20, len(spoiled) - 2, 7):
        spoiled[i] = 0xFF
    write("spoiled-scan-" + name, bytes(spoiled))
