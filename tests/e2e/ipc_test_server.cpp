// ipc_test_server: the engine's WebSocket server with a few handlers, for protocol tests run
// by an independent client. Prints the bound port on its first line and serves until stdin
// closes.
#include <iostream>
#include <string>
#include <vector>

#include "core/bridge/ipc.hpp"
#include "platform/console.hpp"

int main(int argc, char** argv) {
  // The token may hold non-ASCII text: on Windows argv is in the ANSI code page.
  const std::vector<std::string> args = platform::utf8_arguments(argc, argv);
  std::string token = args.empty() ? "secret" : args[0];
  core::IpcServer server("127.0.0.1", 0, token);
  server.register_handler("get:echo", [](const core::Json& req) -> std::optional<core::Json> { return req; });
  server.register_handler("cmd:fail", [](const core::Json&) -> std::optional<core::Json> {
    throw std::runtime_error("плохой ввод");
  });
  server.register_handler("cmd:broadcast", [&server](const core::Json& req) -> std::optional<core::Json> {
    server.broadcast(req.value("message", core::Json::object()));
    return core::Json("sent");
  });
  server.send_state("idle");
  if (!server.start()) return 1;
  std::cout << server.bound_port() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  server.stop();
  return 0;
}
