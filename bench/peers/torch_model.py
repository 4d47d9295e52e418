"""The speech model as PyTorch modules, loaded from a model folder, for benchmark comparisons.

The same architecture as the engine: mel frontend, dw-striding subsampling,
Conformer layers with relative-position attention, LSTM prediction network,
joint, greedy TDT decoding, chunked windows for long audio. Quantised encoders
are dequantised to float32 at load; `quantize_dynamic_int8` optionally hands
the linear layers to PyTorch's own dynamic int8 quantisation instead.

The STFT is a strided convolution with a windowed DFT basis, so that the
whole encoder, frontend included, exports to ONNX with a dynamic length.
"""

import json
import math
import os
import sys

import torch
from torch import nn

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "reference"))
import parakeet_reference as ref  # noqa: E402  (model-folder reading and dequantisation)

SAMPLES_PER_ENCODER_FRAME = ref.SAMPLES_PER_ENCODER_FRAME


def load_folder(folder, encoder_name):
    """Float32 torch tensors of every artifact, quantised encoder weights dequantised."""
    artifacts = {}
    for name in ("Preprocessor.mlmodelc", encoder_name, "Decoder.mlmodelc", "JointDecisionv3.mlmodelc"):
        config, tensors = ref.read_artifact(folder, name)
        quantization = config.get("quantization", "float32")
        group = int(config.get("group_size", 32))
        weights = {}
        for key in tensors:
            if key.endswith(".scale"):
                continue
            weights[key] = torch.from_numpy(ref.dequantize(tensors, key, quantization, group).astype("float32"))
        artifacts[config["kind"]] = (config, weights)
    with open(os.path.join(folder, "parakeet_vocab.json"), encoding="utf-8") as f:
        vocab_size = len(json.load(f))
    return artifacts, vocab_size


class MelFrontend(nn.Module):
    def __init__(self, config, weights):
        super().__init__()
        n_fft = int(config["n_fft"])
        self.hop = int(round(config["window_stride"] * config["sample_rate"]))
        self.preemph = float(config["preemph"])
        self.guard = float(config["log_zero_guard"])
        self.pad = n_fft // 2
        window = weights["preprocessor.featurizer.window"].double()
        full = torch.zeros(n_fft, dtype=torch.float64)
        left = (n_fft - window.numel()) // 2
        full[left:left + window.numel()] = window
        n = torch.arange(n_fft, dtype=torch.float64)
        k = torch.arange(n_fft // 2 + 1, dtype=torch.float64)
        angle = 2 * math.pi * k[:, None] * n[None, :] / n_fft
        basis = torch.cat([torch.cos(angle), -torch.sin(angle)]) * full[None, :]
        self.register_buffer("basis", basis.float()[:, None, :])           # [2*bins, 1, n_fft]
        self.register_buffer("fb", weights["preprocessor.featurizer.fb"].reshape(-1, n_fft // 2 + 1))
        self.bins = n_fft // 2 + 1

    def forward(self, samples):
        """samples [N] -> normalised log-mel of the valid frames [N // hop, features]."""
        x = torch.cat([samples[:1], samples[1:] - self.preemph * samples[:-1]])
        x = nn.functional.pad(x[None, None, :], (self.pad, self.pad))
        spectrum = nn.functional.conv1d(x, self.basis, stride=self.hop)[0]  # [2*bins, F]
        power = spectrum[:self.bins] ** 2 + spectrum[self.bins:] ** 2
        mel = torch.log(self.fb @ power + self.guard)
        mel = mel[:, :-1]  # the last STFT frame only pads
        mean = mel.mean(dim=1, keepdim=True)
        std = torch.sqrt(((mel - mean) ** 2).sum(dim=1, keepdim=True) / (mel.shape[1] - 1)) + 1e-5
        return ((mel - mean) / std).transpose(0, 1)


def linear_from(weight, bias=None):
    layer = nn.Linear(weight.shape[1], weight.shape[0], bias=bias is not None)
    layer.weight.data.copy_(weight.reshape(weight.shape[0], -1))
    if bias is not None:
        layer.bias.data.copy_(bias)
    return layer


def conv_from(weight, bias, groups, stride=2, padding=1):
    out_ch, per_group, kh, kw = weight.shape
    conv = nn.Conv2d(per_group * groups, out_ch, (kh, kw), stride=stride, padding=padding, groups=groups)
    conv.weight.data.copy_(weight)
    conv.bias.data.copy_(bias)
    return conv


class Subsampling(nn.Module):
    def __init__(self, w, xscaling, d_model):
        super().__init__()
        p = "encoder.pre_encode."
        channels = w[p + "conv.0.weight"].shape[0]
        self.conv = nn.Sequential(
            conv_from(w[p + "conv.0.weight"], w[p + "conv.0.bias"], 1), nn.ReLU(),
            conv_from(w[p + "conv.2.weight"], w[p + "conv.2.bias"], channels),
            conv_from(w[p + "conv.3.weight"], w[p + "conv.3.bias"], 1, stride=1, padding=0), nn.ReLU(),
            conv_from(w[p + "conv.5.weight"], w[p + "conv.5.bias"], channels),
            conv_from(w[p + "conv.6.weight"], w[p + "conv.6.bias"], 1, stride=1, padding=0), nn.ReLU())
        self.out = linear_from(w[p + "out.weight"], w[p + "out.bias"])
        self.scale = math.sqrt(d_model) if xscaling else 1.0

    def forward(self, mel):
        x = self.conv(mel[None, None])[0]                 # [C, T, F']
        x = x.transpose(0, 1).reshape(x.shape[1], -1)     # feature c * F' + f
        return self.out(x) * self.scale


def relative_positions(t, d_model):
    positions = (t - 1 - torch.arange(2 * t - 1)).float()
    omega = torch.exp(torch.arange(0, d_model, 2).float() * (-math.log(10000.0) / d_model))
    angles = positions[:, None] * omega[None, :]
    return torch.stack([torch.sin(angles), torch.cos(angles)], dim=2).reshape(2 * t - 1, d_model)


class RelPositionAttention(nn.Module):
    def __init__(self, w, p, n_heads):
        super().__init__()
        self.heads = n_heads
        self.q, self.k, self.v, self.out, self.pos = (
            linear_from(w[p + f"linear_{n}.weight"]) for n in ("q", "k", "v", "out", "pos"))
        self.u = nn.Parameter(w[p + "pos_bias_u"].clone())
        self.bias_v = nn.Parameter(w[p + "pos_bias_v"].clone())

    def forward(self, x, pos_emb):
        t, d = x.shape
        h = self.heads
        dk = d // h
        q = self.q(x).reshape(t, h, dk).transpose(0, 1)          # [H, T, dk]
        k = self.k(x).reshape(t, h, dk).transpose(0, 1)
        v = self.v(x).reshape(t, h, dk).transpose(0, 1)
        p = self.pos(pos_emb).reshape(-1, h, dk).transpose(0, 1)  # [H, 2T-1, dk]
        content = (q + self.u[:, None, :]) @ k.transpose(1, 2)
        position = (q + self.bias_v[:, None, :]) @ p.transpose(1, 2)  # [H, T, 2T-1]
        # rel_shift: pad a zero column left, view (T, 2T) as (2T, T), drop a row, keep T columns.
        position = nn.functional.pad(position, (1, 0)).reshape(h, 2 * t, t)[:, 1:].reshape(h, t, 2 * t - 1)[:, :, :t]
        attn = torch.softmax((content + position) / math.sqrt(dk), dim=-1)
        return self.out((attn @ v).transpose(0, 1).reshape(t, d))


class ConvolutionModule(nn.Module):
    def __init__(self, w, p):
        super().__init__()
        self.pw1 = linear_from(w[p + "pointwise_conv1.weight"])
        dw = w[p + "depthwise_conv.weight"]
        self.depthwise = nn.Conv1d(dw.shape[0], dw.shape[0], dw.shape[2], padding=(dw.shape[2] - 1) // 2,
                                   groups=dw.shape[0], bias=False)
        self.depthwise.weight.data.copy_(dw)
        self.norm = nn.BatchNorm1d(dw.shape[0], eps=1e-5)
        for name in ("weight", "bias", "running_mean", "running_var"):
            getattr(self.norm, name).data.copy_(w[p + "batch_norm." + name])
        self.pw2 = linear_from(w[p + "pointwise_conv2.weight"])

    def forward(self, x):
        x = nn.functional.glu(self.pw1(x), dim=-1)
        x = self.depthwise(x.transpose(0, 1)[None])
        x = nn.functional.silu(self.norm(x))[0].transpose(0, 1)
        return self.pw2(x)


class FeedForward(nn.Module):
    def __init__(self, w, p):
        super().__init__()
        self.linear1 = linear_from(w[p + "linear1.weight"])
        self.linear2 = linear_from(w[p + "linear2.weight"])

    def forward(self, x):
        return self.linear2(nn.functional.silu(self.linear1(x)))


def layer_norm_from(w, name):
    norm = nn.LayerNorm(w[name + ".weight"].shape[0], eps=1e-5)
    norm.weight.data.copy_(w[name + ".weight"])
    norm.bias.data.copy_(w[name + ".bias"])
    return norm


class ConformerLayer(nn.Module):
    def __init__(self, w, p, n_heads):
        super().__init__()
        self.norm_ff1, self.norm_att, self.norm_conv, self.norm_ff2, self.norm_out = (
            layer_norm_from(w, p + n) for n in
            ("norm_feed_forward1", "norm_self_att", "norm_conv", "norm_feed_forward2", "norm_out"))
        self.ff1 = FeedForward(w, p + "feed_forward1.")
        self.att = RelPositionAttention(w, p + "self_attn.", n_heads)
        self.conv = ConvolutionModule(w, p + "conv.")
        self.ff2 = FeedForward(w, p + "feed_forward2.")

    def forward(self, x, pos_emb):
        x = x + 0.5 * self.ff1(self.norm_ff1(x))
        x = x + self.att(self.norm_att(x), pos_emb)
        x = x + self.conv(self.norm_conv(x))
        x = x + 0.5 * self.ff2(self.norm_ff2(x))
        return self.norm_out(x)


class Encoder(nn.Module):
    """samples [N] -> encoder frames [T, d_model], frontend included."""

    def __init__(self, pre, enc):
        super().__init__()
        pre_config, pre_weights = pre
        config, w = enc
        self.frontend = MelFrontend(pre_config, pre_weights)
        self.d_model = int(config["d_model"])
        self.subsampling = Subsampling(w, bool(config.get("xscaling", False)), self.d_model)
        self.layers = nn.ModuleList(ConformerLayer(w, f"encoder.layers.{n}.", int(config["n_heads"]))
                                    for n in range(int(config["n_layers"])))

    def forward(self, samples):
        x = self.subsampling(self.frontend(samples))
        pos_emb = relative_positions(x.shape[0], self.d_model)
        for layer in self.layers:
            x = layer(x, pos_emb)
        return x


class Decoder(nn.Module):
    """Prediction network and joint; greedy TDT decoding state carried across chunks."""

    def __init__(self, dec, joint, vocab_size):
        super().__init__()
        config, w = dec
        joint_config, jw = joint
        self.blank = vocab_size
        self.durations = [int(d) for d in joint_config["durations"]]
        self.embed = w["decoder.prediction.embed.weight"]
        layers = int(config["pred_rnn_layers"])
        hidden = int(config["pred_hidden"])
        self.lstm = nn.LSTM(hidden, hidden, num_layers=layers)
        for name, _ in self.lstm.named_parameters():
            getattr(self.lstm, name).data.copy_(w["decoder.prediction.dec_rnn.lstm." + name])
        self.enc = linear_from(jw["joint.enc.weight"], jw["joint.enc.bias"])
        self.pred = linear_from(jw["joint.pred.weight"], jw["joint.pred.bias"])
        self.out = linear_from(jw["joint.joint_net.2.weight"], jw["joint.joint_net.2.bias"])
        self.layers, self.hidden = layers, hidden

    def start(self):
        zeros = torch.zeros(self.layers, 1, self.hidden)
        output, state = self.lstm(torch.zeros(1, 1, self.hidden), (zeros, zeros))
        return {"pred": self.pred(output[0, 0]), "state": state, "t": 0, "last": -1, "count": 0, "tokens": []}

    def run(self, encoded, offset, s):
        projected = self.enc(encoded)
        length = projected.shape[0]
        t = s["t"]
        while t < length:
            z = self.out(torch.relu(projected[t] + s["pred"]))
            k = int(torch.argmax(z[:self.blank + 1]))
            d = self.durations[int(torch.argmax(z[self.blank + 1:]))]
            if k == self.blank:
                t += max(d, 1)
                continue
            frame = offset + t
            s["tokens"].append((k, frame))
            output, s["state"] = self.lstm(self.embed[k][None, None], s["state"])
            s["pred"] = self.pred(output[0, 0])
            s["count"] = s["count"] + 1 if frame == s["last"] else 1
            s["last"] = frame
            t += d
            if d == 0 and s["count"] >= ref.MAX_SYMBOLS_PER_FRAME:
                t += 1
        s["t"] = t - length


def quantize_dynamic_int8(module):
    """PyTorch's dynamic int8 quantisation of every nn.Linear (per-tensor weights)."""
    return torch.ao.quantization.quantize_dynamic(module, {nn.Linear}, dtype=torch.qint8)


@torch.no_grad()
def transcribe(encoder, decoder, samples):
    """samples: float32 tensor [N]. Returns [(token, frame)], with the chunked windows above 30 s."""
    state = decoder.start()
    n = samples.numel()
    if n <= ref.CHUNKED_THRESHOLD_SAMPLES:
        decoder.run(encoder(samples), 0, state)
        return state["tokens"]
    offset = 0
    for window_start, window_end, chunk_start, chunk_end in ref.chunk_windows(n):
        encoded = encoder(samples[window_start:window_end])
        first = (chunk_start - window_start) // SAMPLES_PER_ENCODER_FRAME
        kept = encoded[first:] if chunk_end == n else encoded[first:first + ref.CHUNK_FRAMES]
        decoder.run(kept, offset, state)
        offset += kept.shape[0]
    return state["tokens"]
