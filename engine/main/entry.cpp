// entry.cpp: the start-up order of the engine process.
#include "main/entry.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "core/asr/asr.hpp"
#include "core/foundation/crashguard.hpp"
#include "core/foundation/env.hpp"
#include "core/system/hardware.hpp"
#include "base/log.hpp"
#include "core/foundation/logsetup.hpp"
#include "core/net/netcerts.hpp"
#include "core/foundation/paths.hpp"
#include "base/pyfmt.hpp"
#include "base/pyval.hpp"
#include "base/text.hpp"
#include "base/u8path.hpp"
#include "core/foundation/version.hpp"
#include "main/cli.hpp"
#include "main/oneshot.hpp"
#include "main/orvel.hpp"
#include "main/run.hpp"
#include "main/wiring.hpp"
#include "platform/console.hpp"
#include "platform/environment.hpp"
#include "platform/process.hpp"

namespace fs = std::filesystem;

namespace orvel {
namespace {

core::log::Logger& _log() {
  static core::log::Logger& l = core::log::get("orvel");
  return l;
}

fs::path _engine_dir(const std::optional<fs::path>& exe) { return exe ? exe->parent_path() : fs::current_path(); }

std::string _program_file(const std::optional<fs::path>& exe) {
  if (!exe) return "quillory";
  return core::path_utf8(exe->filename());
}

/// Ends a run that only printed an answer: the output flushed, the process ends without
/// destroying the static objects (freeing the vendored speech libraries' name tables alone
/// took a few percent of a --history run). A sanitizer build's leak check runs first.
[[noreturn]] void _end_answered(int status) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
#if defined(__SANITIZE_ADDRESS__)
  __lsan_do_leak_check();
#endif
  std::_Exit(status);
}

[[noreturn]] void _print_version() {
  std::cout << core::version_line() << '\n';
  _end_answered(0);
}

std::optional<long long> _parse_port(const std::string& text) { return core::try_parse_int(text); }

std::string _value_text(const core::FieldValue& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, bool>) return x ? "True" : "False";
        else if constexpr (std::is_same_v<T, std::int64_t>) return std::to_string(x);
        else if constexpr (std::is_same_v<T, double>) return core::pyfmt("%r", x);
        else if constexpr (std::is_same_v<T, std::string>) return core::pyfmt("%r", x);
        else {
          std::string out = "[";
          for (std::size_t i = 0; i < x.size(); ++i) out += (i ? ", " : "") + core::pyfmt("%r", x[i]);
          return out + "]";
        }
      },
      v);
}

/// The start-up's guarded block failed: log, write the crash report, status 1.
int _startup_failed(const fs::path& data_dir, const core::Config& cfg, Orvel* app, std::exception_ptr error,
                    bool asr_error) {
  if (asr_error) {
    _log().error("Не удалось инициализировать ASR: %s", core::crashguard::error_message(error));
  } else {
    _log().error("Сайдкар упал на старте\n%s", core::crashguard::error_trace(error));
  }
  core::crashguard::ReportArgs args;
  args.version = core::kVersion;
  args.error = error;
  args.phase = asr_error ? "asr-init" : "startup";
  args.asr_backend = crash_backend(cfg, app);
  args.hardware = crash_hardware();
  core::crashguard::write_report(data_dir, args);
  return 1;
}

}  // namespace

void apply_ipc_env(core::Config& cfg, std::optional<long long> cli_port,
                   const std::function<std::optional<std::string>(const std::string&)>& env) {
  if (!cli_port || *cli_port == 0) {
    const std::optional<std::string> raw = env("QUILLORY_IPC_PORT");
    if (raw && !raw->empty()) {
      if (auto port = _parse_port(*raw)) {
        cfg.overlay.ipc_port = static_cast<int>(*port);
      } else {
        _log().warning("ipc: QUILLORY_IPC_PORT=%r не число — игнорирую", *raw);
      }
    }
  }
  const std::optional<std::string> token = env("QUILLORY_IPC_TOKEN");
  if (token && !token->empty()) cfg.overlay.ipc_token = *token;
}

std::optional<std::string> crash_backend(const core::Config& cfg, Orvel* app) {
  try {
    if (app && app->components().asr_backend) {
      std::string name = app->components().asr_backend();
      if (!name.empty()) return name;
    }
    return cfg.asr.backend;
  } catch (...) {
    // The crash report shows "none" for a backend it cannot name; the error itself is reported.
    return std::nullopt;
  }
}

std::optional<std::string> crash_hardware() {
  try {
    return core::summary(core::detect());
  } catch (...) {
    // The crash report shows "none" for hardware it cannot read; the error itself is reported.
    return std::nullopt;
  }
}

std::string config_repr(const core::Config& cfg) {
  std::string out = "Config(";
  bool first_section = true;
  for (const std::string& section : core::Config::section_names()) {
    const std::vector<std::string>* keys = core::Config::field_names(section);
    if (!keys) continue;
    out += (first_section ? "" : ", ") + section + "(";
    first_section = false;
    bool first = true;
    for (const std::string& key : *keys) {
      if (section == "overlay" && key == "ipc_token") continue;
      const std::optional<core::FieldValue> v = cfg.get(section, key);
      if (!v) continue;
      out += (first ? "" : ", ") + key + "=" + _value_text(*v);
      first = false;
    }
    out += ")";
  }
  return out + ")";
}

int engine_main(const std::vector<std::string>& argv) {
  // A window-subsystem build started from a terminal still answers there, in UTF-8.
  platform::attach_parent_console();
  platform::use_utf8_console();
  // The commonest probe of the program answers before the parser is built (a good part of
  // such a run); with anything beside it, the parser decides as for every other command line.
  if (argv.size() == 1 && argv.front() == "--version") _print_version();
  const std::optional<fs::path> exe = platform::current_executable();
  CliOutcome parsed;
  if (std::optional<CliArgs> history = parse_history_command(argv)) {
    parsed.args = std::move(*history);
  } else {
    parsed = parse_cli(argv, _program_file(exe));
  }
  if (parsed.exit_code) return *parsed.exit_code;
  const CliArgs& a = parsed.args;

  if (a.version) _print_version();
  try {
    if (a.list_devices) return cmd_list_devices(std::cout);
    if (a.hardware) return cmd_hardware(std::cout);
  } catch (...) {
    std::cerr << core::crashguard::error_trace(std::current_exception()) << std::endl;
    return 1;
  }

  fs::path data_dir;
  core::Config cfg;
  try {
    const fs::path engine_dir = _engine_dir(exe);
    data_dir = core::ensure_app_data_dir();
    core::Config::migrate_local(engine_dir, data_dir);
    core::load_dotenv(engine_dir / ".env");
    std::optional<fs::path> config_path;
    if (a.config) config_path = core::path_from_utf8(*a.config);
    cfg = core::Config::load(config_path, engine_dir, data_dir);

    if (a.overlay_backend) {
      cfg.overlay.backend = *a.overlay_backend;
      if (*a.overlay_backend != "none") cfg.overlay.enabled = true;
    }
    if (a.ipc_port && *a.ipc_port != 0) cfg.overlay.ipc_port = static_cast<int>(*a.ipc_port);
    apply_ipc_env(cfg, a.ipc_port, [](const std::string& name) { return core::process_env(name); });
    // Read once: no child of the engine (nvidia-smi, a downloader, the browser) inherits it.
    platform::remove_env("QUILLORY_IPC_TOKEN");
    if (!cfg.overlay.ipc_token.empty()) core::register_secret(cfg.overlay.ipc_token);

    core::setup_logging(cfg.logging.level, cfg.logging.to_file);
    // The text of the whole configuration is built only when it is logged.
    if (_log().is_enabled_for(core::log::DEBUG)) _log().debug("config: %s", config_repr(cfg));
    // The history's one-shot commands read one local file: they skip the HTTPS set-up (reading
    // the shipped root set), in the order the commands take precedence.
    if (a.stats) _end_answered(cmd_stats(std::cout, cfg));
    if (!a.diagnostics) {
      if (a.history) _end_answered(cmd_history(std::cout, cfg, *a.history));
      if (a.search && !a.search->empty()) _end_answered(cmd_search(std::cout, cfg, *a.search));
    }
    // Every HTTPS request trusts the shipped root set from here on (the system store otherwise);
    // the set is read by the first request, so a run that makes none never parses it.
    core::netcerts::set_bundle_path(engine_dir / "certs" / "cacert.pem");
    core::netcerts::install_on_first_use();

    // A fault in a one-shot command (on Windows a library's own exception the program cannot
    // catch, say) ends it with its trace, never in the system's crash dialog.
    core::crashguard::report_faults_on_stderr();
    if (a.diagnostics) return cmd_diagnostics(std::cout, cfg);
    if (a.transcribe && !a.transcribe->empty())
      return cmd_transcribe(std::cout, cfg, *a.transcribe, a.format, a.out);
    if (a.settings) return cmd_settings(std::cout, cfg);
  } catch (...) {
    std::cerr << core::crashguard::error_trace(std::current_exception()) << std::endl;
    return 1;
  }

  core::crashguard::clear(data_dir);
  // A fault that is no exception (an access violation on any thread) leaves the same report.
  core::crashguard::report_faults(data_dir, core::kVersion, crash_backend(cfg, nullptr));
  install_interrupt_handler();
  std::unique_ptr<Orvel> app;
  RunState state;
  try {
    app = make_orvel(cfg, _engine_dir(exe), data_dir);
    run_app(*app, state);
    app.reset();  // every worker joined
    platform::shutdown_finished();
    return 0;
  } catch (const core::ASRError&) {
    return _startup_failed(data_dir, cfg, app.get(), std::current_exception(), true);
  } catch (...) {
    return _startup_failed(data_dir, cfg, app.get(), std::current_exception(), false);
  }
}

}  // namespace orvel
