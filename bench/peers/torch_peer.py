#!/usr/bin/python3
"""Times the PyTorch peer: mel frontend + encoder + greedy TDT decoding on a model folder.

  torch_peer.py --model DIR [--encoder Encoder.mlmodelc] [--int8-dynamic]
                [--seconds 5,30,120] [--threads 1,4,8,all] [--repeats 3] [--cache DIR]
  torch_peer.py --model DIR --check      # agreement with the NumPy reference, then exit

Prints one JSON line per (audio length, thread count) and one "best" line per
audio length. Each thread count runs in its own process so that the BLAS and
OpenMP pools are sized from the start.
"""

import argparse
import json
import os
import subprocess
import sys
import time

PEER = "pytorch"


def bench_audio(seconds, sample_rate=16000):
    """Deterministic noise with a slow amplitude envelope: sound on every frame."""
    import numpy as np
    n = int(seconds * sample_rate)
    rng = np.random.default_rng(2024)
    t = np.arange(n) / sample_rate
    return (0.1 * (0.6 + 0.4 * np.sin(2 * np.pi * 0.7 * t)) * rng.standard_normal(n)).astype(np.float32)


def parse_threads(text):
    counts = []
    for item in text.split(","):
        counts.append(os.cpu_count() if item == "all" else int(item))
    return sorted(set(counts))


def build(args):
    """The encoder and decoder modules; with --cache DIR, saved there once and loaded from there
    afterwards (seconds instead of the half minute that reading, dequantising and, for int8,
    quantising the full-size folder takes, and without the float copies in the peak memory)."""
    import torch
    import torch_model  # noqa: F401  (the classes the saved modules unpickle into)
    if getattr(args, "cache", None):
        name = f"torch-{args.encoder.replace('.mlmodelc', '')}-{'int8' if args.int8_dynamic else 'fp32'}.pt"
        path = os.path.join(args.cache, name)
        weights = os.path.join(args.model, args.encoder, "model.safetensors")
        if os.path.exists(path) and os.path.getmtime(path) >= os.path.getmtime(weights):
            return torch.load(path)
        modules = build_from_folder(args)
        os.makedirs(args.cache, exist_ok=True)
        torch.save(modules, path + ".tmp")
        os.replace(path + ".tmp", path)
        return modules
    return build_from_folder(args)


def build_from_folder(args):
    import torch_model
    artifacts, vocab_size = torch_model.load_folder(args.model, args.encoder)
    encoder = torch_model.Encoder(artifacts["preprocessor"], artifacts["encoder"]).eval()
    decoder = torch_model.Decoder(artifacts["decoder"], artifacts["joint"], vocab_size).eval()
    if args.int8_dynamic:
        encoder = torch_model.quantize_dynamic_int8(encoder)
    return encoder, decoder


def weights_label(args):
    if args.int8_dynamic:
        return "torch dynamic int8 (per-tensor weights, int8 activations)"
    return "float32 (dequantised at load)"


def worker(args):
    import torch
    import torch_model
    torch.set_num_threads(args.threads)
    encoder, decoder = build(args)
    for seconds in [float(s) for s in args.seconds.split(",")]:
        samples = torch.from_numpy(bench_audio(seconds))
        torch_model.transcribe(encoder, decoder, samples)  # warm-up
        runs = []
        for _ in range(args.repeats):
            start = time.perf_counter()
            tokens = torch_model.transcribe(encoder, decoder, samples)
            runs.append(time.perf_counter() - start)
        best = min(runs)
        line = {"peer": PEER, "encoder": args.encoder, "weights": weights_label(args),
                "audio_s": seconds, "threads": args.threads, "seconds": round(best, 4),
                "runs": [round(r, 4) for r in runs], "rtfx": round(seconds / best, 2), "tokens": len(tokens)}
        if samples.numel() <= torch_model.ref.CHUNKED_THRESHOLD_SAMPLES:
            # The encoder alone (frontend included) on the same input: one unchunked window.
            encoder_runs = []
            with torch.no_grad():
                for _ in range(args.repeats):
                    start = time.perf_counter()
                    encoder(samples)
                    encoder_runs.append(time.perf_counter() - start)
            line["encoder_s"] = round(min(encoder_runs), 4)
        print(json.dumps(line), flush=True)


def check(args):
    """The peer against the NumPy reference on two inputs, one of them chunked."""
    import numpy as np
    import torch
    import torch_model
    ref = torch_model.ref
    encoder, decoder = build(args)
    model = ref.Model(args.model, args.encoder, float_products=True)  # the peer dequantises its weights
    ok = True
    for seconds in (3, 32):
        samples = bench_audio(seconds)
        trace = {}
        expected = ref.transcribe(samples, model, trace)
        with torch.no_grad():
            tokens = torch_model.transcribe(encoder, decoder, torch.from_numpy(samples))
        if seconds <= 30:
            with torch.no_grad():
                encoded = encoder(torch.from_numpy(samples)).numpy()
            error = float(np.abs(encoded - trace["encoder"]).max() / np.abs(trace["encoder"]).max())
        else:
            error = None
        same = [k for k, _ in tokens] == expected["tokens"] and [f for _, f in tokens] == expected["token_frames"]
        ok = ok and same and (error is None or error < 1e-3)
        print(json.dumps({"peer": PEER, "check": True, "audio_s": seconds, "encoder_rel_error": error,
                          "tokens": len(tokens), "tokens_match_reference": same}))
    return 0 if ok else 1


def main(argv=None):
    try:
        import torch  # noqa: F401
    except ImportError:
        print("torch_peer.py: python3-torch is not installed (apt-get install python3-torch)", file=sys.stderr)
        return 2
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--model", required=True)
    parser.add_argument("--encoder", default="Encoder.mlmodelc")
    parser.add_argument("--int8-dynamic", action="store_true",
                        help="quantise the encoder's linear layers with torch's dynamic int8 instead of float32")
    parser.add_argument("--seconds", default="5,30,120")
    parser.add_argument("--threads", default="1,4,8,all")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--check", action="store_true")
    parser.add_argument("--cache", help="folder to keep the built modules in between runs (see build())")
    parser.add_argument("--prepare", action="store_true", help="with --cache: only build and save the modules")
    parser.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)

    if args.check:
        return check(args)
    if args.prepare:
        build(args)
        return 0
    if args.worker:
        args.threads = int(args.threads)
        worker(args)
        return 0

    results = []
    for threads in parse_threads(args.threads):
        env = dict(os.environ, OMP_NUM_THREADS=str(threads), OPENBLAS_NUM_THREADS=str(threads))
        command = [sys.executable, os.path.abspath(__file__), "--worker", "--model", args.model,
                   "--encoder", args.encoder, "--seconds", args.seconds, "--threads", str(threads),
                   "--repeats", str(args.repeats)] + (["--int8-dynamic"] if args.int8_dynamic else []) \
            + (["--cache", args.cache] if args.cache else [])
        done = subprocess.run(command, env=env, stdout=subprocess.PIPE, text=True, check=True)
        for line in done.stdout.splitlines():
            print(line, flush=True)
            results.append(json.loads(line))
    for seconds in sorted({r["audio_s"] for r in results}):
        best = min((r for r in results if r["audio_s"] == seconds), key=lambda r: r["seconds"])
        print(json.dumps(dict(best, best=True)), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
