#!/usr/bin/env python3
"""The usage statistics of a history file read the plain CPython way (json.loads per line,
then one pass of counting), printed as the engine's `--stats` report. The yardstick of
bench/history_scale.sh. Usage: history_stats.py FILE"""
import datetime
import json
import math
import sys


def percentile(values, q):
    if not values:
        return 0.0
    values = sorted(values)
    idx = max(0, min(len(values) - 1, math.ceil(q / 100.0 * len(values)) - 1))
    return values[idx]


def main():
    entries = []
    with open(sys.argv[1], encoding="utf-8", errors="strict") as f:
        for line in f:
            line = line.strip()
            if not line:
                continue
            try:
                e = json.loads(line)
            except ValueError:
                continue
            if isinstance(e, dict):
                entries.append(e)
    if not entries:
        print("Диктовок пока нет.")
        return
    today = datetime.date.today()
    counts = {"inserted": 0, "failed": 0, "cancelled": 0}
    commands = fallback = 0
    days, last7 = set(), set()
    last7_total = 0
    totals, asrs = [], []
    for e in entries:
        status = e.get("status") or ""
        mode = e.get("mode") or "raw"
        command = str(mode).startswith("command")
        commands += command
        if status in counts:
            counts[status] += 1
        if not command and mode in ("minimal", "normal") and status != "cancelled" and not e.get("cleaned_text"):
            fallback += 1
        ts = e.get("ts") or ""
        try:
            d = datetime.date.fromisoformat(str(ts)[:10])
        except ValueError:
            d = None
        if d:
            days.add(d)
            if 0 <= (today - d).days < 7:
                last7.add(d)
                last7_total += 1
        lat = e.get("latency_ms") or {}
        if isinstance(lat, dict):
            if lat.get("total"):
                totals.append(float(lat["total"]))
            if lat.get("asr"):
                asrs.append(float(lat["asr"]))
    attempted = counts["inserted"] + counts["failed"]
    rate = round(counts["inserted"] / attempted, 3) if attempted else 0.0
    print("Всего диктовок: %d (команд: %d)" % (len(entries), commands))
    print("Удачно вставлено: %d · не вставлено: %d · отменено: %d" % (counts["inserted"], counts["failed"],
                                                                   counts["cancelled"]))
    print("Доля успеха вставки: %d%% · fallback на raw: %d" % (round(rate * 100), fallback))
    print("Активных дней: %d (за 7 дней: %d, диктовок: %d)" % (len(days), len(last7), last7_total))
    print("Период: %s … %s" % (min(days).isoformat() if days else "—", max(days).isoformat() if days else "—"))
    print("Латентность total p50/p95: %d/%d мс · ASR p50/p95: %d/%d мс" % (
        round(percentile(totals, 50)), round(percentile(totals, 95)), round(percentile(asrs, 50)),
        round(percentile(asrs, 95))))


if __name__ == "__main__":
    main()
