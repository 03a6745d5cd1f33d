#!/usr/bin/env python3
"""Writes a generated history.jsonl of N realistic entries: Russian dictations over a year
ending today, lines as the engine writes them, with older lines without an id, a few texts
written with \\u escapes and a torn line. Usage: gen_history.py N FILE"""
import datetime
import json
import random
import sys

WORDS = ("привет сегодня встреча проект нужно сделать отчёт завтра пожалуйста отправь письмо команде "
         "дизайн макет страница ошибка исправить релиз клиент договор созвон в на и что это так как мы "
         "они Python deploy review API задача срок бюджет презентация слайд таблица данные анализ "
         "продажи маркетинг").split()
MODES = ("baseline", "baseline", "normal", "minimal", "raw", "snippet", "command:ollama")
STATUSES = ("inserted", "inserted", "inserted", "inserted", "failed", "cancelled")
TITLES = ("Telegram", "Блокнот", "Visual Studio Code", "Google Chrome", "Outlook", "")


def main():
    n, path = int(sys.argv[1]), sys.argv[2]
    rng = random.Random(20261226)
    today = datetime.date.today()
    with open(path, "w", encoding="utf-8", newline="\n") as f:
        for i in range(n):
            raw = " ".join(rng.choice(WORDS) for _ in range(5 + rng.randrange(35)))
            mode = rng.choice(MODES)
            cleaned = None if mode == "raw" or rng.randrange(10) == 0 else "Итог: " + raw + "."
            day = today - datetime.timedelta(days=365 - i * 365 // n)
            ts = "%sT%02d:%02d:%02d+03:00" % (day.isoformat(), 8 + rng.randrange(12), rng.randrange(60),
                                               rng.randrange(60))
            entry = {
                "raw_text": raw, "cleaned_text": cleaned, "mode": mode,
                "target_window_title": rng.choice(TITLES), "status": rng.choice(STATUSES),
                "latency_ms": {"asr": 200.0 + rng.randrange(800), "clean": float(rng.randrange(300)),
                               "insert": 20.0 + rng.randrange(80), "total": 500.0 + rng.randrange(2000)},
                "speech_ms": 1000.0 + rng.randrange(20000), "ts": ts, "id": "%012x" % (0x100000000000 + i),
                "audio_file": "",
            }
            if i % 20 == 0:
                del entry["id"]
            line = json.dumps(entry, ensure_ascii=(i % 50 == 0))
            if i % 100000 == 99999:
                f.write(line[: len(line) // 2] + "\n")  # torn by a crash
            f.write(line + "\n")


if __name__ == "__main__":
    main()
