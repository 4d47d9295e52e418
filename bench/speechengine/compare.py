#!/usr/bin/python3
"""The measuring half of compare.sh: runs the speech engine and its peers interleaved, one process
per run, and prints the table. compare.sh prepares everything this reads (build, weights, exports).

  compare.py --work DIR --bench BIN --peak-bench BIN [--rounds 3] [--seconds 5,30,120]
             [--threads 8,all] [--ours int8,int4] [--peers torch,torch-int8,onnx,onnx-int8]
             [--repeats 1] [--cpus LIST] [--lock FILE] [--out FILE]
  compare.py --table FILE.jsonl            # the table again from recorded results

Each round runs, for every (audio length, thread count), every runtime once in its own process,
the order rotated by one place per round; the machine's arithmetic peaks are measured at the
start of each round. Per run it records the steal time of the CPUs it may use (/proc/stat) and
the peak resident memory (the child's rusage, the same figure as VmHWM); runs with steal are left
out of the medians (a cell with no steal-free run shows the median of all, marked "*").
"""

import argparse
import fcntl
import json
import math
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
PEERS = os.path.join(REPO, "bench", "peers")
sys.path.insert(0, PEERS)

PYTHON = "/usr/bin/python3"
# PyTorch's dynamic int8 path is fastest at 8 threads and collapses above (measured on 15 vCPUs);
# asked for more, it runs at 8.
TORCH_INT8_MAX_THREADS = 8
# Runs longer than this are stopped and recorded as failed.
RUN_TIMEOUT_S = 900

RUNTIMES = {
    # name: (label, weights)
    "ours-int8": ("murmly", "int8 (Balanced)"),
    "ours-int4": ("murmly", "int4 (Compact)"),
    "ours-float": ("murmly", "float32"),
    "torch": ("PyTorch", "fp32"),
    "torch-int8": ("PyTorch", "dynamic int8"),
    "onnx": ("ONNX Runtime", "fp32"),
    "onnx-int8": ("ONNX Runtime", "dynamic int8"),
}


def available_cpus():
    return sorted(os.sched_getaffinity(0))


def parse_cpu_list(text):
    cpus = set()
    for part in text.split(","):
        if "-" in part:
            first, last = part.split("-")
            cpus.update(range(int(first), int(last) + 1))
        elif part:
            cpus.add(int(part))
    return sorted(cpus)


def steal_ticks(cpus):
    """Steal time (1/100 s) summed over the given CPUs, and over the whole machine."""
    mine = total = 0
    with open("/proc/stat", encoding="ascii") as f:
        for line in f:
            if not line.startswith("cpu"):
                break
            fields = line.split()
            steal = int(fields[8]) if len(fields) > 8 else 0
            if fields[0] == "cpu":
                total = steal
            elif int(fields[0][3:]) in cpus:
                mine += steal
    return mine, total


def run_process(command, env, cpus):
    """Runs one process; returns (stdout, stderr, exit code, wall s, peak RSS MiB, steal ticks on
    `cpus`, steal ticks on the machine). The child is reaped with wait4, whose rusage holds its own
    peak resident set (the VmHWM it ended with)."""
    steal_before, machine_before = steal_ticks(cpus)
    start = time.perf_counter()
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        process = subprocess.Popen(command, env=env, stdout=out, stderr=err)
        timer = threading.Timer(RUN_TIMEOUT_S, process.kill)
        timer.start()
        _, status, usage = os.wait4(process.pid, 0)
        timer.cancel()
        process.returncode = os.waitstatus_to_exitcode(status)  # reaped: Popen must not wait again
        wall = time.perf_counter() - start
        steal_after, machine_after = steal_ticks(cpus)
        out.seek(0)
        err.seek(0)
        text_out = out.read().decode("utf-8", "replace")
        text_err = err.read().decode("utf-8", "replace")
    if wall >= RUN_TIMEOUT_S:
        text_err += f"\ncompare.py: stopped after {RUN_TIMEOUT_S} s"
    return (text_out, text_err, process.returncode, wall, usage.ru_maxrss / 1024.0,  # KiB on Linux
            steal_after - steal_before, machine_after - machine_before)


def encoder_ops(config, mel_frames):
    """Multiply-adds ×2 of one encoder pass over `mel_frames` mel frames: the count
    SpeechEngineBenchmark.cpp prints (encoder_<s>s_ops), so that the peers are read on the same."""
    half = lambda length: math.floor((length - 1) / 2) + 1
    t1 = half(mel_frames)
    t2 = half(t1)
    t3 = half(t2)
    f1 = half(config["n_mels"])
    f2 = half(f1)
    f3 = half(f2)
    ch, d = config["subsampling_conv_channels"], config["d_model"]
    ff, k = config["ff_dim"], config["conv_kernel_size"]
    sub = (2 * ch * 9 * t1 * f1 + 2 * ch * 9 * t2 * f2 + 2 * ch * ch * t2 * f2 + 2 * ch * 9 * t3 * f3
           + 2 * ch * ch * t3 * f3 + 2 * t3 * ch * f3 * d)
    t = t3
    layer = (2 * (2 * t * d * ff * 2) + 4 * 2 * t * d * d + 2 * (2 * t - 1) * d * d + 3 * 2 * t * t * d
             + 2 * t * d * 2 * d + 2 * t * d * d + 2 * t * d * k)
    return sub + config["n_layers"] * layer


def key_values(text):
    values = {}
    for line in text.splitlines():
        parts = line.split()
        if len(parts) == 2:
            values[parts[0]] = parts[1]
    return values


class Plan:
    def __init__(self, args):
        self.args = args
        self.work = os.path.abspath(args.work)
        self.model = os.path.join(self.work, "model")
        self.audio = os.path.join(self.work, "audio")
        self.torch_cache = os.path.join(self.work, "torch")
        self.cpus = parse_cpu_list(args.cpus) if args.cpus else available_cpus()
        self.all_threads = len(self.cpus)
        self.threads = sorted({self.all_threads if t == "all" else int(t) for t in args.threads.split(",")})
        self.seconds = [float(s) for s in args.seconds.split(",")]
        runtimes = [f"ours-{v}" for v in args.ours.split(",") if v]
        runtimes += [p for p in args.peers.split(",") if p and p != "none"]
        unknown = [r for r in runtimes if r not in RUNTIMES]
        if unknown:
            raise SystemExit(f"compare.py: unknown runtime(s) {', '.join(unknown)}")
        self.runtimes = runtimes
        env = dict(os.environ)
        # OPENBLAS_CORETYPE pins OpenBLAS to an older kernel on these machines; the runs measure
        # each runtime as it would run on this processor.
        for name in ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE"):
            env.pop(name, None)
        self.env = env

    def encoder_ops(self, seconds):
        with open(os.path.join(self.model, "Encoder.mlmodelc", "config.json"), encoding="utf-8") as f:
            config = json.load(f)
        with open(os.path.join(self.model, "Preprocessor.mlmodelc", "config.json"), encoding="utf-8") as f:
            hop = round(json.load(f)["window_stride"] * 16000)
        return encoder_ops(config, int(seconds * 16000) // hop)

    def threads_for(self, runtime, threads):
        if runtime == "torch-int8":
            return min(threads, TORCH_INT8_MAX_THREADS)
        return threads

    def command(self, runtime, threads, seconds):
        a = self.args
        repeats = str(a.repeats)
        env = dict(self.env)
        if runtime.startswith("ours-"):
            variant = runtime[len("ours-"):]
            return [a.bench, "engine", "--model", self.model, "--variant", variant, "--threads", str(threads),
                    "--seconds", f"{seconds:g}", "--repeat", repeats, "--audio-dir", self.audio], env
        if runtime.startswith("torch"):
            env.update(OMP_NUM_THREADS=str(threads), OPENBLAS_NUM_THREADS=str(threads))
            # Without it, PyTorch's OpenMP threads spin against OpenBLAS's (5 s of audio then
            # takes seconds instead of tenths); measured best for both of its paths.
            env["OMP_WAIT_POLICY"] = "PASSIVE"
            command = [PYTHON, os.path.join(PEERS, "torch_peer.py"), "--worker", "--model", self.model,
                       "--seconds", f"{seconds:g}", "--threads", str(threads), "--repeats", repeats,
                       "--cache", self.torch_cache]
            if runtime == "torch-int8":
                command.append("--int8-dynamic")
            return command, env
        folder = os.path.join(self.work, "onnx-int8" if runtime == "onnx-int8" else "onnx")
        return ["node", os.path.join(PEERS, "onnx", "run.mjs"), "--dir", folder, "--threads", str(threads),
                "--repeats", repeats, "--seconds", f"{seconds:g}"], env


def parse_result(runtime, seconds, out):
    """The run's figures from its output: seconds (best repeat), runs, tokens, encoder_s, encoder_ops."""
    if runtime.startswith("ours-"):
        v = key_values(out)
        key = f"{seconds:g}s"
        if f"transcribe_{key}_s" not in v:
            return None
        result = {"seconds": float(v[f"transcribe_{key}_s"]),
                  "runs": [float(r) for r in v.get(f"transcribe_{key}_runs", "").split(",") if r],
                  "tokens": int(v.get(f"tokens_{key}", "0")), "load_s": float(v.get("load_s", "nan"))}
        if f"encoder_{key}_s" in v:
            result["encoder_s"] = float(v[f"encoder_{key}_s"])
            result["encoder_ops"] = float(v[f"encoder_{key}_ops"])
        return result
    for line in out.splitlines():
        try:
            record = json.loads(line)
        except json.JSONDecodeError:
            continue
        if record.get("best") or "seconds" not in record or float(record.get("audio_s", -1)) != seconds:
            continue
        result = {"seconds": record["seconds"], "runs": record.get("runs", [record["seconds"]]),
                  "tokens": record.get("tokens")}
        if "encoder_s" in record:
            result["encoder_s"] = record["encoder_s"]
        return result
    return None


def prepare_audio(plan):
    """Writes WORK/audio/audio_<s>s.f32 for the lengths asked (the signal torch_peer.py makes
    itself) and lists them in the ONNX folders' model.json, linked beside it, for run.mjs."""
    from torch_peer import bench_audio
    os.makedirs(plan.audio, exist_ok=True)
    names = {}
    for s in plan.seconds:
        name = f"audio_{s:g}s.f32"
        path = os.path.join(plan.audio, name)
        if not os.path.exists(path):
            bench_audio(s).astype("<f4").tofile(path + ".tmp")
            os.replace(path + ".tmp", path)
        names[f"{s:g}"] = name
    for folder in ("onnx", "onnx-int8"):
        description_path = os.path.join(plan.work, folder, "model.json")
        if not os.path.exists(description_path):
            continue
        for name in names.values():
            link = os.path.join(plan.work, folder, name)
            if os.path.lexists(link):
                os.remove(link)
            os.symlink(os.path.relpath(os.path.join(plan.audio, name), os.path.dirname(link)), link)
        with open(description_path, encoding="utf-8") as f:
            description = json.load(f)
        description["audio"] = names
        with open(description_path + ".tmp", "w", encoding="utf-8") as f:
            json.dump(description, f, indent=1)
        os.replace(description_path + ".tmp", description_path)


def prepare_torch(plan):
    """Builds and saves the PyTorch modules once, outside the timed rounds (torch_peer.py --cache
    names them torch-Encoder-fp32.pt and torch-Encoder-int8.pt and rebuilds them when older than
    the weights)."""
    weights = os.path.getmtime(os.path.join(plan.model, "Encoder.mlmodelc", "model.safetensors"))
    for runtime, name in (("torch", "torch-Encoder-fp32.pt"), ("torch-int8", "torch-Encoder-int8.pt")):
        cached = os.path.join(plan.torch_cache, name)
        if runtime in plan.runtimes and not (os.path.exists(cached) and os.path.getmtime(cached) >= weights):
            print(f"== building and saving the {runtime} modules", file=sys.stderr)
            command = [PYTHON, os.path.join(PEERS, "torch_peer.py"), "--prepare", "--model", plan.model,
                       "--cache", plan.torch_cache] + (["--int8-dynamic"] if runtime == "torch-int8" else [])
            subprocess.run(command, env=plan.env, check=True)


def run_checks(plan, record):
    """The ONNX graphs against the PyTorch fp32 outputs saved at export (3 s; 32 s chunked); kept
    in the graph's folder as check.jsonl until the graph changes."""
    for runtime in ("onnx", "onnx-int8"):
        if runtime not in plan.runtimes:
            continue
        folder = os.path.join(plan.work, runtime)
        cached = os.path.join(folder, "check.jsonl")
        if not (os.path.exists(cached) and os.path.getmtime(cached) >= os.path.getmtime(os.path.join(folder, "encoder.onnx"))):
            print(f"== checking {runtime} against PyTorch's fp32 outputs", file=sys.stderr)
            command = ["node", os.path.join(PEERS, "onnx", "run.mjs"), "--dir", folder, "--check"]
            done = subprocess.run(command, env=plan.env, capture_output=True, text=True, check=False)
            if done.returncode != 0 or not done.stdout.strip():
                record({"kind": "check", "runtime": runtime, "summary": "FAILED: " + done.stderr.strip()[-300:]})
                print(f"compare.py: the {runtime} check failed: {done.stderr.strip()[-300:]}", file=sys.stderr)
                continue
            with open(cached + ".tmp", "w", encoding="utf-8") as f:
                f.write(done.stdout)
            os.replace(cached + ".tmp", cached)
        with open(cached, encoding="utf-8") as f:
            for line in f:
                c = json.loads(line)
                length = os.path.basename(c["audio"]).split("_")[0]
                summary = (f"{length}: tokens agree {100 * c['token_agreement']:.1f} % ({c['tokens']} tokens "
                           f"against {c['reference_tokens']}), encoder output off by "
                           f"{c['encoder_rel_error']:.2g} of its peak")
                record(dict(c, kind="check", runtime=runtime, summary=summary))
                print(f"   {runtime} {summary}", file=sys.stderr)


def measure_peaks(plan, record):
    counts = sorted(c for c in {1, 8, plan.all_threads} | set(plan.threads) if c <= plan.all_threads)
    command = [plan.args.peak_bench, "--threads", ",".join(str(c) for c in counts)]
    out, err, code, wall, rss, steal, machine = run_process(command, plan.env, plan.cpus)
    if code != 0:
        print(f"compare.py: the peak benchmark failed: {err.strip()}", file=sys.stderr)
        return
    for line in out.splitlines():
        peak = json.loads(line)
        peak.update(steal_ticks=steal, machine_steal_ticks=machine)
        record(peak)


def run_rounds(plan, record):
    cells = [(s, t) for s in plan.seconds for t in plan.threads]
    total = plan.args.rounds * len(cells) * len(plan.runtimes)
    done = 0
    started = time.perf_counter()
    for round_index in range(plan.args.rounds):
        shift = round_index % len(plan.runtimes)
        order = plan.runtimes[shift:] + plan.runtimes[:shift]
        print(f"== round {round_index + 1} of {plan.args.rounds}: {', '.join(order)}", file=sys.stderr)
        measure_peaks(plan, lambda peak: record(dict(peak, round=round_index)))
        for seconds, threads in cells:
            for position, runtime in enumerate(order):
                used = plan.threads_for(runtime, threads)
                command, env = plan.command(runtime, used, seconds)
                out, err, code, wall, rss, steal, machine = run_process(command, env, plan.cpus)
                result = parse_result(runtime, seconds, out) if code == 0 else None
                line = {"kind": "run", "round": round_index, "position": position, "runtime": runtime,
                        "audio_s": seconds, "threads_asked": threads, "threads": used, "ok": result is not None,
                        "wall_s": round(wall, 3), "peak_rss_mib": round(rss, 1) if rss else None,
                        "steal_ticks": steal, "machine_steal_ticks": machine, "command": command}
                if result is None:
                    line["error"] = (err.strip().splitlines() or [f"exit {code}"])[-1]
                else:
                    line.update(result)
                    if "encoder_s" in result and "encoder_ops" not in result:
                        line["encoder_ops"] = plan.encoder_ops(seconds)
                record(line)
                done += 1
                shown = f"{result['seconds']:.3f} s" if result else "FAILED: " + line["error"]
                steal_note = f", steal {steal}" if steal else ""
                elapsed = time.perf_counter() - started
                print(f"   [{done}/{total}, {elapsed:.0f} s] {runtime} {seconds:g} s at {used} threads: "
                      f"{shown}{steal_note}", file=sys.stderr)


# ---------------------------------------------------------------------------
# Table

def fmt(value, digits=3):
    return "—" if value is None else f"{value:.{digits}f}"


def median_of(runs, key):
    """(median over the steal-free runs, or over all of them with a mark; count kept/all; minimum
    of the same runs)."""
    values = [r for r in runs if r.get(key) is not None]
    if not values:
        return None, "", 0, 0, None
    clean = [r[key] for r in values if not r["steal_ticks"]]
    if clean:
        return statistics.median(clean), "", len(clean), len(values), min(clean)
    every = [r[key] for r in values]
    return statistics.median(every), "*", 0, len(values), min(every)


def render_table(lines):
    runs = [l for l in lines if l.get("kind") == "run" and l.get("ok")]
    failed = [l for l in lines if l.get("kind") == "run" and not l.get("ok")]
    peaks = [l for l in lines if l.get("kind") == "peak"]
    header = next((l for l in lines if l.get("kind") == "header"), {})
    checks = [l for l in lines if l.get("kind") == "check"]
    out = []
    if header:
        out.append(f"Machine: {header.get('cpu_model', '?')}, {header.get('cpus_used')} CPUs used of "
                   f"{header.get('cpus_online')}; load average at the start {header.get('load_average')}; "
                   f"{header.get('rounds')} round(s); OpenBLAS kernel {header.get('openblas_core', '?')}.")
    footer = next((l for l in lines if l.get("kind") == "footer"), {})
    if footer:
        out.append(f"Measuring took {footer['elapsed_s'] / 60:.1f} min; load average at the end "
                   f"{footer.get('load_average')}.")
    all_runs = [l for l in lines if l.get("kind") == "run"]
    with_steal = sum(1 for l in all_runs if l.get("steal_ticks"))
    steal_s = sum(l.get("steal_ticks", 0) for l in all_runs) / 100
    out.append(f"Runs: {len(all_runs)}, {with_steal} with steal time (left out; {steal_s:.2f} CPU-s stolen in all), "
               f"{len(failed)} failed.")

    # Peaks: median per (isa, threads) over the rounds.
    if peaks:
        out.append("")
        out.append("Arithmetic peaks of this machine (GOP/s, median of the rounds; one op = one multiply or one add):")
        isas = [i for i in ("fp32_fma512", "fp32_fma256", "int8_vnni512", "int8_maddubs256")
                if any(p["isa"] == i for p in peaks)]
        counts = sorted({p["threads"] for p in peaks})
        out.append("| threads | " + " | ".join(isas) + " |")
        out.append("|---|" + "---|" * len(isas))
        for c in counts:
            cells = []
            for isa in isas:
                values = [p["gops"] for p in peaks if p["isa"] == isa and p["threads"] == c]
                cells.append(f"{statistics.median(values):.0f}" if values else "—")
            out.append(f"| {c} | " + " | ".join(cells) + " |")

    def peak_at(threads, kinds):
        for isa in kinds:
            values = [p["gops"] for p in peaks if p["isa"] == isa and p["threads"] == threads]
            if values:
                return statistics.median(values), isa
        return None, None

    runtimes = [r for r in RUNTIMES if any(l["runtime"] == r for l in runs)]
    lengths = sorted({l["audio_s"] for l in runs})
    ops_by_length = {}
    for l in runs:
        if l.get("encoder_ops"):
            ops_by_length[l["audio_s"]] = l["encoder_ops"]
    encoder_length = 30.0 if 30.0 in ops_by_length else (max(ops_by_length) if ops_by_length else None)

    for asked in sorted({l["threads_asked"] for l in runs}):
        cell_runs = [l for l in runs if l["threads_asked"] == asked]
        int8_peak, int8_isa = peak_at(asked, ("int8_vnni512", "int8_maddubs256"))
        fp32_peak, _ = peak_at(asked, ("fp32_fma512", "fp32_fma256"))
        out.append("")
        out.append(f"## {asked} threads — whole transcription, median seconds (RTFx = audio s / compute s)")
        head = ["runtime", "weights", "threads"]
        for s in lengths:
            head += [f"{s:g} s", "min", "RTFx"]
        if encoder_length:
            head += [f"encoder {encoder_length:g} s", "% int8 peak", "% fp32 peak"]
        head += ["peak RSS MiB", "kept runs"]
        rows = []
        medians = {}
        for runtime in runtimes:
            mine = [l for l in cell_runs if l["runtime"] == runtime]
            if not mine:
                continue
            label, weights = RUNTIMES[runtime]
            row = [label, weights, "/".join(str(t) for t in sorted({l["threads"] for l in mine}))]
            kept = total = 0
            for s in lengths:
                m, mark, k, n, least = median_of([l for l in mine if l["audio_s"] == s], "seconds")
                kept, total = kept + k, total + n
                medians[(runtime, s)] = m
                row += [fmt(m) + mark, fmt(least), fmt(s / m if m else None, 1)]
            if encoder_length:
                e, mark, _, _, _ = median_of([l for l in mine if l["audio_s"] == encoder_length], "encoder_s")
                ops = ops_by_length.get(encoder_length)
                rate = ops / e / 1e9 if e and ops else None
                row += [fmt(e) + mark,
                        f"{100 * rate / int8_peak:.0f} %" if rate and int8_peak else "—",
                        f"{100 * rate / fp32_peak:.0f} %" if rate and fp32_peak else "—"]
            rss = max((l["peak_rss_mib"] or 0 for l in mine), default=0)
            row += [f"{rss:.0f}" if rss else "—", f"{kept}/{total}"]
            rows.append(row)
        out += markdown(head, rows)

        ours = [r for r in runtimes if r.startswith("ours-")]
        peers = [r for r in runtimes if not r.startswith("ours-")]
        if ours and peers:
            out.append("")
            out.append(f"Speed of ours against each peer at {asked} threads (peer seconds ÷ our seconds; "
                       "above 1 = ours faster):")
            head = ["ours", "against"] + [f"{s:g} s" for s in lengths]
            rows = []
            for o in ours:
                for p in peers:
                    cells = []
                    for s in lengths:
                        a, b = medians.get((o, s)), medians.get((p, s))
                        cells.append(f"{b / a:.2f}×" if a and b else "—")
                    rows.append([f"{RUNTIMES[o][0]} {RUNTIMES[o][1]}", f"{RUNTIMES[p][0]} {RUNTIMES[p][1]}"] + cells)
            out += markdown(head, rows)
        if encoder_length and int8_peak:
            ops = ops_by_length[encoder_length]
            out.append(f"Encoder alone on {encoder_length:g} s: {ops / 1e9:.0f} G multiply-or-add operations; "
                       f"int8 peak at {asked} threads {int8_peak:.0f} GOP/s ({int8_isa}), fp32 peak "
                       f"{fmt(fp32_peak, 0)} GFLOP/s. Ours excludes the mel frontend, the peers' graphs include it.")
    if checks:
        out.append("")
        out.append("Agreement with PyTorch's fp32 outputs (the ONNX fp32 graph must match them exactly):")
        for c in checks:
            out.append(f"  {RUNTIMES[c['runtime']][0]} {RUNTIMES[c['runtime']][1]}, {c.get('summary')}")
    if failed:
        out.append("")
        out.append("Failed runs:")
        for l in failed[:10]:
            out.append(f"  {l['runtime']} {l['audio_s']:g} s at {l['threads']} threads: {l.get('error')}")
    out.append("")
    out.append("* no steal-free run: the median of all runs. Medians leave out runs with steal time on the CPUs used.")
    return "\n".join(out)


def markdown(head, rows):
    widths = [max(len(str(r[i])) for r in rows + [head]) for i in range(len(head))]
    line = lambda cells: "| " + " | ".join(str(c).ljust(w) for c, w in zip(cells, widths)) + " |"
    return [line(head), "|" + "|".join("-" * (w + 2) for w in widths) + "|"] + [line(r) for r in rows]


def openblas_core(env):
    probe = ("import ctypes; lib = ctypes.CDLL('libopenblas.so.0'); "
             "lib.openblas_get_corename.restype = ctypes.c_char_p; print(lib.openblas_get_corename().decode())")
    try:
        return subprocess.run([PYTHON, "-c", probe], env=env, capture_output=True, text=True,
                              timeout=30).stdout.strip() or "?"
    except (OSError, subprocess.SubprocessError):
        return "?"


def cpu_model():
    with open("/proc/cpuinfo", encoding="utf-8", errors="replace") as f:
        for line in f:
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    return "?"


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--table", help="print the table of a recorded results file and exit")
    parser.add_argument("--work")
    parser.add_argument("--bench")
    parser.add_argument("--peak-bench")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--seconds", default="5,30,120")
    parser.add_argument("--threads", default="8,all")
    parser.add_argument("--ours", default="int8,int4")
    parser.add_argument("--peers", default="torch,torch-int8,onnx,onnx-int8")
    parser.add_argument("--repeats", type=int, default=1, help="timed transcriptions per run, after one warm-up")
    parser.add_argument("--cpus", help="CPU list the runs are pinned to (as taskset -c); default: this process's")
    parser.add_argument("--lock", help="hold this lock file (flock) while measuring")
    parser.add_argument("--out", help="results file (JSON lines); default WORK/results-<time>.jsonl")
    args = parser.parse_args(argv)

    if args.table:
        with open(args.table, encoding="utf-8") as f:
            print(render_table([json.loads(l) for l in f if l.strip()]))
        return 0
    for name in ("work", "bench", "peak_bench"):
        if not getattr(args, name):
            parser.error(f"--{name.replace('_', '-')} is required")
    plan = Plan(args)
    out_path = args.out or os.path.join(plan.work, time.strftime("results-%Y%m%d-%H%M%S.jsonl"))
    lines = []

    with open(out_path + ".tmp", "w", encoding="utf-8") as results:
        def record(line):
            lines.append(line)
            results.write(json.dumps(line) + "\n")
            results.flush()

        prepare_audio(plan)
        prepare_torch(plan)
        run_checks(plan, record)

        lock = None
        if args.lock:
            print(f"== waiting for {args.lock}", file=sys.stderr)
            lock = open(args.lock, "a")  # noqa: SIM115 (held until the runs are done)
            fcntl.flock(lock, fcntl.LOCK_EX)
        try:
            os.sched_setaffinity(0, plan.cpus)  # the runs inherit it
            record({"kind": "header", "time": time.strftime("%Y-%m-%dT%H:%M:%S%z"), "cpu_model": cpu_model(),
                    "cpus_online": os.cpu_count(), "cpus_used": len(plan.cpus), "cpus": plan.cpus,
                    "load_average": " ".join(f"{x:.1f}" for x in os.getloadavg()), "rounds": args.rounds,
                    "seconds": plan.seconds, "threads": plan.threads, "runtimes": plan.runtimes,
                    "repeats": args.repeats, "openblas_core": openblas_core(plan.env)})
            started = time.perf_counter()
            run_rounds(plan, record)
            record({"kind": "footer", "elapsed_s": round(time.perf_counter() - started, 1),
                    "load_average": " ".join(f"{x:.1f}" for x in os.getloadavg())})
        finally:
            if lock:
                lock.close()
    os.replace(out_path + ".tmp", out_path)
    print(render_table(lines))
    print(f"\nraw results: {out_path}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
