#!/usr/bin/python3
"""Writes the editing model's full shape twice, with the same random weights: the MLX 4-bit
folder our runtime reads and a GGUF file (Q4_0) that llama.cpp reads.

  /usr/bin/python3 bench/lm/make_peer_models.py --mlx DIR --gguf FILE [--seed 1]

The MLX folder comes from tests/reference/make_tiny_qwen.py --full-size (made only when DIR
holds no model.safetensors); the GGUF file is then converted from that folder's tensors, so
both sides multiply by the same 4-bit codes. A 64-wide MLX group (scale s, bias b) becomes two
32-wide Q4_0 blocks with d = s: Q4_0 has no bias and centres its codes on 8, so each weight
moves by b + 8s (s/2 for the generator's b = -7.5s), which changes no timing. Norms, conv1d,
dt_bias and A_log (as ssm_a = -exp(A_log)) are written in F32. The vocabulary is fake ("t0",
"t1", ...): both benchmarks feed arrays of token ids. Both files are about 1.1 GB, are made
locally for benchmarks and are never committed.
"""

import argparse
import json
import os
import struct
import subprocess
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
REFERENCE = os.path.join(HERE, "..", "..", "tests", "reference")

GGUF_ALIGNMENT = 32
F32, Q4_0 = 0, 2
U32, I32, F32_VALUE, STRING, ARRAY = 4, 5, 6, 8, 9
PREFIX = "language_model.model."


class Safetensors:
    """Read-only view of a safetensors file: name -> numpy array over a memory map."""

    def __init__(self, path):
        with open(path, "rb") as f:
            (length,) = struct.unpack("<Q", f.read(8))
            self.header = json.loads(f.read(length))
        self.data = np.memmap(path, dtype=np.uint8, mode="r", offset=8 + length)

    def raw(self, name):
        entry = self.header[name]
        begin, end = entry["data_offsets"]
        dtype = {"U32": np.uint32, "BF16": np.uint16, "F32": np.float32}[entry["dtype"]]
        return entry["dtype"], self.data[begin:end].view(dtype).reshape(entry["shape"])

    def f32(self, name):
        dtype, values = self.raw(name)
        if dtype == "BF16":
            return (values.astype(np.uint32) << 16).view(np.float32)
        return np.asarray(values, dtype=np.float32)


def q4_0_rows(words, scales):
    """MLX words U32 [rows, cols/8] and BF16 scales [rows, cols/64] -> Q4_0 bytes [rows, cols/32*18]."""
    rows, packed = words.shape
    cols = packed * 8
    shifts = np.arange(0, 32, 4, dtype=np.uint32)
    codes = ((words[:, :, None] >> shifts) & 0xF).astype(np.uint8).reshape(rows, cols // 32, 32)
    qs = codes[:, :, :16] | (codes[:, :, 16:] << 4)
    d = (scales.astype(np.uint32) << 16).view(np.float32).astype(np.float16)
    d = np.repeat(d, 2, axis=1).view(np.uint8).reshape(rows, cols // 32, 2)
    return np.concatenate([d, qs], axis=2).reshape(rows, cols // 32 * 18)


class GgufWriter:
    def __init__(self):
        self.metadata = []
        self.tensors = []  # (name, ne, type, producer of bytes, size)

    def add(self, key, kind, value, element=None):
        self.metadata.append((key, kind, value, element))

    def tensor(self, name, ne, kind, size, produce):
        self.tensors.append((name, ne, kind, size, produce))

    @staticmethod
    def _string(s):
        b = s.encode("utf-8")
        return struct.pack("<Q", len(b)) + b

    def _value(self, kind, value, element):
        if kind == U32:
            return struct.pack("<I", value)
        if kind == I32:
            return struct.pack("<i", value)
        if kind == F32_VALUE:
            return struct.pack("<f", value)
        if kind == STRING:
            return self._string(value)
        if kind == ARRAY:
            head = struct.pack("<iQ", element, len(value))
            if element == STRING:
                return head + b"".join(self._string(v) for v in value)
            if element == I32:
                return head + np.asarray(value, dtype="<i4").tobytes()
            if element == F32_VALUE:
                return head + np.asarray(value, dtype="<f4").tobytes()
        raise ValueError(kind)

    def write(self, path):
        pad = lambda n: (n + GGUF_ALIGNMENT - 1) // GGUF_ALIGNMENT * GGUF_ALIGNMENT
        tmp = path + ".partial"
        with open(tmp, "wb") as f:
            f.write(b"GGUF" + struct.pack("<Iqq", 3, len(self.tensors), len(self.metadata)))
            for key, kind, value, element in self.metadata:
                f.write(self._string(key) + struct.pack("<i", kind) + self._value(kind, value, element))
            offset = 0
            for name, ne, kind, size, _ in self.tensors:
                f.write(self._string(name) + struct.pack("<I", len(ne)) + struct.pack(f"<{len(ne)}q", *ne)
                        + struct.pack("<iQ", kind, offset))
                offset += pad(size)
            f.write(b"\0" * (pad(f.tell()) - f.tell()))
            for name, ne, kind, size, produce in self.tensors:
                written = 0
                for part in produce():
                    f.write(part.tobytes())
                    written += part.nbytes
                if written != size:
                    raise RuntimeError(f"{name}: wrote {written} bytes, expected {size}")
                f.write(b"\0" * (pad(size) - size))
        os.replace(tmp, path)


def convert(mlx_dir, gguf_path):
    with open(os.path.join(mlx_dir, "config.json"), encoding="utf-8") as f:
        config = json.load(f)
    text = config.get("text_config", config)
    st = Safetensors(os.path.join(mlx_dir, "model.safetensors"))
    h, layers, vocab = text["hidden_size"], text["num_hidden_layers"], text["vocab_size"]
    interval = text["full_attention_interval"]

    w = GgufWriter()
    a = "qwen35."
    w.add("general.architecture", STRING, "qwen35")
    w.add("general.name", STRING, "random-weight qwen35 benchmark model")
    w.add("general.alignment", U32, GGUF_ALIGNMENT)
    w.add(a + "context_length", U32, text["max_position_embeddings"])
    w.add(a + "embedding_length", U32, h)
    w.add(a + "block_count", U32, layers)
    w.add(a + "feed_forward_length", U32, text["intermediate_size"])
    w.add(a + "attention.head_count", U32, text["num_attention_heads"])
    w.add(a + "attention.head_count_kv", U32, text["num_key_value_heads"])
    w.add(a + "attention.key_length", U32, text["head_dim"])
    w.add(a + "attention.value_length", U32, text["head_dim"])
    w.add(a + "rope.dimension_count", U32, 64)
    w.add(a + "rope.freq_base", F32_VALUE, 1e7)
    w.add(a + "rope.dimension_sections", ARRAY, [11, 11, 10, 0], I32)
    w.add(a + "attention.layer_norm_rms_epsilon", F32_VALUE, 1e-6)
    w.add(a + "ssm.conv_kernel", U32, text["linear_conv_kernel_dim"])
    w.add(a + "ssm.state_size", U32, text["linear_key_head_dim"])
    w.add(a + "ssm.group_count", U32, text["linear_num_key_heads"])
    w.add(a + "ssm.time_step_rank", U32, text["linear_num_value_heads"])
    w.add(a + "ssm.inner_size", U32, text["linear_num_value_heads"] * text["linear_value_head_dim"])
    w.add(a + "full_attention_interval", U32, interval)
    w.add("tokenizer.ggml.model", STRING, "gpt2")
    w.add("tokenizer.ggml.pre", STRING, "qwen35")
    w.add("tokenizer.ggml.tokens", ARRAY, [f"t{i}" for i in range(vocab)], STRING)
    w.add("tokenizer.ggml.token_type", ARRAY, [1] * vocab, I32)
    w.add("tokenizer.ggml.merges", ARRAY, ["t 0"], STRING)

    def quantised(gguf_name, mlx_name):
        _, words = st.raw(mlx_name + ".weight")
        _, scales = st.raw(mlx_name + ".scales")
        rows, cols = words.shape[0], words.shape[1] * 8

        def produce():
            step = max(1, (1 << 22) // cols)
            for r in range(0, rows, step):
                yield q4_0_rows(np.asarray(words[r:r + step]), np.asarray(scales[r:r + step]))

        w.tensor(gguf_name, [cols, rows], Q4_0, rows * cols // 32 * 18, produce)

    def plain(gguf_name, mlx_name, ne, transform=lambda v: v):
        values = transform(st.f32(mlx_name)).astype("<f4").reshape(-1)
        w.tensor(gguf_name, ne, F32, values.nbytes, lambda: [values])

    quantised("token_embd.weight", PREFIX + "embed_tokens")
    plain("output_norm.weight", PREFIX + "norm.weight", [h])
    for i in range(layers):
        p, b = f"{PREFIX}layers.{i}.", f"blk.{i}."
        plain(b + "attn_norm.weight", p + "input_layernorm.weight", [h])
        plain(b + "post_attention_norm.weight", p + "post_attention_layernorm.weight", [h])
        if (i + 1) % interval == 0:
            s = p + "self_attn."
            for g, m in (("attn_q", "q_proj"), ("attn_k", "k_proj"), ("attn_v", "v_proj"), ("attn_output", "o_proj")):
                quantised(b + g + ".weight", s + m)
            plain(b + "attn_q_norm.weight", s + "q_norm.weight", [text["head_dim"]])
            plain(b + "attn_k_norm.weight", s + "k_norm.weight", [text["head_dim"]])
        else:
            s = p + "linear_attn."
            for g, m in (("attn_qkv", "in_proj_qkv"), ("attn_gate", "in_proj_z"), ("ssm_beta", "in_proj_b"),
                         ("ssm_alpha", "in_proj_a"), ("ssm_out", "out_proj")):
                quantised(b + g + ".weight", s + m)
            conv_channels = st.header[s + "conv1d.weight"]["shape"][0]
            plain(b + "ssm_conv1d.weight", s + "conv1d.weight", [text["linear_conv_kernel_dim"], conv_channels])
            heads = text["linear_num_value_heads"]
            plain(b + "ssm_dt.bias", s + "dt_bias", [heads])
            plain(b + "ssm_a", s + "A_log", [heads], lambda v: -np.exp(v))
            plain(b + "ssm_norm.weight", s + "norm.weight", [text["linear_value_head_dim"]])
        for g, m in (("ffn_gate", "gate_proj"), ("ffn_up", "up_proj"), ("ffn_down", "down_proj")):
            quantised(b + g + ".weight", p + "mlp." + m)
    w.write(gguf_path)
    return len(w.tensors)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--mlx", required=True)
    parser.add_argument("--gguf", required=True)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args(argv)
    if not os.path.isfile(os.path.join(args.mlx, "model.safetensors")):
        subprocess.run([sys.executable, os.path.join(REFERENCE, "make_tiny_qwen.py"), "--full-size",
                        "--seed", str(args.seed), "--out", args.mlx], check=True)
    count = convert(args.mlx, args.gguf)
    print(f"{args.gguf}: {count} tensors, {os.path.getsize(args.gguf)} bytes")


if __name__ == "__main__":
    main()
