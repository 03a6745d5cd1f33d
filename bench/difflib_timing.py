"""What the compare_*.py scripts share: the benchmarks' generator step, a run of a benchmark
program read as milliseconds by name, and CPython's difflib timed on two lists.
(bench only; never used by tests)
"""
import difflib
import json
import subprocess
import time

MASK = (1 << 64) - 1
_SCALE = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1000.0}


def lcg_next(x):
    """The 64-bit linear congruential step the C++ benchmarks' text generators use."""
    return (x * 6364136223846793005 + 1442695040888963407) & MASK


def bench_ms(binary, *args):
    """Runs a benchmark program; {benchmark name: real time in ms}, in the program's order."""
    out = subprocess.run([binary, "--benchmark_format=json", *args], check=True, capture_output=True,
                         text=True).stdout
    return {b["name"]: b["real_time"] * _SCALE[b["time_unit"]] for b in json.loads(out)["benchmarks"]}


def difflib_ms(a, b, rounds=1):
    """The best of `rounds` alignments of the lists a and b by difflib, in ms."""
    best = None
    for _ in range(rounds):
        t0 = time.perf_counter()
        difflib.SequenceMatcher(None, a, b, autojunk=False).get_opcodes()
        dt = time.perf_counter() - t0
        best = dt if best is None else min(best, dt)
    return best * 1000.0
