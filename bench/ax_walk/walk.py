#!/usr/bin/env python3
"""The same scene walked by a plain Python accessibility walker: per node one call for its
attributes, one for its actions and one for its child count, and one more for the children
when it has any; each call sleeps 100 us as the simulated face's do."""
import ctypes
import json
import sys
import time

DELAY = 100e-6


def call():
    time.sleep(DELAY)


def main():
    # Sleeps end when asked, as the C++ bench sets it (PR_SET_TIMERSLACK).
    ctypes.CDLL(None).prctl(29, 1, 0, 0, 0)
    scene = json.load(open(sys.argv[1]))
    root = scene["applications"][0]["windows"][0]["tree"]
    calls = nodes = 0
    start = time.perf_counter()
    stack = [root]
    while stack:
        node = stack.pop()
        nodes += 1
        for _ in range(3):
            call()
        calls += 3
        children = node.get("children", [])
        if children:
            call()
            calls += 1
        stack.extend(reversed(children))
    seconds = time.perf_counter() - start
    print(f"python: nodes {nodes}: {seconds:.3f} s, {calls} calls "
          f"({calls / nodes:.2f} per node); calls x 100 us = {calls * DELAY:.3f} s, "
          f"ratio {seconds / (calls * DELAY):.4f}")


if __name__ == "__main__":
    main()
