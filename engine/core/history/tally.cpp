// tally.cpp: facts are read once per entry and added in entry order; the figures are finished
// with the summaries' own pieces (detail/summary_parts.hpp), so both give the same numbers.
#include "core/history/tally.hpp"

#include <string>

#include "base/pyval.hpp"
#include "base/text.hpp"
#include "core/history/detail/summary_parts.hpp"

namespace core::stats {

// --- Facts ---------------------------------------------------------------------------------

FactField FactField::of(const Json* v) {
  // The text is a view into the Json value, not a copy, so the entry has to outlive the field. A
  // Json number gets Kind::Other here and is converted by to_float when a figure needs it.
  FactField f;
  if (!v) return f;
  f.json = v;
  if (v->is_null()) {
    f.kind = Kind::Null;
  } else if (const auto* s = v->get_ptr<const std::string*>()) {
    f.kind = Kind::Text;
    f.text = *s;
  } else {
    f.kind = Kind::Other;
  }
  return f;
}

namespace {

// Follows truthiness: missing, null, an empty text and 0 are blank, and other values are judged by
// truthy. A text of spaces only is not blank here.
bool _blank(const FactField& f) {
  switch (f.kind) {
    case FactField::Kind::Missing:
    case FactField::Kind::Null:
      return true;
    case FactField::Kind::Text:
      return f.text.empty();
    case FactField::Kind::Number:
      return f.number == 0.0;
    case FactField::Kind::Other:
      break;
  }
  return !truthy(*f.json);
}

/// As _text above, for a field.
std::string_view _text(const FactField& f, std::string& own, std::string_view blank = {}) {
  // The result may point into `own`, so the caller keeps that string alive and unchanged while it
  // uses the view. A text field is viewed where it lies and leaves `own` untouched.
  if (_blank(f)) return blank;
  if (f.kind == FactField::Kind::Text) return f.text;
  own = py_str(*f.json);
  return own;
}

// Callers test _blank first, so a missing field, whose `json` is null, does not get here.
double _float(const FactField& f) { return f.kind == FactField::Kind::Number ? f.number : to_float(*f.json); }

std::optional<long long> _day(const FactField& ts) {
  if (_blank(ts)) return std::nullopt;
  const auto d = ts.kind == FactField::Kind::Text ? parse_iso_day(ts.text) : parse_day(*ts.json);
  return d ? std::optional<long long>(d->days()) : std::nullopt;
}

}  // namespace

EntryFacts facts_of(const FactFields& e) {
  EntryFacts f;
  std::string own_status, own_mode, own_text;
  f.status = status_of(_text(e.status, own_status));
  const std::string_view mode = _text(e.mode, own_mode, EntryMode::kBlank);
  f.command = EntryMode::counts_as_command(mode);
  f.fallback_to_raw =
      !f.command && EntryMode::names_model_cleaning(mode) && f.status != EntryStatus::Cancelled && _blank(e.cleaned);
  f.day = _day(e.ts);
  if (e.latency) {
    // An error is stored rather than thrown, so the entry is still counted and count_on still
    // works; summary() raises it before it looks at the samples.
    try {
      if (!_blank(e.total)) f.total_ms = _float(e.total);
      if (!_blank(e.asr)) f.asr_ms = _float(e.asr);
    } catch (...) {
      f.summary_error = std::current_exception();
    }
  }
  const std::string_view cleaned = _text(e.cleaned, own_text);
  // Both reads can share own_text: the raw text is read only when the cleaned view is empty, so
  // nothing still points into the buffer.
  f.words = static_cast<int>(text::count_words(cleaned.empty() ? _text(e.raw, own_text) : cleaned));
  if (!f.command && (f.status == EntryStatus::Inserted || f.status == EntryStatus::Failed)) {
    try {
      f.speech_ms = _blank(e.speech) ? 0.0 : _float(e.speech);
      // A length of 0, a negative one or a NaN fails the comparison, and an entry without words is
      // left out too, as neither gives a speed.
      f.speech_counts = f.speech_ms > 0 && f.words > 0;
    } catch (...) {
      f.speech_error = std::current_exception();
    }
  }
  return f;
}

EntryFacts facts_of(const Json& entry) {
  FactFields e;
  e.raw = FactField::of(entry_member(entry, EntryKey::RawText));
  e.cleaned = FactField::of(entry_member(entry, EntryKey::CleanedText));
  e.mode = FactField::of(entry_member(entry, EntryKey::Mode));
  e.status = FactField::of(entry_member(entry, EntryKey::Status));
  e.ts = FactField::of(entry_member(entry, EntryKey::Ts));
  e.speech = FactField::of(entry_member(entry, EntryKey::SpeechMs));
  const Json* lat = entry_member(entry, EntryKey::LatencyMs);
  if (lat && lat->is_object() && !lat->empty()) {
    e.latency = true;
    e.total = FactField::of(latency_member(*lat, LatencyKey::Total));
    e.asr = FactField::of(latency_member(*lat, LatencyKey::Asr));
  }
  return facts_of(e);
}

// --- The tally --------------------------------------------------------------------------------

void Tally::add(const EntryFacts& f) {
  ++entries_;
  // The first error in entry order is kept, the one a plain walk would have stopped at.
  if (f.summary_error && !summary_error_) summary_error_ = f.summary_error;
  if (f.speech_error && !speech_error_) speech_error_ = f.speech_error;
  if (f.command) ++command_total_;
  switch (f.status) {
    case EntryStatus::Inserted: ++inserted_; break;
    case EntryStatus::Failed: ++failed_; break;
    case EntryStatus::Cancelled: ++cancelled_; break;
    case EntryStatus::Other: break;
  }
  if (f.fallback_to_raw) ++fallback_to_raw_;
  if (f.day) ++by_day_[*f.day];
  if (f.total_ms) totals_.push_back(*f.total_ms);
  if (f.asr_ms) asrs_.push_back(*f.asr_ms);
  words_ += f.words;
  if (f.speech_counts) {
    speech_words_ += f.words;
    if (keep_speech_) {
      speech_values_.push_back(f.speech_ms);
    } else {
      speech_ms_ += f.speech_ms;  // in entry order, as the plain walk sums
    }
  }
}

Tally Tally::later_part() {
  Tally t;
  t.keep_speech_ = true;
  return t;
}

// `later` must hold the entries right after these. Its speech lengths are added one by one because
// double addition depends on grouping: (0.1 + 0.2) + 0.3 gives 0.6000000000000001, while 0.1 +
// (0.2 + 0.3) gives 0.6.
void Tally::merge(Tally&& later) {
  entries_ += later.entries_;
  inserted_ += later.inserted_;
  failed_ += later.failed_;
  cancelled_ += later.cancelled_;
  command_total_ += later.command_total_;
  fallback_to_raw_ += later.fallback_to_raw_;
  for (const auto& [day, count] : later.by_day_) by_day_[day] += count;
  totals_.append(std::move(later.totals_));
  asrs_.append(std::move(later.asrs_));
  words_ += later.words_;
  speech_words_ += later.speech_words_;
  if (keep_speech_) {
    speech_values_.append(std::move(later.speech_values_));
  } else {
    later.speech_values_.for_each([this](double ms) { speech_ms_ += ms; });
  }
  if (!summary_error_) summary_error_ = later.summary_error_;
  if (!speech_error_) speech_error_ = later.speech_error_;
}

int Tally::count_on(CivilDate day) const {
  const auto it = by_day_.find(day.days());
  return it == by_day_.end() ? 0 : it->second;
}

UsageStats Tally::summary(CivilDate today_date) const {
  if (summary_error_) std::rethrow_exception(summary_error_);
  UsageStats s;
  if (entries_ == 0) return s;
  s.total = static_cast<int>(entries_);
  s.inserted = inserted_;
  s.failed = failed_;
  s.cancelled = cancelled_;
  s.command_total = command_total_;
  s.fallback_to_raw = fallback_to_raw_;
  const int attempted = inserted_ + failed_;
  // Cancelled and other entries stay out of the rate: 2 inserted and 1 failed give 2 / 3, stored
  // as 0.667. With neither, the division is skipped and the rate stays 0.0.
  if (attempted != 0) s.success_rate = round_half_even(static_cast<double>(inserted_) / attempted, 3);
  const long long today = today_date.days();
  long long first = 0, last = 0;
  for (const auto& [day, count] : by_day_) {
    // The map has no order, so both ends are searched; active_days == 0 marks the first round,
    // when first and last hold no day yet.
    if (s.active_days == 0 || day < first) first = day;
    if (s.active_days == 0 || day > last) last = day;
    ++s.active_days;
    const long long ago = today - day;
    // The window is today and the six days before it. A day after today gives a negative `ago`: it
    // counts as active but not in the last seven.
    if (ago >= 0 && ago < 7) {
      ++s.last7_active_days;
      s.last7_total += count;
    }
  }
  if (s.active_days != 0) {
    s.first_day = CivilDate::from_days(first).iso();
    s.last_day = CivilDate::from_days(last).iso();
  }
  stats_detail::set_latencies(s, totals_.median_and_p95(), asrs_.median_and_p95());
  return s;
}

Dashboard Tally::dashboard(const Json& typing_wpm, long long weeks, CivilDate today) const {
  Dashboard out;
  out.summary = summary(today);
  // Raised after the summary's error, in the order that separate calls of the three functions
  // would meet them.
  if (speech_error_) std::rethrow_exception(speech_error_);
  stats_detail::DayCounts counts;
  counts.reserve(by_day_.size());
  for (const auto& [day, count] : by_day_) counts.emplace_back(CivilDate::from_days(day), count);
  out.insights = stats_detail::insights(words_, entries_, counts, weeks, today);
  out.speed = stats_detail::speed_summary(speech_words_, speech_ms_, words_, typing_wpm);
  return out;
}

}  // namespace core::stats
