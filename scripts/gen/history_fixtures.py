#!/usr/bin/env python3
"""Writes the history fixtures of test_history.cpp (tests/engine/data/history/); CPython's
json and hashlib give the bytes.

Run from the repository root: python3 scripts/gen/history_fixtures.py
"""
import hashlib
import json
import os

OUT = os.path.join("tests", "engine", "data", "history")


def line(d):
    return json.dumps(d, ensure_ascii=False)


def entry(raw, cleaned=None, mode="raw", title="", status="inserted", lat=(0.0, 0.0, 0.0, 0.0),
          speech=0.0, ts="", id="", audio=""):
    return {"raw_text": raw, "cleaned_text": cleaned, "mode": mode, "target_window_title": title,
            "status": status,
            "latency_ms": {"asr": lat[0], "clean": lat[1], "insert": lat[2], "total": lat[3]},
            "speech_ms": speech, "ts": ts, "id": id, "audio_file": audio}


def derived_id(d):
    ts = d.get("ts") or ""
    raw = d.get("raw_text") or ""
    return "h" + hashlib.sha1((str(ts) + "\0" + str(raw)).encode("utf-8")).hexdigest()[:11]


# The records of the "lines" table in test_history.cpp, in the same order.
LINES = [
    entry('Привет, "мир"\nвторая строка', None, "baseline", "Блокнот — «Заметки»", "inserted",
          (412.73291015625, 35.5, 120.0, 1840.0), 2350.0, "2025-03-14T09:26:53+03:00",
          "3f9a1c2b7d4e", "3f9a1c2b7d4e.wav"),
    entry("tab\there\\back\rcr\x01\x1f\x7f\u2028\u0085 end", "", "normal", "", "failed",
          (1e-05, 1e16, 0.1, 123456789.125), 0.0, "2025-01-02T03:04:05+00:00", "a1b2c3d4e5f6"),
    entry("", None, "raw", "", "failed", ts="2024-12-31T23:59:59-05:30", id="000000000000"),
    entry("😀 emoji ß", "Emoji", "command:ollama", "T", "cancelled", (1.5, 2.25, 0.0, 3.75), 0.5,
          "2025-06-01T00:00:00+14:00", "ffffffffffff"),
]

with open(os.path.join(OUT, "lines.jsonl"), "w", encoding="utf-8", newline="\n") as f:
    for d in LINES:
        f.write(line(d) + "\n")

# A file as older versions and accidents leave it: lines without id, every line break,
# a blank line, a torn line, bytes that are not UTF-8, a line that is no object.
old_a = {"raw_text": "старая запись", "cleaned_text": None, "mode": "raw", "target_window_title": "",
         "status": "inserted", "latency_ms": {"asr": 300.0, "clean": 0.0, "insert": 50.0, "total": 400.0},
         "ts": "2024-01-01T10:00:00+03:00"}
old_b = {"raw_text": "строка\u2028с разделителем\u0085внутри", "ts": "2024-01-02T11:00:00+03:00",
         "status": "failed", "mode": "normal"}
new_c = entry("новая", "Новая.", "baseline", "Окно", "inserted", (1.0, 2.0, 3.0, 6.0), 900.0,
              "2024-01-03T12:00:00+03:00", "0123456789ab", "0123456789ab.wav")
old_d = {"raw_text": "пустой id", "ts": "2024-01-04T13:00:00+03:00", "id": "", "mode": "raw"}

raw = b""
raw += line(old_a).encode() + b"\r\n"
raw += b"   \t \r\n"
raw += line(old_b).encode() + b"\r"
raw += b'{"raw_text": "\xd0\xbe\xd0\xb1\xd1\x80\xd1\x8b\xd0\xb2\n'
raw += b'{"raw_text": "\xff\xfe", "ts": "2024-01-05T00:00:00+03:00"}\n'
raw += b"[1, 2]\n"
raw += line(new_c).encode() + b"\n"
raw += line(old_d).encode() + b"\n"
raw += b'{"raw_text": "torn", "ts'
with open(os.path.join(OUT, "old_history.jsonl"), "wb") as f:
    f.write(raw)

# What stays after deleting new_c: the kept entries in the writer's form.
with open(os.path.join(OUT, "old_history_after_delete.jsonl"), "w", encoding="utf-8", newline="\n") as f:
    for d in (old_a, old_b, old_d):
        f.write(line(d) + "\n")

with open(os.path.join(OUT, "old_history_ids.txt"), "w", encoding="utf-8", newline="\n") as f:
    for d in (old_a, old_b, new_c, old_d):
        f.write((d.get("id") or derived_id(d)) + "\n")
