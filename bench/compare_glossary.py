#!/usr/bin/env python3
"""Runs bench_glossary's suggestion benchmarks and times CPython's difflib aligning the same
lower-cased word lists (the texts come from the same generator), then prints each figure
beside difflib's as a ratio. The C++ figure includes splitting, lower-casing and the
suggestion rules; difflib's is the alignment alone.

Usage: bench/compare_glossary.py [path/to/bench_glossary]   (bench only; never used by tests)
"""
import difflib
import json
import subprocess
import sys
import time

MASK = (1 << 64) - 1
LETTERS = ["а", "б", "в", "г", "д", "е", "к", "л", "м", "н", "о", "п", "р", "с", "т"]
COMMON = ["проверь", "серп", "и", "нав", "буст,", "пожалуйста", "готов", "бэклог"]


class Lcg:
    def __init__(self, seed):
        self.x = seed

    def next(self, n):
        self.x = (self.x * 6364136223846793005 + 1442695040888963407) & MASK
        return (self.x >> 33) % n


def word(rng):
    return "".join(LETTERS[rng.next(len(LETTERS))] for _ in range(3 + rng.next(7)))


def text_of(words, seed):
    rng = Lcg(seed)
    out = []
    for _ in range(words):
        out.append(COMMON[rng.next(len(COMMON))] if rng.next(3) else word(rng))
    return " ".join(out)


def edited(before):
    return " ".join(f"Term{i}" if i % 10 == 0 else w for i, w in enumerate(before.split(" ")))


def time_difflib(words, rounds=5):
    before = text_of(words, 21)
    a = [w.lower() for w in before.split()]
    b = [w.lower() for w in edited(before).split()]
    best = None
    for _ in range(rounds):
        t0 = time.perf_counter()
        difflib.SequenceMatcher(None, a, b, autojunk=False).get_opcodes()
        dt = time.perf_counter() - t0
        best = dt if best is None else min(best, dt)
    return best * 1000.0


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else "build-bench/bench/bench_glossary"
    out = subprocess.run([binary, "--benchmark_format=json", "--benchmark_filter=BM_Suggest"], check=True,
                         capture_output=True, text=True).stdout
    scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1000.0}
    print(f"{'suggest_corrections vs difflib':34} {'C++ ms':>10} {'CPython ms':>11} {'speed-up':>9}")
    for b in json.loads(out)["benchmarks"]:
        words = int(b["name"].split("words:")[1])
        cpp = b["real_time"] * scale[b["time_unit"]]
        py = time_difflib(words)
        print(f"{b['name']:34} {cpp:10.3f} {py:11.3f} {py / cpp:8.1f}x")


if __name__ == "__main__":
    main()
