#!/usr/bin/env python3
"""Medians of round-trip benchmarks over several runs, and ours over the echo of the same size.

round_trip_medians.py RUN.json... (Google Benchmark JSON of the invoke_roundtrip or
browser_runtime benchmarks). Each benchmark's p50_us and p99_us are taken over every run and
repetition (with the switches and the process's CPU time per round trip where the benchmark
counts them); a benchmark of ours is set beside the echo with the same threads and caller.
"""
import json
import re
import statistics
import sys

samples = {}
for path in sys.argv[1:]:
    with open(path) as f:
        for b in json.load(f)["benchmarks"]:
            if b.get("run_type") != "iteration" or "p50_us" not in b:
                continue
            name = re.sub(r"/min_time:[0-9.]+|/real_time", "", b["run_name"])
            s = samples.setdefault(name, {"p50": [], "p99": [], "switches": [], "cpu": []})
            s["p50"].append(b["p50_us"])
            s["p99"].append(b["p99_us"])
            if "switches" in b:
                s["switches"].append(b["switches"])
            if "cpu_us" in b:
                s["cpu"].append(b["cpu_us"])

median = {name: {k: statistics.median(v) if v else None for k, v in s.items()}
          for name, s in samples.items()}
for name in sorted(median):
    m = median[name]
    switches = f"  switches {m['switches']:5.1f}" if m["switches"] is not None else ""
    cpu = f"  cpu {m['cpu']:6.1f} us" if m["cpu"] is not None else ""
    print(f"{name:48s} p50 {m['p50']:8.1f} us  p99 {m['p99']:8.1f} us{switches}{cpu}"
          f"  ({len(samples[name]['p50'])} samples)")


def echo_of(name):
    threads = re.search(r"threads:(\d+)", name).group(1)
    for other in median:
        if "Echo" in other and f"threads:{threads}" in other and \
                ("OnRuntime" in other) == ("OnRuntime" in name):
            return other
    return None


for name in sorted(median):
    echo = echo_of(name) if "Echo" not in name else None
    if echo:
        ours, theirs = median[name], median[echo]
        cpu = f"  cpu {ours['cpu'] / theirs['cpu']:.2f}x" if ours["cpu"] and theirs["cpu"] else ""
        print(f"{name:48s} p50 {ours['p50'] / theirs['p50']:.2f}x  "
              f"p99 {ours['p99'] / theirs['p99']:.2f}x{cpu}  the echo's")
