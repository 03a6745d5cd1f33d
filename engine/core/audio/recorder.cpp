// recorder.cpp: microphone recording, device choice with fallback, the device list and the
// level monitor.
#include "core/audio/recorder.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <exception>
#include <thread>

#include "core/audio/audio_portaudio.hpp"
#include "base/log.hpp"
#include "base/plural_ru.hpp"
#include "core/audio/resample.hpp"
#include "base/text.hpp"

namespace core {

namespace {

log::Logger& _log() { return log::get("orvel.recorder"); }

constexpr std::string_view kOpenFailed = "Не удалось открыть микрофон: ";
constexpr std::size_t kMmeNameUnits = 31;  // MME (WAVEINCAPS) keeps 31 UTF-16 units of a name

// An empty loader is replaced once, at construction or on entry, so the later code can call the
// loader without testing it for null.
AudioBackendLoader _or_default(AudioBackendLoader loader) {
  if (loader) return loader;
  return [] { return load_portaudio_backend(); };
}

// Counts as a Windows API would: a code point above U+FFFF takes a surrogate pair. A name of 30
// ASCII letters and one emoji gives 32 units, though it has 31 characters. Undecodable bytes go
// through the replacing decoder.
std::size_t _utf16_units(std::string_view s) {
  std::size_t units = 0;
  for (char32_t c : text::decode_utf8_replace(s)) units += c > 0xFFFF ? 2 : 1;
  return units;
}

// The rank of a host API by index; anything unreadable ranks 9.
int _rank_of(AudioBackend& backend, int host_api) {
  // The 9 lies behind every rank host_api_rank can return (0 to 3), so a twin with a readable host
  // API wins the index in list_input_devices.
  try {
    return host_api_rank(backend.host_api_info(host_api).name);
  } catch (...) {
    // An unreadable host API ranks last; the device itself is still offered.
    return 9;
  }
}

}  // namespace

// ---- device values ------------------------------------------------------------------------

DeviceValue coerce_device(std::string_view raw) {
  // Settings may hold an index as text, so stripped text of decimal digits with an optional minus
  // becomes an int: " 3 " gives 3 and "-1" gives -1, which resolve_device then refuses. Blank text
  // means the default device. "+3" or "3a" stays a name.
  std::string s = text::strip(raw);
  if (s.empty()) return std::monostate{};
  std::string_view digits = s;
  if (digits.front() == '-') digits.remove_prefix(1);
  if (!digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // from_chars leaves an error code on overflow instead of wrapping, so "99999999999" falls
    // through to the string return below rather than turning into some other device's index.
    int value = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec == std::errc() && ptr == s.data() + s.size()) return value;
    // Too large for an index: no device can have it, so keep it as a name that matches none.
  }
  return s;
}

DeviceValue coerce_device(const DeviceValue& value) {
  // Only text is read again; an index or the empty alternative passes through unchanged, so
  // applying this twice gives the same value as once.
  if (const auto* s = std::get_if<std::string>(&value)) return coerce_device(std::string_view(*s));
  return value;
}

PyArg device_arg(const DeviceValue& value) {
  // The index and the name go into separate argument types, so a %r in a log message can tell
  // device 3 from a device whose name is "3". The empty alternative becomes a default PyArg.
  if (const auto* i = std::get_if<int>(&value)) return PyArg(*i);
  if (const auto* s = std::get_if<std::string>(&value)) return PyArg(*s);
  return PyArg();
}

// The default device becomes an empty string, which coerce_device reads back as the default, so
// the text form survives a round trip.
std::string device_text(const DeviceValue& value) {
  if (const auto* i = std::get_if<int>(&value)) return std::to_string(*i);
  if (const auto* s = std::get_if<std::string>(&value)) return *s;
  return {};
}

int resolve_device(AudioBackend& backend, const DeviceValue& value) {
  // Turns a wish into one concrete index or throws AudioError. It asks the backend on each call,
  // since a stored index or name may no longer fit the devices present now.
  if (std::holds_alternative<std::monostate>(value)) {
    int index = backend.default_input_device();
    if (index < 0) throw AudioError("нет устройства ввода по умолчанию");
    return index;
  }
  if (const auto* index = std::get_if<int>(&value)) {
    // The range is checked first, so device_info is not asked about an index outside 0 to
    // device_count() - 1. A device that exists but has no input channels gets its own message.
    if (*index < 0 || *index >= backend.device_count())
      throw AudioError(pyfmt("нет устройства ввода с индексом %d", *index));
    if (backend.device_info(*index).max_input_channels <= 0)
      throw AudioError(pyfmt("устройство %d не принимает звук (0 входных каналов)", *index));
    return *index;
  }
  const std::string& name = std::get<std::string>(value);
  // The words of the name must occur in the label in the given order, ignoring case. "usb alsa"
  // finds "USB Microphone, ALSA", while "alsa usb" does not.
  const std::vector<std::string> words = text::split(text::lower(name));
  const std::string wanted = text::lower(name);
  std::vector<std::pair<int, std::string>> matches;  // index, "name, host"
  // Devices whose own name, without the host API, equals the whole request. They matter only when
  // several labels match: asking for "Mic" with "Mic" and "Mic 2" present picks the first.
  std::vector<int> exact;
  const int n = backend.device_count();
  for (int i = 0; i < n; ++i) {
    DeviceInfo d = backend.device_info(i);
    if (d.max_input_channels <= 0) continue;
    std::string host;
    try {
      host = backend.host_api_info(d.host_api).name;
    } catch (...) {
      // The device is listed without its host API name.
    }
    std::string label = d.name + ", " + host;
    std::string hay = text::lower(label);
    std::size_t pos = 0;
    bool all = true;
    for (const std::string& w : words) {
      std::size_t at = hay.find(w, pos);
      if (at == std::string::npos) {
        all = false;
        break;
      }
      // The search goes on behind the word just found, so two words cannot match the same letters:
      // "mic mic" needs two occurrences.
      pos = at + w.size();
    }
    if (!all) continue;
    matches.emplace_back(i, label);
    if (text::lower(d.name) == wanted) exact.push_back(i);
  }
  if (matches.size() == 1) return matches.front().first;
  // One exact name settles an ambiguous request. Two exact ones, such as the same microphone under
  // two host APIs, do not, and the call throws with the list of matches so that the user can pick
  // an index.
  if (matches.size() > 1 && exact.size() == 1) return exact.front();
  if (matches.empty()) throw AudioError(pyfmt("нет устройства ввода, подходящего под %r", name));
  std::string listing;
  for (const auto& [i, label] : matches) listing += (listing.empty() ? "" : "; ") + pyfmt("[%d] %s", i, label);
  throw AudioError(pyfmt("под %r подходят несколько устройств ввода: %s", name, listing));
}

// ---- the device list ----------------------------------------------------------------------

int host_api_rank(std::string_view host_api_name) {
  // Lower numbers are preferred when one microphone appears under several host APIs. The test is
  // for a substring in lower case, so "Windows WASAPI" gives 0, and names outside the three
  // Windows families, such as "ALSA", give 3.
  const std::string n = text::lower(host_api_name);
  if (n.find("wasapi") != std::string::npos) return 0;
  if (n.find("mme") != std::string::npos) return 1;
  if (n.find("directsound") != std::string::npos) return 2;
  return 3;
}

Json to_json(const InputDevice& device) {
  return Json{{"index", device.index}, {"name", device.name}, {"default", device.is_default}};
}

std::shared_ptr<AudioBackend> load_portaudio_backend() {
  // The mutex covers construction as well as the test, so two threads calling for the first time
  // get the same backend. The static pointer then keeps that backend for the rest of the process.
  static std::mutex mu;
  static std::shared_ptr<PortAudioBackend> backend;
  std::lock_guard lock(mu);
  if (backend) return backend;
  try {
    // A throwing constructor leaves the pointer null, so a later call tries again. Callers see a
    // RecorderError in place of the original exception, which is the type list_input_devices and
    // MicMonitor::start catch around their loaders.
    backend = std::make_shared<PortAudioBackend>();
  } catch (const std::exception& e) {
    throw RecorderError(std::string("Аудио-библиотеки не установлены: PortAudio не запускается (") + e.what() +
                        "). Установите PortAudio: на Debian/Ubuntu — apt install libportaudio2, "
                        "на macOS — brew install portaudio.");
  }
  return backend;
}

namespace {

// One line of the resulting list, standing for all entries that appear to be the same microphone.
// The index and rank belong to the best-ranked entry merged so far, while the default mark is kept
// from whichever entry carried it.
struct NameRecord {
  std::string name;
  bool may_be_cut = false;  // an MME name of exactly the length MME cuts at
  int rank = 9;
  int index = -1;
  bool is_default = false;
};

// MME cuts names: "Microphone (Realtek High Defini" stands for the full name of its twins.
bool _is_cut_of(const std::string& cut, bool may_be_cut, const std::string& full) {
  // The full name must be strictly longer, because equal names are merged by an earlier search. A
  // short name that merely begins another, such as "Mic" and "Mic 2", is not joined, since
  // may_be_cut requires exactly 31 units.
  return may_be_cut && full.size() > cut.size() && full.compare(0, cut.size(), cut) == 0;
}

}  // namespace

std::vector<InputDevice> list_input_devices(const AudioBackendLoader& loader) {
  std::shared_ptr<AudioBackend> backend;
  try {
    // Only a missing audio library gives an empty list here. Another exception type from a custom
    // loader passes on to the caller.
    backend = _or_default(loader)();
  } catch (const RecorderError&) {
    return {};
  }
  try {
    const int n = backend->device_count();
    // Indices start at 0, so -1 marks no entry as default, and the list is still built when the
    // default cannot be read.
    int default_in = -1;
    try {
      default_in = backend->default_input_device();
    } catch (...) {
      default_in = -1;
    }
    std::vector<NameRecord> records;
    for (int i = 0; i < n; ++i) {
      DeviceInfo d = backend->device_info(i);
      if (d.max_input_channels <= 0) continue;
      std::string name = text::strip(d.name);
      if (name.empty()) continue;
      const int rank = _rank_of(*backend, d.host_api);
      bool may_be_cut = false;
      try {
        // The raw name is measured, not the stripped one, because stripping a cut name that ends
        // in a space would leave 30 units and hide the cut. The host API is queried only when the
        // length fits.
        may_be_cut = _utf16_units(d.name) == kMmeNameUnits && backend->host_api_info(d.host_api).kind == HostApiKind::mme;
      } catch (...) {
        // Unknown host API: the name is taken as complete.
      }
      // Points into records and stays valid because records grows only when no match was found,
      // and that branch goes straight to the next device.
      NameRecord* rec = nullptr;
      // Equal names are looked for across all records before any prefix match, so a device joins
      // its own record even when an earlier record would also fit as a twin.
      for (auto& r : records) {
        if (r.name == name) {
          rec = &r;
          break;
        }
      }
      for (auto it = records.begin(); rec == nullptr && it != records.end(); ++it) {
        // The cut name can arrive before or after the full one, so both directions are tried. If
        // the new name is the cut one, the record keeps its longer name; otherwise the record
        // takes the new name.
        if (_is_cut_of(name, may_be_cut, it->name)) {
          rec = &*it;
        } else if (_is_cut_of(it->name, it->may_be_cut, name)) {
          rec = &*it;
          rec->name = name;  // show the full name of the microphone
          rec->may_be_cut = false;
        }
      }
      if (rec == nullptr) {
        records.push_back({name, may_be_cut, rank, i, i == default_in});
        continue;
      }
      // The mark sticks to the merged record even when the index goes to another host API. If MME
      // entry 1 is the default and its WASAPI twin is 9, the record ends as index 9, default.
      if (i == default_in) rec->is_default = true;
      // Strictly lower, so among entries of equal rank the first index stays. Entries 1 (MME), 5
      // (DirectSound) and 9 (WASAPI) have ranks 1, 2 and 0: the record starts at 1, ignores 5 and
      // moves to 9.
      if (rank < rec->rank) {
        rec->rank = rank;
        rec->index = i;
      }
    }
    // The lower-case key is computed once per record instead of in each comparison of the sort.
    std::vector<std::pair<std::string, InputDevice>> keyed;
    keyed.reserve(records.size());
    for (const auto& r : records) keyed.push_back({text::lower(r.name), InputDevice{r.index, r.name, r.is_default}});
    // The default device comes first, then names without regard to case. This order also matters
    // to open_input_with_fallback, which passes it on as the order of its candidates.
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
      if (a.second.is_default != b.second.is_default) return a.second.is_default;
      return a.first < b.first;  // UTF-8 byte order is code-point order
    });
    std::vector<InputDevice> out;
    out.reserve(keyed.size());
    for (auto& [key, dev] : keyed) out.push_back(std::move(dev));
    return out;
  } catch (const std::exception& e) {
    _log().warning("recorder: не удалось перечислить устройства: %s", e.what());
    return {};
  }
}

std::string list_devices(const AudioBackendLoader& loader) {
  // Unlike list_input_devices, this lists outputs too, merges nothing and lets errors reach the
  // caller. The indices shown are the backend's own, so resolve_device accepts those with input
  // channels.
  std::shared_ptr<AudioBackend> backend = _or_default(loader)();
  const int n = backend->device_count();
  const int default_in = backend->default_input_device();
  const int default_out = backend->default_output_device();
  // Digits of the largest index, to which shorter ones are padded: 12 devices give "11", hence
  // width 2. With no devices the value is unused because the loop does not run.
  const std::size_t width = std::to_string(n - 1).size();
  std::string out;
  for (int i = 0; i < n; ++i) {
    DeviceInfo d = backend->device_info(i);
    static constexpr const char* kMarks[] = {" ", ">", "<", "*"};
    // Input counts 1 and output 2, so the sum picks the mark: 0 is neither, 1 the default input, 2
    // the default output and 3 both.
    const char* mark = kMarks[(i == default_in ? 1 : 0) + (i == default_out ? 2 : 0)];
    std::string idx = std::to_string(i);
    if (idx.size() < width) idx.insert(0, width - idx.size(), ' ');
    if (i > 0) out += '\n';
    out += std::string(mark) + " " + idx + " " + d.name + ", " + backend->host_api_info(d.host_api).name + " (" +
           std::to_string(d.max_input_channels) + " in, " + std::to_string(d.max_output_channels) + " out)";
  }
  return out;
}

// ---- opening an input stream ---------------------------------------------------------------

OpenedInput open_input_with_fallback(const std::shared_ptr<AudioBackend>& backend, const DeviceValue& requested,
                                     const StreamRequestFor& request_for, const BlockCallback& on_block) {
  std::vector<DeviceValue> candidates;
  // The small lambda hands over the backend already in use, so listing the candidates does not
  // call the real loader again.
  for (const InputDevice& d : list_input_devices([backend] { return backend; })) candidates.emplace_back(d.index);
  double rate = 0.0;
  // One attempt covers resolving, opening and starting, so a device that opens but will not start
  // counts as failed. The request is built per device because its rate and latency depend on that
  // device.
  auto open_one = [&](const DeviceValue& value) {
    const StreamRequest req = request_for(*backend, resolve_device(*backend, value));
    // Overwritten at each attempt; the value returned is the one left by the last attempt, which
    // has to be the one that succeeded.
    rate = req.samplerate;
    auto stream = backend->open_input(req, on_block);
    try {
      stream->start();
    } catch (...) {
      try {
        stream->close();
      } catch (...) {
        // The start failure below is the one the caller hears; a failed close adds nothing.
      }
      throw;
    }
    return stream;
  };
  auto [stream, opened] = open_with_fallback<std::unique_ptr<AudioStream>>(open_one, requested, candidates);
  return {std::move(stream), std::move(opened), rate};
}

// ---- sample storage -----------------------------------------------------------------------

namespace detail {

void SampleChunks::append(const float* samples, std::size_t n) {
  while (n > 0) {
    // The write position follows from size_ alone: the quotient by kChunkSamples is the chunk and
    // the remainder the offset in it. A block crossing a boundary is copied in two or more turns
    // of the loop.
    const std::size_t used = size_ % kChunkSamples;
    // A new chunk is added only if the position has reached the end of those held. After
    // reserve_one on an empty store there is one chunk and size_ / kChunkSamples is 0, so the
    // first append allocates nothing. Full chunks are never copied to grow.
    if (used == 0 && size_ / kChunkSamples == chunks_.size()) chunks_.push_back(std::make_unique<float[]>(kChunkSamples));
    float* dst = chunks_[size_ / kChunkSamples].get() + used;
    const std::size_t take = std::min(n, kChunkSamples - used);
    std::memcpy(dst, samples, take * sizeof(float));
    samples += take;
    n -= take;
    size_ += take;
  }
}

void SampleChunks::clear() {
  chunks_.clear();
  size_ = 0;
}

void SampleChunks::reserve_one() {
  // Adds a chunk only when no free room is left, so repeated calls without an append do not pile
  // up chunks.
  if (chunks_.size() * kChunkSamples <= size_) chunks_.push_back(std::make_unique<float[]>(kChunkSamples));
}

std::vector<float> mix_to_mono(const SampleChunks& samples, int channels) {
  const std::size_t c = channels < 1 ? 1 : static_cast<std::size_t>(channels);
  std::vector<float> out;
  if (c == 1) {
    // One pass over the result: reserved, then appended run by run (no zero-fill first).
    out.reserve(samples.size());
    samples.for_each_run([&](const float* p, std::size_t n) { out.insert(out.end(), p, p + n); });
    return out;
  }
  // Division drops an incomplete last frame: 5 samples in 2 channels give 2 output values, and the
  // fifth stays in acc unused.
  out.resize(samples.size() / c);
  std::size_t frame = 0;
  // Frames may straddle chunk boundaries: carry the partial frame across runs.
  float acc = 0.0f;
  std::size_t in_frame = 0;
  const float scale = static_cast<float>(c);
  samples.for_each_run([&](const float* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      // Sums one frame and writes its mean: stereo samples 0.2 and 0.6 become 0.4. Both acc and
      // in_frame live outside the lambda, so a frame begun in one run is finished in the next.
      acc += p[i];
      if (++in_frame == c) {
        if (frame < out.size()) out[frame++] = acc / scale;
        acc = 0.0f;
        in_frame = 0;
      }
    }
  });
  return out;
}

}  // namespace detail

// ---- Recorder -----------------------------------------------------------------------------

Recorder::Recorder(int samplerate, int channels, DeviceValue device, AudioBackendLoader loader, const Clock* clock)
    : samplerate_(samplerate),
      channels_(channels),
      loader_(_or_default(std::move(loader))),
      clock_(clock ? *clock : system_clock()) {
  // An empty name means the default device. Without this it would be stored as a string and differ
  // from the empty alternative in comparisons.
  if (const auto* s = std::get_if<std::string>(&device); s && s->empty()) device = std::monostate{};
  device_ = std::move(device);
}

// The stream's callback holds a plain pointer to this object, so the stream is closed here while
// the members it uses still exist.
Recorder::~Recorder() { cancel(); }

DeviceValue Recorder::device() const {
  std::lock_guard lock(mu_);
  return device_;
}

void Recorder::set_device(DeviceValue device) {
  if (const auto* s = std::get_if<std::string>(&device); s && s->empty()) device = std::monostate{};
  std::lock_guard lock(mu_);
  device_ = std::move(device);
}

std::vector<InputDevice> Recorder::list_input_devices() { return core::list_input_devices({}); }
std::string Recorder::list_devices() { return core::list_devices({}); }

void Recorder::on_block_(const float* samples, std::size_t frames, unsigned status) {
  if (status != 0 && _log().is_enabled_for(log::DEBUG)) _log().debug("recorder: status=%s", status_flag_names(status));
  const std::size_t c = static_cast<std::size_t>(channels_);
  // Stored before the lock and for blocks that are then dropped too, because stop() reads these
  // atomics without the mutex to judge whether the stream still delivers.
  last_block_s_.store(clock_.monotonic(), std::memory_order_relaxed);
  // Length of this block in seconds at the stream's rate: 480 frames at 48000 give 0.01. stop()
  // derives its tolerance from it.
  block_s_.store(static_cast<double>(frames) / stream_rate_.load(std::memory_order_relaxed), std::memory_order_relaxed);
  std::lock_guard lock(mu_);
  // Tested under the mutex that stop() and cancel() hold while clearing the flag. Once they have
  // taken or emptied the buffers, a late block cannot slip into them.
  if (!recording_.load(std::memory_order_relaxed)) return;
  // Within the reserved capacity nothing allocates; once a block does not fit, the rest of
  // the recording goes to the chunks, so the order stays direct_ then frames_.
  if (frames_.empty() && direct_.capacity() - direct_.size() >= frames) {
    if (c == 1) {
      direct_.insert(direct_.end(), samples, samples + frames);
      return;
    }
    const float scale = static_cast<float>(c);
    for (std::size_t f = 0; f < frames; ++f, samples += c) {
      float acc = 0.0f;  // summed in channel order, as detail::mix_to_mono does
      for (std::size_t k = 0; k < c; ++k) acc += samples[k];
      direct_.push_back(acc / scale);
    }
    return;
  }
  // These samples stay interleaved, all channels included; stop() mixes them down outside the
  // callback.
  frames_.append(samples, frames * c);
}

StreamRequest Recorder::stream_request_(AudioBackend& backend, int device) const {
  StreamRequest req;
  req.device = device;
  const DeviceInfo info = backend.device_info(req.device);
  req.channels = channels_;
  req.samplerate = samplerate_;
  req.suggested_latency_s = info.default_high_input_latency_s;
  try {
    req.auto_convert = backend.host_api_info(info.host_api).kind == HostApiKind::wasapi;
  } catch (...) {
    req.auto_convert = false;
  }
  // A shared WASAPI stream runs at the mixer's rate only (a library without the automatic
  // conversion refuses any other): record at it and resample at the stop.
  if (req.auto_convert && info.default_samplerate > 0.0) req.samplerate = info.default_samplerate;
  return req;
}

void Recorder::close_stream_(std::unique_ptr<AudioStream> stream) {
  // Callers hand the stream over after releasing mu_. Stopping can wait for a running callback,
  // and on_block_ takes mu_, so holding it here could lock both threads up.
  if (!stream) return;
  try {
    stream->stop();
    stream->close();
  } catch (const std::exception& e) {
    _log().debug("recorder: ошибка закрытия стрима: %s", e.what());
    // If stop() threw, the close above was skipped, so it is tried here once more and the device
    // is not left open because of a failed stop.
    try {
      stream->close();
    } catch (...) {
      // Already logged above; the stream is dropped either way.
    }
  }
}

std::optional<std::string> Recorder::lost_microphone() const {
  // Says why the last recording may lack its end. stop() sets it, start() clears it, and cancel()
  // leaves it alone.
  std::lock_guard lock(mu_);
  return lost_;
}

void Recorder::warm() noexcept {
  try {
    (void)loaded_backend_();
  } catch (...) {
    // No audio library: the first start says so, as it would without the warm-up.
  }
}

std::shared_ptr<AudioBackend> Recorder::loaded_backend_() {
  // Loading has its own mutex, so a slow load does not block device() or the audio callback on
  // mu_. A start() that overlaps warm() waits here and then gets the same backend.
  std::lock_guard lock(load_mu_);
  if (!backend_) backend_ = loader_();  // a RecorderError leaves it unloaded for the next try
  return backend_;
}

void Recorder::start() {
  // Done before any state changes, so a failed load throws without touching the buffers or the
  // recording flag.
  const std::shared_ptr<AudioBackend> backend = loaded_backend_();
  DeviceValue requested;
  {
    std::lock_guard lock(mu_);
    if (recording_.load()) {
      _log().warning("recorder: start вызван во время записи — игнорирую");
      return;
    }
    direct_ = {};
    // Reserved before the stream exists, because on_block_ fills only existing capacity and should
    // not allocate on the audio path.
    if (direct()) direct_.reserve(kDirectSamples);
    frames_.clear();
    frames_.reserve_one();
    lost_.reset();
    last_block_s_.store(clock_.monotonic());
    block_s_.store(0.0);
    recording_.store(true);  // before the stream exists, so its first block counts
    requested = coerce_device(device_);
  }
  std::unique_ptr<AudioStream> stream;
  DeviceValue opened;
  int rate = samplerate_;
  try {
    // Runs without mu_: the first blocks need the mutex to be stored, and cancel() must be able to
    // get in while a device is slow to open.
    OpenedInput in = open_input_with_fallback(
        backend, requested, [this](AudioBackend& b, int device) { return stream_request_(b, device); },
        [this](const float* s, std::size_t n, unsigned st) { on_block_(s, n, st); });
    stream = std::move(in.stream);
    opened = std::move(in.device);
    rate = static_cast<int>(std::lround(in.samplerate));
    stream_rate_.store(rate);
  } catch (const std::exception& e) {
    {
      std::lock_guard lock(mu_);
      // The flag was raised before opening, so a failure has to lower it again; otherwise the next
      // start() would take a recording to be running and return.
      recording_.store(false);
      direct_ = {};
      frames_.clear();
    }
    throw RecorderError(std::string(kOpenFailed) + e.what());
  }
  bool cancelled = false;
  {
    std::lock_guard lock(mu_);
    // A cancel that came while the device was opening ended this recording already.
    cancelled = !recording_.load();
    if (!cancelled) {
      stream_ = std::move(stream);
      // Silence is counted from the running stream: opening a device can itself take a while.
      last_block_s_.store(std::max(last_block_s_.load(), clock_.monotonic()));
    }
    // The device that worked is remembered, so the next start() tries it first instead of failing
    // on the unavailable one again.
    if (opened != requested) device_ = opened;
  }
  // The stream was moved into the member only when not cancelled, so here the local pointer still
  // owns it.
  if (cancelled) close_stream_(std::move(stream));
  _log().debug("recorder: устройство %r, %s Гц", device_arg(opened), static_cast<long long>(rate));
  if (opened != requested)
    _log().warning("recorder: основной микрофон недоступен — переключился на устройство %r", device_arg(opened));
}

std::optional<std::vector<float>> Recorder::stop() {
  // A quick exit without the mutex; the flag is tested again under it below, since cancel() or
  // another stop() may end the recording during the wait.
  if (!recording_.load()) return std::nullopt;
  // A stream that is merely late delivers the blocks it owes right after the release; one
  // that stopped delivering does not. Only a stream late beyond its own cadence is waited for
  // (a few blocks' worth), and the blocks that come meanwhile still belong to the recording.
  const double released_s = clock_.monotonic();
  const double silent_s = released_s - last_block_s_.load();
  // Two block lengths plus a fixed slack: with blocks of 0.1 s the allowance is kLateBlockSlack_s
  // + 0.2. Before any block has come the length is 0 and only the slack counts.
  const double late_after_s = kLateBlockSlack_s + 2.0 * block_s_.load();
  bool caught_up = silent_s <= late_after_s;
  // Silence longer than kStallSeconds is treated as a dead stream, so the user does not wait for
  // blocks that are unlikely to come.
  if (!caught_up && silent_s <= kStallSeconds) {
    // The deadline uses steady_clock and not clock_, so the wait ends even if the clock given to
    // the constructor stands still. mu_ is free meanwhile, which lets on_block_ store the late
    // blocks.
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(kCatchUpWait_s);
    while (!(caught_up = last_block_s_.load() >= released_s) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::vector<float> mono;
  detail::SampleChunks frames;
  std::unique_ptr<AudioStream> stream;
  int rate = samplerate_;
  {
    std::lock_guard lock(mu_);
    if (!recording_.load()) return std::nullopt;
    recording_.store(false);
    // Swapping keeps the locked section short: the buffers change hands without copying samples,
    // and mixing and resampling happen after the callback is free again.
    std::swap(mono, direct_);
    std::swap(frames, frames_);
    stream = std::move(stream_);
    rate = stream_rate_.load();
  }
  std::optional<std::string> lost;
  // Asked before the stream is closed, as closing would end it anyway. The pointer is null when
  // stop() comes while start() is still opening; start() then finds the flag cleared and closes
  // the stream itself.
  if (stream && !stream->active())
    lost = "поток микрофона прервался";
  else if (!caught_up)
    lost = "микрофон не присылал звук " + core::decimal_ru(silent_s, 1) + " с до конца записи";
  close_stream_(std::move(stream));
  if (lost) {
    std::lock_guard lock(mu_);
    lost_ = lost;
  }
  // Samples are returned even when lost is set. The direct part comes first and the chunks after
  // it, which is the order in which on_block_ filled them.
  if (!frames.empty()) {
    std::vector<float> rest = detail::mix_to_mono(frames, channels_);
    frames.clear();
    if (mono.empty()) {
      mono = std::move(rest);
    } else {  // a recording longer than the reservation
      mono.insert(mono.end(), rest.begin(), rest.end());
    }
  }
  // Tested before resampling, so an empty recording yields no value; lost_ may still tell why.
  if (mono.empty()) return std::nullopt;
  // The target is kSampleRate whatever rate was configured, so callers get one fixed rate.
  if (rate != kSampleRate) return resample(mono, rate, kSampleRate);
  return mono;
}

void Recorder::cancel() {
  std::unique_ptr<AudioStream> stream;
  {
    std::lock_guard lock(mu_);
    // Clearing the flag also ends a start() that is still opening its device: it sees the flag
    // under mu_ and closes the new stream. Calling this with nothing running does no harm, since a
    // null stream is skipped.
    recording_.store(false);
    direct_ = {};
    frames_.clear();
    stream = std::move(stream_);
  }
  close_stream_(std::move(stream));
}

// ---- MicMonitor ---------------------------------------------------------------------------

MicMonitor::MicMonitor(LevelCallback on_level, int samplerate, DeviceValue device, AudioBackendLoader loader)
    : on_level_(std::move(on_level)), samplerate_(samplerate), loader_(_or_default(std::move(loader))) {
  set_device(std::move(device));
}

MicMonitor::~MicMonitor() { stop(); }

DeviceValue MicMonitor::device() const {
  std::lock_guard lock(mu_);
  return device_;
}

void MicMonitor::set_device(DeviceValue device) {
  if (const auto* s = std::get_if<std::string>(&device); s && s->empty()) device = std::monostate{};
  std::lock_guard lock(mu_);
  device_ = std::move(device);
}

bool MicMonitor::is_active() const {
  // True while a stream is held, which does not say that blocks are arriving.
  std::lock_guard lock(mu_);
  return stream_ != nullptr;
}

// The level is eight times the root mean square, capped at 1: an RMS of 0.05 shows as 0.4, and
// 0.125 or more fills the bar. No samples, or a NaN or infinity among them, give no level instead
// of a false one.
std::optional<double> MicMonitor::level_of(const float* samples, std::size_t n) {
  if (n == 0) return std::nullopt;
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) sum += static_cast<double>(samples[i]) * samples[i];
  const double rms = std::sqrt(sum / static_cast<double>(n));
  if (!std::isfinite(rms)) return std::nullopt;
  return std::min(1.0, rms * 8.0);
}

// Takes no lock, unlike the recorder's callback. MicMonitor::start() holds mu_ while the stream
// starts, so locking it here could block the first block.
void MicMonitor::on_block_(const float* samples, std::size_t frames, unsigned status) {
  if (status != 0 && _log().is_enabled_for(log::DEBUG)) _log().debug("mic-monitor: status=%s", status_flag_names(status));
  std::optional<double> level = level_of(samples, frames);
  if (!level || !on_level_) return;
  try {
    on_level_(*level);
  } catch (...) {
    // The page's level bar is best effort: a failing push must not touch the stream.
  }
}

StreamRequest MicMonitor::stream_request_(AudioBackend& backend, int device) const {
  StreamRequest req;
  req.device = device;
  req.channels = 1;
  // The meter runs at the device's own rate; the configured rate is only the fallback.
  req.samplerate = samplerate_;
  try {
    const DeviceInfo info = backend.device_info(req.device);
    // A rate of zero, NaN or infinity keeps the configured one, and a fraction is cut off: 44100.5
    // becomes 44100.
    if (info.default_samplerate != 0.0 && std::isfinite(info.default_samplerate))
      req.samplerate = static_cast<double>(static_cast<long long>(info.default_samplerate));
    req.suggested_latency_s = info.default_high_input_latency_s;
    req.auto_convert = backend.host_api_info(info.host_api).kind == HostApiKind::wasapi;
  } catch (...) {
    // Without a description the stream still opens at the configured rate.
  }
  return req;
}

bool MicMonitor::start(std::optional<DeviceValue> device) {
  // The old stream is closed before the device changes or a new one opens, so two streams never
  // feed the same level callback.
  stop();
  if (device) set_device(std::move(*device));
  std::shared_ptr<AudioBackend> backend;
  try {
    backend = loader_();
  } catch (const RecorderError& e) {
    _log().warning("mic-monitor: нет аудио-бэкенда: %s", e.what());
    return false;
  }
  // Held through the opening, so a stop() from another thread waits and then closes the finished
  // stream instead of missing it.
  std::unique_lock lock(mu_);
  const DeviceValue requested = coerce_device(device_);
  DeviceValue opened;
  try {
    OpenedInput in = open_input_with_fallback(
        backend, requested, [this](AudioBackend& b, int device) { return stream_request_(b, device); },
        [this](const float* s, std::size_t n, unsigned st) { on_block_(s, n, st); });
    stream_ = std::move(in.stream);
    opened = std::move(in.device);
  } catch (const std::exception& e) {
    stream_.reset();
    // Released before logging, so the log call does not run under mu_.
    lock.unlock();
    _log().warning("mic-monitor: не открыть микрофон (device=%r): %s", device_arg(requested), e.what());
    return false;
  }
  if (opened != requested) device_ = opened;
  lock.unlock();
  if (opened != requested)
    _log().warning("mic-monitor: основной микрофон недоступен — переключился на устройство %r", device_arg(opened));
  return true;
}

void MicMonitor::stop() {
  std::unique_ptr<AudioStream> stream;
  {
    std::lock_guard lock(mu_);
    // Taking the pointer under the lock makes a second stop() find null and return. Closing then
    // happens outside the lock, so device() and is_active() need not wait for it.
    stream = std::move(stream_);
  }
  if (!stream) return;
  try {
    stream->stop();
    stream->close();
  } catch (const std::exception& e) {
    _log().debug("mic-monitor: ошибка закрытия: %s", e.what());
    try {
      stream->close();
    } catch (...) {
      // Already logged above; the stream is dropped either way.
    }
  }
}

}  // namespace core
