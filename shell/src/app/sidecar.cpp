#include "app/sidecar.hpp"

#include <fstream>
#include <system_error>
#include <variant>

#include "base/text.hpp"
#include "base/u8path.hpp"

namespace shell {

namespace fs = std::filesystem;

std::variant<fs::path, std::string> engine_folder(PlatformOS& os) {
  auto res = os.resource_dir();
  if (auto* dir = std::get_if<fs::path>(&res)) return *dir / kEngineFolder;
  return std::get<std::string>(res);
}

void spawn_sidecar(PlatformOS& os, const IpcEndpoint& endpoint, Sidecar& sidecar, SpawnState& spawn,
                   const Diagnostics& diag) {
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
      fs::create_directories(data->path, ec);
      spec.output_file = data->path / kEngineLog;
    }
    auto started = os.spawn(spec);
    if (auto* child = std::get_if<std::unique_ptr<Child>>(&started)) {
      diag.out << "quillory: сайдкар ядра запущен (pid " << (*child)->pid() << ")\n" << std::flush;
      {
        std::lock_guard lock(sidecar.lock);
        sidecar.child = std::move(*child);
      }
      std::lock_guard lock(spawn.lock);
      spawn.spawn_error.reset();
      spawn.av_suspected = false;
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
  std::lock_guard lock(spawn.lock);
  spawn.spawn_error = error;
  spawn.av_suspected = error_code == kVirusErrorCode;
}

void stop_sidecar(Sidecar& sidecar) {
  std::lock_guard lock(sidecar.lock);
  std::unique_ptr<Child> child = std::move(sidecar.child);
  if (!child) return;
  (void)child->terminate(kEngineStopCode);
  (void)child->wait();
}

std::string read_tail(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  if (size < 0) return "";
  const std::streamoff start = size > static_cast<std::streamoff>(kTailBytes) ? size - static_cast<std::streamoff>(kTailBytes) : 0;
  in.seekg(start, std::ios::beg);
  std::string bytes(static_cast<std::size_t>(size - start), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  if (in.bad()) return "";
  return core::text::to_valid_utf8(bytes);
}

bool is_onboarding_done(const fs::path& folder) {
  std::ifstream in(folder / kLocalConfig, std::ios::binary);
  if (!in) return false;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !core::text::is_valid_utf8(text)) return false;
  return text.find(kOnboardingMarker) != std::string::npos;
}

Json core_status(PlatformOS& os, Sidecar& sidecar, SpawnState& spawn) {
  bool spawned = false;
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
    const fs::file_status st = fs::symlink_status(*dir / core::path_from_utf8(os.engine_file_name()), ec);
    present = !ec && fs::exists(st);
  }
  Json spawn_error = nullptr;
  bool stored_av = false;
  {
    std::lock_guard lock(spawn.lock);
    if (spawn.spawn_error) spawn_error = *spawn.spawn_error;
    stored_av = spawn.av_suspected;
  }
  std::string sidecar_log, crash_log, data_dir;
  if (auto data = os.data_dir()) {
    sidecar_log = read_tail(data->path / kEngineLog);
    crash_log = read_tail(data->path / kCrashLog);
    data_dir = data->text;
  }
  const bool av = !spawned && (stored_av || (present.is_boolean() && !present.get<bool>()));
  return Json{{"spawned", spawned},         {"alive", alive},          {"exit_code", exit_code},
              {"sidecar_log", sidecar_log}, {"crash_log", crash_log},  {"data_dir", data_dir},
              {"sidecar_present", present}, {"spawn_error", spawn_error}, {"av_suspected", av}};
}

void open_data_folder(PlatformOS& os) {
  auto data = os.data_dir();
  if (!data || !data->unicode) return;
  os.open_folder(data->path);
}

}  // namespace shell
