// The POSIX build against the contracts: the process runner runs the process contract with
// the child program built for Linux; the desktop facilities, which only the Windows build
// has, are refused by their loaders with the facility's own message.
#include <string>

#include "contract/process_contract.hpp"
#include "platform/desktop.hpp"

namespace {

struct PosixEnv {
  static std::string child() { return QUILLORY_CONTRACT_CHILD; }
};

TEST(PosixDesktop, FacilitiesOfTheWindowsBuildAreRefused) {
  const platform::Services s = platform::system_services();
  EXPECT_THROW(platform::load(s.keyboard, "keyboard"), platform::FacilityUnavailable);
  EXPECT_THROW(platform::load(s.mouse, "mouse"), platform::FacilityUnavailable);
  EXPECT_THROW(platform::load(s.windows, "windows"), platform::FacilityUnavailable);
  EXPECT_THROW(platform::load(s.clipboard, "clipboard"), platform::FacilityUnavailable);
}

}  // namespace

namespace contract {
INSTANTIATE_TYPED_TEST_SUITE_P(Posix, ProcessContract, ::testing::Types<PosixEnv>);
}  // namespace contract
