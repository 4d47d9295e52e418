#!/usr/bin/python3
"""An independent NumPy model of the Qwen3.5 text decoder in an MLX 4-bit folder, float64 throughout.

It runs the model token by token with its caches (the KV cache of the gated attention layers,
the convolution and delta-rule state of the Gated DeltaNet layers), so prefill and decoding
are the same loop. It also tokenizes and renders the ChatML prompt itself (byte-level BPE with
the folder's merges and the Qwen pre-tokenizer regex through python3-regex, NFC).

  /usr/bin/python3 qwen_reference.py --model DIR (--ids 1,2,3 | --system S --user U)
      [--max-new N] [--int8-inputs] --dump OUT.json

With --int8-inputs every product's input is first rounded the way the runtime's integer
kernels round it: per block of 64 values, q = round-half-even(x * 127 / max|x|), x' = q * max|x| / 127
(the weights are multiplied by x' in float64 as before).

OUT.json: prompt_ids; layers (per layer, [T, hidden] residual stream after the layer, over the
prompt); logits ([T, vocab] over the prompt); generated (greedy ids after the prompt, stopping
at the stop ids, which are not included); finish ("stop" or "length"); step_logits (the logits
each generated id was chosen from); margins (lead of each chosen id over the runner-up).
"""

import argparse
import json
import math
import os
import sys
import unicodedata

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import safetensors_io  # noqa: E402

PREFIX = "language_model.model."


class Folder:
    def __init__(self, path):
        with open(os.path.join(path, "config.json"), encoding="utf-8") as f:
            config = json.load(f)
        self.c = config["text_config"]
        self.group = config["quantization"]["group_size"]
        assert config["quantization"]["bits"] == 4
        self.raw, _ = safetensors_io.load(os.path.join(path, "model.safetensors"))
        with open(os.path.join(path, "generation_config.json"), encoding="utf-8") as f:
            eos = json.load(f)["eos_token_id"]
        self.stop = set(eos if isinstance(eos, list) else [eos])
        self.path = path

    def dense(self, name):
        a = self.raw[PREFIX + name]
        if a.dtype == np.uint16:
            return safetensors_io.bf16_to_f32(a).astype(np.float64)
        return np.asarray(a, dtype=np.float64)

    def linear(self, name):
        """Dequantised [out, in] weight: w = scale * q + bias per group of 64 inputs."""
        words = np.asarray(self.raw[PREFIX + name + ".weight"], dtype=np.uint32)
        scales = safetensors_io.bf16_to_f32(self.raw[PREFIX + name + ".scales"]).astype(np.float64)
        biases = safetensors_io.bf16_to_f32(self.raw[PREFIX + name + ".biases"]).astype(np.float64)
        rows = words.shape[0]
        q = np.stack([(words >> np.uint32(4 * j)) & np.uint32(0xF) for j in range(8)], axis=2)
        q = q.reshape(rows, -1).astype(np.float64)
        g = np.repeat(np.arange(q.shape[1]) // self.group, 1)
        return scales[:, g] * q + biases[:, g]


def int8_blocks(x):
    """x rounded to 8 bits per block of 64 values, each block on its own scale, computed in
    float32 as the runtime does (a value a hair from a rounding boundary otherwise lands on the
    other side more often than float64's own differences from float32 explain)."""
    blocks = x.reshape(-1, 64).astype(np.float32)
    largest = np.abs(blocks).max(axis=1, keepdims=True)
    inverse = np.where(largest > 0, np.float32(127.0) / np.where(largest > 0, largest, 1), np.float32(0))
    q = np.round(blocks * inverse)  # numpy rounds halves to even
    return (q.astype(np.float64) * (largest / np.float32(127.0)).astype(np.float64)).reshape(x.shape)


class Linear:
    """A dequantised [out, in] weight; `w @ x` rounds x to 8-bit blocks first when asked."""

    def __init__(self, w, int8_inputs):
        self.w = w
        self.int8_inputs = int8_inputs

    def __matmul__(self, x):
        return self.w @ (int8_blocks(x) if self.int8_inputs else x)

    def __getitem__(self, index):
        return self.w[index]


def rms_norm(x, w, eps):
    return x / np.sqrt(np.mean(x * x, axis=-1, keepdims=True) + eps) * w


def silu(x):
    return x / (1.0 + np.exp(-x))


def sigmoid(x):
    return 1.0 / (1.0 + np.exp(-x))


def softplus(x):
    return np.log1p(np.exp(-np.abs(x))) + np.maximum(x, 0.0)


class Model:
    def __init__(self, folder, int8_inputs=False):
        self.f = folder
        c = folder.c
        self.c = c
        self.eps = c["rms_norm_eps"]

        files = folder

        class Weights:
            def linear(self, name):
                return Linear(files.linear(name), int8_inputs)

            def dense(self, name):
                return files.dense(name)

        folder = Weights()
        self.embed = folder.linear("embed_tokens")
        self.layers = []
        for i in range(c["num_hidden_layers"]):
            p = f"layers.{i}."
            full = c["layer_types"][i] == "full_attention"
            L = {"full": full, "in_norm": folder.dense(p + "input_layernorm.weight"),
                 "post_norm": folder.dense(p + "post_attention_layernorm.weight"),
                 "gate": folder.linear(p + "mlp.gate_proj"), "up": folder.linear(p + "mlp.up_proj"),
                 "down": folder.linear(p + "mlp.down_proj")}
            if full:
                a = p + "self_attn."
                for k in ("q_proj", "k_proj", "v_proj", "o_proj"):
                    L[k] = folder.linear(a + k)
                L["q_norm"] = folder.dense(a + "q_norm.weight")
                L["k_norm"] = folder.dense(a + "k_norm.weight")
            else:
                a = p + "linear_attn."
                for k in ("in_proj_qkv", "in_proj_z", "in_proj_b", "in_proj_a", "out_proj"):
                    L[k] = folder.linear(a + k)
                L["conv"] = folder.dense(a + "conv1d.weight")[:, :, 0]  # [C, K]
                L["dt_bias"] = folder.dense(a + "dt_bias")
                L["A_log"] = folder.dense(a + "A_log")
                L["norm"] = folder.dense(a + "norm.weight")
            self.layers.append(L)
        self.final_norm = folder.dense("norm.weight")
        self.reset()

    def reset(self):
        c = self.c
        self.pos = 0
        self.state = []
        for L in self.layers:
            if L["full"]:
                self.state.append({"k": [], "v": []})
            else:
                conv_dim = L["conv"].shape[0]
                self.state.append({
                    "conv": np.zeros((c["linear_conv_kernel_dim"] - 1, conv_dim)),
                    "S": np.zeros((c["linear_num_value_heads"], c["linear_key_head_dim"], c["linear_value_head_dim"]))})

    def attention(self, L, st, x):
        c = self.c
        H, Hkv, D = c["num_attention_heads"], c["num_key_value_heads"], c["head_dim"]
        qg = (L["q_proj"] @ x).reshape(H, 2 * D)
        q, gate = qg[:, :D], qg[:, D:]
        k = (L["k_proj"] @ x).reshape(Hkv, D)
        v = (L["v_proj"] @ x).reshape(Hkv, D)
        q = rms_norm(q, L["q_norm"], self.eps)
        k = rms_norm(k, L["k_norm"], self.eps)
        rp = c["rope_parameters"]
        rot = int(D * rp["partial_rotary_factor"])
        half = rot // 2
        theta = rp["rope_theta"] ** (-2.0 * np.arange(half) / rot)
        angle = self.pos * theta
        cos, sin = np.cos(angle), np.sin(angle)

        def rope(t):
            t = t.copy()
            x1, x2 = t[:, :half].copy(), t[:, half:rot].copy()
            t[:, :half] = x1 * cos - x2 * sin
            t[:, half:rot] = x2 * cos + x1 * sin
            return t

        q, k = rope(q), rope(k)
        st["k"].append(k)
        st["v"].append(v)
        K = np.stack(st["k"])  # [T, Hkv, D]
        V = np.stack(st["v"])
        out = np.zeros((H, D))
        for h in range(H):
            j = h // (H // Hkv)
            scores = K[:, j, :] @ q[h] / math.sqrt(D)
            p = np.exp(scores - scores.max())
            p /= p.sum()
            out[h] = p @ V[:, j, :]
        o = out.reshape(-1) * sigmoid(gate.reshape(-1))
        return L["o_proj"] @ o

    def deltanet(self, L, st, x):
        c = self.c
        Hk, Hv = c["linear_num_key_heads"], c["linear_num_value_heads"]
        Dk, Dv = c["linear_key_head_dim"], c["linear_value_head_dim"]
        kd = Hk * Dk
        mixed = L["in_proj_qkv"] @ x
        z = (L["in_proj_z"] @ x).reshape(Hv, Dv)
        b = L["in_proj_b"] @ x
        a = L["in_proj_a"] @ x
        window = np.vstack([st["conv"], mixed[None, :]])  # [K, C], last row the current input
        y = silu(np.sum(window.T * L["conv"], axis=1))
        st["conv"] = window[1:]
        q = y[:kd].reshape(Hk, Dk)
        k = y[kd:2 * kd].reshape(Hk, Dk)
        v = y[2 * kd:].reshape(Hv, Dv)
        beta = sigmoid(b)
        g = -np.exp(L["A_log"]) * softplus(a + L["dt_bias"])
        alpha = np.exp(g)
        q = q / np.sqrt(np.sum(q * q, axis=1, keepdims=True) + 1e-6) / math.sqrt(Dk)
        k = k / np.sqrt(np.sum(k * k, axis=1, keepdims=True) + 1e-6)
        out = np.zeros((Hv, Dv))
        for j in range(Hv):
            kh = j // (Hv // Hk)
            S = alpha[j] * st["S"][j]
            m = S.T @ k[kh]
            delta = beta[j] * (v[j] - m)
            S = S + np.outer(k[kh], delta)
            st["S"][j] = S
            out[j] = S.T @ q[kh]
        out = rms_norm(out, L["norm"], self.eps) * silu(z)
        return L["out_proj"] @ out.reshape(-1)

    def step(self, token):
        """Feeds one token; returns (residual after each layer, logits)."""
        x = self.embed[token].copy()
        after = []
        for L, st in zip(self.layers, self.state):
            h = rms_norm(x, L["in_norm"], self.eps)
            x = x + (self.attention(L, st, h) if L["full"] else self.deltanet(L, st, h))
            h = rms_norm(x, L["post_norm"], self.eps)
            x = x + L["down"] @ (silu(L["gate"] @ h) * (L["up"] @ h))
            after.append(x.copy())
        self.pos += 1
        logits = self.embed @ rms_norm(x, self.final_norm, self.eps)
        return after, logits


class BpeTokenizer:
    """Byte-level BPE from tokenizer.json, written from the format's description."""

    def __init__(self, folder):
        import regex
        with open(os.path.join(folder, "tokenizer.json"), encoding="utf-8") as f:
            t = json.load(f)
        self.vocab = t["model"]["vocab"]
        self.ranks = {}
        for i, m in enumerate(t["model"]["merges"]):
            a, b = m.split(" ") if isinstance(m, str) else m
            self.ranks[(a, b)] = i
        self.added = {a["content"]: a["id"] for a in t["added_tokens"]}
        split = t["pre_tokenizer"]["pretokenizers"][0]["pattern"]["Regex"]
        self.split = regex.compile(split)
        nxt = 256
        self.byte_char = {}
        for b in range(256):
            if 33 <= b <= 126 or 161 <= b <= 172 or b >= 174:
                self.byte_char[b] = chr(b)
            else:
                self.byte_char[b] = chr(nxt)
                nxt += 1

    def encode(self, text):
        ids = []
        for piece in self.split.findall(unicodedata.normalize("NFC", text)):
            parts = [self.byte_char[b] for b in piece.encode("utf-8")]
            while len(parts) > 1:
                ranked = [(self.ranks.get((parts[i], parts[i + 1]), math.inf), i) for i in range(len(parts) - 1)]
                rank, i = min(ranked)
                if rank == math.inf:
                    break
                parts[i:i + 2] = [parts[i] + parts[i + 1]]
            ids += [self.vocab[p] for p in parts]
        return ids

    def chat(self, system, user):
        """The ChatML prompt with thinking off; contents trimmed, markers as their ids."""
        ids = []
        turns = ([("system", system)] if system is not None else []) + [("user", user)]
        for role, content in turns:
            ids += [self.added["<|im_start|>"]] + self.encode(role + "\n" + content.strip())
            ids += [self.added["<|im_end|>"]] + self.encode("\n")
        ids += [self.added["<|im_start|>"]] + self.encode("assistant\n")
        ids += [self.added["<think>"]] + self.encode("\n\n") + [self.added["</think>"]] + self.encode("\n\n")
        return ids


def run(model_dir, prompt_ids, max_new, int8_inputs=False):
    folder = Folder(model_dir)
    model = Model(folder, int8_inputs)
    layers = [[] for _ in model.layers]
    logits = []
    for t in prompt_ids:
        after, lg = model.step(t)
        for i, x in enumerate(after):
            layers[i].append(x)
        logits.append(lg)
    generated, step_logits, margins = [], [], []
    finish = "length"
    current = logits[-1]
    for _ in range(max_new):
        order = np.argsort(-current, kind="stable")
        token = int(order[0])
        margins.append(float(current[order[0]] - current[order[1]]))
        step_logits.append(current)
        if token in folder.stop:
            finish = "stop"
            break
        generated.append(token)
        _, current = model.step(token)
    return {"prompt_ids": [int(t) for t in prompt_ids],
            "layers": [np.array(l).tolist() for l in layers],
            "logits": np.array(logits).tolist(),
            "generated": generated, "finish": finish,
            "step_logits": np.array(step_logits).tolist(), "margins": margins,
            "stop_ids": sorted(folder.stop)}


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--model", required=True)
    parser.add_argument("--ids")
    parser.add_argument("--system")
    parser.add_argument("--user")
    parser.add_argument("--max-new", type=int, default=8)
    parser.add_argument("--int8-inputs", action="store_true")
    parser.add_argument("--dump", required=True)
    args = parser.parse_args(argv)
    if args.ids:
        ids = [int(v) for v in args.ids.split(",")]
    else:
        ids = BpeTokenizer(args.model).chat(args.system, args.user)
    result = run(args.model, ids, args.max_new, args.int8_inputs)
    with open(args.dump, "w", encoding="utf-8") as f:
        json.dump(result, f)


if __name__ == "__main__":
    main()
