#!/usr/bin/python3
"""Tiny ONNX models for sherpa-onnx, built by hand so that their answers are known.

  sherpa_models.py OUT_DIR

writes
  OUT_DIR/transducer.sherpa/  encoder.onnx, decoder.onnx, joiner.onnx, tokens.txt: an offline
                              transducer (the library's "zipformer" kind) whose greedy search
                              reads TEXT from 10 s of any sound, word k at WORD_AT_S[k] (so a
                              shorter recording reads the first words), and nothing from
                              silence;
  OUT_DIR/diar/               segmentation.onnx (pyannote kind) and embedding.onnx (wespeaker
                              kind): voice A is a 250 Hz tone, voice B a 1000 Hz tone;
  OUT_DIR/two-voices.wav      16 kHz mono: voice A for the first 5 s, voice B for the next 5 s,
                              so the library's diarization gives speaker A then speaker B with
                              the change at 5 s.

The inputs, outputs and metadata are the ones sherpa-onnx 1.13.4 reads: its transducer takes the
encoder's two inputs (80-bin fbank frames and their count) and outputs by position, the decoder's
"vocab_size" and "context_size" and the encoder's "model_type"; its pyannote segmentation reads
"sample_rate", "window_size", "receptive_field_size", "receptive_field_shift", "num_speakers",
"powerset_max_classes" and "num_classes"; its embedding extractor "output_dim", "sample_rate",
"normalize_samples", "language" and "framework". Needs Debian's python3-onnx (and numpy), which
serve /usr/bin/python3. Every run writes the same bytes.
"""

import math
import os
import sys
import wave

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

# What the transducer reads, one token per word: "▁" starts a word (the library turns it into
# a space).
TEXT = "проверка связи раз два"
TOKENS = ["<blk>"] + ["▁" + w for w in TEXT.split()]
WORD_AT_S = [0.48, 3.0, 5.48, 8.0]     # when each word is read, in every 10 s of sound
PERIOD_S = 10.0

RATE = 16000
TONE_A_HZ, TONE_B_HZ = 250.0, 1000.0   # 5 and 20 whole periods in one 20 ms frame
FRAME = 320                            # samples per segmentation frame (20 ms)
WINDOW = 2 * RATE                      # the segmentation model's window: 2 s
VOICE_S = 5.0                          # each voice speaks this long
OPSET = 17


def save(model, path):
    model.opset_import[0].version = OPSET
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, path)


def with_metadata(model, **meta):
    for k, v in meta.items():
        entry = model.metadata_props.add()
        entry.key, entry.value = k, str(v)
    return model


def const(name, array):
    return numpy_helper.from_array(np.asarray(array), name)


# ---- transducer ---------------------------------------------------------------------------

def encoder():
    # Sound where the loudest of the 80 bins is above -5: the library pads with log(1e-10) ≈ -23,
    # and an all-zero frame reads log(FLT_EPSILON) ≈ -15.9 in every bin. The output keeps every
    # fourth frame (40 ms, the frame step the library assumes for its time stamps) and opens only
    # at one frame per word, repeating every 10 s, so word k of TEXT is read at WORD_AT_S[k]
    # (when there is sound there) and nothing is read from silence.
    every = int(round(PERIOD_S / 0.04))
    at = np.array([[int(round(t / 0.04)) for t in WORD_AT_S]], dtype=np.int64)
    nodes = [
        helper.make_node("ReduceMax", ["x"], ["m"], axes=[2], keepdims=1),
        helper.make_node("Add", ["m", "offset"], ["shifted"]),
        helper.make_node("Mul", ["shifted", "steep"], ["scaled"]),
        helper.make_node("Sigmoid", ["scaled"], ["sound"]),                       # (N, T, 1)
        helper.make_node("Slice", ["sound", "zero_i", "big_i", "axis1", "four"], ["sub"]),  # (N, T', 1)
        helper.make_node("Shape", ["sub"], ["sub_shape"]),
        helper.make_node("Gather", ["sub_shape", "one_i"], ["frames"], axis=0),    # T'
        helper.make_node("Range", ["zero_s", "frames", "one_s"], ["index"]),      # (T',)
        helper.make_node("Mod", ["index", "every"], ["phase"]),
        helper.make_node("Unsqueeze", ["phase", "axis1"], ["phase_col"]),          # (T', 1)
        helper.make_node("Equal", ["phase_col", "at"], ["hits"]),                 # (T', words)
        helper.make_node("Cast", ["hits"], ["hits_f"], to=TensorProto.FLOAT),
        helper.make_node("ReduceSum", ["hits_f", "axis1"], ["open"], keepdims=1),  # (T', 1)
        helper.make_node("Unsqueeze", ["open", "axis0"], ["open3"]),               # (1, T', 1)
        helper.make_node("Mul", ["sub", "open3"], ["encoder_out"]),
        helper.make_node("Add", ["x_lens", "three"], ["lens3"]),
        helper.make_node("Div", ["lens3", "four"], ["encoder_out_lens"]),
    ]
    graph = helper.make_graph(
        nodes, "encoder",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["N", "T", 80]),
         helper.make_tensor_value_info("x_lens", TensorProto.INT64, ["N"])],
        [helper.make_tensor_value_info("encoder_out", TensorProto.FLOAT, ["N", "T4", 1]),
         helper.make_tensor_value_info("encoder_out_lens", TensorProto.INT64, ["N"])],
        [const("offset", np.float32(5.0)), const("steep", np.float32(2.0)),
         const("zero_i", np.array([0], dtype=np.int64)), const("big_i", np.array([2**62], dtype=np.int64)),
         const("axis1", np.array([1], dtype=np.int64)), const("axis0", np.array([0], dtype=np.int64)),
         const("four", np.array([4], dtype=np.int64)), const("three", np.array([3], dtype=np.int64)),
         const("one_i", np.array(1, dtype=np.int64)), const("zero_s", np.array(0, dtype=np.int64)),
         const("one_s", np.array(1, dtype=np.int64)), const("every", np.array(every, dtype=np.int64)),
         const("at", at)])
    return with_metadata(helper.make_model(graph), model_type="zipformer", version=1)


def decoder():
    # The decoder's output after token k points at the token that follows k in TEXT (after the
    # blank start: the first; after the last: the blank), so greedy search walks TEXT once.
    v = len(TOKENS)
    table = np.zeros((v, v), dtype=np.float32)
    for k in range(v):
        table[k, (k + 1) % v] = 1.0
    nodes = [
        helper.make_node("Gather", ["table", "y"], ["picked"], axis=0),   # (N, 1, V)
        helper.make_node("Squeeze", ["picked", "axis1"], ["decoder_out"]),
    ]
    graph = helper.make_graph(
        nodes, "decoder",
        [helper.make_tensor_value_info("y", TensorProto.INT64, ["N", 1])],
        [helper.make_tensor_value_info("decoder_out", TensorProto.FLOAT, ["N", v])],
        [const("table", table), const("axis1", np.array([1], dtype=np.int64))])
    return with_metadata(helper.make_model(graph), vocab_size=v, context_size=1)


def joiner():
    # logit = 20 * (sound * next_token + (1 - sound) * blank)
    v = len(TOKENS)
    blank = np.zeros((1, v), dtype=np.float32)
    blank[0, 0] = 1.0
    nodes = [
        helper.make_node("Mul", ["encoder_out", "decoder_out"], ["speech"]),
        helper.make_node("Sub", ["one", "encoder_out"], ["quiet"]),
        helper.make_node("Mul", ["quiet", "blank"], ["rest"]),
        helper.make_node("Add", ["speech", "rest"], ["both"]),
        helper.make_node("Mul", ["both", "gain"], ["logit"]),
    ]
    graph = helper.make_graph(
        nodes, "joiner",
        [helper.make_tensor_value_info("encoder_out", TensorProto.FLOAT, ["N", 1]),
         helper.make_tensor_value_info("decoder_out", TensorProto.FLOAT, ["N", v])],
        [helper.make_tensor_value_info("logit", TensorProto.FLOAT, ["N", v])],
        [const("one", np.float32(1.0)), const("blank", blank), const("gain", np.float32(20.0))])
    return helper.make_model(graph)


# ---- diarization --------------------------------------------------------------------------

def segmentation():
    # Per 20 ms frame, the energy at each voice's tone (a sine and a cosine filter of one frame,
    # squared and summed); the powerset classes are (nobody, local speaker 0, local speaker 1),
    # so a frame goes to the voice whose tone is louder, or to nobody below a fixed level.
    t = np.arange(FRAME, dtype=np.float64) / RATE
    filters = np.stack([np.sin(2 * math.pi * TONE_A_HZ * t), np.cos(2 * math.pi * TONE_A_HZ * t),
                        np.sin(2 * math.pi * TONE_B_HZ * t), np.cos(2 * math.pi * TONE_B_HZ * t)])
    filters = filters.reshape(4, 1, FRAME).astype(np.float32)
    pairs = np.array([[1, 1, 0, 0], [0, 0, 1, 1]], dtype=np.float32).reshape(2, 4, 1)
    nodes = [
        helper.make_node("Conv", ["x", "filters"], ["parts"], strides=[FRAME]),    # (1, 4, F)
        helper.make_node("Mul", ["parts", "parts"], ["power"]),
        helper.make_node("Conv", ["power", "pairs"], ["energy"]),                  # (1, 2, F)
        helper.make_node("Add", ["energy", "floor"], ["floored"]),
        helper.make_node("Log", ["floored"], ["voices"]),
        helper.make_node("ReduceSum", ["voices", "axis1"], ["sum"], keepdims=1),  # (1, 1, F)
        helper.make_node("Mul", ["sum", "zero"], ["zeros"]),
        helper.make_node("Add", ["zeros", "level"], ["nobody"]),
        helper.make_node("Concat", ["nobody", "voices"], ["classes"], axis=1),     # (1, 3, F)
        helper.make_node("Transpose", ["classes"], ["y"], perm=[0, 2, 1]),
    ]
    graph = helper.make_graph(
        nodes, "segmentation",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 1, WINDOW])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, WINDOW // FRAME, 3])],
        [const("filters", filters), const("pairs", pairs), const("floor", np.float32(1e-6)),
         const("axis1", np.array([1], dtype=np.int64)), const("zero", np.float32(0.0)),
         const("level", np.float32(2.0))])
    return with_metadata(helper.make_model(graph), sample_rate=RATE, window_size=WINDOW,
                         receptive_field_size=FRAME, receptive_field_shift=FRAME, num_speakers=2,
                         powerset_max_classes=1, num_classes=3)


def mel_centres(bins=80, low=20.0, high=RATE / 2 - 400.0):
    mel = lambda f: 1127.0 * math.log(1.0 + f / 700.0)
    lo, hi = mel(low), mel(high)
    step = (hi - lo) / (bins + 1)
    return [700.0 * (math.exp((lo + (i + 1) * step) / 1127.0) - 1.0) for i in range(bins)]


def embedding():
    # The mean fbank frame, read in two bands (around each voice's tone), then a softmax: voice
    # A comes out near (1, 0), voice B near (0, 1), far apart in cosine distance.
    centres = mel_centres()
    bands = np.zeros((80, 2), dtype=np.float32)
    for i, c in enumerate(centres):
        if 150.0 <= c <= 400.0:
            bands[i, 0] = 1.0
        if 700.0 <= c <= 1400.0:
            bands[i, 1] = 1.0
    bands /= bands.sum(axis=0, keepdims=True)
    nodes = [
        helper.make_node("ReduceMean", ["x"], ["mean"], axes=[1], keepdims=0),   # (1, 80)
        helper.make_node("MatMul", ["mean", "bands"], ["levels"]),               # (1, 2)
        helper.make_node("Softmax", ["levels"], ["embedding"], axis=1),
    ]
    graph = helper.make_graph(
        nodes, "embedding",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, "T", 80])],
        [helper.make_tensor_value_info("embedding", TensorProto.FLOAT, [1, 2])],
        [const("bands", bands)])
    return with_metadata(helper.make_model(graph), output_dim=2, sample_rate=RATE, normalize_samples=1,
                         language="any", framework="wespeaker")


def two_voices():
    # Each voice swells and fades a little (4 Hz), never to silence.
    n = int(VOICE_S * RATE)
    t = np.arange(n) / RATE
    swell = 0.6 + 0.4 * np.sin(2 * math.pi * 4.0 * t)
    a = 0.3 * swell * np.sin(2 * math.pi * TONE_A_HZ * t)
    b = 0.3 * swell * np.sin(2 * math.pi * TONE_B_HZ * t)
    return np.concatenate([a, b])


def write_wav(path, samples):
    pcm = np.clip(np.round(samples * 32767.0), -32768, 32767).astype("<i2")
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(pcm.tobytes())


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: sherpa_models.py OUT_DIR")
    out = sys.argv[1]
    asr = os.path.join(out, "transducer.sherpa")
    diar = os.path.join(out, "diar")
    os.makedirs(asr, exist_ok=True)
    os.makedirs(diar, exist_ok=True)
    save(encoder(), os.path.join(asr, "encoder.onnx"))
    save(decoder(), os.path.join(asr, "decoder.onnx"))
    save(joiner(), os.path.join(asr, "joiner.onnx"))
    with open(os.path.join(asr, "tokens.txt"), "w", encoding="utf-8") as f:
        f.writelines(f"{tok} {i}\n" for i, tok in enumerate(TOKENS))
    save(segmentation(), os.path.join(diar, "segmentation.onnx"))
    save(embedding(), os.path.join(diar, "embedding.onnx"))
    write_wav(os.path.join(out, "two-voices.wav"), two_voices())


if __name__ == "__main__":
    main()
