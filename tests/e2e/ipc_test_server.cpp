// ipc_test_server: the engine's WebSocket server with a few handlers, for protocol tests run
// by an independent client. Prints the bound port on its first line and serves until stdin
// closes.
#include <iostream>
#include <string>

#include "core/bridge/ipc.hpp"

int main(int argc, char** argv) {
  std::string token = argc > 1 ? argv[1] : "secret";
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
