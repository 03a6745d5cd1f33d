/*
 * Starts the engine process, stops it, and gathers what is known about it into one JSON report.
 * spawn_sidecar leaves either a child in Sidecar or an error in SpawnState; in manual mode it
 * leaves neither. core_status combines these two with the engine file's presence and the log
 * tails, using the start time to tell this run's files from older ones. The log text goes through
 * read_tail for the bytes and engine_log_report for the choice of lines.
 */
#include "app/sidecar.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string_view>
#include <vector>
#include <system_error>
#include <variant>

#include "base/text.hpp"
#include "base/u8path.hpp"

namespace shell {

namespace fs = std::filesystem;

// Only joins the path; whether the folder exists is not checked here.
std::variant<fs::path, std::string> engine_folder(PlatformOS& os) {
  auto res = os.resource_dir();
  if (auto* dir = std::get_if<fs::path>(&res)) return *dir / kEngineFolder;
  return std::get<std::string>(res);
}

void spawn_sidecar(PlatformOS& os, const IpcEndpoint& endpoint, Sidecar& sidecar, SpawnState& spawn,
                   const Diagnostics& diag) {
  // Returning here leaves spawn_error and started unset, which core_status takes as "no start to
  // compare file times with".
  if (is_manual_mode(os)) {
    diag.out << "quillory: QUILLORY_NO_SIDECAR — сайдкар не спавним (ручной режим)";
    if (!endpoint.token)
      diag.out << "; " << kTokenVar << " не задан — страницы придут к ядру без токена, и ядро их не пустит";
    diag.out << "\n" << std::flush;
    return;
  }
  std::string error;
  int error_code = 0;
  auto folder = engine_folder(os);
  if (auto* dir = std::get_if<fs::path>(&folder)) {
    SpawnSpec spec;
    spec.program = *dir / core::path_from_utf8(os.engine_file_name());
    spec.args = {"--overlay-backend", "ipc"};
    spec.cwd = *dir;
    spec.env.emplace_back(kPortVar, std::to_string(endpoint.port));
    if (endpoint.token) spec.env.emplace_back(kTokenVar, *endpoint.token);
    spec.die_with_shell = true;
    diag.out << "quillory: сайдкар(prod) = " << path_text(spec.program) << "\n" << std::flush;
    if (auto data = os.data_dir()) {
      std::error_code ec;
      // The error code overload keeps a failure from throwing, and its outcome is ignored: the
      // start is attempted anyway.
      fs::create_directories(data->path, ec);
      spec.output_file = data->path / kEngineLog;
    }
    auto started = os.spawn(spec);
    if (auto* child = std::get_if<std::unique_ptr<Child>>(&started)) {
      diag.out << "quillory: сайдкар ядра запущен (pid " << (*child)->pid() << ")\n" << std::flush;
      {
        // This lock is released at the end of the block, before the spawn lock is taken, so the
        // two are never held together.
        std::lock_guard lock(sidecar.lock);
        sidecar.child = std::move(*child);
      }
      std::lock_guard lock(spawn.lock);
      spawn.spawn_error.reset();
      spawn.av_suspected = false;
      // Taken after the spawn has returned, so the engine's first output can carry a slightly
      // earlier time; core_status allows for that. The file clock is used so that the value
      // compares directly with last_write_time.
      spawn.started = fs::file_time_type::clock::now();
      return;
    }
    const OsError& os_error = std::get<OsError>(started);
    error = os_error.message;
    error_code = os_error.code;
  } else {
    error = std::get<std::string>(folder);
  }
  diag.err << "quillory: не удалось запустить сайдкар ядра quillory: " << error
           << ". Запусти ядро вручную (run.bat с overlay.backend=ipc) или ipc-демо ядра (tests/e2e/ipc_test_server).\n"
           << std::flush;
  // Reached both when the folder is unknown and when the spawn failed. In the first case
  // error_code is still 0, so no antivirus is suspected.
  std::lock_guard lock(spawn.lock);
  spawn.spawn_error = error;
  spawn.av_suspected = error_code == kVirusErrorCode;
}

// The lock is held through terminate and wait, so a core_status call made meanwhile blocks until
// the engine has ended and then sees no child. A second call finds the pointer empty and returns.
void stop_sidecar(Sidecar& sidecar) {
  std::lock_guard lock(sidecar.lock);
  std::unique_ptr<Child> child = std::move(sidecar.child);
  if (!child) return;
  (void)child->terminate(kEngineStopCode);
  (void)child->wait();
}

std::string read_tail(const fs::path& path, std::size_t tail_bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  if (size < 0) return "";
  const auto limit = static_cast<std::streamoff>(tail_bytes);
  // A file of 10000 bytes with a limit of 6000 is read from offset 4000; a shorter file from 0.
  const std::streamoff start = size > limit ? size - limit : 0;
  in.seekg(start, std::ios::beg);
  std::string bytes(static_cast<std::size_t>(size - start), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // The file may have changed since its size was taken, so only the bytes really read are kept.
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  if (in.bad()) return "";
  // The start offset can fall inside a multi-byte character, whose leftover bytes are replaced
  // here.
  return core::text::to_valid_utf8(bytes);
}

namespace {

enum class Record { None, Progress, Failure };

/// "12:34:56 LEVEL   logger: …": a line of the engine's logger in its console format, a
/// failure at ERROR and CRITICAL; the lower levels tell the engine's progress and hints.
Record record_kind(std::string_view line) {
  // The length check comes first: it makes the fixed indexes up to 8 and substr(9) valid.
  if (line.size() < 10 || line[2] != ':' || line[5] != ':' || line[8] != ' ') return Record::None;
  for (std::size_t i : {0, 1, 3, 4, 6, 7})
    if (line[i] < '0' || line[i] > '9') return Record::None;
  const std::string_view rest = line.substr(9);
  // The trailing space makes the level match as a whole word. A line with a time but no known
  // level is not a record.
  for (std::string_view level : {"ERROR ", "CRITICAL "})
    if (rest.starts_with(level)) return Record::Failure;
  for (std::string_view level : {"DEBUG ", "INFO ", "WARNING "})
    if (rest.starts_with(level)) return Record::Progress;
  return Record::None;
}

/// What ALSA, JACK and PortAudio print to standard error while the devices are probed.
bool is_sound_library_line(std::string_view line) {
  for (std::string_view prefix : {"ALSA lib ", "ALSA ", "Cannot connect to server", "jack server", "Jack", "JACK",
                                  "Expression '", "bt_audio_service_open", "Cannot lock down"})
    if (line.starts_with(prefix)) return true;
  return false;
}

/// The latest of `lines` that fit in `budget` bytes, in their order, each ending in a newline.
std::string latest_lines(const std::vector<std::string_view>& lines, std::size_t budget) {
  // Walks back from the last line and stops at the first that does not fit, so the result has no
  // gaps. With a budget of 10, the lines "aaaa", "bbb", "cc" cost 5, 4 and 3 bytes with their
  // newlines: "cc" and "bbb" use 7, "aaaa" would make 12, and the result is "bbb\ncc\n".
  std::size_t used = 0, first = lines.size();
  while (first > 0 && used + lines[first - 1].size() + 1 <= budget) used += lines[--first].size() + 1;
  std::string out;
  out.reserve(used);
  for (std::size_t i = first; i < lines.size(); ++i) {
    out += lines[i];
    out += '\n';
  }
  return out;
}

constexpr std::string_view kOtherOutputHeading = "— прочий вывод процесса (звуковые библиотеки и др.) —\n";

}  // namespace

// Sorts lines with a small state machine: a logger line opens a record, and later lines without a
// header belong to it until a sound library line or an empty line closes it. After an ERROR line,
// a traceback therefore goes to `engine`; after an INFO line, the continuation lines are dropped
// with it. The views point into `text`, and the result is a copy.
std::string engine_log_report(std::string_view text) {
  std::vector<std::string_view> engine, other;
  Record in_record = Record::None;
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (const Record kind = record_kind(line); kind != Record::None) {
      in_record = kind;
    } else if (is_sound_library_line(line) || line.empty()) {
      // The closing line itself is no part of the record and goes to `other`.
      in_record = Record::None;
    }
    // The report is for the maker: what failed, not the engine's progress lines and hints
    // (the log file keeps those).
    if (in_record == Record::Progress) continue;
    (in_record == Record::Failure ? engine : other).push_back(line);
  }
  // With one kind only there is no heading. When both lists are empty, the loop has nothing to add
  // and the report is "".
  if (engine.empty() || other.empty()) {
    std::string kept;
    for (std::string_view line : engine.empty() ? other : engine) {
      kept += line;
      kept += '\n';
    }
    return kept.size() > kTailBytes ? kept.substr(kept.size() - kTailBytes) : kept;
  }
  std::string out = latest_lines(engine, kTailBytes);
  // Failures take the budget first and the other output gets the remainder: 5000 bytes of failures
  // leave 1000 for the blank line, the heading and the other lines.
  const std::size_t room = kTailBytes - std::min(kTailBytes, out.size());
  // The test also keeps the unsigned subtraction below from wrapping round.
  if (room > kOtherOutputHeading.size() + 1) {
    out += '\n';
    out += kOtherOutputHeading;
    out += latest_lines(other, room - kOtherOutputHeading.size() - 1);
  }
  return out;
}

bool is_onboarding_done(const fs::path& folder) {
  std::ifstream in(folder / kLocalConfig, std::ios::binary);
  if (!in) return false;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !core::text::is_valid_utf8(text)) return false;
  // The match is byte for byte, so "onboarding_done=true" without the spaces does not count.
  return text.find(kOnboardingMarker) != std::string::npos;
}

Json core_status(PlatformOS& os, Sidecar& sidecar, SpawnState& spawn) {
  bool spawned = false;
  // Null means unknown: `alive` stays null without a child or when try_wait fails, and `exit_code`
  // is set only once the engine has ended.
  Json alive = nullptr;
  Json exit_code = nullptr;
  {
    std::lock_guard lock(sidecar.lock);
    if (sidecar.child) {
      spawned = true;
      auto status = sidecar.child->try_wait();
      if (auto* s = std::get_if<ChildStatus>(&status)) {
        alive = !s->ended;
        if (s->ended) exit_code = s->exit_code;
      }
    }
  }
  Json present = nullptr;
  auto folder = engine_folder(os);
  if (auto* dir = std::get_if<fs::path>(&folder)) {
    std::error_code ec;
    // symlink_status does not follow links, so a link counts as present whatever its target. Any
    // error gives false; null remains only when the engine folder is unknown.
    const fs::file_status st = fs::symlink_status(*dir / core::path_from_utf8(os.engine_file_name()), ec);
    present = !ec && fs::exists(st);
  }
  Json spawn_error = nullptr;
  bool stored_av = false;
  std::optional<fs::file_time_type> started;
  {
    // The values are copied out so that the file reads below run without the lock.
    std::lock_guard lock(spawn.lock);
    if (spawn.spawn_error) spawn_error = *spawn.spawn_error;
    stored_av = spawn.av_suspected;
    started = spawn.started;
  }
  std::string sidecar_log, crash_log, data_dir;
  if (auto data = os.data_dir()) {
    // A file older than the engine the shell started, or beside an engine that never
    // started, tells of an earlier run. File times come from a coarse clock: a second's
    // slack keeps what the engine wrote in its first moments.
    const auto of_this_run = [&](const fs::path& file) {
      std::error_code ec;
      const fs::file_time_type written = fs::last_write_time(file, ec);
      // With a start at 10:00:05.4, a file written at 10:00:05.0 passes (06.0 >= 05.4) and one
      // from 10:00:03.0 does not. With neither an error nor a start time, as in manual mode, the
      // file is accepted whatever its age.
      return !spawn_error.is_string() && (!started || (!ec && written + std::chrono::seconds(1) >= *started));
    };
    const fs::path engine_log = data->path / kEngineLog;
    if (of_this_run(engine_log)) {
      // If the window holds no newline, find gives npos, npos + 1 wraps to 0 and the cut below
      // removes nothing.
      std::string output = read_tail(engine_log, kLogWindowBytes);
      // A window that starts inside the file starts inside a line.
      if (output.size() >= kLogWindowBytes) output.erase(0, output.find('\n') + 1);
      sidecar_log = engine_log_report(output);
    }
    const fs::path crash = data->path / kCrashLog;
    if (of_this_run(crash)) crash_log = read_tail(crash);
    data_dir = data->text;
  }
  // A missing engine file counts as a sign of antivirus removal, but an unknown one (null) does
  // not; is_boolean must come first because get<bool> throws on null.
  const bool av = !spawned && (stored_av || (present.is_boolean() && !present.get<bool>()));
  // ordered_json keeps insertion order, so the order written here is the order the page receives.
  return Json{{"spawned", spawned},         {"alive", alive},          {"exit_code", exit_code},
              {"sidecar_log", sidecar_log}, {"crash_log", crash_log},  {"data_dir", data_dir},
              {"sidecar_present", present}, {"spawn_error", spawn_error}, {"av_suspected", av}};
}

void open_data_folder(PlatformOS& os) {
  auto data = os.data_dir();
  // A path that is not valid Unicode is not opened, and the caller gets no sign of it.
  if (!data || !data->unicode) return;
  os.open_folder(data->path);
}

}  // namespace shell
