#!/usr/bin/python3
"""Writes small stand-in ONNX networks for the engine's tests, with the real networks' input and output names,
element types and shapes, and behaviour that a test can check.

    /usr/bin/python3 tools/make_test_models.py OUT_DIR

Each variant is one folder under OUT_DIR holding every model file it needs:

  tiny              the four networks with the plain names; the encoder's feature maps have 1 channel (fast)
  tiny-fp16         the same networks under the half-precision names (sam3_*_fp16.onnx) + migan_pipeline_v2.onnx
  full              plain names, feature maps shaped like the real encoder's: [1,256,288,288], [1,256,144,144],
                    [1,256,72,72] and vision_pos_enc_2 [1,256,72,72]
  no-inpainter      tiny without migan_pipeline_v2.onnx
  no-language       tiny without sam3_language_encoder.onnx
  encoder-no-fpn2   tiny, but the image encoder lacks the output backbone_fpn_2
  encoder-no-pos    tiny, but the image encoder lacks vision_pos_enc_2 and backbone_fpn_0
  language-no-memory tiny, but the language encoder lacks text_memory
  decoder-double    tiny, but the decoder's boxes are 64-bit floats
  decoder-no-masks  tiny, but the decoder has no masks output
  decoder-float-labels tiny, but the decoder declares box_labels as float (every run fails in ONNX Runtime)
  inpainter-512     tiny, but the inpainter always answers a 512 x 512 result
  inpainter-float   tiny, but the inpainter's result is float
  inpainter-no-result tiny, but the inpainter's output is named "output"
  not-a-model       every model file holds plain text

Behaviour of the working networks:
  image encoder     backbone_fpn_0 is the image's grey level (0..1), (4 R + 2 G + B) / (7 x 255) with weights that
                    tell the three channels apart, averaged over 7 x 7 blocks of the 1008 x 1008
                    input, at 288 x 288 (each block value repeated 2 x 2); backbone_fpn_1 the 144 x 144 block means,
                    backbone_fpn_2 their 2 x 2 means; vision_pos_enc_2 a fixed ramp. Channels are copies.
  language encoder  text_attention_mask = tokens != 0; text_memory[i, 0, :] = tokens[0, i] / 49408.
  decoder           k = (number of non-zero tokens) - 2, the text's token count. With no box (box_masks true) it
                    answers min(k, 3) instances, in this order: bright (grey > 0.5, score 0.3 + 0.6 x its area
                    fraction), dark (grey < 0.25, score 0.2 + 0.7 x area), middle (the rest, score 0.05 + 0.1 x area).
                    With a box it answers max(min(k, 3), 1) instances: the box region (mask 1 inside the box, box =
                    its left, top, right, bottom; score 0.9), bright within the box (0.5), dark within the box (0.2).
                    A region's box is the bounding box of its cells in fractions (0,0,1,1 when it is empty).
  inpainter         keeps every pixel whose mask byte is 255 and fills the others with the rounded mean colour of
                    the kept pixels (0 when nothing is kept).
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 17
SIDE = 1008
MASK = 288


class Graph:
    """Collects nodes with generated value names."""

    def __init__(self):
        self.nodes = []
        self.inits = []
        self.n = 0

    def name(self, hint):
        self.n += 1
        return f"{hint}_{self.n}"

    def op(self, op_type, inputs, hint=None, out=None, **attrs):
        out = out or self.name(hint or op_type.lower())
        self.nodes.append(helper.make_node(op_type, inputs, [out], **attrs))
        return out

    def const(self, value, hint="c", dtype=None):
        arr = np.asarray(value, dtype=dtype)
        n = self.name(hint)
        self.inits.append(numpy_helper.from_array(arr, n))
        return n

    def model(self, inputs, outputs):
        graph = helper.make_graph(self.nodes, "stand_in", inputs, outputs, self.inits)
        m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)], producer_name="zorvik-tools")
        m.ir_version = 8
        onnx.checker.check_model(m)
        return m.SerializeToString()


def encoder(channels, drop=()):
    g = Graph()
    f = g.op("Cast", ["image"], to=TensorProto.FLOAT)
    weighted = g.op("Mul", [f, g.const(np.array([4, 2, 1], dtype=np.float32).reshape(3, 1, 1))])
    grey = g.op("ReduceSum", [weighted, g.const([0], dtype=np.int64)], keepdims=1)  # [1,1008,1008]
    grey = g.op("Reshape", [grey, g.const([1, 1, SIDE, SIDE], dtype=np.int64)])
    grey = g.op("Div", [grey, g.const(np.float32(7 * 255))])
    p1 = g.op("AveragePool", [grey], kernel_shape=[7, 7], strides=[7, 7])  # [1,1,144,144]
    p0 = g.op("Resize", [p1, "", g.const([1, 1, 2, 2], dtype=np.float32)], mode="nearest")  # 288
    p2 = g.op("AveragePool", [p1], kernel_shape=[2, 2], strides=[2, 2])  # 72
    ramp = (np.arange(72 * 72, dtype=np.float32) / (72 * 72)).reshape(1, 1, 72, 72)
    pos = g.op("Add", [g.op("Mul", [p2, g.const(np.float32(0))]), g.const(ramp)])
    shapes = {"backbone_fpn_0": 288, "backbone_fpn_1": 144, "backbone_fpn_2": 72, "vision_pos_enc_2": 72}
    sources = {"backbone_fpn_0": p0, "backbone_fpn_1": p1, "backbone_fpn_2": p2, "vision_pos_enc_2": pos}
    outputs = []
    for name in ["vision_pos_enc_2", "backbone_fpn_0", "backbone_fpn_1", "backbone_fpn_2"]:
        if name in drop:
            continue
        s = shapes[name]
        g.op("Expand", [sources[name], g.const([1, channels, s, s], dtype=np.int64)], out=name)
        outputs.append(helper.make_tensor_value_info(name, TensorProto.FLOAT, [1, channels, s, s]))
    inputs = [helper.make_tensor_value_info("image", TensorProto.UINT8, [3, SIDE, SIDE])]
    return g.model(inputs, outputs)


def language(drop=()):
    g = Graph()
    outputs = []
    if "text_attention_mask" not in drop:
        eq = g.op("Equal", ["tokens", g.const(np.int64(0))])
        g.op("Not", [eq], out="text_attention_mask")
        outputs.append(helper.make_tensor_value_info("text_attention_mask", TensorProto.BOOL, [1, 32]))
    if "text_memory" not in drop:
        f = g.op("Div", [g.op("Cast", ["tokens"], to=TensorProto.FLOAT), g.const(np.float32(49408))])
        f = g.op("Reshape", [f, g.const([32, 1, 1], dtype=np.int64)])
        g.op("Expand", [f, g.const([32, 1, 256], dtype=np.int64)], out="text_memory")
        outputs.append(helper.make_tensor_value_info("text_memory", TensorProto.FLOAT, [32, 1, 256]))
    inputs = [helper.make_tensor_value_info("tokens", TensorProto.INT64, [1, 32])]
    return g.model(inputs, outputs)


def region_box(g, m):
    """Bounding box [4] of the cells of a [288,288] 0/1 mask, in fractions."""
    cols = g.op("ReduceMax", [m], axes=[0], keepdims=0)
    rows = g.op("ReduceMax", [m], axes=[1], keepdims=0)
    parts = []
    for v, last in [(cols, 0), (rows, 0), (cols, 1), (rows, 1)]:
        i = g.op("ArgMax", [v], axis=0, keepdims=1, select_last_index=last)
        if last:
            i = g.op("Add", [i, g.const([1], dtype=np.int64)])
        parts.append(i)
    # An empty region: first index 0, last index 287, so the box is the whole image.
    b = g.op("Concat", parts, axis=0)
    return g.op("Div", [g.op("Cast", [b], to=TensorProto.FLOAT), g.const(np.float32(MASK))])


def area(g, m):
    return g.op("ReduceMean", [m], axes=[0, 1], keepdims=0)


def score(g, base, scale, frac):
    return g.op("Add", [g.const(np.float32(base)), g.op("Mul", [g.const(np.float32(scale)), frac])])


def decoder(box_type=TensorProto.FLOAT, drop=(), label_type=TensorProto.INT64):
    g = Graph()
    grey = g.op("Slice", ["backbone_fpn_0", g.const([0, 0], dtype=np.int64), g.const([1, 1], dtype=np.int64),
                          g.const([0, 1], dtype=np.int64)])
    grey = g.op("Reshape", [grey, g.const([MASK, MASK], dtype=np.int64)])
    bright = g.op("Cast", [g.op("Greater", [grey, g.const(np.float32(0.5))])], to=TensorProto.FLOAT)
    dark = g.op("Cast", [g.op("Less", [grey, g.const(np.float32(0.25))])], to=TensorProto.FLOAT)
    middle = g.op("Sub", [g.op("Sub", [g.const(np.float32(1)), bright]), dark])

    coords = g.op("Reshape", ["box_coords", g.const([4], dtype=np.int64)])
    cx, cy, bw, bh = [g.op("Slice", [coords, g.const([i], dtype=np.int64), g.const([i + 1], dtype=np.int64)])
                      for i in range(4)]
    half_w = g.op("Mul", [bw, g.const(np.float32(0.5))])
    half_h = g.op("Mul", [bh, g.const(np.float32(0.5))])
    centres = (np.arange(MASK, dtype=np.float32) + np.float32(0.5)) / np.float32(MASK)
    xs = g.const(centres.reshape(1, MASK))
    ys = g.const(centres.reshape(MASK, 1))
    in_x = g.op("LessOrEqual", [g.op("Abs", [g.op("Sub", [xs, cx])]), half_w])
    in_y = g.op("LessOrEqual", [g.op("Abs", [g.op("Sub", [ys, cy])]), half_h])
    boxed = g.op("Cast", [g.op("And", [in_x, in_y])], to=TensorProto.FLOAT)  # [288,288]
    box_box = g.op("Concat", [g.op("Sub", [cx, half_w]), g.op("Sub", [cy, half_h]),
                              g.op("Add", [cx, half_w]), g.op("Add", [cy, half_h])], axis=0)
    bright_in = g.op("Mul", [bright, boxed])
    dark_in = g.op("Mul", [dark, boxed])

    def stack(items, shape):
        return g.op("Concat", [g.op("Reshape", [x, g.const(shape, dtype=np.int64)]) for x in items], axis=0)

    text_masks = stack([bright, dark, middle], [1, 1, MASK, MASK])
    text_boxes = stack([region_box(g, bright), region_box(g, dark), region_box(g, middle)], [1, 4])
    text_scores = stack([score(g, 0.3, 0.6, area(g, bright)), score(g, 0.2, 0.7, area(g, dark)),
                         score(g, 0.05, 0.1, area(g, middle))], [1])
    box_masks = stack([boxed, bright_in, dark_in], [1, 1, MASK, MASK])
    box_boxes = stack([box_box, region_box(g, bright_in), region_box(g, dark_in)], [1, 4])
    box_scores = g.const(np.array([0.9, 0.5, 0.2], dtype=np.float32))

    no_box = g.op("Reshape", ["box_masks", g.const([1], dtype=np.int64)])
    n_tokens = g.op("ReduceSum", [g.op("Cast", ["language_mask"], to=TensorProto.INT64)], keepdims=0)
    k = g.op("Sub", [g.op("Reshape", [n_tokens, g.const([1], dtype=np.int64)]), g.const([2], dtype=np.int64)])
    k = g.op("Min", [g.op("Max", [k, g.const([0], dtype=np.int64)]), g.const([3], dtype=np.int64)])
    k_box = g.op("Max", [k, g.const([1], dtype=np.int64)])
    n = g.op("Where", [no_box, k, k_box])
    zero = g.const([0], dtype=np.int64)

    def pick(text_v, box_v, cond_shape, out):
        cond = g.op("Reshape", [no_box, g.const(cond_shape, dtype=np.int64)])
        both = g.op("Where", [cond, text_v, box_v])
        return g.op("Slice", [both, zero, n, zero], out=out)

    outputs = []
    boxes = pick(text_boxes, box_boxes, [1, 1], None if box_type != TensorProto.FLOAT else "boxes")
    if box_type != TensorProto.FLOAT:
        g.op("Cast", [boxes], to=box_type, out="boxes")
    outputs.append(helper.make_tensor_value_info("boxes", box_type, ["N", 4]))
    pick(text_scores, box_scores, [1], "scores")
    outputs.append(helper.make_tensor_value_info("scores", TensorProto.FLOAT, ["N"]))
    if "masks" not in drop:
        pick(text_masks, box_masks, [1, 1, 1, 1], "masks")
        outputs.append(helper.make_tensor_value_info("masks", TensorProto.FLOAT, ["N", 1, MASK, MASK]))

    f = TensorProto.FLOAT
    inputs = [
        helper.make_tensor_value_info("vision_pos_enc_2", f, [1, "C", 72, 72]),
        helper.make_tensor_value_info("backbone_fpn_0", f, [1, "C", 288, 288]),
        helper.make_tensor_value_info("backbone_fpn_1", f, [1, "C", 144, 144]),
        helper.make_tensor_value_info("backbone_fpn_2", f, [1, "C", 72, 72]),
        helper.make_tensor_value_info("language_mask", TensorProto.BOOL, [1, 32]),
        helper.make_tensor_value_info("language_features", f, [32, 1, 256]),
        helper.make_tensor_value_info("box_coords", f, [1, 1, 4]),
        helper.make_tensor_value_info("box_labels", label_type, [1, 1]),
        helper.make_tensor_value_info("box_masks", TensorProto.BOOL, [1, 1]),
    ]
    return g.model(inputs, outputs)


def inpainter(kind="good"):
    g = Graph()
    keep = g.op("Div", [g.op("Cast", ["mask"], to=TensorProto.FLOAT), g.const(np.float32(255))])
    img = g.op("Cast", ["image"], to=TensorProto.FLOAT)
    axes = g.const([2, 3], dtype=np.int64)
    kept_sum = g.op("ReduceSum", [g.op("Mul", [img, keep]), axes], keepdims=1)
    count = g.op("Max", [g.op("ReduceSum", [keep, axes], keepdims=1), g.const(np.float32(1))])
    mean = g.op("Div", [kept_sum, count])
    hole = g.op("Sub", [g.const(np.float32(1)), keep])
    res = g.op("Round", [g.op("Add", [g.op("Mul", [img, keep]), g.op("Mul", [mean, hole])])])
    out_name = "output" if kind == "no-result" else "result"
    shape = [1, 3, "H", "W"]
    if kind == "512":
        res = g.op("Resize", [res, "", "", g.const([1, 3, 512, 512], dtype=np.int64)], mode="nearest")
        shape = [1, 3, 512, 512]
    if kind == "float":
        g.op("Identity", [res], out=out_name)
        out_type = TensorProto.FLOAT
    else:
        g.op("Cast", [res], to=TensorProto.UINT8, out=out_name)
        out_type = TensorProto.UINT8
    inputs = [helper.make_tensor_value_info("image", TensorProto.UINT8, [1, 3, "H", "W"]),
              helper.make_tensor_value_info("mask", TensorProto.UINT8, [1, 1, "H", "W"])]
    return g.model(inputs, [helper.make_tensor_value_info(out_name, out_type, shape)])


def write(folder, files):
    os.makedirs(folder, exist_ok=True)
    for name in os.listdir(folder):
        os.remove(os.path.join(folder, name))
    for name, data in files.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


def main():
    out = sys.argv[1]
    enc, lang, dec, inp = encoder(1), language(), decoder(), inpainter()

    def plain(encoder_=enc, language_=lang, decoder_=dec, inpainter_=inp):
        files = {"sam3_image_encoder.onnx": encoder_, "sam3_language_encoder.onnx": language_,
                 "sam3_decoder.onnx": decoder_, "migan_pipeline_v2.onnx": inpainter_}
        return {k: v for k, v in files.items() if v is not None}

    variants = {
        "tiny": plain(),
        "tiny-fp16": {"sam3_image_encoder_fp16.onnx": enc, "sam3_language_encoder_fp16.onnx": lang,
                      "sam3_decoder_fp16.onnx": dec, "migan_pipeline_v2.onnx": inp},
        "full": plain(encoder_=encoder(256)),
        "no-inpainter": plain(inpainter_=None),
        "no-language": plain(language_=None),
        "encoder-no-fpn2": plain(encoder_=encoder(1, drop=("backbone_fpn_2",))),
        "encoder-no-pos": plain(encoder_=encoder(1, drop=("vision_pos_enc_2", "backbone_fpn_0"))),
        "language-no-memory": plain(language_=language(drop=("text_memory",))),
        "decoder-double": plain(decoder_=decoder(box_type=TensorProto.DOUBLE)),
        "decoder-no-masks": plain(decoder_=decoder(drop=("masks",))),
        "decoder-float-labels": plain(decoder_=decoder(label_type=TensorProto.FLOAT)),
        "inpainter-512": plain(inpainter_=inpainter("512")),
        "inpainter-float": plain(inpainter_=inpainter("float")),
        "inpainter-no-result": plain(inpainter_=inpainter("no-result")),
        "not-a-model": {k: b"this is not an ONNX model\n" for k in plain()},
    }
    for name, files in variants.items():
        write(os.path.join(out, name), files)


if __name__ == "__main__":
    main()
