#!/usr/bin/python3
"""The reference's quantised linear product on raw files, for the engine's kernel tests.

  quantized_linear.py DIR ROWS IN OUT FORMAT [GROUP]

reads DIR/x.f32 (ROWS x IN float32), DIR/w.bin (int8 OUT x IN, or int4 OUT x IN/2 bytes in the
model's nibble order) and DIR/scale.f32 (OUT, or OUT x IN/GROUP), and writes DIR/q.u8 (the
quantised activations, ROWS x IN), DIR/row_scale.f32, DIR/zero.i32 and DIR/y.f64 (ROWS x OUT).
"""

import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import parakeet_reference as ref  # noqa: E402


def main(argv):
    folder, rows, depth, out, fmt = argv[0], int(argv[1]), int(argv[2]), int(argv[3]), argv[4]
    group = int(argv[5]) if len(argv) > 5 else 32
    x = np.fromfile(os.path.join(folder, "x.f32"), dtype="<f4").reshape(rows, depth)
    raw = np.fromfile(os.path.join(folder, "w.bin"), dtype=np.uint8)
    scale = np.fromfile(os.path.join(folder, "scale.f32"), dtype="<f4")
    if fmt == "int8":
        tensors = {"w": raw.view(np.int8).reshape(out, depth), "w.scale": scale}
    else:
        tensors = {"w": raw.reshape(out, depth // 2), "w.scale": scale.reshape(out, depth // group)}
    weight = ref.load_weight(tensors, "w", fmt, group)
    q, row_scale, zero = ref.quantize_rows(x)
    q.astype(np.uint8).tofile(os.path.join(folder, "q.u8"))
    row_scale.astype("<f4").tofile(os.path.join(folder, "row_scale.f32"))
    zero.astype("<i4").tofile(os.path.join(folder, "zero.i32"))
    ref.linear(x, weight).astype("<f8").tofile(os.path.join(folder, "y.f64"))


if __name__ == "__main__":
    main(sys.argv[1:])
