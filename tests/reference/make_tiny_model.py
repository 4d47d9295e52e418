#!/usr/bin/python3
"""Writes a complete speech model folder with seeded random weights.

  make_tiny_model.py --out DIR [--seed N] [--full-size] [--with-float-encoder] [--float16] [--decisive]

The default is the tiny model the C++ tests run: the real structure at small
sizes, with the float32, int8 and int4 encoders made from the same weights.
--decisive writes the same weights with a joint whose decisions float32 and
float64 cannot part on (for exact comparisons of the quantised encoders).
--full-size writes the real sizes (for benchmarks; about 1.2 GB of quantised
encoders) tensor by tensor; its float32 encoder (about 2.4 GB) only with
--with-float-encoder.

The window and mel filterbank are computed from their formulas, so the
frontend of a generated folder is the real one.
"""

import argparse
import json
import math
import os
import sys
import zlib

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

import safetensors_io  # noqa: E402

FORMAT = {"format": "murmly-parakeet", "version": 1}

TINY = dict(d_model=64, n_layers=2, n_heads=2, ff_dim=256, conv_kernel_size=9, subsampling_conv_channels=16,
            n_mels=128, pred_hidden=32, pred_rnn_layers=2, joint_hidden=32, vocab_size=40)
FULL = dict(d_model=1024, n_layers=24, n_heads=8, ff_dim=4096, conv_kernel_size=9, subsampling_conv_channels=256,
            n_mels=128, pred_hidden=640, pred_rnn_layers=2, joint_hidden=640, vocab_size=8192)
DURATIONS = [0, 1, 2, 3, 4]
SUBSAMPLING_FACTOR = 8
GROUP_SIZE = 32

SAMPLE_RATE = 16000
N_FFT = 512
WINDOW_SAMPLES = 400

# 40 pieces: "<unk>", words with the word marker, word pieces without it, single
# letters, punctuation, and a few non-ASCII pieces so that text assembly sees UTF-8.
TINY_VOCABULARY = [
    "<unk>", "▁the", "▁a", "▁and", "▁to", "▁of", "▁in", "▁is", "▁it", "▁you",
    "▁that", "▁was", "▁for", "▁on", "▁we", "▁I", "▁über", "▁", "ing", "ed",
    "er", "'s", "s", "t", "e", "a", "o", "n", "i", "r",
    "l", "é", "ß", "ö", ".", ",", "?", "!", "-", "▁Zoë",
]


# ---------------------------------------------------------------------------
# Frontend tensors

def symmetric_hann(length):
    n = np.arange(length)
    return 0.5 - 0.5 * np.cos(2.0 * math.pi * n / (length - 1))


def hz_to_slaney_mel(f):
    f = np.asarray(f, dtype=np.float64)
    linear = f / (200.0 / 3.0)
    logarithmic = 15.0 + np.log(np.maximum(f, 1e-10) / 1000.0) / (math.log(6.4) / 27.0)
    return np.where(f < 1000.0, linear, logarithmic)


def slaney_mel_to_hz(m):
    m = np.asarray(m, dtype=np.float64)
    linear = m * (200.0 / 3.0)
    logarithmic = 1000.0 * np.exp((math.log(6.4) / 27.0) * (m - 15.0))
    return np.where(m < 15.0, linear, logarithmic)


def mel_filterbank(n_mels=128, n_fft=N_FFT, sample_rate=SAMPLE_RATE, fmin=0.0, fmax=None):
    """Slaney-scale, Slaney-normalised triangular filters: [n_mels, n_fft/2+1]."""
    fmax = sample_rate / 2.0 if fmax is None else fmax
    bins = n_fft // 2 + 1
    bin_hz = np.arange(bins) * (sample_rate / 2.0) / (bins - 1)
    points = slaney_mel_to_hz(np.linspace(hz_to_slaney_mel(fmin), hz_to_slaney_mel(fmax), n_mels + 2))
    fb = np.zeros((n_mels, bins))
    for i in range(n_mels):
        rising = (bin_hz - points[i]) / (points[i + 1] - points[i])
        falling = (points[i + 2] - bin_hz) / (points[i + 2] - points[i + 1])
        fb[i] = np.maximum(0.0, np.minimum(rising, falling)) * (2.0 / (points[i + 2] - points[i]))
    return fb


# ---------------------------------------------------------------------------
# Quantisation with the folder's fixed layouts

def round_half_away_from_zero(x):
    return np.sign(x) * np.floor(np.abs(x) + 0.5)


def quantize_int8(weight):
    """Per output channel, symmetric: returns (q int8 with the weight's shape, scale float32 [out])."""
    w = np.asarray(weight, dtype=np.float32)
    rows = w.reshape(w.shape[0], -1).astype(np.float64)
    peak = np.abs(rows).max(axis=1)
    scale = np.where(peak > 0, peak / 127.0, 1.0).astype(np.float32)
    q = np.clip(round_half_away_from_zero(rows / scale.astype(np.float64)[:, None]), -127, 127)
    return q.astype(np.int8).reshape(w.shape), scale


def quantize_int4(weight, group_size=GROUP_SIZE):
    """Group-wise symmetric over [out, in]: returns (packed uint8 [out, in/2], scale float32 [out, in/group])."""
    w = np.asarray(weight, dtype=np.float32)
    rows = w.reshape(w.shape[0], -1).astype(np.float64)
    out_features, in_features = rows.shape
    if in_features % group_size:
        raise ValueError(f"input size {in_features} is not a multiple of the group size {group_size}")
    groups = rows.reshape(out_features, in_features // group_size, group_size)
    peak = np.abs(groups).max(axis=2)
    scale = np.where(peak > 0, peak / 7.0, 1.0).astype(np.float32)
    q = np.clip(round_half_away_from_zero(groups / scale.astype(np.float64)[:, :, None]), -8, 7)
    q = q.reshape(out_features, in_features).astype(np.int16) & 0x0F
    packed = (q[:, 0::2] | (q[:, 1::2] << 4)).astype(np.uint8)
    return packed, scale


def is_quantized(name):
    """The weights stored quantised in the int8 and int4 encoders."""
    if name == "encoder.pre_encode.out.weight":
        return True
    suffixes = ["feed_forward1.linear1.weight", "feed_forward1.linear2.weight",
                "feed_forward2.linear1.weight", "feed_forward2.linear2.weight",
                "conv.pointwise_conv1.weight", "conv.pointwise_conv2.weight"]
    suffixes += [f"self_attn.linear_{p}.weight" for p in ("q", "k", "v", "out", "pos")]
    return name.startswith("encoder.layers.") and any(name.endswith("." + s) for s in suffixes)


# ---------------------------------------------------------------------------
# Random weights. Each tensor has its own generator seeded from (seed, name), so a
# tensor's values do not depend on the order or on which other tensors are written.

def rng_for(seed, name):
    return np.random.default_rng([seed, zlib.crc32(name.encode("utf-8"))])


def encoder_specs(s):
    """(name, shape, kind) of every encoder tensor, in file order."""
    d, c, ff, k = s["d_model"], s["subsampling_conv_channels"], s["ff_dim"], s["conv_kernel_size"]
    heads = s["n_heads"]
    freq = s["n_mels"] // SUBSAMPLING_FACTOR
    specs = [
        ("encoder.pre_encode.conv.0.weight", (c, 1, 3, 3), ("normal", 1.0 / 3.0)),
        ("encoder.pre_encode.conv.0.bias", (c,), ("normal", 0.1)),
        ("encoder.pre_encode.conv.2.weight", (c, 1, 3, 3), ("normal", 1.0 / 3.0)),
        ("encoder.pre_encode.conv.2.bias", (c,), ("normal", 0.1)),
        ("encoder.pre_encode.conv.3.weight", (c, c, 1, 1), ("normal", 1.0 / math.sqrt(c))),
        ("encoder.pre_encode.conv.3.bias", (c,), ("normal", 0.1)),
        ("encoder.pre_encode.conv.5.weight", (c, 1, 3, 3), ("normal", 1.0 / 3.0)),
        ("encoder.pre_encode.conv.5.bias", (c,), ("normal", 0.1)),
        ("encoder.pre_encode.conv.6.weight", (c, c, 1, 1), ("normal", 1.0 / math.sqrt(c))),
        ("encoder.pre_encode.conv.6.bias", (c,), ("normal", 0.1)),
        ("encoder.pre_encode.out.weight", (d, c * freq), ("normal", 1.0 / math.sqrt(c * freq))),
        ("encoder.pre_encode.out.bias", (d,), ("normal", 0.1)),
    ]
    for n in range(s["n_layers"]):
        p = f"encoder.layers.{n}."
        for norm in ("norm_feed_forward1", "norm_self_att", "norm_conv", "norm_feed_forward2", "norm_out"):
            specs.append((p + norm + ".weight", (d,), ("around_one", 0.1)))
            specs.append((p + norm + ".bias", (d,), ("normal", 0.1)))
        for ffn in ("feed_forward1", "feed_forward2"):
            specs.append((p + ffn + ".linear1.weight", (ff, d), ("normal", 1.0 / math.sqrt(d))))
            specs.append((p + ffn + ".linear2.weight", (d, ff), ("normal", 1.0 / math.sqrt(ff))))
        for proj in ("q", "k", "v", "out", "pos"):
            specs.append((p + f"self_attn.linear_{proj}.weight", (d, d), ("normal", 1.0 / math.sqrt(d))))
        specs.append((p + "self_attn.pos_bias_u", (heads, d // heads), ("normal", 0.3)))
        specs.append((p + "self_attn.pos_bias_v", (heads, d // heads), ("normal", 0.3)))
        specs.append((p + "conv.pointwise_conv1.weight", (2 * d, d, 1), ("normal", 1.0 / math.sqrt(d))))
        specs.append((p + "conv.depthwise_conv.weight", (d, 1, k), ("normal", 1.0 / math.sqrt(k))))
        specs.append((p + "conv.pointwise_conv2.weight", (d, d, 1), ("normal", 1.0 / math.sqrt(d))))
        specs.append((p + "conv.batch_norm.weight", (d,), ("around_one", 0.1)))
        specs.append((p + "conv.batch_norm.bias", (d,), ("normal", 0.1)))
        specs.append((p + "conv.batch_norm.running_mean", (d,), ("normal", 0.2)))
        specs.append((p + "conv.batch_norm.running_var", (d,), ("uniform", 0.5, 2.0)))
    return specs


def generate(seed, name, shape, kind):
    rng = rng_for(seed, name)
    if kind[0] == "normal":
        values = rng.standard_normal(shape) * kind[1]
    elif kind[0] == "around_one":
        values = 1.0 + rng.standard_normal(shape) * kind[1]
    elif kind[0] == "uniform":
        values = rng.uniform(kind[1], kind[2], shape)
    else:
        raise ValueError(kind)
    return values.astype(np.float32)


def write_config(folder, config):
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, "config.json")
    with open(path + ".tmp", "w", encoding="utf-8") as f:
        json.dump(dict(FORMAT, **config), f, indent=1)
        f.write("\n")
    os.replace(path + ".tmp", path)


def write_encoders(out, s, seed, with_float):
    """Writes the int8, int4 and (optionally) float32 encoders from one pass over the weights."""
    specs = encoder_specs(s)
    variants = [("Encoder.mlmodelc", "int8"), ("EncoderInt4.mlmodelc", "int4")]
    if with_float:
        variants.insert(0, ("EncoderFloat.mlmodelc", "float32"))
    writers = []
    for folder, quantization in variants:
        layout = []
        for name, shape, _ in specs:
            if quantization == "int8" and is_quantized(name):
                layout += [(name, "I8", shape), (name + ".scale", "F32", (shape[0],))]
            elif quantization == "int4" and is_quantized(name):
                in_features = int(np.prod(shape[1:]))
                layout += [(name, "U8", (shape[0], in_features // 2)),
                           (name + ".scale", "F32", (shape[0], in_features // GROUP_SIZE))]
            else:
                layout.append((name, "F32", shape))
        write_config(os.path.join(out, folder), {
            "kind": "encoder", "quantization": quantization, "group_size": GROUP_SIZE,
            "d_model": s["d_model"], "n_layers": s["n_layers"], "n_heads": s["n_heads"], "ff_dim": s["ff_dim"],
            "conv_kernel_size": s["conv_kernel_size"], "subsampling_factor": SUBSAMPLING_FACTOR,
            "subsampling_conv_channels": s["subsampling_conv_channels"], "n_mels": s["n_mels"], "xscaling": False,
        })
        writers.append((quantization, safetensors_io.Writer(os.path.join(out, folder, "model.safetensors"), layout)))
    try:
        for name, shape, kind in specs:
            w = generate(seed, name, shape, kind)
            for quantization, writer in writers:
                if quantization == "int8" and is_quantized(name):
                    q, scale = quantize_int8(w)
                    writer.write(name, q)
                    writer.write(name + ".scale", scale)
                elif quantization == "int4" and is_quantized(name):
                    packed, scale = quantize_int4(w)
                    writer.write(name, packed)
                    writer.write(name + ".scale", scale)
                else:
                    writer.write(name, w)
    except BaseException:
        for _, writer in writers:
            writer.abort()
        raise
    for _, writer in writers:
        writer.close()


def write_preprocessor(out, s):
    folder = os.path.join(out, "Preprocessor.mlmodelc")
    write_config(folder, {
        "kind": "preprocessor", "sample_rate": SAMPLE_RATE, "n_fft": N_FFT, "window_size": 0.025,
        "window_stride": 0.01, "features": s["n_mels"], "preemph": 0.97, "log_zero_guard": 2.0 ** -24,
        "normalize": "per_feature",
    })
    safetensors_io.save(os.path.join(folder, "model.safetensors"), {
        "preprocessor.featurizer.window": symmetric_hann(WINDOW_SAMPLES).astype(np.float32),
        "preprocessor.featurizer.fb": mel_filterbank(s["n_mels"])[None].astype(np.float32),
    })


def write_decoder(out, s, seed):
    folder = os.path.join(out, "Decoder.mlmodelc")
    v, h, layers = s["vocab_size"], s["pred_hidden"], s["pred_rnn_layers"]
    write_config(folder, {"kind": "decoder", "pred_hidden": h, "pred_rnn_layers": layers,
                          "vocab_size": v, "blank_id": v})
    embed = generate(seed, "decoder.prediction.embed.weight", (v + 1, h), ("normal", 1.0))
    embed[v] = 0.0  # the blank row is the padding row
    tensors = {"decoder.prediction.embed.weight": embed}
    # PyTorch's own LSTM initialisation range, widened so the gates are not all near 0.5.
    bound = 2.0 / math.sqrt(h)
    p = "decoder.prediction.dec_rnn.lstm."
    for layer in range(layers):
        for kind in ("weight_ih", "weight_hh"):
            name = f"{p}{kind}_l{layer}"
            tensors[name] = generate(seed, name, (4 * h, h), ("uniform", -bound, bound))
        for kind in ("bias_ih", "bias_hh"):
            name = f"{p}{kind}_l{layer}"
            tensors[name] = generate(seed, name, (4 * h,), ("uniform", -bound, bound))
    safetensors_io.save(os.path.join(folder, "model.safetensors"), tensors)


# Duration logit offsets: most tokens and blanks advance one or two frames, some stay
# (duration 0) and some skip ahead, so every branch of the decoding loop is taken.
DURATION_BIAS = [-0.7, 1.2, 0.4, -0.4, -0.8]


def joint_tensors(s, seed):
    v, h, j, d = s["vocab_size"], s["pred_hidden"], s["joint_hidden"], s["d_model"]
    outputs = v + 1 + len(DURATIONS)
    out_weight = generate(seed, "joint.joint_net.2.weight", (outputs, j), ("normal", 3.0 / math.sqrt(j)))
    # The ReLU output is never negative, so a row with a positive sum would win
    # everywhere; zero-sum rows make the choice depend on the frame and the context.
    out_weight -= out_weight.mean(axis=1, keepdims=True)
    out_bias = generate(seed, "joint.joint_net.2.bias", (outputs,), ("normal", 0.1))
    return {
        "joint.pred.weight": generate(seed, "joint.pred.weight", (j, h), ("normal", 1.0 / math.sqrt(h))),
        "joint.pred.bias": generate(seed, "joint.pred.bias", (j,), ("normal", 0.1)),
        "joint.enc.weight": generate(seed, "joint.enc.weight", (j, d), ("normal", 2.0 / math.sqrt(d))),
        "joint.enc.bias": generate(seed, "joint.enc.bias", (j,), ("normal", 0.1)),
        "joint.joint_net.2.weight": out_weight,
        "joint.joint_net.2.bias": out_bias,
    }


def write_joint(out, s, tensors):
    folder = os.path.join(out, "JointDecisionv3.mlmodelc")
    write_config(folder, {"kind": "joint", "joint_hidden": s["joint_hidden"], "num_classes": s["vocab_size"],
                          "durations": DURATIONS})
    safetensors_io.save(os.path.join(folder, "model.safetensors"), tensors)


def write_vocabulary(out, pieces):
    path = os.path.join(out, "parakeet_vocab.json")
    with open(path + ".tmp", "w", encoding="utf-8") as f:
        json.dump({str(i): p for i, p in enumerate(pieces)}, f, ensure_ascii=False, indent=0)
        f.write("\n")
    os.replace(path + ".tmp", path)


def full_vocabulary(size):
    pieces = ["<unk>"]
    letters = "abcdefghijklmnopqrstuvwxyz"
    while len(pieces) < size:
        i = len(pieces)
        word = letters[i % 26] + letters[(i // 26) % 26] + letters[(i // 676) % 26]
        pieces.append(("▁" if i % 3 else "") + word)
    return pieces


# ---------------------------------------------------------------------------
# Calibration of the tiny model's blank logit

CALIBRATION_SILENCE_SAMPLES = [4_800, 16_000, 40_000, 160_000, 320_000]
# The share of non-silent frames on which the full-size model's joint prefers a token.
FULL_SIZE_TOKEN_FRACTION = 0.35
# The deep random encoder's frames change with the window length, so the full-size
# calibration sees the lengths benchmarks run (3 s, and 10 s and 20 s as chunked windows).
FULL_SIZE_SIGNAL_SAMPLES = (48_000, 160_000, 320_000)
# Its random predictor settles into states that repeat one token with duration 0 up to
# the per-frame guard; a low duration-0 logit keeps that to a few frames.
FULL_SIZE_DURATION_BIAS = [-3.0, 1.2, 0.4, -0.4, -0.8]
# How far the blank logit stays above every token logit on silence.
SILENCE_MARGIN = 0.5


def calibration_signals(n):
    """Non-silent inputs of n samples whose spectrum changes over time (a steady
    tone would normalise to nearly the same all-zero mel as silence): white and
    brown noise, a chirp, a gated tone."""
    rng = np.random.default_rng(12345)
    t = np.arange(n) / SAMPLE_RATE
    brown = np.cumsum(rng.standard_normal(n))
    brown = 0.2 * (brown - brown.mean()) / np.abs(brown - brown.mean()).max()
    gate = (np.floor(t * 4) % 2 == 0).astype(np.float64)
    return [0.1 * rng.standard_normal(n),
            brown,
            0.3 * np.sin(2 * math.pi * (200 + 300 * t) * t),
            0.3 * gate * np.sin(2 * math.pi * 660 * t)]


def calibrate_joint(out, s, tensors, encoders, silence_samples, precision=np.float64, token_fraction=None,
                    signal_samples=(48_000,), duration_bias=DURATION_BIAS):
    """Shapes the joint so that the tiny model's decoding is not trivial.

    1. The encoder projection is normalised over the frames of a few non-silent
       inputs: each joint unit gets zero mean and unit spread, so the ReLU pattern,
       and with it the chosen token and duration, changes from frame to frame.
    2. The blank bias is raised until no silent input emits a token with any of
       the encoders. Silence normalises to an all-zero mel, and while nothing is
       emitted the predictor stays at its start output, so this bound is exact
       for the silent lengths listed.
    The first of `encoders` is the one the projection is normalised with;
    `precision` is the dtype the reference holds the encoder weights in.
    With `token_fraction` instead of silent inputs, step 2 raises the blank bias
    until a token beats the blank on that fraction of the non-silent frames (at the
    predictor's start output and after a few token histories); the full-size
    model's deep random encoder responds too little to sound for the silence
    bound to leave any token.
    """
    import parakeet_reference as ref

    def with_current_joint(model):
        model.joint = {name: a.astype(np.float64) for name, a in tensors.items()}
        return model

    model = ref.Model(out, encoders[0], precision)
    blank = s["vocab_size"]
    encoded = []
    for n in signal_samples:
        for signal in calibration_signals(n):
            mel, valid = ref.mel_features(signal, model)
            encoded.append(ref.encode(mel, valid, model))
    encoded = np.concatenate(encoded)
    projected = ref.project_encoder(model, encoded)
    mean = projected.mean(axis=0)
    spread = projected.std(axis=0) + 1e-6
    weight = tensors["joint.enc.weight"].astype(np.float64)
    bias = tensors["joint.enc.bias"].astype(np.float64)
    tensors["joint.enc.weight"] = (weight / spread[:, None]).astype(np.float32)
    tensors["joint.enc.bias"] = ((bias - mean) / spread).astype(np.float32)

    with_current_joint(model)
    start = ref.GreedyTdtDecoder(model)
    start_output = start.pred_output
    contexts = [start_output]
    if token_fraction is not None:
        # The predictor outputs after a few one- and two-token histories too, so that
        # the rate holds once tokens have been emitted, not only at the start.
        rng = np.random.default_rng(99)
        for _ in range(8):
            output, state = ref.predict(model, int(rng.integers(blank)), start.state)
            contexts.append(output)
            contexts.append(ref.predict(model, int(rng.integers(blank)), state)[0])

    def logits_per_context():
        frames = ref.project_encoder(model, encoded)
        for context in contexts:
            yield ref.joint(model, frames, context)

    mean_logits = np.mean([z.mean(axis=0) for z in logits_per_context()], axis=0)
    out_bias = tensors["joint.joint_net.2.bias"].astype(np.float64) - mean_logits
    out_bias[blank + 1:] += duration_bias
    tensors["joint.joint_net.2.bias"] = out_bias.astype(np.float32)

    if token_fraction is not None:
        with_current_joint(model)
        gaps = np.concatenate([z[:, :blank].max(axis=1) - z[:, blank] for z in logits_per_context()])
        tensors["joint.joint_net.2.bias"][blank] += np.float32(np.quantile(gaps, 1.0 - token_fraction))
        write_joint(out, s, tensors)
        return

    worst = -np.inf
    for encoder in encoders:
        if encoder != encoders[0]:
            del model  # one encoder's weights in memory at a time
            model = ref.Model(out, encoder, precision)
        with_current_joint(model)
        start_output = ref.GreedyTdtDecoder(model).pred_output
        for n in silence_samples:
            mel, valid = ref.mel_features(np.zeros(n), model)
            for frame in ref.project_encoder(model, ref.encode(mel, valid, model)):
                z = ref.joint(model, frame, start_output)
                worst = max(worst, float(z[:blank].max() - z[blank]))
    tensors["joint.joint_net.2.bias"][blank] += np.float32(worst + SILENCE_MARGIN)
    write_joint(out, s, tensors)


# ---------------------------------------------------------------------------
# The decisive joint: decisions that float32 and float64 make alike
#
# The quantised encoders round every activation to one of 256 levels per row. Where a value
# lies within float noise of a rounding boundary, an engine in float32 and the reference in
# float64 round it one level apart, and the later layers carry that step: the two encoder
# outputs then part by up to about 1 % of their largest value. The random joint decides many
# steps by far less, so it cannot show whether the quantised encoders' tokens agree exactly.
# The decisive joint leaves to the encoder only the one decision that sound makes with a wide
# margin: whether a frame sounds at all (a changing spectrum) or is silence-like (silence and
# steady spectra, which normalise to an almost constant mel). What is emitted there, and for
# how long, follows the prediction network, which the engine and the reference compute alike
# to float precision.

# Inputs the emit-or-not feature is fitted on: silence-like ones emit nothing, sound emits on
# every frame. Lengths cover a few frames up to a whole 25 s window of the chunked path.
DECISIVE_LENGTHS = (4_800, 16_000, 80_000, 400_000)
# Ridge terms tried for the discriminant; the one whose gap between the classes is widest wins.
DECISIVE_RIDGES = (1e-3, 1e-2, 1e-1)
# Gain of the blank logit per unit of the feature, in multiples of the spread of the best
# token logit over the predictor's walk, divided by the half gap: the threshold then moves by at
# most a quarter of the half gap with the predictor state.
DECISIVE_GAIN = 2.0
# Draws of the predictor's side tried until its walk is varied.
DECISIVE_DRAWS = 32
DECISIVE_WALK = 1000
# The smallest lead of a chosen token or duration over its runner-up on the walk: a hundred
# times the float32 noise of logits of this size, which is all that parts the two there.
DECISIVE_WALK_MARGIN = 1e-3


def decisive_signals(n, seed):
    """(silence-like, sound) inputs of n samples: the kinds the engine's comparisons run, other
    draws of them. Sweeps and brown noise change slowly, so they count as sound from 5 s on."""
    rng = np.random.default_rng([seed, n])
    t = np.arange(n) / SAMPLE_RATE
    steady = [np.zeros(n), 0.5 * np.sin(2 * math.pi * 440 * t)]
    sound = [0.1 * rng.standard_normal(n)]
    if n == 80_000:
        steady += [0.1 * np.sin(2 * math.pi * 1000 * t), 0.05 + 1e-5 * rng.standard_normal(n)]
        sound += [1e-5 * rng.standard_normal(n), 1e-6 * rng.standard_normal(n)]
        sound += calibration_signals(n)[1:3]  # brown noise, a chirp
    return steady, sound


def predictor_walk(model, steps):
    """The tokens and durations the joint emits when every frame emits, and per step the lead of
    the chosen token and duration over the runner-up and the best token logit."""
    import parakeet_reference as ref
    blank = model.blank
    decoder = ref.GreedyTdtDecoder(model)
    output, state = decoder.pred_output, decoder.state
    frame = np.zeros(model.joint["joint.enc.bias"].shape[0])
    tokens, durations, token_margins, duration_margins, best = [], [], [], [], []
    for _ in range(steps):
        z = ref.joint(model, frame, output)
        labels, lengths = z[:blank], z[blank + 1:]
        tokens.append(int(np.argmax(labels)))
        durations.append(model.durations[int(np.argmax(lengths))])
        token_margins.append(ref.runner_up_margin(labels))
        duration_margins.append(ref.runner_up_margin(lengths))
        best.append(float(labels.max()))
        output, state = ref.predict(model, tokens[-1], state)
    return tokens, durations, np.array(token_margins), np.array(duration_margins), np.array(best)


def shortest_period(sequence):
    for period in range(1, len(sequence) // 2):
        if sequence[:-period] == sequence[period:]:
            return period
    return None


def decisive_joint(out, s, seed):
    """Writes the decisive joint of the tiny model (see above) and returns its figures.

    Hidden units 0 and 1 see only the encoder: relu(+f) and relu(-f) of the feature
    f = w·e - tau, where w is the discriminant between the frames of silence-like and sound
    inputs (all three encoders) and tau the middle of the gap between them. The blank logit is
    b - gain·f, so it wins on silence-like frames and loses on sound. Units 2.. see only the
    prediction network (normalised over random token histories), and so do the token and
    duration logits: every sound frame emits the next step of one fixed walk of the predictor.
    """
    import parakeet_reference as ref
    v, h, j, d = s["vocab_size"], s["pred_hidden"], s["joint_hidden"], s["d_model"]
    outputs = v + 1 + len(DURATIONS)
    blank = v

    steady, sound = [], []
    for encoder in ("EncoderFloat.mlmodelc", "Encoder.mlmodelc", "EncoderInt4.mlmodelc"):
        model = ref.Model(out, encoder)
        for n in DECISIVE_LENGTHS:
            quiet, loud = decisive_signals(n, seed)
            for signals, frames in ((quiet, steady), (loud, sound)):
                for signal in signals:
                    mel, valid = ref.mel_features(signal, model)
                    frames.append(ref.encode(mel, valid, model))
    steady, sound = np.concatenate(steady), np.concatenate(sound)
    spread = np.cov(np.concatenate([steady - steady.mean(axis=0), sound - sound.mean(axis=0)]).T)
    best = None
    for ridge in DECISIVE_RIDGES:
        w = np.linalg.solve(spread + ridge * np.eye(d), sound.mean(axis=0) - steady.mean(axis=0))
        w /= np.linalg.norm(w)
        gap = float((sound @ w).min() - (steady @ w).max())
        if best is None or gap > best[0]:
            best = (gap, w)
    gap, w = best
    if gap <= 0:
        raise RuntimeError("the encoder does not separate sound from silence-like inputs")
    w = w.astype(np.float32)
    tau = np.float32(0.5 * ((sound @ w).min() + (steady @ w).max()))

    # The predictor's outputs over random histories, to normalise its projection with.
    history_rng = rng_for(seed, "joint.decisive.histories")
    start = ref.GreedyTdtDecoder(model)
    contexts = []
    for _ in range(40):
        output, state = start.pred_output, start.state
        for _ in range(20):
            output, state = ref.predict(model, int(history_rng.integers(v)), state)
            contexts.append(output)
    contexts = np.array(contexts)

    for draw in range(DECISIVE_DRAWS):
        rng = rng_for(seed, f"joint.decisive.{draw}")
        pred = rng.standard_normal((j, h)) / math.sqrt(h)
        projected = contexts @ pred.T
        pred /= (projected.std(axis=0) + 1e-6)[:, None]
        pred_bias = -(contexts @ pred.T).mean(axis=0)
        pred[:2], pred_bias[:2] = 0.0, 0.0
        out_weight = 3.0 * rng.standard_normal((outputs, j)) / math.sqrt(j - 2)
        out_weight[:, :2] = 0.0
        out_weight[:, 2:] -= out_weight[:, 2:].mean(axis=1, keepdims=True)
        out_weight[blank] = 0.0
        out_bias = np.zeros(outputs)
        out_bias[blank + 1:] = DURATION_BIAS
        enc_weight = np.zeros((j, d), dtype=np.float32)
        enc_bias = np.zeros(j, dtype=np.float32)
        enc_weight[0], enc_bias[0] = w, -tau
        enc_weight[1], enc_bias[1] = -w, tau
        tensors = {"joint.pred.weight": pred.astype(np.float32), "joint.pred.bias": pred_bias.astype(np.float32),
                   "joint.enc.weight": enc_weight, "joint.enc.bias": enc_bias,
                   "joint.joint_net.2.weight": out_weight.astype(np.float32),
                   "joint.joint_net.2.bias": out_bias.astype(np.float32)}
        model.joint = {name: a.astype(np.float64) for name, a in tensors.items()}
        tokens, durations, token_margins, duration_margins, best = predictor_walk(model, DECISIVE_WALK)
        period = shortest_period(tokens[DECISIVE_WALK // 2:])
        varied = (len(set(tokens)) >= v // 2 and set(durations) == set(DURATIONS)
                  and (period is None or period >= 50)
                  and min(token_margins.min(), duration_margins.min()) >= DECISIVE_WALK_MARGIN)
        if varied:
            break
    else:
        raise RuntimeError("no draw of the decisive joint gives a varied walk")

    # The blank logit: gain·(-f) around the middle of the best token logit's range.
    lo, hi = float(best.min()), float(best.max())
    gain = DECISIVE_GAIN * (hi - lo) / (gap / 2)
    tensors["joint.joint_net.2.weight"][blank, 0] = -gain
    tensors["joint.joint_net.2.weight"][blank, 1] = gain
    tensors["joint.joint_net.2.bias"][blank] = 0.5 * (lo + hi)
    write_joint(out, s, tensors)
    return {"draw": draw, "half_gap": gap / 2, "gain": gain, "best_token_logit": (lo, hi),
            "distinct_tokens": len(set(tokens)), "period": period,
            "min_token_margin": float(token_margins.min()), "min_duration_margin": float(duration_margins.min()),
            "blank_margin": gain * gap / 2 - (hi - lo) / 2}


def store_as_float16(out):
    """Rewrites every float32 tensor as F16, except the quantisation scales (F32 by layout)."""
    for folder in sorted(os.listdir(out)):
        path = os.path.join(out, folder, "model.safetensors")
        if not os.path.isfile(path):
            continue
        tensors, metadata = safetensors_io.load(path)
        layout = [(name, "F16" if a.dtype == np.float32 and not name.endswith(".scale")
                   else safetensors_io.dtype_name(a.dtype), a.shape) for name, a in tensors.items()]
        writer = safetensors_io.Writer(path, layout, metadata)
        try:
            for name, _, _ in layout:
                writer.write(name, tensors[name])
        except BaseException:
            writer.abort()
            raise
        writer.close()


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", required=True, help="model folder to write (created when missing)")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--full-size", action="store_true", help="the real sizes (benchmarks only)")
    parser.add_argument("--with-float-encoder", action="store_true",
                        help="with --full-size, also write EncoderFloat.mlmodelc (about 2.4 GB)")
    parser.add_argument("--decisive", action="store_true",
                        help="the tiny model with the decisive joint (exact comparisons of the quantised encoders)")
    parser.add_argument("--float16", action="store_true",
                        help="store the float tensors as F16 (the quantisation scales stay F32)")
    args = parser.parse_args(argv)

    if args.decisive and args.full_size:
        parser.error("--decisive is for the tiny model")
    sizes = FULL if args.full_size else TINY
    os.makedirs(args.out, exist_ok=True)
    write_preprocessor(args.out, sizes)
    write_encoders(args.out, sizes, args.seed, with_float=not args.full_size or args.with_float_encoder)
    write_decoder(args.out, sizes, args.seed)
    tensors = joint_tensors(sizes, args.seed)
    write_joint(args.out, sizes, tensors)
    pieces = full_vocabulary(sizes["vocab_size"]) if args.full_size else TINY_VOCABULARY
    assert len(pieces) == sizes["vocab_size"]
    write_vocabulary(args.out, pieces)
    if args.full_size:
        # The full-size calibration runs the reference on the int8 encoder only, its
        # weights held in float32 (2.4 GB rather than 4.8); it keeps the random model's
        # token rate near a real one's (a token on about a third of the frames) instead
        # of ten tokens on every frame, so decoding weighs in benchmarks as it would.
        calibrate_joint(args.out, sizes, tensors, ["Encoder.mlmodelc"], [], np.float32,
                        token_fraction=FULL_SIZE_TOKEN_FRACTION, signal_samples=FULL_SIZE_SIGNAL_SAMPLES,
                        duration_bias=FULL_SIZE_DURATION_BIAS)
    elif args.decisive:
        figures = decisive_joint(args.out, sizes, args.seed)
        print(json.dumps(figures))
    else:
        calibrate_joint(args.out, sizes, tensors, ["EncoderFloat.mlmodelc", "Encoder.mlmodelc",
                                                   "EncoderInt4.mlmodelc"], CALIBRATION_SILENCE_SAMPLES)
    if args.float16:
        store_as_float16(args.out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
