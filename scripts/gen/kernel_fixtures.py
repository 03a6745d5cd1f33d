#!/usr/bin/env python3
"""Writes the CPython reference tables the kernel tests compare against:
tests/engine/data/text/cases.json, text/case_runs.json, json/float_cases.json, json/cases.json, pyfmt/cases.json,
pyval/cases.json and regex/cases.json.

Run from the repository root: python3 scripts/gen/kernel_fixtures.py
The seed is fixed, so the output only changes with the CPython version.
"""
import json
import math
import random
import re
import struct
import sys

OUT = "tests/engine/data/"
rng = random.Random(20261221)

# --- text ----------------------------------------------------------------------------------
POOL = (
    list("abcXYZ019_") + list(" \t\n\r\x0b\x0c\x1c\x1d\x1e\x1f\x85\xa0\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000")
    + ["\x00", "\x01", "\x1b", "\x7f", "\x80", "\x9f", "\xad"]
    + list("АБВабвЁёЖжЯяЪъ") + list("ΣσςΑαΟο")
    + list("ßẞİıŉǰΐﬁﬀևǅǈ") + ["\u0301", "\u0345", "\u0307", "\u00b7", "\u2019", "'", '"', "\\", ".", ",", "-", "«", "»"]
    + ["\U0001F600", "\U0001D518", "\U00010400", "\U00010428", "\U0001E900", "\U000E0001", "\U0010FFFF"]
    + ["\u0378", "\ue000", "\u200b", "\u200e", "\ufeff", "\u2066", "\u00b2", "\u2167", "\u0663", "\u00bd"]
)


def rand_text(n):
    return "".join(rng.choice(POOL) for _ in range(n))


def lf_cr_lines(s):
    out, start, i = [], 0, 0
    while i < len(s):
        if s[i] in "\r\n":
            out.append(s[start:i])
            if s[i] == "\r" and i + 1 < len(s) and s[i + 1] == "\n":
                i += 1
            start = i + 1
        i += 1
    if start < len(s):
        out.append(s[start:])
    return out


def text_cases():
    samples = ["", "Привет, мир!", "ΟΔΟΣ", "ΣΑΣ ΣΑ Σ", "A\u0345Σ", "AΣ\u0301b", "Σ.", "İstanbul", "straße",
               "ﬁne", "ǆemal ǉubav", "ßen σΣ", "it's", "say \"hi\"", "both ' and \"", "tab\tnew\nline\r", "\x00\x7f\x85\xa0",
               "😀 astral 𝔘 𐐀", " \u3000 padded \u2028", "a\r\nb\rc\nd\x1de\x85f\u2029g", "\r\n", "\n\n"]
    samples += [rand_text(rng.randint(0, 14)) for _ in range(700)]
    cases = []
    for s in samples:
        cases.append({
            "s": s, "len": len(s), "lower": s.lower(), "upper": s.upper(), "capitalize": s.capitalize(), "title": s.title(), "repr": repr(s),
            "strip": s.strip(), "lstrip": s.lstrip(), "rstrip": s.rstrip(), "split": s.split(),
            "split1": s.split(None, 1), "splitlines": s.splitlines(), "splitlines_keep": s.splitlines(True),
            "lf_cr": lf_cr_lines(s), "isspace": s.isspace(), "isalpha": s.isalpha(), "isalnum": s.isalnum(),
            "isdigit": s.isdigit(), "isprintable": s.isprintable(), "islower": s.islower(), "isupper": s.isupper(),
            "words": re.findall(r"\w+", s), "spaces": re.findall(r"\s+", s), "nonwords": re.findall(r"\W+", s),
            "slice": [[a, b, s[a:b]] for a, b in ((1, -1), (-3, None), (None, 2), (2, 1), (-100, 100))],
            "strip_set": s.strip("a.,Σ «»"),
        })
    with open(OUT + "text/cases.json", "w", encoding="utf-8") as f:
        json.dump({"python": sys.version.split()[0], "cases": cases}, f, ensure_ascii=False)


# --- floats --------------------------------------------------------------------------------
def rand_bits_float():
    while True:
        x = struct.unpack("<d", struct.pack("<Q", rng.getrandbits(64)))[0]
        if math.isfinite(x):
            return x


def interesting_floats():
    xs = [0.0, -0.0, 1.0, 0.1, 0.2, 0.3, 1840.0, 1e-05, 1e-4, 9.999999999999999e-05, 1e16, 1e15, 9999999999999998.0,
          1234567890123456.0, 12345678901234567.0, 123456789012345.0, 1.5e-07, 5e-324, 2.2250738585072014e-308,
          1.7976931348623157e308, 2.675, 0.125, 0.375, 2.5, 3.5, -2.5, 1e22, 1e23, 0.30000000000000004, 100.0, 1e100]
    for _ in range(700):
        xs.append(rand_bits_float())
    for _ in range(700):
        k = rng.randint(-8, 18)
        xs.append(round(rng.uniform(-1, 1) * 10 ** k, rng.randint(0, 6)))
    for _ in range(400):
        # Decimal ties and near-ties for rounding.
        d = rng.randint(0, 5)
        xs.append((rng.randint(-10 ** 6, 10 ** 6) + 0.5) / 10 ** d)
    for e in range(-6, 18):
        for m in (1.0, 9.5, 1.25, 9.999999999999998):
            xs.append(m * 10.0 ** e)
    return xs


def round_extremes():
    """round(x, n) where the rounded value may leave the double range (OverflowError)."""
    xrng = random.Random(15002)
    top = sys.float_info.max
    xs = [top, -top, math.nextafter(top, 0), 1e308, 9.5e307, 1.5e308, 9.999999999999999e307, 5e307]
    xs += [xrng.uniform(1e300, top) * xrng.choice([1, -1]) for _ in range(60)]
    xs += [xrng.uniform(1, 10) * 10.0 ** xrng.randint(290, 307) for _ in range(60)]
    cases = []
    for x in xs:
        e = int(math.floor(math.log10(abs(x))))
        for n in range(-e - 3, -e + 4):
            try:
                cases.append([x.hex(), n, repr(round(x, n)), None])
            except OverflowError as err:
                cases.append([x.hex(), n, None, str(err)])
    return cases


def float_cases():
    out = []
    for x in interesting_floats():
        item = {"hex": x.hex(), "repr": repr(x), "json": json.dumps(x)}
        nd_list = [0, 1, 2, 3, -1, -2] if abs(x) < 1e12 else [0, 2, -5]
        item["round"] = [[n, repr(round(x, n))] for n in nd_list]
        item["fmt"] = {"%g": "%g" % x, "%e": "%e" % x, "%s": "%s" % x, "%r": "%r" % x}
        if abs(x) < 1e20:  # fixed notation of huge values is just long
            item["fmt"].update({"%.1f": "%.1f" % x, "%.0f": "%.0f" % x, "%d": "%d" % x, "%.3f": "%.3f" % x,
                                "%10.2f": "%10.2f" % x, "%-9.1f|": "%-9.1f|" % x, "%+08.2f": "%+08.2f" % x})
        out.append(item)
    # Exact binary ties (k / 2^p) where the ties-to-even rule decides.
    ties = []
    trng = random.Random(7)  # its own generator, so the other tables stay as they were
    for _ in range(600):
        p = trng.randint(1, 12)
        x = trng.randint(-10 ** 5, 10 ** 5) / 2 ** p
        n = trng.randint(0, p)
        ties.append([x.hex(), n, repr(round(x, n))])
    with open(OUT + "json/float_cases.json", "w", encoding="utf-8") as f:
        json.dump({"python": sys.version.split()[0], "cases": out, "round_ties": ties,
                   "round_extremes": round_extremes()}, f, ensure_ascii=False)


# --- JSON text -------------------------------------------------------------------------------
def rand_value(depth):
    kind = rng.randint(0, 9 if depth < 3 else 5)
    if kind == 0:
        return None
    if kind == 1:
        return rng.random() < 0.5
    if kind == 2:
        return rng.randint(-10 ** 12, 10 ** 12)
    if kind == 3:
        return rng.choice([rand_bits_float(), round(rng.uniform(-1e6, 1e6), rng.randint(0, 4)), 1e16, 1e-05, -0.0])
    if kind in (4, 5):
        return rand_text(rng.randint(0, 8))
    if kind in (6, 7):
        return [rand_value(depth + 1) for _ in range(rng.randint(0, 4))]
    d = {}
    for _ in range(rng.randint(0, 4)):
        d[rand_text(rng.randint(0, 5))] = rand_value(depth + 1)
    return d


def escape_docs():
    """String escapes cut short anywhere, above all a \\uXXXX whose digits end the text."""
    erng = random.Random(15001)  # its own generator, so the other tables stay as they were
    pieces = ["\\u0041", "\\u00e9", "\\u0416", "\\ud83d", "\\ude00", "\\udbff", "\\udfff", "\\uD800",
              "\\u12G4", "\\n", "\\\\", "\\\"", "x", "Ж", "😀", " "]
    docs = []
    for _ in range(500):
        body = "".join(erng.choice(pieces) for _ in range(erng.randint(1, 4)))
        doc = erng.choice(['"', '"', '["', '{"k": "', '{"']) + body
        cut = erng.choice([0, 0, 0, 1, 2, 3, 4, 5])  # most end right after an escape
        if cut:
            doc = doc[:-cut] if len(doc) > cut + 1 else doc
        if erng.random() < 0.25:
            doc += erng.choice(['"', '"]', '"}', '": 1}'])
        docs.append(doc)
    return docs


def json_cases():
    dumps = []
    for _ in range(400):
        v = rand_value(0)
        dumps.append({
            # The value travels as ASCII-escaped JSON; floats as hex to stay exact.
            "value": json.dumps(v, ensure_ascii=True),
            "default": json.dumps(v, ensure_ascii=False),
            "ascii": json.dumps(v),
            "compact": json.dumps(v, ensure_ascii=False, separators=(",", ":")),
            "indent2": json.dumps(v, ensure_ascii=False, indent=2),
            "indent0": json.dumps(v, ensure_ascii=False, indent=0),
            "sorted": json.dumps(v, ensure_ascii=False, sort_keys=True),
        })
    docs = ['{"a": 1, "b": 2, "a": 3}', '[1,]', '{"a" 1}', '{"a": 1,}', '[1 2]', '"\\x"', '"\\ud83d\\ude00"',
            '"abc', '"a\tb"', '  {"k": [1, 2.5, -0, 1e400, -1e-400, 1E2]}  ', '{} x', '', '   ', 'nul',
            '[NaN, Infinity, -Infinity]', '{"\\u0416": "\\u00e9"}', '[-]', '01', '1.', '.5', '-01', '1e', '[1e5]',
            '{"a":{"b":{"c":[]}}}', '[true, false, null]', 'tru', '"\u0416"', '\n\n[1,\n  x]', '{1: 2}',
            '{"a": 1 "b": 2}', '[18446744073709551615, 9223372036854775807, -9223372036854775808]']
    docs += escape_docs()
    loads = []
    for d in docs:
        try:
            v = json.loads(d)
            # A lone surrogate has no UTF-8 form: the engine's reader gives U+FFFD for it.
            dump = re.sub("[\ud800-\udfff]", "\ufffd", json.dumps(v, ensure_ascii=False))
            loads.append({"doc": d, "ok": True, "dump": dump})
        except ValueError as e:
            loads.append({"doc": d, "ok": False, "error": str(e)})
    with open(OUT + "json/cases.json", "w", encoding="utf-8") as f:
        json.dump({"python": sys.version.split()[0], "dumps": dumps, "loads": loads}, f, ensure_ascii=False)


# --- % formatting ------------------------------------------------------------------------------
def encode_arg(a):
    if a is None:
        return {"t": "n"}
    if isinstance(a, bool):
        return {"t": "b", "v": a}
    if isinstance(a, int):
        return {"t": "i", "v": a}
    if isinstance(a, float):
        return {"t": "f", "v": a.hex()}
    if isinstance(a, str):
        return {"t": "s", "v": a}
    return {"t": "j", "v": json.dumps(a)}


def odd_conversions():
    """'%' with flags, width or precision, length modifiers and unsupported characters, with
    too few, enough and too many arguments."""
    orng = random.Random(15003)
    cases = []
    for _ in range(600):
        spec = "%" + orng.choice(["", "", "-", "0", "+", " ", "#", "-0"]) + orng.choice(["", "", "5", "*", "12"])
        spec += orng.choice(["", "", ".", ".0", ".3", ".*"]) + orng.choice(["", "", "", "l", "h", "L", "ll", "hl"])
        spec += orng.choice(["%", "%", "%", "q", "y", "Ж", "!", "s", "d", " ", "%%"])
        before = orng.choice(["", "", "%s ", "a %d ", "%% "])
        tmpl = before + spec + orng.choice(["", "", " z", " %s"])
        args = tuple(orng.choice([3, "x", 2.5]) for _ in range(orng.randint(0, 3)))
        try:
            cases.append({"tmpl": tmpl, "args": [encode_arg(a) for a in args], "out": tmpl % args})
        except (TypeError, ValueError, OverflowError) as e:
            cases.append({"tmpl": tmpl, "args": [encode_arg(a) for a in args], "error": str(e)})
    return cases


def pyfmt_cases():
    convs = ["s", "r", "d", "i", "x", "X", "o", "f", "F", "e", "E", "g", "G", "c", "a"]
    flags = ["", "-", "0", "+", " ", "#", "-0", "+0"]
    widths = ["", "1", "5", "12"]
    precs = ["", ".0", ".1", ".2", ".3", ".10"]
    args_pool = [0, 1, -1, 42, -255, 2 ** 40, 9223372036854775807, -9223372036854775808, True, False, None,
                 0.0, -0.0, 0.5, 1.5, 2.675, -3.99, 1e16, 1e-05, 123456.789, float("inf"), float("-inf"),
                 float("nan"), "", "x", "абв", "it's", "😀", "a\nb", "Ж", {"k": [1, "x", None, True, 1.5]}, [1, 2],
                 {"it's": "q\"", "n": {}}, 1078, 0x1F600]
    cases = []
    for _ in range(2000):
        spec = "%" + rng.choice(flags) + rng.choice(widths) + rng.choice(precs) + rng.choice(convs)
        arg = rng.choice(args_pool)
        tmpl = rng.choice(["", "x=", "Текст "]) + spec + rng.choice(["", " c", "%%"])
        try:
            out = tmpl % (arg,)
            cases.append({"tmpl": tmpl, "args": [encode_arg(arg)], "out": out})
        except (TypeError, ValueError, OverflowError) as e:
            cases.append({"tmpl": tmpl, "args": [encode_arg(arg)], "error": str(e)})
    fixed = [("%s %d %r", ("абв", 42, "it's")), ("%.0f%%", (99.5,)), ("%s", ()), ("%s %s", (1,)),
             ("%s", (1, 2)), ("%", (1,)), ("%q", (1,)), ("%5", (1,)), ("%*d|%-*s|%.*f", (5, 3, 4, "ab", 2, 3.14159)),
             ("%%", ()), ("100%% %s", ("done",)), ("%ld %hd", (1, 2)), ("%(x)s", (1,))]
    for tmpl, args in fixed:
        try:
            cases.append({"tmpl": tmpl, "args": [encode_arg(a) for a in args], "out": tmpl % args})
        except (TypeError, ValueError, OverflowError) as e:
            cases.append({"tmpl": tmpl, "args": [encode_arg(a) for a in args], "error": str(e)})
    cases += odd_conversions()
    with open(OUT + "pyfmt/cases.json", "w", encoding="utf-8") as f:
        json.dump({"python": sys.version.split()[0], "cases": cases}, f, ensure_ascii=False)


# --- regular expressions ------------------------------------------------------------------------
def regex_cases():
    """Classes holding \\W, \\S and \\D (alone, negated, beside other members), and the format
    layer's repeat pattern, matched with re.finditer; spans in code points."""
    xrng = random.Random(15004)
    members = ["\\W", "\\S", "\\D", "\\w", "\\s", "\\d", "_", "a", "Ж", "a-f", ".", ",", "-", "\\n", "0-4", "\\]"]
    patterns = ["[^\\W\\d_]+", "[\\W\\d]+", "[\\S]+", "[^\\S\\n]+", "[\\D\\s]", "[^\\D]+", "[\\W]",
                "[^\\W]+", "[\\W_]+", "[\\S\\s]", "[^\\S]", "\\b[^\\W\\d_]\\w*", "(\\w*[^\\W\\d_]\\w*)",
                "[\\W\\S]", "[^\\W\\S]", "[-\\W]+", "[\\W-]+", "[]\\W]+", "[\\W^]+", "[^^\\W]+"]
    for _ in range(120):
        body = "".join(xrng.choice(members) for _ in range(xrng.randint(1, 4)))
        patterns.append("[" + xrng.choice(["", "^"]) + body + "]" + xrng.choice(["", "+", "{2}", "*?"]))
    repeat = r"\b(\w*[^\W\d_]\w*)\b(?:\s+\1\b){2,}"
    words = ["да", "Да", "ДА", "нет", "a1", "1a", "12", "_", "_x", "x_1", "ёж", "ЁЖ", "Σς", "ß", "word"]

    def subject():
        if xrng.random() < 0.5:
            return rand_text(xrng.randint(0, 16))
        seps = [" ", "  ", "\n", "\u00a0", ", ", "-", "\u3000"]
        return "".join(xrng.choice(words) + xrng.choice(seps) for _ in range(xrng.randint(1, 7)))

    cases = []
    for p in patterns + [repeat] * 40:
        for flags in (0, re.IGNORECASE):
            try:
                rx = re.compile(p, flags)
            except re.error:  # a random body may hold a bad range such as \\n-\\d
                continue
            for _ in range(6):
                s = subject()
                found = [[m.start(), m.end()] + [list(m.span(g)) for g in range(1, rx.groups + 1)]
                         for m in rx.finditer(s)]
                cases.append({"pattern": p, "ignorecase": bool(flags), "subject": s, "matches": found})
    with open(OUT + "regex/cases.json", "w", encoding="utf-8") as f:
        json.dump({"python": sys.version.split()[0], "cases": cases}, f, ensure_ascii=False)


# --- int() / float() of text ---------------------------------------------------------------
def pyval_cases():
    texts = ["0", "42", " 42 ", "-7", "+7", "1_000", "1__0", "_1", "1_", "4.5", "", " ", "abc", "0x10", "007",
             "\u0661\u0662", "\u0663.5", "9223372036854775807", "-9223372036854775808", "1e3", ".5", "5.", "-.5e-2",
             "inf", "-Infinity", "nan", "NaN", "+inf", "infinit", "1e", "1e+", "1.5e+3", " \t1.25\n", "1,5", "--1",
             "\u00a0" + "12" + "\u2003", "１２", "1_000.000_1", "1._5", "e5", "0.1", "1e400", "-1e-400", "²"]
    texts = [t.encode().decode("unicode_escape") if "\\u" in t else t for t in texts]
    cases = []
    for t in texts:
        c = {"s": t}
        try:
            c["int"] = int(t)
        except ValueError as e:
            c["int_error"] = str(e)
        try:
            c["float"] = repr(float(t))
        except ValueError as e:
            c["float_error"] = str(e)
        cases.append(c)
    with open(OUT + "pyval/cases.json", "w", encoding="utf-8") as f:
        json.dump({"python": sys.version.split()[0], "cases": cases}, f, ensure_ascii=False, indent=1)


# --- case mapping of longer texts ----------------------------------------------------------
# Texts long enough for the block-wise mapping: every Cyrillic code point at every offset of a
# block, mixed with ASCII, other scripts and characters whose mappings change their length.
def case_run_cases():
    r = random.Random(20261226)
    cyrillic = [chr(c) for c in range(0x400, 0x500)]
    around = list("Привет мир ЁЛКА ёлка ІЇЄ ієї Ѐ Џ ѐ џ abc XYZ") + ["\u0460", "\u0461", "\u04c0", "\u04cf"]
    others = list("ΣσςΑαßİıǅ«»—…€№") + ["\u0307", "\U0001F600", "\U00010400", "\u2c65", "\u1e9e", "\x85", "\xa0"]
    samples = []
    for k in range(17):
        samples.append("a" * k + "".join(cyrillic))
        samples.append("Б" * k + " ".join(cyrillic))
    for _ in range(200):
        pool = around if r.random() < 0.7 else around + others
        samples.append("".join(r.choice(pool) for _ in range(r.randint(8, 80))))
    samples += ["Ё" * 40, "ё" * 40, "І" * 33, "Ω" + "Я" * 31, "x" * 15 + "Ѐ" + "Џ" * 20, "ΣΑΣ " * 10 + "ПРИВЕТ" * 5]
    cases = [{"s": s, "lower": s.lower(), "upper": s.upper()} for s in samples]
    with open(OUT + "text/case_runs.json", "w", encoding="utf-8") as f:
        json.dump({"python": sys.version.split()[0], "cases": cases}, f, ensure_ascii=False)


text_cases()
float_cases()
pyval_cases()
json_cases()
pyfmt_cases()
regex_cases()
case_run_cases()
