#!/usr/bin/env python3
"""Commands timed in turns, their CPU time beside their wall time.

interleaved_cpu.py ROUNDS SIDE:N=COMMAND ... runs every command once as a warm-up, then once
per round in an order shuffled anew each round, so ours and the peer share whatever load the
machine has. Each run's CPU time is the user and system time of the child and its children
(getrusage through wait4), which the load moves far less than the wall time. Printed: the
medians of every command, then for each side given with two counts of work in one process
(SIDE:1 and SIDE:10, say) what one more costs, (median at 10 - median at 1) / 9, and the first
side's figures over the others'.
"""
import os
import random
import shlex
import statistics
import subprocess
import sys
import time


def run(command):
    start = time.monotonic()
    child = subprocess.Popen(shlex.split(command), stdout=subprocess.DEVNULL)
    _, status, usage = os.wait4(child.pid, 0)
    wall = time.monotonic() - start
    child.returncode = os.waitstatus_to_exitcode(status)
    if child.returncode != 0:
        sys.exit(f"failed ({child.returncode}): {command}")
    return wall, usage.ru_utime + usage.ru_stime


def main():
    rounds = int(sys.argv[1])
    commands = {}
    for spec in sys.argv[2:]:
        name, command = spec.split("=", 1)
        commands[name] = command
    samples = {name: {"wall": [], "cpu": []} for name in commands}
    for command in commands.values():
        run(command)
    for _ in range(rounds):
        order = list(commands)
        random.shuffle(order)
        for name in order:
            wall, cpu = run(commands[name])
            samples[name]["wall"].append(wall)
            samples[name]["cpu"].append(cpu)
    median = {name: {k: statistics.median(v) for k, v in s.items()} for name, s in samples.items()}
    for name, m in median.items():
        print(f"{name:24s} wall {m['wall'] * 1e3:9.1f} ms  cpu {m['cpu'] * 1e3:9.1f} ms"
              f"  ({rounds} runs)")
    extra = {}
    for name in commands:
        side, _, count = name.rpartition(":")
        counts = sorted(int(n.rpartition(":")[2]) for n in commands if n.rpartition(":")[0] == side)
        if len(counts) == 2 and int(count) == counts[1]:
            low, high = median[f"{side}:{counts[0]}"], median[name]
            extra[side] = {k: (high[k] - low[k]) / (counts[1] - counts[0]) for k in ("wall", "cpu")}
    for side, e in extra.items():
        print(f"one more, {side:14s} wall {e['wall'] * 1e3:9.1f} ms  cpu {e['cpu'] * 1e3:9.1f} ms")
    sides = list(extra)
    if len(sides) >= 2:
        ours = extra[sides[0]]
        for other in sides[1:]:
            print(f"{sides[0]} over {other}: cpu {ours['cpu'] / extra[other]['cpu']:.2f}x"
                  f"  wall {ours['wall'] / extra[other]['wall']:.2f}x")


if __name__ == "__main__":
    main()
