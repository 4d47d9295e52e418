#!/usr/bin/python3
"""Makes ONNX Runtime's dynamic int8 peer from the float32 export.

  quantize_onnx.py --src OUTDIR --out INT8DIR

Rewrites every matrix product of encoder.onnx whose weight is a constant (MatMul with a
constant second input, Gemm with a constant B) the way ONNX Runtime's dynamic quantisation
writes it:

  x_q, x_scale, x_zero = DynamicQuantizeLinear(x)              uint8, one scale per call
  y_int = MatMulInteger(x_q, w_q, x_zero, w_zero)              int8 weights, int32 sums
  y = Cast(y_int, float) * Mul(x_scale, w_scale) [+ bias]

with the weights quantised symmetrically per output channel (w_scale[n] = max|w[:, n]| / 127,
zero points 0). One DynamicQuantizeLinear serves every product that reads the same tensor
(q, k and v share theirs). ONNX Runtime fuses this pattern into its own int8 kernel
(DynamicQuantizeMatMul) at session start. Only the encoder's own products are rewritten (node
names under --scope, "/encoder/" by default): the joint's projection that encoder.onnx also
computes, convolutions, the frontend's filterbank (a constant first input) and products of two
activations stay float32, as do predict.onnx and joint.onnx.

INT8DIR gets the new encoder.onnx and links to everything else in OUTDIR; its model.json
carries "approximate": true, so run.mjs --check reports the agreement with the float32
outputs instead of requiring identical tokens.

onnxruntime's own quantisation tool is Python-only and not installable here; this uses only
the onnx package (Debian's python3-onnx).
"""

import argparse
import json
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

WEIGHTS_LABEL = "int8 per-channel weights, dynamic uint8 activations (DynamicQuantizeLinear + MatMulInteger)"


def quantize_per_column(w):
    """w [K, N] float32 -> int8 [K, N], scale [N]: symmetric, one scale per output channel."""
    peak = np.abs(w).max(axis=0)
    scale = np.where(peak > 0, peak / 127.0, 1.0).astype(np.float32)
    q = np.clip(np.rint(w / scale[None, :]), -127, 127).astype(np.int8)
    return q, scale


def attribute(node, name, default):
    for a in node.attribute:
        if a.name == name:
            return helper.get_attribute_value(a)
    return default


def constant_weight(node, initializers):
    """(w [K, N], bias name or None) when the node is a product with a constant weight."""
    if node.op_type == "MatMul" and node.input[1] in initializers:
        w = numpy_helper.to_array(initializers[node.input[1]])
        return (w, None) if w.ndim == 2 else None
    if node.op_type == "Gemm" and node.input[1] in initializers:
        if attribute(node, "transA", 0) or attribute(node, "alpha", 1.0) != 1.0 or attribute(node, "beta", 1.0) != 1.0:
            return None
        w = numpy_helper.to_array(initializers[node.input[1]])
        if attribute(node, "transB", 0):
            w = w.T
        return np.ascontiguousarray(w), (node.input[2] if len(node.input) > 2 and node.input[2] else None)
    return None


def quantize(model, scope):
    graph = model.graph
    initializers = {t.name: t for t in graph.initializer}
    nodes, quantized_inputs, added = [], {}, []
    count = 0
    for node in graph.node:
        found = constant_weight(node, initializers) if node.name.startswith(scope) else None
        if found is None:
            nodes.append(node)
            continue
        w, bias = found
        base = (node.name or node.output[0]).strip("/").replace("/", "_") or f"matmul_{count}"
        count += 1
        x = node.input[0]
        if x not in quantized_inputs:
            names = (f"{x}_quantized", f"{x}_scale", f"{x}_zero_point")
            nodes.append(helper.make_node("DynamicQuantizeLinear", [x], list(names), name=f"{base}_DynamicQuantizeLinear"))
            quantized_inputs[x] = names
        x_q, x_scale, x_zero = quantized_inputs[x]
        q, scale = quantize_per_column(w.astype(np.float32))
        added += [numpy_helper.from_array(q, f"{base}_W_quantized"),
                  numpy_helper.from_array(scale, f"{base}_W_scale"),
                  numpy_helper.from_array(np.zeros(q.shape[1], np.int8), f"{base}_W_zero_point")]
        out = node.output[0]
        nodes += [
            helper.make_node("MatMulInteger", [x_q, f"{base}_W_quantized", x_zero, f"{base}_W_zero_point"],
                             [f"{base}_int32"], name=f"{base}_MatMulInteger"),
            helper.make_node("Cast", [f"{base}_int32"], [f"{base}_float"], to=TensorProto.FLOAT, name=f"{base}_Cast"),
            helper.make_node("Mul", [x_scale, f"{base}_W_scale"], [f"{base}_scales"], name=f"{base}_scales_Mul"),
        ]
        if bias is None:
            nodes.append(helper.make_node("Mul", [f"{base}_float", f"{base}_scales"], [out], name=f"{base}_Mul"))
        else:
            nodes += [helper.make_node("Mul", [f"{base}_float", f"{base}_scales"], [f"{base}_scaled"], name=f"{base}_Mul"),
                      helper.make_node("Add", [f"{base}_scaled", bias], [out], name=f"{base}_bias_Add")]
    used = {name for n in nodes for name in n.input}
    kept = [t for t in graph.initializer if t.name in used]
    del graph.node[:]
    graph.node.extend(nodes)
    del graph.initializer[:]
    graph.initializer.extend(kept + added)
    return count


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--src", required=True, help="the float32 export (export_onnx.py --out)")
    parser.add_argument("--out", required=True)
    parser.add_argument("--scope", default="/encoder/", help="quantise the products whose node names start with this")
    args = parser.parse_args(argv)
    src, out = os.path.abspath(args.src), os.path.abspath(args.out)
    os.makedirs(out, exist_ok=True)

    model = onnx.load(os.path.join(src, "encoder.onnx"))  # external weight files are read too
    count = quantize(model, args.scope)
    if count == 0:
        print("quantize_onnx.py: no product with a constant weight found in encoder.onnx", file=sys.stderr)
        return 1
    # The int8 graph is well under protobuf's 2 GB, so it is one self-contained file.
    tmp = os.path.join(out, "encoder.onnx.tmp")
    onnx.save(model, tmp)
    onnx.checker.check_model(tmp)
    os.replace(tmp, os.path.join(out, "encoder.onnx"))

    for name in os.listdir(src):
        if not (name.endswith(".f32") or name in ("predict.onnx", "joint.onnx", "check")):
            continue  # the float32 encoder, its external weight files, model.json
        link = os.path.join(out, name)
        if os.path.lexists(link):
            os.remove(link)
        # Relative, so that the two folders can be moved together.
        os.symlink(os.path.relpath(os.path.join(src, name), out), link)
    with open(os.path.join(src, "model.json"), encoding="utf-8") as f:
        description = json.load(f)
    description.update(weights=WEIGHTS_LABEL, approximate=True, quantized_products=count)
    with open(os.path.join(out, "model.json.tmp"), "w", encoding="utf-8") as f:
        json.dump(description, f, indent=1)
    os.replace(os.path.join(out, "model.json.tmp"), os.path.join(out, "model.json"))
    print(json.dumps({"quantized_products": count, "out": out}))
    return 0


if __name__ == "__main__":
    sys.exit(main())
