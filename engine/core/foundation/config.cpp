// config.cpp: section tables, field access by name, loading, validation and migration.
#include "core/foundation/config.hpp"

#include "core/foundation/detail/config_toml.hpp"
#include "base/fsutil.hpp"
#include "base/log.hpp"
#include "core/foundation/logsetup.hpp"
#include "base/text.hpp"
#include "base/u8path.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <iostream>
#include <limits>
#include <span>
#include <sstream>
#include <system_error>
#include <tuple>

namespace core {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// ---------------------------------------------------------------------------------------
// Field tables: one entry per key, in declaration order, pointing at the record member.

template <class R>
struct Field {
  std::string_view name;
  // The position of an alternative is its type number: bool 0, int 1, double 2, string 3, list 4.
  // A new kind of member has to be added here and in FieldType at the same place, and then in
  // _convert and _type_label.
  std::variant<bool R::*, int R::*, double R::*, std::string R::*, StringList R::*> member;
};

// The general template has no body, so a record without its own specialisation breaks the build
// instead of passing as one with no keys.
template <class R> const std::vector<Field<R>>& _table();

// The table is built on the first call and lives until the program ends, so pointers to its
// entries stay valid. An entry here is what makes a member listed, readable, settable and loadable
// by name; any limit on its value is a separate rule in Config::validate.
template <> const std::vector<Field<AudioCfg>>& _table<AudioCfg>() {
  static const std::vector<Field<AudioCfg>> t{
      {"device", &AudioCfg::device},
      {"samplerate", &AudioCfg::samplerate},
      {"channels", &AudioCfg::channels},
  };
  return t;
}

// Of these keys validate repairs backend, model_format, compute_type, n_threads and
// sherpa_provider. The others keep whatever value of the right kind they are given.
template <> const std::vector<Field<AsrCfg>>& _table<AsrCfg>() {
  static const std::vector<Field<AsrCfg>> t{
      {"model", &AsrCfg::model},
      {"backend", &AsrCfg::backend},
      {"model_format", &AsrCfg::model_format},
      {"device", &AsrCfg::device},
      {"compute_type", &AsrCfg::compute_type},
      {"n_threads", &AsrCfg::n_threads},
      {"sherpa_provider", &AsrCfg::sherpa_provider},
      {"sherpa_model_type", &AsrCfg::sherpa_model_type},
      {"sherpa_model", &AsrCfg::sherpa_model},
      {"language", &AsrCfg::language},
      {"vad_filter", &AsrCfg::vad_filter},
      {"beam_size", &AsrCfg::beam_size},
      {"initial_prompt", &AsrCfg::initial_prompt},
      {"condition_on_previous_text", &AsrCfg::condition_on_previous_text},
      {"suppress_hallucinations", &AsrCfg::suppress_hallucinations},
      {"hallucination_phrases", &AsrCfg::hallucination_phrases},
      {"context_carry", &AsrCfg::context_carry},
      {"context_carry_chars", &AsrCfg::context_carry_chars},
      {"context_carry_ttl_s", &AsrCfg::context_carry_ttl_s},
      {"download_root", &AsrCfg::download_root},
      {"model_mirror_url", &AsrCfg::model_mirror_url},
  };
  return t;
}

// The two millisecond keys are clamped to their ranges by validate; the remaining entries are
// checked for their kind alone.
template <> const std::vector<Field<HotkeysCfg>>& _table<HotkeysCfg>() {
  static const std::vector<Field<HotkeysCfg>> t{
      {"push_to_talk", &HotkeysCfg::push_to_talk},
      {"push_to_talk_mac", &HotkeysCfg::push_to_talk_mac},
      {"cancel", &HotkeysCfg::cancel},
      {"suppress_capslock", &HotkeysCfg::suppress_capslock},
      {"handsfree", &HotkeysCfg::handsfree},
      {"tap_threshold_ms", &HotkeysCfg::tap_threshold_ms},
      {"double_tap_window_ms", &HotkeysCfg::double_tap_window_ms},
      {"tap_toggles_caps", &HotkeysCfg::tap_toggles_caps},
      {"paste_last", &HotkeysCfg::paste_last},
      {"paste_raw", &HotkeysCfg::paste_raw},
  };
  return t;
}

// validate restricts method to two names and clamps paste_delay_ms.
template <> const std::vector<Field<InsertCfg>>& _table<InsertCfg>() {
  static const std::vector<Field<InsertCfg>> t{
      {"method", &InsertCfg::method},
      {"restore_clipboard", &InsertCfg::restore_clipboard},
      {"paste_delay_ms", &InsertCfg::paste_delay_ms},
      {"focus_return", &InsertCfg::focus_return},
      {"send_enter", &InsertCfg::send_enter},
      {"send_enter_delay_ms", &InsertCfg::send_enter_delay_ms},
  };
  return t;
}

template <> const std::vector<Field<FeedbackCfg>>& _table<FeedbackCfg>() {
  static const std::vector<Field<FeedbackCfg>> t{
      {"sounds", &FeedbackCfg::sounds},
      {"report_url", &FeedbackCfg::report_url},
  };
  return t;
}

template <> const std::vector<Field<StorageCfg>>& _table<StorageCfg>() {
  static const std::vector<Field<StorageCfg>> t{
      {"history_path", &StorageCfg::history_path},
      {"keep_audio", &StorageCfg::keep_audio},
  };
  return t;
}

template <> const std::vector<Field<LoggingCfg>>& _table<LoggingCfg>() {
  static const std::vector<Field<LoggingCfg>> t{
      {"level", &LoggingCfg::level},
      {"latency", &LoggingCfg::latency},
      {"to_file", &LoggingCfg::to_file},
  };
  return t;
}

// mode is the one key here with a list of allowed names, checked in validate.
template <> const std::vector<Field<CleanupCfg>>& _table<CleanupCfg>() {
  static const std::vector<Field<CleanupCfg>> t{
      {"mode", &CleanupCfg::mode},
      {"enabled", &CleanupCfg::enabled},
      {"timeout_s", &CleanupCfg::timeout_s},
      {"format", &CleanupCfg::format},
      {"voice_paragraphs", &CleanupCfg::voice_paragraphs},
      {"enumerations", &CleanupCfg::enumerations},
      {"collapse_repeats", &CleanupCfg::collapse_repeats},
      {"voice_punctuation", &CleanupCfg::voice_punctuation},
      {"min_retained", &CleanupCfg::min_retained},
  };
  return t;
}

template <> const std::vector<Field<LlmCfg>>& _table<LlmCfg>() {
  static const std::vector<Field<LlmCfg>> t{
      {"backend", &LlmCfg::backend},
      {"host", &LlmCfg::host},
      {"model", &LlmCfg::model},
      {"keep_alive", &LlmCfg::keep_alive},
      {"num_ctx", &LlmCfg::num_ctx},
      {"temperature", &LlmCfg::temperature},
      {"warm_on_start", &LlmCfg::warm_on_start},
      {"model_path", &LlmCfg::model_path},
      {"n_gpu_layers", &LlmCfg::n_gpu_layers},
      {"model_id", &LlmCfg::model_id},
      {"llm_mirror_url", &LlmCfg::llm_mirror_url},
  };
  return t;
}

template <> const std::vector<Field<GlossaryCfg>>& _table<GlossaryCfg>() {
  static const std::vector<Field<GlossaryCfg>> t{
      {"enabled", &GlossaryCfg::enabled},
      {"path", &GlossaryCfg::path},
      {"fuzzy_threshold", &GlossaryCfg::fuzzy_threshold},
      {"max_window", &GlossaryCfg::max_window},
      {"smart_learning", &GlossaryCfg::smart_learning},
  };
  return t;
}

template <> const std::vector<Field<FillersCfg>>& _table<FillersCfg>() {
  static const std::vector<Field<FillersCfg>> t{
      {"enabled", &FillersCfg::enabled},
  };
  return t;
}

template <> const std::vector<Field<TransformsCfg>>& _table<TransformsCfg>() {
  static const std::vector<Field<TransformsCfg>> t{
      {"enabled", &TransformsCfg::enabled},
  };
  return t;
}

template <> const std::vector<Field<SnippetsCfg>>& _table<SnippetsCfg>() {
  static const std::vector<Field<SnippetsCfg>> t{
      {"enabled", &SnippetsCfg::enabled},
      {"fuzzy_threshold", &SnippetsCfg::fuzzy_threshold},
  };
  return t;
}

template <> const std::vector<Field<AppProfilesCfg>>& _table<AppProfilesCfg>() {
  static const std::vector<Field<AppProfilesCfg>> t{
      {"enabled", &AppProfilesCfg::enabled},
  };
  return t;
}

// ipc_token is handed to register_secret both after loading and on a change through Config::set,
// so renaming this key means changing the comparison in Config::set as well.
template <> const std::vector<Field<OverlayCfg>>& _table<OverlayCfg>() {
  static const std::vector<Field<OverlayCfg>> t{
      {"enabled", &OverlayCfg::enabled},
      {"corner", &OverlayCfg::corner},
      {"backend", &OverlayCfg::backend},
      {"hide_labels", &OverlayCfg::hide_labels},
      {"ipc_port", &OverlayCfg::ipc_port},
      {"ipc_token", &OverlayCfg::ipc_token},
  };
  return t;
}

template <> const std::vector<Field<CloudCfg>>& _table<CloudCfg>() {
  static const std::vector<Field<CloudCfg>> t{
      {"enabled", &CloudCfg::enabled},
      {"strict_local", &CloudCfg::strict_local},
      {"host", &CloudCfg::host},
      {"model", &CloudCfg::model},
      {"api_key_env", &CloudCfg::api_key_env},
      {"timeout_s", &CloudCfg::timeout_s},
      {"temperature", &CloudCfg::temperature},
  };
  return t;
}

template <> const std::vector<Field<CommandCfg>>& _table<CommandCfg>() {
  static const std::vector<Field<CommandCfg>> t{
      {"enabled", &CommandCfg::enabled},
      {"modifier", &CommandCfg::modifier},
      {"max_selection_chars", &CommandCfg::max_selection_chars},
  };
  return t;
}

template <> const std::vector<Field<UpdateCfg>>& _table<UpdateCfg>() {
  static const std::vector<Field<UpdateCfg>> t{
      {"enabled", &UpdateCfg::enabled},
      {"manifest_url", &UpdateCfg::manifest_url},
      {"check_on_start", &UpdateCfg::check_on_start},
  };
  return t;
}

template <> const std::vector<Field<RuntimeCfg>>& _table<RuntimeCfg>() {
  static const std::vector<Field<RuntimeCfg>> t{
      {"enabled", &RuntimeCfg::enabled},
      {"manifest_url", &RuntimeCfg::manifest_url},
  };
  return t;
}

// typing_wpm is an integer field like others when it is set by name, but a file value takes its
// own route through _typing_wpm_from.
template <> const std::vector<Field<UiCfg>>& _table<UiCfg>() {
  static const std::vector<Field<UiCfg>> t{
      {"theme", &UiCfg::theme},
      {"typing_wpm", &UiCfg::typing_wpm},
  };
  return t;
}

template <> const std::vector<Field<EvalCfg>>& _table<EvalCfg>() {
  static const std::vector<Field<EvalCfg>> t{
      {"enabled", &EvalCfg::enabled},
      {"report_url", &EvalCfg::report_url},
      {"machine", &EvalCfg::machine},
      {"shadow", &EvalCfg::shadow},
      {"shadow_models", &EvalCfg::shadow_models},
      {"throttle_s", &EvalCfg::throttle_s},
  };
  return t;
}

template <> const std::vector<Field<ContributeCfg>>& _table<ContributeCfg>() {
  static const std::vector<Field<ContributeCfg>> t{
      {"enabled", &ContributeCfg::enabled},
      {"report_url", &ContributeCfg::report_url},
      {"domain", &ContributeCfg::domain},
      {"throttle_s", &ContributeCfg::throttle_s},
  };
  return t;
}

// The names must match the keys in the [studio] table of the file letter for letter; a key that is
// not listed is reported and ignored by _section.
template <> const std::vector<Field<StudioCfg>>& _table<StudioCfg>() {
  static const std::vector<Field<StudioCfg>> t{
      {"max_line_chars", &StudioCfg::max_line_chars},
      {"max_lines", &StudioCfg::max_lines},
      {"max_cue_duration_s", &StudioCfg::max_cue_duration_s},
      {"default_format", &StudioCfg::default_format},
      {"word_timestamps", &StudioCfg::word_timestamps},
      {"language", &StudioCfg::language},
      {"vad_filter", &StudioCfg::vad_filter},
      {"diarize", &StudioCfg::diarize},
      {"diar_segmentation_model", &StudioCfg::diar_segmentation_model},
      {"diar_embedding_model", &StudioCfg::diar_embedding_model},
      {"diar_num_speakers", &StudioCfg::diar_num_speakers},
      {"diar_cluster_threshold", &StudioCfg::diar_cluster_threshold},
      {"diar_max_speakers", &StudioCfg::diar_max_speakers},
      {"diar_min_speaker_share", &StudioCfg::diar_min_speaker_share},
      {"diar_mirror_url", &StudioCfg::diar_mirror_url},
      {"ytdlp_mirror_url", &StudioCfg::ytdlp_mirror_url},
      {"summary_max_chunk_chars", &StudioCfg::summary_max_chunk_chars},
      {"summary_timeout_s", &StudioCfg::summary_timeout_s},
      {"summary_temperature", &StudioCfg::summary_temperature},
  };
  return t;
}

template <> const std::vector<Field<AnalyticsCfg>>& _table<AnalyticsCfg>() {
  static const std::vector<Field<AnalyticsCfg>> t{
      {"enabled", &AnalyticsCfg::enabled},
      {"report_url", &AnalyticsCfg::report_url},
  };
  return t;
}

template <class R>
const Field<R>* _find(std::string_view key) {
  // A linear scan with an exact, case-sensitive match. The result points into the static table, or
  // is null for an unknown key, which callers have to check.
  for (const auto& f : _table<R>())
    if (f.name == key) return &f;
  return nullptr;
}

// The variant's alternatives are in FieldType order.
template <class R>
FieldType _type_of(const Field<R>& f) {
  return static_cast<FieldType>(f.member.index());
}

// These words go into the user's messages as the expected kind. The switch has no default, so a
// compiler can warn when a new FieldType lacks a label.
std::string_view _type_label(FieldType t) {
  switch (t) {
    case FieldType::Bool: return "true/false";
    case FieldType::Int: return "целое число";
    case FieldType::Float: return "число";
    case FieldType::String: return "строка";
    case FieldType::StringList: return "список строк";
  }
  return "?";
}

bool _fits_int(std::int64_t v) {
  // The comparison is done in 64 bits, before any narrowing. With a 32-bit int, 2147483647 passes
  // and 2147483648 does not.
  return v >= std::numeric_limits<int>::min() && v <= std::numeric_limits<int>::max();
}

// Converts `value` to what a field of type `t` holds; none when it cannot.
std::optional<FieldValue> _convert(const FieldValue& value, FieldType t) {
  // This is the strict conversion shared by the setters and the file loader: numbers do not turn
  // into booleans or text, nor booleans into numbers. The loader's looser cases are handled
  // beforehand in _coerce_file_value.
  switch (t) {
    case FieldType::Bool:
      if (auto b = std::get_if<bool>(&value)) return *b;
      return std::nullopt;
    case FieldType::Int:
      if (auto i = std::get_if<std::int64_t>(&value)) {
        // The range is checked here because _store narrows the value to int without a further
        // test.
        if (_fits_int(*i)) return *i;
        return std::nullopt;
      }
      if (auto d = std::get_if<double>(&value)) {
        // 3.0 becomes 3, while 3.5, NaN and infinity are refused. The bounds are tested before the
        // cast, since casting a double outside the target's range is undefined.
        if (std::isfinite(*d) && std::trunc(*d) == *d && *d >= std::numeric_limits<int>::min() &&
            *d <= std::numeric_limits<int>::max())
          return static_cast<std::int64_t>(*d);
      }
      return std::nullopt;
    case FieldType::Float:
      if (auto d = std::get_if<double>(&value)) return *d;
      // Integers widen to double, so 2 is accepted where 2.0 is expected. Beyond 2^53 the nearest
      // double is stored, which may differ from the integer given.
      if (auto i = std::get_if<std::int64_t>(&value)) return static_cast<double>(*i);
      return std::nullopt;
    case FieldType::String:
      if (auto s = std::get_if<std::string>(&value)) return *s;
      return std::nullopt;
    case FieldType::StringList:
      if (auto l = std::get_if<StringList>(&value)) return *l;
      return std::nullopt;
  }
  return std::nullopt;
}

// std::visit instantiates every member-pointer kind even for records that hold only
// booleans; GCC's optimiser then warns about accesses that can never happen.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
template <class R>
void _store(R& rec, const Field<R>& f, const FieldValue& v) {
  // The value must already have passed _convert for this field's type. With any other kind inside,
  // std::get throws std::bad_variant_access.
  std::visit(
      [&](auto member) {
        using M = std::remove_reference_t<decltype(rec.*member)>;
        // FieldValue carries integers as 64 bits and has no plain int, so int members need their
        // own branch.
        if constexpr (std::is_same_v<M, int>)
          rec.*member = static_cast<int>(std::get<std::int64_t>(v));
        else
          rec.*member = std::get<M>(v);
      },
      f.member);
}

// The reverse of _store: returns a copy of the member, with an int widened to the 64-bit integer
// that FieldValue holds. The caller may therefore change the result without touching the record.
template <class R>
FieldValue _load_value(const R& rec, const Field<R>& f) {
  return std::visit(
      [&](auto member) -> FieldValue {
        using M = std::remove_reference_t<decltype(rec.*member)>;
        if constexpr (std::is_same_v<M, int>)
          return static_cast<std::int64_t>(rec.*member);
        else
          return rec.*member;
      },
      f.member);
}
#pragma GCC diagnostic pop

// The loader runs before logging is set up; its warnings then reach stderr bare.
core::log::Logger& _log() { return core::log::get("orvel.config"); }

}  // namespace

// ---------------------------------------------------------------------------------------
// Field access, generic over the records.

template <class R>
const std::vector<std::string>& field_names() {
  // Collected from the table once, in declaration order; the reference stays valid for the rest of
  // the program.
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const auto& f : _table<R>()) out.emplace_back(f.name);
    return out;
  }();
  return names;
}

template <class R>
std::optional<FieldType> field_type(std::string_view key) {
  if (const auto* f = _find<R>(key)) return _type_of(*f);
  return std::nullopt;
}

template <class R>
std::optional<FieldValue> get_field(const R& rec, std::string_view key) {
  if (const auto* f = _find<R>(key)) return _load_value(rec, *f);
  return std::nullopt;
}

// Both failures throw ConfigKeyError before _store runs, so a refused value leaves the record as
// it was. The ranges and name lists of validate are not applied here.
template <class R>
void set_field(R& rec, std::string_view key, const FieldValue& value) {
  const auto* f = _find<R>(key);
  if (!f) throw ConfigKeyError("Неизвестный ключ настроек: " + std::string(key));
  // The field's own type decides the conversion, so 2 given to a float field is stored as 2.0.
  auto converted = _convert(value, _type_of(*f));
  if (!converted)
    throw ConfigKeyError("Неверное значение для ключа " + std::string(key) + ": ожидается " +
                         std::string(_type_label(_type_of(*f))));
  _store(rec, *f, *converted);
}

// The four access templates are defined in this source file, so other files can link only to the
// instances made here. A new record needs a line below, a _table specialisation and an entry in
// _sections.
#define QUILLORY_CONFIG_RECORD(R)                                                    \
  template const std::vector<std::string>& field_names<R>();                         \
  template std::optional<FieldType> field_type<R>(std::string_view);                 \
  template std::optional<FieldValue> get_field<R>(const R&, std::string_view);       \
  template void set_field<R>(R&, std::string_view, const FieldValue&);
QUILLORY_CONFIG_RECORD(AudioCfg)
QUILLORY_CONFIG_RECORD(AsrCfg)
QUILLORY_CONFIG_RECORD(HotkeysCfg)
QUILLORY_CONFIG_RECORD(InsertCfg)
QUILLORY_CONFIG_RECORD(FeedbackCfg)
QUILLORY_CONFIG_RECORD(StorageCfg)
QUILLORY_CONFIG_RECORD(LoggingCfg)
QUILLORY_CONFIG_RECORD(CleanupCfg)
QUILLORY_CONFIG_RECORD(LlmCfg)
QUILLORY_CONFIG_RECORD(GlossaryCfg)
QUILLORY_CONFIG_RECORD(FillersCfg)
QUILLORY_CONFIG_RECORD(TransformsCfg)
QUILLORY_CONFIG_RECORD(SnippetsCfg)
QUILLORY_CONFIG_RECORD(AppProfilesCfg)
QUILLORY_CONFIG_RECORD(OverlayCfg)
QUILLORY_CONFIG_RECORD(CloudCfg)
QUILLORY_CONFIG_RECORD(CommandCfg)
QUILLORY_CONFIG_RECORD(UpdateCfg)
QUILLORY_CONFIG_RECORD(RuntimeCfg)
QUILLORY_CONFIG_RECORD(UiCfg)
QUILLORY_CONFIG_RECORD(EvalCfg)
QUILLORY_CONFIG_RECORD(ContributeCfg)
QUILLORY_CONFIG_RECORD(StudioCfg)
QUILLORY_CONFIG_RECORD(AnalyticsCfg)
#undef QUILLORY_CONFIG_RECORD

namespace {

// ---------------------------------------------------------------------------------------
// Reading TOML values.

// The kind names of the messages, as the configuration's users know them.
std::string_view _kind_name(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::string: return "str";
    case toml::node_type::integer: return "int";
    case toml::node_type::floating_point: return "float";
    case toml::node_type::boolean: return "bool";
    case toml::node_type::array: return "list";
    case toml::node_type::table: return "dict";
    case toml::node_type::date_time: return "datetime";
    case toml::node_type::date: return "date";
    case toml::node_type::time: return "time";
    default: return "?";
  }
}

// False, zero, an empty text, array or table: a section that counts as absent.
bool _is_empty(const toml::node& n) {
  // This decides between silence and a warning in _section: "audio = 0" in the file is treated as
  // no section, while "audio = 5" is reported as not being a table.
  if (auto b = n.as_boolean()) return !b->get();
  if (auto i = n.as_integer()) return i->get() == 0;
  if (auto d = n.as_floating_point()) return d->get() == 0.0;
  if (auto s = n.as_string()) return s->get().empty();
  if (auto a = n.as_array()) return a->empty();
  if (auto t = n.as_table()) return t->empty();
  // Dates and times end up here; they have no empty form, so a section given as one is reported.
  return false;
}

// Tables, dates and times have no counterpart in FieldValue and give none, which the loader
// reports as a value of the wrong kind.
std::optional<FieldValue> _from_toml(const toml::node& n) {
  if (auto b = n.as_boolean()) return FieldValue{b->get()};
  if (auto i = n.as_integer()) return FieldValue{i->get()};
  if (auto d = n.as_floating_point()) return FieldValue{d->get()};
  if (auto s = n.as_string()) return FieldValue{s->get()};
  if (auto a = n.as_array()) {
    StringList out;
    for (const auto& el : *a) {
      auto s = el.as_string();
      // One element that is no string rejects the whole list, so the field keeps its default
      // instead of a shortened list. An empty array passes and gives an empty list.
      if (!s) return std::nullopt;
      out.push_back(s->get());
    }
    return FieldValue{std::move(out)};
  }
  return std::nullopt;
}

// What a file value becomes in a field of type `t`, taken only where the field holds the
// very value the file gives: booleans count as 1 and 0 in number fields, a whole float is
// that integer, an integer gives its decimal text in a text field (a device index written
// without quotes). None: the field's kind cannot hold the value; a fractional float in an
// integer field is one, so 200.5 keeps the default with the warning instead of becoming 200.
std::optional<FieldValue> _coerce_file_value(const toml::node& n, FieldType t) {
  auto v = _from_toml(n);
  if (!v) return std::nullopt;
  // The boolean becomes an integer first and _convert does the rest: true gives 1 in an integer
  // field and 1.0 in a float field. Text fields are left out of the condition, so a boolean there
  // is still refused.
  if (auto b = std::get_if<bool>(&*v); b && (t == FieldType::Int || t == FieldType::Float))
    v = FieldValue{static_cast<std::int64_t>(*b ? 1 : 0)};
  // This has to come before _convert, which accepts nothing but a string for a text field. With
  // it, device = 3 is stored as "3".
  if (auto i = std::get_if<std::int64_t>(&*v); i && t == FieldType::String)
    return FieldValue{std::to_string(*i)};
  return _convert(*v, t);
}

// ui.typing_wpm: converted to a whole number before its range check; anything that is no
// number becomes 40 without a message.
int _typing_wpm_from(const toml::node& n) {
  constexpr int kFallback = 40;
  // Clamping to the limits of int comes before the cast, which would otherwise be undefined for
  // large values. A huge number ends as the largest int, and validate then replaces it with 40 and
  // a warning.
  auto saturate = [](long double v) {
    v = std::clamp<long double>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
    return static_cast<int>(v);
  };
  if (auto i = n.as_integer()) return saturate(static_cast<long double>(i->get()));
  // Either result lies below the minimum of 5, so validate turns it into 40 and, unlike the
  // fallback here, says so.
  if (auto b = n.as_boolean()) return b->get() ? 1 : 0;
  if (auto d = n.as_floating_point()) {
    // NaN and infinity have no whole part to take, and NaN would also pass through the clamp
    // unchanged.
    if (!std::isfinite(d->get())) return kFallback;
    // Fractions are cut towards zero, so 62.9 gives 62; other integer fields refuse such a value
    // and keep their default.
    return saturate(std::trunc(static_cast<long double>(d->get())));
  }
  if (auto s = n.as_string()) {
    // A quoted number is read as well: " 1_20 " is stripped, then built up as 1, 12, 120.
    const std::string stripped = text::strip(s->get());
    std::string_view t = stripped;
    bool negative = false;
    // One sign at most is taken off; a second one, as in "+-5", reaches the digit loop and gives
    // the fallback.
    if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
      negative = t.front() == '-';
      t.remove_prefix(1);
    }
    if (t.empty()) return kFallback;
    long double value = 0;
    bool last_digit = false;
    for (std::size_t k = 0; k < t.size(); ++k) {
      char c = t[k];
      if (c >= '0' && c <= '9') {
        // The sum is kept in floating point, so a very long run of digits grows without wrapping
        // round, and saturate brings it back into range at the end.
        value = value * 10 + (c - '0');
        last_digit = true;
      } else if (c == '_' && last_digit && k + 1 < t.size()) {
        last_digit = false;  // one underscore between digits, as int() allows
      } else {
        return kFallback;
      }
    }
    if (!last_digit) return kFallback;
    return saturate(negative ? -value : value);
  }
  return kFallback;
}

// Table entries in the order they stand in the file (the reader keeps them sorted).
std::vector<std::pair<std::string, const toml::node*>> _in_file_order(const toml::table& t) {
  // The fields are stored independently of each other, so the order serves the warnings: they come
  // out from the top of the section to the bottom.
  std::vector<std::tuple<toml::source_index, toml::source_index, std::string, const toml::node*>> items;
  for (const auto& [key, node] : t) {
    // A key without a recorded position borrows that of its value.
    const auto& src = key.source().begin ? key.source() : node.source();
    // The node pointers belong to the table passed in, so the returned list must not outlive it.
    items.emplace_back(src.begin.line, src.begin.column, std::string(key.str()), &node);
  }
  // Only line and column are compared; entries with equal positions keep the table's own order
  // because the sort is stable.
  std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) {
    return std::tie(std::get<0>(a), std::get<1>(a)) < std::tie(std::get<0>(b), std::get<1>(b));
  });
  std::vector<std::pair<std::string, const toml::node*>> out;
  out.reserve(items.size());
  for (auto& [line, col, key, node] : items) out.emplace_back(std::move(key), node);
  return out;
}

// Builds one section record from the document: known keys are taken, others reported.
template <class R>
R _section(const toml::table& data, std::string_view name) {
  // The record starts from its defaults, so each key that is missing, unknown or of the wrong kind
  // leaves its default standing and the rest of the section is still read.
  R rec{};
  const toml::node* node = data.get(name);
  if (!node || _is_empty(*node)) return rec;
  const toml::table* table = node->as_table();
  if (!table) {
    _log().warning("config: секция [%s] должна быть таблицей, получено %s — дефолты", name, _kind_name(*node));
    return rec;
  }
  for (const auto& [key, value] : _in_file_order(*table)) {
    const auto* f = _find<R>(key);
    if (!f) {
      _log().warning("config: неизвестный ключ [%s].%s — игнорирую", name, key);
      continue;
    }
    // The test must be if constexpr: the body names typing_wpm, which other records do not have,
    // and this template is built for all of them.
    if constexpr (std::is_same_v<R, UiCfg>) {
      if (key == "typing_wpm") {
        rec.typing_wpm = _typing_wpm_from(*value);
        // The general conversion is skipped, since it would refuse a quoted number or a fraction
        // that _typing_wpm_from has just accepted.
        continue;
      }
    }
    auto converted = _coerce_file_value(*value, _type_of(*f));
    if (!converted) {
      // The value itself stays out of the line: the key may hold a secret.
      _log().warning("config: %s.%s: значение типа %s, ожидается %s — оставлен дефолт", name, key,
                     _kind_name(*value), _type_label(_type_of(*f)));
      continue;
    }
    _store(rec, *f, *converted);
  }
  return rec;
}

// ---------------------------------------------------------------------------------------
// Sections of Config by name.

struct Section {
  // Section hides the record's type behind plain function pointers, so that Config can reach a
  // field with two strings. The same name serves as the lookup key and as the table's name in the
  // file.
  std::string_view name;
  const std::vector<std::string>& (*names)();
  std::optional<FieldType> (*type)(std::string_view);
  std::optional<FieldValue> (*get)(const Config&, std::string_view);
  void (*set)(Config&, std::string_view, const FieldValue&);
  // The name is passed in because a plain function pointer cannot carry it.
  void (*read)(Config&, const toml::table&, std::string_view);
};

// The member pointer is a template argument, not a captured value; the lambdas thus capture
// nothing and can convert to the function pointers of Section. Note that read replaces the whole
// record, so values set earlier in that section are lost.
template <class R, R Config::*M>
Section _make(std::string_view name) {
  return Section{
      name,
      &field_names<R>,
      &field_type<R>,
      [](const Config& c, std::string_view key) { return get_field<R>(c.*M, key); },
      [](Config& c, std::string_view key, const FieldValue& v) { set_field<R>(c.*M, key, v); },
      [](Config& c, const toml::table& data, std::string_view n) { c.*M = _section<R>(data, n); },
  };
}

// The order here is the order of section_names and of reading the file. A record that is a member
// of Config but has no entry here is neither loaded nor reachable by name.
const std::vector<Section>& _sections() {
  static const std::vector<Section> s{
      _make<AudioCfg, &Config::audio>("audio"),
      _make<AsrCfg, &Config::asr>("asr"),
      _make<HotkeysCfg, &Config::hotkeys>("hotkeys"),
      _make<InsertCfg, &Config::insert>("insert"),
      _make<FeedbackCfg, &Config::feedback>("feedback"),
      _make<StorageCfg, &Config::storage>("storage"),
      _make<LoggingCfg, &Config::logging>("logging"),
      _make<CleanupCfg, &Config::cleanup>("cleanup"),
      _make<LlmCfg, &Config::llm>("llm"),
      _make<GlossaryCfg, &Config::glossary>("glossary"),
      _make<FillersCfg, &Config::fillers>("fillers"),
      _make<TransformsCfg, &Config::transforms>("transforms"),
      _make<SnippetsCfg, &Config::snippets>("snippets"),
      _make<AppProfilesCfg, &Config::app_profiles>("app_profiles"),
      _make<OverlayCfg, &Config::overlay>("overlay"),
      _make<CloudCfg, &Config::cloud>("cloud"),
      _make<CommandCfg, &Config::command>("command"),
      _make<UpdateCfg, &Config::update>("update"),
      _make<RuntimeCfg, &Config::runtime>("runtime"),
      _make<UiCfg, &Config::ui>("ui"),
      _make<EvalCfg, &Config::eval>("eval"),
      _make<ContributeCfg, &Config::contribute>("contribute"),
      _make<StudioCfg, &Config::studio>("studio"),
      _make<AnalyticsCfg, &Config::analytics>("analytics"),
  };
  return s;
}

// Exact match on the name; null for an unknown section, which the get-style callers turn into an
// empty result and Config::set into an exception.
const Section* _find_section(std::string_view name) {
  for (const auto& s : _sections())
    if (s.name == name) return &s;
  return nullptr;
}

}  // namespace

Config Config::defaults() { return Config{}; }

const std::vector<std::string>& Config::section_names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const auto& s : _sections()) out.emplace_back(s.name);
    return out;
  }();
  return names;
}

// The pointer leads to a static list and needs no freeing; null means an unknown section.
const std::vector<std::string>* Config::field_names(std::string_view section) {
  const auto* s = _find_section(section);
  return s ? &s->names() : nullptr;
}

// An empty result covers both an unknown section and an unknown key. A caller that has to tell
// them apart can ask field_names first.
std::optional<FieldType> Config::field_type(std::string_view section, std::string_view key) {
  const auto* s = _find_section(section);
  return s ? s->type(key) : std::nullopt;
}

std::optional<FieldValue> Config::get(std::string_view section, std::string_view key) const {
  const auto* s = _find_section(section);
  return s ? s->get(*this, key) : std::nullopt;
}

// Changes one field by name, and throws ConfigKeyError without having changed anything if the
// section, key or value does not fit. validate is not run: a paste_delay_ms of 50 is stored as 50
// until someone calls it.
void Config::set(std::string_view section, std::string_view key, const FieldValue& value) {
  const auto* s = _find_section(section);
  if (!s) throw ConfigKeyError("Неизвестная секция настроек: " + std::string(section));
  // Checked before the conversion below, which dereferences the type and would have none for an
  // unknown key.
  if (!s->type(key))
    throw ConfigKeyError("Неизвестный ключ настроек: [" + std::string(section) + "]." + std::string(key));
  // set_field would convert too, but its messages lack the section's name. Converting here first
  // gives the fuller message, and the second pass leaves a converted value unchanged.
  auto converted = _convert(value, *s->type(key));
  if (!converted) {
    // An integer can fail in an integer field for one reason, its size, so the message names the
    // range. A float that is too large gets the message about the wrong type below.
    if (std::holds_alternative<std::int64_t>(value) && *s->type(key) == FieldType::Int)
      throw ConfigKeyError("Значение [" + std::string(section) + "]." + std::string(key) +
                           " вне допустимого диапазона: " + std::to_string(std::get<std::int64_t>(value)));
    throw ConfigKeyError("Неверный тип значения для [" + std::string(section) + "]." + std::string(key) +
                         ": ожидается " + std::string(_type_label(*s->type(key))));
  }
  s->set(*this, key, *converted);
  // A token changed at run time is registered at once, as load does for the one from the file.
  if (section == "overlay" && key == "ipc_token") register_secret(overlay.ipc_token);
}

std::string_view field_value_kind(const FieldValue& value) {
  // The numbers are positions in FieldValue: 64-bit integers are 1 and lists fall to the default.
  // Reordering the variant would silently change these names.
  switch (value.index()) {
    case 0: return "bool";
    case 1: return "int";
    case 2: return "float";
    case 3: return "str";
    default: return "list";
  }
}

Json field_value_to_json(const FieldValue& value) {
  return std::visit([](const auto& v) { return Json(v); }, value);
}

// An unknown section or key gives an empty optional, not a JSON null.
std::optional<Json> Config::get_json(std::string_view section, std::string_view key) const {
  auto v = get(section, key);
  if (!v) return std::nullopt;
  return field_value_to_json(*v);
}

// Maps the JSON value to the nearest FieldValue and leaves the check against the field to set.
// JSON 5 for a text field is therefore refused, although the file loader would store "5".
void Config::set_json(std::string_view section, std::string_view key, const Json& value) {
  auto bad = [&] {
    return ConfigKeyError("Неверный тип значения для [" + std::string(section) + "]." + std::string(key));
  };
  FieldValue v;
  // The order of the tests matters: the library's is_number_integer is true for unsigned numbers
  // as well, so those have to be caught first.
  if (value.is_boolean()) {
    v = value.get<bool>();
  } else if (value.is_number_unsigned()) {
    auto u = value.get<std::uint64_t>();
    // From 2^63 upwards the cast below would give a negative number, so the value is refused with
    // its real size in the message.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      throw ConfigKeyError("Значение [" + std::string(section) + "]." + std::string(key) +
                           " вне допустимого диапазона: " + std::to_string(u));
    v = static_cast<std::int64_t>(u);
  } else if (value.is_number_integer()) {
    v = value.get<std::int64_t>();
  } else if (value.is_number_float()) {
    v = value.get<double>();
  } else if (value.is_string()) {
    v = value.get<std::string>();
  } else if (value.is_array()) {
    StringList list;
    for (const auto& el : value) {
      // As in the file, a single element that is no string rejects the whole array.
      if (!el.is_string()) throw bad();
      list.push_back(el.get<std::string>());
    }
    v = std::move(list);
  } else {
    // Null and objects arrive here; null does not reset a field to its default.
    throw bad();
  }
  set(section, key, v);
}

// ---------------------------------------------------------------------------------------
// Loading.

namespace {

}  // namespace

// Picks one file, reads each section over the defaults and then repairs the values. A missing file
// is an error only when the caller named it; an unreadable or malformed one costs a warning and
// gives plain defaults.
Config Config::load(const std::optional<fs::path>& path, const std::optional<fs::path>& search_dir,
                    const std::optional<fs::path>& user_config_dir) {
  Config cfg = defaults();
  fs::path chosen;
  std::error_code ec;
  if (path) {
    chosen = *path;
    if (!fs::exists(chosen, ec)) throw ConfigNotFound("Конфиг не найден: " + path_utf8(chosen));
  } else {
    std::vector<fs::path> candidates;
    // The user's own file comes first, then the candidates in the search directory in their listed
    // order. The first that exists wins and the others are not merged in, even if the chosen one
    // then fails to parse.
    if (user_config_dir) candidates.push_back(*user_config_dir / kLocalConfigName);
    // An empty search directory counts as none given, so both cases use the current directory.
    fs::path base = (search_dir && !search_dir->empty()) ? *search_dir : fs::current_path(ec);
    for (auto name : CONFIG_CANDIDATES) candidates.push_back(base / path_from_utf8(name));
    bool found = false;
    for (const auto& c : candidates) {
      if (fs::exists(c, ec)) {
        chosen = c;
        found = true;
        break;
      }
    }
    if (!found) {
      _log().info("config: файл не найден, используются дефолты");
      // source_path is not set on this path, nor after a failed read below; it is filled in only
      // once a file has been taken.
      return cfg;
    }
  }
  toml::table data;
  try {
    // Reading and parsing finish before any section is touched, so a broken file cannot leave a
    // half-filled configuration.
    data = config_detail::parse_config_text(config_detail::read_config_text(chosen));
  } catch (const std::exception& e) {
    _log().warning("config: не читается %s (%s) — игнорирую файл, дефолты", path_utf8(chosen), e.what());
    return cfg;
  }
  for (const auto& s : _sections()) s.read(cfg, data, s.name);
  // The token is registered before validate and the closing message write to the log.
  register_secret(cfg.overlay.ipc_token);
  cfg.source_path = path_utf8(chosen);
  // Validation waits until all sections are read, because a rule may compare two keys, as with
  // asr.compute_type and asr.device.
  cfg.validate();
  _log().info("config: загружен %s", path_utf8(chosen));
  return cfg;
}

// Copies the local settings file into the user's directory and leaves the source in place. False
// means either nothing to do or a failure; a failure also logs a warning, and no standard
// exception leaves the function.
bool Config::migrate_local(const fs::path& install_dir, const fs::path& user_config_dir) {
  try {
    fs::path src = install_dir / kLocalConfigName;
    fs::path dst = user_config_dir / kLocalConfigName;
    // A file already at the destination is kept, so repeated calls do not overwrite the user's
    // later changes.
    if (!fs::exists(src) || fs::exists(dst)) return false;
    // An output stream does not create missing directories, so they have to exist before it is
    // opened.
    fs::create_directories(dst.parent_path());
    // The source is read before the destination is opened, so a source that cannot be read leaves
    // no empty file behind. The copy is not byte for byte: carriage returns are dropped, and text
    // that is not UTF-8 is refused.
    std::string text = config_detail::read_config_text(src);
    std::ofstream out(dst, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("не удалось создать " + path_utf8(dst));
    out << text;
    out.close();
    // Small writes may sit in the stream's buffer until close, so a full disk can first show up
    // here, after the earlier check has passed.
    if (!out) throw std::runtime_error("не удалось записать " + path_utf8(dst));
    _log().info("config: перенёс настройки %s → %s", path_utf8(src), path_utf8(dst));
    return true;
  } catch (const std::exception& e) {
    _log().warning("config: миграция конфига не удалась: %s", e.what());
    return false;
  }
}

// ---------------------------------------------------------------------------------------
// Validation: each rule repairs one key, with one warning per repair.

namespace {

// The comparison is exact, so a value in other letter case is replaced as well. The word is a
// parameter because the Russian adjective has to agree with the setting's gender, as for ui.theme.
void _enum_rule(std::string& v, std::span<const std::string_view> allowed, const char* fallback,
                const std::string& key, const char* word = "неизвестен") {
  if (std::find(allowed.begin(), allowed.end(), v) != allowed.end()) return;
  // Logged before the assignment, while v still holds the rejected value.
  _log().warning("config: %s=%r %s → %s", key, v, word, fallback);
  v = fallback;
}

// This overload lets callers write a braced list, which does not convert to a span. The list's
// array lives until the call ends, so the span made from it stays valid throughout.
void _enum_rule(std::string& v, std::initializer_list<std::string_view> allowed, const char* fallback,
                const std::string& key, const char* word = "неизвестен") {
  _enum_rule(v, std::span(allowed.begin(), allowed.size()), fallback, key, word);
}

/// "auto" and every backend asr.backend may name.
constexpr auto kAsrBackendChoices = [] {
  // One slot more than kBackends: "auto" takes the first and the backends are copied in behind it.
  // As this runs at compile time from the same array, a backend added there is accepted here
  // without another edit.
  std::array<std::string_view, AsrCfg::kBackends.size() + 1> out{"auto"};
  std::copy(AsrCfg::kBackends.begin(), AsrCfg::kBackends.end(), out.begin() + 1);
  return out;
}();

// Moves the value to the nearer bound, so with 150 to 500 a 50 becomes 150 and a 900 becomes 500.
// The corridor is message text alone and has to be kept in step with the bounds by hand.
void _clamp_rule(int& v, int low, int high, const std::string& key, const std::string& corridor) {
  int clamped = std::max(low, std::min(high, v));
  if (clamped == v) return;
  _log().warning("config: %s=%s → %s (%s)", key, v, clamped, corridor);
  v = clamped;
}

}  // namespace

// Works in place and reports each repair as a warning instead of throwing, so a bad value in the
// file does not prevent a start. Values that already fit pass without a message.
void Config::validate() {
  if (audio.samplerate <= 0) {
    _log().warning("config: audio.samplerate=%s невалиден → 16000", audio.samplerate);
    audio.samplerate = kSampleRate;
  }
  _enum_rule(insert.method, {"clipboard", "type"}, "clipboard", "insert.method");
  _clamp_rule(insert.paste_delay_ms, 150, 500, "insert.paste_delay_ms", "коридор 150–500");
  // The rule depends on two keys and applies to this exact pair; a device named "auto" keeps
  // float16.
  if (asr.compute_type == "float16" && asr.device == "cpu") {
    _log().warning("config: float16 на cpu не поддерживается → int8");
    asr.compute_type = "int8";
  }
  _enum_rule(asr.backend, kAsrBackendChoices, "auto", "asr.backend");
  _enum_rule(asr.model_format, {"auto", "ctranslate2", "ggml", "onnx"}, "auto", "asr.model_format");
  // Zero is the value for an automatic choice, so only negative counts are repaired.
  if (asr.n_threads < 0) {
    _log().warning("config: asr.n_threads=%s невалиден → 0 (авто)", asr.n_threads);
    asr.n_threads = 0;
  }
  _enum_rule(asr.sherpa_provider, {"auto", "cpu", "coreml", "cuda"}, "auto", "asr.sherpa_provider");
  _clamp_rule(hotkeys.tap_threshold_ms, 100, 1000, "hotkeys.tap_threshold_ms", "коридор 100–1000");
  _clamp_rule(hotkeys.double_tap_window_ms, 150, 1500, "hotkeys.double_tap_window_ms", "коридор 150–1500");
  _enum_rule(cleanup.mode, CleanupCfg::kModes, "baseline", "cleanup.mode");
  _clamp_rule(glossary.fuzzy_threshold, 0, 100, "glossary.fuzzy_threshold", "0–100");
  _enum_rule(overlay.corner, {"br", "bl", "tr", "tl"}, "br", "overlay.corner");
  _enum_rule(overlay.backend, OverlayCfg::kBackends, "tk", "overlay.backend");
  if (command.max_selection_chars < 0) {
    _log().warning("config: command.max_selection_chars=%s → 0", command.max_selection_chars);
    command.max_selection_chars = 0;
  }
  _enum_rule(ui.theme, {"system", "dark", "light"}, "system", "ui.theme", "неизвестна");
  // Unlike the clamped settings, a value outside the range goes to the default and not to the
  // nearer bound: 500 becomes 40, not 400. This also catches what _typing_wpm_from saturated or
  // took from a boolean.
  if (ui.typing_wpm < 5 || ui.typing_wpm > 400) {
    _log().warning("config: ui.typing_wpm=%r вне 5..400 → 40", ui.typing_wpm);
    ui.typing_wpm = 40;
  }
}

namespace config_detail {

std::string read_config_text(const fs::path& p) {
  // Tested first so that a directory under the file's name gives the system's own message for that
  // case.
  if (fs::is_directory(p)) throw std::runtime_error(os_error_text(EISDIR, p));
  std::string bytes = read_file(p);
  // The encoding is checked on the raw bytes, before anything counts characters or parses the
  // text.
  if (!text::is_valid_utf8(bytes)) throw std::runtime_error("файл не в кодировке UTF-8");
  std::string text;
  text.reserve(bytes.size());
  for (char c : bytes)
    if (c != '\r') text += c;  // CR LF keeps its LF; a lone CR is dropped
  return text;
}

namespace {

[[noreturn]] void _shape_error(const std::string& what, std::string_view text, std::size_t at) {
  // The position is worked out by rescanning from the start, which costs nothing for good files,
  // as this runs only on failure. In "я = [" the bracket is at byte offset 5 but is reported as
  // column 5, not 6, because я takes two bytes.
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i < at; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      ++column;  // columns count characters, not UTF-8 bytes
    }
  }
  throw std::runtime_error(what + " (at line " + std::to_string(line) + ", column " + std::to_string(column) + ")");
}

/// The end of the string that opens at `i` (one past its closing quote, or the text's end).
std::size_t _skip_string(std::string_view text, std::size_t i) {
  const char quote = text[i];
  // A backslash escapes in double-quoted strings alone; in single-quoted ones it is ordinary text
  // and must not hide the closing quote.
  const bool basic = quote == '"';
  // An empty "" is not mistaken for a triple quote: the opening one is stepped over and the next
  // closes the string at once.
  const bool multi = text.compare(i, 3, std::string(3, quote)) == 0;
  i += multi ? 3 : 1;
  while (i < text.size()) {
    const char c = text[i];
    if (basic && c == '\\') {
      // Skips the escaped character too, so \" does not end the string. After a backslash at the
      // very end the index lands one past the text, which the loops here and in the caller treat
      // as finished.
      i += 2;
      continue;
    }
    if (!multi && c == '\n') return i;  // unterminated: the reader reports it
    if (c == quote && (!multi || text.compare(i, 3, std::string(3, quote)) == 0)) {
      if (!multi) return i + 1;
      i += 3;
      while (i < text.size() && text[i] == quote) ++i;  // up to two quotes may end the content
      return i;
    }
    ++i;
  }
  return i;
}

}  // namespace

// A single pass without recursion that bounds nesting and key length before the parser runs. It
// knows no grammar and accepts malformed text, which is left for the parser to report.
void check_toml_shape(std::string_view text) {
  // Square and curly brackets share one counter, since arrays and inline tables can nest in each
  // other: [{a=[ reaches depth 3.
  int depth = 0;
  int key_parts = 1;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    switch (c) {
      case '"':
      case '\'':
        // Brackets, dots and # inside a string are content, so the whole string is jumped over.
        // The continue goes to the for loop and bypasses the ++i, as the index already stands
        // behind the string.
        i = _skip_string(text, i);
        continue;
      case '#':
        while (i < text.size() && text[i] != '\n') ++i;
        // The index stops on the newline itself, so the next round still resets key_parts there.
        continue;
      case '[':
      case '{':
        if (++depth > kMaxTomlDepth)
          _shape_error("слишком глубокая вложенность: больше " + std::to_string(kMaxTomlDepth) + " уровней", text, i);
        key_parts = 1;
        break;
      case ']':
      case '}':
        // A surplus closing bracket must not push the depth below zero, or later nesting would be
        // counted too low.
        if (depth > 0) --depth;
        key_parts = 1;
        break;
      case '.':
        // Parts are dots plus one, so a.b.c counts 3. The dot in a number such as 1.5 is counted
        // too, but the resets at =, commas, brackets and line ends keep such counts from adding up
        // across values.
        if (++key_parts > kMaxTomlKeyParts)
          _shape_error("слишком длинный ключ: больше " + std::to_string(kMaxTomlKeyParts) + " частей", text, i);
        break;
      case '=':
      case ',':
      case '\n':
        key_parts = 1;
        break;
      default:
        break;
    }
    ++i;
  }
}

toml::table parse_config_text(const std::string& text) {
  // The reader would skip a byte-order mark silently; the file format has none.
  if (text.rfind("\xEF\xBB\xBF", 0) == 0)
    throw std::runtime_error("недопустимый символ U+FEFF (BOM) в начале файла (at line 1, column 1)");
  // The reader descends recursively into tables, arrays and every part of a dotted key:
  // a file that goes deep enough overflows the stack before it reports anything.
  check_toml_shape(text);
  // The parser's exception is turned into a runtime_error whose text includes the position, in the
  // same form as _shape_error uses, so load can log either through what().
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    std::ostringstream msg;
    msg << e.description() << " (at line " << e.source().begin.line << ", column " << e.source().begin.column << ")";
    throw std::runtime_error(msg.str());
  }
}

}  // namespace config_detail
}  // namespace core
