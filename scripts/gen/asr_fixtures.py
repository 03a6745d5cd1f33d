#!/usr/bin/env python3
"""Writes the recognition fixtures under tests/engine/data/ with plain CPython (no numpy):

- whisper_mel/reference.json: Whisper log-mel features of a 0.5 s test signal, computed with a
  direct DFT in double precision, Slaney mel filters as librosa builds them, and Whisper's
  log/clamp/scale steps; the engine's FFT-based features must agree with it.
- whisper_tokenizer/tokenizer.json: a small byte-level BPE tokenizer in the model folder
  format, and whisper_tokenizer/cases.json: encodings of a few texts by a straightforward reference BPE.

Run from the repository root: python3 scripts/gen/asr_fixtures.py
"""
import cmath
import json
import math
import os
import struct

DATA = os.path.join("tests", "engine", "data")
MEL = os.path.join(DATA, "whisper_mel")
TOKENIZER = os.path.join(DATA, "whisper_tokenizer")

SR, N_FFT, HOP = 16000, 400, 160


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


def test_signal(n_samples):
    """0.5 s: a rising 440 Hz tone, a 3 kHz tone and LCG noise, rounded to float32."""
    state = 12345
    out = []
    for n in range(n_samples):
        state = (state * 1103515245 + 12345) % (1 << 31)
        noise = (state / float(1 << 31) - 0.5) * 0.05
        x = 0.5 * math.sin(2 * math.pi * 440 * n / SR) * (n / n_samples)
        x += 0.1 * math.sin(2 * math.pi * 3000 * n / SR)
        out.append(f32(x + noise))
    return out


def hz_to_mel(hz):
    f_sp = 200.0 / 3
    min_log_hz = 1000.0
    min_log_mel = min_log_hz / f_sp
    logstep = math.log(6.4) / 27.0
    if hz >= min_log_hz:
        return min_log_mel + math.log(hz / min_log_hz) / logstep
    return hz / f_sp


def mel_to_hz(mel):
    f_sp = 200.0 / 3
    min_log_hz = 1000.0
    min_log_mel = min_log_hz / f_sp
    logstep = math.log(6.4) / 27.0
    if mel >= min_log_mel:
        return min_log_hz * math.exp(logstep * (mel - min_log_mel))
    return f_sp * mel


def mel_filters(n_mels):
    n_bins = 1 + N_FFT // 2
    fmax = SR / 2
    fftfreqs = [fmax * k / (n_bins - 1) for k in range(n_bins)]
    mel_max = hz_to_mel(fmax)
    mel_f = [mel_to_hz(mel_max * i / (n_mels + 1)) for i in range(n_mels + 2)]
    weights = []
    for m in range(n_mels):
        enorm = 2.0 / (mel_f[m + 2] - mel_f[m])
        row = []
        for f in fftfreqs:
            lower = (f - mel_f[m]) / (mel_f[m + 1] - mel_f[m])
            upper = (mel_f[m + 2] - f) / (mel_f[m + 2] - mel_f[m + 1])
            row.append(max(0.0, min(lower, upper)) * enorm)
        weights.append(row)
    return weights


def reflect_pad(x, pad):
    left = [x[pad - i] for i in range(pad)]
    right = [x[len(x) - 2 - i] for i in range(pad)]
    return left + x + right


def power_frames(x):
    window = [0.5 - 0.5 * math.cos(2 * math.pi * n / N_FFT) for n in range(N_FFT)]
    tw = [cmath.exp(-2j * math.pi * k / N_FFT) for k in range(N_FFT)]
    padded = reflect_pad(x, N_FFT // 2)
    n_frames = len(x) // HOP  # the centre STFT's last frame is dropped
    frames = []
    for t in range(n_frames):
        seg = [padded[t * HOP + n] * window[n] for n in range(N_FFT)]
        power = []
        for k in range(N_FFT // 2 + 1):
            acc = 0j
            for n in range(N_FFT):
                acc += seg[n] * tw[(n * k) % N_FFT]
            power.append(abs(acc) ** 2)
        frames.append(power)
    return frames


def log_mel(powers, n_mels):
    filt = mel_filters(n_mels)
    logs = []
    for p in powers:
        logs.append([math.log10(max(sum(w * v for w, v in zip(row, p)), 1e-10)) for row in filt])
    top = max(max(r) for r in logs)
    return [[(max(v, top - 8.0) + 4.0) / 4.0 for v in r] for r in logs], filt


def write_mel():
    n_samples = 8000
    x = test_signal(n_samples)
    powers = power_frames(x)
    ref = {"n_samples": n_samples, "n_frames": len(powers)}
    frames = [0, 1, 17, 33, len(powers) - 1]
    for n_mels, rows in ((80, [0, 10, 40, 79]), (128, [0, 64, 127])):
        mel, filt = log_mel(powers, n_mels)
        ref["mel%d" % n_mels] = {
            "frames": frames,
            "values": [[mel[t][m] for m in range(n_mels)] for t in frames],
            "mean": sum(sum(r) for r in mel) / (len(mel) * n_mels),
        }
        ref["filters%d" % n_mels] = {"rows": rows, "values": [filt[r] for r in rows]}
    with open(os.path.join(MEL, "reference.json"), "w") as f:
        json.dump(ref, f)


def bytes_to_unicode():
    bs = list(range(ord("!"), ord("~") + 1)) + list(range(ord("¡"), ord("¬") + 1)) + list(range(ord("®"), ord("ÿ") + 1))
    cs = bs[:]
    n = 0
    for b in range(256):
        if b not in bs:
            bs.append(b)
            cs.append(256 + n)
            n += 1
    return {b: chr(c) for b, c in zip(bs, cs)}


def to_symbols(text):
    table = bytes_to_unicode()
    return "".join(table[b] for b in text.encode("utf-8"))


def write_tokenizer():
    table = bytes_to_unicode()
    vocab = {table[b]: b for b in range(256)}
    # Merges spelling a few whole words, in rank order.
    words = [" the", "he", " привет", " мир", " при", "вет", "ello", " hello"]
    merges = []
    for w in words:
        sym = list(to_symbols(w))
        while len(sym) > 1:
            pair = (sym[0], sym[1])
            if pair not in merges:
                merges.append(pair)
            sym = [sym[0] + sym[1]] + sym[2:]
    for a, b in merges:
        if a + b not in vocab:
            vocab[a + b] = len(vocab)
    specials = ["<|endoftext|>", "<|startoftranscript|>", "<|en|>", "<|ru|>", "<|translate|>",
                "<|transcribe|>", "<|startoflm|>", "<|startofprev|>", "<|nospeech|>", "<|notimestamps|>"]
    specials += ["<|%.2f|>" % (i * 0.02) for i in range(51)]
    added = []
    for s in specials:
        added.append({"id": len(vocab) + len(added), "content": s, "single_word": False, "lstrip": False,
                      "rstrip": False, "normalized": False, "special": True})
    tok = {
        "version": "1.0",
        "truncation": None,
        "padding": None,
        "added_tokens": added,
        "normalizer": None,
        "pre_tokenizer": {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": True, "use_regex": True},
        "post_processor": None,
        "decoder": {"type": "ByteLevel", "add_prefix_space": True, "trim_offsets": True, "use_regex": True},
        "model": {"type": "BPE", "dropout": None, "unk_token": None, "continuing_subword_prefix": "",
                  "end_of_word_suffix": "", "fuse_unk": False, "vocab": vocab,
                  # Half the merges in the old "a b" form, half as pairs: both forms exist.
                  "merges": [("%s %s" % m) if i % 2 == 0 else list(m) for i, m in enumerate(merges)]},
    }
    with open(os.path.join(TOKENIZER, "tokenizer.json"), "w", encoding="utf-8") as f:
        json.dump(tok, f, ensure_ascii=False, indent=1)

    ranks = {m: i for i, m in enumerate(merges)}

    def bpe(piece):
        sym = list(to_symbols(piece))
        while len(sym) > 1:
            best = min(range(len(sym) - 1), key=lambda i: ranks.get((sym[i], sym[i + 1]), 1 << 30))
            if (sym[best], sym[best + 1]) not in ranks:
                break
            sym = sym[:best] + [sym[best] + sym[best + 1]] + sym[best + 2:]
        return [vocab[s] for s in sym]

    # Texts with their pre-tokenised pieces (GPT-2 pattern), written out by hand.
    cases = [
        (" привет мир", [" привет", " мир"]),
        (" hello the world", [" hello", " the", " world"]),
        ("hello", ["hello"]),
        (" Приветствую, мир!", [" Приветствую", ",", " мир", "!"]),
        (" it's 2024", [" it", "'s", " 2024"]),
        ("a  b", ["a", " ", " b"]),
        (" при вет", [" при", " вет"]),
    ]
    out = []
    for text, pieces in cases:
        ids = [i for p in pieces for i in bpe(p)]
        out.append({"text": text, "ids": ids})
    with open(os.path.join(TOKENIZER, "cases.json"), "w", encoding="utf-8") as f:
        json.dump(out, f, ensure_ascii=False, indent=1)


if __name__ == "__main__":
    os.makedirs(MEL, exist_ok=True)
    os.makedirs(TOKENIZER, exist_ok=True)
    write_tokenizer()
    write_mel()
