#!/usr/bin/env python3
"""Tiny random-weight models in the recognition and language-model libraries' real formats.

  tiny_models.py OUT_DIR

writes
  OUT_DIR/tiny.ggml/ggml-tiny.bin  a whisper model in the legacy GGML format: 64-wide state, one
                                   layer on each side, the multilingual vocabulary size (51865)
                                   and F16 weights (whisper.cpp aborts on an all-F32 model);
  OUT_DIR/tiny-llama.gguf          a GGUF model of the llama architecture with a SentencePiece
                                   vocabulary that covers Russian (byte fallback included) and
                                   a ChatML chat template.

Their text output is noise; the loading and inference code that runs on them is real. The
weights come from a fixed seed, so every run writes the same bytes. Only the standard library
is used (struct for the layouts).
"""

import os
import random
import struct
import sys

SEED = 20240518
RU = "абвгдеёжзийклмнопрстуфхцчшщъыьэюя"
VOWELS = "аеёиоуыэюя"
RU_WORDS = ["привет", "мир", "текст", "диктовка", "модель", "распознавание", "речь", "слово",
            "проверка", "окно", "строка", "запись", "голос", "сегодня", "завтра", "работа"]


class Weights:
    """Deterministic small random values, packed through 256-entry tables (fast without numpy)."""

    def __init__(self, seed):
        self.rnd = random.Random(seed)

    def _table(self, fmt, scale):
        return [struct.pack(fmt, (k - 127.5) / 127.5 * scale) for k in range(256)]

    def f16(self, n, scale=0.1):
        table = self._table("<e", scale)
        return b"".join(table[b] for b in self.rnd.randbytes(n))

    def f32(self, n, scale=0.1):
        table = self._table("<f", scale)
        return b"".join(table[b] for b in self.rnd.randbytes(n))


def ones_f32(n):
    return struct.pack("<f", 1.0) * n


# ---- whisper, legacy GGML ----------------------------------------------------------------

N_STATE, N_HEAD, N_LAYER = 64, 2, 1
N_AUDIO_CTX, N_TEXT_CTX, N_MELS, N_FFT_BINS = 1500, 448, 80, 201
N_VOCAB = 51865          # multilingual from this size on
N_TEXT_TOKENS = 50257    # the file's vocabulary; the library adds the special tokens after it
F32, F16 = 0, 1


def whisper_vocab():
    words = [bytes([b]) for b in range(256)]
    seen = set(words)

    def add(s):
        b = s.encode("utf-8")
        if b not in seen:
            seen.add(b)
            words.append(b)

    for w in RU_WORDS:
        add(" " + w)
        add(w)
    for a in RU:
        add(a)
        add(" " + a)
    for a in RU:
        for b in RU:
            add(a + b)
            add(" " + a + b)
    consonants = [c for c in RU if c not in VOWELS + "ъь"]
    for a in consonants:
        for b in VOWELS:
            for c in consonants:
                for d in VOWELS:
                    for prefix in ("", " "):
                        if len(words) >= N_TEXT_TOKENS:
                            return words
                        add(prefix + a + b + c + d)
    raise AssertionError("vocabulary too small")


def mel_filters():
    # Triangles over the linear bins, one per mel band: plausible, not librosa's.
    out = []
    for m in range(N_MELS):
        centre = (m + 1) * (N_FFT_BINS - 1) / (N_MELS + 1)
        width = (N_FFT_BINS - 1) / (N_MELS + 1)
        for k in range(N_FFT_BINS):
            out.append(max(0.0, 1.0 - abs(k - centre) / width))
    return struct.pack("<%df" % len(out), *out)


def whisper_tensors(w):
    n = N_STATE
    t = []

    def block(prefix, cross):
        t.extend([
            (prefix + "mlp_ln.weight", F32, (n,), ones_f32(n)),
            (prefix + "mlp_ln.bias", F32, (n,), w.f32(n, 0.01)),
            (prefix + "mlp.0.weight", F16, (n, 4 * n), w.f16(4 * n * n)),
            (prefix + "mlp.0.bias", F32, (4 * n,), w.f32(4 * n, 0.01)),
            (prefix + "mlp.2.weight", F16, (4 * n, n), w.f16(4 * n * n)),
            (prefix + "mlp.2.bias", F32, (n,), w.f32(n, 0.01)),
        ])
        kinds = ["attn"] + (["cross_attn"] if cross else [])
        for kind in kinds:
            t.extend([
                (prefix + kind + "_ln.weight", F32, (n,), ones_f32(n)),
                (prefix + kind + "_ln.bias", F32, (n,), w.f32(n, 0.01)),
                (prefix + kind + ".query.weight", F16, (n, n), w.f16(n * n)),
                (prefix + kind + ".query.bias", F32, (n,), w.f32(n, 0.01)),
                (prefix + kind + ".key.weight", F16, (n, n), w.f16(n * n)),
                (prefix + kind + ".value.weight", F16, (n, n), w.f16(n * n)),
                (prefix + kind + ".value.bias", F32, (n,), w.f32(n, 0.01)),
                (prefix + kind + ".out.weight", F16, (n, n), w.f16(n * n)),
                (prefix + kind + ".out.bias", F32, (n,), w.f32(n, 0.01)),
            ])

    t.extend([
        ("encoder.positional_embedding", F32, (n, N_AUDIO_CTX), w.f32(n * N_AUDIO_CTX)),
        ("encoder.conv1.weight", F16, (3, N_MELS, n), w.f16(3 * N_MELS * n)),
        ("encoder.conv1.bias", F32, (1, n), w.f32(n, 0.01)),
        ("encoder.conv2.weight", F16, (3, n, n), w.f16(3 * n * n)),
        ("encoder.conv2.bias", F32, (1, n), w.f32(n, 0.01)),
        ("encoder.ln_post.weight", F32, (n,), ones_f32(n)),
        ("encoder.ln_post.bias", F32, (n,), w.f32(n, 0.01)),
    ])
    for i in range(N_LAYER):
        block("encoder.blocks.%d." % i, False)
    t.extend([
        ("decoder.positional_embedding", F32, (n, N_TEXT_CTX), w.f32(n * N_TEXT_CTX)),
        ("decoder.token_embedding.weight", F16, (n, N_VOCAB), w.f16(n * N_VOCAB)),
        ("decoder.ln.weight", F32, (n,), ones_f32(n)),
        ("decoder.ln.bias", F32, (n,), w.f32(n, 0.01)),
    ])
    for i in range(N_LAYER):
        block("decoder.blocks.%d." % i, True)
    return t


def write_whisper(path):
    w = Weights(SEED)
    out = [struct.pack("<I", 0x67676D6C)]
    out.append(struct.pack("<11i", N_VOCAB, N_AUDIO_CTX, N_STATE, N_HEAD, N_LAYER,
                           N_TEXT_CTX, N_STATE, N_HEAD, N_LAYER, N_MELS, F16))
    out.append(struct.pack("<2i", N_MELS, N_FFT_BINS))
    out.append(mel_filters())
    words = whisper_vocab()
    out.append(struct.pack("<i", len(words)))
    for word in words:
        out.append(struct.pack("<I", len(word)))
        out.append(word)
    for name, ttype, dims, data in whisper_tensors(w):
        raw = name.encode()
        out.append(struct.pack("<3i", len(dims), len(raw), ttype))
        out.append(struct.pack("<%di" % len(dims), *dims))
        out.append(raw)
        out.append(data)
    _write(path, b"".join(out))


# ---- llama, GGUF --------------------------------------------------------------------------

GGUF_U32, GGUF_I32, GGUF_F32, GGUF_BOOL, GGUF_STRING, GGUF_ARRAY = 4, 5, 6, 7, 8, 9
GGUF_ALIGN = 32
L_EMBD, L_FF, L_HEADS, L_LAYERS, L_CTX = 64, 128, 4, 1, 256
TOK_NORMAL, TOK_UNKNOWN, TOK_CONTROL, TOK_BYTE = 1, 2, 3, 6
CHATML = ("{% for message in messages %}{{'<|im_start|>' + message['role'] + '\\n' + "
          "message['content'] + '<|im_end|>' + '\\n'}}{% endfor %}"
          "{% if add_generation_prompt %}{{ '<|im_start|>assistant\\n' }}{% endif %}")


def llama_vocab():
    tokens = [("<unk>", TOK_UNKNOWN), ("<s>", TOK_CONTROL), ("</s>", TOK_CONTROL)]
    tokens += [("<0x%02X>" % b, TOK_BYTE) for b in range(256)]
    tokens += [("<|im_start|>", TOK_CONTROL), ("<|im_end|>", TOK_CONTROL)]
    pieces = ["\u2581"] + list(RU) + ["\u2581" + a for a in RU] + ["\u2581" + w for w in RU_WORDS]
    pieces += [a + b for a in RU for b in "аеиоуыя"]
    pieces += list("abcdefghijklmnopqrstuvwxyz.,!?")
    tokens += [(p, TOK_NORMAL) for p in pieces]
    return tokens


def _gguf_str(s):
    raw = s.encode("utf-8")
    return struct.pack("<Q", len(raw)) + raw


def _kv(key, vtype, value):
    out = _gguf_str(key) + struct.pack("<I", vtype)
    if vtype == GGUF_U32:
        return out + struct.pack("<I", value)
    if vtype == GGUF_F32:
        return out + struct.pack("<f", value)
    if vtype == GGUF_BOOL:
        return out + struct.pack("<?", value)
    if vtype == GGUF_STRING:
        return out + _gguf_str(value)
    elem, items = value
    out += struct.pack("<IQ", elem, len(items))
    if elem == GGUF_STRING:
        return out + b"".join(_gguf_str(x) for x in items)
    fmt = {GGUF_F32: "f", GGUF_I32: "i"}[elem]
    return out + struct.pack("<%d%s" % (len(items), fmt), *items)


def write_llama(path):
    w = Weights(SEED + 1)
    vocab = llama_vocab()
    n_vocab = len(vocab)
    head_dim = L_EMBD // L_HEADS
    kvs = [
        _kv("general.architecture", GGUF_STRING, "llama"),
        _kv("general.name", GGUF_STRING, "quillory-tiny-random"),
        _kv("general.alignment", GGUF_U32, GGUF_ALIGN),
        _kv("llama.context_length", GGUF_U32, L_CTX),
        _kv("llama.embedding_length", GGUF_U32, L_EMBD),
        _kv("llama.block_count", GGUF_U32, L_LAYERS),
        _kv("llama.feed_forward_length", GGUF_U32, L_FF),
        _kv("llama.attention.head_count", GGUF_U32, L_HEADS),
        _kv("llama.attention.head_count_kv", GGUF_U32, L_HEADS),
        _kv("llama.attention.layer_norm_rms_epsilon", GGUF_F32, 1e-5),
        _kv("llama.rope.dimension_count", GGUF_U32, head_dim),
        _kv("llama.vocab_size", GGUF_U32, n_vocab),
        _kv("tokenizer.ggml.model", GGUF_STRING, "llama"),
        _kv("tokenizer.ggml.tokens", GGUF_ARRAY, (GGUF_STRING, [t for t, _ in vocab])),
        # Longer pieces score higher, so the tokenizer prefers whole words and syllables.
        _kv("tokenizer.ggml.scores", GGUF_ARRAY, (GGUF_F32, [float(len(t)) if k == TOK_NORMAL else 0.0
                                                             for t, k in vocab])),
        _kv("tokenizer.ggml.token_type", GGUF_ARRAY, (GGUF_I32, [k for _, k in vocab])),
        _kv("tokenizer.ggml.bos_token_id", GGUF_U32, 1),
        _kv("tokenizer.ggml.eos_token_id", GGUF_U32, 2),
        _kv("tokenizer.ggml.unknown_token_id", GGUF_U32, 0),
        _kv("tokenizer.ggml.add_bos_token", GGUF_BOOL, True),
        _kv("tokenizer.chat_template", GGUF_STRING, CHATML),
    ]
    e, f = L_EMBD, L_FF
    tensors = [
        ("token_embd.weight", (e, n_vocab), w.f32(e * n_vocab)),
        ("output_norm.weight", (e,), ones_f32(e)),
        ("output.weight", (e, n_vocab), w.f32(e * n_vocab)),
    ]
    for i in range(L_LAYERS):
        p = "blk.%d." % i
        tensors += [
            (p + "attn_norm.weight", (e,), ones_f32(e)),
            (p + "attn_q.weight", (e, e), w.f32(e * e)),
            (p + "attn_k.weight", (e, e), w.f32(e * e)),
            (p + "attn_v.weight", (e, e), w.f32(e * e)),
            (p + "attn_output.weight", (e, e), w.f32(e * e)),
            (p + "ffn_norm.weight", (e,), ones_f32(e)),
            (p + "ffn_gate.weight", (e, f), w.f32(e * f)),
            (p + "ffn_down.weight", (f, e), w.f32(e * f)),
            (p + "ffn_up.weight", (e, f), w.f32(e * f)),
        ]
    out = [b"GGUF", struct.pack("<IQQ", 3, len(tensors), len(kvs))] + kvs
    offset = 0
    for name, dims, data in tensors:
        out.append(_gguf_str(name) + struct.pack("<I", len(dims)) + struct.pack("<%dQ" % len(dims), *dims))
        out.append(struct.pack("<IQ", 0, offset))  # type F32, offset within the data section
        offset += _aligned(len(data))
    head = b"".join(out)
    blob = [head, b"\0" * (_aligned(len(head)) - len(head))]
    for _, _, data in tensors:
        blob += [data, b"\0" * (_aligned(len(data)) - len(data))]
    _write(path, b"".join(blob))


def _aligned(n):
    return (n + GGUF_ALIGN - 1) // GGUF_ALIGN * GGUF_ALIGN


def _write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    out = sys.argv[1]
    write_whisper(os.path.join(out, "tiny.ggml", "ggml-tiny.bin"))
    write_llama(os.path.join(out, "tiny-llama.gguf"))


if __name__ == "__main__":
    main()
