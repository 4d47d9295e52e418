"""Prints the speech engine benchmark's table from the raw outputs of run.sh.

usage: table.py OUTDIR SECONDS   (SECONDS as given to run.sh, e.g. 5,30,120)
"""
import json
import pathlib
import sys


def key_values(path):
    values = {}
    if path.exists():
        for line in path.read_text().splitlines():
            parts = line.split()
            if len(parts) == 2:
                values[parts[0]] = parts[1]
    return values


def best_peer_lines(path):
    best = {}
    if path.exists():
        for line in path.read_text().splitlines():
            try:
                record = json.loads(line)
            except json.JSONDecodeError:
                continue
            if record.get("best"):
                best[float(record["audio_s"])] = record
    return best


def main():
    out = pathlib.Path(sys.argv[1])
    lengths = [float(s) for s in sys.argv[2].split(",")]
    sgemm = key_values(out / "sgemm.txt")
    peak = float(sgemm.get("sgemm_pool_gflops", sgemm.get("sgemm_gflops", "0")))
    header = ["runtime", "weights", "threads", "load s"]
    header += [f"RTF {s:g} s" for s in lengths]
    header += ["encoder 30 s (s)", "encoder GFLOP/s", "% of SGEMM peak", "peak RSS MiB"]
    rows = []
    for variant in ("int8", "int4"):
        v = key_values(out / f"engine-{variant}.txt")
        if not v:
            continue
        gflops = float(v.get("encoder_30s_gflops", "0"))
        rows.append(["murmly", variant, v.get("threads", "?"), v.get("load_s", "?")]
                    + [v.get(f"rtf_{s:g}s", "—") for s in lengths]
                    + [v.get("encoder_30s_s", "—"), v.get("encoder_30s_gflops", "—"),
                       f"{100 * gflops / peak:.0f} %" if peak and gflops else "—", v.get("peak_rss_mib", "—")])
    for name, label in (("torch.jsonl", "PyTorch"), ("torch-int8.jsonl", "PyTorch"), ("onnx.jsonl", "ONNX Runtime")):
        best = best_peer_lines(out / name)
        if not best:
            continue
        any_record = next(iter(best.values()))
        threads = "/".join(str(best[s]["threads"]) if s in best else "—" for s in lengths)
        rows.append([label, any_record.get("weights", "?"), threads, "—"]
                    + [f"{1 / best[s]['rtfx']:.4f}" if s in best and best[s].get("rtfx") else "—" for s in lengths]
                    + ["—", "—", "—", "—"])
    print(f"SGEMM peak: {sgemm.get('sgemm_gflops', '?')} GFLOP/s (OpenBLAS, {sgemm.get('sgemm_threads', '?')} threads, "
          f"4096³); {sgemm.get('sgemm_pool_gflops', '?')} GFLOP/s as the engine runs it (one SGEMM per pool thread)")
    widths = [max(len(str(r[i])) for r in rows + [header]) for i in range(len(header))]
    line = lambda cells: "| " + " | ".join(str(c).ljust(w) for c, w in zip(cells, widths)) + " |"
    print(line(header))
    print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for r in rows:
        print(line(r))
    print("RTF: compute seconds per audio second, whole transcription (frontend, encoder, decoding);"
          " peers list their best thread count per length.")


if __name__ == "__main__":
    main()
