#!/usr/bin/env python3
"""Runs bench_cleanup and times CPython's difflib on the same token lists (the texts come
from the same generator), then prints each inline_diff figure beside difflib's as a ratio.

Usage: bench/compare_cleanup.py [path/to/bench_cleanup]   (bench only; never used by tests)
"""
import re
import sys

from difflib_timing import bench_ms, difflib_ms, lcg_next

DICTATION = ["ну", "вот", "я", "думаю,", "что", "проект", "готов", "к", "запуску.", "э",
             "как", "бы", "первое,", "хлеб", "второе,", "молоко", "новая", "строка", "SERP", "это",
             "самое", "проверить", "выдачу", "сегодня", "и", "завтра", "очень", "важно.", "так", "сказать,"]
REPETITIVE = ["да", "нет", "да,", "так", "и", "вот", "да."]
LATIN = ["alpha", "beta", "gamma", "delta", "omega", "sigma", "kappa", "lambda"]


def make_text(vocab, chars, seed):
    x = seed
    parts, length = [], 0
    while length < chars:
        x = lcg_next(x)
        w = vocab[(x >> 33) % len(vocab)]
        if parts:
            length += 1
        parts.append(w)
        length += len(w)
    return " ".join(parts)[:chars]


def mutate(text):
    words = text.split()
    for i in range(0, len(words), 10):
        words[i] = "изменено"
    return " ".join(words)


def tokens(text):
    return re.findall(r"\s+|\S+", text)


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else "build-bench/bench/bench_cleanup"
    results = bench_ms(binary)
    print(f"{'benchmark':36} {'C++ ms':>12}")
    for name, cpp in results.items():
        print(f"{name:36} {cpp:12.4f}")
    cases = {
        "BM_InlineDiffRepetitive": (make_text(REPETITIVE, 8000, 7), None),
        "BM_InlineDiffDifferent": (make_text(DICTATION, 8000, 8), make_text(LATIN, 8000, 9)),
        "BM_InlineDiffDictation": (make_text(DICTATION, 8000, 10), None),
    }
    print()
    print(f"{'inline_diff vs difflib':36} {'C++ ms':>12} {'CPython ms':>12} {'speed-up':>9}")
    for name, (before, after) in cases.items():
        if after is None:
            after = mutate(before)
        py = difflib_ms(tokens(before), tokens(after))
        cpp = results[name]
        print(f"{name:36} {cpp:12.2f} {py:12.2f} {py / cpp:8.1f}x")


if __name__ == "__main__":
    main()
