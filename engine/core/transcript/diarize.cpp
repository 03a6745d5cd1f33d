// diarize.cpp: the runner binds its library and decoder lazily, so the engine starts and
// transcribes without them; overlap and nearness are plain linear scans over short lists.
#include "core/transcript/diarize.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <system_error>

#include "base/log.hpp"
#include "base/plural_ru.hpp"
#include "base/text.hpp"

namespace core::diarize {

namespace {

// Finds who speaks when in a recording and puts those speakers onto transcript segments. Diarizer
// builds its pipeline on first need, keeps it between calls, decodes the media at the pipeline's
// sample rate and returns turns. The free functions share no state and work on segment lists:
// splitting comes before assignment, since cut pieces carry no speaker, and consolidation needs
// speakers already assigned. Assignment and consolidation both finish by renumbering, so speaker
// numbers run from 0 without gaps.
core::log::Logger& logger() { return core::log::get("orvel.diarize"); }

bool entry_exists(const std::string& path) {
  if (path.empty()) return false;
  std::error_code ec;
  // The bytes are taken as UTF-8, so a non-ASCII path does not depend on the Windows code page.
  // The error_code overload turns a failed lookup into false instead of an exception.
  const auto u8 = std::u8string(path.begin(), path.end());
  return std::filesystem::exists(std::filesystem::path(u8), ec);
}

}  // namespace

// injected_ tests the member backend_, not the moved-from parameter, so backend_ must stay
// declared before injected_ in the class.
Diarizer::Diarizer(DiarizeConfig cfg, std::shared_ptr<Backend> backend, Decoder decoder, LibraryLoader library)
    : cfg_(std::move(cfg)),
      backend_(std::move(backend)),
      injected_(backend_ != nullptr),
      decoder_(std::move(decoder)),
      library_(std::move(library)) {}

bool Diarizer::models_present() const {
  return entry_exists(cfg_.segmentation_model) && entry_exists(cfg_.embedding_model);
}

std::shared_ptr<Backend> Diarizer::ensure_backend() {
  if (backend_) return backend_;
  if (!models_present()) throw DiarizeError(kModelsMessage);
  std::shared_ptr<Library> lib;
  // Only binding the library is wrapped here; create() runs outside the try, so its errors pass
  // through as they are.
  try {
    if (!library_) throw std::runtime_error("библиотека диаризации не подключена");
    lib = library_();
  } catch (const std::exception&) {
    throw DiarizeError(kLibraryMessage, std::current_exception());
  }
  LibraryConfig config;
  config.segmentation_model = cfg_.segmentation_model;
  config.embedding_model = cfg_.embedding_model;
  config.num_clusters = cfg_.num_speakers > 0 ? cfg_.num_speakers : -1;
  config.threshold = cfg_.cluster_threshold;
  config.min_duration_on = cfg_.min_duration_on;
  config.min_duration_off = cfg_.min_duration_off;
  if (!lib->validate(config)) throw DiarizeError(kValidationMessage);
  // backend_ is set only once create() returns, so after a failure the next call tries again from
  // the start.
  backend_ = lib->create(config);
  return backend_;
}

std::vector<Turn> Diarizer::diarize(const std::string& path, const ProgressCb& progress_cb,
                                    const TurnSource& turn_source, std::optional<int> num_speakers) {
  if (turn_source) return turn_source(path);
  const int requested = num_speakers && *num_speakers > 0 ? *num_speakers : 0;
  const int current = cfg_.num_speakers > 0 ? cfg_.num_speakers : 0;
  // The pipeline is built for one speaker count, so a different count drops it. With requests of
  // 3, 3 and none, the second reuses the pipeline and the third rebuilds it with 0, the automatic
  // count.
  if (!injected_ && requested != current) {
    cfg_.num_speakers = requested;
    backend_.reset();
  }
  const auto backend = ensure_backend();
  if (!decoder_) throw DiarizeError(kDecoderMessage, std::make_exception_ptr(std::runtime_error("no media decoder")));
  // Decoding stays outside the try below, so the decoder's own error reaches the caller unwrapped.
  const auto samples = decoder_(path, backend->sample_rate());
  std::vector<PipelineSegment> sorted;
  try {
    auto result = backend->process(samples);
    // Thrown inside the try so that a null result becomes a DiarizeError like any other pipeline
    // failure.
    if (!result) throw std::runtime_error("пустой результат");
    sorted = result->sort_by_start_time();
  } catch (const std::exception& e) {
    throw DiarizeError(std::string("ошибка диаризации: ") + e.what(), std::current_exception());
  }
  std::vector<Turn> turns;
  turns.reserve(sorted.size());
  std::set<int> speakers;
  for (const auto& s : sorted) {
    turns.push_back(Turn{s.start, s.end, s.speaker});
    speakers.insert(s.speaker);
  }
  if (progress_cb) progress_cb(1.0);
  logger().info("diarize: %s, спикеров %d",
                core::count_ru(static_cast<double>(turns.size()), "интервал", "интервала", "интервалов"),
                static_cast<long long>(speakers.size()));
  return turns;
}

std::optional<int> dominant_speaker(double start, double end, const std::vector<Turn>& turns) {
  std::optional<int> best;
  double best_overlap = 0.0;
  for (const auto& t : turns) {
    // Negative when the two intervals are apart. For 2-5 against a turn of 4-9 it is 5 - 4 = 1.
    // Turns compete singly: two 1 s turns of one speaker lose to a single 1.5 s turn of another.
    const double overlap = std::min(end, t.end) - std::max(start, t.start);
    if (overlap > best_overlap) {
      best_overlap = overlap;
      best = t.speaker;
    }
  }
  return best;
}

std::vector<Segment> split_segments_by_speaker(const std::vector<Segment>& segments, const std::vector<Turn>& turns) {
  if (turns.empty()) return segments;
  std::vector<Segment> out;
  out.reserve(segments.size());
  for (const auto& seg : segments) {
    const auto& words = seg.words;
    const auto tokens = text::split(seg.text);
    // Pieces take text and words by the same index, so tokens and words must match one to one;
    // otherwise the segment stays whole.
    if (words.size() < 2 || words.size() != tokens.size()) {
      out.push_back(seg);
      continue;
    }
    std::vector<std::optional<int>> who(words.size());
    for (std::size_t i = 0; i < words.size(); ++i) who[i] = dominant_speaker(words[i].start, words[i].end, turns);
    const auto first_known = std::find_if(who.begin(), who.end(), [](const auto& s) { return s.has_value(); });
    // Words outside every turn take the speaker before them, and leading ones take the first
    // known: none, none, 1, none, 2 becomes 1, 1, 1, 1, 2. If no word has a speaker, all stay
    // empty and form one group.
    if (first_known != who.end()) {
      const auto first = *first_known;
      for (std::size_t i = 0; i < who.size(); ++i)
        if (!who[i]) who[i] = i == 0 || !who[i - 1] ? first : who[i - 1];
    }
    std::vector<std::pair<std::size_t, std::size_t>> groups;  // first and last word index
    for (std::size_t i = 0; i < who.size(); ++i) {
      // Speakers 1, 1, 2, 1 give the groups (0,1), (2,2), (3,3); a returning speaker opens a new
      // group.
      if (groups.empty() || who[i] != who[groups.back().first]) groups.emplace_back(i, i);
      else groups.back().second = i;
    }
    if (groups.size() == 1) {
      out.push_back(seg);
      continue;
    }
    for (const auto& [i0, i1] : groups) {
      std::vector<std::string> piece(tokens.begin() + static_cast<std::ptrdiff_t>(i0),
                                     tokens.begin() + static_cast<std::ptrdiff_t>(i1 + 1));
      std::vector<transcript::Word> piece_words(words.begin() + static_cast<std::ptrdiff_t>(i0),
                                                words.begin() + static_cast<std::ptrdiff_t>(i1 + 1));
      out.push_back(Segment::make(words[i0].start, std::max(words[i1].end, words[i0].start), text::join(piece, " "),
                                  std::nullopt, std::move(piece_words)));
    }
  }
  return out;
}

// The map's size before each insertion is the next free number, so speakers 5, 2, 5 become 0, 1,
// 0. Segments without a speaker are left alone.
int renumber_by_appearance(std::vector<Segment>& segments) {
  std::map<int, int> numbers;
  for (const auto& s : segments)
    if (s.speaker && !numbers.count(*s.speaker)) {
      const int next = static_cast<int>(numbers.size());
      numbers[*s.speaker] = next;
    }
  for (auto& s : segments)
    if (s.speaker) s.speaker = numbers[*s.speaker];
  return static_cast<int>(numbers.size());
}

int assign_speakers(std::vector<Segment>& segments, const std::vector<Turn>& turns) {
  if (turns.empty()) return 0;
  // This overwrites any earlier speaker, and a segment that no turn overlaps ends up with none.
  for (auto& s : segments) s.speaker = dominant_speaker(s.start, s.end, turns);
  return renumber_by_appearance(segments);
}

std::vector<std::pair<int, double>> speaker_durations(const std::vector<Segment>& segments) {
  std::vector<std::pair<int, double>> out;
  for (const auto& s : segments) {
    if (!s.speaker) continue;
    auto it = std::find_if(out.begin(), out.end(), [&](const auto& p) { return p.first == *s.speaker; });
    if (it == out.end()) {
      out.emplace_back(*s.speaker, 0.0);
      // emplace_back may reallocate, so the iterator is taken afresh.
      it = out.end() - 1;
    }
    it->second += std::max(0.0, s.end - s.start);
  }
  return out;
}

std::optional<int> nearest_speaker(const std::vector<Segment>& segments, std::size_t idx, const std::set<int>& allowed) {
  const double mid = (segments[idx].start + segments[idx].end) / 2;
  std::optional<int> best;
  double best_distance = 0.0;
  for (std::size_t j = 0; j < segments.size(); ++j) {
    if (j == idx || !segments[j].speaker || !allowed.count(*segments[j].speaker)) continue;
    // Distance runs between midpoints: from a segment at 4-6, one at 7-9 is 3 away and one at 0-2
    // is 4 away. On a tie the earlier segment in the list wins.
    const double distance = std::fabs((segments[j].start + segments[j].end) / 2 - mid);
    if (!best || distance < best_distance) {
      best = segments[j].speaker;
      best_distance = distance;
    }
  }
  return best;
}

int consolidate_speakers(std::vector<Segment>& segments, int max_speakers, double min_share) {
  if (segments.empty()) return 0;
  auto durations = speaker_durations(segments);
  if (durations.empty()) return 0;
  double total = 0.0;
  for (const auto& [_, d] : durations) total += d;
  // Avoids 0/0 when every speaking time is zero; all shares are then 0.
  if (total == 0.0) total = 1.0;
  auto ranked = durations;
  // The stable sort leaves speakers with equal time in order of first appearance, which settles
  // who survives the cut below.
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<int> kept;
  for (const auto& [speaker, d] : ranked)
    if (!(min_share > 0) || d / total >= min_share) kept.push_back(speaker);
  // kept runs from most to least speaking time, so resize drops the smallest speakers.
  if (max_speakers > 0 && static_cast<int>(kept.size()) > max_speakers) kept.resize(static_cast<std::size_t>(max_speakers));
  // Nobody may reach min_share, as with two equal speakers and 0.6; the largest is then kept.
  if (kept.empty()) kept.push_back(ranked.front().first);
  if (kept.size() != ranked.size()) {
    const std::set<int> keep(kept.begin(), kept.end());
    const int fallback = kept.front();
    for (std::size_t i = 0; i < segments.size(); ++i) {
      if (!segments[i].speaker || keep.count(*segments[i].speaker)) continue;
      // Written in place, so a segment already folded counts as a kept neighbour for those after
      // it.
      segments[i].speaker = nearest_speaker(segments, i, keep).value_or(fallback);
    }
  }
  return renumber_by_appearance(segments);
}

}  // namespace core::diarize
