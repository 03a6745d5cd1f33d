#!/usr/bin/env python3
"""Writes tests/engine/data/seqmatch/cases.jsonl: random token lists with the blocks, opcodes
and ratio that CPython's difflib.SequenceMatcher gives for them. Run once by hand from the
repository root (python3 scripts/gen/seqmatch_fixtures.py); the output is committed and the
engine's matcher is checked against it (tests never run Python)."""
import difflib
import json
import random
import sys

rng = random.Random(20261221)
ALPHABETS = [
    ["a", "b"],
    ["a", "b", "c"],
    ["x", "y", "z", " ", "  "],
    ["один", "два", "три", "четыре", " ", ",", "."],
    [chr(c) for c in range(ord("a"), ord("a") + 10)],
    ["ё", "е", "Ё", "мир", "мир,", " "],
]


def random_list(alphabet, n, skew):
    if skew:
        weights = [len(alphabet) * 3] + [1] * (len(alphabet) - 1)
        return rng.choices(alphabet, weights=weights, k=n)
    return [rng.choice(alphabet) for _ in range(n)]


def mutate(src, alphabet):
    out = list(src)
    for _ in range(rng.randint(0, max(1, len(out) // 3))):
        op = rng.random()
        pos = rng.randint(0, len(out))
        if op < 0.4 and out:
            del out[min(pos, len(out) - 1)]
        elif op < 0.8:
            out.insert(pos, rng.choice(alphabet))
        elif out:
            out[min(pos, len(out) - 1)] = rng.choice(alphabet)
    return out


def case(max_len, autojunk, with_junk):
    alphabet = rng.choice(ALPHABETS)
    skew = rng.random() < 0.3
    a = random_list(alphabet, rng.randint(0, max_len), skew)
    b = mutate(a, alphabet) if rng.random() < 0.6 else random_list(alphabet, rng.randint(0, max_len), skew)
    if rng.random() < 0.5:
        a, b = b, a
    junk = sorted(set(rng.sample(alphabet, rng.randint(1, 2)))) if with_junk else []
    isjunk = (lambda t: t in junk) if junk else None
    sm = difflib.SequenceMatcher(isjunk, a, b, autojunk=autojunk)
    return {
        "a": a,
        "b": b,
        "autojunk": autojunk,
        "junk": junk,
        "blocks": [list(m) for m in sm.get_matching_blocks()],
        "opcodes": [list(o) for o in sm.get_opcodes()],
        "ratio": sm.ratio(),
    }


def main(path):
    cases = []
    for _ in range(2400):
        cases.append(case(30, rng.random() < 0.5, rng.random() < 0.15))
    for _ in range(400):
        cases.append(case(120, rng.random() < 0.5, rng.random() < 0.15))
    # Long enough for the popularity heuristic (200+ elements in the second list).
    for _ in range(120):
        cases.append(case(320, rng.random() < 0.6, rng.random() < 0.1))
    with open(path, "w", encoding="utf-8") as f:
        for c in cases:
            f.write(json.dumps(c, ensure_ascii=False, separators=(",", ":")) + "\n")


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "tests/engine/data/seqmatch/cases.jsonl")
