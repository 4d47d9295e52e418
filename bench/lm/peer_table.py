#!/usr/bin/python3
"""Prints bench/lm/peer.sh's table from its results file (one JSON line per run); also works
on the file of a run that is still going.

  /usr/bin/python3 bench/lm/peer_table.py RESULTS.jsonl CASES EDIT DECODE
"""
import json, statistics, sys
rows = [json.loads(l) for l in open(sys.argv[1])]
cases, edit, decode = sys.argv[2].split(","), sys.argv[3], sys.argv[4]
stolen = {(r["round"], r["threads"]) for r in rows if r["stealSeconds"] > 0}
clean = [r for r in rows if (r["round"], r["threads"]) not in stolen]
use, note = clean, "rounds without steal"
if not clean:
    use, note = rows, "EVERY round had steal: figures below are not comparable"
print(f"\n{note}")
for r in rows:
    print(f"  round {r['round']} {r['side']:9} {r['threads']:2} threads: steal {r['stealSeconds']:.2f} s, load {r['load']}")
for threads in sorted({r["threads"] for r in rows}):
    mine = [r for r in use if r["threads"] == threads]
    if not mine:
        print(f"\n{threads} threads: no round without steal")
        continue
    n = len({r["round"] for r in mine})
    print(f"\n{threads} threads, {n} round(s); median (best)")
    print(f"{'':34} {'ours':>16} {'llama.cpp':>16} {'ours/llama':>10}")
    def line(label, get, higher=True):
        a = [get(r) for r in mine if r["side"] == "ours"]
        b = [get(r) for r in mine if r["side"] == "llama.cpp"]
        if not a or not b:
            return
        best = max if higher else min
        ma, mb = statistics.median(a), statistics.median(b)
        print(f"{label:34} {ma:9.1f} ({best(a):5.1f}) {mb:9.1f} ({best(b):5.1f}) {ma / mb:9.2f}x")
    for c in cases:
        line(f"prefill {c} tok/s", lambda r: r["prefill"][c])
    for c in cases:
        line(f"decode {decode} after {c}, tok/s", lambda r: r["decode"][c])
    line(f"typical edit {edit} tokens, s", lambda r: r["editSeconds"], higher=False)
    line("peak RSS MB", lambda r: r["peakRssMB"], higher=False)
