#!/usr/bin/python3
"""Exports the speech model to ONNX for the onnxruntime-node peer.

  export_onnx.py --model DIR [--encoder Encoder.mlmodelc] --out OUTDIR [--seconds 5,30,120]

Writes to OUTDIR:
  encoder.onnx   samples [N] -> encoded [T, d_model], projected [T, joint_hidden]
                 (frontend included; N is dynamic; quantised weights dequantised to float32)
  predict.onnx   token [1] int64, h, c [layers, 1, hidden] -> pred [joint_hidden], h_out, c_out
  joint.onnx     projected [joint_hidden], pred [joint_hidden] -> logits [vocab + 1 + durations]
  model.json     blank id, durations, LSTM sizes, chunking constants, the benchmark audio files
  audio_<s>s.f32 the benchmark audio (the same signal the PyTorch peer times)
  check/         3 s and 32 s (chunked) inputs with the PyTorch outputs for run.mjs --check
Models above 2 GB keep their weights in external data files beside the .onnx.
"""

import argparse
import json
import os
import sys
import warnings

import numpy as np
import torch
from torch import nn

import torch_model
from torch_peer import bench_audio

OPSET = 17


class EncoderWithProjection(nn.Module):
    def __init__(self, encoder, decoder):
        super().__init__()
        self.encoder = encoder
        self.enc = decoder.enc

    def forward(self, samples):
        encoded = self.encoder(samples)
        return encoded, self.enc(encoded)


class PredictStep(nn.Module):
    def __init__(self, decoder):
        super().__init__()
        self.embed = nn.Embedding.from_pretrained(decoder.embed, freeze=True)
        self.lstm = decoder.lstm
        self.pred = decoder.pred

    def forward(self, token, h, c):
        output, (h_out, c_out) = self.lstm(self.embed(token)[None], (h, c))
        return self.pred(output[0, 0]), h_out, c_out


class JointStep(nn.Module):
    def __init__(self, decoder):
        super().__init__()
        self.out = decoder.out

    def forward(self, projected, pred):
        return self.out(torch.relu(projected + pred))


def export(module, args, path, input_names, output_names, dynamic_axes=None):
    tmp = path + ".tmp"
    with warnings.catch_warnings():
        # The exporter's notes on shape inference and constant folding; the checks catch what matters.
        warnings.simplefilter("ignore")
        torch.onnx.export(module, args, tmp, input_names=input_names, output_names=output_names,
                          dynamic_axes=dynamic_axes or {}, opset_version=OPSET, do_constant_folding=True)
    os.replace(tmp, path)


def ref_threshold():
    """The encoder check covers one unchunked window of at most 30 s."""
    return torch_model.ref.CHUNKED_THRESHOLD_SAMPLES


def write_f32(path, array):
    np.ascontiguousarray(array, dtype="<f4").tofile(path + ".tmp")
    os.replace(path + ".tmp", path)


def write_audio(out, seconds_list):
    """Writes the benchmark audio files; returns {seconds: file name}."""
    audio = {}
    for seconds in [float(s) for s in seconds_list.split(",")]:
        name = f"audio_{seconds:g}s.f32"
        write_f32(os.path.join(out, name), bench_audio(seconds))
        audio[f"{seconds:g}"] = name
    return audio


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--model", required=True)
    parser.add_argument("--encoder", default="Encoder.mlmodelc")
    parser.add_argument("--out", required=True)
    parser.add_argument("--seconds", default="5,30,120")
    parser.add_argument("--audio-only", action="store_true",
                        help="only (re)write the benchmark audio and its list in model.json")
    args = parser.parse_args(argv)
    os.makedirs(os.path.join(args.out, "check"), exist_ok=True)
    if args.audio_only:
        path = os.path.join(args.out, "model.json")
        with open(path, encoding="utf-8") as f:
            description = json.load(f)
        description["audio"] = write_audio(args.out, args.seconds)
        with open(path + ".tmp", "w", encoding="utf-8") as f:
            json.dump(description, f, indent=1)
        os.replace(path + ".tmp", path)
        return 0

    artifacts, vocab_size = torch_model.load_folder(args.model, args.encoder)
    encoder = torch_model.Encoder(artifacts["preprocessor"], artifacts["encoder"]).eval()
    decoder = torch_model.Decoder(artifacts["decoder"], artifacts["joint"], vocab_size).eval()
    layers, hidden = decoder.layers, decoder.hidden
    del artifacts  # the modules hold their own copies of the weights

    with torch.no_grad():
        # The check outputs come first: the exporter may fold the batch norm into the
        # convolution weights in place, which would change what the modules compute.
        checks = []
        for seconds in (3, 32):
            samples = bench_audio(seconds)
            encoded = encoder(torch.from_numpy(samples[:ref_threshold()]))
            tokens = torch_model.transcribe(encoder, decoder, torch.from_numpy(samples))
            base = os.path.join("check", f"{seconds}s")
            write_f32(os.path.join(args.out, base + "_audio.f32"), samples)
            write_f32(os.path.join(args.out, base + "_encoded.f32"), encoded.numpy())
            checks.append({"audio": base + "_audio.f32", "encoded": base + "_encoded.f32",
                           "encoded_shape": list(encoded.shape),
                           "tokens": [k for k, _ in tokens], "token_frames": [f for _, f in tokens]})

        # Traced at 2 s; the checks run other lengths, so a length baked in as a constant shows.
        example = torch.from_numpy(bench_audio(2))
        export(EncoderWithProjection(encoder, decoder), (example,), os.path.join(args.out, "encoder.onnx"),
               ["samples"], ["encoded", "projected"],
               {"samples": {0: "samples"}, "encoded": {0: "frames"}, "projected": {0: "frames"}})
        zeros = torch.zeros(layers, 1, hidden)
        export(PredictStep(decoder), (torch.tensor([vocab_size]), zeros, zeros), os.path.join(args.out, "predict.onnx"),
               ["token", "h", "c"], ["pred", "h_out", "c_out"])
        joint_hidden = decoder.enc.out_features
        export(JointStep(decoder), (torch.zeros(joint_hidden), torch.zeros(joint_hidden)),
               os.path.join(args.out, "joint.onnx"), ["projected", "pred"], ["logits"])

        audio = write_audio(args.out, args.seconds)

    ref = torch_model.ref
    description = {
        "blank": vocab_size, "durations": decoder.durations, "pred_layers": layers, "pred_hidden": hidden,
        "max_symbols_per_frame": ref.MAX_SYMBOLS_PER_FRAME,
        "chunked_threshold_samples": ref.CHUNKED_THRESHOLD_SAMPLES,
        "chunk_left_samples": ref.CHUNK_LEFT_SAMPLES, "chunk_samples": ref.CHUNK_SAMPLES,
        "chunk_right_samples": ref.CHUNK_RIGHT_SAMPLES,
        "samples_per_encoder_frame": ref.SAMPLES_PER_ENCODER_FRAME,
        "audio": audio, "encoder_artifact": args.encoder,
        "checks": checks,
    }
    with open(os.path.join(args.out, "model.json.tmp"), "w", encoding="utf-8") as f:
        json.dump(description, f, indent=1)
    os.replace(os.path.join(args.out, "model.json.tmp"), os.path.join(args.out, "model.json"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
