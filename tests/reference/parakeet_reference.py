#!/usr/bin/python3
"""Reference forward pass and greedy TDT decoding of the Parakeet TDT speech model.

This is the definition the C++ speech engine is checked against, so it is
written for reading, not for speed: whole-array NumPy, float64 throughout,
the batch norm of the convolution module applied by its textbook formula
(not folded). The linear layers of the int8 and int4 encoders compute what the
engine computes: each row of activations quantised to uint8 at run time (per-row
scale and zero point, in float32 as the engine rounds them) times the stored
integer weights, summed exactly, then scaled (see quantized_linear). With
--attention bf16 the attention's products take their inputs rounded to bfloat16, as
the engine's quantised encoders do on processors with the bf16 dot product
(see round_bf16); everything else stays as above.

Command line:
  parakeet_reference.py --model DIR --encoder Encoder.mlmodelc --audio IN.f32 --dump OUTDIR
                        [--attention float|bf16]
reads raw little-endian float32 mono 16 kHz samples and writes OUTDIR/manifest.json
with the intermediate tensors as raw little-endian float32 files beside it.
"""

import argparse
import json
import math
import os
import re
import sys
import unicodedata

# The matrices here are small; one BLAS thread avoids spinning up a pool per product.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

import safetensors_io  # noqa: E402

SAMPLE_RATE = 16000

# The log guard added to the mel power before the logarithm: 2^-24.
LOG_ZERO_GUARD = 2.0 ** -24
# Added to the per-feature standard deviation (not the variance).
NORMALIZE_STD_EPS = 1e-5
PREEMPHASIS = 0.97
LAYER_NORM_EPS = 1e-5
BATCH_NORM_EPS = 1e-5
# Greedy decoding emits at most this many tokens on one encoder frame.
MAX_SYMBOLS_PER_FRAME = 10

# One encoder frame covers 8 mel hops of 160 samples: 80 ms.
SAMPLES_PER_ENCODER_FRAME = 1280
# Audio longer than this is transcribed in overlapping windows.
CHUNKED_THRESHOLD_SAMPLES = 480_000


# Window sizes of the chunked path: left context, kept chunk, right context. The window
# and chunk starts are whole encoder frames, so kept frames line up with the window's frames;
# the right context only decides where a window ends and need not be whole frames.
CHUNK_LEFT_SAMPLES = 10 * SAMPLE_RATE
CHUNK_SAMPLES = 10 * SAMPLE_RATE
CHUNK_RIGHT_SAMPLES = 5 * SAMPLE_RATE
CHUNK_FRAMES = CHUNK_SAMPLES // SAMPLES_PER_ENCODER_FRAME


# ---------------------------------------------------------------------------
# Model folder

class ModelError(Exception):
    pass


def read_artifact(folder, name):
    path = os.path.join(folder, name)
    try:
        with open(os.path.join(path, "config.json"), encoding="utf-8") as f:
            config = json.load(f)
    except (OSError, ValueError) as e:
        raise ModelError(f"{path}/config.json: {e}") from e
    tensors, _ = safetensors_io.load(os.path.join(path, "model.safetensors"))
    return config, tensors


def dequantize(tensors, name, quantization, group_size, dtype=np.float64):
    """Returns the weight `name` in `dtype`, undoing the encoder's storage quantisation."""
    stored = tensors[name]
    scale_name = name + ".scale"
    if quantization == "float32" or scale_name not in tensors:
        return np.asarray(stored, dtype=dtype)
    scale = np.asarray(tensors[scale_name], dtype=np.float64)
    if quantization == "int8":
        q = np.asarray(stored, dtype=np.float64)
        return (q * scale.reshape((-1,) + (1,) * (q.ndim - 1))).astype(dtype, copy=False)
    if quantization == "int4":
        packed = np.asarray(stored, dtype=np.uint8)
        low = (packed & 0x0F).astype(np.int16)
        high = (packed >> 4).astype(np.int16)
        low[low >= 8] -= 16
        high[high >= 8] -= 16
        out_features = packed.shape[0]
        q = np.empty((out_features, packed.shape[1] * 2), dtype=np.float64)
        q[:, 0::2] = low
        q[:, 1::2] = high
        q *= np.repeat(scale, group_size, axis=1)
        return q.astype(dtype, copy=False)
    raise ModelError(f"unknown quantization {quantization!r}")


class QuantizedWeight:
    """An int8 or int4 encoder weight as the engine multiplies it: integers q [out, in] and
    their scales ([out] for int8, [out, in/group] for int4)."""

    def __init__(self, q, scale, group_size, shape, dtype):
        self.q = q
        self.scale = scale
        self.group_size = group_size  # None for int8
        self.shape = tuple(shape)
        self.dtype = dtype  # of the products (float64: the integer sums are exact)

    def dense(self):
        scale = self.scale[:, None] if self.group_size is None else np.repeat(self.scale, self.group_size, axis=1)
        return (self.q.astype(np.float64) * scale).astype(self.dtype, copy=False)


def load_weight(tensors, name, quantization, group_size, dtype=np.float64):
    """A float weight as an array; a quantised linear weight as a QuantizedWeight."""
    if quantization == "float32" or name + ".scale" not in tensors:
        return dequantize(tensors, name, quantization, group_size, dtype)
    stored = tensors[name]
    scale = np.asarray(tensors[name + ".scale"], dtype=np.float64)
    if quantization == "int8":
        q = np.asarray(stored, dtype=np.int8).reshape(stored.shape[0], -1)
        return QuantizedWeight(q, scale, None, stored.shape, dtype)
    if quantization == "int4":
        packed = np.asarray(stored, dtype=np.uint8)
        q = np.empty((packed.shape[0], packed.shape[1] * 2), dtype=np.int8)
        q[:, 0::2] = ((packed & 0x0F).astype(np.int16) ^ 8) - 8
        q[:, 1::2] = ((packed >> 4).astype(np.int16) ^ 8) - 8
        return QuantizedWeight(q, scale, group_size, q.shape, dtype)
    raise ModelError(f"unknown quantization {quantization!r}")


class Model:
    """All weights of one model set in float64, plus the vocabulary.

    `encoder_precision` float32 halves the memory of a full-size encoder for uses
    that need no float64 (calibrating a generated model); the definition is float64.
    `float_products` multiplies float activations by the dequantised weights instead of
    quantising the activations (what a peer that dequantises its weights computes).
    """

    def __init__(self, folder, encoder_name="Encoder.mlmodelc", encoder_precision=np.float64,
                 float_products=False, bf16_attention=False):
        self.bf16_attention = bf16_attention
        self.pre_config, pre = read_artifact(folder, "Preprocessor.mlmodelc")
        self.enc_config, enc = read_artifact(folder, encoder_name)
        self.dec_config, dec = read_artifact(folder, "Decoder.mlmodelc")
        self.joint_config, joint = read_artifact(folder, "JointDecisionv3.mlmodelc")
        with open(os.path.join(folder, "parakeet_vocab.json"), encoding="utf-8") as f:
            vocab = json.load(f)
        self.vocab = [vocab[str(i)] for i in range(len(vocab))]
        self.blank = len(self.vocab)

        self.window = np.asarray(pre["preprocessor.featurizer.window"], dtype=np.float64)
        self.fb = np.asarray(pre["preprocessor.featurizer.fb"], dtype=np.float64).reshape(
            -1, self.pre_config.get("n_fft", 512) // 2 + 1)
        self.n_fft = int(self.pre_config.get("n_fft", 512))
        self.preemph = float(self.pre_config.get("preemph", PREEMPHASIS))
        self.log_zero_guard = float(self.pre_config.get("log_zero_guard", LOG_ZERO_GUARD))
        self.hop = int(round(self.pre_config.get("window_stride", 0.01) * self.pre_config.get("sample_rate", SAMPLE_RATE)))

        quantization = self.enc_config.get("quantization", "float32")
        group_size = int(self.enc_config.get("group_size", 32))
        load = dequantize if float_products else load_weight
        self.enc = {name: load(enc, name, quantization, group_size, encoder_precision)
                    for name in enc if not name.endswith(".scale")}
        self.d_model = int(self.enc_config["d_model"])
        self.n_layers = int(self.enc_config["n_layers"])
        self.n_heads = int(self.enc_config["n_heads"])
        self.xscaling = bool(self.enc_config.get("xscaling", False))

        self.dec = {name: np.asarray(a, dtype=np.float64) for name, a in dec.items()}
        self.joint = {name: np.asarray(a, dtype=np.float64) for name, a in joint.items()}
        self.durations = [int(d) for d in self.joint_config.get("durations", [0, 1, 2, 3, 4])]
        self.pred_layers = int(self.dec_config.get("pred_rnn_layers", 2))
        self.pred_hidden = int(self.dec_config.get("pred_hidden", self.dec["decoder.prediction.embed.weight"].shape[1]))
        if self.joint["joint.joint_net.2.weight"].shape[0] != self.blank + 1 + len(self.durations):
            raise ModelError("joint output size does not match vocabulary + blank + durations")


# ---------------------------------------------------------------------------
# Mel frontend

def log_mel(samples, model):
    """Log-mel power before normalisation: [features, F] with F = 1 + N // hop."""
    x = np.asarray(samples, dtype=np.float64)
    n = len(x)
    y = x.copy()
    y[1:] = x[1:] - model.preemph * x[:-1]

    n_fft = model.n_fft
    hop = model.hop
    pad = n_fft // 2
    padded = np.concatenate([np.zeros(pad), y, np.zeros(pad)])
    frames = 1 + n // hop

    # The window (shorter than n_fft) sits centred in the FFT frame.
    window = np.zeros(n_fft)
    left = (n_fft - len(model.window)) // 2
    window[left:left + len(model.window)] = model.window

    power = np.empty((n_fft // 2 + 1, frames))
    for t in range(frames):
        segment = padded[t * hop:t * hop + n_fft] * window
        spectrum = np.fft.rfft(segment, n=n_fft)
        magnitude = np.sqrt(spectrum.real ** 2 + spectrum.imag ** 2)
        power[:, t] = magnitude ** 2

    return np.log(model.fb @ power + model.log_zero_guard)


def normalize_per_feature(features, valid):
    """Each feature row over its first `valid` frames: zero mean, unit (unbiased) std + eps.

    Frames from `valid` on are zero: the last STFT frame only pads.
    """
    out = np.zeros_like(features)
    if valid > 0:
        v = features[:, :valid]
        mean = v.mean(axis=1, keepdims=True)
        if valid > 1:
            std = np.sqrt(((v - mean) ** 2).sum(axis=1, keepdims=True) / (valid - 1))
        else:
            std = np.zeros_like(mean)
        std = std + NORMALIZE_STD_EPS
        out[:, :valid] = (v - mean) / std
    return out


def mel_features(samples, model):
    """Returns (normalised log-mel [features, F], valid frame count len = N // hop)."""
    valid = len(samples) // model.hop
    return normalize_per_feature(log_mel(samples, model), valid), valid


# ---------------------------------------------------------------------------
# Encoder

def conv2d_stride2(x, weight, bias, groups):
    """3x3 convolution, stride 2, zero padding 1 on both axes.

    x: [C_in, T, F]; weight: [C_out, C_in/groups, 3, 3]. Returns [C_out, T', F'].
    """
    c_in, t_in, f_in = x.shape
    c_out, per_group, kh, kw = weight.shape
    t_out = (t_in - 1) // 2 + 1
    f_out = (f_in - 1) // 2 + 1
    xp = np.zeros((c_in, t_in + 2, f_in + 2))
    xp[:, 1:-1, 1:-1] = x
    out = np.zeros((c_out, t_out, f_out))
    for dt in range(kh):
        for df in range(kw):
            patch = xp[:, dt:dt + 2 * t_out:2, df:df + 2 * f_out:2]  # [C_in, T', F']
            if groups == 1:
                out += np.einsum("oc,ctf->otf", weight[:, :, dt, df], patch)
            elif groups == c_in and per_group == 1 and c_out == c_in:
                out += weight[:, 0, dt, df][:, None, None] * patch
            else:
                raise ModelError("only full and depthwise convolutions are used")
    return out + bias[:, None, None]


def relu(x):
    return np.maximum(x, 0.0)


def sigmoid(x):
    return 1.0 / (1.0 + np.exp(-x))


def silu(x):
    return x * sigmoid(x)


def layer_norm(x, weight, bias):
    mean = x.mean(axis=-1, keepdims=True)
    var = ((x - mean) ** 2).mean(axis=-1, keepdims=True)
    return (x - mean) / np.sqrt(var + LAYER_NORM_EPS) * weight + bias


def matrix(weight):
    """A weight as [out, in], whatever its trailing kernel dimensions of size 1."""
    if isinstance(weight, QuantizedWeight):
        return weight  # held as [out, in]
    return weight.reshape(weight.shape[0], -1)


def quantize_rows(x):
    """Each row of x as uint8 (the engine's dynamic activation quantisation), in float32:
    lo = min(0, min x), hi = max(0, max x), scale = (hi - lo) / 255, zero = rint(-lo / scale),
    q = clamp(rint(x / scale) + zero, 0, 255), rint rounding half to even; a row without range
    has scale 1 and zero 0. Returns (q, scale, zero) with q and zero as int64."""
    x = np.asarray(x, dtype=np.float32)
    lo = np.minimum(x.min(axis=1), np.float32(0))
    hi = np.maximum(x.max(axis=1), np.float32(0))
    with np.errstate(all="ignore"):
        scale = (hi - lo) / np.float32(255)
        flat = ~(scale > 0) | ~np.isfinite(scale)
        scale = np.where(flat, np.float32(1), scale).astype(np.float32)
        zero = np.where(flat, np.float32(0), np.clip(np.rint(-lo / scale), 0, 255)).astype(np.float32)
        q = np.clip(np.rint(x / scale[:, None]) + zero[:, None], 0, 255)
    return q.astype(np.int64), scale, zero.astype(np.int64)


def quantized_linear(x, weight):
    """x @ W.T as the engine computes it for a quantised weight: sum_k (q_x - zero) * q_w exactly
    (per group of the int4 weight), times the weight's scale (per group) and the row's scale."""
    qx, row_scale, zero = quantize_rows(x)
    centred = (qx - zero[:, None]).astype(weight.dtype)  # |value| <= 255: exact
    q = weight.q.astype(weight.dtype)
    if weight.group_size is None:
        y = (centred @ q.T) * weight.scale[None, :]
    else:
        g = weight.group_size
        y = np.zeros((x.shape[0], q.shape[0]), dtype=weight.dtype)
        for group in range(q.shape[1] // g):
            part = slice(group * g, (group + 1) * g)
            y += (centred[:, part] @ q[:, part].T) * weight.scale[None, :, group]
    return y * row_scale.astype(np.float64)[:, None]


def linear(x, weight, bias=None):
    y = quantized_linear(x, weight) if isinstance(weight, QuantizedWeight) else x @ weight.T
    return y if bias is None else y + bias


def subsampling(mel_valid, model):
    """mel_valid: [len, features] -> [T_enc, d_model]."""
    w = model.enc
    x = mel_valid[None, :, :]  # one input channel, time x frequency
    x = relu(conv2d_stride2(x, w["encoder.pre_encode.conv.0.weight"], w["encoder.pre_encode.conv.0.bias"], 1))
    channels = x.shape[0]
    for depthwise, pointwise in ((2, 3), (5, 6)):
        x = conv2d_stride2(x, w[f"encoder.pre_encode.conv.{depthwise}.weight"],
                           w[f"encoder.pre_encode.conv.{depthwise}.bias"], channels)
        pw = w[f"encoder.pre_encode.conv.{pointwise}.weight"][:, :, 0, 0]
        x = np.einsum("oc,ctf->otf", pw, x) + w[f"encoder.pre_encode.conv.{pointwise}.bias"][:, None, None]
        x = relu(x)
    c, t, f = x.shape
    flat = x.transpose(1, 0, 2).reshape(t, c * f)  # feature index = c * F' + f
    out = linear(flat, w["encoder.pre_encode.out.weight"], w["encoder.pre_encode.out.bias"])
    if model.xscaling:
        out = out * math.sqrt(model.d_model)
    return out


def subsampled_length(length, factor=8):
    for _ in range(int(round(math.log2(factor)))):
        length = (length - 1) // 2 + 1
    return length


def relative_positions(t, d_model):
    """[2T-1, d_model]; row k is the encoding of relative position T-1-k."""
    positions = (t - 1 - np.arange(2 * t - 1)).astype(np.float64)
    m = np.arange(d_model // 2)
    omega = np.exp(-2.0 * m * math.log(10000.0) / d_model)
    pe = np.zeros((2 * t - 1, d_model))
    pe[:, 0::2] = np.sin(positions[:, None] * omega[None, :])
    pe[:, 1::2] = np.cos(positions[:, None] * omega[None, :])
    return pe


def round_bf16(x):
    """x rounded to bfloat16 (through float32, to nearest even), as float64."""
    bits = np.ascontiguousarray(x, dtype=np.float32).view(np.uint32).astype(np.uint64)
    bits = (bits + 0x7FFF + ((bits >> 16) & 1)) & 0xFFFF0000
    return bits.astype(np.uint32).view(np.float32).astype(np.float64)


def self_attention(x, pos_emb, w, prefix, n_heads, bf16=False):
    """With bf16, the three products of each head take bfloat16 inputs: the queries with each
    bias added and 1/sqrt(d_k) folded in, the keys, the positional rows, the unnormalised
    probabilities and the values; their sums, the softmax and the normalisation are exact."""
    t, d = x.shape
    d_k = d // n_heads
    q = linear(x, w[prefix + "linear_q.weight"]).reshape(t, n_heads, d_k)
    k = linear(x, w[prefix + "linear_k.weight"]).reshape(t, n_heads, d_k)
    v = linear(x, w[prefix + "linear_v.weight"]).reshape(t, n_heads, d_k)
    p = linear(pos_emb, w[prefix + "linear_pos.weight"]).reshape(2 * t - 1, n_heads, d_k)
    u_bias = w[prefix + "pos_bias_u"]
    v_bias = w[prefix + "pos_bias_v"]

    i = np.arange(t)[:, None]
    j = np.arange(t)[None, :]
    rel_index = (t - 1) - i + j  # row of pos_emb for relative position i - j
    heads = np.empty((t, n_heads, d_k))
    for h in range(n_heads):
        if bf16:
            scale = np.float32(1.0) / np.sqrt(np.float32(d_k))
            content = round_bf16((q[:, h] + u_bias[h]) * scale) @ round_bf16(k[:, h]).T
            position_all = round_bf16((q[:, h] + v_bias[h]) * scale) @ round_bf16(p[:, h]).T
            scores = content + np.take_along_axis(position_all, rel_index, axis=1)
            e = np.exp(scores - scores.max(axis=1, keepdims=True))
            heads[:, h] = (round_bf16(e) @ round_bf16(v[:, h])) / e.sum(axis=1, keepdims=True)
            continue
        content = (q[:, h] + u_bias[h]) @ k[:, h].T                 # [T, T]
        position_all = (q[:, h] + v_bias[h]) @ p[:, h].T            # [T, 2T-1]
        position = np.take_along_axis(position_all, rel_index, axis=1)
        scores = (content + position) / math.sqrt(d_k)
        scores = scores - scores.max(axis=1, keepdims=True)
        attn = np.exp(scores)
        attn = attn / attn.sum(axis=1, keepdims=True)
        heads[:, h] = attn @ v[:, h]
    return linear(heads.reshape(t, d), w[prefix + "linear_out.weight"])


def convolution_module(x, w, prefix):
    t, d = x.shape
    # Pointwise weights are [out, in, 1]; the int4 layout keeps only [out, in].
    pw1 = matrix(w[prefix + "pointwise_conv1.weight"])
    y = linear(x, pw1)                                   # [T, 2d]
    y = y[:, :d] * sigmoid(y[:, d:])                     # GLU over channels

    dw = w[prefix + "depthwise_conv.weight"][:, 0, :]    # [d, K]
    kernel = dw.shape[1]
    half = (kernel - 1) // 2
    padded = np.zeros((t + kernel - 1, d))
    padded[half:half + t] = y
    z = np.zeros((t, d))
    for tap in range(kernel):
        z += padded[tap:tap + t] * dw[:, tap]

    mean = w[prefix + "batch_norm.running_mean"]
    var = w[prefix + "batch_norm.running_var"]
    gamma = w[prefix + "batch_norm.weight"]
    beta = w[prefix + "batch_norm.bias"]
    z = (z - mean) / np.sqrt(var + BATCH_NORM_EPS) * gamma + beta

    z = silu(z)
    return linear(z, matrix(w[prefix + "pointwise_conv2.weight"]))


def feed_forward(x, w, prefix):
    return linear(silu(linear(x, w[prefix + "linear1.weight"])), w[prefix + "linear2.weight"])


def conformer_layer(x, pos_emb, w, prefix, n_heads, bf16_attention=False):
    def norm(name, value):
        return layer_norm(value, w[prefix + name + ".weight"], w[prefix + name + ".bias"])

    x = x + 0.5 * feed_forward(norm("norm_feed_forward1", x), w, prefix + "feed_forward1.")
    x = x + self_attention(norm("norm_self_att", x), pos_emb, w, prefix + "self_attn.", n_heads, bf16_attention)
    x = x + convolution_module(norm("norm_conv", x), w, prefix + "conv.")
    x = x + 0.5 * feed_forward(norm("norm_feed_forward2", x), w, prefix + "feed_forward2.")
    return norm("norm_out", x)


def encode(mel, valid, model, trace=None):
    """mel: [features, F] with `valid` valid frames -> [T_enc, d_model].

    With a dict `trace`, stores the subsampling output and each layer's output.
    """
    if valid == 0:
        return np.zeros((0, model.d_model))
    x = subsampling(mel[:, :valid].T, model)
    if trace is not None:
        trace["subsampling"] = x
    pos_emb = relative_positions(x.shape[0], model.d_model)
    for n in range(model.n_layers):
        x = conformer_layer(x, pos_emb, model.enc, f"encoder.layers.{n}.", model.n_heads,
                            getattr(model, "bf16_attention", False))
        if trace is not None:
            trace[f"layer.{n}"] = x
    return x


# ---------------------------------------------------------------------------
# Prediction network, joint, greedy TDT decoding

def quantize_decoder_rows(weight):
    """A decoder weight as the engine multiplies by it: int8 with one scale per row.

    In float32, scale = max|w| / 127 and q = rint(w / scale) (half to even), clipped to
    +-127; a row of zeros has scale 0. Returns q * scale in float64.
    """
    w = np.asarray(weight, dtype=np.float32)
    scale = (np.abs(w).max(axis=1) / np.float32(127)).astype(np.float32)
    divisor = np.where(scale == 0, np.float32(1), scale).astype(np.float32)
    q = np.clip(np.rint(w / divisor[:, None]), -127, 127)
    q[scale == 0] = 0
    return q.astype(np.float64) * scale.astype(np.float64)[:, None]


def decoder_weight(model, table, name):
    """table[name] quantised by quantize_decoder_rows, computed once per array (tables may be replaced).

    A model with decoder_int8 False (peers that decode in float32) gets table[name] itself.
    """
    if not getattr(model, "decoder_int8", True):
        return table[name]
    cache = getattr(model, "_quantized", None)
    if cache is None:
        cache = {}
        setattr(model, "_quantized", cache)
    array = table[name]
    hit = cache.get(name)
    if hit is None or hit[0] is not array:
        hit = (array, quantize_decoder_rows(array))
        cache[name] = hit
    return hit[1]


def predict(model, token, state):
    """One LSTM step. token None means start of sequence (a zero input).

    state: list of (h, c) per layer. Returns (output, new state). The input and recurrent
    weights are the int8 ones (quantize_decoder_rows).
    """
    emb = model.dec["decoder.prediction.embed.weight"]
    x = np.zeros(emb.shape[1]) if token is None else emb[token]
    hidden = model.pred_hidden
    new_state = []
    for layer in range(model.pred_layers):
        h, c = state[layer]
        p = "decoder.prediction.dec_rnn.lstm."
        gates = (decoder_weight(model, model.dec, f"{p}weight_ih_l{layer}") @ x + model.dec[f"{p}bias_ih_l{layer}"]
                 + decoder_weight(model, model.dec, f"{p}weight_hh_l{layer}") @ h + model.dec[f"{p}bias_hh_l{layer}"])
        i = sigmoid(gates[0:hidden])
        f = sigmoid(gates[hidden:2 * hidden])
        g = np.tanh(gates[2 * hidden:3 * hidden])
        o = sigmoid(gates[3 * hidden:4 * hidden])
        c = f * c + i * g
        h = o * np.tanh(c)
        new_state.append((h, c))
        x = h
    return x, new_state


def project_encoder(model, encoded):
    """The joint's encoder projection stays float: the engine runs it once per window."""
    return linear(encoded, model.joint["joint.enc.weight"], model.joint["joint.enc.bias"])


def joint(model, enc_projected_frame, pred_output):
    """The joint with its predictor projection and output layer in int8 (quantize_decoder_rows)."""
    hidden = enc_projected_frame + linear(pred_output, decoder_weight(model, model.joint, "joint.pred.weight"),
                                          model.joint["joint.pred.bias"])
    return linear(relu(hidden), decoder_weight(model, model.joint, "joint.joint_net.2.weight"),
                  model.joint["joint.joint_net.2.bias"])


def runner_up_margin(logits):
    top = np.sort(logits)[-2:]
    return float(top[1] - top[0])


class GreedyTdtDecoder:
    """Greedy TDT decoding whose state survives from one chunk of frames to the next."""

    def __init__(self, model):
        self.model = model
        zeros = np.zeros(model.pred_hidden)
        self.state = [(zeros, zeros) for _ in range(model.pred_layers)]
        self.pred_output, self.state = predict(model, None, self.state)
        self.overshoot = 0          # frames a duration carried past the previous chunk
        self.last_emit_frame = -1   # global frame of the last emission
        self.count_at_frame = 0
        self.tokens = []
        self.token_frames = []
        self.token_durations = []
        self.token_probabilities = []
        # The smallest lead of a chosen label or duration over the runner-up: how far
        # this decoding is from a tie that float32 arithmetic could tip the other way. The
        # label margin splits in two: whether to emit (blank against the best token, every
        # step) and what to emit (the chosen token against the next token, steps that emit).
        self.min_label_margin = math.inf
        self.min_duration_margin = math.inf
        self.min_blank_margin = math.inf
        self.min_token_margin = math.inf

    def run(self, enc_projected, frame_offset):
        """Decodes the frames of one chunk; frame_offset is the chunk's first global frame."""
        model = self.model
        blank = model.blank
        length = enc_projected.shape[0]
        t = self.overshoot
        while t < length:
            z = joint(model, enc_projected[t], self.pred_output)
            token_logits = z[:blank + 1]
            duration_logits = z[blank + 1:]
            k = int(np.argmax(token_logits))
            d = model.durations[int(np.argmax(duration_logits))]
            self.min_label_margin = min(self.min_label_margin, runner_up_margin(token_logits))
            self.min_duration_margin = min(self.min_duration_margin, runner_up_margin(duration_logits))
            self.min_blank_margin = min(self.min_blank_margin,
                                        abs(float(token_logits[blank] - token_logits[:blank].max())))
            if k == blank:
                t += max(d, 1)
                continue
            self.min_token_margin = min(self.min_token_margin, runner_up_margin(token_logits[:blank]))
            frame = frame_offset + t
            probabilities = np.exp(token_logits - token_logits.max())
            probabilities /= probabilities.sum()
            self.tokens.append(k)
            self.token_frames.append(frame)
            self.token_durations.append(d)
            self.token_probabilities.append(float(probabilities[k]))
            self.pred_output, self.state = predict(model, k, self.state)
            if frame == self.last_emit_frame:
                self.count_at_frame += 1
            else:
                self.count_at_frame = 1
                self.last_emit_frame = frame
            t += d
            if d == 0 and self.count_at_frame >= MAX_SYMBOLS_PER_FRAME:
                t += 1
        self.overshoot = t - length

    def confidence(self):
        """Mean probability of the chosen tokens; 0 when nothing was emitted."""
        if not self.token_probabilities:
            return 0.0
        return float(np.mean(self.token_probabilities))


WORD_MARKER = "\u2581"
UNKNOWN_PIECE = "<unk>"
UNKNOWN_SURFACE = " \u2047 "
CONTROL_PIECES = {"<s>", "</s>", "<pad>"}


def byte_piece_value(piece):
    """The byte of a "<0xNN>" piece, or None."""
    if len(piece) == 6 and piece.startswith("<0x") and piece.endswith(">"):
        try:
            return int(piece[3:5], 16)
        except ValueError:
            return None
    return None


SPECIAL_PIECE = re.compile(r"^\[.*\]$|^<.*>$|^##.*$|^\u2581.*$")


def vocabulary_punctuation(vocab):
    """Characters of Unicode category P* in pieces that are neither word starts nor special."""
    return {char for piece in vocab if not SPECIAL_PIECE.match(piece)
            for char in piece if unicodedata.category(char).startswith("P")}


def space_before_punctuation(vocab):
    """The pattern of one white-space character followed by one of the vocabulary's punctuation."""
    punctuation = sorted(vocabulary_punctuation(vocab))
    if not punctuation:
        return None
    return re.compile(r"(\s)(" + "|".join(map(re.escape, punctuation)) + ")")


def tokens_to_text(model, tokens):
    """The model's own decoding of token ids: SentencePiece, then the punctuation rule.

    SentencePiece: each piece's "▁" reads as a space, except that while the text is still
    empty a piece loses one leading "▁" (the dummy prefix the tokenizer added), so a bare "▁"
    first leaves the next piece's to go too. "<unk>" reads " ⁇ " and is never trimmed,
    control pieces produce nothing, runs of byte pieces "<0xNN>" are decoded as UTF-8 with
    invalid sequences replaced by U+FFFD.

    Then one white-space character directly before any punctuation character of the
    vocabulary is removed, everywhere in the text.
    """
    parts = []
    pending = bytearray()

    def flush():
        nonlocal pending
        if pending:
            parts.append(pending.decode("utf-8", errors="replace"))
            pending = bytearray()

    for token in tokens:
        if token >= model.blank:
            continue
        piece = model.vocab[token]
        value = byte_piece_value(piece)
        if value is not None:
            pending.append(value)
            continue
        flush()
        if piece in CONTROL_PIECES:
            continue
        if piece == UNKNOWN_PIECE:
            surface = UNKNOWN_SURFACE
        else:
            if not any(parts) and piece.startswith(WORD_MARKER):
                piece = piece[1:]
            surface = piece.replace(WORD_MARKER, " ")
        parts.append(surface)
    flush()
    text = "".join(parts)
    pattern = space_before_punctuation(model.vocab)
    return pattern.sub(r"\2", text) if pattern else text


# ---------------------------------------------------------------------------
# Whole transcription

def chunk_windows(n):
    """The windows of the chunked path: (window start, window end, chunk start, chunk end) in samples."""
    windows = []
    start = 0
    while start < n:
        end = min(start + CHUNK_SAMPLES, n)
        windows.append((max(0, start - CHUNK_LEFT_SAMPLES), min(n, end + CHUNK_RIGHT_SAMPLES), start, end))
        start = end
    return windows


def transcribe(samples, model, trace=None):
    """Returns a dict with the results; trace (a dict) receives the tensors worth comparing."""
    samples = np.asarray(samples, dtype=np.float64)
    decoder = GreedyTdtDecoder(model)
    result = {}
    if len(samples) <= CHUNKED_THRESHOLD_SAMPLES:
        mel, valid = mel_features(samples, model)
        encoded = encode(mel, valid, model, trace)
        decoder.run(project_encoder(model, encoded), 0)
        result.update(chunked=False, mel_frames=mel.shape[1], valid_mel_frames=valid)
        if trace is not None:
            trace["mel"] = mel
    else:
        # The whole-signal mel is recorded for inspection; each window has its own normalisation.
        mel, valid = mel_features(samples, model)
        if trace is not None:
            trace["mel"] = mel
        pieces = []
        chunks = []
        frame_offset = 0
        for window_start, window_end, chunk_start, chunk_end in chunk_windows(len(samples)):
            window_mel, window_valid = mel_features(samples[window_start:window_end], model)
            window_encoded = encode(window_mel, window_valid, model)
            first = (chunk_start - window_start) // SAMPLES_PER_ENCODER_FRAME
            if chunk_end == len(samples):
                kept = window_encoded[first:]
            else:
                kept = window_encoded[first:first + CHUNK_FRAMES]
            decoder.run(project_encoder(model, kept), frame_offset)
            chunks.append({"window_start": window_start, "window_end": window_end,
                           "chunk_start": chunk_start, "chunk_end": chunk_end,
                           "first_frame": frame_offset, "frames": kept.shape[0]})
            frame_offset += kept.shape[0]
            pieces.append(kept)
        encoded = np.concatenate(pieces, axis=0)
        result.update(chunked=True, mel_frames=mel.shape[1], valid_mel_frames=valid, chunks=chunks)
    if trace is not None:
        trace["encoder"] = encoded
    result.update(encoder_frames=encoded.shape[0], tokens=decoder.tokens, token_frames=decoder.token_frames,
                  token_durations=decoder.token_durations,
                  text=tokens_to_text(model, decoder.tokens), confidence=decoder.confidence(),
                  min_label_margin=finite_or_none(decoder.min_label_margin),
                  min_duration_margin=finite_or_none(decoder.min_duration_margin),
                  min_blank_margin=finite_or_none(decoder.min_blank_margin),
                  min_token_margin=finite_or_none(decoder.min_token_margin))
    return result


def finite_or_none(value):
    return value if math.isfinite(value) else None


def write_dump(outdir, result, trace):
    os.makedirs(outdir, exist_ok=True)
    tensors = {}
    for name, array in trace.items():
        file_name = name + ".f32"
        path = os.path.join(outdir, file_name)
        tmp = path + ".tmp"
        np.ascontiguousarray(array, dtype="<f4").tofile(tmp)
        os.replace(tmp, path)
        tensors[name] = {"file": file_name, "shape": list(array.shape)}
    manifest = dict(result)
    manifest["tensors"] = tensors
    path = os.path.join(outdir, "manifest.json")
    with open(path + ".tmp", "w", encoding="utf-8") as f:
        json.dump(manifest, f, indent=1, ensure_ascii=False)
    os.replace(path + ".tmp", path)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--model", required=True, help="model folder")
    parser.add_argument("--encoder", default="Encoder.mlmodelc", help="encoder artifact inside the folder")
    parser.add_argument("--audio", required=True, help="raw little-endian float32 mono 16 kHz samples")
    parser.add_argument("--dump", required=True, help="folder for manifest.json and the tensors")
    parser.add_argument("--attention", choices=("float", "bf16"), default="float",
                        help="the arithmetic of the attention's products (bf16: the engine's quantised encoders "
                             "on processors with the bf16 dot product)")
    args = parser.parse_args(argv)
    try:
        model = Model(args.model, args.encoder, bf16_attention=args.attention == "bf16")
    except (ModelError, OSError, KeyError, safetensors_io.SafetensorsError) as e:
        print(f"cannot load the model from {args.model}: {e}", file=sys.stderr)
        return 2
    try:
        size = os.path.getsize(args.audio)
        if size % 4:
            raise ValueError(f"{size} bytes is not a whole number of float32 samples")
        samples = np.fromfile(args.audio, dtype="<f4")
    except (OSError, ValueError) as e:
        print(f"cannot read the audio {args.audio}: {e}", file=sys.stderr)
        return 2
    trace = {}
    result = transcribe(samples, model, trace)
    write_dump(args.dump, result, trace)
    return 0


if __name__ == "__main__":
    sys.exit(main())
