#!/usr/bin/env python3
"""Writes the colour-profile test images: photos carrying a Display P3-like RGB profile in every format that can
embed one, a profile large enough to span several JPEG APP2 segments, a grey photo with a grey profile, and JPEGs
and a TIFF whose profile is damaged. Each profile is also written alone ({name}.icc) for the tests to compare."""
import io
import os
import struct
import sys

from PIL import Image, ImageCms

out = sys.argv[1]
os.makedirs(out, exist_ok=True)


def s15(value):
    return struct.pack(">i", round(value * 65536))


def xyz(x, y, z):
    return b"XYZ " + bytes(4) + s15(x) + s15(y) + s15(z)


def text_description(text):
    ascii_text = text.encode() + b"\0"
    # ASCII, then empty Unicode and ScriptCode descriptions.
    return b"desc" + bytes(4) + struct.pack(">I", len(ascii_text)) + ascii_text + bytes(4 + 4 + 2 + 1 + 67)


def curve(points):
    if len(points) == 1:
        return b"curv" + bytes(4) + struct.pack(">IH", 1, round(points[0] * 256)) + bytes(2)
    return b"curv" + bytes(4) + struct.pack(">I", len(points)) + b"".join(struct.pack(">H", p) for p in points)


def srgb_curve(n):
    def decode(v):
        return v / 12.92 if v <= 0.04045 else ((v + 0.055) / 1.055) ** 2.4
    return curve([round(decode(i / (n - 1)) * 65535) for i in range(n)])


def profile(colour_space, tags):
    """A version 2.1 display profile in `colour_space` ('RGB ' or 'GRAY') with the (signature, data) tags, each
    tag's data on a 4-byte boundary."""
    table = struct.pack(">I", len(tags))
    data = b""
    offset = 128 + 4 + 12 * len(tags)
    for signature, body in tags:
        table += signature + struct.pack(">II", offset + len(data), len(body))
        data += body + bytes(-len(body) % 4)
    size = offset + len(data)
    header = (struct.pack(">I", size) + b"lcms" + struct.pack(">I", 0x02100000) + b"mntr" + colour_space + b"XYZ " +
              struct.pack(">6H", 2024, 5, 1, 12, 0, 0) + b"acsp" + b"APPL" + bytes(4) + bytes(4) + bytes(4) +
              bytes(8) + struct.pack(">I", 0) + s15(0.9642) + s15(1.0) + s15(0.8249) + b"zorv" + bytes(16) +
              bytes(28))
    assert len(header) == 128
    return header + table + data


D65_IN_D50 = xyz(0.9505, 1.0, 1.0890)
# The Display P3 primaries adapted to D50.
P3_PRIMARIES = [(b"rXYZ", xyz(0.5151, 0.2412, -0.0011)), (b"gXYZ", xyz(0.2919, 0.6922, 0.0419)),
                (b"bXYZ", xyz(0.1571, 0.0666, 0.7841))]


def p3_profile(name, trc):
    return profile(b"RGB ", [(b"desc", text_description(name)), (b"cprt", b"text" + bytes(4) + b"No copyright\0"),
                             (b"wtpt", D65_IN_D50)] + P3_PRIMARIES +
                   [(b"rTRC", trc), (b"gTRC", trc), (b"bTRC", trc)])


# The small one shares its curve between the channels; the large one gives each channel a 24000-point table
# (about 144 KB, three APP2 segments).
p3 = p3_profile("Display P3 (test)", curve([2.2]))
big = profile(b"RGB ", [(b"desc", text_description("Display P3, large tables (test)")), (b"wtpt", D65_IN_D50)] +
              P3_PRIMARIES + [(b"rTRC", srgb_curve(24000)), (b"gTRC", srgb_curve(24001)),
                              (b"bTRC", srgb_curve(24002))])
grey = profile(b"GRAY", [(b"desc", text_description("Grey gamma 2.2 (test)")), (b"wtpt", D65_IN_D50),
                         (b"kTRC", curve([2.2]))])
assert 2 * 65519 < len(big) < 3 * 65519
for icc in (p3, big, grey):
    ImageCms.ImageCmsProfile(io.BytesIO(icc))  # lcms accepts it

for name, icc in (("p3", p3), ("big", big), ("grey", grey)):
    with open(os.path.join(out, name + ".icc"), "wb") as f:
        f.write(icc)

W, H = 13, 7
photo = Image.new("RGB", (W, H))
photo.putdata([((x * 19) % 256, (y * 37) % 256, (x * y * 11 + 5) % 256) for y in range(H) for x in range(W)])
photo.save(os.path.join(out, "p3.jpg"), quality=95, subsampling=0, icc_profile=p3)
photo.save(os.path.join(out, "p3.png"), icc_profile=p3)
photo.save(os.path.join(out, "p3.webp"), lossless=True, icc_profile=p3)
photo.save(os.path.join(out, "p3.tif"), icc_profile=p3)
photo.save(os.path.join(out, "big.jpg"), quality=95, subsampling=0, icc_profile=big)
photo.save(os.path.join(out, "big.png"), icc_profile=big)
photo.convert("L").save(os.path.join(out, "grey-profile.png"), icc_profile=grey)
photo.convert("L").save(os.path.join(out, "grey-profile.jpg"), quality=95, icc_profile=grey)

# The worker's scene (a bright, a middle and a dark third) with the P3 profile.
scene = Image.new("RGB", (96, 64))
scene.putdata([(235, 235, 235) if x < 32 else (100, 100, 100) if x < 64 else (15, 15, 15)
               for y in range(64) for x in range(96)])
scene.save(os.path.join(out, "scene-p3.jpg"), quality=95, subsampling=0, icc_profile=p3)
scene.save(os.path.join(out, "scene-p3.png"), icc_profile=p3)


# ---- damaged profiles ---------------------------------------------------------------------------------------------

def segments(jpeg):
    """The JPEG's marker segments up to the scan as (marker, payload), and the rest of the file from SOS on."""
    at, parts = 2, []
    while jpeg[at + 1] != 0xDA:
        length = struct.unpack(">H", jpeg[at + 2:at + 4])[0]
        parts.append((jpeg[at + 1], jpeg[at + 4:at + 2 + length]))
        at += 2 + length
    return parts, jpeg[at:]


def rebuild(parts, rest):
    return b"\xff\xd8" + b"".join(b"\xff" + bytes([m]) + struct.pack(">H", len(p) + 2) + p for m, p in parts) + rest


def is_icc(part):
    return part[0] == 0xE2 and part[1].startswith(b"ICC_PROFILE\0")


def damage_big(name, change):
    """big.jpg with its three ICC pieces (a list of payloads) replaced by change(pieces)."""
    with open(os.path.join(out, "big.jpg"), "rb") as f:
        parts, rest = segments(f.read())
    pieces = [p for m, p in parts if is_icc((m, p))]
    assert len(pieces) == 3
    others = [part for part in parts if not is_icc(part)]
    # The pieces go where Pillow put them: after the JFIF APP0.
    parts = others[:1] + [(0xE2, p) for p in change(pieces)] + others[1:]
    with open(os.path.join(out, name), "wb") as f:
        f.write(rebuild(parts, rest))


def renumber(piece, number, count):
    return piece[:12] + bytes([number, count]) + piece[14:]


damage_big("damaged-missing.jpg", lambda p: [p[0], p[2]])
damage_big("damaged-repeated.jpg", lambda p: [p[0], p[0], p[2]])
damage_big("damaged-numbered.jpg", lambda p: [p[0], renumber(p[1], 4, 3), p[2]])
damage_big("damaged-zero.jpg", lambda p: [renumber(p[0], 0, 3), p[1], p[2]])
damage_big("damaged-count.jpg", lambda p: [p[0], renumber(p[1], 2, 4), p[2]])
damage_big("damaged-short.jpg", lambda p: [p[0], p[1], p[2][:-100]])
damage_big("damaged-prefix.jpg", lambda p: [p[0], p[1], p[2], b"ICC_PROFILE\0\x04"])
# The header declares 4 bytes more than the profile holds.
long_p3 = struct.pack(">I", len(p3) + 4) + p3[4:]
photo.save(os.path.join(out, "damaged-size.jpg"), quality=95, subsampling=0, icc_profile=long_p3)
photo.save(os.path.join(out, "damaged-size.tif"), icc_profile=long_p3)
# A tag that reaches past the end of the profile.
tag_past_end = p3[:128 + 4 + 8] + struct.pack(">I", len(p3)) + p3[128 + 4 + 12:]
photo.save(os.path.join(out, "damaged-tag.webp"), lossless=True, icc_profile=tag_past_end)
