// The desktop contract (desktop_contract.hpp) over the simulated desktop, with its handlers
// inline on the sending thread and on the facilities' event threads as on Windows.
#include <string>

#include "contract/desktop_contract.hpp"
#include "platform/sim/desktop.hpp"

namespace {

template <bool Threaded>
struct SimEnv {
  platform::sim::Desktop desk{Threaded};
  platform::Services services() { return desk.services(); }
  platform::WindowHandle open_window(const std::string& title) {
    const platform::WindowHandle h = desk.open_window(title);
    desk.focus(h);
    return h;
  }
  void close_window(platform::WindowHandle hwnd) { desk.close_window(hwnd); }
  void settle(platform::Keyboard& kb) {
    ASSERT_TRUE(kb.wait_injected_seen(5.0));
    kb.drain();
  }
};

using SimEnvs = ::testing::Types<SimEnv<false>, SimEnv<true>>;

}  // namespace

namespace contract {
INSTANTIATE_TYPED_TEST_SUITE_P(Sim, ClipboardContract, SimEnvs);
INSTANTIATE_TYPED_TEST_SUITE_P(Sim, WindowContract, SimEnvs);
INSTANTIATE_TYPED_TEST_SUITE_P(Sim, KeyboardContract, SimEnvs);
}  // namespace contract
