// config.hpp: the engine's configuration, one record per section of the TOML file.
//
// Every section record is a plain aggregate whose default member values are the
// configuration's defaults; build one with designated initializers to set a subset
// (`HotkeysCfg{.handsfree = false}`). Each record also offers its ordered field list and
// reading/writing one field by key name at run time (the loader and the window bridge's
// settings command use this). `Config` owns the 24 records and the path it was read from.
//
// Loading (Config::load) picks exactly one file from the search order, reads it as strict
// UTF-8 TOML and repairs invalid values with a warning (Config::validate); configuration
// problems never throw, except an explicit path that names no file.
//
// Threading: the records carry no lock. The running engine's configuration is shared
// between threads only as immutable snapshots (live_config.hpp).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/foundation/audio_format.hpp"

namespace core {

using StringList = std::vector<std::string>;

// The kinds of value a configuration key can hold.
enum class FieldType { Bool, Int, Float, String, StringList };

// One key's value as read or written by name. Integers travel as 64 bits so that a value
// out of a field's range can be reported instead of silently cut.
using FieldValue = std::variant<bool, std::int64_t, double, std::string, StringList>;

// Addresses on the maker's server and the cloud provider (defaults of several keys).
inline constexpr std::string_view kMakerServer = "https://quillory.app";
inline constexpr std::string_view kCloudProvider = "https://api.neuraldeep.ru";

// The files searched, in this order, in the installation folder (or the working folder).
inline constexpr std::string_view kLocalConfigName = "config.local.toml";
inline constexpr std::string_view kReferenceConfigName = "config.toml";
inline constexpr std::string_view CONFIG_CANDIDATES[] = {kLocalConfigName, kReferenceConfigName};

// A bad section or key name, or a value of the wrong kind, given to set_field.
class ConfigKeyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An explicit configuration path that names no file: "Конфиг не найден: <path>".
class ConfigNotFound : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace detail {
inline std::string maker_url(std::string_view path) { return std::string(kMakerServer) + std::string(path); }
}  // namespace detail

struct AudioCfg {
  std::string device;  // empty = system default; digits = device index; else a device name
  int samplerate = kSampleRate;  // the stream's rate; its audio is converted to kSampleRate
  int channels = 1;
};

struct AsrCfg {
  /// The recognition backends `backend` may name besides "auto"; the recogniser has each.
  static constexpr std::array<std::string_view, 3> kBackends{"faster_whisper", "whisper_cpp", "sherpa"};

  std::string model = "large-v3-turbo";
  std::string backend = "auto";
  std::string model_format = "auto";
  std::string device = "cuda";
  std::string compute_type = "float16";
  int n_threads = 0;
  std::string sherpa_provider = "auto";
  std::string sherpa_model_type;
  std::string sherpa_model = "parakeet-tdt-0.6b-v3";
  std::string language = "ru";
  bool vad_filter = true;
  int beam_size = 5;
  std::string initial_prompt = "SEO, GEO, SERP, NavBoost, contentEffort, QBST, entity anchor, Claim+Source";
  bool condition_on_previous_text = false;
  bool suppress_hallucinations = true;
  StringList hallucination_phrases;
  bool context_carry = false;
  int context_carry_chars = 240;
  double context_carry_ttl_s = 300.0;
  std::string download_root;
  std::string model_mirror_url = detail::maker_url("/models.json");
};

struct HotkeysCfg {
  std::string push_to_talk = "caps lock";
  std::string push_to_talk_mac = "right_option";
  std::string cancel = "esc";
  bool suppress_capslock = true;
  bool handsfree = true;
  int tap_threshold_ms = 350;
  int double_tap_window_ms = 400;
  bool tap_toggles_caps = true;
  std::string paste_last = "alt+shift+z";
  std::string paste_raw = "alt+shift+x";
};

struct InsertCfg {
  std::string method = "clipboard";
  bool restore_clipboard = true;
  int paste_delay_ms = 200;
  bool focus_return = true;
  bool send_enter = false;
  int send_enter_delay_ms = 120;
};

struct FeedbackCfg {
  bool sounds = true;
  std::string report_url = detail::maker_url("/feedback");
};

struct StorageCfg {
  std::string history_path;  // empty = history.jsonl in the data folder
  bool keep_audio = false;
};

struct LoggingCfg {
  std::string level = "INFO";
  bool latency = true;
  bool to_file = true;
};

struct CleanupCfg {
  /// The cleaning modes, in the order of core::CleanupMode.
  static constexpr std::array<std::string_view, 4> kModes{"raw", "baseline", "minimal", "normal"};

  std::string mode = "baseline";
  bool enabled = true;
  double timeout_s = 8.0;
  bool format = true;
  bool voice_paragraphs = true;
  bool enumerations = true;
  bool collapse_repeats = true;
  bool voice_punctuation = false;
  double min_retained = 0.5;
};

struct LlmCfg {
  std::string backend = "ollama";
  std::string host = "http://127.0.0.1:11434";
  std::string model = "qwen2.5:7b-instruct-q4_K_M";
  std::string keep_alive = "30m";
  int num_ctx = 4096;
  double temperature = 0.2;
  bool warm_on_start = true;
  std::string model_path;
  int n_gpu_layers = -1;
  std::string model_id;
  std::string llm_mirror_url = detail::maker_url("/llm_models.json");
};

struct GlossaryCfg {
  bool enabled = true;
  std::string path;
  int fuzzy_threshold = 88;
  int max_window = 3;
  bool smart_learning = false;
};

struct FillersCfg {
  bool enabled = false;
};

struct TransformsCfg {
  bool enabled = false;
};

struct SnippetsCfg {
  bool enabled = true;
  int fuzzy_threshold = 0;
};

struct AppProfilesCfg {
  bool enabled = false;
};

struct OverlayCfg {
  /// The overlay backends `backend` (and --overlay-backend) may name.
  static constexpr std::array<std::string_view, 3> kBackends{"tk", "ipc", "none"};

  bool enabled = true;
  std::string corner = "br";
  std::string backend = "tk";
  bool hide_labels = false;
  int ipc_port = 8765;
  std::string ipc_token;  // a secret: never logged
};

struct CloudCfg {
  bool enabled = true;
  bool strict_local = false;
  std::string host = std::string(kCloudProvider) + "/v1";
  std::string model = "gpt-oss-120b";
  std::string api_key_env = "NEURALDEEP_API_KEY";
  double timeout_s = 20.0;
  double temperature = 0.3;
};

struct CommandCfg {
  bool enabled = true;
  std::string modifier = "alt";
  int max_selection_chars = 8000;
};

struct UpdateCfg {
  bool enabled = true;
  std::string manifest_url = detail::maker_url("/version.json");
  bool check_on_start = true;
};

struct RuntimeCfg {
  bool enabled = true;
  std::string manifest_url = detail::maker_url("/runtime.json");
};

struct UiCfg {
  std::string theme = "system";
  int typing_wpm = 40;
};

struct EvalCfg {
  bool enabled = false;
  std::string report_url = detail::maker_url("/eval");
  std::string machine;
  bool shadow = true;
  StringList shadow_models = {"gigaam-v3-e2e-rnnt", "nemo-parakeet-tdt-0.6b-v3"};
  double throttle_s = 0.0;
};

struct ContributeCfg {
  bool enabled = false;
  std::string report_url = detail::maker_url("/glossary");
  std::string domain;
  double throttle_s = 0.0;
};

struct StudioCfg {
  int max_line_chars = 42;
  int max_lines = 2;
  double max_cue_duration_s = 6.0;
  std::string default_format = "srt";
  bool word_timestamps = true;
  std::string language;
  bool vad_filter = false;
  bool diarize = false;
  std::string diar_segmentation_model;
  std::string diar_embedding_model;
  int diar_num_speakers = 0;
  double diar_cluster_threshold = 0.7;
  int diar_max_speakers = 0;
  double diar_min_speaker_share = 0.02;
  std::string diar_mirror_url = detail::maker_url("/diar_models.json");
  std::string ytdlp_mirror_url = detail::maker_url("/ytdlp.json");
  int summary_max_chunk_chars = 6000;
  double summary_timeout_s = 60.0;
  double summary_temperature = 0.3;
};

struct AnalyticsCfg {
  bool enabled = false;
  std::string report_url = detail::maker_url("/usage");
};

// Field access by key name, for any section record above.
//
// field_names<R>() lists the keys in declaration order. get_field returns none for an
// unknown key. set_field throws ConfigKeyError for an unknown key or a value that the
// field cannot hold (an integer is accepted by a float field; an integer out of a 32-bit
// field's range is refused).
template <class R> const std::vector<std::string>& field_names();
template <class R> std::optional<FieldType> field_type(std::string_view key);
template <class R> std::optional<FieldValue> get_field(const R& rec, std::string_view key);
template <class R> void set_field(R& rec, std::string_view key, const FieldValue& value);

struct Config {
  AudioCfg audio;
  AsrCfg asr;
  HotkeysCfg hotkeys;
  InsertCfg insert;
  FeedbackCfg feedback;
  StorageCfg storage;
  LoggingCfg logging;
  CleanupCfg cleanup;
  LlmCfg llm;
  GlossaryCfg glossary;
  FillersCfg fillers;
  TransformsCfg transforms;
  SnippetsCfg snippets;
  AppProfilesCfg app_profiles;
  OverlayCfg overlay;
  CloudCfg cloud;
  CommandCfg command;
  UpdateCfg update;
  RuntimeCfg runtime;
  UiCfg ui;
  EvalCfg eval;
  ContributeCfg contribute;
  StudioCfg studio;
  AnalyticsCfg analytics;
  std::optional<std::string> source_path;  // the file read, as given; none = defaults

  /// A configuration of defaults alone (not validated: every default is valid).
  static Config defaults();

  /// Reads the configuration once. With `path`, that file is read and must exist
  /// (ConfigNotFound otherwise); without it,
  /// the first existing file of: user_config_dir/config.local.toml, then
  /// search_dir (or the working folder)/config.local.toml and config.toml. Any other
  /// problem (unreadable file, bad UTF-8, bad TOML, bad values) logs a warning and falls
  /// back to defaults, whole or per key. Never throws otherwise.
  static Config load(const std::optional<std::filesystem::path>& path = std::nullopt,
                     const std::optional<std::filesystem::path>& search_dir = std::nullopt,
                     const std::optional<std::filesystem::path>& user_config_dir = std::nullopt);

  /// Copies install_dir/config.local.toml into user_config_dir once (when the source
  /// exists and the destination does not). Returns true when it copied; never throws.
  static bool migrate_local(const std::filesystem::path& install_dir,
                            const std::filesystem::path& user_config_dir);

  /// Repairs invalid values in place, one warning per repair.
  void validate();

  /// The 24 section names in record order.
  static const std::vector<std::string>& section_names();
  /// The keys of one section, or none for an unknown section.
  static const std::vector<std::string>* field_names(std::string_view section);
  static std::optional<FieldType> field_type(std::string_view section, std::string_view key);

  /// One key by section and key name; none when either is unknown.
  std::optional<FieldValue> get(std::string_view section, std::string_view key) const;
  /// Sets one key; throws ConfigKeyError (Russian text) for an unknown name or a value
  /// of the wrong kind.
  void set(std::string_view section, std::string_view key, const FieldValue& value);

  /// The same in JSON form, for the window bridge. set_json accepts JSON booleans,
  /// numbers, strings and arrays of strings matching the key's kind.
  std::optional<nlohmann::ordered_json> get_json(std::string_view section, std::string_view key) const;
  void set_json(std::string_view section, std::string_view key, const nlohmann::ordered_json& value);
};

/// Text of a FieldValue's kind for messages ("bool", "int", "float", "str", "list").
std::string_view field_value_kind(const FieldValue& value);

nlohmann::ordered_json field_value_to_json(const FieldValue& value);

}  // namespace core
