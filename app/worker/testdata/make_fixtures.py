#!/usr/bin/env python3
"""Writes the image files the worker's decoder tests read: one small picture in every format and sample layout we
accept, each with a raw RGB file of the pixels a decoder must give for it (lossless formats only)."""
import os
import struct
import sys
import zlib

from PIL import Image, ImageOps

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


# Photos as phones store them: the picture as the sensor saw it, with an orientation tag saying how to show it. Each
# comes with the upright pixels Pillow gives for the same file with ImageOps.exif_transpose (what every viewer shows).
def save_oriented(name, **kwargs):
    rgb.save(os.path.join(out, name), **kwargs)
    with Image.open(os.path.join(out, name)) as stored:
        stored.load()
        # Pillow turns a TIFF upright while loading it but keeps the tag: exif_transpose would turn it twice.
        upright = (stored if stored.format == "TIFF" else ImageOps.exif_transpose(stored)).convert("RGB")
    with open(os.path.join(out, name + ".upright.rgb"), "wb") as f:
        f.write(upright.tobytes())


def phone_exif(orientation):
    exif = Image.Exif()
    exif[271] = "Zorvik test phone"  # Make
    exif[272] = "Model 1"
    exif[274] = orientation
    exif[306] = "2026:12:17 10:00:00"  # DateTime
    return exif.tobytes()


for orientation in range(1, 9):
    save_oriented(f"exif{orientation}.jpg", exif=phone_exif(orientation), quality=95, subsampling=0)
save_oriented("exif6.png", exif=phone_exif(6))
save_oriented("exif5.webp", exif=phone_exif(5), lossless=True)
for orientation in (3, 6, 8):
    save_oriented(f"orientation{orientation}.tif", tiffinfo={274: orientation})
# The scene as a phone held upright stores it: upright it is 64 wide and 96 high, the bright third at the top.
scene.save(os.path.join(out, "scene-portrait.jpg"), exif=phone_exif(6), quality=95, subsampling=0)


# Damaged and hostile EXIF blocks, put by hand into rgb.jpg (as APP1) and rgb.png (as eXIf): each must open as stored.
def tiff_block(ifd0_offset, body, order=">"):
    return (b"MM\x00\x2a" if order == ">" else b"II\x2a\x00") + struct.pack(order + "I", ifd0_offset) + body


def ifd_entry(tag, kind, count, value, order=">"):
    return struct.pack(order + "HHI", tag, kind, count) + value


def ifd(entries, next_ifd=0, order=">"):
    return struct.pack(order + "H", len(entries)) + b"".join(entries) + struct.pack(order + "I", next_ifd)


def orientation_entry(value, order=">"):
    return ifd_entry(274, 3, 1, struct.pack(order + "HH", value, 0), order)


EXIF_IFD_POINTER = 0x8769


def damaged_exif(pad=b""):
    """The damaged blocks, with `pad` between the TIFF header and IFD0 (where some writers put a thumbnail)."""
    at = 8 + len(pad)
    return {
        # The one sound block of the table: shows that the others fail only for their damage.
        "sound": tiff_block(at, pad + ifd([orientation_entry(6)])),
        "truncated-ifd": tiff_block(at, pad + ifd([orientation_entry(6)])[:7]),
        "ifd-past-end": tiff_block(0x7FFFFFF0, pad + ifd([orientation_entry(6)])),
        "value-past-end": tiff_block(at, pad + ifd([ifd_entry(274, 3, 4, struct.pack(">I", 0xFFFFFF00))])),
        "huge-count": tiff_block(at, pad + ifd([ifd_entry(274, 3, 0x40000000, struct.pack(">I", 8))])),
        "ifd-loop": tiff_block(at, pad + ifd([ifd_entry(EXIF_IFD_POINTER, 4, 1, struct.pack(">I", at))], next_ifd=at)),
        "orientation-0": tiff_block(at, pad + ifd([orientation_entry(0)])),
        "orientation-9": tiff_block(at, pad + ifd([orientation_entry(9)])),
        "not-tiff": b"XX\x00\x2a" + struct.pack(">I", at) + pad + ifd([orientation_entry(6)]),
        "empty": b"",
    }


def png_with_exif(png, block):
    chunk = struct.pack(">I", len(block)) + b"eXIf" + block + struct.pack(">I", zlib.crc32(b"eXIf" + block))
    return png[:ihdr_end] + chunk + png[ihdr_end:]


rgb_jpg = read("rgb.jpg")
rgb_png = read("rgb.png")
ihdr_end = 8 + 8 + 13 + 4
for case, block in damaged_exif().items():
    app1 = b"Exif\x00\x00" + block
    write(f"exif-{case}.jpg", rgb_jpg[:2] + b"\xff\xe1" + struct.pack(">H", len(app1) + 2) + app1 + rgb_jpg[2:])
    write(f"exif-{case}.png", png_with_exif(rgb_png, block))
# The same blocks with IFD0 past the first 64 KiB, beyond what a JPEG segment can hold, in PNG and WebP.
FAR = b"\xaa" * 0x10000
for case, block in damaged_exif(FAR).items():
    if block:
        write(f"exif-far-{case}.png", png_with_exif(rgb_png, block))
        rgb.save(os.path.join(out, f"exif-far-{case}.webp"), exif=block, lossless=True)


# A phone's block whose IFD0 comes after 64 KiB (a thumbnail first), with a text tag stored after it; opened upright.
def far_phone_exif(orientation, order):
    at = 8 + len(FAR)
    make = b"Zorvik test phone\x00"
    entries = [ifd_entry(271, 2, len(make), struct.pack(order + "I", at + 2 + 2 * 12 + 4), order),
               orientation_entry(orientation, order)]
    return tiff_block(at, FAR + ifd(entries, order=order) + make, order)


save_oriented("exif6-far.png", exif=far_phone_exif(6, ">"))
save_oriented("exif8-far.webp", exif=far_phone_exif(8, "<"), lossless=True)
# An eXIf and a tEXt chunk that declare 2 GiB and end with the file: libpng must not be let to allocate what they
# declare.
write("exif-declares-2gib.png", rgb_png[:ihdr_end] + struct.pack(">I", 0x7A00000F) + b"eXIf" + damaged_exif()["sound"])
write("text-declares-2gib.png", rgb_png[:ihdr_end] + struct.pack(">I", 0x7A00000F) + b"tEXt" + b"Comment\x00Zorvik")

# Photos tall enough that their decoder turns them in several bands while it decodes (301 rows: the last band is
# short), with and without a tag, in RGB and CMYK.
BW, BH = 150, 301
bands = Image.new("RGB", (BW, BH))
bands.putdata([((x * 7 + y) % 256, (y * 3) % 256, (x * y) % 256) for y in range(BH) for x in range(BW)])
bands.save(os.path.join(out, "bands.jpg"), quality=95)
bands.convert("CMYK").save(os.path.join(out, "bands-cmyk.jpg"), quality=95)
for orientation in (3, 6):
    bands.save(os.path.join(out, f"bands{orientation}.jpg"), exif=phone_exif(orientation), quality=95)
bands.convert("CMYK").save(os.path.join(out, "bands6-cmyk.jpg"), exif=phone_exif(6), quality=95)


# Animated WebP files, put together by hand from frames Pillow encodes alone, so that the first frame's place on the
# canvas and the background colour are ours to choose. A viewer shows the first frame before the animation moves; the
# decoder gives that frame painted on the background colour, as it does a GIF's.
def riff_chunk(fourcc, payload):
    return fourcc + struct.pack("<I", len(payload)) + payload + (b"\x00" if len(payload) % 2 else b"")


def frame_chunks(img, **kwargs):
    """The image chunks (ALPH, VP8, VP8L) of `img` saved as a still WebP: an animation frame's data."""
    path = os.path.join(out, "frame.tmp.webp")
    img.save(path, **kwargs)
    with open(path, "rb") as f:
        data = f.read()
    os.remove(path)
    chunks, at = b"", 12
    while at + 8 <= len(data):
        fourcc, size = data[at:at + 4], struct.unpack("<I", data[at + 4:at + 8])[0]
        end = at + 8 + size + (size & 1)
        if fourcc in (b"ALPH", b"VP8 ", b"VP8L"):
            chunks += data[at:end]
        at = end
    return chunks


def animated_webp(frames, background_rgb):
    """frames: (image, x, y, save options); x and y even, as the format stores half of them."""
    width, height = W, H
    flags = 0x02 | 0x10  # animation, alpha
    vp8x = struct.pack("<I", flags) + (width - 1).to_bytes(3, "little") + (height - 1).to_bytes(3, "little")
    r, g, b = background_rgb
    anim = bytes([b, g, r, 255]) + struct.pack("<H", 0)  # the colour in B, G, R, A order; loop for ever
    body = riff_chunk(b"VP8X", vp8x) + riff_chunk(b"ANIM", anim)
    for img, x, y, options in frames:
        header = ((x // 2).to_bytes(3, "little") + (y // 2).to_bytes(3, "little") +
                  (img.width - 1).to_bytes(3, "little") + (img.height - 1).to_bytes(3, "little") +
                  (100).to_bytes(3, "little") + b"\x00")
        body += riff_chunk(b"ANMF", header + frame_chunks(img, **options))
    return b"RIFF" + struct.pack("<I", 4 + len(body)) + b"WEBP" + body


BACKGROUND = (30, 160, 90)
magenta = Image.new("RGB", (W, H), (255, 0, 255))  # the second frame: never in the picture
first = rgb.crop((0, 0, 8, 4))
write("animated.webp", animated_webp([(first, 2, 2, {"lossless": True}), (magenta, 0, 0, {"lossless": True})],
                                     BACKGROUND))
expected = Image.new("RGB", (W, H), BACKGROUND)
expected.paste(first, (2, 2))
with open(os.path.join(out, "animated.webp.rgb"), "wb") as f:
    f.write(expected.tobytes())
# A lossy first frame with alpha covers the canvas: its data is an ALPH chunk before the VP8 one.
write("animated-alpha.webp", animated_webp([(rgba, 0, 0, {"quality": 90}), (magenta, 0, 0, {"lossless": True})],
                                           BACKGROUND))
