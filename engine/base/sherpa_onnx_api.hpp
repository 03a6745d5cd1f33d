// sherpa_onnx_api.hpp: the part of sherpa-onnx's C interface (release 1.13.4) that the
// transducer recogniser and the speaker diarization call, declared here because the library
// ships without its header. The library (and the ONNX Runtime it loads) lies beside the
// program and is opened at the first recogniser or diarization pipeline built, never from a
// search path or the current folder.
//
// The structures repeat the 1.13.4 header field for field, in its order: the library reads
// them by offset, so one field out of place hands it garbage. Their sizes and the offsets of
// the fields the engine sets are pinned below (x86-64, Linux and Windows alike); the library's
// version is checked at binding, so a different release is refused rather than misread.
// Thread-safe: bound once. Failure: sherpa_onnx_api() throws std::runtime_error naming the
// file and what is wrong with it (and tries again at the next call).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace core::sherpa {

inline constexpr const char* kVersion = "1.13.4";  // the header these declarations follow
#ifdef _WIN32
inline constexpr const char* kLibrary = "sherpa-onnx-c-api.dll";
#else
inline constexpr const char* kLibrary = "libsherpa-onnx-c-api.so";
#endif

// ---- offline recogniser --------------------------------------------------------------------
struct FeatureConfig {
  int32_t sample_rate;
  int32_t feature_dim;
};
struct HomophoneReplacerConfig {
  const char* dict_dir;
  const char* lexicon;
  const char* rule_fsts;
};
struct OfflineTransducerModelConfig {
  const char* encoder;
  const char* decoder;
  const char* joiner;
};
struct OfflineParaformerModelConfig {
  const char* model;
};
struct OfflineNemoEncDecCtcModelConfig {
  const char* model;
};
struct OfflineWhisperModelConfig {
  const char* encoder;
  const char* decoder;
  const char* language;
  const char* task;
  int32_t tail_paddings;
  int32_t enable_token_timestamps;
  int32_t enable_segment_timestamps;
};
struct OfflineCanaryModelConfig {
  const char* encoder;
  const char* decoder;
  const char* src_lang;
  const char* tgt_lang;
  int32_t use_pnc;
};
struct OfflineCohereTranscribeModelConfig {
  const char* encoder;
  const char* decoder;
  const char* language;
  int32_t use_punct;
  int32_t use_itn;
};
struct OfflineFireRedAsrModelConfig {
  const char* encoder;
  const char* decoder;
};
struct OfflineFireRedAsrCtcModelConfig {
  const char* model;
};
struct OfflineMoonshineModelConfig {
  const char* preprocessor;
  const char* encoder;
  const char* uncached_decoder;
  const char* cached_decoder;
  const char* merged_decoder;
};
struct OfflineTdnnModelConfig {
  const char* model;
};
struct OfflineLMConfig {
  const char* model;
  float scale;
};
struct OfflineSenseVoiceModelConfig {
  const char* model;
  const char* language;
  int32_t use_itn;
};
struct OfflineDolphinModelConfig {
  const char* model;
};
struct OfflineZipformerCtcModelConfig {
  const char* model;
};
struct OfflineWenetCtcModelConfig {
  const char* model;
};
struct OfflineOmnilingualAsrCtcModelConfig {
  const char* model;
};
struct OfflineFunASRNanoModelConfig {
  const char* encoder_adaptor;
  const char* llm;
  const char* embedding;
  const char* tokenizer;
  const char* system_prompt;
  const char* user_prompt;
  int32_t max_new_tokens;
  float temperature;
  float top_p;
  int32_t seed;
  const char* language;
  int32_t itn;
  const char* hotwords;
};
struct OfflineQwen3ASRModelConfig {
  const char* conv_frontend;
  const char* encoder;
  const char* decoder;
  const char* tokenizer;
  int32_t max_total_len;
  int32_t max_new_tokens;
  float temperature;
  float top_p;
  int32_t seed;
  const char* hotwords;
};
struct OfflineMedAsrCtcModelConfig {
  const char* model;
};
struct OfflineModelConfig {
  OfflineTransducerModelConfig transducer;
  OfflineParaformerModelConfig paraformer;
  OfflineNemoEncDecCtcModelConfig nemo_ctc;
  OfflineWhisperModelConfig whisper;
  OfflineTdnnModelConfig tdnn;
  const char* tokens;
  int32_t num_threads;
  int32_t debug;
  const char* provider;
  const char* model_type;
  const char* modeling_unit;
  const char* bpe_vocab;
  const char* telespeech_ctc;
  OfflineSenseVoiceModelConfig sense_voice;
  OfflineMoonshineModelConfig moonshine;
  OfflineFireRedAsrModelConfig fire_red_asr;
  OfflineDolphinModelConfig dolphin;
  OfflineZipformerCtcModelConfig zipformer_ctc;
  OfflineCanaryModelConfig canary;
  OfflineWenetCtcModelConfig wenet_ctc;
  OfflineOmnilingualAsrCtcModelConfig omnilingual;
  OfflineMedAsrCtcModelConfig medasr;
  OfflineFunASRNanoModelConfig funasr_nano;
  OfflineFireRedAsrCtcModelConfig fire_red_asr_ctc;
  OfflineQwen3ASRModelConfig qwen3_asr;
  OfflineCohereTranscribeModelConfig cohere_transcribe;
};
struct OfflineRecognizerConfig {
  FeatureConfig feat_config;
  OfflineModelConfig model_config;
  OfflineLMConfig lm_config;
  const char* decoding_method;
  int32_t max_active_paths;
  const char* hotwords_file;
  float hotwords_score;
  const char* rule_fsts;
  const char* rule_fars;
  float blank_penalty;
  HomophoneReplacerConfig hr;
};
struct OfflineRecognizerResult {
  const char* text;
  float* timestamps;
  int32_t count;
  const char* tokens;
  const char* const* tokens_arr;
  const char* json;
  const char* lang;
  const char* emotion;
  const char* event;
  float* durations;
  float* ys_log_probs;
  const float* segment_timestamps;
  const float* segment_durations;
  const char* segment_texts;
  const char* const* segment_texts_arr;
  int32_t segment_count;
};
struct OfflineRecognizer;
struct OfflineStream;

// ---- offline speaker diarization -----------------------------------------------------------
struct OfflineSpeakerSegmentationPyannoteModelConfig {
  const char* model;
};
struct OfflineSpeakerSegmentationModelConfig {
  OfflineSpeakerSegmentationPyannoteModelConfig pyannote;
  int32_t num_threads;
  int32_t debug;
  const char* provider;
};
struct SpeakerEmbeddingExtractorConfig {
  const char* model;
  int32_t num_threads;
  int32_t debug;
  const char* provider;
};
struct FastClusteringConfig {
  int32_t num_clusters;
  float threshold;
};
struct OfflineSpeakerDiarizationConfig {
  OfflineSpeakerSegmentationModelConfig segmentation;
  SpeakerEmbeddingExtractorConfig embedding;
  FastClusteringConfig clustering;
  float min_duration_on;
  float min_duration_off;
};
struct OfflineSpeakerDiarizationSegment {
  float start;
  float end;
  int32_t speaker;
};
struct OfflineSpeakerDiarization;
struct OfflineSpeakerDiarizationResult;

// Sizes and offsets as the 1.13.4 header lays them out (checked against it by compiling both).
static_assert(sizeof(void*) == 8, "the pinned layouts are those of a 64-bit build");
static_assert(sizeof(OfflineModelConfig) == 504);
static_assert(offsetof(OfflineModelConfig, transducer) == 0);
static_assert(offsetof(OfflineModelConfig, tokens) == 96);
static_assert(offsetof(OfflineModelConfig, num_threads) == 104);
static_assert(offsetof(OfflineModelConfig, debug) == 108);
static_assert(offsetof(OfflineModelConfig, provider) == 112);
static_assert(offsetof(OfflineModelConfig, model_type) == 120);
static_assert(sizeof(OfflineRecognizerConfig) == 608);
static_assert(offsetof(OfflineRecognizerConfig, model_config) == 8);
static_assert(offsetof(OfflineRecognizerConfig, decoding_method) == 528);
static_assert(sizeof(OfflineRecognizerResult) == 128);
static_assert(offsetof(OfflineRecognizerResult, text) == 0);
static_assert(sizeof(OfflineSpeakerDiarizationConfig) == 64);
static_assert(offsetof(OfflineSpeakerDiarizationConfig, segmentation) == 0);
static_assert(offsetof(OfflineSpeakerDiarizationConfig, embedding) == 24);
static_assert(offsetof(OfflineSpeakerDiarizationConfig, clustering) == 48);
static_assert(offsetof(FastClusteringConfig, num_clusters) == 0);
static_assert(offsetof(FastClusteringConfig, threshold) == 4);
static_assert(offsetof(OfflineSpeakerDiarizationConfig, min_duration_on) == 56);
static_assert(offsetof(OfflineSpeakerDiarizationConfig, min_duration_off) == 60);
static_assert(sizeof(OfflineSpeakerDiarizationSegment) == 12);

// Every function the engine calls, with its 1.13.4 signature.
extern "C" {
using GetVersionStrFn = const char* (*)();
using CreateOfflineRecognizerFn = const OfflineRecognizer* (*)(const OfflineRecognizerConfig*);
using DestroyOfflineRecognizerFn = void (*)(const OfflineRecognizer*);
using CreateOfflineStreamFn = const OfflineStream* (*)(const OfflineRecognizer*);
using DestroyOfflineStreamFn = void (*)(const OfflineStream*);
using AcceptWaveformOfflineFn = void (*)(const OfflineStream*, int32_t sample_rate, const float* samples, int32_t n);
using DecodeOfflineStreamFn = void (*)(const OfflineRecognizer*, const OfflineStream*);
using GetOfflineStreamResultFn = const OfflineRecognizerResult* (*)(const OfflineStream*);
using DestroyOfflineRecognizerResultFn = void (*)(const OfflineRecognizerResult*);
using CreateOfflineSpeakerDiarizationFn = const OfflineSpeakerDiarization* (*)(const OfflineSpeakerDiarizationConfig*);
using DestroyOfflineSpeakerDiarizationFn = void (*)(const OfflineSpeakerDiarization*);
using OfflineSpeakerDiarizationGetSampleRateFn = int32_t (*)(const OfflineSpeakerDiarization*);
using OfflineSpeakerDiarizationProcessFn = const OfflineSpeakerDiarizationResult* (*)(const OfflineSpeakerDiarization*,
                                                                                      const float* samples, int32_t n);
using OfflineSpeakerDiarizationResultGetNumSegmentsFn = int32_t (*)(const OfflineSpeakerDiarizationResult*);
using OfflineSpeakerDiarizationResultSortByStartTimeFn =
    const OfflineSpeakerDiarizationSegment* (*)(const OfflineSpeakerDiarizationResult*);
using OfflineSpeakerDiarizationDestroySegmentFn = void (*)(const OfflineSpeakerDiarizationSegment*);
using OfflineSpeakerDiarizationDestroyResultFn = void (*)(const OfflineSpeakerDiarizationResult*);
}

// The table's members, each with the library's name less its "SherpaOnnx" prefix.
#define QUILLORY_SHERPA_FUNCTIONS(X)                                                                         \
  X(GetVersionStr) X(CreateOfflineRecognizer) X(DestroyOfflineRecognizer) X(CreateOfflineStream)           \
  X(DestroyOfflineStream) X(AcceptWaveformOffline) X(DecodeOfflineStream) X(GetOfflineStreamResult)        \
  X(DestroyOfflineRecognizerResult) X(CreateOfflineSpeakerDiarization) X(DestroyOfflineSpeakerDiarization) \
  X(OfflineSpeakerDiarizationGetSampleRate) X(OfflineSpeakerDiarizationProcess)                            \
  X(OfflineSpeakerDiarizationResultGetNumSegments) X(OfflineSpeakerDiarizationResultSortByStartTime)       \
  X(OfflineSpeakerDiarizationDestroySegment) X(OfflineSpeakerDiarizationDestroyResult)

struct Api {
#define QUILLORY_SHERPA_MEMBER(name) name##Fn name = nullptr;
  QUILLORY_SHERPA_FUNCTIONS(QUILLORY_SHERPA_MEMBER)
#undef QUILLORY_SHERPA_MEMBER
};

/// The process-wide table, bound from the library beside the program on first use.
const Api& api();
/// Where the library belongs: beside the program (see module_file); nullopt when the
/// program's own path cannot be read. Opens nothing.
std::optional<std::filesystem::path> library_file();
/// Whether the library file is there to be bound (it is not opened).
bool library_present();

namespace detail {
/// Binds a table from `file`, checking the library's version. Throws std::runtime_error
/// naming the file: it cannot be loaded, lacks functions, or is another release.
Api bind(const std::string& file);
}  // namespace detail

}  // namespace core::sherpa
