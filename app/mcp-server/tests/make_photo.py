"""Writes a 4000 x 3000 photo-like JPEG: bright, grey and dark thirds (which the stand-in networks find, like the
worker's scene) under a soft gradient and sensor-like noise, so that decoding costs what a camera file costs."""
import sys

from PIL import Image, ImageFilter

W, H = 4000, 3000
noise = Image.effect_noise((W, H), 24).convert("RGB")
bands = Image.new("RGB", (W, H))
bands.paste((235, 232, 228), (0, 0, W // 3, H))
bands.paste((110, 104, 98), (W // 3, 0, 2 * W // 3, H))
bands.paste((18, 20, 24), (2 * W // 3, 0, W, H))
gradient = Image.linear_gradient("L").resize((W, H)).convert("RGB")
photo = Image.blend(Image.blend(bands, gradient, 0.08), noise, 0.06).filter(ImageFilter.GaussianBlur(1))
photo.save(sys.argv[1], quality=90)
