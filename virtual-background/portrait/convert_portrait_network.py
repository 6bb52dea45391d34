"""The portrait network's parameters in the virtual background's layout.

    convert_portrait_network.py MODEL.tflite OUT_BLOB OUT_DESCRIPTION
    convert_portrait_network.py MODEL.tflite --reference PICTURE OUT_MASK.png

The first form reads the person-segmentation network of the npm package
@mediapipe/selfie_segmentation (selfie_segmentation.tflite, Apache-2.0) and
writes its weights and biases as the parameter blob of our kernels
(little-endian binary32, every layer's weights in kernel row, kernel column,
input channel, output channel order, then its biases) and the layer
description that says where each layer lies (a JSON array of records
layer_name, a, k, l, d, as the loader reads them).

What changes on the way:
- the first convolution gets a fourth input channel of zero weights, since
  our input tensor holds four components per pixel;
- the last layer, a 2 x 2 transposed convolution with stride 2, becomes a
  1 x 1 convolution to 16 channels: channel group g = 2 dy + dx holds the
  output pixel (2y + dy, 2x + dx) four times, which the pixel-interleave
  kernel then spreads out. Its weights and bias are negated, so that the
  sigmoid gives the background weight (1 background, 0 person) that the mask
  passes read, where the network's own output is the person's.

The second form runs the original graph, op by op as its file says, on a
picture (PNG, 8-bit grey, RGB or RGBA, or a binary PPM of 8-bit samples,
as the tests write a photograph that our own decoder read; sampled to
256 x 256 by nearest
neighbour as the input layer samples a camera frame, values read as v / 255)
and writes the background weight of every pixel as an 8-bit grey PNG
(round(255 w)): the reference that the tests compare the GPU pass with.

Only the standard library: a tflite file is a flatbuffer, read here by a
small reader of its own.
"""

import array
import json
import math
import struct
import sys
import zlib

# The builtin operators the network uses, by their schema codes.
CONV_2D = 3
DEPTHWISE_CONV_2D = 4
AVERAGE_POOL_2D = 1
ADD = 0
DEQUANTIZE = 6
LOGISTIC = 14
MUL = 18
RELU = 19
RESIZE_BILINEAR = 23
HARD_SWISH = 117
CUSTOM = 32

FLOAT32 = 0
FLOAT16 = 1
INT32 = 2


class Table:
    """One flatbuffer table: fields by their index in the schema."""

    def __init__(self, data, pos):
        self.data = data
        self.pos = pos
        self.vtable = pos - struct.unpack_from("<i", data, pos)[0]
        self.vtable_size = struct.unpack_from("<H", data, self.vtable)[0]

    def _offset(self, field):
        at = 4 + 2 * field
        if at >= self.vtable_size:
            return 0
        return struct.unpack_from("<H", self.data, self.vtable + at)[0]

    def has(self, field):
        return self._offset(field) != 0

    def scalar(self, field, fmt, default=0):
        at = self._offset(field)
        return struct.unpack_from("<" + fmt, self.data, self.pos + at)[0] if at else default

    def _indirect(self, field):
        at = self._offset(field)
        if not at:
            return None
        pos = self.pos + at
        return pos + struct.unpack_from("<I", self.data, pos)[0]

    def table(self, field):
        pos = self._indirect(field)
        return Table(self.data, pos) if pos is not None else None

    def _vector(self, field):
        pos = self._indirect(field)
        if pos is None:
            return None, 0
        return pos + 4, struct.unpack_from("<I", self.data, pos)[0]

    def tables(self, field):
        pos, count = self._vector(field)
        if pos is None:
            return []
        return [Table(self.data, pos + 4 * i + struct.unpack_from("<I", self.data, pos + 4 * i)[0]) for i in range(count)]

    def ints(self, field):
        pos, count = self._vector(field)
        return [] if pos is None else list(struct.unpack_from("<%di" % count, self.data, pos))

    def raw(self, field):
        pos, count = self._vector(field)
        return b"" if pos is None else self.data[pos : pos + count]

    def string(self, field):
        return self.raw(field).decode()


class Tensor:
    def __init__(self, name, shape, values):
        self.name = name
        self.shape = shape
        self.values = values  # flat list in the file's order, or None


class Op:
    def __init__(self, code, custom, inputs, outputs, options, custom_options):
        self.code = code
        self.custom = custom
        self.inputs = inputs
        self.outputs = outputs
        self.options = options
        self.custom_options = custom_options


def read_model(path):
    data = open(path, "rb").read()
    model = Table(data, struct.unpack_from("<I", data, 0)[0])
    codes = []
    for code in model.tables(1):
        builtin = max(code.scalar(0, "b"), code.scalar(3, "i"))
        codes.append((builtin, code.string(1) if code.has(1) else ""))
    buffers = [b.raw(0) for b in model.tables(4)]
    graph = model.tables(2)[0]
    tensors = []
    for t in graph.tables(0):
        raw = buffers[t.scalar(2, "I")]
        kind = t.scalar(1, "b")
        values = None
        if raw:
            if kind == FLOAT16:
                values = list(struct.unpack("<%de" % (len(raw) // 2), raw))
            elif kind == FLOAT32:
                values = list(struct.unpack("<%df" % (len(raw) // 4), raw))
            elif kind == INT32:
                values = list(struct.unpack("<%di" % (len(raw) // 4), raw))
            else:
                raise SystemExit("unexpected tensor type %d of %s" % (kind, t.string(3)))
        tensors.append(Tensor(t.string(3), t.ints(0), values))
    ops = []
    for op in graph.tables(3):
        builtin, custom = codes[op.scalar(0, "I")]
        ops.append(Op(builtin, custom, op.ints(1), op.ints(2), op.table(4), op.raw(5)))
    return tensors, ops, graph.ints(1), graph.ints(2)


def dequantized(tensors, ops):
    """Resolves the DEQUANTIZE ops: their outputs take their inputs' values."""
    for op in ops:
        if op.code == DEQUANTIZE:
            tensors[op.outputs[0]].values = tensors[op.inputs[0]].values
    return [op for op in ops if op.code != DEQUANTIZE]


def conv_options(op):
    """(padding same, stride) of a convolution; only what the network uses."""
    o = op.options
    if op.code == CONV_2D:
        padding, stride_w, stride_h, activation, dilation_w, dilation_h = (
            o.scalar(0, "b"), o.scalar(1, "i"), o.scalar(2, "i"), o.scalar(3, "b"), o.scalar(4, "i", 1), o.scalar(5, "i", 1))
        multiplier = 1
    else:
        padding, stride_w, stride_h, multiplier, activation, dilation_w, dilation_h = (
            o.scalar(0, "b"), o.scalar(1, "i"), o.scalar(2, "i"), o.scalar(3, "i"), o.scalar(4, "b"),
            o.scalar(5, "i", 1), o.scalar(6, "i", 1))
    if stride_w != stride_h or activation != 0 or dilation_w not in (0, 1) or dilation_h not in (0, 1) or multiplier != 1:
        raise SystemExit("convolution options the kernels do not have: %s" % op)
    return padding == 0, stride_w


def round4(n):
    return (n + 3) // 4 * 4


def convert(model_path, blob_path, description_path):
    tensors, ops, _, _ = read_model(model_path)
    ops = dequantized(tensors, ops)
    layers = []  # (name, l, weights, biases)
    for op in ops:
        name = tensors[op.outputs[0]].name
        if op.code == CONV_2D:
            conv_options(op)
            w, b = tensors[op.inputs[1]], tensors[op.inputs[2]]
            cout, kh, kw, cin = w.shape
            cin4 = round4(cin)
            weights = [w.values[((o * kh + r) * kw + s) * cin + i] if i < cin else 0.0
                       for r in range(kh) for s in range(kw) for i in range(cin4) for o in range(cout)]
            layers.append((name, [kh, kw, cin4, cout], weights, list(b.values)))
        elif op.code == DEPTHWISE_CONV_2D:
            conv_options(op)
            w, b = tensors[op.inputs[1]], tensors[op.inputs[2]]
            _, kh, kw, c = w.shape
            weights = [w.values[(r * kw + s) * c + i] for r in range(kh) for s in range(kw) for i in range(c)]
            layers.append((name, [kh, kw, c, 0], weights, list(b.values)))
        elif op.code == CUSTOM and op.custom == "Convolution2DTransposeBias":
            w, b = tensors[op.inputs[1]], tensors[op.inputs[2]]
            cout, kh, kw, cin = w.shape
            if (cout, kh, kw) != (1, 2, 2) or struct.unpack("<3i", op.custom_options[:12])[1:] != (2, 2):
                raise SystemExit("the last layer is not a 2 x 2 transposed convolution of stride 2")
            weights = [-w.values[(g // 2 * kw + g % 2) * cin + i] for i in range(cin) for g in range(4) for _ in range(4)]
            layers.append((name, [1, 1, cin, 16], weights, [-b.values[0]] * 16))
    blob = array.array("f")
    records = []
    for name, shape, weights, biases in layers:
        records.append({"layer_name": name, "a": [len(weights), len(blob)], "k": [len(biases), len(blob) + len(weights)],
                        "l": shape, "d": 0})
        blob.extend(weights)
        blob.extend(biases)
    if sys.byteorder != "little":
        blob.byteswap()
    with open(blob_path, "wb") as out:
        blob.tofile(out)
    with open(description_path, "w") as out:
        json.dump(records, out, indent=4)


# --- The reference: the original graph on the CPU, in float64. ---------------


def run_conv(x, h, w, cin, weights, bias, kh, kw, cout, stride, same, depthwise):
    if same:
        oh, ow = -(-h // stride), -(-w // stride)
        pad_t = max((oh - 1) * stride + kh - h, 0) // 2
        pad_l = max((ow - 1) * stride + kw - w, 0) // 2
    else:
        oh, ow = (h - kh) // stride + 1, (w - kw) // stride + 1
        pad_t = pad_l = 0
    out = [0.0] * (oh * ow * cout)
    if depthwise:
        taps = [[weights[(r * kw + s) * cout + c] for r in range(kh) for s in range(kw)] for c in range(cout)]
    else:
        # rows[o] holds the weights of output o in tap, input channel order.
        rows = [[weights[((o * kh + r) * kw + s) * cin + i] for r in range(kh) for s in range(kw) for i in range(cin)]
                for o in range(cout)]
    for y in range(oh):
        for xo in range(ow):
            patch = []
            inside = []
            for r in range(kh):
                iy = y * stride + r - pad_t
                for s in range(kw):
                    ix = xo * stride + s - pad_l
                    ok = 0 <= iy < h and 0 <= ix < w
                    inside.append(ok)
                    base = (iy * w + ix) * cin
                    patch.extend(x[base : base + cin] if ok else [0.0] * cin)
            at = (y * ow + xo) * cout
            if depthwise:
                for c in range(cout):
                    out[at + c] = bias[c] + sum(patch[t * cin + c] * taps[c][t] for t in range(kh * kw))
            else:
                for o in range(cout):
                    out[at + o] = bias[o] + sum(map(float.__mul__, patch, rows[o]))
    return out, oh, ow


def reference(model_path, picture_path, mask_path):
    tensors, ops, inputs, outputs = read_model(model_path)
    ops = dequantized(tensors, ops)
    values = {}
    shapes = {}
    pixels, width, height = read_picture(picture_path)
    sampled = []
    for r in range(256):
        for q in range(256):
            at = (r * height // 256 * width + q * width // 256) * 3
            sampled.extend(pixels[at : at + 3])
    values[inputs[0]] = [v / 255.0 for v in sampled]
    shapes[inputs[0]] = (256, 256, 3)
    for op in ops:
        out = op.outputs[0]
        a = op.inputs[0]
        x = values[a]
        h, w, c = shapes[a]
        if op.code in (CONV_2D, DEPTHWISE_CONV_2D):
            same, stride = conv_options(op)
            wt, b = tensors[op.inputs[1]], tensors[op.inputs[2]]
            if op.code == CONV_2D:
                cout, kh, kw, _ = wt.shape
            else:
                _, kh, kw, cout = wt.shape
            y, oh, ow = run_conv(x, h, w, c, wt.values, b.values, kh, kw, cout, stride, same, op.code == DEPTHWISE_CONV_2D)
            values[out], shapes[out] = y, (oh, ow, cout)
        elif op.code == RELU:
            values[out], shapes[out] = [max(v, 0.0) for v in x], (h, w, c)
        elif op.code == HARD_SWISH:
            values[out], shapes[out] = [v * min(max(v + 3.0, 0.0), 6.0) / 6.0 for v in x], (h, w, c)
        elif op.code == LOGISTIC:
            values[out], shapes[out] = [0.5 + 0.5 * math.tanh(0.5 * v) for v in x], (h, w, c)
        elif op.code == AVERAGE_POOL_2D:
            o = op.options
            if (o.scalar(3, "i"), o.scalar(4, "i")) != (w, h):
                raise SystemExit("only pooling over the whole picture is expected")
            values[out] = [sum(x[p * c + k] for p in range(h * w)) / (h * w) for k in range(c)]
            shapes[out] = (1, 1, c)
        elif op.code in (ADD, MUL):
            bv = values[op.inputs[1]]
            bh, bw, _ = shapes[op.inputs[1]]
            if (h, w) == (1, 1) and (bh, bw) != (1, 1):
                x, bv, h, w = bv, x, bh, bw
            n = len(bv)
            broadcast = [bv[i % n] for i in range(len(x))] if n != len(x) else bv
            values[out] = [p + q for p, q in zip(x, broadcast)] if op.code == ADD else [p * q for p, q in zip(x, broadcast)]
            shapes[out] = (h, w, c)
        elif op.code == RESIZE_BILINEAR:
            oh, ow = tensors[op.inputs[1]].values
            y = [0.0] * (oh * ow * c)
            for i in range(oh):
                fy = (i + 0.5) * h / oh - 0.5
                y0 = max(math.floor(fy), 0)
                y1 = min(math.ceil(fy), h - 1)
                dy = fy - y0
                for j in range(ow):
                    fx = (j + 0.5) * w / ow - 0.5
                    x0 = max(math.floor(fx), 0)
                    x1 = min(math.ceil(fx), w - 1)
                    dx = fx - x0
                    for k in range(c):
                        y[(i * ow + j) * c + k] = (
                            x[(y0 * w + x0) * c + k] * (1 - dy) * (1 - dx) + x[(y0 * w + x1) * c + k] * (1 - dy) * dx +
                            x[(y1 * w + x0) * c + k] * dy * (1 - dx) + x[(y1 * w + x1) * c + k] * dy * dx)
            values[out], shapes[out] = y, (oh, ow, c)
        elif op.code == CUSTOM and op.custom == "Convolution2DTransposeBias":
            wt, b = tensors[op.inputs[1]], tensors[op.inputs[2]]
            y = [0.0] * (4 * h * w)
            for i in range(h):
                for j in range(w):
                    px = x[(i * w + j) * c : (i * w + j + 1) * c]
                    for dy in range(2):
                        for dx in range(2):
                            k = wt.values[(dy * 2 + dx) * c : (dy * 2 + dx + 1) * c]
                            y[(2 * i + dy) * 2 * w + 2 * j + dx] = b.values[0] + sum(map(float.__mul__, px, k))
            values[out], shapes[out] = y, (2 * h, 2 * w, 1)
        else:
            raise SystemExit("operator %d is not in the reference" % op.code)
    person = values[outputs[0]]
    oh, ow, _ = shapes[outputs[0]]
    write_png(mask_path, ow, oh, bytes(round(255 * (1.0 - p)) for p in person))


def read_picture(path):
    """RGB bytes, width and height of a binary PPM or a PNG."""
    data = open(path, "rb").read()
    return read_ppm(path, data) if data[:2] == b"P6" else read_png(path, data)


def read_ppm(path, data):
    """A binary PPM (P6) with a maximum sample of 255; comments allowed."""
    fields, at = [], 2
    while len(fields) < 3:
        while at < len(data) and data[at : at + 1].isspace():
            at += 1
        if data[at : at + 1] == b"#":
            at = data.index(b"\n", at)
            continue
        start = at
        while at < len(data) and data[at : at + 1].isdigit():
            at += 1
        if start == at:
            raise SystemExit("%s: a PPM header holds width, height and maximum sample" % path)
        fields.append(int(data[start:at]))
    width, height, maximum = fields
    if maximum != 255:
        raise SystemExit("%s: only PPMs of 8-bit samples are read" % path)
    pixels = data[at + 1 : at + 1 + width * height * 3]
    if len(pixels) != width * height * 3:
        raise SystemExit("%s: the PPM ends before its last pixel" % path)
    return bytearray(pixels), width, height


def read_png(path, data):
    """RGB bytes, width and height of an 8-bit, non-interlaced PNG."""
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise SystemExit("%s is not a PNG" % path)
    at, idat, header = 8, b"", None
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at : at + 8])
        body = data[at + 8 : at + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        at += 12 + length
    width, height, depth, colour, _, _, interlace = header
    channels = {0: 1, 2: 3, 6: 4}.get(colour)
    if depth != 8 or channels is None or interlace:
        raise SystemExit("%s: only 8-bit grey, RGB and RGBA PNGs without interlacing are read" % path)
    raw = zlib.decompress(idat)
    stride = width * channels
    rows, previous = [], bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        row = bytearray(raw[y * (stride + 1) + 1 : (y + 1) * (stride + 1)])
        for i in range(stride):
            left = row[i - channels] if i >= channels else 0
            up = previous[i]
            corner = previous[i - channels] if i >= channels else 0
            if kind == 1:
                row[i] = (row[i] + left) & 255
            elif kind == 2:
                row[i] = (row[i] + up) & 255
            elif kind == 3:
                row[i] = (row[i] + (left + up) // 2) & 255
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                row[i] = (row[i] + (left if pa <= pb and pa <= pc else up if pb <= pc else corner)) & 255
        rows.append(row)
        previous = row
    rgb = bytearray()
    for row in rows:
        for x in range(width):
            px = row[x * channels : (x + 1) * channels]
            rgb.extend(px * 3 if channels == 1 else px[:3])
    return rgb, width, height


def write_png(path, width, height, grey):
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    rows = b"".join(b"\x00" + grey[y * width : (y + 1) * width] for y in range(height))
    with open(path, "wb") as out:
        out.write(b"\x89PNG\r\n\x1a\n")
        out.write(chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0)))
        out.write(chunk(b"IDAT", zlib.compress(rows, 9)))
        out.write(chunk(b"IEND", b""))


def main():
    if len(sys.argv) == 5 and sys.argv[2] == "--reference":
        reference(sys.argv[1], sys.argv[3], sys.argv[4])
    elif len(sys.argv) == 4:
        convert(sys.argv[1], sys.argv[2], sys.argv[3])
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main()
