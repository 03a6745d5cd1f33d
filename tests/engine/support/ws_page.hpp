// ws_page.hpp: one page of the engine's WebSocket protocol for tests: requests matched with
// their replies by id, pushes met on the way kept for later.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.hpp"
#include "support/ws_client.hpp"

namespace testsupport {

class WsPage {
 public:
  WsPage(int port, const std::string& target, const std::string& origin = "quillory://app")
      : ws_(port, target, origin) {}

  /// Sends `request` with a fresh id and gives its reply (null, with a test failure, when
  /// none came).
  core::Json call(core::Json request) {
    request["id"] = ++last_id_;
    ws_.send_text(request.dump());
    while (auto text = ws_.read()) {
      core::Json m = core::Json::parse(*text);
      if (m["type"] == "result" && m["id"] == last_id_) return m;
      pushes_.push_back(m);
    }
    ADD_FAILURE() << "no reply to " << request.dump();
    return core::Json();
  }

  /// The next push of `type` after the one this returned last, waiting for it.
  core::Json push(const std::string& type) {
    for (;;) {
      for (std::size_t i = seen_; i < pushes_.size(); ++i)
        if (pushes_[i]["type"] == type) {
          seen_ = i + 1;
          return pushes_[i];
        }
      seen_ = pushes_.size();
      auto text = ws_.read();
      if (!text) {
        ADD_FAILURE() << "no " << type << " push";
        return core::Json();
      }
      pushes_.push_back(core::Json::parse(*text));
    }
  }

  /// How many pushes of `type` came so far (read by the calls and waits above).
  std::size_t count(const std::string& type) const {
    std::size_t n = 0;
    for (const core::Json& m : pushes_) n += m["type"] == type ? 1 : 0;
    return n;
  }

 private:
  WsClient ws_;
  std::vector<core::Json> pushes_;
  std::size_t seen_ = 0;
  int last_id_ = 0;
};

}  // namespace testsupport
