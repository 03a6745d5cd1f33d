#!/usr/bin/env python3
"""Runs bench_glossary's suggestion benchmarks and times CPython's difflib aligning the same
lower-cased word lists (the texts come from the same generator), then prints each figure
beside difflib's as a ratio. The C++ figure includes splitting, lower-casing and the
suggestion rules; difflib's is the alignment alone.

Usage: bench/compare_glossary.py [path/to/bench_glossary]   (bench only; never used by tests)
"""
import sys

from difflib_timing import bench_ms, difflib_ms, lcg_next

LETTERS = ["а", "б", "в", "г", "д", "е", "к", "л", "м", "н", "о", "п", "р", "с", "т"]
COMMON = ["проверь", "серп", "и", "нав", "буст,", "пожалуйста", "готов", "бэклог"]


class Lcg:
    def __init__(self, seed):
        self.x = seed

    def next(self, n):
        self.x = lcg_next(self.x)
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
    return difflib_ms(a, b, rounds)


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else "build-bench/bench/bench_glossary"
    print(f"{'suggest_corrections vs difflib':34} {'C++ ms':>10} {'CPython ms':>11} {'speed-up':>9}")
    for name, cpp in bench_ms(binary, "--benchmark_filter=BM_Suggest").items():
        py = time_difflib(int(name.split("words:")[1]))
        print(f"{name:34} {cpp:10.3f} {py:11.3f} {py / cpp:8.1f}x")


if __name__ == "__main__":
    main()
