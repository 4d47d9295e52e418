#!/usr/bin/python3
"""Writes a tiny NeMo checkpoint (.nemo) packaged like the public Parakeet TDT v3 one.

  make_tiny_nemo.py --out FILE.nemo [--seed N]

Needs Debian's python3-torch: torch.save writes the real zip checkpoint (data.pkl
of protocol 2, raw storages, version, byteorder). The weights are the tiny model
of make_tiny_model.py at smaller sizes (so the committed fixture stays small),
with its calibrated joint, under the checkpoint's real state-dict keys; the tar
holds model_config.yaml, model_weights.ckpt and the SentencePiece tokenizer files
under hashed names, as NeMo writes them. Run once; the output is committed as
tests/platform/speechengine/data/tiny-parakeet.nemo (seed 1: with the smaller sizes, its noise input emits
tokens with all three encoders).
"""

import argparse
import io
import os
import struct
import sys
import tarfile
import tempfile
from collections import OrderedDict

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import numpy as np  # noqa: E402
import torch  # noqa: E402

import make_tiny_model as tiny  # noqa: E402
import safetensors_io  # noqa: E402

SIZES = dict(d_model=32, n_layers=2, n_heads=2, ff_dim=128, conv_kernel_size=9, subsampling_conv_channels=8,
             n_mels=128, pred_hidden=16, pred_rnn_layers=2, joint_hidden=16, vocab_size=len(tiny.TINY_VOCABULARY))
HASH = "4f1c2e8a9b7d4c1e8f0a2b3c4d5e6f70"


def varint(value):
    out = bytearray()
    while True:
        byte = value & 0x7F
        value >>= 7
        if value:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


def field(number, wire, payload):
    key = varint((number << 3) | wire)
    if wire == 2:
        return key + varint(len(payload)) + payload
    return key + payload


def sentencepiece_model(pieces):
    """A SentencePiece ModelProto: the pieces (type UNKNOWN for <unk>, NORMAL else) and a BPE trainer spec."""
    out = bytearray()
    for i, piece in enumerate(pieces):
        kind = 2 if piece == "<unk>" else 1
        body = field(1, 2, piece.encode("utf-8")) + field(2, 5, struct.pack("<f", -float(i))) + field(3, 0, varint(kind))
        out += field(1, 2, body)
    out += field(2, 2, field(3, 0, varint(2)) + field(40, 0, varint(0)))
    out += field(3, 2, field(1, 2, b"identity"))
    return bytes(out)


def model_config(s):
    durations = ", ".join(str(d) for d in tiny.DURATIONS)
    return f"""sample_rate: 16000
tokenizer:
  dir: null
  type: bpe
  model_path: nemo:{HASH}_tokenizer.model
  vocab_path: nemo:{HASH}_vocab.txt
  spe_tokenizer_vocab: nemo:{HASH}_tokenizer.vocab
preprocessor:
  _target_: nemo.collections.asr.modules.AudioToMelSpectrogramPreprocessor
  sample_rate: 16000
  normalize: per_feature
  window_size: 0.025
  window_stride: 0.01
  window: hann
  features: {s['n_mels']}
  n_fft: 512
  log: true
  frame_splicing: 1
  dither: 1.0e-05
  pad_to: 0
  pad_value: 0.0
encoder:
  _target_: nemo.collections.asr.modules.ConformerEncoder
  feat_in: {s['n_mels']}
  feat_out: -1
  n_layers: {s['n_layers']}
  d_model: {s['d_model']}
  use_bias: false
  subsampling: dw_striding
  subsampling_factor: 8
  subsampling_conv_channels: {s['subsampling_conv_channels']}
  causal_downsampling: false
  ff_expansion_factor: {s['ff_dim'] // s['d_model']}
  self_attention_model: rel_pos
  n_heads: {s['n_heads']}
  att_context_size: [-1, -1]
  att_context_style: regular
  xscaling: false
  untie_biases: true
  pos_emb_max_len: 5000
  conv_kernel_size: {s['conv_kernel_size']}
  conv_norm_type: batch_norm
  conv_context_size: null
  dropout: 0.1
decoder:
  _target_: nemo.collections.asr.modules.RNNTDecoder
  normalization_mode: null
  random_state_sampling: false
  blank_as_pad: true
  vocab_size: {s['vocab_size']}
  prednet:
    pred_hidden: {s['pred_hidden']}
    pred_rnn_layers: {s['pred_rnn_layers']}
    t_max: null
    dropout: 0.2
joint:
  _target_: nemo.collections.asr.modules.RNNTJoint
  log_softmax: null
  preserve_memory: false
  fuse_loss_wer: true
  fused_batch_size: 4
  jointnet:
    joint_hidden: {s['joint_hidden']}
    activation: relu
    dropout: 0.2
    encoder_hidden: {s['d_model']}
    pred_hidden: {s['pred_hidden']}
  num_classes: {s['vocab_size']}
  num_extra_outputs: {len(tiny.DURATIONS)}
  vocabulary:
{''.join(f'  - {repr(p)}' + chr(10) for p in tiny.TINY_VOCABULARY)}decoding:
  strategy: greedy_batch
  model_type: tdt
  durations: [{durations}]
  greedy:
    max_symbols: 10
model_defaults:
  enc_hidden: {s['d_model']}
  pred_hidden: {s['pred_hidden']}
  joint_hidden: {s['joint_hidden']}
  tdt_durations: [{durations}]
  num_tdt_durations: {len(tiny.DURATIONS)}
target: nemo.collections.asr.models.rnnt_bpe_models.EncDecRNNTBPEModel
"""


def state_dict(folder):
    """The tiny folder's float weights under the checkpoint's keys, in NeMo's module order."""
    def load(artifact):
        tensors, _ = safetensors_io.load(os.path.join(folder, artifact, "model.safetensors"))
        return {name: torch.from_numpy(np.array(a, dtype=np.float32)) for name, a in tensors.items()}

    pre = load("Preprocessor.mlmodelc")
    encoder = load("EncoderFloat.mlmodelc")
    decoder = load("Decoder.mlmodelc")
    joint = load("JointDecisionv3.mlmodelc")
    out = OrderedDict()
    out["preprocessor.featurizer.window"] = pre["preprocessor.featurizer.window"]
    out["preprocessor.featurizer.fb"] = pre["preprocessor.featurizer.fb"]
    for name, tensor in encoder.items():
        out[name] = tensor
        if name.endswith("conv.batch_norm.running_var"):
            out[name[: -len("running_var")] + "num_batches_tracked"] = torch.tensor(1234, dtype=torch.int64)
    out.update(decoder)
    out.update(joint)
    return out


def add_member(tar, name, payload):
    info = tarfile.TarInfo(name)
    info.size = len(payload)
    info.mtime = 0
    info.mode = 0o644
    tar.addfile(info, io.BytesIO(payload))


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", required=True)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args(argv)
    s = SIZES
    with tempfile.TemporaryDirectory() as work:
        tiny.write_preprocessor(work, s)
        tiny.write_encoders(work, s, args.seed, with_float=True)
        tiny.write_decoder(work, s, args.seed)
        tensors = tiny.joint_tensors(s, args.seed)
        tiny.write_joint(work, s, tensors)
        tiny.write_vocabulary(work, tiny.TINY_VOCABULARY)
        tiny.calibrate_joint(work, s, tensors, ["EncoderFloat.mlmodelc", "Encoder.mlmodelc", "EncoderInt4.mlmodelc"],
                             tiny.CALIBRATION_SILENCE_SAMPLES)
        weights = state_dict(work)
        checkpoint = io.BytesIO()
        torch.save(weights, checkpoint)
    pieces = tiny.TINY_VOCABULARY
    vocab = "".join(f"{p}\t{-float(i)}\n" for i, p in enumerate(pieces)).encode("utf-8")
    bert = "".join(("##" + p if not p.startswith("▁") else p[1:]) + "\n" for p in pieces if p != "<unk>").encode()
    tmp = args.out + ".tmp"
    with tarfile.open(tmp, "w:", format=tarfile.GNU_FORMAT) as tar:
        add_member(tar, "./model_config.yaml", model_config(s).encode("utf-8"))
        add_member(tar, "./model_weights.ckpt", checkpoint.getvalue())
        add_member(tar, f"./{HASH}_tokenizer.model", sentencepiece_model(pieces))
        add_member(tar, f"./{HASH}_tokenizer.vocab", vocab)
        add_member(tar, f"./{HASH}_vocab.txt", bert)
    os.replace(tmp, args.out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
