#!/usr/bin/python3
"""Writes a Qwen3.5-style text model folder in the MLX 4-bit layout with seeded random weights.

The folder holds what a converted model folder holds: config.json (a text_config and the
quantization block), model.safetensors (4-bit affine weights packed eight to a U32 word with
BF16 scales and biases per 64 inputs; BF16 norms with the +1 already added; conv1d as
[C, K, 1]; A_log in F32), tokenizer.json (byte-level BPE with merges learned from a small
corpus, the Qwen pre-tokenizer regex, NFC, ChatML added tokens), tokenizer_config.json with
a ChatML chat template, and generation_config.json with the stop ids.

  /usr/bin/python3 make_tiny_qwen.py --out DIR [--seed N]
  /usr/bin/python3 make_tiny_qwen.py --out DIR --full-size   # 2B shapes, for benchmarks only

--full-size writes random packed words and small scales directly (no quantiser, no corpus
merges beyond the tiny set); it is meant for speed measurements, not for comparisons.
"""

import argparse
import json
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import safetensors_io  # noqa: E402

GROUP = 64
PREFIX = "language_model.model."
QWEN_SPLIT = (r"(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?[\p{L}\p{M}]+|\p{N}"
              r"| ?[^\s\p{L}\p{M}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+")
ADDED = ["<|endoftext|>", "<|im_start|>", "<|im_end|>", "<think>", "</think>"]

TINY = dict(hidden_size=64, num_hidden_layers=8, intermediate_size=128, num_attention_heads=4,
            num_key_value_heads=2, head_dim=32, linear_num_key_heads=2, linear_num_value_heads=4,
            linear_key_head_dim=32, linear_value_head_dim=16, linear_conv_kernel_dim=4,
            vocab_size=384, full_attention_interval=4, max_position_embeddings=4096)
FULL = dict(hidden_size=2048, num_hidden_layers=24, intermediate_size=6144, num_attention_heads=8,
            num_key_value_heads=2, head_dim=256, linear_num_key_heads=16, linear_num_value_heads=16,
            linear_key_head_dim=128, linear_value_head_dim=128, linear_conv_kernel_dim=4,
            vocab_size=248320, full_attention_interval=4, max_position_embeddings=262144)

CORPUS = """Hello world, this is a dictated message about the meeting at 10:30 on 5/12.
We should probably move the release to next week, for now. If the tests pass, we ship version 2.1.
The quick brown fox jumps over the lazy dog. Please send the report to the team by Friday.
Привет, как дела? Давай встретимся завтра в десять и обсудим план по дизайну и срокам.
Я бы пока ничего не обещал по срокам, но по дизайну согласен.
"""


def byte_alphabet():
    """GPT-2's byte-level characters: printable bytes stand for themselves, others from U+0100."""
    chars = {}
    nxt = 256
    for b in range(256):
        if 33 <= b <= 126 or 161 <= b <= 172 or b >= 174:
            chars[b] = chr(b)
        else:
            chars[b] = chr(nxt)
            nxt += 1
    return chars


def learn_merges(corpus, count):
    import regex
    alphabet = byte_alphabet()
    words = {}
    for piece in regex.findall(QWEN_SPLIT, corpus):
        word = tuple(alphabet[b] for b in piece.encode("utf-8"))
        words[word] = words.get(word, 0) + 1
    merges = []
    for _ in range(count):
        pairs = {}
        for word, n in words.items():
            for a, b in zip(word, word[1:]):
                pairs[(a, b)] = pairs.get((a, b), 0) + n
        if not pairs:
            break
        best = max(sorted(pairs), key=lambda p: pairs[p])
        if pairs[best] < 2:
            break
        merges.append(best)
        merged = {}
        for word, n in words.items():
            out = []
            i = 0
            while i < len(word):
                if i + 1 < len(word) and (word[i], word[i + 1]) == best:
                    out.append(word[i] + word[i + 1])
                    i += 2
                else:
                    out.append(word[i])
                    i += 1
            merged[tuple(out)] = merged.get(tuple(out), 0) + n
        words = merged
    return merges


def tokenizer_files(merge_count, vocab_size):
    alphabet = byte_alphabet()
    vocab = {alphabet[b]: b for b in range(256)}
    merges = learn_merges(CORPUS, merge_count)
    for a, b in merges:
        if a + b not in vocab:
            vocab[a + b] = len(vocab)
    first_added = len(vocab)
    if first_added + len(ADDED) > vocab_size:
        raise SystemExit("vocab_size too small for the tokenizer")
    added = [dict(id=first_added + i, content=t, single_word=False, lstrip=False, rstrip=False,
                  normalized=False, special=True) for i, t in enumerate(ADDED)]
    tokenizer = {
        "version": "1.0", "truncation": None, "padding": None, "added_tokens": added,
        "normalizer": {"type": "NFC"},
        "pre_tokenizer": {"type": "Sequence", "pretokenizers": [
            {"type": "Split", "pattern": {"Regex": QWEN_SPLIT}, "behavior": "Isolated", "invert": False},
            {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": False, "use_regex": False}]},
        "post_processor": None,
        "decoder": {"type": "ByteLevel", "add_prefix_space": True, "trim_offsets": True, "use_regex": True},
        "model": {"type": "BPE", "dropout": None, "unk_token": None, "continuing_subword_prefix": "",
                  "end_of_word_suffix": "", "fuse_unk": False, "byte_fallback": False,
                  "ignore_merges": False, "vocab": vocab, "merges": [f"{a} {b}" for a, b in merges]},
    }
    ids = {t: first_added + i for i, t in enumerate(ADDED)}
    template = ("{%- for message in messages %}{{- '<|im_start|>' + message.role + '\\n' + "
                "message.content|trim + '<|im_end|>' + '\\n' }}{%- endfor %}{%- if add_generation_prompt %}"
                "{{- '<|im_start|>assistant\\n' }}{%- if enable_thinking is defined and enable_thinking is true %}"
                "{{- '<think>\\n' }}{%- else %}{{- '<think>\\n\\n</think>\\n\\n' }}{%- endif %}{%- endif %}")
    config = {"add_bos_token": False, "bos_token": None, "eos_token": "<|im_end|>",
              "pad_token": "<|endoftext|>", "unk_token": None, "chat_template": template,
              "model_max_length": 262144, "tokenizer_class": "Qwen2Tokenizer"}
    return tokenizer, config, ids


def model_config(dims, ids):
    n = dims["num_hidden_layers"]
    text = dict(dims)
    text.update(model_type="qwen3_5_text",
                layer_types=["full_attention" if (i + 1) % dims["full_attention_interval"] == 0
                             else "linear_attention" for i in range(n)],
                rms_norm_eps=1e-6, hidden_act="silu", attention_bias=False, attn_output_gate=True,
                tie_word_embeddings=True, mtp_num_hidden_layers=1, mamba_ssm_dtype="float32",
                eos_token_id=ids["<|endoftext|>"],
                rope_parameters=dict(rope_type="default", rope_theta=10000000.0,
                                     partial_rotary_factor=0.25, mrope_section=[11, 11, 10],
                                     mrope_interleaved=True))
    quant = {"group_size": GROUP, "bits": 4, "mode": "affine"}
    return {"architectures": ["Qwen3_5ForConditionalGeneration"], "model_type": "qwen3_5",
            "text_config": text, "tie_word_embeddings": True, "quantization": quant,
            "quantization_config": quant, "image_token_id": 248056, "video_token_id": 248057}


def quantize(w):
    """MLX's affine 4-bit quantiser over groups of 64 inputs: (U32 words, BF16 scales, BF16 biases)."""
    w = np.asarray(w, dtype=np.float32)
    rows, cols = w.shape
    g = w.reshape(rows, cols // GROUP, GROUP)
    w_max = g.max(axis=2)
    w_min = g.min(axis=2)
    mask = np.abs(w_min) > np.abs(w_max)
    scales = np.maximum((w_max - w_min) / 15.0, 1e-7)
    scales = np.where(mask, scales, -scales)
    edge = np.where(mask, w_min, w_max)
    q0 = np.rint(edge / scales)
    scales = np.where(q0 != 0, edge / np.where(q0 != 0, q0, 1), scales)
    biases = np.where(q0 == 0, 0.0, edge)
    s16 = safetensors_io.f32_to_bf16(scales)
    b16 = safetensors_io.f32_to_bf16(biases)
    s = safetensors_io.bf16_to_f32(s16)[:, :, None]
    b = safetensors_io.bf16_to_f32(b16)[:, :, None]
    q = np.clip(np.rint((g - b) / s), 0, 15).astype(np.uint32).reshape(rows, cols)
    return pack(q), s16, b16


def pack(q):
    rows, cols = q.shape
    q = q.reshape(rows, cols // 8, 8).astype(np.uint32)
    words = np.zeros((rows, cols // 8), dtype=np.uint32)
    for j in range(8):
        words |= q[:, :, j] << np.uint32(4 * j)
    return words


def tensor_plan(dims):
    """(name, kind, shape) of every tensor; kind is 'linear' (shape [out, in]), 'norm', 'gated_norm',
    'conv', 'a_log', 'dt_bias' or 'embed'."""
    h = dims["hidden_size"]
    plan = [("embed_tokens", "embed", (dims["vocab_size"], h))]
    kd = dims["linear_num_key_heads"] * dims["linear_key_head_dim"]
    vd = dims["linear_num_value_heads"] * dims["linear_value_head_dim"]
    hv = dims["linear_num_value_heads"]
    for i in range(dims["num_hidden_layers"]):
        p = f"layers.{i}."
        plan += [(p + "input_layernorm", "norm", (h,)), (p + "post_attention_layernorm", "norm", (h,))]
        if (i + 1) % dims["full_attention_interval"] == 0:
            a = p + "self_attn."
            d = dims["head_dim"]
            plan += [(a + "q_proj", "linear", (dims["num_attention_heads"] * d * 2, h)),
                     (a + "k_proj", "linear", (dims["num_key_value_heads"] * d, h)),
                     (a + "v_proj", "linear", (dims["num_key_value_heads"] * d, h)),
                     (a + "o_proj", "linear", (h, dims["num_attention_heads"] * d)),
                     (a + "q_norm", "norm", (d,)), (a + "k_norm", "norm", (d,))]
        else:
            a = p + "linear_attn."
            plan += [(a + "in_proj_qkv", "linear", (2 * kd + vd, h)), (a + "in_proj_z", "linear", (vd, h)),
                     (a + "in_proj_b", "linear", (hv, h)), (a + "in_proj_a", "linear", (hv, h)),
                     (a + "out_proj", "linear", (h, vd)),
                     (a + "conv1d", "conv", (2 * kd + vd, dims["linear_conv_kernel_dim"], 1)),
                     (a + "dt_bias", "dt_bias", (hv,)), (a + "A_log", "a_log", (hv,)),
                     (a + "norm", "gated_norm", (dims["linear_value_head_dim"],))]
        m = p + "mlp."
        plan += [(m + "gate_proj", "linear", (dims["intermediate_size"], h)),
                 (m + "up_proj", "linear", (dims["intermediate_size"], h)),
                 (m + "down_proj", "linear", (h, dims["intermediate_size"]))]
    plan.append(("norm", "norm", (h,)))
    return plan


def specs_of(plan):
    specs = []
    for name, kind, shape in plan:
        full = PREFIX + name
        if kind in ("linear", "embed"):
            rows, cols = shape
            specs += [(full + ".weight", "U32", (rows, cols // 8)), (full + ".scales", "BF16", (rows, cols // GROUP)),
                      (full + ".biases", "BF16", (rows, cols // GROUP))]
        elif kind == "a_log":
            specs.append((full, "F32", shape))
        elif kind == "dt_bias":
            specs.append((full, "BF16", shape))
        else:
            specs.append((full + ".weight", "BF16", shape))
    return specs


def tiny_values(rng, kind, shape):
    if kind == "embed":
        return rng.standard_normal(shape) * 0.5
    if kind == "linear":
        return rng.standard_normal(shape) / np.sqrt(shape[1])
    if kind in ("norm", "gated_norm"):
        return 1.0 + 0.1 * rng.standard_normal(shape)
    if kind == "conv":
        return rng.standard_normal(shape) * 0.4
    if kind == "a_log":
        return np.log(rng.uniform(0.5, 8.0, shape))
    return 0.5 * rng.standard_normal(shape)  # dt_bias


def write_model(path, plan, seed, full_size):
    writer = safetensors_io.Writer(path, specs_of(plan), metadata={"format": "mlx"})
    try:
        for index, (name, kind, shape) in enumerate(plan):
            rng = np.random.default_rng([seed, index])
            full = PREFIX + name
            if kind in ("linear", "embed"):
                rows, cols = shape
                if full_size:
                    words = rng.integers(0, 2**32, size=(rows, cols // 8), dtype=np.uint64).astype(np.uint32)
                    scale = (0.5 if kind == "embed" else 1.0 / np.sqrt(cols)) / 4.0
                    s = np.full((rows, cols // GROUP), scale, dtype=np.float32)
                    scales, biases = safetensors_io.f32_to_bf16(s), safetensors_io.f32_to_bf16(-7.5 * s)
                else:
                    words, scales, biases = quantize(tiny_values(rng, kind, shape))
                writer.write(full + ".weight", words)
                writer.write(full + ".scales", scales)
                writer.write(full + ".biases", biases)
            elif kind == "a_log":
                writer.write(full, tiny_values(rng, kind, shape).astype(np.float32))
            elif kind == "dt_bias":
                writer.write(full, safetensors_io.f32_to_bf16(tiny_values(rng, kind, shape)))
            else:
                writer.write(full + ".weight", safetensors_io.f32_to_bf16(tiny_values(rng, kind, shape)))
    except BaseException:
        writer.abort()
        raise
    writer.close()


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", required=True)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--full-size", action="store_true")
    args = parser.parse_args(argv)
    dims = FULL if args.full_size else TINY
    os.makedirs(args.out, exist_ok=True)
    tokenizer, tok_config, ids = tokenizer_files(80, dims["vocab_size"])
    files = {
        "config.json": model_config(dims, ids),
        "tokenizer.json": tokenizer,
        "tokenizer_config.json": tok_config,
        "generation_config.json": {"eos_token_id": [ids["<|im_end|>"], ids["<|endoftext|>"]],
                                   "pad_token_id": ids["<|endoftext|>"]},
    }
    for name, content in files.items():
        with open(os.path.join(args.out, name), "w", encoding="utf-8") as f:
            json.dump(content, f, ensure_ascii=False, indent=1)
    write_model(os.path.join(args.out, "model.safetensors"), tensor_plan(dims), args.seed, args.full_size)


if __name__ == "__main__":
    main()
